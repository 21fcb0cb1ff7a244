// The certificate and digital-ID import dialogs over the fake module, with a worker
// double in a thread of its own that records what it is asked and answers done.
#include "DrivenDialogFixture.h"
#include "Features.h"
#include "Log.h"
#include "QWaitDialog.h"
#include "certificates/QImportCertificateDialog.h"
#include "certificates/QImportDigitalIDDialog.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>

namespace
{
// The slot tokenSession puts its token in; the slot-event test uses 0x2 for its second token so
// that the two can be told apart.
const CK_SLOT_ID slot = 0x1;

// One import request as it arrived in the worker. A certificate import has no label or password
// and leaves both as null strings, which compare equal to "", so one loop can check both kinds of
// dialog.
struct WorkerCall
{
    QString name;
    QString file;
    QString label;
    QString password;
    bool importCA;
    // Read with getSession() while the slot runs, not passed as an argument: comparing it with the
    // test's handle also proves that the session was set on the worker before the job ran.
    CK_SESSION_HANDLE session;
};

// Takes the place of the real worker: the import slots touch neither file nor token, they store
// their arguments through record() and emit done. The slots run in the fixture's thread while the
// test reads from its own, hence the mutex and the atomics.
class RecordingWorker : public Features
{
    Q_OBJECT

  public:
    explicit RecordingWorker(QPKCSManager* manager) : Features(manager, nullptr) {}

    // Returns a copy made under the lock, so the test can go on using it while the worker's thread
    // appends.
    QVector<WorkerCall> calls() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }
    // What done carries; a held worker answers only when answerNow is invoked.
    std::atomic<int> answer{1};
    // Atomic like answer, because the test's thread writes both and record() reads them in the
    // worker's thread.
    std::atomic<bool> hold{false};

  public slots:
    void importCertificate(QString file, bool importCA)
    {
        record({QStringLiteral("importCertificate"), file, QString(), QString(), importCA, getSession()});
    }
    void importDigitalID(QString file, QString label, QString password, bool importCA)
    {
        record({QStringLiteral("importDigitalID"), file, label, password, importCA, getSession()});
    }
    // A slot, so that invokeMethod finds it by name and queues it into the worker's thread, where
    // done is then emitted as after a real job. It ignores hold and records nothing, so calls()
    // stays as it was.
    void answerNow(int v) { emit done(v); }

  private:
    // Stores the call before done goes out: a test whose dialog has ended on that answer finds the
    // call in calls().
    void record(const WorkerCall& call)
    {
        {
            // The inner block releases the lock before done is emitted. A directly connected
            // receiver that asked for calls() would otherwise lock the same non-recursive mutex
            // twice in one thread and hang.
            std::lock_guard<std::mutex> lock(mutex);
            recorded << call;
        }
        if (!hold)
            emit done(answer);
    }

    // Mutable because calls() is const and still has to lock it.
    mutable std::mutex mutex;
    QVector<WorkerCall> recorded;
};

