// The window's Manage PIN/PUK over the fake module: the chooser, the change dialog
// in the chosen mode, the main session's logout, the status line and the refill.
#include "DrivenRun.h"
#include "LogCapture.h"
#include "PagesFixture.h"
#include "QMessageDialog.h"
#include "dunvale_vendor.h"

#include <QLabel>
#include <QTemporaryDir>

// Own names: this file shares a translation unit with others in unity builds.
namespace mainwindow_pin_test
{

namespace
{
// The menu handler runs against a fake token module that records the calls made to it, so the
// tests can check which calls were made and in what order, besides the dialogs and the status
// text. A test opens the window with openWithToken(), calls fake.mark() where the transcript
// matters, plays its steps through manage() and then compares. One table-driven test covers the
// choices and their cancelled or failed variants; the two after it look closely at error boxes.
const CK_SLOT_ID slot = 0x1;
const long notAJavaCard = 0x80002001;
// The flags of a token with a usable PIN, neither locked nor due for change. Rows add one more bit
// to reach the unlock or the transport mode.
const CK_FLAGS kReadyFlags = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED;

class WindowPinTest : public PagesFixture
{
  protected:
    void SetUp() override
    {
        PagesFixture::SetUp();
        ASSERT_TRUE(jc.ok());
        ASSERT_TRUE(dir.isValid());
        for (const char* key :
             {"Actions/ChangePINAction", "Actions/UnlockPINAction", "Actions/ChangePUKAction"})
            set(key, "on");
        // The list of shown boxes is static and outlives a test, so it is emptied at both ends:
        // boxes from earlier tests are not counted here, and those of this test do not reach the
        // next one.
        QMessageDialog::clearShownBoxes();
    }
    void TearDown() override
    {
        QMessageDialog::clearShownBoxes();
        PagesFixture::TearDown();
    }

    // The token and its PIN object are put into the fake before the window opens, so the first
    // reading already finds them. Status texts are collected only after the slot is selected,
    // which keeps those of the opening out of statuses. With pinObject false the token has no PIN
    // object to be found. The returned reference is valid until the fixture's window is reset.
    MainWindow& openWithToken(CK_FLAGS flags, bool pinObject = true)
    {
        jc.Reset();
        jc.SetResult("JC_IsAJavaCard", notAJavaCard);
        addToken(slot, flags, "Fake Token");
        if (pinObject)
        {
            CK_ULONG tries = 3;
            CK_ATTRIBUTE attribute{CKA_TRIES_REMAINING, &tries, sizeof tries};
            fake.AddCredential(slot, CKAID_USER_PIN, &attribute, 1);
        }
        MainWindow& w = openRead();
        w.show();
        selectSlot(slot);
        // Every text the status line shows, however soon its timer clears it.
        QObject::connect(&w, &MainWindow::mainStatusChanged, &w,
                         [this]
                         {
                             // An empty text means the line was cleared and is skipped, so
                             // statuses stays empty when nothing was reported. The window is the
                             // connection's context object, so the connection ends with it and a
                             // reopened window does not report twice.
                             const QString text = child<QLabel>("mainStatusLabel")->text();
                             if (!text.isEmpty())
                                 statuses << text;
                         });
        return w;
    }

    // Runs the action with the dialog driver answering from `steps`; the turns'
    // "CLASS:title" and the log at DEBUG.
    QString manage(MainWindow& w, const QStringList& steps, QStringList* turns)
    {
        QString log;
        // The two helpers are nested: the driver starts the outer lambda, which captures the log
        // while the handler runs inside it. The log therefore leaves through a captured variable,
        // as runDriven() returns only the run.
        const DrivenRun run = runDriven(w, dir.path(), steps,
                                        [&] {
                                            log = debugLogOf(dir.filePath(QStringLiteral("log")),
                                                             [&] { w.onMenu_Token_ManagePINPUK(); });
                                        });
        EXPECT_FALSE(run.guardFired);
        EXPECT_EQ(run.stepsLeft, 0);
        EXPECT_FALSE(run.failed);
        *turns = run.titles();
        return log;
    }
    // The transcript's text for a logout of the window's main session, so that a logout of another
    // session is not taken for it. The handle is written in hex without padding: 31 gives
    // C_Logout(session=0x1f).
    QString mainLogout(MainWindow& w) const
    {
        return QStringLiteral("C_Logout(session=0x%1)").arg(w.mainSessionHandle(), 0, 16);
    }

