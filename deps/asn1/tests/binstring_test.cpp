/*
 * Checks a byte string whose copies and substrings share one reference-counted block until one of
 * them is written, together with its conversions to and from hexadecimal, numbers and PIN blocks.
 * Inputs are mostly built from byte lists with B(), and results are turned into text with Hex() or
 * Text() so that they can stand in tables of expected values. Two guard objects install static
 * hooks of the string class, one observing released blocks and one failing allocations. The hooks
 * act on every string in the process, so a guard must be created after the strings it should not
 * affect, and its destructor must remove the hook again.
 */
#include "BinString.h"
#include "HexText.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

// Failure messages show byte strings in hexadecimal.
void PrintTo(const CBinString& s, std::ostream* os)
{
    // The function stands outside the unnamed namespace because GoogleTest finds it by the
    // namespace of its argument type; inside, it would be passed over in favour of the default
    // output.
    const unsigned char* p = s;
    *os << (s.IsEmpty() ? "<no buffer>" : "") << std::hex;
    // Bytes are widened to unsigned, since a stream would print an unsigned char as a character.
    // The decimal mode is restored at the end because the stream belongs to the caller.
    for (size_t i = 0; i < s.Length(); ++i)
        *os << (p[i] < 16 ? "0" : "") << unsigned(p[i]);
    *os << std::dec;
}

namespace
{

// Takes int so that literals such as 0xFF or 'a' can be listed without casts; the vector narrows
// them to bytes.
CBinString B(std::initializer_list<int> bytes)
{
    std::vector<unsigned char> v(bytes.begin(), bytes.end());
    return CBinString(v.data(), v.size());
}

// Uses the stored length and not a terminator, so zero bytes inside the string are kept and no
// buffer has to be changed for reading.
std::string Text(const CBinString& s)
{
    return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(s)), s.Length());
}

// Records every block handed back to the heap, and whether it was wiped first.
struct ReleaseLog
{
    // The hook is a plain function pointer without a context argument, so the log has to be static
    // and is shared by successive ReleaseLog objects.
    static std::vector<std::pair<size_t, bool>>& Entries()
    {
        static std::vector<std::pair<size_t, bool>> entries;
        return entries;
    }
    // Inspects the block during the call and stores only the verdict, as the memory is about to be
    // given back. A block counts as wiped when 0xAA fills its whole capacity, including bytes
    // beyond the string's length.
    static void Observe(const unsigned char* storage, size_t capacity)
    {
        bool wiped = true;
        for (size_t i = 0; i < capacity; ++i)
            wiped = wiped && storage[i] == 0xAA;
        Entries().emplace_back(capacity, wiped);
    }
    // Drops entries left by an earlier instance before the hook is installed, so counts start at
    // zero.
    ReleaseLog()
    {
        Entries().clear();
        CBinString::TestHooks::releaseObserver = &Observe;
    }
    ~ReleaseLog() { CBinString::TestHooks::releaseObserver = nullptr; }
    size_t Count() const { return Entries().size(); }
};

// While an object of this type exists, the hook reports failure for any requested size. Strings
// that need contents must be built before it.
struct FailAllocations
{
    FailAllocations()
    {
        CBinString::TestHooks::failAllocation = [](size_t) { return true; };
    }
    ~FailAllocations() { CBinString::TestHooks::failAllocation = nullptr; }
};

TEST(BinString, StringWithoutBufferIsEmptyButReadable)
{
    CBinString s;
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_EQ(s.Length(), 0u);
    // Reading must work without a buffer: the conversion gives a valid pointer to a zero byte, not
    // null.
    const unsigned char* p = s;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 0);
    EXPECT_STREQ(s.c_str(), "");
    // IsEmpty() asks whether there is a buffer, not whether the length is 0. A terminator needs
    // somewhere to be stored, so even this read access allocates.
    EXPECT_FALSE(s.IsEmpty()) << "c_str gives the string a buffer";

    CBinString cut = B({1, 2});
    cut.SetLength(0);
    EXPECT_FALSE(cut.IsEmpty()) << "a string cut to length 0 keeps its buffer";
    EXPECT_TRUE(CBinString("").IsEmpty());
}

