// The software self-enrolment controller over a worker in a thread of its own and the
// enrolment test server: the road to the PKCS #12 file, its ends, and the folder step
// with a cancel, a name taken after the check and a folder turned read-only.
#include "DrivenDialogFixture.h"
#include "Features.h"
#include "QWaitDialog.h"
#include "SoftToken.h"
#include "SoftTokenFixture.h"
#include "TakenName.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Compared as a whole string with the text the box really showed, so a change of one character in
// the dialog, even in the spaces where the literals join, fails the cancel test.
const char* const discardQuestion =
    "Your certificate was issued, but its private key exists only until it is saved. Without the "
    "PKCS#12 file the certificate cannot be used. Discard it?";
// One line of the script that answers the dialogs: the dialog's name, a colon, then its actions
// separated by semicolons. The test server accepts this password; the case that types "wrong" is
// refused.
const char* const passwordStep = "CertificatePassword: type lineEdit=demo123; press okButton";
// Set only in the environment of the child run of the read-only test. It tells that run to make
// the mount itself; without it the child would start a further child, and so on.
const char* const readOnlyChild = "ZEDKA_SOFTTOKEN_MOUNT_NAMESPACE";

// Makes two members of Features public so that the tests can look at the worker's state, and takes
// over the base constructors unchanged.
class KeyWorker : public SelfEnrollFeatures
{
  public:
    using Features::endUserCertificate;
    using Features::privateKey;
    using SelfEnrollFeatures::SelfEnrollFeatures;
};

// Builds one entry of the certificate subject. The same text serves as name and type, so
// subjectItem("C", "BR", "PrintableString") gives an item with name C, type C and value BR.
DataRequestMessage subjectItem(const char* type, const QString& value, const char* encoding)
{
    DataRequestMessage item;
    item.setName(QString::fromLatin1(type));
    item.setType(QString::fromLatin1(type));
    item.setValue(value);
    item.setEncoding(QString::fromLatin1(encoding));
    item.setCertificate(true);
    return item;
}

// Keeps the dialogs in the test's own thread and the worker in a second one, as the controller
// expects to work across the two. The server, the folders and the collected status texts belong to
// a single test.
class SoftTokenTest : public DrivenDialogFixture
{
  protected:
    // The base part comes first because the window and the manager used below are its. A failed
    // ASSERT leaves early with the worker still null and the thread not started; TearDown() still
    // runs then, and copes with both.
    void SetUp() override
    {
        DrivenDialogFixture::SetUp();
        start();
        ASSERT_TRUE(server.serve());
        // Two folders to choose from: "one" is the usual first choice, "two" the one taken after
        // the first was cancelled or could not be written.
        for (const char* name : {"one", "two"})
            ASSERT_TRUE(QDir(dir.path()).mkpath(QString::fromLatin1(name)));
        ASSERT_TRUE(elsewhere.isValid());
        // Moved before the thread starts, so that whatever is queued to the worker runs in that
        // thread from the beginning.
        worker = new KeyWorker(&manager);
        worker->moveToThread(&thread);
        thread.start();
        // As the main window relays the worker's messages.
        QObject::connect(worker, &Features::messageError, &window,
                         [this](const QString& text) { QMessageDialog::showError(text, &window, nullptr); });
        // The window as context object makes the lambda run in the window's thread although the
        // worker emits from its own, so statuses is changed and read in one thread only.
        QObject::connect(worker, &Features::updateMainStatus, &window,
                         [this](const QString& text) { statuses << text; });
    }
    void TearDown() override
    {
        // The order matters: the event loop is told to stop, wait() lasts until the thread has
        // ended, and only then is the worker deleted, when no slot of it can still be running.
        thread.quit();
        thread.wait();
        delete worker;
        DrivenDialogFixture::TearDown();
    }

    QString folder(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }

