// The hardware enrolment's token writes refused one at a time over the fake module:
// never a success line after a failure, the issued certificate stored or kept, the
// run's own key pair gone when nothing was issued for it, and a second run of the order
// that stores the kept certificate with the same pair.
#include "KeptCertificate.h"
#include "P12Contents.h"
#include "PendingKeyPairs.h"
#include "QCertificate.h"
#include "ResultCodes.h"
#include "WorkerFixture.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pkcs12.h>

#include <memory>

#include <gtest/gtest.h>

namespace features_enrolment_faults_test
{
namespace
{
const char* const order = "12-3456-7890";
const CK_RV refused = CKR_DEVICE_ERROR;

class FaultFixture : public WorkerFixture
{
  protected:
    void SetUp() override
    {
        WorkerFixture::SetUp();
        savedData = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("data"))));
        startToken();
        userSession = session(slot, true);
    }
    void TearDown() override
    {
        if (savedData.isNull())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", savedData);
        WorkerFixture::TearDown();
    }
    // A worker of the order; `serverKnowsKey`: the server sent the modulus of the test key.
    std::unique_ptr<TestWorker> worker(bool serverKnowsKey)
    {
        auto made = std::make_unique<TestWorker>(&manager);
        made->setSlotID(slot);
        made->setStatus(2);
        made->setOrderID(QLatin1String(order));
        made->setCN(QStringLiteral("Ana"));
        made->setKeySize(2048);
        made->setModulusByQuandel(serverKnowsKey ? testModulus().toBase64() : QByteArray());
        return made;
    }
    // The user's certificate for `key` with the test intermediate and root, and `extra` CA items.
    CertificateChain chainFor(EVP_PKEY* key, const QList<QByteArray>& extra = {})
    {
        CertificateChain chain;
        X509Ptr cert = certificateFor(key, "Ana", 801);
        chain.setCertsMY_List(derOf(cert.get()).toBase64());
        chain.setCertsCA_List(certs().inter.toBase64());
        for (const QByteArray& item : extra)
            chain.setCertsCA_List(item.toBase64());
        chain.setCertsROOT_List(certs().rootPem.toBase64());
        return chain;
    }
    int count(CK_OBJECT_CLASS objectClass) { return objectsOf(userSession, objectClass).size(); }
    int keys() { return count(CKO_PUBLIC_KEY) + count(CKO_PRIVATE_KEY); }
    // Keys whose CKA_ID is the SHA-1 of the test modulus, as the certificate's.
    int tiedKeys()
    {
        const QByteArray id = sha1Of(testModulus());
        int n = 0;
        for (CK_OBJECT_CLASS keyClass : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY})
            for (CK_OBJECT_HANDLE key : objectsOf(userSession, keyClass))
                n += attribute(userSession, key, CKA_ID) == id ? 1 : 0;
        return n;
    }
    QString keptPath() const { return KeptCertificate::pathFor(QLatin1String(order)); }
    // Keys on the token without an ID.
    int keysWithoutId()
    {
        int n = 0;
        for (CK_OBJECT_CLASS keyClass : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY})
            for (CK_OBJECT_HANDLE key : objectsOf(userSession, keyClass))
                n += attribute(userSession, key, CKA_ID).isEmpty() ? 1 : 0;
        return n;
    }

    QByteArray savedData;
    CK_SESSION_HANDLE userSession = 0;
};

// What one run showed: its status lines and its boxes (error texts and coded texts).
struct Seen
{
    explicit Seen(Features* worker)
        : status(worker, &Features::updateMainStatus), error(worker, &Features::messageError),
          coded(worker, &Features::messageDialogQuint32), closed(worker, &Features::closeThatWindow),
          password(worker, &Features::requestPassword)
    {
    }
    QStringList statuses() const
    {
        QStringList texts;
        for (const QList<QVariant>& s : status)
            texts << s.at(0).toString();
        return texts;
    }
    QStringList boxes() const
    {
        QStringList texts;
        for (const QList<QVariant>& e : error)
            texts << e.at(0).toString();
        for (const QList<QVariant>& c : coded)
            texts << c.at(0).toString().arg(QString::number(c.at(1).value<quint32>(), 16));
        return texts;
    }
    QSignalSpy status, error, coded, closed, password;
};