TEST(BinString, CapacityFollowsSixteenByteSteps)
{
    // Capacity is the length rounded up to a multiple of 16, so 16 stays at 16 and 17 goes to 32.
    // Length 0 has capacity 0, but after SetLength(0) the string still counts as having a buffer.
    const struct
    {
        size_t length;
        size_t capacity;
    } cases[] = {{0, 0}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {33, 48}};
    for (const auto& c : cases)
    {
        CBinString s;
        ASSERT_NE(s.SetLength(c.length), nullptr);
        EXPECT_EQ(s.Capacity(), c.capacity) << c.length;
        EXPECT_FALSE(s.IsEmpty());
    }
}

TEST(BinString, ChangingACopyLeavesTheOriginalUntouched)
{
    // Every case starts with two holders of one block and must end with two separate blocks. c_str
    // is among the changes because it writes a terminator. The SetLength case also writes through
    // the returned pointer, which must already belong to the private block.
    const struct
    {
        const char* name;
        std::function<void(CBinString&)> change;
        const char* expected;
    } cases[] = {
        {"+=", [](CBinString& s) { s += B({9}); }, "01020309"},
        {"SetLength", [](CBinString& s) { s.SetLength(2)[0] = 7; }, "0702"},
        {"c_str", [](CBinString& s) { s.c_str(); }, "010203"},
        {"Pad", [](CBinString& s) { s.Pad(4, 0xFF); }, "010203FF"},
        {"Wipe", [](CBinString& s) { s.Wipe(2, 0); }, "0000"},
        {"Insert", [](CBinString& s) { s.Insert(0, B({8})); }, "08010203"},
        {"Erase", [](CBinString& s) { s.Erase(0, 1); }, "0203"},
        {"Resize", [](CBinString& s) { s.Resize(1); }, "01"},
        {"Allocate", [](CBinString& s) { s.Allocate(3); }, ""},
    };
    for (const auto& c : cases)
    {
        CBinString original = B({1, 2, 3});
        CBinString copy = original;
        // Confirms that the block really is shared before the change; otherwise the case would
        // pass without testing the separation.
        EXPECT_EQ(original.RefCount(), 2) << c.name;
        EXPECT_EQ(static_cast<const unsigned char*>(copy), static_cast<const unsigned char*>(original))
            << c.name;
        c.change(copy);
        EXPECT_EQ(Hex(copy), c.expected) << c.name;
        EXPECT_EQ(Hex(original), "010203") << c.name;
        EXPECT_EQ(original.RefCount(), 1) << c.name;
        EXPECT_EQ(copy.RefCount(), 1) << c.name;
    }
}

TEST(BinString, AssignmentSharesAndReleasesBlocks)
{
    CBinString a = B({1});
    CBinString b = B({2});
    CBinString c = a;
    EXPECT_EQ(a.RefCount(), 2);
    c = b;
    EXPECT_EQ(a.RefCount(), 1);
    EXPECT_EQ(b.RefCount(), 2);
    // Self-assignment must not drop the block before taking it again.
    c = c;
    c = b;
    EXPECT_EQ(b.RefCount(), 2) << "assigning a string that shares the block changes no count";
    c.Clear();
    EXPECT_TRUE(c.IsEmpty());
    EXPECT_EQ(b.RefCount(), 1);
}

