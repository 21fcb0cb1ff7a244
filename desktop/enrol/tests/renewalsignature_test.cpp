// The renewal's term signature, read back with OpenSSL's CMS and ESS parsers and with the
// desktop DER decoder: on the fake module's token and with a PKCS#12 digital ID, and every
// way it can fail before anything would be sent.
#include "Configuration.h"
#include "DerString.h"
#include "FakeModule.h"
#include "Features.h"
#include "LogCapture.h"
#include "OpensslTool.h"
#include "QDigitalID.h"
#include "QPKCSManager.h"
#include "RenewalSignature.h"
#include "schemas/Cades.h"
#include "schemas/X509Certificate.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/ess.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace asn1_tevra;

namespace
{
const CK_SLOT_ID slot = 0x1;
// Given to the certificate and to the key pair alike; this shared ID is what ties the two objects
// on the token together.
const std::string keyId = "\x07";
// Base64 as the server sends it, line breaks included: the CMS carries it as it stands.
const QString term = QStringLiteral("VGVybW8gZGUgcmVub3Zh5+Nv\r\nQW5hIFNvdXphOjc=\n");
// Upper-case hex because it is compared with the output of hexOf. The 64 digits are the 32 bytes
// of a SHA-256 hash.
const char* const policyHashHex = "DD57C98A4313BC1398CE6543D3802458957CF716AE3294EC4D8C26251291E6C1";

// The last argument of OBJ_obj2txt asks for the dotted number even where OpenSSL knows a name, so
// the result can be compared with the numbers written in the tests.
std::string oidText(const ASN1_OBJECT* object)
{
    char text[128] = {};
    OBJ_obj2txt(text, sizeof text, object, 1);
    return text;
}

std::string hexOf(const CBinString& bytes)
{
    return QByteArray::fromStdString(std::string(bytes)).toHex().toUpper().toStdString();
}

std::string bytesOf(const CBinString& bytes)
{
    return std::string(bytes);
}

CBinString der(const std::string& bytes)
{
    return CBinString(bytes);
}

// Builds one DER element, with header and length, around `content`. Nested calls build a structure
// from the inside out, and the lengths follow by themselves.
std::string tlv(unsigned long tag, const std::string& content)
{
    return bytesOf(CDerString(tag, CBinString(content)));
}

// A certificate made by hand, as small as OpenSSL still reads it, whose issuer is one
// organisation of `length` characters. Nothing ever checks its signature.
std::string certificateWithIssuerOf(size_t length)
{
    // An algorithm identifier holding only the OID 1.2: the byte 0x2A is 42, which is 40 * 1 + 2.
    // It serves both as signature and as key algorithm.
    const std::string oid12 = tlv(0x30, tlv(0x06, "\x2A"));
    const std::string name =
        tlv(0x30, tlv(0x31, tlv(0x30, tlv(0x06, "\x55\x04\x0A") + tlv(0x0C, std::string(length, 'K')))));
    const std::string validity = tlv(0x30, tlv(0x17, "250101000000Z") + tlv(0x17, "350101000000Z"));
    // A BIT STRING starts with the number of unused bits, so a single zero byte is an empty one.
    // It is built as std::string(1, '\0') because a literal "\0" would be taken as an empty
    // string.
    const std::string publicKey = tlv(0x30, oid12 + tlv(0x03, std::string(1, '\0')));
    // The order of the fields is fixed: serial number, algorithm, issuer, validity, subject, key.
    // No version is written, which makes it a version 1 certificate, and the subject is an empty
    // sequence.
    const std::string tbs =
        tlv(0x30, tlv(0x02, "\x01") + oid12 + name + validity + tlv(0x30, "") + publicKey);
    return tlv(0x30, tbs + oid12 + tlv(0x03, std::string(1, '\0')));
}

// The length of a DER element's content (long forms of the certificates above: 0x82).
size_t contentLength(const std::string& element)
{
    // The header is 4 bytes: the tag, 0x82 and two length bytes. That holds only for contents of
    // 256 to 65535 bytes, so this must not be used on a smaller element.
    return element.size() - 4;
}

// OpenSSL objects must go back through their own free function; the default deleter of unique_ptr
// would use delete on them.
struct CmsFree
{
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;

struct X509Free
{
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// d2i_X509 moves the pointer it is given, so it gets a copy. The result is null if the bytes do
// not parse.
X509Ptr x509Of(const std::string& certificate)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(certificate.data());
    return X509Ptr(d2i_X509(nullptr, &p, long(certificate.size())));
}

// The DER of a signed attribute's single value.
std::string attributeValue(CMS_SignerInfo* signer, int index)
{
    X509_ATTRIBUTE* attribute = CMS_signed_get_attr(signer, index);
    // Several values, or none, give an empty string, which then fails in the caller's decoding.
    if (attribute == nullptr || X509_ATTRIBUTE_count(attribute) != 1)
        return std::string();
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    // With a null output pointer i2d_ASN1_TYPE allocates the buffer itself, so it has to be freed
    // once the bytes are copied.
    unsigned char* out = nullptr;
    const int length = i2d_ASN1_TYPE(value, &out);
    std::string bytes(reinterpret_cast<const char*>(out), size_t(length > 0 ? length : 0));
    OPENSSL_free(out);
    return bytes;
}

// The value of the name attribute `type` in an RDN sequence, and the string type it keeps.
const RFC2459::AttributeDistinguishedValue* nameValue(const RFC2459::Name& name, const char* type)
{
    // Walks every part of the name and every attribute in it and returns the first of the wanted
    // type, or null. The pointer leads into `name` and is good only as long as that lives.
    const CBinString wanted = StringToOid(type);
    for (size_t i = 0; i < name.rdnSequence.GetNumComponents(); ++i)
    {
        const RFC2459::RelativeDistinguishedName& rdn = *name.rdnSequence.GetElement(i);
        for (size_t j = 0; j < rdn.GetNumComponents(); ++j)
            if (*rdn.GetElement(j)->type.mValue == wanted)
                return &rdn.GetElement(j)->value;
    }
    return nullptr;
}

class RenewalSignatureTest : public ::testing::Test
{
  public:
    void SetUp() override
    {
        if (configurationSettings == nullptr)
            configurationSettings = new QMap<QString, QString>();
        // The settings are a global shared by the cases. They are emptied before and after each
        // one, so that a policy address set in one does not reach the next.
        configurationSettings->clear();
        ASSERT_TRUE(fake.ok());
        fake.Reset();
        fake.AddSlot(slot, CKF_TOKEN_PRESENT, "Reader", "Fake Token");
        const CK_MECHANISM_TYPE types[] = {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS};
        const CK_FLAGS flags[] = {CKF_SIGN, CKF_SIGN, CKF_SIGN};
        fake.SetMechanisms(slot, types, flags, 3);

        // The signer: a certificate over the module's test key, its serial needing a leading
        // zero byte, O kept as a UTF8String and C as a PrintableString.
        const QString folder = dir.path();
        // The certificate is made over the fake module's own key. With any other key the token's
        // signature would not verify against it.
        ASSERT_TRUE(writeBytes(dir.filePath(QStringLiteral("key.pem")),
                               QByteArray::fromStdString(fake.testKeyPem())));
        OPENSSL_OK(folder,
                   {"req", "-x509", "-new", "-key", "key.pem", "-out", "cert.pem", "-days", "3650", "-utf8",
                    "-subj", "/CN=Ana Souza:7/O=Kelmo Certificação/C=BR", "-set_serial", "0x00C0FFEE"});
        OPENSSL_OK(folder, {"x509", "-in", "cert.pem", "-outform", "DER", "-out", "cert.der"});
        OPENSSL_OK(folder, {"pkcs12", "-export", "-inkey", "key.pem", "-in", "cert.pem", "-passout",
                            "pass:p12-secret", "-out", "id.p12"});
        // The exact DER bytes, kept because the tests compare them with the certificate carried in
        // the CMS and hash them for the signing-certificate attribute.
        certificate = fileBytes(dir.filePath(QStringLiteral("cert.der"))).toStdString();
        ASSERT_FALSE(certificate.empty());
    }
    void TearDown() override
    {
        // 0 stands for no open session, as in the cases that never start the token. An open one is
        // closed before the module is finalized.
        if (session != 0)
            manager.closeSession(session);
        manager.finalize();
        configurationSettings->clear();
    }

