// The DER decoder: matching by identifier octets, OPTIONAL and DEFAULT components, CHOICE, ANY,
// collections and their limits.
#include "Asn1Builders.h"
#include "TestSchemas.h"

#include <iostream>
#include <sstream>

namespace
{

using namespace asn1test;
namespace ts = testschema;

// Decodes hand-built DER into schema trees and checks which member received which value, what is
// marked as present and what makes a decoding fail. Most tests build a tree, run Decode on it and
// read the members, while local structures like this one register just the components a rule
// needs. The desktop copy reports some failures by throwing where the token library returns false
// or accepts the input, which kDesktop and ExpectRefused account for. Decoding writes into the
// tree it is given, so tests use a new one unless reuse is the point.
struct OneInteger : sequence
{
    integer value;
    OneInteger() { component(value, IMPLICIT); }
};

TEST(COPY_SUITE(Decoder), AbsentDefaultVersionLeavesTheTlvToTheSerialNumber)
{
    for (bool withVersion : {false, true})
    {
        ts::TBSCertificate tbs;
        const CBinString der = TbsDer(withVersion);
        ASSERT_TRUE(Decode(der, tbs)) << withVersion;
        // Without the [0] wrapper the first TLV is a plain INTEGER. It does not match version,
        // which is passed over, and the same TLV is then offered to serialNumber.
        EXPECT_EQ(withVersion ? "02" : "<unassigned>", ValueHex(tbs.version));
        EXPECT_EQ("01 23", ValueHex(tbs.serialNumber));
        EXPECT_EQ("Issuer",
                  Text(*tbs.issuer.rdnSequence.GetElement(0)->GetElement(0)->value.printableString.mValue));
        // The leading 00 is the count of unused bits, which stays part of a BIT STRING's value.
        EXPECT_EQ("00 AA BB", ValueHex(tbs.subjectPublicKeyInfo.subjectPublicKey));
        EXPECT_FALSE(tbs.extensions.mValue.IsAssigned());
        EXPECT_FALSE(tbs.version.mPresent); // DEFAULT components get no mark
        // Encoding the decoded tree reproduces the input in both cases, so an unassigned DEFAULT
        // component is left out again.
        EXPECT_EQ(Hex(der), EncodeHex(tbs));
    }
}

TEST(COPY_SUITE(Decoder), ChoiceTakesTheFirstMatchingAlternative)
{
    ts::Validity validity;
    // A stale mark on the alternative that will not be chosen. The desktop copy clears it while
    // decoding and the token library leaves it, as the last check shows.
    validity.notAfter.utcTime.mSelected = true;
    ASSERT_TRUE(
        Decode(T(0x30, Cat({T(0x17, CBinString("260101000000Z")), T(0x18, CBinString("20360101000000Z"))})),
               validity));
    EXPECT_EQ("20360101000000Z", Text(*validity.notAfter.generalTime.mValue));
    // The CHOICE itself also receives the value of the alternative taken, so the content can be
    // read without knowing which one that was.
    EXPECT_EQ("20360101000000Z", Text(*validity.notAfter.mValue));
    EXPECT_EQ("260101000000Z", Text(*validity.notBefore.mValue));
    EXPECT_FALSE(validity.notAfter.utcTime.mValue.IsAssigned());
    // Only the desktop copy marks the chosen alternative.
    EXPECT_EQ(kDesktop, validity.notAfter.generalTime.mSelected);
    EXPECT_EQ(kDesktop, validity.notBefore.utcTime.mSelected);
    EXPECT_EQ(!kDesktop, validity.notAfter.utcTime.mSelected);
}

TEST(COPY_SUITE(Decoder), ChoiceWithoutMatchFails)
{
    ts::Time time;
    EXPECT_FALSE(Decode(T(0x13, CBinString("x")), time));
    EXPECT_FALSE(time.mValue.IsAssigned());
}

TEST(COPY_SUITE(Decoder), CollectionBeyondThirtyTwoElementsFailsTheDecoding)
{
    ts::Extensions extensions;
    // Val() strips the outer [3] wrapper, leaving the SEQUENCE that Extensions expects.
    const CBinString list = CDerString(ExtensionsDer(33)).Val();
    ExpectRefused([&] { EXPECT_FALSE(Decode(list, extensions)); },
                  "asn1_tevra::_sequence_of<>::SetNumComponents() : Too many components");
    // None of the 33 elements is kept, not even the first 32.
    EXPECT_EQ(0u, extensions.GetNumComponents());

    ts::Extensions exactly;
    EXPECT_TRUE(Decode(CDerString(ExtensionsDer(32)).Val(), exactly));
    EXPECT_EQ(32u, exactly.GetNumComponents());
    // Each test extension holds its own index as an INTEGER inside extnValue, so 31 shows that the
    // last element arrived in its place.
    EXPECT_EQ(31, IntDecode(CDerString(*exactly.GetElement(31)->extnValue.mValue), -1));
}

TEST(COPY_SUITE(Decoder), OversizedCollectionInAnOptionalFieldIsNotSkipped)
{
    // [3] extensions is OPTIONAL: a collection that cannot be held must fail the certificate, not
    // leave it without extensions.
    ts::TBSCertificate tbs;
    ExpectRefused([&] { EXPECT_FALSE(Decode(TbsDer(true, ExtensionsDer(33)), tbs)); },
                  "asn1_tevra::_sequence_of<>::SetNumComponents() : Too many components");
    ts::TBSCertificate ok;
    EXPECT_TRUE(Decode(TbsDer(true, ExtensionsDer(3)), ok));
    EXPECT_EQ(3u, ok.extensions.GetNumComponents());
    EXPECT_EQ(kDesktop, ok.extensions.mPresent);
}

#ifdef DV_BINSTRING_TEVRA
TEST(COPY_SUITE(Decoder), DecodeDerWrapsTheException)
{
    ts::Extensions extensions;
    try
    {
        // The last argument selects tracing: 0 for none, 1 for a traced second attempt after a
        // failure, 2 for a trace of the first decoding.
        DecodeDer(CDerString(ExtensionsDer(33)).Val(), extensions, 0);
        ADD_FAILURE();
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("asn1_tevra::DecodeDer() : Decoding failed: "
                     "asn1_tevra::_sequence_of<>::SetNumComponents() : Too many components",
                     e.what());
    }
    OneInteger one;
    try
    {
        // A SET where a SEQUENCE is expected is a plain mismatch. No inner exception exists to
        // quote, so the message ends after "failed".
        DecodeDer(Bin("31 03 02 01 05"), one, 0);
        ADD_FAILURE();
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("asn1_tevra::DecodeDer() : Decoding failed", e.what());
    }
    EXPECT_NO_THROW(DecodeDer(Bin("30 03 02 01 05"), one, 0));
}

TEST(COPY_SUITE(Decoder), TraceIsIndentedAndOnlyOnRequest)
{
    // The first capture sits in its own block so that it has ended before the second one starts.
    OneInteger one;
    {
        LogCapture log;
        DecodeDer(Bin("30 03 02 01 05"), one, 0);
        EXPECT_EQ("", log.Text());
    }
    LogCapture log;
    DecodeDer(Bin("30 03 02 01 05"), one, 2);
    const std::string text = log.Text();
    EXPECT_NE(std::string::npos, text.find("SEQUENCE(1) SIZE(0..2147483647)\n")) << text;
    // The type name in the trace is the mangled one that GCC and Clang return from typeid, so this
    // check depends on the compiler and on the namespace name.
    EXPECT_NE(std::string::npos, text.find("\n   N10asn1_tevra7integerE INTEGER IMPLICIT : 05\n")) << text;
    EXPECT_NE(std::string::npos, text.find("\n+++\n")) << text;
}

TEST(COPY_SUITE(Decoder), ModeOneRetriesWithTrace)
{
    OneInteger one;
    LogCapture log;
    EXPECT_THROW(DecodeDer(Bin("30 03 04 01 05"), one, 1), std::runtime_error);
    const std::string text = log.Text();
    // Finding the heading at position 0 shows that the first attempt wrote nothing; only the
    // repeated decoding is traced.
    EXPECT_EQ(0u, text.find("Decoding failed.\nOutput of 2nd DER decoding:\n")) << text;
    EXPECT_NE(std::string::npos, text.find(" (-)")) << text;
    EXPECT_NE(std::string::npos, text.find("2nd decoding failed\n")) << text;
}
#endif

TEST(COPY_SUITE(Decoder), SizeBoundsOnlyInTheDesktopCopy)
{
    ts::TBSCertificate tbs;
    // The wrapper is intact but its list is empty, below the minimum of 1 that Extensions sets.
    // The token library decodes it, so the inner EXPECT_TRUE holds there.
    ExpectRefused([&] { EXPECT_TRUE(Decode(TbsDer(true, T(0xA3, T(0x30, CBinString()))), tbs)); },
                  "DerDecoder::ConstructedMatch() : Number of items in sequence or set < minimum size");
    ts::SecurityConditions three;
    three.SetSize(0, 3);
    ExpectRefused(
        [&] {
            EXPECT_TRUE(Decode(T(0x30, Cat({T(4, Bin("01")), T(4, Bin("02")), T(4, Bin("03"))})), three));
        },
        "DerDecoder::ConstructedMatch() : Number of items in sequence or set > maximum size");
}

TEST(COPY_SUITE(Decoder), TrailingDataAndExtraTlvsAreIgnored)
{
    OneInteger one;
    ASSERT_TRUE(Decode(Bin("30 03 02 01 05 FF"), one));
    EXPECT_EQ("05", ValueHex(one.value));
    // The value of a structure is its complete content, including the TLVs of its components.
    EXPECT_EQ("02 01 05", ValueHex(one));
    OneInteger two;
    // A second INTEGER that no component claims is ignored by default. Setting mTakesAllContent,
    // as in the next test, turns such leftovers into a failure.
    ASSERT_TRUE(Decode(Bin("30 06 02 01 05 02 01 06"), two));
    EXPECT_EQ("05", ValueHex(two.value));
}

TEST(COPY_SUITE(Decoder), StructureThatTakesAllContentRefusesWhatNoComponentTook)
{
    struct Optionals : sequence
    {
        integer first;
        octet_string second;
        Optionals()
        {
            component(first, IMPLICIT).SetTag(0, IMPLICIT).SetOptional();
            component(second, IMPLICIT).SetTag(1, IMPLICIT).SetOptional();
            // Since both components are optional, without this flag a sequence holding just an
            // unknown tag would decode with nothing assigned. With it, 30 03 82 01 05 fails
            // because [2] is left over.
            mTakesAllContent = true;
        }
    };
    const struct
    {
        const char* der;
        bool decodes;
    } cases[] = {
        {"30 00", true},
        {"30 06 80 01 05 81 01 AA", true},
        {"30 03 81 01 AA", true},
        {"30 03 82 01 05", false},          // no component for [2]
        {"30 06 81 01 AA 80 01 05", false}, // out of order: [0] is left over
        {"30 04 A0 02 05 00", false},       // [0] constructed: the INTEGER does not match it
    };
    for (const auto& c : cases)
    {
        Optionals tree;
        EXPECT_EQ(c.decodes, Decode(Bin(c.der), tree)) << c.der;
        // A copy keeps the rule.
        Optionals copy(tree);
        EXPECT_EQ(c.decodes, Decode(Bin(c.der), copy)) << c.der;
    }
}

TEST(COPY_SUITE(Decoder), DamagedInputDoesNotMatch)
{
    const char* inputs[] = {
        "",
        "30",
        "30 05 02 01 05",       // outer content cut short
        "30 03 02 05 05",       // inner content cut short
        "30 80 02 01 05 00 00", // indefinite length
        "30 83 00 00 03 02 01 05",
        "31 03 02 01 05", // SET where a SEQUENCE is expected
        "30 03 04 01 05",
        "30 00", // mandatory component missing
    };
    for (const char* in : inputs)
    {
        // A new tree for every input keeps an earlier result from hiding a failure.
        OneInteger one;
        EXPECT_FALSE(Decode(Bin(in), one)) << in;
    }
}

TEST(COPY_SUITE(Decoder), SetComponentsMatchInRegistrationOrder)
{
    struct Pair : set
    {
        integer a;
        boolean b;
        Pair()
        {
            component(a, IMPLICIT);
            component(b, IMPLICIT);
        }
    };
    Pair inOrder;
    EXPECT_TRUE(Decode(Bin("31 06 02 01 05 01 01 FF"), inOrder));
    Pair swapped;
    // Components of a SET are not searched for: the BOOLEAN comes first, does not match a, and the
    // decoding fails although both parts are there.
    EXPECT_FALSE(Decode(Bin("31 06 01 01 FF 02 01 05"), swapped));
}

TEST(COPY_SUITE(Decoder), AnyKeepsTlvInDesktopAndContentInTokenLibrary)
{
    struct Holder : sequence
    {
        any plain;
        any tagged;
        any last;
        Holder()
        {
            component(plain, IMPLICIT);
            component(tagged, IMPLICIT).SetTag(0, EXPLICIT).SetOptional();
            component(last, IMPLICIT).SetOptional();
        }
    } holder;
    // The content is an object identifier followed by a [0] wrapper around the INTEGER 7. These
    // two fill plain and tagged, so nothing remains for last.
    ASSERT_TRUE(Decode(Bin("30 0A 06 03 2A 86 48 A0 03 02 01 07"), holder));
    EXPECT_EQ(kDesktop ? "06 03 2A 86 48" : "2A 86 48", ValueHex(holder.plain));
    EXPECT_EQ(kDesktop ? "A0 03 02 01 07" : "02 01 07", ValueHex(holder.tagged));
    // Exhausted TLVs: the desktop ANY matches with an assigned empty value, the token library's
    // becomes unassigned.
    EXPECT_EQ(kDesktop ? "" : "<unassigned>", ValueHex(holder.last));
    EXPECT_EQ(kDesktop, holder.last.mPresent);
}

TEST(COPY_SUITE(Decoder), ExplicitAnyChecksTheOuterTagInTheDesktopCopy)
{
    struct Holder : sequence
    {
        any tagged;
        Holder() { component(tagged, IMPLICIT).SetTag(1, EXPLICIT); }
    } holder;
    // The schema expects [1] but the data carries [0]. The desktop copy refuses it, while the
    // token library's any accepts the wrapper without comparing its tag.
    EXPECT_EQ(!kDesktop, Decode(Bin("30 05 A0 03 02 01 07"), holder));
}

TEST(COPY_SUITE(Decoder), BitArrayIsFilledFromTheValue)
{
    struct Flags : sequence
    {
        bit_string flags;
        Flags()
        {
            component(flags, IMPLICIT);
            // The number of bits has to be set before AllocateBits, which is given no size of its
            // own.
            flags.mNumBits = 3;
            flags.AllocateBits();
        }
    };
    Flags ok;
    // A0 with five unused bits leaves 1 0 1, the three bits checked below.
    ASSERT_TRUE(Decode(Bin("30 04 03 02 05 A0"), ok));
    EXPECT_TRUE(ok.flags.IsBitSet(0));
    EXPECT_TRUE(ok.flags.IsBitClear(1));
    EXPECT_TRUE(ok.flags.IsBitSet(2));
    Flags empty;
    // 03 00 is a BIT STRING without its count octet. The value itself has a valid header, so it is
    // the filling of the bit array that makes this fail.
    EXPECT_FALSE(Decode(Bin("30 02 03 00"), empty));
    Flags badCount;
    EXPECT_FALSE(Decode(Bin("30 04 03 02 08 A0"), badCount));
}

TEST(COPY_SUITE(Decoder), OptionalMarksAndTreeReuse)
{
    ts::Extension extension;
    ASSERT_TRUE(Decode(T(0x30, Cat({Oid("2.5.29.19"), Bin("01 01 FF"), T(0x04, Bin("30 00"))})), extension));
    EXPECT_EQ("FF", ValueHex(extension.critical));
    EXPECT_FALSE(extension.critical.mPresent); // DEFAULT
    // A second decoding replaces what matches and leaves the rest.
    ASSERT_TRUE(Decode(T(0x30, Cat({Oid("2.5.29.15"), T(0x04, Bin("03 02 05 A0"))})), extension));
    EXPECT_EQ("55 1D 0F", ValueHex(extension.extnID));
    // The second extension has no critical field, so the FF is left over from the first. Code that
    // reuses a tree must expect such old values in absent components.
    EXPECT_EQ("FF", ValueHex(extension.critical));
    EXPECT_EQ("03 02 05 A0", ValueHex(extension.extnValue));

    // Elements of a collection start fresh in every decoding.
    ts::Extensions extensions;
    ASSERT_TRUE(Decode(T(0x30, T(0x30, Cat({Oid("2.5.29.19"), Bin("01 01 FF"), T(0x04, Bin("30 00"))}))),
                       extensions));
    EXPECT_EQ("FF", ValueHex(extensions.GetElement(0)->critical));
    ASSERT_TRUE(Decode(T(0x30, ExtensionDer(1)), extensions));
    EXPECT_EQ("<unassigned>", ValueHex(extensions.GetElement(0)->critical));

    ts::TBSCertificate tbs;
    // The certificate decoded next has no extensions. The desktop copy resets the mark of an
    // absent optional component; the token library leaves it as it was.
    tbs.extensions.mPresent = true;
    ASSERT_TRUE(Decode(TbsDer(true), tbs));
    EXPECT_EQ(!kDesktop, tbs.extensions.mPresent);
}

TEST(COPY_SUITE(Decoder), TaggedChoiceAndImplicitCollections)
{
    ts::SecurityCondition condition;
    // A2 selects orConditions with eleven octets of content: an A1 element holding the octet
    // strings 01 and 02, then the plain octet string 03. Each level picks its alternative by the
    // identifier alone.
    ASSERT_TRUE(Decode(Bin("A2 0B A1 06 04 01 01 04 01 02 04 01 03"), condition));
    ASSERT_EQ(2u, condition.orConditions.GetNumComponents());
    const ts::SecurityCondition& first = *condition.orConditions.GetElement(0);
    ASSERT_EQ(2u, first.andConditions.GetNumComponents());
    EXPECT_EQ("02", ValueHex(first.andConditions.GetElement(1)->authId));
    EXPECT_EQ("03", ValueHex(condition.orConditions.GetElement(1)->authId));
    EXPECT_EQ(0u, condition.andConditions.GetNumComponents());

    ts::SecurityCondition single;
    ASSERT_TRUE(Decode(Bin("04 01 05"), single));
    EXPECT_EQ("05", ValueHex(single.authId));
    EXPECT_EQ("05", ValueHex(single));
}

// Wraps a condition in the given number of [1] collections. Each level also gets a plain element,
// because a single one would be below the minimum of 2 and the desktop copy would refuse the input
// for that. A level adds at most seven octets, so even 5000 levels stay under 65536 and the two
// length octets the readers accept. Failures at such depths therefore come from the nesting.
CBinString NestedCondition(int depth)
{
    CBinString der = Bin("04 01 01");
    for (int i = 0; i < depth; ++i)
        der = T(0xA1, Cat({Bin("04 01 02"), der}));
    return der;
}

TEST(COPY_SUITE(Decoder), DeepNestingFailsInsteadOfExhaustingTheStack)
{
    ts::SecurityCondition shallow;
    EXPECT_TRUE(Decode(NestedCondition(20), shallow));
    // 60 is just past what is supported in practice, and 5000 would use up the stack if the
    // decoder kept descending.
    for (int depth : {60, 5000})
    {
        ts::SecurityCondition deep;
        if (kDesktop)
        {
            EXPECT_THROW(Decode(NestedCondition(depth), deep), std::runtime_error) << depth;
        }
        else
        {
            EXPECT_FALSE(Decode(NestedCondition(depth), deep)) << depth;
        }
    }
}

} // namespace
