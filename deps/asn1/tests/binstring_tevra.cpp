// The desktop program's copy of the byte string (namespace asn1_tevra).
#include "BinString.h"
#include "HexText.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <type_traits>
#include <vector>

using asn1_tevra::CBinString;

namespace
{

std::vector<unsigned char>& Released()
{
    static std::vector<unsigned char> bytes;
    return bytes;
}

TEST(TevraBinString, FreedBlocksAreNotOverwritten)
{
    // The storage is about to be released, so the observer copies its bytes out while they can
    // still be read.
    CBinString::TestHooks::releaseObserver = [](const unsigned char* storage, size_t capacity)
    { Released().assign(storage, storage + capacity); };
    {
        CBinString s("key!");
    }
    // Without this reset, strings destroyed in later tests would go on replacing the bytes in
    // Released().
    CBinString::TestHooks::releaseObserver = nullptr;
    // The observer reports capacity, not length: four characters sit in a block of 16.
    ASSERT_EQ(Released().size(), 16u);
    EXPECT_EQ(std::string(Released().begin(), Released().begin() + 4), "key!");
}

TEST(TevraBinString, ConvertsToAndFromStdString)
{
    const std::string text("a\0b", 3);
    CBinString s(text);
    EXPECT_EQ(s.Length(), 3u);
    EXPECT_EQ(static_cast<std::string>(s), text);
}

TEST(TevraBinString, LongNumbersUseEightBytes)
{
    EXPECT_EQ(Hex(asn1_tevra::ULongToBin(0x0102030405060708ULL)), "0102030405060708");
    const CBinString eight = asn1_tevra::ULongToBin(256);
    EXPECT_EQ(asn1_tevra::BinToULong(eight, 7), 256u);
    // SubStr(4) leaves the last four bytes, 00 00 01 00. They still spell 256, but the size is not
    // eight, so the fallback 7 comes back.
    EXPECT_EQ(asn1_tevra::BinToULong(eight.SubStr(4), 7), 7u);
    EXPECT_TRUE(asn1_tevra::BinToULongOK(eight));
}

TEST(TevraBinString, TrimStripsBlanks)
{
    CBinString s("  a b  ");
    s.Trim();
    EXPECT_EQ(static_cast<std::string>(s), "a b");
    CBinString blanks("   ");
    EXPECT_TRUE(blanks.Trim().IsEmpty());
}

TEST(TevraBinString, SprintfFormatsAtMostTwice)
{
    CBinString s;
    const std::string longText(200, 'z');
    s.sprintf("%s!", longText.c_str());
    EXPECT_EQ(static_cast<std::string>(s), longText + "!");
    // 0x1234 has no multibyte form in the C locale a program starts in, so formatting fails and
    // the text becomes "#ERROR#".
    s.sprintf("%lc", static_cast<wint_t>(0x1234));
    EXPECT_EQ(static_cast<std::string>(s), "#ERROR#");
}

TEST(TevraBinStringDeathTest, UseOfADestroyedStringStops)
{
    // A raw buffer outlives the explicit destructor call, so Length() can still read the marker
    // left in mBuffer.
    alignas(CBinString) unsigned char raw[sizeof(CBinString)];
    CBinString* s = new (raw) CBinString("gone");
    s->~CBinString();
    EXPECT_DEATH(s->Length(), "mBuffer != asn1_tevra::InvalidPointerValue");
}

TEST(TevraBinStringDeathTest, HexWiderThanFifteenCharactersPerByteStops)
{
    EXPECT_EQ(static_cast<std::string>(asn1_tevra::BinToHex(CBinString("\x01"), "%.15X")), "00000000000000"
                                                                                           "1");
    EXPECT_DEATH(asn1_tevra::BinToHex(CBinString("\x01"), "%.16X"), "Assertion failed");
}

// The desktop copy leaves out the library's editing and bitwise operations.
template <class T, class = void> struct HasInsert : std::false_type
{
};
// Chosen when Insert(0, const T&) compiles for T; otherwise substitution fails quietly and the
// false primary template stands.
template <class T>
struct HasInsert<T, std::void_t<decltype(std::declval<T&>().Insert(0, std::declval<const T&>()))>>
    : std::true_type
{
};
static_assert(!HasInsert<CBinString>::value, "no Insert in the desktop copy");

} // namespace