    // The token with the certificate `value` under the key's iD, and the key pair unless told.
    void startToken(const std::string& value, bool withKey = true)
    {
        const std::string label = "Ana Souza:7";
        // The handle is kept because signA3 reads the certificate from the token by it, and a
        // failure row uses it to make that read fail.
        certificateHandle = fake.AddCertificateWithId(slot, value, label, keyId);
        if (withKey)
            fake.AddKeyPair(slot, keyId.data(), keyId.size(), label.c_str());
        // The objects are put on the token first, then come initialize, open and login in the
        // order PKCS#11 asks for. The worker is told of the session last, once the user is logged
        // in.
        ASSERT_EQ(manager.initialize(fake.path()), 0u);
        ASSERT_EQ(manager.openSession(slot, &session), 0u);
        ASSERT_EQ(manager.login(session, CKU_USER, QStringLiteral("1234")), 0u);
        worker.setSession(session);
    }
    RenewalSignature::Outcome signOnToken()
    {
        // The session goes in twice, as an argument and through the worker. A case can therefore
        // take it from the worker alone and see how that failure is reported.
        return RenewalSignature::signA3(term, &manager, session, certificateHandle, &worker);
    }

    // Everything the server is to find in the term signature.
    void expectTermSignature(const RenewalSignature::Outcome& outcome, const QString& uri)
    {
        ASSERT_TRUE(outcome.ok()) << qPrintable(outcome.error);
        // d2i_CMS_ContentInfo moves the pointer as it reads, so it gets a local one and leaves the
        // outcome's data alone.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(outcome.signedData.data());
        CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, long(outcome.signedData.size())));
        ASSERT_TRUE(cms);
        EXPECT_EQ(OBJ_obj2nid(CMS_get0_type(cms.get())), NID_pkcs7_signed);
        EXPECT_EQ(OBJ_obj2nid(CMS_get0_eContentType(cms.get())), NID_pkcs7_data);
        ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
        ASSERT_TRUE(content != nullptr && *content != nullptr) << "the term travels inside the CMS";
        // The signed content is the Base64 text itself, line breaks and all, not the bytes it
        // stands for.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*content)),
                              size_t(ASN1_STRING_length(*content))),
                  term.toStdString());

        // The get1 call hands over a list with references of its own, so both the list and its
        // certificates are freed below. The signers fetched later by a get0 call belong to the CMS
        // and must not be freed.
        STACK_OF(X509)* certificates = CMS_get1_certs(cms.get());
        ASSERT_EQ(sk_X509_num(certificates), 1);
        unsigned char* carried = nullptr;
        const int carriedLength = i2d_X509(sk_X509_value(certificates, 0), &carried);
        // The certificate is encoded again and must give the very bytes of cert.der.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(carried), size_t(carriedLength)), certificate);
        OPENSSL_free(carried);
        sk_X509_pop_free(certificates, X509_free);

        STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
        ASSERT_EQ(sk_CMS_SignerInfo_num(signers), 1);
        CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
        const X509Ptr signerCertificate = x509Of(certificate);
        // CMS_SignerInfo_cert_cmp answers 0 for a match, like strcmp.
        EXPECT_EQ(CMS_SignerInfo_cert_cmp(signer, signerCertificate.get()), 0) << "issuer and serial";
        X509_ALGOR* digest = nullptr;
        X509_ALGOR* signature = nullptr;
        CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, &signature);
        EXPECT_EQ(OBJ_obj2nid(digest->algorithm), NID_sha256);

        std::vector<std::string> types;
        for (int i = 0; i < CMS_signed_get_attr_count(signer); ++i)
            types.push_back(oidText(X509_ATTRIBUTE_get0_object(CMS_signed_get_attr(signer, i))));
        // Content type, message digest, signing certificate and signature policy, in this order.
        // The order matters for the checks at the end, which fetch the last two by their positions
        // 2 and 3.
        EXPECT_EQ(types,
                  (std::vector<std::string>{"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4",
                                            "1.2.840.113549.1.9.16.2.47", "1.2.840.113549.1.9.16.2.15"}));

        // The signature over the attributes, SHA-256 with the certificate's key.
        BIO* out = BIO_new(BIO_s_mem());
        // The certificate is signed by itself and no store is given, so the check of its chain is
        // switched off. The signature and the digest of the content are still verified, and the
        // signer's certificate is taken from the CMS.
        EXPECT_EQ(CMS_verify(cms.get(), nullptr, nullptr, nullptr, out, CMS_NO_SIGNER_CERT_VERIFY), 1);
        char* verified = nullptr;
        const long verifiedLength = BIO_get_mem_data(out, &verified);
        // The data belongs to the BIO and is copied into a string before the BIO is freed.
        EXPECT_EQ(std::string(verified, size_t(verifiedLength)), term.toStdString());
        BIO_free(out);

        expectSigningCertificate(attributeValue(signer, 2));
        expectSignaturePolicy(attributeValue(signer, 3), uri);
    }

    // The attribute is read twice. OpenSSL matches it against the certificate, then the program's
    // own decoder opens it to check details that OpenSSL's verdict does not show: the algorithm as
    // written, the string types of the issuer and the policy entry.
    void expectSigningCertificate(const std::string& value)
    {
        // OpenSSL's own check of the ESS certificate ID against the signer's certificate.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(value.data());
        ESS_SIGNING_CERT_V2* ess = d2i_ESS_SIGNING_CERT_V2(nullptr, &p, long(value.size()));
        ASSERT_TRUE(ess != nullptr);
        const X509Ptr signerCertificate = x509Of(certificate);
        STACK_OF(X509)* chain = sk_X509_new_null();
        sk_X509_push(chain, signerCertificate.get());
        EXPECT_EQ(OSSL_ESS_check_signing_certs(nullptr, ess, chain, 1), 1);
        // Pushing took no reference, so only the list is freed. sk_X509_pop_free would free the
        // certificate as well, which signerCertificate still owns.
        sk_X509_free(chain);
        ESS_SIGNING_CERT_V2_free(ess);

        SIGNINGCERTIFICATEV2 decoded;
        ASSERT_NO_THROW(DecodeDer(der(value), decoded));
        const ESSCERTIDV2& id = decoded.certs.essCertIdV2;
        // SHA-1 written out, without parameters (not even NULL).
        EXPECT_EQ(hexOf(EncodeDer(id.hashAlgorithm)), "300706052B0E03021A");
        // The hash is taken over the whole certificate in DER, signature included.
        unsigned char sha1[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(certificate.data()), certificate.size(), sha1);
        EXPECT_EQ(bytesOf(*id.certHash.mValue),
                  std::string(reinterpret_cast<const char*>(sha1), sizeof sha1));

        ASSERT_EQ(id.issuerSerial.issuer.GetNumComponents(), 1u);
        const RFC2459::GeneralName& name = *id.issuerSerial.issuer.GetElement(0);
        ASSERT_TRUE(name.directoryName.mSelected);
        const X509Certificate parsed(der(certificate));
        // The issuer has to be the same bytes as in the certificate. The same text in another
        // string type would differ here; the two checks on string types below name the culprit.
        EXPECT_EQ(hexOf(EncodeDer(name.directoryName.rdnSequence)),
                  hexOf(EncodeDer(parsed.GetIssuer().rdnSequence)));
        const RFC2459::AttributeDistinguishedValue* organisation = nameValue(name.directoryName, "2.5.4.10");
        const RFC2459::AttributeDistinguishedValue* country = nameValue(name.directoryName, "2.5.4.6");
        ASSERT_TRUE(organisation != nullptr && country != nullptr);
        EXPECT_TRUE(organisation->utf8String.mSelected);
        EXPECT_TRUE(country->printableString.mSelected);
        // The top bit of 0xC0 is set, and without the leading 00 the DER integer would read as
        // negative. The byte must survive the copy from the certificate.
        EXPECT_EQ(hexOf(*id.issuerSerial.serialNumber.mValue), "00C0FFEE");

        // The policy identifier expected here is the same OID as that of the attribute itself.
        EXPECT_EQ(OidToString(*decoded.policies.policyInformation.policyIdentifier.mValue),
                  "1.2.840.113549.1.9.16.2.47");
    }

    void expectSignaturePolicy(const std::string& value, const QString& uri)
    {
        SIGNATUREPOLICYID decoded;
        ASSERT_NO_THROW(DecodeDer(der(value), decoded));
        EXPECT_EQ(OidToString(*decoded.sigPolicyId.mValue), "2.16.76.1.7.1.1.2.1");
        // SHA-256 without parameters: a sequence of 0x0B = 11 bytes, which are the two header
        // bytes of the OID and its nine bytes, with no NULL after it.
        EXPECT_EQ(hexOf(EncodeDer(decoded.sigPolicyHash.hashAlgorithm)), "300B0609608648016503040201");
        EXPECT_EQ(hexOf(*decoded.sigPolicyHash.hashValue.mValue), policyHashHex);
        const SIGPOLICYQUALIFIERINFO& qualifier = decoded.sigPolicyQualifiers.sigPolicyQualifierInfo;
        EXPECT_EQ(OidToString(*qualifier.sigPolicyQualifierId.mValue), "1.2.840.113549.1.9.16.5.1");
        // The address is compared in full, so each caller passes the one its case should yield:
        // the built-in one or that of the setting.
        EXPECT_EQ(QString::fromLatin1(QByteArray::fromStdString(bytesOf(*qualifier.sigQualifier.mValue))),
                  uri);
    }

    QTemporaryDir dir;
    FakeModule fake;
    QPKCSManager manager;
    // Made from the manager's address, so the manager has to be declared before it; members are
    // destroyed in reverse order, the worker first.
    RenewalFeatures worker{&manager};
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE certificateHandle = 0;
    std::string certificate;
};

