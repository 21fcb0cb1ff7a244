// The login dialog over the fake module: the PIN rule, the warning, the failure
// boxes with what follows them, and the slot events.
#include "Configuration.h"
#include "DialogDriver.h"
#include "PinDialogFixture.h"
#include "QMessageDialog.h"
#include "QZedkaBalloonTip.h"
#include "dunvale_vendor.h"
#include "TokenFixture.h"
#include "token/QLoginDialog.h"

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstring>

// Own names: this file shares a translation unit with others in unity builds.
namespace logindialog_test
{

namespace
{
// The slot that holds the token under test in every case; tests that need a second slot use 0x2.
const CK_SLOT_ID slot = 0x1;

// Each test calls token() first, since it fills the fake module, starts the manager and opens the
// session that a dialog is built on. Dialogs are then run in one of two ways: show() with key
// events and clicks sent straight to the widgets, or exec() under drive(), which hands scripted
// steps to a DialogDriver.
class LoginDialogTest : public PinDialogFixture
{
  protected:
    // Slot 0x1 with a token of these limits and flags, its user-PIN object with
    // `tries` (none when negative), and a session on it.
    void token(CK_ULONG minimum, CK_ULONG maximum, CK_FLAGS flags, int tries, bool pinObject = true)
    {
        // The fake gets its slot, limits, flags and PIN object before start() and session() run,
        // so the session is opened on a token that is already complete.
        fake.AddSlot(slot, CKF_TOKEN_PRESENT, "Reader", "Fake Token");
        CK_TOKEN_INFO info{};
        // PKCS #11 text fields have a fixed width, are padded with blanks and carry no terminating
        // null. The fill also puts 0x20 bytes into the numeric fields, so each of those has to be
        // assigned below or it would hold a huge value.
        std::memset(&info, ' ', sizeof info);
        // Copies the 10 characters without the null. The rest of the label stays blank, and the
        // title check expects 'Fake Token' with the padding removed.
        std::memcpy(info.label, "Fake Token", 10);
        info.flags = flags;
        info.ulMinPinLen = minimum;
        info.ulMaxPinLen = maximum;
        info.ulMaxSessionCount = info.ulSessionCount = info.ulMaxRwSessionCount = info.ulRwSessionCount = 0;
        info.ulTotalPublicMemory = info.ulFreePublicMemory = info.ulTotalPrivateMemory = 0;
        info.ulFreePrivateMemory = 0;
        info.hardwareVersion = info.firmwareVersion = CK_VERSION{1, 0};
        fake.SetTokenInfo(slot, &info);
        if (pinObject)
        {
            // A negative `tries` turns into a huge number here, but it is not used: the attribute
            // count passed below is then 0.
            CK_ULONG count = CK_ULONG(tries);
            CK_ATTRIBUTE attribute{CKA_TRIES_REMAINING, &count, sizeof count};
            // With an attribute count of 0 the object exists but has no CKA_TRIES_REMAINING, so
            // its tries cannot be read. That is a different situation from pinObject = false,
            // where there is no object at all.
            credential = fake.AddCredential(slot, CKAID_USER_PIN, &attribute, tries < 0 ? 0 : 1);
        }
        start();
        handle = session(slot, false);
    }
    // The token's own count, as a card lowers it after a wrong PIN.
    void setTries(CK_ULONG tries)
    {
        CK_ATTRIBUTE attribute{CKA_TRIES_REMAINING, &tries, sizeof tries};
        // Needs the open session and the object made by token(). A failing ASSERT leaves only this
        // helper; the calling test goes on with the failure recorded.
        ASSERT_EQ(manager.setAttributeValue(handle, credential, &attribute, 1), 0u);
    }
    void setFlags(CK_FLAGS flags)
    {
        CK_TOKEN_INFO info{};
        // Reads the present info first so that the label and PIN limits survive. The flags are
        // replaced, not added to, so a caller must pass the whole set it wants.
        ASSERT_EQ(manager.getTokenInfo(slot, &info), 0u);
        info.flags = flags;
        fake.SetTokenInfo(slot, &info);
    }

