// The renewal button's roads over the fake module and the enrolment test server: the
// dialogs shown, the requests the server recorded, the token's new certificate, the
// PKCS#12 file, the end of the run, and what never reaches the log.
#include "DrivenRun.h"
#include "EnrolServerFixture.h"
#include "EnrolmentRun.h"
#include "KeptCertificate.h"
#include "Log.h"
#include "MainWindowFixture.h"
#include "NetworkManager.h"
#include "OpensslTool.h"
#include "QMessageDialog.h"
#include "QWaitDialog.h"
#include "QCertificate.h"
#include "QPKCSManager.h"
#include "Renewal.h"
#include "SoapRequestBuilder.h"
#include "dunvale_vendor.h"

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

namespace
{
// The one slot of the fake module. addToken fills it, addDigitalID puts the old certificate and
// keys there, and the helpers that read the token back open their sessions on it.
const CK_SLOT_ID slot = 0x1;
// The CKA_ID that addDigitalID gives both the old certificate and its key pair. Tests look for it
// afterwards to tell the old certificate from a renewed one, which must carry a different iD.
const std::string keyId = "\x07";
// The password the orders start with. Once DefinePasswordAndEmail has gone through, the order
// takes newPassphrase instead, so a second run on the same order has to type that one.
const QString demo = QStringLiteral("demo123");
const QString newPassphrase = QStringLiteral("Renew42x");
// What a failure box adds once the renewal's passphrase has replaced the order's password.
const char* const passphraseNote =
    "This renewal has replaced the order's password with the passphrase you defined: type that passphrase "
    "as the password when you start the renewal again.";

// A term as a mail program breaks Base64: signed with its line breaks.
const QByteArray term = QByteArray("<term1 title=\"Term\">Renovo o meu certificado.</term1><term2 "
                                   "title=\"Date\">2025-06-01</term2>")
                            .toBase64()
                            .replace(48, 0, "\n");

// Builds the step that answers a run's first dialog. The default password fits an order no run has
// changed yet; pass newPassphrase for one whose password an earlier run has replaced.
QString requestStep(const QString& orderID, const QString& password = demo)
{
    return QStringLiteral("SelfEnrollment: type reqId=%1; type password=%2; press okButton")
        .arg(orderID, password);
}

const QString tokenStep = QStringLiteral("QSelectTokenDialog: press okButton");
// Needed only where the window has not logged in to the token yet. A run that finds the login
// still standing gets no PIN dialog, and this step would then stay unanswered and fail renew.
const QString loginStep = QStringLiteral("QLoginDialog: type PINEdit=1234; press okButton");
// The entry is picked by the name addDigitalID gives the certificate, so that name and this step
// must change together.
const QString digitalIDStep =
    QStringLiteral("QSelectDigitalIDDialog: pick digitalIDsComboBox=Ana Souza:7; press okButton");
// One argument fills both places of %1, so the passphrase and its confirmation agree.
const QString passphraseStep =
    QStringLiteral("QDefinePassphrase: type newPassword=%1; type confirmPassword=%1; press okButton")
        .arg(newPassphrase);
const QString signStep = QStringLiteral("ShowPersonalDataDialog: press okButton");

// Drives the window's renewal button from the first dialog to the end of the run. SetUp puts a
// token in the fake module and starts a server with a fixed set of orders; a test adds the old
// digital ID if its road needs one, opens the window, then passes renew the dialog answers in the
// order the dialogs come. Afterwards it compares the boxes shown, the requests the server recorded
// and what the token holds. Requests are counted from the server's start, so a test notes
// requestCount() just before its run.
class RenewalRoadTest : public MainWindowFixture
{
  protected:
    // The shown boxes are kept in a static list of QMessageDialog, so it is emptied here: a box
    // left by an earlier test would be counted in this one.
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        ASSERT_TRUE(dir.isValid());
        QMessageDialog::clearShownBoxes();
        addToken();
        startServer();
    }
    // Logging stops before the fixture goes, because the log file lies in the temporary folder
    // that is removed with it. Type and level are put back since they are not part of the fixture
    // and would carry over into the next test.
    void TearDown() override
    {
        stopLogging();
        setLogType(LOG_TYPE_OFF);
        setLogLevel(LOG_INFO);
        MainWindowFixture::TearDown();
    }

    void addToken()
    {
        fake.AddSlot(slot, CKF_TOKEN_PRESENT, "Reader", "Renewal Token");
        CK_TOKEN_INFO info{};
        // PKCS#11 text fields are padded with blanks and have no terminating zero, so the whole
        // structure is filled with blanks and the texts are copied over them by exact length, 13
        // bytes for "Renewal Token". The fill also leaves blanks in the numeric fields, which is
        // why each of them is assigned below, the zero ones included.
        std::memset(&info, ' ', sizeof info);
        std::memcpy(info.label, "Renewal Token", 13);
        std::memcpy(info.manufacturerID, "Dunvale", 7);
        std::memcpy(info.model, "FakeCard", 8);
        // Serial, model and manufacturer come back in the ImportPKCS10 request, where the tests
        // expect them without the padding.
        std::memcpy(info.serialNumber, "0042", 4);
        info.flags = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_RNG;
        info.ulMinPinLen = 4;
        info.ulMaxPinLen = 8;
        // In PKCS#11 a maximum session count of zero means there is no effective limit, so the
        // token itself never refuses a session by these numbers.
        info.ulMaxSessionCount = info.ulSessionCount = info.ulMaxRwSessionCount = info.ulRwSessionCount = 0;
        info.ulTotalPublicMemory = info.ulFreePublicMemory = info.ulTotalPrivateMemory = 0;
        info.ulFreePrivateMemory = 0;
        info.hardwareVersion = info.firmwareVersion = CK_VERSION{1, 0};
        fake.SetTokenInfo(slot, &info);
        CK_ULONG tries = 3;
        CK_ATTRIBUTE attribute{CKA_TRIES_REMAINING, &tries, sizeof tries};
        fake.AddCredential(slot, CKAID_USER_PIN, &attribute, 1);
        // types and flags are parallel: entry i of one belongs to entry i of the other, and the
        // count given to SetMechanisms must grow with them. The key pair mechanism comes first and
        // is paired with CKF_GENERATE_KEY_PAIR.
        const CK_MECHANISM_TYPE types[] = {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS,
                                           CKM_SHA256_RSA_PKCS, CKM_SHA_1};
        const CK_FLAGS flags[] = {CKF_GENERATE_KEY_PAIR, CKF_SIGN, CKF_SIGN, CKF_SIGN, CKF_DIGEST};
        fake.SetMechanisms(slot, types, flags, 5);
    }

