/*
 * Fits the shared Java Card v2 code to one family of customer cards by overriding only where this
 * applet differs. The factory functions at the end of each section are the way in: the first
 * matches a card by its historical bytes, the others build the command, key and object-file
 * classes for it. The key and object-file classes make a short-lived layout object over their card
 * pointer for each request, so state lives on the card and in the calling object, not in the
 * layout. Commands either go to the ISO versions in CDefaultCommands or are refused here with
 * nothing sent.
 */
#include "NORVApas.h"

#include "DefaultCommands.h"

using namespace TarskCard;

namespace
{
const unsigned int kSelectByName = 0x00A40400;
const unsigned char kCardInfo[] = {0x00, 0x00, 0x19, 0x63, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
const unsigned char kGenerationUsage = 0x0F;
const unsigned char kExtractable = 0x40;
const unsigned short kImportDfSize = 1;
} // namespace

namespace NORVApas
{
const char* const HistoricalBytes = "06082A841001876E0805";

// The two lists repeat the key references as bytes, so a change to soRef or userRef has to be made
// in them too: userList ends in 03, and soOrUserList holds 02 and 03. The second byte counts what
// follows it: 03 for the one entry 02 01 03, 06 for two such entries.
jc2::FamilyPolicy Policy()
{
    jc2::FamilyPolicy policy;
    policy.soRef = 2;
    policy.userRef = 3;
    policy.userList = HexToBin(CBinString("0103020103"));
    policy.soOrUserList = HexToBin(CBinString("0106020102020103"));
    policy.secureMessaging = false;
    policy.masterFile = {0x3F00, 0x5015};
    // The buffer's P2 cannot address a third chunk (offset 256): longer inputs are refused.
    policy.cryptoBufferLimit = 256;
    return policy;
}
} // namespace NORVApas

// ---- capabilities ----

CNORVApasCardCapabilities::CNORVApasCardCapabilities()
    : CCustomerCardCapabilities(NORVApas::CardType, CBinString(kCardInfo, sizeof kCardInfo))
{
}

CIntrusivePtr<CCardCapabilities> CNORVApasCardCapabilitiesFactoryFunction(const CBinString& historicalBytes,
                                                                          CIntrusivePtr<CTransportAPDU>)
{
    // An empty pointer means the card is not of this family; the decision needs no exchange with
    // the card, so the transport stays unnamed.
    if (!HistoricalBytesAre(historicalBytes, NORVApas::HistoricalBytes))
        return CIntrusivePtr<CCardCapabilities>();
    return CIntrusivePtr<CCardCapabilities>(new CNORVApasCardCapabilities);
}

// ---- command set ----

RV CNORVApasCommands::SelectAID(const CBinString& aid)
{
    // The answer is received only because the exchange needs somewhere to put it. The caller gets
    // the result of selecting 3F00, so a refused SELECT by name does not show in the return value.
    CBinString answer;
    mTransport->ExchangeChannel(kSelectByName, aid, answer);
    return SelectFID(0x3F00);
}

RV CNORVApasCommands::UpdateBinary(const BlockPath& path, const CBinString& data, bool alreadySelected)
{
    // The qualified call goes straight to the default version, past whatever CJavaCardV2Commands
    // would do. The same holds for the PIN commands below; dropping such an override would bring
    // the Java Card v2 behaviour back.
    return CDefaultCommands::UpdateBinary(path, data, alreadySelected);
}

RV CNORVApasCommands::VerifyPIN(unsigned char keyRef, unsigned char padLength, const CBinString& pin,
                                char padByte)
{
    return CDefaultCommands::VerifyPIN(keyRef, padLength, pin, padByte);
}

RV CNORVApasCommands::ChangePIN(unsigned char keyRef, unsigned char padLength, const CBinString& oldPin,
                                char oldPad, const CBinString& newPin, char newPad, bool option)
{
    return CDefaultCommands::ChangePIN(keyRef, padLength, oldPin, oldPad, newPin, newPad, option);
}

RV CNORVApasCommands::GetPINPolicyParameter(unsigned char, unsigned char, CBinString&)
{
    // The output stays as the caller passed it, so only the return value may be relied on.
    return RV_NOT_SUPPORTED;
}

RV CNORVApasCommands::SetPINPolicyParameter(unsigned char, unsigned char, const CBinString&)
{
    return RV_NOT_SUPPORTED;
}

RV CNORVApasCommands::GetAppletCapability(unsigned char)
{
    return RV_NOT_SUPPORTED;
}

bool CNORVApasCommands::SignRawPKCSNoData(unsigned char, CBinString&)
{
    // False with the output untouched, as in the other stored-hash and DES methods below: no
    // signature or data was produced.
    return false;
}
bool CNORVApasCommands::SignSHA1PKCSNoData(unsigned char, CBinString&)
{
    return false;
}
bool CNORVApasCommands::SignSHA224PKCSNoData(unsigned char, CBinString&)
{
    return false;
}
bool CNORVApasCommands::SignSHA256PKCSNoData(unsigned char, CBinString&)
{
    return false;
}
bool CNORVApasCommands::SignSHA384PKCSNoData(unsigned char, CBinString&)
{
    return false;
}
bool CNORVApasCommands::SignSHA512PKCSNoData(unsigned char, CBinString&)
{
    return false;
}
bool CNORVApasCommands::SignRIPEMD160PKCSNoData(unsigned char, CBinString&)
{
    return false;
}
bool CNORVApasCommands::DESEncrypt(unsigned char, const CBinString&, CBinString&, bool, const CBinString*)
{
    return false;
}
bool CNORVApasCommands::DESDecrypt(unsigned char, const CBinString&, CBinString&, bool, const CBinString*)
{
    return false;
}
bool CNORVApasCommands::VerifyRawRSA(unsigned char, const CBinString&, const CBinString&)
{
    // False comes back before the signature is looked at, so here and in the SHA-2 methods below
    // it is no verdict on the signature.
    return false;
}
bool CNORVApasCommands::VerifySHA224PKCS(unsigned char, const CBinString&, const CBinString&)
{
    return false;
}
bool CNORVApasCommands::VerifySHA256PKCS(unsigned char, const CBinString&, const CBinString&)
{
    return false;
}
bool CNORVApasCommands::VerifySHA384PKCS(unsigned char, const CBinString&, const CBinString&)
{
    return false;
}
bool CNORVApasCommands::VerifySHA512PKCS(unsigned char, const CBinString&, const CBinString&)
{
    return false;
}

bool CNORVApasCommands::VerifySHA1PKCS(unsigned char keyRef, const CBinString& digest,
                                       const CBinString& signature)
{
    return CDefaultCommands::VerifySHA1PKCS(keyRef, digest, signature);
}

bool CNORVApasCommands::VerifyRIPEMD160PKCS(unsigned char keyRef, const CBinString& digest,
                                            const CBinString& signature)
{
    return CDefaultCommands::VerifyRIPEMD160PKCS(keyRef, digest, signature);
}

bool CNORVApasCommands::VerifyMD5PKCS(unsigned char keyRef, const CBinString& digest,
                                      const CBinString& signature)
{
    return CDefaultCommands::VerifyMD5PKCS(keyRef, digest, signature);
}

CIntrusivePtr<CCardCommands> CNORVApasCommandsFactoryFunction(TarskCard::CSmartcard* card,
                                                              CIntrusivePtr<CTransportAPDU> transport,
                                                              CIntrusivePtr<CCardCapabilities> capabilities)
{
    return CIntrusivePtr<CCardCommands>(new CNORVApasCommands(card, transport, capabilities));
}

// ---- administration ----

RV CNORVApasLayout::CreateCertificateObject(const CBinString& data, BlockPath& path, bool isPrivate,
                                            const std::vector<unsigned short>& named)
{
    // A failure here returns before any file is created, with the path untouched.
    const RV rv = mCard->SelectMF();
    if (rv != RV_OK)
        return rv;
    return CreateDataObject(data, path, isPrivate, named);
}

RV CNORVApasLayout::EnterImportDf()
{
    // Any failed selection, not only a missing DF, leads to the creation below; if that fails as
    // well, its code is the one returned.
    if (mCard->SelectDF(ImportBufferFid) == RV_OK)
        return RV_OK;
    const RV rv = CreateDF(ImportBufferFid, kImportDfSize, jc2::SoOrUserList(mCard));
    if (rv != RV_OK)
        return rv;
    // The buffer goes into the new DF, wherever CREATE left the selection.
    return mCard->SelectDF(ImportBufferFid);
}

// ---- key files and object files ----

void CPrKNORVApas::CopyFrom(CPkcs11Object& privateKey)
{
    CPrKJavaCardV2::CopyFrom(privateKey);
    // Cleared after the base copy, so that whatever the copy set is overwritten; in the other
    // order the flag could come back.
    mVendorFlag = false;
}

bool CPrKNORVApas::NewKeyPairForGenerating(unsigned char owner, unsigned short modulusBits, bool extractable,
                                           unsigned char& keyRef)
{
    // 0F with bit 40 added gives 4F, still within one byte.
    const unsigned char usage = extractable ? (kGenerationUsage | kExtractable) : kGenerationUsage;
    // The card's result shrinks to true or false here, so the reason for a failure is lost to the
    // caller, and keyRef counts only on true.
    return CNORVApasLayout(mCard).GenerateKeyPair(owner, modulusBits, usage, keyRef) == RV_OK;
}

bool CPrKNORVApas::ImportPrivateKey(unsigned char& keyRef)
{
    // The layout has to be this family's own: its EnterImportDf makes the buffer's DF on a card
    // that lacks it. mKeyBlob must be filled before the call.
    return CNORVApasLayout(mCard).ImportPrivateKey(mKeyBlob, UsageByte(), keyRef) == RV_OK;
}

bool CPrKNORVApas::UnwrapPrivateKey(const CBinString& wrapped, unsigned char& keyRef)
{
    return CNORVApasLayout(mCard).UnwrapPrivateKey(wrapped, UsageByte(), keyRef) == RV_OK;
}

bool CPuKNORVApas::ImportPublicKey(unsigned char& keyRef)
{
    // Public keys go in with usage 00, whatever flags the object carries.
    return CNORVApasLayout(mCard).ImportPublicKey(mKeyBlob, 0x00, keyRef) == RV_OK;
}

RV CCardDynamicMemoryNORVApas::CreateCertificateObjectEF(const CBinString& content, bool isPrivate,
                                                         BlockPath& path)
{
    // mNamed must hold the identifiers already in use, since the new file takes the lowest one not
    // in it. With 1, 2 and 4 named, the file goes to 0003, or to 0005 if the card says 0003
    // exists.
    return CNORVApasLayout(mCard).CreateCertificateObject(content, path, isPrivate, mNamed);
}

CIntrusivePtr<CRsaPrK> PrKNORVApasFactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    return CIntrusivePtr<CRsaPrK>(new CPrKNORVApas(card));
}

CIntrusivePtr<CRsaPuK> PuKNORVApasFactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    return CIntrusivePtr<CRsaPuK>(new CPuKNORVApas(card));
}

CIntrusivePtr<CCardDynamicMemory>
CCardDynamicMemoryNORVApasFactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    return CIntrusivePtr<CCardDynamicMemory>(new CCardDynamicMemoryNORVApas(card));
}
