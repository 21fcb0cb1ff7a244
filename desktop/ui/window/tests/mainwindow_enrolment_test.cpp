// The self-enrolment and renewal page buttons over the fake module and the enrolment
// test server: each order state's message or road, the runs they leave (none), and a
// run ended before the token library is finalised.
#include "DrivenRun.h"
#include "EnrolServerFixture.h"
#include "EnrolmentRun.h"
#include "Features.h"
#include "Log.h"
#include "MainWindowFixture.h"
#include "QMessageDialog.h"
#include "QWaitDialog.h"

#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <future>

namespace
{
// These message texts are compared in full with what the driver saw, so each must match the
// window's wording to the last character.
const char* const renewalText =
    "The request ID is for a renewal process. If you want to renew your certificate, "
    "please press the R button on the main screen of Morvane. If you have any "
    "questions, please contact your RA.";
const char* const notRenewalText =
    "The request ID is not for a renewal process. If you want to issue a new "
    "certificate, please press the X button on the main screen of Morvane. If you "
    "have any questions, please contact your RA.";
const char* const notYet =
    "Your request is not yet available to continue the process. If you have any questions "
    "please, contact your RA.";
const char* const revoked =
    "The order is revoked or rejected. If you have any questions please, contact your RA.";
const char* const notAllowed =
    "Your request is in a state that does not allow the process to continue. If you "
    "have any questions please, contact your RA.";
const char* const invalid =
    "Your request is in an invalid state. If you have any questions please, contact your RA.";
// Looked for in the log, not in a box: both decision functions return it as the road.
const char* const impossible = "This warning isn?t possible happens. Because all stores are verified.";
// No token in the fake module: the hardware road's token chooser, cancelled.
const char* const hardwareRoad = "User canceled operation to select token.";
const char* const softwareRoad = "Start Self-Enrollment in SOFTWARE LINUX and MAC OS";
// The renewal controller's last line; its first dialog is cancelled here.
const char* const renewalRoad = "Renewal closed";

// One order of the decision table.
struct Order
{
    // Above zero means a renewal order; zero or less means a first enrolment.
    int renewal;
    int status;
    // Makes a difference only with status 1 and HW_KEYSTORE, where it turns a permitted road into
    // the notAllowed box.
    bool keyPairId;
    // Compared case-sensitively, so the table's "hw_keystore" is neither hardware() nor software()
    // and reaches the last return of each decision function.
    QString keystore;

    // Pads the row to four digits, so row 7 becomes "12-0007-0000". The leading 12 has to be one
    // of the prefixes startServer() points at the server.
    QString orderID(int row) const { return QStringLiteral("12-%1-0000").arg(row, 4, 10, QLatin1Char('0')); }
    bool hardware() const { return keystore == QLatin1String("HW_KEYSTORE"); }
    bool software() const { return keystore == QLatin1String("SW_KEYSTORE"); }
};

// What a button makes of an order: the box ("" none), the confirmation shown, the road's WARN line.
struct Outcome
{
    QString box;
    bool confirmation = false;
    // At most one road is expected per order; empty means that none of the four known road lines
    // may appear in the log.
    QString road;
};

// The expected decisions of the self-enrolment button. The checks run from first to last and the
// first match wins, so their order is part of the table: a renewal order is turned away before the
// confirmation dialog, whatever its status or keystore.
Outcome selfEnrolment(const Order& o)
{
    if (o.renewal > 0)
        return {renewalText, false, {}};
    if (o.status == 0)
        return {notYet, true, {}};
    if (o.status == 4)
        return {revoked, true, {}};
    // Has to stand before the plain hardware check below. Status 1 on HW_KEYSTORE gives this box
    // with a key pair id, but the hardware road without one.
    if (o.status == 1 && o.keyPairId && o.hardware())
        return {notAllowed, true, {}};
    if (o.hardware())
        return {{}, true, hardwareRoad};
    if (o.status == 2 && o.software())
        return {{}, true, softwareRoad};
    // Software orders with status 1 or 3 end here, as 0 and 4 returned earlier and 2 took the
    // software road.
    if (o.software())
        return {invalid, true, {}};
    // Only an unknown keystore with status 1, 2 or 3 gets this far. It leaves a log line but no
    // box, unlike the same case in renewal().
    return {{}, true, impossible};
}

// The expected decisions of the renewal button. It differs from selfEnrolment() in never showing
// the confirmation dialog, in treating status 3 like status 0, and in having one road for both
// keystores.
Outcome renewal(const Order& o)
{
    if (o.renewal <= 0)
        return {notRenewalText, false, {}};
    if (o.status == 0 || o.status == 3)
        return {notYet, false, {}};
    if (o.status == 4)
        return {revoked, false, {}};
    if (o.status == 1 && o.keyPairId && o.hardware())
        return {notAllowed, false, {}};
    // Hardware gets through with status 2, or with status 1 and no key pair id; software gets
    // through with status 2 alone.
    if (o.hardware() || (o.status == 2 && o.software()))
        return {{}, false, renewalRoad};
    if (o.software())
        return {invalid, false, {}};
    return {invalid, false, impossible};
}

class EnrolmentEntryTest : public MainWindowFixture
{
  protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        ASSERT_TRUE(dir.isValid());
        QMessageDialog::clearShownBoxes();
    }
    void TearDown() override
    {
        // Logging stops here because the log file lies in dir, which is removed when the fixture
        // is destroyed after TearDown. The type and level are put back because startLog() raises
        // the level to trace.
        stopLogging();
        setLogType(LOG_TYPE_OFF);
        setLogLevel(LOG_INFO);
        MainWindowFixture::TearDown();
    }

