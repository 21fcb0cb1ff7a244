/*
 * Builds PKCS #15 directory entries as DER strings and holds the slice paths that find single
 * fields in them. An entry is made from the inside out: the flag and Path builders give the parts,
 * an entry builder joins them, and SecretKeyType can retag the result. Reading runs a CDerIterator
 * along one of the paths, as PathDecode does. Builders and paths describe the same layouts, so a
 * change to one has to be matched in the other. The path constants have external linkage only
 * because the header declares them extern first.
 */
#include "schemas/P15.h"

namespace
{
// The explicit length makes 00 a byte like the others, not the end of a text.
CBinString Byte(unsigned char b)
{
    return CBinString(&b, 1);
}

// High byte first: 0x3F00 becomes 3F 00. With count 0, fids is not read and the result is empty.
CBinString FidBytes(const uint16_t* fids, unsigned count)
{
    CBinString out;
    for (unsigned i = 0; i < count; ++i)
        out += Byte(static_cast<unsigned char>(fids[i] >> 8)) + Byte(static_cast<unsigned char>(fids[i]));
    return out;
}
} // namespace

// The unused-bits count, 0 to 7, is the first content byte and is included in the length.
CDerString BIT_STRING(unsigned char unusedBits, const CBinString& bytes)
{
    return CDerString(0x03, Byte(unusedBits) + bytes);
}

// A null text is written as an empty one.
CDerString UTF8String(const char* text)
{
    return CDerString(0x0C, CBinString(text ? text : ""));
}

CDerString UTF8String(const CBinString& text)
{
    return CDerString(0x0C, text);
}

CDerString CS_EXPLICIT(unsigned char n, const CBinString& content)
{
    // The empty result adds nothing when joined to other parts, so an absent part can be passed
    // without a test.
    if (content.Length() == 0)
        return CDerString();
    // n = 1 gives A1. The number has to be 30 or less, as 31 in these bits announces a longer tag.
    return CDerString(0xA0 | (n & 0x1F), content);
}