const char* const imported = "Your certificate was imported successfully";
const char* const chainImported = "Your certificate chain was imported successfully";

// The writes of storing the result, in order, each refused in its own row.
struct WriteRow
{
    const char* name;
    unsigned write;  // 1-2: public and private key attributes, 3: user certificate, 4: issuing CA, 5: root
    CK_RV rv;        // what the refused write answers
    const char* box; // the start of the one box
    const char* missing; // a CA named as missing, when the user certificate is on the token
};

void PrintTo(const WriteRow& row, std::ostream* os)
{
    *os << row.name;
}

class RefusedWriteTest : public FaultFixture, public ::testing::WithParamInterface<WriteRow>
{
};

TEST_P(RefusedWriteTest, OneErrorNoSuccessLineAndWhatIsMissingKeptForTheNextRun)
{
    const WriteRow& row = GetParam();
    const bool userStored = *row.missing != '\0';
    fake.AddKeyPair(slot, "", 0, "Pair");
    PKeyPtr key = testKey();
    const CertificateChain chain = chainFor(key.get());
    {
        auto run = worker(true);
        run->keyPairInToken(false);
        Seen seen(run.get());
        fake.RefuseWrite(row.write, row.rv);
        run->importEndUserCertificateHW(chain);

        const QStringList boxes = seen.boxes();
        ASSERT_EQ(boxes.size(), 1) << boxes.join('\n').toStdString();
        EXPECT_TRUE(boxes[0].startsWith(QString::fromUtf8(row.box))) << boxes[0].toStdString();
        EXPECT_TRUE(seen.statuses().isEmpty()) << seen.statuses().join('|').toStdString();
        EXPECT_EQ(seen.closed.count(), 1);
        EXPECT_TRUE(QFile::exists(keptPath()));
        EXPECT_TRUE(boxes[0].contains(keptPath())) << boxes[0].toStdString();
        EXPECT_EQ(QFileInfo(keptPath()).permissions(),
                  QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        if (userStored)
        {
            EXPECT_TRUE(boxes[0].contains(QLatin1String(row.missing))) << boxes[0].toStdString();
            // The user's certificate and the CA that was stored.
            EXPECT_EQ(count(CKO_CERTIFICATE), 2);
            EXPECT_EQ(tiedKeys(), 2);
        }
        else
        {
            // Nothing this run wrote stays: no certificate whose keys cannot be found.
            EXPECT_EQ(count(CKO_CERTIFICATE), 0);
        }
    }
    // The pair was there before the run: it stays, whatever happened.
    EXPECT_EQ(keys(), 2);

    // The next run of the order stores what is missing with the same pair, without the server
    // and without a new pair.
    fake.mark();
    auto again = worker(false);
    Seen seen(again.get());
    again->keyPairInToken(false);
    EXPECT_TRUE(seen.boxes().isEmpty()) << seen.boxes().join('\n').toStdString();
    EXPECT_EQ(seen.password.count(), 0);
    EXPECT_EQ(seen.statuses().join('|').toStdString(),
              std::string(userStored ? "Your certificate is on token" : imported) + "|" + chainImported);
    EXPECT_FALSE(QFile::exists(keptPath()));
    EXPECT_EQ(count(CKO_CERTIFICATE), 3);
    EXPECT_EQ(calls("C_CreateObject"), userStored ? 1 : 3);
    EXPECT_EQ(tiedKeys(), 2);
    EXPECT_EQ(calls("C_GenerateKeyPair"), 0);
    EXPECT_EQ(keys(), 2);
}

const char* const tying =
    "Tying your key pair to the certificate failed: the token refused the operation (0x30).";
const char* const incomplete =
    "Your certificate is on the token and can be used, but its certificate chain is not complete.";

INSTANTIATE_TEST_SUITE_P(
    Writes, RefusedWriteTest,
    ::testing::Values(
        WriteRow{"public_key_attributes", 1, refused, tying, ""},
        WriteRow{"private_key_attributes", 2, refused, tying, ""},
        WriteRow{"user_certificate", 3, refused,
                 "Storing your certificate on the token failed: the token refused the operation (0x30).", ""},
        WriteRow{"issuing_ca", 4, refused,
                 "Your certificate is on the token and can be used, but its certificate chain "
                 "is not complete.\nThese CA certificates could not be stored on the token: "
                 "\"Intermediate\" (0x30).\nThey were kept with your certificate in",
                 "\"Intermediate\" (0x30)"},
        WriteRow{"root_ca", 5, refused, incomplete, "\"Root\" (0x30)"},
        WriteRow{"issuing_ca_token_removed", 4, CKR_DEVICE_REMOVED,
                 "Your certificate is on the token and can be used, but its certificate chain "
                 "is not complete.\nThe token was removed before these CA certificates were "
                 "stored on it: \"Intermediate\" (0x32).\nThey were kept with your "
                 "certificate in",
                 "Insert the token again and start the enrolment of this order again"}),
    [](const ::testing::TestParamInfo<WriteRow>& info) { return std::string(info.param.name); });

// A pair the run made goes when the run ends with no certificate issued for it, or with a
// certificate for another key; a pair whose certificate is kept stays for the next run.
struct PairRow
{
    const char* name;
    int ending; // 0: no certificate came, 1: a certificate for another key, 2: kept
    const char* box;
    int keysLeft;
};

void PrintTo(const PairRow& row, std::ostream* os)
{
    *os << row.name;
}

class RunPairTest : public FaultFixture, public ::testing::WithParamInterface<PairRow>
{
};

TEST_P(RunPairTest, GoesUnlessItsCertificateIsSettled)
{
    const PairRow& row = GetParam();
    {
        auto run = worker(false);
        run->keyPairInToken(false);
        ASSERT_EQ(keys(), 2);
        Seen seen(run.get());
        if (row.ending == 1)
        {
            PKeyPtr other(EVP_RSA_gen(1024));
            run->importEndUserCertificateHW(chainFor(other.get()));
        }
        else if (row.ending == 2)
        {
            // The keys take their certificate's ID (writes 1 and 2); storing the certificate is refused.
            PKeyPtr key = testKey();
            fake.RefuseWrite(3, refused);
            run->importEndUserCertificateHW(chainFor(key.get()));
        }
        if (row.box != nullptr)
        {
            const QStringList boxes = seen.boxes();
            ASSERT_EQ(boxes.size(), 1) << boxes.join('\n').toStdString();
            EXPECT_TRUE(boxes[0].startsWith(QString::fromUtf8(row.box))) << boxes[0].toStdString();
        }
        EXPECT_TRUE(seen.statuses().isEmpty());
    }
    EXPECT_EQ(keys(), row.keysLeft);
    EXPECT_EQ(count(CKO_CERTIFICATE), 0);
    // A pair kept for the next run carries its certificate's ID already.
    EXPECT_EQ(tiedKeys(), row.keysLeft);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, RunPairTest,
    ::testing::Values(PairRow{"nothing_issued", 0, nullptr, 0},
                      PairRow{"certificate_for_another_key", 1,
                              "The certificate the server sent is not for this key pair (0x80001014).", 0},
                      PairRow{"certificate_kept", 2, "Storing your certificate on the token failed", 2}),
    [](const ::testing::TestParamInfo<PairRow>& info) { return std::string(info.param.name); });

// A generation cut short, or a run that ends with its pair's ID half written: whatever the
// token keeps carries an ID, and the order's next run removes what is of no use and ends
// enrolled with one pair.
struct CutRow
{
    const char* name;
    int cut;         // 1: the card keeps the public key, 2: the pair, 3: the write refused, 4: tying refused
    const char* box; // the start of the one box of the first run
    int keysLeft;    // after the first run
    bool pendingAfter; // the first run's pair is still recorded as pending
};

void PrintTo(const CutRow& row, std::ostream* os)
{
    *os << row.name;
}

class CutGenerationTest : public FaultFixture, public ::testing::WithParamInterface<CutRow>
{
};

TEST_P(CutGenerationTest, LeavesNoKeyWithoutIdAndTheNextRunEndsWithOnePair)
{
    const CutRow& row = GetParam();
    PKeyPtr key = testKey();
    {
        auto run = worker(false);
        Seen seen(run.get());
        if (row.cut <= 2)
            fake.FailCall("C_GenerateKeyPair", 1, CKR_DEVICE_REMOVED, row.cut);
        else if (row.cut == 3)
            fake.RefuseWrite(1, refused);
        run->keyPairInToken(false);
        if (row.cut == 4)
        {
            fake.RefuseWrite(2, refused);
            run->importEndUserCertificateHW(chainFor(key.get()));
        }
        const QStringList boxes = seen.boxes();
        ASSERT_EQ(boxes.size(), 1) << boxes.join('\n').toStdString();
        EXPECT_TRUE(boxes[0].startsWith(QString::fromUtf8(row.box))) << boxes[0].toStdString();
    }
    EXPECT_EQ(keys(), row.keysLeft);
    EXPECT_EQ(keysWithoutId(), 0);
    CK_TOKEN_INFO info{};
    manager.getTokenInfo(slot, &info);
    const QByteArray serial =
        QByteArray(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber).trimmed();
    EXPECT_EQ(PendingKeyPairs::of(serial).size(), row.pendingAfter ? 1 : 0);

    auto again = worker(false);
    Seen seen(again.get());
    again->keyPairInToken(false);
    if (row.cut != 4)
        again->importEndUserCertificateHW(chainFor(key.get()));
    EXPECT_TRUE(seen.boxes().isEmpty()) << seen.boxes().join('\n').toStdString();
    EXPECT_TRUE(seen.statuses().contains(QLatin1String(chainImported)));
    EXPECT_EQ(keys(), 2);
    EXPECT_EQ(tiedKeys(), 2);
    EXPECT_EQ(count(CKO_CERTIFICATE), 3);
    EXPECT_TRUE(PendingKeyPairs::of(serial).isEmpty());
    EXPECT_FALSE(QFile::exists(keptPath()));
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, CutGenerationTest,
    ::testing::Values(
        CutRow{"public_key_kept", 1, "The token was removed while the key pair was generated (0x32).", 1,
               true},
        CutRow{"pair_kept", 2, "The token was removed while the key pair was generated (0x32).", 2, true},
        CutRow{"write_refused", 3,
               "The key pair has not been generated: the token refused the operation (0x30).", 0, true},
        CutRow{"tying_refused", 4,
               "Tying your key pair to the certificate failed: the token refused the operation (0x30).", 2,
               true}),
    [](const ::testing::TestParamInfo<CutRow>& info) { return std::string(info.param.name); });

// The token's own PIN time-out ended the login before the run did: the run's private key cannot be
// removed then. The user is told, and the next run, logged in, removes it.
TEST_F(FaultFixture, AKeyALapsedLoginKeepsIsSaidAndTheNextRunRemovesIt)
{
    CK_TOKEN_INFO info{};
    manager.getTokenInfo(slot, &info);
    const QByteArray serial =
        QByteArray(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber).trimmed();
    QStringList statuses;
    {
        auto run = worker(false);
        run->keyPairInToken(false);
        ASSERT_EQ(keys(), 2);
        ASSERT_EQ(PendingKeyPairs::of(serial).size(), 1);
        QObject::connect(run.get(), &Features::updateMainStatus,
                         [&](const QString& text) { statuses << text; });
        ASSERT_EQ(manager.logout(userSession), 0u);
    }
    EXPECT_EQ(statuses.join('|').toStdString(),
              "The key pair this enrolment made could not be removed from the token: your login to the token "
              "ended. The next enrolment on this token removes it.");
    ASSERT_EQ(manager.login(userSession, CKU_USER, QStringLiteral("1234")), 0u);
    EXPECT_EQ(count(CKO_PRIVATE_KEY), 1);
    const QByteArray leftId = PendingKeyPairs::of(serial).value(0).id;
    ASSERT_FALSE(leftId.isEmpty());

    auto again = worker(false);
    again->keyPairInToken(false);
    // The left key went; the new run's pair is the only one.
    EXPECT_EQ(keys(), 2);
    for (CK_OBJECT_CLASS keyClass : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY})
        for (CK_OBJECT_HANDLE key : objectsOf(userSession, keyClass))
            EXPECT_NE(attribute(userSession, key, CKA_ID), leftId);
}

