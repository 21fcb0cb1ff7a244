// Certificates and digital IDs against the demo token through pcscd: the iD 45
// certificate opens and leads to the token's key, the token's signature
// verifies under the certificate's key, and a digital ID's key on the token
// signs as the digital ID itself does.
#include "CertificatePcscFixture.h"

#include <QCryptographicHash>

#include <openssl/evp.h>

namespace
{
// True only when the signature fits the data under the certificate's key. EVP_DigestVerify hashes
// with SHA-256 and, with no padding set, uses PKCS #1 v1.5 for an RSA key, which matches
// CKM_SHA256_RSA_PKCS on the token. Just a return of 1 counts, so errors and mismatches both give
// false.
bool verifies(QCertificate& certificate, const QByteArray& data, const std::string& signature)
{
    // The key still belongs to the certificate, so it is not freed here and must not be used after
    // the certificate lets go of it.
    EVP_PKEY* key = X509_get0_pubkey(certificate.getX509());
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool ok =
        key != nullptr && context != nullptr &&
        EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size())) == 1;
    EVP_MD_CTX_free(context);
    return ok;
}

TEST_F(CertificatePcsc, Id45CertificateLeadsToTheTokensKeyAndVerifiesItsSignature)
{
    QByteArray value;
    const CK_OBJECT_HANDLE object = certificate45(&value);
    ASSERT_NE(object, 0u);
    QCertificate certificate;
    ASSERT_EQ(certificate.open(value, 16), 0u);
    EXPECT_EQ(certificate.sizeAndTypePubKey(), "RSA (2048 bits)");
    EXPECT_EQ(certificate.subjectCommonName(), "Dunvale Test User");
    EXPECT_EQ(certificate.digest(1), QCryptographicHash::hash(value, QCryptographicHash::Sha1));
    EXPECT_EQ(certificate.PKCS11ID(),
              QCryptographicHash::hash(certificate.modulus(), QCryptographicHash::Sha1));

    // The same key is looked up in two ways, from the modulus in Base64 and from the certificate
    // object. The check against 0 matters: two failed lookups would agree with each other as well.
    const CK_OBJECT_HANDLE byModulus = manager.getPrivateKey(session, certificate.modulus().toBase64());
    const CK_OBJECT_HANDLE byCertificate = manager.findCertificateKey(session, object);
    EXPECT_NE(byModulus, 0u);
    EXPECT_EQ(byModulus, byCertificate);

    const QByteArray data = "signed on the token, checked with the certificate";
    const std::string signature =
        manager.sign(session, 0xCD01, byModulus, data.toStdString(), CKM_SHA256_RSA_PKCS, {});
    // A 2048 bit RSA key gives signatures of 2048 / 8 = 256 bytes.
    ASSERT_EQ(signature.size(), 256u);
    EXPECT_TRUE(verifies(certificate, data, signature));
    // One more byte changes the hash, so the same signature must now fail. This shows that the
    // helper can say no.
    EXPECT_FALSE(verifies(certificate, data + "!", signature));
}

TEST_F(CertificatePcsc, DigitalIdKeyOnTheTokenSignsAsTheDigitalIdDoes)
{
    QDigitalID id;
    ASSERT_EQ(id.open(digitalIdFolder + "/id.p12", "s3cret"), 0u);
    QPrivateKey key = id.privateKey();
    QByteArray pkcs11Id = id.certificate().PKCS11ID();
    // The order is fixed by the template below, which takes parts[0] to parts[7] by index. The
    // template stores bare pointers into these arrays, so they have to outlive the C_CreateObject
    // call.
    QByteArray parts[] = {key.modulus(), key.publicExponent(),   key.privateExponent(),  key.prime1(),
                          key.prime2(),  key.privateExponent1(), key.privateExponent2(), key.coeffecient()};
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    // A session object: the card's own key store is not what is checked here.
    CK_ATTRIBUTE keyTemplate[] = {
        {CKA_CLASS, &keyClass, sizeof keyClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &no, sizeof no},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_SIGN, &yes, sizeof yes},
        {CKA_ID, pkcs11Id.data(), CK_ULONG(pkcs11Id.size())},
        {CKA_MODULUS, parts[0].data(), CK_ULONG(parts[0].size())},
        {CKA_PUBLIC_EXPONENT, parts[1].data(), CK_ULONG(parts[1].size())},
        {CKA_PRIVATE_EXPONENT, parts[2].data(), CK_ULONG(parts[2].size())},
        {CKA_PRIME_1, parts[3].data(), CK_ULONG(parts[3].size())},
        {CKA_PRIME_2, parts[4].data(), CK_ULONG(parts[4].size())},
        {CKA_EXPONENT_1, parts[5].data(), CK_ULONG(parts[5].size())},
        {CKA_EXPONENT_2, parts[6].data(), CK_ULONG(parts[6].size())},
        {CKA_COEFFICIENT, parts[7].data(), CK_ULONG(parts[7].size())},
    };
    CK_OBJECT_HANDLE object = 0;
    ASSERT_EQ(
        manager.C_CreateObject(session, keyTemplate, sizeof keyTemplate / sizeof keyTemplate[0], &object),
        0u);
    // Class and ID together pick out the private key. The result must be exactly the new object,
    // so a second private key with this ID in view would fail the test.
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                             {CKA_ID, pkcs11Id.data(), CK_ULONG(pkcs11Id.size())}};
    QVector<CK_OBJECT_HANDLE> found;
    EXPECT_EQ(manager.findObjects(session, search, 2, &found), 0u);
    EXPECT_EQ(found, QVector<CK_OBJECT_HANDLE>{object});

    const QByteArray data = "the same PKCS #1 v1.5 signature from the token and from the digital ID";
    QByteArray expected;
    ASSERT_EQ(id.signData(data, &expected), 0u);
    const std::string signature =
        manager.sign(session, 0xCD01, object, data.toStdString(), CKM_SHA256_RSA_PKCS, {});
    // PKCS #1 v1.5 signatures hold no random part, so the same key and data give the same bytes
    // and a plain comparison is enough.
    EXPECT_EQ(QByteArray::fromStdString(signature), expected);
}
} // namespace
