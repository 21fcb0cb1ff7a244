// The window's initialise, wipe and recycle actions over the fake module and the
// fake Java Card library, the wizard answered by the dialog driver.
#include "DrivenRun.h"
#include "Features.h"
#include "FileDialogs.h"
#include "Log.h"
#include "PagesFixture.h"
#include "QMessageDialog.h"
#include "QWaitDialog.h"

#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

// Own names: this file shares a translation unit with others in unity builds.
namespace mainwindow_tokeninit_test
{

namespace
{
// Every test opens the window on one fake token, preselects answers or dialog steps, and calls a
// menu slot. Results are then taken from the worker object, the status list, the dialog dump, the
// transcripts of the two fakes and a log file written at trace level. The fixture starts logging
// in SetUp, and openWithToken must run before driven, which works on the open window. Two
// parameterised suites cover accepted, cancelled and refused runs, and single tests cover the
// recycle question, the wizard after it and a missing selection.
const CK_SLOT_ID slot = 0x1;
// These two values are typed into the wizard and later searched for in the log and the dump, so
// both uses must share the same constants.
const char* const puk = "87654321";
const char* const newPin = "Qx7Zr5";

class WindowTokenInitTest : public PagesFixture
{
  protected:
    void SetUp() override
    {
        PagesFixture::SetUp();
        ASSERT_TRUE(dir.isValid());
        logPath = dir.filePath(QStringLiteral("zedka.log"));
        // Trace level to a file gives the search for secrets the most text to look through. The
        // file lies in the temporary folder, so it goes away with the fixture.
        ASSERT_EQ(startLogging(LOG_MODE_EXTENSIVE, LOG_TYPE_FILE, LOG_TRACE, logPath), 0u);
    }
    void TearDown() override
    {
        // The window goes first, while logging still runs and the base fixture is still set up.
        // Logging stops next, before the temporary folder with the log is removed when the members
        // are destroyed.
        window.reset();
        stopLogging();
        PagesFixture::TearDown();
    }

    MainWindow& openWithToken()
    {
        // The token is added before the window reads, and both flags mark it as initialised with a
        // user PIN.
        addToken(slot, CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED, "Fake Token");
        MainWindow& w = openRead();
        w.show();
        selectSlot(slot);
        // Connected after the reading and the selection, so the list holds only texts that the
        // tested action caused.
        QObject::connect(&w, &MainWindow::mainStatusChanged, &w,
                         [this, &w] { statuses << child<QLabel>("mainStatusLabel")->text(); });
        return w;
    }

