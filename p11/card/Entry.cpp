/*
 * Converts directory records of keys, certificates and data objects between DER and entry fields.
 * Decode cuts the fields out by schema path, mostly as whole elements with their tags, so that
 * Encode can join them again in schema order. CEntry holds what the types share, such as label,
 * flags, authId and path, with helpers that the derived methods call. Writable turns a newly built
 * entry whose lengths do not add up into an empty one, which Encodable reports as an error.
 */
#include "Entry.h"

#include <atomic>

#include "Prynn23Smartcard.h"
#include "schemas/P15.h"

namespace
{
// Shared by all entries and incremented atomically, so handles differ across cards and threads
// until 32 bits wrap. The first is 1, as 0 is the invalid handle in PKCS#11.
std::atomic<uint32_t> gLastHandle{0};

// Private keys name their key by reference; their value path is written empty.
CDerString EmptyPath()
{
    return P15::PathEncode(0xFFFF, -1, -1);
}

CDerString Slice(const CDerIterator& der, const char* path)
{
    // Keeps tag and length, unlike SliceValue, so the result can go back into an encoding as it
    // is.
    return CDerString(der.Slice(path));
}

CDerString Sequence(const CBinString& content)
{
    return CDerString(0x30, content);
}

// A part too long for a DER length leaves every TLV around it inconsistent, the entry's own too: such
// an entry is not written at all rather than without the part.
CDerString Writable(const CDerString& entry)
{
    return entry.IsValConsistent() ? entry : CDerString();
}

bool CardMarksPublicCertificatesAsPrivate(Prynn23Card::CPrynn23Smartcard* card)
{
    if (!card)
        return false;
    const CIntrusivePtr<CCardCapabilities> capabilities = card->GetCapabilities();
    return capabilities && capabilities->MarksPublicCertificatesAsPrivate();
}
} // namespace

CEntry::CEntry(Prynn23Card::CPrynn23Smartcard* card, const CBinString& authId)
    : mCard(card), mHandle(++gLastHandle), mAuthId(authId), mKeyReference(0)
{
    mPath.offset = TarskCard::BlockPath::All;
    mPath.length = TarskCard::BlockPath::All;
}

CEntry::~CEntry() = default;

bool CEntry::IsPrivate()
{
    return (BitStringToChar(mFlags, 0) & P15::FlagPrivate) != 0;
}

bool CEntry::IsModifiable() const
{
    return (BitStringToChar(mFlags, 0) & P15::FlagModifiable) != 0;
}

