// The PIN texts and offers follow the token's real state, over the real token library through
// pcscd: a login that another program ended (it changed the PIN) is asked for again and the
// operation goes on; a PIN whose PUK is blocked too is never sent to the PUK; a write-protected
// token is offered no PIN time-out; an unblock with the right PUK gives a PIN that logs in.
#include "DrivenRun.h"
#include "QMessageDialog.h"
#include "WindowPcscFixture.h"
#include "cardemu/Families.h"
#include "dunvale_vendor.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <algorithm>
#include <functional>
#include <tuple>

// Own names: this file shares a translation unit with others in unity builds.
namespace mainwindow_pinstate_pcsc_test
{

namespace
{
const CK_SLOT_ID tokenSlot = 0xcd01;

CardEmu::FamilyCard family(const char* name)
{
    CardEmu::FamilyInput input;
    input.appletStatement = CardEmu::FromHex(DUNVALE_APPLET_STATEMENT);
    input.hostStatement = CardEmu::FromHex(DUNVALE_HOST_STATEMENT);
    const CardEmu::Family* found = CardEmu::FindFamily(name);
    return found != nullptr ? found->make(input) : CardEmu::FamilyCard();
}

std::shared_ptr<CardEmu::Card> card(const char* name)
{
    return QLatin1String(name) == QLatin1String("demo_token") ? demoToken() : family(name).card;
}

std::string familyName(const ::testing::TestParamInfo<const char*>& info)
{
    std::string name(info.param);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// Runs `what` once, inside the event loop, when the first dialog of class `className` shows:
// the dialog's turn comes only after it, as a user's next click would.
class OnFirstShow : public QObject
{
  public:
    OnFirstShow(const char* className, std::function<void()> what)
        : className(className), what(std::move(what))
    {
        qApp->installEventFilter(this);
    }
    ~OnFirstShow() override { qApp->removeEventFilter(this); }
    bool ran = false;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!ran && event->type() == QEvent::Show && watched->inherits(className))
        {
            ran = true;
            what();
        }
        return false;
    }

