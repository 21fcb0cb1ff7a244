// The worker's side of enrolment over the fake module: the order's key pair on
// the token, the returned certificates stored and tied to it, and a software
// key written with its certificates into a PKCS #12 file.
#include "QCertificate.h"
#include "ResultCodes.h"
#include "P12Contents.h"
#include "TakenName.h"
#include "WorkerFixture.h"

#include <QFile>
#include <QFileInfo>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

namespace
{
// Common ground of the enrolment tests: a derived test either puts a token in the slot through
// tokenWithPair(), or calls start() alone when the key lives in software.
class EnrolmentTest : public WorkerFixture
{
  protected:
    // The fake module's test key pair on the token, the user logged in.
    void tokenWithPair(bool pair)
    {
        // The slot has to hold a token before a key pair can be added to it or a session opened on
        // it.
        startToken();
        if (pair)
        {
            // Passed with its length, so the ID is the two characters "45". Importing the
            // certificate later replaces it with the SHA-1 of the modulus, which is how the import
            // test sees that the keys were tied.
            const std::string id = "45";
            fake.AddKeyPair(slot, id.data(), id.size(), "Pair");
        }
        // Opened after the pair is added, and kept apart from the session that keyPairInToken()
        // opens for itself.
        userSession = session(slot, true);
    }
    // The test's own view of the token, used to read objects back. Zero until tokenWithPair() has
    // run; some tests also hand it to the worker with setSession().
    CK_SESSION_HANDLE userSession = 0;
};

// One state of token and order, with the ending keyPairInToken() must choose. Each row sets
// exactly one of error, password, modulusSent and requestSent.
struct PairRow
{
    const char* name;
    bool pair;
    // False hands the worker an empty modulus, so even a pair that is on the token cannot be
    // recognised as the order's.
    bool modulusKnown;
    // Order status. In these rows 2 lets the enrolment go on, while 1 with a pair and 3 without
    // one end in an error.
    int status;
    // Passed straight to keyPairInToken(). With a pair found and status 2, false leads to the
    // password request and true to a signed request.
    bool renewal;
    const char* error; // messageError text, null: none
    bool password;     // requestPassword
    bool modulusSent;  // sendModulusToQuandel
    bool requestSent;  // connectQuandel: a renewal signs at once
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of PairRow.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const PairRow& row, std::ostream* os)
{
    *os << row.name;
}

// Declared ahead of its definition beside the request tests, because the renewal row signs a
// request and needs order items.
QList<DataRequestMessage> GoodOrder();

// The fixture already brings in the GoogleTest base class, so the parameter comes from
// WithParamInterface; TestWithParam would bring in that base a second time.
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
    // The worker takes the modulus as base64, the same form in which it sends one out through
    // sendModulusToQuandel.
    worker.setModulusByQuandel(row.modulusKnown ? testModulus().toBase64() : QByteArray());
    worker.setListDataRequestMessage(GoodOrder());
    // A spy records only what is emitted after it is made, so they are all connected before the
    // call under test.
    QSignalSpy requested(&worker, &Features::connectQuandel);
    QSignalSpy error(&worker, &Features::messageError);
    QSignalSpy closed(&worker, &Features::closeThatWindow);
    QSignalSpy password(&worker, &Features::requestPassword);
    QSignalSpy sent(&worker, &Features::sendModulusToQuandel);
    QSignalSpy text(&worker, &Features::changeMessageDialog);
    QSignalSpy status(&worker, &Features::updateMainStatus);
    worker.keyPairInToken(row.renewal);

    if (row.error != nullptr)
    {
        // ASSERT and not EXPECT: at(0) on an empty spy would be out of range.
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
        // The rows that generate a pair also expect the test modulus, so the test relies on the
        // fake module answering C_GenerateKeyPair with its fixed test key.
        EXPECT_EQ(sent.at(0).at(0).toByteArray(), testModulus().toBase64());
        EXPECT_EQ(sent.at(0).at(1).toString(), QStringLiteral("ORDER-7"));
        EXPECT_EQ(sent.at(0).at(2).toString(), QStringLiteral("mgmt"));
        ASSERT_EQ(status.count(), 1);
        EXPECT_EQ(status.at(0).at(0).toString(), QStringLiteral("Key pair generated with success!"));
        // At least one, since further progress texts may follow; the first must announce the
        // generation.
        ASSERT_GE(text.count(), 1);
        EXPECT_EQ(text.at(0).at(0).toString(), QStringLiteral("Generating key pair..."));
        // Both handles must be left in the worker, because signing the request and tying the
        // certificate use them later.
        EXPECT_NE(worker.hPublicKey, 0u);
        EXPECT_NE(worker.hPrivateKey, 0u);
    }
    if (row.password)
    {
        // Exactly one progress text: a pair that was found must not pass through the generation
        // step and its message.
        ASSERT_EQ(text.count(), 1);
        EXPECT_EQ(text.at(0).at(0).toString(), QStringLiteral("Get Certificate Chain..."));
        EXPECT_NE(worker.hPrivateKey, 0u);
    }
    // Every ending that asks nothing more of the controller closes its window.
    EXPECT_EQ(requested.count(), row.requestSent ? 1 : 0);
    // The condition groups as (password || modulusSent || requestSent) ? 0 : 1. For "pair_found"
    // that is true, so no close; for "no_pair_status_3" all three are false and one close is
    // expected.
    EXPECT_EQ(closed.count(), row.password || row.modulusSent || row.requestSent ? 0 : 1);
}

