// Manage PIN/PUK over the real token library and the demo token through pcscd:
// the PIN changed and changed back, then locked by wrong logins and unlocked
// with the PUK after a wrong one.
#include "DrivenRun.h"
#include "QMessageDialog.h"
#include "WindowPcscFixture.h"
#include "cardemu/TelmarVuzFamilies.h"
#include "token/QShowTokenInfoDialog.h"

#include <QLabel>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QTreeWidgetItem>

// Own names: this file shares a translation unit with others in unity builds.
namespace mainwindow_pin_pcsc_test
{

namespace
{
// Every test puts an emulated card into reader 0, opens the window on it and lets a driver answer
// the modal dialogs from a list of scripted steps. The outcome is then read from several sides:
// the dump of what the dialogs showed, the boxes kept by QMessageDialog, the texts gathered in
// statuses, and the token's own answer through login() and flags(). The card goes in before the
// window opens, and manage() selects its slot before it starts the menu handler. Tests that call
// window->show() themselves, without openOnDemo(), do not look at statuses.
const CK_SLOT_ID demoSlot = 0xcd01;

class PinPcsc : public WindowPcsc
{
  protected:
    // A fatal failure in a helper only returns from that helper, so each step here is wrapped, and
    // callers wrap openOnDemo() in the same way to stop the test itself.
    void openOnDemo()
    {
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, demoToken()));
        ASSERT_NO_FATAL_FAILURE(open({"Actions/ManagePINPUKAction", "Actions/ChangePINAction",
                                      "Actions/UnlockPINAction", "Actions/ChangePUKAction"}));
        ASSERT_NO_FATAL_FAILURE(showCollectingStatuses());
    }
    // Picks the tree row whose UserRole data is the demo slot, then runs the menu handler, which
    // works on the selected token, while the driver plays the steps. Steps left over mean that an
    // expected dialog did not come, so a script that does not fit the flow fails here. The run is
    // returned for checks on its dump.
    DrivenRun manage(const QStringList& steps)
    {
        auto* tree = window->findChild<QTreeWidget*>("tokensTreeWidget");
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            if (tree->topLevelItem(i)->data(0, Qt::UserRole).toUInt() == demoSlot)
                tree->setCurrentItem(tree->topLevelItem(i));
        // When no row carries the slot, the loop leaves the selection as it was and this line
        // reports it. It has to be an EXPECT: the ASSERT macros return without a value, which a
        // function returning DrivenRun cannot do.
        EXPECT_EQ(window->selectedSlotID(), demoSlot);
        DrivenRun run =
            runDriven(*window, pictures.path(), steps, [this] { window->onMenu_Token_ManagePINPUK(); });
        EXPECT_FALSE(run.guardFired);
        EXPECT_EQ(run.stepsLeft, 0);
        EXPECT_FALSE(run.failed);
        return run;
    }
    quint32 login(const QString& pin) { return loginElsewhere(demoSlot, pin); }
    CK_FLAGS flags() { return tokenFlags(demoSlot); }
    static QString change(const char* current, const char* next) { return changeStep(current, next); }

    QTemporaryDir pictures;
};

TEST_F(PinPcsc, ThePinChangesAndChangesBack)
{
    ASSERT_NO_FATAL_FAILURE(openOnDemo());
    // The second step leaves the confirmation at Pz7Kq, one character short, and presses nothing,
    // so the same dialog gets a further turn. The third step adds the missing 2 and presses OK,
    // which is why the titles below name the change dialog twice.
    DrivenRun run =
        manage({"QManageLoginDialog: check changePINRadioButton; press okButton",
                "QChangeLoginDialog: type PINEdit=1234; type newPINEdit=Pz7Kq2; type confirmNewPINEdit=Pz7Kq",
                "QChangeLoginDialog: type confirmNewPINEdit=2; press okButton"});
    EXPECT_EQ(run.shown(1, QStringLiteral("radio")), (QStringList{"[x] Change PIN", "[ ] Change PUK"}));
    EXPECT_EQ(
        run.titles().join(" | ").toStdString(),
        "QManageLoginDialog:Manage PIN/PUK | QChangeLoginDialog:Change PIN | QChangeLoginDialog:Change PIN");
    EXPECT_TRUE(run.dump.filter(QStringLiteral("PIN not equal to confirmed PIN.")).size() > 0);
    // Pz7Kq is the beginning of the full PIN as well, so this one filter catches both the
    // half-typed and the finished text.
    EXPECT_TRUE(run.dump.filter(QStringLiteral("Pz7Kq")).isEmpty()) << "no PIN in the dump";
    EXPECT_EQ(statuses, QStringList{QStringLiteral("The PIN is changed successfully.")});
    EXPECT_EQ(login(QStringLiteral("Pz7Kq2")), 0u);

    // Both changes report the same text, so the first must go or the list would hold two entries.
    statuses.clear();
    // No radio button is checked this time: Change PIN is already the selected choice, as the
    // first run showed.
    manage({"QManageLoginDialog: press okButton", change("Pz7Kq2", "1234")});
    EXPECT_EQ(statuses, QStringList{QStringLiteral("The PIN is changed successfully.")});
    EXPECT_EQ(login(QStringLiteral("1234")), 0u);
}