  private:
    const char* className;
    std::function<void()> what;
};

class PinStatePcsc : public WindowPcsc
{
  protected:
    void openOn(std::shared_ptr<CardEmu::Card> inserted)
    {
        ASSERT_NE(inserted, nullptr);
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, inserted));
        ASSERT_NO_FATAL_FAILURE(
            open({"Actions/ManagePINPUKAction", "Actions/ChangePINAction", "Actions/UnlockPINAction",
                  "Actions/ChangePUKAction", "Actions/ChangePINTimeoutAction", "Actions/DeleteObjectAction",
                  "Menus/DigitalIDsMenu", "Actions/DeleteDigitalIDAction"}));
        ASSERT_NO_FATAL_FAILURE(showCollectingStatuses());
        auto* tree = window->findChild<QTreeWidget*>("tokensTreeWidget");
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            if (tree->topLevelItem(i)->data(0, Qt::UserRole).toUInt() == tokenSlot)
                tree->setCurrentItem(tree->topLevelItem(i));
        ASSERT_EQ(window->selectedSlotID(), tokenSlot);
        QMessageDialog::clearShownBoxes();
    }
    DrivenRun drive(const QStringList& steps, const std::function<void()>& what)
    {
        DrivenRun run = runDriven(*window, pictures.path(), steps, what);
        EXPECT_FALSE(run.guardFired);
        EXPECT_EQ(run.stepsLeft, 0) << qPrintable(run.dump.join('\n'));
        EXPECT_FALSE(run.failed) << qPrintable(run.dump.join('\n'));
        return run;
    }
    quint32 login(const QString& pin, CK_USER_TYPE user = CKU_USER)
    {
        return loginElsewhere(tokenSlot, pin, user);
    }
    CK_FLAGS flags() { return tokenFlags(tokenSlot); }
    // Wrong logins until the token says the PIN (or the PUK) is blocked.
    void block(CK_USER_TYPE user, const char* wrong)
    {
        const CK_FLAGS locked = user == CKU_SO ? CKF_SO_PIN_LOCKED : CKF_USER_PIN_LOCKED;
        for (int i = 0; i < 20 && !(flags() & locked); ++i)
            EXPECT_NE(login(QString::fromLatin1(wrong), user), 0u);
        ASSERT_TRUE(flags() & locked) << (user == CKU_SO ? "PUK" : "PIN") << " not blocked";
    }
    // Another program, OpenSC's pkcs11-tool in a process of its own, changes the user PIN.
    static void changePinElsewhere(const char* oldPin, const char* newPin)
    {
        QProcess tool;
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(QStringLiteral("pkcs11-tool"),
                   {"--module", DUNVALE_MODULE_PATH, "--slot", QString::number(tokenSlot), "--login", "--pin",
                    oldPin, "--change-pin", "--new-pin", newPin});
        ASSERT_TRUE(tool.waitForFinished(120000));
        EXPECT_EQ(tool.exitCode(), 0) << tool.readAll().toStdString();
    }
    // The user-PIN object seen through `session`, 0 when there is none.
    CK_OBJECT_HANDLE userPinObject(CK_SESSION_HANDLE session)
    {
        CK_OBJECT_CLASS credential = CKO_AUTHENTICATION_OBJECT;
        CK_ULONG role = CKAID_USER_PIN;
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &credential, sizeof credential},
                                 {CKA_CRED_ROLE, &role, sizeof role}};
        QVector<CK_OBJECT_HANDLE> found;
        return window->tokenManager()->findObjects(session, search, 2, &found) == 0 && !found.isEmpty()
                   ? found.first()
                   : 0;
    }
    // The user-PIN object's time-out, read without a login.
    quint32 timeout()
    {
        QPKCSManager* manager = window->tokenManager();
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(manager->openSession(tokenSlot, &session), 0u);
        QVariant value;
        if (const CK_OBJECT_HANDLE pin = userPinObject(session))
        {
            EXPECT_EQ(manager->getAttributeValue(session, pin, CKA_AUTH_TIMEOUT, &value), 0u);
        }
        manager->closeSession(session);
        return quint32(value.toULongLong());
    }
    bool menuEnabled(int id)
    {
        auto* menu = window->findChild<QListWidget*>("menuListWidget");
        for (int i = 0; i < menu->count(); ++i)
            if (menu->item(i)->data(Qt::UserRole).toInt() == id)
                return (menu->item(i)->flags() & Qt::ItemIsEnabled) != 0;
        return false;
    }
    QStringList boxTexts() const
    {
        QStringList texts;
        for (const auto& box : QMessageDialog::shownBoxes())
            texts << box.text;
        return texts;
    }
    QTemporaryDir pictures;
};

// pkcs11-tool, another program, cannot load a module built with the address sanitizer: the
// sanitizer tree leaves these cases to the normal one, as it does the tests labelled external.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WITHOUT_OUTSIDE_PROGRAMS() GTEST_SKIP() << "pkcs11-tool cannot load a sanitizer-built module"
#else
#define SKIP_WITHOUT_OUTSIDE_PROGRAMS() (void)0
#endif

