#include "VuzCard.h"

#include "AppletStatement.h"
#include "JavaCardCapabilities.h"
#include "Prynn23Smartcard.h"

using namespace TarskCard;

namespace
{
const unsigned short kOdf = 0x5031;
const unsigned int kSelectByName = 0x00A40400;
const unsigned int kGetDataCardInfo = 0x00CA0101;
const unsigned int kGetDataSerialNumber = 0x00CA0100;
const unsigned int kGetDataCapabilities = 0x00CA0105;
const unsigned int kReadPinPolicy = 0x80540101;
const unsigned int kKeyUnwrapProbe = 0x803C0000;
const uint16_t kInsNotSupported = 0x6D00;

bool Matches(const CBinString& bytes, size_t at, const char* text)
{
    return bytes.SubStr(at) == CBinString(text);
}

RV Receive(CTransportAPDU& transport, unsigned int header, size_t le, CBinString& out)
{
    out.Clear();
    if (le > 0)
        out.SetLength(le);
    const RV rv = transport.ReceiveChannel(header, out);
    if (rv != RV_OK)
        out.Clear();
    return rv;
}

// The statement exchange, then the application the card named; false when
// the applet refused the host statement.
bool SelectApplet(CTransportAPDU& transport, bool& selected)
{
    const Prynn23Card::StatementSelection selection =
        Prynn23Card::SelectWithStatementExchange(transport, Prynn23Card::Pkcs15ApplicationId());
    if (selection.HostStatementRefused())
        return false;
    if (selection.nextAid.Length() > 0)
    {
        CBinString answer;
        transport.ExchangeChannel(kSelectByName, selection.nextAid, answer);
    }
    selected = selection.rv == RV_OK;
    return true;
}
} // namespace

CIntrusivePtr<CCardCapabilities> CVuzCardCardCapabilitiesFactoryFunction(const CBinString& historicalBytes,
                                                                         CIntrusivePtr<CTransportAPDU>)
{
    const size_t n = historicalBytes.Length();
    const bool vuz = (n == 5 && (Matches(historicalBytes, 1, "Vuz1") || historicalBytes == CBinString("Vuz10"))) ||
                     (n == 8 && (Matches(historicalBytes, 4, "Vuz1") || Matches(historicalBytes, 3, "Vuz10")));
    if (!vuz)
        return CIntrusivePtr<CCardCapabilities>();
    return CIntrusivePtr<CCardCapabilities>(new CVuzCardCardCapabilities);
}

bool CVuzCardCardCapabilities::ExamineCard(Prynn23Card::CPrynn23Smartcard* card)
{
    CIntrusivePtr<CTransportAPDU> transport = card->GetTransport();
    bool appletSelected = false;
    if (card->SelectFID(kOdf) != RV_OK && !SelectApplet(*transport, appletSelected))
        return false;

    mCardInfo.Clear();
    mSerialNumber.Clear();
    mDetectionResult = Receive(*transport, kGetDataCardInfo, CardInfoLength, mCardInfo);
    // Too short to name a type: no card information.
    if (mDetectionResult == RV_OK && mCardInfo.Length() < 3)
    {
        mCardInfo.Clear();
        mDetectionResult = RV_BAD_RESPONSE;
    }
    if (mDetectionResult == RV_OK)
    {
        mCardType = static_cast<const unsigned char*>(mCardInfo)[2];
        if (mCardType == 25)
            mFlags.logicalChannels = true;
        mDetectionResult = Receive(*transport, kGetDataSerialNumber, SerialNumberLength, mSerialNumber);
        CBinString bits;
        if (mDetectionResult == RV_OK && Receive(*transport, kGetDataCapabilities, 0, bits) == RV_OK)
            ApplyCapabilityBits(bits, CapabilityBits);
    }
    if (!mFlags.pinPolicy)
    {
        CBinString policy;
        if (Receive(*transport, kReadPinPolicy, 0, policy) == RV_OK)
            mFlags.pinPolicy = true;
    }
    if (appletSelected)
        card->SelectMF();

    if (mCardType == 25)
        mFlags.onCardKeyUnwrap = true;
    else if (mCardType == 24)
    {
        const RV rv = transport->SignalChannel(kKeyUnwrapProbe);
        mFlags.publicKeySizeMax1024 = true;
        mFlags.publicKeySizeMin1024 = true;
        if (CTransportRetVal::IsCardAnswer(rv) && transport->GetLastResult()->GetStatusWord() != kInsNotSupported)
            mFlags.onCardKeyUnwrap = true;
    }
    return true;
}

bool CVuzCardCardCapabilities::SelectAppletOnChannel(Prynn23Card::CPrynn23Smartcard* card, bool exclusive)
{
    if (card->BeginTransaction(exclusive) != RV_OK)
        return true;
    if (card->OpenChannel())
    {
        bool selected = false;
        if (!SelectApplet(*card->GetTransport(), selected))
        {
            card->EndTransaction();
            return false;
        }
        card->SelectMF();
    }
    card->EndTransaction();
    return true;
}

CIntrusivePtr<CCardCapabilities> CVuzCardCardCapabilities::Detect(Prynn23Card::CPrynn23Smartcard* card,
                                                                  bool exclusive)
{
    if (!card)
        return CIntrusivePtr<CCardCapabilities>();
    if (card->BeginTransaction(exclusive) != RV_OK)
    {
        mCardInfo.Clear();
        mSerialNumber.Clear();
        mDetectionResult = RV_PCSC_ERROR;
    }
    else
    {
        const bool taken = ExamineCard(card);
        card->EndTransaction();
        if (!taken)
            return CIntrusivePtr<CCardCapabilities>();
    }
    if (mCardType == 25)
        mFlags.pinExpiration = true;

    if (mDetectionResult != RV_OK || mCardInfo.Length() < CardInfoLength)
        mCardInfo.Clear();
    else if (mCardType >= 23 && mCardType <= 25)
        mCardInfo = CJavaCardCapabilities::RewriteCardInfo(mCardInfo.SubStr(0, CardInfoLength));

    CardInfo info;
    if (GetCardInfo(&info) == RV_OK && (info.cardType == 24 || info.cardType == 25) && HasLogicalChannels() &&
        !SelectAppletOnChannel(card, exclusive))
        return CIntrusivePtr<CCardCapabilities>();
    if (GetCardInfo(&info) == RV_OK && info.chipFeatures == CardInfo::ChipFingerprint)
        mBioCard = true;
    return CIntrusivePtr<CCardCapabilities>(this);
}
