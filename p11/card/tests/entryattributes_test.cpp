// Directory entries and PKCS#11 attributes in both directions, the conversion
// helpers, and the object values: data objects written and placed, certificates
// read block by block with the early stop of a partial read.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DerCodec.h"
#include "EFUnusedSpace.h"
#include "Entry.h"
#include "EntryAttributes.h"
#include "EntryTestSupport.h"
#include "P15MemoryCard.h"
#include "Pkcs11Object.h"
#include "TransportRetVal.h"
#include "schemas/P15.h"
#include "schemas/TokenPkcs6.h"

using p15test::Hex;
using p15test::ToHex;

namespace
{
// Records the types of each SetAttributeValue call, in order.
class SpyObject : public CPkcs11Object
{
  public:
    explicit SpyObject(CK_OBJECT_CLASS objectClass) : CPkcs11Object(0, objectClass) {}
    // The types are recorded before the base class sees the template, so a call it refuses is
    // listed too.
    CK_RV SetAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool check,
                            bool onlyExisting) override
    {
        std::vector<CK_ATTRIBUTE_TYPE> types;
        for (CK_ULONG i = 0; i < ulCount; ++i)
            types.push_back(pTemplate[i].type);
        calls.push_back(types);
        return CPkcs11Object::SetAttributeValue(pTemplate, ulCount, check, onlyExisting);
    }
    // Upper-case hex of the value; "-" when the attribute is absent.
    std::string Hex(CK_ATTRIBUTE_TYPE type) const
    {
        // Takes the first attribute of that type. An attribute with an empty value gives "", which
        // keeps it apart from an absent one.
        for (CK_ULONG i = 0; i < GetAttributeCount(); ++i)
        {
            const CK_ATTRIBUTE& a = GetAttributes()[i];
            if (a.type == type)
                return ToHex(CBinString(static_cast<const unsigned char*>(a.pValue), a.ulValueLen));
        }
        return "-";
    }
    void Set(CK_ATTRIBUTE_TYPE type, const CBinString& value)
    {
        const CK_ATTRIBUTE a = TemplateEntry(type, static_cast<const unsigned char*>(value), value.Length());
        // The qualified call goes past the override above, so values a test puts in as preparation
        // don't show up in calls.
        CPkcs11Object::SetAttributeValue(&a, 1, false, false);
    }
    void SetBool(CK_ATTRIBUTE_TYPE type, bool value)
    {
        // A CK_BBOOL is a single byte; tests that need a malformed boolean use Set with other
        // lengths.
        Set(type, p15test::Bytes({static_cast<unsigned char>(value ? CK_TRUE : CK_FALSE)}));
    }
    void SetUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
    {
        // Stores the number as PKCS#11 does, in the machine's own byte order and CK_ULONG size.
        Set(type, CBinString(reinterpret_cast<const unsigned char*>(&value), sizeof value));
    }

    // One inner list for each call, so both the number of calls and the order of types within one
    // can be checked.
    std::vector<std::vector<CK_ATTRIBUTE_TYPE>> calls;
};

// Expected values are built from the same memory layout as the attribute, so the tests hold for a
// CK_ULONG of 4 or 8 bytes.
std::string UlongHex(CK_ULONG value)
{
    return ToHex(CBinString(reinterpret_cast<const unsigned char*>(&value), sizeof value));
}

template <class E> std::unique_ptr<E> Decoded(const char* hex)
{
    auto entry = std::make_unique<E>(nullptr, CBinString());
    entry->Decode(CDerString(Hex(entrytest::Strip(hex).c_str())));
    return entry;
}

CBinString Name(const char* cn)
{
    // Works from the inside out: the common name OID and a UTF8String, then SEQUENCE, SET and
    // SEQUENCE. "Subject" makes 9 bytes of string, 14 with the OID, and 20 with the three headers.
    const CBinString value(cn);
    return CDerString(0x30, CDerString(0x31, CDerString(0x30, Hex("0603550403") + CDerString(0x0C, value))));
}

// Entries as a card's directory gives them: label, modifiable, iD 45 where the kind has one.
std::unique_ptr<CPuKEntry> PublicKeyEntry()
{
    auto e = std::make_unique<CPuKEntry>(nullptr, CBinString());
    e->SetLabel(CBinString("Pub"));
    // 0x40 is modifiable without private (0x80), so CKA_PRIVATE comes out false for these entries.
    e->SetFlags(P15::CommonObjectFlags(0x40));
    e->SetID(CDerString(Hex("040145")));
    // Usage bits count from the top: 0x8000 is bit 0, encrypt, and verify, bit 6, would be 0x0200.
    // In the access flags 0x08 is bit 4, local.
    e->SetUsage(P15::KeyUsageFlags(0x8000));
    e->SetAccessFlags(P15::KeyAccessFlags(0x08));
    e->SetModulusLength(IntEncode(1024));
    return e;
}

std::unique_ptr<CCertEntry> CertificateEntry()
{
    auto e = std::make_unique<CCertEntry>(nullptr, CBinString());
    e->SetLabel(CBinString("Cert"));
    e->SetFlags(P15::CommonObjectFlags(0x40));
    e->SetID(CDerString(Hex("040145")));
    e->SetSubject(CDerString(Name("Subject")));
    e->SetIssuer(CDerString(Name("Issuer")));
    // An INTEGER without content bytes. CopyToValues expects it to be handed out as one zero byte,
    // whereas an entry with no serial number gives an empty value.
    e->SetSerialNumber(CDerString(Hex("0200")));
    e->mSerialPresent = true;
    return e;
}