// zedka logs in for Change PIN Timeout; while its dialog is open another program changes the PIN.
// The write is answered CKR_USER_NOT_LOGGED_IN: the login dialog comes back saying why, and with
// the new PIN the time-out is written.
TEST_F(PinStatePcsc, ALoginEndedByAnotherProgramIsAskedForAgainAndTheWriteGoesOn)
{
    SKIP_WITHOUT_OUTSIDE_PROGRAMS();
    ASSERT_NO_FATAL_FAILURE(openOn(demoToken()));
    OnFirstShow elsewhere("QAuthTimeOut", [] { changePinElsewhere("1234", "5678"); });
    const DrivenRun run = drive({"QLoginDialog: type PINEdit=1234; press okButton",
                                 "QAuthTimeOut: uncheck checkBox; clear timeoutEdit; type timeoutEdit=600; "
                                 "press okButton",
                                 "QLoginDialog: type PINEdit=5678; press okButton"},
                                [this] { window->onMenu_Token_ChangePINTimeoutAction(); });
    EXPECT_TRUE(elsewhere.ran);
    EXPECT_EQ(boxTexts(), QStringList()) << qPrintable(boxTexts().join('\n'));
    EXPECT_FALSE(run.dump.filter(QStringLiteral("the PIN was changed in another program")).isEmpty())
        << qPrintable(run.dump.join('\n'));
    EXPECT_TRUE(statuses.contains(QStringLiteral("The timeout value has been changed successfully.")))
        << qPrintable(statuses.join('\n'));
    EXPECT_EQ(timeout(), 600u);
    EXPECT_EQ(login(QStringLiteral("5678")), 0u);
}

// The same on the worker jobs behind a question: zedka is logged in, and while the question is
// open the login ends, by another program changing the PIN or by the PIN time-out passing. The
// login comes back saying why, whatever session the job runs on (Delete Digital ID opens one of
// its own), and with the PIN the token now takes the job runs on.
struct EndedJob
{
    const char* name;
    void (MainWindow::*page)();
    const char* tree;
    const char* row;
    void (MainWindow::*act)();
    CK_OBJECT_CLASS objectClass;
};

const EndedJob endedJobs[] = {
    {"DeleteObject", &MainWindow::onMenu_Token_ListTokenObjects, "objectsTreeWidget", "Greeting",
     &MainWindow::onMenu_Object_DeleteObject, CKO_DATA},
    {"DeleteDigitalID", &MainWindow::on_digitalIDsRadioButton_clicked, "digitalIDsTreeWidget",
     "Dunvale Test Certificate", &MainWindow::onMenu_DigitalIDs_DeleteDigitalID, CKO_CERTIFICATE},
};

enum class Ending
{
    PinChangedElsewhere,
    TimeOutPassed
};

void PrintTo(const EndedJob& job, std::ostream* out)
{
    *out << job.name;
}

class EndedJobPcsc : public PinStatePcsc, public ::testing::WithParamInterface<std::tuple<EndedJob, Ending>>
{
  protected:
    // The user PIN's time-out set to a second, then waited out (a session call past it drops the
    // login): the window's login ends as the time-out ends it. No events run meanwhile: the
    // question waits for the driver's turn.
    void passTimeOut()
    {
        QPKCSManager* manager = window->tokenManager();
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(manager->openSession(tokenSlot, &session), 0u);
        const CK_OBJECT_HANDLE pin = userPinObject(session);
        ASSERT_NE(pin, 0u);
        CK_ULONG second = 1;
        CK_ATTRIBUTE timeout[] = {{CKA_CRED_AUTH_TIMEOUT, &second, sizeof second}};
        ASSERT_EQ(manager->setAttributeValue(session, pin, timeout, 1), 0u);
        QElapsedTimer waited;
        waited.start();
        while (manager->loggedIn(session, CKU_USER) == 0 && waited.elapsed() < 60000)
            QThread::msleep(200);
        EXPECT_EQ(manager->loggedIn(session, CKU_USER), 1u) << "the time-out did not end the login";
        manager->closeSession(session);
    }
};