    QTemporaryDir dir;
    QStringList statuses;
};

// One scripted run and what it must leave behind: the token's flags and the steps go in, the
// remaining fields are expectations, and name labels the failures.
struct ManageRow
{
    const char* name;
    CK_FLAGS flags;
    QStringList steps;
    QStringList turns;
    bool logout;     // the main session logged out before the change
    QString status;  // empty: none
    bool refill;     // the token tree read again
    QString logLine; // empty: not checked
    // The PIN the fake must hold at the end, whether or not the run changed it.
    const char* userPin;
};

TEST_F(WindowPinTest, EachChoiceRunsItsModeAndReportsIt)
{
    const QString chooser = QStringLiteral("QManageLoginDialog:Manage PIN/PUK");
    // The two-argument arg() fills in the old code once and the new one twice, as new and as
    // confirmation. For the unlock and Change PUK rows the old code is the PUK, 87654321, though
    // the field is still PINEdit.
    const QString changing = QStringLiteral("QChangeLoginDialog: type PINEdit=%1; type newPINEdit=%2; type "
                                            "confirmNewPINEdit=%2; press okButton");
    // Differences worth keeping in mind: unlocking does not log the main session out, while the
    // other modes do so even if their dialog is then cancelled. Cancelling the change dialog still
    // refills the tree for Change PIN and Unlock PIN, but not for the transport PIN. ChangePuk
    // leaves the user PIN at 1234.
    const ManageRow rows[] = {
        {"Cancelled",
         kReadyFlags,
         {"QManageLoginDialog: press cancelButton"},
         {chooser},
         false,
         {},
         false,
         {},
         "1234"},
        {"ChangePin",
         kReadyFlags,
         {"QManageLoginDialog: check changePINRadioButton; press okButton", changing.arg("1234", "5678")},
         {chooser, "QChangeLoginDialog:Change PIN"},
         true,
         "The PIN is changed successfully.",
         true,
         "The user is not logged.",
         "5678"},
        {"ChangePinCancelledStillRefills",
         kReadyFlags,
         {"QManageLoginDialog: press okButton", "QChangeLoginDialog: press cancelButton"},
         {chooser, "QChangeLoginDialog:Change PIN"},
         true,
         {},
         true,
         {},
         "1234"},
        {"ChangePinWrongOldPin",
         kReadyFlags,
         {"QManageLoginDialog: press okButton", changing.arg("4321", "5678"),
          "QMessageDialog: press okButton"},
         {chooser, "QChangeLoginDialog:Change PIN", "QMessageDialog:Error"},
         true,
         {},
         true,
         {},
         "1234"},
        {"UnlockPin",
         kReadyFlags | CKF_USER_PIN_LOCKED,
         {"QManageLoginDialog: press okButton", changing.arg("87654321", "5678")},
         {chooser, "QChangeLoginDialog:Unlock PIN"},
         false,
         "The PIN is unlocked successfully.",
         true,
         "Session success 'Unlock PIN' = ",
         "5678"},
        {"UnlockPinCancelled",
         kReadyFlags | CKF_USER_PIN_LOCKED,
         {"QManageLoginDialog: press okButton", "QChangeLoginDialog: press cancelButton"},
         {chooser, "QChangeLoginDialog:Unlock PIN"},
         false,
         {},
         true,
         "Session not success 'Unlock PIN' = ",
         "1234"},
        {"ChangePuk",
         kReadyFlags,
         {"QManageLoginDialog: check changePUKRadioButton; press okButton",
          changing.arg("87654321", "11223344")},
         {chooser, "QChangeLoginDialog:Change PUK"},
         true,
         "The PUK is changed successfully.",
         true,
         {},
         "1234"},
        {"TransportPin",
         kReadyFlags | CKF_USER_PIN_TO_BE_CHANGED,
         {"QManageLoginDialog: press okButton", changing.arg("1234", "5678")},
         {chooser, "QChangeLoginDialog:Change Transport PIN"},
         true,
         "Your PIN was successfully changed!",
         true,
         {},
         "5678"},
        {"TransportPinCancelledNoRefill",
         kReadyFlags | CKF_USER_PIN_TO_BE_CHANGED,
         {"QManageLoginDialog: press okButton", "QChangeLoginDialog: press cancelButton"},
         {chooser, "QChangeLoginDialog:Change Transport PIN"},
         true,
         {},
         false,
         {},
         "1234"},
    };
    for (const ManageRow& row : rows)
    {
        // Each row starts afresh. The old window goes before the fake is reset, so whatever it
        // calls while closing does not meet an emptied module.
        window.reset();
        fake.Reset();
        statuses.clear();
        MainWindow& w = openWithToken(row.flags);
        // Opening the window has already read the tokens; the mark keeps those calls from counting
        // as a refill.
        fake.mark();
        QStringList turns;
        const QString log = manage(w, row.steps, &turns);
        EXPECT_EQ(turns.join(" | ").toStdString(), row.turns.join(" | ").toStdString()) << row.name;
        const std::string calls = fake.transcript();
        const size_t logout = calls.find(mainLogout(w).toStdString());
        EXPECT_EQ(logout != std::string::npos, row.logout) << row.name;
        if (row.logout)
        {
            // If the transcript has no C_Login, find() returns npos, the largest size_t, so a row
            // cancelled before any login passes as well.
            EXPECT_LT(logout, calls.find("C_Login(")) << row.name << ": before the change's own calls";
        }
        EXPECT_EQ(statuses.join(" | ").toStdString(), row.status.toStdString()) << row.name;
        // Listing the slots again is taken as the sign that the tree was refilled.
        EXPECT_EQ(calls.find("C_GetSlotList(") != std::string::npos, row.refill) << row.name;
        if (!row.logLine.isEmpty())
        {
            EXPECT_TRUE(log.contains(row.logLine)) << row.name << qPrintable(log);
        }
        EXPECT_EQ(fake.userPin(slot), row.userPin) << row.name;
    }
}

// The table's ChangePinWrongOldPin row plays the same steps but checks only the box's title; here
// its text is fixed, including the code 0xa0, which is CKR_PIN_INCORRECT.
TEST_F(WindowPinTest, TheWrongOldPinShowsTheDialogsTextInABox)
{
    MainWindow& w = openWithToken(kReadyFlags);
    QStringList turns;
    QMessageDialog::clearShownBoxes();
    manage(w,
           {"QManageLoginDialog: press okButton",
            "QChangeLoginDialog: type PINEdit=4321; type newPINEdit=5678; type confirmNewPINEdit=5678; press "
            "okButton",
            "QMessageDialog: press okButton"},
           &turns);
    ASSERT_EQ(QMessageDialog::shownBoxes().size(), 1);
    EXPECT_EQ(QMessageDialog::shownBoxes()[0].text,
              QStringLiteral("Operation failed. PIN Incorrect (0xa0)."));
}

// The PUK change looks for the PIN object first. When there is none, the error box ends the run
// before the change dialog opens, so the script has just two steps.
TEST_F(WindowPinTest, ChangePukWithoutAPinObjectStopsAtTheSearchsBox)
{
    MainWindow& w = openWithToken(kReadyFlags, false);
    fake.mark();
    QStringList turns;
    manage(
        w,
        {"QManageLoginDialog: check changePUKRadioButton; press okButton", "QMessageDialog: press okButton"},
        &turns);
    EXPECT_EQ(turns.join(" | ").toStdString(), "QManageLoginDialog:Manage PIN/PUK | QMessageDialog:Error");
    ASSERT_EQ(QMessageDialog::shownBoxes().size(), 1);
    EXPECT_TRUE(QMessageDialog::shownBoxes()[0].text.startsWith(
        QStringLiteral("Error querying the pin object (0x0).")));
    const std::string calls = fake.transcript();
    // The search is for C_Logout with any session, stricter than the table's check on the main
    // one. Together the three lines show that the run stopped before the logout, the change and
    // the refill.
    EXPECT_EQ(calls.find("C_Logout("), std::string::npos);
    EXPECT_EQ(calls.find("C_SetPIN("), std::string::npos);
    EXPECT_EQ(calls.find("C_GetSlotList("), std::string::npos);
}
} // namespace

} // namespace mainwindow_pin_test
