// The slot-event thread and the token manager's objects, mechanisms and
// signing over the real token library through pcscd: the plain card in reader
// 1 comes and goes; the Java Card v2 demo token in reader 0 holds an RSA-2048
// key pair and certificate under iD 45 (user PIN 1234).
#include "ManagerPcscFixture.h"
#include "QZedkaThread.h"

#include <openssl/sha.h>

#include <atomic>
#include <future>
#include <string>

namespace
{
using ThreadPcsc = ManagerPcsc;

// Runs the thread until it reports an event of `slot`; that event's flags, or
// 0xFFFF when it ended otherwise.
quint64 nextEventOf(QZedkaThread& thread, CK_SLOT_ID slot)
{
    for (int runs = 0; runs < 20; ++runs)
    {
        thread.start();
        if (!thread.wait(std::chrono::milliseconds(kHang).count()) || thread.lastResult != 0)
            return 0xFFFF;
        if (thread.slotID == slot)
            return thread.status;
    }
    return 0xFFFF;
}

TEST_F(ThreadPcsc, PlainCardOutAndIn)
{
    QZedkaThread thread(&manager, WAIT_FOR_SLOT_CHANGE);
    ASSERT_EQ(thread.slotInfos.size(), 5);
    ASSERT_NE(thread.slotInfos.value(0xCD02).flags & CKF_TOKEN_PRESENT, 0u);
    auto removal = std::async(std::launch::async, [&] { return nextEventOf(thread, 0xCD02); });
    ASSERT_NO_FATAL_FAILURE(RemoveCard(1));
    ASSERT_EQ(removal.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(removal.get(), 0x20u);
    auto insertion = std::async(std::launch::async, [&] { return nextEventOf(thread, 0xCD02); });
    ASSERT_NO_FATAL_FAILURE(InsertCard(1));
    ASSERT_EQ(insertion.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(insertion.get(), 0x10u);
    EXPECT_EQ(thread.slotInfos.value(0xCD02).flags & CKF_TOKEN_PRESENT, CKF_TOKEN_PRESENT);
}

TEST_F(ThreadPcsc, FinalizeEndsAWaitingRun)
{
    QZedkaThread thread(&manager, WAIT_FOR_SLOT_CHANGE);
    thread.start();
    EXPECT_EQ(manager.finalize(), 0u);
    initialised = false;
    ASSERT_TRUE(thread.wait(std::chrono::milliseconds(kHang).count()));
    // Either the wait was running (0x190) or it had not begun yet: the library is gone both ways.
    EXPECT_EQ(thread.lastResult, quint32(CKR_CRYPTOKI_NOT_INITIALIZED));
}

class ObjectsPcsc : public ManagerPcsc
{
  protected:
    CK_SESSION_HANDLE openUserSession(bool login)
    {
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(manager.openSession(0xCD01, &session), 0u);
        if (login)
        {
            EXPECT_EQ(manager.login(session, CKU_USER, "1234"), 0u);
        }
        return session;
    }
    QVector<CK_OBJECT_HANDLE> ofClass(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass)
    {
        QVector<CK_OBJECT_HANDLE> objects;
        EXPECT_EQ(manager.findObjectsByClass(session, objectClass, false, &objects), 0u);
        return objects;
    }
};

// The disabled row waits for key-pair generation on the card.
TEST_F(ObjectsPcsc, PublicObjectsBeforeAndPrivateAfterLogin)
{
    CK_SESSION_HANDLE session = openUserSession(false);
    EXPECT_EQ(ofClass(session, CKO_CERTIFICATE).size(), 1);
    EXPECT_EQ(ofClass(session, CKO_PUBLIC_KEY).size(), 1);
    EXPECT_TRUE(ofClass(session, CKO_PRIVATE_KEY).isEmpty());
    ASSERT_EQ(manager.login(session, CKU_USER, "1234"), 0u);
    const QVector<CK_OBJECT_HANDLE> keys = ofClass(session, CKO_PRIVATE_KEY);
    ASSERT_EQ(keys.size(), 1);
    // The modulus length is a public-key attribute; the private key keeps its exponent secret.
    QVariant bits, exponent;
    EXPECT_EQ(manager.getAttributeValue(session, ofClass(session, CKO_PUBLIC_KEY).value(0), CKA_MODULUS_BITS,
                                        &bits),
              0u);
    EXPECT_EQ(bits.userType(), int(QMetaType::ULong));
    EXPECT_EQ(bits.toULongLong(), 1024u); // the fixture's token carries a 1024-bit key
    EXPECT_EQ(manager.getAttributeValue(session, keys.first(), CKA_PRIVATE_EXPONENT, &exponent),
              quint32(CKR_ATTRIBUTE_SENSITIVE));
}

TEST_F(ObjectsPcsc, Id45FromBothSidesAndByModulus)
{
    const CK_SESSION_HANDLE session = openUserSession(true);
    const QVector<CK_OBJECT_HANDLE> certificates = ofClass(session, CKO_CERTIFICATE);
    const QVector<CK_OBJECT_HANDLE> privateKeys = ofClass(session, CKO_PRIVATE_KEY);
    const QVector<CK_OBJECT_HANDLE> publicKeys = ofClass(session, CKO_PUBLIC_KEY);
    ASSERT_EQ(certificates.size(), 1);
    ASSERT_EQ(privateKeys.size(), 1);
    ASSERT_EQ(publicKeys.size(), 1);
    QVariant id, modulus, value;
    ASSERT_EQ(manager.getAttributeValue(session, privateKeys.first(), CKA_ID, &id), 0u);
    EXPECT_EQ(id.toByteArray(), QByteArray("\x45"));
    EXPECT_EQ(manager.findCertificateKey(session, certificates.first()), privateKeys.first());
    EXPECT_EQ(manager.findKeyCerificate(session, privateKeys.first()), certificates.first());
    ASSERT_EQ(manager.getAttributeValue(session, publicKeys.first(), CKA_MODULUS, &modulus), 0u);
    EXPECT_EQ(manager.getPublicKey(session, modulus.toByteArray().toBase64()), publicKeys.first());
    EXPECT_EQ(manager.getPrivateKey(session, modulus.toByteArray().toBase64()), privateKeys.first());
    ASSERT_EQ(manager.getAttributeValue(session, certificates.first(), CKA_VALUE, &value), 0u);
    unsigned char digest[SHA_DIGEST_LENGTH];
    const QByteArray der = value.toByteArray();
    SHA1(reinterpret_cast<const unsigned char*>(der.constData()), size_t(der.size()), digest);
    CK_OBJECT_HANDLE found = 0;
    EXPECT_EQ(manager.findCertificate(QByteArray(reinterpret_cast<const char*>(digest), sizeof digest),
                                      session, &found, CKO_CERTIFICATE),
              0u);
    EXPECT_EQ(found, certificates.first());
}

// Signing goes on in reader 0 while the plain card in reader 1 comes and goes;
// every signature is as long as the key's modulus.
TEST_F(ObjectsPcsc, SigningWhileAPlainCardComesAndGoes)
{
    const CK_SESSION_HANDLE session = openUserSession(true);
    const QVector<CK_OBJECT_HANDLE> keys = ofClass(session, CKO_PRIVATE_KEY);
    ASSERT_EQ(keys.size(), 1);
    QVariant bits;
    ASSERT_EQ(manager.getAttributeValue(session, ofClass(session, CKO_PUBLIC_KEY).value(0), CKA_MODULUS_BITS,
                                        &bits),
              0u);
    const size_t modulusBytes = size_t(bits.toULongLong() + 7) / 8;
    ASSERT_GT(modulusBytes, 0u);
    std::atomic<bool> stop{false};
    auto signer = std::async(
        std::launch::async,
        [&]
        {
            int signatures = 0;
            do
            {
                if (manager.sign(session, 0xCD01, keys.first(), "data", CKM_SHA1_RSA_PKCS, {}).size() !=
                    modulusBytes)
                    return -1;
                ++signatures;
            } while (!stop);
            return signatures;
        });
    // A failed step ends the cycles, never the threads' stop.
    [&]
    {
        for (int i = 0; i < 5; ++i)
        {
            ASSERT_NO_FATAL_FAILURE(RemoveCard(1));
            ASSERT_NO_FATAL_FAILURE(InsertCard(1));
        }
    }();
    stop = true;
    ASSERT_EQ(signer.wait_for(kHang), std::future_status::ready);
    EXPECT_GT(signer.get(), 0);
}

TEST_F(ObjectsPcsc, KeyPairFromTheDesktopTemplates)
{
    const CK_SESSION_HANDLE session = openUserSession(true);
    const int before = ofClass(session, CKO_PRIVATE_KEY).size() + ofClass(session, CKO_PUBLIC_KEY).size() +
                       ofClass(session, CKO_CERTIFICATE).size();
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(manager.generateKeyPair(session, CKM_RSA_PKCS_KEY_PAIR_GEN, "Order key", "ORDER-0001", 1024,
                                      &publicKey, &privateKey),
              0u);
    QVariant bits, subject;
    EXPECT_EQ(manager.getAttributeValue(session, publicKey, CKA_MODULUS_BITS, &bits), 0u);
    EXPECT_EQ(bits.toULongLong(), 1024u);
    EXPECT_EQ(manager.getAttributeValue(session, privateKey, CKA_SUBJECT, &subject), 0u);
    EXPECT_EQ(subject.toByteArray(), QByteArray("ORDER-0001"));
    // Every earlier object is still listed beside the new pair.
    EXPECT_EQ(ofClass(session, CKO_PRIVATE_KEY).size() + ofClass(session, CKO_PUBLIC_KEY).size() +
                  ofClass(session, CKO_CERTIFICATE).size(),
              before + 2);
}
} // namespace
