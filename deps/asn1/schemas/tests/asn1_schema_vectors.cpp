// Hexadecimal vectors of the schema modules: how built values are written (tags of the alternatives,
// implicit and explicit components) and which encodings decode, with the texts of the refusals.
#include "SchemaTestSupport.h"

#include <functional>
#include <memory>

// Own names: this file shares a translation unit with others in unity builds.
namespace asn1_schema_vectors_test
{

namespace
{

using namespace asn1test;

using Factory = std::function<std::unique_ptr<primitive>()>;
using Fill = std::function<void(primitive&)>;

// A factory for empty trees of type S, so that a case can have one tree to fill and another to
// decode into.
template <class S> Factory Fresh()
{
    return [] { return std::unique_ptr<primitive>(new S()); };
}

// One value and its expected encoding: fresh makes the tree, fill sets its fields, and der is
// compared with what the encoder writes.
struct EncodeCase
{
    const char* name;
    Factory fresh;
    Fill fill;
    CBinString der;
    bool token; // the token library's copy writes it too (no ANY inside)
};

// Hides the type S behind primitive so that cases of different classes fit in one array. The cast
// is valid as long as fill is run only on trees from fresh, which makes an S. The caller names S,
// since it cannot be deduced from a lambda.
template <class S>
EncodeCase Case(const char* name, std::function<void(S&)> fill, const CBinString& der, bool token)
{
    return {name, Fresh<S>(), [fill](primitive& p) { fill(static_cast<S&>(p)); }, der, token};
}

// Gets the nested sets of a Name by decoding finished DER instead of adding elements by hand.
RFC2459::Name NameOf(const char* commonName)
{
    RFC2459::Name name;
    Decode(NameDer(commonName), name);
    return name;
}

const char* kIdData = "1.2.840.113549.1.7.1";
const char* kSha256 = "2.16.840.1.101.3.4.2.1";

TEST(COPY_SUITE(SchemaVectors), BuiltValuesAreWrittenWithTheirTags)
{
    using RFC2459::GeneralName;
    // The content of otherName without an outer tag; the case puts A0 on it where the SEQUENCE tag
    // 30 would be.
    const CBinString upn = Cat({Oid("1.3.6.1.4.1.311.20.2.3"), T(0xA0, T(0x0C, CBinString("u@x")))});
    const CBinString attribute = T(0x30, Cat({Oid("1.2.840.113549.1.9.3"), T(0x31, Oid(kIdData))}));
    const CBinString sid = T(0x30, Cat({NameDer("CA"), T(0x02, Bin("05"))}));
    // Signature algorithm and signature, kept apart so that one case can put signed attributes in
    // front of them.
    const CBinString signerTail = Cat({T(0x30, Oid("1.2.840.113549.1.1.11")), T(0x04, Bin("01 02"))});
    const CBinString signedDataHead =
        Cat({T(0x02, Bin("01")), T(0x31, T(0x30, Oid(kSha256))), T(0x30, Oid(kIdData))});
    // A signer without signed attributes, decoded into the signed-data cases below.
    const CBinString signer = T(0x30, Cat({T(0x02, Bin("01")), sid, T(0x30, Oid(kSha256)), signerTail}));
    const CBinString cert = CertDer(CertParts());

    const EncodeCase cases[] = {
        Case<GeneralName>(
            "otherName: [0] in place of the SEQUENCE tag, value under [0]",
            [&](GeneralName& g)
            {
                g.otherName.type_id.mValue = OidValue("1.3.6.1.4.1.311.20.2.3");
                // An ANY takes a complete TLV, here with its own [0] tag, whereas type_id takes
                // content octets alone.
                g.otherName.value.mValue = T(0xA0, T(0x0C, CBinString("u@x")));
                g.otherName.mSelected = true;
            },
            T(0xA0, upn), false),
        Case<GeneralName>(
            "rfc822Name",
            [](GeneralName& g)
            {
                // 81 is [1] and 03 the length, then the octets of u@x.
                g.rfc822Name.mValue = CBinString("u@x");
                g.rfc822Name.mSelected = true;
            },
            Bin("81 03 75 40 78"), true),
        Case<GeneralName>(
            "dNSName",
            [](GeneralName& g)
            {
                g.dNSName.mValue = CBinString("x.org");
                g.dNSName.mSelected = true;
            },
            T(0x82, CBinString("x.org")), true),
        Case<GeneralName>(
            "directoryName: [4] around the Name",
            [](GeneralName& g)
            {
                g.directoryName = NameOf("Dir");
                g.directoryName.mSelected = true;
            },
            T(0xA4, NameDer("Dir")), true),
        Case<GeneralName>(
            "ediPartyName: [5] in place of the SEQUENCE tag, [1] around the string",
            [](GeneralName& g)
            {
                // Two choices are nested, so both levels are marked as selected. From the inside
                // out: 0C 03 and three letters are 5 octets, A1 05 goes around them, and A5 07
                // holds those 7 octets.
                g.ediPartyName.partyName.utf8String.mValue = CBinString("EDI");
                g.ediPartyName.partyName.utf8String.mSelected = true;
                g.ediPartyName.mSelected = true;
            },
            Bin("A5 07 A1 05 0C 03 45 44 49"), true),
        Case<GeneralName>(
            "uniformResourceIdentifier",
            [](GeneralName& g)
            {
                g.uniformResourceIdentifier.mValue = CBinString("http://x");
                g.uniformResourceIdentifier.mSelected = true;
            },
            T(0x86, CBinString("http://x")), true),
        Case<GeneralName>(
            "iPAddress",
            [](GeneralName& g)
            {
                g.iPAddress.mValue = Bin("7F 00 00 01");
                g.iPAddress.mSelected = true;
            },
            Bin("87 04 7F 00 00 01"), true),
        Case<GeneralName>(
            "registeredID",
            [](GeneralName& g)
            {
                // 1.2.3 is written 2A 03, as 1 * 40 + 2 = 42 = 2A.
                g.registeredID.mValue = OidValue("1.2.3");
                g.registeredID.mSelected = true;
            },
            Bin("88 02 2A 03"), true),
        Case<crmf::POPOPrivKey>(
            "subsequentMessage 1",
            [](crmf::POPOPrivKey& k) { k.subsequentMessage.mValue = IntEncodeValue(1); }, Bin("81 01 01"),
            true),
        Case<crmf::CertTemplate>(
            "certificate template: tagged Name and Time wrap their choice",
            [](crmf::CertTemplate& t)
            {
                // Fields left unset are left out, so only [1], [3] and [4] appear.
                t.serialNumber.mValue = Bin("05");
                t.issuer = NameOf("CA");
                // A0 is notBefore and stays around the UTCTime tag 17, since Time is a CHOICE and
                // an implicit tag would lose which alternative was used. The [4] of validity
                // replaces its SEQUENCE tag instead.
                t.validity.notBefore.utcTime.mValue = CBinString("260101000000Z");
            },
            T(0x30, Cat({Bin("81 01 05"), T(0xA3, NameDer("CA")),
                         T(0xA4, T(0xA0, T(0x17, CBinString("260101000000Z"))))})),
            true),
        Case<pkcs7::EncryptedContentInfo>(
            "encrypted content left out",
            [](pkcs7::EncryptedContentInfo& e)
            {
                // encryptedContent gets no value here, so the sequence ends after the algorithm.
                e.contentType.mValue = OidValue(kIdData);
                e.contentEncryptionAlgorithm.algorithm.mValue = OidValue("2.16.840.1.101.3.4.1.42");
            },
            T(0x30, Cat({Oid(kIdData), T(0x30, Oid("2.16.840.1.101.3.4.1.42"))})), true),
        Case<pkcs7::EncryptedContentInfo>(
            "encrypted content as [0] in place of the OCTET STRING tag",
            [](pkcs7::EncryptedContentInfo& e)
            {
                e.contentType.mValue = OidValue(kIdData);
                e.contentEncryptionAlgorithm.algorithm.mValue = OidValue("2.16.840.1.101.3.4.1.42");
                // 80 replaces the tag 04, the length 02 stays, and the octets are not wrapped
                // again.
                e.encryptedContent.mValue = Bin("DE AD");
            },
            T(0x30, Cat({Oid(kIdData), T(0x30, Oid("2.16.840.1.101.3.4.1.42")), Bin("80 02 DE AD")})), true),
        Case<pkcs7::SignerIdentifier>(
            "subjectKeyIdentifier: A0 around a whole OCTET STRING",
            [](pkcs7::SignerIdentifier& s) { s.subjectKeyIdentifier.mValue = Bin("01 02"); },
            Bin("A0 04 04 02 01 02"), true),
        Case<pkcs7::SignerInfo>(
            "signed attributes as [0] in place of the SET tag",
            [](pkcs7::SignerInfo& s)
            {
                s.version.mValue = IntEncodeValue(1);
                s.sid.issuerAndSerialNumber.issuer = NameOf("CA");
                s.sid.issuerAndSerialNumber.serialNumber.mValue = Bin("05");
                // Marks issuer and serial number, not the key identifier, as the form of sid to
                // write.
                s.sid.issuerAndSerialNumber.mSelected = true;
                s.digestAlgorithm.algorithm.mValue = OidValue(kSha256);
                pkcs6::Attribute& a = *s.signedAttrs.AddElement();
                a.type.mValue = OidValue("1.2.840.113549.1.9.3");
                // An attribute value is a complete TLV, so this takes Oid and not OidValue.
                a.values.AddElement()->mValue = Oid(kIdData);
                s.signatureAlgorithm.algorithm.mValue = OidValue("1.2.840.113549.1.1.11");
                s.signature.mValue = Bin("01 02");
            },
            T(0x30, Cat({T(0x02, Bin("01")), sid, T(0x30, Oid(kSha256)), T(0xA0, attribute), signerTail})),
            false),
        Case<pkcs7::SignedData>(
            "signed data without certificates and lists: neither [0] nor [1]",
            [&](pkcs7::SignedData& d)
            {
                d.version.mValue = IntEncodeValue(1);
                d.digestAlgorithms.AddElement()->algorithm.mValue = OidValue(kSha256);
                // The whole content info is set as one TLV, with its SEQUENCE tag included.
                d.encapContentInfo.mValue = T(0x30, Oid(kIdData));
                Decode(signer, *d.signerInfos.AddElement());
            },
            T(0x30, Cat({signedDataHead, T(0x31, signer)})), false),
        Case<pkcs7::SignedData>(
            "signed data with one certificate under [0]",
            [&](pkcs7::SignedData& d)
            {
                d.version.mValue = IntEncodeValue(1);
                d.digestAlgorithms.AddElement()->algorithm.mValue = OidValue(kSha256);
                d.encapContentInfo.mValue = T(0x30, Oid(kIdData));
                pkcs6::ExtendedCertificateOrCertificate& c = *d.certificates.AddElement();
                Decode(cert, c.certificate);
                // This flag picks the alternative of the choice, and mPresent below marks the
                // optional set itself as present. The case before leaves certificates alone and
                // expects no [0].
                c.certificate.mSelected = true;
                d.certificates.mPresent = true;
                Decode(signer, *d.signerInfos.AddElement());
            },
            T(0x30, Cat({signedDataHead, T(0xA0, cert), T(0x31, signer)})), false),
    };
    for (const auto& c : cases)
    {
        // Cases with an ANY inside run only in the desktop program.
        if (!kDesktop && !c.token)
            continue;
        const std::unique_ptr<primitive> tree = c.fresh();
        c.fill(*tree);
        EXPECT_EQ(Hex(c.der), EncodeHex(*tree)) << c.name;
        // A second, empty tree: decoding into the filled one could let leftovers of fill pass for
        // decoded values.
        const std::unique_ptr<primitive> back = c.fresh();
        EXPECT_TRUE(Decode(c.der, *back)) << c.name;
        EXPECT_EQ(Hex(c.der), EncodeHex(*back)) << c.name;
    }
}

// Decoding outcomes. Desktop program: "" decodes and writes the same bytes back, "-" does not
// decode, any other text is the exception the decoder throws. Token library (which checks no SIZE):
// 0 does not decode, 1 decodes, 2 decodes and writes the same bytes back.
TEST(COPY_SUITE(SchemaVectors), EncodingsDecodeOrAreRefused)
{
    // Expected for lists whose schema asks for at least one element.
    const std::string tooFew =
        "DerDecoder::ConstructedMatch() : Number of items in sequence or set < minimum size";
    const CBinString atv = AttributeDer("2.5.4.3", T(0x0C, CBinString("x")));
    // 30 05 02 01 00 30 00: request number 0 and an empty template.
    const CBinString request = T(0x30, Cat({T(0x02, Bin("00")), T(0x30, CBinString())}));
    // Signature algorithm, issuer and thisUpdate. The version is absent, so the v2 case puts 02 01
    // 01 in front, and the cases add what follows thisUpdate themselves.
    const CBinString crlHead = Cat({AlgorithmDer(), NameDer("CA"), T(0x17, CBinString("260101000000Z"))});
    const CBinString entry = T(0x30, Cat({T(0x02, Bin("05")), T(0x17, CBinString("260102000000Z"))}));
    // The algorithm has an identifier and no parameters; AA is the key, after the 00 for no unused
    // bits.
    const CBinString spki = T(0x30, Cat({T(0x30, Oid("1.3.101.112")), T(0x03, Bin("00 AA"))}));
    // For 30 00 as GeneralNames the desktop program throws the size text, while the token
    // library's copy gives 1: it decodes, but does not write the same octets back. A0 00 in a
    // request is accepted by both, and leaving the [0] out by neither.
    const struct
    {
        const char* name;
        Factory fresh;
        CBinString der;
        std::string desktop;
        int token;
    } cases[] = {
        {"general name x400Address [3]", Fresh<RFC2459::GeneralName>(), Bin("A3 02 30 00"), "-", 0},
        {"general names without a name", Fresh<RFC2459::GeneralNames>(), Bin("30 00"), tooFew, 1},
        {"subject alternative name without a name", Fresh<RFC2459::SubjectAltName>(), Bin("30 00"), tooFew,
         1},
        {"attribute without a value", Fresh<pkcs6::Attribute>(), T(0x30, Cat({Oid("2.5.4.3"), Bin("31 00")})),
         "", 1},
        {"request without the [0] attributes", Fresh<pkcs10::CertificationRequestInfo>(),
         T(0x30, Cat({T(0x02, Bin("00")), NameDer("R"), spki})), "-", 0},
        {"request with empty [0] attributes", Fresh<pkcs10::CertificationRequestInfo>(),
         T(0x30, Cat({T(0x02, Bin("00")), NameDer("R"), spki, Bin("A0 00")})), "", 1},
        {"certificate request message with empty regInfo", Fresh<crmf::CertReqMsg>(),
         T(0x30, Cat({request, Bin("30 00")})), tooFew, 1},
        {"certificate request message with one regInfo item", Fresh<crmf::CertReqMsg>(),
         T(0x30, Cat({request, T(0x30, atv)})), "", 2},
        {"certificate request with empty controls", Fresh<crmf::CertRequest>(),
         T(0x30, Cat({T(0x02, Bin("00")), Bin("30 00 30 00")})), tooFew, 1},
        {"control whose value is no directory string", Fresh<crmf::Controls>(),
         T(0x30, AttributeDer("1.2.3", Bin("02 01 00"))), "-", 0},
        {"revocation list v1", Fresh<pkcs7::TBSCertificateRevocationList>(),
         T(0x30, Cat({crlHead, T(0x17, CBinString("260201000000Z")), T(0x30, entry)})), "", 2},
        {"revocation list v2", Fresh<pkcs7::TBSCertificateRevocationList>(),
         T(0x30, Cat({Bin("02 01 01"), crlHead, T(0x17, CBinString("260201000000Z"))})), "", 2},
        {"revocation list without nextUpdate", Fresh<pkcs7::TBSCertificateRevocationList>(),
         T(0x30, Cat({crlHead, T(0x30, entry)})), "-", 0},
        {"revocation list with a GeneralizedTime", Fresh<pkcs7::TBSCertificateRevocationList>(),
         T(0x30, Cat({crlHead, T(0x18, CBinString("20260201000000Z"))})), "-", 0},
    };
    for (const auto& c : cases)
    {
        const std::unique_ptr<primitive> tree = c.fresh();
        if (kDesktop)
        {
            // The outcomes meet here: a false return matches "-", a decoded tree must encode to
            // the input, and an exception is compared by its text.
            try
            {
                const bool decoded = Decode(c.der, *tree);
                EXPECT_EQ(c.desktop != "-", decoded) << c.name;
                if (decoded)
                {
                    EXPECT_EQ(Hex(c.der), EncodeHex(*tree)) << c.name;
                }
            }
            catch (const std::runtime_error& e)
            {
                // An exception also fails a case marked "" or "-", because its text equals
                // neither.
                EXPECT_EQ(c.desktop, e.what()) << c.name;
            }
        }
        else
        {
            EXPECT_EQ(c.token != 0, Decode(c.der, *tree)) << c.name;
            // Holds in both directions: a case marked 1 fails if its octets do come back
            // unchanged, so a change in what the encoder keeps shows up here. After a failed
            // decode the tree must not encode to the input either.
            EXPECT_EQ(c.token == 2, EncodeHex(*tree) == Hex(c.der)) << c.name;
        }
    }
}

} // namespace

} // namespace asn1_schema_vectors_test
