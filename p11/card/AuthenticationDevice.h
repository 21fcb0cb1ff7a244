// A PIN-entry device: what puts a PIN or a finger into a command the card
// family wants protected. The base sends the command as it is; the devices of
// the authentication layer let the user enter the PIN on a pin pad, a dialog
// or a biometric reader first. Made by kind from a table filled at load.
#pragma once

#include "BinString.h"
#include "CardCapabilities.h"
#include "IntrusivePtr.h"
#include "TransportAPDU.h"

// The PIN-entry device kinds (the index of the device table).
enum PinPad
{
    PINPAD_NONE = 0, // PIN typed on the host
    PINPAD_REINER = 1,
    PINPAD_WAVE = 2,
    PINPAD_SCM = 3,
    PINPAD_OMNIKEY = 4,
    PINPAD_BEID = 5,
    PINPAD_BIOTOKEN3 = 6, // biometric token
    PINPAD_FINREAD = 7,   // FINREAD-class reader
    PINPAD_PCSC2 = 8,     // PC/SC part 10 pin pad
};

// The description of a PIN block handed to a device (the authentication layer defines it).
struct struct_pin_info;

class CAuthenticationDevice : public CRefCounted
{
  public:
    static constexpr unsigned Kinds = 9;
    typedef CIntrusivePtr<CAuthenticationDevice> (*FactoryFunction)(
        PinPad kind, CIntrusivePtr<CTransportAPDU> transport, CIntrusivePtr<CCardCapabilities> capabilities);

    // Replaces any factory of the kind; a kind outside the table is refused.
    static bool Register(PinPad kind, FactoryFunction factory)
    {
        if (static_cast<unsigned>(kind) >= Kinds)
            return false;
        Factories()[kind] = factory;
        return true;
    }
    static CIntrusivePtr<CAuthenticationDevice> Create(PinPad kind, CIntrusivePtr<CTransportAPDU> transport,
                                                       CIntrusivePtr<CCardCapabilities> capabilities)
    {
        if (static_cast<unsigned>(kind) >= Kinds || !Factories()[kind])
            return CIntrusivePtr<CAuthenticationDevice>();
        return Factories()[kind](kind, transport, capabilities);
    }
    static FactoryFunction* Factories()
    {
        static FactoryFunction factories[Kinds] = {};
        return factories;
    }

    CAuthenticationDevice(CIntrusivePtr<CTransportAPDU> transport,
                          CIntrusivePtr<CCardCapabilities> capabilities);
    ~CAuthenticationDevice() override;

    // header: CLA INS P1 P2, most significant byte first; body: the command data
    // with the places the device fills in.
    virtual CIntrusivePtr<CTransportRetVal> InitPin(unsigned long header, const CBinString& body,
                                                    unsigned char length, unsigned char padByte);
    virtual CIntrusivePtr<CTransportRetVal> ChangePin(unsigned long header, const CBinString& body,
                                                      struct_pin_info* pinInfo);
    virtual CIntrusivePtr<CTransportRetVal> VerifyPin(unsigned long header, const CBinString& body,
                                                      struct_pin_info* pinInfo);
    virtual CIntrusivePtr<CTransportRetVal> InitFingerprint(unsigned long header, const CBinString& body);
    virtual CIntrusivePtr<CTransportRetVal> VerifyFingerprint(unsigned long header, const CBinString& body);

    const CIntrusivePtr<CTransportAPDU>& GetTransport() const { return mTransport; }
    const CIntrusivePtr<CCardCapabilities>& GetCapabilities() const { return mCapabilities; }

  protected:
    CIntrusivePtr<CTransportRetVal> Send(unsigned long header, const CBinString& body);
    // The result of one command from what the transport answered: the card's status
    // word only when the card answered this command.
    static CIntrusivePtr<CTransportRetVal> CommandResult(const CIntrusivePtr<CTransportAPDU>& transport,
                                                         TarskCard::RV rv);

    // Declared in this order so that the capabilities go first, then the transport.
    CIntrusivePtr<CTransportAPDU> mTransport;
    CIntrusivePtr<CCardCapabilities> mCapabilities;
};
