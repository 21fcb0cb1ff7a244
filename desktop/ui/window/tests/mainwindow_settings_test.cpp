// The window's settings actions over the fake module, their dialogs answered by the
// dialog driver: the status line after Save and after a new time-out, nothing after Cancel.
#include "Configuration.h"
#include "DialogDriver.h"
#include "PagesFixture.h"
#include "QMessageDialog.h"
#include "UserFolders.h"
#include "dunvale_vendor.h"

#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>

// Own names: this file shares a translation unit with others in unity builds.
namespace mainwindow_settings_test
{

namespace
{
// The token, its user PIN credential and the selection in the window use this one id, so the
// window's actions work on the slot that was set up.
const CK_SLOT_ID slot = 0x1;

// openWithToken() opens the window on a fake token and starts collecting the status texts;
// driven() then runs one action while the dialog driver answers. A test compares statusTexts
// afterwards and clears it between its halves, since both halves share the window, the dump and
// the list.
class WindowSettingsTest : public PagesFixture
{
  protected:
    void SetUp() override
    {
        PagesFixture::SetUp();
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(folders.isValid());
        // The list of shown boxes is static and outlives a test, so it is emptied on both sides of
        // each one.
        QMessageDialog::clearShownBoxes();
    }
    void TearDown() override
    {
        QMessageDialog::clearShownBoxes();
        PagesFixture::TearDown();
    }

    MainWindow& openWithToken()
    {
        addToken(slot, CKF_TOKEN_INITIALIZED, "Fake Token");
        // The attribute entries point at these two locals and carry their sizes. The 300 differs
        // from the 600 typed later, so a time-out left unchanged cannot pass for the new one.
        CK_ULONG tries = 3;
        CK_ULONG timeout = 300;
        CK_ATTRIBUTE attributes[] = {{CKA_TRIES_REMAINING, &tries, sizeof tries},
                                     {CKA_AUTH_TIMEOUT, &timeout, sizeof timeout}};
        fake.AddCredential(slot, CKAID_USER_PIN, attributes, 2);
        MainWindow& w = openRead();
        w.show();
        selectSlot(slot);
        // Connected after the slot is selected, so texts from start-up and selection stay out of
        // the list. A label that is hidden when the signal comes adds nothing.
        QObject::connect(&w, &MainWindow::mainStatusChanged, &w,
                         [this, &w]
                         {
                             auto* label = w.findChild<QLabel*>(QStringLiteral("mainStatusLabel"));
                             if (label != nullptr && label->isVisibleTo(&w))
                                 statusTexts << label->text();
                         });
        return w;
    }

    // Runs `what` with the dialog driver answering from `texts`; false when a step was left.
    bool driven(const QStringList& texts, const std::function<void()>& what)
    {
        QVector<DialogDriver::Step> steps;
        for (const QString& text : texts)
        {
            DialogDriver::Step step;
            // EXPECT, because an ASSERT cannot be used in a function that returns bool; a bad step
            // is reported with its text and the run goes on.
            EXPECT_TRUE(DialogDriver::parseStep(text, step, nullptr)) << qPrintable(text);
            steps << step;
        }
        DialogDriver driver(dump, dir.path());
        driver.setSteps(steps);
        driver.start();
        // The action may sit in a dialog's own event loop, where this timer still fires. After 60
        // seconds it closes the visible dialogs, so that the action can return and the test does
        // not hang.
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, window.get(),
                         [this]
                         {
                             for (QDialog* open : window->findChildren<QDialog*>())
                                 if (open->isVisible())
                                     open->done(0);
                         });
        guard.start(60000);
        what();
        driver.stop();
        // Both are needed: a dialog that never opened leaves its step over, and a step that went
        // wrong sets the failure.
        return driver.stepsLeft() == 0 && !driver.failed();
    }

    QTemporaryDir dir;
    UserFolders folders;
    DumpFile dump;
    QStringList statusTexts;
};

TEST_F(WindowSettingsTest, SavedProxySettingsAreReportedInTheStatusLine)
{
    MainWindow& w = openWithToken();
    EXPECT_TRUE(
        driven({QStringLiteral("ConfigureProxyDialog: pick typeEdit=HTTP; type hostNameEdit=127.0.0.1; "
                               "type portEdit=3128; press saveButton")},
               [&] { w.onMenu_Preferences_ProxyConfiguration(); }));
    // Comparing the whole list also catches a message reported twice.
    EXPECT_EQ(statusTexts, QStringList{QStringLiteral("The configuration was saved successfully")});
    EXPECT_EQ(readUserSetting(QStringLiteral("Preferences/ProtocolType")), QStringLiteral("3"));

    // Without this the text from the save would still be in the list and the Cancel check would
    // fail.
    statusTexts.clear();
    EXPECT_TRUE(driven({QStringLiteral("ConfigureProxyDialog: press cancelButton")},
                       [&] { w.onMenu_Preferences_ProxyConfiguration(); }));
    EXPECT_TRUE(statusTexts.isEmpty());
}

TEST_F(WindowSettingsTest, TheTimeOutActionLogsInFirstAndReportsTheNewValue)
{
    MainWindow& w = openWithToken();
    fake.mark();
    // The steps are in the order the dialogs must come: the login, then the time-out.
    EXPECT_TRUE(
        driven({QStringLiteral("QLoginDialog: type PINEdit=1234; press okButton"),
                QStringLiteral("QAuthTimeOut: clear timeoutEdit; type timeoutEdit=600; press okButton")},
               [&] { w.onMenu_Token_ChangePINTimeoutAction(); }));
    EXPECT_EQ(statusTexts, QStringList{QStringLiteral("The timeout value has been changed successfully.")});
    // 600 is 0x258, so as an eight-byte little-endian number it reads 58 02 and six zero bytes.
    // Finding it shows that the typed value reached the module.
    EXPECT_NE(fake.transcript().find("template=[0x8000001d:5802000000000000]"), std::string::npos);

    statusTexts.clear();
    // The dump still holds the lines of the first half, so the count is taken before the second
    // and compared after it; an empty result could not be expected.
    const int turns = dump.lines().filter(QStringLiteral("QAuthTimeOut")).size();
    EXPECT_TRUE(driven({QStringLiteral("QLoginDialog: press cancelButton")},
                       [&] { w.onMenu_Token_ChangePINTimeoutAction(); }));
    EXPECT_TRUE(statusTexts.isEmpty());
    EXPECT_EQ(dump.lines().filter(QStringLiteral("QAuthTimeOut")).size(), turns) << "no login, no dialog";
}
} // namespace

} // namespace mainwindow_settings_test
