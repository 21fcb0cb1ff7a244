// The change-PIN dialog over the fake module: the four modes' texts, the checks
// while typing, the tries warnings, the token calls and the failure texts.
#include "Configuration.h"
#include "LogCapture.h"
#include "PinDialogFixture.h"
#include "QMessageDialog.h"
#include "QZedkaBalloonTip.h"
#include "TokenFixture.h"
#include "token/QChangeLoginDialog.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <vector>

// Own names: this file shares a translation unit with others in unity builds.
namespace changelogindialog_test
{

namespace
{
// At namespace scope, so that the fault lambdas in the tables below can name it without a capture.
const CK_SLOT_ID slot = 0x1;
// type() takes an index into this list, and so do the `typed` steps of the tables: 0 is the
// current secret, 1 the new one, 2 its confirmation.
const char* const fields[] = {"PINEdit", "newPINEdit", "confirmNewPINEdit"};
// In the same order as `fields`, so that the words icons() joins line up with them: "correct
// correct wrong" faults the confirmation alone.
const char* const statuses[] = {"PINStatus", "newPINStatus", "confirmNewPINStatus"};

// Each test describes a token on the fake with token(), opens a dialog over it with open(), then
// types and clicks. The dialog is shown and not executed, so control returns to the test at once
// and it can look at the state between two steps.
class ChangeLoginDialogTest : public PinDialogFixture
{
  protected:
    // Slot 0x1 with limits 4 to 8, these flags, and the user-PIN object with
    // `tries` (no attributes when negative) unless `pinObject` is false.
    void token(CK_FLAGS flags, int tries = 3, bool pinObject = true)
    {
        fake.AddSlot(slot, CKF_TOKEN_PRESENT, "Reader", "Fake Token");
        const CK_TOKEN_INFO info = tokenInfo("Fake Token", "JC2", flags);
        fake.SetTokenInfo(slot, &info);
        if (pinObject)
        {
            // A negative `tries` turns into a huge number here, but the credential is then added
            // with an attribute count of 0, which leaves this value out.
            CK_ULONG count = CK_ULONG(tries);
            CK_ATTRIBUTE attribute{CKA_TRIES_REMAINING, &count, sizeof count};
            fake.AddCredential(slot, CKAID_USER_PIN, &attribute, tries < 0 ? 0 : 1);
        }
        // Comes last, when the slot, the token info and the credential are all in place on the
        // fake.
        start();
    }
    std::unique_ptr<QChangeLoginDialog> open(int mode)
    {
        // The window is the dialog's parent, yet the returned pointer owns it. Deleted first, a
        // child takes itself off its parent's list, so the window does not delete it a second
        // time.
        auto dialog = std::make_unique<QChangeLoginDialog>(&manager, slot, mode, &window);
        dialog->show();
        return dialog;
    }