namespace P15
{

// Only the top two bits count and DER wants the other six zero: FlagModifiable alone gives 03 02
// 06 40.
CDerString CommonObjectFlags(unsigned char flags)
{
    return BIT_STRING(6, Byte(flags));
}

// UsageSign with UsageNonRepudiation is 0x2040 and gives 03 03 06 20 40.
CDerString KeyUsageFlags(uint16_t usage)
{
    return BIT_STRING(6,
                      Byte(static_cast<unsigned char>(usage >> 8)) + Byte(static_cast<unsigned char>(usage)));
}

// Sensitive, always sensitive and never extractable add up to B0 and give 03 02 03 B0.
CDerString KeyAccessFlags(unsigned char flags)
{
    return BIT_STRING(3, Byte(flags));
}

// File 3F00 with index 0 and length 16 gives 30 0A 04 02 3F 00 02 01 00 80 01 10.
CDerString Path(const CBinString& pathBytes, long index, long length)
{
    CBinString content = CDerString(0x04, pathBytes);
    if (index != -1 && length != -1)
    {
        content += IntEncode(static_cast<int>(index));
        CDerString len = IntEncode(static_cast<int>(length));
        // Turns the INTEGER tag 02 into 80 and leaves the value bytes alone; Path_length looks for
        // that tag.
        len.TagOverride(0x80, 0);
        content += len;
    }
    return CDerString(0x30, content);
}

// 0xFFFF is taken as "no file" here, so only the array overload can write it, as FF FF.
CDerString PathEncode(uint16_t fid, long index, long length)
{
    return Path(fid == 0xFFFF ? CBinString() : FidBytes(&fid, 1), index, length);
}

CDerString PathEncode(const uint16_t* fids, unsigned count, long index, long length)
{
    return Path(FidBytes(fids, count), index, length);
}

// The outputs are filled even when the result is false: a Path written without index and length
// yields its FIDs and count, yet returns false.
bool PathDecode(const CBinString& der, uint16_t* fids, unsigned maxCount, unsigned& count, long& index,
                long& length)
{
    // Reset first, so the early return leaves no FIDs and both numbers at -1.
    count = 0;
    index = -1;
    length = -1;
    const CDerIterator it(der);
    bool ok = false;
    const CBinString path = it.SliceValue(Path_path, ok);
    if (!ok)
        return false;
    const unsigned char* p = path;
    const size_t n = path.Length();
    bool whole = n % 2 == 0;
    // Bytes 3F 00 50 15 give 0x3F00 and 0x5015. The bound i + 1 < n keeps an odd last byte from
    // being read; FIDs past maxCount are left out and do not by themselves cause a failure.
    for (size_t i = 0; i + 1 < n && count < maxCount; i += 2)
        fids[count++] = static_cast<uint16_t>((p[i] << 8) | p[i + 1]);
    bool found = false;
    const CDerString indexDer = it.Slice(Path_index, found);
    if (found)
        index = IntDecode(indexDer, -1);
    // The index element goes to IntDecode whole, INTEGER tag included. The length is tagged 80
    // instead of 02, so only its value bytes are decoded.
    const CDerString lengthDer = it.Slice(Path_length, found);
    if (found)
        length = IntDecodeValue(lengthDer.Val(), -1);
    return whole && count > 0 && index != -1 && length != -1;
}

// common and classAttributes go in as they are and must be complete elements; the other two are
// wrapped here. An empty subClassAttributes drops [0], which the paths allow for with ?CC0.
CDerString SecretKeyObject_GenericSecretKeyAttributes_(const CBinString& common,
                                                       const CBinString& classAttributes,
                                                       const CBinString& subClassAttributes,
                                                       const CBinString& typeAttributes)
{
    return CDerString(0x30, common + classAttributes + CS_EXPLICIT(0, subClassAttributes) +
                                CS_EXPLICIT(1, typeAttributes));
}

CDerString DataObject_Opaque_(const CBinString& common, const CBinString& classAttributes,
                              const CBinString& typeAttributes)
{
    return CDerString(0x30, common + classAttributes + CS_EXPLICIT(1, typeAttributes));
}

CDerString SecretKeyType(int choice, const CBinString& object)
{
    if (choice == genericSecretKey)
        return CDerString(object);
    // The tag number is one less than the choice and replaces the object's own tag: des3Key, 5,
    // turns a leading 30 into A4.
    if (choice >= rc2key && choice <= rc6Key)
    {
        CDerString tagged(object);
        tagged.TagOverride(0x80, static_cast<unsigned char>(choice - 1));
        return tagged;
    }
    // Here the object keeps its own tag inside AE, which is A0 | 14.
    if (choice == otherKey)
        return CDerString(0xAE, object);
    return CDerString();
}

// Entry SEQUENCE (or [0] for the ECC kinds), then the common, class, [0] and [1] parts.
#define KEY_PATHS(prefix, entry)                                                                             \
    const char* const prefix##_commonObjectAttributes_label = entry "!SEQ{?UT8";                             \
    const char* const prefix##_commonObjectAttributes_flags = entry "!SEQ{?UT8?BIT";                         \
    const char* const prefix##_commonObjectAttributes_authID = entry "!SEQ{?UT8?BIT?OCT";                    \
    const char* const prefix##_classAttributes_iD = entry "!SEQ!SEQ{!OCT";                                   \
    const char* const prefix##_classAttributes_usage = entry "!SEQ!SEQ{!OCT!BIT";                            \
    const char* const prefix##_classAttributes_native = entry "!SEQ!SEQ{!OCT!BIT?BOO";                       \
    const char* const prefix##_classAttributes_accessFlags = entry "!SEQ!SEQ{!OCT!BIT?BOO?BIT";              \
    const char* const prefix##_classAttributes_keyReference = entry "!SEQ!SEQ{!OCT!BIT?BOO?BIT?INT";

// In a path, ! marks an element that must be there, ? one that may be absent, and { enters the
// element before it; the last element named is the result. So "!SEQ{!SEQ!SEQ{!OCT" enters the
// entry, steps over the common part, enters the class part and takes its OCTET STRING, the iD.
KEY_PATHS(privateRSAKey, "!SEQ{")
const char* const privateRSAKey_subClassAttributes_subjectName_rdnSequence = "!SEQ{!SEQ!SEQ?CC0{!SEQ{?SEQ";
// Steps over the common and class parts and an optional [0], then enters [1] and the SEQUENCE
// inside it.
const char* const privateRSAKey_typeAttributes_value_indirect_path = "!SEQ{!SEQ!SEQ?CC0!CC1{!SEQ{!SEQ";
const char* const privateRSAKey_typeAttributes_modulusLength = "!SEQ{!SEQ!SEQ?CC0!CC1{!SEQ{!SEQ!INT";
const char* const privateRSAKey_typeAttributes_keyInfo = "!SEQ{!SEQ!SEQ?CC0!CC1{!SEQ{!SEQ!INT?ANY";

KEY_PATHS(privateECCKey, "!CC0{")
const char* const privateECCKey_subClassAttributes_subjectName_rdnSequence = "!CC0{!SEQ!SEQ?CC0{!SEQ{?SEQ";
const char* const privateECCKey_typeAttributes_value_indirect_path = "!CC0{!SEQ!SEQ?CC0!CC1{!SEQ{!SEQ";
// No INTEGER is stepped over, unlike in the RSA path: keyInfo comes straight after the value.
const char* const privateECCKey_typeAttributes_keyInfo = "!CC0{!SEQ!SEQ?CC0!CC1{!SEQ{!SEQ?ANY";

KEY_PATHS(publicRSAKey, "!SEQ{")
const char* const publicRSAKey_subClassAttributes_subjectName = "!SEQ{!SEQ!SEQ?CC0{!SEQ{?SEQ";
const char* const publicRSAKey_typeAttributes_value = "!SEQ{!SEQ!SEQ?CC0!CC1{!SEQ{!SEQ";
const char* const publicRSAKey_typeAttributes_modulusLength = "!SEQ{!SEQ!SEQ?CC0!CC1{!SEQ{!SEQ!INT";
const char* const publicRSAKey_typeAttributes_keyInfo = "!SEQ{!SEQ!SEQ?CC0!CC1{!SEQ{!SEQ!INT?ANY";

KEY_PATHS(publicECCKey, "!CC0{")
const char* const publicECCKey_subClassAttributes_subjectName = "!CC0{!SEQ!SEQ?CC0{!SEQ{?SEQ";
const char* const publicECCKey_typeAttributes_value = "!CC0{!SEQ!SEQ?CC0!CC1{!SEQ{!SEQ";
const char* const publicECCKey_typeAttributes_keyInfo = "!CC0{!SEQ!SEQ?CC0!CC1{!SEQ{!SEQ?ANY";

// The outer element is entered whatever its tag (SEQUENCE or one of the [n] alternatives).
KEY_PATHS(secretKey, "{")
const char* const secretKey_subClassAttributes_keyLen = "{!SEQ!SEQ?CC0{!SEQ{?INT";
const char* const secretKey_typeAttributes_value = "{!SEQ!SEQ?CC0!CC1{!SEQ{!SEQ";
#undef KEY_PATHS

// Covers the common part only, since the class parts of these kinds differ and are spelled out one
// by one.
#define COMMON_PATHS(prefix, entry)                                                                          \
    const char* const prefix##_commonObjectAttributes_label = entry "!SEQ{?UT8";                             \
    const char* const prefix##_commonObjectAttributes_flags = entry "!SEQ{?UT8?BIT";                         \
    const char* const prefix##_commonObjectAttributes_authID = entry "!SEQ{?UT8?BIT?OCT";

COMMON_PATHS(x509Certificate, "!SEQ{")
const char* const x509Certificate_classAttributes_iD = "!SEQ{!SEQ!SEQ{!OCT";
const char* const x509Certificate_classAttributes_authority = "!SEQ{!SEQ!SEQ{!OCT?BOO";
const char* const x509Certificate_typeAttributes_value = "!SEQ{!SEQ!SEQ?CC0!CC1{!SEQ{!SEQ";
const char* const x509Certificate_typeAttributes_subject = "!SEQ{!SEQ!SEQ?CC0!CC1{!SEQ{!SEQ?SEQ";
// Enters [0] and returns the SEQUENCE inside, without the tag around it; the serialNumber path
// steps over the same [0] whole.
const char* const x509Certificate_typeAttributes_issuer = "!SEQ{!SEQ!SEQ?CC0!CC1{!SEQ{!SEQ?SEQ?CC0{!SEQ";
const char* const x509Certificate_typeAttributes_serialNumber = "!SEQ{!SEQ!SEQ?CC0!CC1{!SEQ{!SEQ?SEQ?CC0?INT";

COMMON_PATHS(x509AttributeCertificate, "!CC0{")
const char* const x509AttributeCertificate_classAttributes_iD = "!CC0{!SEQ!SEQ{!OCT";
const char* const x509AttributeCertificate_classAttributes_authority = "!CC0{!SEQ!SEQ{!OCT?BOO";
// ANY accepts whatever tag the value has, where the x509Certificate path insists on a SEQUENCE.
const char* const x509AttributeCertificate_typeAttributes_value = "!CC0{!SEQ!SEQ?CC0!CC1{!SEQ{!ANY";
const char* const x509AttributeCertificate_typeAttributes_issuer = "!CC0{!SEQ!SEQ?CC0!CC1{!SEQ{!ANY?SEQ";
const char* const x509AttributeCertificate_typeAttributes_serialNumber =
    "!CC0{!SEQ!SEQ?CC0!CC1{!SEQ{!ANY?SEQ?INT";
const char* const x509AttributeCertificate_typeAttributes_attrTypes =
    "!CC0{!SEQ!SEQ?CC0!CC1{!SEQ{!ANY?SEQ?INT?CC0";

COMMON_PATHS(opaqueDO, "!SEQ{")
const char* const opaqueDO_classAttributes_applicationName = "!SEQ{!SEQ!SEQ{?UT8";
const char* const opaqueDO_classAttributes_applicationOID = "!SEQ{!SEQ!SEQ{?UT8?OID";
// Returns the whole SEQUENCE inside [1], not a field of it.
const char* const opaqueDO_typeAttributes = "!SEQ{!SEQ!SEQ?CC0!CC1{!SEQ";

COMMON_PATHS(pin, "!SEQ{")
const char* const pin_classAttributes_authID = "!SEQ{!SEQ!SEQ{!OCT";
// Fields are found by position, so each path below repeats the ones before it. A field added in
// the middle has to go into all later paths.
const char* const pin_typeAttributes_pinFlags = "!SEQ{!SEQ!SEQ?CC0!CC1{!SEQ{!BIT";
const char* const pin_typeAttributes_pinType = "!SEQ{!SEQ!SEQ?CC0!CC1{!SEQ{!BIT!ENU";
const char* const pin_typeAttributes_minLength = "!SEQ{!SEQ!SEQ?CC0!CC1{!SEQ{!BIT!ENU!INT";
const char* const pin_typeAttributes_storedLength = "!SEQ{!SEQ!SEQ?CC0!CC1{!SEQ{!BIT!ENU!INT!INT";
const char* const pin_typeAttributes_maxLength = "!SEQ{!SEQ!SEQ?CC0!CC1{!SEQ{!BIT!ENU!INT!INT?INT";
// CP0 is the primitive tag 80, as in Path_length, so the slice does not carry an INTEGER tag.
const char* const pin_typeAttributes_pinReference = "!SEQ{!SEQ!SEQ?CC0!CC1{!SEQ{!BIT!ENU!INT!INT?INT?CP0";
const char* const pin_typeAttributes_padChar = "!SEQ{!SEQ!SEQ?CC0!CC1{!SEQ{!BIT!ENU!INT!INT?INT?CP0?OCT";
const char* const pin_typeAttributes_lastPinChange =
    "!SEQ{!SEQ!SEQ?CC0!CC1{!SEQ{!BIT!ENU!INT!INT?INT?CP0?OCT?GTM";
const char* const pin_typeAttributes_path = "!SEQ{!SEQ!SEQ?CC0!CC1{!SEQ{!BIT!ENU!INT!INT?INT?CP0?OCT?GTM?SEQ";

const char* const authKey_commonObjectAttributes_label = "!CC1{!SEQ{?UT8";
const char* const authKey_commonObjectAttributes_flags = "!CC1{!SEQ{?UT8?BIT";
const char* const authKey_commonObjectAttributes_authId = "!CC1{!SEQ{?UT8?BIT?OCT";
// The identifier of the key itself; the authId in the common part refers to the object that
// protects it.
const char* const authKey_classAttributes_authId = "!CC1{!SEQ!SEQ{!OCT";
#undef COMMON_PATHS

const char* const Path_path = "!SEQ{!OCT";
const char* const Path_index = "!SEQ{!OCT?INT";
const char* const Path_length = "!SEQ{!OCT?INT?CP0";

const char* const UnusedSpace_path_path = "!SEQ{!SEQ{!OCT";
// Index and length are mandatory here, while Path_index and Path_length treat them as optional.
const char* const UnusedSpace_path_index = "!SEQ{!SEQ{!OCT!INT";
const char* const UnusedSpace_path_length = "!SEQ{!SEQ{!OCT!INT!CP0";
const char* const UnusedSpace_authID = "!SEQ{!SEQ?OCT";

// The record's outer tag tells the kind of directory: A0 06 30 04 04 02 44 00 matches this path
// and yields the OCTET STRING holding 44 00, while the same record under A1 matches the public key
// path.
const char* const PKCS15Objects_privateKeys_path = "!CC0{!SEQ{!OCT";
const char* const PKCS15Objects_publicKeys_path = "!CC1{!SEQ{!OCT";
const char* const PKCS15Objects_trustedPublicKeys_path = "!CC2{!SEQ{!OCT";
const char* const PKCS15Objects_secretKeys_path = "!CC3{!SEQ{!OCT";
const char* const PKCS15Objects_certificates_path = "!CC4{!SEQ{!OCT";
const char* const PKCS15Objects_trustedCertificates_path = "!CC5{!SEQ{!OCT";
const char* const PKCS15Objects_usefulCertificates_path = "!CC6{!SEQ{!OCT";
const char* const PKCS15Objects_dataObjects_path = "!CC7{!SEQ{!OCT";
const char* const PKCS15Objects_authObjects_path = "!CC8{!SEQ{!OCT";

} // namespace P15