std::unique_ptr<CDataObjectEntry> DataObjectEntry()
{
    auto e = std::make_unique<CDataObjectEntry>(nullptr, CBinString());
    e->SetLabel(CBinString("Data"));
    e->SetFlags(P15::CommonObjectFlags(0x40));
    e->SetApplicationName(UTF8String(CBinString("App1")));
    e->SetApplicationOID(CDerString(Hex("06052A03040506")));
    return e;
}
} // namespace

TEST(EntryAttributes, ConversionHelpers)
{
    const unsigned char one = 1, zero = 0, two[2] = {1, 1};
    // Only a one-byte attribute decides a boolean; other lengths give the caller's default. The
    // two-byte row shows the difference from CkaToBin, which hands out both bytes.
    const struct
    {
        const char* name;
        CK_ATTRIBUTE attribute;
        bool boolWithDefaultFalse;
        bool boolWithDefaultTrue;
        std::string bin; // CkaToBin with the default "EE"
    } rows[] = {
        {"one non-zero byte", {CKA_SIGN, const_cast<unsigned char*>(&one), 1}, true, true, "01"},
        {"one zero byte", {CKA_SIGN, const_cast<unsigned char*>(&zero), 1}, false, false, "00"},
        {"two bytes", {CKA_SIGN, const_cast<unsigned char*>(two), 2}, false, true, "01 01"},
        {"no value", {CKA_SIGN, nullptr, 0}, false, true, "EE"},
        {"unavailable",
         {CKA_SIGN, const_cast<unsigned char*>(two), CK_UNAVAILABLE_INFORMATION},
         false,
         true,
         "EE"},
    };
    // In the last row the length is CK_UNAVAILABLE_INFORMATION, the largest CK_ULONG, while the
    // buffer has two bytes. The helpers have to test for it before they read, or they would run
    // far past the end.
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CkaToBool(row.attribute, false), row.boolWithDefaultFalse);
        EXPECT_EQ(CkaToBool(row.attribute, true), row.boolWithDefaultTrue);
        EXPECT_EQ(ToHex(CkaToBin(row.attribute, Hex("EE"))), row.bin);
    }

    // Starts with a null pointer and a meaningless length, so BinToCkaRef has to write both
    // members to pass.
    CK_ATTRIBUTE a{CKA_LABEL, nullptr, 99};
    // Kept in a named variable because the attribute only refers to these bytes: they must outlive
    // each use of a.
    const CBinString bytes = Hex("0A0B");
    BinToCkaRef(bytes, a);
    EXPECT_EQ(a.pValue, static_cast<const void*>(static_cast<const unsigned char*>(bytes)));
    EXPECT_EQ(a.ulValueLen, 2u);
    BinToCkaRef(CBinString(), a);
    EXPECT_EQ(a.pValue, nullptr);
    EXPECT_EQ(a.ulValueLen, 0u);
    const CDerString der(Hex("0C03616263"));
    DerToCkaRef(der, a);
    // DerToCkaRef points at the contents, so the tag 0C and the length 03 are left out.
    EXPECT_EQ(ToHex(CkaToBin(a, CBinString())), "61 62 63");
    // The string is a temporary that is gone after this statement, so only the length may be
    // looked at afterwards.
    DerToCkaRef(CDerString(Hex("0C00")), a);
    EXPECT_EQ(a.ulValueLen, 0u);
    BoolToCkaRef(true, a);
    // Each value is read back with the opposite default, so a boolean that was not stored properly
    // would show.
    EXPECT_TRUE(CkaToBool(a, false));
    BoolToCkaRef(false, a);
    EXPECT_FALSE(CkaToBool(a, true));

    const struct
    {
        const char* a;
        const char* b;
        bool equal;
    } numbers[] = {
        {"0102", "0102", true},     {"0102", "0103", false},   {"000102", "0102", true},
        {"0102", "00000102", true}, {"000102", "0103", false}, {"0000", "0000", true},
        {"0100", "000001", false},  {"00", "0000", true},
    };
    // Leading zeros don't count, trailing ones do: 01 00 is 256 and 00 00 01 is 1. Zero equals
    // zero at different lengths, as in 00 and 00 00.
    for (const auto& n : numbers)
        EXPECT_EQ(EqualAsUnsignedNumbers(Hex(n.a), Hex(n.b)), n.equal) << n.a << " / " << n.b;
}