    // The server with the decision table's orders added; every prefix points at it.
    void startServer()
    {
        // One tab-separated line per order: id, name, keystore, status, renewal flag, 2048, key
        // pair id. An order without a key pair keeps the last tab with nothing after it.
        QByteArray rows;
        QTextStream out(&rows);
        for (int i = 0; i < int(table.size()); ++i)
            out << table[i].orderID(i) << "\tCarla Dias\t" << table[i].keystore << '\t' << table[i].status
                << '\t' << table[i].renewal << "\t2048\t" << (table[i].keyPairId ? "a1b2c3" : "") << '\n';
        // A fixed order outside the table, for the tests that need a known id. Its last group,
        // 7894, keeps it apart from the table ids, which all end in 0000.
        out << "12-3456-7894\tCarla Dias\tHW_KEYSTORE\t0\t0\n";
        // QTextStream buffers its output, so without the flush rows could still lack lines when
        // the server gets it.
        out.flush();
        ASSERT_TRUE(server.serve({}, rows));
        // Prefix 98 is left out on purpose: the "no address for the prefix" case depends on it.
        server.pointAt({"PREFIXES_TEVRA/12_CERT", "PREFIXES_TEVRA/10_CERT", "PREFIXES_TEVRA/99_CERT"});
    }
    MainWindow& openShown()
    {
        MainWindow& w = open();
        // Dialogs are overlays: they show only over a shown window.
        w.show();
        return w;
    }
    void startLog()
    {
        // Trace level, so that the password search at the end of runTable() covers the most
        // detailed output too.
        logPath = dir.filePath(QStringLiteral("zedka.log"));
        ASSERT_EQ(startLogging(LOG_MODE_EXPERT, LOG_TYPE_FILE, LOG_TRACE, logPath), 0u);
    }
    QString logText() const
    {
        // Gives an empty string when the file can't be opened, which callers see as a log with no
        // lines.
        QFile file(logPath);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Runs `what` with the dialog driver answering from `texts`; the BOX lines it saw.
    QStringList driven(const QStringList& texts, const std::function<void()>& what)
    {
        // Returns only when the run is over. A step left unused fails the test, so the steps must
        // name exactly the dialogs that appear; an expected dialog that never shows is caught
        // here.
        DumpFile dump;
        const DrivenRun run = runDriven(dump, QString(), window->workerObject(), window.get(), texts, what);
        EXPECT_FALSE(run.guardFired);
        EXPECT_FALSE(run.failed) << dump.lines().join('\n').toStdString();
        EXPECT_EQ(run.stepsLeft, 0) << dump.lines().join('\n').toStdString();
        // Keeps everything from the fourth tab-separated field on, so a box text that contains
        // tabs itself stays whole.
        QStringList boxLines;
        for (const QString& line : dump.lines())
            if (line.startsWith(QStringLiteral("BOX\t")))
                boxLines << line.section(QLatin1Char('\t'), 3);
        return boxLines;
    }
    // The default password is also the string runTable() searches the log for; change both
    // together.
    static QString requestStep(const QString& orderID, const QString& password = QStringLiteral("demo123"))
    {
        return QStringLiteral("SelfEnrollment: type reqId=%1; type password=%2; press okButton")
            .arg(orderID, password);
    }
    // No wait overlay left over the window once deferred deletes have run.
    int waitDialogsLeft()
    {
        // A dialog closed with deleteLater() is still a child of the window until this event is
        // handled, and would be counted as left over.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return window->findChildren<QWaitDialog*>().size();
    }

    // Plays every order of the table through one button, with one window and one server
    // throughout. Each row must therefore leave the window idle, or the next starts from a dirty
    // state. The expected outcome supplies both the dialog answers and the checks.
    void runTable(void (MainWindow::*button)(), Outcome (*outcome)(const Order&), const char* subtitle)
    {
        startServer();
        MainWindow& w = openShown();
        startLog();
        for (int i = 0; i < int(table.size()); ++i)
        {
            const Order& o = table[i];
            SCOPED_TRACE(QStringLiteral("%1 renewal %2 status %3%4 %5")
                             .arg(o.orderID(i))
                             .arg(o.renewal)
                             .arg(o.status)
                             .arg(o.keyPairId ? " with key pair" : "")
                             .arg(o.keystore)
                             .toStdString());
            const Outcome expected = outcome(o);
            // Steps are listed in the order the dialogs open: request, confirmation, then the box
            // or the first dialog of the road.
            QStringList steps{requestStep(o.orderID(i))};
            if (expected.confirmation)
                steps << QStringLiteral("ShowPersonalDataDialog: press okButton");
            // The renewal road opens a different first dialog per keystore: the token chooser for
            // hardware, the P12 file chooser for software.
            if (expected.road == QLatin1String(renewalRoad))
                steps << (o.hardware() ? QStringLiteral("QSelectTokenDialog: press cancelButton")
                                       : QStringLiteral("QImportP12FileDialog: press cancelButton"));
            if (!expected.box.isEmpty())
                steps << QStringLiteral("QMessageDialog: press okButton");
            // The software road asks for the certificate password once its key is made.
            if (expected.road == QLatin1String(softwareRoad))
                steps << QStringLiteral("CertificatePassword: press cancelButton");
            if (expected.road == QLatin1String(hardwareRoad))
                steps << QStringLiteral("QSelectTokenDialog: press cancelButton");
            // The log grows over all rows, so only the text added after this point belongs to the
            // current one.
            const int logBefore = logText().size();
            QString shownSubtitle;
            // driven() blocks until the run ends, so the subtitle has to be read by a timer while
            // the dialog is open. Once the label is gone the last text read is kept for the check
            // below.
            QTimer peek;
            QObject::connect(&peek, &QTimer::timeout, window.get(),
                             [&]
                             {
                                 if (auto* label =
                                         window->findChild<QLabel*>(QStringLiteral("subtitleLabel")))
                                     shownSubtitle = label->text();
                             });
            peek.start(5);
            const QStringList boxes = driven(steps, [&] { (w.*button)(); });
            peek.stop();
            EXPECT_EQ(shownSubtitle, QString::fromLatin1(subtitle));
            EXPECT_EQ(boxes, expected.box.isEmpty() ? QStringList() : QStringList{expected.box});
            // A controller that took the run over goes later.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            const QString added = logText().mid(logBefore);
            // The road taken, and no other.
            for (const char* road : {hardwareRoad, softwareRoad, renewalRoad, impossible})
                EXPECT_EQ(added.contains(QLatin1String(road)), expected.road == QLatin1String(road)) << road;
            // A controller's run ends when the controller goes, deleted later.
            EXPECT_TRUE(QTest::qWaitFor([&] { return w.liveRuns() == 0; }, 30000));
            EXPECT_EQ(waitDialogsLeft(), 0);
            // After each run the selection must be back on the tokens button, not on the one just
            // used.
            EXPECT_TRUE(child<QRadioButton>("tokensRadioButton")->isChecked());
        }
        // The password is searched for over the whole log, both as typed and in Base64.
        const QString log = logText();
        EXPECT_FALSE(log.contains(QStringLiteral("demo123")));
        EXPECT_FALSE(log.contains(QString::fromLatin1(QByteArray("demo123").toBase64())));
    }

    // Every combination of 2 flags, 6 status and key pair pairs and 3 keystores: 36 rows. The flag
    // varies slowest and the keystore fastest, so row 20 is 18 + 0 + 2: renewal, status 0,
    // "hw_keystore".
    static std::vector<Order> decisionTable()
    {
        std::vector<Order> rows;
        // Status 1 is listed twice because it is the only one for which the key pair id changes
        // the outcome.
        const std::pair<int, bool> statuses[] = {{0, false}, {1, true},  {1, false},
                                                 {2, false}, {3, false}, {4, false}};
        for (int flag : {0, 1})
            for (const auto& status : statuses)
                for (const char* keystore : {"HW_KEYSTORE", "SW_KEYSTORE", "hw_keystore"})
                    rows.push_back({flag, status.first, status.second, QString::fromLatin1(keystore)});
        return rows;
    }

    // startServer() and runTable() both derive an order's id from its index here, so the rows must
    // not change between the two.
    const std::vector<Order> table = decisionTable();
    QTemporaryDir dir;
    EnrolServerFixture server;
    QString logPath;
};

TEST_F(EnrolmentEntryTest, SelfEnrolmentDecidesByRenewalFlagStatusAndKeystore)
{
    runTable(&MainWindow::on_selfEnrollRadioButton_clicked, selfEnrolment, "Self enrollment");
}

TEST_F(EnrolmentEntryTest, RenewalDecidesByRenewalFlagStatusAndKeystore)
{
    runTable(&MainWindow::on_renewalRadioButton_clicked, renewal, "Renewal");
}

TEST_F(EnrolmentEntryTest, AnOrderWithoutItemsIsRefusedWithItsCode)
{
    startServer();
    MainWindow& w = openShown();
    // The id is typed with spaces and isn't among the rows startServer() writes. The box follows
    // the request directly, with no confirmation dialog between.
    const QStringList boxes =
        driven({requestStep(QStringLiteral("99 0000 0014")), "QMessageDialog: press okButton"},
               [&] { w.on_selfEnrollRadioButton_clicked(); });
    EXPECT_EQ(boxes,
              QStringList{"An error occurred, please check your request ID (0x80001021). If you have any "
                          "questions please, contact your RA."});
    EXPECT_EQ(w.liveRuns(), 0);
}

TEST_F(EnrolmentEntryTest, RefusedRequestsAndUnconfirmedDataEndTheRun)
{
    startServer();
    MainWindow& w = openShown();
    struct Case
    {
        const char* name;
        QStringList steps;
        QStringList boxes;
    };
    // The "\\n" is a backslash and an n, as the dump keeps a box on one line. With an unknown
    // prefix the request dialog is still there after the box, hence the extra cancel. The
    // unconfirmed order has status 0, so an empty box list also shows that the decision, which
    // would give the notYet box, was never reached.
    const Case cases[] = {
        {"wrong password",
         {requestStep(QStringLiteral("12 3456 7894"), QStringLiteral("wrong")),
          "QMessageDialog: press okButton"},
         {"The personalization password is not correct. Please, contact your RA for more "
          "information.\\nError code "
          "00023."}},
        {"no address for the prefix",
         {QStringLiteral("SelfEnrollment: type reqId=98 1234 5678; type password=demo123; press okButton"),
          "QMessageDialog: press okButton", "SelfEnrollment: press cancelButton"},
         {"Check the request id. Please try again."}},
        {"data not confirmed",
         {requestStep(QStringLiteral("12-3456-7894")), "ShowPersonalDataDialog: press cancelButton"},
         {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(driven(c.steps, [&] { w.on_selfEnrollRadioButton_clicked(); }), c.boxes);
        EXPECT_EQ(w.liveRuns(), 0);
        EXPECT_EQ(waitDialogsLeft(), 0);
    }
}

TEST_F(EnrolmentEntryTest, CancelEndsTheRunsThreadAndWorker)
{
    // No server is needed: the run is cancelled in its first dialog, before any request is sent.
    MainWindow& w = openShown();
    for (auto button :
         {&MainWindow::on_selfEnrollRadioButton_clicked, &MainWindow::on_renewalRadioButton_clicked})
    {
        // Atomic because the lambda is connected without a context object and so runs in the
        // thread that emits finished().
        std::atomic<bool> threadFinished{false};
        QPointer<QObject> worker;
        // Starts at -1 so that a peek that never found a run can't pass for a count of 0.
        int liveWhileOpen = -1;
        QTimer peek;
        QObject::connect(&peek, &QTimer::timeout, window.get(),
                         [&]
                         {
                             auto* run = window->findChild<EnrolmentRun*>();
                             // Captures each run once; without the worker check every tick would
                             // connect to finished() again.
                             if (run == nullptr || worker != nullptr || !run->isLive())
                                 return;
                             worker = run->worker();
                             liveWhileOpen = w.liveRuns();
                             EXPECT_TRUE(run->thread()->isRunning());
                             QObject::connect(run->thread(), &QThread::finished,
                                              [&threadFinished] { threadFinished = true; });
                         });
        peek.start(5);
        driven({"SelfEnrollment: press cancelButton"}, [&] { (w.*button)(); });
        peek.stop();
        EXPECT_EQ(liveWhileOpen, 1);
        EXPECT_TRUE(threadFinished);
        EXPECT_TRUE(worker.isNull());
        EXPECT_EQ(w.liveRuns(), 0);
        EXPECT_EQ(waitDialogsLeft(), 0);
        // The run object itself goes by deferred deletion, later than its thread and worker, so it
        // is flushed before the window is searched.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(window->findChild<EnrolmentRun*>(), nullptr);
    }
}

TEST_F(EnrolmentEntryTest, ARunLastsAsLongAsTheControllerThatTookItOver)
{
    MainWindow& w = open();
    auto* run = new EnrolmentRun(new SelfEnrollFeatures(w.tokenManager()), &w);
    std::atomic<bool> threadFinished{false};
    QObject::connect(run->thread(), &QThread::finished, [&threadFinished] { threadFinished = true; });
    QPointer<QObject> worker = run->worker();
    // A plain QObject is enough, since the run depends only on the controller's destruction.
    auto* controller = new QObject(&w);
    run->adoptController(controller);
    EXPECT_EQ(run->controller(), controller);
    EXPECT_EQ(w.liveRuns(), 1);
    EXPECT_TRUE(run->thread()->isRunning());
    // The checks below follow with no event loop in between, so the thread must have ended and the
    // worker be gone by the time this delete returns.
    delete controller;
    EXPECT_EQ(w.liveRuns(), 0);
    EXPECT_TRUE(threadFinished);
    EXPECT_TRUE(worker.isNull());
}

TEST_F(EnrolmentEntryTest, ClosingTheWindowEndsALiveRunBeforeTheLibraryIsFinalised)
{
    MainWindow& w = open();
    auto* run = new EnrolmentRun(new SelfEnrollFeatures(w.tokenManager()), &w);
    EXPECT_EQ(w.liveRuns(), 1);
    QPKCSManager* manager = w.tokenManager();
    // Tells the test that the job is really executing; one merely queued could be dropped when the
    // thread quits, and would prove nothing.
    std::promise<void> started;
    // A job still running in the run's worker when the window goes.
    QMetaObject::invokeMethod(run->worker(),
                              [manager, &started]
                              {
                                  started.set_value();
                                  // Keeps the worker busy while the window is being destroyed. The
                                  // library call comes after the sleep, so a close that didn't
                                  // wait for the thread would put C_Finalize first.
                                  QThread::msleep(300);
                                  CK_INFO info{};
                                  manager->getInfo(&info);
                              });
    started.get_future().wait();
    fake.mark();
    // Destroys the window, so w, run and manager must not be used from here on.
    window.reset();
    const std::string calls = fake.transcript();
    const size_t job = calls.find("C_GetInfo");
    const size_t finalize = calls.find("C_Finalize");
    // Both calls must be found before their positions are compared: npos is the largest size_t, so
    // a missing C_Finalize would otherwise satisfy the last check.
    ASSERT_NE(job, std::string::npos) << calls;
    ASSERT_NE(finalize, std::string::npos) << calls;
    EXPECT_LT(job, finalize) << calls;
}
} // namespace
