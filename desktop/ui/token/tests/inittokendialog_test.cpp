// The token initialisation wizard over the fake module and the real worker in its
// own thread: the field checks, the three types, the two starts, the keyboard, the
// run under the overlay and the CA-certificate page.
#include "InitTokenFixture.h"

#include <QSemaphore>
#include <QSignalSpy>

#include <openssl/pkcs7.h>

#include <string>
#include <vector>

namespace
{
// Shared ground for the wizard tests. A test prepares the fake token with startToken(), builds the
// dialog with wizard(), works its fields and buttons as a user would, and compares what the
// dialog, the worker and the fake module hold afterwards. The worker answers from its own thread,
// so a result is read only after a wait: endOf() for the dialog's end, settle() for calls still
// queued. A spy on finished must exist before the action that ends the dialog, or the one emission
// is lost.
class InitTokenDialogTest : public InitTokenFixture
{
  protected:
    // The wizard's end, waited for without a nested loop of the test's own.
    static int endOf(QSignalSpy& finished)
    {
        // wait() sees only emissions that come after it is called. A dialog that ended inside the
        // click has already filled the spy, so that is looked at first; otherwise the test would
        // sit out the 60 seconds and report a failure. The -1 cannot be mistaken for the results 0
        // and 1 the tests expect.
        if (finished.isEmpty() && !finished.wait(60000))
            return -1;
        // The first emission's first argument is the result code that QDialog::finished carries.
        return finished.first().first().toInt();
    }
};

// --- the field checks ----------------------------------------------------------

struct Typing
{
    const char* field; // a field, or "previousButton" to go back a page
    const char* text;
    // Needed where the field already holds text: the "corrected" row replaces 65432X by 654321,
    // and the label field arrives filled with the token's label.
    bool clearFirst;
};

// One case of the field checks. The typing steps run in order on one dialog and only the state
// after the last step is compared, so a balloon that comes and goes in between is not noticed.
struct EdgeRow
{
    const char* name;
    std::vector<Typing> typing;
    const char* balloon; // null: hidden
    // Read only when balloon is not null, which is why the "corrected" row can leave it empty.
    const char* balloonField;
    // OK and Next have the same value in each row below: one unacceptable field closes both,
    // wherever it is, even the label on the page before.
    bool ok;
    bool next;
    // One letter per checked field, c for accepted and w for not. The first belongs to the label
    // and the last two to the new PIN and its confirmation: "wcccc" is a bad label alone, "ccccw"
    // a bad PIN confirmation alone.
    const char* icons;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EdgeRow. Without it a failing case would be reported with a dump of the struct's bytes instead
// of the row's name.
void PrintTo(const EdgeRow& row, std::ostream* os)
{
    *os << row.name;
}

class FieldCheckTest : public InitTokenDialogTest, public ::testing::WithParamInterface<EdgeRow>
{
};

// The worker reports the limits 6 and 8 and the label; the user goes to the second page and types.
TEST_P(FieldCheckTest, MessageButtonsAndIcons)
{
    const EdgeRow& row = GetParam();
    startToken(CKF_TOKEN_INITIALIZED, 6, 8);
    auto dialog = wizard(QInitTokenDialog::Initialize);
    // The label comes from the token, so Next is open without any typing and a row needs to touch
    // only the fields it is about. These are assertions because the steps below make no sense on
    // another page.
    ASSERT_EQ(edit(*dialog, "labelEdit")->text(), QStringLiteral("Fake Token"));
    ASSERT_TRUE(button(*dialog, "nextButton")->isEnabled());
    button(*dialog, "nextButton")->click();
    ASSERT_EQ(page(*dialog), 1);
    for (const Typing& t : row.typing)
    {
        // This name belongs to a button, so the step must end here: looking it up as a line edit
        // below would fail. The step's text and clearFirst are not used.
        if (std::strcmp(t.field, "previousButton") == 0)
        {
            button(*dialog, t.field)->click();
            continue;
        }
        QLineEdit* field = edit(*dialog, t.field);
        if (t.clearFirst)
            clear(field);
        type(field, QString::fromUtf8(t.text));
    }
    if (row.balloon == nullptr)
        EXPECT_EQ(balloonText(*dialog), QString());
    else
    {
        EXPECT_EQ(balloonText(*dialog), QString::fromUtf8(row.balloon));
        // The text alone does not tell which field is meant. The same "PIN length more than"
        // message is expected at confirmNewPINEdit in one row and at newPINEdit in another.
        EXPECT_TRUE(balloonAt(*dialog, edit(*dialog, row.balloonField))) << row.balloonField;
    }
    EXPECT_EQ(button(*dialog, "okButton")->isEnabled(), row.ok);
    EXPECT_EQ(button(*dialog, "nextButton")->isEnabled(), row.next);
    EXPECT_EQ(icons(*dialog), QString::fromLatin1(row.icons));
}

// Six characters are exactly the minimum these cases set, so rows that start with this pair have
// both PUK fields accepted and can fail only on the PIN or the label.
const std::vector<Typing> validPuk = {{"PUKEdit", "123456", false}, {"confirmPUKEdit", "123456", false}};

// The first list is taken by value, so validPuk itself stays as it is for the next row. The added
// steps go behind it and are therefore typed after the PUK.
std::vector<Typing> with(std::vector<Typing> first, const std::vector<Typing>& more)
{
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// The limits count UTF-8 bytes, not characters: "1234567" and one é are 8 characters but 7 + 2 = 9
// bytes, over the maximum of 8. 65432X has the same length as 654321, so only the comparison with
// the PIN can refuse it. With nine characters in both PIN fields both are wrong, and the balloon
// stands at the confirmation, the field typed last. The last row leaves good secrets behind and
// goes back, so the blank label is the only thing wrong.
INSTANTIATE_TEST_SUITE_P(
    Rows, FieldCheckTest,
    ::testing::Values(
        EdgeRow{"puk_balloon_at_once",
                {},
                "PUK length less than\nminimum (6 bytes).",
                "PUKEdit",
                false,
                false,
                "cwwww"},
        EdgeRow{"five_character_puk",
                {{"PUKEdit", "12345", false}},
                "PUK length less than\nminimum (6 bytes).",
                "PUKEdit",
                false,
                false,
                "cwwww"},
        EdgeRow{"pin_confirmation_differs",
                with(validPuk, {{"newPINEdit", "654321", false}, {"confirmNewPINEdit", "65432X", false}}),
                "PIN not equal to confirmed PIN.", "confirmNewPINEdit", false, false, "ccccw"},
        EdgeRow{"corrected",
                with(validPuk, {{"newPINEdit", "654321", false},
                                {"confirmNewPINEdit", "65432X", false},
                                {"confirmNewPINEdit", "654321", true}}),
                nullptr, "", true, true, "ccccc"},
        EdgeRow{
            "nine_characters",
            with(validPuk, {{"newPINEdit", "123456789", false}, {"confirmNewPINEdit", "123456789", false}}),
            "PIN length more than\nmaximum (8 bytes).", "confirmNewPINEdit", false, false, "cccww"},
        EdgeRow{"eight_characters_nine_bytes", with(validPuk, {{"newPINEdit", "1234567\xc3\xa9", false}}),
                "PIN length more than\nmaximum (8 bytes).", "newPINEdit", false, false, "cccww"},
        EdgeRow{"label_of_spaces",
                with(validPuk, {{"newPINEdit", "654321", false},
                                {"confirmNewPINEdit", "654321", false},
                                {"previousButton", "", false},
                                {"labelEdit", "   ", true}}),
                "Empty value, you must provide a label.", "labelEdit", false, false, "wcccc"}));

TEST_F(InitTokenDialogTest, AWorkerLabelLongerThanTheFieldIsCutAndKeepsNextDisabled)
{
    // No CKF_TOKEN_INITIALIZED here: the 6 and 8 given to the fake must not show up as the
    // dialog's limits.
    startToken(0, 6, 8);
    worker->setCN(QString(40, QLatin1Char('L')));
    auto dialog = wizard(QInitTokenDialog::Initialize);
    // An uninitialised token: the limits are 4 and 15, the label the order's name.
    EXPECT_EQ(dialog->minimumLength(), 4);
    EXPECT_EQ(dialog->maximumLength(), 15);
    EXPECT_EQ(edit(*dialog, "labelEdit")->text(), QString(32, QLatin1Char('L')));
    // The field shows 32 letters, which would be an allowed length. The message is about the 40
    // that were delivered, so the user learns that the label was cut instead of going on with a
    // shortened one unawares.
    EXPECT_EQ(balloonText(*dialog), QStringLiteral("Label length more than maximum (32 bytes)."));
    EXPECT_FALSE(button(*dialog, "nextButton")->isEnabled());
    EXPECT_EQ(edit(*dialog, "tokenModelEdit")->text(), QStringLiteral("19630200000D00C0"));
    // The field then holds 32 bytes: one edit makes it acceptable.
    QLineEdit* label = edit(*dialog, "labelEdit");
    label->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(label, Qt::Key_Backspace);
    EXPECT_EQ(balloonText(*dialog), QString());
    EXPECT_TRUE(button(*dialog, "nextButton")->isEnabled());
}

TEST_F(InitTokenDialogTest, ItsOwnBoxesPutTheArgumentInPlace)
{
    startToken(CKF_TOKEN_INITIALIZED, 4, 8);
    auto dialog = wizard(QInitTokenDialog::Initialize);
    QMessageDialog::setNextAnswer(1);
    QMessageDialog::setNextAnswer(1);
    // The number is put in as bare lower-case hex, and the 0x comes from the text: 0x800010FF
    // becomes 800010ff inside "(0x%1)".
    dialog->messageDialogQuint32(QStringLiteral("Refused (0x%1)."), 0x800010FFu);
    dialog->messageDialogString(QStringLiteral("Files:\n\n%1"), QStringLiteral("a.crt, b.der"));
    dialog->setModel(QStringLiteral("Other Model"));
    const QList<QMessageDialog::ShownBox> boxes = QMessageDialog::shownBoxes();
    ASSERT_EQ(boxes.size(), 2);
    EXPECT_EQ(boxes[0].kind, int(QMessageDialog::Error));
    EXPECT_EQ(boxes[0].text, QStringLiteral("Refused (0x800010ff)."));
    EXPECT_EQ(boxes[1].text, QStringLiteral("Files:\n\na.crt, b.der"));
    EXPECT_EQ(edit(*dialog, "tokenModelEdit")->text(), QStringLiteral("Other Model"));
}

// --- the three types -----------------------------------------------------------

struct TypeRow
{
    int type;
    const char* title;
    const char* warning;
    bool confirmationShown;
    const char* wait;
    // Type 2 shows the confirmation just as type 0 does but keeps the wrong icon; for type 1 the
    // confirmation is hidden and nothing is typed into it.
    const char* confirmationIconAfterPuk; // after the confirmation, then the PUK were typed
};

void PrintTo(const TypeRow& row, std::ostream* os)
{
    *os << "type_" << row.type;
}

class TypeTest : public InitTokenDialogTest, public ::testing::WithParamInterface<TypeRow>
{
};

// Checks what differs between the three types, then that the same secrets enable OK for each of
// them. OK does not follow the confirmation's icon: types 1 and 2 still show "wrong" there when OK
// becomes enabled.
TEST_P(TypeTest, TextsRowsAndTheConfirmationIcon)
{
    const TypeRow& row = GetParam();
    startToken(CKF_TOKEN_INITIALIZED, 4, 8);
    auto dialog = wizard(row.type);
    EXPECT_EQ(part<QLabel>(*dialog, "titleLabel")->text(), QString::fromUtf8(row.title));
    EXPECT_EQ(part<QLabel>(*dialog, "warningLabel")->text(), QString::fromUtf8(row.warning));
    EXPECT_EQ(dialog->waitOverlay()->message(), QString::fromUtf8(row.wait));
    // These widgets are looked at while the first page is up. isHidden() tells whether a widget
    // itself was hidden, whereas isVisible() would be false for whatever sits on a page not yet
    // shown.
    for (const char* name : {"confirmLabel", "confirmPUKEdit", "confirmPUKStatus"})
        EXPECT_EQ(!part<QWidget>(*dialog, name)->isHidden(), row.confirmationShown) << name;
    button(*dialog, "nextButton")->click();
    // The confirmation goes in before the PUK on purpose. While the PUK is empty the two differ;
    // typing the PUK then makes them equal, and the icon read below shows whether that second edit
    // also refreshed the confirmation's mark. Typed the other way round, this would not be tested.
    if (row.confirmationShown)
        type(edit(*dialog, "confirmPUKEdit"), QStringLiteral("87654321"));
    type(edit(*dialog, "PUKEdit"), QStringLiteral("87654321"));
    EXPECT_EQ(shown(part<QLabel>(*dialog, "confirmPUKStatus")),
              QString::fromLatin1(row.confirmationIconAfterPuk));
    type(edit(*dialog, "newPINEdit"), QStringLiteral("5678"));
    type(edit(*dialog, "confirmNewPINEdit"), QStringLiteral("5678"));
    // A wipe needs the PUK once.
    EXPECT_TRUE(button(*dialog, "okButton")->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TypeTest,
    ::testing::Values(
        TypeRow{0, "Initialize Token", "Initializing a Token will delete all existing data stored on it.",
                true,
                "Your token is being initialized!\nThis operation may take up to 90 seconds to complete.",
                "correct"},
        TypeRow{1, "Wipe Token", "Wiping a Token will delete all existing data stored on it.", false,
                "Your token is being wiped!\nThis operation may take up to 90 seconds to complete.", "wrong"},
        TypeRow{2, "Recycle Token", "Recycling a Token will delete all existing data stored on it.", true,
                "Your token is being recycled!\nThis operation may take up to 90 seconds to complete.",
                "wrong"}));

// --- pages, keyboard and the starts ----------------------------------------------

TEST_F(InitTokenDialogTest, NormalStartPagesAndStepImages)
{
    startToken(CKF_TOKEN_INITIALIZED, 4, 8);
    auto dialog = wizard(QInitTokenDialog::Initialize);
    QLabel* step = part<QLabel>(*dialog, "progressLabel");
    EXPECT_EQ(page(*dialog), 0);
    EXPECT_EQ(shown(step), QStringLiteral("step1"));
    EXPECT_FALSE(button(*dialog, "previousButton")->isEnabled());
    EXPECT_FALSE(part<QWidget>(*dialog, "profilesComboBox")->isEnabled());
    button(*dialog, "nextButton")->click();
    EXPECT_EQ(page(*dialog), 1);
    EXPECT_EQ(shown(step), QStringLiteral("step2"));
    EXPECT_EQ(QApplication::focusWidget(), edit(*dialog, "PUKEdit"));
    EXPECT_TRUE(button(*dialog, "previousButton")->isEnabled());
    button(*dialog, "previousButton")->click();
    EXPECT_EQ(page(*dialog), 0);
    EXPECT_EQ(shown(step), QStringLiteral("step1"));
}

class ReturnTest : public InitTokenDialogTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(ReturnTest, ReturnMovesThroughTheFieldsAndEscapeCancels)
{
    const int kind = GetParam();
    startToken(CKF_TOKEN_INITIALIZED, 4, 8);
    auto dialog = wizard(kind);
    // Watching from the start matters: Return in a dialog can press its default button, and the
    // check that finished is still empty further down would catch a Return that closed the wizard.
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    QTest::keyClick(edit(*dialog, "labelEdit"), Qt::Key_Return);
    ASSERT_EQ(page(*dialog), 1);
    const bool wipe = kind == QInitTokenDialog::Wipe;
    const struct
    {
        const char* from;
        const char* to;
    } moves[] = {{"PUKEdit", wipe ? "newPINEdit" : "confirmPUKEdit"},
                 {"confirmPUKEdit", "newPINEdit"},
                 {"newPINEdit", "confirmNewPINEdit"}};
    for (const auto& move : moves)
    {
        // A wipe hides this field, so there is nothing to leave with Return; the first move
        // already goes from the PUK straight to the new PIN.
        if (wipe && std::strcmp(move.from, "confirmPUKEdit") == 0)
            continue;
        QLineEdit* from = edit(*dialog, move.from);
        // Focus is set anew for each move, so that one wrong step does not make the following ones
        // fail too.
        from->setFocus(Qt::MouseFocusReason);
        QTest::keyClick(from, Qt::Key_Return);
        EXPECT_EQ(QApplication::focusWidget(), edit(*dialog, move.to)) << move.from;
    }
    // An invalid field: Return in the PIN confirmation clicks a disabled Next.
    QLineEdit* confirmation = edit(*dialog, "confirmNewPINEdit");
    confirmation->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(confirmation, Qt::Key_Return);
    EXPECT_EQ(page(*dialog), 1);
    fillSecrets(*dialog, QStringLiteral("87654321"), QStringLiteral("5678"));
    // The same key in the same field as before, now with acceptable secrets: Next is enabled, and
    // the page changes from 1 to 2.
    QTest::keyClick(confirmation, Qt::Key_Return);
    EXPECT_EQ(page(*dialog), 2);
    EXPECT_TRUE(finished.isEmpty());
    // Escape, from a field or the wizard itself, is Cancel.
    QTest::keyClick(edit(*dialog, "labelEdit"), Qt::Key_Escape);
    // Lets whatever the key press left queued run before the emissions are counted.
    QCoreApplication::processEvents();
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished.first().first().toInt(), int(QDialog::Rejected));
    EXPECT_FALSE(dialog->isVisible());
}

// Type 0 has the PUK confirmation in the order of fields and type 1 has not, which gives the two
// paths Return can take.
INSTANTIATE_TEST_SUITE_P(Types, ReturnTest, ::testing::Values(0, 1));

// Covers both sides of the worker's answer. Until it arrives the dialog works with the limits 4
// and 15; afterwards it must take over 6 and 8 and the label. The label lies on a page this start
// gives no button to reach, so it has to be filled in without the user.
TEST_F(InitTokenDialogTest, DirectStartOpensOnThePinPageWithOkFollowingItsRule)
{
    startToken(CKF_TOKEN_INITIALIZED, 6, 8);
    auto dialog = wizard(QInitTokenDialog::Initialize, true, false);
    // Before the worker has answered.
    EXPECT_EQ(dialog->minimumLength(), 4);
    EXPECT_EQ(dialog->maximumLength(), 15);
    EXPECT_FALSE(button(*dialog, "okButton")->isEnabled());
    EXPECT_EQ(page(*dialog), 1);
    for (const char* name : {"previousButton", "nextButton", "dialogAlarmFrame", "progressLabel"})
        EXPECT_TRUE(part<QWidget>(*dialog, name)->isHidden()) << name;
    // The keyboard is in the page shown, not in the label on the page hidden.
    EXPECT_EQ(QApplication::focusWidget(), edit(*dialog, "PUKEdit"));
    settle();
    EXPECT_EQ(dialog->minimumLength(), 6);
    EXPECT_EQ(dialog->maximumLength(), 8);
    EXPECT_EQ(edit(*dialog, "labelEdit")->text(), QStringLiteral("Fake Token"));
    EXPECT_FALSE(button(*dialog, "okButton")->isEnabled());
    // The PIN has six characters because the token's minimum is 6 here. The 5678 used with a
    // minimum of 4 elsewhere would leave OK disabled.
    fillSecrets(*dialog, QStringLiteral("87654321"), QStringLiteral("567890"));
    EXPECT_TRUE(button(*dialog, "okButton")->isEnabled());
}

// --- ends ------------------------------------------------------------------------

TEST_F(InitTokenDialogTest, CancelAndAWorkerDoneWhileFillingInEndWithZero)
{
    startToken(CKF_TOKEN_INITIALIZED, 4, 8);
    {
        auto dialog = wizard(QInitTokenDialog::Initialize);
        // The spy comes before the click because Cancel may end the dialog inside click().
        QSignalSpy finished(dialog.get(), &QDialog::finished);
        button(*dialog, "cancelButton")->click();
        EXPECT_EQ(endOf(finished), 0);
    }
    {
        auto dialog = wizard(QInitTokenDialog::Initialize);
        QSignalSpy finished(dialog.get(), &QDialog::finished);
        // An event of the worker's slot: the worker answers done(0) from its thread.
        emit manager.slotsChanged(slot, 0x20);
        EXPECT_EQ(endOf(finished), 0);
    }
    fake.mark();
    EXPECT_EQ(calls("C_InitToken"), 0);
}

TEST_F(InitTokenDialogTest, OkOnThePinPageInitialisesWithoutCaCertificatesAndForgetsTheSecrets)
{
    startToken(CKF_TOKEN_INITIALIZED, 4, 8);
    auto dialog = wizard(QInitTokenDialog::Initialize);
    // The field arrives holding the token's own label, which would otherwise remain part of the
    // new one.
    clear(edit(*dialog, "labelEdit"));
    type(edit(*dialog, "labelEdit"), QStringLiteral(" New Label "));
    button(*dialog, "nextButton")->click();
    fillSecrets(*dialog, QStringLiteral("87654321"), QStringLiteral("5678"));
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    QSignalSpy values(worker, &Features::setMessage);
    fake.mark();
    // Taken before OK, since a run with CA certificates appends to this text.
    const QString waitText = dialog->waitOverlay()->message();
    button(*dialog, "okButton")->click();
    EXPECT_EQ(endOf(finished), 1);
    EXPECT_FALSE(dialog->waitOverlay()->isVisible());
    EXPECT_EQ(dialog->waitOverlay()->message(), waitText) << "no CA certificates, nothing appended";
    const std::string log = fake.transcript();
    // The label as typed, blanks kept; the PUK before the PIN.
    const std::string label = QByteArray(" New Label " + QByteArray(21, ' ')).toHex().toStdString();
    // C_InitToken takes a label of fixed size without a length, padded with blanks. " New Label "
    // is 11 bytes, so 21 blanks make up the 32. A label trimmed on its way would move the bytes
    // and the search would fail.
    EXPECT_NE(log.find("C_InitToken(slot=0x1, pin=" + QByteArray("87654321").toHex().toStdString() +
                       ", len=8, label=" + label + ")"),
              std::string::npos)
        << log;
    EXPECT_EQ(calls("C_InitPIN"), 1) << log;
    EXPECT_EQ(calls("C_CreateObject"), 0) << log;
    EXPECT_EQ(fake.userPin(slot), "5678");
    EXPECT_TRUE(worker->getCACertificateFiles().isEmpty());
    // The dialog's end does not mean that the worker's thread has run all that was queued to it.
    // Reading the kept secrets without settling first could find them not yet erased.
    settle();
    EXPECT_TRUE(worker->keptPuk().isEmpty());
    EXPECT_TRUE(worker->keptPin().isEmpty());
}

TEST_F(InitTokenDialogTest, AFailedWipeEndsWithZeroAndTheWorkerForgetsTheSecretsToo)
{
    startToken(CKF_TOKEN_INITIALIZED, 4, 8);
    auto dialog = wizard(QInitTokenDialog::Wipe);
    QSignalSpy failure(worker, &Features::messageDialogQuint32);
    button(*dialog, "nextButton")->click();
    // A wrong PUK of an allowed length: the field checks let it through, so the refusal has to
    // come from the run itself. C_InitToken must not have been called by then, because it would
    // erase the token.
    fillSecrets(*dialog, QStringLiteral("11111111"), QStringLiteral("5678"));
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    fake.mark();
    button(*dialog, "okButton")->click();
    EXPECT_EQ(endOf(finished), 0);
    EXPECT_EQ(calls("C_InitToken"), 0);
    ASSERT_EQ(failure.count(), 1);
    // The signal still carries the %1, with the code as a separate argument; the dialog's
    // messageDialogQuint32 puts it into the text.
    EXPECT_EQ(failure.first().first().toString(),
              QStringLiteral("Failed to wipe the token. Puk incorrect (0x%1)."));
    settle();
    EXPECT_TRUE(worker->keptPuk().isEmpty());
    EXPECT_TRUE(worker->keptPin().isEmpty());
}

TEST_F(InitTokenDialogTest, WhileTheWorkerRunsTabAndSpaceEndNothingAndDoneEndsIt)
{
    startToken(CKF_TOKEN_INITIALIZED, 4, 8);
    auto dialog = wizard(QInitTokenDialog::Initialize);
    button(*dialog, "nextButton")->click();
    fillSecrets(*dialog, QStringLiteral("87654321"), QStringLiteral("5678"));
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    // The worker is busy until the test lets it go.
    QSemaphore gate;
    // The semaphore starts at zero, so this call blocks the worker's thread. It is queued before
    // OK is pressed, which puts the work OK asks for behind it and keeps the dialog in its waiting
    // state as long as the test needs. The lambda holds a reference to gate, and the thread cannot
    // end before release() is called.
    QMetaObject::invokeMethod(
        worker, [&gate] { gate.acquire(); }, Qt::QueuedConnection);
    button(*dialog, "okButton")->click();
    EXPECT_TRUE(dialog->waitOverlay()->isVisible());
    for (int i = 0; i < 6; ++i)
    {
        // With the controls disabled there may be no focus widget, and the dialog itself gets the
        // key then. The target is looked up again after Tab because Tab may have moved the focus.
        // Space would press a focused button, and Cancel is also tried directly.
        QWidget* target = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : dialog.get();
        QTest::keyClick(target, Qt::Key_Tab);
        target = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : dialog.get();
        QTest::keyClick(target, Qt::Key_Space);
        QTest::keyClick(button(*dialog, "cancelButton"), Qt::Key_Space);
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_FALSE(button(*dialog, "cancelButton")->isEnabled());
    EXPECT_FALSE(edit(*dialog, "newPINEdit")->isEnabled());
    // Has to come before endOf(): the worker cannot finish, and so cannot end the dialog, while it
    // waits on the gate.
    gate.release();
    EXPECT_EQ(endOf(finished), 1);
}

// --- the CA-certificate page -------------------------------------------------------

QByteArray pkcs7Of(const QByteArray& der)
{
    // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a copy of the
    // pointer. The bytes must be one DER certificate.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    X509Ptr certificate(d2i_X509(nullptr, &p, der.size()));
    PKCS7* p7 = PKCS7_new();
    // Of the PKCS#7 types used here, only a signed one can carry certificates. It gets an empty
    // data content and no signer, the usual form of a .p7b file.
    PKCS7_set_type(p7, NID_pkcs7_signed);
    PKCS7_content_new(p7, NID_pkcs7_data);
    // This takes a reference of its own, so X509Ptr and PKCS7_free() each release theirs and the
    // certificate is not freed twice.
    PKCS7_add_certificate(p7, certificate.get());
    const QByteArray out = derBy([p7](unsigned char** o) { return i2d_PKCS7(p7, o); });
    PKCS7_free(p7);
    return out;
}

class CaPageTest : public InitTokenDialogTest
{
  protected:
    // The wizard on its third page.
    std::unique_ptr<QInitTokenDialog> onCaPage()
    {
        startToken(CKF_TOKEN_INITIALIZED, 4, 8);
        auto dialog = wizard(QInitTokenDialog::Initialize);
        // The page is set directly because Next would demand valid secrets on the page before. The
        // secrets are therefore still empty, and a test that wants to press OK has to go back and
        // fill them in.
        part<QStackedWidget>(*dialog, "stackedWidget")->setCurrentIndex(2);
        return dialog;
    }
    static QStringList rows(QDialog& dialog)
    {
        QStringList out;
        auto* list = part<QListWidget>(dialog, "filesListWidget");
        for (int i = 0; i < list->count(); ++i)
            out << list->item(i)->text();
        return out;
    }
    bool choose(QDialog& dialog, const QString& answer)
    {
        // Comparing the count proves that the click opened one chooser and used up the prepared
        // answer. Without it, a button that did nothing would pass the case of the cancelled
        // chooser, where the expected outcome is that nothing changes. An empty answer stands for
        // cancelling.
        const int before = FileDialogs::answeredCount();
        FileDialogs::setNextFileName(answer);
        button(dialog, "fileButton")->click();
        return FileDialogs::answeredCount() == before + 1;
    }
    // The worker's set, once the calls queued to it have run.
    QStringList workerFiles()
    {
        settle();
        return worker->getCACertificateFiles();
    }
    QString workerFolder()
    {
        settle();
        return worker->getCACertificatePath();
    }
    static void clickRow(QDialog& dialog, int row)
    {
        auto* list = part<QListWidget>(dialog, "filesListWidget");
        // Rows are not widgets: the click goes to the viewport, in whose coordinates
        // visualItemRect() answers. A real click is used because it both selects the row and gives
        // the list the focus, and Del needs the two.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                          list->visualItemRect(list->item(row)).center());
    }
};

TEST_F(CaPageTest, CertificatesAreListedOnceSortedWithoutRegardToCase)
{
    auto dialog = onCaPage();
    const QString start = dir.filePath(QStringLiteral("desk"));
    defaultFileDialogFolder = start;
    // Of these seven files five are listed. e.crt repeats the root of A.CRT in PEM form and is
    // dropped as a duplicate, and x.crt has the right ending but no certificate in it. The mixed
    // case tests the sorting: by plain character codes D.P7B would come before b.DER.
    const QString ca = folder(QStringLiteral("ca"), {{QStringLiteral("D.P7B"), pkcs7Of(certs().leaf)},
                                                     {QStringLiteral("c.Cer"), certs().crossA},
                                                     {QStringLiteral("b.DER"), certs().inter},
                                                     {QStringLiteral("A.CRT"), certs().root},
                                                     {QStringLiteral("e.crt"), certs().rootPem},
                                                     {QStringLiteral("x.crt"), "just some notes\n"},
                                                     {QStringLiteral("z.pem"), certs().crossB}});
    // A directory with a certificate's ending, which must not be taken for a file.
    ASSERT_TRUE(QDir().mkpath(ca + QStringLiteral("/y.crt")));
    ASSERT_TRUE(choose(*dialog, ca));
    EXPECT_EQ(FileDialogs::lastCaption(),
              QStringLiteral("Select CA Certificates Folder (*.p7b, *.der, *.cer, *.crt, *.pem)"));
    EXPECT_EQ(FileDialogs::lastFolder(), start);
    const QStringList names = {QStringLiteral("A.CRT"), QStringLiteral("b.DER"), QStringLiteral("c.Cer"),
                               QStringLiteral("D.P7B"), QStringLiteral("z.pem")};
    EXPECT_EQ(rows(*dialog), names);
    QStringList paths;
    // Built in the order of the rows, so the comparisons below also demand that the dialog and the
    // worker keep the order shown.
    for (const QString& name : names)
        paths << ca + QLatin1Char('/') + name;
    EXPECT_EQ(dialog->caFiles(), paths);
    EXPECT_EQ(workerFiles(), paths);
    EXPECT_EQ(workerFolder(), ca);
    EXPECT_EQ(edit(*dialog, "fileEdit")->text(), ca);
    EXPECT_EQ(defaultFileDialogFolder, ca);

    // Typing into the folder field changes nothing.
    type(edit(*dialog, "fileEdit"), QStringLiteral("xyz"));
    QTest::keyClick(edit(*dialog, "fileEdit"), Qt::Key_Backspace);
    EXPECT_EQ(edit(*dialog, "fileEdit")->text(), ca);

    // A cancelled chooser changes nothing; the next one starts in the folder chosen last.
    ASSERT_TRUE(choose(*dialog, QString()));
    EXPECT_EQ(FileDialogs::lastFolder(), ca);
    EXPECT_EQ(rows(*dialog), names);
    EXPECT_EQ(workerFiles(), paths);
}

TEST_F(CaPageTest, AFolderWithoutCertificatesIsStillHandedOverAndTheUserTold)
{
    auto dialog = onCaPage();
    const QString empty = folder(QStringLiteral("empty"), {{QStringLiteral("readme.txt"), "text"}});
    // Drops boxes recorded earlier, so that the count of one below is about this choice alone.
    QMessageDialog::clearShownBoxes();
    QMessageDialog::setNextAnswer(0);
    ASSERT_TRUE(choose(*dialog, empty));
    EXPECT_TRUE(rows(*dialog).isEmpty());
    const QList<QMessageDialog::ShownBox> boxes = QMessageDialog::shownBoxes();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0].text,
              QStringLiteral("No CA certificate (*.p7b, *.der, *.cer, *.crt, *.pem) was found in %1. "
                             "Choose another folder, or go on to initialize the token without CA "
                             "certificates.")
                  .arg(empty));
    EXPECT_EQ(edit(*dialog, "fileEdit")->text(), empty);
    EXPECT_EQ(workerFolder(), empty);
    EXPECT_TRUE(workerFiles().isEmpty());
}

TEST_F(CaPageTest, DelRemovesTheSelectedRowOnlyFromTheListAndASecondFolderReplacesTheSet)
{
    auto dialog = onCaPage();
    // Keyboard focus depends on an active window, and the Del checks below depend on the list
    // having the focus.
    QApplication::setActiveWindow(&window);
    const QString one = folder(QStringLiteral("one"), {{QStringLiteral("a.der"), certs().root},
                                                       {QStringLiteral("b.der"), certs().inter}});
    ASSERT_TRUE(choose(*dialog, one));
    ASSERT_EQ(rows(*dialog).size(), 2);

    // Del in a text field edits the field.
    part<QStackedWidget>(*dialog, "stackedWidget")->setCurrentIndex(0);
    QLineEdit* label = edit(*dialog, "labelEdit");
    label->setFocus(Qt::MouseFocusReason);
    // Puts the cursor before the first letter without selecting anything, so Del takes just the F:
    // "Fake Token" becomes "ake Token".
    label->home(false);
    QTest::keyClick(label, Qt::Key_Delete);
    EXPECT_EQ(label->text(), QStringLiteral("ake Token"));
    EXPECT_EQ(rows(*dialog).size(), 2);
    part<QStackedWidget>(*dialog, "stackedWidget")->setCurrentIndex(2);

    // With the list focused by a click, the selected row goes, and the worker's entry with it.
    clickRow(*dialog, 0);
    auto* list = part<QListWidget>(*dialog, "filesListWidget");
    ASSERT_TRUE(list->hasFocus());
    QTest::keyClick(list, Qt::Key_Delete);
    EXPECT_EQ(rows(*dialog), QStringList{QStringLiteral("b.der")});
    EXPECT_EQ(workerFiles(), QStringList{one + QStringLiteral("/b.der")});
    // The folder stays as long as a row is left; only the removal of the last one, further down,
    // clears it.
    EXPECT_EQ(workerFolder(), one);

    // A second folder replaces the set.
    const QString two = folder(QStringLiteral("two"), {{QStringLiteral("c.cer"), certs().crossA}});
    ASSERT_TRUE(choose(*dialog, two));
    EXPECT_EQ(rows(*dialog), QStringList{QStringLiteral("c.cer")});
    EXPECT_EQ(workerFiles(), QStringList{two + QStringLiteral("/c.cer")});

    // The last removal empties the folder too.
    clickRow(*dialog, 0);
    QTest::keyClick(list, Qt::Key_Delete);
    EXPECT_TRUE(rows(*dialog).isEmpty());
    EXPECT_EQ(edit(*dialog, "fileEdit")->text(), QString());
    EXPECT_TRUE(workerFiles().isEmpty());
    EXPECT_EQ(workerFolder(), QString());
    EXPECT_EQ(dialog->caFolder(), QString());
}

TEST_F(CaPageTest, OkImportsTheListedCertificatesAndTheWaitTextSaysFromWhere)
{
    auto dialog = onCaPage();
    const QString ca = folder(QStringLiteral("ca"), {{QStringLiteral("a.der"), certs().root},
                                                     {QStringLiteral("b.der"), certs().inter}});
    ASSERT_TRUE(choose(*dialog, ca));
    // Back from the certificate page to the secrets, which onCaPage() skipped.
    part<QStackedWidget>(*dialog, "stackedWidget")->setCurrentIndex(1);
    fillSecrets(*dialog, QStringLiteral("87654321"), QStringLiteral("5678"));
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    const QString waitText = dialog->waitOverlay()->message();
    fake.mark();
    button(*dialog, "okButton")->click();
    EXPECT_EQ(endOf(finished), 1);
    EXPECT_EQ(dialog->waitOverlay()->message(),
              waitText + QStringLiteral("\r\nNow importing CA certificates from\n") + ca + QLatin1Char('.'));
    // One object for each of the two listed certificates.
    EXPECT_EQ(calls("C_CreateObject"), 2) << fake.transcript();
}
} // namespace