TEST(EntryAttributes, CopyToSetsEachKindsAttributesInOneCall)
{
    const struct
    {
        const char* name;
        // A factory and not a finished entry, so each row works on a fresh object.
        std::function<std::unique_ptr<CEntry>()> make;
        std::vector<CK_ATTRIBUTE_TYPE> types;
    } rows[] = {
        {"private key",
         [] { return Decoded<CPrKEntry>(entrytest::kPrivateKey); },
         {CKA_TOKEN, CKA_LABEL, CKA_PRIVATE, CKA_MODIFIABLE, CKA_ID, CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER,
          CKA_UNWRAP, CKA_DERIVE, CKA_SENSITIVE, CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE,
          CKA_LOCAL, CKA_SUBJECT, CKA_MODULUS}},
        {"public key",
         [] { return PublicKeyEntry(); },
         {CKA_TOKEN, CKA_LABEL, CKA_PRIVATE, CKA_MODIFIABLE, CKA_ID, CKA_ENCRYPT, CKA_WRAP, CKA_VERIFY,
          CKA_VERIFY_RECOVER, CKA_DERIVE, CKA_LOCAL, CKA_SUBJECT, CKA_MODULUS_BITS}},
        {"secret key",
         [] { return Decoded<CSKEntry>(entrytest::kDes3Key); },
         {CKA_KEY_TYPE, CKA_TOKEN, CKA_LABEL, CKA_PRIVATE, CKA_MODIFIABLE, CKA_ID, CKA_ENCRYPT, CKA_DECRYPT,
          CKA_SIGN, CKA_WRAP, CKA_UNWRAP, CKA_VERIFY, CKA_SENSITIVE, CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE,
          CKA_NEVER_EXTRACTABLE, CKA_LOCAL, CKA_VALUE_LEN}},
        {"certificate",
         [] { return CertificateEntry(); },
         {CKA_TOKEN, CKA_LABEL, CKA_PRIVATE, CKA_MODIFIABLE, CKA_ID, CKA_SUBJECT, CKA_ISSUER,
          CKA_SERIAL_NUMBER}},
        {"attribute certificate",
         [] { return std::make_unique<CAttrCertEntry>(nullptr, CBinString()); },
         {CKA_TOKEN, CKA_LABEL, CKA_PRIVATE, CKA_MODIFIABLE, CKA_ID, CKA_OWNER, CKA_AC_ISSUER,
          CKA_SERIAL_NUMBER, CKA_ATTR_TYPES}},
        {"data object",
         [] { return DataObjectEntry(); },
         {CKA_TOKEN, CKA_LABEL, CKA_PRIVATE, CKA_MODIFIABLE, CKA_APPLICATION, CKA_OBJECT_ID}},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        SpyObject object(CKO_DATA);
        object.calls.clear();
        ASSERT_EQ(row.make()->CopyTo(object), CKR_OK);
        // The attributes have to arrive in a single template. Splitting CopyTo into several calls
        // fails here even if the object ends up with the same values.
        ASSERT_EQ(object.calls.size(), 1u);
        // Compares the order too, so an attribute added to or moved within CopyTo needs the same
        // change in its row.
        EXPECT_EQ(object.calls[0], row.types);
        EXPECT_EQ(object.Hex(CKA_TOKEN), "01");
    }
}

// For private and public keys the rows expect one-byte iDs 03 and 08 to be raised by 0x40, to 43
// and 48. The certificate's 09, the two-byte 00 01 and a secret key's 03 are handed out as they
// are.
TEST(EntryAttributes, CopyToValues)
{
    const struct
    {
        const char* name;
        std::function<std::unique_ptr<CEntry>()> make;
        CK_ATTRIBUTE_TYPE type;
        std::string value;
    } rows[] = {
        {"iD 03 of a key is handed out as 43",
         []
         {
             auto e = Decoded<CPrKEntry>(entrytest::kPrivateKey);
             e->SetID(CDerString(Hex("040103")));
             return e;
         },
         CKA_ID, "43"},
        {"iD 08 of a public key is handed out as 48",
         []
         {
             auto e = PublicKeyEntry();
             e->SetID(CDerString(Hex("040108")));
             return e;
         },
         CKA_ID, "48"},
        {"iD 09 stays",
         []
         {
             auto e = CertificateEntry();
             e->SetID(CDerString(Hex("040109")));
             return e;
         },
         CKA_ID, "09"},
        {"iD 00 01 stays",
         []
         {
             // The number is 1, but the iD is two bytes long, and that length is part of what
             // keeps it from being raised.
             auto e = PublicKeyEntry();
             e->SetID(CDerString(Hex("04020001")));
             return e;
         },
         CKA_ID, "00 01"},
        {"a secret key's iD 03 stays",
         []
         {
             auto e = Decoded<CSKEntry>(entrytest::kDes3Key);
             e->SetID(CDerString(Hex("040103")));
             return e;
         },
         CKA_ID, "03"},
        {"sign from nonRepudiation and sign", [] { return Decoded<CPrKEntry>(entrytest::kPrivateKey); },
         CKA_SIGN, "01"},
        {"decrypt not in the usage", [] { return Decoded<CPrKEntry>(entrytest::kPrivateKey); }, CKA_DECRYPT,
         "00"},
        {"sensitive from B8", [] { return Decoded<CPrKEntry>(entrytest::kPrivateKey); }, CKA_SENSITIVE, "01"},
        {"extractable not in B8", [] { return Decoded<CPrKEntry>(entrytest::kPrivateKey); }, CKA_EXTRACTABLE,
         "00"},
        {"modulus bits as CK_ULONG", [] { return PublicKeyEntry(); }, CKA_MODULUS_BITS, UlongHex(1024)},
        {"a public key's encrypt", [] { return PublicKeyEntry(); }, CKA_ENCRYPT, "01"},
        {"a public key's verify not in its usage", [] { return PublicKeyEntry(); }, CKA_VERIFY, "00"},
        {"a public key's local", [] { return PublicKeyEntry(); }, CKA_LOCAL, "01"},
        {"triple DES kind", [] { return Decoded<CSKEntry>(entrytest::kDes3Key); }, CKA_KEY_TYPE,
         UlongHex(CKK_DES3)},
        {"value length from keyLen 192", [] { return Decoded<CSKEntry>(entrytest::kDes3Key); }, CKA_VALUE_LEN,
         UlongHex(24)},
        {"serial number 02 00 gives 00", [] { return CertificateEntry(); }, CKA_SERIAL_NUMBER, "00"},
        {"no serial number gives an empty value",
         [] { return std::make_unique<CCertEntry>(nullptr, CBinString()); }, CKA_SERIAL_NUMBER, ""},
        {"application without its tag", [] { return DataObjectEntry(); }, CKA_APPLICATION, "41 70 70 31"},
        {"object identifier with its tag", [] { return DataObjectEntry(); }, CKA_OBJECT_ID,
         "06 05 2A 03 04 05 06"},
        {"private from the flags", [] { return Decoded<CPrKEntry>(entrytest::kPrivateKey); }, CKA_PRIVATE,
         "01"},
        {"label", [] { return DataObjectEntry(); }, CKA_LABEL, "44 61 74 61"},
    };
    // B8 in the private key rows is 1011 1000: sensitive, always sensitive, never extractable and
    // local are set, while extractable (0x40) is clear. The secret key's 192 bits become 24 bytes
    // in CKA_VALUE_LEN.
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        SpyObject object(CKO_DATA);
        ASSERT_EQ(row.make()->CopyTo(object), CKR_OK);
        EXPECT_EQ(object.Hex(row.type), row.value);
    }
}