// In "unknown_modulus_generated" a pair is on the token but the order names no modulus, so a new
// pair is generated just as on an empty token. "pair_found" and "pair_found_renewal" differ only
// in the renewal flag.
INSTANTIATE_TEST_SUITE_P(
    Rows, KeyPairTest,
    ::testing::Values(
        PairRow{"pair_found", true, true, 2, false, nullptr, true, false, false},
        PairRow{"pair_found_not_ready", true, true, 1, false,
                "Your key pair is in token, but is not possible get certificate. If you have any questions "
                "please, "
                "contact your RA.",
                false, false, false},
        PairRow{"pair_found_renewal", true, true, 2, true, nullptr, false, false, true},
        PairRow{
            "no_pair_status_3", false, true, 3, false,
            "You should have a key pair compatible in token. If you have any questions please, contact your "
            "RA.",
            false, false, false},
        PairRow{"no_pair_generated", false, true, 2, false, nullptr, false, true, false},
        PairRow{"unknown_modulus_generated", true, false, 2, false, nullptr, false, true, false}));

// One worker goes through several failures in a row, so the spies add up: two from the key-pair
// step, then one more from the availability check.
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

    // CKR_DEVICE_MEMORY is 0x31, the code that must appear in the message after its wording. The
    // failure is used up by the first run.
    fake.FailCall("C_GenerateKeyPair", 1, CKR_DEVICE_MEMORY, 0);
    worker.keyPairInToken(false);
    // Set only after the first run, which needs a session to get as far as generating. The test's
    // own session is open already and is not affected.
    fake.RefuseSlotCall("C_OpenSession", slot, CKR_TOKEN_NOT_RECOGNIZED);
    worker.keyPairInToken(false);
    ASSERT_EQ(error.count(), 2);
    EXPECT_EQ(error.at(0).at(0).toString(),
              QStringLiteral("The key pair has not been generated: the token is out of memory (0x31)."));
    EXPECT_EQ(error.at(1).at(0).toString(), QStringLiteral("Unable to contact token."));
    EXPECT_EQ(closed.count(), 2);
    // Neither failure may report a modulus, as there is no new key behind it.
    EXPECT_EQ(sent.count(), 0);

    // Of the two statuses just one may complain: errors and closes both go from 2 to 3, not to 4.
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

// The key-pair step's own session stays for the certificate that comes later, and goes with
// the worker however its run ended.
TEST_F(EnrolmentTest, TheKeyPairSessionGoesWithTheWorker)
{
    tokenWithPair(true);
    // Taken after tokenWithPair(), so the test's own session is part of the count.
    const size_t before = fake.OpenSessions();
    {
        TestWorker worker(&manager);
        worker.setSlotID(slot);
        worker.setStatus(2);
        worker.setModulusByQuandel(testModulus().toBase64());
        worker.keyPairInToken(false);
        // A second run opens a session of its own and leaves the first one open. Both must be
        // remembered by the worker, or one would outlive it.
        worker.keyPairInToken(false);
        // Two runs, two sessions: with one session open before, three are open now. The end of the
        // block destroys the worker and must bring the count back to one.
        EXPECT_EQ(fake.OpenSessions(), before + 2);
    }
    EXPECT_EQ(fake.OpenSessions(), before);
}

// The worker with the test key pair found for its order.
class ImportTest : public EnrolmentTest
{
  protected:
    // Runs the real key-pair step instead of setting the handles by hand, so the import tests
    // start from the state an order would leave.
    void SetUp() override
    {
        EnrolmentTest::SetUp();
        tokenWithPair(true);
        worker = std::make_unique<TestWorker>(&manager);
        worker->setSlotID(slot);
        worker->setStatus(2);
        // Makes the worker recognise the pair on the token as the order's; with an empty modulus
        // it would generate another one.
        worker->setModulusByQuandel(testModulus().toBase64());
        worker->keyPairInToken(false);
        // A fatal failure here keeps the test body from running with a worker that has no keys.
        ASSERT_NE(worker->hPublicKey, 0u);
    }
    void TearDown() override
    {
        // The worker still holds a session and a pointer to the manager, so it goes before the
        // base fixture is taken down.
        worker.reset();
        EnrolmentTest::TearDown();
    }
    // The end-user certificate for `key` with the test intermediate and root as CA and root lists.
    CertificateChain chainFor(EVP_PKEY* key, long serial)
    {
        CertificateChain chain;
        X509Ptr cert = certificateFor(key, "User", serial);
        // List items are base64 around the certificate. This one and the intermediate are DER
        // inside, the root is PEM, so an import has to read both forms.
        chain.setCertsMY_List(derOf(cert.get()).toBase64());
        chain.setCertsCA_List(certs().inter.toBase64());
        chain.setCertsROOT_List(certs().rootPem.toBase64());
        return chain;
    }
    std::unique_ptr<TestWorker> worker;
};