TEST_F(RenewalSignatureTest, OnATokenTheTermIsSignedWithThePolicyAttributes)
{
    startToken(certificate);
    // SetUp left the settings empty, so this is the address used when none is configured.
    expectTermSignature(signOnToken(), QStringLiteral("http://politicas.icpbrasil.gov.br/PA_AD_RB_v2_1.der"));
    // 0x40 is CKM_SHA256_RSA_PKCS: the token is asked to hash and sign in one go, without
    // mechanism parameters.
    EXPECT_NE(fake.log().find("mech=0x40, param=null/0"), std::string::npos) << fake.log();
}

// The software path must yield the same CMS as the token, so it goes through the same checks. Only
// the address differs, taken here from the setting.
TEST_F(RenewalSignatureTest, InSoftwareTheTermIsSignedWithThePolicyAddressOfTheSetting)
{
    const QString uri = QStringLiteral("https://policies.example.test/ad-rb/PA_AD_RB_v2_1.der");
    configurationSettings->insert(QStringLiteral("Renewal/PolicyUri"), uri);
    QDigitalID digitalID;
    ASSERT_EQ(digitalID.open(dir.filePath(QStringLiteral("id.p12")), QStringLiteral("p12-secret")), 0u);
    expectTermSignature(RenewalSignature::signA1(term, digitalID), uri);
}