// The modulus is handed out at the entry's length without changing the number.
TEST(EntryAttributes, APrivateKeysModulusKeepsItsNumber)
{
    // The length in bytes is the bit count divided by 8, rounded up: 1020 bits need 128 bytes, so
    // 01 gets 127 zeros in front. Padding goes in front because the modulus is big-endian, and
    // zeros there leave the number unchanged.
    const struct
    {
        const char* name;
        int modulusLength;
        CBinString current; // empty: the object has none
        CBinString expected;
    } rows[] = {
        {"none at 2048 bits: 256 zero bytes", 2048, CBinString(),
         CBinString(std::vector<unsigned char>(256).data(), 256)},
        {"one byte short: a zero in front", 1024,
         CBinString(std::vector<unsigned char>(127, 0xC3).data(), 127),
         Hex("00") + CBinString(std::vector<unsigned char>(127, 0xC3).data(), 127)},
        {"the right length stays", 1024, CBinString(std::vector<unsigned char>(128, 0xC3).data(), 128),
         CBinString(std::vector<unsigned char>(128, 0xC3).data(), 128)},
        {"a longer value is not cut", 1024, CBinString(std::vector<unsigned char>(129, 0xC3).data(), 129),
         CBinString(std::vector<unsigned char>(129, 0xC3).data(), 129)},
        {"an odd bit count rounds up", 1020, Hex("01"),
         Hex("00") + CBinString(std::vector<unsigned char>(126).data(), 126) + Hex("01")},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto entry = Decoded<CPrKEntry>(entrytest::kPrivateKey);
        // Replaces the length read from the constant, so the row alone decides the size.
        entry->SetModulusLength(IntEncode(row.modulusLength));
        SpyObject object(CKO_PRIVATE_KEY);
        // Set only when there is something to set, so that the first row's object really lacks the
        // attribute and doesn't hold an empty one.
        if (row.current.Length())
            object.Set(CKA_MODULUS, row.current);
        ASSERT_EQ(entry->CopyTo(object), CKR_OK);
        EXPECT_EQ(object.Hex(CKA_MODULUS), ToHex(row.expected));
    }
}