    // Key presses with their text, as a keyboard gives them (QTest takes ASCII only).
    static void type(QDialog& dialog, const QString& text)
    {
        QLineEdit* edit = part<QLineEdit>(dialog, "PINEdit");
        for (const QChar c : text)
        {
            // The key code is 0 because QLineEdit inserts the event's text, which lets a character
            // such as é through. The loop goes by UTF-16 units, so a character outside the basic
            // plane would arrive in two halves. sendEvent() is synchronous: the dialog has dealt
            // with the text when type() returns.
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(edit, &press);
            QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(edit, &release);
        }
    }
    void typeAndPress(QDialog& dialog, const QString& pin)
    {
        type(dialog, pin);
        // click() does nothing on a disabled button, so a PIN that breaks the length rule does not
        // get as far as a login. Message boxes are raised inside this call, which is why tests set
        // the answer to them beforehand.
        part<QPushButton>(dialog, "okButton")->click();
    }
    // Runs the dialog modally under the driver; its exec result.
    int drive(QDialog& dialog, const QStringList& texts)
    {
        QVector<DialogDriver::Step> steps;
        for (const QString& text : texts)
        {
            DialogDriver::Step step;
            // A step that does not parse fails the test but does not stop it; the text is streamed
            // out to show which one it was.
            EXPECT_TRUE(DialogDriver::parseStep(text, step, nullptr)) << qPrintable(text);
            steps << step;
        }
        DialogDriver driver(dump, theme.path());
        driver.setSteps(steps);
        // Has to come before exec(), which blocks in its own event loop until the dialog closes;
        // the driver does its work from within that loop.
        driver.start();
        QTimer guard;
        guard.setSingleShot(true);
        // Ends a dialog that nothing closes, after 60 seconds, so that the run does not hang.
        // reject() makes exec() return 0, the same as a real cancel, so guardFired is what tells
        // the two apart.
        QObject::connect(&guard, &QTimer::timeout, &dialog,
                         [&]
                         {
                             guardFired = true;
                             dialog.reject();
                         });
        guard.start(60000);
        const int result = dialog.exec();
        driver.stop();
        // The driver is local to this method, so its counters are copied into members for the test
        // to check afterwards.
        turns = driver.turns();
        stepsLeft = driver.stepsLeft();
        driverFailed = driver.failed();
        return result;
    }