TEST_F(ImportTest, CertificateOfTheOrdersKeyTiesTheKeysAndBringsItsChain)
{
    // The same key as the pair on the token, which makes this certificate belong to the order.
    PKeyPtr key = testKey();
    QSignalSpy status(worker.get(), &Features::updateMainStatus);
    QSignalSpy message(worker.get(), &Features::messageDialogQuint32);
    QSignalSpy closed(worker.get(), &Features::closeThatWindow);
    const CertificateChain chain = chainFor(key.get(), 501);
    worker->importEndUserCertificateHW(chain);
    EXPECT_EQ(message.count(), 0);
    // The order matters: first the end-user certificate, then its chain, and a single close after
    // both.
    ASSERT_EQ(status.count(), 2);
    EXPECT_EQ(status.at(0).at(0).toString(), QStringLiteral("Your certificate was imported successfully"));
    EXPECT_EQ(status.at(1).at(0).toString(),
              QStringLiteral("Your certificate chain was imported successfully"));
    EXPECT_EQ(closed.count(), 1);

    QCertificate cert;
    // Opened here only to obtain the ID and subject that the key objects are expected to carry.
    ASSERT_EQ(cert.open(QByteArray::fromBase64(chain.getCertsMY_List().first()), 16), 0u);
    const CK_SESSION_HANDLE s = userSession;
    // Public and private key both get the certificate's ID and subject; applications match a
    // certificate to its private key by CKA_ID.
    for (CK_OBJECT_HANDLE k : {worker->hPublicKey, worker->hPrivateKey})
    {
        EXPECT_EQ(attribute(s, k, CKA_ID), cert.PKCS11ID());
        EXPECT_EQ(attribute(s, k, CKA_SUBJECT), cert.subjectData());
    }
    // The ID comes from the key's modulus, not from the certificate, so another certificate for
    // the same key would get the same ID.
    EXPECT_EQ(cert.PKCS11ID(), sha1Of(testModulus()));
    // End user, intermediate and root.
    EXPECT_EQ(objectsOf(s, CKO_CERTIFICATE).size(), 3);

    // Again: already there, a status instead of an error; its keys tied again and its chain
    // found complete, nothing new written.
    status.clear();
    // Calls are counted from this mark on, which leaves out the objects created by the first
    // import. The status spy is cleared too, but the closed spy is not, hence its count of 2
    // below.
    fake.mark();
    worker->importEndUserCertificateHW(chain);
    ASSERT_EQ(status.count(), 2);
    EXPECT_EQ(status.at(0).at(0).toString(), QStringLiteral("Your certificate is on token"));
    EXPECT_EQ(status.at(1).at(0).toString(),
              QStringLiteral("Your certificate chain was imported successfully"));
    EXPECT_EQ(message.count(), 0);
    EXPECT_EQ(closed.count(), 2);
    EXPECT_EQ(calls("C_CreateObject"), 0);
    EXPECT_EQ(objectsOf(s, CKO_CERTIFICATE).size(), 3);
}

TEST_F(ImportTest, CertificateOfAnotherKeyIsRefused)
{
    // A fresh key that is not on the token, so its certificate has no private key there to be tied
    // to.
    PKeyPtr other(EVP_RSA_gen(1024));
    QSignalSpy status(worker.get(), &Features::updateMainStatus);
    QSignalSpy message(worker.get(), &Features::messageDialogQuint32);
    QSignalSpy closed(worker.get(), &Features::closeThatWindow);
    worker->importEndUserCertificateHW(chainFor(other.get(), 502));
    // One box that says what is wrong.
    ASSERT_EQ(message.count(), 1);
    // The text still carries its %1: the code travels as the second argument and is filled in by
    // whoever shows the box.
    EXPECT_EQ(
        message.at(0).at(0).toString(),
        QStringLiteral("The certificate the server sent is not for this key pair (0x%1). Please contact "
                       "your RA."));
    EXPECT_EQ(message.at(0).at(1).value<quint32>(), quint32(ZEDKA_END_USER_CERTIFICATE_INVALID));
    EXPECT_EQ(status.count(), 0);
    EXPECT_EQ(closed.count(), 1);
    // The check comes before anything is stored: not even the intermediate and root from the same
    // answer are left on the token.
    EXPECT_EQ(objectsOf(userSession, CKO_CERTIFICATE).size(), 0);
}