TEST(EntryAttributes, CopyFromBuildsTheFields)
{
    // Public key: modulus bits, or 8 times the modulus length when they are 0 or not 8 bytes.
    const struct
    {
        const char* name;
        bool withBits;
        CK_ULONG bits;
        size_t modulusBytes;
        int expected;
    } publicKeys[] = {
        {"bits given", true, 2048, 128, 2048},
        {"bits 0: from the modulus", true, 0, 128, 1024},
        {"no bits: from the modulus", false, 0, 256, 2048},
    };
    // The first row pairs 2048 bits with a modulus of 128 bytes, which would give 1024; the
    // expected 2048 can therefore only come from CKA_MODULUS_BITS.
    for (const auto& row : publicKeys)
    {
        SCOPED_TRACE(row.name);
        SpyObject object(CKO_PUBLIC_KEY);
        if (row.withBits)
            object.SetUlong(CKA_MODULUS_BITS, row.bits);
        object.Set(CKA_MODULUS,
                   CBinString(std::vector<unsigned char>(row.modulusBytes, 0xA5).data(), row.modulusBytes));
        object.SetBool(CKA_VERIFY, true);
        object.SetBool(CKA_LOCAL, true);
        CPuKEntry entry(nullptr, CBinString());
        ASSERT_EQ(entry.CopyFrom(object), CKR_OK);
        EXPECT_EQ(IntDecode(entry.GetModulusLength(), 0), row.expected);
        EXPECT_EQ(ToHex(entry.GetUsage()), ToHex(P15::KeyUsageFlags(0x0200)));
        EXPECT_EQ(ToHex(entry.GetAccessFlags()), ToHex(P15::KeyAccessFlags(0x08)));
    }

    // Private key: usage and access flags; a boolean counts only as one non-zero byte.
    SpyObject prk(CKO_PRIVATE_KEY);
    prk.SetBool(CKA_DECRYPT, true);
    prk.SetBool(CKA_SIGN, true);
    // Two bytes are no valid boolean, so unwrap must not appear in the usage, although both are
    // non-zero. It would add 0x0400 to the value expected below.
    prk.Set(CKA_UNWRAP, Hex("0101"));
    prk.SetBool(CKA_SENSITIVE, true);
    prk.SetBool(CKA_NEVER_EXTRACTABLE, true);
    prk.SetBool(CKA_PRIVATE, true);
    prk.Set(CKA_ID, Hex("45"));
    prk.Set(CKA_SUBJECT, Hex("3000"));
    prk.Set(CKA_MODULUS, CBinString(std::vector<unsigned char>(256, 0x11).data(), 256));
    CPrKEntry privateEntry(nullptr, CBinString());
    ASSERT_EQ(privateEntry.CopyFrom(prk), CKR_OK);
    // 0x4000 for decrypt and 0x2000 for sign.
    EXPECT_EQ(ToHex(privateEntry.GetUsage()), ToHex(P15::KeyUsageFlags(0x6000)));
    // 0x80 for sensitive and 0x10 for never extractable. Always sensitive (0x20) isn't derived
    // from sensitive.
    EXPECT_EQ(ToHex(privateEntry.GetAccessFlags()), ToHex(P15::KeyAccessFlags(0x90)));
    // 0x80 comes from CKA_PRIVATE; 0x40, modifiable, is there although the test doesn't set that
    // attribute.
    EXPECT_EQ(ToHex(privateEntry.GetFlags()), ToHex(P15::CommonObjectFlags(0xC0)));
    EXPECT_EQ(ToHex(privateEntry.GetID()), "04 01 45");
    EXPECT_EQ(ToHex(privateEntry.GetSubjectName()), "30 00");
    // No bit count is given here, so it is worked out from the modulus: 256 bytes times 8.
    EXPECT_EQ(IntDecode(privateEntry.GetModulusLength(), 0), 2048);

    // Secret key: kind and key length, and back again.
    SpyObject des3(CKO_SECRET_KEY);
    des3.SetUlong(CKA_KEY_TYPE, CKK_DES3);
    des3.Set(CKA_VALUE, CBinString(std::vector<unsigned char>(24, 0x5A).data(), 24));
    des3.SetBool(CKA_ENCRYPT, true);
    CSKEntry secretEntry(nullptr, CBinString());
    ASSERT_EQ(secretEntry.CopyFrom(des3), CKR_OK);
    EXPECT_EQ(secretEntry.GetKind(), 5);
    // From the 24 bytes of CKA_VALUE, times 8. CopyTo divides again, so CKA_VALUE_LEN comes back
    // as 24.
    EXPECT_EQ(IntDecode(secretEntry.GetKeyLen(), 0), 192);
    SpyObject back(CKO_SECRET_KEY);
    ASSERT_EQ(secretEntry.CopyTo(back), CKR_OK);
    EXPECT_EQ(back.Hex(CKA_KEY_TYPE), UlongHex(CKK_DES3));
    EXPECT_EQ(back.Hex(CKA_VALUE_LEN), UlongHex(24));
    EXPECT_EQ(back.Hex(CKA_ENCRYPT), "01");

    // Certificates: the serial number wrapped as an INTEGER, none without one.
    const struct
    {
        const char* name;
        const char* serial; // nullptr: no attribute
        const char* expected;
    } certificates[] = {{"serial 05", "05", "02 01 05"}, {"no serial", nullptr, ""}};
    for (const auto& row : certificates)
    {
        SCOPED_TRACE(row.name);
        SpyObject cert(CKO_CERTIFICATE);
        // The attribute carries the bare number 05; the entry adds the INTEGER tag and length. A
        // null pointer in the row leaves the attribute out altogether.
        if (row.serial)
            cert.Set(CKA_SERIAL_NUMBER, Hex(row.serial));
        cert.Set(CKA_SUBJECT, Hex("3000"));
        CCertEntry entry(nullptr, CBinString());
        ASSERT_EQ(entry.CopyFrom(cert), CKR_OK);
        EXPECT_EQ(ToHex(entry.GetSerialNumber()), row.expected);
        EXPECT_EQ(ToHex(entry.GetSubject()), "30 00");
    }

    // Data objects: the application name is a UTF8String even when empty.
    SpyObject data(CKO_DATA);
    // The object identifier is given with its own tag and taken over unchanged, unlike the serial
    // number, which gets its header from the entry.
    data.Set(CKA_OBJECT_ID, Hex("06022A03"));
    CDataObjectEntry dataEntry(nullptr, CBinString());
    ASSERT_EQ(dataEntry.CopyFrom(data), CKR_OK);
    EXPECT_EQ(ToHex(dataEntry.GetApplicationName()), "0C 00");
    EXPECT_EQ(ToHex(dataEntry.GetApplicationOID()), "06 02 2A 03");
    EXPECT_EQ(ToHex(dataEntry.GetFlags()), ToHex(P15::CommonObjectFlags(0x40))) << "modifiable by default";
}

