// The token chooser over the fake module: which tokens it lists and how, the slot
// events, the session mode's login check, and the sessions it leaves behind.
#include "DrivenDialogFixture.h"
#include "token/QSelectTokenDialog.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>

namespace
{
// Fixture for the tests of QSelectTokenDialog. A test describes the slots on the fake module,
// calls start(), builds the dialog on the manager and then reads it through the helpers below or
// drives it with scripted steps. The dialog's second argument lets tokens that are not ready into
// the list, the third turns on the session mode, in which a confirmed choice comes with a
// logged-in session. Open sessions are counted on the fake, so a leaked one shows up as a wrong
// number.
class SelectTokenTest : public DrivenDialogFixture
{
  protected:
    // Looked up by object name, so renaming the widget in the form yields null here and breaks the
    // callers, which dereference without a check.
    static QComboBox* combo(QDialog& dialog) { return dialog.findChild<QComboBox*>("tokensComboBox"); }
    static QPushButton* ok(QDialog& dialog) { return dialog.findChild<QPushButton*>("okButton"); }
    // Joins text and slot ID in hexadecimal, so one comparison covers order, label and the slot
    // behind it: slot 16 labelled "Seal" reads "Seal=0x10".
    static QStringList items(QDialog& dialog)
    {
        QStringList texts;
        for (int i = 0; i < combo(dialog)->count(); ++i)
            texts << QStringLiteral("%1=0x%2")
                         .arg(combo(dialog)->itemText(i))
                         .arg(combo(dialog)->itemData(i).toUInt(), 0, 16);
        return texts;
    }
};

TEST_F(SelectTokenTest, TheFormCarriesItsNamesAndTexts)
{
    // No slot is added: the form's fixed texts must be there without a token.
    start();
    QSelectTokenDialog dialog(&manager, false, false, &window);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Dialog"));
    EXPECT_EQ(dialog.size(), QSize(800, 600));
    ASSERT_NE(dialog.findChild<QLabel*>("titleLabel"), nullptr);
    EXPECT_EQ(dialog.findChild<QLabel*>("titleLabel")->text(), QStringLiteral("Select Token"));
    EXPECT_EQ(ok(dialog)->text(), QStringLiteral("OK"));
    EXPECT_TRUE(ok(dialog)->isDefault());
    ASSERT_NE(dialog.findChild<QPushButton*>("cancelButton"), nullptr);
    EXPECT_EQ(dialog.findChild<QPushButton*>("cancelButton")->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(dialog.findChild<QFrame*>("dialogMainFrame")->minimumWidth(), 290);
    EXPECT_NE(dialog.findChild<QFrame*>("frame"), nullptr);
}

// Labels that differ only at their end stay apart: every label is shown whole.
TEST_F(SelectTokenTest, LongLabelsAreShownWhole)
{
    // The last two labels have 32 characters, the full width of a PKCS#11 label field, and differ
    // only in the 32nd. Cutting off even one character would make them alike.
    const struct
    {
        const char* label;
        const char* shown;
    } cases[] = {
        {"ABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRSTUVWXY"},
        {"Maria Eduarda Albuquerque QES A3", "Maria Eduarda Albuquerque QES A3"},
        {"Maria Eduarda Albuquerque QES A4", "Maria Eduarda Albuquerque QES A4"},
    };
    CK_SLOT_ID slot = 0x10;
    // Slot IDs count up from 0x10, so the three cases land on 0x10, 0x11 and 0x12 in list order.
    for (const auto& c : cases)
        addToken(slot++, c.label);
    start();
    QSelectTokenDialog dialog(&manager, false, false, &window);
    EXPECT_EQ(items(dialog), (QStringList{QString::fromLatin1(cases[0].shown) + "=0x10",
                                          QString::fromLatin1(cases[1].shown) + "=0x11",
                                          QString::fromLatin1(cases[2].shown) + "=0x12"}));
    EXPECT_EQ(dialog.nReadyTokens(), 3);
    // Nothing was picked: the first entry is selected from the start.
    EXPECT_EQ(dialog.getSelectedSlotID(), 0x10u);
}

// Two tokens with one label (two demo tokens) name their readers: the choice is between two cards.
TEST_F(SelectTokenTest, AlikeLabelsNameTheirReaders)
{
    addToken(0x1, "JC2 Demo Token", CKF_TOKEN_INITIALIZED, true, "Virtual PCD 00 00");
    addToken(0x2, "JC2 Demo Token", CKF_TOKEN_INITIALIZED, true, "Virtual PCD 00 01");
    // "Seal" is unique, so it must stay without a reader name although two others get theirs.
    addToken(0x3, "Seal", CKF_TOKEN_INITIALIZED, true, "Virtual PCD 00 02");
    start();
    QSelectTokenDialog dialog(&manager, false, false, &window);
    EXPECT_EQ(items(dialog), (QStringList{"JC2 Demo Token (Virtual PCD 00 00)=0x1",
                                          "JC2 Demo Token (Virtual PCD 00 01)=0x2", "Seal=0x3"}));
}

TEST_F(SelectTokenTest, UninitialisedAndUnknownTokensOnlyWithTheFlag)
{
    addToken(0x1, "Ready");
    addToken(0x2, "Blank", 0);
    addToken(0x3, "Strange");
    addToken(0x4, "Broken");
    // The two refusals differ in effect: an unrecognised token can still be listed as "Unknown
    // Token", while a device error keeps the slot out even with the flag.
    fake.RefuseSlotCall("C_GetTokenInfo", 0x3, CKR_TOKEN_NOT_RECOGNIZED);
    fake.RefuseSlotCall("C_GetTokenInfo", 0x4, CKR_DEVICE_ERROR);
    start();
    QSelectTokenDialog ready(&manager, false, false, &window);
    EXPECT_EQ(items(ready), QStringList{"Ready=0x1"});
    // Built over the same slots as the dialog above, so the flag alone accounts for the two extra
    // entries.
    QSelectTokenDialog all(&manager, true, false, &window);
    EXPECT_EQ(items(all), (QStringList{"Ready=0x1", "Blank=0x2", "Unknown Token=0x3"}));
}

TEST_F(SelectTokenTest, WithoutATokenOnlyCancelIsLeft)
{
    addToken(0x2, "Blank", 0);
    // A reader with no token in it, next to a token that is present but not initialised: neither
    // counts as ready.
    fake.AddSlot(0x5, 0, "Empty Reader", nullptr);
    start();
    QSelectTokenDialog dialog(&manager, false, true, &window);
    EXPECT_EQ(dialog.nReadyTokens(), 0);
    EXPECT_FALSE(ok(dialog)->isEnabled());
    EXPECT_EQ(dialog.getSelectedSlotID(), 0u);
    // Session mode is on, yet with nothing to select there is no session to hand out, and 0 stands
    // for none.
    EXPECT_EQ(dialog.getSelectedHSession(), 0u);
    EXPECT_EQ(drive(dialog, {"QSelectTokenDialog: press cancelButton"}), 0);
    EXPECT_EQ(fake.OpenSessions(), 0u);
}

TEST_F(SelectTokenTest, AnEventRebuildsTheListAndTakesTheFirstToken)
{
    addToken(0x1, "First");
    addToken(0x2, "Second");
    start();
    QSelectTokenDialog dialog(&manager, false, false, &window);
    combo(dialog)->setCurrentIndex(1);
    // Asserted first, because falling back to 0x1 after the event proves something only if the
    // selection had really moved to 0x2.
    ASSERT_EQ(dialog.getSelectedSlotID(), 0x2u);
    addToken(0x3, "Third");
    // The signal is emitted by hand after the fake has its new slot, since the dialog reads the
    // slots again while handling it.
    emit manager.slotsChanged(0x3, 0);
    EXPECT_EQ(items(dialog), (QStringList{"First=0x1", "Second=0x2", "Third=0x3"}));
    EXPECT_EQ(dialog.getSelectedSlotID(), 0x1u);
    EXPECT_TRUE(ok(dialog)->isEnabled());
    // Outside the session mode an event opens nothing.
    EXPECT_EQ(fake.OpenSessions(), 0u);
}

TEST_F(SelectTokenTest, OutsideTheSessionModeOkAsksTheTokenNothing)
{
    addToken(0x1, "First");
    addToken(0x2, "Second");
    start();
    QSelectTokenDialog dialog(&manager, false, false, &window);
    // Marked after the constructor, so that the calls which filled the list do not count in the
    // transcript checked below.
    fake.mark();
    EXPECT_EQ(drive(dialog, {"QSelectTokenDialog: pick tokensComboBox=Second; press okButton"}), 1);
    EXPECT_EQ(dialog.getSelectedSlotID(), 0x2u);
    EXPECT_EQ(fake.transcript(), "");
    EXPECT_TRUE(boxTexts().isEmpty());
}

// One row of the session mode table: the token's state before the dialog, the faults set, and what
// must come of pressing OK.
struct SessionRow
{
    const char* name;
    bool loggedInBefore; // another session has logged the token in
    bool pinObject;      // the token has its user-PIN object
    CK_RV openFault;     // C_OpenSession on the slot answers this (0: as modelled)
    const char* login;   // the login dialog's step, null: no login dialog expected
    int result;
    const char* box; // null: no box
};

// GoogleTest finds this by argument lookup and prints the row's name in messages instead of the
// struct's raw bytes.
void PrintTo(const SessionRow& row, std::ostream* os)
{
    *os << row.name;
}

class SessionModeTest : public SelectTokenTest, public ::testing::WithParamInterface<SessionRow>
{
};

TEST_P(SessionModeTest, LoginCheckAndResult)
{
    const SessionRow& row = GetParam();
    addToken(0x1, "Token", CKF_TOKEN_INITIALIZED, row.pinObject);
    start();
    CK_SESSION_HANDLE other = 0;
    // PKCS#11 shares the login state among an application's sessions on a token, so this one makes
    // the dialog's session logged in too. It is opened before the refusal is set, which would
    // otherwise hit it as well.
    if (row.loggedInBefore)
        other = session(0x1, true);
    if (row.openFault != CKR_OK)
        fake.RefuseSlotCall("C_OpenSession", 0x1, row.openFault);
    QSelectTokenDialog dialog(&manager, false, true, &window);
    QStringList steps{"QSelectTokenDialog: press okButton"};
    // The login step is added only where a login dialog is expected; with a null login, OK alone
    // has to finish the run.
    if (row.login != nullptr)
        steps << QString::fromLatin1(row.login);
    EXPECT_EQ(drive(dialog, steps), row.result);
    // A step left over means that a dialog the row expects did not appear.
    EXPECT_EQ(stepsLeft, 0) << "the login dialog came as expected";
    EXPECT_FALSE(driverFailed);
    EXPECT_FALSE(guardFired);
    if (row.box == nullptr)
        EXPECT_TRUE(boxTexts().isEmpty()) << qPrintable(boxTexts().join('|'));
    else
        EXPECT_EQ(boxTexts().join('|').toStdString(), std::string(row.box));
    // A confirmed choice leaves its logged-in session for the caller; anything else none.
    const size_t expected = (other != 0 ? 1 : 0) + (row.result == 1 ? 1 : 0);
    EXPECT_EQ(fake.OpenSessions(), expected);
}

// The last two rows share the box but not its code: a search that runs and finds no PIN object
// reports 0x0, a search that cannot start reports 0x1.
INSTANTIATE_TEST_SUITE_P(
    Rows, SessionModeTest,
    ::testing::Values(
        SessionRow{"already_logged_in", true, true, CKR_OK, nullptr, 1, nullptr},
        SessionRow{"login_typed", false, true, CKR_OK, "QLoginDialog: type PINEdit=1234; press okButton", 1,
                   nullptr},
        SessionRow{"login_cancelled", false, true, CKR_OK, "QLoginDialog: press cancelButton", 0, nullptr},
        SessionRow{
            "no_pin_object", false, false, CKR_OK, nullptr, 0,
            "Error querying the pin object (0x0). See in information of the token the state of the PIN. "
            "If you have any questions please, contact your RA."},
        SessionRow{"session_refused", false, true, CKR_DEVICE_ERROR, nullptr, 0,
                   // The search over no session fails at its start, which the manager answers 1.
                   "Error querying the pin object (0x1). See in information of the token the state of the "
                   "PIN. If you have any questions please, contact your RA."}));

TEST_F(SelectTokenTest, SessionsOfEventsAndOfACancelAreClosed)
{
    addToken(0x1, "Token");
    start();
    // Taken before the dialog exists, so the later counts measure only what the dialog opens.
    const size_t before = fake.OpenSessions();
    QSelectTokenDialog dialog(&manager, false, true, &window);
    // Without closing the previous event's session, three events would leave before + 3.
    for (int i = 0; i < 3; ++i)
        emit manager.slotsChanged(0x1, 0);
    // One session at a time: the last event's.
    EXPECT_EQ(fake.OpenSessions(), before + 1);
    EXPECT_EQ(drive(dialog, {"QSelectTokenDialog: press cancelButton"}), 0);
    EXPECT_EQ(fake.OpenSessions(), before);
}

TEST_F(SelectTokenTest, ACallerKeepsTheSessionItAskedFor)
{
    addToken(0x1, "Token");
    start();
    CK_SESSION_HANDLE taken = 0;
    {
        // The block ends the dialog's life before the last checks, which show that its destructor
        // leaves the handed-out session open.
        QSelectTokenDialog dialog(&manager, false, true, &window);
        emit manager.slotsChanged(0x1, 0);
        // Asking for the session passes it to the caller, who then has to close it; the count
        // stays at 1 because the one the event opened is gone.
        taken = dialog.getSelectedHSession();
        EXPECT_NE(taken, 0u);
        EXPECT_EQ(fake.OpenSessions(), 1u) << "the event's session went for the caller's";
    }
    EXPECT_EQ(fake.OpenSessions(), 1u);
    // The handle is still known to the manager and belongs to the chosen slot.
    EXPECT_EQ(manager.sessionSlotID(taken), 0x1u);
}
} // namespace
