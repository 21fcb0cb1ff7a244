/*
 * Recognises a card by its historical bytes, reads its abilities, and empties it where other
 * layouts would be rebuilt. The factory makes a capabilities object without asking the card;
 * Detect then runs ExamineCard inside a transaction and, for applet types 24 and 25 with logical
 * channels, selects the applet again on a channel in a second transaction. The readings are shared
 * through mCardInfo, mSerialNumber, mCardType, mFlags and mDetectionResult. A refused host
 * statement makes Detect answer none, while a failed read is only recorded. DestroyLayout needs
 * the SO PIN before it changes anything.
 */
#include "VuzCard.h"

#include <vector>

#include "AppletStatement.h"
#include "EFDF.h"
#include "JavaCardCapabilities.h"
#include "JavaCardV2Layout.h"
#include "P15Application.h"
#include "P15CardProfile.h"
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

// Compares the whole tail from the offset, not a prefix, so the text must end where the bytes end.
bool Matches(const CBinString& bytes, size_t at, const char* text)
{
    return bytes.SubStr(at) == CBinString(text);
}

// The buffer goes in already le bytes long, or empty when le is 0. On failure it is emptied again,
// so a caller cannot take the presized bytes for an answer.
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
    // A refusal leaves the caller's flag as it was, so callers must initialise it.
    if (selection.HostStatementRefused())
        return false;
    if (selection.nextAid.Length() > 0)
    {
        // This answer and its result are dropped: whether the applet counts as selected rests on
        // the exchange's own result below.
        CBinString answer;
        transport.ExchangeChannel(kSelectByName, selection.nextAid, answer);
    }
    selected = selection.rv == RV_OK;
    return true;
}

// A deletion's result, where a file or key that is not there counts as deleted.
RV Deleted(RV rv)
{
    // The conditional binds more loosely than the ors, so the three codes together become RV_OK
    // and every other result, success included, passes through unchanged.
    return rv == RV_FILE_NOT_FOUND || rv == RV_DATA_NOT_FOUND || rv == RV_WRONG_PARAMETERS ? RV_OK : rv;
}
} // namespace

CIntrusivePtr<CCardCapabilities> CVuzCardCardCapabilitiesFactoryFunction(const CBinString& historicalBytes,
                                                                         CIntrusivePtr<CTransportAPDU>)
{
    const size_t n = historicalBytes.Length();
    // The length fixes the offset: of 5 bytes, offset 1 leaves the four of "Vuz1"; of 8 bytes,
    // offset 4 leaves four and offset 3 leaves the five of "Vuz10".
    const bool vuz =
        (n == 5 && (Matches(historicalBytes, 1, "Vuz1") || historicalBytes == CBinString("Vuz10"))) ||
        (n == 8 && (Matches(historicalBytes, 4, "Vuz1") || Matches(historicalBytes, 3, "Vuz10")));
    if (!vuz)
        return CIntrusivePtr<CCardCapabilities>();
    return CIntrusivePtr<CCardCapabilities>(new CVuzCardCardCapabilities);
}

// Must run inside the caller's transaction, because the selections and reads build on each other.
// False means only a refused host statement; a failed read still gives true and is left in
// mDetectionResult.
bool CVuzCardCardCapabilities::ExamineCard(Prynn23Card::CPrynn23Smartcard* card)
{
    CIntrusivePtr<CTransportAPDU> transport = card->GetTransport();
    bool appletSelected = false;
    // An applet already selected hears the host statement; another is selected with the exchange.
    if (card->SelectFID(kOdf) == RV_OK)
        Prynn23Card::StateHostToSelectedApplet(*transport);
    else if (!SelectApplet(*transport, appletSelected))
        return false;

    mCardInfo.Clear();
    // The serial number is asked for only after usable card information, so without this a failed
    // first read would leave an earlier value standing.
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
        // A failure here replaces the good result of the card information: the capability bits are
        // then not asked for, and Detect drops the card information too. The type already read
        // stays.
        mDetectionResult = Receive(*transport, kGetDataSerialNumber, SerialNumberLength, mSerialNumber);
        CBinString bits;
        // The capability answer is optional: its failure does not touch mDetectionResult.
        if (mDetectionResult == RV_OK && Receive(*transport, kGetDataCapabilities, 0, bits) == RV_OK)
            ApplyCapabilityBits(bits, CapabilityBits);
    }
    // Asked only while the flag is still unset. Success alone sets it; the content of the answer
    // is not looked at.
    if (!mFlags.pinPolicy)
    {
        CBinString policy;
        if (Receive(*transport, kReadPinPolicy, 0, policy) == RV_OK)
            mFlags.pinPolicy = true;
    }
    // The flag is true only when SelectApplet ran here and succeeded, so a card whose applet was
    // already selected is not moved to the master file.
    if (appletSelected)
        card->SelectMF();

    if (mCardType == 25)
        mFlags.onCardKeyUnwrap = true;
    else if (mCardType == 24)
    {
        // The probe asks whether the instruction exists, not whether it succeeds: an error status
        // such as 6A86 still counts as support, and 6D00 does not. The result must be a card
        // answer before its status word is read.
        const RV rv = transport->SignalChannel(kKeyUnwrapProbe);
        mFlags.publicKeySizeMax1024 = true;
        mFlags.publicKeySizeMin1024 = true;
        if (CTransportRetVal::IsCardAnswer(rv) &&
            transport->GetLastResult()->GetStatusWord() != kInsNotSupported)
            mFlags.onCardKeyUnwrap = true;
    }
    return true;
}