TEST(EntryAttributes, AValueTooLongForItsElementIsRefusedNotDropped)
{
    const auto filled = [](size_t n) { return CBinString(std::vector<unsigned char>(n, 'L').data(), n); };
    // Builds an entry of the kind that belongs to the object class; a class not listed gives a
    // data object entry.
    const auto entryOf = [](CK_OBJECT_CLASS cls) -> std::unique_ptr<CEntry>
    {
        switch (cls)
        {
        case CKO_PRIVATE_KEY:
            return std::make_unique<CPrKEntry>(nullptr, Hex("040101"));
        case CKO_PUBLIC_KEY:
            return std::make_unique<CPuKEntry>(nullptr, Hex("040101"));
        case CKO_SECRET_KEY:
            return std::make_unique<CSKEntry>(nullptr, Hex("040101"));
        case CKO_CERTIFICATE:
            return std::make_unique<CCertEntry>(nullptr, Hex("040101"));
        default:
            return std::make_unique<CDataObjectEntry>(nullptr, Hex("040101"));
        }
    };
    // Two length bytes reach up to 65,535. A label of that size fits them itself, but its header
    // 0C 82 FF FF makes 65,539 bytes, too many for the SEQUENCE around it. With 65,000 there are
    // 531 bytes left for its neighbours and their headers.
    const struct
    {
        const char* name;
        CK_OBJECT_CLASS cls;
        CK_ATTRIBUTE_TYPE type;
        size_t length;
        bool fits;
    } rows[] = {
        {"private key, a label that fills the entry", CKO_PRIVATE_KEY, CKA_LABEL, 65000, true},
        {"private key, a 64 KiB label", CKO_PRIVATE_KEY, CKA_LABEL, 65535, false},
        {"private key, a label one byte longer", CKO_PRIVATE_KEY, CKA_LABEL, 65536, false},
        {"private key, a 70,000-byte label", CKO_PRIVATE_KEY, CKA_LABEL, 70000, false},
        {"private key, a 70,000-byte ID", CKO_PRIVATE_KEY, CKA_ID, 70000, false},
        {"public key, a 64 KiB label", CKO_PUBLIC_KEY, CKA_LABEL, 65535, false},
        {"secret key, a 64 KiB label", CKO_SECRET_KEY, CKA_LABEL, 65535, false},
        {"certificate, a label that fills the entry", CKO_CERTIFICATE, CKA_LABEL, 65000, true},
        {"certificate, a 64 KiB label", CKO_CERTIFICATE, CKA_LABEL, 65535, false},
        {"certificate, a 70,000-byte label", CKO_CERTIFICATE, CKA_LABEL, 70000, false},
        {"certificate, a 70,000-byte subject", CKO_CERTIFICATE, CKA_SUBJECT, 70000, false},
        {"data object, a 64 KiB label", CKO_DATA, CKA_LABEL, 65535, false},
        {"data object, a 70,000-byte application", CKO_DATA, CKA_APPLICATION, 70000, false},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        SpyObject object(row.cls);
        object.Set(CKA_ID, Hex("45"));
        // A secret key gets a complete type and value first, so the over-long label is the only
        // thing left to refuse.
        if (row.cls == CKO_SECRET_KEY)
        {
            object.SetUlong(CKA_KEY_TYPE, CKK_DES3);
            object.Set(CKA_VALUE, filled(24));
        }
        // Comes after CKA_ID is set to 45, because the row with the 70,000-byte ID has to replace
        // that value.
        object.Set(row.type, filled(row.length));
        const std::unique_ptr<CEntry> entry = entryOf(row.cls);
        if (!row.fits)
        {
            EXPECT_EQ(entry->CopyFrom(object), CKR_ATTRIBUTE_VALUE_INVALID);
            // A refused entry must encode to nothing, so a caller who misses the return value
            // can't write a truncated entry.
            EXPECT_EQ(entry->Encode().Length(), 0u);
            continue;
        }
        ASSERT_EQ(entry->CopyFrom(object), CKR_OK);
        const CDerString der = entry->Encode();
        EXPECT_TRUE(der.IsValConsistent());
        // Read back whole: the label and the ID after it.
        const std::unique_ptr<CEntry> back = entryOf(row.cls);
        // Decode is called on the concrete type, hence the casts. The else branch is valid only
        // because the rows that fit are private keys and certificates; a fitting row of another
        // class needs its own branch.
        if (row.cls == CKO_PRIVATE_KEY)
            static_cast<CPrKEntry&>(*back).Decode(der);
        else
            static_cast<CCertEntry&>(*back).Decode(der);
        EXPECT_EQ(back->GetLabel().Length(), row.length);
        // The ID lies behind the label, so it comes out right only if the label's length was
        // written and read correctly.
        EXPECT_EQ(ToHex(back->GetID()), "04 01 45");
    }
}

