// The CRMF request message: template fields, the proof of possession, and messages that
// OpenSSL's CRMF decoder reads back.
#include "CRMFRequest.h"

#include "Asn1.h"
#include "CertlibTestSupport.h"

#include <openssl/crmf.h>
#include <openssl/x509.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace
{

using certlib::CRMFRequest;
using certtest::Bytes;
using certtest::Entry;
using certtest::ErrorOf;
using certtest::HexOf;
using certtest::Tlv;

// The RSA AlgorithmIdentifier with its NULL parameters: 11 + 2 = 13 bytes of content, 0D.
const std::string kRsaAlgorithm = "30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00";

TEST(CRMFRequestTest, EmptyMessageHasNoProofOfPossession)
{
    // The inner SEQUENCE holds the request id and an empty template, 30 00; no element follows it.
    // The id is a signed INTEGER of the least length: 300 takes two bytes, 01 2C, and -1 is FF.
    CRMFRequest request(7);
    EXPECT_EQ("30 07 30 05 02 01 07 30 00", HexOf(request.GetCertReqMsg()));
    EXPECT_EQ("30 08 30 06 02 02 01 2C 30 00", HexOf(CRMFRequest(300).GetCertReqMsg()));
    EXPECT_EQ("30 07 30 05 02 01 FF 30 00", HexOf(CRMFRequest(-1).GetCertReqMsg()));
}

TEST(CRMFRequestTest, ValidityTexts)
{
    const std::string invalid = "CRMFRequest::SetValidity() : Invalid date format";
    const struct
    {
        const char* notBefore;
        const char* notAfter;
        std::string error; // empty: accepted
    } rows[] = {
        {"20240101000000Z", "20250101000000Z", ""},       {"2024010100Z", "20250101000000Z", invalid},
        {"20240101000000Z", "20240101000000z", invalid},  {"20240101000000Z", "", invalid},
        {"20240101000000ZZ", "20250101000000Z", invalid},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(std::string(row.notBefore) + " " + row.notAfter);
        CRMFRequest request(1);
        const std::string error = ErrorOf([&] { request.SetValidity(row.notBefore, row.notAfter); });
        if (!row.error.empty())
        {
            EXPECT_EQ(row.error, error);
            // A refused pair leaves the template empty, even where notBefore alone was acceptable,
            // so neither end is stored before both have passed.
            EXPECT_EQ("30 07 30 05 02 01 01 30 00", HexOf(request.GetCertReqMsg()));
            continue;
        }
        // Each text has 15 characters (0F), so one end takes 17 bytes in its context tag (11) and
        // both take 38 (26). With the A4 header the template is 40 bytes (28), the request 45 (2D)
        // and the message 47 (2F).
        const std::string validity =
            "A4 26 A0 11 18 0F " + HexOf(row.notBefore) + " A1 11 18 0F " + HexOf(row.notAfter);
        EXPECT_EQ("30 2F 30 2D 02 01 01 30 28 " + validity, HexOf(request.GetCertReqMsg()));
    }
}

TEST(CRMFRequestTest, ValidityFromTimes)
{
    CRMFRequest request(1);
    // 2524608000 is the first second of 2050 in UTC. Both ends come out as GeneralizedTime, tag 18
    // with a four-digit year, also the one in 1970.
    request.SetValidity(time_t(0), time_t(2524608000));
    const std::string hex = HexOf(request.GetCertReqMsg());
    EXPECT_NE(std::string::npos, hex.find("A0 11 18 0F " + HexOf("19700101000000Z") + " A1 11 18 0F " +
                                          HexOf("20500101000000Z")))
        << hex;
}

// Minimal INTEGERs: leading zero bytes go, a set top bit gets its 00 back.
TEST(CRMFRequestTest, PublicKeyIntegersAndRaVerified)
{
    // An empty modulus and an exponent of 00 both become the INTEGER zero, 02 01 00. Unlike
    // PKCS10Request, this class strips the zeros of 00 00 00 03 down to 02 01 03.
    const struct
    {
        const char* modulus;
        const char* exponent;
        const char* key; // RSAPublicKey
    } rows[] = {
        {"C1 23", "00 01 00 01", "30 0A 02 03 00 C1 23 02 03 01 00 01"},
        {"C1 23", "01 00 01", "30 0A 02 03 00 C1 23 02 03 01 00 01"},
        {"00 C1 23", "00 00 00 03", "30 08 02 03 00 C1 23 02 01 03"},
        {"00 00 41", "00", "30 06 02 01 41 02 01 00"},
        {"", "80", "30 07 02 01 00 02 02 00 80"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(std::string(row.modulus) + " / " + row.exponent);
        CRMFRequest request(1);
        request.SetPublicKey(Bytes(row.modulus), Bytes(row.exponent));
        const std::string key = Bytes(row.key);
        // A6 is the template's implicit tag [6], which takes the place of the key structure's own
        // SEQUENCE tag. The zero byte before the key is the BIT STRING's count of unused bits.
        const std::string spki = Tlv(0xA6, Bytes(kRsaAlgorithm) + Tlv(0x03, std::string(1, '\0') + key));
        // Once a key is set, 80 00 follows the request: the proof of possession in its raVerified
        // form, an implicit [0] NULL beside the inner SEQUENCE, not inside it.
        const std::string message =
            Tlv(0x30, Tlv(0x30, Bytes("02 01 01") + Tlv(0x30, spki)) + Bytes("80 00"));
        EXPECT_EQ(HexOf(message), HexOf(request.GetCertReqMsg()));
    }
}

TEST(CRMFRequestTest, SecondAlternativeNameListReplacesTheFirst)
{
    CRMFRequest request(1);
    request.SetSubjectAltName({Entry("dNSName", "zz", 0), Entry("dNSName", "yy", 0)});
    request.SetSubjectAltName({Entry("dNSName", "a.b", 0)});
    // From the inside: the name takes 5 bytes, its list 7, the OCTET STRING 9; with the 5-byte
    // identifier the extension holds 14 (0E), and the layers around it give 10, 12, 17 and 19.
    // Nothing of "zz" or "yy" remains.
    EXPECT_EQ("30 19 30 17 02 01 01 30 12 A9 10 30 0E 06 03 55 1D 11 04 07 30 05 82 03 61 2E 62",
              HexOf(request.GetCertReqMsg()));
    // An empty list is an error here, whereas PKCS10Request takes it to mean no extension.
    EXPECT_EQ("CRMFRequest::SetSubjectAltName() : Error encoding subjectAltName extension: "
              "asn1_tevra::EncodeDer() : Encoding failed",
              ErrorOf([&] { request.SetSubjectAltName({}); }));
}

struct MsgFree
{
    void operator()(OSSL_CRMF_MSG* m) const { OSSL_CRMF_MSG_free(m); }
};

TEST(CRMFRequestTest, OpensslReadsTheMessageBack)
{
    const certtest::TestSigner& s = certtest::SharedSigner();
    const std::string modulus = certtest::KeyNumber(s.key.get(), "n");
    const std::string exponent = certtest::KeyNumber(s.key.get(), "e");
    ASSERT_FALSE(modulus.empty());
    CRMFRequest request(7);
    request.SetSubject({Entry("CN", "Jane", 2), Entry("C", "BR", 2)});
    request.SetSubjectAltName({Entry("dNSName", "jane.example", 0), Entry("emailAddress", "j@x", 0)});
    request.SetValidity("20240101000000Z", "20250101000000Z");
    // Both numbers get an extra leading 00 that the encoder has to remove; the key comparison
    // further down shows that their values survive.
    request.SetPublicKey(std::string(1, '\0') + modulus, std::string(1, '\0') + exponent);
    const std::string der = request.GetCertReqMsg();

    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<OSSL_CRMF_MSG, MsgFree> msg(d2i_OSSL_CRMF_MSG(nullptr, &p, long(der.size())));
    ASSERT_TRUE(msg);
    // The decoder moves p past what it read, so this proves that no bytes follow the message.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(der.data()) + der.size(), p);
    EXPECT_EQ(7, OSSL_CRMF_MSG_get_certReqId(msg.get()));
    // The template, and the subject and extensions taken from it, belong to msg and are not freed
    // here.
    OSSL_CRMF_CERTTEMPLATE* tmpl = OSSL_CRMF_MSG_get0_tmpl(msg.get());
    char line[256];
    X509_NAME_oneline(OSSL_CRMF_CERTTEMPLATE_get0_subject(tmpl), line, sizeof line);
    EXPECT_STREQ("/CN=Jane/C=BR", line);
    X509_EXTENSIONS* extensions = OSSL_CRMF_CERTTEMPLATE_get0_extensions(tmpl);
    ASSERT_EQ(1, sk_X509_EXTENSION_num(extensions));
    EXPECT_EQ(NID_subject_alt_name,
              OBJ_obj2nid(X509_EXTENSION_get_object(sk_X509_EXTENSION_value(extensions, 0))));

    OSSL_CRMF_MSGS* messages = sk_OSSL_CRMF_MSG_new_null();
    // The stack merely borrows the message that the unique_ptr owns. That is why the stack alone
    // is freed below, without its element.
    sk_OSSL_CRMF_MSG_push(messages, msg.get());
    // OpenSSL 3.0 takes the index of the message here, not its certReqId.
    EXPECT_EQ(1, OSSL_CRMF_MSGS_verify_popo(messages, 0, 1, nullptr, nullptr));
    // With raVerified not accepted, the same message must fail, which shows that the proof really
    // is of that kind.
    EXPECT_EQ(0, OSSL_CRMF_MSGS_verify_popo(messages, 0, 0, nullptr, nullptr));
    sk_OSSL_CRMF_MSG_free(messages);

    // The key: the template's [6] read as a SubjectPublicKeyInfo.
    const std::string hex = HexOf(der);
    // 0x122 is 290, the size of this key's structure without its header. Dividing the text
    // position by 3 gives the byte offset, and the 4 header bytes are copied along.
    const size_t at = hex.find("A6 82 01 22 ");
    ASSERT_NE(std::string::npos, at) << hex;
    std::string spki = der.substr(at / 3, 4 + 0x122);
    // Putting the SEQUENCE tag back in place of the implicit [6] turns the bytes into the
    // standalone form that d2i_PUBKEY reads.
    spki[0] = '\x30';
    p = reinterpret_cast<const unsigned char*>(spki.data());
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, long(spki.size()));
    ASSERT_TRUE(key);
    EXPECT_EQ(1, EVP_PKEY_eq(key, s.key.get()));
    EVP_PKEY_free(key);

    QTemporaryDir dir;
    ASSERT_TRUE(certtest::WriteAll(dir.path() + "/req.der", der));
    const QByteArray parsed = OPENSSL_OK(dir.path(), {"asn1parse", "-inform", "DER", "-in", "req.der"});
    EXPECT_EQ(QByteArray(), asn1ParseFault(parsed)) << parsed.constData();
    EXPECT_TRUE(parsed.contains(":Jane")) << parsed.constData();
    EXPECT_TRUE(parsed.contains("X509v3 Subject Alternative Name")) << parsed.constData();
    // Depth 1 with length 0 is the proof of possession, directly inside the message.
    EXPECT_TRUE(parsed.contains("d=1  hl=2 l=   0 prim: cont [ 0 ]")) << parsed.constData();
}

} // namespace
