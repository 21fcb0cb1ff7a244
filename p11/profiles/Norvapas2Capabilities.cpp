#include "Norvapas2Capabilities.h"

#include "AppletStatement.h"
#include "BinString.h"
#include "Prynn23Smartcard.h"

namespace
{
// The object identifier 1.2.528.1.1006.8.7, DER encoded.
const char RecognitionValue[] = "06082A841001876E0807";
const char FixedCardInformation[] = "00 00 19 c1 19 00 00 00 00 00";
const unsigned short OdfFid = 0x5031;
const unsigned char Pkcs15Aid[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
const unsigned int GetDataSerialNumber = 0x00CA0100;
const unsigned int GetDataCardInfo = 0x00CA0101;
const unsigned int GetDataCapabilities = 0x00CA0105;
// Bits 21 to 23 (secure messaging, DES) are not this family's.
const int FamilyCapabilityBits = 21;

// Receives with the expected length le (0: as much as the card has); empty unless it worked.
CBinString Receive(CTransportAPDU& transport, unsigned int header, size_t le, TarskCard::RV& rv)
{
    CBinString out;
    if (le > 0)
        out.SetLength(le);
    rv = transport.ReceiveChannel(header, out);
    if (rv != 0)
        out = CBinString();
    return out;
}
} // namespace

CBinString CNorvaPas2CardCapabilities::FixedCardInfo()
{
    return HexToBin(FixedCardInformation);
}

CIntrusivePtr<CCardCapabilities> CNorvaPas2CardCapabilitiesFactoryFunction(const CBinString& historicalBytes,
                                                                           CIntrusivePtr<CTransportAPDU>)
{
    if (historicalBytes != HexToBin(RecognitionValue))
        return CIntrusivePtr<CCardCapabilities>();
    return CIntrusivePtr<CCardCapabilities>(new CNorvaPas2CardCapabilities);
}

CIntrusivePtr<CCardCapabilities> CNorvaPas2CardCapabilities::Detect(Prynn23Card::CPrynn23Smartcard* card,
                                                                    bool exclusive)
{
    mBioCard = false;
    mSerialNumber = CBinString();
    if (card && card->BeginTransaction(exclusive) == 0)
    {
        // The applet may already show its PKCS#15 files, and then hears the host statement;
        // otherwise it is selected.
        if (card->SelectFID(OdfFid) == 0)
            Prynn23Card::StateHostToSelectedApplet(*card->GetTransport());
        else
        {
            card->SelectAID(CBinString(Pkcs15Aid, sizeof Pkcs15Aid), 0);
            card->SelectMF();
        }
        CIntrusivePtr<CTransportAPDU> transport = card->GetTransport();
        // Each read's result is the detection result until the end, which clears it.
        mSerialNumber = Receive(*transport, GetDataSerialNumber, SerialNumberLength, mDetectionResult);
        Receive(*transport, GetDataCardInfo, CardInfoLength, mDetectionResult);
        const CBinString bits = Receive(*transport, GetDataCapabilities, 0, mDetectionResult);
        if (mDetectionResult == 0)
            ApplyCapabilityBits(bits, FamilyCapabilityBits);
        card->EndTransaction();
    }
    mCardInfo = FixedCardInfo();
    mDetectionResult = 0;
    return CIntrusivePtr<CCardCapabilities>(this);
}
