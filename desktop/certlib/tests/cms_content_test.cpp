// The CMS content classes: content octets, type and the ContentInfo bytes.
#include "P7Base.h"

#include "CertlibTestSupport.h"

#include <gtest/gtest.h>

namespace
{

using certtest::Bytes;
using certtest::ErrorOf;
using certtest::HexOf;

// The object identifier 1.2.840.113549.1.7.1 as a full element, 11 bytes with tag and length.
const std::string kIdDataTlv = "06 09 2A 86 48 86 F7 0D 01 07 01";

TEST(CmsContentTest, DataContentInfoBytes)
{
    // At 128 and 256 bytes the DER length changes form, from one byte to 81 xx and then to 82 xx
    // xx. For 128 the sizes add up from the inside: 3 + 128 = 131 (83), 3 + 131 + 11 = 145 (91).
    const std::string b128(128, 'x');
    const std::string b256(256, 'y');
    const struct
    {
        const char* what;
        std::string data;
        bool detached;
        std::string head; // ContentInfo up to the data
    } rows[] = {
        {"empty", "", false, "30 0F " + kIdDataTlv + " A0 02 04 00"},
        {"three bytes", "abc", false, "30 12 " + kIdDataTlv + " A0 05 04 03"},
        {"detached", "abc", true, "30 0B " + kIdDataTlv},
        {"128 bytes", b128, false, "30 81 91 " + kIdDataTlv + " A0 81 83 04 81 80"},
        {"256 bytes", b256, false, "30 82 01 13 " + kIdDataTlv + " A0 82 01 04 04 82 01 00"},
        {"CR LF and NUL", std::string("a\r\n\0b", 5), false, "30 14 " + kIdDataTlv + " A0 07 04 05"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        P7::P7Data data(row.data, row.detached);
        // Detached data is left out of the ContentInfo, yet GetContent below still has to return
        // it.
        const std::string expected = Bytes(row.head) + (row.detached ? "" : row.data);
        EXPECT_EQ(HexOf(expected), HexOf(data.GetContentInfo()));
        EXPECT_EQ(row.data, data.GetContent());
        EXPECT_EQ("1.2.840.113549.1.7.1", data.GetContentType());
        // The addresses are compared: simple content is its own encapsulated content, not a copy.
        EXPECT_EQ(&data, &data.GetEncapsulatedContent());
    }
}

TEST(CmsContentTest, ContentOfTypeDataEqualsData)
{
    // The explicit length keeps the bytes after the NUL.
    const std::string octets("\x01\x02\x00\xFF", 4);
    P7::P7Content content("1.2.840.113549.1.7.1", octets);
    EXPECT_EQ(HexOf(P7::P7Data(octets, false).GetContentInfo()), HexOf(content.GetContentInfo()));
    EXPECT_EQ(&content, &content.GetEncapsulatedContent());
}

TEST(CmsContentTest, ContentOfAnotherType)
{
    // The identifier starts with 1 * 40 + 2 = 42, hence 2A 03 04. The content is wrapped in an
    // OCTET STRING for this type too.
    P7::P7Content content("1.2.3.4", "q");
    EXPECT_EQ("30 0A 06 03 2A 03 04 A0 03 04 01 71", HexOf(content.GetContentInfo()));
    EXPECT_EQ("1.2.3.4", content.GetContentType());
}

TEST(CmsContentTest, TypeThatIsNoObjectIdentifierFailsOnlyInContentInfo)
{
    // The type is kept as plain text and converted when the ContentInfo is built, so the
    // constructor and the getters accept each of these.
    for (const char* type : {"abc", "", "1", "3.1", "1.2.-3"})
    {
        SCOPED_TRACE(type);
        P7::P7Content content(type, "data");
        EXPECT_EQ("asn1_tevra::StringToOid() failed", ErrorOf([&] { content.GetContentInfo(); }));
        EXPECT_EQ("data", content.GetContent());
        EXPECT_EQ(type, content.GetContentType());
    }
}

// The DER layer frames at most 65535 content bytes; more is refused, never written short.
TEST(CmsContentTest, ContentBeyondTheLengthFormsIsRefused)
{
    const std::string most(65535 - 4, 'z'); // OCTET STRING and [0] headers still fit one frame each
    // With 65536 bytes the OCTET STRING itself is too long. With 65531 it fills [0] to exactly
    // 65535, and the refusal comes at the outer SEQUENCE, which would have to hold 65539 bytes
    // plus the type.
    for (const auto& data : {std::string(65536, 'z'), most})
    {
        SCOPED_TRACE(data.size());
        P7::P7Data p7(data, false);
        EXPECT_EQ("P7::P7Base::Tlv() : Content too long", ErrorOf([&] { p7.GetContentInfo(); }));
        P7::P7Content content("1.2.3", data);
        EXPECT_EQ("P7::P7Base::Tlv() : Content too long", ErrorOf([&] { content.GetContentInfo(); }));
    }
}

} // namespace