TEST(BinString, FreedAndReallocatedBlocksAreWipedOverTheirWholeCapacity)
{
    // Installed before any string exists, so the releases below are counted from zero.
    ReleaseLog log;
    {
        CBinString secret("1234");
        CBinString copy = secret;
        secret.Clear();
        EXPECT_EQ(log.Count(), 0u) << "a shared block stays while a holder is left";
    }
    // The inner scope has ended and destroyed the last holder. Four characters occupied a block of
    // 16, and the whole block is recorded.
    ASSERT_EQ(log.Count(), 1u);
    EXPECT_EQ(log.Entries()[0], std::make_pair(size_t(16), true));

    // Growing by appending reallocates exactly when a multiple of 16 is crossed.
    CBinString grown;
    const CBinString one = B({7});
    std::vector<size_t> releasedAt;
    for (int i = 0; i < 40; ++i)
    {
        const size_t before = log.Count();
        grown += one;
        // The first append releases nothing because there was no block yet. Going from 16 to 17
        // bytes gives up the first block, and from 32 to 33 the second.
        if (log.Count() != before)
            releasedAt.push_back(grown.Length());
    }
    EXPECT_EQ(releasedAt, (std::vector<size_t>{17, 33}));
    // Shrinking reallocates as well.
    grown.SetLength(3);
    EXPECT_EQ(grown.Capacity(), 16u);
    for (const auto& entry : log.Entries())
        EXPECT_TRUE(entry.second) << "block of " << entry.first << " bytes freed unwiped";
    // One block from the inner scope, two from growing and one from shrinking 40 bytes to 3. The
    // strings grown and one are still alive and not counted.
    EXPECT_EQ(log.Count(), 4u);
    EXPECT_EQ(Hex(grown), "070707");
}

TEST(BinString, MemoryExhaustionLeavesTheStringWithoutBuffer)
{
    CBinString s = B({1, 2, 3});
    CBinString t = B({1});
    // Sharing forces the append below to ask for a new block. Alone, t would have room for a
    // second byte in its 16 and would not notice the failure.
    CBinString shared = t;
    const CBinString two = B({2});
    FailAllocations fail;
    // Forty bytes do not fit the existing block of 16. When the larger one cannot be had, the old
    // contents are given up too, so callers must check the result.
    EXPECT_EQ(s.SetLength(40), nullptr);
    EXPECT_TRUE(s.IsEmpty());

    t += two;
    EXPECT_TRUE(t.IsEmpty());
    // The other holder keeps its bytes; only the string being changed loses its buffer.
    EXPECT_EQ(Hex(shared), "01");
    EXPECT_FALSE(CBinString().Allocate(5));
    EXPECT_TRUE(CBinString(reinterpret_cast<const unsigned char*>("ab"), 2).IsEmpty());
}