// False means only that the applet refused the host statement. A transaction or channel that
// cannot be had gives true, and the card is then used without a channel.
bool CVuzCardCardCapabilities::SelectAppletOnChannel(Prynn23Card::CPrynn23Smartcard* card, bool exclusive)
{
    if (card->BeginTransaction(exclusive) != RV_OK)
        return true;
    if (card->OpenChannel())
    {
        bool selected = false;
        if (!SelectApplet(*card->GetTransport(), selected))
        {
            // Each way out after a successful BeginTransaction has to end it, this early one
            // included.
            card->EndTransaction();
            return false;
        }
        card->SelectMF();
    }
    card->EndTransaction();
    return true;
}

bool CVuzCardCardCapabilities::ReopenApplicationChannel(Prynn23Card::CPrynn23Smartcard* card, bool exclusive)
{
    // The selection also answers true when no channel could be opened, so the transport is asked
    // as well.
    return card && SelectAppletOnChannel(card, exclusive) && card->GetTransport()->HasChannelOpen();
}

CIntrusivePtr<CCardCapabilities> CVuzCardCardCapabilities::Detect(Prynn23Card::CPrynn23Smartcard* card,
                                                                  bool exclusive)
{
    if (!card)
        return CIntrusivePtr<CCardCapabilities>();
    // Without a transaction the object is still returned, with the readings emptied and the error
    // kept in mDetectionResult.
    if (card->BeginTransaction(exclusive) != RV_OK)
    {
        mCardInfo.Clear();
        mSerialNumber.Clear();
        mDetectionResult = RV_PCSC_ERROR;
    }
    else
    {
        const bool taken = ExamineCard(card);
        // Ended before the outcome is looked at, so a refusal does not leave the card locked.
        card->EndTransaction();
        if (!taken)
            return CIntrusivePtr<CCardCapabilities>();
    }
    if (mCardType == 25)
        mFlags.pinExpiration = true;

    // Stricter than the three bytes ExamineCard asks for: the information is kept only at full
    // length, while mCardType survives even when it is cleared.
    if (mDetectionResult != RV_OK || mCardInfo.Length() < CardInfoLength)
        mCardInfo.Clear();
    else if (mCardType >= 23 && mCardType <= 25)
        mCardInfo = CJavaCardCapabilities::RewriteCardInfo(mCardInfo.SubStr(0, CardInfoLength));

    CardInfo info;
    // Runs after the first transaction has ended, since SelectAppletOnChannel begins its own. A
    // refusal on the channel also means no capabilities.
    if (GetCardInfo(&info) == RV_OK && (info.cardType == 24 || info.cardType == 25) && HasLogicalChannels() &&
        !SelectAppletOnChannel(card, exclusive))
        return CIntrusivePtr<CCardCapabilities>();
    // The features are compared as a whole value, not tested for one bit.
    if (GetCardInfo(&info) == RV_OK && info.chipFeatures == CardInfo::ChipFingerprint)
        mBioCard = true;
    return CIntrusivePtr<CCardCapabilities>(this);
}

// ---- layout writer ----

CIntrusivePtr<CRsaPrK> PrKVuzCardFactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    return CIntrusivePtr<CRsaPrK>(new CPrKVuzCard(card));
}

CIntrusivePtr<CP15LayoutWriter> CP15LayoutWriterVuzCardFactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    return CIntrusivePtr<CP15LayoutWriter>(new CP15LayoutWriterVuzCard(card));
}

