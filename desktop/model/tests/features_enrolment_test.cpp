// The worker's side of enrolment over the fake module: the order's key pair on
// the token, the returned certificates stored and tied to it, and a software
// key written with its certificates into a PKCS #12 file.
#include "QCertificate.h"
#include "ResultCodes.h"
#include "WorkerFixture.h"

#include <QFile>
#include <QFileInfo>

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <gtest/gtest.h>

namespace
{
class EnrolmentTest : public WorkerFixture
{
  protected:
    // The fake module's test key pair on the token, the user logged in.
    void tokenWithPair(bool pair)
    {
        startToken();
        if (pair)
        {
            const std::string id = "45";
            fake.AddKeyPair(slot, id.data(), id.size(), "Pair");
        }
        userSession = session(slot, true);
    }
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
    CK_SESSION_HANDLE userSession = 0;
};

struct PairRow
{
    const char* name;
    bool pair;
    bool modulusKnown;
    int status;
    bool renewal;
    const char* error; // messageError text, null: none
    bool password;     // requestPassword
    bool modulusSent;  // sendModulusToQuandel
};

void PrintTo(const PairRow& row, std::ostream* os)
{
    *os << row.name;
}

class KeyPairTest : public EnrolmentTest, public ::testing::WithParamInterface<PairRow>
{
};

TEST_P(KeyPairTest, FoundOrGeneratedByOrderStatus)
{
    const PairRow& row = GetParam();
    tokenWithPair(row.pair);
    TestWorker worker(&manager);
    worker.setSlotID(slot);
    worker.setSession(userSession);
    worker.setStatus(row.status);
    worker.setOrderID(QStringLiteral("ORDER-7"));
    worker.setCN(QStringLiteral("Ana"));
    worker.setKeySize(2048);
    worker.setManagement_pass(QStringLiteral("mgmt"));
    worker.setModulusByQuandel(row.modulusKnown ? testModulus().toBase64() : QByteArray());
    QSignalSpy error(&worker, &Features::messageError);
    QSignalSpy closed(&worker, &Features::closeThatWindow);
    QSignalSpy password(&worker, &Features::requestPassword);
    QSignalSpy sent(&worker, &Features::sendModulusToQuandel);
    QSignalSpy text(&worker, &Features::changeMessageDialog);
    QSignalSpy status(&worker, &Features::updateMainStatus);
    worker.keyPairInToken(row.renewal);

    if (row.error != nullptr)
    {
        ASSERT_EQ(error.count(), 1);
        EXPECT_EQ(error.at(0).at(0).toString(), QString::fromUtf8(row.error));
    }
    else
    {
        EXPECT_EQ(error.count(), 0);
    }
    EXPECT_EQ(password.count(), row.password ? 1 : 0);
    ASSERT_EQ(sent.count(), row.modulusSent ? 1 : 0);
    if (row.modulusSent)
    {
        EXPECT_EQ(sent.at(0).at(0).toByteArray(), testModulus().toBase64());
        EXPECT_EQ(sent.at(0).at(1).toString(), QStringLiteral("ORDER-7"));
        EXPECT_EQ(sent.at(0).at(2).toString(), QStringLiteral("mgmt"));
        ASSERT_EQ(status.count(), 1);
        EXPECT_EQ(status.at(0).at(0).toString(), QStringLiteral("Key pair generated with success!"));
        ASSERT_GE(text.count(), 1);
        EXPECT_EQ(text.at(0).at(0).toString(), QStringLiteral("Generating key pair..."));
        EXPECT_NE(worker.hPublicKey, 0u);
        EXPECT_NE(worker.hPrivateKey, 0u);
    }
    if (row.password)
    {
        ASSERT_EQ(text.count(), 1);
        EXPECT_EQ(text.at(0).at(0).toString(), QStringLiteral("Get Certificate Chain..."));
        EXPECT_NE(worker.hPrivateKey, 0u);
    }
    // Every ending that asks nothing more of the controller closes its window.
    EXPECT_EQ(closed.count(), row.password || row.modulusSent ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, KeyPairTest,
    ::testing::Values(
        PairRow{"pair_found", true, true, 2, false, nullptr, true, false},
        PairRow{"pair_found_not_ready", true, true, 1, false,
                "Your key pair is in token, but is not possible get certificate. If you have any questions "
                "please, "
                "contact your RA.",
                false, false},
        PairRow{"pair_found_renewal", true, true, 2, true, nullptr, false, false},
        PairRow{
            "no_pair_status_3", false, true, 3, false,
            "You should have a key pair compatible in token. If you have any questions please, contact your "
            "RA.",
            false, false},
        PairRow{"no_pair_generated", false, true, 2, false, nullptr, false, true},
        PairRow{"unknown_modulus_generated", true, false, 2, false, nullptr, false, true}));

TEST_F(EnrolmentTest, KeyPairStepsThatFail)
{
    tokenWithPair(false);
    TestWorker worker(&manager);
    worker.setSlotID(slot);
    worker.setSession(userSession);
    worker.setStatus(2);
    worker.setKeySize(2048);
    QSignalSpy error(&worker, &Features::messageError);
    QSignalSpy closed(&worker, &Features::closeThatWindow);
    QSignalSpy sent(&worker, &Features::sendModulusToQuandel);

    fake.FailCall("C_GenerateKeyPair", 1, CKR_DEVICE_MEMORY, 0);
    worker.keyPairInToken(false);
    fake.RefuseSlotCall("C_OpenSession", slot, CKR_TOKEN_NOT_RECOGNIZED);
    worker.keyPairInToken(false);
    ASSERT_EQ(error.count(), 2);
    EXPECT_EQ(error.at(0).at(0).toString(),
              QStringLiteral("The key pair has not been generated. Error: (0x31)"));
    EXPECT_EQ(error.at(1).at(0).toString(), QStringLiteral("Unable to contact token."));
    EXPECT_EQ(closed.count(), 2);
    EXPECT_EQ(sent.count(), 0);

    for (int status : {1, 2})
    {
        worker.setStatus(status);
        worker.isPossibleGetCertificateHW();
    }
    ASSERT_EQ(error.count(), 3);
    EXPECT_EQ(
        error.at(2).at(0).toString(),
        QStringLiteral("Your request is not yet available to continue the process. If you have any questions "
                       "please, contact your RA."));
    EXPECT_EQ(closed.count(), 3);
}

// The worker with the test key pair found for its order.
class ImportTest : public EnrolmentTest
{
  protected:
    void SetUp() override
    {
        EnrolmentTest::SetUp();
        tokenWithPair(true);
        worker = std::make_unique<TestWorker>(&manager);
        worker->setSlotID(slot);
        worker->setStatus(2);
        worker->setModulusByQuandel(testModulus().toBase64());
        worker->keyPairInToken(false);
        ASSERT_NE(worker->hPublicKey, 0u);
    }
    void TearDown() override
    {
        worker.reset();
        EnrolmentTest::TearDown();
    }
    // The end-user certificate for `key` with the test intermediate and root as CA and root lists.
    CertificateChain chainFor(EVP_PKEY* key, long serial)
    {
        CertificateChain chain;
        X509Ptr cert = certificateFor(key, "User", serial);
        chain.setCertsMY_List(derOf(cert.get()).toBase64());
        chain.setCertsCA_List(certs().inter.toBase64());
        chain.setCertsROOT_List(certs().rootPem.toBase64());
        return chain;
    }
    std::unique_ptr<TestWorker> worker;
};

TEST_F(ImportTest, CertificateOfTheOrdersKeyTiesTheKeysAndBringsItsChain)
{
    PKeyPtr key = testKey();
    QSignalSpy status(worker.get(), &Features::updateMainStatus);
    QSignalSpy message(worker.get(), &Features::messageDialogQuint32);
    QSignalSpy closed(worker.get(), &Features::closeThatWindow);
    const CertificateChain chain = chainFor(key.get(), 501);
    worker->importEndUserCertificateHW(chain);
    EXPECT_EQ(message.count(), 0);
    ASSERT_EQ(status.count(), 2);
    EXPECT_EQ(status.at(0).at(0).toString(), QStringLiteral("Your certificate was imported sucessfully"));
    EXPECT_EQ(status.at(1).at(0).toString(),
              QStringLiteral("Your certificate chain was imported sucessfully"));
    EXPECT_EQ(closed.count(), 1);

    QCertificate cert;
    ASSERT_EQ(cert.open(QByteArray::fromBase64(chain.getCertsMY_List().first()), 16), 0u);
    const CK_SESSION_HANDLE s = userSession;
    for (CK_OBJECT_HANDLE k : {worker->hPublicKey, worker->hPrivateKey})
    {
        EXPECT_EQ(attribute(s, k, CKA_ID), cert.PKCS11ID());
        EXPECT_EQ(attribute(s, k, CKA_SUBJECT), cert.subjectData());
    }
    EXPECT_EQ(cert.PKCS11ID(), sha1Of(testModulus()));
    EXPECT_EQ(objectsOf(s, CKO_CERTIFICATE).size(), 3);

    // Again: already there, no CA certificates stored, a status instead of an error.
    status.clear();
    fake.mark();
    worker->importEndUserCertificateHW(chain);
    ASSERT_EQ(status.count(), 1);
    EXPECT_EQ(status.at(0).at(0).toString(), QStringLiteral("Your certificate is on token"));
    EXPECT_EQ(message.count(), 0);
    EXPECT_EQ(closed.count(), 2);
    EXPECT_EQ(calls("C_CreateObject"), 0);
}

TEST_F(ImportTest, CertificateOfAnotherKeyIsRefused)
{
    PKeyPtr other(EVP_RSA_gen(1024));
    QSignalSpy status(worker.get(), &Features::updateMainStatus);
    QSignalSpy message(worker.get(), &Features::messageDialogQuint32);
    QSignalSpy closed(worker.get(), &Features::closeThatWindow);
    worker->importEndUserCertificateHW(chainFor(other.get(), 502));
    ASSERT_EQ(message.count(), 2);
    EXPECT_EQ(message.at(0).at(0).toString(),
              QStringLiteral("Failed to open your certificate (0x%1). Please contact your RA."));
    EXPECT_EQ(message.at(1).at(0).toString(), QStringLiteral("Failed to import your certificate (0x%1)."));
    for (const auto& m : message)
        EXPECT_EQ(m.at(1).value<quint32>(), quint32(ZEDKA_END_USER_CERTIFICATE_INVALID));
    EXPECT_EQ(status.count(), 0);
    EXPECT_EQ(closed.count(), 1);
    EXPECT_EQ(objectsOf(userSession, CKO_CERTIFICATE).size(), 0);
}

TEST_F(ImportTest, NoEndUserCertificateIsNoSuccess)
{
    QSignalSpy status(worker.get(), &Features::updateMainStatus);
    QSignalSpy error(worker.get(), &Features::messageError);
    QSignalSpy closed(worker.get(), &Features::closeThatWindow);
    CertificateChain chain;
    chain.setCertsCA_List(certs().inter.toBase64());
    worker->importEndUserCertificateHW(chain);
    ASSERT_EQ(error.count(), 1);
    EXPECT_EQ(error.at(0).at(0).toString(),
              QStringLiteral("End user certificate not was received by Quandel"));
    EXPECT_EQ(status.count(), 0);
    EXPECT_EQ(closed.count(), 1);
    EXPECT_EQ(objectsOf(userSession, CKO_CERTIFICATE).size(), 0);
}

TEST_F(ImportTest, ChainStatusOnlyWhenItsLastCertificateWasStored)
{
    QSignalSpy status(worker.get(), &Features::updateMainStatus);
    QSignalSpy message(worker.get(), &Features::messageDialogQuint32);
    QSignalSpy closed(worker.get(), &Features::closeThatWindow);
    addCertificate(slot, certs().root, "root");
    CertificateChain chain;
    chain.setCertsCA_List(certs().inter.toBase64());
    chain.setCertsCA_List(QByteArray("garbage").toBase64());
    chain.setCertsROOT_List(certs().root.toBase64());
    worker->importCACertificatesHW(chain);
    ASSERT_EQ(message.count(), 1);
    EXPECT_EQ(message.at(0).at(0).toString(),
              QStringLiteral("Failed to imported the CA Certificate. The format of the "
                             "Certificate file is invalid (0x%1)"));
    EXPECT_EQ(message.at(0).at(1).value<quint32>(), quint32(ZEDKA_INVALID_FORMAT));
    EXPECT_EQ(status.count(), 0);
    EXPECT_EQ(closed.count(), 1);
    EXPECT_EQ(objectsOf(userSession, CKO_CERTIFICATE).size(), 2);
}

// --- software keys -------------------------------------------------------------

struct SoftwareRow
{
    const char* name;
    bool withCAs;
    const char* endUser; // "der", "pem", "none"
    bool emptyCaItem;
    bool folderMissing;
    const char* error; // null: the file is written
};

void PrintTo(const SoftwareRow& row, std::ostream* os)
{
    *os << row.name;
}

class SoftwareTest : public EnrolmentTest, public ::testing::WithParamInterface<SoftwareRow>
{
};

TEST_P(SoftwareTest, KeyAndCertificatesInAPkcs12File)
{
    const SoftwareRow& row = GetParam();
    start();
    TestWorker worker(&manager);
    PKeyPtr key(EVP_RSA_gen(1024));
    X509Ptr cert = certificateFor(key.get(), "Test User", 601);
    worker.privateKey = key.release();
    worker.setCN(QStringLiteral("Test User.01"));
    const QString folder =
        dir.path() + (row.folderMissing ? QStringLiteral("/missing/") : QStringLiteral("/"));
    worker.setFolderPath(folder);
    CertificateChain chain;
    if (row.withCAs)
    {
        const unsigned char* in = reinterpret_cast<const unsigned char*>(certs().inter.constData());
        X509Ptr inter(d2i_X509(nullptr, &in, certs().inter.size()));
        chain.setCertsCA_List(pemOf(inter.get()).toBase64());
        chain.setCertsROOT_List(certs().rootPem.toBase64());
    }
    if (row.emptyCaItem)
        chain.setCertsCA_List(QByteArray());
    if (QByteArray(row.endUser) == "der")
        chain.setCertsMY_List(derOf(cert.get()).toBase64());
    else if (QByteArray(row.endUser) == "pem")
        chain.setCertsMY_List(pemOf(cert.get()).toBase64());
    QSignalSpy status(&worker, &Features::updateMainStatus);
    QSignalSpy error(&worker, &Features::messageError);
    QSignalSpy closed(&worker, &Features::closeThatWindow);
    worker.getCertificateSW_UNIX(chain, QStringLiteral("pass word"));
    EXPECT_EQ(closed.count(), 1);
    const QString file = folder + QStringLiteral("Test_User_01.p12");
    if (row.error != nullptr)
    {
        ASSERT_EQ(error.count(), 1);
        EXPECT_EQ(error.at(0).at(0).toString(), QString::fromUtf8(row.error));
        EXPECT_EQ(status.count(), 0);
        EXPECT_FALSE(QFile::exists(file));
        return;
    }
    EXPECT_EQ(error.count(), 0);
    ASSERT_EQ(status.count(), 1);
    EXPECT_EQ(
        status.at(0).at(0).toString(),
        QStringLiteral("The process finished successfully. Your p12 file is in path that you have choosen."));
    EXPECT_EQ(worker.cn, QStringLiteral("Test_User_01"));
    EXPECT_EQ(worker.privateKey, nullptr);
    EXPECT_EQ(worker.caStack, nullptr);
    // Owner-only: it holds the private key.
    EXPECT_EQ(QFileInfo(file).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther),
              QFile::Permissions());
    const QByteArray der = fileBytes(file);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, der.size());
    ASSERT_NE(p12, nullptr);
    EVP_PKEY* readKey = nullptr;
    X509* readCert = nullptr;
    STACK_OF(X509)* readCAs = nullptr;
    ASSERT_EQ(PKCS12_parse(p12, "pass word", &readKey, &readCert, &readCAs), 1);
    EXPECT_EQ(derOf(readCert), derOf(cert.get()));
    EXPECT_EQ(readCAs == nullptr ? 0 : sk_X509_num(readCAs), row.withCAs ? 2 : 0);
    EVP_PKEY_free(readKey);
    X509_free(readCert);
    sk_X509_pop_free(readCAs, X509_free);
    PKCS12_free(p12);
}

const char* const openSslError = "Error in OpenSSL Library";

INSTANTIATE_TEST_SUITE_P(
    Rows, SoftwareTest,
    ::testing::Values(SoftwareRow{"with_chain", true, "der", false, false, nullptr},
                      SoftwareRow{"key_and_certificate_only", false, "der", false, false, nullptr},
                      SoftwareRow{"no_end_user", true, "none", false, false,
                                  "End user certificate not was received by Quandel"},
                      SoftwareRow{"end_user_as_pem", true, "pem", false, false, openSslError},
                      SoftwareRow{"empty_item", false, "der", true, false, openSslError},
                      SoftwareRow{"folder_missing", true, "der", false, true, openSslError}));
} // namespace
