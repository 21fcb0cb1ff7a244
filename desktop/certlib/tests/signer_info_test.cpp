// The signer: signed attributes, the signer identifier from the certificate, the SignerInfo bytes
// and the error texts.
#include "P7SignedData.h"
#include "P7SignerInfo.h"

#include "Asn1.h"
#include "CertlibTestSupport.h"

#include <openssl/x509.h>

#include <gtest/gtest.h>

namespace
{

using namespace asn1_tevra;
using certtest::Bytes;
using certtest::ErrorOf;
using certtest::HexOf;
using certtest::SharedSigner;

// The contentType attribute for plain data, 26 bytes with its header. The signer writes it first
// in the signed attributes.
const std::string kContentTypeAttribute =
    "30 18 06 09 2A 86 48 86 F7 0D 01 09 03 31 0B 06 09 2A 86 48 86 F7 0D 01 07 01";
// Digests of the content "abc", used wherever the expected bytes hold a message digest.
const std::string kSha256OfAbc =
    "BA 78 16 BF 8F 01 CF EA 41 41 40 DE 5D AE 22 23 B0 03 61 A3 96 17 7A 9C B4 10 FF 61 F2 00 15 AD";
const std::string kSha1OfAbc = "A9 99 3E 36 47 06 81 6A BA 3E 25 71 78 50 C2 6C 9C D0 D8 9D";

// SEQUENCE { issuer, serialNumber } of the certificate, as OpenSSL writes them.
std::string IssuerAndSerial(const std::string& certificateDer)
{
    // OpenSSL reads and writes the two fields, so the expected bytes do not come from the code
    // under test. d2i_X509() moves p, hence the separate pointer.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(certificateDer.data());
    X509* x509 = d2i_X509(nullptr, &p, long(certificateDer.size()));
    EXPECT_TRUE(x509);
    // An ASSERT cannot be used in a function that returns a value, so the failed check above is
    // followed by a plain return, which keeps the null pointer from being used.
    if (!x509)
        return "";
    unsigned char* name = nullptr;
    unsigned char* serial = nullptr;
    const int nameLength = i2d_X509_NAME(X509_get_issuer_name(x509), &name);
    const int serialLength = i2d_ASN1_INTEGER(X509_get0_serialNumber(x509), &serial);
    const std::string body = std::string(reinterpret_cast<char*>(name), size_t(nameLength)) +
                             std::string(reinterpret_cast<char*>(serial), size_t(serialLength));
    // Both buffers were allocated by the i2d calls and belong to this function.
    OPENSSL_free(name);
    OPENSSL_free(serial);
    X509_free(x509);
    return CDerString(0x30, CBinString(body));
}

// A attribute of type oid with one value, for the extra set.
void AddAttribute(pkcs6::Attributes& set, const char* oid, const std::string& valueTlv)
{
    // The new element sits at the end of the set, so attributes keep the order of the calls.
    // valueTlv has to be a complete TLV, as it is stored as the raw value.
    pkcs6::Attribute& attribute = *set.AddElement();
    attribute.type.mValue = StringToOid(oid);
    attribute.values.SetNumComponents(1);
    attribute.values.GetElement(0)->mValue = CBinString(valueTlv);
}

// The member order matters: signedData refers to data, so data is declared first, which makes it
// first to be built and last to be destroyed.
struct Abc
{
    P7::P7Data data{"abc", false};
    P7::P7SignedData signedData{data};
};

TEST(SignerInfoTest, SignedAttributesOfAbc)
{
    Abc abc;
    P7SignerInfo signer(P7SignerInfo::PKCS1_SHA256_RSA, abc.signedData, pkcs6::Attributes());
    // 4B is 75, the 26 bytes of contentType plus the 49 of messageDigest (30 2F and its 47 bytes).
    // The tag is 31, the SET form that gets signed.
    const std::string expected = "31 4B " + kContentTypeAttribute +
                                 " 30 2F 06 09 2A 86 48 86 F7 0D 01 09 04 31 22 04 20 " + kSha256OfAbc;
    EXPECT_EQ(expected, HexOf(signer.GetSignedAttributes()));
    // With signed attributes present, the data to sign is their encoding and no longer "abc".
    EXPECT_EQ(expected, HexOf(abc.signedData.GetDataToSign(signer)));
    EXPECT_TRUE(signer.HasSignedAttributes());
    EXPECT_FALSE(signer.HasSignature());
}

TEST(SignerInfoTest, WholeSignerInfoWithAndWithoutSignedAttributes)
{
    const certtest::TestSigner& s = SharedSigner();
    for (bool withAttributes : {true, false})
    {
        SCOPED_TRACE(withAttributes);
        Abc abc;
        P7SignerInfo signer =
            withAttributes ? P7SignerInfo(P7SignerInfo::PKCS1_SHA256_RSA, abc.signedData, pkcs6::Attributes())
                           : P7SignerInfo(P7SignerInfo::PKCS1_SHA256_RSA, abc.signedData);
        // Has to be fetched from the finished signer: the attribute set in the first round, the
        // bare content in the second.
        const std::string toSign = abc.signedData.GetDataToSign(signer);
        if (!withAttributes)
        {
            EXPECT_EQ("abc", toSign);
        }
        const std::string signature = s.Sign(toSign, EVP_sha256());
        signer.SetSignature(s.certificateDer, signature);
        EXPECT_TRUE(signer.HasSignature());
        std::string body = Bytes("02 01 01") + IssuerAndSerial(s.certificateDer) +
                           Bytes("30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00");
        if (withAttributes)
        {
            std::string attributes = signer.GetSignedAttributes();
            // In the SignerInfo the same attributes stand under the tag [0], A0 in place of 31,
            // with length and content unchanged. The signature covers the form with 31, so the
            // swap is made only for the comparison.
            attributes[0] = '\xA0';
            body += attributes;
        }
        // The signature algorithm is plain rsaEncryption with NULL parameters; the digest is named
        // only in the digest algorithm field before it.
        body += Bytes("30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00") +
                std::string(CDerString(0x04, CBinString(signature)));
        EXPECT_EQ(HexOf(CDerString(0x30, CBinString(body))), HexOf(signer.GetSignerInfo()));
    }
}

TEST(SignerInfoTest, ExtraAttributesFollowTheTwoBuiltInOnes)
{
    Abc abc;
    pkcs6::Attributes extra;
    P7SignerInfo::SetSigningTime(extra, 0);
    AddAttribute(extra, "1.2.3.4", Bytes("0C 01 7A"));
    P7SignerInfo signer(P7SignerInfo::PKCS1_SHA256_RSA, abc.signedData, extra);
    // 75 is 117: the 75 bytes of the two built-in attributes, 30 for the signing time and 12 for
    // 1.2.3.4. The signing time (30 1C) follows messageDigest (30 2F), so the set is not sorted by
    // encoding.
    const std::string expected = "31 75 " + kContentTypeAttribute +
                                 " 30 2F 06 09 2A 86 48 86 F7 0D 01 09 04 31 22 04 20 " + kSha256OfAbc +
                                 " 30 1C 06 09 2A 86 48 86 F7 0D 01 09 05 31 0F 17 0D " +
                                 HexOf("700101000000Z") + " 30 0A 06 03 2A 03 04 31 03 0C 01 7A";
    EXPECT_EQ(expected, HexOf(signer.GetSignedAttributes()));
}

TEST(SignerInfoTest, RefusedExtraAttributes)
{
    const std::string prefix = "P7SignerInfo::Init() : Exception: ";
    pkcs6::Attributes contentType, messageDigest, noType, thirtyOne, thirty;
    AddAttribute(contentType, "1.2.840.113549.1.9.3", Bytes("06 01 2A"));
    // A harmless attribute first, so that the forbidden one is found only if the whole set is
    // looked through.
    AddAttribute(messageDigest, "1.2.3", Bytes("04 00"));
    AddAttribute(messageDigest, "1.2.840.113549.1.9.4", Bytes("04 00"));
    // An element left as it was made has no OID, and turning its type into text fails.
    noType.AddElement();
    // The set takes 32 attributes and two of them are built in. With 31 extras it would need 33
    // places and is refused; with 30 it is exactly full and accepted.
    for (int i = 0; i < 31; ++i)
        AddAttribute(thirtyOne, "1.2.3", Bytes("05 00"));
    for (int i = 0; i < 30; ++i)
        AddAttribute(thirty, "1.2.3", Bytes("05 00"));
    const struct
    {
        const char* what;
        // A reference, so the sets above are not copied. The temporaries in the last two rows live
        // as long as the array, because brace initialisation binds them directly.
        const pkcs6::Attributes& extra;
        int type;
        std::string error; // empty: accepted
    } rows[] = {
        {"contentType", contentType, 2, prefix + "Invalid attribute"},
        {"messageDigest second", messageDigest, 2, prefix + "Invalid attribute"},
        {"type without value", noType, 2, prefix + "asn1_tevra::OidToString() failed"},
        {"31 extras", thirtyOne, 2,
         prefix + "asn1_tevra::_set_of<>::SetNumComponents() - Too many components"},
        {"30 extras", thirty, 2, ""},
        {"type 6", pkcs6::Attributes(), 6, prefix + "Invalid signature type"},
        {"type -1", pkcs6::Attributes(), -1, prefix + "Invalid signature type"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        Abc abc;
        // The error comes from the constructor, so nothing has to be called on the signer.
        EXPECT_EQ(row.error.empty() ? "(no error)" : row.error,
                  ErrorOf([&] { P7SignerInfo(row.type, abc.signedData, row.extra); }));
    }
}

TEST(SignerInfoTest, NamesAndDigestAlgorithms)
{
    const struct
    {
        int type;
        const char* name;
        // The content bytes of the OID without its tag and length, which is what
        // GetDigestAlgorithm() returns. Types 0 and 5 share SHA-1, so the digest does not tell
        // them apart.
        const char* digest;
    } rows[] = {
        {0, "PKCS1_SHA1_RSA", "2B 0E 03 02 1A"},
        {1, "PKCS1_SHA224_RSA", "60 86 48 01 65 03 04 02 04"},
        {2, "PKCS1_SHA256_RSA", "60 86 48 01 65 03 04 02 01"},
        {3, "PKCS1_SHA384_RSA", "60 86 48 01 65 03 04 02 02"},
        {4, "PKCS1_SHA512_RSA", "60 86 48 01 65 03 04 02 03"},
        {5, "CMC_SHA1_NOSIGNATURE", "2B 0E 03 02 1A"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.type);
        Abc abc;
        P7SignerInfo signer(row.type, abc.signedData, pkcs6::Attributes());
        EXPECT_EQ(row.name, signer.getMechanismName());
        EXPECT_EQ(row.digest, HexOf(signer.GetDigestAlgorithm()));
    }
}

// Without signed attributes any type is taken; it fails where it is used.
TEST(SignerInfoTest, UnknownTypeFailsWhereUsed)
{
    const certtest::TestSigner& s = SharedSigner();
    Abc abc;
    // The constructor without attributes does not check the type, whereas the one with attributes
    // refuses it at once.
    P7SignerInfo signer(9, abc.signedData);
    EXPECT_EQ("P7SignerInfo::getMechanismName() : Exception: Unknown signature type",
              ErrorOf([&] { signer.getMechanismName(); }));
    // The bare text without a method name in front: this method lets the error through, while the
    // others here put their own name before it.
    EXPECT_EQ("Unknown signature type", ErrorOf([&] { signer.GetDigestAlgorithm(); }));
    pkcs7::IssuerAndSerialNumber id;
    // The overload taking an issuer and serial number looks at the type and refuses 9, leaving the
    // signer unsigned. The one taking a certificate, called below, accepts it.
    EXPECT_EQ("P7SignerInfo::SetSignature() : Exception: Unknown signature type",
              ErrorOf([&] { signer.SetSignature(id, "sig"); }));
    EXPECT_FALSE(signer.HasSignature());
    // A signature is needed to get past the "No signature set" check, so that the unknown type is
    // what GetSignerInfo() reports.
    signer.SetSignature(s.certificateDer, "sig");
    EXPECT_EQ("P7SignerInfo::GetSignerInfo() : Exception: Unknown signature type",
              ErrorOf([&] { signer.GetSignerInfo(); }));
    pkcs7::SignerInfo node;
    EXPECT_EQ("P7SignerInfo::GetSignerInfo() : Exception: Unknown signature type",
              ErrorOf([&] { signer.GetSignerInfo(node); }));
}

TEST(SignerInfoTest, NoSignatureYet)
{
    Abc abc;
    P7SignerInfo signer(2, abc.signedData, pkcs6::Attributes());
    // The two overloads word this differently: only the one that fills a node has "Exception:" in
    // its text. That longer form is also what a SignedData passes on when one of its signers is
    // unsigned.
    EXPECT_EQ("P7SignerInfo::GetSignerInfo() : No signature set", ErrorOf([&] { signer.GetSignerInfo(); }));
    pkcs7::SignerInfo node;
    EXPECT_EQ("P7SignerInfo::GetSignerInfo() : Exception: No signature set",
              ErrorOf([&] { signer.GetSignerInfo(node); }));
}

TEST(SignerInfoTest, CertificateThatDoesNotDecode)
{
    const certtest::TestSigner& s = SharedSigner();
    Abc abc;
    P7SignerInfo signer(2, abc.signedData, pkcs6::Attributes());
    for (const std::string& bad : {std::string("junk"), std::string(), s.certificateDer.substr(0, 100)})
    {
        const std::string error = ErrorOf([&] { signer.SetSignature(bad, "sig"); });
        EXPECT_EQ(
            0u,
            error.find("P7SignerInfo::SetSignature() : Exception: asn1_tevra::DecodeDer() : Decoding failed"))
            << error;
        // The certificate is decoded before the signature is taken over, so a refused call leaves
        // the signer as unsigned as before.
        EXPECT_FALSE(signer.HasSignature());
    }
}

TEST(SignerInfoTest, NoSignatureTypeSignsWithTheDigest)
{
    const certtest::TestSigner& s = SharedSigner();
    Abc abc;
    P7SignerInfo signer(P7SignerInfo::CMC_SHA1_NOSIGNATURE, abc.signedData);
    // This type cannot be combined with a certificate; it takes the issuer and serial number
    // directly, as below.
    EXPECT_EQ(
        "P7SignerInfo::SetSignature() : Exception: Invalid signature type, cannot be CMC_SHA1_NOSIGNATURE",
        ErrorOf([&] { signer.SetSignature(s.certificateDer, "sig"); }));
    EXPECT_FALSE(signer.HasSignature());

    pkcs7::IssuerAndSerialNumber id;
    DecodeDer(CBinString(IssuerAndSerial(s.certificateDer)), id);
    // The bytes passed as the signature are not used. In their place the signer stores the digest
    // of the data to sign, which is the bare content here as there are no signed attributes.
    signer.SetSignature(id, "ignored");
    EXPECT_TRUE(signer.HasSignature());
    const std::string der = signer.GetSignerInfo();
    // The end of the SignerInfo: the algorithm identifier of this type, then an OCTET STRING of 20
    // bytes (04 14) with the SHA-1 of "abc".
    const std::string tail = "30 0C 06 08 2B 06 01 05 05 07 06 02 05 00 04 14 " + kSha1OfAbc;
    const std::string hex = HexOf(der);
    // Stops the test if the output is too short, as the subtraction below would wrap around and
    // substr() would throw.
    ASSERT_GE(hex.size(), tail.size());
    EXPECT_EQ(tail, hex.substr(hex.size() - tail.size()));
    EXPECT_NE(std::string::npos, hex.find(HexOf(IssuerAndSerial(s.certificateDer))));
}

TEST(SignerInfoTest, SigningTimeForms)
{
    const struct
    {
        time_t when;
        // The tag shows the form: 17 is UTCTime with a two-digit year in 13 characters, 18 is
        // GeneralizedTime with four digits in 15. UTCTime is used from 1950 to 2049, and the rows
        // stand on both sides of each limit, one second apart.
        const char* value; // the Time TLV
    } rows[] = {
        {0, "17 0D 37 30 30 31 30 31 30 30 30 30 30 30 5A"},                // 700101000000Z
        {2524607999, "17 0D 34 39 31 32 33 31 32 33 35 39 35 39 5A"},       // 2049-12-31 23:59:59
        {2524608000, "18 0F 32 30 35 30 30 31 30 31 30 30 30 30 30 30 5A"}, // 2050-01-01
        {-631152001, "18 0F 31 39 34 39 31 32 33 31 32 33 35 39 35 39 5A"}, // 1949-12-31 23:59:59
        {-631152000, "17 0D 35 30 30 31 30 31 30 30 30 30 30 30 5A"},       // 1950-01-01
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.when);
        pkcs6::Attributes set;
        // An attribute already in the set shows that the signing time is appended as element 1 and
        // does not replace what was there.
        AddAttribute(set, "1.2.3", Bytes("05 00"));
        P7SignerInfo::SetSigningTime(set, row.when);
        ASSERT_EQ(2u, set.GetNumComponents());
        const std::string value = Bytes(row.value);
        const std::string attribute = CDerString(0x30, Bytes("06 09 2A 86 48 86 F7 0D 01 09 05") +
                                                           std::string(CDerString(0x31, value)));
        EXPECT_EQ(HexOf(attribute), HexOf(EncodeDer(*set.GetElement(1))));
    }
    pkcs6::Attributes full;
    for (int i = 0; i < 32; ++i)
        AddAttribute(full, "1.2.3", Bytes("05 00"));
    EXPECT_EQ(
        "P7SignerInfo::SetSigningTime() : Exception: asn1_tevra::_set_of<>::SetNumComponents() - Too many "
        "components",
        ErrorOf([&] { P7SignerInfo::SetSigningTime(full, 0); }));
    // The refused call leaves the full set at 32, with no attribute lost or half added.
    EXPECT_EQ(32u, full.GetNumComponents());
}

} // namespace
