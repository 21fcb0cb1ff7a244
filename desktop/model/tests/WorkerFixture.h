// A worker over the fake module's slot 0x1 with its protected state in reach,
// certificates and RSA digital IDs made at test time, and a folder for files.
#pragma once

#include "CacheFixture.h"
#include "Features.h"
#include "OpensslTool.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>

#include <string>

class TestWorker : public SelfEnrollFeatures
{
  public:
    using Features::caStack;
    using Features::cn;
    using Features::endUserCertificate;
    using Features::failedCAFiles;
    using Features::folderPath;
    using Features::hPrivateKey;
    using Features::hPublicKey;
    using Features::importedCACount;
    using Features::pin;
    using Features::privateKey;
    using Features::puk;
    using SelfEnrollFeatures::SelfEnrollFeatures;
};

class WorkerFixture : public CacheFixture
{
  protected:
    static constexpr CK_SLOT_ID slot = 0x1;

    void startToken()
    {
        fake.AddSlot(slot, CKF_TOKEN_PRESENT, "Reader", "Fake Token");
        start();
    }
    QString path(const QString& name) const { return dir.filePath(name); }
    QString write(const QString& name, const QByteArray& bytes)
    {
        EXPECT_TRUE(writeBytes(path(name), bytes));
        return path(name);
    }
    // A PKCS #12 file with an RSA key of `bits` and its certificate issued by the test intermediate.
    QString digitalIdFile(const QString& name, int bits, const char* password,
                          const char* commonName = "Holder")
    {
        PKeyPtr key(EVP_RSA_gen(unsigned(bits)));
        X509Ptr cert = certificateFor(key.get(), commonName, 77);
        PKCS12* p12 = PKCS12_create(password, "ID", key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0);
        const QByteArray der = derBy([p12](unsigned char** out) { return i2d_PKCS12(p12, out); });
        PKCS12_free(p12);
        return write(name, der);
    }
    // A leaf certificate for `key`, issued by the test intermediate.
    X509Ptr certificateFor(EVP_PKEY* key, const char* commonName, long serial)
    {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(certs().inter.constData());
        X509Ptr issuer(d2i_X509(nullptr, &p, certs().inter.size()));
        return makeCertificate(commonName, key, issuer.get(), certs().interKey.get(), serial, false);
    }
    // The modulus of the module's RSA test key, as the token gives it.
    QByteArray testModulus()
    {
        PKeyPtr key = testKey();
        BIGNUM* n = nullptr;
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
        QByteArray bytes(BN_num_bytes(n), '\0');
        BN_bn2bin(n, reinterpret_cast<unsigned char*>(bytes.data()));
        BN_free(n);
        return bytes;
    }
    // The module's RSA test key.
    PKeyPtr testKey()
    {
        const std::string pem = fake.testKeyPem();
        BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
        PKeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
        return key;
    }
    // Handles of the token's objects of a class, private ones included (the session is logged in).
    QVector<CK_OBJECT_HANDLE> objectsOf(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass)
    {
        QVector<CK_OBJECT_HANDLE> found;
        manager.findObjectsByClass(session, objectClass, false, &found);
        return found;
    }
    QByteArray attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        QVariant value;
        manager.getAttributeValue(session, object, type, &value);
        return value.toByteArray();
    }
    // How often `call` (a PKCS#11 name) appears in the calls since the last mark.
    int calls(const std::string& call) const
    {
        const std::string text = fake.transcript();
        int n = 0;
        for (size_t at = text.find(call + "("); at != std::string::npos; at = text.find(call + "(", at + 1))
            ++n;
        return n;
    }

    QTemporaryDir dir;
};