TEST(DataObjectValue, WritesReadsAndResults)
{
    p15test::MemoryCard card;
    // A file of 32 bytes, so the value written at offset 4 has room on both sides.
    card.files[0x4607] = p15test::FileOf(CBinString(), 32);
    SpyObject object(CKO_DATA);
    object.Set(CKA_VALUE, Hex("0102030405"));
    CDataObject value;
    ASSERT_EQ(value.CopyFrom(object), CKR_OK);
    EXPECT_EQ(ToHex(value.Encode()), "01 02 03 04 05");
    // File, block, offset and length: the five bytes of the value go to positions 4 to 8 of file
    // 4607.
    const TarskCard::BlockPath path(0x4607, 31, 4, 5);

    const struct
    {
        const char* name;
        TarskCard::RV card;
        CK_RV expected;
    } results[] = {
        {"written", 0, CKR_OK},
        {"a PIN is wanted", TarskCard::RV_SECURITY_STATUS, CKR_USER_NOT_LOGGED_IN},
        {"any other failure", TarskCard::RV_CARD_ERROR, CKR_DEVICE_ERROR},
    };
    for (const auto& row : results)
    {
        SCOPED_TRACE(row.name);
        // Queues the card's answer to the next command; 0 lets the write through. Only a missing
        // PIN gets a return value of its own, which a caller can answer with a login.
        card.refusals = {row.card};
        EXPECT_EQ(value.UpdateBinary(&card, path, false), row.expected);
    }
    // The first row wrote the value, and the two refused writes after it left the file as it was.
    EXPECT_EQ(ToHex(card.files[0x4607].SubStr(4, 5)), "01 02 03 04 05");

    CDataObject read;
    ASSERT_EQ(read.ReadBinary(&card, path), CKR_OK);
    EXPECT_EQ(ToHex(read.Encode()), "01 02 03 04 05");
    SpyObject copy(CKO_DATA);
    ASSERT_EQ(read.CopyTo(copy), CKR_OK);
    EXPECT_EQ(copy.Hex(CKA_VALUE), "01 02 03 04 05");
    // The card has no file 4444, so the read fails on an object that already holds a value.
    EXPECT_EQ(read.ReadBinary(&card, TarskCard::BlockPath(0x4444, 9, 0, 5)), CKR_DEVICE_ERROR);
    EXPECT_EQ(ToHex(read.Encode()), "01 02 03 04 05") << "a failed read keeps the value";
}

TEST(DataObjectValue, ANewValueGoesToTheFileTheMapKnows)
{
    // UnusedSpace records: Path { fid, offset, [0] length } of each object file.
    auto record = [](const char* fid) { return std::string("300D 300B 0402") + fid + "020100 80020100"; };
    // With both files on the card, private objects go to 4301 and public ones to 4300, but 4607
    // wins over them even when its record comes last. A public object is not placed in 4301 when
    // that is the only file.
    const struct
    {
        const char* name;
        std::vector<const char*> files;
        bool isPrivate;
        bool placed;
        unsigned short fid;
        unsigned char block;
    } rows[] = {
        {"private with 4300 and 4301", {"4300", "4301"}, true, true, 0x4301, 5},
        {"public with 4300 and 4301", {"4300", "4301"}, false, true, 0x4300, 4},
        {"4607 first", {"4300", "4301", "4607"}, true, true, 0x4607, 31},
        {"public with 4301 only", {"4301"}, false, false, 0, 0},
        {"no records", {}, true, false, 0, 0},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::string map;
        for (const char* fid : row.files)
            map += record(fid);
        p15test::MemoryCard card;
        // Each record takes 15 bytes, and the 00 after the last one ends the list. The rest of the
        // 128 bytes is filler, with room for the three records of the longest row (46 bytes with
        // the end mark).
        card.files[CEFUnusedSpace::FileId] = p15test::FileOf(Hex((map + "00").c_str()), 128);
        CEFUnusedSpace unusedSpace(&card);
        // The map must be loaded before anything can be allocated, since the choice depends on the
        // records found in it.
        ASSERT_TRUE(unusedSpace.ReloadEntries());
        TarskCard::BlockPath path;
        ASSERT_EQ(CDataObject::AllocateNewDataObject(unusedSpace, row.isPrivate, 40, path), row.placed);
        // Without a place the path has no meaning, so it isn't looked at.
        if (!row.placed)
            continue;
        EXPECT_EQ(path.fids[path.count - 1], row.fid);
        EXPECT_EQ(path.block, row.block);
        EXPECT_EQ(path.offset, 0u);
        // The length is that of the new value, not the 256 bytes the record offers.
        EXPECT_EQ(path.length, 40u);
    }
}

namespace
{
CBinString Der(unsigned char tag, const CBinString& content)
{
    return CDerString(tag, content);
}

// A certificate of total bytes whose issuer Name is issuerBytes long.
CBinString Certificate(size_t total, size_t issuerBytes)
{
    // This is the subject. It differs from the issuer's run of "i", so a test can tell when the
    // two are mixed up.
    const CBinString name =
        Der(0x30, Der(0x31, Der(0x30, Hex("0603550403") + Der(0x0C, CBinString("Tester")))));
    // The filler in the issuer's common name is issuerBytes - 8 long: 32 bytes for 40 and 292 for
    // 300. The condition keeps the unsigned subtraction from wrapping round for 8 or less.
    CBinString issuerValue(std::vector<unsigned char>(issuerBytes > 8 ? issuerBytes - 8 : 0, 'i').data(),
                           issuerBytes > 8 ? issuerBytes - 8 : 0);
    const CBinString issuer = Der(0x30, Der(0x31, Der(0x30, Hex("0603550403") + Der(0x0C, issuerValue))));
    const CBinString algorithm = Hex("300D06092A864886F70D01010B0500");
    // The fields in the order X.509 gives them: version [0], serial number 05, algorithm, issuer,
    // validity and subject. The key follows in the loop below. A growing issuer pushes its own end
    // further into the file, which is what the partial read depends on.
    const CBinString head = Hex("A003020102") + Hex("020105") + algorithm + issuer +
                            Der(0x30, Hex("170D3236303130313030303030305A170D3237303130313030303030305A")) +
                            name;
    // Fill the key so that the whole comes to total bytes.
    CBinString tbs;
    // Adds one key byte at a time, because the nested DER lengths grow too: passing from 127 to
    // 128 content bytes, a header gains a byte. The result can thus overshoot total slightly, but
    // is never shorter. Only a total of 0 ends without a certificate.
    for (size_t key = 0; key < total; ++key)
    {
        tbs = Der(0x30, head + Der(0x30, CBinString(std::vector<unsigned char>(key, 0x4B).data(), key)));
        const CBinString whole = Der(0x30, tbs + algorithm + Der(0x03, Hex("0011")));
        if (whole.Length() >= total)
            return whole;
    }
    return CBinString();
}
} // namespace