    // The server with this test's orders; the prefix 20 points at it.
    void startServer()
    {
        // One order to a line, its fields split by tabs. The term holds a real line break, which
        // would end the line early, so it is written here as a backslash and an n. The orders lead
        // down different roads: 0001 renews on the token without an e-mail dialog or a question,
        // 0002 asks both, 0003 renews from a PKCS#12 file, 0005 belongs to another holder than the
        // token's certificate, and 0009 serves addDigitalID.
        ASSERT_TRUE(server.serve({}, "20-0000-0001\tAna Souza:7\tHW_KEYSTORE\t2\t1\t2048\t\t" +
                                         QByteArray(term).replace("\n", "\\n") +
                                         "\n"
                                         "20-0000-0002\tAna Souza:7\tHW_KEYSTORE\t2\t2\n"
                                         "20-0000-0003\tBruno Lima\tSW_KEYSTORE\t2\t2\n"
                                         "20-0000-0004\tBruno Lima\tSW_KEYSTORE\t2\t1\n"
                                         "20-0000-0005\tDavi Rocha\tHW_KEYSTORE\t2\t1\n"
                                         "20-0000-0009\tAna Souza:7\tHW_KEYSTORE\t2\t0\n"));
        server.pointAt({"PREFIXES_TEVRA/20_CERT"});
    }

    // "Ana Souza:7" on the token: a certificate the server issued over the module's key.
    void addDigitalID()
    {
        // The module's own test key is written out as PEM, OpenSSL makes a certificate request
        // with it, and the server answers that request through order 20-0000-0009. The certificate
        // therefore matches the key the fake module signs with. The exchange is recorded by the
        // server like any other, so a test must take its request count after this call.
        const QString folder = dir.path();
        ASSERT_TRUE(writeBytes(dir.filePath(QStringLiteral("key.pem")),
                               QByteArray::fromStdString(fake.testKeyPem())));
        OPENSSL_OK(folder, {"req", "-new", "-key", "key.pem", "-subj", "/CN=Ana Souza:7", "-outform", "DER",
                            "-out", "req.der"});
        const QByteArray request = fileBytes(dir.filePath(QStringLiteral("req.der")));
        NetworkManager client(
            SoapRequestBuilder().importPKCS10(request.toBase64(), QStringLiteral("20-0000-0009"), demo,
                                              QString(), QString(), QString()),
            SoapRequestType::ImportPKCS10, QStringLiteral("20-0000-0009"), server.url(), nullptr);
        // Both spies are attached before initialize(), so neither answer can slip by unseen.
        QSignalSpy issued(&client, &NetworkManager::certificateReceived);
        QSignalSpy failed(&client, &NetworkManager::replyError);
        client.initialize();
        // Waiting for either signal lets a refusal end the wait at once instead of after the full
        // 60 seconds. The next line then tells the two apart and prints the error's text, which is
        // empty if nothing came at all.
        ASSERT_TRUE(QTest::qWaitFor([&] { return issued.count() + failed.count() > 0; }, 60000));
        ASSERT_EQ(issued.count(), 1) << failed.value(0).value(0).toString().toStdString();
        // value(0) gives an empty array when the chain holds no certificate, and the assertion
        // below stops the test there rather than putting an empty certificate on the token.
        issuedCertificate = QByteArray::fromBase64(client.certificateChain.getCertsMY_List().value(0));
        ASSERT_FALSE(issuedCertificate.isEmpty());
        const std::string label = "Ana Souza:7";
        // Certificate and key pair get the same iD and label: the iD ties the two together as one
        // digital ID.
        fake.AddCertificateWithId(slot, issuedCertificate.toStdString(), label, keyId);
        fake.AddKeyPair(slot, keyId.data(), keyId.size(), label.c_str());
    }

