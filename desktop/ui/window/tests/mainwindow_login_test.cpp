// The window's token login and the contents report action over the fake module,
// the login dialog answered by the dialog driver.
#include "DialogDriver.h"
#include "DrivenRun.h"
#include "Features.h"
#include "FileDialogs.h"
#include "PagesFixture.h"
#include "QMessageDialog.h"
#include "QWaitDialog.h"
#include "dunvale_vendor.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

// Own names: this file shares a translation unit with others in unity builds.
namespace mainwindow_login_test
{

namespace
{
// The single slot these tests use.
const CK_SLOT_ID slot = 0x1;

class WindowLoginTest : public PagesFixture
{
  protected:
    void SetUp() override
    {
        PagesFixture::SetUp();
        ASSERT_TRUE(dir.isValid());
        QMessageDialog::clearShownBoxes();
        FileDialogs::clearAnswers();
        FileDialogs::setAnswersOnly(true);
    }
    void TearDown() override
    {
        QMessageDialog::clearShownBoxes();
        FileDialogs::clearAnswers();
        PagesFixture::TearDown();
    }

    // The token with its user-PIN object and a key pair, the window read and the token selected.
    MainWindow& openWithToken(CK_FLAGS flags, bool pinObject = true)
    {
        addToken(slot, flags, "Fake Token");
        if (pinObject)
        {
            // The user-PIN object reports three tries left. Passing false for pinObject leaves the
            // object out, which makes the window's search for it come back empty.
            CK_ULONG tries = 3;
            CK_ATTRIBUTE attribute{CKA_TRIES_REMAINING, &tries, sizeof tries};
            fake.AddCredential(slot, CKAID_USER_PIN, &attribute, 1);
        }
        fake.AddKeyPair(slot, "\x45", 1, "Signing Key");
        // The token, its PIN object and its keys are in place before the window opens, so its
        // first read finds them.
        MainWindow& w = openRead();
        // Dialogs are overlays: they show only over a shown window.
        w.show();
        selectSlot(slot);
        return w;
    }

    // Runs `what` with the dialog driver answering from `texts`.
    void driven(const QStringList& texts, const std::function<void()>& what)
    {
        const DrivenRun run = runDriven(dump, dir.path(), window->workerObject(), window.get(), texts, what);
        EXPECT_FALSE(run.guardFired);
        // Kept for the test to judge instead of being checked here. Each call overwrites the
        // values, so they have to be read before the next one.
        stepsLeft = run.stepsLeft;
        failed = run.failed;
    }