// One call of doTokenLogin() goes through four dialogs: the login with the old PIN, the notice of
// expiry, the change, where only the new PIN is typed, and a second login with that new PIN. It
// returns true only at the end of this chain.
TEST_F(PinPcsc, AnExpiredPinIsReplacedFromTheLoginAndTheNewOneLogsIn)
{
    CardEmu::Jc2Options options;
    options.userPinExpired = true;
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, CardEmu::MakeJc2Token(CardEmu::FromHex(DUNVALE_APPLET_STATEMENT),
                                                                CardEmu::FromHex(DUNVALE_HOST_STATEMENT),
                                                                options, false, nullptr, 1024)));
    ASSERT_NO_FATAL_FAILURE(open({"Actions/ManagePINPUKAction"}));
    window->show();
    QPKCSManager* manager = window->tokenManager();
    CK_SESSION_HANDLE session = 0;
    // The test opens its own session through the window's manager, so the same handle can be
    // passed to doTokenLogin() and asked afterwards whether the user is logged in.
    ASSERT_EQ(manager->openSession(demoSlot, &session), 0u);
    QMessageDialog::clearShownBoxes();
    bool loggedIn = false;
    const DrivenRun run =
        runDriven(*window, pictures.path(),
                  {"QLoginDialog: type PINEdit=1234; press okButton", "QMessageDialog: press okButton",
                   "QChangeLoginDialog: type newPINEdit=5678; type confirmNewPINEdit=5678; press okButton",
                   "QLoginDialog: type PINEdit=5678; press okButton"},
                  [&] { loggedIn = window->doTokenLogin(session); });
    EXPECT_FALSE(run.guardFired);
    EXPECT_FALSE(run.failed);
    EXPECT_EQ(run.stepsLeft, 0);
    EXPECT_TRUE(loggedIn);
    ASSERT_EQ(QMessageDialog::shownBoxes().size(), 1);
    EXPECT_TRUE(QMessageDialog::shownBoxes()[0].text.startsWith(
        QStringLiteral("Your PIN has expired and must be changed before you can log in")));
    EXPECT_EQ(QMessageDialog::shownBoxes()[0].kind, int(QMessageDialog::Information));
    EXPECT_EQ(manager->loggedIn(session, CKU_USER), 0u);
    manager->logout(session);
    manager->closeSession(session);
    // The card holds the new PIN, no longer expired.
    EXPECT_EQ(login(QStringLiteral("5678")), 0u);
    // The mask joins two flags, so the check fails if either of them is still set.
    EXPECT_FALSE(flags() & (CKF_USER_PIN_TO_BE_CHANGED | CKF_USER_PIN_LOCKED));
}