    // Keeps the result of the latest run in the fields, so a second call in the same test
    // overwrites the first.
    void driven(const QStringList& texts, const std::function<void()>& what)
    {
        const DrivenRun run = runDriven(*window, dump, texts, what);
        stepsLeft = run.stepsLeft;
        failed = run.failed;
    }
    QStringList dumped(const char* kind) const { return dumpedLines(dump, kind); }
    QString logText() const
    {
        QFile file(logPath);
        // An unreadable log gives an empty string, in which no secret could be found. The
        // cancelled rows guard against that, since they require their debug line to be present.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QuietAnswers answers;
    QTemporaryDir dir;
    QString logPath;
    DumpFile dump;
    QStringList statuses;
    int stepsLeft = 0;
    bool failed = false;
};

// One run of the wizard: the action, the steps played into it and the result expected from them.
struct ActionRow
{
    const char* name;
    bool wipe;
    QStringList steps;
    const char* status; // null: not accepted
    const char* debugLine;
};

// GoogleTest finds this overload through the type's namespace and prints the row's name in place
// of its raw bytes.
void PrintTo(const ActionRow& row, std::ostream* os)
{
    *os << row.name;
}

class InitialiseAndWipeTest : public WindowTokenInitTest, public ::testing::WithParamInterface<ActionRow>
{
};

TEST_P(InitialiseAndWipeTest, TypeStatusAndRefill)
{
    const ActionRow& row = GetParam();
    MainWindow& w = openWithToken();
    // Created before the action, because the tree may be read again while the dialogs still run.
    // The later check accepts a pass already counted and waits only if there is none.
    QSignalSpy passes(&w, &MainWindow::tokensRefreshed);
    fake.mark();
    driven(row.steps, [&] { row.wipe ? w.onMenu_Token_WipeToken() : w.onMenu_Token_InitializeToken(); });
    EXPECT_EQ(stepsLeft, 0);
    EXPECT_FALSE(failed);
    // The type is 0 for initialise and 1 for wipe. The cancelled rows expect it too, so it is set
    // whether or not the wizard is accepted.
    EXPECT_EQ(w.workerObject()->getType(), row.wipe ? 1 : 0);
    EXPECT_EQ(w.workerObject()->getSlotID(), slot);
    ASSERT_FALSE(dumped("TURN").isEmpty());
    EXPECT_TRUE(dumped("TURN").first().contains(QLatin1String("QInitTokenDialog")));
    const std::string calls = fake.transcript();
    if (row.status != nullptr)
    {
        EXPECT_EQ(statuses, QStringList{QString::fromUtf8(row.status)});
        EXPECT_NE(calls.find("C_InitToken("), std::string::npos);
        // The PIN is read from the fake token, so the wizard's value must have travelled through
        // the worker to the module.
        EXPECT_EQ(fake.userPin(slot), newPin);
        EXPECT_TRUE(passes.count() > 0 || passes.wait(60000)) << "the token tree is read again";
    }
    else
    {
        EXPECT_TRUE(statuses.isEmpty());
        EXPECT_EQ(calls.find("C_InitToken("), std::string::npos);
    }
    const QString log = logText();
    // The debug line must be there exactly when the run was not accepted. For "wipe" the status is
    // set, so the line must be missing; for "wipe_cancelled" the status is null, so it must be
    // present.
    EXPECT_TRUE(log.contains(QLatin1String(row.debugLine)) == (row.status == nullptr)) << row.debugLine;
    // No secret reaches the log or the dump.
    const QString dumpText = dump.lines().join(QLatin1Char('\n'));
    // The accepted rows give this check its weight, as they are the ones that type both values
    // into the wizard.
    for (const char* secret : {puk, newPin})
    {
        EXPECT_FALSE(log.contains(QLatin1String(secret))) << secret;
        EXPECT_FALSE(dumpText.contains(QLatin1String(secret))) << secret;
    }
}

const QString next = QStringLiteral("QInitTokenDialog: press nextButton");
const QString cancel = QStringLiteral("QInitTokenDialog: press cancelButton");
// %1 fills both PUK fields and %2 both PIN fields. Initialising sets a new PUK, so it is confirmed
// like the PIN.
const QString initialiseValues =
    QStringLiteral("QInitTokenDialog: type PUKEdit=%1; type confirmPUKEdit=%1; type "
                   "newPINEdit=%2; type confirmNewPINEdit=%2; press okButton")
        .arg(QLatin1String(puk), QLatin1String(newPin));
// A wipe proves knowledge of the existing PUK, so it is typed once and only the new PIN is
// confirmed.
const QString wipeValues =
    QStringLiteral(
        "QInitTokenDialog: type PUKEdit=%1; type newPINEdit=%2; type confirmNewPINEdit=%2; press okButton")
        .arg(QLatin1String(puk), QLatin1String(newPin));

// The cancelled rows leave at different points: initialise on the first page, wipe after one press
// of nextButton. Neither may reach C_InitToken.
INSTANTIATE_TEST_SUITE_P(
    Rows, InitialiseAndWipeTest,
    ::testing::Values(
        ActionRow{"initialise",
                  false,
                  {next, initialiseValues},
                  "Token is initialized successfully.",
                  "Token isn't initialized."},
        ActionRow{"initialise_cancelled", false, {cancel}, nullptr, "Token isn't initialized."},
        ActionRow{
            "wipe", true, {next, wipeValues}, "Token is wiped successfully.", "Error. Token isn't wiped."},
        ActionRow{"wipe_cancelled", true, {next, cancel}, nullptr, "Error. Token isn't wiped."}));

TEST_F(WindowTokenInitTest, RecycleEndsQuietlyOnNoOrOnASlotEventDuringTheQuestion)
{
    MainWindow& w = openWithToken();
    jc.mark();
    // The first run answers no in advance and calls the slot directly, without the driver.
    QMessageDialog::setNextAnswer(0);
    w.onMenu_Token_RecycleToken();
    ASSERT_EQ(QMessageDialog::shownBoxes().size(), 1);
    EXPECT_EQ(
        QMessageDialog::shownBoxes()[0].text,
        QStringLiteral("Terminating the Current Applet will remove any access to the Digital ID currently "
                       "stored on this token.\n\nAre you sure you want to terminate the current Applet ?"));
    // A slot event while the question is open closes it.
    QTimer::singleShot(0, &w, [&] { emit w.tokenManager()->slotsChanged(0x7, 0x10); });
    // The driver has no step for the question, so the queued slot event has to end it. The event
    // names slot 0x7 while the selected token is in 0x1, so the question closes even for another
    // slot.
    driven({}, [&] { w.onMenu_Token_RecycleToken(); });
    // Checked once for both runs: neither the refusal nor the closed question may reach the card,
    // show the wait dialog or change the status.
    EXPECT_EQ(jc.transcript().find("JC_TerminateCurrentApp"), std::string::npos);
    EXPECT_TRUE(dumped("WAIT").isEmpty());
    EXPECT_TRUE(statuses.isEmpty());
}

TEST_F(WindowTokenInitTest, ARecycledTokenOpensTheWizardAndTheWaitDialogClosesAfterIt)
{
    MainWindow& w = openWithToken();
    jc.mark();
    QMessageDialog::setNextAnswer(1);
    // The question is answered in advance, so the single step meets the wizard and cancels it.
    driven({cancel}, [&] { w.onMenu_Token_RecycleToken(); });
    EXPECT_EQ(stepsLeft, 0);
    EXPECT_FALSE(failed);
    EXPECT_NE(jc.transcript().find("JC_TerminateCurrentApp(reader=Reader"), std::string::npos)
        << jc.transcript();
    // The recycling must leave the worker with the window's main session and the selected slot,
    // which the wizard after it depends on.
    EXPECT_EQ(w.workerObject()->getSession(), w.mainSessionHandle());
    EXPECT_EQ(w.workerObject()->getSlotID(), slot);
    ASSERT_FALSE(dumped("WAIT").isEmpty());
    EXPECT_EQ(dumped("WAIT").first(), QStringLiteral("WAIT\tToken is being recycled."));
    ASSERT_EQ(dumped("TURN").size(), 1);
    EXPECT_TRUE(dumped("TURN").first().contains(QLatin1String("QInitTokenDialog")));
    // Only the recycling is reported, because the cancelled wizard adds no status of its own.
    EXPECT_EQ(statuses, QStringList{QStringLiteral("The token was recycled successfully.")});
    for (QWaitDialog* wait : w.findChildren<QWaitDialog*>())
        EXPECT_FALSE(wait->isVisible());
}

// One reason for a refused recycling, with the complete text of the box, error code included.
struct RefusalRow
{
    const char* name;
    unsigned version; // the library table's version
    long terminate;   // what JC_TerminateCurrentApp answers
    const char* box;
};

void PrintTo(const RefusalRow& row, std::ostream* os)
{
    *os << row.name;
}

class RecycleRefusedTest : public WindowTokenInitTest, public ::testing::WithParamInterface<RefusalRow>
{
};

TEST_P(RecycleRefusedTest, TheBoxSaysWhyAndNoWizardOpens)
{
    const RefusalRow& row = GetParam();
    // Both settings are made before the window opens, so they hold from its first use of the
    // library.
    jc.SetVersion(row.version);
    jc.SetResult("JC_TerminateCurrentApp", row.terminate);
    MainWindow& w = openWithToken();
    QMessageDialog::setNextAnswer(1);
    // The question takes the preset answer, so the one step closes the box with the refusal. A
    // wizard opening as well would add a second turn and fail the count below.
    driven({QStringLiteral("QMessageDialog: press okButton")}, [&] { w.onMenu_Token_RecycleToken(); });
    EXPECT_EQ(stepsLeft, 0);
    const QStringList turns = dumped("TURN");
    ASSERT_EQ(turns.size(), 1);
    EXPECT_TRUE(turns.first().contains(QLatin1String("QMessageDialog")));
    QStringList boxes;
    for (const QString& line : dumped("BOX"))
        boxes << line.section(QLatin1Char('\t'), 3);
    EXPECT_EQ(boxes, QStringList{QString::fromUtf8(row.box)});
    EXPECT_TRUE(statuses.isEmpty());
}

// In "old_library" the terminate call would answer 0, so the refusal can come only from version 5
// being below 6. In "card_refuses" version 8 passes that check, and the call's own answer 0x6985
// appears in the box.
INSTANTIATE_TEST_SUITE_P(
    Rows, RecycleRefusedTest,
    ::testing::Values(
        RefusalRow{"old_library", 5, 0,
                   "The token was not recycled because the javacard version is minor than 6 (0x800010ff)."},
        RefusalRow{"card_refuses", 8, 0x6985, "The token was not recycled (0x6985)."}));

TEST_F(WindowTokenInitTest, WithoutASelectedTokenLineNothingStarts)
{
    MainWindow& w = openWithToken();
    // The token stays in the tree and only the selection is cleared, so the actions have no
    // current line to work on.
    window->selectTokenItem(nullptr);
    ASSERT_EQ(w.currentTokenItemObject(), nullptr);
    // 7 is neither of the types that the actions set, 0 or 1. An action that got as far as the
    // worker would replace it, and the last check would fail.
    w.workerObject()->setType(7);
    driven({},
           [&]
           {
               w.onMenu_Token_InitializeToken();
               w.onMenu_Token_WipeToken();
               w.onMenu_Token_RecycleToken();
               // The worker's answer to a recycled card, when the line has gone.
               emit w.workerObject()->signal_initializeToken();
           });
    EXPECT_TRUE(dumped("TURN").isEmpty());
    EXPECT_TRUE(QMessageDialog::shownBoxes().isEmpty());
    EXPECT_EQ(w.workerObject()->getType(), 7);
}
} // namespace

} // namespace mainwindow_tokeninit_test
