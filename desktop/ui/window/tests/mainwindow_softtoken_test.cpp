// The self-enrolment button on a software order, twice in one program run: each
// enrolment has its own controller, overlay, worker and thread, ends with the file and
// the status line, leaves no run, and logs no password.
#include "DrivenRun.h"
#include "EnrolmentRun.h"
#include "Log.h"
#include "MainWindowFixture.h"
#include "QWaitDialog.h"
#include "SoftToken.h"
#include "SoftTokenFixture.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <vector>

namespace
{
// enrolInto() presses the button's slot, answers the dialogs and, from a timer, notes the objects
// of the run while they live. It returns weak pointers once the window counts no live run, so the
// test can tell which objects are gone. The test body calls it twice on the same window, handing
// in the run before for comparison.
class SoftwareEnrolmentTest : public MainWindowFixture
{
  protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(server.serve());
        server.pointAt({"PREFIXES_TEVRA/12_CERT"});
    }
    void TearDown() override
    {
        // Repeated here because a failed ASSERT leaves the test body before its own call. The log
        // file lies in the temporary folder, which goes with the fixture after this.
        stopLogging();
        setLogType(LOG_TYPE_OFF);
        setLogLevel(LOG_INFO);
        MainWindowFixture::TearDown();
    }

    // What one enrolment was made of, seen while it ran.
    struct Seen
    {
        // A QPointer turns null when its object is destroyed. That lets the test ask after the run
        // whether these have gone, without touching freed memory.
        QPointer<QObject> controller;
        QPointer<QObject> worker;
        QPointer<QThread> thread;
        QPointer<QWaitDialog> overlay;
        // The overlay was not the one of the enrolment before (which may be gone by then).
        bool newOverlay = false;
    };

    Seen enrolInto(MainWindow& w, const QString& folder, const Seen* before)
    {
        Seen seen;
        // The enrolment runs inside the call to the button's slot, so its objects can be seen from
        // a timer that fires in the event loops of that call.
        QTimer peek;
        QObject::connect(&peek, &QTimer::timeout, window.get(),
                         [&]
                         {
                             // The first sighting is kept; later ticks leave it alone for as long
                             // as the controller lives.
                             if (seen.controller != nullptr)
                                 return;
                             auto* controller = window->findChild<SoftToken*>();
                             auto* run = window->findChild<EnrolmentRun*>();
                             // Before the run is live nothing is noted, and the next tick, 5 ms
                             // later, looks again.
                             if (controller == nullptr || run == nullptr || !run->isLive())
                                 return;
                             QWaitDialog* overlay = w.currentWaitDialogObject();
                             // If the overlay before has been destroyed, its pointer is null and
                             // any present overlay counts as new, even one that was given the same
                             // address.
                             seen = {controller, run->worker(), run->thread(), overlay,
                                     overlay != nullptr && (before == nullptr || before->overlay != overlay)};
                         });
        peek.start(5);
        DumpFile dump;
        // The call returns after the slot has finished; the four steps answer the order's data,
        // its confirmation, the certificate password and the folder, in that order.
        const DrivenRun run =
            runDriven(w, dump,
                      {"SelfEnrollment: type reqId=12-3456-7891; type password=demo123; press okButton",
                       "ShowPersonalDataDialog: press okButton",
                       "CertificatePassword: type lineEdit=demo123; press okButton", folderStep(folder)},
                      [&] { w.on_selfEnrollRadioButton_clicked(); });
        peek.stop();
        EXPECT_FALSE(run.failed) << dump.lines().join('\n').toStdString();
        EXPECT_EQ(run.stepsLeft, 0) << dump.lines().join('\n').toStdString();
        EXPECT_TRUE(QMessageDialog::shownBoxes().isEmpty());
        // The run ends when its controller goes, deleted later.
        EXPECT_TRUE(QTest::qWaitFor([&] { return w.liveRuns() == 0; }, 30000));
        // Handed back after the wait for the controller's deferred deletion, so the pointers
        // already show what went.
        return seen;
    }

    QuietAnswers quiet;
    QTemporaryDir dir;
    EnrolServerFixture server;
};

TEST_F(SoftwareEnrolmentTest, TwoEnrolmentsInOneRunEachGetTheirOwnControllerOverlayWorkerAndThread)
{
    MainWindow& w = open();
    w.show();
    const QString logPath = dir.filePath(QStringLiteral("zedka.log"));
    ASSERT_EQ(startLogging(LOG_MODE_EXPERT, LOG_TYPE_FILE, LOG_TRACE, logPath), 0u);
    std::vector<Seen> runs;
    runs.reserve(2);
    for (const char* name : {"first", "second"})
    {
        // Adds the name to failure messages, which otherwise would not tell the two enrolments
        // apart.
        SCOPED_TRACE(name);
        const QString folder = dir.filePath(QString::fromLatin1(name));
        // Both runs write a file of the same name. With a folder each, the second check cannot be
        // met by the first run's file.
        ASSERT_TRUE(QDir().mkpath(folder));
        // enrolInto() has returned before push_back touches the vector, so the pointer to the last
        // entry is valid for as long as it is used.
        runs.push_back(enrolInto(w, folder, runs.empty() ? nullptr : &runs.back()));
        const Seen& seen = runs.back();
        EXPECT_TRUE(seen.newOverlay);
        // The overlay may be hidden or already deleted; it just must not be left on the screen.
        EXPECT_TRUE(seen.overlay.isNull() || !seen.overlay->isVisible());
        // Controller, worker and thread went with the run.
        EXPECT_TRUE(seen.controller.isNull());
        EXPECT_TRUE(seen.worker.isNull());
        EXPECT_TRUE(seen.thread.isNull());
        const P12Contents contents = readP12(folder + QStringLiteral("/Bruno_Lima.p12"), "p12pass9");
        EXPECT_TRUE(contents.keyMatches);
        EXPECT_EQ(contents.friendlyName, QStringLiteral("Bruno Lima"));
        EXPECT_EQ(contents.caCount, 2);
        EXPECT_EQ(
            child<QLabel>("mainStatusLabel")->text(),
            QStringLiteral("The process finished successfully. Your p12 file is in the path that you have "
                           "chosen."));
    }
    // The log is closed before it is read, so that the text searched below is complete.
    stopLogging();
    QFile log(logPath);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    // These two come first because an empty log would pass the password checks without proving
    // anything.
    EXPECT_TRUE(text.contains("[TRACE]"));
    EXPECT_TRUE(text.contains("Start Self-Enrollment in SOFTWARE LINUX and MAC OS"));
    for (const QByteArray& secret : {QByteArray("demo123"), QByteArray("p12pass9")})
    {
        EXPECT_FALSE(text.contains(secret)) << secret.constData();
        // The encoded form is looked for as well: "demo123" would appear as "ZGVtbzEyMw==", which
        // the plain search misses.
        EXPECT_FALSE(text.contains(secret.toBase64())) << secret.constData();
    }
}
} // namespace