TEST_F(PinPcsc, ALockedPinIsUnlockedWithThePukNotWithAWrongOne)
{
    ASSERT_NO_FATAL_FAILURE(openOnDemo());
    // Three wrong logins use up the tries of this token.
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(login(QStringLiteral("9999")), 0u);
    ASSERT_TRUE(flags() & CKF_USER_PIN_LOCKED);
    // The correct PIN is refused too, with the code for a lock rather than for a wrong PIN.
    EXPECT_EQ(login(QStringLiteral("1234")), quint32(CKR_PIN_LOCKED));

    QMessageDialog::clearShownBoxes();
    // 87654320 differs from the real PUK, 87654321, only in its last digit. The third step closes
    // the error box that follows.
    DrivenRun run = manage(
        {"QManageLoginDialog: press okButton", change("87654320", "1234"), "QMessageDialog: press okButton"});
    // On a locked token the first choice becomes Unlock PIN and is preselected, so pressing OK is
    // enough.
    EXPECT_EQ(run.shown(1, QStringLiteral("radio")), (QStringList{"[x] Unlock PIN", "[ ] Change PUK"}));
    ASSERT_EQ(QMessageDialog::shownBoxes().size(), 1);
    EXPECT_EQ(QMessageDialog::shownBoxes()[0].text,
              QStringLiteral("Operation failed. PUK Incorrect (0xa0)."));
    // The failed attempt must leave the lock in place and the status line silent.
    EXPECT_TRUE(flags() & CKF_USER_PIN_LOCKED);
    EXPECT_TRUE(statuses.isEmpty());

    manage({"QManageLoginDialog: press okButton", change("87654321", "1234")});
    EXPECT_EQ(statuses, QStringList{QStringLiteral("The PIN is unlocked successfully.")});
    EXPECT_FALSE(flags() & CKF_USER_PIN_LOCKED);
    EXPECT_EQ(login(QStringLiteral("1234")), 0u);
}
// Telmarpas2 lists a user and a signer PIN and no SO PIN: once its user PIN is blocked,
// nothing here can unblock it, and every place says so instead of pointing to a PUK.
TEST_F(PinPcsc, ABlockedPinOnACardWithoutAPukIsSaidToBeTheIssuers)
{
    CardEmu::FamilyInput input;
    input.appletStatement = CardEmu::FromHex(DUNVALE_APPLET_STATEMENT);
    input.hostStatement = CardEmu::FromHex(DUNVALE_HOST_STATEMENT);
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, CardEmu::MakeTelmarpas2Family(input).card));
    ASSERT_NO_FATAL_FAILURE(open({"Actions/ManagePINPUKAction", "Actions/ChangePINAction",
                                  "Actions/UnlockPINAction", "Actions/ChangePUKAction"}));
    window->show();
    // The number of tries is not assumed: the flag is read before each login and the loop ends
    // once it is set. The limit of 20 keeps a card that never locks from hanging the test; the
    // ASSERT below then stops it.
    for (int i = 0; i < 20 && !(flags() & CKF_USER_PIN_LOCKED); ++i)
        EXPECT_NE(login(QStringLiteral("99999")), 0u);
    ASSERT_TRUE(flags() & CKF_USER_PIN_LOCKED);

    // The login names the PIN and its way out.
    QPKCSManager* manager = window->tokenManager();
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(manager->openSession(demoSlot, &session), 0u);
    QMessageDialog::clearShownBoxes();
    // The script has no QLoginDialog step, so the box must come without a PIN being asked for.
    // From here on the name login means this run and hides the fixture's method.
    const DrivenRun login = runDriven(*window, pictures.path(), {"QMessageDialog: press okButton"},
                                      [&] { EXPECT_FALSE(window->doTokenLogin(session)); });
    manager->closeSession(session);
    EXPECT_FALSE(login.guardFired);
    ASSERT_EQ(QMessageDialog::shownBoxes().size(), 1);
    const QString box = QMessageDialog::shownBoxes()[0].text;
    EXPECT_TRUE(box.startsWith(QStringLiteral("The PIN \"User Pin\" of the token is blocked.")))
        << qPrintable(box);
    EXPECT_TRUE(box.contains(QStringLiteral("no PUK"))) << qPrintable(box);
    EXPECT_TRUE(box.contains(QStringLiteral("issuer can reset it"))) << qPrintable(box);

    // Manage PIN/PUK offers nothing and says why.
    DrivenRun run = manage({"QManageLoginDialog: press cancelButton"});
    EXPECT_TRUE(run.shown(1, QStringLiteral("radio")).isEmpty()) << qPrintable(run.dump.join('\n'));
    EXPECT_FALSE(run.dump.filter(QStringLiteral("this card has no PUK")).isEmpty())
        << qPrintable(run.dump.join('\n'));

    // Token Information has no PUK row.
    QShowTokenInfoDialog info(manager, window->javaCardManagerObject(), demoSlot, window.get());
    auto* tree = info.findChild<QTreeWidget*>();
    ASSERT_NE(tree, nullptr);
    QStringList names;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        names << tree->topLevelItem(i)->text(0);
    // Finding the PIN row proves that the tree was filled, so the missing PUK row below cannot be
    // due to an empty list.
    EXPECT_TRUE(names.contains(QStringLiteral("PIN Status"))) << qPrintable(names.join(", "));
    EXPECT_FALSE(names.contains(QStringLiteral("PUK Status"))) << qPrintable(names.join(", "));
}
} // namespace

} // namespace mainwindow_pin_pcsc_test
