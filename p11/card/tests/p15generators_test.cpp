// The contents formatting writes, against their bytes, and read back by the
// classes that read those files.
#include <gtest/gtest.h>

#include <cstring>

#include "EFTokenInfo.h"
#include "EFUnusedSpace.h"
#include "P15Generators.h"
#include "P15MemoryCard.h"

using p15test::FileOf;
using p15test::Hex;
using p15test::MemoryCard;
using p15test::Str;
using p15test::ToHex;

namespace
{
// Measures with strlen, so the terminating 00 stays out and the result can be joined with + to the
// hex pieces of an expected value.
CBinString Text(const char* s)
{
    return CBinString(reinterpret_cast<const unsigned char*>(s), std::strlen(s));
}
} // namespace

TEST(P15Generators, ContentsMatchTheirBytes)
{
    const CBinString issuer = Text(P15IssuerText);
    const unsigned char issuerLength = static_cast<unsigned char>(issuer.Length());
    // Content length of the SEQUENCE: 3 bytes of version, 4 of serial number, 9 of manufacturer, 7
    // of label and 4 of flags make 0x1B, then tag 83, its length byte and the issuer text. Both
    // lengths are written as a single DER byte, so the sum has to stay below 0x80.
    const unsigned char withIssuerLength = static_cast<unsigned char>(0x1B + 2 + issuerLength);
    // In the UnusedSpace rows a size is a signed big-endian number of minimal length: 100 is 64,
    // but 128 needs 00 80 because its top bit would make it negative. Key reference 0 comes out as
    // 04 01 82, while 5 is written as given.
    struct Case
    {
        const char* name;
        CBinString generated;
        CBinString expected;
    } cases[] = {
        {"ODF", GenerateODF(),
         Hex("A0 06 30 04 04 02 44 00 A1 06 30 04 04 02 44 01 A3 06 30 04 04 02 44 03"
             "A4 06 30 04 04 02 44 04 A7 06 30 04 04 02 44 07 A8 06 30 04 04 02 44 08 00")},
        {"TokenInfo", GenerateTokenInfo(Hex("01 02"), Text("Token"), false),
         Hex("30 1B 02 01 00 04 02 01 02 0C 07") + Text("Dunvale") + Hex("80 05") + Text("Token") +
             Hex("03 02 04 50")},
        {"TokenInfo with the issuer", GenerateTokenInfo(Hex("01 02"), Text("Token"), true),
         Hex("30") + CBinString(&withIssuerLength, 1) + Hex("02 01 00 04 02 01 02 0C 07") + Text("Dunvale") +
             Hex("80 05") + Text("Token") + Hex("03 02 04 50 83") + CBinString(&issuerLength, 1) + issuer},
        {"TokenInfo label ends at its first 00", GenerateTokenInfo(Hex("01 02"), Hex("54 6F 00 6B"), false),
         Hex("30 18 02 01 00 04 02 01 02 0C 07") + Text("Dunvale") + Hex("80 02 54 6F 03 02 04 50")},
        {"UnusedSpace", GenerateUnusedSpace(1000, 2000, 0),
         Hex("30 10 30 0B 04 02 43 00 02 01 00 80 02 03 E8 04 01 82"
             "30 10 30 0B 04 02 43 01 02 01 00 80 02 07 D0 04 01 82 00")},
        {"UnusedSpace with a key reference", GenerateUnusedSpace(100, 128, 5),
         Hex("30 0F 30 0A 04 02 43 00 02 01 00 80 01 64 04 01 05"
             "30 10 30 0B 04 02 43 01 02 01 00 80 02 00 80 04 01 05 00")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ToHex(c.generated), ToHex(c.expected)) << c.name;
    // Six entries of 8 bytes each and the closing 00 make 49.
    EXPECT_EQ(GenerateODF().Length(), 49u);
}

TEST(P15Generators, WrittenTokenInfoReadsBack)
{
    // The issuer element follows the flags, so both forms have to give the same three fields when
    // read.
    for (bool withIssuer : {false, true})
    {
        MemoryCard card;
        // The serial number starts with 00 to show that leading zero bytes survive as "00" in the
        // hex text.
        card.files[0x5032] = GenerateTokenInfo(Hex("00 4A 9F"), Text("Alice's token"), withIssuer);
        CEFTokenInfo info(&card);
        ASSERT_TRUE(info.GetTokenInfo());
        EXPECT_EQ(Str(info.GetSerialNumber()), "004A9F");
        EXPECT_EQ(Str(info.GetManufacturerID()), "Dunvale");
        // The reader pads the label with blanks to 32 characters; the file holds just the 13 of
        // the text.
        EXPECT_EQ(Str(info.GetLabel()), "Alice's token                   ");
    }
}

TEST(P15Generators, WrittenUnusedSpaceFreesBothObjectFilesWhole)
{
    MemoryCard card;
    card.files[0x5033] = FileOf(GenerateUnusedSpace(1000, 2000, 0), 128);
    CEFUnusedSpace space(&card);
    ASSERT_TRUE(space.ReloadEntries());
    // Stops the test here if the map did not load as two files, since the lines below dereference
    // what GetFID returns.
    ASSERT_EQ(space.GetFileCount(), 2u);
    EXPECT_EQ(space.GetFID(0x4300)->AvailableMemory(), 1000u);
    // A first free block at offset 0, together with the full 1000 bytes available, means that no
    // part of the file counts as used.
    EXPECT_EQ(space.GetFID(0x4300)->GetFirstFSB()->GetOffset(), 0u);
    EXPECT_EQ(space.GetFID(0x4301)->AvailableMemory(), 2000u);
    // The identifier comes back with its OCTET STRING tag and length, not as the bare byte 82.
    EXPECT_EQ(ToHex(space.GetFID(0x4301)->GetAuthId()), "04 01 82");
}

TEST(P15Generators, RandomDataHasTheLengthAskedForAndNoZeroBytesWhenAsked)
{
    CBinString a, b;
    ASSERT_TRUE(GenerateRandomData(64, a, true));
    ASSERT_TRUE(GenerateRandomData(64, b, true));
    ASSERT_EQ(a.Length(), 64u);
    EXPECT_EQ(std::memchr(static_cast<const unsigned char*>(a), 0, a.Length()), nullptr);
    // Two draws of 64 bytes agree by chance too rarely to matter, so equal results mean that the
    // generator repeats itself.
    EXPECT_NE(a, b);

    // Zero bytes are kept when allowed: 4096 bytes without one are unlikely
    // (about 1 in 9 million).
    CBinString raw;
    ASSERT_TRUE(GenerateRandomData(4096, raw, false));
    EXPECT_NE(std::memchr(static_cast<const unsigned char*>(raw), 0, raw.Length()), nullptr);

    // Starts out non-empty, so the check below proves that a request for zero bytes succeeds and
    // also clears what the output held.
    CBinString none = Hex("01");
    EXPECT_TRUE(GenerateRandomData(0, none, true));
    EXPECT_TRUE(none.IsEmpty());
}