TEST_F(ImportTest, NoEndUserCertificateIsNoSuccess)
{
    QSignalSpy status(worker.get(), &Features::updateMainStatus);
    QSignalSpy error(worker.get(), &Features::messageError);
    QSignalSpy closed(worker.get(), &Features::closeThatWindow);
    // Holds an intermediate but no end-user certificate. The CA certificate alone must not be
    // stored or reported as a success.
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

TEST_F(ImportTest, ChainStatusOnlyWhenEveryCertificateIsOnTheToken)
{
    QSignalSpy status(worker.get(), &Features::updateMainStatus);
    QSignalSpy message(worker.get(), &Features::messageDialogQuint32);
    QSignalSpy error(worker.get(), &Features::messageError);
    QSignalSpy closed(worker.get(), &Features::closeThatWindow);
    // Puts the root on the token beforehand, so the import meets one certificate that is there and
    // one that is not.
    addCertificate(slot, certs().root, "root");
    PKeyPtr key = testKey();
    CertificateChain chain;
    // Part of the answer, but importCACertificatesHW() leaves it alone, as the object count at the
    // end shows.
    chain.setCertsMY_List(chainFor(key.get(), 503).getCertsMY_List().first());
    chain.setCertsCA_List(certs().inter.toBase64());
    // A further call adds an item and does not replace the intermediate. This one decodes from
    // base64 well enough but is no certificate.
    chain.setCertsCA_List(QByteArray("garbage").toBase64());
    chain.setCertsROOT_List(certs().root.toBase64());
    worker->importCACertificatesHW(chain);
    // The root already there counts as on the token; the unreadable item beside the complete
    // chain is left out without a word to the user.
    EXPECT_EQ(message.count(), 0);
    EXPECT_EQ(error.count(), 0);
    ASSERT_EQ(status.count(), 1);
    EXPECT_EQ(status.at(0).at(0).toString(),
              QStringLiteral("Your certificate chain was imported successfully"));
    EXPECT_EQ(closed.count(), 1);
    // The root added above and the imported intermediate. A 3 would mean a duplicate root or a
    // stored end-user certificate.
    EXPECT_EQ(objectsOf(userSession, CKO_CERTIFICATE).size(), 2);
}

// --- software keys -------------------------------------------------------------

struct SoftwareRow
{
    const char* name;
    bool withCAs;
    const char* endUser; // "der", "pem", "none"
    // Adds an empty item to the CA list beside the usual ones; it must neither stop the file nor
    // count as a certificate.
    bool emptyCaItem;
    bool folderMissing;
    // For a row with keyKept the text is a pattern: %1 is the file and %2 the system's reason.
    const char* error; // null: the file is written
    bool keyKept;      // storeFailed instead of the end: another folder may take the file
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
    // No token is put in the slot: the key is made by OpenSSL and held in the worker's memory.
    start();
    TestWorker worker(&manager);
    PKeyPtr key(EVP_RSA_gen(1024));
    X509Ptr cert = certificateFor(key.get(), "Test User", 601);
    // The worker owns the key from here. The certificate has to be made first, since key.get() is
    // null after the release.
    worker.privateKey = key.release();
    // The space and the dot are there on purpose: both become underscores in the file name, but
    // must survive in the friendly name.
    worker.setCN(QStringLiteral("Test User.01"));
    // The folder ends with a slash because the file name is appended to it directly.
    const QString folder =
        dir.path() + (row.folderMissing ? QStringLiteral("/missing/") : QStringLiteral("/"));
    worker.setFolderPath(folder);
    CertificateChain chain;
    if (row.withCAs)
    {
        // d2i_X509 moves the pointer it is given, so it gets a local one. The intermediate is
        // turned into PEM here, so that both CA items arrive in that form.
        const unsigned char* in = reinterpret_cast<const unsigned char*>(certs().inter.constData());
        X509Ptr inter(d2i_X509(nullptr, &in, certs().inter.size()));
        chain.setCertsCA_List(pemOf(inter.get()).toBase64());
        chain.setCertsROOT_List(certs().rootPem.toBase64());
    }
    if (row.emptyCaItem)
        chain.setCertsCA_List(QByteArray());
    // Wrapped in QByteArray to compare the text; == on two const char pointers would compare
    // addresses. For "none" neither branch runs and the list stays empty.
    if (QByteArray(row.endUser) == "der")
        chain.setCertsMY_List(derOf(cert.get()).toBase64());
    else if (QByteArray(row.endUser) == "pem")
        chain.setCertsMY_List(pemOf(cert.get()).toBase64());
    QSignalSpy status(&worker, &Features::updateMainStatus);
    QSignalSpy error(&worker, &Features::messageError);
    QSignalSpy closed(&worker, &Features::closeThatWindow);
    QSignalSpy failed(&worker, &Features::storeFailed);
    worker.getCertificateSW_UNIX(chain, QStringLiteral("pass word"));
    // "Test User.01" becomes "Test_User_01" before the extension is added.
    const QString file = folder + QStringLiteral("Test_User_01.p12");
    if (row.keyKept)
    {
        ASSERT_EQ(failed.count(), 1);
        // The box names the file and why it could not be made.
        EXPECT_EQ(failed.at(0).at(0).toString(),
                  QString::fromUtf8(row.error).arg(file, QString::fromLocal8Bit(std::strerror(ENOENT))));
        EXPECT_EQ(error.count(), 0);
        // No close and no status: the enrolment is still open, waiting for another folder.
        EXPECT_EQ(closed.count(), 0);
        EXPECT_EQ(status.count(), 0);
        // What a new try needs must still be in the worker, as the private key exists nowhere
        // else.
        EXPECT_NE(worker.privateKey, nullptr);
        EXPECT_NE(worker.endUserCertificate, nullptr);
        EXPECT_FALSE(QFile::exists(file));
        return;
    }
    EXPECT_EQ(failed.count(), 0);
    EXPECT_EQ(closed.count(), 1);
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
    EXPECT_EQ(status.at(0).at(0).toString(),
              QStringLiteral(
                  "The process finished successfully. Your p12 file is in the path that you have chosen."));
    // Only the file's name is made from it: the friendly name is the common name itself.
    EXPECT_EQ(worker.cn, QStringLiteral("Test User.01"));
    EXPECT_EQ(worker.folderPath, folder);
    // Once the file is written the worker lets go of the key and the CA certificates; the file is
    // then the place where the key lives.
    EXPECT_EQ(worker.privateKey, nullptr);
    EXPECT_EQ(worker.caStack, nullptr);
    // Owner-only: it holds the private key.
    EXPECT_EQ(QFileInfo(file).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther),
              QFile::Permissions());
    const P12Contents contents = readP12(file, "pass word");
    ASSERT_TRUE(contents.opened);
    // The bytes the CA signed, in whichever form they came.
    EXPECT_EQ(contents.certificateDer, derOf(cert.get()));
    EXPECT_EQ(contents.friendlyName, QStringLiteral("Test User.01"));
    EXPECT_TRUE(contents.keyMatches);
    // Intermediate and root. In "empty_ca_item_left_out" the list has three items, yet the count
    // is still 2.
    EXPECT_EQ(contents.caCount, row.withCAs ? 2 : 0);
}