    MainWindow& openShown()
    {
        MainWindow& w = open();
        w.show();
        return w;
    }
    // Logs to a file at trace level in expert mode, so that the searches for passwords run over
    // what is written at that level too. Call it after addDigitalID to keep that helper's own
    // exchange out of the log.
    void startLog()
    {
        logPath = dir.filePath(QStringLiteral("zedka.log"));
        ASSERT_EQ(startLogging(LOG_MODE_EXPERT, LOG_TYPE_FILE, LOG_TRACE, logPath), 0u);
    }
    // Gives an empty string when the file cannot be opened, which is also what the dump in renew
    // prints for a test that never called startLog.
    QString logText() const
    {
        QFile file(logPath);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // The renewal button with the driver answering `texts`, until the run has ended.
    DrivenRun renew(const QStringList& texts)
    {
        // The window must be open already. The driver answers the dialogs from `texts` while the
        // lambda runs; any answer left over, any failed step and any run still alive is reported
        // here, so the tests need not check these again.
        DumpFile dump;
        MainWindow& w = *window;
        DrivenRun run = runDriven(
            dump, QString(), w.workerObject(), &w, texts,
            [&]
            {
                w.on_renewalRadioButton_clicked();
                QElapsedTimer clock;
                clock.start();
                // A click may return while its run is still going, so the events are turned in
                // slices of 20 ms until no run is live. Results queued by the worker and the
                // dialogs that follow them are handled inside these slices. After 180 seconds the
                // loop gives up, and the liveRuns check below reports the run that did not end.
                while (w.liveRuns() != 0 && !clock.hasExpired(180000))
                {
                    QEventLoop loop;
                    QTimer::singleShot(20, &loop, &QEventLoop::quit);
                    loop.exec();
                }
            },
            240);
        EXPECT_FALSE(run.guardFired);
        EXPECT_FALSE(run.failed) << run.dump.join('\n').toStdString();
        EXPECT_EQ(run.stepsLeft, 0) << run.dump.join('\n').toStdString();
        EXPECT_EQ(w.liveRuns(), 0);
        // Objects released with deleteLater are destroyed now. Without this, a test that counts
        // the Renewal or wait dialog children left in the window could still find ones that are
        // already on their way out.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // With RENEWAL_DUMP set in the environment, the dialogs' dump and the log are printed, to
        // see what a run showed.
        if (qEnvironmentVariableIsSet("RENEWAL_DUMP"))
            std::fprintf(stderr, "%s\n%s\n", qPrintable(run.dump.join('\n')), qPrintable(logText()));
        return run;
    }

    // The text of `field` in the recorded request `number`.
    QString recorded(int number, const QString& field) const
    {
        // Requests count from 1 and the list of actions from 0, hence number - 1. The number is
        // padded to three digits: request 2 with the action DefinePasswordAndEmail is read from
        // "002-DefinePasswordAndEmail.xml".
        const QString name = QStringLiteral("%1-%2.xml")
                                 .arg(number, 3, 10, QLatin1Char('0'))
                                 .arg(server.actions().value(number - 1));
        // A missing file, a missing field and an empty field all come out as an empty string,
        // which is what the PKCS#12 road expects of the token's fields. If the field occurs more
        // than once, the first one is taken.
        QDomDocument document;
        document.setContent(fileBytes(server.requestPath(name)));
        return document.elementsByTagName(field).item(0).toElement().text();
    }
    // The class names of the dialogs in the order the driver met them, read from the third
    // tab-separated field of the TURN lines. The dump numbers turns from 1, so turn 6 is value(5)
    // of this list.
    static QStringList dumpedTurns(const DrivenRun& run)
    {
        QStringList classes;
        for (const QString& line : run.dump)
            if (line.startsWith(QLatin1String("TURN\t")))
                classes << line.section(QLatin1Char('\t'), 2, 2);
        return classes;
    }
    // Taken as `before` ahead of a run, this makes before + 1 the run's first request, both for
    // server.actions() and for recorded().
    int requestCount() const { return server.actions().size(); }
    QStringList boxTexts() const
    {
        QStringList texts;
        for (const QMessageDialog::ShownBox& box : QMessageDialog::shownBoxes())
            texts << box.text;
        return texts;
    }
    // The iDs of the token's certificates for Ana Souza:7.
    QList<QByteArray> anaCertificateIds()
    {
        // The holder is read from the certificate's own subject and not from its label, so a
        // renewed certificate is found whatever label it was stored under. Certificates are read
        // here without a login. A session that cannot be opened gives an empty list, which no test
        // expects.
        QList<QByteArray> ids;
        QPKCSManager* manager = window->tokenManager();
        CK_SESSION_HANDLE session = 0;
        if (manager->openSession(slot, &session) != 0)
            return ids;
        QVector<CK_OBJECT_HANDLE> found;
        manager->findObjectsByClass(session, CKO_CERTIFICATE, false, &found);
        for (CK_OBJECT_HANDLE object : found)
        {
            QVariant value;
            QVariant id;
            QCertificate certificate;
            if (manager->getAttributeValue(session, object, CKA_VALUE, &value) == 0 &&
                manager->getAttributeValue(session, object, CKA_ID, &id) == 0 &&
                certificate.open(value.toByteArray(), 16) == 0 &&
                certificate.subjectCommonName() == QLatin1String("Ana Souza:7"))
                ids << id.toByteArray();
        }
        manager->closeSession(session);
        return ids;
    }
    // The token's key objects, private ones included.
    int keyObjects()
    {
        QPKCSManager* manager = window->tokenManager();
        CK_SESSION_HANDLE session = 0;
        // -1 can never equal an expected number of keys, so a session that does not open fails the
        // test instead of passing for an empty token.
        if (manager->openSession(slot, &session) != 0)
            return -1;
        // Private keys are found only after a login. PKCS#11 shares the login between all sessions
        // of an application, so one left by the renewal serves here as well.
        manager->login(session, CKU_USER, QStringLiteral("1234"));
        int n = 0;
        for (CK_OBJECT_CLASS keyClass : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY})
        {
            QVector<CK_OBJECT_HANDLE> found;
            manager->findObjectsByClass(session, keyClass, false, &found);
            n += found.size();
        }
        manager->closeSession(session);
        return n;
    }
    // The status line's texts while `what` runs.
    QStringList statusTexts(const std::function<void()>& what)
    {
        // Collects the label's text at each change instead of reading it once at the end, so that
        // a line replaced by a later one is still seen. The window must be open, since the label
        // is looked up in it.
        QStringList texts;
        auto* label = window->findChild<QLabel*>(QStringLiteral("mainStatusLabel"));
        const QMetaObject::Connection watch =
            QObject::connect(window.get(), &MainWindow::mainStatusChanged, [&] { texts << label->text(); });
        what();
        // The lambda refers to locals of this function, so the connection must be gone before it
        // returns.
        QObject::disconnect(watch);
        return texts;
    }

    // Holds the key, the request, the log and the output folders, and is removed with the fixture.
    // Being declared before the server, it also outlives it.
    QTemporaryDir dir;
    EnrolServerFixture server;
    QString logPath;
    QByteArray issuedCertificate;
};

