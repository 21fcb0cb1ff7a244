/*
 * Fits the Java Card v2 classes to a customer card with identifiers and a PIN length of its own.
 * The capabilities factory recognises the card by its historical bytes and returns an empty
 * pointer for another one. From then on SelectAID goes down to the application directory, SelectEF
 * translates the library's identifiers for the files in it, and the PIN calls of both the command
 * set and the authentication role replace the caller's length by 8.
 */
#include "Ostrumpas.h"

using namespace TarskCard;

namespace
{
const unsigned char kCardInfo[] = {0x00, 0x00, 0xA0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// The four header bytes in one number, 00 A4 00 0C: SELECT by file identifier, where P2 0C asks
// for no file information in the answer.
const unsigned int kSelectFid = 0x00A4000C;
const unsigned short kMasterFile = 0x3F00;
const unsigned short kApplicationDf = 0x5015;

// With pad byte 00 the PIN 1234 becomes 31 32 33 34 00 00 00 00. The cast keeps a pad such as FF
// from turning negative where char is signed.
CBinString ToPinLength(const CBinString& pin, char padByte)
{
    CBinString padded(pin);
    padded.Pad(Ostrumpas::PinLength, static_cast<unsigned char>(padByte));
    return padded;
}
} // namespace

namespace Ostrumpas
{
const char* const HistoricalBytes = "060860841001876F0602";

// Translate an identifier once only: 4401 becomes 4400, and a second pass would turn that into
// 4000, the PrKDF in place of the PuKDF.
unsigned short CardFid(unsigned short fid)
{
    switch (fid)
    {
    case 0x4400: // PrKDF
        return 0x4000;
    case 0x4401: // PuKDF
        return 0x4400;
    case 0x4404: // CDF
        return 0x4100;
    case 0x8404: // second CDF
        return 0x4200;
    case 0x4407: // DODF
        return 0x4500;
    case 0x4408: // AODF
        return 0x4300;
    default:
        return fid;
    }
}
} // namespace Ostrumpas

COstrumpasCardCapabilities::COstrumpasCardCapabilities()
    : CCustomerCardCapabilities(Ostrumpas::CardType, CBinString(kCardInfo, sizeof kCardInfo))
{
}

CIntrusivePtr<CCardCapabilities> COstrumpasCardCapabilitiesFactoryFunction(const CBinString& historicalBytes,
                                                                           CIntrusivePtr<CTransportAPDU>)
{
    // The historical bytes alone decide; the transport parameter is unnamed and no command is sent
    // to find out.
    if (!HistoricalBytesAre(historicalBytes, Ostrumpas::HistoricalBytes))
        return CIntrusivePtr<CCardCapabilities>();
    return CIntrusivePtr<CCardCapabilities>(new COstrumpasCardCapabilities);
}

RV COstrumpasCommands::SelectEF(unsigned short fid, unsigned long& size)
{
    // Named on CDefaultCommands, so the call goes past CJavaCardV2Commands even if that class has
    // a SelectEF of its own.
    return CDefaultCommands::SelectEF(Ostrumpas::CardFid(fid), size);
}

RV COstrumpasCommands::SelectAID(const CBinString& aid)
{
    // The order counts: 5015 is looked up from the master file, so 3F00 is selected right before
    // it. Only the last SELECT can fail the call.
    CJavaCardV2Commands::SelectAID(aid);
    mTransport->TransmitChannel(kSelectFid, UShortToBin(kMasterFile));
    return mTransport->TransmitChannel(kSelectFid, UShortToBin(kApplicationDf));
}

RV COstrumpasCommands::UpdateBinary(const BlockPath& path, const CBinString&, bool)
{
    // The path is compared untranslated, hence both identifiers of the AODF: the library's 4408
    // and the 4300 that CardFid makes of it. A longer path, such as 3F00 4408, gets the error.
    if (path.count == 1 && (path.fids[0] == 0x4300 || path.fids[0] == 0x4408))
        return RV_OK;
    return RV_CARD_ERROR;
}

RV COstrumpasCommands::VerifyPIN(unsigned char keyRef, unsigned char, const CBinString& pin, char padByte)
{
    // The padded PIN and the length passed beside it have to agree, so both come from PinLength
    // and the caller's length is dropped.
    return CJavaCardV2Commands::VerifyPIN(keyRef, Ostrumpas::PinLength, ToPinLength(pin, padByte), padByte);
}

RV COstrumpasCommands::ChangePIN(unsigned char keyRef, unsigned char, const CBinString& oldPin, char oldPad,
                                 const CBinString& newPin, char newPad, bool option)
{
    // The old and the new PIN are filled up separately, since their pad bytes may differ.
    return CJavaCardV2Commands::ChangePIN(keyRef, Ostrumpas::PinLength, ToPinLength(oldPin, oldPad), oldPad,
                                          ToPinLength(newPin, newPad), newPad, option);
}

RV COstrumpasCommands::UpdatePIN(unsigned char keyRef, unsigned char, const CBinString& pin, char padByte,
                                 int extra)
{
    return CJavaCardV2Commands::UpdatePIN(keyRef, Ostrumpas::PinLength, ToPinLength(pin, padByte), padByte,
                                          extra);
}

CIntrusivePtr<CCardCommands> COstrumpasCommandsFactoryFunction(TarskCard::CSmartcard* card,
                                                               CIntrusivePtr<CTransportAPDU> transport,
                                                               CIntrusivePtr<CCardCapabilities> capabilities)
{
    return CIntrusivePtr<CCardCommands>(new COstrumpasCommands(card, transport, capabilities));
}

CCardAuthentication::Result CCardAuthenticationOstrumpas::InitPin(Device device, unsigned char keyRef,
                                                                  unsigned char, char padByte)
{
    // The length is replaced in this role too, because its base class receives it before a command
    // set override could change it.
    return CCardAuthenticationJavaCardV2::InitPin(device, keyRef, Ostrumpas::PinLength, padByte);
}

CCardAuthentication::Result CCardAuthenticationOstrumpas::ChangePin(Device device, unsigned char keyRef,
                                                                    unsigned char, char oldPad, char newPad)
{
    return CCardAuthenticationJavaCardV2::ChangePin(device, keyRef, Ostrumpas::PinLength, oldPad, newPad);
}

CCardAuthentication::Result CCardAuthenticationOstrumpas::VerifyPin(Device device, unsigned char keyRef,
                                                                    unsigned char, char padByte,
                                                                    const unsigned char* pin,
                                                                    unsigned long pinLength)
{
    // Only the block length is fixed here: the PIN goes on as given, with its own pinLength, and
    // is not padded at this level.
    return CCardAuthenticationJavaCardV2::VerifyPin(device, keyRef, Ostrumpas::PinLength, padByte, pin,
                                                    pinLength);
}

CIntrusivePtr<CCardAuthentication>
CCardAuthenticationOstrumpasFactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    return CIntrusivePtr<CCardAuthentication>(new CCardAuthenticationOstrumpas(card));
}
