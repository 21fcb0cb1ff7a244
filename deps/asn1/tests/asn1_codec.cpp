// DER value codecs: integers, booleans, bit strings, times and object identifiers.
#include "Asn1TestSupport.h"

#include <vector>

namespace
{

using namespace asn1test;

// Checks the conversions between C++ values and DER content octets, mostly through tables of value
// and expected hex text. Functions with Value in their name work on bare content, while their
// shorter-named partners take or produce a whole TLV and so check the identifier too. Many
// decoders take a default as their last argument, and the tests pick defaults that differ from the
// right answer so that a silent fallback shows. Where the two library copies differ, kDesktop
// selects the expectation.
TEST(COPY_SUITE(IntCodec), EncodeTakesTheFewestOctets)
{
    // Content is two's complement, and the top bit of the first octet is the sign. 128 therefore
    // needs a leading 00, because 80 alone means -128, and -129 is FF 7F, that is -256 + 127. The
    // smallest int is written as -2147483647 - 1 because the literal 2147483648 does not fit an
    // int.
    const struct
    {
        int v;
        const char* content;
    } cases[] = {{0, "00"},
                 {-1, "FF"},
                 {127, "7F"},
                 {128, "00 80"},
                 {255, "00 FF"},
                 {256, "01 00"},
                 {-128, "80"},
                 {-129, "FF 7F"},
                 {32767, "7F FF"},
                 {32768, "00 80 00"},
                 {-32769, "FF 7F FF"},
                 {8388608, "00 80 00 00"},
                 {2147483647, "7F FF FF FF"},
                 {-2147483647 - 1, "80 00 00 00"}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.content, Hex(IntEncodeValue(c.v))) << c.v;
        // 99 is not in the table, so a decoder that falls back to its default cannot pass by
        // chance.
        EXPECT_EQ(c.v, IntDecodeValue(IntEncodeValue(c.v), 99)) << c.v;
        EXPECT_EQ(c.v, IntDecode(IntEncode(c.v), 99)) << c.v;
        EXPECT_TRUE(IntDecodeOK(IntEncode(c.v)));
    }
    EXPECT_EQ("02 02 FF 7F", Hex(IntEncode(-129)));
}

TEST(COPY_SUITE(IntCodec), DecodeValueEdges)
{
    EXPECT_EQ(-129, IntDecodeValue(Bin("FF 7F"), 0));
    // Empty content is not an error: it yields the default.
    EXPECT_EQ(7, IntDecodeValue(CBinString(), 7));
    // Padding with leading zeros is accepted as long as the content has at most four octets.
    EXPECT_EQ(5, IntDecodeValue(Bin("00 00 00 05"), 0));
    int result = 0;
    // The limit counts octets, not magnitude: this content is also 5, but its fifth octet gets it
    // refused. Outside the desktop copy the refused call still returns, handing back the default
    // 42.
    ExpectRefused([&] { result = IntDecodeValue(Bin("00 00 00 00 05"), 42); },
                  "asn1_tevra::IntDecodeValue() : integer overflow");
    if (!kDesktop)
    {
        EXPECT_EQ(42, result);
    }
}

TEST(COPY_SUITE(IntCodec), TlvFormsAcceptIntegerAndContextTags)
{
    // Implicit tagging replaces the identifier 02, so context-specific identifiers are accepted
    // whatever their number or constructed bit. Other types, such as the OCTET STRING two lines
    // down, give the default.
    EXPECT_EQ(5, IntDecode(CDerString(Bin("80 01 05")), 0));
    EXPECT_EQ(5, IntDecode(CDerString(Bin("A2 01 05")), 0));
    EXPECT_EQ(9, IntDecode(CDerString(Bin("04 01 05")), 9));
    EXPECT_EQ(9, IntDecode(CDerString(), 9));
    EXPECT_TRUE(IntDecodeOK(CDerString(Bin("80 04 01 02 03 04"))));
    EXPECT_FALSE(IntDecodeOK(CDerString(Bin("02 05 01 02 03 04 05"))));
    // ENUMERATED has the same content format as INTEGER but is refused for its identifier.
    EXPECT_FALSE(IntDecodeOK(CDerString(Bin("0A 01 01"))));
    EXPECT_EQ(7u, UnsignedDecode(CDerString(Bin("02 01 07")), 0u));
    EXPECT_EQ(7u, UnsignedDecode(CDerString(Bin("81 01 07")), 0u));
    EXPECT_EQ(3u, UnsignedDecode(CDerString(Bin("05 00")), 3u));
}