    // Session opened by token(); a new call replaces it, so a dialog must be built after the call
    // whose session it is to use.
    CK_SESSION_HANDLE handle = 0;
    // The user-PIN object that setTries() writes to. token() sets it only when it creates the
    // object itself.
    CK_OBJECT_HANDLE credential = 0;
    DumpFile dump;
    // Set by the guard and not cleared by drive(), so in a looped test it stays true for the later
    // cases too.
    bool guardFired = false;
    int turns = 0;
    int stepsLeft = 0;
    bool driverFailed = false;
};

TEST_F(LoginDialogTest, TypingChecksTheUtf8LengthAgainstTheLimits)
{
    // The limits count UTF-8 bytes, and é takes two. "12é" has 3 characters but 4 bytes and fits
    // 4..4; "123é" has 4 characters but 5 bytes and is too long. Counting characters would turn
    // both results round.
    const struct
    {
        CK_ULONG minimum, maximum;
        const char* typed;
        bool ok;
        const char* icon;    // null: not checked
        const char* balloon; // null: hidden
    } cases[] = {
        {4, 8, "123", false, "wrong", "PIN length less than\nminimum (4 bytes)."},
        {4, 8, "1234", true, "correct", nullptr},
        {4, 8, "123456789", false, "wrong", "PIN length more than\nmaximum (8 bytes)."},
        {4, 4, "12\xc3\xa9", true, "correct", nullptr},
        {4, 4, "123\xc3\xa9", false, "wrong", "PIN length more than\nmaximum (4 bytes)."},
    };
    token(4, 8, 0, 3);
    for (const auto& c : cases)
    {
        CK_TOKEN_INFO info{};
        // Only the two limits change, so the label stays for the title check. The dialog is built
        // after the write and so meets the new limits.
        ASSERT_EQ(manager.getTokenInfo(slot, &info), 0u);
        info.ulMinPinLen = c.minimum;
        info.ulMaxPinLen = c.maximum;
        fake.SetTokenInfo(slot, &info);
        QLoginDialog dialog(&manager, handle, &window);
        dialog.show();
        type(dialog, QString::fromUtf8(c.typed));
        EXPECT_EQ(part<QPushButton>(dialog, "okButton")->isEnabled(), c.ok) << c.typed;
        EXPECT_EQ(icon(dialog), QString::fromLatin1(c.icon)) << c.typed;
        QZedkaBalloonTip* tip = balloon(dialog);
        // The balloon must exist in the accepted cases as well, only hidden. The ASSERT also
        // guards the dereference that follows.
        ASSERT_NE(tip, nullptr);
        EXPECT_EQ(tip->isVisible(), c.balloon != nullptr) << c.typed;
        if (c.balloon != nullptr)
        {
            EXPECT_EQ(tip->text(), QString::fromLatin1(c.balloon)) << c.typed;
        }
        EXPECT_EQ(part<QLabel>(dialog, "titleLabel")->text(), QStringLiteral("Login to 'Fake Token'"));
        dialog.reject();
    }
}

// An empty field has length 0, which meets a minimum of 0, so the OK button is usable before
// anything is typed. The icon does not agree with the button at that moment, and the test holds
// both states fixed.
TEST_F(LoginDialogTest, WithoutAMinimumAnEmptyPinIsAccepted)
{
    token(0, 8, 0, 3);
    QLoginDialog dialog(&manager, handle, &window);
    dialog.show();
    EXPECT_TRUE(part<QPushButton>(dialog, "okButton")->isEnabled());
    EXPECT_EQ(icon(dialog), QStringLiteral("wrong")) << "until the first edit";
}

TEST_F(LoginDialogTest, TheWarningShowsOnlyWithTheCountLowFlag)
{
    // The last row has a single try left but no flag, which shows that a low count alone does not
    // bring up the warning. The first two rows cover the singular "attempt" and the plural
    // "attempts".
    const struct
    {
        CK_FLAGS flags;
        int tries;
        const char* warning; // null: hidden
    } cases[] = {
        {CKF_USER_PIN_COUNT_LOW, 1,
         "The PIN has previously been entered incorrectly.\nWARNING: You have only 1 attempt left!"},
        {CKF_USER_PIN_COUNT_LOW, 3,
         "The PIN has previously been entered incorrectly.\nWARNING: You have only 3 attempts left!"},
        {0, 1, nullptr},
    };
    token(4, 8, 0, 3);
    for (const auto& c : cases)
    {
        // Flags and count are both written before the dialog is built, as the warning is checked
        // right after opening, with no login in between.
        setFlags(c.flags);
        setTries(CK_ULONG(c.tries));
        QLoginDialog dialog(&manager, handle, &window);
        dialog.show();
        // Qt reports a child widget as visible only while its window is shown too, so this check
        // depends on the show() above.
        EXPECT_EQ(part<QFrame>(dialog, "dialogAlarmFrame")->isVisible(), c.warning != nullptr) << c.tries;
        if (c.warning != nullptr)
        {
            EXPECT_EQ(part<QLabel>(dialog, "warningLabel")->text(), QString::fromLatin1(c.warning));
        }
        dialog.reject();
    }
}

TEST_F(LoginDialogTest, EachFailureShowsItsBoxThenStartsOverOrCloses)
{
    const struct
    {
        const char* name;
        CK_RV rv;       // 0: the module's own answer to a wrong PIN
        CK_FLAGS flags; // the token's flags when re-read
        bool pull;
        const char* box;
        bool closed;
        bool locked;
        bool working;
    } cases[] = {
        {"incorrect", 0, 0, false, "Login failed. PIN Incorrect (0xa0).", false, false, true},
        {"locked", CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED, false,
         "Login failed. The token is locked (0xa4). Unlock it with the PUK under Manage PIN/PUK.", true, true,
         true},
        {"saved state", CKR_SAVED_STATE_INVALID, 0, false,
         "Login failed. The saved state of the token is invalid (0x160).", false, false, true},
        // The user's own expired PIN goes on to the change dialog (tested below); the SO's ends here.
        {"so transport", CKR_FUNCTION_FAILED, CKF_SO_PIN_TO_BE_CHANGED, false,
         "The token has a transport PIN, which needs to be changed first (0x6).", true, false, true},
        {"pulled", 0, 0, true, "Please remove the token and insert it again (0xb3).", true, false, false},
        {"device error", CKR_DEVICE_ERROR, 0, false, "Login failed (0x30).", false, false, true},
    };
    for (const auto& c : cases)
    {
        // Each case starts from an empty module: the manager lets go of it, the fake is wiped, and
        // token() fills and starts it again with a new session and PIN object.
        manager.finalize();
        fake.Reset();
        // The dialog opens with 3 tries and the count-low flag. The count is lowered to 2 before
        // the login, so a later text with "only 2 attempts left" proves that the count was read
        // again.
        token(4, 8, CKF_USER_PIN_COUNT_LOW, 3);
        QLoginDialog dialog(&manager, handle, &window);
        dialog.show();
        // The list of shown boxes outlives a dialog; without this, boxes of earlier cases would be
        // compared too.
        QMessageDialog::clearShownBoxes();
        QMessageDialog::setNextAnswer(1);
        if (c.rv != 0)
            fake.FailCall("C_Login", 1, c.rv, 0);
        // The flags change only once the dialog is open, so it can learn of them only by reading
        // the token again after the failed login.
        if (c.flags != 0)
            setFlags(c.flags);
        // Pulling the token and lowering its count exclude each other, because setTries() writes
        // through the session and asserts that this works.
        if (c.pull)
            fake.PullToken(slot);
        // The card counts the wrong PIN.
        if (!c.pull)
            setTries(2);
        typeAndPress(dialog, QStringLiteral("9999"));
        EXPECT_EQ(boxTexts(), QStringList{QString::fromLatin1(c.box)}) << c.name;
        EXPECT_EQ(dialog.isVisible(), !c.closed) << c.name;
        // The field must be empty after any failure, whether the dialog closes or starts over.
        EXPECT_TRUE(part<QLineEdit>(dialog, "PINEdit")->text().isEmpty()) << c.name;
        if (c.closed)
        {
            EXPECT_EQ(dialog.result(), 0) << c.name;
            EXPECT_EQ(dialog.isTokenLocked(), c.locked) << c.name;
            EXPECT_EQ(dialog.isTokenWorking(), c.working) << c.name;
        }
        else if (c.flags == 0)
        {
            // Started over: the warning from the token's new count.
            EXPECT_EQ(part<QLabel>(dialog, "warningLabel")->text(),
                      QStringLiteral("The PIN has previously been entered incorrectly.\nWARNING: You have "
                                     "only 2 attempts left!"))
                << c.name;
            // The cleared field has 0 bytes, below the minimum of 4, so OK is off again.
            EXPECT_FALSE(part<QPushButton>(dialog, "okButton")->isEnabled()) << c.name;
        }
        dialog.reject();
    }
}

TEST_F(LoginDialogTest, AnExpiredPinGoesToTheChangeDialogAndIsNeverAskedAgain)
{
    // In the successful rows one exec() of the login dialog spans all three steps: the refused
    // login, the change dialog and the login with the new PIN. The change steps fill in only the
    // new PIN and its confirmation, since the old one is handed over.
    const struct
    {
        const char* name;
        CK_RV rv;
        CK_FLAGS flags;
        QStringList steps;
        int result;
        const char* newPin; // the PIN the token holds afterwards
    } cases[] = {
        {"expired, changed, new login",
         CKR_PIN_EXPIRED,
         0,
         {"QLoginDialog: type PINEdit=1234; press okButton",
          "QChangeLoginDialog: type newPINEdit=5678; type confirmNewPINEdit=5678; press okButton",
          "QLoginDialog: type PINEdit=5678; press okButton"},
         1,
         "5678"},
        {"transport flag, changed, new login",
         CKR_FUNCTION_FAILED,
         CKF_USER_PIN_TO_BE_CHANGED,
         {"QLoginDialog: type PINEdit=1234; press okButton",
          "QChangeLoginDialog: type newPINEdit=4321; type confirmNewPINEdit=4321; press okButton",
          "QLoginDialog: type PINEdit=4321; press okButton"},
         1,
         "4321"},
        {"expired, change cancelled",
         CKR_PIN_EXPIRED,
         0,
         {"QLoginDialog: type PINEdit=1234; press okButton", "QChangeLoginDialog: press cancelButton"},
         0,
         "1234"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        manager.finalize();
        fake.Reset();
        token(4, 8, 0, 3);
        // Only the first C_Login fails. The second one, after the change, is answered by the fake
        // itself and so succeeds only with the new PIN.
        fake.FailCall("C_Login", 1, c.rv, 0);
        if (c.flags != 0)
            setFlags(c.flags);
        QLoginDialog dialog(&manager, handle, &window);
        QMessageDialog::clearShownBoxes();
        QMessageDialog::setNextAnswer(1);
        fake.mark();
        EXPECT_EQ(drive(dialog, c.steps), c.result);
        EXPECT_FALSE(guardFired);
        EXPECT_FALSE(driverFailed);
        // No step left over means that each dialog named in the list did appear, in that order.
        EXPECT_EQ(stepsLeft, 0);
        // An expired PIN is said as such, and is no error of the user's.
        EXPECT_EQ(boxTexts(),
                  QStringList{QStringLiteral("Your PIN has expired and must be changed before you can log in "
                                             "(0x%1).")
                                  .arg(c.rv, 0, 16)});
        // An ASSERT, because the next line indexes the list.
        ASSERT_EQ(QMessageDialog::shownBoxes().size(), 1);
        EXPECT_EQ(QMessageDialog::shownBoxes()[0].kind, int(QMessageDialog::Information));
        const std::string calls = fake.transcript();
        // The change took the PIN just typed as the current one.
        if (c.result == 1)
        {
            EXPECT_NE(calls.find(std::string("C_SetPIN(session=")), std::string::npos) << calls;
            // The transcript shows PINs as hex bytes: 31323334 is "1234", the PIN typed at the
            // login, and "5678" would be 35363738.
            EXPECT_NE(calls.find(std::string("old=31323334, oldLen=4, new=") +
                                 QByteArray(c.newPin).toHex().constData()),
                      std::string::npos)
                << calls;
        }
        // The expired PIN was tried once only.
        size_t logins = 0;
        // Searching on from one past the last match counts each call once. A changed PIN gives two
        // logins, the refused one and the one with the new PIN; a cancelled change gives one.
        for (size_t at = calls.find("C_Login("); at != std::string::npos; at = calls.find("C_Login(", at + 1))
            ++logins;
        EXPECT_EQ(logins, c.result == 1 ? 2u : 1u) << calls;
        // After a cancelled change the token must still hold "1234".
        EXPECT_EQ(fake.userPin(slot), std::string(c.newPin));
    }
}

TEST_F(LoginDialogTest, ALockedPinIsSaidBeforeAnythingIsAsked)
{
    token(4, 8, CKF_USER_PIN_LOCKED, 0);
    QMessageDialog::clearShownBoxes();
    QMessageDialog::setNextAnswer(1);
    fake.mark();
    QLoginDialog dialog(&manager, handle, &window);
    // Runs without a driver or a guard, so exec() has to return by itself once the box is
    // answered.
    EXPECT_EQ(dialog.exec(), 0);
    EXPECT_EQ(boxTexts(),
              QStringList{QStringLiteral(
                  "The PIN of the token is locked. Unlock it with the PUK under Manage PIN/PUK.")});
    // The lock is known from the token's flags, so no login attempt may be spent on finding it
    // out.
    EXPECT_EQ(fake.transcript().find("C_Login("), std::string::npos);
    EXPECT_TRUE(dialog.isTokenLocked());
}

// A blocked PIN on a token that lists its credentials: with a usable SO PIN the box points to
// the PUK; without one, or with the PUK blocked too, it names the PIN and says that only the
// card's issuer can reset it.
TEST_F(LoginDialogTest, ABlockedPinSaysWhetherAPukCanUnblockIt)
{
    const char* const noPuk = "This card has no PUK, so the PIN cannot be unblocked here; the card's issuer "
                              "can reset it.";
    const char* const pukBlocked =
        "Its PUK is blocked too, so the PIN cannot be unblocked here; the card's issuer can reset them.";
    const struct
    {
        const char* name;
        bool soPin;
        bool atLogin;
        QString box;
        // Rows that leave this out get false.
        bool pukLocked = false;
    } cases[] = {
        {"puk, before", true, false,
         QStringLiteral("The PIN of the token is locked. Unlock it with the PUK under Manage PIN/PUK.")},
        {"puk, at login", true, true,
         QStringLiteral(
             "Login failed. The token is locked (0xa4). Unlock it with the PUK under Manage PIN/PUK.")},
        {"no puk, before", false, false,
         QStringLiteral("The PIN \"User Pin\" of the token is blocked. ") + QLatin1String(noPuk)},
        {"no puk, at login", false, true,
         QStringLiteral("Login failed. The PIN \"User Pin\" of the token is blocked (0xa4). ") +
             QLatin1String(noPuk)},
        {"puk blocked too, before", true, false,
         QStringLiteral("The PIN \"User Pin\" of the token is blocked. ") + QLatin1String(pukBlocked), true},
        {"puk blocked too, at login", true, true,
         QStringLiteral("Login failed. The PIN \"User Pin\" of the token is blocked (0xa4). ") +
             QLatin1String(pukBlocked),
         true},
    };
    for (const auto& c : cases)
    {
        manager.finalize();
        fake.Reset();
        // For the cases at login the user-PIN lock is held back here and added after the dialog is
        // open. With the flag set from the start, the dialog would report the lock at once and no
        // PIN could be typed.
        const CK_FLAGS flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED |
                               (c.atLogin ? 0 : CKF_USER_PIN_LOCKED) | (c.pukLocked ? CKF_SO_PIN_LOCKED : 0);
        // token() makes no PIN object here, because the test adds its own with a label. It must be
        // in place before the dialog is built.
        token(4, 8, flags, -1, false);
        Credential user;
        user.role = CKAID_USER_PIN;
        // This label is the name quoted in the boxes as "User Pin".
        user.raw[CKA_LABEL] = "User Pin";
        credential = user.addTo(fake, slot);
        if (c.soPin)
        {
            // The second credential is what separates the cases: without it the box says that the
            // card has no PUK.
            Credential so;
            so.role = 1;
            so.addTo(fake, slot);
        }
        QMessageDialog::clearShownBoxes();
        QMessageDialog::setNextAnswer(1);
        QLoginDialog dialog(&manager, handle, &window);
        if (c.atLogin)
        {
            dialog.show();
            fake.FailCall("C_Login", 1, CKR_PIN_LOCKED, 0);
            // The full set is passed again because setFlags() replaces the flags; an SO-PIN lock
            // from above would otherwise be lost.
            setFlags(flags | CKF_USER_PIN_LOCKED);
            typeAndPress(dialog, QStringLiteral("9999"));
            EXPECT_FALSE(dialog.isVisible()) << c.name;
        }
        else
            EXPECT_EQ(dialog.exec(), 0) << c.name;
        EXPECT_EQ(boxTexts(), QStringList{c.box}) << c.name;
        EXPECT_TRUE(dialog.isTokenLocked()) << c.name;
    }
}

TEST_F(LoginDialogTest, ThreeWrongPinsOnThreeTriesCloseAfterTheThirdBox)
{
    token(4, 8, 0, 3);
    QLoginDialog dialog(&manager, handle, &window);
    dialog.show();
    for (int attempt = 1; attempt <= 3; ++attempt)
    {
        // From the second attempt on, this shows that the failure before it left the dialog open
        // and, with the next check, its field empty.
        EXPECT_TRUE(dialog.isVisible()) << attempt;
        EXPECT_TRUE(part<QLineEdit>(dialog, "PINEdit")->text().isEmpty()) << attempt;
        QMessageDialog::setNextAnswer(1);
        // The card counts the wrong PIN down.
        setTries(CK_ULONG(3 - attempt));
        typeAndPress(dialog, QStringLiteral("999%1").arg(attempt));
    }
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), 0);
    // The whole list is compared, so the third failure must show the ordinary text and no further
    // box about a lock.
    EXPECT_EQ(boxTexts(), QStringList({QStringLiteral("Login failed. PIN Incorrect (0xa0)."),
                                       QStringLiteral("Login failed. PIN Incorrect (0xa0)."),
                                       QStringLiteral("Login failed. PIN Incorrect (0xa0).")}));
}

TEST_F(LoginDialogTest, TriesUnreadableStillFollowTheRuleAndTheSlotEvents)
{
    // With -1 the PIN object exists but gives no count of its tries.
    token(4, 8, 0, -1);
    QLoginDialog dialog(&manager, handle, &window);
    dialog.show();
    type(dialog, QStringLiteral("12"));
    EXPECT_FALSE(part<QPushButton>(dialog, "okButton")->isEnabled());
    // A wrong PIN starts over while the count is unknown...
    QMessageDialog::setNextAnswer(1);
    // The field still holds "12", so these two characters make "1299", which reaches the minimum
    // of 4 and lets the click go through.
    typeAndPress(dialog, QStringLiteral("99"));
    EXPECT_TRUE(dialog.isVisible());
    // ...and its own slot's event closes it.
    emit manager.slotsChanged(slot, 0x20);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), 0);
}