// "no_end_user" ends the enrolment with an error, whereas "folder_missing" is the row that keeps
// the key, since the user can put a missing folder right by choosing another.
INSTANTIATE_TEST_SUITE_P(
    Rows, SoftwareTest,
    ::testing::Values(SoftwareRow{"with_chain", true, "der", false, false, nullptr, false},
                      SoftwareRow{"key_and_certificate_only", false, "der", false, false, nullptr, false},
                      SoftwareRow{"no_end_user", true, "none", false, false,
                                  "End user certificate not was received by Quandel", false},
                      SoftwareRow{"end_user_as_pem", true, "pem", false, false, nullptr, false},
                      SoftwareRow{"empty_ca_item_left_out", true, "der", true, false, nullptr, false},
                      SoftwareRow{"folder_missing", true, "der", false, true,
                                  "Your digital ID could not be written to \"%1\": %2.", true}));

// A file that cannot be made keeps the key and the certificates for another folder.
class KeptKeyTest : public EnrolmentTest
{
  protected:
    void SetUp() override
    {
        start();
        worker = std::make_unique<TestWorker>(&manager);
        key.reset(EVP_RSA_gen(1024));
        cert = certificateFor(key.get(), "Ana Lima", 602);
        // The worker gets a copy to own and release; the fixture keeps its key for the whole test.
        worker->privateKey = EVP_PKEY_dup(key.get());
        worker->setCN(QStringLiteral("Ana Lima"));
        chain.setCertsCA_List(certs().inter.toBase64());
        chain.setCertsROOT_List(certs().rootPem.toBase64());
        chain.setCertsMY_List(derOf(cert.get()).toBase64());
        // Both folders exist, so a first try that fails does so because of the file itself and not
        // for want of a folder.
        ASSERT_TRUE(QDir().mkpath(first()) && QDir().mkpath(second()));
    }
    // The trailing slash is needed here as well: the worker and these helpers append the file name
    // directly.
    QString first() const { return dir.filePath(QStringLiteral("first/")); }
    QString second() const { return dir.filePath(QStringLiteral("second/")); }
    QString elsewhere() const { return dir.filePath(QStringLiteral("elsewhere")); }
    static QString fileName() { return QStringLiteral("Ana_Lima.p12"); }
    // The first try failed: the second folder gets the file, and the key goes.
    void expectWrittenInSecondFolder()
    {
        QSignalSpy status(worker.get(), &Features::updateMainStatus);
        QSignalSpy closed(worker.get(), &Features::closeThatWindow);
        QSignalSpy failed(worker.get(), &Features::storeFailed);
        worker->setFolderPath(second());
        // Takes just a password: key, end-user certificate and chain must come from what the
        // worker kept after the first try.
        worker->storeCertificatesAgain(QStringLiteral("again pw"));
        EXPECT_EQ(failed.count(), 0);
        EXPECT_EQ(status.count(), 1);
        EXPECT_EQ(closed.count(), 1);
        EXPECT_EQ(worker->privateKey, nullptr);
        // Opens with the new password, so the file is built afresh and not left over from the try
        // with "first pw".
        const P12Contents contents = readP12(second() + fileName(), "again pw");
        // In a helper ASSERT leaves only the helper, not the test that called it.
        ASSERT_TRUE(contents.opened);
        EXPECT_TRUE(contents.keyMatches);
        EXPECT_EQ(contents.certificateDer, derOf(cert.get()));
        EXPECT_EQ(contents.caCount, 2);
    }
    // The first try, into the first folder: refused, nothing ends; the box names the file and,
    // when given, the reason.
    void expectKeptAfterFirstTry(const QString& reason = QString())
    {
        QSignalSpy failed(worker.get(), &Features::storeFailed);
        QSignalSpy error(worker.get(), &Features::messageError);
        QSignalSpy closed(worker.get(), &Features::closeThatWindow);
        worker->setFolderPath(first());
        worker->getCertificateSW_UNIX(chain, QStringLiteral("first pw"));
        ASSERT_EQ(failed.count(), 1);
        const QString text = failed.at(0).at(0).toString();
        // The message up to the reason. The path is shown with the platform's own separators.
        const QString start = QStringLiteral("Your digital ID could not be written to \"%1\": ")
                                  .arg(QDir::toNativeSeparators(first() + fileName()));
        EXPECT_TRUE(text.startsWith(start)) << text.toStdString();
        // Without a reason only the beginning is compared, because the system's words depend on
        // what stands in the way.
        if (!reason.isEmpty())
        {
            EXPECT_EQ(text, start + reason + QLatin1Char('.'));
        }
        EXPECT_EQ(error.count(), 0);
        EXPECT_EQ(closed.count(), 0);
        EXPECT_NE(worker->privateKey, nullptr);
        EXPECT_NE(worker->endUserCertificate, nullptr);
    }