    QTemporaryDir dir;
    DumpFile dump;
    int stepsLeft = 0;
    bool failed = false;
};

TEST_F(WindowLoginTest, ALoggedInSessionNeedsNoDialog)
{
    MainWindow& w = openWithToken(CKF_TOKEN_INITIALIZED);
    // Logs in through the token manager, without a dialog. The mark follows it, so this C_Login is
    // not in the part of the transcript searched below.
    ASSERT_EQ(w.tokenManager()->login(w.mainSessionHandle(), CKU_USER, QStringLiteral("1234")), 0u);
    fake.mark();
    bool result = false;
    driven({}, [&] { result = w.doTokenLogin(); });
    EXPECT_TRUE(result);
    EXPECT_EQ(fake.transcript().find("C_Login"), std::string::npos);
    // The driver's dump has no TURN line, so no dialog had to be handled.
    EXPECT_TRUE(dump.lines().filter(QStringLiteral("TURN")).isEmpty());
}

TEST_F(WindowLoginTest, WithoutAPinObjectTheBoxOfTheSearchAndFalse)
{
    MainWindow& w = openWithToken(CKF_TOKEN_INITIALIZED, false);
    // The answer is set beforehand, so the box needs no driver and doTokenLogin can be called
    // directly.
    QMessageDialog::setNextAnswer(1);
    EXPECT_FALSE(w.doTokenLogin());
    ASSERT_EQ(QMessageDialog::shownBoxes().size(), 1);
    // The code 0x0 is CKR_OK: the search itself succeeded and simply found no PIN object.
    EXPECT_TRUE(QMessageDialog::shownBoxes()[0].text.startsWith(
        QStringLiteral("Error querying the pin object (0x0).")));
}

TEST_F(WindowLoginTest, ALockedTokenSaysHowToUnlockAndGoesBackToTheTokensAndReadsThemAgain)
{
    MainWindow& w = openWithToken(CKF_TOKEN_INITIALIZED | CKF_USER_PIN_LOCKED);
    // Leaves the tokens page, so that the return to page 0 checked below is a real change.
    w.onMenu_Token_ListTokenObjects();
    ASSERT_NE(child<QStackedWidget>("mainStackedWidget")->currentIndex(), 0);
    // Set up before the login so that a refresh finishing during the call is counted too.
    QSignalSpy passes(window.get(), &MainWindow::tokensRefreshed);
    // Starts as true, so the false expected below must come from the call.
    bool result = true;
    // No PIN is asked for: the box says where the way forward is.
    QMessageDialog::setNextAnswer(1);
    driven({}, [&] { result = w.doTokenLogin(); });
    EXPECT_FALSE(result);
    EXPECT_EQ(stepsLeft, 0);
    ASSERT_EQ(QMessageDialog::shownBoxes().size(), 1);
    EXPECT_EQ(QMessageDialog::shownBoxes()[0].text,
              QStringLiteral("The PIN of the token is locked. Unlock it with the PUK under Manage PIN/PUK."));
    EXPECT_EQ(child<QStackedWidget>("mainStackedWidget")->currentIndex(), 0);
    // The count is looked at first because wait() notices only signals sent after it starts. A
    // pass that had already finished would otherwise run into the timeout.
    EXPECT_TRUE(passes.count() > 0 || passes.wait(60000)) << "a new refresh pass";
}

TEST_F(WindowLoginTest, TheRightPinLogsTheMainSessionIn)
{
    MainWindow& w = openWithToken(CKF_TOKEN_INITIALIZED);
    bool result = false;
    driven({"QLoginDialog: type PINEdit=1234; press okButton"}, [&] { result = w.doTokenLogin(); });
    EXPECT_TRUE(result);
    EXPECT_FALSE(failed);
    // Here 0 is the CKR_OK return code, so it means that the user is logged in, not the opposite.
    EXPECT_EQ(w.tokenManager()->loggedIn(w.mainSessionHandle(), CKU_USER), 0u);
}

TEST_F(WindowLoginTest, TheDumpEndsQuietlyOnNoOnAnEventOrWithoutAName)
{
    MainWindow& w = openWithToken(CKF_TOKEN_INITIALIZED);
    // No.
    QMessageDialog::setNextAnswer(0);
    w.onMenu_Token_DumpTokenContents();
    // No file name was asked for, so the action stopped at the question.
    EXPECT_EQ(FileDialogs::answeredCount(), 0);
    // A slot event while the question is open closes it.
    QTimer::singleShot(0, &w, [&] { emit w.tokenManager()->slotsChanged(0x7, 0x10); });
    // Safety net: if the slot event does not close the question, this closes it after 60 seconds,
    // so the blocked call returns and the test fails instead of hanging.
    bool guardFired = false;
    QTimer::singleShot(60000, &w,
                       [&]
                       {
                           guardFired = true;
                           for (QMessageDialog* box : w.findChildren<QMessageDialog*>())
                               box->done(1);
                       });
    // No answer is set for this call, so the box really opens, and its event loop is what lets the
    // zero timer above deliver the slot event.
    w.onMenu_Token_DumpTokenContents();
    EXPECT_FALSE(guardFired);
    EXPECT_EQ(FileDialogs::answeredCount(), 0);
    // An empty name.
    fake.mark();
    QMessageDialog::setNextAnswer(1);
    // An empty name is what Qt's file dialogs return when the user cancels.
    FileDialogs::setNextFileName(QString());
    w.onMenu_Token_DumpTokenContents();
    // The count runs over the whole test. It is 1 because the two earlier attempts never reached
    // the file dialog.
    EXPECT_EQ(FileDialogs::answeredCount(), 1);
    EXPECT_EQ(fake.transcript().find("C_GetSessionInfo"), std::string::npos) << "no login asked";
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty());
}

TEST_F(WindowLoginTest, TheDumpWritesAnOwnerOnlyReportAfterTheLogin)
{
    MainWindow& w = openWithToken(CKF_TOKEN_INITIALIZED);
    const struct
    {
        const char* given;
        // A name without the ending gets .tkn added, so "out" becomes "out.tkn". An ending already
        // there is kept whatever its case, so "a.TKN" stays as it is.
        const char* written;
    } names[] = {{"out", "out.tkn"}, {"a.TKN", "a.TKN"}};
    for (const auto& n : names)
    {
        const QString given = dir.filePath(QString::fromLatin1(n.given));
        QMessageDialog::setNextAnswer(1);
        FileDialogs::setNextFileName(given);
        driven({"QLoginDialog: type PINEdit=1234; press okButton"},
               [&] { w.onMenu_Token_DumpTokenContents(); });
        EXPECT_EQ(stepsLeft, 0) << n.given;
        EXPECT_EQ(FileDialogs::lastCaption(), QStringLiteral("Dump Token Contents"));
        EXPECT_EQ(FileDialogs::lastFilter(), QStringLiteral("Token Contents File (*.tkn)"));
        const QString written = dir.filePath(QString::fromLatin1(n.written));
        QFile report(written);
        ASSERT_TRUE(report.open(QIODevice::ReadOnly)) << n.written;
        const QByteArray text = report.readAll();
        EXPECT_TRUE(text.contains("Signing Key")) << "the private key is listed";
        // This defines a zero-initialised variable, with the braces as its initialiser. The word
        // struct is needed because stat is also the name of a function.
        struct stat info
        {
        };
        ASSERT_EQ(::stat(QFile::encodeName(written).constData(), &info), 0);
        // The mask keeps just the permission bits, and 0600 is read and write for the owner with
        // nothing for group or others.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << n.written;
        // Polled, since the status text may be set only after the action has returned.
        QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>("mainStatusLabel")->text(),
                                  QStringLiteral("The token contents have been dumped successfully."), 60000);
        // Without the logout the next round would find the session logged in, no PIN dialog would
        // open, and its login step would be left over.
        w.tokenManager()->logout(w.mainSessionHandle());
    }
}

TEST_F(WindowLoginTest, ACancelledLoginStartsNoDump)
{
    MainWindow& w = openWithToken(CKF_TOKEN_INITIALIZED);
    // The question is answered with yes and a file name is given, so the cancelled login is the
    // one thing that can stop the dump.
    QMessageDialog::setNextAnswer(1);
    FileDialogs::setNextFileName(dir.filePath(QStringLiteral("out")));
    driven({"QLoginDialog: press cancelButton"}, [&] { w.onMenu_Token_DumpTokenContents(); });
    EXPECT_EQ(stepsLeft, 0);
    // The name to look for is the one with the ending added, as the previous test shows for "out".
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("out.tkn"))));
    // No wait dialog is left under the window, which fits a dump that was never started.
    EXPECT_TRUE(w.findChildren<QWaitDialog*>().isEmpty());
}
} // namespace

} // namespace mainwindow_login_test
