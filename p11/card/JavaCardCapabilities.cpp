#include "JavaCardCapabilities.h"

#include <vector>

#include "AppletStatement.h"
#include "JavaCardLibrary.h"
#include "Prynn23Smartcard.h"

namespace
{
const unsigned short OdfFid = 0x5031;
const unsigned int SelectByName = 0x00A40400;
// The older applet's own commands.
const unsigned int OlderCardInfo = 0x80F60001;
const unsigned int OlderSerialNumber = 0x80F60000;
// GET DATA of the newer applets.
const unsigned int GetDataCardInfo = 0x00CA0101;
const unsigned int GetDataSerialNumber = 0x00CA0100;
const unsigned int GetDataCapabilities = 0x00CA0105;
const unsigned int ReadPinPolicy = 0x80540101;
const unsigned int KeyUnwrapProbe = 0x803C0000;
const uint16_t InsNotSupported = 0x6D00;
const unsigned char ModelStringTag = 0xC2;
const size_t ModelStringLength = 8;
const int NamedCapabilityBits = 24;

bool IsMakersApplet(uint32_t cardType)
{
    return cardType >= 23 && cardType <= 25;
}

// Receives into `out` with the expected length `le` (0: as much as the card has).
TarskCard::RV ReceiveInto(CTransportAPDU& transport, unsigned int header, size_t le, CBinString& out)
{
    out = CBinString();
    if (le > 0)
        out.SetLength(le);
    const TarskCard::RV rv = transport.ReceiveChannel(header, out);
    if (rv != 0)
        out = CBinString();
    return rv;
}

// The card information names the card type in byte 2; an answer too short for it is no answer.
TarskCard::RV ReceiveCardInfo(CTransportAPDU& transport, unsigned int header, CBinString& info)
{
    const TarskCard::RV rv = ReceiveInto(transport, header, CDefaultCardCapabilities::CardInfoLength, info);
    if (rv == 0 && info.Length() < 3)
    {
        info = CBinString();
        return TarskCard::RV_BAD_RESPONSE;
    }
    return rv;
}

// Selects what the card named after the statement exchange; the answer matters only to whoever
// wants to know that the application is selected.
TarskCard::RV SelectNext(CTransportAPDU& transport, const Prynn23Card::StatementSelection& selection)
{
    if (selection.nextAid.Length() == 0)
        return selection.rv;
    CBinString answer;
    return transport.ExchangeChannel(SelectByName, selection.nextAid, answer);
}
} // namespace

CIntrusivePtr<CCardCapabilities> CJavaCardCapabilitiesFactoryFunction(const CBinString&,
                                                                      CIntrusivePtr<CTransportAPDU>)
{
    return CIntrusivePtr<CCardCapabilities>(new CJavaCardCapabilities);
}

bool CJavaCardCapabilities::HasPublicKeyOperations()
{
    const CIntrusivePtr<CCardCommands> commands = CardCommands();
    return commands && commands->GetAppletCapability(1) == 0;
}

bool CJavaCardCapabilities::ApplyCapabilityBits(const CBinString& bitString)
{
    return CDefaultCardCapabilities::ApplyCapabilityBits(bitString, NamedCapabilityBits);
}

CBinString CJavaCardCapabilities::RewriteCardInfo(const CBinString& info)
{
    if (info.Length() != CardInfoLength)
        return info;
    const unsigned char* p = info;
    std::vector<unsigned char> b(p, p + info.Length());
    if (b[4] & 0x80)
        b[4] &= 0x7F;
    else
        b[9] = 0xC0;
    return CBinString(b.data(), b.size());
}

void CJavaCardCapabilities::ReadIdentity(CTransportAPDU& transport)
{
    if (ReceiveCardInfo(transport, OlderCardInfo, mCardInfo) == 0)
    {
        mCardType = static_cast<const unsigned char*>(mCardInfo)[2];
        mDetectionResult = ReceiveInto(transport, OlderSerialNumber, SerialNumberLength, mSerialNumber);
        return;
    }

    mDetectionResult = ReceiveCardInfo(transport, GetDataCardInfo, mCardInfo);
    if (mDetectionResult != 0)
        return;
    mCardType = static_cast<const unsigned char*>(mCardInfo)[2];
    if (mCardType == 25)
        mFlags.logicalChannels = true;
    mDetectionResult = ReceiveInto(transport, GetDataSerialNumber, SerialNumberLength, mSerialNumber);
    if (mDetectionResult != 0)
        return;
    // Cards without capability bits keep the flags they have.
    CBinString bits;
    if (ReceiveInto(transport, GetDataCapabilities, 0, bits) == 0)
        ApplyCapabilityBits(bits);
}