    std::unique_ptr<TestWorker> worker;
    PKeyPtr key;
    X509Ptr cert;
    CertificateChain chain;
};

// Each parameter is one way in which the file's name is already in use when the worker comes to
// write it.
class TakenAfterCheckTest : public KeptKeyTest, public ::testing::WithParamInterface<TakenBy>
{
};

TEST_P(TakenAfterCheckTest, RefusedThenWrittenInAnotherFolder)
{
    // A non-empty answer says why the name cannot be taken in this way here, and the test is
    // skipped with that text.
    const QString skip = takeName(GetParam(), first() + fileName(), elsewhere());
    if (!skip.isEmpty())
        GTEST_SKIP() << skip.toStdString();
    expectKeptAfterFirstTry();
    // Checked after the failed try and again after the successful one: neither may overwrite,
    // remove or write through what holds the name.
    expectUntouched(GetParam(), first() + fileName(), elsewhere());
    expectWrittenInSecondFolder();
    expectUntouched(GetParam(), first() + fileName(), elsewhere());
}

// The last argument names each case after its way of taking the name, so the test list shows words
// and not numbers.
INSTANTIATE_TEST_SUITE_P(Ways, TakenAfterCheckTest,
                         ::testing::Values(TakenBy::File, TakenBy::OtherUsersFile, TakenBy::LinkToFile,
                                           TakenBy::DanglingLink),
                         [](const ::testing::TestParamInfo<TakenBy>& info) { return takenName(info.param); });

TEST_F(KeptKeyTest, AFullDiskLeavesNoFileAndKeepsTheKey)
{
    {
        // Lives in a block of its own: the limit must be lifted again before the second folder
        // gets its file.
        FullDisk full(200);
        ASSERT_TRUE(full.ok);
        // The file-size limit stands for the full disk: the write fails half-way with its reason.
        expectKeptAfterFirstTry(QString::fromLocal8Bit(std::strerror(EFBIG)));
    }
    // The write had begun, so the half-written file has to be removed; a broken file would also
    // block the name for a later try.
    EXPECT_FALSE(QFileInfo::exists(first() + fileName()));
    expectWrittenInSecondFolder();
}

TEST_F(KeptKeyTest, ClearReleasesTheKeptKey)
{
    // An ordinary file under the wanted name is enough to make the first try fail and leave the
    // key in the worker.
    ASSERT_TRUE(writeBytes(first() + fileName(), "taken"));
    expectKeptAfterFirstTry();
    // Must release all that a failed store keeps. A pointer left set would let the next call write
    // with freed or stale data.
    worker->clear();
    EXPECT_EQ(worker->privateKey, nullptr);
    EXPECT_EQ(worker->endUserCertificate, nullptr);
    EXPECT_EQ(worker->caStack, nullptr);
    // Nothing left to write: the enrolment ends.
    QSignalSpy error(worker.get(), &Features::messageError);
    QSignalSpy closed(worker.get(), &Features::closeThatWindow);
    worker->setFolderPath(second());
    // With no key left this ends as an error with a close, not as another storeFailed, which would
    // offer a folder for nothing.
    worker->storeCertificatesAgain(QStringLiteral("again pw"));
    ASSERT_EQ(error.count(), 1);
    EXPECT_EQ(error.at(0).at(0).toString(), QStringLiteral("Error in OpenSSL Library"));
    EXPECT_EQ(closed.count(), 1);
    EXPECT_TRUE(QDir(second()).isEmpty());
}

// --- certification requests --------------------------------------------------

DataRequestMessage OrderItem(const char* type, const char* value, const char* encoding, bool san)
{
    DataRequestMessage item;
    item.setName(QString::fromLatin1(type));
    item.setType(QString::fromLatin1(type));
    item.setValue(QString::fromUtf8(value));
    item.setEncoding(QString::fromLatin1(encoding));
    item.setCertificate(true);
    item.setSan(san);
    return item;
}

// The order most rows sign. CN and O give the subject "/CN=Ana Silva/O=Kelmo"; the dNSName item
// goes to the extension and must not show up there. An empty encoding is accepted for CN, but not
// for an alternative name.
QList<DataRequestMessage> GoodOrder()
{
    return {OrderItem("CN", "Ana Silva", "", false), OrderItem("O", "Kelmo", "PrintableString", false),
            OrderItem("dNSName", "ana.example", "IA5String", true)};
}

using ReqPtr = std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)>;

// The extensionRequest is there exactly when the order has alternative names.
void expectExtensionRequestAsOrdered(X509_REQ* request, const QList<DataRequestMessage>& items)
{
    const bool altNames =
        std::any_of(items.begin(), items.end(), [](const DataRequestMessage& item) { return item.isSan(); });
    // The stack belongs to the caller and is freed below with its elements. A null stack counts as
    // -1 and an empty one as 0, so neither is mistaken for the single extension.
    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
    EXPECT_EQ(sk_X509_EXTENSION_num(extensions) == 1, altNames);
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}

