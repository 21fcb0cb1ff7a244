// Card type 76, Ostrumpas: a customer card with its PKCS#15 structure in the
// DF 5015 under identifiers of its own, PINs of 8 bytes and an applet that
// answers like the maker's Java Card v2 applet. The library uses the structure
// the card has: no layout writer, no object space, and no file is written.
#pragma once

#include "CardAuthenticationJavaCardV2.h"
#include "CustomerCardCapabilities.h"
#include "JavaCardV2Commands.h"

namespace Ostrumpas
{
const unsigned char CardType = 76;
// The DER object identifier 2.16.528.1.1007.6.2.
extern const char* const HistoricalBytes;
const unsigned char PinLength = 8;
// The card's identifier for a PKCS#15 directory file's; any other unchanged.
unsigned short CardFid(unsigned short fid);
} // namespace Ostrumpas

class COstrumpasCardCapabilities : public CCustomerCardCapabilities
{
  public:
    COstrumpasCardCapabilities();
    // Its command set writes no file and there is no layout writer: whatever the capability bits
    // say, the token is write-protected.
    bool CardIsReadOnly() override { return true; }
};

class COstrumpasCommands : public CJavaCardV2Commands
{
  public:
    using CJavaCardV2Commands::CJavaCardV2Commands;

    RV SelectEF(unsigned short fid, unsigned long& size) override;
    // The applet, then 3F00 (answers ignored); the result of SELECT 5015.
    RV SelectAID(const CBinString& aid) override;
    // Sends nothing: 0 for the AODF by its one identifier (4300 or 4408), else 2.
    RV UpdateBinary(const BlockPath& path, const CBinString& data, bool alreadySelected) override;
    // Every PIN padded or cut to 8 bytes.
    RV VerifyPIN(unsigned char keyRef, unsigned char padLength, const CBinString& pin, char padByte) override;
    RV ChangePIN(unsigned char keyRef, unsigned char padLength, const CBinString& oldPin, char oldPad,
                 const CBinString& newPin, char newPad, bool option) override;
    RV UpdatePIN(unsigned char keyRef, unsigned char padLength, const CBinString& pin, char padByte,
                 int extra) override;
};

// PIN entry always for 8 bytes.
class CCardAuthenticationOstrumpas : public CCardAuthenticationJavaCardV2
{
  public:
    using CCardAuthenticationJavaCardV2::CCardAuthenticationJavaCardV2;
    using CCardAuthenticationJavaCardV2::VerifyPin;
    Result InitPin(Device device, unsigned char keyRef, unsigned char length, char padByte) override;
    Result ChangePin(Device device, unsigned char keyRef, unsigned char length, char oldPad,
                     char newPad) override;
    Result VerifyPin(Device device, unsigned char keyRef, unsigned char length, char padByte,
                     const unsigned char* pin, unsigned long pinLength) override;
};

CIntrusivePtr<CCardCapabilities>
COstrumpasCardCapabilitiesFactoryFunction(const CBinString& historicalBytes,
                                          CIntrusivePtr<CTransportAPDU> transport);
CIntrusivePtr<CCardCommands> COstrumpasCommandsFactoryFunction(TarskCard::CSmartcard* card,
                                                               CIntrusivePtr<CTransportAPDU> transport,
                                                               CIntrusivePtr<CCardCapabilities> capabilities);
CIntrusivePtr<CCardAuthentication>
CCardAuthenticationOstrumpasFactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
