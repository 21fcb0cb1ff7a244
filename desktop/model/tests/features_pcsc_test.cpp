// The worker through the real token library, pcscd and the emulated Java Card
// v2 demo token: a PKCS #12 digital ID goes onto the card, signs there, and
// goes again as one digital ID.
#include "Features.h"
#include "ManagerPcscFixture.h"
#include "OpenSslFixtures.h"
#include "QDigitalID.h"
#include "QSystemCertificate.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <openssl/pkcs12.h>

#include <gtest/gtest.h>

namespace
{
const CK_SLOT_ID demoSlot = 0xCD01;

// A PKCS #12 file of a fresh RSA key with a self-signed certificate.
QString makeDigitalId(const QTemporaryDir& dir, const char* password)
{
    PKeyPtr key(EVP_RSA_gen(1024));
    X509Ptr cert = makeCertificate("Imported Holder", key.get(), nullptr, nullptr, 4242, false);
    PKCS12* p12 = PKCS12_create(password, "ID", key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0);
    unsigned char* out = nullptr;
    const int length = i2d_PKCS12(p12, &out);
    PKCS12_free(p12);
    QFile file(dir.filePath(QStringLiteral("id.p12")));
    const bool written = length > 0 && file.open(QIODevice::WriteOnly) &&
                         file.write(reinterpret_cast<char*>(out), length) == length;
    OPENSSL_free(out);
    return written ? file.fileName() : QString();
}

TEST_F(ManagerPcsc, DigitalIdImportedSignsOnTheCardAndIsDeletedWhole)
{
    QTemporaryDir dir;
    const QString file = makeDigitalId(dir, "pw");
    ASSERT_FALSE(file.isEmpty());
    QDigitalID id;
    ASSERT_EQ(id.open(file, QStringLiteral("pw")), 0u);

    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(manager.openSession(demoSlot, &session), 0u);
    ASSERT_EQ(manager.login(session, CKU_USER, QStringLiteral("1234")), 0u);
    SelfEnrollFeatures worker(&manager);
    worker.setSession(session);
    QSignalSpy done(&worker, &Features::done);
    QSignalSpy message(&worker, &Features::messageDialogQuint32);
    worker.importDigitalID(file, QStringLiteral("From file"), QStringLiteral("pw"), false);
    ASSERT_EQ(done.count(), 1);
    ASSERT_EQ(done.at(0).at(0).toInt(), 1)
        << (message.isEmpty() ? std::string()
                              : QString::number(message.at(0).at(1).value<quint32>(), 16).toStdString());

    // The key went on the card under the certificate's iD and signs there.
    QByteArray keyId = id.certificate().PKCS11ID();
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                             {CKA_ID, keyId.data(), CK_ULONG(keyId.size())}};
    QVector<CK_OBJECT_HANDLE> keys;
    ASSERT_EQ(manager.findObjects(session, search, 2, &keys), 0u);
    ASSERT_EQ(keys.size(), 1);
    const QByteArray data = "signed on the card with the imported key";
    QByteArray expected;
    ASSERT_EQ(id.signData(data, &expected), 0u);
    EXPECT_EQ(QByteArray::fromStdString(
                  manager.sign(session, demoSlot, keys[0], data.toStdString(), CKM_SHA256_RSA_PKCS, {})),
              expected);
    // The certificate cache read the token again.
    ASSERT_NE(manager.findCertificate(id.certificate().digest(1)), nullptr);
    EXPECT_EQ(manager.findCertificate(id.certificate().digest(1))->label, QStringLiteral("From file"));

    // The digital ID goes as one: certificate and key.
    QSignalSpy status(&worker, &Features::updateMainStatus);
    QSignalSpy closed(&worker, &Features::closeWaitDialog);
    QSystemCertificate record;
    record.digest = id.certificate().digest(1);
    worker.deleteDigitalID(&record);
    ASSERT_EQ(status.count(), 1)
        << (message.isEmpty() ? std::string()
                              : QString::number(message.last().at(1).value<quint32>(), 16).toStdString());
    EXPECT_EQ(closed.count(), 1);
    manager.closeSession(session);
    EXPECT_EQ(manager.findCertificate(id.certificate().digest(1)), nullptr);
    ASSERT_EQ(manager.openSession(demoSlot, &session), 0u);
    ASSERT_EQ(manager.login(session, CKU_USER, QStringLiteral("1234")), 0u);
    keys.clear();
    ASSERT_EQ(manager.findObjects(session, search, 2, &keys), 0u);
    EXPECT_TRUE(keys.isEmpty());
    manager.closeSession(session);
}
} // namespace