TEST(COPY_SUITE(IntCodec), UnsignedDecodeValue)
{
    // A fifth octet is allowed when the first is the 00 that keeps a large number positive;
    // without it FF FF FF FF would be negative.
    EXPECT_EQ(4294967295u, UnsignedDecodeValue(Bin("00 FF FF FF FF"), 0u));
    EXPECT_EQ(16909060u, UnsignedDecodeValue(Bin("01 02 03 04"), 0u));
    EXPECT_EQ(11u, UnsignedDecodeValue(CBinString(), 11u));
    unsigned result = 0;
    ExpectRefused([&] { result = UnsignedDecodeValue(Bin("80"), 1u); },
                  "asn1_tevra::UnsignedDecodeValue() : negative integer");
    // The token library reads the top bit as part of the number.
    if (!kDesktop)
    {
        EXPECT_EQ(0x80u, result);
    }
    // Five octets starting with 01 make 4294967296, one more than 32 bits hold. The six-octet case
    // below is refused for its length although its value is 1.
    ExpectRefused([&] { result = UnsignedDecodeValue(Bin("01 00 00 00 00"), 2u); },
                  "asn1_tevra::UnsignedDecodeValue() : integer overflow");
    if (!kDesktop)
    {
        EXPECT_EQ(2u, result);
    }
    ExpectRefused([&] { result = UnsignedDecodeValue(Bin("00 00 00 00 00 01"), 3u); },
                  "asn1_tevra::UnsignedDecodeValue() : integer overflow");
    if (!kDesktop)
    {
        EXPECT_EQ(3u, result);
    }
}

TEST(COPY_SUITE(IntCodec), Magnitudes)
{
    // The leading 00 is dropped only where it served as a sign octet, that is when the next octet
    // has its top bit set: 00 80 becomes 80, but 00 7F stays whole. A lone 00 stays too, so zero
    // does not turn into empty content.
    const struct
    {
        const char* in;
        const char* magnitude;
    } cases[] = {{"00 80", "80"}, {"00 7F", "00 7F"}, {"00", "00"}, {"7F", "7F"}, {"00 FF 01", "FF 01"}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.magnitude, Hex(UnsignedDecodeValue(Bin(c.in)))) << c.in;
        EXPECT_EQ(c.magnitude, Hex(UnsignedDecode(CDerString(0x02, Bin(c.in))))) << c.in;
    }
    // Unlike the overload that returns a number, this one does not take a context-specific
    // identifier and answers with an empty string.
    EXPECT_EQ("", Hex(UnsignedDecode(CDerString(Bin("80 01 05")))));
    // The way back: 80 gets a 00 in front so that it does not read as negative, while 7F 01
    // already has a clear top bit.
    EXPECT_EQ("00 80", Hex(IntEncodeAbsoluteValue(Bin("80"))));
    EXPECT_EQ("7F 01", Hex(IntEncodeAbsoluteValue(Bin("7F 01"))));
}