// What ends the renewal before the term goes out: the message, and no CMS.
struct TokenFailure
{
    // Becomes the last part of the test's name, where GoogleTest takes letters, digits and
    // underscores only.
    const char* name;
    std::function<std::string(RenewalSignatureTest&)> value; // the certificate object's value
    std::function<void(RenewalSignatureTest&)> arrange;      // after the token is up
    // False puts the certificate on the token without its key pair.
    bool withKey;
    QString message;
};

class RenewalSignatureFailureTest : public RenewalSignatureTest,
                                    public ::testing::WithParamInterface<TokenFailure>
{
};

// Kept above the table, which copies certificateMessage when it is built: globals of one source
// file are initialised from top to bottom.
const QString signingMessage = QStringLiteral("An error occurred while signing. Please contact your RA.");
const QString certificateMessage =
    QStringLiteral("It wasn't possible get the certificate, please try again.");

// Each row breaks the signing at a different stage. 0x30 in the messages is CKR_DEVICE_ERROR, the
// code the fake was told to return. In the last row the issuer has 40000 characters and appears
// once in the certificate and once in the attributes: each stays below 65535 bytes, but together
// they exceed it.
const TokenFailure tokenFailures[] = {
    {"CertificateValueUnreadable", [](RenewalSignatureTest& t) { return t.certificate; },
     [](RenewalSignatureTest& t) { t.fake.FailAttribute(t.certificateHandle, CKA_VALUE, CKR_DEVICE_ERROR); },
     true, QStringLiteral("It was not possible get the certificate value (0x30).")},
    {"CertificateThatDoesNotParse", [](RenewalSignatureTest&) { return std::string("not a certificate"); },
     [](RenewalSignatureTest&) {}, true, certificateMessage},
    {"TokenRefusesTheSignature", [](RenewalSignatureTest& t) { return t.certificate; },
     [](RenewalSignatureTest& t) { t.fake.SetResult("C_Sign", CKR_DEVICE_ERROR); }, true,
     QStringLiteral("Signing the term on the token failed (0x30).")},
    // The token changed since the digital ID was chosen: the Part stopped without a word.
    {"NoPrivateKeyAnyMore", [](RenewalSignatureTest& t) { return t.certificate; },
     [](RenewalSignatureTest&) {}, false,
     QStringLiteral(
         "The token holds no private key for the digital ID you chose: the term cannot be signed with "
         "it.")},
    // Certificate and attributes each fit, the SignedData around both does not.
    {"AssemblyThrows", [](RenewalSignatureTest&) { return certificateWithIssuerOf(40000); },
     [](RenewalSignatureTest&) {}, true, QStringLiteral("It was not possible to do the signature")},
};