TEST_P(EndedJobPcsc, AJobWhoseLoginEndedUnderItsQuestionRunsAgainAfterTheNewLogin)
{
    const EndedJob& job = std::get<0>(GetParam());
    const bool timedOut = std::get<1>(GetParam()) == Ending::TimeOutPassed;
    if (!timedOut)
    {
        SKIP_WITHOUT_OUTSIDE_PROGRAMS();
    }
    ASSERT_NO_FATAL_FAILURE(openOn(demoToken()));
    drive({"QLoginDialog: type PINEdit=1234; press okButton"},
          [this] { EXPECT_TRUE(window->doTokenLogin()); });
    (window.get()->*job.page)();
    auto* rows = window->findChild<QTreeWidget*>(QString::fromLatin1(job.tree));
    QTreeWidgetItem* row = nullptr;
    for (int i = 0; rows != nullptr && i < rows->topLevelItemCount(); ++i)
        for (int c = 0; c < rows->columnCount(); ++c)
            if (rows->topLevelItem(i)->text(c) == QLatin1String(job.row))
                row = rows->topLevelItem(i);
    ASSERT_NE(row, nullptr);
    rows->setCurrentItem(row);

    OnFirstShow ending("QMessageDialog",
                       [this, timedOut]
                       {
                           if (timedOut)
                               passTimeOut();
                           else
                               changePinElsewhere("1234", "5678");
                       });
    const QString pin = timedOut ? QStringLiteral("1234") : QStringLiteral("5678");
    DumpFile dump;
    const DrivenRun run =
        runDriven(*window, dump,
                  {"QMessageDialog: press okButton",
                   QStringLiteral("QLoginDialog: type PINEdit=%1; press okButton").arg(pin)},
                  [this, &job] { (window.get()->*job.act)(); });
    EXPECT_TRUE(ending.ran);
    EXPECT_FALSE(run.guardFired);
    EXPECT_EQ(run.stepsLeft, 0) << qPrintable(run.dump.join('\n'));
    EXPECT_FALSE(run.failed) << qPrintable(run.dump.join('\n'));
    EXPECT_FALSE(run.dump.filter(QStringLiteral("Your login to the token ended")).isEmpty())
        << qPrintable(run.dump.join('\n'));
    EXPECT_EQ(boxTexts().filter(QStringLiteral("0x")), QStringList()) << qPrintable(boxTexts().join('\n'));
    CK_OBJECT_CLASS objectClass = job.objectClass;
    QByteArray label(job.row);
    EXPECT_EQ(countObjects(tokenSlot, {{CKA_CLASS, &objectClass, sizeof objectClass},
                                       {CKA_LABEL, label.data(), CK_ULONG(label.size())}}),
              0);
}

INSTANTIATE_TEST_SUITE_P(Jobs, EndedJobPcsc,
                         ::testing::Combine(::testing::ValuesIn(endedJobs),
                                            ::testing::Values(Ending::PinChangedElsewhere,
                                                              Ending::TimeOutPassed)),
                         [](const ::testing::TestParamInfo<std::tuple<EndedJob, Ending>>& info)
                         {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Ending::TimeOutPassed ? "_TimeOut"
                                                                                      : "_PinChanged");
                         });

// With the PIN and the PUK both blocked the login says so and sends nobody to the PUK.
class BothBlocked : public PinStatePcsc, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(BothBlocked, TheLoginSaysBothAreBlockedAndAdvisesNoPuk)
{
    ASSERT_NO_FATAL_FAILURE(openOn(card(GetParam())));
    ASSERT_NO_FATAL_FAILURE(block(CKU_USER, "9999"));
    ASSERT_NO_FATAL_FAILURE(block(CKU_SO, "99999999"));
    window->on_tokensRadioButton_clicked();
    EXPECT_FALSE(menuEnabled(7)) << "Manage PIN/PUK";

    QPKCSManager* manager = window->tokenManager();
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(manager->openSession(tokenSlot, &session), 0u);
    drive({"QMessageDialog: press okButton"}, [&] { EXPECT_FALSE(window->doTokenLogin(session)); });
    manager->closeSession(session);
    ASSERT_EQ(boxTexts().size(), 1);
    const QString box = boxTexts()[0];
    EXPECT_FALSE(box.contains(QStringLiteral("Unlock it with the PUK"))) << qPrintable(box);
    EXPECT_TRUE(box.contains(QStringLiteral("PUK is blocked too"))) << qPrintable(box);
    EXPECT_TRUE(box.contains(QStringLiteral("issuer can reset"))) << qPrintable(box);
}

INSTANTIATE_TEST_SUITE_P(Families, BothBlocked, ::testing::Values("demo_token", "norvapas2", "vuzcard"),
                         familyName);

