// The PIN time-out dialog over the fake module: what it shows for the value the
// token holds, its start failures, the field and check-box rules, and what OK
// writes, with the login it may ask for and the logout after it.
#include "Configuration.h"
#include "DialogDriver.h"
#include "PinDialogFixture.h"
#include "QAuthTimeOut.h"
#include "QMessageDialog.h"
#include "dunvale_vendor.h"

#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstring>
#include <functional>
#include <string>

namespace
{
const CK_SLOT_ID slot = 0x1;
// Exists so that a test can report a change on a slot the dialog's session does not belong to.
const CK_SLOT_ID otherSlot = 0x2;

// Each test calls token() first and only then builds a dialog with the handle it leaves behind.
// Tests that loop over rows reset the fake and finalize the manager before calling it again, so
// that every row starts with a new token and its own call counts.
class AuthTimeOutTest : public PinDialogFixture
{
  protected:
    // Slot 0x1 with "Fake Token" and its user-PIN object holding `timeout` (none
    // when `withTimeout` is false), a second slot, and a session on slot 0x1.
    void token(CK_ULONG timeout, bool loggedIn = true, bool withTimeout = true, bool pinObject = true)
    {
        fake.AddSlot(slot, CKF_TOKEN_PRESENT, "Reader", "Fake Token");
        fake.AddSlot(otherSlot, CKF_TOKEN_PRESENT, "Reader 2", "Other Token");
        if (pinObject)
        {
            CK_ULONG tries = 3;
            CK_ATTRIBUTE attributes[] = {{CKA_TRIES_REMAINING, &tries, sizeof tries},
                                         {CKA_AUTH_TIMEOUT, &timeout, sizeof timeout}};
            // The count leaves the second attribute out when no time-out is wanted, so the
            // time-out has to stay last in the array.
            credential = fake.AddCredential(slot, CKAID_USER_PIN, attributes, withTimeout ? 2 : 1);
        }
        start();
        handle = session(slot, loggedIn);
    }

    // Visibility is asked relative to the dialog, so a status label counts as shown even when the
    // dialog itself is not on the screen.
    QString icon(QDialog& dialog)
    {
        QLabel* status = part<QLabel>(dialog, "timeoutStatus");
        return status->isVisibleTo(&dialog) ? theme.shownBy(status) : QStringLiteral("hidden");
    }
    static QLineEdit* field(QDialog& dialog) { return part<QLineEdit>(dialog, "timeoutEdit"); }
    static bool okEnabled(QDialog& dialog) { return part<QPushButton>(dialog, "okButton")->isEnabled(); }
    // Counts plain text matches in the transcript, so a name that begins another one counts for
    // both: "C_FindObjects" also matches "C_FindObjectsInit".
    size_t calls(const std::string& what) const
    {
        const std::string text = fake.transcript();
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    // exec() of a dialog whose start failed returns at once; the guard tells otherwise.
    int execGuarded(QDialog& dialog)
    {
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &dialog,
                         [&]
                         {
                             // Rejecting gives 0, the same result as a start that failed; only the
                             // flag tells a dialog that hung open from one that never opened.
                             guardFired = true;
                             dialog.reject();
                         });
        guard.start(60000);
        return dialog.exec();
    }
    // Runs the dialog modally under the driver with these steps; its exec result.
    int drive(QDialog& dialog, const QStringList& texts)
    {
        // A step names the dialog class and then its actions, separated by semicolons. The steps
        // are parsed before the dialog runs, since exec() does not return until they have closed
        // it.
        QVector<DialogDriver::Step> steps;
        for (const QString& text : texts)
        {
            DialogDriver::Step step;
            EXPECT_TRUE(DialogDriver::parseStep(text, step, nullptr)) << qPrintable(text);
            steps << step;
        }
        DialogDriver driver(dump, theme.path());
        driver.setSteps(steps);
        driver.start();
        const int result = execGuarded(dialog);
        driver.stop();
        // A dialog that closed too early would leave steps over, so the result alone is not
        // enough.
        EXPECT_EQ(driver.stepsLeft(), 0);
        EXPECT_FALSE(driver.failed());
        return result;
    }