// The whole road on a token: the old digital ID signs the term, a new pair is generated and the
// certificate issued for it is stored beside the old one. The six steps are six dialog turns, the
// last of them the form with the term.
TEST_F(RenewalRoadTest, ANormalTokenRenewalSignsTheTermAndPutsTheNewCertificateOnTheToken)
{
    addDigitalID();
    openShown();
    startLog();
    // Counted after addDigitalID, whose own ImportPKCS10 the same server has already recorded.
    const int before = requestCount();
    DrivenRun run;
    const QStringList status = statusTexts(
        [&]
        {
            run = renew({requestStep(QStringLiteral("20-0000-0001")), tokenStep, loginStep, digitalIDStep,
                         passphraseStep, signStep});
        });
    EXPECT_EQ(boxTexts().join('\n').toStdString(), "");
    const QStringList titles = run.titles();
    EXPECT_EQ(titles.size(), 5) << titles.join('\n').toStdString();
    // The renewal form of the personal data: its title, the term's rows and "Sign".
    const QStringList turns = dumpedTurns(run);
    ASSERT_EQ(turns.size(), 6) << turns.join('\n').toStdString();
    EXPECT_EQ(turns.value(5).toStdString(), "ShowPersonalDataDialog");
    EXPECT_TRUE(
        run.dump.contains(QStringLiteral("WIDGET\t6\tdialogTitle\tlabel\tshown\tenabled\tRenewal Request")));
    EXPECT_EQ(run.shown(6, QStringLiteral("button")), (QStringList{"Sign", "Cancel"}));
    // The term has two elements, so two rows are expected: one titled Term with the sentence and
    // one titled Date with 2025-06-01.
    EXPECT_EQ(run.dump.filter(QRegularExpression(QStringLiteral("^ROW\t6\t"))).size(), 2)
        << "only the term's rows";
    EXPECT_TRUE(run.dump.contains(
        QStringLiteral("ROW\t6\tinformationTreeWidget\t0\tTerm\tRenovo o meu certificado.")));
    // No e-mail dialog and no question on a normal renewal.
    for (const QString& title : titles)
        EXPECT_FALSE(title.startsWith(QLatin1String("QDefineEmail"))) << title.toStdString();

    // The order is read twice, before and after the password is replaced. AssociateKeyPair is sent
    // for a key made on a token; the PKCS#12 road goes straight from the term to ImportPKCS10.
    EXPECT_EQ(server.actions(before + 1),
              (QStringList{"GetRequestData", "DefinePasswordAndEmail", "GetRequestData",
                           "ValidateSignatureTerm", "AssociateKeyPair", "ImportPKCS10"}));
    // The order's e-mail kept; the later requests went through with the new passphrase.
    EXPECT_EQ(
        QString::fromUtf8(QByteArray::fromBase64(recorded(before + 2, QStringLiteral("email")).toLatin1())),
        QStringLiteral("ana@example.org"));
    // The sixth request of the run is the ImportPKCS10 of the list above. It carries the token's
    // identity as Base64, and the blanks that pad the PKCS#11 fields are gone: "0042" and not
    // sixteen characters.
    const int import = before + 6;
    EXPECT_EQ(QByteArray::fromBase64(recorded(import, QStringLiteral("tokenSerial")).toLatin1()), "0042");
    EXPECT_EQ(QByteArray::fromBase64(recorded(import, QStringLiteral("tokenModel")).toLatin1()), "FakeCard");
    EXPECT_EQ(QByteArray::fromBase64(recorded(import, QStringLiteral("tokenManufacturer")).toLatin1()),
              "Dunvale");

    EXPECT_TRUE(status.contains(QStringLiteral("Your certificate was imported successfully")))
        << status.join('\n').toStdString();
    const QList<QByteArray> ids = anaCertificateIds();
    // The old certificate and the new one. As just one of the two carries keyId, the other must
    // have been stored under another iD.
    ASSERT_EQ(ids.size(), 2);
    EXPECT_EQ(ids.count(QByteArray::fromStdString(keyId)), 1) << "the new certificate has the new key's iD";

    const QString log = logText();
    // These lines show that the log was really written and read, which gives the search for
    // secrets below its meaning. The Base64 form is searched for too, because the requests carry
    // field values in that form.
    EXPECT_TRUE(log.contains(QStringLiteral("The user is already authenticated.")));
    EXPECT_TRUE(log.contains(QStringLiteral("Renewal closed")));
    for (const QString& secret : {demo, newPassphrase})
    {
        EXPECT_FALSE(log.contains(secret)) << secret.toStdString();
        EXPECT_FALSE(log.contains(QString::fromLatin1(secret.toUtf8().toBase64()))) << secret.toStdString();
    }
}

// The token refuses the new key's attribute write: one box naming the step and the kept
// certificate, no success line, the new certificate taken off again and the old digital ID
// as it was.
TEST_F(RenewalRoadTest, ARefusedKeyAttributeWriteIsOneErrorAndTheCertificateIsKept)
{
    // The kept certificate goes under this test's own data folder.
    struct DataHome
    {
        // The initializer runs before the constructor's body, so this holds the variable's value
        // from before the change.
        QByteArray saved = qgetenv("XDG_DATA_HOME");
        explicit DataHome(const QString& path) { qputenv("XDG_DATA_HOME", QFile::encodeName(path)); }
        ~DataHome()
        {
            // A null array means the variable was not set at all, as opposed to set but empty. The
            // two are restored differently, so that later tests find the environment as it was.
            if (saved.isNull())
                qunsetenv("XDG_DATA_HOME");
            else
                qputenv("XDG_DATA_HOME", saved);
        }
    } dataHome(dir.filePath(QStringLiteral("data")));
    addDigitalID();
    openShown();
    startLog();
    // The token's writes: the new key pair, the new certificate, then its public key's attributes.
    fake.RefuseWrite(3, CKR_DEVICE_ERROR);
    const QStringList status = statusTexts(
        [&]
        {
            renew({requestStep(QStringLiteral("20-0000-0001")), tokenStep, loginStep, digitalIDStep,
                   passphraseStep, signStep, QStringLiteral("QMessageDialog: press okButton")});
        });
    // The path is asked for while the changed XDG_DATA_HOME is still in force; dataHome lives to
    // the end of the test for that reason.
    const QString kept = KeptCertificate::pathFor(QStringLiteral("20-0000-0001"));
    const QStringList boxes = boxTexts();
    ASSERT_EQ(boxes.size(), 1) << boxes.join('\n').toStdString();
    // 0x30 is CKR_DEVICE_ERROR, the very code RefuseWrite was told to answer with, so the box
    // shows the token's own error.
    EXPECT_TRUE(boxes[0].startsWith(QLatin1String(
        "Tying your key pair to the certificate failed: the token refused the operation (0x30).")))
        << boxes[0].toStdString();
    EXPECT_TRUE(boxes[0].contains(kept)) << boxes[0].toStdString();
    // The order's password is the passphrase now: the box says which to type when starting again.
    EXPECT_TRUE(boxes[0].endsWith(QLatin1String(passphraseNote))) << boxes[0].toStdString();
    EXPECT_TRUE(QFile::exists(kept));
    EXPECT_FALSE(status.contains(QStringLiteral("Your certificate was imported successfully")))
        << status.join('\n').toStdString();
    const QList<QByteArray> ids = anaCertificateIds();
    ASSERT_EQ(ids.size(), 1) << "the old certificate only";
    EXPECT_EQ(ids.first(), QByteArray::fromStdString(keyId));
    // The old pair and the new one, which the kept certificate is for.
    EXPECT_EQ(keyObjects(), 4);
}