RV CP15LayoutWriterVuzCard::UpdateBinary(const BlockPath& path, const CBinString& data, bool alreadySelected)
{
    // The count is checked before the first identifier is read. Only that identifier decides, so a
    // path beginning at 3F00 goes on to the base class.
    if (path.count > 0 && (path.fids[0] == 0x5032 || path.fids[0] == 0x4408))
        return RV_OK;
    return CP15LayoutWriter::UpdateBinary(path, data, alreadySelected);
}

namespace
{
const unsigned short kObjectDF = 0x4302;

// The object's own file: the third identifier of its path.
void CollectObjectFiles(CP15Application& application, CEFDF* directory,
                        CCredentialAuthenticator* authenticator, std::vector<unsigned short>& fids)
{
    // A directory that is absent or does not load adds no identifiers and raises no error.
    if (!directory || !application.LoadDirectory(directory, authenticator))
        return;
    for (unsigned i = 0; i < directory->NumEntries(); ++i)
    {
        const CEntry* entry = directory->GetEntryAtIndex(i);
        // From a path 3F00, 4302, 8400 this keeps 8400; shorter paths have no third identifier and
        // are skipped.
        if (entry && entry->GetPath().count >= 3)
            fids.push_back(entry->GetPath().fids[2]);
    }
}
} // namespace

RV CP15LayoutWriterVuzCard::DestroyLayout(CCredentialAuthenticator* authenticator,
                                          const CP15CardProfile& profile, const CBinString& soPin,
                                          KeyRefCollection& refs, bool& rebuild)
{
    // Filled in before the first check, so the caller has the PIN references and length even when
    // the call fails.
    refs = KeyRefCollection();
    refs.padLength = PinLength;
    refs.soPinRef = SoPinRef;
    refs.userPinRef = UserPinRef;
    rebuild = false;
    if (!mCard)
        return RV_NO_CARD;

    // Nothing is touched without the SO.
    RV rv = mCard->VerifyPIN(SoPinRef, PinLength, soPin, 0x00, true);
    if (rv != RV_OK)
        return rv;

    CJavaCardV2Layout layout(mCard);
    std::vector<unsigned short> files;
    {
        // The identifiers are copied out before anything is deleted, and the application object is
        // gone by the time the deletions start.
        CP15Application application(mCard);
        CollectObjectFiles(application, application.GetCertificatesDF(), authenticator, files);
        CollectObjectFiles(application, application.GetDataObjectsDF(), authenticator, files);
    }

    unsigned long freeMemory = 0;
    unsigned char keySlots = 0, unused = 0, authObjects = 0, authObjectsToo = 0;
    // With no slot count the key loop below, which starts at 1, does not run; with a count of 4 it
    // visits 1, 2 and 3.
    if (layout.GetMemoryStatus(freeMemory, keySlots, unused, authObjects, authObjectsToo) != RV_OK)
        keySlots = 0;

    CBinString userPin;
    if (!GenerateRandomPin(PinLength, userPin))
        return RV_CARD_ERROR;
    rv = mCard->UpdatePIN(UserPinRef, PinLength, userPin, 0x00, profile.MaxPinRetries);
    // Wiped before the result is checked, so both outcomes clear it. The value is handed to
    // nobody, which leaves the old user PIN useless.
    userPin.Wipe(userPin.Length(), 0x00);
    if (rv != RV_OK)
        return rv;

    // A key pair or file that stays would serve the next holder: every deletion is tried, and the
    // first one the card did not make is the answer, so that the structure stays for the next
    // formatting. Key slot 0 is the issuer's and stays.
    RV failed = RV_OK;
    // Given success, RV_CARD_ERROR and then RV_FILE_NOT_FOUND, this keeps RV_CARD_ERROR: later
    // results cannot replace the first real failure, and an absent object is none.
    auto keepFirst = [&failed](RV deleted)
    {
        if (failed == RV_OK)
            failed = Deleted(deleted);
    };
    for (unsigned key = 1; key < keySlots; ++key)
        keepFirst(layout.DeleteKeyPair(static_cast<unsigned char>(key)));

    // DeleteEF gets a bare identifier, so its directory has to be current first. If this selection
    // fails, its own result is returned, even over a key deletion that failed earlier.
    rv = mCard->SelectFID(kObjectDF);
    if (rv != RV_OK)
        return rv;
    for (unsigned short fid : files)
        keepFirst(layout.DeleteEF(fid));
    return failed;
}