TEST(CertificateFile, APartialReadStopsOnceTheIssuerIsIn)
{
    const struct
    {
        const char* name;
        CBinString file;
        bool partial;
        int reads;
    } rows[] = {
        {"partial: the issuer in the first block", Certificate(1200, 40), true, 1},
        {"partial: the issuer reaches into the second block", Certificate(1200, 300), true, 2},
        {"full: every block", Certificate(1200, 40), false, 5},
        {"not a certificate: one block",
         Hex("3100") + CBinString(std::vector<unsigned char>(1000).data(), 1000), false, 1},
    };
    // Reads are counted because they are the cost being saved: 1200 bytes take five in full, but
    // one or two when loading ends with the issuer. The last row begins with 31 instead of 30, so
    // loading stops after one block even though a full read was asked for.
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Catches a generator that returned nothing or too little, which would make the read
        // counts meaningless.
        ASSERT_GE(row.file.Length(), 1000u);
        p15test::MemoryCard card;
        // Four bytes follow the certificate in the file. They must not end up in the result, which
        // is compared with row.file alone.
        card.files[0x0101] = row.file + Hex("00000000");
        const uint16_t fids[] = {TarskCard::BlockPath::CurrentDF, 0x4302, 0x0101};
        CCertFile file(&card, TarskCard::BlockPath(fids, 3, 0, 0, row.file.Length()));
        // True also for the file that holds no certificate: a successful load says nothing about
        // the contents.
        ASSERT_TRUE(file.LoadCertificate(row.partial));
        EXPECT_EQ(card.reads, row.reads);
        // The read count is part of the condition because the last row is a full read too, but
        // stops early and so has no complete value to compare.
        if (!row.partial && row.reads == 5)
        {
            EXPECT_EQ(ToHex(file.GetCertificate()), ToHex(row.file));
        }
    }
}

TEST(CertificateFile, CopyToTakesTheFieldsAskedFor)
{
    const CBinString certificate = Certificate(600, 40);
    p15test::MemoryCard card;
    card.files[0x4604] = certificate;
    CCertFile file(&card, TarskCard::BlockPath(0x4604, 28, 0, certificate.Length()));
    // A full read, since CKA_VALUE needs the whole certificate and the subject lies behind the
    // issuer, where a partial read may have stopped.
    ASSERT_TRUE(file.LoadCertificate(false));
    SpyObject object(CKO_CERTIFICATE);
    object.calls.clear();
    ASSERT_EQ(file.CopyTo(object, true, true, true, true), CKR_OK);
    ASSERT_EQ(object.calls.size(), 1u);
    EXPECT_EQ(object.calls[0],
              (std::vector<CK_ATTRIBUTE_TYPE>{CKA_VALUE, CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER}));
    EXPECT_EQ(object.Hex(CKA_VALUE), ToHex(certificate));
    // The certificate holds 02 01 05; the attribute gets the contents without tag and length.
    EXPECT_EQ(object.Hex(CKA_SERIAL_NUMBER), "05");
    // Finds the issuer in the source bytes independently of CCertFile, so the expected value
    // doesn't come from the code being tested.
    const CDerIterator it(certificate);
    EXPECT_EQ(object.Hex(CKA_ISSUER), ToHex(it.Slice(pkcs6::Certificate_tbsCertificate_issuer_rdnSequence)));
    EXPECT_NE(object.Hex(CKA_SUBJECT), object.Hex(CKA_ISSUER));

    SpyObject only(CKO_CERTIFICATE);
    only.calls.clear();
    // With only the last flag set, the serial number is the only attribute passed, not one of four
    // with the others empty.
    ASSERT_EQ(file.CopyTo(only, false, false, false, true), CKR_OK);
    // at() throws when no call was recorded, where an index would read outside the vector.
    EXPECT_EQ(only.calls.at(0), std::vector<CK_ATTRIBUTE_TYPE>{CKA_SERIAL_NUMBER});

    // An attribute certificate is read in one piece.
    p15test::MemoryCard acCard;
    acCard.files[0x4604] = certificate;
    CAttrCertFile attributeCertificate(&acCard, TarskCard::BlockPath(0x4604, 28, 0, certificate.Length()));
    // The argument asks for a partial read, but there is no early stop here: one read brings all
    // 600 or so bytes.
    ASSERT_TRUE(attributeCertificate.LoadCertificate(true));
    EXPECT_EQ(acCard.reads, 1);
    EXPECT_EQ(ToHex(attributeCertificate.GetCertificate()), ToHex(certificate));
}