// Gives each test a worker running in its own thread and a chooser folder inside the test's
// directory, and helpers that find the dialogs' widgets by object name.
class ImportDialogsTest : public DrivenDialogFixture
{
  protected:
    void SetUp() override
    {
        DrivenDialogFixture::SetUp();
        // The folder is a global that each file choice moves, so it is saved here and put back in
        // TearDown; otherwise later tests would start in a directory that is gone.
        savedFolder = defaultFileDialogFolder;
        defaultFileDialogFolder = dir.path();
        worker = new RecordingWorker(&manager);
        // Qt moves only objects without a parent, so nothing else owns the worker and TearDown has
        // to delete it.
        worker->moveToThread(&thread);
        thread.start();
    }
    void TearDown() override
    {
        // The order matters: quit ends the event loop, wait returns once the thread has finished,
        // and only then can the worker be deleted from this thread without an event of its own
        // still being delivered.
        thread.quit();
        thread.wait();
        delete worker;
        defaultFileDialogFolder = savedFolder;
        DrivenDialogFixture::TearDown();
    }
    // The token with its PIN object and a session on it, logged in when asked.
    CK_SESSION_HANDLE tokenSession(bool loggedIn)
    {
        addToken(slot, "Token");
        start();
        return session(slot, loggedIn);
    }
    // A file in a folder of its own under the test's folder.
    QString file(const QString& folder, const QString& name)
    {
        // mkpath also succeeds when the folder exists, and it creates nested ones such as "b/c" in
        // one go.
        QDir(dir.path()).mkpath(folder);
        const QString path = QDir(dir.filePath(folder)).filePath(name);
        QFile f(path);
        // Opening for writing creates the file. It stays empty, which is enough because the
        // recording worker takes only its path.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        return path;
    }
    // The answer has to be set before the click, since the click is what opens the chooser. An
    // empty name plays a chooser that was cancelled.
    void choose(QDialog& dialog, const QString& name)
    {
        FileDialogs::setNextFileName(name);
        part<QPushButton>(dialog, "fileButton")->click();
    }
    // EXPECT rather than ASSERT, because gtest's ASSERT macros work only in functions returning
    // void. The failure message carries the widget name that was looked for.
    template <typename T> static T* part(QDialog& dialog, const char* name)
    {
        T* widget = dialog.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // Both dialogs take the same arguments, so a table or loop can pick one by a flag. Callers
    // that drive the result read its real class name from the meta object, as the steps are
    // addressed by class.
    std::unique_ptr<QDialog> importDialog(bool digitalID, CK_SESSION_HANDLE session)
    {
        if (digitalID)
            return std::make_unique<QImportDigitalIDDialog>(worker, &manager, session, &window);
        return std::make_unique<QImportCertificateDialog>(worker, &manager, session, &window);
    }
    static bool okEnabled(QDialog& dialog) { return part<QPushButton>(dialog, "okButton")->isEnabled(); }

    QString savedFolder;
    QThread thread;
    RecordingWorker* worker = nullptr;
};

TEST_F(ImportDialogsTest, FormsCarryTheirNamesAndTexts)
{
    const CK_SESSION_HANDLE s = tokenSession(true);
    const struct
    {
        bool digitalID;
        const char* widget;
        const char* text;
    } cases[] = {
        {false, "titleLabel", "Import Certificate"},
        {false, "label1", "Certificate File"},
        {false, "importCACheckBox", "Import CA certificates"},
        {false, "okButton", "OK"},
        {false, "cancelButton", "Cancel"},
        {false, "fileButton", ""},
        {true, "titleLabel", "Import Digital ID"},
        {true, "label1", "Digital ID File"},
        {true, "label2", "Digital ID Password"},
        {true, "labelTokenLabel", "Label on Token"},
        {true, "customLabelCheckBox", "Set the ID label to a non default value"},
        {true, "importCACheckBox", "Import CA certificates"},
        {true, "okButton", "OK"},
        {true, "cancelButton", "Cancel"},
        {true, "fileButton", ""},
    };
    for (const auto& c : cases)
    {
        std::unique_ptr<QDialog> dialog = importDialog(c.digitalID, s);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Dialog"));
        EXPECT_EQ(dialog->size(), QSize(800, 600));
        QWidget* widget = dialog->findChild<QWidget*>(QString::fromLatin1(c.widget));
        ASSERT_NE(widget, nullptr) << c.widget;
        QString text;
        // Check boxes and push buttons are both QAbstractButton, so two casts cover the whole
        // table. The empty text expected of fileButton is therefore a real check that the button
        // carries no caption.
        if (auto* label = qobject_cast<QLabel*>(widget))
            text = label->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(widget))
            text = button->text();
        EXPECT_EQ(text.toStdString(), c.text) << c.widget;
        EXPECT_EQ(part<QFrame>(*dialog, "dialogMainFrame")->maximumWidth(), 290);
        EXPECT_EQ(part<QPushButton>(*dialog, "fileButton")->size(), QSize(27, 27));
    }
    QImportDigitalIDDialog digitalID(worker, &manager, s, &window);
    EXPECT_EQ(part<QLineEdit>(digitalID, "passwordEdit")->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(part<QPushButton>(digitalID, "okButton")->isDefault());
}

TEST_F(ImportDialogsTest, CertificateOkWaitsForAFileAndACancelledChoiceKeepsTheFirst)
{
    const CK_SESSION_HANDLE s = tokenSession(true);
    const QString first = file(QStringLiteral("a"), QStringLiteral("one.pem"));
    QImportCertificateDialog dialog(worker, &manager, s, &window);
    EXPECT_FALSE(okEnabled(dialog));
    EXPECT_FALSE(part<QCheckBox>(dialog, "importCACheckBox")->isChecked());
    choose(dialog, first);
    EXPECT_EQ(FileDialogs::lastCaption(), QStringLiteral("Select a Certificate file"));
    EXPECT_EQ(FileDialogs::lastFilter(),
              QStringLiteral("Certificate Files (*.pem *.cer *.crt *.p7b *.der);;All Files(*.*)"));
    EXPECT_TRUE(okEnabled(dialog));
    // The cancelled second choice must clear neither the path nor the OK button that the first one
    // enabled.
    choose(dialog, QString());
    EXPECT_TRUE(okEnabled(dialog));
    EXPECT_EQ(dialog.chosenFile(), first);
    EXPECT_EQ(part<QLineEdit>(dialog, "fileEdit")->text(), first);
}

// OK needs a file and, while the custom-label box is checked, a label that is more than spaces: "
// " keeps it disabled, "  Mine  " enables it. The password plays no part, so an empty one passes.
TEST_F(ImportDialogsTest, DigitalIdOkRule)
{
    const struct
    {
        const char* name;
        bool file;
        bool custom;       // the custom-label box checked
        const char* label; // typed into the label field while the box is checked
        const char* password;
        bool ok;
    } cases[] = {
        {"no_file", false, false, "", "pw", false},
        {"no_file_with_label", false, true, "Mine", "pw", false},
        {"file_default_label", true, false, "", "pw", true},
        {"empty_password_accepted", true, false, "", "", true},
        {"custom_empty", true, true, "", "pw", false},
        {"custom_blank", true, true, "   ", "pw", false},
        {"custom_padded", true, true, "  Mine  ", "pw", true},
        {"custom_text", true, true, "Mine", "", true},
    };
    const CK_SESSION_HANDLE s = tokenSession(true);
    const QString p12 = file(QStringLiteral("ids"), QStringLiteral("id.p12"));
    for (const auto& c : cases)
    {
        QImportDigitalIDDialog dialog(worker, &manager, s, &window);
        dialog.show();
        // The label field opens only with its box; until then the default label applies.
        EXPECT_FALSE(part<QLineEdit>(dialog, "customLabelEdit")->isEnabled()) << c.name;
        if (c.file)
            choose(dialog, p12);
        QTest::keyClicks(part<QLineEdit>(dialog, "passwordEdit"), QString::fromLatin1(c.password));
        if (c.custom)
        {
            part<QCheckBox>(dialog, "customLabelCheckBox")->click();
            EXPECT_TRUE(part<QLineEdit>(dialog, "customLabelEdit")->isEnabled()) << c.name;
            QTest::keyClicks(part<QLineEdit>(dialog, "customLabelEdit"), QString::fromLatin1(c.label));
        }
        EXPECT_EQ(okEnabled(dialog), c.ok) << c.name;
        if (c.custom)
        {
            // Unchecking empties the label and the default label is fine again.
            part<QCheckBox>(dialog, "customLabelCheckBox")->click();
            EXPECT_EQ(part<QLineEdit>(dialog, "customLabelEdit")->text(), QString()) << c.name;
            EXPECT_FALSE(part<QLineEdit>(dialog, "customLabelEdit")->isEnabled()) << c.name;
            // With the box unchecked only the file counts: custom_empty goes from disabled to
            // enabled, while no_file_with_label stays disabled.
            EXPECT_EQ(okEnabled(dialog), c.file) << c.name;
        }
        dialog.reject();
    }
}

TEST_F(ImportDialogsTest, TypingIntoTheFileFieldChangesNothing)
{
    const CK_SESSION_HANDLE s = tokenSession(true);
    const QString chosen = file(QStringLiteral("a"), QStringLiteral("one.p12"));
    QImportCertificateDialog certificate(worker, &manager, s, &window);
    QImportDigitalIDDialog digitalID(worker, &manager, s, &window);
    // The casts give the braced list one element type; without them the two pointer types would
    // not deduce.
    for (QDialog* dialog : {static_cast<QDialog*>(&certificate), static_cast<QDialog*>(&digitalID)})
    {
        dialog->show();
        auto* edit = part<QLineEdit>(*dialog, "fileEdit");
        // A typed path must not become the chosen file: the field stays empty and OK stays
        // disabled.
        QTest::keyClicks(edit, QStringLiteral("/etc/passwd"));
        EXPECT_EQ(edit->text(), QString());
        EXPECT_FALSE(okEnabled(*dialog));
        choose(*dialog, chosen);
        edit->setFocus();
        // The cursor goes to the end with nothing selected, so that accepted keys would show. One
        // "x" and two backspaces would turn "one.p12" into "one.p1"; a single backspace would only
        // undo the "x" and prove nothing.
        edit->end(false);
        QTest::keyClicks(edit, QStringLiteral("x"));
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClick(edit, Qt::Key_Backspace);
        EXPECT_EQ(edit->text(), chosen);
        dialog->hide();
    }
    EXPECT_EQ(certificate.chosenFile(), chosen);
    EXPECT_EQ(digitalID.chosenFile(), chosen);
}

TEST_F(ImportDialogsTest, AChoiceMovesTheFolderEveryNextChooserStartsIn)
{
    const CK_SESSION_HANDLE s = tokenSession(true);
    const QString inA = file(QStringLiteral("a"), QStringLiteral("one.pem"));
    const QString inB = file(QStringLiteral("b/c"), QStringLiteral("id.p12"));
    QImportCertificateDialog certificate(worker, &manager, s, &window);
    choose(certificate, inA);
    // lastFolder is where the chooser just opened, still the folder from SetUp;
    // defaultFileDialogFolder is where the next one will open, already moved to the chosen file's
    // folder.
    EXPECT_EQ(FileDialogs::lastFolder(), dir.path());
    EXPECT_EQ(defaultFileDialogFolder, dir.filePath(QStringLiteral("a")));

    // A dialog of the other kind starts in "a" as well, so the folder is shared between the
    // dialogs and not kept in each.
    QImportDigitalIDDialog digitalID(worker, &manager, s, &window);
    choose(digitalID, QString());
    EXPECT_EQ(FileDialogs::lastFolder(), dir.filePath(QStringLiteral("a")));
    EXPECT_EQ(FileDialogs::lastCaption(), QStringLiteral("Select a Digital ID file"));
    EXPECT_EQ(FileDialogs::lastFilter(), QStringLiteral("Digital ID Files (*.pfx *.p12);;All Files(*.*)"));
    // A cancelled chooser leaves the folder where it was.
    EXPECT_EQ(defaultFileDialogFolder, dir.filePath(QStringLiteral("a")));
    choose(digitalID, inB);
    EXPECT_EQ(defaultFileDialogFolder, dir.filePath(QStringLiteral("b/c")));
    // Cancelled on purpose: this chooser is opened only to see which folder it starts in.
    choose(certificate, QString());
    EXPECT_EQ(FileDialogs::lastFolder(), dir.filePath(QStringLiteral("b/c")));
}

TEST_F(ImportDialogsTest, TheWorkerGetsTheFileTheSessionAndTheBoxesAtOk)
{
    const struct
    {
        const char* name;
        bool digitalID;
        // Steps in the driver's notation, where a semicolon separates actions. A semicolon inside
        // a value is escaped: the literal s3cr\\;t is s3cr\;t in memory and is typed as s3cr;t.
        const char* actions; // after the file is chosen
        // What the worker must receive, spaces included: " My ID " arrives untrimmed, although the
        // OK rule ignores padding. A label typed before the box is unchecked arrives empty.
        const char* label;
        bool importCA;
    } cases[] = {
        {"certificate", false, "press okButton", "", false},
        {"certificate_with_ca", false, "check importCACheckBox; press okButton", "", true},
        {"certificate_ca_taken_back", false,
         "check importCACheckBox; uncheck importCACheckBox; press okButton", "", false},
        {"digital_id_default_label", true, "type passwordEdit=s3cr\\;t; press okButton", "", false},
        {"digital_id_label_and_ca", true,
         "type passwordEdit=s3cr\\;t; check customLabelCheckBox; type customLabelEdit= My ID ; check "
         "importCACheckBox; press okButton",
         " My ID ", true},
        {"digital_id_label_unchecked", true,
         "type passwordEdit=s3cr\\;t; check customLabelCheckBox; type customLabelEdit=Mine; uncheck "
         "customLabelCheckBox; press okButton",
         "", false},
    };
    const CK_SESSION_HANDLE s = tokenSession(true);
    const QString chosen = file(QStringLiteral("in"), QStringLiteral("object.p12"));
    // One worker serves all the cases and its list keeps growing, so the expected size rises by
    // one per dialog. A second request from the same OK would show as a wrong size.
    int expectedCalls = 0;
    for (const auto& c : cases)
    {
        std::unique_ptr<QDialog> dialog = importDialog(c.digitalID, s);
        const QString className = QString::fromLatin1(dialog->metaObject()->className());
        EXPECT_EQ(drive(*dialog, {className + ": choose fileButton=" + chosen + "; " + c.actions}, worker), 1)
            << c.name;
        EXPECT_EQ(stepsLeft, 0) << c.name;
        const QVector<WorkerCall> calls = worker->calls();
        // ASSERT, because last() on an empty list is not allowed.
        ASSERT_EQ(calls.size(), ++expectedCalls) << c.name;
        const WorkerCall& call = calls.last();
        EXPECT_EQ(call.name, c.digitalID ? "importDigitalID" : "importCertificate") << c.name;
        EXPECT_EQ(call.file, chosen) << c.name;
        EXPECT_EQ(call.session, s) << c.name;
        EXPECT_EQ(call.importCA, c.importCA) << c.name;
        EXPECT_EQ(call.label, QString::fromLatin1(c.label)) << c.name;
        // The certificate slot has no password parameter, so its record holds the null string.
        EXPECT_EQ(call.password, c.digitalID ? QStringLiteral("s3cr;t") : QString()) << c.name;
        // No box of the dialog's own; the wait overlay is gone.
        EXPECT_TRUE(boxTexts().isEmpty()) << c.name;
        for (QWaitDialog* wait : window.findChildren<QWaitDialog*>())
            EXPECT_FALSE(wait->isVisible()) << c.name;
    }
}

// The dialog reduces the answer to 0 or 1: the worker's 7 ends as 1, not as 7.
TEST_F(ImportDialogsTest, TheWorkersAnswerIsTheResult)
{
    const CK_SESSION_HANDLE s = tokenSession(true);
    const QString chosen = file(QStringLiteral("in"), QStringLiteral("c.pem"));
    for (int answer : {0, 1, 7})
    {
        // Set before the dialog is driven, because the worker answers as soon as it has recorded
        // the call.
        worker->answer = answer;
        QImportCertificateDialog dialog(worker, &manager, s, &window);
        EXPECT_EQ(drive(dialog,
                        {"QImportCertificateDialog: choose fileButton=" + chosen + "; press okButton"},
                        worker),
                  answer != 0 ? 1 : 0)
            << answer;
    }
    // The dialog hides itself at OK and finishes later: one line each, with the final result.
    QStringList results;
    for (const QString& line : dump.lines())
        if (line.startsWith(QStringLiteral("RESULT\t")))
            results << line;
    EXPECT_EQ(results.join('|').toStdString(),
              "RESULT\tQImportCertificateDialog\t0|RESULT\tQImportCertificateDialog\t1|"
              "RESULT\tQImportCertificateDialog\t1");
}

TEST_F(ImportDialogsTest, NotLoggedInTheLoginComesFirstAndItsCancelEndsWithNoCall)
{
    const CK_SESSION_HANDLE s = tokenSession(false);
    const QString chosen = file(QStringLiteral("in"), QStringLiteral("c.pem"));
    for (bool digitalID : {false, true})
    {
        std::unique_ptr<QDialog> dialog = importDialog(digitalID, s);
        const QString className = QString::fromLatin1(dialog->metaObject()->className());
        EXPECT_EQ(drive(*dialog,
                        {className + ": choose fileButton=" + chosen + "; press okButton",
                         "QLoginDialog: press cancelButton"},
                        worker),
                  0);
        EXPECT_EQ(stepsLeft, 0);
        // The list is still empty after both dialogs, so a cancelled login stops the import before
        // anything is queued.
        EXPECT_TRUE(worker->calls().isEmpty());
    }
    // loggedIn returns a code, not a truth value: 1 here after the cancelled logins, and 0 below
    // once the PIN was accepted.
    EXPECT_EQ(manager.loggedIn(s, CKU_USER), 1u);

    QImportCertificateDialog dialog(worker, &manager, s, &window);
    EXPECT_EQ(drive(dialog,
                    {"QImportCertificateDialog: choose fileButton=" + chosen + "; press okButton",
                     "QLoginDialog: type PINEdit=1234; press okButton"},
                    worker),
              1);
    EXPECT_EQ(manager.loggedIn(s, CKU_USER), 0u);
    // Exactly one call over the whole test: the one from the dialog whose login succeeded.
    ASSERT_EQ(worker->calls().size(), 1);
}

// The password reaches the worker and nothing else: not the log at its most
// talkative, not the driver's dump, not the field once the job is queued.
TEST_F(ImportDialogsTest, ThePasswordGoesToTheWorkerOnly)
{
    // Distinctive enough that a match in the log or the dump can only come from the password
    // itself.
    const QString password = QStringLiteral("Pw-7c1e-unique");
    const QString logPath = dir.filePath(QStringLiteral("trace.txt"));
    // Logging starts before the session is opened and the dialog is built, so that what they and
    // the login write is searched too.
    ASSERT_EQ(startLogging(LOG_MODE_EXTENSIVE, LOG_TYPE_FILE, LOG_TRACE, logPath), 0u);
    const CK_SESSION_HANDLE s = tokenSession(false);
    const QString chosen = file(QStringLiteral("in"), QStringLiteral("id.p12"));
    QImportDigitalIDDialog dialog(worker, &manager, s, &window);
    const int result =
        drive(dialog,
              {"QImportDigitalIDDialog: choose fileButton=" + chosen + "; type passwordEdit=" + password,
               "QImportDigitalIDDialog: press okButton", "QLoginDialog: type PINEdit=1234; press okButton"},
              worker);
    // Stopped before the file is read and before the first ASSERT that follows, which could return
    // early and leave logging on for later tests.
    stopLogging();
    EXPECT_EQ(result, 1);
    ASSERT_EQ(worker->calls().size(), 1);
    EXPECT_EQ(worker->calls().first().password, password);
    // Checked while the dialog object still exists: the field itself has been emptied, not just
    // hidden.
    EXPECT_EQ(part<QLineEdit>(dialog, "passwordEdit")->text(), QString());

    QFile log(logPath);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    // The worker's default answer of 1 appears in the log as device error 0x1. Finding this line
    // shows that the log covers the job to its end, so the missing password below means something.
    EXPECT_TRUE(text.contains("Failed to import the Digital ID. Device error (0x1).")) << text.constData();
    EXPECT_TRUE(text.contains("on_okButton_clicked")) << "the log is at its most talkative";
    EXPECT_FALSE(text.contains(password.toUtf8()));
    const QString dumped = dump.lines().join('\n');
    // The driver's dump does list the field, with a placeholder for its content.
    EXPECT_TRUE(dumped.contains("passwordEdit\tedit\tshown\tenabled\t<password>")) << qPrintable(dumped);
    EXPECT_FALSE(dumped.contains(password)) << qPrintable(dumped);
}

TEST_F(ImportDialogsTest, AFailingSessionQueryShowsTheLoginErrorAndEnds)
{
    const CK_SESSION_HANDLE s = tokenSession(true);
    const QString chosen = file(QStringLiteral("in"), QStringLiteral("c.pem"));
    for (bool digitalID : {false, true})
    {
        // The list of shown boxes outlives a dialog, so it is emptied for each pass to compare
        // only that pass's box.
        QMessageDialog::clearShownBoxes();
        std::unique_ptr<QDialog> dialog = importDialog(digitalID, s);
        const QString className = QString::fromLatin1(dialog->metaObject()->className());
        // Armed once the dialog exists, so the query that fails is one made while it is driven.
        // CKR_DEVICE_ERROR is 0x30, the code the message box shows.
        fake.FailCall("C_GetSessionInfo", 1, CKR_DEVICE_ERROR, 0);
        EXPECT_EQ(drive(*dialog,
                        {className + ": choose fileButton=" + chosen + "; press okButton",
                         "QMessageDialog: press okButton"},
                        worker),
                  0);
        EXPECT_EQ(boxTexts().join('|').toStdString(),
                  "Failed to import the Certificate. Login error (0x30).");
    }
    // A login state that cannot be read ends the import in the same way as a cancelled login:
    // nothing reaches the worker.
    EXPECT_TRUE(worker->calls().isEmpty());
}

// The dialog listens to the worker's done from the time it is shown, not only after OK, and
// applies the same reduction: 5 ends it with 1.
TEST_F(ImportDialogsTest, ADoneBeforeOkEndsTheDialog)
{
    const CK_SESSION_HANDLE s = tokenSession(true);
    for (int v : {1, 0, 5})
    {
        QImportDigitalIDDialog dialog(worker, &manager, s, &window);
        // Registered before exec, which blocks until the dialog ends. The call is queued to the
        // worker's thread and its answer comes back through the dialog's event loop.
        whenShown(&dialog, [this, v] { QMetaObject::invokeMethod(worker, "answerNow", Q_ARG(int, v)); });
        EXPECT_EQ(dialog.exec(), v != 0 ? 1 : 0) << v;
    }
    EXPECT_TRUE(worker->calls().isEmpty());
}

TEST_F(ImportDialogsTest, SlotEventsOfTheSessionsTokenEndTheDialog)
{
    // Added before tokenSession, because that is where start is called.
    addToken(0x2, "Other");
    const CK_SESSION_HANDLE s = tokenSession(true);
    const struct
    {
        const char* name;
        CK_SLOT_ID event;
        bool closeSession;
        bool ends;
    } cases[] = {
        {"another_slot", 0x2, false, false},
        {"sessions_slot", slot, false, true},
        {"session_gone", 0x2, true, true},
    };
    for (const auto& c : cases)
    {
        // The session_gone case closes a session of its own, so s stays open. Its event names slot
        // 0x2, not the token's slot: the dialog ends because its session no longer exists, not
        // because the slot matches.
        CK_SESSION_HANDLE own = s;
        if (c.closeSession)
            own = session(slot, false);
        QImportCertificateDialog dialog(worker, &manager, own, &window);
        bool stillOpen = false;
        whenShown(&dialog,
                  [&]
                  {
                      if (c.closeSession)
                          manager.closeSession(own);
                      emit manager.slotsChanged(c.event, 0);
                      // Read straight after the emit, before reject hides the dialog in every
                      // case. The reject is what lets exec return when the event did not end it.
                      stillOpen = dialog.isVisible();
                      dialog.reject();
                  });
        dialog.exec();
        EXPECT_EQ(stillOpen, !c.ends) << c.name;
    }
}

TEST_F(ImportDialogsTest, AnEventDuringTheWaitLeavesTheOverlayAndTheWorkerDecides)
{
    const CK_SESSION_HANDLE s = tokenSession(true);
    const QString chosen = file(QStringLiteral("in"), QStringLiteral("c.pem"));
    // Keeps the job open after it is recorded, which leaves time to send the slot event during the
    // wait.
    worker->hold = true;
    QImportCertificateDialog dialog(worker, &manager, s, &window);
    bool overlayStayed = false;
    // Neither result a dialog ends with here, so the check for 0 below fails if the timer never
    // got as far as its event.
    int resultAfterEvent = -1;
    // drive blocks until the dialog is done, so the checks run from a timer inside its event loop.
    auto* poll = new QTimer(&window);
    QObject::connect(poll, &QTimer::timeout,
                     [&]
                     {
                         QWaitDialog* shown = nullptr;
                         for (QWaitDialog* wait : window.findChildren<QWaitDialog*>())
                             if (wait->isVisible())
                                 shown = wait;
                         // Both are needed: the overlay can be up before the worker's thread has
                         // taken the queued job. Until then the timer just tries again 20 ms
                         // later.
                         if (shown == nullptr || worker->calls().isEmpty())
                             return;
                         // Stopped first, so the event and the answer are sent only once.
                         poll->stop();
                         EXPECT_EQ(shown->message(), QStringLiteral("The Certificate is being imported."));
                         emit manager.slotsChanged(slot, 0);
                         resultAfterEvent = dialog.result();
                         overlayStayed = shown->isVisible();
                         // Only this answer ends the wait; the result of 1 comes from it and not
                         // from the slot event.
                         QMetaObject::invokeMethod(worker, "answerNow", Q_ARG(int, 1));
                     });
    poll->start(20);
    EXPECT_EQ(drive(dialog, {"QImportCertificateDialog: choose fileButton=" + chosen + "; press okButton"}),
              1);
    EXPECT_EQ(resultAfterEvent, 0);
    EXPECT_TRUE(overlayStayed);
    EXPECT_FALSE(guardFired);
}
} // namespace

#include "importdialogs_test.moc"
