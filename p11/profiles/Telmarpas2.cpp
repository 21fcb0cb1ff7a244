#include "Telmarpas2.h"

#include "AppletStatement.h"
#include "DerString.h"
#include "JavaCardCapabilities.h"
#include "Prynn23Smartcard.h"

using namespace TarskCard;

namespace
{
const unsigned int kGetDataCardInfo = 0x00CA0101;
const unsigned int kGetDataSerialNumber = 0x00CA0100;
const unsigned int kGetDataCapabilities = 0x00CA0105;
const unsigned short kOdf = 0x5031;
const unsigned short kTokenInfo = 0x5032;
const unsigned short kMF = 0x3F00;
const unsigned short kCardDF = 0x5015;
const unsigned char kTokenInfoBlock = 0;
const unsigned char kPrivateKeyTag = 0x84;
const int kCapabilityBits = 21;
// Version, serial number, the maker's name if present, then the [0] label.
const char* const kTokenInfoLabel = "!SEQ{!INT!OCT?UT8!CP0";

const char* const kHistoricalBytes[] = {"952850131", "952850132"};

// The credential manager's answer for a PIN entry the user cancelled.
const RV kEntryCancelled = 19;
// How a pin pad reports an entry that ended without a PIN verified.
const unsigned long kPcscCancelled = 0x80100002;
const uint16_t kSwBlocked = 0x6983;
const uint16_t kSwPinLengthRefused = 0x6403;
const uint16_t kSwSecurityStatus = 0x6982;

// GET DATA with the expected length; the answer only when the card gave one.
RV GetData(CTransportAPDU& transport, unsigned int header, size_t le, CBinString& out)
{
    out.Clear();
    if (le > 0)
        out.SetLength(le);
    const RV rv = transport.ReceiveChannel(header, out);
    if (rv != RV_OK)
        out.Clear();
    return rv;
}

bool IsCertificateFile(unsigned short fid)
{
    return (fid >= 0x4501 && fid <= 0x450C) || fid == 0x45FF;
}
} // namespace

// ---- capabilities ----

CIntrusivePtr<CCardCapabilities> CTelmarpas2CardCapabilitiesFactoryFunction(const CBinString& historicalBytes,
                                                                            CIntrusivePtr<CTransportAPDU>)
{
    for (const char* text : kHistoricalBytes)
        if (historicalBytes == CBinString(text))
            return CIntrusivePtr<CCardCapabilities>(new CTelmarpas2CardCapabilities);
    return CIntrusivePtr<CCardCapabilities>();
}

CIntrusivePtr<CCardCapabilities> CTelmarpas2CardCapabilities::Detect(Prynn23Card::CPrynn23Smartcard* card,
                                                                     bool exclusive)
{
    if (!card)
        return CIntrusivePtr<CCardCapabilities>();
    mBioCard = false;
    const bool inTransaction = card->BeginTransaction(exclusive) == RV_OK;
    CIntrusivePtr<CTransportAPDU> transport = card->GetTransport();
    mDetectionResult = GetData(*transport, kGetDataSerialNumber, SerialNumberLength, mSerialNumber);
    mDetectionResult = GetData(*transport, kGetDataCardInfo, CardInfoLength, mCardInfo);
    // Card information shorter than its ten bytes tells nothing.
    if (mCardInfo.Length() < CardInfoLength)
        mCardInfo.Clear();
    else
        mCardInfo = CJavaCardCapabilities::RewriteCardInfo(mCardInfo.SubStr(0, CardInfoLength));
    CBinString bits;
    if (GetData(*transport, kGetDataCapabilities, 0, bits) == RV_OK)
        // The secure-messaging bits (21, 22) are not read: nothing goes secured on this card.
        ApplyCapabilityBits(bits, kCapabilityBits);
    if (card->SelectFID(kOdf) == RV_OK)
        Prynn23Card::StateHostToSelectedApplet(*transport);
    else
    {
        card->SelectAID(Prynn23Card::Pkcs15ApplicationId(), 0);
        card->SelectMF();
    }
    mDetectionResult = RV_OK;
    if (inTransaction)
        card->EndTransaction();
    return CIntrusivePtr<CCardCapabilities>(this);
}

// ---- command set ----

unsigned short CTelmarpas2Commands::CardFid(unsigned short fid)
{
    static const struct
    {
        unsigned short requested, selected;
    } map[] = {{0x4400, 0x4000}, {0x4401, 0x4400}, {0x4404, 0x4100},
               {0x8404, 0x4200}, {0x4407, 0x4500}, {0x4408, 0x4300}};
    for (const auto& m : map)
        if (m.requested == fid)
            return m.selected;
    return fid;
}

