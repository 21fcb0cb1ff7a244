// TLVs, TLV runs and slice paths.
#include "Asn1TestSupport.h"

namespace
{

using namespace asn1test;

// Checks how single TLVs are built and read, how a run of TLVs is walked and how path strings pick
// a part out of nested ones. CDerString covers one TLV, CDerIterator covers a run and hands out
// its members, and Slice applies a path to that run step by step. This helper supplies content of
// a chosen length whose octets count up and wrap after 255, so lost or shifted octets show in a
// comparison. Damaged input is expected to give empty or shortened results here, not exceptions.
CBinString Filled(size_t n)
{
    CBinString s;
    unsigned char* p = s.SetLength(n);
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(i);
    return s;
}

TEST(COPY_SUITE(DerString), HeaderTakesTheShortestLengthForm)
{
    const struct
    {
        size_t content;
        const char* header;
    } cases[] = {{0, "04 00"},      {1, "04 01"},         {127, "04 7F"},        {128, "04 81 80"},
                 {255, "04 81 FF"}, {256, "04 82 01 00"}, {65535, "04 82 FF FF"}};
    for (const auto& c : cases)
    {
        const CDerString der(0x04, Filled(c.content));
        // Identifier and length take two octets up to 127, three up to 255 with the 81 prefix, and
        // four above that with 82.
        const size_t headerLen = (c.content < 128) ? 2 : (c.content < 256 ? 3 : 4);
        EXPECT_EQ(c.header, Hex(der.SubStr(0, headerLen))) << c.content;
        EXPECT_EQ(c.content + headerLen, der.Length());
        EXPECT_EQ(c.content, der.Len());
        EXPECT_TRUE(der.Val() == Filled(c.content));
        EXPECT_TRUE(der.IsValComplete());
        EXPECT_TRUE(der.IsValConsistent());
    }
}

TEST(COPY_SUITE(DerString), ContentBeyondTwoLengthOctetsIsNeverAConsistentTlv)
{
    // Readers accept at most two length octets: longer content is written with a form none of them
    // takes, never dropped, so that the failure shows in every TLV built around it.
    const struct
    {
        // The lengths show how an oversized part spreads outwards: 65536 octets of content get a
        // five-octet header, so the SEQUENCE around them holds 65541, or 01 00 05. Content of
        // 65532 still fits, but its four-octet header brings the SEQUENCE to 65536. The limit
        // therefore applies to the content of each level, headers of inner TLVs included.
        const char* name;
        CDerString der;
        const char* header;
    } cases[] = {
        {"one octet over", CDerString(0x04, Filled(65536)), "04 83 01 00 00"},
        {"a 70,000-byte label", CDerString(0x0C, Filled(70000)), "0C 83 01 11 70"},
        {"a SEQUENCE around it", CDerString(0x30, CDerString(0x04, Filled(65536))), "30 83 01 00 05"},
        {"the part that fits, its SEQUENCE not", CDerString(0x30, CDerString(0x04, Filled(65532))),
         "30 83 01 00 00"},
        {"three levels down",
         CDerString(0x30, CDerString(0xA1, CDerString(0x0C, Filled(65535)) + Bin("01 00"))),
         "30 83 01 00 0A"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.header, Hex(c.der.SubStr(0, 5))) << c.name;
        EXPECT_FALSE(c.der.IsValConsistent()) << c.name;
        // The header is refused as a whole, so the length reads as 0 and not as a shortened value.
        EXPECT_EQ(0u, c.der.DerLen()) << c.name;
        EXPECT_EQ(0u, c.der.Len()) << c.name;
        EXPECT_EQ(0u, c.der.Val().Length()) << c.name;
    }
    // The largest content still has its two-octet form, and so has a SEQUENCE that holds it exactly.
    EXPECT_TRUE(CDerString(0x30, CDerString(0x04, Filled(65531))).IsValConsistent());
}

TEST(COPY_SUITE(DerString), WideIdentifiersOnlyInTheTokenLibrary)
{
    const CDerString der(0x9F1F, Bin("AA"));
    // The desktop copy keeps the lowest octet of the identifier, 1F out of 9F1F; the token library
    // writes every octet of it.
    EXPECT_EQ(kDesktop ? "1F 01 AA" : "9F 1F 01 AA", Hex(der));
    EXPECT_EQ(kDesktop ? "20 01 AA" : "BF 81 20 01 AA", Hex(CDerString(0xBF8120, Bin("AA"))));
}

TEST(COPY_SUITE(DerString), TagOverrideKeepsTheConstructedBit)
{
    // The new identifier combines three parts: the class masked with C0, the old constructed bit
    // 20 and the number masked with 1F. For 30 with 80 and 3 this is 80 + 20 + 03 = A3. FF for
    // both arguments on a primitive 04 gives C0 + 1F = DF, so they cannot set the constructed bit.
    const struct
    {
        const char* in;
        unsigned char cls, number;
        const char* out;
    } cases[] = {{"30 00", 0x80, 3, "A3 00"},
                 {"02 01 05", 0x80, 3, "83 01 05"},
                 {"A0 00", 0x00, 16, "30 00"},
                 {"04 00", 0xFF, 0xFF, "DF 00"}};
    for (const auto& c : cases)
    {
        CDerString der(Bin(c.in));
        der.TagOverride(c.cls, c.number);
        EXPECT_EQ(c.out, Hex(der)) << c.in;
    }
}

TEST(COPY_SUITE(DerString), TagOverrideLeavesSharersAlone)
{
    const CBinString original = Bin("30 03 02 01 05");
    // der is built from original and may share its buffer, so TagOverride has to change a private
    // copy.
    CDerString der(original);
    der.TagOverride(0x80, 1);
    EXPECT_EQ("A1 03 02 01 05", Hex(der));
    EXPECT_EQ("30 03 02 01 05", Hex(original));
}

TEST(COPY_SUITE(DerString), RejectedAndDamagedHeaders)
{
    // len and derLen report what the header declares, while val is cut to what is there: 04 05 AA
    // BB declares 5 and 7 but yields two octets. Code that relies on a full value has to ask
    // IsValComplete first. A header that cannot be read gives zeros throughout.
    const struct
    {
        const char* der;
        size_t len;
        const char* val;
        size_t derLen;
    } cases[] = {
        {"30 80 02 01 05 00 00", 0, "", 0}, // indefinite
        {"04 83 01 00 00 AA", 0, "", 0},    // three length octets
        {"04 81", 0, "", 0},                // length octets run past the end
        {"04", 0, "", 0},
        {"", 0, "", 0},
        {"04 05 AA BB", 5, "AA BB", 7},       // truncated content
        {"04 81 02 AA BB CC", 2, "AA BB", 5}, // long form where the short fits: still read
        {"02 01 05 FF", 1, "05", 3},          // bytes behind the TLV are carried along
        {"1F 05 01 AA", 5, "01 AA", 7},       // high-tag-number form is one octet here
    };
    for (const auto& c : cases)
    {
        const CDerString der(Bin(c.der));
        EXPECT_EQ(c.len, der.Len()) << c.der;
        EXPECT_EQ(c.val, Hex(der.Val())) << c.der;
        EXPECT_EQ(c.derLen, der.DerLen()) << c.der;
    }
    EXPECT_FALSE(CDerString(Bin("04 05 AA BB")).IsValComplete());
    // Here the value is complete, but the buffer is longer than the TLV, which is enough to make
    // it inconsistent.
    EXPECT_FALSE(CDerString(Bin("02 01 05 FF")).IsValConsistent());
    EXPECT_EQ(0, CDerString().RawTag());
}

TEST(COPY_SUITE(DerString), ClassHelpers)
{
    EXPECT_TRUE(CDerString(Bin("80 00")).IsContextSpecific());
    EXPECT_TRUE(CDerString(Bin("A3 00")).IsContextSpecific());
    EXPECT_FALSE(CDerString(Bin("C0 00")).IsContextSpecific());
    EXPECT_FALSE(CDerString(Bin("30 00")).IsContextSpecific());
    // Tag() drops the class and the constructed bit, so 30 becomes 10; RawTag() returns the octet
    // unchanged.
    EXPECT_EQ(0x10, CDerString(Bin("30 00")).Tag());
    EXPECT_EQ(0x30, CDerString(Bin("30 00")).RawTag());
}

TEST(COPY_SUITE(DerIterator), WalkStopsAtZeroIdentifierAndDamagedHeader)
{
    const struct
    {
        // An identifier of 00 ends the walk even if valid TLVs follow, and so does a header that
        // cannot be read. Truncated content does not: the last TLV is counted and returned with
        // the octets that exist.
        const char* run;
        size_t count;
        const char* ders; // GetDer(0..count-1), joined by " | "
    } cases[] = {
        {"02 01 05 00 00 04 01 FF", 1, "02 01 05"},
        {"02 01 05 04 05 AA", 2, "02 01 05 | 04 05 AA"},
        {"02 01 05 04 80 00 00", 1, "02 01 05"},
        {"02 01 05 04", 1, "02 01 05"},
        {"", 0, ""},
        {"05 00 05 00 05 00", 3, "05 00 | 05 00 | 05 00"},
    };
    for (const auto& c : cases)
    {
        const CDerIterator it(Bin(c.run));
        EXPECT_EQ(c.count, it.NumDers()) << c.run;
        std::string joined;
        for (size_t i = 0; i < c.count; ++i)
            joined += (i ? " | " : "") + Hex(it.GetDer(i));
        EXPECT_EQ(c.ders, joined) << c.run;
        // The index just past the last TLV gives an empty string, so a loop may also stop on an
        // empty result.
        EXPECT_EQ(0u, it.GetDer(c.count).Length()) << c.run;
    }
}

TEST(COPY_SUITE(DerIterator), GetNextDerAdvancesAndStops)
{
    const CDerIterator it(Bin("02 01 05 30 00 04 05 AA"));
    size_t pos = 0;
    EXPECT_EQ("02 01 05", Hex(it.GetNextDer(pos)));
    EXPECT_EQ(3u, pos);
    EXPECT_EQ("30 00", Hex(it.GetNextDer(pos)));
    EXPECT_EQ("04 05 AA", Hex(it.GetNextDer(pos)));
    // The last TLV declares five octets and has one. The position stops at the end of the buffer,
    // 8, instead of moving on to 12.
    EXPECT_EQ(8u, pos);
    EXPECT_EQ(0u, it.GetNextDer(pos).Length());
    EXPECT_EQ(8u, pos);
    // A position beyond the buffer is treated like the end.
    pos = 100;
    EXPECT_EQ(0u, it.GetNextDer(pos).Length());
}

// A PKCS#15-like private key entry: SEQUENCE { common SEQUENCE { label, flags }, class SEQUENCE {
// iD, usage, accessFlags, keyReference }, [0] { subject }, [1] { SEQUENCE { path } } }.
const char* const kEntry = "30 2A"
                           " 30 06 0C 01 4B 03 01 00"
                           " 30 0E 04 01 45 03 02 06 40 03 02 03 B8 02 01 07"
                           " A0 04 30 02 05 00"
                           " A1 0A 30 08 30 06 04 04 3F 00 50 15";

TEST(COPY_SUITE(Slice), PathsOverNestedDer)
{
    const struct
    {
        // A step is "!" for mandatory or "?" for optional plus a type code, and "{" enters the
        // content of the current TLV; a digit after it picks a TLV counted from 0. The first path
        // enters the outer SEQUENCE, passes the label part, enters the next SEQUENCE and passes 04
        // and 03. BOO is absent and skipped, the second BIT matches, and INT ends on 02 01 07. The
        // result is the TLV matched last.
        const char* path;
        bool ok;
        const char* result;
    } cases[] = {
        {"!SEQ{!SEQ!SEQ{!OCT!BIT?BOO?BIT?INT", true, "02 01 07"},
        {"!SEQ{!SEQ!SEQ{!OCT!BIT?BOO?BIT", true, "03 02 03 B8"},
        {"!SEQ{!SEQ{!UT8", true, "0C 01 4B"},
        {"!SEQ{!SEQ!SEQ?CC0!CC1{!SEQ{!SEQ{!OCT", true, "04 04 3F 00 50 15"},
        {"!SEQ{!SEQ!SEQ!CC1", false, ""}, // mandatory [1] faces the [0]
        {"!SEQ{!SEQ!SEQ?CC2!CC0", true, "A0 04 30 02 05 00"},
        {"!SEQ{!SEQ!SEQ{!OCT?INT", false, ""}, // optional last step of its run that misses
        {"!SEQ{!SEQ!SEQ{!OCT!BIT!BIT!INT!INT", false, ""},
        {"!SEQ{?CC5!SEQ", true, "30 06 0C 01 4B 03 01 00"},
        {"!ANY{!ANY!ANY{!ANY!ANY!ANY!ANY", true, "02 01 07"},
        {"{2", true, "A0 04 30 02 05 00"},
        {"{3{0{0{", true, "04 04 3F 00 50 15"},
        {"{9", true, ""}, // no TLV 9: empty, still a success
        {"!SET", false, ""},
        {"!SEQ{!SEQ!SEQ{!OCT!UNI", false, ""}, // codes without an identifier never match
        {"!SEQ{!SEQ!SEQ{!OCT!CP10", false, ""},
        {"", true, nullptr},
    };
    const CDerIterator entry(Bin(kEntry));
    for (const auto& c : cases)
    {
        // Starting from the opposite of the expected answer catches a Slice that leaves the flag
        // untouched.
        bool ok = !c.ok;
        const CBinString result = entry.Slice(c.path, ok);
        EXPECT_EQ(c.ok, ok) << c.path;
        // A null result in the table stands for the whole entry: an empty path selects the run as
        // it is.
        EXPECT_EQ(c.result ? c.result : Hex(Bin(kEntry)), Hex(result)) << c.path;
        EXPECT_EQ(c.result ? c.result : Hex(Bin(kEntry)), Hex(entry.Slice(CBinString(c.path)))) << c.path;
    }
}

TEST(COPY_SUITE(Slice), SelectorsAndOptionalRuns)
{
    const CDerIterator seq(Bin("30 03 02 01 05"));
    // A "{" with no step after it returns all the content, while "{0" returns its first TLV. They
    // agree here because the content is a single TLV.
    EXPECT_EQ("02 01 05", Hex(seq.Slice("{")));
    EXPECT_EQ("02 01 05", Hex(seq.Slice("{0")));
    bool ok = false;
    // A number past the last TLV gives an empty result with ok still true, so callers that use
    // numbers have to test the length as well.
    EXPECT_EQ("", Hex(seq.Slice("{1", ok)));
    EXPECT_TRUE(ok);

    const CDerIterator set(Bin("31 00"));
    EXPECT_EQ("", Hex(set.Slice("!SEQ", ok)));
    EXPECT_FALSE(ok);
    // A missed optional step does not move on, so "!SET" is tried on the same TLV that "?SEQ"
    // passed over.
    EXPECT_EQ("31 00", Hex(set.Slice("?SEQ!SET", ok)));
    EXPECT_TRUE(ok);
}

TEST(COPY_SUITE(Slice), SliceValueTakesTheContent)
{
    const CDerIterator entry(Bin(kEntry));
    bool ok = false;
    // Follows the same path as Slice and then drops the header, turning 0C 01 4B into 4B.
    EXPECT_EQ("4B", Hex(entry.SliceValue("!SEQ{!SEQ{!UT8", ok)));
    EXPECT_TRUE(ok);
    EXPECT_EQ("07", Hex(entry.SliceValue(CBinString("!SEQ{!SEQ!SEQ{!OCT!BIT?BOO?BIT?INT"))));
    EXPECT_EQ("", Hex(entry.SliceValue("!OCT", ok)));
    EXPECT_FALSE(ok);
}

TEST(COPY_SUITE(Slice), TaggedCodes)
{
    // One TLV of each tagged code, then "!ANY" to show the run moved on.
    const struct
    {
        // The first letter sets the class bits, 40 for A, 80 for C and C0 for P. The second adds
        // 20 when it is C and nothing when it is P, and the digit is the tag number: CC3 is 80 +
        // 20 + 3 = A3.
        const char* code;
        const char* tlv;
    } cases[] = {{"AP3", "43 00"}, {"AC3", "63 00"}, {"CP3", "83 00"},
                 {"CC3", "A3 00"}, {"PP3", "C3 00"}, {"PC3", "E3 00"}};
    for (const auto& c : cases)
    {
        const CDerIterator run(Bin(c.tlv) + Bin("05 00"));
        bool ok = false;
        EXPECT_EQ("05 00", Hex(run.Slice((std::string("!") + c.code + "!ANY").c_str(), ok))) << c.code;
        EXPECT_TRUE(ok);
        // All six identifiers carry the number 3, so a code that ignored the class or the
        // constructed bit would match a neighbour's TLV and be caught here.
        for (const auto& other : cases)
            if (&other != &c)
            {
                run.Slice((std::string("!") + other.code).c_str(), ok);
                EXPECT_FALSE(ok) << c.code << " " << other.code;
            }
    }
}

} // namespace