bool CJavaCardCapabilities::ExamineCard(Prynn23Card::CPrynn23Smartcard* card)
{
    CIntrusivePtr<CTransportAPDU> transport = card->GetTransport();
    // An applet that is already selected shows the PKCS#15 files and hears the host statement
    // now (its answer does not matter); otherwise it is selected with the statement exchange.
    bool appletSelected = false;
    if (card->SelectFID(OdfFid) == 0)
        Prynn23Card::StateHostToSelectedApplet(*transport);
    else
    {
        const Prynn23Card::StatementSelection selection =
            Prynn23Card::SelectWithStatementExchange(*transport, Prynn23Card::Pkcs15ApplicationId());
        if (selection.HostStatementRefused())
            return false;
        SelectNext(*transport, selection);
        // A SELECT that failed changed nothing that needs undoing.
        appletSelected = selection.rv == 0;
    }

    mCardInfo = CBinString();
    mSerialNumber = CBinString();
    ReadIdentity(*transport);

    if (!mFlags.pinPolicy)
    {
        CBinString policy;
        if (ReceiveInto(*transport, ReadPinPolicy, 0, policy) == 0)
            mFlags.pinPolicy = true;
    }
    if (appletSelected)
        card->SelectMF();

    if (mCardType == 25)
        mFlags.onCardKeyUnwrap = true;
    else if (mCardType == 24)
    {
        // Only an answer of the card tells; a probe that never got one leaves the flag alone.
        const TarskCard::RV rv = transport->SignalChannel(KeyUnwrapProbe);
        if (CTransportRetVal::IsCardAnswer(rv) &&
            transport->GetLastResult()->GetStatusWord() != InsNotSupported)
            mFlags.onCardKeyUnwrap = true;
        mFlags.publicKeySizeMax1024 = true;
        mFlags.publicKeySizeMin1024 = true;
    }
    return true;
}

void CJavaCardCapabilities::AskSupportLibrary(Prynn23Card::CPrynn23Smartcard* card)
{
    if (!jclib::LoadJavaCardHandlingLibrary())
        return;
    CBinString reader = card->GetReaderName();
    unsigned char model[ModelStringLength] = {};
    if (jclib::JC_GetCardModelString(reader.c_str(), model) == 0)
    {
        const unsigned char header[] = {ModelStringTag, ModelStringLength};
        mCardInfo = CBinString(header, sizeof header) + CBinString(model, sizeof model);
        mCardType = model[0];
        mDetectionResult = 0;
    }
    jclib::UnloadJavaCardHandlingLibrary();
}

bool CJavaCardCapabilities::SelectAppletOnChannel(Prynn23Card::CPrynn23Smartcard* card, bool exclusive,
                                                  bool held)
{
    if (!held && card->BeginTransaction(exclusive) != 0)
        return true;
    // Without a channel of its own the applet stays as the basic channel left it.
    if (card->OpenChannel())
    {
        CIntrusivePtr<CTransportAPDU> transport = card->GetTransport();
        const Prynn23Card::StatementSelection selection =
            Prynn23Card::SelectWithStatementExchange(*transport, Prynn23Card::Pkcs15ApplicationId());
        if (selection.HostStatementRefused())
        {
            card->EndTransaction();
            return false;
        }
        // Selected, the applet's own MF is the current DF: nothing to select after it.
        if (SelectNext(*transport, selection) == 0)
            card->NoteApplicationSelected(Prynn23Card::Pkcs15ApplicationId());
    }
    card->EndTransaction();
    return true;
}

bool CJavaCardCapabilities::ReopenApplicationChannel(Prynn23Card::CPrynn23Smartcard* card, bool exclusive)
{
    return card && SelectAppletOnChannel(card, exclusive, false) && card->GetTransport()->HasChannelOpen();
}

CIntrusivePtr<CCardCapabilities> CJavaCardCapabilities::Detect(Prynn23Card::CPrynn23Smartcard* card,
                                                               bool exclusive)
{
    if (!card)
        return CIntrusivePtr<CCardCapabilities>();

    // Held from the first look to the selection on the channel when nothing else asks the
    // card in between: what lies between is bookkeeping, and one transaction less is two
    // round trips to pcscd fewer.
    bool held = false;
    if (card->BeginTransaction(exclusive) != 0)
    {
        mCardInfo = CBinString();
        mSerialNumber = CBinString();
        mDetectionResult = TarskCard::RV_PCSC_ERROR;
    }
    else
    {
        const bool taken = ExamineCard(card);
        held = taken;
        if (!taken)
        {
            card->EndTransaction();
            return CIntrusivePtr<CCardCapabilities>();
        }
    }
    if (mCardType == 25)
        mFlags.pinExpiration = true;

    if (mDetectionResult != 0)
    {
        // The support library reaches the card through a connection of its own.
        if (held)
            card->EndTransaction();
        held = false;
        AskSupportLibrary(card);
    }
    if (mDetectionResult != 0)
        mCardInfo = CBinString();
    else if (IsMakersApplet(mCardType))
        mCardInfo = RewriteCardInfo(mCardInfo);

    CardInfo info;
    if (GetCardInfo(&info) == 0 && (info.cardType == 24 || info.cardType == 25) && HasLogicalChannels())
    {
        if (!SelectAppletOnChannel(card, exclusive, held))
            return CIntrusivePtr<CCardCapabilities>();
    }
    else if (held)
    {
        card->EndTransaction();
    }
    if (GetCardInfo(&info) == 0 && info.chipFeatures == CardInfo::ChipFingerprint)
        mBioCard = true;

    return CIntrusivePtr<CCardCapabilities>(this);
}