    // One enrolment of `orderID` for the holder `commonName`, the dialogs answered from `steps`;
    // returns once the controller has gone.
    void enrol(const QString& orderID, const QString& commonName, int keySize, const QStringList& steps)
    {
        // These are plain calls from the test's thread, not queued ones, so they must come before
        // initialize() gives the worker something to do.
        worker->setOrderID(orderID);
        worker->setCN(commonName);
        worker->setKeySize(keySize);
        // The common name goes in twice, by setCN() above and as the CN item here; both carry the
        // same text, as the checks on the subject, the friendly name and the file name rely on it.
        worker->setListDataRequestMessage({subjectItem("C", QStringLiteral("BR"), "PrintableString"),
                                           subjectItem("O", QStringLiteral("Test RA"), "PrintableString"),
                                           subjectItem("CN", commonName, "UTF8String")});
        auto* wait = new QWaitDialog(QString(), &window, 1.0);
        // The QPointer turns null by itself when the controller is deleted, which is how the end
        // of an enrolment is noticed below.
        QPointer<SoftToken> controller = new SoftToken(worker, wait, server.url(), &window);
        // This connection is what hides the wait dialog at the end, whatever the outcome; the
        // check on isVisible() below depends on it.
        QObject::connect(controller, &SoftToken::closeThis, wait, &QWaitDialog::close);
        driven(
            steps, [&] { controller->initialize(); }, worker);
        // Three different ways to go wrong: the time guard, a dialog that did not fit the script,
        // and steps left over because an expected dialog never came. The last two print the dump
        // of what was shown.
        EXPECT_FALSE(guardFired);
        EXPECT_FALSE(driverFailed) << dump.lines().join('\n').toStdString();
        EXPECT_EQ(stepsLeft, 0) << dump.lines().join('\n').toStdString();
        EXPECT_FALSE(wait->isVisible());
        // qWaitFor() keeps the event loop turning for up to 30 seconds, which a deferred deletion
        // needs to take place. The wait dialog goes only afterwards, since the controller was
        // given a pointer to it.
        EXPECT_TRUE(QTest::qWaitFor([&] { return controller.isNull(); }, 30000));
        delete wait;
    }
    QString importRequest() const
    {
        // Gives an empty string when no request was recorded; element() then answers "<missing>",
        // so the comparison fails with a readable value.
        const QStringList files = server.requestFiles(QStringLiteral("*-ImportPKCS10.xml"));
        return files.isEmpty() ? QString() : QString::fromUtf8(fileBytes(server.requestPath(files.first())));
    }
    static QString element(const QString& xml, const QString& name)
    {
        // A plain text search for the first pair of tags, without attributes or entities. An
        // absent element gives "<missing>" and an empty one an empty string, so the two can be
        // told apart.
        const int open = xml.indexOf(QLatin1Char('<') + name + QLatin1Char('>'));
        const int close = xml.indexOf(QStringLiteral("</") + name + QLatin1Char('>'));
        if (open < 0 || close < 0)
            return QStringLiteral("<missing>");
        // Skips the name and its two angle brackets: with <reqid> found at 10, the value starts at
        // 10 + 5 + 2 = 17.
        const int from = open + name.size() + 2;
        return xml.mid(from, close - from);
    }
    // The worker's members, read while it runs nothing.
    bool keyHeld()
    {
        bool held = false;
        // The lambda runs in the worker's thread, after whatever was queued there before, while
        // this thread blocks until it is done; that is why it may write to a local by reference.
        // Called from the worker's own thread it would deadlock.
        QMetaObject::invokeMethod(
            worker, [&] { held = worker->privateKey != nullptr; }, Qt::BlockingQueuedConnection);
        return held;
    }
    QStringList filesUnder(const QString& path) const
    {
        QStringList found;
        // QDir::System is needed to list a dangling link too, which QDir::Files alone leaves out.
        // Subfolders are not entered: for dir.path() the content of "one" and "two" does not
        // count.
        for (const QFileInfo& info :
             QDir(path).entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
            found << info.fileName();
        return found;
    }

    EnrolServerFixture server;
    // A folder apart from the ones offered in the dialog: it holds the target of the links and
    // serves for the trial mount.
    QTemporaryDir elsewhere;
    // A QThread must not be destroyed while it runs; TearDown() waits for its end before the
    // members go.
    QThread thread;
    // Owned by the fixture: created in SetUp() and deleted in TearDown() once its thread has
    // ended.
    KeyWorker* worker = nullptr;
    // Collects the status texts in order of arrival. enrol() does not clear it, so in a test with
    // several enrolments it holds the texts of all of them unless the test empties it.
    QStringList statuses;
};

TEST_F(SoftTokenTest, TheRoadWritesTheIssuedCertificateWithItsKeyIntoANewOwnerOnlyFile)
{
    enrol(QStringLiteral("12-3456-7891"), QStringLiteral("Maria Silva:123"), 1024,
          {passwordStep, folderStep(folder("one"))});
    EXPECT_TRUE(boxTexts().isEmpty()) << boxTexts().join('\n').toStdString();
    EXPECT_EQ(server.actions(), QStringList({"ImportPKCS10"}));
    const QString request = importRequest();
    EXPECT_EQ(element(request, QStringLiteral("reqid")), QStringLiteral("12-3456-7891"));
    // No device takes part here, so the token elements must be present but empty; an absent one
    // would read as "<missing>" and fail.
    for (const char* empty : {"tokenSerial", "tokenModel", "tokenManufacturer"})
        EXPECT_EQ(element(request, QString::fromLatin1(empty)), QString()) << empty;
    // The server issues only for the order's password: the certificate password went as it.
    const QByteArray pkcs10 = QByteArray::fromBase64(element(request, QStringLiteral("pkcs10")).toLatin1());
    // d2i_X509_REQ() moves the pointer it is given past the bytes it has read, so it gets a
    // variable of its own. The byte array keeps ownership of the data.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pkcs10.constData());
    X509_REQ* csr = d2i_X509_REQ(nullptr, &p, pkcs10.size());
    ASSERT_NE(csr, nullptr);
    // fromBase64() skips characters outside its alphabet, so decoding alone would also accept line
    // breaks; encoding the bytes again and comparing shows that the text held nothing else.
    EXPECT_EQ(element(request, QStringLiteral("pkcs10")),
              QString::fromLatin1(pkcs10.toBase64())); // standard alphabet with padding

    // The space and the colon of the common name each become an underscore in the file name, while
    // the certificate and the friendly name below keep them as they are.
    const QString file = folder("one") + QStringLiteral("/Maria_Silva_123.p12");
    struct stat info = {};
    // lstat() does not follow links, so a link left under that name would be seen as one and fail
    // the S_ISREG check.
    ASSERT_EQ(::lstat(QFile::encodeName(file).constData(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask keeps the setuid, setgid and sticky bits as well as the nine permission bits, so
    // the mode must be exactly 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const P12Contents contents = readP12(file, "p12pass9");
    ASSERT_TRUE(contents.opened);
    EXPECT_TRUE(contents.keyMatches);
    EXPECT_EQ(contents.keyBits, 1024);
    EXPECT_EQ(contents.commonName, QStringLiteral("Maria Silva:123"));
    EXPECT_EQ(contents.friendlyName, QStringLiteral("Maria Silva:123"));
    EXPECT_EQ(contents.caCount, 2);
    // The request's key is the file's.
    EVP_PKEY* requested = X509_REQ_get0_pubkey(csr);
    const unsigned char* c = reinterpret_cast<const unsigned char*>(contents.certificateDer.constData());
    X509* issued = d2i_X509(nullptr, &c, contents.certificateDer.size());
    ASSERT_NE(issued, nullptr);
    // EVP_PKEY_eq() returns 1 only for equal keys, 0 or a negative number otherwise, hence the
    // comparison with 1. Both keys are borrowed from csr and issued, so those are freed only after
    // this line.
    EXPECT_EQ(EVP_PKEY_eq(requested, X509_get0_pubkey(issued)), 1);
    X509_free(issued);
    X509_REQ_free(csr);

    EXPECT_EQ(statuses,
              QStringList({"The process finished successfully. Your p12 file is in the path that you "
                           "have chosen."}));
    // The texts of the wait dialog show the order of the stages: key pair, certificate, file.
    // section() from field 1 drops what stands before the first tab.
    QStringList waits;
    for (const QString& line : dumpedLines(dump, "WAIT"))
        waits << line.section(QLatin1Char('\t'), 1);
    EXPECT_EQ(waits, QStringList({"Generating key pair...", "Get certificate...", "Building .p12 file ..."}));
    // Once the file is written the worker must no longer hold the private key.
    EXPECT_FALSE(keyHeld());
}

TEST_F(SoftTokenTest, TheEndsBeforeTheFileShowTheirTextOnceAndWriteNothing)
{
    // Each row is one way to end without a file: the script, the requests the server must have
    // seen and the exact box texts. The missing end-user certificate shows only after the folder
    // was chosen, the missing reply certificates already before the folder dialog, so that row has
    // no folder step.
    const struct
    {
        const char* name;
        const char* orderID;
        QStringList steps;
        QStringList actions;
        QStringList boxes;
    } cases[] = {
        {"certificate password cancelled",
         "12-3456-7891",
         {"CertificatePassword: press cancelButton"},
         {},
         {}},
        {"server refuses the password",
         "12-3456-7891",
         {"CertificatePassword: type lineEdit=wrong; press okButton", "QMessageDialog: press okButton"},
         {"ImportPKCS10"},
         {"The personalization password is not correct. Please, contact your RA for more "
          "information.\nError code 00023."}},
        {"no end-user certificate",
         "99-0000-0015",
         {passwordStep, folderStep(folder("one")), "QMessageDialog: press okButton"},
         {"ImportPKCS10"},
         {"End user certificate not was received by Quandel"}},
        {"no certificate at all",
         "99-0000-0016",
         {passwordStep, "QMessageDialog: press okButton"},
         {"ImportPKCS10"},
         {"Unknown error. Reply isn't recognized."}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // One list of shown boxes and one server serve all rows, so the boxes and the recorded
        // requests of the row before are removed; otherwise the exact comparisons below would
        // count them again.
        QMessageDialog::clearShownBoxes();
        QDir requests(server.requestPath(QString()));
        for (const QString& file : requests.entryList({QStringLiteral("*.xml")}, QDir::Files))
            requests.remove(file);
        enrol(QString::fromLatin1(c.orderID), QStringLiteral("Eva Nunes"), 1024, c.steps);
        EXPECT_EQ(server.actions(), c.actions);
        EXPECT_EQ(boxTexts(), c.boxes);
        EXPECT_TRUE(filesUnder(folder("one")).isEmpty());
        // Not cleared between the rows on purpose of the check: no row may report success, so the
        // list has to stay empty to the end.
        EXPECT_TRUE(statuses.isEmpty());
    }
}

// However the server sends its CA certificates, one ImportPKCS10 ends with the key in its file:
// DER or PEM, with junk, root first or repeated, what issues the certificate goes with it and
// nothing else is said; another CA's chain or a certificate for another key is said in one box
// that names the file.
TEST_F(SoftTokenTest, EveryCaFormEndsWithTheKeyInItsFileAfterOneRequest)
{
    const struct
    {
        // Handed to the server to choose how it answers, and used again as the name of the row's
        // own folder.
        const char* form;
        int caCount;     // -1: the certificate is not the key's
        const char* box; // after the file's name; null: none
    } cases[] = {
        {"pem", 2, nullptr},
        {"der", 2, nullptr},
        {"junk", 2, nullptr},
        {"root-first", 2, nullptr},
        {"repeated", 2, nullptr},
        {"foreign", 0,
         "\", but its certificate chain is not complete.\nThe server sent no certificate that issues "
         "\"Bruno Lima\".\nThese certificates from the server do not issue your certificate and were left "
         "out: \"Dunvale Foreign Test CA\"."},
        {"other-key", -1,
         "\", so that nothing is lost, but they do not make a digital ID that can be used. Please contact "
         "your RA."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.form);
        QMessageDialog::clearShownBoxes();
        statuses.clear();
        // A fresh server for each form, so its list of actions starts empty. enrol() always uses
        // the fixture's server, which is why the steps are written out here with the other URL.
        EnrolServerFixture formServer;
        ASSERT_TRUE(formServer.serveCaForm(c.form));
        // Every row writes a file of the same name, so each needs its own folder; in a shared one
        // the second row would meet the file of the first.
        const QString target = folder("one") + QLatin1Char('/') + QString::fromLatin1(c.form);
        ASSERT_TRUE(QDir().mkpath(target));
        const QString file = target + QStringLiteral("/Bruno_Lima.p12");
        worker->setOrderID(QStringLiteral("12-3456-7891"));
        worker->setCN(QStringLiteral("Bruno Lima"));
        worker->setKeySize(1024);
        worker->setListDataRequestMessage({subjectItem("CN", QStringLiteral("Bruno Lima"), "UTF8String")});
        auto* wait = new QWaitDialog(QString(), &window, 1.0);
        QPointer<SoftToken> controller = new SoftToken(worker, wait, formServer.url(), &window);
        QObject::connect(controller, &SoftToken::closeThis, wait, &QWaitDialog::close);
        QStringList steps{passwordStep, folderStep(target)};
        // The extra step belongs only to rows that end with a box; in the others it would stay
        // unused and stepsLeft would not reach 0.
        if (c.box != nullptr)
            steps << "QMessageDialog: press okButton";
        driven(
            steps, [&] { controller->initialize(); }, worker);
        EXPECT_FALSE(driverFailed) << dump.lines().join('\n').toStdString();
        EXPECT_EQ(stepsLeft, 0) << dump.lines().join('\n').toStdString();
        EXPECT_TRUE(QTest::qWaitFor([&] { return controller.isNull(); }, 30000));
        delete wait;
        EXPECT_EQ(formServer.actions(), QStringList({"ImportPKCS10"}));
        // Holds for the "other-key" row too: its key has gone into the file, so the worker has no
        // reason to keep it.
        EXPECT_FALSE(keyHeld());
        if (c.box == nullptr)
            EXPECT_TRUE(boxTexts().isEmpty()) << boxTexts().join('\n').toStdString();
        else if (c.caCount < 0)
            EXPECT_EQ(boxTexts(),
                      QStringList({QStringLiteral("The certificate the server sent is not for your "
                                                  "key. Your key and the certificates the server "
                                                  "sent were written to \"") +
                                   file + QString::fromUtf8(c.box)}));
        else
            EXPECT_EQ(boxTexts(), QStringList({QStringLiteral("Your digital ID was written to \"") + file +
                                               QString::fromUtf8(c.box)}));
        EXPECT_TRUE(QFile::exists(file));
        // Here the file exists but is no usable digital ID, so no success may be reported, and the
        // checks on a matching key are skipped.
        if (c.caCount < 0)
        {
            EXPECT_TRUE(statuses.isEmpty());
            continue;
        }
        // The "foreign" row counts as a success as well: key and certificate match, only the chain
        // is missing, so its caCount is 0.
        EXPECT_EQ(statuses.size(), 1);
        const P12Contents contents = readP12(file, "p12pass9");
        EXPECT_TRUE(contents.keyMatches);
        EXPECT_EQ(contents.caCount, c.caCount);
    }
}

TEST_F(SoftTokenTest, AWaitDialogGoneWithItsJobIsNotTouchedByTheLaterSteps)
{
    auto* wait = new QWaitDialog(QString(), &window, 1.0);
    QPointer<SoftToken> controller = new SoftToken(worker, wait, server.url(), &window);
    // The window's job ended and took its dialog along before the request came back.
    delete wait;
    // sendP10() is called directly, without initialize() and without a key. It asks for the
    // certificate password first, and the cancel there ends the run before anything is sent, so
    // the bytes need not be a real request.
    driven(
        {"CertificatePassword: press cancelButton"},
        [&] { controller->sendP10(QByteArray("request"), QStringLiteral("12-3456-7891")); }, worker);
    EXPECT_FALSE(guardFired);
    EXPECT_FALSE(driverFailed) << dump.lines().join('\n').toStdString();
    EXPECT_EQ(stepsLeft, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return controller.isNull(); }, 30000));
    EXPECT_TRUE(server.actions().isEmpty());
}

TEST_F(SoftTokenTest, ACancelledFolderDiscardsOnlyWhenTheUserConfirms)
{
    // Yes: no file anywhere and the key is gone.
    enrol(QStringLiteral("12-3456-7891"), QStringLiteral("Bruno Lima"), 1024,
          {passwordStep, "SelectFolderST: press cancelButton", "QMessageDialog: press okButton"});
    EXPECT_EQ(boxTexts(), QStringList({discardQuestion}));
    EXPECT_TRUE(filesUnder(folder("one")).isEmpty());
    // Looks at the parent folder too, in case the file was written beside the offered folders
    // instead of in them.
    EXPECT_TRUE(filesUnder(dir.path()).isEmpty());
    EXPECT_FALSE(keyHeld());
    EXPECT_TRUE(statuses.isEmpty());

    // No: the folder dialog again, and the file.
    QMessageDialog::clearShownBoxes();
    // The same start, but cancelButton in the question means "keep it": the folder dialog must
    // come back with the issued certificate and key still there.
    enrol(QStringLiteral("12-3456-7891"), QStringLiteral("Bruno Lima"), 1024,
          {passwordStep, "SelectFolderST: press cancelButton", "QMessageDialog: press cancelButton",
           folderStep(folder("two"))});
    EXPECT_EQ(boxTexts(), QStringList({discardQuestion}));
    EXPECT_TRUE(readP12(folder("two") + QStringLiteral("/Bruno_Lima.p12"), "p12pass9").keyMatches);
    // Counts both enrolments together: the discarded one reported nothing, the saved one once.
    EXPECT_EQ(statuses.size(), 1);
}

// Runs the same test once for each way in which the file name can be taken.
class TakenAfterTheCheckTest : public SoftTokenTest, public ::testing::WithParamInterface<TakenBy>
{
};

TEST_P(TakenAfterTheCheckTest, TheBoxAndTheFolderDialogAgainAndTheNextFolderGetsTheFile)
{
    const QString target = elsewhere.filePath(QStringLiteral("target"));
    // Checked before anything is started, so a run without root skips this way and still covers
    // the other three.
    if (GetParam() == TakenBy::OtherUsersFile && ::geteuid() != 0)
        GTEST_SKIP() << "a file of another user needs root to make";
    // Takes the name after the controller has checked the folder and before it writes, so the
    // check cannot notice and the write itself has to refuse. takeName() returns an empty string
    // when it succeeded.
    AfterTheFolderCheck taker([&](const QString& path)
                              { EXPECT_EQ(takeName(GetParam(), path, target), QString()); });
    enrol(QStringLiteral("12-3456-7891"), QStringLiteral("Bruno Lima"), 1024,
          {passwordStep, folderStep(folder("one")), "QMessageDialog: press okButton",
           folderStep(folder("two"))});
    EXPECT_TRUE(taker.ran);
    // The box names the file that could not be written and why.
    ASSERT_EQ(boxTexts().size(), 1);
    // Only the beginning is compared, because the reason after the colon depends on how the name
    // was taken.
    EXPECT_TRUE(boxTexts()[0].startsWith(QStringLiteral("Your digital ID could not be written to \"%1\": ")
                                             .arg(folder("one") + QStringLiteral("/Bruno_Lima.p12"))))
        << boxTexts()[0].toStdString();
    // What took the name must be left as it was, and with a link nothing may have been written
    // through it into target.
    expectUntouched(GetParam(), folder("one") + QStringLiteral("/Bruno_Lima.p12"), target);
    const P12Contents contents = readP12(folder("two") + QStringLiteral("/Bruno_Lima.p12"), "p12pass9");
    EXPECT_TRUE(contents.keyMatches);
    EXPECT_EQ(contents.friendlyName, QStringLiteral("Bruno Lima"));
    EXPECT_EQ(statuses.size(), 1);
    // The key had to outlast the failed write to reach the second folder; after that it must be
    // gone.
    EXPECT_FALSE(keyHeld());
}

// The last argument names each instance after its way, so a failure shows which one it was instead
// of a bare index.
INSTANTIATE_TEST_SUITE_P(Ways, TakenAfterTheCheckTest,
                         ::testing::Values(TakenBy::File, TakenBy::OtherUsersFile, TakenBy::LinkToFile,
                                           TakenBy::DanglingLink),
                         [](const ::testing::TestParamInfo<TakenBy>& info) { return takenName(info.param); });

// Root may write into any folder its permissions refuse: only a read-only mount stops it,
// made in a mount namespace of its own, in a child run of this very test.
TEST_F(SoftTokenTest, AFolderTurnedReadOnlyAfterTheChoiceGetsNoFileAndTheNextFolderDoes)
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test has two roles: without the variable it only starts itself again under unshare and
    // judges the output, with it the part further down does the work.
    if (!qEnvironmentVariableIsSet(readOnlyChild))
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a read-only bind mount needs root";
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(readOnlyChild), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        // unshare writes its own errors to stderr, and the checks below search for them in the
        // same text as the test's output.
        child.setProcessChannelMode(QProcess::MergedChannels);
        // A mount namespace with private propagation keeps the mounts of the child away from the
        // rest of the system. The filter is built from the running test's own names, so the child
        // runs this test alone.
        child.start(QStringLiteral("unshare"),
                    {QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
                     QCoreApplication::applicationFilePath(),
                     QStringLiteral("--gtest_filter=%1.%2").arg(test->test_suite_name(), test->name())});
        ASSERT_TRUE(child.waitForStarted(30000));
        ASSERT_TRUE(child.waitForFinished(600000));
        const QString output = QString::fromUtf8(child.readAll());
        if (output.contains(QLatin1String("unshare failed")))
            GTEST_SKIP() << "no mount namespace here: " << output.trimmed().toStdString();
        // A skipped test also exits with 0, so a skip in the child has to be passed on as one. The
        // last 300 characters before the first "SKIPPED" carry its reason.
        if (output.contains(QLatin1String("[  SKIPPED ]")))
            GTEST_SKIP() << output.section(QStringLiteral("SKIPPED"), 0, 0).right(300).toStdString();
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
        // The exit code alone is not enough: a filter that matches no test exits with 0 too.
        EXPECT_TRUE(output.contains(QLatin1String("[  PASSED  ] 1 test"))) << output.toStdString();
        return;
    }
    const auto readOnlyMount = [](const QByteArray& path)
    {
        // Two calls are needed because Linux ignores MS_RDONLY when a bind mount is first made;
        // only the remount applies it. The && stops at the first failure, so errno still belongs
        // to the call that failed.
        return ::mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr) == 0 &&
               ::mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    };
    // Tried first on a folder of its own: where it cannot be made, the test says why.
    const QByteArray trial = QFile::encodeName(elsewhere.path());
    if (!readOnlyMount(trial))
        GTEST_SKIP() << "no read-only bind mount here: " << std::strerror(errno);
    ::umount2(trial.constData(), MNT_DETACH);
    const QByteArray one = QFile::encodeName(folder("one"));
    bool mounted = false;
    // The folder is still writable when it is chosen and checked, and turns read-only just before
    // the write. mounted proves afterwards that this really happened.
    AfterTheFolderCheck readOnly([&](const QString&) { mounted = readOnlyMount(one); });
    enrol(QStringLiteral("12-3456-7891"), QStringLiteral("Bruno Lima"), 1024,
          {passwordStep, folderStep(folder("one")), "QMessageDialog: press okButton",
           folderStep(folder("two"))});
    ::umount2(one.constData(), MNT_DETACH);
    EXPECT_TRUE(mounted);
    // Here the cause is known, so the whole text is compared, with the system's own words for
    // EROFS. arg() with two strings fills both places in one pass, so a percent sign in the path
    // is not taken for a place.
    EXPECT_EQ(boxTexts(), QStringList({QStringLiteral("Your digital ID could not be written to \"%1\": %2.")
                                           .arg(folder("one") + QStringLiteral("/Bruno_Lima.p12"),
                                                QString::fromLocal8Bit(std::strerror(EROFS)))}));
    EXPECT_TRUE(filesUnder(folder("one")).isEmpty());
    EXPECT_TRUE(readP12(folder("two") + QStringLiteral("/Bruno_Lima.p12"), "p12pass9").keyMatches);
}

TEST_F(SoftTokenTest, AFourThousandBitOrderGivesAFourThousandBitKeyInTheFile)
{
    enrol(QStringLiteral("12-3456-7891"), QStringLiteral("Bruno Lima"), 4096,
          {passwordStep, folderStep(folder("one"))});
    const P12Contents contents = readP12(folder("one") + QStringLiteral("/Bruno_Lima.p12"), "p12pass9");
    EXPECT_TRUE(contents.keyMatches);
    // Read from the key in the file, so the size has held all the way from setKeySize() to the
    // written PKCS #12 file.
    EXPECT_EQ(contents.keyBits, 4096);
}
} // namespace