RV CTelmarpas2Commands::SelectEF(unsigned short fid, unsigned long& size)
{
    size = ~0UL;
    return CJavaCardV2Commands::SelectEF(CardFid(fid), size);
}

RV CTelmarpas2Commands::SelectAID(const CBinString& aid)
{
    CJavaCardV2Commands::SelectAID(aid);
    return SelectApplicationFiles();
}

RV CTelmarpas2Commands::SelectApplicationFiles()
{
    SelectFID(kMF);
    return SelectFID(kCardDF);
}

RV CTelmarpas2Commands::ReadBinary(const BlockPath& path, CBinString& out, bool alreadySelected)
{
    BlockPath copy = path;
    if (copy.count > 0 && IsCertificateFile(copy.fids[0]))
    {
        // Read block by block, a certificate would otherwise come back as its first block repeated.
        const auto known = mCertificateStart.find(copy.fids[0]);
        uint64_t& start = known != mCertificateStart.end() ? known->second : mCertificateStart[copy.fids[0]];
        if (known == mCertificateStart.end() || copy.offset < start)
            start = copy.offset;
        copy.offset -= start;
    }
    return CDefaultCommands::ReadBinary(copy, out, alreadySelected);
}

RV CTelmarpas2Commands::UpdateBinary(const BlockPath& path, const CBinString&, bool)
{
    if (path.count == 1 && (path.fids[0] == 0x4300 || path.fids[0] == 0x4408))
        return RV_OK;
    return RV_CARD_ERROR;
}

CBinString CTelmarpas2Commands::GetTokenLabel()
{
    // The application's files without the applet again: selecting it would end the user PIN's
    // verified state, which behind a pin pad no lock brings back.
    SelectApplicationFiles();
    CBinString tokenInfo;
    ReadBinary(BlockPath(kTokenInfo, kTokenInfoBlock, 0, BlockPath::All), tokenInfo, true);
    if (tokenInfo.Length() == 0)
        return CBinString();
    bool found = false;
    const CBinString label = CDerIterator(tokenInfo).SliceValue(kTokenInfoLabel, found);
    return found ? label : CBinString();
}

RV CTelmarpas2Commands::EnterSignaturePin()
{
    Prynn23Card::CPrynn23Smartcard* card = dynamic_cast<Prynn23Card::CPrynn23Smartcard*>(mCard);
    CCredentialAuthenticator* authenticator = card ? card->GetAuthenticator() : nullptr;
    if (!authenticator)
        return RV_SECURITY_STATUS;
    mTransport->SetCardLabel(GetTokenLabel());
    // A wrong PIN spends a try, so this ends at the latest when the PIN blocks.
    RV rv = RV_PIN_INCORRECT;
    while (rv == RV_PIN_INCORRECT)
        rv = authenticator->AuthenticateCredential(SignaturePinRef, SignaturePinLength, nullptr);
    // Whatever went to the card last, the entry's end is the answer: as a pin pad gives it.
    const CIntrusivePtr<CTransportRetVal> last = mTransport->GetLastResult();
    if (rv == RV_OK || !last)
        return rv;
    last->IS_PCSC_ERROR(rv == kEntryCancelled ? kPcscCancelled : 0);
    if (rv == RV_AUTH_BLOCKED)
        last->SetStatusWord(kSwBlocked);
    else if (rv == RV_PIN_WRONG_LENGTH)
        last->SetStatusWord(kSwPinLengthRefused);
    else
        last->SetStatusWord(kSwSecurityStatus);
    return rv;
}

RV CTelmarpas2Commands::ManageSecurityEnvironment(EMseTemplate mseTemplate, const CBinString& data,
                                                  bool forVerifyOrEncipher)
{
    const unsigned char* p = data;
    const bool keyTwo = !forVerifyOrEncipher && data.Length() >= 3 && p[0] == kPrivateKeyTag &&
                        p[1] == 0x01 && p[2] == GuardedKey;
    if (keyTwo)
        if (const RV rv = EnterSignaturePin())
            return rv;
    return CJavaCardV2Commands::ManageSecurityEnvironment(mseTemplate, data, forVerifyOrEncipher);
}

// ---- factories ----

CIntrusivePtr<CCardCommands> CTelmarpas2CommandsFactoryFunction(TarskCard::CSmartcard* card,
                                                                CIntrusivePtr<CTransportAPDU> transport,
                                                                CIntrusivePtr<CCardCapabilities> capabilities)
{
    return CIntrusivePtr<CCardCommands>(new CTelmarpas2Commands(card, transport, capabilities));
}

CIntrusivePtr<CCardAuthentication>
CCardAuthenticationTelmarpas2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    return CIntrusivePtr<CCardAuthentication>(new CCardAuthenticationTelmarpas2(card));
}
