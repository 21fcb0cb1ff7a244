// PIN-entry devices: how a PIN or a finger reaches the card when the library
// does not hold the value itself. The kind follows from the reader: part 10
// features first, then the reader's registry settings, then a table of
// reader-name prefixes. No device ever sends its placeholder bytes as a PIN:
// what a device cannot enter it answers as not supported, unsent.
#pragma once

#include <cstdint>

#include "AuthenticationDevice.h"
#include "PinInfo.h"

class CDUNVALEDLG1;

enum PapProtocol : uint32_t
{
    PAP_OMNIKEY = 0,
    PAP_REINER = 1,
    PAP_SCM = 2,
    PAP_WAVE = 3,
    PAP_FINREAD = 4,
    PAP_BIOTOKEN3 = 5,
    PAP_PCSC2 = 6,
    PAP_BEID = 7,
};

// The device kind of a detected protocol (PINPAD_NONE for an unknown one).
PinPad PinPadOfProtocol(PapProtocol protocol);

// The reader's protocol from its registry key or the prefix table; false when
// none applies (or the reader's key switches it to the host dialog).
bool GetPapProtocol(const char* readerName, PapProtocol& protocol);
bool AutoDetectPapProtocol(const CIntrusivePtr<CTransportAPDU>& transport,
                           const CIntrusivePtr<CCardCapabilities>& capabilities, PapProtocol& protocol);
// Seconds a pin pad waits for the PIN: "ReaderTimeout" as one byte, else 30.
unsigned char ReaderTimeout();

typedef long (*PinPadOperation)(CSCardHandle&, struct_pin_info*, const unsigned char*, unsigned long,
                                unsigned short&);
struct pin_device_t
{
    uint64_t type;
    bool (*load)();
    void (*unload)();
    PinPadOperation change;
    PinPadOperation verify;
};

// The result of an operation a device does not offer.
CIntrusivePtr<CTransportRetVal> PapNotSupported();

class CPapDevice : public CAuthenticationDevice
{
  public:
    static CIntrusivePtr<CPapDevice> Create(CIntrusivePtr<CTransportAPDU> transport,
                                            CIntrusivePtr<CCardCapabilities> capabilities);

    CPapDevice(CIntrusivePtr<CTransportAPDU> transport, CIntrusivePtr<CCardCapabilities> capabilities,
               uint64_t type = 1, uint64_t capabilityMask = 0);

    enum Capability : uint64_t
    {
        ENTERS_PINS = 1,
        CAPTURES_FINGERPRINTS = 16,
    };
    uint64_t GetDeviceType() const { return mDeviceType; }
    uint64_t GetCapabilityMask() const { return mCapabilityMask; }

  protected:
    uint64_t mDeviceType;
    uint64_t mCapabilityMask;
};

// The host's own PIN dialog through the dialog library.
class CPapDeviceNone : public CPapDevice
{
  public:
    CPapDeviceNone(CIntrusivePtr<CTransportAPDU> transport, CIntrusivePtr<CCardCapabilities> capabilities);
    ~CPapDeviceNone() override;

    CIntrusivePtr<CTransportRetVal> InitPin(unsigned long header, const CBinString& body,
                                            unsigned char minLength, unsigned char maxLength) override;
    CIntrusivePtr<CTransportRetVal> ChangePin(unsigned long header, const CBinString& body,
                                              struct_pin_info* info) override;
    CIntrusivePtr<CTransportRetVal> VerifyPin(unsigned long header, const CBinString& body,
                                              struct_pin_info* info) override;

  private:
    CDUNVALEDLG1* mDialog; // only during a verification
};

// A pin-pad reader with a driver (PC/SC part 10).
class CPapDevicePin : public CPapDevice
{
  public:
    CPapDevicePin(CIntrusivePtr<CTransportAPDU> transport, CIntrusivePtr<CCardCapabilities> capabilities,
                  const pin_device_t& descriptor);

    virtual bool LoadDevice();
    unsigned char GetReaderTimeout() const { return mReaderTimeout; }

    CIntrusivePtr<CTransportRetVal> InitPin(unsigned long header, const CBinString& body,
                                            unsigned char minLength, unsigned char maxLength) override;
    CIntrusivePtr<CTransportRetVal> ChangePin(unsigned long header, const CBinString& body,
                                              struct_pin_info* info) override;
    CIntrusivePtr<CTransportRetVal> VerifyPin(unsigned long header, const CBinString& body,
                                              struct_pin_info* info) override;

  private:
    CIntrusivePtr<CTransportRetVal> Run(PinPadOperation operation, unsigned long header,
                                        const CBinString& body, struct_pin_info* info);

    pin_device_t mDescriptor;
    unsigned char mReaderTimeout;
};

// A biometric token reader: fingers only.
class CPapDeviceBioToken : public CPapDevice
{
  public:
    CPapDeviceBioToken(CIntrusivePtr<CTransportAPDU> transport,
                       CIntrusivePtr<CCardCapabilities> capabilities);

    CIntrusivePtr<CTransportRetVal> InitPin(unsigned long header, const CBinString& body,
                                            unsigned char minLength, unsigned char maxLength) override;
    CIntrusivePtr<CTransportRetVal> ChangePin(unsigned long header, const CBinString& body,
                                              struct_pin_info* info) override;
    CIntrusivePtr<CTransportRetVal> VerifyPin(unsigned long header, const CBinString& body,
                                              struct_pin_info* info) override;
    CIntrusivePtr<CTransportRetVal> InitFingerprint(unsigned long header, const CBinString& body) override;
    CIntrusivePtr<CTransportRetVal> VerifyFingerprint(unsigned long header, const CBinString& body) override;
};

// A FINREAD-class reader takes the PIN itself on the plain command, which goes
// on the card's open logical channel like every other command of the family.
class CPapDeviceFinread : public CPapDevice
{
  public:
    CPapDeviceFinread(CIntrusivePtr<CTransportAPDU> transport, CIntrusivePtr<CCardCapabilities> capabilities);

    CIntrusivePtr<CTransportRetVal> InitPin(unsigned long header, const CBinString& body,
                                            unsigned char minLength, unsigned char maxLength) override;
    CIntrusivePtr<CTransportRetVal> ChangePin(unsigned long header, const CBinString& body,
                                              struct_pin_info* info) override;
    CIntrusivePtr<CTransportRetVal> VerifyPin(unsigned long header, const CBinString& body,
                                              struct_pin_info* info) override;

  private:
    CIntrusivePtr<CTransportRetVal> SendOnChannel(unsigned long header, const CBinString& body);
};

// Factories by kind (CAuthenticationDevice::Register).
CIntrusivePtr<CAuthenticationDevice> CreatePapDeviceNone(PinPad, CIntrusivePtr<CTransportAPDU>,
                                                         CIntrusivePtr<CCardCapabilities>);
CIntrusivePtr<CAuthenticationDevice> CreatePapDevicePin(PinPad, CIntrusivePtr<CTransportAPDU>,
                                                        CIntrusivePtr<CCardCapabilities>);
CIntrusivePtr<CAuthenticationDevice> CreatePapDeviceBioToken(PinPad, CIntrusivePtr<CTransportAPDU>,
                                                             CIntrusivePtr<CCardCapabilities>);
CIntrusivePtr<CAuthenticationDevice> CreatePapDeviceFinread(PinPad, CIntrusivePtr<CTransportAPDU>,
                                                            CIntrusivePtr<CCardCapabilities>);

// Registers the factories and the card object's protected-path detector.
void RegisterPapDevices();