// The request parsed back; its signature checked with `key`, its subject one line.
ReqPtr checkedRequest(const QByteArray& der, EVP_PKEY* key, QString* subject)
{
    // The parser moves this pointer past what it has read; ending exactly at the end of the data
    // shows that nothing trails the request.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    ReqPtr request(d2i_X509_REQ(nullptr, &p, der.size()), X509_REQ_free);
    // The empty pointer goes back to the caller, which has to assert on it before using the
    // request or the subject.
    if (!request)
        return request;
    EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(der.constData()) + der.size());
    // Shows that the signature was made by the private half of this key over exactly these bytes.
    EXPECT_EQ(X509_REQ_verify(request.get(), key), 1);
    EXPECT_EQ(X509_REQ_get_signature_nid(request.get()), NID_sha1WithRSAEncryption);
    // X509_NAME_oneline cuts a longer subject to fit the buffer; the short test names stay well
    // within it.
    char line[256];
    X509_NAME_oneline(X509_REQ_get_subject_name(request.get()), line, sizeof line);
    *subject = QString::fromUtf8(line);
    return request;
}

// One order and one fault, with the ending expected of getCertificateHW(). A row with neither
// error nor dialog expects a signed request.
struct RequestRow
{
    const char* name;
    QList<DataRequestMessage> items;
    const char* failCall; // a token call that fails once, null: none
    bool badPublicKey;    // the public-key handle points nowhere
    const char* error;    // messageError text, null: none
    const char* dialog;   // messageDialogQuint32 text, null: none
    // Compared only when dialog is set; it is the token's own return code, which the text leaves
    // as %1.
    quint32 code;
};

void PrintTo(const RequestRow& row, std::ostream* os)
{
    *os << row.name;
}

// Built on ImportTest, so the key handles have already been found by the time a request is signed.
class TokenRequestTest : public ImportTest, public ::testing::WithParamInterface<RequestRow>
{
};

TEST_P(TokenRequestTest, SignedOnTheTokenOrReported)
{
    const RequestRow& row = GetParam();
    worker->setSession(userSession);
    worker->setOrderID(QStringLiteral("ORDER-9"));
    worker->setListDataRequestMessage(row.items);
    // The faults are put in after SetUp(), whose key-pair step needs working handles and calls.
    if (row.badPublicKey)
        worker->hPublicKey = 0xDEAD;
    if (row.failCall != nullptr)
        fake.FailCall(row.failCall, 1, CKR_DEVICE_ERROR, 0);
    QSignalSpy sent(worker.get(), &Features::connectQuandel);
    QSignalSpy error(worker.get(), &Features::messageError);
    QSignalSpy dialog(worker.get(), &Features::messageDialogQuint32);
    QSignalSpy closed(worker.get(), &Features::closeThatWindow);
    worker->getCertificateHW();

    const bool ok = row.error == nullptr && row.dialog == nullptr;
    // A request that was sent leaves the window open for the certificate still to come; a failure
    // closes it once.
    EXPECT_EQ(closed.count(), ok ? 0 : 1);
    ASSERT_EQ(error.count(), row.error != nullptr ? 1 : 0);
    if (row.error != nullptr)
    {
        EXPECT_EQ(error.at(0).at(0).toString(), QString::fromUtf8(row.error));
    }
    ASSERT_EQ(dialog.count(), row.dialog != nullptr ? 1 : 0);
    if (row.dialog != nullptr)
    {
        EXPECT_EQ(dialog.at(0).at(0).toString(), QString::fromUtf8(row.dialog));
        EXPECT_EQ(dialog.at(0).at(1).value<quint32>(), row.code);
    }
    ASSERT_EQ(sent.count(), ok ? 1 : 0);
    if (!ok)
        return;
    EXPECT_EQ(sent.at(0).at(1).toString(), QStringLiteral("ORDER-9"));
    const CK_TOKEN_INFO info = sent.at(0).at(2).value<CK_TOKEN_INFO>();
    CK_TOKEN_INFO expected{};
    manager.getTokenInfo(slot, &expected);
    // Serial numbers in CK_TOKEN_INFO are padded with blanks and have no terminating null, so the
    // whole field is compared by length.
    EXPECT_EQ(0, std::memcmp(info.serialNumber, expected.serialNumber, sizeof info.serialNumber));
    // The token key's public half verifies what the token signed.
    PKeyPtr key = testKey();
    QString subject;
    ReqPtr request = checkedRequest(sent.at(0).at(0).toByteArray(), key.get(), &subject);
    ASSERT_TRUE(request);
    EXPECT_EQ(subject, QStringLiteral("/CN=Ana Silva/O=Kelmo"));
    EVP_PKEY* inRequest = X509_REQ_get0_pubkey(request.get());
    // The signature alone does not tell which key the request asks a certificate for; the key
    // inside must be the token's as well.
    EXPECT_EQ(EVP_PKEY_eq(inRequest, key.get()), 1);
    expectExtensionRequestAsOrdered(request.get(), row.items);
}

// The token's answer with its code: no "0x0", and nobody sent to the RA for it.
const char* const signingFailed =
    "Signing your certificate request on the token failed: the token refused the operation (0x%1).";

