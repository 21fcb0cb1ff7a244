// The PKCS #15 helpers of the token library: the DER builders the directory entries are written
// with, path records, and the slice paths that read each field of each entry layout.
#include "schemas/P15.h"
#include "tests/Asn1TestSupport.h"

namespace
{

using namespace asn1test;

// A complete DER Name with one commonName, the PrintableString "Alice". It is both an expected
// result and part of the test data: kPrivateKey and kCertificate repeat the same bytes inside
// their own literals, so a change here has to be made there too, along with every enclosing
// length. The text must keep upper-case digits and single blanks, because SliceHex's output is
// compared with it as a string.
const char* const kAlice = "30 10 31 0E 30 0C 06 03 55 04 03 13 05 41 6C 69 63 65";
// The issuer Name "CA", 15 bytes in all. That length explains the headers around it: A0 0F in
// kCertificate, and 30 11 A4 0F in kAttributeCertificate, where the A4 header adds two bytes to
// make 0x11.
const char* const kCa = "30 0D 31 0B 30 09 06 03 55 04 03 13 02 43 41";

// One entry of each layout, as PKCS #15 writes them.
const char* const kPrivateKey = "30 55 30 14 0C 0B 53 69 67 6E 69 6E 67 20 6B 65 79 03 02 06 C0 04 01 01 30 "
                                "12 04 01 45 03 03 06 20 40 01 01 "
                                "FF 03 02 03 B8 02 01 05 A0 14 30 12 30 10 31 0E 30 0C 06 03 55 04 03 13 05 "
                                "41 6C 69 63 65 A1 13 30 11 30 08 "
                                "04 06 3F 00 50 15 44 00 02 02 08 00 02 01 00";
// An ECC key is a tagged alternative, so A0 stands where the RSA key has 30. Flags, authId,
// native, accessFlags and the subclass [0] are all left out. This makes keyReference follow usage
// directly, and a path that relied on fixed positions would miss it.
const char* const kEccKey =
    "A0 21 30 08 0C 06 45 43 20 6B 65 79 30 0A 04 01 46 03 02 07 80 02 01 06 A1 09 30 07 30 "
    "02 04 00 02 01 01";
// The iD 45 is the same as in kPrivateKey, which is how PKCS #15 ties a certificate to its key.
// The value is a Path with a range: file 4604, index 0, length 04 B0, which is 1200 bytes. The
// subject Name stands bare while the issuer is wrapped in [0], so the two paths differ by more
// than position.
const char* const kCertificate = "30 52 30 10 0C 0A 41 6C 69 63 65 20 63 65 72 74 03 02 06 40 30 06 04 01 45 "
                                 "01 01 00 A1 36 30 34 30 0B 04 02 "
                                 "46 04 02 01 00 80 02 04 B0 30 10 31 0E 30 0C 06 03 55 04 03 13 05 41 6C 69 "
                                 "63 65 A0 0F 30 0D 31 0B 30 09 06 "
                                 "03 55 04 03 13 02 43 41 02 02 01 23";
// The value points into the same file 4604 as kCertificate, at index 04 B0 (1200), where that
// certificate's range ends, with length 40 (64 bytes). The issuer is a GeneralNames, so its Name
// sits under a directoryName tag A4, unlike the plain Name in kCertificate.
const char* const kAttributeCertificate =
    "A0 3B 30 06 0C 04 52 6F 6C 65 30 03 04 01 47 A1 2C 30 2A 30 0B 04 02 46 04 02 02 04 B0 80 01 40 30 11 "
    "A4 0F "
    "30 0D 31 0B 30 09 06 03 55 04 03 13 02 43 41 02 01 07 A0 05 06 03 55 04 48";
// The type attributes are a Path placed directly inside [1], without the extra SEQUENCE that the
// key and certificate entries have there. For that reason the path for this entry stops at the
// type attributes themselves.
const char* const kDataObject =
    "30 28 30 0C 0C 06 43 6F 6E 66 69 67 03 02 06 40 30 0A 0C 03 41 70 70 06 03 2A 03 04 "
    "A1 0C 30 0A 04 02 46 07 02 01 00 80 01 10";
// The alternative tag [4] replaces the outer SEQUENCE tag, as SecretKeyType does for des3Key. Here
// [0] is present and carries keyLen 00 C0, which is 192. Native is absent, so accessFlags comes
// straight after usage, and the two are both BIT STRINGs that must be told apart by order.
const char* const kDes3Key =
    "A4 2D 30 0A 0C 04 33 44 45 53 03 02 06 C0 30 0F 04 01 10 03 03 06 C0 00 03 02 03 80 02 "
    "01 07 A0 06 30 04 02 02 00 C0 A1 06 30 04 30 02 04 00";
// Holds every optional PIN attribute the table asks for. The INTEGERs 04, 08 and 08 are minLength,
// storedLength and maxLength and share the tag 02, so their order alone separates them, while
// pinReference has its own tag 80.
const char* const kPin =
    "30 48 30 0E 0C 08 55 73 65 72 20 50 49 4E 03 02 06 40 30 03 04 01 01 A1 31 30 2F 03 02 02 "
    "4C 0A 01 01 02 01 04 02 01 08 02 01 08 80 01 01 04 01 FF 18 0F 32 30 32 34 30 31 30 31 31 "
    "32 30 30 30 30 5A 30 06 04 04 3F 00 50 15";
// Tagged [1] as an alternative, and its type attributes are also under an A1, one level further
// in. The class authId is 04 and the key id inside the type attributes is 05; the different values
// show which of them a path reached.
const char* const kAuthKey =
    "A1 29 30 1B 0C 19 53 4F 20 43 68 61 6C 6C 65 6E 67 65 20 52 65 73 70 6F 6E 73 65 20 "
    "4B 65 79 30 03 04 01 04 A1 05 30 03 04 01 05";
// A Path followed by an authId, with index 01 00 (256) and length 02 00 (512). Index is a plain
// INTEGER with tag 02, but length carries the context tag 80.
const char* const kUnusedSpace = "30 11 30 0C 04 02 46 04 02 02 01 00 80 02 02 00 04 01 01";

// Returns the whole element a path leads to, with its tag and length, because the expected strings
// in the table begin with the tag. A path that leads nowhere gives a marker that can't be mistaken
// for hexadecimal text.
std::string SliceHex(const char* der, const char* path)
{
    bool ok = false;
    const CBinString found = CDerIterator(Bin(der)).Slice(path, ok);
    // The decision rests on ok and not on the length of the result, so an element that was found
    // can't be confused with one that was not.
    return ok ? Hex(found) : "<none>";
}

// The expected text for a field the entry does not have. It must stay equal to the marker SliceHex
// returns, or the rows for absent fields fail.
std::string Absent()
{
    return "<none>";
}

// Each row runs one path constant over one entry. Besides the fields that exist, the table covers
// optional fields left out, public-key paths applied to a private key entry of the same layout,
// and paths applied to an entry with another tag, which must find nothing.
TEST(P15Paths, EveryFieldOfEveryLayoutIsFoundByItsPath)
{
    const struct
    {
        const char* name;
        const char* entry;
        const char* path;
        // A std::string rather than a pointer, since the attribute certificate's issuer is put
        // together from a header and kCa.
        std::string expected;
    } cases[] = {
        {"RSA private key: label", kPrivateKey, P15::privateRSAKey_commonObjectAttributes_label,
         "0C 0B 53 69 67 6E 69 6E 67 20 6B 65 79"},
        {"flags", kPrivateKey, P15::privateRSAKey_commonObjectAttributes_flags, "03 02 06 C0"},
        {"authId", kPrivateKey, P15::privateRSAKey_commonObjectAttributes_authID, "04 01 01"},
        {"iD", kPrivateKey, P15::privateRSAKey_classAttributes_iD, "04 01 45"},
        {"usage", kPrivateKey, P15::privateRSAKey_classAttributes_usage, "03 03 06 20 40"},
        {"native", kPrivateKey, P15::privateRSAKey_classAttributes_native, "01 01 FF"},
        {"accessFlags", kPrivateKey, P15::privateRSAKey_classAttributes_accessFlags, "03 02 03 B8"},
        {"keyReference", kPrivateKey, P15::privateRSAKey_classAttributes_keyReference, "02 01 05"},
        {"subjectName", kPrivateKey, P15::privateRSAKey_subClassAttributes_subjectName_rdnSequence, kAlice},
        {"value path", kPrivateKey, P15::privateRSAKey_typeAttributes_value_indirect_path,
         "30 08 04 06 3F 00 50 15 44 00"},
        {"modulusLength", kPrivateKey, P15::privateRSAKey_typeAttributes_modulusLength, "02 02 08 00"},
        {"keyInfo", kPrivateKey, P15::privateRSAKey_typeAttributes_keyInfo, "02 01 00"},
        {"the same paths read a public key", kPrivateKey, P15::publicRSAKey_typeAttributes_value,
         "30 08 04 06 3F 00 50 15 44 00"},
        {"public subjectName", kPrivateKey, P15::publicRSAKey_subClassAttributes_subjectName, kAlice},
        {"public modulusLength", kPrivateKey, P15::publicRSAKey_typeAttributes_modulusLength, "02 02 08 00"},
        {"an RSA path does not read an ECC key", kEccKey, P15::privateRSAKey_classAttributes_iD, Absent()},

        {"ECC key [0]: keyReference without native and accessFlags", kEccKey,
         P15::privateECCKey_classAttributes_keyReference, "02 01 06"},
        {"ECC usage", kEccKey, P15::publicECCKey_classAttributes_usage, "03 02 07 80"},
        {"ECC accessFlags absent", kEccKey, P15::privateECCKey_classAttributes_accessFlags, Absent()},
        {"ECC keyInfo right after the value", kEccKey, P15::privateECCKey_typeAttributes_keyInfo, "02 01 01"},
        {"ECC subject absent ([0] left out)", kEccKey, P15::publicECCKey_subClassAttributes_subjectName,
         Absent()},
        {"ECC value", kEccKey, P15::publicECCKey_typeAttributes_value, "30 02 04 00"},

        {"secret key under [4]: keyReference", kDes3Key, P15::secretKey_classAttributes_keyReference,
         "02 01 07"},
        {"secret usage", kDes3Key, P15::secretKey_classAttributes_usage, "03 03 06 C0 00"},
        {"secret accessFlags", kDes3Key, P15::secretKey_classAttributes_accessFlags, "03 02 03 80"},
        {"secret keyLen", kDes3Key, P15::secretKey_subClassAttributes_keyLen, "02 02 00 C0"},
        {"secret value", kDes3Key, P15::secretKey_typeAttributes_value, "30 02 04 00"},
        {"secret label", kDes3Key, P15::secretKey_commonObjectAttributes_label, "0C 04 33 44 45 53"},

        {"certificate: iD", kCertificate, P15::x509Certificate_classAttributes_iD, "04 01 45"},
        {"authority", kCertificate, P15::x509Certificate_classAttributes_authority, "01 01 00"},
        {"value", kCertificate, P15::x509Certificate_typeAttributes_value,
         "30 0B 04 02 46 04 02 01 00 80 02 04 B0"},
        {"subject", kCertificate, P15::x509Certificate_typeAttributes_subject, kAlice},
        {"issuer inside [0]", kCertificate, P15::x509Certificate_typeAttributes_issuer, kCa},
        {"serialNumber", kCertificate, P15::x509Certificate_typeAttributes_serialNumber, "02 02 01 23"},
        {"certificate authId absent", kCertificate, P15::x509Certificate_commonObjectAttributes_authID,
         Absent()},

        {"attribute certificate [0]: iD", kAttributeCertificate,
         P15::x509AttributeCertificate_classAttributes_iD, "04 01 47"},
        {"its value", kAttributeCertificate, P15::x509AttributeCertificate_typeAttributes_value,
         "30 0B 04 02 46 04 02 02 04 B0 80 01 40"},
        {"its issuer GeneralNames", kAttributeCertificate,
         P15::x509AttributeCertificate_typeAttributes_issuer, "30 11 A4 0F " + std::string(kCa)},
        {"its serialNumber", kAttributeCertificate, P15::x509AttributeCertificate_typeAttributes_serialNumber,
         "02 01 07"},
        {"its attrTypes", kAttributeCertificate, P15::x509AttributeCertificate_typeAttributes_attrTypes,
         "A0 05 06 03 55 04 48"},
        {"its label", kAttributeCertificate, P15::x509AttributeCertificate_commonObjectAttributes_label,
         "0C 04 52 6F 6C 65"},

        {"data object: applicationName", kDataObject, P15::opaqueDO_classAttributes_applicationName,
         "0C 03 41 70 70"},
        {"applicationOID", kDataObject, P15::opaqueDO_classAttributes_applicationOID, "06 03 2A 03 04"},
        {"the Path right inside [1]", kDataObject, P15::opaqueDO_typeAttributes,
         "30 0A 04 02 46 07 02 01 00 80 01 10"},
        {"data-object flags", kDataObject, P15::opaqueDO_commonObjectAttributes_flags, "03 02 06 40"},

        {"PIN: class authId", kPin, P15::pin_classAttributes_authID, "04 01 01"},
        {"pinFlags", kPin, P15::pin_typeAttributes_pinFlags, "03 02 02 4C"},
        {"pinType", kPin, P15::pin_typeAttributes_pinType, "0A 01 01"},
        {"minLength", kPin, P15::pin_typeAttributes_minLength, "02 01 04"},
        {"storedLength", kPin, P15::pin_typeAttributes_storedLength, "02 01 08"},
        {"maxLength", kPin, P15::pin_typeAttributes_maxLength, "02 01 08"},
        {"pinReference", kPin, P15::pin_typeAttributes_pinReference, "80 01 01"},
        {"padChar", kPin, P15::pin_typeAttributes_padChar, "04 01 FF"},
        {"lastPinChange", kPin, P15::pin_typeAttributes_lastPinChange,
         "18 0F 32 30 32 34 30 31 30 31 31 32 30 30 30 30 5A"},
        {"path", kPin, P15::pin_typeAttributes_path, "30 06 04 04 3F 00 50 15"},
        {"authentication key: class authId", kAuthKey, P15::authKey_classAttributes_authId, "04 01 04"},
        {"its label", kAuthKey, P15::authKey_commonObjectAttributes_label,
         "0C 19 53 4F 20 43 68 61 6C 6C 65 6E 67 65 20 52 65 73 70 6F 6E 73 65 20 4B 65 79"},

        {"UnusedSpace: path", kUnusedSpace, P15::UnusedSpace_path_path, "04 02 46 04"},
        {"index", kUnusedSpace, P15::UnusedSpace_path_index, "02 02 01 00"},
        {"length", kUnusedSpace, P15::UnusedSpace_path_length, "80 02 02 00"},
        {"authId", kUnusedSpace, P15::UnusedSpace_authID, "04 01 01"},
        {"ODF authObjects [8]", "A8 06 30 04 04 02 44 08", P15::PKCS15Objects_authObjects_path,
         "04 02 44 08"},
        {"ODF privateKeys [0]", "A0 06 30 04 04 02 44 00", P15::PKCS15Objects_privateKeys_path,
         "04 02 44 00"},
        {"ODF dataObjects [7]", "A7 06 30 04 04 02 44 07", P15::PKCS15Objects_dataObjects_path,
         "04 02 44 07"},
        {"a certificates path does not read a dataObjects record", "A7 06 30 04 04 02 44 07",
         P15::PKCS15Objects_certificates_path, Absent()},
    };
    // The path is printed along with the row name, because many names are as short as "flags" and
    // do not tell which layout failed.
    for (const auto& c : cases)
        EXPECT_EQ(SliceHex(c.entry, c.path), c.expected) << c.name << " (" << c.path << ")";
}

// The rows pin down when a builder writes nothing, when it replaces a tag and when it wraps. For
// example, des3Key turns 30 00 into A4 00, while otherKey puts AE 02 around the unchanged 30 00.
// Flag values show the unused-bit count: private and modifiable need two bits, so six are unused
// and the content is 06 C0.
TEST(P15Builders, WriteTheBytesOfTheirExamples)
{
    // Three FIDs of two bytes each, written high byte first, give the six content bytes 3F 00 50
    // 15 44 00.
    const uint16_t fids[] = {0x3F00, 0x5015, 0x4400};
    const struct
    {
        const char* name;
        // The builder calls run while the table is being initialised, before the first comparison.
        CBinString built;
        // An empty text means that the builder must return no bytes at all, as for an absent
        // optional element or for the alternative number 16.
        const char* expected;
    } cases[] = {
        {"an absent OPTIONAL [0] writes nothing", CS_EXPLICIT(0, CBinString()), ""},
        {"[1] around 30 00", CS_EXPLICIT(1, Bin("30 00")), "A1 02 30 00"},
        {"a path without index and length", P15::Path(Bin("44 00"), -1, -1), "30 04 04 02 44 00"},
        {"index 0 and length 512", P15::PathEncode(0x4300, 0, 512), "30 0B 04 02 43 00 02 01 00 80 02 02 00"},
        {"index without length is left out", P15::PathEncode(0x4300, 0, -1), "30 04 04 02 43 00"},
        {"FFFF: the empty path", P15::PathEncode(0xFFFF, -1, -1), "30 02 04 00"},
        {"several FIDs", P15::PathEncode(fids, 3, -1, -1), "30 08 04 06 3F 00 50 15 44 00"},
        {"private and modifiable", P15::CommonObjectFlags(P15::FlagPrivate | P15::FlagModifiable),
         "03 02 06 C0"},
        {"sign and nonRepudiation", P15::KeyUsageFlags(P15::UsageSign | P15::UsageNonRepudiation),
         "03 03 06 20 40"},
        {"sensitive and local", P15::KeyAccessFlags(P15::AccessSensitive | P15::AccessLocal), "03 02 03 88"},
        {"UTF8String", UTF8String("Key"), "0C 03 4B 65 79"},
        {"an empty UTF8String is written", UTF8String(""), "0C 00"},
        {"genericSecretKey: unchanged", P15::SecretKeyType(P15::genericSecretKey, Bin("30 00")), "30 00"},
        {"des3Key: [4]", P15::SecretKeyType(P15::des3Key, Bin("30 00")), "A4 00"},
        {"rc6Key: [13]", P15::SecretKeyType(P15::rc6Key, Bin("30 00")), "AD 00"},
        {"otherKey: [14] around the object", P15::SecretKeyType(P15::otherKey, Bin("30 00")), "AE 02 30 00"},
        {"no such alternative", P15::SecretKeyType(16, Bin("30 00")), ""},
        {"a key entry, [0] left out",
         P15::SecretKeyObject_GenericSecretKeyAttributes_(Bin("30 00"), Bin("30 00"), CBinString(),
                                                          Bin("30 00")),
         "30 08 30 00 30 00 A1 02 30 00"},
        {"an opaque entry", P15::DataObject_Opaque_(Bin("30 00"), Bin("30 00"), Bin("30 02 04 00")),
         "30 0A 30 00 30 00 A1 04 30 02 04 00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hex(c.built), Hex(Bin(c.expected))) << c.name;
}

// Decodes fixed bytes instead of calling PathEncode. Three of the inputs are also expected results
// in the builder test above, and this is what ties reading to writing; change them together.
TEST(P15Builders, PathsAreReadBackAsTheyWereWritten)
{
    const struct
    {
        const char* name;
        const char* der;
        // A false result does not mean that nothing was read. It is true here just for a single
        // FID with both index and length; the path without a range returns false and still
        // delivers its three FIDs, and the one with an odd byte still delivers index 0 and length
        // 16.
        bool result;
        // The expected FIDs, whose number is also the expected count. An odd last byte is dropped:
        // 46 04 01 gives 0x4604 alone. Nine FIDs in 0x12 bytes give the first eight.
        std::vector<uint16_t> fids;
        // -1 stands for an absent field, as it does in the arguments of PathEncode. Index is
        // reported even when length is missing: 02 01 10 gives 16 with length -1.
        long index;
        long length;
    } cases[] = {
        {"one FID with index and length", "30 0B 04 02 43 00 02 01 00 80 02 02 00", true, {0x4300}, 0, 512},
        {"three FIDs, no range", "30 08 04 06 3F 00 50 15 44 00", false, {0x3F00, 0x5015, 0x4400}, -1, -1},
        {"index without length", "30 07 04 02 46 04 02 01 10", false, {0x4604}, 16, -1},
        {"the empty path", "30 02 04 00", false, {}, -1, -1},
        {"an odd last byte", "30 0B 04 03 46 04 01 02 01 00 80 01 10", false, {0x4604}, 0, 16},
        {"more FIDs than room: the first eight",
         "30 14 04 12 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09",
         false,
         {1, 2, 3, 4, 5, 6, 7, 8},
         -1,
         -1},
        {"no Path at all", "04 02 43 00", false, {}, -1, -1},
    };
    for (const auto& c : cases)
    {
        uint16_t fids[8] = {};
        // Starts at 99, as index and length do, so that a row passes just when PathDecode has set
        // all three outputs, also when it returns false.
        unsigned count = 99;
        long index = 99;
        long length = 99;
        EXPECT_EQ(P15::PathDecode(Bin(c.der), fids, 8, count, index, length), c.result) << c.name;
        // Uses count as the end of the range, so PathDecode must never report more than the
        // capacity of eight it was given.
        EXPECT_EQ(std::vector<uint16_t>(fids, fids + count), c.fids) << c.name;
        EXPECT_EQ(index, c.index) << c.name;
        EXPECT_EQ(length, c.length) << c.name;
    }
}

} // namespace
