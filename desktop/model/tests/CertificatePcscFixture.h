// The demo token (its RSA-2048 key pair and certificate under iD 45) in reader 0,
// the real module loaded by the token manager, and a digital ID that openssl
// makes once per build tree.
#pragma once

#include "ManagerPcscFixture.h"
#include "OpensslTool.h"
#include "QCertificate.h"
#include "QDigitalID.h"
#include "QOpenSSL.h"

// Gives each test a QPKCSManager with a logged-in user session on the card it puts in reader 0.
// SetUpTestSuite prepares the digital ID files once for the whole suite, while SetUp goes through
// registry, reader, card, module and session in that order. TearDown closes the session and the
// module before the base class takes the readers down, guided by initialised and session, which
// record how far SetUp got.
class CertificatePcsc : public CardEmu::Bench::PcscBenchTest
{
  protected:
    static void SetUpTestSuite()
    {
        QOpenSSL::initialize();
        digitalIdFolder = sharedFixtureFolder(
            QStringLiteral("certificate-pcsc-1"),
            [](const QString& f)
            {
                // -nodes leaves id.key unencrypted, so the two commands after it can read the key
                // without a passphrase.
                OPENSSL_OK(f, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "id.key", "-out",
                               "id.pem", "-subj", "/CN=Imported Holder", "-days", "3650"});
                OPENSSL_OK(f, {"pkcs12", "-export", "-inkey", "id.key", "-in", "id.pem", "-passout",
                               "pass:s3cret", "-out", "id.p12"});
                OPENSSL_OK(f, {"pkey", "-in", "id.key", "-outform", "DER", "-out", "id.der"});
            });
    }
    void SetUp() override
    {
        ASSERT_TRUE(usePrivateRegistry());
        PcscBenchTest::SetUp();
        // A fatal failure or a skip inside the base SetUp only returns from that function, so it
        // has to be checked before going on.
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(
            InsertCard(0, CardEmu::MakeJc2Token(CardEmu::FromHex(DUNVALE_APPLET_STATEMENT),
                                                CardEmu::FromHex(DUNVALE_HOST_STATEMENT),
                                                CardEmu::Jc2Options(), false)));
        ASSERT_EQ(manager.initialize(QStringLiteral(DUNVALE_MODULE_PATH)), 0u);
        // Set before the session calls, so TearDown still finalizes the manager when one of them
        // fails.
        initialised = true;
        ASSERT_EQ(manager.openSession(0xCD01, &session), 0u);
        ASSERT_EQ(manager.login(session, CKU_USER, QStringLiteral("1234")), 0u);
    }
    void TearDown() override
    {
        if (initialised)
        {
            if (session != 0)
                manager.closeSession(session);
            manager.finalize();
        }
        PcscBenchTest::TearDown();
    }

    // The token's certificate object under iD 45 and its value.
    CK_OBJECT_HANDLE certificate45(QByteArray* value)
    {
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_BYTE id = 0x45;
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass}, {CKA_ID, &id, 1}};
        QVector<CK_OBJECT_HANDLE> objects;
        EXPECT_EQ(manager.findObjects(session, search, 2, &objects), 0u);
        // No match or several return 0 and leave *value as it was, so callers look at the handle
        // first.
        if (objects.size() != 1)
            return 0;
        QVariant bytes;
        EXPECT_EQ(manager.getAttributeValue(session, objects.first(), CKA_VALUE, &bytes), 0u);
        *value = bytes.toByteArray();
        return objects.first();
    }

    static QString digitalIdFolder;
    QPKCSManager manager;
    bool initialised = false;
    CK_SESSION_HANDLE session = 0;
};
// inline lets several source files include this header without a duplicate definition.
inline QString CertificatePcsc::digitalIdFolder;