    CK_SESSION_HANDLE handle = 0;
    CK_OBJECT_HANDLE credential = 0;
    DumpFile dump;
    // Set by execGuarded() but not cleared there; a test that checks it in a loop clears it before
    // each run.
    bool guardFired = false;
};

// Each row stores its value through the manager and builds a new dialog, as the display under test
// is the one made from the token's value at the start.
TEST_F(AuthTimeOutTest, TheTokensValueDecidesWhatTheDialogShows)
{
    // "No time-out" is recognised in two forms, all 64 bits set or only the low 32. Zero and ten
    // lie below the minimum of 20 and are not shown as numbers: the field stays empty, but
    // enabled, with the wrong icon.
    const struct
    {
        const char* name;
        CK_ULONG stored;
        const char* text;
        bool enabled;
        const char* icon;
        bool checked;
        bool ok;
    } rows[] = {
        {"300 seconds", 300, "300", true, "correct", false, true},
        {"no time-out", ~CK_ULONG(0), "", false, "hidden", true, false},
        {"no time-out, low half only", 0xFFFFFFFFUL, "", false, "hidden", true, false},
        {"zero", 0, "", true, "wrong", false, false},
        {"ten seconds", 10, "", true, "wrong", false, false},
    };
    // The value does not matter, as each row overwrites it.
    token(0);
    for (const auto& row : rows)
    {
        CK_ULONG value = row.stored;
        CK_ATTRIBUTE attribute = {CKA_AUTH_TIMEOUT, &value, sizeof value};
        ASSERT_EQ(manager.setAttributeValue(handle, credential, &attribute, 1), 0u);
        QAuthTimeOut dialog(&manager, handle, &window);
        dialog.show();
        EXPECT_EQ(part<QLabel>(dialog, "titleLabel")->text(),
                  QStringLiteral("Changing PIN timeout value for \n'Fake Token':"))
            << row.name;
        EXPECT_EQ(field(dialog)->text(), QLatin1String(row.text)) << row.name;
        EXPECT_EQ(field(dialog)->isEnabled(), row.enabled) << row.name;
        EXPECT_EQ(icon(dialog), QLatin1String(row.icon)) << row.name;
        EXPECT_EQ(part<QCheckBox>(dialog, "checkBox")->isChecked(), row.checked) << row.name;
        EXPECT_EQ(okEnabled(dialog), row.ok) << row.name;
        EXPECT_TRUE(boxTexts().isEmpty()) << row.name;
    }
}

// Each row makes the start fail; the user sees why and the dialog does not open.
TEST_F(AuthTimeOutTest, AStartThatCannotReadTheTimeOutShowsABoxAndDoesNotOpen)
{
    // The number in the box is the error code: 0x30 for CKR_DEVICE_ERROR, 0x12 for
    // CKR_ATTRIBUTE_TYPE_INVALID, 0xb3 for CKR_SESSION_HANDLE_INVALID. Without a user-PIN object
    // the search itself succeeds, hence 0x0.
    const struct
    {
        const char* name;
        std::function<void()> arrange;
        const char* box;
    } rows[] = {
        {"the search fails", [this] { fake.FailCall("C_FindObjects", 1, CKR_DEVICE_ERROR, 0); },
         "Error querying the pin object (0x30)."},
        // The manager answers 1 for a search that does not start.
        {"the search does not start", [this] { fake.FailCall("C_FindObjectsInit", 1, CKR_DEVICE_ERROR, 0); },
         "Error querying the pin object (0x1)."},
        {"no user-PIN object", [] {}, "Error querying the pin object (0x0)."},
        {"the time-out does not read",
         [this] { fake.FailAttribute(credential, CKA_AUTH_TIMEOUT, CKR_ATTRIBUTE_TYPE_INVALID); },
         "Error querying the pin object (0x12)."},
        {"the session information does not read",
         [this] { fake.FailCall("C_GetSessionInfo", 1, CKR_SESSION_HANDLE_INVALID, 0); },
         "Error querying the pin object (0xb3)."},
    };
    for (const auto& row : rows)
    {
        fake.Reset();
        manager.finalize();
        // The object has to be left out while the token is set up, so this row is told by its name
        // and its arrange step is empty.
        token(300, true, true, std::string(row.name) != "no user-PIN object");
        // Armed after token(), so that the failure hits the dialog and is not used up by the
        // setup. The credential handle is also known only now; the lambda reads it through this
        // when it runs.
        row.arrange();
        QMessageDialog::clearShownBoxes();
        // Queued before the dialog is built, because the box can come up as early as its
        // construction.
        QMessageDialog::setNextAnswer(1);
        QAuthTimeOut dialog(&manager, handle, &window);
        guardFired = false;
        EXPECT_EQ(execGuarded(dialog), 0) << row.name;
        EXPECT_FALSE(guardFired) << row.name;
        EXPECT_EQ(boxTexts().join(QLatin1Char('|')).toStdString(), std::string(row.box)) << row.name;
        EXPECT_EQ(calls("C_SetAttributeValue"), 0u) << row.name;
    }
}

TEST_F(AuthTimeOutTest, TheFieldIsCheckedAtEveryEdit)
{
    // The limits are inclusive: 20 and 1800 pass, 19 and 1801 do not. Letters can be typed, stay
    // in the field and count as less than the minimum, as does an empty field.
    const struct
    {
        const char* typed;
        bool ok;
        const char* balloon; // null: hidden
        const char* icon;
    } rows[] = {
        {"19", false, "Timeout value less than minimum \n(20 seconds).\n", "wrong"},
        {"20", true, nullptr, "correct"},
        {"1800", true, nullptr, "correct"},
        {"1801", false, "Timeout value more than maximum \n(1800 seconds).\n", "wrong"},
        {"abc", false, "Timeout value less than minimum \n(20 seconds).\n", "wrong"},
        {"", false, "Timeout value less than minimum \n(20 seconds).\n", "wrong"},
    };
    token(300);
    QAuthTimeOut dialog(&manager, handle, &window);
    dialog.show();
    QZedkaBalloonTip* tip = balloon(dialog);
    ASSERT_NE(tip, nullptr);
    for (const auto& row : rows)
    {
        // The old text is removed and the new one typed with key events, so the field passes
        // through every stage, 1, 18 and 180 on the way to 1800. The checks look at the state
        // after the last key.
        field(dialog)->selectAll();
        QTest::keyClick(field(dialog), Qt::Key_Backspace);
        QTest::keyClicks(field(dialog), QLatin1String(row.typed));
        EXPECT_EQ(field(dialog)->text(), QLatin1String(row.typed));
        EXPECT_EQ(okEnabled(dialog), row.ok) << row.typed;
        EXPECT_EQ(tip->isVisible(), row.balloon != nullptr) << row.typed;
        if (row.balloon != nullptr)
        {
            EXPECT_EQ(tip->text(), QLatin1String(row.balloon)) << row.typed;
        }
        EXPECT_EQ(icon(dialog), QLatin1String(row.icon)) << row.typed;
    }
}

TEST_F(AuthTimeOutTest, TheCheckBoxEmptiesTheFieldAndSetsOk)
{
    token(300);
    QAuthTimeOut dialog(&manager, handle, &window);
    dialog.show();
    QCheckBox* box = part<QCheckBox>(dialog, "checkBox");
    // Added to the 300 already there this makes 3005, above the maximum, so there is a balloon and
    // a wrong icon for the check box to remove.
    QTest::keyClicks(field(dialog), QStringLiteral("5"));
    box->click();
    EXPECT_TRUE(field(dialog)->text().isEmpty());
    EXPECT_FALSE(field(dialog)->isEnabled());
    EXPECT_EQ(icon(dialog), QStringLiteral("hidden"));
    EXPECT_FALSE(balloon(dialog)->isVisible());
    EXPECT_TRUE(okEnabled(dialog));
    // Unchecking does not bring the old number back: the field is enabled but still empty, which
    // is less than the minimum, so OK goes off again.
    box->click();
    EXPECT_TRUE(field(dialog)->isEnabled());
    EXPECT_EQ(icon(dialog), QStringLiteral("wrong"));
    EXPECT_FALSE(okEnabled(dialog));
}

// What OK writes: the value, or all 64 bits set for none; the session is logged out after.
TEST_F(AuthTimeOutTest, OkWritesTheValueAndLogsOut)
{
    // The transcript shows the attribute type and then the value's bytes in memory order. 600 is
    // 0x258, so an 8-byte little-endian number starts with 58 02 and goes on with six zero bytes.
    const struct
    {
        const char* name;
        bool check;
        const char* typed;
        const char* written;
    } rows[] = {
        {"600 seconds", false, "600", "[0x8000001d:5802000000000000]"},
        {"no time-out", true, "", "[0x8000001d:ffffffffffffffff]"},
    };
    for (const auto& row : rows)
    {
        fake.Reset();
        manager.finalize();
        token(300);
        QAuthTimeOut dialog(&manager, handle, &window);
        dialog.show();
        if (row.check)
            part<QCheckBox>(dialog, "checkBox")->click();
        else
        {
            // Emptied first, since typing would otherwise add to the 300 shown at the start.
            field(dialog)->clear();
            QTest::keyClicks(field(dialog), QLatin1String(row.typed));
        }
        // The dialog is only shown, not run with exec(), so the click returns after the slot has
        // finished and the result can be read at once.
        part<QPushButton>(dialog, "okButton")->click();
        EXPECT_EQ(dialog.result(), 1) << row.name;
        // Looks for the whole template, so a second write of the same value or a write of another
        // one fails the check.
        EXPECT_EQ(calls(std::string("template=") + row.written), 1u) << row.name << "\n" << fake.transcript();
        EXPECT_EQ(calls("C_Logout"), 1u) << row.name;
        // loggedIn() answers 0 for a session that has the login, so any other value confirms that
        // the logout took effect and was not merely called.
        EXPECT_NE(manager.loggedIn(handle, CKU_USER), 0u) << row.name;
        EXPECT_TRUE(boxTexts().isEmpty()) << row.name;
    }
}

TEST_F(AuthTimeOutTest, AFailedWriteShowsItsBoxRejectsAndStillLogsOut)
{
    // Both memory errors give the same box: CKR_HOST_MEMORY is 0x2 by itself, yet the text is
    // expected to show 0x31, the code of CKR_DEVICE_MEMORY. Other errors keep their own code and
    // get the general advice.
    const struct
    {
        CK_RV rv;
        const char* box;
    } rows[] = {
        {CKR_DEVICE_MEMORY, "Cannot write object contents (0x31). Token out of memory (0x31)."},
        {CKR_HOST_MEMORY, "Cannot write object contents (0x31). Token out of memory (0x31)."},
        {CKR_GENERAL_ERROR, "Cannot write object contents (0x5). Please contact your RA."},
    };
    for (const auto& row : rows)
    {
        fake.Reset();
        manager.finalize();
        token(300);
        QMessageDialog::clearShownBoxes();
        QAuthTimeOut dialog(&manager, handle, &window);
        dialog.show();
        // Set after the dialog has opened with a good value, so that the write is the only thing
        // that fails.
        fake.FailCall("C_SetAttributeValue", 1, row.rv, 0);
        QMessageDialog::setNextAnswer(1);
        part<QPushButton>(dialog, "okButton")->click();
        EXPECT_EQ(dialog.result(), 0) << row.rv;
        EXPECT_EQ(boxTexts().join(QLatin1Char('|')).toStdString(), std::string(row.box)) << row.rv;
        // The logout is expected on the failure path as well; a return before it would leave the
        // session logged in.
        EXPECT_EQ(calls("C_Logout"), 1u) << row.rv;
    }
}

// The login dialog opens from inside the OK handler and blocks it, so a plain click() would not
// come back; the driver works both dialogs instead. Both halves share one token and one
// transcript, which is why the zero counts are checked before the second half.
TEST_F(AuthTimeOutTest, OkAsksForTheLoginWhenTheSessionHasNone)
{
    token(300, false);
    {
        // This dialog is gone before the second one is built on the same session, which the
        // cancelled login leaves usable.
        QAuthTimeOut dialog(&manager, handle, &window);
        EXPECT_EQ(drive(dialog, {QStringLiteral("QAuthTimeOut: press okButton"),
                                 QStringLiteral("QLoginDialog: press cancelButton")}),
                  0);
    }
    EXPECT_EQ(calls("C_SetAttributeValue"), 0u) << "a cancelled login writes nothing";
    EXPECT_EQ(calls("C_Logout"), 0u);

    QAuthTimeOut dialog(&manager, handle, &window);
    // The value typed before the login has to survive it: the write expected below carries 600 and
    // not the stored 300.
    EXPECT_EQ(drive(dialog,
                    {QStringLiteral("QAuthTimeOut: clear timeoutEdit; type timeoutEdit=600; press okButton"),
                     QStringLiteral("QLoginDialog: type PINEdit=1234; press okButton")}),
              1);
    EXPECT_EQ(calls("template=[0x8000001d:5802000000000000]"), 1u) << fake.transcript();
    EXPECT_EQ(calls("C_Logout"), 1u);
}

// The other slot comes first, because the dialog must still be open for the second signal to prove
// anything. Closing this way counts as a rejection.
TEST_F(AuthTimeOutTest, OnlyAnEventForTheSessionsSlotClosesTheDialog)
{
    token(300);
    QAuthTimeOut dialog(&manager, handle, &window);
    dialog.show();
    emit manager.slotsChanged(otherSlot, 0);
    EXPECT_TRUE(dialog.isVisible());
    emit manager.slotsChanged(slot, 0);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), 0);
}
} // namespace
