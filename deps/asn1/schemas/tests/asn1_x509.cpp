// X.509 certificates, requests and CMS messages made by the openssl command line, decoded with the
// schema modules and written back; X509Certificate's decode, re-encode and compare rule.
#include "SchemaTestSupport.h"

#include <functional>

namespace
{

using namespace asn1test;

// The SignedData or EnvelopedData inside a ContentInfo.
CBinString Content(const CBinString& contentInfo)
{
    // The path enters the outer SEQUENCE, passes the content type OID, enters the constructed [0]
    // and selects the SEQUENCE there, header included, so the result can go straight to Decode.
    return CDerIterator(contentInfo).Slice("!SEQ{!OID!CC0{!SEQ");
}

// How far one structure got through DecodeAndWrite. The round-trip test accepts the last two
// differently, depending on which copy of the schemas is compiled.
enum Outcome
{
    NOT_DECODED,
    // The tree was read but the encoder refused to write it.
    DECODED,
    WRITTEN
};

// Decodes into a fresh tree and encodes that tree again. The caller may compare out with der only
// when the result is WRITTEN; after NOT_DECODED it has not been touched.
template <class Schema> Outcome DecodeAndWrite(const CBinString& der, CBinString& out)
{
    Schema tree;
    if (!Decode(der, tree))
        return NOT_DECODED;
    DerEncoder encoder;
    return encoder(tree, out) ? WRITTEN : DECODED;
}

// The macro forms the fixture's name, so the TEST_F lines below have to use the same COPY_SUITE
// argument to reach this class.
class COPY_SUITE(SchemaOpenSsl) : public ::testing::Test
{
  protected:
    // GoogleTest does not run a test body after a skip in SetUp, so without the openssl output
    // these tests are reported as skipped, not failed.
    void SetUp() override
    {
        if (!OpenSslFiles::Get().Ok())
            GTEST_SKIP() << "openssl did not produce the test files";
    }
    // Initialised with the fixture, before SetUp asks whether the files are there.
    const OpenSslFiles& files = OpenSslFiles::Get();
};

TEST_F(COPY_SUITE(SchemaOpenSsl), DecodedStructuresWriteBackTheirBytes)
{
    using Codec = std::function<Outcome(const CBinString&, CBinString&)>;
    // Four instantiations behind one std::function type, so that one table can drive different
    // schemas. The rows hold references to these objects, which therefore must be declared before
    // the table and outlive the loop.
    const Codec certificate = DecodeAndWrite<pkcs6::Certificate>;
    const Codec request = DecodeAndWrite<pkcs10::CertificationRequest>;
    const Codec signedData = DecodeAndWrite<pkcs7::SignedData>;
    const Codec envelopedData = DecodeAndWrite<pkcs7::EnvelopedData>;
    // The token library's copy keeps an ANY as its content octets and refuses to write an empty SET
    // OF, so it only reads the structures that have either.
    const struct
    {
        const char* file;
        // True for the CMS files, whose ContentInfo wrapper is taken off by Content before
        // decoding.
        bool inContentInfo;
        const Codec& codec;
        // Looked at only when kDesktop is false; the desktop copy has to write back the whole
        // table.
        bool tokenWritesBack;
    } cases[] = {
        {"v1.der", false, certificate, true},        {"ed-v3.der", false, certificate, true},
        {"rsa-v3.der", false, certificate, false},   {"ec.der", false, certificate, false},
        {"pss.der", false, certificate, false},      {"req.der", false, request, false},
        {"req-bare.der", false, request, false},     {"signed.der", true, signedData, false},
        {"signed-two.der", true, signedData, false}, {"signed-bare.der", true, signedData, false},
        {"crls.der", true, signedData, false},       {"enveloped.der", true, envelopedData, false},
    };
    for (const auto& c : cases)
    {
        const CBinString der = c.inContentInfo ? Content(files.Read(c.file)) : files.Read(c.file);
        // Stops on a missing file or a slice path that found nothing, which would otherwise look
        // like a fault of the decoder.
        ASSERT_GT(der.Length(), 100u) << c.file;
        CBinString out;
        const Outcome outcome = c.codec(der, out);
        // A row marked false still has to decode in the token copy: DECODED and WRITTEN both pass
        // there, and the bytes are not compared.
        if (kDesktop || c.tokenWritesBack)
        {
            // Asserted first, because out means nothing unless the encoder succeeded.
            ASSERT_EQ(WRITTEN, outcome) << c.file;
            EXPECT_EQ(Hex(der), Hex(out)) << c.file;
        }
        else
            EXPECT_NE(NOT_DECODED, outcome) << c.file;
    }
}

// Takes the expected values from openssl's own printout where they change with each generated
// certificate, and from constants where the certificate's configuration fixes them.
TEST_F(COPY_SUITE(SchemaOpenSsl), CertificateFieldsAreWhatOpensslReports)
{
    for (const char* file : {"ed-v3.der", "rsa-v3.der"})
    {
        pkcs6::Certificate cert;
        ASSERT_TRUE(Decode(files.Read(file), cert)) << file;
        const pkcs6::TBSCertificate& tbs = cert.tbsCertificate;
        // X.509 counts versions from zero, so 2 means v3.
        EXPECT_EQ(2, tbs.version.IntValue(-1)) << file;
        const std::string serial = files.Run(std::string("x509 -inform DER -noout -serial -in ") + file);
        // openssl prints "serial=", the hexadecimal number and a newline. The number is compared
        // in unsigned form, since DER puts a 00 in front when the top bit is set and openssl does
        // not print it. The substr call cuts at the newline.
        EXPECT_EQ("serial=" + Text(BinToHex(UnsignedDecodeValue(*tbs.serialNumber.mValue))),
                  serial.substr(0, serial.find('\n')))
            << file;

        // C, ST, L, O, OU, OU, UID + CN (sorted as a SET), serialNumber, emailAddress.
        const RFC2459::RDNSequence& rdns = tbs.subject.rdnSequence;
        // The fixed indexes below go up to 8, so a shorter name must end the test here.
        ASSERT_EQ(9u, rdns.GetNumComponents()) << file;
        // DER orders a SET OF by encoded bytes, and the length octet of each attribute's SEQUENCE
        // is compared before its OID. Giving the UID or CN another length in the test certificate
        // can therefore swap elements 0 and 1.
        const RFC2459::RelativeDistinguishedName& twoValued = *rdns.GetElement(6);
        ASSERT_EQ(2u, twoValued.GetNumComponents());
        EXPECT_EQ("0.9.2342.19200300.100.1.1", OidText(twoValued.GetElement(0)->type));
        EXPECT_EQ("Many Extensions", Text(*twoValued.GetElement(1)->value.utf8String.mValue));
        // Reading through one particular alternative checks the string type together with the
        // text: PrintableString for the country and serialNumber, IA5String for the address.
        EXPECT_EQ("BR", Text(*rdns.GetElement(0)->GetElement(0)->value.printableString.mValue));
        EXPECT_EQ("12345678900", Text(*rdns.GetElement(7)->GetElement(0)->value.printableString.mValue));
        EXPECT_EQ("user@example.org", Text(*rdns.GetElement(8)->GetElement(0)->value.ia5String.mValue));

        // In the order of the certificate, as the loop pairs entry i with extension i. The two
        // critical ones, basicConstraints and keyUsage, have to stay in front for the check of i <
        // 2.
        const char* expected[] = {"2.5.29.19",
                                  "2.5.29.15",
                                  "2.5.29.37",
                                  "2.5.29.17",
                                  "2.5.29.18",
                                  "2.5.29.32",
                                  "2.5.29.31",
                                  "1.3.6.1.5.5.7.1.1",
                                  "2.5.29.14",
                                  "2.5.29.35",
                                  "2.16.840.1.113730.1.13"};
        ASSERT_EQ(11u, tbs.extensions.GetNumComponents()) << file;
        for (size_t i = 0; i < 11; ++i)
        {
            const pkcs6::Extension& e = *tbs.extensions.GetElement(i);
            EXPECT_EQ(expected[i], OidText(e.extnID)) << file;
            // Only the two extensions marked critical carry the flag at all.
            EXPECT_EQ(i < 2 ? "FF" : "<unassigned>", ValueHex(e.critical)) << file << " " << expected[i];
        }
    }

    // The RSA key inside the BIT STRING, after its unused-bit count.
    pkcs6::Certificate rsa;
    ASSERT_TRUE(Decode(files.Read("rsa-v3.der"), rsa));
    pkcs6::RSAPublicKey key;
    // A BIT STRING's content starts with the count octet, here 00. SubStr(1) drops it so that the
    // decoder starts at the 30 of the RSAPublicKey SEQUENCE.
    ASSERT_TRUE(Decode(rsa.tbsCertificate.subjectPublicKeyInfo.subjectPublicKey.mValue->SubStr(1), key));
    const std::string modulus = files.Run("x509 -inform DER -noout -modulus -in rsa-v3.der");
    EXPECT_EQ("Modulus=" + Text(BinToHex(UnsignedDecodeValue(*key.modulus.mValue))),
              modulus.substr(0, modulus.find('\n')));
    EXPECT_EQ(65537, key.publicExponent.IntValue(0));

    pkcs6::Certificate v1;
    ASSERT_TRUE(Decode(files.Read("v1.der"), v1));
    // Version 1 is the default and is not encoded, so the field stays unassigned; an absent
    // extension list counts as zero components.
    EXPECT_FALSE(v1.tbsCertificate.version.mValue.IsAssigned());
    EXPECT_EQ(0u, v1.tbsCertificate.extensions.GetNumComponents());
    // The OID of Ed25519.
    EXPECT_EQ("1.3.101.112", OidText(v1.tbsCertificate.subjectPublicKeyInfo.algorithm.algorithm));
}

TEST_F(COPY_SUITE(SchemaOpenSsl), RequestAndCmsFieldsAreWhatOpensslReports)
{
    pkcs10::CertificationRequest request;
    ASSERT_TRUE(Decode(files.Read("req.der"), request));
    const pkcs6::Attributes& attributes = request.certificationRequestInfo.attributes;
    ASSERT_EQ(1u, attributes.GetNumComponents());
    // extensionRequest, the PKCS #9 attribute in which a request carries the extensions it asks
    // for.
    EXPECT_EQ("1.2.840.113549.1.9.14", OidText(attributes.GetElement(0)->type));
    ASSERT_EQ(1u, attributes.GetElement(0)->values.GetNumComponents());
    EXPECT_EQ("1.2.840.113549.1.1.1",
              OidText(request.certificationRequestInfo.subjectPKInfo.algorithm.algorithm));

    // The signer is named by the issuer and serial number of the certificate that signed.
    pkcs6::Certificate signerCert;
    ASSERT_TRUE(Decode(files.Read("rsa-v3.der"), signerCert));
    pkcs7::SignedData sd;
    ASSERT_TRUE(Decode(Content(files.Read("signed.der")), sd));
    EXPECT_EQ(1, sd.version.IntValue(-1));
    ASSERT_EQ(1u, sd.certificates.GetNumComponents());
    EXPECT_EQ(ValueHex(signerCert.tbsCertificate.serialNumber),
              ValueHex(sd.certificates.GetElement(0)->certificate.tbsCertificate.serialNumber));
    ASSERT_EQ(1u, sd.signerInfos.GetNumComponents());
    const pkcs7::SignerInfo& signer = *sd.signerInfos.GetElement(0);
    EXPECT_EQ(1, signer.version.IntValue(-1));
    // The flag is expected to be set in the desktop copy and clear in the token copy, although
    // both fill the fields compared below.
    EXPECT_EQ(kDesktop, signer.sid.issuerAndSerialNumber.mSelected);
    EXPECT_EQ(ValueHex(signerCert.tbsCertificate.serialNumber),
              ValueHex(signer.sid.issuerAndSerialNumber.serialNumber));
    EXPECT_EQ(EncodeHex(signerCert.tbsCertificate.issuer),
              EncodeHex(signer.sid.issuerAndSerialNumber.issuer));
    EXPECT_EQ("2.16.840.1.101.3.4.2.1", OidText(signer.digestAlgorithm.algorithm));

    // messageDigest holds the SHA-256 of the content.
    std::string digest = files.Run("dgst -sha256 -r data.txt");
    digest = digest.substr(0, digest.find(' '));
    bool found = false;
    // Signed attributes are a SET OF, ordered by their encoding, so messageDigest is looked up by
    // its OID and not by position.
    for (size_t i = 0; i < signer.signedAttrs.GetNumComponents(); ++i)
    {
        const pkcs6::Attribute& a = *signer.signedAttrs.GetElement(i);
        if (OidText(a.type) != "1.2.840.113549.1.9.4")
            continue;
        found = true;
        const CBinString value = *a.values.GetElement(0)->mValue;
        // The desktop copy keeps an ANY with its header, here 04 20 before the 32 digest octets,
        // and Val() takes that off. The token copy already holds just the 32 octets.
        const CBinString octets = kDesktop ? CDerString(value).Val() : value;
        // The "%.2x" format gives lower-case digits like those of openssl dgst; the serial numbers
        // above are compared in upper case.
        EXPECT_EQ(digest, Text(BinToHex(octets, "%.2x")));
    }
    // Without this, a message lacking the attribute would pass, as the loop would have compared
    // nothing.
    EXPECT_TRUE(found);
    EXPECT_FALSE(signer.unsignedAttrs.mValue.IsAssigned());

    // Two signers without attributes; a revocation list with the revoked certificate's serial.
    pkcs7::SignedData two;
    ASSERT_TRUE(Decode(Content(files.Read("signed-two.der")), two));
    EXPECT_EQ(2u, two.signerInfos.GetNumComponents());
    EXPECT_EQ(2u, two.certificates.GetNumComponents());
    EXPECT_EQ(0u, two.signerInfos.GetElement(1)->signedAttrs.GetNumComponents());

    pkcs7::SignedData crls;
    ASSERT_TRUE(Decode(Content(files.Read("crls.der")), crls));
    ASSERT_EQ(1u, crls.crls.GetNumComponents());
    const pkcs7::TBSCertificateRevocationList& list = crls.crls.GetElement(0)->tbsCertList;
    ASSERT_EQ(1u, list.revokedCertificates.GetNumComponents());
    std::string revoked = files.Run("x509 -noout -serial -in ec.pem.crt");
    // "serial=" has 7 characters: for "serial=1A\n" the newline is at 9, so 9 - 7 = 2 characters
    // are taken from position 7.
    EXPECT_EQ(
        revoked.substr(7, revoked.find('\n') - 7),
        Text(BinToHex(UnsignedDecodeValue(*list.revokedCertificates.GetElement(0)->userCertificate.mValue))));
    // A message that only carries revocation lists has an empty signerInfos SET, which must still
    // decode.
    EXPECT_EQ(0u, crls.signerInfos.GetNumComponents());

    pkcs7::EnvelopedData enveloped;
    ASSERT_TRUE(Decode(Content(files.Read("enveloped.der")), enveloped));
    ASSERT_EQ(1u, enveloped.recipientInfos.GetNumComponents());
    EXPECT_EQ(ValueHex(signerCert.tbsCertificate.serialNumber),
              ValueHex(enveloped.recipientInfos.GetElement(0)->issuerAndSerialNumber.serialNumber));
    // The OID of AES-256 in CBC mode.
    EXPECT_EQ("2.16.840.1.101.3.4.1.42",
              OidText(enveloped.encryptedContentInfo.contentEncryptionAlgorithm.algorithm));
    // More than one 16-octet AES block.
    EXPECT_GT(enveloped.encryptedContentInfo.encryptedContent.mValue->Length(), 16u);
}

#ifdef DV_BINSTRING_TEVRA
// Compares the accessors of X509Certificate with slices cut from the same bytes, so the expected
// values do not pass through the schema decoder.
TEST_F(COPY_SUITE(SchemaOpenSsl), X509CertificateGivesTheNamesAndNumbers)
{
    for (const char* file : {"v1.der", "ed-v3.der", "rsa-v3.der", "ec.der", "pss.der"})
    {
        const CBinString der = files.Read(file);
        const X509Certificate cert(der);
        const CDerIterator tlv(der);
        // The last element of a path is the one returned: after the serial number and the
        // signature algorithm comes the issuer. The optional ?CC0 lets the same path serve v1.der,
        // which has no version field.
        EXPECT_EQ(Hex(tlv.Slice("!SEQ{!SEQ{?CC0!INT!SEQ!SEQ")), EncodeHex(cert.GetIssuer())) << file;
        // !ANY steps over the issuer and the next !SEQ over the validity, which leaves the
        // subject.
        EXPECT_EQ(Hex(tlv.Slice("!SEQ{!SEQ{?CC0!INT!SEQ!ANY!SEQ!SEQ")), EncodeHex(cert.GetSubject())) << file;
        EXPECT_EQ(Hex(tlv.SliceValue("!SEQ{!SEQ{?CC0!INT")), ValueHex(cert.GetSerialNumber())) << file;
        EXPECT_EQ(Hex(tlv.Slice("!SEQ{!SEQ{?CC0!INT!SEQ!ANY!SEQ!ANY!SEQ")),
                  EncodeHex(cert.GetSubjectPublicKeyInfo()))
            << file;
        // Compares addresses: GetSubject has to return a reference into the decoded tree and not a
        // copy.
        EXPECT_EQ(&cert.GetCertificate().tbsCertificate.subject, &cert.GetSubject());
    }
}
#endif

// Certificates that show a fault, with what X509Certificate says of them (desktop program) and what
// the token library's copy makes of them.
TEST(COPY_SUITE(Schema), FaultyCertificatesAreRefused)
{
    const std::string reencoding = "X509Certificate::X509Certificate() : Error re-encoding certificate";
    const std::string decoding = "X509Certificate::X509Certificate() : Error decoding certificate";
    CertParts longLength;
    // A long-form length for a value of two octets. BER allows it, but DER demands the short form
    // 02 02 01 23, which is what re-encoding produces.
    longLength.serial = Bin("02 81 02 01 23");
    CertParts v1;
    // An empty version part leaves the [0] field out, which makes a version 1 certificate.
    v1.version = CBinString();
    CertParts serialNumber;
    serialNumber.subject = T(0x30, T(0x31, AttributeDer("2.5.4.5", T(0x13, CBinString("12345678900")))));
    CertParts twoRdns;
    twoRdns.issuer = T(0x30, Cat({T(0x31, AttributeDer("2.5.4.6", T(0x13, CBinString("BR")))),
                                  T(0x31, Cat({AttributeDer("2.5.4.3", T(0x0C, CBinString("A"))),
                                               AttributeDer("2.5.4.10", T(0x1E, Bin("00 42")))}))}));
    CertParts oidValue;
    oidValue.subject = T(0x30, T(0x31, AttributeDer("2.5.4.3", Oid("1.2.3"))));
    CertParts emptyRdn;
    emptyRdn.issuer = T(0x30, T(0x31, CBinString()));
    CertParts maxExtensions;
    // The largest list that is accepted; the next case goes one past it.
    maxExtensions.extensions = ExtensionsDer(32);
    CertParts tooManyExtensions;
    tooManyExtensions.extensions = ExtensionsDer(33);
    CertParts noExtensions;
    noExtensions.extensions = T(0xA3, T(0x30, CBinString()));
    const CBinString good = CertDer(CertParts());
    // The same content as the good certificate, between an indefinite-length header 30 80 and the
    // end marker 00 00.
    const CBinString indefinite = Cat({Bin("30 80"), CDerString(good).Val(), Bin("00 00")});

    const struct
    {
        const char* name;
        CBinString der;
        // The text is compared exactly with what(), so rewording an exception in the library means
        // changing it here too.
        std::string desktopError; // empty: accepted
        // This and the next field are used where DV_BINSTRING_TEVRA is not defined. Decoding
        // without writing back marks input that the token copy tolerates but whose bytes it would
        // not reproduce, such as a trailing octet.
        bool tokenDecodes;
        bool tokenWritesBack;
    } cases[] = {
        {"v3 certificate", good, "", true, true},
        {"v1 without [0]", CertDer(v1), "", true, true},
        {"serialNumber attribute as PrintableString", CertDer(serialNumber), "", true, true},
        {"issuer of two RDNs with a BMPString", CertDer(twoRdns), "", true, true},
        {"32 extensions", CertDer(maxExtensions), "", true, true},
        {"one trailing byte", good + Bin("00"), reencoding, true, false},
        {"length 81 02 in place of 02", CertDer(longLength), reencoding, true, false},
        {"indefinite length", indefinite, decoding, false, false},
        {"attribute value of type OBJECT IDENTIFIER", CertDer(oidValue), decoding, false, false},
        {"33 extensions", CertDer(tooManyExtensions),
         "asn1_tevra::_sequence_of<>::SetNumComponents() : Too many components", false, false},
        {"empty extensions list", CertDer(noExtensions),
         "DerDecoder::ConstructedMatch() : Number of items in sequence or set < minimum size", true, false},
        {"empty RDN", CertDer(emptyRdn),
         "DerDecoder::ConstructedMatch() : Number of items in sequence or set < minimum size", true, false},
    };
    for (const auto& c : cases)
    {
#ifdef DV_BINSTRING_TEVRA
        try
        {
            const X509Certificate cert(c.der);
            // Reached only if the constructor accepted the certificate, so a row that expects an
            // error fails here. A row that expects none fails in the handler instead, where "" is
            // compared with the message.
            EXPECT_EQ("", c.desktopError) << c.name;
            EXPECT_EQ(Hex(c.der), Hex(EncodeDer(cert.GetCertificate()))) << c.name;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(c.desktopError, e.what()) << c.name;
        }
#else
        pkcs6::Certificate cert;
        EXPECT_EQ(c.tokenDecodes, Decode(c.der, cert)) << c.name;
        // Also evaluated after a failed decode, when whatever is left in cert must not encode to
        // the input.
        EXPECT_EQ(c.tokenWritesBack, EncodeHex(cert) == Hex(c.der)) << c.name;
#endif
    }
}

TEST(COPY_SUITE(Schema), NamesKeepTheirStructure)
{
    CertParts parts;
    parts.issuer = T(0x30, Cat({T(0x31, AttributeDer("2.5.4.6", T(0x13, CBinString("BR")))),
                                T(0x31, Cat({AttributeDer("2.5.4.3", T(0x0C, CBinString("A"))),
                                             AttributeDer("2.5.4.10", T(0x1E, Bin("00 42")))}))}));
    parts.version = CBinString();
    pkcs6::Certificate cert;
    ASSERT_TRUE(Decode(CertDer(parts), cert));
    const RFC2459::RDNSequence& issuer = cert.tbsCertificate.issuer.rdnSequence;
    ASSERT_EQ(2u, issuer.GetNumComponents());
    EXPECT_EQ(1u, issuer.GetElement(0)->GetNumComponents());
    ASSERT_EQ(2u, issuer.GetElement(1)->GetNumComponents());
    EXPECT_EQ("00 42", ValueHex(issuer.GetElement(1)->GetElement(1)->value.bmpString));
    // The chosen string alternative's value is also the CHOICE's own.
    EXPECT_EQ("00 42", ValueHex(issuer.GetElement(1)->GetElement(1)->value));
    // As with the signer identifier above, just the desktop copy marks the chosen alternative.
    EXPECT_EQ(kDesktop, issuer.GetElement(1)->GetElement(1)->value.bmpString.mSelected);
    EXPECT_FALSE(cert.tbsCertificate.version.mValue.IsAssigned());
    EXPECT_FALSE(cert.tbsCertificate.extensions.mValue.IsAssigned());
    // This certificate writes back identically in both copies, so the comparison needs no kDesktop
    // condition.
    EXPECT_EQ(Hex(CertDer(parts)), EncodeHex(cert));
}

} // namespace