// Nothing is sent for a renewal whose first dialogs are cancelled; the controller, its
// run and the sessions it opened go.
TEST_F(RenewalRoadTest, ACancelInTheFirstDialogsSendsNothingAndEndsTheRun)
{
    addDigitalID();
    MainWindow& w = openShown();
    startLog();
    const QString hardware = QStringLiteral("20-0000-0002");
    // Each token row gets one dialog further than the row before it, and the last row cancels the
    // PKCS#12 file dialog. The rows can share an order because a cancelled run only reads it, so
    // its password is still the first one. Their order matters: the "digital ID" row is the first
    // to pass the token chooser and has the login step, which the rows after it must leave out.
    const struct
    {
        const char* name;
        QStringList steps;
    } cases[] = {
        {"token", {requestStep(hardware), QStringLiteral("QSelectTokenDialog: press cancelButton")}},
        {"digital ID",
         {requestStep(hardware), tokenStep, loginStep,
          QStringLiteral("QSelectDigitalIDDialog: press cancelButton")}},
        {"e-mail",
         {requestStep(hardware), tokenStep, digitalIDStep,
          QStringLiteral("QDefineEmail: key newEmail=Escape")}},
        {"passphrase",
         {requestStep(hardware), tokenStep, digitalIDStep, QStringLiteral("QDefineEmail: press okButton"),
          QStringLiteral("QDefinePassphrase: key newPassword=Escape")}},
        {"PKCS#12 file",
         {requestStep(QStringLiteral("20-0000-0003")),
          QStringLiteral("QImportP12FileDialog: press cancelButton")}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The token chooser's login stays for the next case: the first one logs in.
        const size_t sessions = fake.OpenSessions();
        const int before = requestCount();
        // The log grows over all the cases. Searching only the part after this position keeps an
        // earlier case's closing line from standing in for this one's.
        const int logBefore = logText().size();
        renew(c.steps);
        EXPECT_EQ(server.actions(before + 1), QStringList{"GetRequestData"}) << "only the order was read";
        EXPECT_EQ(w.liveRuns(), 0);
        EXPECT_TRUE(logText().mid(logBefore).contains(QStringLiteral("Renewal closed")));
        EXPECT_EQ(fake.OpenSessions(), sessions);
        EXPECT_EQ(boxTexts(), QStringList());
        EXPECT_EQ(w.findChildren<QWaitDialog*>().size(), 0);
    }
}

// One order is renewed twice. The first run is declined at the question, after the passphrase has
// replaced the password and the term was accepted; the second goes through to the certificate.
TEST_F(RenewalRoadTest, AnotherRenewalAsksTheEmailAndWhetherToIssue)
{
    addDigitalID();
    MainWindow& w = openShown();
    const QString orderID = QStringLiteral("20-0000-0002");
    const QStringList steps{
        requestStep(orderID),
        tokenStep,
        loginStep,
        digitalIDStep,
        QStringLiteral("QDefineEmail: type newEmail=ana.nova@example.org; press okButton"),
        passphraseStep,
        signStep};

    // Declined: the term was accepted, nothing follows it.
    int before = requestCount();
    renew(steps + QStringList{QStringLiteral("QMessageDialog: press cancelButton")});
    EXPECT_EQ(server.actions(before + 1), (QStringList{"GetRequestData", "DefinePasswordAndEmail",
                                                       "GetRequestData", "ValidateSignatureTerm"}));
    EXPECT_EQ(
        QString::fromUtf8(QByteArray::fromBase64(recorded(before + 2, QStringLiteral("email")).toLatin1())),
        QStringLiteral("ana.nova@example.org"));
    ASSERT_EQ(QMessageDialog::shownBoxes().size(), 1);
    EXPECT_EQ(QMessageDialog::shownBoxes().value(0).text, QStringLiteral("Start issuing process?"));
    EXPECT_EQ(anaCertificateIds().size(), 1);
    EXPECT_EQ(w.liveRuns(), 0);

    // Accepted, with the passphrase of the first run as the order's password now: the
    // token chooser is not asked again, the key pair is made and the certificate comes.
    QMessageDialog::clearShownBoxes();
    before = requestCount();
    QStringList again = steps;
    again[0] = requestStep(orderID, newPassphrase);
    // The login of the first run still stands, so no PIN dialog will come. Leaving the step in
    // would make the driver wait for it and fail renew's check for steps left over.
    again.removeAll(loginStep);
    renew(again + QStringList{QStringLiteral("QMessageDialog: press okButton")});
    EXPECT_EQ(server.actions(before + 1),
              (QStringList{"GetRequestData", "DefinePasswordAndEmail", "GetRequestData",
                           "ValidateSignatureTerm", "AssociateKeyPair", "ImportPKCS10"}));
    EXPECT_EQ(anaCertificateIds().size(), 2);
}

// A token that goes and comes back is not taken for the one chosen before, even though it is in
// the slot again when the question is answered. The chooser appears a second time, and cancelling
// it ends the renewal.
TEST_F(RenewalRoadTest, ATokenTakenOutDuringTheQuestionIsChosenAgain)
{
    addDigitalID();
    MainWindow& w = openShown();
    const QString orderID = QStringLiteral("20-0000-0002");
    // While the question is open the token leaves and comes back.
    QTimer flip;
    bool flipped = false;
    // The dialog keeps the events turning while it is open, so this timer can act underneath it. A
    // second box follows when the chooser is cancelled; `flipped` keeps the token from being
    // pulled again then, and is set before the slot changes so that a tick arriving during them
    // does nothing.
    QObject::connect(&flip, &QTimer::timeout, &w,
                     [&]
                     {
                         for (QMessageDialog* box : w.findChildren<QMessageDialog*>())
                             if (box->isVisible() && !flipped)
                             {
                                 flipped = true;
                                 fake.ChangeSlot(slot, 0);
                                 fake.ChangeSlot(slot, CKF_TOKEN_PRESENT);
                             }
                     });
    flip.start(20);
    const int before = requestCount();
    // After the question is answered with OK come the token chooser again, cancelled this time,
    // and the box that says the process must be started over.
    renew({requestStep(orderID), tokenStep, loginStep, digitalIDStep,
           QStringLiteral("QDefineEmail: press okButton"), passphraseStep, signStep,
           QStringLiteral("QMessageDialog: press okButton"),
           QStringLiteral("QSelectTokenDialog: press cancelButton"),
           QStringLiteral("QMessageDialog: press okButton")});
    flip.stop();
    EXPECT_TRUE(flipped);
    EXPECT_EQ(
        boxTexts(),
        (QStringList{"Start issuing process?",
                     QStringLiteral("You did not select a token, you will have to start the whole process "
                                    "over again. ") +
                         QLatin1String(passphraseNote)}));
    EXPECT_EQ(server.actions(before + 1).last(), QStringLiteral("ValidateSignatureTerm")) << "no key pair";
    EXPECT_EQ(w.liveRuns(), 0);
}

// Order 20-0000-0005 is Davi Rocha's while the term is signed with the certificate of Ana Souza:7.
// The server refuses the term, and the renewal must stop before it puts a new pair on the token.
TEST_F(RenewalRoadTest, ATermSignedByAnotherHolderIsRefusedBeforeAnyKeyIsMade)
{
    addDigitalID();
    MainWindow& w = openShown();
    const int before = requestCount();
    renew({requestStep(QStringLiteral("20-0000-0005")), tokenStep, loginStep, digitalIDStep, passphraseStep,
           signStep, QStringLiteral("QMessageDialog: press okButton")});
    const QStringList boxes = boxTexts();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(
        boxes.value(0).startsWith(QStringLiteral("The signature does not match with the certificate you are "
                                                 "trying to renew.")))
        << boxes.value(0).toStdString();
    EXPECT_EQ(server.actions(before + 1).last(), QStringLiteral("ValidateSignatureTerm"));
    // The old pair was put in place with AddKeyPair and not through the module's call, so any
    // C_GenerateKeyPair in the fake's log would be the renewal's own.
    EXPECT_EQ(fake.log().find("C_GenerateKeyPair"), std::string::npos);
    EXPECT_EQ(w.liveRuns(), 0);
}

// The road without a token: the current digital ID comes from a file, and the new key is not
// stored anywhere until the new file is written. Cancelling the folder dialog therefore asks
// before discarding, and declining to discard brings the folder dialog back.
TEST_F(RenewalRoadTest, APkcs12RenewalWritesTheNewDigitalIDIntoTheChosenFolder)
{
    MainWindow& w = openShown();
    startLog();
    const QString out = dir.filePath(QStringLiteral("out"));
    ASSERT_TRUE(QDir().mkpath(out));
    const QString current = server.dir() + QStringLiteral("/renewal.p12");
    const int before = requestCount();
    // The steps from the folder dialog on: cancel it, press Cancel on the question whether to
    // discard, then choose the folder and the file's password when the dialog comes again.
    renew({requestStep(QStringLiteral("20-0000-0003")),
           QStringLiteral(
               "QImportP12FileDialog: choose fileButton=%1; type passwordEdit=renew-1234; press okButton")
               .arg(current),
           QStringLiteral("QDefineEmail: type newEmail=bruno.novo@example.org; press okButton"),
           passphraseStep, signStep, QStringLiteral("QMessageDialog: press okButton"),
           QStringLiteral("SelectFolderST: press cancelButton"),
           QStringLiteral("QMessageDialog: press cancelButton"),
           QStringLiteral("SelectFolderST: choose fileButton=%1; type newPassword=p12pass9; type "
                          "confirmPassword=p12pass9; press okButton")
               .arg(out)});
    EXPECT_EQ(boxTexts(),
              (QStringList{"Start issuing process?",
                           "Your certificate was issued, but its private key exists only until it is "
                           "saved. Without the PKCS#12 file the certificate cannot be used. Discard it?"}));
    EXPECT_EQ(server.actions(before + 1),
              (QStringList{"GetRequestData", "DefinePasswordAndEmail", "GetRequestData",
                           "ValidateSignatureTerm", "ImportPKCS10"}));
    EXPECT_EQ(
        QString::fromUtf8(QByteArray::fromBase64(recorded(before + 2, QStringLiteral("email")).toLatin1())),
        QStringLiteral("bruno.novo@example.org"));
    // No token took part, so the request must not name one. recorded() gives an empty string
    // whether the field is absent or empty.
    for (const char* field : {"tokenSerial", "tokenModel", "tokenManufacturer"})
        EXPECT_EQ(recorded(before + 5, QString::fromLatin1(field)), QString()) << field;

    // The file is named after the holder, with the blank in "Bruno Lima" turned into an
    // underscore.
    const QString written = out + QStringLiteral("/Bruno_Lima.p12");
    ASSERT_TRUE(QFile::exists(written));
    // The word struct is needed because stat is also the name of the function called below.
    struct stat status
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(written).constData(), &status), 0);
    // The file holds the private key, so nobody but its owner may read or write it. The mask
    // leaves out the file type bits that st_mode also carries.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // OpenSSL opens the file with the password typed in the folder dialog, which shows that the
    // file is whole and locked with that password. -nokeys and -clcerts keep the output to the
    // holder's own certificate.
    const QByteArray shown = OPENSSL_OK(
        out, {"pkcs12", "-in", "Bruno_Lima.p12", "-passin", "pass:p12pass9", "-nokeys", "-clcerts"});
    EXPECT_TRUE(shown.contains("CN = Bruno Lima")) << shown.constData();
    EXPECT_TRUE(shown.contains("issuer=C = BR, O = Dunvale Test, CN = Dunvale Test Issuing CA"))
        << shown.constData();
    EXPECT_EQ(w.liveRuns(), 0);
    const QString log = logText();
    // This road has two more secrets than the token's: the password of the current file and the
    // one of the new file.
    for (const QString& secret :
         {demo, newPassphrase, QStringLiteral("renew-1234"), QStringLiteral("p12pass9")})
    {
        EXPECT_FALSE(log.contains(secret)) << secret.toStdString();
        EXPECT_FALSE(log.contains(QString::fromLatin1(secret.toUtf8().toBase64()))) << secret.toStdString();
    }
}