TEST(COPY_SUITE(BoolCodec), Forms)
{
    EXPECT_EQ("01 01 FF", Hex(BoolEncode(true)));
    EXPECT_EQ("01 01 00", Hex(BoolEncode(false)));
    EXPECT_TRUE(BoolDecodeValue(Bin("01"), false));
    EXPECT_FALSE(BoolDecodeValue(Bin("00"), true));
    // Empty content reads as false and not as the default, which is why the default passed here is
    // true.
    EXPECT_FALSE(BoolDecodeValue(CBinString(), true));
    // An empty view into a larger buffer must not read the byte behind it.
    EXPECT_FALSE(BoolDecodeValue(Bin("FF").SubStr(1, 0), true));
    EXPECT_TRUE(BoolDecode(CDerString(Bin("81 01 01")), false));
    // The content 00 would read as false, so the true can only come from the default, used because
    // of the foreign identifier.
    EXPECT_TRUE(BoolDecode(CDerString(Bin("04 01 00")), true));
    EXPECT_TRUE(BoolDecodeOK(CDerString(Bin("01 01 00"))));
    EXPECT_FALSE(BoolDecodeOK(CDerString(Bin("01 02 00 00"))));
    EXPECT_FALSE(BoolDecodeOK(CDerString(Bin("02 01 00"))));
}

// Builds an array with one byte per bit, as the bit string codec expects it. The listed positions
// are set to 1 and must be below n, since nothing checks them.
std::vector<unsigned char> Bits(std::initializer_list<int> set, int n)
{
    std::vector<unsigned char> bits(size_t(n), 0);
    for (int i : set)
        bits[size_t(i)] = 1;
    return bits;
}

TEST(COPY_SUITE(BitStringCodec), EncodeDropsTrailingZeroBits)
{
    // The first content octet counts the unused bits in the last one, and bit 0 is the top bit of
    // the first data octet. Bits 1 and 6 give 40 + 02 = 42, and the one position after bit 6 makes
    // the count 01. With bit 0 alone out of nine, the second octet would be all zero, so it is
    // dropped: 07 80.
    const struct
    {
        std::vector<unsigned char> bits;
        const char* content;
    } cases[] = {{Bits({0}, 9), "07 80"},      {Bits({0, 8}, 9), "07 80 80"}, {Bits({}, 9), "00"},
                 {Bits({7}, 8), "00 01"},      {Bits({1, 6}, 16), "01 42"},   {Bits({15}, 16), "00 00 01"},
                 {Bits({0, 1, 2}, 3), "05 E0"}};
    for (const auto& c : cases)
        EXPECT_EQ(c.content, Hex(BitStringEncodeValue(int(c.bits.size()), c.bits.data())));
    // With a count of zero or less the pointer is not needed, and the result is a valid empty bit
    // string: a count octet with no data.
    EXPECT_EQ("00", Hex(BitStringEncodeValue(0, nullptr)));
    EXPECT_EQ("00", Hex(BitStringEncodeValue(-3, nullptr)));
}

TEST(COPY_SUITE(BitStringCodec), DecodeReadsUnusedAndMissingBitsAsZero)
{
    unsigned char bits[12];
    // A0 is 1010 0000. With three unused bits five remain, 1 0 1 0 0, and the positions asked for
    // beyond them are filled with 0.
    EXPECT_TRUE(BitStringDecodeValue(Bin("03 A0"), 8, bits));
    EXPECT_EQ(std::vector<unsigned char>({1, 0, 1, 0, 0, 0, 0, 0}),
              std::vector<unsigned char>(bits, bits + 8));
    // The three unused bits of FF read as 0, as do bits past the data.
    EXPECT_TRUE(BitStringDecodeValue(Bin("03 FF"), 12, bits));
    EXPECT_EQ(std::vector<unsigned char>({1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}),
              std::vector<unsigned char>(bits, bits + 12));
    EXPECT_TRUE(BitStringDecodeValue(Bin("00"), 4, bits));
    EXPECT_EQ(std::vector<unsigned char>({0, 0, 0, 0}), std::vector<unsigned char>(bits, bits + 4));
}