TEST_P(RenewalSignatureFailureTest, EndsWithItsMessageAndNoSignature)
{
    const TokenFailure& row = GetParam();
    // The value is asked for only now because it may be the certificate SetUp made. The arranging
    // comes after the start, since it may need the certificate's handle.
    startToken(row.value(*this), row.withKey);
    row.arrange(*this);
    const RenewalSignature::Outcome outcome = signOnToken();
    EXPECT_EQ(outcome.error, row.message);
    // A failure must not leave a partial CMS that a caller could send.
    EXPECT_TRUE(outcome.signedData.empty());
}

INSTANTIATE_TEST_SUITE_P(Token, RenewalSignatureFailureTest, ::testing::ValuesIn(tokenFailures),
                         [](const ::testing::TestParamInfo<TokenFailure>& info) { return info.param.name; });

// The token and the session passed to signA3 are in order; only the worker has lost its own. Its
// reason goes out as a signal, while the outcome carries the general signing message.
TEST_F(RenewalSignatureTest, AWorkerWithoutSessionReportsAndTheSignatureFails)
{
    startToken(certificate);
    worker.setSession(0);
    // The spy records only what is emitted after it is made, so it has to come before the signing.
    QSignalSpy reported(&worker, &Features::messageError);
    EXPECT_EQ(signOnToken().error, signingMessage);
    ASSERT_EQ(reported.count(), 1);
    EXPECT_EQ(reported.at(0).at(0).toString(), QStringLiteral("Failed! Session not open."));
}

