/*
 * Checks how a CAttribute keeps one PKCS#11 attribute as a type and a byte string, and how the
 * free functions beside it read a caller's template. The tests go from building a value, through
 * lending it out as a CK_ATTRIBUTE and copying it into the caller's buffers, to finding template
 * entries and reading them with a default. Several are tables whose rows hold an input and the
 * results expected of it. The tests share no state, so their order does not matter.
 */
#include "Attribute.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstring>

// Failure messages show byte strings in hexadecimal.
void PrintTo(const CBinString& s, std::ostream* os)
{
    const unsigned char* p = s;
    *os << (s.IsEmpty() ? "<no buffer>" : "") << std::hex;
    // A byte below 16 gets a leading zero, so the bytes 1 and 0xA2 print as 01a2 and cannot be
    // confused with 1a 2. The stream goes back to decimal because GoogleTest goes on writing to
    // it.
    for (size_t i = 0; i < s.Length(); ++i)
        *os << (p[i] < 16 ? "0" : "") << unsigned(p[i]);
    *os << std::dec;
}

namespace
{

TEST(Attribute, ConstructorsFillTheValue)
{
    const unsigned char raw[] = {1, 2, 3};
    // The false row states its length, since "\0" read as a C string would have no bytes at all.
    const struct
    {
        const char* name;
        CAttribute attribute;
        CBinString expected;
    } cases[] = {
        {"bool true", CAttribute(CKA_TOKEN, true), CBinString("\x01")},
        {"bool false", CAttribute(CKA_TOKEN, false),
         CBinString(reinterpret_cast<const unsigned char*>("\0"), 1)},
        {"bytes", CAttribute(CKA_ID, raw, 3), CBinString(raw, 3)},
        {"text", CAttribute(CKA_LABEL, "key"), CBinString("key")},
        {"string", CAttribute(CKA_LABEL, CBinString("k")), CBinString("k")},
        {"type only", CAttribute(CKA_VALUE), CBinString()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.attribute.Value(), c.expected) << c.name;

    // A number takes the full width of a CK_ULONG; the length is asserted before ULongValue reads
    // that many bytes.
    CAttribute number(CKA_CLASS, CKO_PRIVATE_KEY);
    ASSERT_EQ(number.Value().Length(), sizeof(CK_ULONG));
    EXPECT_EQ(number.ULongValue(), CKO_PRIVATE_KEY);
    EXPECT_EQ(CAttribute().Type(), CK_UNAVAILABLE_INFORMATION);
}

TEST(Attribute, TakesTheFirstTemplateEntryOfItsType)
{
    CK_BYTE first[] = {0xA1};
    CK_BYTE second[] = {0xB2, 0xB3};
    CK_ATTRIBUTE templ[] = {{CKA_LABEL, nullptr, 0}, {CKA_ID, first, 1}, {CKA_ID, second, 2}};
    EXPECT_EQ(CAttribute(CKA_ID, templ, 3).Value(), CBinString(first, 1));
    // A type that is absent and an entry without a buffer both give an empty value, so the value
    // alone does not tell them apart.
    EXPECT_TRUE(CAttribute(CKA_SUBJECT, templ, 3).Value().IsEmpty());
    EXPECT_TRUE(CAttribute(CKA_LABEL, templ, 3).Value().IsEmpty());
}

TEST(Attribute, AttributeViewPointsIntoTheValue)
{
    const CAttribute id(CKA_ID, CBinString("abc"));
    const CK_ATTRIBUTE a = id.ATTRIBUTE();
    EXPECT_EQ(a.type, CKA_ID);
    EXPECT_EQ(a.ulValueLen, 3u);
    // The view borrows the attribute's own buffer, so it must not be used after the attribute is
    // gone.
    EXPECT_EQ(a.pValue, static_cast<const unsigned char*>(id.Value()));

    const CK_ATTRIBUTE none = CAttribute(CKA_ID).ATTRIBUTE();
    EXPECT_EQ(none.pValue, nullptr);
    EXPECT_EQ(none.ulValueLen, 0u);
}

TEST(Attribute, UpdateAttributeSkipsBuffersThatAreTooSmall)
{
    const CAttribute label(CKA_LABEL, "four");
    char small[3] = {'x', 'x', 'x'};
    char big[8] = {};
    CK_ATTRIBUTE onlySmall[] = {{CKA_LABEL, small, sizeof small}};
    EXPECT_FALSE(label.UpdateAttribute(onlySmall, 1));
    // A refused entry keeps its length of 3 and its bytes; it is not marked
    // CK_UNAVAILABLE_INFORMATION as C_GetAttributeValue would mark it.
    EXPECT_EQ(onlySmall[0].ulValueLen, sizeof small);
    EXPECT_EQ(std::string(small, 3), "xxx");

    // The search passes over the other type and the label buffer of 3 bytes, then fills the one of
    // 8 and sets its length to 4.
    CK_ATTRIBUTE both[] = {
        {CKA_ID, big, sizeof big}, {CKA_LABEL, small, sizeof small}, {CKA_LABEL, big, sizeof big}};
    EXPECT_TRUE(label.UpdateAttribute(both, 3));
    EXPECT_EQ(both[1].ulValueLen, sizeof small);
    EXPECT_EQ(both[2].ulValueLen, 4u);
    EXPECT_EQ(std::string(big, 4), "four");

    // Without a buffer the stated length of 100 counts for nothing, and no length is reported
    // back.
    CK_ATTRIBUTE noBuffer[] = {{CKA_LABEL, nullptr, 100}};
    EXPECT_FALSE(label.UpdateAttribute(noBuffer, 1));
}

TEST(Attribute, ValueTests)
{
    const struct
    {
        CBinString value;
        bool isBool;
        bool printable;
    } cases[] = {
        {CBinString("\x01"), true, false},
        {CBinString(reinterpret_cast<const unsigned char*>("\0"), 1), true, false},
        {CBinString("\x02"), false, false},
        {CBinString("ab"), false, true},
        {CBinString("\x80"), false, false},
    };
    for (const auto& c : cases)
    {
        const CAttribute a(CKA_VALUE, c.value);
        EXPECT_EQ(a.IsBoolValue(), c.isBool) << c.value.Length();
        EXPECT_EQ(a.IsPrintableValue(), c.printable) << c.value.Length();
    }
    // Reading is looser than IsBoolValue: the byte 2 is no proper boolean, yet it reads as true.
    CAttribute two(CKA_TOKEN, CBinString("\x02"));
    EXPECT_TRUE(two.BoolValue());
    CAttribute none(CKA_TOKEN);
    EXPECT_FALSE(none.BoolValue());
    // Reading an empty value as a boolean also stores a byte, so its length goes from 0 to 1.
    EXPECT_EQ(none.Value().Length(), 1u);
}

TEST(Attribute, TemplateLookUps)
{
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE certType = CKC_X_509;
    CK_BBOOL token = CK_TRUE;
    CK_BBOOL privateByte = 5;
    CK_BYTE shortValue[4] = {};
    CK_ATTRIBUTE templ[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_TOKEN, &token, sizeof token},
        {CKA_PRIVATE, &privateByte, 1},
        {CKA_CERTIFICATE_TYPE, &certType, sizeof certType},
        {CKA_KEY_TYPE, shortValue, sizeof shortValue},
        {CKA_CLASS, nullptr, 0},
    };
    const CK_ULONG n = sizeof templ / sizeof templ[0];
    EXPECT_EQ(GetAttributePtr(templ, n, CKA_CLASS), &templ[0]);
    EXPECT_EQ(GetAttributePtr(templ, n, CKA_LABEL), nullptr);
    EXPECT_TRUE(HasAttribute(templ, n, CKA_TOKEN));
    EXPECT_FALSE(HasAttribute(templ, n, CKA_LABEL));
    // A null template has no entries, whatever count comes with it.
    EXPECT_FALSE(HasAttribute(nullptr, 3, CKA_CLASS));

    EXPECT_EQ(GetObjectClass(templ, n, CKO_DATA), CKO_CERTIFICATE);
    EXPECT_EQ(GetCertificateType(templ, n, 99), CKC_X_509);
    EXPECT_TRUE(GetTokenObject(templ, n, false));
    EXPECT_EQ(GetPrivate(templ, n, 0), 5) << "the byte is returned unchanged";
    EXPECT_EQ(GetKeyType(templ, n, 77), 77u) << "a value shorter than a CK_ULONG gives the default";
    EXPECT_EQ(GetObjectClass(templ, 0, CKO_DATA), CKO_DATA);

    // Only the first entry of a type is read, even when it is unusable.
    CK_ATTRIBUTE nullFirst[] = {{CKA_CLASS, nullptr, sizeof cls}, {CKA_CLASS, &cls, sizeof cls}};
    EXPECT_EQ(GetObjectClass(nullFirst, 2, CKO_DATA), CKO_DATA);
    // The length decides before the pointer does: the byte behind it is CK_TRUE, but a length of 0
    // gives the default.
    CK_ATTRIBUTE emptyToken[] = {{CKA_TOKEN, &token, 0}};
    EXPECT_FALSE(GetTokenObject(emptyToken, 1, false));
}

TEST(Attribute, ReadingOneAttributeWithADefault)
{
    CK_ULONG number = 0x1234;
    CK_BBOOL yes = 7;
    unsigned char bytes[] = {9, 8};
    // A row expecting 42, false or "dflt" expects the default. A number needs a whole CK_ULONG, so
    // one or two bytes give 42, while the boolean and binary readings accept them.
    // CK_UNAVAILABLE_INFORMATION is the largest CK_ULONG, and taken as a length it would read far
    // past the two bytes.
    const struct
    {
        const char* name;
        CK_ATTRIBUTE a;
        CK_ULONG asULong;
        bool asBool;
        CBinString asBin;
    } cases[] = {
        {"number",
         {CKA_VALUE, &number, sizeof number},
         0x1234,
         true,
         CBinString(reinterpret_cast<unsigned char*>(&number), 8)},
        {"byte", {CKA_VALUE, &yes, 1}, 42, true, CBinString(&yes, 1)},
        {"two bytes", {CKA_VALUE, bytes, 2}, 42, true, CBinString(bytes, 2)},
        {"null value", {CKA_VALUE, nullptr, 8}, 42, false, CBinString("dflt")},
        {"length 0", {CKA_VALUE, bytes, 0}, 42, false, CBinString("dflt")},
        {"unavailable", {CKA_VALUE, bytes, CK_UNAVAILABLE_INFORMATION}, 42, false, CBinString("dflt")},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(AttribToULong(c.a, 42), c.asULong) << c.name;
        EXPECT_EQ(AttribToBool(c.a, false), c.asBool) << c.name;
        EXPECT_EQ(AttribToBin(c.a, CBinString("dflt")), c.asBin) << c.name;
    }
    EXPECT_EQ(AttribToULong(nullptr, 42), 42u);
}

} // namespace