TEST(COPY_SUITE(BitStringCodec), DecodeRefusesContentWithoutCountOrWithCountAboveSeven)
{
    const char* refused[] = {"", "08 FF", "FF FF FF", "09"};
    for (const char* c : refused)
    {
        unsigned char bits[16];
        // The fill pattern proves that a refused decoding still clears the whole output, so a
        // caller that ignores the return value sees no set bits.
        std::fill(bits, bits + 16, 0x5A);
        EXPECT_FALSE(BitStringDecodeValue(Bin(c), 16, bits)) << c;
        EXPECT_EQ(std::vector<unsigned char>(16, 0), std::vector<unsigned char>(bits, bits + 16)) << c;
    }
    // An empty view over a buffer holding a plausible count byte is still empty content.
    unsigned char bits[8];
    EXPECT_FALSE(BitStringDecodeValue(Bin("00 FF").SubStr(2, 0), 8, bits));
}

TEST(COPY_SUITE(BitStringCodec), BytesAndSmallForms)
{
    EXPECT_EQ("06 40", Hex(BitStringEncodeBytes(6, Bin("40"))));
    EXPECT_EQ("00", Hex(BitStringEncodeBytes(0, CBinString())));
    // The first argument is the number of unused bits. Eight is out of range, and the refusal
    // shows as a result without even a count octet.
    EXPECT_EQ("", Hex(BitStringEncodeBytes(8, Bin("40"))));
    // BF is 1011 1111; clearing its three unused bits leaves 1011 1000, or B8. The default comes
    // back when there is not exactly one data octet, the identifier is wrong or the count is above
    // seven.
    EXPECT_EQ(0xB8, BitStringToChar(CDerString(Bin("03 02 03 BF")), 0x11));
    EXPECT_EQ(0x11, BitStringToChar(CDerString(Bin("03 03 03 BF 00")), 0x11));
    EXPECT_EQ(0x11, BitStringToChar(CDerString(Bin("04 02 03 BF")), 0x11));
    EXPECT_EQ(0x11, BitStringToChar(CDerString(Bin("03 02 09 BF")), 0x11));
    // The first data octet becomes the high byte. Six unused bits cut FF down to C0, which gives
    // BFC0.
    EXPECT_EQ(0xBFC0, BitStringToShort(CDerString(Bin("03 03 06 BF FF")), 1));
    EXPECT_EQ(1, BitStringToShort(CDerString(Bin("03 02 06 BF")), 1));
    EXPECT_EQ(1, BitStringToShort(CDerString(Bin("03 03 10 BF FF")), 1));
}

TEST(COPY_SUITE(TimeCodec), Texts)
{
    EXPECT_EQ("700101000000Z", Text(UTCTimeEncodeValue(0)));
    EXPECT_EQ("19700101000000Z", Text(GeneralizedTimeEncodeValue(0)));
    EXPECT_EQ("20261213214800Z", Text(GeneralizedTimeEncodeValue(1797198480)));
    EXPECT_EQ("261213214800Z", Text(UTCTimeEncodeValue(1797198480)));
    // The Zero forms are placeholders of the right length, not the encoding of time 0: their month
    // and day are 00.
    EXPECT_EQ("00000000000000Z", Text(GeneralizedTimeEncodeValueZero()));
    EXPECT_EQ("000000000000Z", Text(UTCTimeEncodeValueZero()));
    EXPECT_EQ("18 0F", Hex(GeneralizedTimeEncode(GeneralizedTimeEncodeValue(0)).SubStr(0, 2)));
    EXPECT_EQ("17 0D", Hex(UTCTimeEncode(UTCTimeEncodeValue(0)).SubStr(0, 2)));
    // The clock may tick during the call, so the text has to match the second read just before it
    // or the one read just after.
    const time_t before = std::time(nullptr);
    const CBinString now = GeneralizedTimeEncodeValueNow();
    const time_t after = std::time(nullptr);
    EXPECT_TRUE(now == GeneralizedTimeEncodeValue(before) || now == GeneralizedTimeEncodeValue(after));
    EXPECT_EQ(13u, UTCTimeEncodeValueNow().Length());
}