// A certificate at the DER layer's size limit: its issuer fits in the certificate, but the
// signing-certificate attribute wraps it in more headers than the certificate around it has.
// The Part handed on the attributes built so far; nothing of them may go out.
TEST_F(RenewalSignatureTest, AnIssuerThatDoesNotFitTheAttributeGivesNoAttributesAtAll)
{
    std::string limit = certificateWithIssuerOf(1000);
    // The first certificate only measures what surrounds the name. With 1000 letters the content
    // is 1085 bytes, so 1000 + 65535 - 1085 = 65450 letters fill it to exactly 65535. This works
    // because the enclosing lengths take two bytes at both sizes, so each letter adds one byte.
    limit = certificateWithIssuerOf(1000 + 0xFFFF - contentLength(limit));
    ASSERT_EQ(contentLength(limit), size_t(0xFFFF));
    // Both parsers must take the certificate. Otherwise the empty attribute list below could come
    // from an unreadable certificate and prove nothing about the size.
    const X509Ptr readable = x509Of(limit);
    ASSERT_TRUE(readable) << "OpenSSL reads the certificate";
    ASSERT_NO_THROW(X509Certificate(der(limit))) << "the desktop decoder reads it too";

    const QString log = debugLogOf(
        dir.filePath(QStringLiteral("log.txt")), [&]
        { EXPECT_EQ(RenewalSignature::buildP7(QByteArray::fromStdString(limit)).GetNumComponents(), 0u); });
    EXPECT_TRUE(log.contains(QStringLiteral("Runtime Error: "))) << qPrintable(log);

    // The same certificate through the whole path: the empty attribute list must stop the signing
    // before the token is asked for a signature.
    startToken(limit);
    const RenewalSignature::Outcome outcome = signOnToken();
    EXPECT_EQ(outcome.error, certificateMessage);
    EXPECT_EQ(fake.log().find("C_Sign"), std::string::npos) << "nothing was signed";
}