// The token ends the login under one step of the road (another program changed the PIN, say): the
// worker shows nothing and asks its owner for a new login; once the user has logged in, the step
// runs again and the road goes on to its end.
struct LoginRow
{
    const char* name;
    const char* call; // the call answered CKR_USER_NOT_LOGGED_IN; null: the write `write`
    unsigned write;   // 1: the public key's ID, 3: the user certificate, 4: the issuing CA
};

void PrintTo(const LoginRow& row, std::ostream* os)
{
    *os << row.name;
}

class LoginEndedTest : public FaultFixture, public ::testing::WithParamInterface<LoginRow>
{
  protected:
    void endLoginAt(const LoginRow& row)
    {
        if (row.call != nullptr)
            fake.FailCall(row.call, 1, CKR_USER_NOT_LOGGED_IN, 0);
        else
            fake.RefuseWrite(row.write, CKR_USER_NOT_LOGGED_IN);
    }
};

TEST_P(LoginEndedTest, TheStepRunsAgainAfterTheNewLogin)
{
    const LoginRow& row = GetParam();
    const bool generated = QLatin1String(row.name) == QLatin1String("key_generation");
    if (!generated)
        fake.AddKeyPair(slot, "", 0, "Pair");
    PKeyPtr key = testKey();
    const CertificateChain chain = chainFor(key.get());
    auto run = worker(!generated);
    Seen seen(run.get());
    QSignalSpy ended(run.get(), &Features::loginEnded);
    QSignalSpy modulusSent(run.get(), &Features::sendModulusToQuandel);
    QSignalSpy requestSent(run.get(), &Features::connectQuandel);
    const auto road = [&]
    {
        if (generated)
            run->keyPairInToken(false);
        else if (row.call != nullptr)
            run->getCertificateHW();
        else
            run->importEndUserCertificateHW(chain);
    };
    if (!generated)
        run->keyPairInToken(false);
    endLoginAt(row);
    road();
    EXPECT_EQ(ended.count(), 1);
    EXPECT_TRUE(seen.boxes().isEmpty()) << seen.boxes().join('\n').toStdString();
    EXPECT_EQ(seen.closed.count(), 0);

    run->resumeAfterLogin();
    EXPECT_EQ(ended.count(), 1);
    EXPECT_TRUE(seen.boxes().isEmpty()) << seen.boxes().join('\n').toStdString();
    if (generated)
        EXPECT_EQ(modulusSent.count(), 1);
    else if (row.call != nullptr)
        EXPECT_EQ(requestSent.count(), 1);
    else
    {
        EXPECT_EQ(seen.statuses().join('|').toStdString(), std::string(imported) + "|" + chainImported);
        EXPECT_EQ(count(CKO_CERTIFICATE), 3);
        EXPECT_EQ(tiedKeys(), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LoginEndedTest,
    ::testing::Values(LoginRow{"key_generation", "C_GenerateKeyPair", 0},
                      LoginRow{"request_signature", "C_SignInit", 0}, LoginRow{"key_tying", nullptr, 1},
                      LoginRow{"certificate_storing", nullptr, 3}, LoginRow{"ca_storing", nullptr, 4}),
    [](const ::testing::TestParamInfo<LoginRow>& info) { return std::string(info.param.name); });

// The user does not log in again: the step stops with one box that says the login ended, with the
// token's own code where one is shown, and sends nobody to the RA; an issued certificate is kept.
struct StopRow
{
    const char* name;
    bool write;      // the user certificate's write, else the request's signature
    const char* box; // the start of the one box
};

void PrintTo(const StopRow& row, std::ostream* os)
{
    *os << row.name;
}

class LoginNotGivenTest : public FaultFixture, public ::testing::WithParamInterface<StopRow>
{
};

TEST_P(LoginNotGivenTest, TheStepStopsSayingTheLoginEnded)
{
    const StopRow& row = GetParam();
    fake.AddKeyPair(slot, "", 0, "Pair");
    PKeyPtr key = testKey();
    auto run = worker(true);
    run->keyPairInToken(false);
    Seen seen(run.get());
    QSignalSpy ended(run.get(), &Features::loginEnded);
    if (row.write)
    {
        fake.RefuseWrite(3, CKR_USER_NOT_LOGGED_IN);
        run->importEndUserCertificateHW(chainFor(key.get()));
    }
    else
    {
        fake.FailCall("C_Sign", 1, CKR_USER_NOT_LOGGED_IN, 0);
        run->getCertificateHW();
    }
    ASSERT_EQ(ended.count(), 1);
    run->abandonAfterLogin();
    const QStringList boxes = seen.boxes();
    ASSERT_EQ(boxes.size(), 1) << boxes.join('\n').toStdString();
    EXPECT_TRUE(boxes[0].startsWith(QString::fromUtf8(row.box))) << boxes[0].toStdString();
    EXPECT_FALSE(boxes[0].contains(QLatin1String("your RA"))) << boxes[0].toStdString();
    EXPECT_EQ(seen.closed.count(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, LoginNotGivenTest,
    ::testing::Values(StopRow{"request_signature", false,
                              "Your login to the token ended (for example, the PIN was changed in another "
                              "program), and the enrolment stopped there."},
                      StopRow{"certificate_storing", true,
                              "Storing your certificate on the token failed: your login to the token ended "
                              "(0x101). The certificate the server issued for you was kept in"}),
    [](const ::testing::TestParamInfo<StopRow>& info) { return std::string(info.param.name); });

// How the server sends its CA certificates does not matter: DER or PEM, in any order, each as
// often as it likes, with an element that is no certificate. The one chain both roads store is
// what issues the user's certificate up to a root; only a chain that does not reach a root is
// said to be incomplete, naming what was left out.
enum class CaForm
{
    Der,
    Pem,
    Junk,
    RootFirst,
    Repeated,
    Extras,
    Foreign,
    NoRoot,
    VersionOneRoot,
    TwoInOneElement,
};

struct CaFormRow
{
    const char* name;
    CaForm form;
    int chainLength;   // the CA certificates stored with the user's
    const char* lines; // after the first line of the box; null: no box
};

void PrintTo(const CaFormRow& row, std::ostream* os)
{
    *os << row.name;
}

class CaFormTest : public FaultFixture, public ::testing::WithParamInterface<CaFormRow>
{
  protected:
    static X509Ptr versionOneRoot(const char* commonName, EVP_PKEY* key)
    {
        X509Ptr cert(X509_new());
        X509_set_version(cert.get(), 0);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
        NamePtr name = makeName({{"CN", commonName}, {"O", "Dunvale Test"}});
        X509_set_subject_name(cert.get(), name.get());
        X509_set_issuer_name(cert.get(), name.get());
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
        X509_set_pubkey(cert.get(), key);
        X509_sign(cert.get(), key, EVP_sha256());
        return cert;
    }
    static QByteArray pem(const QByteArray& der)
    {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
        X509Ptr certificate(d2i_X509(nullptr, &p, der.size()));
        return pemOf(certificate.get());
    }
    // The user's certificate for `key` with the CA items of the row's form, all in the CA list
    // but the last, which goes in the root list as the server sends it.
    CertificateChain chainFor(EVP_PKEY* key, const char* commonName)
    {
        QList<QByteArray> items;
        switch (GetParam().form)
        {
        case CaForm::Der:
            items = {certs().inter, certs().root};
            break;
        case CaForm::Pem:
            items = {pem(certs().inter), certs().rootPem};
            break;
        case CaForm::Junk:
            items = {certs().inter, QByteArray("no certificate"), certs().root};
            break;
        case CaForm::RootFirst:
            items = {certs().root, certs().inter};
            break;
        case CaForm::Repeated:
            for (int i = 0; i < 20; ++i)
                items << certs().inter << certs().rootPem;
            break;
        case CaForm::Extras:
            items = {certs().crossA, certs().leaf, certs().root, certs().inter};
            break;
        case CaForm::Foreign:
            items = {certs().crossA, certs().crossB};
            break;
        case CaForm::NoRoot:
            items = {certs().inter};
            break;
        case CaForm::VersionOneRoot:
        {
            // The test intermediate's name and key, issued by a version-1 root: no extensions,
            // as old roots are, and valid for `openssl verify`.
            X509Ptr root = versionOneRoot("Old Root", certs().rootKey.get());
            const unsigned char* p = reinterpret_cast<const unsigned char*>(certs().inter.constData());
            X509Ptr inter(d2i_X509(nullptr, &p, certs().inter.size()));
            X509_set_issuer_name(inter.get(), X509_get_subject_name(root.get()));
            X509_sign(inter.get(), certs().rootKey.get(), EVP_sha256());
            items = {derOf(inter.get()), derOf(root.get())};
            break;
        }
        case CaForm::TwoInOneElement:
            items = {pem(certs().inter) + certs().rootPem};
            break;
        }
        CertificateChain chain;
        X509Ptr cert = certificateFor(key, commonName, 811);
        chain.setCertsMY_List(derOf(cert.get()).toBase64());
        for (int i = 0; i + 1 < items.size(); ++i)
            chain.setCertsCA_List(items[i].toBase64());
        chain.setCertsROOT_List(items.last().toBase64());
        return chain;
    }
};

TEST_P(CaFormTest, TheTokenRoadStoresTheChainAndSaysOnlyWhatIsMissing)
{
    const CaFormRow& row = GetParam();
    fake.AddKeyPair(slot, "", 0, "Pair");
    PKeyPtr key = testKey();
    auto run = worker(true);
    run->keyPairInToken(false);
    Seen seen(run.get());
    run->importEndUserCertificateHW(chainFor(key.get(), "Ana"));
    EXPECT_EQ(seen.closed.count(), 1);
    EXPECT_EQ(count(CKO_CERTIFICATE), 1 + row.chainLength);
    EXPECT_EQ(tiedKeys(), 2);
    if (row.lines == nullptr)
    {
        EXPECT_TRUE(seen.boxes().isEmpty()) << seen.boxes().join('\n').toStdString();
        EXPECT_EQ(seen.statuses().join('|').toStdString(), std::string(imported) + "|" + chainImported);
        return;
    }
    EXPECT_EQ(seen.boxes().join('\n').toStdString(), std::string(incomplete) + "\n" + row.lines);
    EXPECT_TRUE(seen.statuses().isEmpty()) << seen.statuses().join('|').toStdString();
}

TEST_P(CaFormTest, TheSoftwareRoadWritesTheKeyWithTheChainAndSaysOnlyWhatIsMissing)
{
    const CaFormRow& row = GetParam();
    TestWorker run(&manager);
    PKeyPtr key(EVP_RSA_gen(1024));
    const CertificateChain chain = chainFor(key.get(), "Ana");
    run.privateKey = key.release();
    run.setCN(QStringLiteral("Ana"));
    run.setFolderPath(dir.path() + QLatin1Char('/'));
    Seen seen(&run);
    run.getCertificateSW_UNIX(chain, QStringLiteral("pass word"));
    const QString file = dir.filePath(QStringLiteral("Ana.p12"));
    const P12Contents contents = readP12(file, "pass word");
    ASSERT_TRUE(contents.opened);
    EXPECT_TRUE(contents.keyMatches);
    EXPECT_EQ(contents.certificateDer, QByteArray::fromBase64(chain.getCertsMY_List().first()));
    EXPECT_EQ(contents.caCount, row.chainLength);
    EXPECT_EQ(seen.closed.count(), 1);
    EXPECT_EQ(seen.statuses().size(), 1);
    EXPECT_EQ(run.privateKey, nullptr);
    if (row.lines == nullptr)
    {
        EXPECT_TRUE(seen.boxes().isEmpty()) << seen.boxes().join('\n').toStdString();
        return;
    }
    EXPECT_EQ(seen.boxes().join('\n'),
              QStringLiteral("Your digital ID was written to \"%1\", but its certificate chain is not "
                             "complete.\n")
                      .arg(file) +
                  QString::fromUtf8(row.lines));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CaFormTest,
    ::testing::Values(
        CaFormRow{"der", CaForm::Der, 2, nullptr}, CaFormRow{"pem", CaForm::Pem, 2, nullptr},
        CaFormRow{"junk_beside_the_chain", CaForm::Junk, 2, nullptr},
        CaFormRow{"root_first", CaForm::RootFirst, 2, nullptr},
        CaFormRow{"each_twenty_times", CaForm::Repeated, 2, nullptr},
        CaFormRow{"a_foreign_ca_and_a_leaf_beside_the_chain", CaForm::Extras, 2, nullptr},
        CaFormRow{"another_cas_chain", CaForm::Foreign, 0,
                  "The server sent no certificate that issues \"Ana\".\nThese certificates from the "
                  "server do not issue your certificate and were left out: \"Cross A\"; \"Cross B\"."},
        CaFormRow{"a_version_one_root", CaForm::VersionOneRoot, 2, nullptr},
        CaFormRow{"two_pem_certificates_in_one_element", CaForm::TwoInOneElement, 2, nullptr},
        CaFormRow{"no_root", CaForm::NoRoot, 1,
                  "The server sent no certificate that issues \"Intermediate\"."}),
    [](const ::testing::TestParamInfo<CaFormRow>& info) { return std::string(info.param.name); });

// The software road: a certificate for another key is named as such, in one box, and the key
// is not thrown away: it is written with what the server sent, neither tied to the other.
TEST_F(FaultFixture, ASoftwareKeysCertificateForAnotherKeyIsNamedAndTheKeyWritten)
{
    TestWorker run(&manager);
    PKeyPtr key(EVP_RSA_gen(1024));
    PKeyPtr other(EVP_RSA_gen(1024));
    X509Ptr cert = certificateFor(other.get(), "Ana", 802);
    const QByteArray publicKey = derBy([&](unsigned char** out) { return i2d_PUBKEY(key.get(), out); });
    run.privateKey = key.release();
    run.setCN(QStringLiteral("Ana"));
    run.setFolderPath(dir.path() + QLatin1Char('/'));
    CertificateChain chain;
    chain.setCertsMY_List(derOf(cert.get()).toBase64());
    chain.setCertsCA_List(certs().inter.toBase64());
    chain.setCertsROOT_List(certs().rootPem.toBase64());
    Seen seen(&run);
    QSignalSpy failed(&run, &Features::storeFailed);
    run.getCertificateSW_UNIX(chain, QStringLiteral("pass word"));
    const QString file = dir.filePath(QStringLiteral("Ana.p12"));
    EXPECT_EQ(
        seen.boxes().join('\n'),
        QStringLiteral("The certificate the server sent is not for your key. Your key and the certificates "
                       "the server sent were written to \"%1\", so that nothing is lost, but they do "
                       "not make a digital ID that can be used. Please contact your RA.")
            .arg(file));
    EXPECT_EQ(failed.count(), 0);
    EXPECT_EQ(seen.closed.count(), 1);
    EXPECT_TRUE(seen.statuses().isEmpty());
    EXPECT_EQ(run.privateKey, nullptr);
    // The key and the three certificates, none of them the key's.
    const QByteArray der = fileBytes(file);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, der.size());
    ASSERT_NE(p12, nullptr);
    EVP_PKEY* readKey = nullptr;
    X509* tied = nullptr;
    STACK_OF(X509)* others = nullptr;
    EXPECT_EQ(PKCS12_parse(p12, "pass word", &readKey, &tied, &others), 1);
    ASSERT_NE(readKey, nullptr);
    EXPECT_EQ(derBy([&](unsigned char** out) { return i2d_PUBKEY(readKey, out); }), publicKey);
    EXPECT_EQ(tied, nullptr);
    EXPECT_EQ(sk_X509_num(others), 3);
    EVP_PKEY_free(readKey);
    X509_free(tied);
    sk_X509_pop_free(others, X509_free);
    PKCS12_free(p12);
}

// The token left between the password dialog and the request: the run says so with the
// token's own code.
TEST_F(FaultFixture, ATokenGoneBeforeTheRequestIsNamedWithItsCode)
{
    fake.AddKeyPair(slot, "", 0, "Pair");
    auto run = worker(true);
    run->keyPairInToken(false);
    Seen seen(run.get());
    fake.PullToken(slot);
    run->getCertificateHW();
    const QStringList boxes = seen.boxes();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0].toStdString(),
              "The token was removed during the enrolment (0xb3). Start the enrolment "
              "again with the token in its reader.");
    EXPECT_EQ(seen.closed.count(), 1);
}
} // namespace
} // namespace features_enrolment_faults_test