TEST_F(RenewalRoadTest, APkcs12FileThatDoesNotOpenEndsTheRenewalWithItsCode)
{
    MainWindow& w = openShown();
    const QString current = server.dir() + QStringLiteral("/renewal.p12");
    const QString broken = dir.filePath(QStringLiteral("broken.p12"));
    ASSERT_TRUE(writeBytes(broken, "not a PKCS#12 file"));
    // A folder under the file's name cannot be read, not even by root; nor can a file gone
    // between the dialog and the reading.
    const QString folder = dir.filePath(QStringLiteral("folder.p12"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString unreadable =
        QStringLiteral("Failed to import the Digital ID. Cannot read from file (0x80001004).");
    // Three ways to fail, each with its own text and code: a file that cannot be read, a good file
    // with the wrong password, and a readable file that is not PKCS#12. The rows share one order
    // since each run ends after reading it, before its password could be replaced.
    const struct
    {
        QString file;
        QString password;
        QString box;
    } cases[] = {
        {folder, QStringLiteral("any-word"), unreadable},
        {dir.filePath(QStringLiteral("gone.p12")), QStringLiteral("any-word"), unreadable},
        {current, QStringLiteral("wrong-one"),
         QStringLiteral("Failed to import the Digital ID. The Digital ID file needs a different password "
                        "(0x80001016).")},
        {broken, QStringLiteral("any-word"),
         QStringLiteral(
             "Failed to import the Digital ID. The format of the Digital ID file is invalid (0x80001003).")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file.toStdString());
        QMessageDialog::clearShownBoxes();
        const int before = requestCount();
        renew({requestStep(QStringLiteral("20-0000-0003")),
               QStringLiteral(
                   "QImportP12FileDialog: choose fileButton=%1; type passwordEdit=%2; press okButton")
                   .arg(c.file, c.password),
               QStringLiteral("QMessageDialog: press okButton")});
        // The text is compared whole. The passphrase note must not be there, because the order
        // still has its first password when the file fails.
        EXPECT_EQ(boxTexts(), QStringList{c.box});
        EXPECT_EQ(server.actions(before + 1), QStringList{"GetRequestData"});
        EXPECT_EQ(w.liveRuns(), 0);
        EXPECT_EQ(w.findChildren<Renewal*>().size(), 0);
    }
}

// A certificate request that fails after the term was accepted: the client's error reaches
// the renewal, which shows its text once and ends, on a token and from a PKCS#12 file.
struct RenewalImportFaultRow
{
    // Also the last part of the test's name, so GoogleTest allows only letters, digits and
    // underscores in it, and no two rows may share one.
    const char* name;
    const char* orderID;
    // Chooses the road: true renews with the digital ID on the token and expects AssociateKeyPair
    // before the import; false renews from the PKCS#12 file and expects none.
    bool token;
    bool held; // the server never answers: the client's own time-out ends the request
    // The error's own text. The test adds a blank and passphraseNote to it, since each of these
    // failures comes after the order's password was replaced.
    const char* box;
};

// GoogleTest finds this by the argument's type and prints the row's name in its messages, instead
// of the bytes of the structure.
void PrintTo(const RenewalImportFaultRow& row, std::ostream* os)
{
    *os << row.name;
}

// Runs the same fixture against orders whose ImportPKCS10 goes wrong on the server, and puts back
// the time-out that a held row changes.
class RenewalImportFaultTest : public RenewalRoadTest,
                               public ::testing::WithParamInterface<RenewalImportFaultRow>
{
  protected:
    void SetUp() override
    {
        // The base's SetUp starts the server, so it must come before pointAt. addDigitalID still
        // works after the prefix has changed, because it sends its order straight to server.url().
        RenewalRoadTest::SetUp();
        // The server's own error orders.
        server.pointAt({"PREFIXES_TEVRA/99_CERT"});
        savedTimeout = NetworkManager::transferTimeout();
    }
    void TearDown() override
    {
        // The time-out is a static setting of NetworkManager and would otherwise stay in force for
        // the tests that follow.
        NetworkManager::setTransferTimeout(savedTimeout);
        RenewalRoadTest::TearDown();
    }
    int savedTimeout = 0;
};

TEST_P(RenewalImportFaultTest, ShowsTheErrorOnceAndEnds)
{
    const RenewalImportFaultRow& row = GetParam();
    // A held order gets no answer, so the client's time-out is what ends it. The other rows are
    // answered and keep the time-out they found.
    if (row.held)
        NetworkManager::setTransferTimeout(10000);
    if (row.token)
        addDigitalID();
    MainWindow& w = openShown();
    startLog();
    // Taken once the window is open and before the run, so that the comparison at the end shows
    // whether the renewal closed the sessions it opened.
    const size_t sessions = fake.OpenSessions();
    const int before = requestCount();
    const QString orderID = QLatin1String(row.orderID);
    const QStringList steps =
        row.token ? QStringList{requestStep(orderID), tokenStep, loginStep, digitalIDStep}
                  : QStringList{requestStep(orderID),
                                QStringLiteral("QImportP12FileDialog: choose fileButton=%1; type "
                                               "passwordEdit=renew-1234; press okButton")
                                    .arg(server.dir() + QStringLiteral("/renewal.p12"))};
    // These orders bring neither the e-mail dialog nor the question whether to issue, so the one
    // message box answered here is the error itself. A second box would have no step to answer it
    // and would show up in the joined texts.
    const DrivenRun run = renew(
        steps + QStringList{passphraseStep, signStep, QStringLiteral("QMessageDialog: press okButton")});

    // Each comes after the passphrase replaced the order's password.
    EXPECT_EQ(boxTexts().join('|').toStdString(), std::string(row.box) + " " + passphraseNote);
    QStringList expected{"GetRequestData", "DefinePasswordAndEmail", "GetRequestData",
                         "ValidateSignatureTerm"};
    if (row.token)
        expected << QStringLiteral("AssociateKeyPair");
    // ImportPKCS10 is added last on both roads: the request that fails was sent, it was sent once,
    // and nothing follows it.
    EXPECT_EQ(server.actions(before + 1).join('|').toStdString(),
              (expected << "ImportPKCS10").join('|').toStdString());
    EXPECT_EQ(dumpedTurns(run).filter(QStringLiteral("SelectFolderST")), QStringList()) << "nothing to store";

    EXPECT_EQ(w.liveRuns(), 0);
    EXPECT_EQ(w.findChildren<Renewal*>().size(), 0);
    EXPECT_TRUE(logText().contains(QStringLiteral("Renewal closed")));
    EXPECT_EQ(w.currentWaitDialogObject(), nullptr);
    // A wait dialog may still exist as an object after the run, but it must not be left on the
    // screen over the error.
    for (QWaitDialog* wait : w.findChildren<QWaitDialog*>())
        EXPECT_FALSE(wait->isVisible());
    EXPECT_TRUE(w.isEnabled());
    EXPECT_EQ(fake.OpenSessions(), sessions);
    if (row.token)
    {
        // One certificate is the old one, and two key objects are its public and private key. This
        // differs from the refused attribute write, where four remain: there a certificate had
        // been issued and kept, and its pair with it, while here no certificate came that the new
        // pair could serve.
        EXPECT_EQ(anaCertificateIds().size(), 1) << "no new certificate";
        EXPECT_EQ(keyObjects(), 2) << "the pair the renewal made went with it";
    }
}

// What the window shows for the three faults. The text is the same on the token and on the PKCS#12
// road.
const char* const renewalNoCertificates = "Unknown error. Reply isn't recognized.";
const char* const renewalServerBusy = "The server is not communicating. Server busy";
const char* const renewalTimedOut = "Time out Error";

// Three faults on two roads: an answer without certificates, a fault with status 500, and a
// request that is never answered. Each row has an order of its own, as the run replaces the
// order's password before it fails. The two flags are `token` and then `held`.
INSTANTIATE_TEST_SUITE_P(
    Imports, RenewalImportFaultTest,
    ::testing::Values(
        RenewalImportFaultRow{"token_without_certificates", "99-0000-0017", true, false,
                              renewalNoCertificates},
        RenewalImportFaultRow{"token_fault_500", "99-0000-0018", true, false, renewalServerBusy},
        RenewalImportFaultRow{"token_held", "99-0000-0019", true, true, renewalTimedOut},
        RenewalImportFaultRow{"pkcs12_without_certificates", "99-0000-0020", false, false,
                              renewalNoCertificates},
        RenewalImportFaultRow{"pkcs12_fault_500", "99-0000-0021", false, false, renewalServerBusy},
        RenewalImportFaultRow{"pkcs12_held", "99-0000-0022", false, true, renewalTimedOut}),
    [](const ::testing::TestParamInfo<RenewalImportFaultRow>& info) { return std::string(info.param.name); });

// The name is taken after the folder dialog checked it: the worker keeps the key, the box
// says why, and the folder dialog comes again.
TEST_F(RenewalRoadTest, AFileThatCannotBeWrittenAsksForAnotherFolder)
{
    // The race is made certain by holding the worker back. While the folder dialog is open a
    // waiting job is queued on the worker; when the dialog has closed, a file is created under the
    // checked name and the waiting job is let go. The job that writes the digital ID comes behind
    // it and finds the name taken.
    MainWindow& w = openShown();
    const QString out = dir.filePath(QStringLiteral("out"));
    const QString out2 = dir.filePath(QStringLiteral("out2"));
    ASSERT_TRUE(QDir().mkpath(out));
    ASSERT_TRUE(QDir().mkpath(out2));
    const QString taken = out + QStringLiteral("/Bruno_Lima.p12");
    // Set on the window's thread and read in the worker's loop, hence atomic.
    std::atomic<bool> nameTaken{false};
    int stage = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &w,
                     [&]
                     {
                         bool folderShown = false;
                         // The dialog is known by its class name and must be visible: one that is
                         // closed but not yet destroyed counts as gone, which is what moves stage
                         // 1 on.
                         for (QDialog* dialog : w.findChildren<QDialog*>())
                             folderShown =
                                 folderShown || (dialog->inherits("SelectFolderST") && dialog->isVisible());
                         if (stage == 0 && folderShown)
                         {
                             // The worker's next job waits until the name is taken.
                             auto* run = w.findChild<EnrolmentRun*>();
                             // Queued, so that it runs on the worker's thread and occupies it; a
                             // direct call would block the window and the dialog with it. Jobs
                             // posted later wait until it returns. It ends by itself after 60
                             // seconds, so a test that goes wrong does not hang the worker for
                             // good.
                             QMetaObject::invokeMethod(
                                 run->worker(),
                                 [&nameTaken]
                                 {
                                     QElapsedTimer clock;
                                     clock.start();
                                     while (!nameTaken && !clock.hasExpired(60000))
                                         QThread::msleep(5);
                                 },
                                 Qt::QueuedConnection);
                             stage = 1;
                         }
                         else if (stage == 1 && !folderShown)
                         {
                             // The file must exist before the flag is set. The other way round the
                             // worker could write first and find the name free.
                             writeBytes(taken, "taken");
                             nameTaken = true;
                             stage = 2;
                         }
                     });
    watch.start(5);
    const QString folderStep =
        QStringLiteral("SelectFolderST: choose fileButton=%1; type newPassword=p12pass9; type "
                       "confirmPassword=p12pass9; press okButton");
    // After the question come the folder dialog with the first folder, the box about the failed
    // write, and the folder dialog again with the second one. The password is typed anew each
    // time.
    renew({requestStep(QStringLiteral("20-0000-0003")),
           QStringLiteral(
               "QImportP12FileDialog: choose fileButton=%1; type passwordEdit=renew-1234; press okButton")
               .arg(server.dir() + QStringLiteral("/renewal.p12")),
           QStringLiteral("QDefineEmail: press okButton"), passphraseStep, signStep,
           QStringLiteral("QMessageDialog: press okButton"), folderStep.arg(out),
           QStringLiteral("QMessageDialog: press okButton"), folderStep.arg(out2)});
    watch.stop();
    // Lets a waiting job go even if the stages were never passed, since it reads this local
    // variable by reference.
    nameTaken = true;
    EXPECT_EQ(stage, 2);
    // The box names the file whose name was taken and why.
    EXPECT_EQ(boxTexts(), (QStringList{"Start issuing process?",
                                       QStringLiteral("Your digital ID could not be written to \"%1\": %2.")
                                           .arg(taken, QString::fromLocal8Bit(std::strerror(EEXIST)))}));
    // The file that was there keeps its content: the write stops at an existing name and does not
    // replace it. The file in the second folder then shows that the key outlived the failed
    // attempt.
    EXPECT_EQ(fileBytes(taken), QByteArray("taken"));
    EXPECT_TRUE(QFile::exists(out2 + QStringLiteral("/Bruno_Lima.p12")));
    EXPECT_EQ(w.liveRuns(), 0);
}
} // namespace
