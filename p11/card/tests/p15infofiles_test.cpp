// TokenInfo, the multi-factor information and the authentication-object
// policy read from and written to a card's files.
#include <gtest/gtest.h>

#include <string>

#include "EFAOPDF.h"
#include "EFMultiFactorInfo.h"
#include "EFTokenInfo.h"
#include "P15MemoryCard.h"

using p15test::Hex;
using p15test::MemoryCard;
using p15test::Str;
using p15test::ToHex;

namespace
{
// The label is expected at a fixed width of 32, so a row with a two-letter label adds 30 blanks.
std::string Blanks(size_t n)
{
    return std::string(n, ' ');
}
} // namespace

TEST(TokenInfoFile, SerialManufacturerAndLabel)
{
    // The label is accepted directly under tag 80 or as a string wrapped in A0. A label of 0x24,
    // or 36, bytes is cut to its first 32, which end at "f". A missing label gives an empty
    // string, but one that is present with length 0 gives 32 blanks, so the two can be told apart.
    struct Case
    {
        const char* name;
        const char* contents;
        std::string serial, manufacturer, label;
    } cases[] = {
        {"all three", "30 18 02 01 00 04 04 12 34 AB CD 0C 03 41 42 43 80 02 58 79 03 02 04 50", "1234ABCD",
         "ABC", "Xy" + Blanks(30)},
        {"explicit label, no manufacturer", "30 13 02 01 00 04 04 12 34 AB CD A0 04 0C 02 58 79 03 02 04 50",
         "1234ABCD", "", "Xy" + Blanks(30)},
        {"label longer than 32 bytes",
         "30 31 02 01 00 04 01 07 80 24 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54 55 56"
         "57 58 59 5A 61 62 63 64 65 66 67 68 69 6A 03 02 04 50",
         "07", "", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"},
        {"no label: the flags are not a label", "30 0E 02 01 00 04 01 07 0C 01 41 03 02 04 50", "07", "A",
         ""},
        {"empty label is padded", "30 0B 02 01 00 04 01 07 80 00 03 02 04 50", "07", "", Blanks(32)},
    };
    for (const Case& c : cases)
    {
        MemoryCard card;
        card.files[0x5032] = Hex(c.contents);
        CEFTokenInfo info(&card);
        // Fields that are absent, here manufacturer or label, do not make the read fail; they just
        // come back empty.
        ASSERT_TRUE(info.GetTokenInfo()) << c.name;
        EXPECT_EQ(Str(info.GetSerialNumber()), c.serial) << c.name;
        EXPECT_EQ(Str(info.GetManufacturerID()), c.manufacturer) << c.name;
        EXPECT_EQ(Str(info.GetLabel()), c.label) << c.name;
    }
}

// A file that reads but is no TokenInfo fails like an unreadable one: the token is then blank
// rather than initialised with empty fields (and an empty serial number for the card).
TEST(TokenInfoFile, AFileThatDoesNotDecodeIsNoTokenInfo)
{
    // Each row breaks at a different point: the sequence ends before the serial number, the outer
    // tag is not 30, the serial number has tag 02 where 04 is expected, or an element claims 9
    // bytes when 3 are left.
    const struct
    {
        const char* name;
        const char* contents;
    } cases[] = {
        {"only a version", "30 03 02 01 00"},
        {"not DER", "FF FF FF"},
        {"zeros", "00 00 00 00"},
        {"serial number not an OCTET STRING", "30 06 02 01 00 02 01 07"},
        {"an element longer than the sequence", "30 05 02 09 01 FF FF"},
    };
    for (const auto& c : cases)
    {
        MemoryCard card;
        card.files[0x5032] = Hex(c.contents);
        CEFTokenInfo info(&card);
        EXPECT_FALSE(info.GetTokenInfo()) << c.name;
        // The getters stay usable after a failed read and give empty values, not parts of what was
        // decoded before the error.
        EXPECT_TRUE(info.GetSerialNumber().IsEmpty()) << c.name;
        EXPECT_TRUE(info.GetLabel().IsEmpty()) << c.name;
    }
}

TEST(TokenInfoFile, AFailedReadLeavesNothingFromBefore)
{
    MemoryCard card;
    card.files[0x5032] = Hex("30 0E 02 01 00 04 01 07 0C 01 41 80 01 42 03 02 04 50");
    CEFTokenInfo info(&card);
    ASSERT_TRUE(info.GetTokenInfo());
    // Makes sure that there was something to lose; otherwise the empty fields at the end would
    // prove nothing.
    ASSERT_FALSE(info.GetLabel().IsEmpty());
    card.files.clear();
    // Comes between the two reads so that the second one has to go back to the card, where the
    // file no longer exists.
    info.Invalidate();
    EXPECT_FALSE(info.GetTokenInfo());
    EXPECT_TRUE(info.GetSerialNumber().IsEmpty());
    EXPECT_TRUE(info.GetManufacturerID().IsEmpty());
    EXPECT_TRUE(info.GetLabel().IsEmpty());
}

// The length of the first element decides where the information ends. A1 06 covers 8 bytes, so the
// four 00 after it are dropped, and 04 01 82 ends before the second OCTET STRING.
TEST(MultiFactorInfoFile, KeepsTheFirstElementOnly)
{
    struct Case
    {
        const char* name;
        const char* contents;
        const char* info;
    } cases[] = {
        {"a condition and padding", "A1 06 04 01 82 04 01 83 00 00 00 00", "A1 06 04 01 82 04 01 83"},
        {"two elements", "04 01 82 04 01 83", "04 01 82"},
        {"empty file marker", "00 00 00", ""},
    };
    for (const Case& c : cases)
    {
        MemoryCard card;
        card.files[0xAE0A] = Hex(c.contents);
        CEFMultiFactorInfo file(&card);
        // A file that starts with 00 is still a successful read with empty information, unlike the
        // missing file below, which makes the call return false.
        ASSERT_TRUE(file.GetMultiFactorInfo()) << c.name;
        EXPECT_EQ(ToHex(file.GetInfo()), ToHex(Hex(c.info))) << c.name;
    }
    MemoryCard none;
    CEFMultiFactorInfo missing(&none);
    EXPECT_FALSE(missing.GetMultiFactorInfo());
    EXPECT_TRUE(missing.GetInfo().IsEmpty());
}

// Tags 02 and 80 are both taken as a signed big-endian number: 01 2C is 300, FF 38 is -200, and
// bytes after the element are ignored. Another tag, an empty value or more than four value bytes
// gives -1.
TEST(AuthObjectPolicyFile, TakesTheIntegerAtTheStart)
{
    struct Case
    {
        const char* name;
        const char* contents;
        int32_t policy;
    } cases[] = {
        {"INTEGER 5", "02 01 05", 5},
        {"OCTET STRING", "04 01 05", -1},
        {"negative", "02 02 FF 38 00 00", -200},
        {"context-specific", "80 02 01 2C", 300},
        {"empty value", "02 00", -1},
        {"five value bytes", "02 05 00 80 00 00 00", -1},
        {"largest", "02 04 7F FF FF FF", 2147483647},
    };
    for (const Case& c : cases)
    {
        MemoryCard card;
        card.files[0xAE0B] = Hex(c.contents);
        CEFAOPDF file(&card);
        // The read succeeds even where no number could be taken, so a caller has to look at the
        // policy for -1 as well as at the return value.
        ASSERT_TRUE(file.GetAuthObjectPolicyInfo()) << c.name;
        EXPECT_EQ(file.GetPolicy(), c.policy) << c.name;
    }
    MemoryCard none;
    CEFAOPDF missing(&none);
    EXPECT_FALSE(missing.GetAuthObjectPolicyInfo());
    EXPECT_EQ(missing.GetPolicy(), -1);
}

// Minimal means the fewest bytes that keep the sign. 128 needs a leading 00, since 80 alone would
// read as -128, and -129 needs FF 7F because it does not fit in one byte.
TEST(AuthObjectPolicyFile, WritesTheTimeOutAsAMinimalInteger)
{
    struct Case
    {
        int32_t value;
        const char* content;
    } cases[] = {
        {0, "02 01 00"}, {300, "02 02 01 2C"}, {128, "02 02 00 80"}, {-1, "02 01 FF"}, {-129, "02 02 FF 7F"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(ToHex(CEFAOPDF::GenerateContent(c.value)), ToHex(Hex(c.content))) << c.value;

        MemoryCard card;
        // The file has to exist before the update. Its six bytes are more than any row writes, so
        // the reader also has to cope with what follows the number.
        card.files[0xAE0B] = Hex("00 00 00 00 00 00");
        CEFAOPDF writer(&card);
        ASSERT_TRUE(writer.UpdateAuthObjectPolicyInfo(c.value)) << c.value;
        // Reads through a separate object, so the value has to come from the card's file and not
        // from the writer.
        CEFAOPDF reader(&card);
        ASSERT_TRUE(reader.GetAuthObjectPolicyInfo());
        EXPECT_EQ(reader.GetPolicy(), c.value);
    }

    MemoryCard card;
    card.files[0xAE0B] = Hex("02 01 05 00");
    // Makes the card refuse the write. The encoding of 300 is 02 02 01 2C and would differ from
    // the old contents from the second byte on, so even a partial write of two bytes would show in
    // the comparison below.
    card.refusals = {TarskCard::RV_SECURITY_STATUS};
    CEFAOPDF refused(&card);
    EXPECT_FALSE(refused.UpdateAuthObjectPolicyInfo(300));
    EXPECT_EQ(ToHex(card.files[0xAE0B]), "02 01 05 00");
}