TEST(COPY_SUITE(OidCodec), StringToOid)
{
    // The first two arcs share one number, 40 * first + second, written in groups of seven bits:
    // 2.999 gives 1079 = 8 * 128 + 55, so 88 37. Under 0 and 1 the second arc must be below 40.
    // That first number may reach 4294967295, and later arcs may reach 18446744073709551614. One
    // trailing dot is tolerated.
    const struct
    {
        const char* text;
        const char* content; // nullptr: refused
    } cases[] = {{"1.2.840.113549", "2A 86 48 86 F7 0D"},
                 {"2.999", "88 37"},
                 {"1.2.", "2A"},
                 {"0.0", "00"},
                 {"1.39", "4F"},
                 {"2.4294967215", "8F FF FF FF 7F"},
                 {"1.2.18446744073709551614", "2A 81 FF FF FF FF FF FF FF FF 7E"},
                 {"1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20", // more arcs than the original table
                  "2A 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14"},
                 {"3.1", nullptr},
                 {"1.40", nullptr},
                 {"0.40", nullptr},
                 {"2.4294967216", nullptr},
                 {"1", nullptr},
                 {"1..2", nullptr},
                 {"1.-2", nullptr},
                 {"-1.2", nullptr},
                 {"", nullptr},
                 {".", nullptr},
                 {"1.2..", nullptr},
                 {"1.2x", nullptr},
                 {" 1.2", nullptr},
                 {"+1.2", nullptr},
                 {"1.2.18446744073709551615", nullptr},
                 {"1.2.99999999999999999999", nullptr}};
    for (const auto& c : cases)
    {
        // The EE must survive a refusal: the output is written only on success.
        CBinString out = Bin("EE");
        const bool ok = StringToOid(c.text, out);
        EXPECT_EQ(c.content != nullptr, ok) << c.text;
        EXPECT_EQ(c.content ? c.content : "EE", Hex(out)) << c.text;
    }
    CBinString out;
    EXPECT_FALSE(StringToOid(nullptr, out));
}

TEST(COPY_SUITE(OidCodec), OidToString)
{
    // A first number of 80 or more belongs to arc 2, so 50 reads as 2.0 and 4F as 1.39. Padding
    // groups of 80 are accepted and add nothing. A last octet with its top bit set, as in 2A 86,
    // promises more and is refused.
    const struct
    {
        const char* content;
        const char* text; // nullptr: refused
    } cases[] = {{"2A 86 48 86 F7 0D", "1.2.840.113549"},
                 {"88 37", "2.999"},
                 {"00", "0.0"},
                 {"4F", "1.39"},
                 {"50", "2.0"},
                 {"2A 80 80 01", "1.2.1"},
                 {"2A 81 FF FF FF FF FF FF FF FF 7E", "1.2.18446744073709551614"},
                 {"2A 86", nullptr},
                 {"", nullptr},
                 {"2A 82 80 80 80 80 80 80 80 80 00", nullptr}}; // above 64 bits
    for (const auto& c : cases)
    {
        CBinString out("x");
        const bool ok = OidToString(Bin(c.content), out);
        EXPECT_EQ(c.text != nullptr, ok) << c.content;
        EXPECT_EQ(c.text ? c.text : "x", Text(out)) << c.content;
    }
}

#ifdef DV_BINSTRING_TEVRA
TEST(COPY_SUITE(OidCodec), ThrowingWrappers)
{
    EXPECT_EQ("2A 86 48", Hex(StringToOid("1.2.840")));
    EXPECT_EQ("1.2.840", OidToString(Bin("2A 86 48")));
    // These overloads return the result itself and have no flag to report failure with, so they
    // throw.
    ExpectRefused([] { StringToOid("1.40"); }, "asn1_tevra::StringToOid() failed");
    ExpectRefused([] { OidToString(Bin("2A 86")); }, "asn1_tevra::OidToString() failed");
}
#endif

} // namespace