// "Cn" is refused although "CN" is accepted: keywords are matched with their case. In
// "modulus_unreadable" the false handle makes the token answer CKR_OBJECT_HANDLE_INVALID before
// anything is signed.
INSTANTIATE_TEST_SUITE_P(
    Rows, TokenRequestTest,
    ::testing::Values(
        RequestRow{"signed", GoodOrder(), nullptr, false, nullptr, nullptr, 0},
        RequestRow{"sign_fails", GoodOrder(), "C_Sign", false, nullptr, signingFailed, CKR_DEVICE_ERROR},
        RequestRow{"sign_init_fails", GoodOrder(), "C_SignInit", false, nullptr, signingFailed,
                   CKR_DEVICE_ERROR},
        RequestRow{"modulus_unreadable", GoodOrder(), nullptr, true, nullptr,
                   "Cannot read contents of the 'modulus' object (0x%1). Please contact your RA.",
                   CKR_OBJECT_HANDLE_INVALID},
        RequestRow{"unknown_keyword",
                   {OrderItem("Cn", "x", "", false), OrderItem("dNSName", "a", "IA5String", true)},
                   nullptr,
                   false,
                   "CertificateRequest::SetRDNSequence() : Unknown attribute in subject: \"Cn\"",
                   nullptr,
                   0},
        RequestRow{
            "no_alternative_names",
            {OrderItem("CN", "Ana Silva", "", false), OrderItem("O", "Kelmo", "PrintableString", false)},
            nullptr,
            false,
            nullptr,
            nullptr,
            0},
        RequestRow{"alternative_name_without_encoding",
                   {OrderItem("CN", "x", "", false), OrderItem("dNSName", "a", "", true)},
                   nullptr,
                   false,
                   "Unknown string type \"\"",
                   nullptr,
                   0}));

// The software counterpart of RequestRow. There are no token faults here, so one error text covers
// the failures.
struct SoftwareRequestRow
{
    const char* name;
    QList<DataRequestMessage> items;
    int keySize;
    const char* error; // messageError text, null: the request is sent
};

void PrintTo(const SoftwareRequestRow& row, std::ostream* os)
{
    *os << row.name;
}

class SoftwareRequestTest : public EnrolmentTest, public ::testing::WithParamInterface<SoftwareRequestRow>
{
};

TEST_P(SoftwareRequestTest, KeyMadeAndRequestSignedInSoftware)
{
    const SoftwareRequestRow& row = GetParam();
    start();
    TestWorker worker(&manager);
    worker.setOrderID(QStringLiteral("ORDER-S"));
    worker.setKeySize(row.keySize);
    worker.setListDataRequestMessage(row.items);
    QSignalSpy sent(&worker, &Features::SESW_UNIX_p10);
    QSignalSpy error(&worker, &Features::messageError);
    QSignalSpy closed(&worker, &Features::closeThatWindow);
    // Makes the key and signs the request in one go, so a fault in the order's items shows up
    // within the same call.
    worker.generateKeyPairSW_UNIX();

    if (row.error != nullptr)
    {
        ASSERT_EQ(error.count(), 1);
        EXPECT_EQ(error.at(0).at(0).toString(), QString::fromUtf8(row.error));
        EXPECT_EQ(closed.count(), 1);
        EXPECT_EQ(sent.count(), 0);
        // No key kept for a request that was never sent.
        EXPECT_EQ(worker.privateKey, nullptr);
        return;
    }
    EXPECT_EQ(error.count(), 0);
    EXPECT_EQ(closed.count(), 0);
    ASSERT_EQ(sent.count(), 1);
    EXPECT_EQ(sent.at(0).at(1).toString(), QStringLiteral("ORDER-S"));
    // The key must stay in the worker: the certificate for it comes later and is written into the
    // PKCS #12 file together with it.
    ASSERT_NE(worker.privateKey, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(worker.privateKey), row.keySize);
    QString subject;
    ReqPtr request = checkedRequest(sent.at(0).at(0).toByteArray(), worker.privateKey, &subject);
    ASSERT_TRUE(request);
    EXPECT_EQ(subject, QStringLiteral("/CN=Ana Silva/O=Kelmo"));
    // Null makes EVP_PKEY_get_bn_param allocate the number, which the test then has to free.
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(X509_REQ_get0_pubkey(request.get()), OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(request.get()), worker.privateKey), 1);
    expectExtensionRequestAsOrdered(request.get(), row.items);
}

// 100 bits is below the smallest RSA key OpenSSL will generate, so that row fails before a request
// exists. The country row fails on its encoding instead, and must drop the key as well.
INSTANTIATE_TEST_SUITE_P(
    Rows, SoftwareRequestTest,
    ::testing::Values(SoftwareRequestRow{"signed", GoodOrder(), 1024, nullptr},
                      SoftwareRequestRow{"no_alternative_names",
                                         {OrderItem("CN", "Ana Silva", "", false),
                                          OrderItem("O", "Kelmo", "PrintableString", false)},
                                         1024,
                                         nullptr},
                      SoftwareRequestRow{"key_size_refused", GoodOrder(), 100, "Error in OpenSSL Library"},
                      SoftwareRequestRow{
                          "country_not_printable",
                          {OrderItem("C", "NL", "UTF8", false), OrderItem("dNSName", "a", "IA5String", true)},
                          1024,
                          "Unknown string type \"UTF8\""}));
} // namespace