TEST(BinString, SubStringsAreViewsOfTheSameBlock)
{
    const CBinString s = B({1, 2, 3, 4});
    // A range that reaches past the end is cut to what is there: position 3 with length 2 gives
    // one byte. A start at or beyond the end gives an empty result.
    const struct
    {
        size_t pos;
        size_t n;
        const char* expected;
    } cases[] = {
        {0, 4, "01020304"}, {1, 2, "0203"}, {3, 2, "04"},
        {4, 1, ""},         {9, 1, ""},     {1, CBinString::npos, "020304"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hex(s.SubStr(c.pos, c.n)), c.expected) << c.pos << "," << c.n;

    // Position 1 plus the largest size_t wraps round to 0, so this length must be cut without
    // relying on that sum.
    CBinString view = s.SubStr(1, static_cast<size_t>(-1));
    EXPECT_EQ(s.RefCount(), 2);
    EXPECT_EQ(static_cast<const unsigned char*>(view), static_cast<const unsigned char*>(s) + 1);
    // Writing through the view makes it private and moves its bytes to the start.
    view.c_str();
    EXPECT_EQ(Hex(view), "020304");
    EXPECT_EQ(s.RefCount(), 1);

    // A negative position counts from the end: -2 in four bytes is index 2, the byte 03. One that
    // lies before the start gives nothing.
    EXPECT_EQ(Hex(s.SubStrEx(-2, 1)), "03");
    EXPECT_EQ(Hex(s.SubStrEx(-9, 1)), "");
}

TEST(BinString, EqualityComparesBytesNotBlocks)
{
    EXPECT_EQ(B({1, 2}), B({1, 2}));
    const CBinString full = B({1, 2, 3});
    // Both sides begin at the same address in the same block, so the lengths have to be compared
    // as well.
    EXPECT_NE(full.SubStr(0, 2), full);
    EXPECT_EQ(full.SubStr(0, 2), B({1, 2}));
    EXPECT_NE(B({1, 2}), B({1, 3}));
    EXPECT_EQ(CBinString(), CBinString(""));
}

TEST(BinString, PadAndTrim)
{
    CBinString a = B({1});
    a.Pad(3, 0xFF);
    EXPECT_EQ(Hex(a), "01FFFF");
    CBinString b = B({1, 2, 3});
    // Pad sets the exact length, so a string that is already longer is cut.
    b.Pad(1, 0xFF);
    EXPECT_EQ(Hex(b), "01");

    const struct
    {
        const char* text;
        const char* expected;
        bool empty;
    } trims[] = {{"  ab  ", "ab", false}, {"    ", "", true}, {"", "", true}, {"a b", "a b", false}};
    for (const auto& c : trims)
    {
        CBinString s(c.text);
        CBinString keep = s;
        // Removes the character at both ends only, leaving the blank in "a b". If nothing remains,
        // the string ends up without a buffer.
        s.Trim(' ');
        EXPECT_EQ(Text(s), c.expected) << '"' << c.text << '"';
        EXPECT_EQ(s.IsEmpty(), c.empty) << '"' << c.text << '"';
        EXPECT_EQ(Text(keep), c.text) << "trim is a view";
    }
}

TEST(BinString, InsertAndErase)
{
    // Negative positions count from behind the last byte, so -1 appends: -1 + 4 + 1 = 4. The valid
    // range for four bytes is -5 to 4, and outside it the string stays as it was.
    const struct
    {
        long pos;
        const char* expected;
    } inserts[] = {{-1, "01020304AABB"}, {-2, "010203AABB04"}, {0, "AABB01020304"}, {2, "0102AABB0304"},
                   {4, "01020304AABB"},  {5, "01020304"},      {-6, "01020304"}};
    for (const auto& c : inserts)
    {
        CBinString s = B({1, 2, 3, 4});
        s.Insert(c.pos, B({0xAA, 0xBB}));
        EXPECT_EQ(Hex(s), c.expected) << c.pos;
    }
    CBinString unchanged = B({1});
    unchanged.Insert(0, CBinString());
    EXPECT_EQ(Hex(unchanged), "01");

    // Unlike SubStr, Erase does not cut a range that is too long but ignores it: 3 + 2 exceeds 4,
    // so nothing is removed. The last case has a sum that wraps to 0 and must be ignored as well.
    const struct
    {
        size_t pos;
        size_t n;
        const char* expected;
    } erases[] = {{0, 1, "020304"},   {1, 2, "0104"},     {0, 4, ""},
                  {3, 2, "01020304"}, {5, 0, "01020304"}, {1, static_cast<size_t>(-1), "01020304"}};
    for (const auto& c : erases)
    {
        CBinString s = B({1, 2, 3, 4});
        s.Erase(c.pos, c.n);
        EXPECT_EQ(Hex(s), c.expected) << c.pos << "," << c.n;
    }
}

TEST(BinString, AppendingAndInsertingAStringIntoItself)
{
    CBinString s = B({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    // The result of 24 bytes outgrows the block of 16, so the source bytes sit in the very block
    // that is being replaced and must be copied before it goes.
    s += s;
    EXPECT_EQ(Hex(s), "0102030405060708090A0B0C0102030405060708090A0B0C");
    CBinString t = B({1, 2, 3});
    // The argument is a view of the same block, the bytes 02 03. Moving the tail to make room must
    // not alter them before they are inserted.
    t.Insert(1, t.SubStr(1));
    EXPECT_EQ(Hex(t), "0102030203");
    EXPECT_EQ(Hex(B({1}) + B({2})), "0102");
}

TEST(BinString, ShiftAndBitwiseOperators)
{
    // The string is shifted as one number with the highest byte first, and its length stays the
    // same: 4080 by 1 carries into the first byte and gives 8100, while the top bit of 8001 is
    // lost. For a single byte a count of 33 acts like 1.
    const struct
    {
        CBinString in;
        unsigned k;
        const char* expected;
    } shifts[] = {{B({0x80, 0x01}), 1, "0002"}, {B({0x40, 0x80}), 1, "8100"}, {B({0x12, 0x34}), 0, "1234"},
                  {B({0x12, 0x34}), 8, "3400"}, {B({0x12, 0x34}), 4, "2340"}, {B({0xFF}), 33, "FE"}};
    for (const auto& c : shifts)
        EXPECT_EQ(Hex(c.in << c.k), c.expected) << Hex(c.in) << "<<" << c.k;

    EXPECT_EQ(Hex(B({0x0F, 0xF0}) ^ B({0xFF, 0xFF})), "F00F");
    EXPECT_EQ(Hex(B({0x0F, 0xF0}) | B({0x11, 0x11})), "1FF1");
    EXPECT_EQ(Hex(B({0x0F, 0xF0}) & B({0x11, 0x11})), "0110");
    // Operands of different length have no result, which shows as a string without a buffer; the
    // shorter one is not extended.
    EXPECT_TRUE((B({1}) ^ B({1, 2})).IsEmpty());
    EXPECT_TRUE((B({1}) & B({1, 2})).IsEmpty());
}

TEST(BinString, HexAndNumberConversions)
{
    // Digits are paired across blanks, so " 0 1" is one byte. A digit left without a partner is
    // dropped.
    const struct
    {
        const char* text;
        const char* expected;
    } hex[] = {{"0a 1B", "0A1B"}, {"ABC", "AB"}, {"AB CD", "ABCD"}, {"", ""}, {"7", ""}, {" 0 1", "01"}};
    for (const auto& c : hex)
        EXPECT_EQ(Hex(HexToBin(c.text)), c.expected) << '"' << c.text << '"';

    EXPECT_EQ(Text(BinToHex(B({0x00, 0xFF}), "%.2X", -1)), "00FF");
    // The last argument is the number of bytes per line, and the newline follows each full line.
    // Three bytes in twos end without one, two bytes end with one, and -1 turns line breaks off.
    EXPECT_EQ(Text(BinToHex(B({1, 2, 3}), "%.2x", 2)), "0102\n03");
    EXPECT_EQ(Text(BinToHex(B({1, 2}), "%.2X", 2)), "0102\n");
    EXPECT_EQ(Text(BinToHex(B({1, 2}), "%02X ", 1)), "01 \n02 \n");
    EXPECT_EQ(Text(BinToHex(CBinString())), "");

    EXPECT_EQ(Hex(UCharToBin(0xAB)), "AB");
    EXPECT_EQ(Hex(UShortToBin(0x1234)), "1234");
    EXPECT_EQ(Hex(ULongToBin(0x01020304)), "01020304");
    EXPECT_EQ(BinToULong(B({0, 0, 1, 0}), 7), 256u);
    // The second argument is returned when the length does not match: three bytes are not read as
    // a shorter number.
    EXPECT_EQ(BinToULong(B({0, 1, 0}), 7), 7u);
    EXPECT_EQ(BinToUShort(B({0x12, 0x34}), 7), 0x1234);
    EXPECT_EQ(BinToUShort(B({0x12}), 7), 7);
    EXPECT_EQ(BinToUChar(B({0x12}), 7), 0x12);
    EXPECT_EQ(BinToUChar(CBinString(), 7), 7);
    EXPECT_TRUE(BinToULongOK(B({1, 2, 3, 4})));
    EXPECT_FALSE(BinToULongOK(B({1, 2, 3, 4, 5})));

    // The counter is an int so that it can reach 256 and end the loop, covering each byte value
    // once.
    for (int c = 0; c < 256; ++c)
    {
        const bool hexDigit = isxdigit(c) != 0;
        EXPECT_EQ(IsHexNibble(c), hexDigit) << c;
        if (hexDigit)
        {
            EXPECT_EQ(HexNibble(c), std::stoi(std::string(1, char(c)), nullptr, 16)) << c;
        }
    }
}

TEST(BinString, PinToBcd)
{
    // The first byte is 2 followed by the number of digits, then come the digits two per byte. An
    // odd count is filled up with F: 12345 gives 25 12 34 5F. Fifteen digits are the most that one
    // nibble can count.
    const struct
    {
        const char* pin;
        const char* expected;
    } cases[] = {
        {"1234", "241234"}, {"12345", "2512345F"}, {"", "20"}, {"123456789012345", "2F123456789012345F"}};
    for (const auto& c : cases)
        EXPECT_EQ(Hex(PinToBCD(c.pin)), c.expected) << c.pin;
    // 16 digits do not fit the length nibble: no block at all rather than a wrong one.
    EXPECT_TRUE(PinToBCD("1234567890123456").IsEmpty());
}

TEST(BinString, TextOperations)
{
    const struct
    {
        CBinString s;
        CBinString part;
        bool begins;
        bool contains;
    } cases[] = {
        {CBinString("abcdef"), CBinString("abc"), true, true},
        {CBinString("abcdef"), CBinString("cde"), false, true},
        {CBinString("ab"), CBinString("abc"), false, false},
        {CBinString("ab"), CBinString(), true, true},
        // Contains reads both sides up to their first zero byte.
        {B({'a', 0, 'b'}), CBinString("b"), false, false},
        {CBinString("xaby"), B({'a', 'b', 0, 'z'}), false, true},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.s.BeginsWith(c.part), c.begins) << Hex(c.s) << " / " << Hex(c.part);
        EXPECT_EQ(c.s.Contains(c.part), c.contains) << Hex(c.s) << " / " << Hex(c.part);
    }

    EXPECT_EQ(Hex(B({1, 2, 3}).Reverse()), "030201");
    // The cases sit on both sides of the limits: 20 and 7F are accepted, 1F and 80 are not.
    EXPECT_TRUE(CBinString("Az ~\x7f").IsPrintable());
    EXPECT_FALSE(B({'a', 0x1F}).IsPrintable());
    EXPECT_FALSE(B({0x80}).IsPrintable());
    EXPECT_TRUE(CBinString().IsPrintable());

    unsigned char out[5];
    // The target size decides how much is written: a longer target is filled up with the given
    // byte, and a shorter one receives only the first bytes.
    B({1, 2}).CopyInto(out, sizeof out, 0xEE);
    EXPECT_EQ(Hex(CBinString(out, sizeof out)), "0102EEEEEE");
    B({1, 2, 3}).CopyInto(out, 2, 0xEE);
    EXPECT_EQ(Hex(CBinString(out, 2)), "0102");

    CBinString w("xyz");
    // Wipe also sets the length, so three characters become four bytes of the pattern.
    w.Wipe(4, 0x55);
    EXPECT_EQ(Hex(w), "55555555");
}

TEST(BinString, SprintfReplacesTheContents)
{
    CBinString s("old");
    s.sprintf("%d-%s", 42, "x");
    EXPECT_EQ(Text(s), "42-x");
    // The result has 302 characters, long enough that the buffer has to grow to fit the formatted
    // text.
    const std::string longText(300, 'q');
    s.sprintf("<%s>", longText.c_str());
    EXPECT_EQ(Text(s), "<" + longText + ">");
    // A wide character the C locale cannot convert makes every pass fail.
    s.sprintf("%lc", static_cast<wint_t>(0x1234));
    // A conversion that fails leaves this marker as the contents, not the previous text.
    EXPECT_EQ(Text(s), "##ERROR##");
}

} // namespace