TEST_F(LoginDialogTest, SlotEventsCloseItOnlyForItsOwnSlotOrAGoneSession)
{
    // The last row sends an event for another slot after the session was closed: the dialog has to
    // check its own session on such events too, not just compare slot numbers.
    const struct
    {
        const char* name;
        CK_SLOT_ID eventSlot;
        bool closeSession;
        bool closes;
    } cases[] = {
        {"another slot", 0x2, false, false},
        {"its slot", slot, false, true},
        {"session gone, another slot", 0x2, true, true},
    };
    for (const auto& c : cases)
    {
        manager.finalize();
        fake.Reset();
        token(4, 8, 0, 3);
        fake.AddSlot(0x2, CKF_TOKEN_PRESENT, "Reader 2", "Other");
        QLoginDialog dialog(&manager, handle, &window);
        dialog.show();
        if (c.closeSession)
            manager.closeSession(handle);
        emit manager.slotsChanged(c.eventSlot, 0x10);
        // Checked straight after the signal with no event loop turn between, so the dialog must
        // react within the emit.
        EXPECT_EQ(dialog.isVisible(), !c.closes) << c.name;
        dialog.reject();
    }
}

TEST_F(LoginDialogTest, WithoutAPinObjectExecReturnsAtOnceAfterTheBox)
{
    token(4, 8, 0, 3, false);
    QMessageDialog::setNextAnswer(1);
    QLoginDialog dialog(&manager, handle, &window);
    // The box is already there before exec(), so it comes from the constructor; that is why the
    // answer is set before the dialog is built.
    EXPECT_EQ(boxTexts(), QStringList{QStringLiteral("Error querying the pin object (0x0).")});
    // There are no steps to play. Had exec() waited, the guard would have ended it with the same
    // 0, so the result counts only together with guardFired and the driver's zero turns.
    EXPECT_EQ(drive(dialog, {}), 0);
    EXPECT_FALSE(guardFired) << "exec waited";
    EXPECT_EQ(turns, 0);
}

TEST_F(LoginDialogTest, TheRightPinLogsInAndLeavesNoPinInTheField)
{
    token(4, 8, 0, 3);
    QLoginDialog dialog(&manager, handle, &window);
    EXPECT_EQ(drive(dialog, {"QLoginDialog: type PINEdit=1234; press okButton"}), 1);
    EXPECT_EQ(stepsLeft, 0);
    // The PIN must be gone from the field after a successful login too, while the dialog object
    // still exists.
    EXPECT_TRUE(part<QLineEdit>(dialog, "PINEdit")->text().isEmpty());
    // Asks the manager about the session itself, so the login is proved apart from the dialog's
    // own result.
    EXPECT_EQ(manager.loggedIn(handle, CKU_USER), 0u);
}
} // namespace

} // namespace logindialog_test