// Change PIN Timeout writes the token: a write-protected one neither offers it nor asks for a PIN.
class WriteProtected : public PinStatePcsc, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(WriteProtected, ChangePinTimeoutIsNotOfferedAndAsksNoPin)
{
    ASSERT_NO_FATAL_FAILURE(openOn(card(GetParam())));
    ASSERT_TRUE(flags() & CKF_WRITE_PROTECTED);
    window->on_tokensRadioButton_clicked();
    EXPECT_FALSE(menuEnabled(9)) << "Change PIN Timeout";

    const DrivenRun run =
        drive({"QMessageDialog: press okButton"}, [this] { window->onMenu_Token_ChangePINTimeoutAction(); });
    EXPECT_EQ(run.titles().filter(QStringLiteral("QLoginDialog")), QStringList()) << "no PIN asked";
    ASSERT_EQ(boxTexts().size(), 1);
    EXPECT_TRUE(boxTexts()[0].contains(QStringLiteral("write-protected"))) << qPrintable(boxTexts()[0]);
}

INSTANTIATE_TEST_SUITE_P(Families, WriteProtected, ::testing::Values("ostrumpas", "telmarpas2"), familyName);

// A blocked PIN unblocked with the right PUK through Manage PIN/PUK: the new PIN logs in.
class UnlockWithPuk : public PinStatePcsc, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(UnlockWithPuk, TheRightPukUnblocksAndTheNewPinLogsIn)
{
    ASSERT_NO_FATAL_FAILURE(openOn(card(GetParam())));
    ASSERT_NO_FATAL_FAILURE(block(CKU_USER, "9999"));
    window->on_tokensRadioButton_clicked();
    const DrivenRun run = drive(
        {"QManageLoginDialog: check unblockPINRadioButton; press okButton", changeStep("87654321", "4321")},
        [this] { window->onMenu_Token_ManagePINPUK(); });
    EXPECT_EQ(boxTexts(), QStringList()) << qPrintable(boxTexts().join('\n'));
    EXPECT_EQ(statuses, QStringList{QStringLiteral("The PIN is unlocked successfully.")});
    EXPECT_FALSE(flags() & CKF_USER_PIN_LOCKED);
    EXPECT_EQ(login(QStringLiteral("4321")), 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, UnlockWithPuk, ::testing::Values("demo_token", "jc1-24", "ostrumpas"),
                         familyName);

// Manage PIN/PUK on a blocked PIN whose card leaves as the user opens it to unblock: the
// chooser says the token was removed, never that its PUK cannot be used, and offers nothing.
TEST_F(PinStatePcsc, ManagePinPukOnACardPulledAsItOpensSaysItWasRemoved)
{
    ASSERT_NO_FATAL_FAILURE(openOn(demoToken()));
    ASSERT_NO_FATAL_FAILURE(block(CKU_USER, "9999"));
    window->on_tokensRadioButton_clicked();
    // Out of the reader; the window and the library may not have seen it go yet.
    ASSERT_NO_FATAL_FAILURE(RemoveCard(0, false));
    const DrivenRun run = runDriven(*window, pictures.path(), {"QManageLoginDialog: press cancelButton"},
                                    [this] { window->onMenu_Token_ManagePINPUK(); });
    EXPECT_FALSE(run.guardFired);
    EXPECT_FALSE(run.dump.filter(QStringLiteral("The token was removed from the reader")).isEmpty())
        << qPrintable(run.dump.join('\n'));
    EXPECT_EQ(run.dump.filter(QStringLiteral("its PUK")), QStringList()) << qPrintable(run.dump.join('\n'));
    EXPECT_EQ(run.dump.filter(QStringLiteral("pin object")), QStringList())
        << qPrintable(run.dump.join('\n'));
    EXPECT_TRUE(statuses.filter(QStringLiteral("successfully")).isEmpty()) << qPrintable(statuses.join('\n'));
}

} // namespace

} // namespace mainwindow_pinstate_pcsc_test
