// Manage PIN/PUK over the real token library and the demo token through pcscd:
// the PIN changed and changed back, then locked by wrong logins and unlocked
// with the PUK after a wrong one.
#include "DrivenRun.h"
#include "QMessageDialog.h"
#include "WindowPcscFixture.h"

#include <QLabel>
#include <QTemporaryDir>
#include <QTreeWidget>

// Own names: this file shares a translation unit with others in unity builds.
namespace mainwindow_pin_pcsc_test
{

namespace
{
const CK_SLOT_ID demoSlot = 0xcd01;

class PinPcsc : public WindowPcsc
{
  protected:
    void openOnDemo()
    {
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, demoToken()));
        ASSERT_NO_FATAL_FAILURE(open({"Actions/ManagePINPUKAction", "Actions/ChangePINAction",
                                      "Actions/UnlockPINAction", "Actions/ChangePUKAction"}));
        // Dialogs are overlays: they show only over a shown window.
        window->show();
        QObject::connect(window.get(), &MainWindow::mainStatusChanged, window.get(),
                         [this]
                         {
                             const QString text = window->findChild<QLabel*>("mainStatusLabel")->text();
                             if (!text.isEmpty())
                                 statuses << text;
                         });
    }
    DrivenRun manage(const QStringList& steps)
    {
        auto* tree = window->findChild<QTreeWidget*>("tokensTreeWidget");
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            if (tree->topLevelItem(i)->data(0, Qt::UserRole).toUInt() == demoSlot)
                tree->setCurrentItem(tree->topLevelItem(i));
        EXPECT_EQ(window->selectedSlotID(), demoSlot);
        DrivenRun run =
            runDriven(*window, pictures.path(), steps, [this] { window->onMenu_Token_ManagePINPUK(); });
        EXPECT_FALSE(run.guardFired);
        EXPECT_EQ(run.stepsLeft, 0);
        EXPECT_FALSE(run.failed);
        return run;
    }
    // A login as the user in a session of its own.
    quint32 login(const QString& pin)
    {
        QPKCSManager* manager = window->tokenManager();
        CK_SESSION_HANDLE session = 0;
        const quint32 opened = manager->openSession(demoSlot, &session);
        if (opened != 0)
            return opened;
        const quint32 rv = manager->login(session, CKU_USER, pin);
        if (rv == 0)
            manager->logout(session);
        manager->closeSession(session);
        return rv;
    }
    CK_FLAGS flags()
    {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(window->tokenManager()->getTokenInfo(demoSlot, &info), 0u);
        return info.flags;
    }
    static QString change(const char* current, const char* next)
    {
        return QStringLiteral(
                   "QChangeLoginDialog: type PINEdit=%1; type newPINEdit=%2; type confirmNewPINEdit=%2; "
                   "press okButton")
            .arg(QLatin1String(current), QLatin1String(next));
    }

    QTemporaryDir pictures;
    QStringList statuses;
};

TEST_F(PinPcsc, ThePinChangesAndChangesBack)
{
    ASSERT_NO_FATAL_FAILURE(openOnDemo());
    DrivenRun run =
        manage({"QManageLoginDialog: check changePINRadioButton; press okButton",
                "QChangeLoginDialog: type PINEdit=1234; type newPINEdit=Pz7Kq2; type confirmNewPINEdit=Pz7Kq",
                "QChangeLoginDialog: type confirmNewPINEdit=2; press okButton"});
    EXPECT_EQ(run.shown(1, QStringLiteral("radio")), (QStringList{"[x] Change PIN", "[ ] Change PUK"}));
    EXPECT_EQ(
        run.titles().join(" | ").toStdString(),
        "QManageLoginDialog:Manage PIN/PUK | QChangeLoginDialog:Change PIN | QChangeLoginDialog:Change PIN");
    EXPECT_TRUE(run.dump.filter(QStringLiteral("PIN not equal to confirmed PIN.")).size() > 0);
    EXPECT_TRUE(run.dump.filter(QStringLiteral("Pz7Kq")).isEmpty()) << "no PIN in the dump";
    EXPECT_EQ(statuses, QStringList{QStringLiteral("The PIN is changed successfully.")});
    EXPECT_EQ(login(QStringLiteral("Pz7Kq2")), 0u);

    statuses.clear();
    manage({"QManageLoginDialog: press okButton", change("Pz7Kq2", "1234")});
    EXPECT_EQ(statuses, QStringList{QStringLiteral("The PIN is changed successfully.")});
    EXPECT_EQ(login(QStringLiteral("1234")), 0u);
}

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
    EXPECT_FALSE(flags() & (CKF_USER_PIN_TO_BE_CHANGED | CKF_USER_PIN_LOCKED));
}

TEST_F(PinPcsc, ALockedPinIsUnlockedWithThePukNotWithAWrongOne)
{
    ASSERT_NO_FATAL_FAILURE(openOnDemo());
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(login(QStringLiteral("9999")), 0u);
    ASSERT_TRUE(flags() & CKF_USER_PIN_LOCKED);
    EXPECT_EQ(login(QStringLiteral("1234")), quint32(CKR_PIN_LOCKED));

    QMessageDialog::clearShownBoxes();
    DrivenRun run = manage(
        {"QManageLoginDialog: press okButton", change("87654320", "1234"), "QMessageDialog: press okButton"});
    EXPECT_EQ(run.shown(1, QStringLiteral("radio")), (QStringList{"[x] Unlock PIN", "[ ] Change PUK"}));
    ASSERT_EQ(QMessageDialog::shownBoxes().size(), 1);
    EXPECT_EQ(QMessageDialog::shownBoxes()[0].text,
              QStringLiteral("Operation failed. PUK Incorrect (0xa0)."));
    EXPECT_TRUE(flags() & CKF_USER_PIN_LOCKED);
    EXPECT_TRUE(statuses.isEmpty());

    manage({"QManageLoginDialog: press okButton", change("87654321", "1234")});
    EXPECT_EQ(statuses, QStringList{QStringLiteral("The PIN is unlocked successfully.")});
    EXPECT_FALSE(flags() & CKF_USER_PIN_LOCKED);
    EXPECT_EQ(login(QStringLiteral("1234")), 0u);
}
} // namespace

} // namespace mainwindow_pin_pcsc_test