    // What the balloon shows; empty when it is hidden.
    static QString balloonText(QDialog& dialog)
    {
        QZedkaBalloonTip* tip = balloon(dialog);
        return tip != nullptr && tip->isVisible() ? tip->text() : QString();
    }
    // "correct wrong ..." for the three status labels.
    QString icons(QDialog& dialog)
    {
        QStringList list;
        for (const char* status : statuses)
            list << icon(dialog, status);
        return list.join(QLatin1Char(' '));
    }
    static void type(QDialog& dialog, int field, const char* text)
    {
        // One key press for each character, so the dialog's checks run on every intermediate text
        // too. The keys add to what the field already holds and do not move the focus there.
        QTest::keyClicks(part<QLineEdit>(dialog, fields[field]), QString::fromLatin1(text));
    }
    static bool okEnabled(QDialog& dialog) { return part<QPushButton>(dialog, "okButton")->isEnabled(); }
    // The three fields typed and OK pressed; the dialog's result, the texts it sent out.
    int change(QChangeLoginDialog& dialog, const char* current, const char* next, QStringList* errors)
    {
        // A spy records only what is sent after it is made, so it has to exist before the click.
        QSignalSpy spy(&dialog, &QChangeLoginDialog::messageError);
        type(dialog, 0, current);
        type(dialog, 1, next);
        type(dialog, 2, next);
        // click() does nothing on a disabled button, so texts outside the limits of 4 to 8 would
        // show up here and not as a puzzling result further down.
        EXPECT_TRUE(okEnabled(dialog));
        part<QPushButton>(dialog, "okButton")->click();
        // The dialog closes after a failure as well as after a success; only the result, 0 or 1,
        // and the messages tell the two apart.
        EXPECT_FALSE(dialog.isVisible());
        for (const QList<QVariant>& args : spy)
            errors->append(args.at(0).toString());
        return dialog.result();
    }
    size_t count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

TEST_F(ChangeLoginDialogTest, EachModeHasItsTitleAndLabels)
{
    const struct
    {
        int mode;
        const char* texts; // title, three labels
    } rows[] = {
        {0, "Change PIN|Enter Old PIN|Enter New PIN|Confirm New PIN"},
        {1, "Change PUK|Enter Old PUK|Enter New PUK|Confirm New PUK"},
        {2, "Unlock PIN|Enter PUK|Enter New PIN|Confirm New PIN"},
        {3, "Change Transport PIN|Enter transport PIN|Enter New PIN|Confirm New PIN"},
    };
    // One token serves all four rows, because OK is not pressed and the dialogs therefore change
    // nothing on it.
    token(kReadyFlags);
    for (const auto& row : rows)
    {
        auto dialog = open(row.mode);
        QStringList texts;
        for (const char* label : {"titleLabel", "PINLabel", "newPINLabel", "confirmNewPINLabel"})
            texts << part<QLabel>(*dialog, label)->text();
        EXPECT_EQ(texts.join(QLatin1Char('|')), QString::fromLatin1(row.texts)) << row.mode;
        EXPECT_EQ(part<QLabel>(*dialog, "tokenLabel")->text(), QStringLiteral("\"Fake Token\""));
        // Empty fields already count as wrong, before the first key.
        EXPECT_EQ(icons(*dialog), QStringLiteral("wrong wrong wrong"));
        EXPECT_FALSE(okEnabled(*dialog));
        EXPECT_FALSE(part<QFrame>(*dialog, "dialogAlarmFrame")->isVisible());
    }
    // No box means that the user-PIN object and its tries were read without trouble in each of the
    // modes.
    EXPECT_TRUE(boxTexts().isEmpty());
}

TEST_F(ChangeLoginDialogTest, WithoutAPinObjectTheBoxAndStillTheModesTexts)
{
    // The low-count flag is set on purpose: without the object the alarm frame stays hidden all
    // the same. When the object is there and only its tries are missing, the PUK warning does
    // appear, as the row PukWithoutTriesStill shows.
    token(kReadyFlags | CKF_SO_PIN_COUNT_LOW, 3, false);
    // The box comes up while the dialog is being opened, so its answer has to be waiting
    // beforehand.
    QMessageDialog::setNextAnswer(1);
    auto dialog = open(QChangeLoginDialog::UnlockUserPIN);
    // The code is 0x0 because the search itself succeeds; it just finds nothing.
    EXPECT_EQ(boxTexts(), QStringList{QStringLiteral("Error querying the pin object (0x0).")});
    // The form's "Enter Old PIN" here would have the user spend a PUK try on the PIN.
    EXPECT_EQ(part<QLabel>(*dialog, "titleLabel")->text(), QStringLiteral("Unlock PIN"));
    EXPECT_EQ(part<QLabel>(*dialog, "PINLabel")->text(), QStringLiteral("Enter PUK"));
    EXPECT_FALSE(part<QFrame>(*dialog, "dialogAlarmFrame")->isVisible());
    // The session used for the query is closed again even though there was no object.
    EXPECT_EQ(fake.OpenSessions(), 0u);
}

TEST_F(ChangeLoginDialogTest, TypingChecksLengthsAndTheConfirmation)
{
    const QString less = QStringLiteral("%1 length less than\nminimum (4 bytes).");
    const QString more = QStringLiteral("%1 length more than\nmaximum (8 bytes).");
    const struct
    {
        const char* name;
        int mode;
        // The order matters, as the balloon speaks for the field typed in last. OldTooShort fills
        // the old PIN last, so its length text is the one expected, although the other two fields
        // are correct.
        std::vector<std::pair<int, const char*>> typed; // field, text, in order
        bool ok;
        const char* icons;
        // ConfirmationShort expects two lines: "123" has 3 bytes, under the minimum of 4, and also
        // differs from "1234". NineDigitsNew expects the length line alone: both entries are the
        // same 9 digits, over the maximum of 8. In mode 2 the first field is worded as PUK and the
        // other two as PIN.
        QString balloon; // empty: hidden
    } rows[] = {
        {"ConfirmationShort",
         0,
         {{0, "1234"}, {1, "1234"}, {2, "123"}},
         false,
         "correct correct wrong",
         less.arg("PIN") + QStringLiteral("\nPIN not equal to confirmed PIN.")},
        {"ConfirmationComplete",
         0,
         {{0, "1234"}, {1, "1234"}, {2, "1234"}},
         true,
         "correct correct correct",
         {}},
        {"NineDigitsNew",
         0,
         {{0, "1234"}, {2, "123456789"}, {1, "123456789"}},
         false,
         "correct wrong wrong",
         more.arg("PIN")},
        {"OldTooShort",
         0,
         {{1, "1234"}, {2, "1234"}, {0, "12"}},
         false,
         "wrong correct correct",
         less.arg("PIN")},
        {"UnlockPukWordingFirstOnly", 2, {{0, "12"}}, false, "wrong wrong wrong", less.arg("PUK")},
        {"UnlockPinWordingSecond",
         2,
         {{0, "12345"}, {1, "12"}},
         false,
         "correct wrong wrong",
         less.arg("PIN")},
        {"UnlockPinWordingThird",
         2,
         {{0, "12345"}, {1, "1234"}, {2, "12"}},
         false,
         "correct correct wrong",
         less.arg("PIN") + QStringLiteral("\nPIN not equal to confirmed PIN.")},
        {"ChangePukWordingEverywhere", 1, {{0, "12"}}, false, "wrong wrong wrong", less.arg("PUK")},
        {"ChangePukWordingSecond",
         1,
         {{0, "12345"}, {1, "123456789"}},
         false,
         "correct wrong wrong",
         more.arg("PUK")},
        {"ChangePukWordingThird",
         1,
         {{0, "12345"}, {1, "1234"}, {2, "12"}},
         false,
         "correct correct wrong",
         less.arg("PUK") + QStringLiteral("\nPUK not equal to confirmed PUK.")},
        {"TransportPinWording", 3, {{0, "12"}}, false, "wrong wrong wrong", less.arg("PIN")},
        {"ConfirmationLongEnoughButDifferent",
         3,
         {{0, "1234"}, {1, "12345"}, {2, "12346"}},
         false,
         "correct correct wrong",
         QStringLiteral("PIN not equal to confirmed PIN.")},
    };
    token(kReadyFlags);
    for (const auto& row : rows)
    {
        // A new dialog for each row, since typed keys would otherwise be added to the text of the
        // row before.
        auto dialog = open(row.mode);
        for (const auto& step : row.typed)
            type(*dialog, step.first, step.second);
        EXPECT_EQ(okEnabled(*dialog), row.ok) << row.name;
        EXPECT_EQ(icons(*dialog), QString::fromLatin1(row.icons)) << row.name;
        EXPECT_EQ(balloonText(*dialog), row.balloon) << row.name;
    }
}

TEST_F(ChangeLoginDialogTest, TheBalloonFollowsTheFocus)
{
    token(kReadyFlags);
    auto dialog = open(QChangeLoginDialog::UnlockUserPIN);
    QApplication::setActiveWindow(&window);
    type(*dialog, 0, "12");
    ASSERT_EQ(balloonText(*dialog), QStringLiteral("PUK length less than\nminimum (4 bytes)."));
    // Nothing is typed in this field: its 0 bytes are under the minimum too, so the focus alone
    // moves the balloon on, and the wording changes from PUK to PIN.
    part<QLineEdit>(*dialog, "newPINEdit")->setFocus();
    // The focus may arrive only after events have been processed. The wait ends as soon as the
    // field has it; the 30 seconds are a limit and not a delay.
    ASSERT_TRUE(QTest::qWaitFor([&] { return part<QLineEdit>(*dialog, "newPINEdit")->hasFocus(); }, 30000));
    EXPECT_EQ(balloonText(*dialog), QStringLiteral("PIN length less than\nminimum (4 bytes)."));
    // Focus elsewhere leaves the balloon as it is.
    part<QPushButton>(*dialog, "cancelButton")->setFocus();
    EXPECT_EQ(balloonText(*dialog), QStringLiteral("PIN length less than\nminimum (4 bytes)."));
}

TEST_F(ChangeLoginDialogTest, TheTriesWarnings)
{
    const QString pukLast = QStringLiteral(
        "The PUK has previously been entered incorrectly.\nWARNING: You have only 1 attempt left!");
    const QString pukRepeated = QStringLiteral("The PUK has previously been entered incorrectly.\nWARNING: "
                                               "Repeated login failures may lock the token!");
    // The PIN warning needs both the user flag and the tries, as it states their number: 2 gives
    // "2 attempts", 1 gives "1 attempt". The PUK warnings come from the security officer's flags
    // alone, so a missing count does not suppress them, and the final-try flag goes before the
    // low-count one.
    const struct
    {
        const char* name;
        int mode;
        CK_FLAGS flags;
        int tries;
        QString warning; // empty: hidden
        // 0x12 is the PKCS#11 code for an invalid attribute type: the object is found here but has
        // no tries to read, unlike the 0x0 of a missing object.
        const char* box; // null: none
    } rows[] = {
        {"TransportCountLow", 3, CKF_SO_PIN_COUNT_LOW, 3, pukRepeated, nullptr},
        {"PukFinalTryWins", 1, CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_COUNT_LOW, 3, pukLast, nullptr},
        {"UnlockCountLow", 2, CKF_SO_PIN_COUNT_LOW, 3, pukRepeated, nullptr},
        {"UnlockIgnoresTheUserFlag", 2, CKF_USER_PIN_COUNT_LOW, 1, {}, nullptr},
        {"PinTwoLeft", 0, CKF_USER_PIN_COUNT_LOW, 2,
         QStringLiteral(
             "The PIN has previously been entered incorrectly.\nWARNING: You have only 2 attempts left!"),
         nullptr},
        {"PinOneLeft", 0, CKF_USER_PIN_COUNT_LOW, 1,
         QStringLiteral(
             "The PIN has previously been entered incorrectly.\nWARNING: You have only 1 attempt left!"),
         nullptr},
        {"PinIgnoresTheSoFlags", 0, CKF_SO_PIN_FINAL_TRY, 1, {}, nullptr},
        {"PinWithoutTriesNone", 0, CKF_USER_PIN_COUNT_LOW, -1, {}, "Error querying the pin object (0x12)."},
        {"PukWithoutTriesStill", 1, CKF_SO_PIN_COUNT_LOW, -1, pukRepeated,
         "Error querying the pin object (0x12)."},
    };
    for (const auto& row : rows)
    {
        // Each row needs its own flags and tries. The manager is finalized before the fake is
        // reset, and token() then starts it again; the dialog of the row before is already deleted
        // at the end of its pass.
        manager.finalize();
        fake.Reset();
        // Boxes pile up until cleared, and the comparison below expects this row's box alone.
        QMessageDialog::clearShownBoxes();
        token(kReadyFlags | row.flags, row.tries);
        if (row.box != nullptr)
            QMessageDialog::setNextAnswer(1);
        auto dialog = open(row.mode);
        EXPECT_EQ(part<QFrame>(*dialog, "dialogAlarmFrame")->isVisible(), !row.warning.isEmpty()) << row.name;
        // The label's text counts only while its frame is shown.
        if (!row.warning.isEmpty())
        {
            EXPECT_EQ(part<QLabel>(*dialog, "warningLabel")->text(), row.warning) << row.name;
        }
        EXPECT_EQ(boxTexts(), row.box == nullptr ? QStringList() : QStringList{QString::fromLatin1(row.box)})
            << row.name;
    }
}

TEST_F(ChangeLoginDialogTest, FailuresGiveTheirModesTextOnce)
{
    const struct
    {
        const char* name;
        int mode;
        const char* current;
        // A null entry makes an empty function, which is skipped below; in those rows the wrong
        // secret alone brings the failure, such as "1235" where the token has "1234".
        std::function<void(FakeModule&)> fault;
        // The same code is worded by mode: 0xa0 reads "PIN Incorrect" in modes 0 and 3 and "PUK
        // Incorrect" in 1 and 2. A code without a text of its own, such as 0x7, gets the plain
        // sentence with the number.
        const char* text;
    } rows[] = {
        {"PinIncorrect", 0, "1235", nullptr, "Operation failed. PIN Incorrect (0xa0)."},
        {"PinLocked", 0, "1234", [](FakeModule& f) { f.FailCall("C_Login", 1, CKR_PIN_LOCKED, 0); },
         "Operation failed. PIN Locked (0xa4)."},
        {"PinRefused", 0, "1234", [](FakeModule& f) { f.FailCall("C_SetPIN", 1, CKR_DEVICE_ERROR, 0); },
         "Operation failed: the token refused the operation (0x30)."},
        {"PinOutOfMemory", 0, "1234", [](FakeModule& f) { f.FailCall("C_SetPIN", 1, CKR_DEVICE_MEMORY, 0); },
         "Operation failed: the token is out of memory (0x31)."},
        {"PinOther", 0, "1234", [](FakeModule& f) { f.FailCall("C_SetPIN", 1, CKR_ARGUMENTS_BAD, 0); },
         "Operation failed (0x7)."},
        {"PukIncorrect", 1, "87654320", nullptr, "Operation failed. PUK Incorrect (0xa0)."},
        {"PukTokenPulled", 1, "87654321", [](FakeModule& f) { f.PullToken(slot); },
         "The token was removed from the reader before the operation could complete (0xe0)."},
        {"PukTokenRemoved", 1, "87654321",
         [](FakeModule& f) { f.FailCall("C_SetPIN", 1, CKR_DEVICE_REMOVED, 0); },
         "The token was removed from the reader before the operation could complete (0x32)."},
        {"PukSavedState", 1, "87654321",
         [](FakeModule& f) { f.FailCall("C_SetPIN", 1, CKR_SAVED_STATE_INVALID, 0); },
         "Operation failed. The saved state of the token is invalid (0x160)."},
        {"UnlockWrongPuk", 2, "87654320", nullptr, "Operation failed. PUK Incorrect (0xa0)."},
        {"UnlockPukLocked", 2, "87654321", [](FakeModule& f) { f.FailCall("C_Login", 1, CKR_PIN_LOCKED, 0); },
         "Operation failed. PUK Locked (0xa4)."},
        {"UnlockNoSession", 2, "87654321",
         [](FakeModule& f) { f.RefuseSlotCall("C_OpenSession", slot, CKR_DEVICE_ERROR); },
         "Operation failed: the token refused the operation (0x30)."},
        {"TransportIncorrect", 3, "1235", nullptr, "Operation failed. PIN Incorrect (0xa0)."},
        {"TransportSavedState", 3, "1234",
         [](FakeModule& f) { f.FailCall("C_SetPIN", 1, CKR_SAVED_STATE_INVALID, 0); },
         "Operation failed. The saved state of the token is invalid (0x160)."},
    };
    for (const auto& row : rows)
    {
        manager.finalize();
        fake.Reset();
        token(kReadyFlags);
        auto dialog = open(row.mode);
        // Set only once the dialog is open, because opening it makes token calls as well. A
        // refused C_OpenSession, for instance, would otherwise hit the query for the PIN object
        // and not the unlock.
        if (row.fault)
            row.fault(fake);
        fake.mark();
        QStringList errors;
        // "5678" has 4 bytes, exactly the minimum, so the new secret passes the dialog's own
        // checks and the failure comes from the token.
        EXPECT_EQ(change(*dialog, row.current, "5678", &errors), 0) << row.name;
        // Comparing the whole list also catches a message sent twice.
        EXPECT_EQ(errors, QStringList{QString::fromLatin1(row.text)}) << row.name;
        EXPECT_EQ(fake.OpenSessions(), 0u) << row.name;
        // The unlock rows fail at the session or the login, so the new PIN must not have been
        // sent.
        EXPECT_EQ(fake.transcript().find("C_InitPIN"), std::string::npos) << row.name;
        // The secrets must not stay behind in the fields of a closed dialog.
        for (const char* field : fields)
            EXPECT_TRUE(part<QLineEdit>(*dialog, field)->text().isEmpty()) << row.name << field;
    }
}

// An unlock whose PUK the token accepted and whose new PIN it then refused names the PIN as what
// stays blocked, never the PUK.
TEST_F(ChangeLoginDialogTest, AnUnlockPastThePukNamesThePin)
{
    const struct
    {
        const char* name;
        // CKR_PIN_LOCKED is 0xa4, the code that UnlockPukLocked above gets from C_Login and that
        // reads "PUK Locked" there. Which call returned it decides the text.
        CK_RV initPin;
        const char* text;
    } rows[] = {
        {"PinKeptBlocked", CKR_PIN_LOCKED,
         "Unlock failed. The PUK was accepted, but the token kept the PIN blocked (0xa4)."},
        {"NewPinRefused", CKR_DEVICE_ERROR, "Operation failed: the token refused the operation (0x30)."},
    };
    for (const auto& row : rows)
    {
        manager.finalize();
        fake.Reset();
        token(kReadyFlags);
        auto dialog = open(2);
        // The PUK typed below is the right one, so the login goes through and C_InitPIN is the
        // call that fails.
        fake.FailCall("C_InitPIN", 1, row.initPin, 0);
        QStringList errors;
        EXPECT_EQ(change(*dialog, "87654321", "5678", &errors), 0) << row.name;
        EXPECT_EQ(errors, QStringList{QString::fromLatin1(row.text)}) << row.name;
        EXPECT_EQ(fake.OpenSessions(), 0u) << row.name;
    }
}

TEST_F(ChangeLoginDialogTest, EachModeMakesItsTokenCalls)
{
    const struct
    {
        int mode;
        const char* current;
        // Mode 3 has no login: the transport PIN goes straight into C_SetPIN as the old PIN. Only
        // the unlock uses C_InitPIN, which sets a PIN without knowing the old one.
        const char* calls; // the calls in order, by name
        // Mode 1 changes the PUK, so the user PIN has to stay "1234".
        const char* userPin;
    } rows[] = {
        {0, "1234", "C_OpenSession C_Login C_SetPIN C_Logout C_CloseSession", "5678"},
        {1, "87654321", "C_OpenSession C_Login C_SetPIN C_Logout C_CloseSession", "1234"},
        {2, "87654321", "C_OpenSession C_Login C_InitPIN C_Logout C_CloseSession", "5678"},
        {3, "1234", "C_OpenSession C_SetPIN C_CloseSession", "5678"},
    };
    for (const auto& row : rows)
    {
        manager.finalize();
        fake.Reset();
        token(kReadyFlags);
        auto dialog = open(row.mode);
        // Leaves the calls made while opening the dialog out of the comparison.
        fake.mark();
        QStringList errors;
        EXPECT_EQ(change(*dialog, row.current, "5678", &errors), 1) << row.mode;
        EXPECT_TRUE(errors.isEmpty()) << row.mode;
        QStringList calls;
        // Keeps the name before the bracket of each call line. C_GetSessionInfo is passed over, so
        // that asking for the session's state does not count as a step.
        for (const QString& line : QString::fromStdString(fake.transcript()).split(QLatin1Char('\n')))
            if (line.startsWith(QLatin1String("C_")) && !line.startsWith(QLatin1String("C_GetSessionInfo")))
                calls << line.section(QLatin1Char('('), 0, 0);
        EXPECT_EQ(calls.join(QLatin1Char(' ')), QString::fromLatin1(row.calls)) << row.mode;
        if (row.mode == 1 || row.mode == 2)
        {
            // 0 is the value of CKU_SO; an ordinary user would log in as 1.
            EXPECT_NE(fake.transcript().find("user=0,"), std::string::npos) << "as the security officer";
        }
        EXPECT_EQ(fake.userPin(slot), row.userPin) << row.mode;
        EXPECT_EQ(fake.OpenSessions(), 0u) << row.mode;
    }
    // The PUK of mode 1 is the new one now.
    CK_SESSION_HANDLE session = 0;
    // The loop saw only that the user PIN stayed as it was. This part starts afresh with the first
    // PUK, changes it and then logs in with the new one.
    manager.finalize();
    fake.Reset();
    token(kReadyFlags);
    {
        // The inner block deletes the dialog before the test opens a session of its own.
        auto dialog = open(QChangeLoginDialog::ChangePUK);
        QStringList errors;
        ASSERT_EQ(change(*dialog, "87654321", "13572468", &errors), 1);
    }
    ASSERT_EQ(manager.openSession(slot, &session), 0u);
    EXPECT_EQ(manager.login(session, CKU_SO, QStringLiteral("13572468")), 0u);
}

TEST_F(ChangeLoginDialogTest, NoPinReachesTheLog)
{
    token(kReadyFlags);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Neither 0 nor 1, so a callback that never ran cannot pass for a finished change.
    int result = -1;
    const QString log = debugLogOf(dir.filePath(QStringLiteral("log")),
                                   [&]
                                   {
                                       // Opened inside the callback, so that what the dialog logs
                                       // while it opens is searched too.
                                       auto dialog = open(QChangeLoginDialog::UnlockUserPIN);
                                       QStringList errors;
                                       // Mixed letters and digits make the new PIN unmistakable;
                                       // plain digits such as "5678" could turn up in a log as
                                       // part of some other number.
                                       result = change(*dialog, "87654321", "Wq8Kp3", &errors);
                                   });
    EXPECT_EQ(result, 1);
    // Shows that the dialog's log was captured at all; in an empty one the two searches below
    // would prove nothing.
    EXPECT_TRUE(log.contains(QStringLiteral("Slot ID = 1"))) << qPrintable(log);
    EXPECT_FALSE(log.contains(QStringLiteral("87654321")));
    EXPECT_FALSE(log.contains(QStringLiteral("Wq8Kp3")));
    // The PIN did reach the token, so the log covers a complete unlock.
    EXPECT_EQ(fake.userPin(slot), "Wq8Kp3");
}

TEST_F(ChangeLoginDialogTest, OnlyItsOwnSlotsEventClosesIt)
{
    token(kReadyFlags);
    auto dialog = open(QChangeLoginDialog::ChangeUserPIN);
    // A new dialog's result is already 0, so a value the dialog does not set itself is put in
    // first; the 0 at the end must then come from the closing.
    dialog->setResult(-5);
    // Slot 2, a neighbour of the dialog's own slot 1.
    emit manager.slotsChanged(slot + 1, 0);
    EXPECT_TRUE(dialog->isVisible());
    emit manager.slotsChanged(slot, 0);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), 0);
}
} // namespace

} // namespace changelogindialog_test
