// The SignedData builder: version, fields present or absent, digest algorithms, certificates and
// CRLs, and whole messages that the openssl program verifies.
#include "P7SignedData.h"

#include "Asn1.h"
#include "CertlibTestSupport.h"

#include <openssl/x509.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace
{

using namespace asn1_tevra;
using certtest::Bytes;
using certtest::ErrorOf;
using certtest::HexOf;
using certtest::SharedSigner;
using certtest::Tlv;

// Whole AlgorithmIdentifier values with NULL parameters, in the spaced upper-case form that
// HexOf() gives, so they can be searched for in its output. They take 15 and 11 bytes.
const std::string kSha256Algorithm = "30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00";
const std::string kSha1Algorithm = "30 09 06 05 2B 0E 03 02 1A 05 00";

// A signer of the type, signed with the test key and added.
void AddSigner(P7::P7SignedData& signedData, int type, const pkcs6::Attributes& extra = pkcs6::Attributes())
{
    // Indexed by the signer type, so type must be 0 to 4; there is no entry for
    // CMC_SHA1_NOSIGNATURE, which is 5.
    static const EVP_MD* (*const digests[])() = {EVP_sha1, EVP_sha224, EVP_sha256, EVP_sha384, EVP_sha512};
    const certtest::TestSigner& s = SharedSigner();
    // The three-argument constructor is used even when extra is empty, so these signers have
    // signed attributes and the signature covers those, not the bare content.
    P7SignerInfo signer(type, signedData, extra);
    // The order matters: the data to sign comes from the finished signer, and the signature has to
    // be set before AddSignerInfo(), which keeps the signer as it is at that moment.
    signer.SetSignature(s.certificateDer, s.Sign(signedData.GetDataToSign(signer), digests[type]()));
    signedData.AddSignerInfo(signer);
}

TEST(SignedDataTest, EmptyMessageHasEmptyDigestAndSignerSets)
{
    P7::P7Data data("abc", false);
    P7::P7SignedData signedData(data);
    // Version 1, an empty SET of digest algorithms, the content, an empty SET of signers. Both
    // sets are written even when empty, while the certificate and CRL fields are left out
    // altogether.
    const std::string expected = Tlv(0x30, Bytes("02 01 01 31 00") + data.GetContentInfo() + Bytes("31 00"));
    EXPECT_EQ(HexOf(expected), HexOf(signedData.GetContent()));
    EXPECT_EQ(HexOf(Tlv(0x30, Bytes("06 09 2A 86 48 86 F7 0D 01 07 02") + Tlv(0xA0, expected))),
              HexOf(signedData.GetContentInfo()));
    EXPECT_EQ("1.2.840.113549.1.7.2", signedData.GetContentType());
    // The same object comes back, not a copy, so the content has to outlive the SignedData built
    // over it.
    EXPECT_EQ(&data, &signedData.GetEncapsulatedContent());
}

TEST(SignedDataTest, VersionByContentType)
{
    P7::P7Data data("abc", false);
    P7::P7Data detached("abc", true);
    P7::P7Content other("1.2.3.4", "abc");
    // Has the data type's OID but is not a P7Data. It gets version 1 too, so the version follows
    // the content type and not the C++ class.
    P7::P7Content dataTyped("1.2.840.113549.1.7.1", "abc");
    P7::P7SignedData inner(data);
    const struct
    {
        const char* what;
        P7::P7Base& content;
        const char* version;
    } rows[] = {
        {"data", data, "02 01 01"},
        {"detached data", detached, "02 01 01"},
        {"content typed data", dataTyped, "02 01 01"},
        {"other type", other, "02 01 03"},
        {"signed data", inner, "02 01 03"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        // row.content is a P7Base reference, so the row with a SignedData is wrapped as content
        // here and not copied.
        P7::P7SignedData signedData(row.content);
        const std::string expected =
            Tlv(0x30, Bytes(row.version) + Bytes("31 00") + row.content.GetContentInfo() + Bytes("31 00"));
        EXPECT_EQ(HexOf(expected), HexOf(signedData.GetContent()));
    }
}

// A SignedData inside another is written the PKCS #7 way: [0] around the inner SignedData itself.
TEST(SignedDataTest, SignedDataAsContent)
{
    P7::P7Data data("abc", false);
    P7::P7SignedData inner(data);
    AddSigner(inner, 2);
    // Without the cast the copy constructor would be chosen, and outer would hold inner's signer
    // beside its own over the same plain data.
    P7::P7SignedData outer(static_cast<P7::P7Base&>(inner)); // not a copy: a SignedData over it
    AddSigner(outer, 2);
    const std::string innerDer = inner.GetContent();
    const std::string expectedEncapsulated =
        Tlv(0x30, Bytes("06 09 2A 86 48 86 F7 0D 01 07 02") + Tlv(0xA0, innerDer));
    // Only the encapsulated part is compared, since outer's own signature bytes follow it. The
    // inner message must appear directly under [0], with no OCTET STRING around it.
    EXPECT_NE(std::string::npos, outer.GetContent().find(expectedEncapsulated));
    QTemporaryDir dir;
    ASSERT_TRUE(certtest::WriteAll(dir.path() + "/nested.der", outer.GetContentInfo()));
    // A wrong length at one of the nested levels would show up here, as asn1parse walks the whole
    // structure.
    const OpensslRun parsed = openssl(dir.path(), {"asn1parse", "-inform", "DER", "-in", "nested.der"});
    EXPECT_EQ(0, parsed.exitCode) << parsed.err.constData();
    EXPECT_EQ(QByteArray(), asn1ParseFault(parsed.out)) << parsed.out.constData();
}

TEST(SignedDataTest, DetachedContentAndDataToSign)
{
    P7::P7Data data("abc", true);
    P7::P7SignedData signedData(data);
    // Without the attributes argument the signer has no signed attributes, so the data to sign is
    // the content itself. Being detached takes the content out of the message but not out of what
    // is signed.
    P7SignerInfo signer(2, signedData);
    EXPECT_EQ("abc", signedData.GetDataToSign(signer));
    EXPECT_EQ(std::string::npos, signedData.GetContent().find("abc"));
}

TEST(SignedDataTest, CertificatesKeptOnceAndWrittenFromTheDecodedTree)
{
    const std::string certificate = SharedSigner().certificateDer;
    P7::P7Data data("abc", false);
    P7::P7SignedData signedData(data);
    // Duplicates are found by comparing the bytes handed in, so the second call adds nothing.
    signedData.AddCertificate(certificate);
    signedData.AddCertificate(certificate);
    const std::string once =
        Tlv(0x30, Bytes("02 01 01 31 00") + data.GetContentInfo() + Tlv(0xA0, certificate) + Bytes("31 00"));
    EXPECT_EQ(HexOf(once), HexOf(signedData.GetContent()));
    // Another encoding of the same certificate (bytes behind it) is a second entry, written back
    // as what decodes.
    signedData.AddCertificate(certificate + std::string("\0\0", 2));
    // The two zero bytes are gone from the output: they made the entry distinct, but the encoder
    // writes the decoded certificate, so the same certificate stands there twice.
    const std::string twice = Tlv(0x30, Bytes("02 01 01 31 00") + data.GetContentInfo() +
                                            Tlv(0xA0, certificate + certificate) + Bytes("31 00"));
    EXPECT_EQ(HexOf(twice), HexOf(signedData.GetContent()));
}

TEST(SignedDataTest, RefusedCertificatesAndLists)
{
    P7::P7Data data("abc", false);
    P7::P7SignedData signedData(data);
    const std::string before = signedData.GetContent();
    const std::string certificate = SharedSigner().certificateDer;
    // Text that is no DER, no bytes at all, and a certificate cut short. Each must be refused when
    // it is added, not later when the message is encoded.
    for (const std::string& bad : {std::string("junk"), std::string(), certificate.substr(0, 200)})
    {
        std::string error = ErrorOf([&] { signedData.AddCertificate(bad); });
        // Position 0 means that the error starts with this text; what the decoder adds behind it
        // is left open.
        EXPECT_EQ(0u,
                  error.find("P7SignedData::AddCertificate() : Exception: asn1_tevra::DecodeDer() : Decoding "
                             "failed"))
            << error;
        error = ErrorOf([&] { signedData.AddCRL(bad); });
        EXPECT_EQ(0u,
                  error.find("P7SignedData::AddCRL() : Exception: asn1_tevra::DecodeDer() : Decoding failed"))
            << error;
    }
    // After six refusals the encoding is still the one from the start, so a failed add leaves no
    // half-made entry and no empty optional field behind.
    EXPECT_EQ(HexOf(before), HexOf(signedData.GetContent()));
}

// Makes a CRL without revoked entries, issued and signed by the shared test certificate's subject.
// Returns an empty string if encoding fails, which the caller has to check.
std::string MakeCrl()
{
    const certtest::TestSigner& s = SharedSigner();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.certificateDer.data());
    // d2i_X509() moves the pointer it is given, which is why p is a separate variable.
    X509* certificate = d2i_X509(nullptr, &p, long(s.certificateDer.size()));
    X509_CRL* crl = X509_CRL_new();
    ASN1_TIME* thisUpdate = ASN1_UTCTIME_set(nullptr, 1704067200);
    ASN1_TIME* nextUpdate = ASN1_UTCTIME_set(nullptr, 1735689600);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(certificate));
    // The set1 calls copy the time, so this function still owns both ASN1_TIME objects and frees
    // them below.
    X509_CRL_set1_lastUpdate(crl, thisUpdate);
    X509_CRL_set1_nextUpdate(crl, nextUpdate);
    X509_CRL_sign(crl, s.key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    // With a null der OpenSSL allocates the buffer itself, so it has to be released with
    // OPENSSL_free().
    const int length = i2d_X509_CRL(crl, &der);
    std::string out(reinterpret_cast<char*>(der), size_t(length > 0 ? length : 0));
    OPENSSL_free(der);
    ASN1_TIME_free(thisUpdate);
    ASN1_TIME_free(nextUpdate);
    X509_CRL_free(crl);
    X509_free(certificate);
    return out;
}

TEST(SignedDataTest, ListsAreWrittenInTheirOwnField)
{
    const std::string crl = MakeCrl();
    ASSERT_FALSE(crl.empty());
    P7::P7Data data("abc", false);
    P7::P7SignedData signedData(data);
    signedData.AddCRL(crl);
    // Unlike certificates, CRLs are not checked for duplicates: the same one added twice is
    // written twice, under [1] (tag A1).
    signedData.AddCRL(crl);
    const std::string expected =
        Tlv(0x30, Bytes("02 01 01 31 00") + data.GetContentInfo() + Tlv(0xA1, crl + crl) + Bytes("31 00"));
    EXPECT_EQ(HexOf(expected), HexOf(signedData.GetContent()));
}

TEST(SignedDataTest, DigestAlgorithmsByFirstUse)
{
    P7::P7Data data("abc", false);
    P7::P7SignedData signedData(data);
    // Three signers, but only two digests. Type 2 comes first and again last, and its algorithm
    // must be listed once, at its first place.
    for (int type : {2, 0, 2})
        AddSigner(signedData, type);
    // 1A is 26, the 15 bytes of the SHA-256 identifier plus the 11 of SHA-1. Sorting by encoding
    // would put SHA-1 first (30 09 before 30 0D), so this also pins that the set is not sorted.
    const std::string expected = "02 01 01 31 1A " + kSha256Algorithm + " " + kSha1Algorithm;
    // HexOf() uses three characters per byte, so a four-byte header puts the version at position
    // 12.
    EXPECT_EQ(12u, HexOf(signedData.GetContent()).find(expected)); // right behind "30 82 hi lo"
}

TEST(SignedDataTest, SignerAddedBeforeItsSignature)
{
    P7::P7Data data("abc", false);
    P7::P7SignedData signedData(data);
    P7SignerInfo signer(2, signedData, pkcs6::Attributes());
    // The SignedData keeps its own copy from here on. The signature set on the local signer below
    // never reaches it, so encoding still reports a missing signature.
    signedData.AddSignerInfo(signer);
    signer.SetSignature(SharedSigner().certificateDer, "sig");
    const std::string error = "P7SignedData::DoGetContent() : Exception: P7SignerInfo::GetSignerInfo() : "
                              "Exception: No signature set";
    EXPECT_EQ(error, ErrorOf([&] { signedData.GetContent(); }));
    EXPECT_EQ(error, ErrorOf([&] { signedData.GetContentInfo(); }));
}

TEST(SignedDataTest, TooManyCertificatesOrSigners)
{
    const std::string certificate = SharedSigner().certificateDer;
    const std::string tooMany = "P7SignedData::DoGetContent() : Exception: "
                                "asn1_tevra::_set_of<>::SetNumComponents() - Too many components";
    P7::P7Data data("abc", false);
    P7::P7SignedData certificates(data);
    // Each round adds one more zero byte behind the certificate. That makes 32 distinct entries;
    // identical ones would be kept once and the limit never reached.
    for (int i = 0; i < 32; ++i)
        certificates.AddCertificate(certificate + std::string(size_t(i), '\0'));
    EXPECT_NE(tooMany, ErrorOf([&] { certificates.GetContent(); }));
    // The 33rd distinct entry. Adding it succeeds, and the limit of 32 is only noticed when the
    // message is encoded.
    certificates.AddCertificate(certificate + std::string(32, '\0'));
    EXPECT_EQ(tooMany, ErrorOf([&] { certificates.GetContent(); }));

    P7::P7SignedData signers(data);
    P7SignerInfo signer(2, signers);
    signer.SetSignature(certificate, "s");
    // Signers are not checked for duplicates, so the same one can be added 33 times. They share
    // one digest, so it is the set of signers that overflows, not the set of digest algorithms.
    for (int i = 0; i < 33; ++i)
        signers.AddSignerInfo(signer);
    EXPECT_EQ(tooMany, ErrorOf([&] { signers.GetContent(); }));
}

TEST(SignedDataTest, EncodingIsRepeatableAndFollowsTheMembers)
{
    P7::P7Data data("abc", false);
    P7::P7SignedData signedData(data);
    AddSigner(signedData, 2);
    const std::string first = signedData.GetContentInfo();
    // Encoding again gives the same bytes because the signature was made once, in AddSigner(), and
    // is only written out here.
    EXPECT_EQ(first, signedData.GetContentInfo());
    signedData.AddCertificate(SharedSigner().certificateDer);
    const std::string second = signedData.GetContentInfo();
    // The message is built from the members at each call, so a certificate added after an earlier
    // encoding still shows up.
    EXPECT_NE(first, second);
    EXPECT_NE(std::string::npos, second.find(SharedSigner().certificateDer));
}

// The renewal's order on heap objects: the content goes last, after everything that refers to it.
TEST(SignedDataTest, RenewalOrderWithTheContentDestroyedLast)
{
    const certtest::TestSigner& s = SharedSigner();
    auto data = std::make_unique<P7::P7Data>("term", false);
    auto signedData = std::make_unique<P7::P7SignedData>(*data);
    pkcs6::Attributes extra;
    // The signing time has to be in the set before the signer is made, because the constructor
    // takes the extra attributes over into the signed ones.
    P7SignerInfo::SetSigningTime(extra, 1700000000);
    auto signer = std::make_unique<P7SignerInfo>(2, *signedData, extra);
    signer->SetSignature(s.certificateDer, s.Sign(signedData->GetDataToSign(*signer), EVP_sha256()));
    signedData->AddSignerInfo(*signer);
    // The signer can go before the message is encoded, as signedData holds its own copy with the
    // signature in it.
    signer.reset();
    signedData->AddCertificate(s.certificateDer);
    const std::string message = signedData->GetContentInfo();
    signedData.reset();
    data.reset();
    EXPECT_NE(std::string::npos, message.find("term"));
}

// Messages made in the renewal's order, in a folder of their own, for the openssl program.
struct OpensslCheck
{
    // The renewal's order over data; the message file in the test's folder.
    QString Message(int type, const std::string& content, bool detached, const pkcs6::Attributes& extra)
    {
        // The content and the SignedData live only for this call. What stays is the encoded
        // message in the file, whose name is returned relative to dir.
        P7::P7Data data(content, detached);
        P7::P7SignedData signedData(data);
        AddSigner(signedData, type, extra);
        signedData.AddCertificate(SharedSigner().certificateDer);
        const QString name = QStringLiteral("m%1.p7").arg(++count);
        // EXPECT and not ASSERT, because gtest's ASSERT macros can only be used in functions that
        // return void.
        EXPECT_TRUE(certtest::WriteAll(dir.path() + "/" + name, signedData.GetContentInfo()));
        return name;
    }

    OpensslRun Verify(const QString& message, const QStringList& more = {})
    {
        // The test certificate serves as its own trust anchor. "-purpose any" keeps its key usage
        // from deciding the result, and "-binary" stops openssl from converting line ends, which
        // would change the digested bytes. File names are relative to the folder, and each run
        // writes back.bin anew.
        return openssl(dir.path(), QStringList{"cms", "-verify", "-binary", "-inform", "DER", "-in", message,
                                               "-CAfile", SharedSigner().folder + "/cert.pem", "-purpose",
                                               "any", "-out", "back.bin"} +
                                       more);
    }

    // The folder and its files are removed together with this object, so results have to be read
    // while it is alive.
    QTemporaryDir dir;
    int count = 0;
};

TEST(SignedDataTest, EveryTypeVerifiesWithTheContentBack)
{
    OpensslCheck check;
    // The length is given because the text holds a NUL, where a plain C string would end after 18
    // characters. CR LF and NUL are the bytes that a text conversion would damage.
    const std::string content("line one\r\nline two\0after NUL\r\n", 30);
    for (int type = 0; type <= 4; ++type)
    {
        SCOPED_TRACE(type);
        const OpensslRun run = check.Verify(check.Message(type, content, false, pkcs6::Attributes()));
        EXPECT_EQ(0, run.exitCode) << run.err.constData();
        EXPECT_TRUE(run.err.contains("CMS Verification successful")) << run.err.constData();
        EXPECT_EQ(content, certtest::ReadAll(check.dir.path() + "/back.bin"));
    }
}

TEST(SignedDataTest, DetachedVerifiesWithTheContentBeside)
{
    OpensslCheck check;
    const std::string content = "detached\r\n";
    const QString message = check.Message(2, content, true, pkcs6::Attributes());
    ASSERT_TRUE(certtest::WriteAll(check.dir.path() + "/content.bin", content));
    // The message has no content of its own, so openssl needs the file to compute the digest.
    const OpensslRun run = check.Verify(message, {"-content", "content.bin"});
    EXPECT_EQ(0, run.exitCode) << run.err.constData();
    EXPECT_TRUE(run.err.contains("CMS Verification successful")) << run.err.constData();
}

TEST(SignedDataTest, ChangedContentByteIsRefused)
{
    OpensslCheck check;
    const std::string content = "the term text";
    const QString message = check.Message(2, content, false, pkcs6::Attributes());
    std::string bytes = certtest::ReadAll(check.dir.path() + "/" + message);
    const size_t at = bytes.find(content);
    ASSERT_NE(std::string::npos, at);
    // Turns the first "t" of "term" into "T". The length stays the same and the DER still parses,
    // so only the message digest can make the check fail.
    bytes[at + 4] ^= 0x20;
    ASSERT_TRUE(certtest::WriteAll(check.dir.path() + "/changed.p7", bytes));
    const OpensslRun run = check.Verify("changed.p7");
    EXPECT_NE(0, run.exitCode);
    EXPECT_FALSE(run.err.contains("CMS Verification successful")) << run.err.constData();
}

TEST(SignedDataTest, SignedAttributesInTheOrderPutIn)
{
    OpensslCheck check;
    pkcs6::Attributes extra;
    // The first second that no longer fits a two-digit year, so the time is written as
    // GeneralizedTime; the last check of this test looks for that.
    P7SignerInfo::SetSigningTime(extra, 2524608000);
    pkcs6::Attribute& policy = *extra.AddElement();
    policy.type.mValue = StringToOid("1.2.840.113549.1.9.16.2.15");
    policy.values.SetNumComponents(1);
    // A SEQUENCE holding the OID 1.2.3, just enough for the attribute to have a well-formed value.
    policy.values.GetElement(0)->mValue = CBinString(Bytes("30 04 06 02 2A 03"));
    const QString message = check.Message(2, "abc", false, extra);
    const OpensslRun verified = check.Verify(message);
    EXPECT_EQ(0, verified.exitCode) << verified.err.constData();
    const QByteArray printed =
        OPENSSL_OK(check.dir.path(), {"cms", "-cmsout", "-print", "-inform", "DER", "-in", message});
    const int contentType = printed.indexOf("object: contentType");
    const int messageDigest = printed.indexOf("object: messageDigest");
    const int signingTime = printed.indexOf("object: signingTime");
    const int policyId = printed.indexOf("object: id-smime-aa-ets-sigPolicyId");
    // indexOf() gives -1 for missing text. With the first position at least 0 and each later one
    // larger, the checks also prove that all four attributes are there.
    EXPECT_GE(contentType, 0) << printed.constData();
    EXPECT_LT(contentType, messageDigest);
    EXPECT_LT(messageDigest, signingTime);
    // Sorted by encoding, the shorter policy and signing time attributes would come before
    // messageDigest. The order they were put in is kept, and openssl accepts the signature over
    // it.
    EXPECT_LT(signingTime, policyId);
    const QByteArray parsed = OPENSSL_OK(check.dir.path(), {"asn1parse", "-inform", "DER", "-in", message});
    EXPECT_TRUE(parsed.contains("GENERALIZEDTIME   :20500101000000Z")) << parsed.constData();
}

} // namespace
