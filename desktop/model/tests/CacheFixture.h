// A token manager over the fake module with certificates made at test time: a
// root CA, an intermediate CA it issued, a leaf the intermediate issued, a
// cross-signed pair and an attribute certificate.
#pragma once

#include "ManagerFixture.h"
#include "OpenSslFixtures.h"
#include "QSystemCertificate.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

// What an i2d_ function writes, taken by `encode(&out)`.
template <typename Encode> QByteArray derBy(Encode encode)
{
    unsigned char* out = nullptr;
    const int length = encode(&out);
    QByteArray der(reinterpret_cast<const char*>(out), qMax(length, 0));
    OPENSSL_free(out);
    return der;
}

inline QByteArray derOf(X509* cert)
{
    return derBy([cert](unsigned char** out) { return i2d_X509(cert, out); });
}

inline QByteArray derOf(X509AC* ac)
{
    return derBy([ac](unsigned char** out) { return i2d_X509AC(ac, out); });
}

inline QByteArray sha1Of(const QByteArray& bytes)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.constData()), size_t(bytes.size()), digest);
    return QByteArray(reinterpret_cast<const char*>(digest), SHA_DIGEST_LENGTH);
}

struct TestCertificates
{
    TestCertificates()
    {
        // Serials of their own: the token library's local store matches certificates by
        // issuer and serial, and must not hand out an earlier run's.
        unsigned char random[3] = {};
        RAND_bytes(random, sizeof random);
        const long base = (long(random[0]) << 16 | long(random[1]) << 8 | random[2]) * 16 + 16;
        rootKey = makeKey();
        interKey = makeKey();
        leafKey = makeKey();
        crossKeyA = makeKey();
        crossKeyB = makeKey();
        X509Ptr rootCert = makeCertificate("Root", rootKey.get(), nullptr, nullptr, base + 1, true);
        X509Ptr interCert =
            makeCertificate("Intermediate", interKey.get(), rootCert.get(), rootKey.get(), base + 2, true);
        X509Ptr leafCert =
            makeCertificate("Leaf", leafKey.get(), interCert.get(), interKey.get(), base + 3, false);
        // Two CAs that issued each other.
        X509Ptr selfA = makeCertificate("Cross A", crossKeyA.get(), nullptr, nullptr, base + 4, true);
        X509Ptr selfB = makeCertificate("Cross B", crossKeyB.get(), nullptr, nullptr, base + 5, true);
        X509Ptr aByB =
            makeCertificate("Cross A", crossKeyA.get(), selfB.get(), crossKeyB.get(), base + 6, true);
        X509Ptr bByA =
            makeCertificate("Cross B", crossKeyB.get(), selfA.get(), crossKeyA.get(), base + 7, true);
        AcPtr ac = makeAttributeCertificate(leafCert.get(), interCert.get(), interKey.get(), base + 8);
        root = derOf(rootCert.get());
        inter = derOf(interCert.get());
        leaf = derOf(leafCert.get());
        crossA = derOf(aByB.get());
        crossB = derOf(bByA.get());
        attribute = derOf(ac.get());
        rootPem = pemOf(rootCert.get());
    }

    PKeyPtr rootKey, interKey, leafKey, crossKeyA, crossKeyB;
    QByteArray root, inter, leaf, crossA, crossB, attribute, rootPem;
};

class CacheFixture : public ManagerFixture
{
  protected:
    static const TestCertificates& certs()
    {
        static const TestCertificates made;
        return made;
    }
    void addCertificate(CK_SLOT_ID slot, const QByteArray& der, const char* label)
    {
        fake.AddCertificate(slot, der.constData(), size_t(der.size()), label);
    }
    // The cache as (slot, SHA-1, label) through copies.
    std::vector<std::tuple<CK_SLOT_ID, QByteArray, QString>> listed()
    {
        QVector<QSystemCertificate*> copies;
        EXPECT_EQ(manager.enumerateCertificates(&copies), 0u);
        std::vector<std::tuple<CK_SLOT_ID, QByteArray, QString>> out;
        for (QSystemCertificate* c : copies)
            out.emplace_back(c->slotID, c->digest, c->label);
        qDeleteAll(copies);
        return out;
    }
};