CK_RV CEntry::CopyFrom(const CPkcs11Object&)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CEntry::CopyTo(CPkcs11Object&)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CEntry::Encodable()
{
    return Encode().Length() != 0 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

CDerString CEntry::EncodeCommon() const
{
    return Sequence(UTF8String(mLabel) + mFlags + mAuthId);
}

void CEntry::DecodeCommon(const CDerIterator& der, const char* label, const char* flags, const char* authId)
{
    // The label is kept as bare text, which EncodeCommon wraps as a UTF8String again; flags and
    // authId keep their tags.
    mLabel = der.SliceValue(label);
    mFlags = Slice(der, flags);
    mAuthId = Slice(der, authId);
}

void CEntry::DecodePath(const CDerString& pathDer)
{
    uint16_t fids[TarskCard::BlockPath::MaxFileIds] = {};
    unsigned count = 0;
    // Both start at -1 so that a field PathDecode does not set becomes All, while an index of 0
    // stays 0. EncodePath maps All back to -1, so an omitted field survives a round trip.
    long index = -1;
    long length = -1;
    P15::PathDecode(pathDer, fids, TarskCard::BlockPath::MaxFileIds, count, index, length);
    mPath = TarskCard::BlockPath(fids, count, 0, index < 0 ? TarskCard::BlockPath::All : uint64_t(index),
                                 length < 0 ? TarskCard::BlockPath::All : uint64_t(length));
}

CDerString CEntry::EncodePath() const
{
    const auto field = [](uint64_t v) { return v == TarskCard::BlockPath::All ? -1L : static_cast<long>(v); };
    return P15::PathEncode(mPath.fids, mPath.count, field(mPath.offset), field(mPath.length));
}

void CKeyEntry::DecodeKey(const CDerIterator& der)
{
    // Public keys come through here too, so the privateRSAKey paths have to fit both layouts. Only
    // the value path is left to CPuKEntry::Decode.
    DecodeCommon(der, P15::privateRSAKey_commonObjectAttributes_label,
                 P15::privateRSAKey_commonObjectAttributes_flags,
                 P15::privateRSAKey_commonObjectAttributes_authID);
    mID = Slice(der, P15::privateRSAKey_classAttributes_iD);
    mUsage = Slice(der, P15::privateRSAKey_classAttributes_usage);
    mAccessFlags = Slice(der, P15::privateRSAKey_classAttributes_accessFlags);
    mKeyReference = IntDecode(Slice(der, P15::privateRSAKey_classAttributes_keyReference), 0);
    mSubjectName = Slice(der, P15::privateRSAKey_subClassAttributes_subjectName_rdnSequence);
    mModulusLength = Slice(der, P15::privateRSAKey_typeAttributes_modulusLength);
}

CDerString CKeyEntry::EncodeKey(const CDerString& path) const
{
    // The caller chooses the path: private keys pass EmptyPath, public keys their own. DecodeKey
    // finds the fields by schema path, so a new one has to go in at its schema position.
    return P15::SecretKeyObject_GenericSecretKeyAttributes_(
        EncodeCommon(), Sequence(mID + mUsage + mAccessFlags + IntEncode(mKeyReference)),
        Sequence(mSubjectName), Sequence(path + mModulusLength));
}

void CPrKEntry::Decode(const CDerString& der)
{
    DecodeKey(CDerIterator(der));
}

CDerString CPrKEntry::Encode()
{
    return Writable(EncodeKey(EmptyPath()));
}

void CPuKEntry::Decode(const CDerString& der)
{
    const CDerIterator it(der);
    DecodeKey(it);
    DecodePath(Slice(it, P15::publicRSAKey_typeAttributes_value));
}

CDerString CPuKEntry::Encode()
{
    return Writable(EncodeKey(EncodePath()));
}

void CSKEntry::Decode(const CDerString& der)
{
    const CDerIterator it(der);
    // A tag outside the context-specific class, such as 0x30, means a generic secret key.
    // Otherwise the kind is the tag number plus one: 0xA0 gives 1, 0xAD gives 14, and 0xAE, number
    // 14, already gives otherKey.
    const unsigned char tag = der.RawTag();
    if ((tag & 0xC0) != 0x80)
        mKind = P15::genericSecretKey;
    else if ((tag & 0x1F) <= 13)
        mKind = (tag & 0x1F) + 1;
    else
        mKind = P15::otherKey;
    // Cut to DerLen, so that bytes following the element in der are not kept with it.
    mOriginal = mKind == P15::otherKey ? CDerString(der.SubStr(0, der.DerLen())) : CDerString();

    DecodeCommon(it, P15::secretKey_commonObjectAttributes_label, P15::secretKey_commonObjectAttributes_flags,
                 P15::secretKey_commonObjectAttributes_authID);
    mID = Slice(it, P15::secretKey_classAttributes_iD);
    mUsage = Slice(it, P15::secretKey_classAttributes_usage);
    mAccessFlags = Slice(it, P15::secretKey_classAttributes_accessFlags);
    mKeyReference = IntDecode(Slice(it, P15::secretKey_classAttributes_keyReference), 0);
    mKeyLen = Slice(it, P15::secretKey_subClassAttributes_keyLen);
}

void CSKEntry::SetKind(int kind)
{
    mKind = kind;
    // Without the kept bytes Encode builds the entry from its fields, even for otherKey.
    mOriginal = CDerString();
}

CDerString CSKEntry::Encode()
{
    // P15::SecretKeyType would put [14] around the whole object, where no reader (this one
    // included) finds the fields again: such an entry keeps the bytes it came with.
    if (mKind == P15::otherKey && mOriginal.Length() != 0)
        return mOriginal;
    return Writable(P15::SecretKeyType(
        mKind, P15::SecretKeyObject_GenericSecretKeyAttributes_(
                   EncodeCommon(), Sequence(mID + mUsage + mAccessFlags + IntEncode(mKeyReference)),
                   Sequence(mKeyLen), Sequence(EmptyPath()))));
}

void CCertEntry::Decode(const CDerString& der)
{
    const CDerIterator it(der);
    DecodeCommon(it, P15::x509Certificate_commonObjectAttributes_label,
                 P15::x509Certificate_commonObjectAttributes_flags,
                 P15::x509Certificate_commonObjectAttributes_authID);
    mID = Slice(it, P15::x509Certificate_classAttributes_iD);
    mAuthority = Slice(it, P15::x509Certificate_classAttributes_authority);
    DecodePath(Slice(it, P15::x509Certificate_typeAttributes_value));
    mSubject = CDerString(it.Slice(P15::x509Certificate_typeAttributes_subject, mSubjectPresent));
    mIssuer = CDerString(it.Slice(P15::x509Certificate_typeAttributes_issuer, mIssuerPresent));
    mSerialNumber = CDerString(it.Slice(P15::x509Certificate_typeAttributes_serialNumber, mSerialPresent));
}

CDerString CCertEntry::Encode()
{
    // The flag decides, not the bytes: a subject set without mSubjectPresent is dropped here, from
    // the entry as well as from the output.
    if (!mSubjectPresent)
        mSubject = CDerString();
    // The [0] around the issuer tells it from the subject, as both are Names and either may be
    // missing.
    return Writable(
        P15::DataObject_Opaque_(EncodeCommon(), Sequence(mID + mAuthority),
                                Sequence(EncodePath() + mSubject + CS_EXPLICIT(0, mIssuer) + mSerialNumber)));
}

bool CCertEntry::IsPrivate()
{
    // On a card that marks public certificates as private the flag says nothing, so the
    // certificate counts as public. Without a card or its capabilities the flag decides.
    return !CardMarksPublicCertificatesAsPrivate(mCard) && CEntry::IsPrivate();
}

void CAttrCertEntry::Decode(const CDerString& der)
{
    const CDerIterator it(der);
    DecodeCommon(it, P15::x509AttributeCertificate_commonObjectAttributes_label,
                 P15::x509AttributeCertificate_commonObjectAttributes_flags,
                 P15::x509AttributeCertificate_commonObjectAttributes_authID);
    mID = Slice(it, P15::x509AttributeCertificate_classAttributes_iD);
    mAuthority = Slice(it, P15::x509AttributeCertificate_classAttributes_authority);
    DecodePath(Slice(it, P15::x509AttributeCertificate_typeAttributes_value));
    mIssuer = CDerString(it.Slice(P15::x509AttributeCertificate_typeAttributes_issuer, mIssuerPresent));
    mSerialNumber =
        CDerString(it.Slice(P15::x509AttributeCertificate_typeAttributes_serialNumber, mSerialPresent));
    // Read as contents only, because Encode puts the [0] wrapper back with CS_EXPLICIT.
    mAttrTypes = it.SliceValue(P15::x509AttributeCertificate_typeAttributes_attrTypes, mAttrTypesPresent);
}

CDerString CAttrCertEntry::Encode()
{
    // The owner is not kept in the directory.
    mOwner = CDerString();
    // Fields whose present flag is unset are cleared, so code that sets one of them has to set its
    // flag too.
    if (!mIssuerPresent)
        mIssuer = CDerString();
    if (!mSerialPresent)
        mSerialNumber = CDerString();
    if (!mAttrTypesPresent)
        mAttrTypes = CBinString();
    CDerString out = P15::DataObject_Opaque_(
        EncodeCommon(), Sequence(mID + mAuthority),
        Sequence(EncodePath() + mOwner + mIssuer + mSerialNumber + CS_EXPLICIT(0, mAttrTypes)));
    // The builder is shared with CCertEntry; context-specific tag 0 replaces its outer tag and
    // tells the two certificate types apart. It is set before Writable, so the check covers the
    // final bytes.
    out.TagOverride(0x80, 0);
    return Writable(out);
}

bool CAttrCertEntry::IsPrivate()
{
    return !CardMarksPublicCertificatesAsPrivate(mCard) && CEntry::IsPrivate();
}

void CDataObjectEntry::Decode(const CDerString& der)
{
    const CDerIterator it(der);
    DecodeCommon(it, P15::opaqueDO_commonObjectAttributes_label, P15::opaqueDO_commonObjectAttributes_flags,
                 P15::opaqueDO_commonObjectAttributes_authID);
    mApplicationName = Slice(it, P15::opaqueDO_classAttributes_applicationName);
    mApplicationOID = Slice(it, P15::opaqueDO_classAttributes_applicationOID);
    // The type attributes are the path itself here, without the Sequence that certificates have
    // around it, and Encode passes EncodePath bare to match.
    DecodePath(Slice(it, P15::opaqueDO_typeAttributes));
}

CDerString CDataObjectEntry::Encode()
{
    return Writable(
        P15::DataObject_Opaque_(EncodeCommon(), Sequence(mApplicationName + mApplicationOID), EncodePath()));
}