TEST_F(RenewalSignatureTest, ACertificateThatDoesNotOpenIsLoggedWithItsCode)
{
    const QString log =
        debugLogOf(dir.filePath(QStringLiteral("log.txt")),
                   [&] { EXPECT_EQ(RenewalSignature::buildP7("not a certificate").GetNumComponents(), 0u); });
    // Only the beginning of the code is compared, so its last digits may vary.
    EXPECT_TRUE(log.contains(QStringLiteral("Error opening certificate (0x80001"))) << qPrintable(log);
}

// The digital ID was never opened. The missing certificate has to be reported before the signing
// is tried.
TEST_F(RenewalSignatureTest, ADigitalIDWithoutCertificateCannotSign)
{
    QDigitalID empty;
    const RenewalSignature::Outcome outcome = RenewalSignature::signA1(term, empty);
    EXPECT_EQ(outcome.error, QStringLiteral("It was not possible get the certificate value."));
    EXPECT_TRUE(outcome.signedData.empty());
}

// Success takes both code 0 and a signature that is not empty, and only then is the text empty.
// Code 0 without a signature gives the general message. The other codes appear in lower-case hex
// without padding, and 0x8000101F has a text of its own.
TEST(RenewalSoftwareSigningErrorTest, EachResultHasItsText)
{
    const struct
    {
        quint32 code;
        QByteArray signature;
        QString text;
    } rows[] = {
        {0, QByteArray("signature"), QString()},
        {0, QByteArray(), signingMessage},
        {0x8000101F, QByteArray(),
         QStringLiteral("Error signing the data. The size of signature is invalid "
                        "(0x8000101f). Please contact your RA.")},
        {0x4000069, QByteArray(), QStringLiteral("Error signing the data. Crypto Api error (0x4000069).")},
    };
    for (const auto& row : rows)
        EXPECT_EQ(RenewalSignature::softwareSigningError(row.code, row.signature), row.text) << row.code;
}

} // namespace
