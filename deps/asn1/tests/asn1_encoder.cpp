// The DER encoder: what is written, what is left out, CHOICE selection and failures.
#include "Asn1Builders.h"
#include "TestSchemas.h"

#include <iostream>
#include <sstream>

namespace
{

using namespace asn1test;
namespace ts = testschema;

TEST(COPY_SUITE(Encoder), AlgorithmIdentifierParameters)
{
    // An unassigned parameters ANY is left out without an error: the OID element takes 2 + 3
    // bytes, which gives the SEQUENCE length 05.
    ts::AlgorithmIdentifier algorithm;
    algorithm.algorithm.mValue = Bin("2A 86 48");
    EXPECT_EQ("30 05 06 03 2A 86 48", EncodeHex(algorithm));
    // The desktop copy writes the stored TLV unchanged; the token library writes the content under
    // the ANY's own identifier, which is 00 when untagged.
    algorithm.parameters.mValue = Bin("05 00");
    // The lengths differ by one extra header: 5 + 2 = 7 when the stored bytes already are the
    // element, 5 + 2 + 2 = 9 when 00 02 is put in front of them.
    EXPECT_EQ(kDesktop ? "30 07 06 03 2A 86 48 05 00" : "30 09 06 03 2A 86 48 00 02 05 00",
              EncodeHex(algorithm));
}

TEST(COPY_SUITE(Encoder), DefaultVersionIsWrittenOnlyWithAValue)
{
    ts::TBSCertificate tbs;
    // TbsDer(false) carries no version, so the round trip shows that decoding such input does not
    // make the encoder write the default afterwards.
    ASSERT_TRUE(Decode(TbsDer(false), tbs));
    EXPECT_EQ(Hex(TbsDer(false)), EncodeHex(tbs));
    tbs.version.mValue = Bin("02");
    const std::string encoded = EncodeHex(tbs);
    EXPECT_EQ(Hex(TbsDer(true)), encoded);
    // A0 03 is the EXPLICIT [0] wrapper around the INTEGER 02 01 02. The serial number 02 02 01 23
    // has to follow at once, which pins the position of the version as well as its tag.
    EXPECT_NE(std::string::npos, encoded.find("A0 03 02 01 02 02 02 01 23"));
}

TEST(COPY_SUITE(Encoder), ChoiceWritesItsOneWritableAlternative)
{
    ts::Time time;
    time.generalTime.mValue = CBinString("20360101000000Z");
    EXPECT_EQ("18 0F 32 30 33 36 30 31 30 31 30 30 30 30 30 30 5A", EncodeHex(time));
    // With two assigned alternatives and no mark the choice is ambiguous, and the encoder fails
    // instead of taking the first one.
    time.utcTime.mValue = CBinString("360101000000Z");
    EXPECT_EQ("<failed>", EncodeHex(time));
    // A marked alternative wins over the ambiguity in the desktop copy only.
    time.utcTime.mSelected = true;
    EXPECT_EQ(kDesktop ? "17 0D 33 36 30 31 30 31 30 30 30 30 30 30 5A" : "<failed>", EncodeHex(time));
    // No assigned alternative is a failure too, not an empty encoding.
    ts::Time empty;
    EXPECT_EQ("<failed>", EncodeHex(empty));
}

TEST(COPY_SUITE(Encoder), MarkedNullAlternative)
{
    // A NULL has no content, so it can be chosen in two ways: by the mark alone or by assigning an
    // empty value. The mark is tried first, because the later assignment would hide its effect.
    struct Params : choice
    {
        null absent;
        object_identifier named;
        Params()
        {
            component(absent, IMPLICIT);
            component(named, IMPLICIT);
        }
    } params;
    params.absent.mSelected = true;
    EXPECT_EQ(kDesktop ? "05 00" : "<failed>", EncodeHex(params));
    EXPECT_FALSE(params.absent.mValue.IsAssigned()); // the stand-in value is not left behind
    // An assigned empty string differs from an unassigned value: it makes the NULL writable in
    // both copies.
    params.absent.mValue = CBinString();
    EXPECT_EQ("05 00", EncodeHex(params));
}

// Shared by several tests below. The order of the component calls in the constructor is the order
// in which the parts are written, so moving one changes the expected bytes.
struct WithOptionalParts : sequence
{
    struct Inner : sequence
    {
        integer mandatory;
        integer optional;
        Inner()
        {
            component(mandatory, IMPLICIT);
            component(optional, IMPLICIT).SetOptional();
        }
    };
    // The type is used twice, once under its own SEQUENCE tag and once under EXPLICIT [0], so that
    // differences in the output come from the tagging alone.
    struct AllOptional : sequence
    {
        integer a;
        octet_string b;
        AllOptional()
        {
            component(a, IMPLICIT).SetOptional();
            component(b, IMPLICIT).SetOptional();
        }
    };
    integer first;
    Inner inner;
    AllOptional untagged;
    AllOptional tagged;
    ts::RelativeDistinguishedName names;
    WithOptionalParts()
    {
        component(first, IMPLICIT);
        component(inner, IMPLICIT).SetOptional();
        component(untagged, IMPLICIT).SetOptional();
        component(tagged, IMPLICIT).SetTag(0, EXPLICIT).SetOptional();
        component(names, IMPLICIT).SetTag(1, IMPLICIT).SetOptional();
    }
};

TEST(COPY_SUITE(Encoder), OptionalCompositesWithoutContentAreLeftOut)
{
    WithOptionalParts s;
    s.first.mValue = Bin("01");
    // inner misses its mandatory INTEGER, the others hold nothing: all left out.
    EXPECT_EQ("30 03 02 01 01", EncodeHex(s));
    // A value in the optional half does not rescue inner: without its mandatory INTEGER the whole
    // part is dropped, the 07 with it, and the encoding still succeeds.
    s.inner.optional.mValue = Bin("07");
    EXPECT_EQ("30 03 02 01 01", EncodeHex(s));
    // Now inner is complete: two INTEGERs of 3 bytes give 30 06, and 3 + 2 + 6 = 11 gives the
    // outer length 0B.
    s.inner.mandatory.mValue = Bin("05");
    EXPECT_EQ("30 0B 02 01 01 30 06 02 01 05 02 01 07", EncodeHex(s));
}

TEST(COPY_SUITE(Encoder), PresentMarkWritesAnEmptyExplicitComposite)
{
    WithOptionalParts s;
    s.first.mValue = Bin("01");
    // Both parts get the same mark, but only the one under A0 shows up, as an empty SEQUENCE
    // inside its wrapper: 3 + 4 = 7 bytes of content.
    s.untagged.mPresent = true;
    s.tagged.mPresent = true;
    // Under one tag an empty OPTIONAL composite goes; under an EXPLICIT tag the mark keeps it.
    EXPECT_EQ(kDesktop ? "30 07 02 01 01 A0 02 30 00" : "30 03 02 01 01", EncodeHex(s));
    // An empty but assigned OCTET STRING counts as content and is written as 04 00. That is enough
    // for the token library to keep the composite, and both copies agree: 04 00 in 30 02 in A0 04.
    s.tagged.b.mValue = CBinString();
    EXPECT_EQ("30 09 02 01 01 A0 04 30 02 04 00", EncodeHex(s));
}

TEST(COPY_SUITE(Encoder), EmptyCollections)
{
    // OPTIONAL SET OF without elements: left out in both copies.
    WithOptionalParts s;
    s.first.mValue = Bin("01");
    // The mark that keeps an empty composite under an EXPLICIT tag has no such effect on this
    // collection under its IMPLICIT tag.
    s.names.mPresent = true;
    EXPECT_EQ("30 03 02 01 01", EncodeHex(s));
    // A mandatory empty SEQUENCE OF: the desktop copy writes it, the token library refuses it.
    ts::RDNSequence names;
    EXPECT_EQ(kDesktop ? "30 00" : "<failed>", EncodeHex(names));
    // Below the minimum size (the desktop copy checks it; the token library refuses it as empty).
    ts::RelativeDistinguishedName rdn;
    EXPECT_EQ("<failed>", EncodeHex(rdn));
    // AddElement returns the new element for filling in. The assigned utf8String selects tag 0C in
    // the value CHOICE, and the lengths add up as 5 + 3 = 8 for the SEQUENCE and 8 + 2 = 10 (0A)
    // for the SET.
    rdn.AddElement()->type.mValue = Bin("55 04 03");
    rdn.GetElement(0)->value.utf8String.mValue = CBinString("x");
    EXPECT_EQ("31 0A 30 08 06 03 55 04 03 0C 01 78", EncodeHex(rdn));
}

TEST(COPY_SUITE(Encoder), SecurityConditions)
{
    ts::SecurityCondition single;
    single.authId.mValue = Bin("05");
    EXPECT_EQ("04 01 05", EncodeHex(single));

    ts::SecurityCondition both;
    // SetNumComponents creates the elements first; GetElement then reaches them by index. Two
    // OCTET STRINGs of 3 bytes give the length 06 under A1.
    both.andConditions.SetNumComponents(2);
    both.andConditions.GetElement(0)->authId.mValue = Bin("01");
    both.andConditions.GetElement(1)->authId.mValue = Bin("02");
    EXPECT_EQ("A1 06 04 01 01 04 01 02", EncodeHex(both));

    ts::SecurityCondition either;
    // The type is recursive, so assigning both to an element copies a whole subtree. It appears
    // unchanged as A1 06 and its 6 bytes; with the 3 bytes of the second element this makes 11,
    // the 0B after A2.
    either.orConditions.SetNumComponents(2);
    *either.orConditions.GetElement(0) = both;
    either.orConditions.GetElement(1)->authId.mValue = Bin("03");
    EXPECT_EQ("A2 0B A1 06 04 01 01 04 01 02 04 01 03", EncodeHex(either));

    // One element is below the SIZE of the desktop copy; the token library writes it.
    ts::SecurityCondition one;
    one.andConditions.AddElement()->authId.mValue = Bin("01");
    EXPECT_EQ(kDesktop ? "<failed>" : "A1 03 04 01 01", EncodeHex(one));
}

TEST(COPY_SUITE(Encoder), MissingMandatoryLeafFailsAndLeavesTheOutput)
{
    ts::Extension extension;
    extension.extnID.mValue = Bin("55 1D 0F");
    DerEncoder encoder;
    // The marker byte EE shows whether a failed call touches the caller's string. It must survive,
    // so a caller can rely on the old content after a false result.
    CBinString out = Bin("EE");
    EXPECT_FALSE(encoder(extension, out));
    EXPECT_EQ("EE", Hex(out));
    extension.extnValue.mValue = Bin("03 02 05 A0");
    EXPECT_TRUE(encoder(extension, out));
    // The same encoder runs again into the same string. The result must replace the old bytes, not
    // be appended to them, and no state of the earlier failure may leak in.
    const CBinString first = out;
    EXPECT_TRUE(encoder(extension, out));
    EXPECT_EQ(Hex(first), Hex(out));
    EXPECT_EQ("30 0B 06 03 55 1D 0F 04 04 03 02 05 A0", Hex(out));
}

TEST(COPY_SUITE(Encoder), BitArrayIsWrittenWithoutChangingTheTree)
{
    bit_string flags;
    // The size has to be set before AllocateBits. Bit 0 is the highest bit of the first byte, so
    // bits 4 and 7 give 0000 1001 = 09. The second byte would be zero and is dropped, which leaves
    // no unused bits: 00 09.
    flags.mNumBits = 12;
    flags.AllocateBits();
    flags.AssignBit(4, true);
    flags.AssignBit(7, true);
    EXPECT_EQ("03 02 00 09", EncodeHex(flags));
    EXPECT_FALSE(flags.mValue.IsAssigned());
    // Once bits are allocated they win over mValue. The stored 00 FF is neither written nor
    // overwritten.
    flags.mValue = Bin("00 FF");
    EXPECT_EQ("03 02 00 09", EncodeHex(flags));
    EXPECT_EQ("00 FF", ValueHex(flags));
    // With all bits cleared only the octet for the unused bits remains, and the 00 FF in mValue is
    // still ignored.
    flags.AssignBit(4, false);
    flags.AssignBit(7, false);
    EXPECT_EQ("03 01 00", EncodeHex(flags));
}

TEST(COPY_SUITE(Encoder), TaggedChoiceWrapsTheAlternative)
{
    struct GeneralNameLike : choice
    {
        ia5string dNSName;
        ts::Name directoryName;
        GeneralNameLike()
        {
            component(dNSName, IMPLICIT).SetTag(2, IMPLICIT);
            // Name is itself a CHOICE without a tag of its own, so its tag has to be EXPLICIT; the
            // inner SEQUENCE tag stays visible behind A4.
            component(directoryName, IMPLICIT).SetTag(4, EXPLICIT);
        }
    };
    struct Holder : sequence
    {
        GeneralNameLike name;
        Holder() { component(name, IMPLICIT).SetTag(0, EXPLICIT); }
    } holder;
    holder.name.dNSName.mValue = CBinString("a.b");
    // An empty SEQUENCE OF is writable in the desktop copy, so the Name alternative competes until
    // the wanted alternative is marked; the token library refuses empty collections.
    EXPECT_EQ(kDesktop ? "<failed>" : "30 07 A0 05 82 03 61 2E 62", EncodeHex(holder));
    // The mark settles the competition: 82 03 and three characters make 5 bytes for A0, and 7 for
    // the SEQUENCE.
    holder.name.dNSName.mSelected = true;
    EXPECT_EQ("30 07 A0 05 82 03 61 2E 62", EncodeHex(holder));
    Holder decoded;
    ASSERT_TRUE(Decode(Bin("30 07 A0 05 82 03 61 2E 62"), decoded));
    EXPECT_EQ("a.b", Text(*decoded.name.dNSName.mValue));

    // No mark is needed in this direction, as dNSName has no value and cannot compete. From the
    // inside out the lengths are 3 + 5 = 08, 0A, 0C, 0E, 10 and 12, each level adding a 2-byte
    // header.
    Holder directory;
    ASSERT_TRUE(directory.name.directoryName.rdnSequence.SetNumComponents(1));
    ts::AttributeTypeAndValue* atv = directory.name.directoryName.rdnSequence.GetElement(0)->AddElement();
    atv->type.mValue = Bin("55 04 03");
    atv->value.printableString.mValue = CBinString("N");
    const std::string expected = "30 12 A0 10 A4 0E 30 0C 31 0A 30 08 06 03 55 04 03 13 01 4E";
    EXPECT_EQ(expected, EncodeHex(directory));
    Holder back;
    ASSERT_TRUE(Decode(Bin(expected.c_str()), back));
    EXPECT_EQ(expected, EncodeHex(back));
}

TEST(COPY_SUITE(Encoder), AnyAloneInAnOptionalSequenceIsKept)
{
    struct Holder : sequence
    {
        struct Wrapped : sequence
        {
            any value;
            Wrapped() { component(value, IMPLICIT).SetTag(0, EXPLICIT); }
        };
        integer first;
        Wrapped wrapped;
        Holder()
        {
            component(first, IMPLICIT);
            component(wrapped, IMPLICIT).SetOptional();
        }
    } holder;
    holder.first.mValue = Bin("01");
    // The desktop copy stores the element with its [0] wrapper, the token library only the
    // innermost content. The ANY is the sole member of an optional SEQUENCE, so its value alone
    // has to make that SEQUENCE count as filled.
    holder.wrapped.value.mValue = kDesktop ? Bin("A0 03 02 01 07") : Bin("07");
    EXPECT_EQ(kDesktop ? "30 0A 02 01 01 30 05 A0 03 02 01 07" : "30 0A 02 01 01 30 05 A0 03 00 01 07",
              EncodeHex(holder));
}

TEST(COPY_SUITE(Encoder), ContentBeyondTheLengthFormsFailsTheWholeEncoding)
{
    WithOptionalParts s;
    s.first.mValue = Bin("01");
    s.tagged.b.mValue = CBinString();
    CBinString big;
    // 70000 is above 65535, the largest length two octets can state. The string sits in an
    // optional part, yet the part must not be dropped quietly as an incomplete one would be.
    big.SetLength(70000);
    s.tagged.b.mValue = big;
    DerEncoder encoder;
    CBinString out;
    // Starts as true so that a false can only come from the encoder. The output has to stay empty
    // in both copies.
    bool ok = true;
    ExpectRefused([&] { ok = encoder(s, out); },
                  "DerEncoder::operator() : Content too long for a DER length");
    if (!kDesktop)
    {
        EXPECT_FALSE(ok);
    }
    EXPECT_EQ(0u, out.Length());
}

#ifdef DV_BINSTRING_TEVRA

TEST(COPY_SUITE(Encoder), EncodeDerModes)
{
    ts::Extension extension;
    extension.extnID.mValue = Bin("55 1D 0F");
    {
        // Each mode gets its own capture, so the text of one cannot satisfy the checks of another.
        // Mode 0 throws and logs nothing.
        LogCapture log;
        try
        {
            EncodeDer(extension, 0);
            ADD_FAILURE();
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ("asn1_tevra::EncodeDer() : Encoding failed", e.what());
        }
        EXPECT_EQ("", log.Text());
    }
    {
        // Mode 1 still throws, but first logs a second encoding run whose trace marks the missing
        // octet_string with (-).
        LogCapture log;
        EXPECT_THROW(EncodeDer(extension, 1), std::runtime_error);
        const std::string text = log.Text();
        EXPECT_EQ(0u, text.find("Encoding failed.\nOutput of 2nd DER encoding:\n")) << text;
        EXPECT_NE(std::string::npos, text.find("octet_string IMPLICIT (-)\n")) << text;
        EXPECT_NE(std::string::npos, text.find("DerEncoder::operator() : Encoding failed\n")) << text;
        EXPECT_NE(std::string::npos, text.find("2nd encoding failed\n")) << text;
    }
    extension.extnValue.mValue = Bin("05 00");
    // Mode 2 logs the tree for a successful encoding as well. The expected line holds a mangled
    // type name, which ties it to compilers with Itanium C++ ABI names.
    LogCapture log;
    EXPECT_EQ("30 09 06 03 55 1D 0F 04 02 05 00", Hex(EncodeDer(extension, 2)));
    EXPECT_NE(std::string::npos,
              log.Text().find("\n   N10asn1_tevra12octet_stringE octet_string IMPLICIT : 05 00  (+)\n"))
        << log.Text();

    // A refusal inside the encoder reaches the caller as one exception, with the encoder's message
    // appended to that of EncodeDer.
    WithOptionalParts s;
    s.first.mValue = Bin("01");
    CBinString big;
    big.SetLength(70000);
    s.untagged.b.mValue = big;
    try
    {
        EncodeDer(s, 0);
        ADD_FAILURE();
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("asn1_tevra::EncodeDer() : Encoding failed: DerEncoder::operator() : Content too long "
                     "for a DER length",
                     e.what());
    }
}
#endif

} // namespace
