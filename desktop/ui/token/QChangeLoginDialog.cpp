/*
 * Runs one form for four token operations: changing the PIN, changing the PUK, unlocking the PIN
 * with the PUK, and replacing a transport PIN. The mode picks a row of texts; opening reads the
 * token's length limits, flags and remaining tries; typing or moving the focus checks a field
 * again and updates the OK button. OK hands the values to perform(), which makes the token calls,
 * and the code that comes back ends the dialog with 1, or with an error text sent by signal and 0.
 * Closing goes through done(), which empties the fields, and an event from the dialog's own slot
 * closes it too.
 */
#include "QChangeLoginDialog.h"

#include "Configuration.h"
#include "FailureCause.h"
#include "GuiUtilities.h"
#include "Log.h"
#include "FormKit.h"
#include "QMessageDialog.h"
#include "QPKCSManager.h"
#include "QZedkaBalloonTip.h"
#include "ResultCodes.h"
#include "UserPinObject.h"
#include "dunvale_vendor.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
const int logCategory = 10;
const char* const className = "QChangeLoginDialog";

// What differs between the four operations; the token call is in `perform`.
struct ModeRow
{
    const char* title;
    const char* labels[3];
    // One flag for each field, in the order of the labels: whether its length and mismatch
    // messages say PUK or PIN.
    bool pukWording[3];
    // The PUK's failure texts (modes 1 and 2) or the PIN's.
    bool pukFailures;
    // The PUK's tries warning (every mode but the user-PIN change) or the PIN's.
    bool pukWarning;
    const char* trace; // null: none
};

// The mode is the index into this table, so the rows must stay in the order of the mode values. In
// the unlock row {true, false, false} means that the first field takes the PUK and the other two
// the new PIN. The transport row shows that the last two flags are independent: it warns about the
// PUK's tries but words its failures for a PIN.
const ModeRow modes[] = {
    {QT_TRANSLATE_NOOP("QChangeLoginDialog", "Change PIN"),
     {QT_TRANSLATE_NOOP("QChangeLoginDialog", "Enter Old PIN"),
      QT_TRANSLATE_NOOP("QChangeLoginDialog", "Enter New PIN"),
      QT_TRANSLATE_NOOP("QChangeLoginDialog", "Confirm New PIN")},
     {false, false, false},
     false,
     false,
     nullptr},
    {QT_TRANSLATE_NOOP("QChangeLoginDialog", "Change PUK"),
     {QT_TRANSLATE_NOOP("QChangeLoginDialog", "Enter Old PUK"),
      QT_TRANSLATE_NOOP("QChangeLoginDialog", "Enter New PUK"),
      QT_TRANSLATE_NOOP("QChangeLoginDialog", "Confirm New PUK")},
     {true, true, true},
     true,
     true,
     "Change PUK."},
    {QT_TRANSLATE_NOOP("QChangeLoginDialog", "Unlock PIN"),
     {QT_TRANSLATE_NOOP("QChangeLoginDialog", "Enter PUK"),
      QT_TRANSLATE_NOOP("QChangeLoginDialog", "Enter New PIN"),
      QT_TRANSLATE_NOOP("QChangeLoginDialog", "Confirm New PIN")},
     {true, false, false},
     true,
     true,
     "Unlock Pin."},
    {QT_TRANSLATE_NOOP("QChangeLoginDialog", "Change Transport PIN"),
     {QT_TRANSLATE_NOOP("QChangeLoginDialog", "Enter transport PIN"),
      QT_TRANSLATE_NOOP("QChangeLoginDialog", "Enter New PIN"),
      QT_TRANSLATE_NOOP("QChangeLoginDialog", "Confirm New PIN")},
     {false, false, false},
     false,
     true,
     nullptr},
};

// The %1 in a text is filled with the result code, so the user sees the number beside the words.
struct Failure
{
    CK_RV rv;
    const char* text;
};

// The removed-token row must stay first: failureText() takes it as row 0 when the cause is a
// removal, whichever table it was given.
const Failure pukFailures[] = {
    {CKR_DEVICE_REMOVED,
     QT_TRANSLATE_NOOP("QChangeLoginDialog", "Token removed before the operation could complete (0x%1).")},
    {CKR_PIN_INCORRECT, QT_TRANSLATE_NOOP("QChangeLoginDialog", "Operation failed. PUK Incorrect (0x%1).")},
    {CKR_PIN_LOCKED, QT_TRANSLATE_NOOP("QChangeLoginDialog", "Operation failed. PUK Locked (0x%1).")},
    {CKR_TOKEN_NOT_PRESENT, QT_TRANSLATE_NOOP("QChangeLoginDialog", "Token not present (0x%1).")},
    {CKR_SAVED_STATE_INVALID,
     QT_TRANSLATE_NOOP("QChangeLoginDialog",
                       "Operation failed. The saved state of the token is invalid (0x%1).")},
};

const Failure pinFailures[] = {
    {CKR_PIN_INCORRECT, QT_TRANSLATE_NOOP("QChangeLoginDialog", "Operation failed. PIN Incorrect (0x%1).")},
    {CKR_PIN_LOCKED, QT_TRANSLATE_NOOP("QChangeLoginDialog", "Operation failed. PIN Locked (0x%1).")},
    {CKR_SAVED_STATE_INVALID,
     QT_TRANSLATE_NOOP("QChangeLoginDialog",
                       "Operation failed. The saved state of the token is invalid (0x%1).")},
};

// An unlock whose PUK was accepted and whose new PIN was then refused: the PIN is what stays blocked.
const Failure unlockFailures[] = {
    {CKR_PIN_LOCKED,
     QT_TRANSLATE_NOOP("QChangeLoginDialog",
                       "Unlock failed. The PUK was accepted, but the token kept the PIN blocked (0x%1).")},
};

// The context has to equal the one in the QT_TRANSLATE_NOOP marks; with another one the lookup
// would miss and the source text would be shown untranslated.
QString text(const char* source)
{
    return QCoreApplication::translate("QChangeLoginDialog", source);
}

// The table's text for the code, else the cause the token gave in words.
template <size_t N> QString failureText(const Failure (&table)[N], quint32 rv, FailureCause::Kind cause)
{
    // A row for the exact code wins over the cause, because it names the PIN or the PUK, which the
    // cause does not.
    for (const Failure& row : table)
        if (row.rv == rv)
            return text(row.text).arg(resultCodeText(rv));
    if (cause == FailureCause::Kind::Removed)
        return text(pukFailures[0].text).arg(resultCodeText(rv));
    // An empty sentence means that there are no words for this cause, and the plain text at the
    // end is used. A filled one takes the code through its own %1.
    const QString said =
        FailureCause::sentence(text(QT_TRANSLATE_NOOP("QChangeLoginDialog", "Operation failed")), cause);
    if (!said.isEmpty())
        return said.arg(resultCodeText(rv));
    return text(QT_TRANSLATE_NOOP("QChangeLoginDialog", "Operation failed (0x%1).")).arg(resultCodeText(rv));
}

void logAt(int level, const QString& line)
{
    // Levels rise with severity: a line is written when its level is at or above the configured
    // one. The caller has built the string by then, even if it is dropped.
    if (logLevel() <= level)
        LogLine(level) << line;
}
} // namespace

namespace Ui
{
struct QChangeLoginDialog
{
    QGridLayout* gridLayout;
    QFrame* frame;
    QVBoxLayout* frameLayout;
    QFrame* dialogMainFrame;
    QVBoxLayout* mainLayout;
    QLabel* titleLabel;
    QLabel* tokenLabel;
    QLabel* PINLabel;
    QLineEdit* PINEdit;
    QLabel* PINStatus;
    QLabel* newPINLabel;
    QLineEdit* newPINEdit;
    QLabel* newPINStatus;
    QLabel* confirmNewPINLabel;
    QLineEdit* confirmNewPINEdit;
    QLabel* confirmNewPINStatus;
    QPushButton* okButton;
    QPushButton* cancelButton;
    QFrame* dialogAlarmFrame;
    QLabel* infoLabel;
    QLabel* warningLabel;

    // A label above its field, the field in one row with its status label.
    void field(const QString& name, QLabel*& label, QLineEdit*& edit, QLabel*& status)
    {
        auto* block = new QVBoxLayout();
        block->setSpacing(4);
        // One stem gives the three object names: newPIN becomes newPINLabel, newPINEdit and
        // newPINStatus. The Edit name is also what links the field to its on_..._textEdited slot,
        // so changing a stem without the slot breaks the checks with no build error.
        label = FormKit::fieldLabel(dialogMainFrame, qPrintable(name + QStringLiteral("Label")));
        block->addWidget(label);
        auto* row = new QHBoxLayout();
        edit = FormKit::lineEdit(dialogMainFrame, qPrintable(name + QStringLiteral("Edit")),
                                 QLineEdit::Password);
        row->addWidget(edit);
        status = FormKit::statusLabel(dialogMainFrame, qPrintable(name + QStringLiteral("Status")), 9);
        row->addWidget(status);
        block->addLayout(row);
        mainLayout->addLayout(block);
    }

    // Builds the widgets under the dialog, which owns them through Qt's parent links; this struct
    // holds plain pointers to them. The texts that depend on the mode are set later by
    // initialize().
    void setupUi(QDialog* dialog)
    {
        if (dialog->objectName().isEmpty())
            dialog->setObjectName(QStringLiteral("QChangeLoginDialog"));
        dialog->resize(800, 600);
        gridLayout = new QGridLayout(dialog);
        gridLayout->setObjectName(QStringLiteral("gridLayout"));
        frame = new QFrame(dialog);
        frame->setObjectName(QStringLiteral("frame"));
        frame->setFrameShape(QFrame::StyledPanel);
        frame->setFrameShadow(QFrame::Raised);
        frameLayout = new QVBoxLayout(frame);
        frameLayout->setObjectName(QStringLiteral("frameLayout"));
        // Together with the stretch added after the alarm frame, this keeps the form centred
        // vertically.
        frameLayout->addStretch();

        dialogMainFrame = FormKit::mainFrame(frame, 290, 5, mainLayout, "mainLayout");
        titleLabel = FormKit::titleLabel(dialogMainFrame, false, Qt::PlainText);
        mainLayout->addWidget(titleLabel);
        tokenLabel = new QLabel(dialogMainFrame);
        tokenLabel->setObjectName(QStringLiteral("tokenLabel"));
        tokenLabel->setTextFormat(Qt::PlainText);
        tokenLabel->setStyleSheet(QStringLiteral("color: white; font-size: 12px;"));
        tokenLabel->setAlignment(Qt::AlignCenter);
        tokenLabel->setWordWrap(true);
        mainLayout->addWidget(tokenLabel);
        field(QStringLiteral("PIN"), PINLabel, PINEdit, PINStatus);
        field(QStringLiteral("newPIN"), newPINLabel, newPINEdit, newPINStatus);
        field(QStringLiteral("confirmNewPIN"), confirmNewPINLabel, confirmNewPINEdit, confirmNewPINStatus);
        mainLayout->addLayout(
            FormKit::buttonRow(dialogMainFrame, "buttonsLayout", 30, true, okButton, &cancelButton));
        frameLayout->addWidget(dialogMainFrame, 0, Qt::AlignHCenter);
        dialogAlarmFrame =
            FormKit::alarmFrame(frame, FormKit::AlarmLayout::IconColumn, 240, infoLabel, warningLabel);
        frameLayout->addWidget(dialogAlarmFrame, 0, Qt::AlignHCenter);
        frameLayout->addStretch();
        gridLayout->addWidget(frame, 0, 0);

        // These are starting texts. initialize() replaces the title and the three field labels for
        // each mode, and the token label once the token information has been read.
        dialog->setWindowTitle(QCoreApplication::translate("QChangeLoginDialog", "Dialog"));
        titleLabel->setText(QCoreApplication::translate("QChangeLoginDialog", "Change PIN"));
        tokenLabel->setText(QCoreApplication::translate("QChangeLoginDialog", "Token Label"));
        PINLabel->setText(QCoreApplication::translate("QChangeLoginDialog", "Enter Old PIN"));
        newPINLabel->setText(QCoreApplication::translate("QChangeLoginDialog", "Enter New PIN"));
        confirmNewPINLabel->setText(QCoreApplication::translate("QChangeLoginDialog", "Confirm New PIN"));
        okButton->setText(QCoreApplication::translate("QChangeLoginDialog", "OK"));
        cancelButton->setText(QCoreApplication::translate("QChangeLoginDialog", "Cancel"));
        warningLabel->setText(QCoreApplication::translate(
            "QChangeLoginDialog",
            "This is the last trial, enter the correct PIN otherwise the token will be locked."));

        QObject::connect(cancelButton, &QPushButton::clicked, dialog, &QDialog::reject);
        // Must come after the widgets are named, since it matches the on_<object>_<signal> slots
        // against the children that exist at this moment.
        QMetaObject::connectSlotsByName(dialog);
    }
};
} // namespace Ui

// A mode outside the known range falls back to the user-PIN change, so that every later
// modes[mode] stays inside the table. The form and the balloon must exist before the signals are
// connected, as the handlers use both, and initialize() must run before the button update, which
// needs the token's length limits.
QChangeLoginDialog::QChangeLoginDialog(QPKCSManager* manager, CK_SLOT_ID slot, int mode, QWidget* parent)
    : QBaseDialog(parent), manager(manager), slot(slot),
      mode(mode >= ChangeUserPIN && mode <= ChangeTransportPIN ? mode : ChangeUserPIN),
      form(new Ui::QChangeLoginDialog)
{
    LogScope scope(logCategory, "QChangeLoginDialog", className);
    form->setupUi(this);
    form->infoLabel->setPixmap(QPixmap(themeFilePath(QStringLiteral("common/icon_information.png"))));
    form->PINEdit->setFocus();
    logAt(LOG_DEBUG, QStringLiteral("Slot ID 'QChangeLoginDialog' = %1").arg(slot));
    // With nothing typed yet, all three fields start out marked as wrong.
    for (QLabel* status : {form->PINStatus, form->newPINStatus, form->confirmNewPINStatus})
        status->setPixmap(icons.errorIcon);
    form->dialogAlarmFrame->hide();
    balloon = new QZedkaBalloonTip(this);
    balloon->hide();
    configureValidationBalloon(balloon);
    connect(qApp, &QApplication::focusChanged, this, &QChangeLoginDialog::focusChanged);
    connect(manager, &QPKCSManager::slotsChanged, this, &QChangeLoginDialog::slotsChanged);
    initialize();
    updateButtonsState();
}

// Deletes the form struct and the balloon; the form's widgets go later, as children of the dialog.
QChangeLoginDialog::~QChangeLoginDialog()
{
    // Has to come first: closing the balloon can move the focus, and focusChanged() would then run
    // while the balloon and the form are being taken down.
    disconnect(qApp, &QApplication::focusChanged, this, &QChangeLoginDialog::focusChanged);
    balloon->close();
    delete balloon;
    delete form;
}

// The typed values go with the dialog.
void QChangeLoginDialog::done(int result)
{
    // clear() emits textChanged but not textEdited, so emptying the fields does not start the
    // checks or bring the balloon back.
    for (QLineEdit* edit : {form->PINEdit, form->newPINEdit, form->confirmNewPINEdit})
        edit->clear();
    balloon->hide();
    QBaseDialog::done(result);
}

// Fills in a current PIN the caller already has and moves the user on to the new one.
void QChangeLoginDialog::presetCurrentPIN(const QString& current)
{
    form->PINEdit->setText(current);
    // setText() does not emit textEdited, so the slot is called by hand to set the status icon and
    // the button. The balloon this may raise is hidden again, as the user has not typed anything.
    on_PINEdit_textEdited(current);
    balloon->hide();
    form->newPINEdit->setFocus();
}

QWidget* QChangeLoginDialog::boxParent()
{
    // A hidden dialog is a poor owner for a message box, so its parent is used when there is one.
    // That is the case during construction, when initialize() may already report an error.
    return isVisible() || parentWidget() == nullptr ? static_cast<QWidget*>(this) : parentWidget();
}

// Sets the form up from the token: limits and label first, then the mode's texts, then the tries
// left on the PIN object, and last the warning. A failure to read the tries is reported in a box;
// the dialog itself is still built.
void QChangeLoginDialog::initialize()
{
    LogScope scope(logCategory, "initialize", className);
    const ModeRow& row = modes[mode];
    CK_TOKEN_INFO tokenInfo{};
    // If the information cannot be read, the flags count as 0, so no warning is shown, and the
    // length limits keep their initial values.
    const bool tokenRead = manager->getTokenInfo(slot, &tokenInfo) == 0;
    const CK_FLAGS flags = tokenRead ? tokenInfo.flags : 0;
    if (tokenRead)
    {
        maxPinLength = int(tokenInfo.ulMaxPinLen);
        minPinLength = int(tokenInfo.ulMinPinLen);
        form->tokenLabel->setText(
            QStringLiteral("\"%1\"").arg(fromFixedUtf8(tokenInfo.label, int(sizeof tokenInfo.label))));
    }

    // The mode's texts whatever the search below finds: the form's own would ask
    // for the old PIN where the PUK is wanted.
    if (row.trace != nullptr)
        logAt(LOG_TRACE, QString::fromLatin1(row.trace));
    form->titleLabel->setText(text(row.title));
    form->PINLabel->setText(text(row.labels[First]));
    form->newPINLabel->setText(text(row.labels[Second]));
    form->confirmNewPINLabel->setText(text(row.labels[Third]));

    CK_SESSION_HANDLE session = 0;
    const quint32 opened = manager->openSession(slot, &session);
    logAt(LOG_DEBUG, QStringLiteral("OpenSession result = 0x%1").arg(resultCodeText(opened)));
    logAt(LOG_DEBUG, QStringLiteral("Session 'initialize' = %1").arg(session));
    CK_OBJECT_HANDLE pinObject = 0;
    // The first failure is carried along: a failed open becomes the search result, and a failed
    // search becomes the read result. The code logged and shown below is therefore that of the
    // step that went wrong.
    const quint32 searched = opened != 0 ? opened : findUserPinObject(manager, session, &pinObject);
    quint32 read = searched;
    if (searched == 0 && pinObject != 0)
    {
        QVariant tries;
        read = manager->getAttributeValue(session, pinObject, CKA_TRIES_REMAINING, &tries);
        if (read == 0)
        {
            triesRemaining = tries.toInt();
            logAt(LOG_DEBUG, QStringLiteral("Number of attempts = %1").arg(triesRemaining));
        }
    }
    // The session is closed before any box is raised, so it is not held while the user reads the
    // message.
    if (opened == 0)
        manager->closeSession(session);
    // A search can succeed and still find no object. Then read is 0 and the handle is 0, which is
    // why both are tested.
    if (read != 0 || pinObject == 0)
    {
        logAt(LOG_WARN,
              QStringLiteral("Error retrieving the TriesRemaining on the PIN for the log entry. Error = %1")
                  .arg(read));
        // A card pulled as the dialog opens is no unreadable PIN object, whatever code the search
        // gave: the slot tells, once the reader has reported the card gone.
        if (FailureCause::of(manager, slot, read) == FailureCause::Kind::Removed ||
            FailureCause::of(manager, slot, CKR_DEVICE_ERROR) == FailureCause::Kind::Removed)
        {
            // Tells a pulled card apart from other failures. The return leaves the alarm frame
            // hidden, as the constructor set it, because there is no token left to warn about.
            removed = true;
            QMessageDialog::showError(tr("The token was removed from the reader (0x%1). Put it back and "
                                         "choose the operation again.")
                                          .arg(resultCodeText(read)),
                                      boxParent(), nullptr);
            return;
        }
        QMessageDialog::showError(tr("Error querying the pin object (0x%1).").arg(resultCodeText(read)),
                                  boxParent(), nullptr);
        // Without the object the tries are unknown; the PUK warnings need only the flags.
        if (pinObject == 0)
            return;
    }

    if (row.pukWarning)
    {
        logAt(LOG_TRACE, QStringLiteral("Not Change Pin."));
        // The final-try flag is tested first because a token may set both flags at once, and the
        // more urgent text has to win. With neither flag the frame is hidden and its text does not
        // matter.
        if (flags & CKF_SO_PIN_FINAL_TRY)
            form->warningLabel->setText(tr(
                "The PUK has previously been entered incorrectly.\nWARNING: You have only 1 attempt left!"));
        else if (flags & CKF_SO_PIN_COUNT_LOW)
            form->warningLabel->setText(tr("The PUK has previously been entered incorrectly.\nWARNING: "
                                           "Repeated login failures may lock the token!"));
        form->dialogAlarmFrame->setVisible((flags & (CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_COUNT_LOW)) != 0);
    }
    else
    {
        logAt(LOG_TRACE, QStringLiteral("Change Pin."));
        // The flag alone is not enough, since the text names a number. With the flag set and 2
        // tries read, it says that 2 attempts are left; 1 has its own singular text; at 0 nothing
        // is shown.
        const bool warn = (flags & CKF_USER_PIN_COUNT_LOW) && triesRemaining > 0;
        if (warn)
            form->warningLabel->setText(
                triesRemaining == 1
                    ? tr("The PIN has previously been entered incorrectly.\nWARNING: You have only 1 attempt "
                         "left!")
                    : tr("The PIN has previously been entered incorrectly.\nWARNING: You have only %1 "
                         "attempts left!")
                          .arg(triesRemaining));
        form->dialogAlarmFrame->setVisible(warn);
    }
}

bool QChangeLoginDialog::withinLimits(const QString& value) const
{
    // The limits count bytes, not characters, so the value is measured as UTF-8: three letters é
    // make 6 bytes and pass a minimum of 6. Both limits are inclusive.
    const int length = value.toUtf8().size();
    return length >= minPinLength && length <= maxPinLength;
}

void QChangeLoginDialog::updateButtonsState()
{
    // The confirmation needs no length check of its own: it must equal the new value, which has
    // just been checked.
    form->okButton->setEnabled(withinLimits(form->PINEdit->text()) &&
                               withinLimits(form->newPINEdit->text()) &&
                               form->confirmNewPINEdit->text() == form->newPINEdit->text());
}

// Gives the text for the balloon, or an empty string when the field is in order. The length limits
// are the same for a PIN and a PUK; just the wording differs by field.
QString QChangeLoginDialog::fieldMessage(Field field, const QString& value) const
{
    const bool puk = modes[mode].pukWording[field];
    const int length = value.toUtf8().size();
    QString message;
    if (length < minPinLength)
        message += (puk ? tr("PUK length less than\nminimum (%1 bytes).\n")
                        : tr("PIN length less than\nminimum (%1 bytes).\n"))
                       .arg(minPinLength);
    if (length > maxPinLength)
        message += (puk ? tr("PUK length more than\nmaximum (%1 bytes).\n")
                        : tr("PIN length more than\nmaximum (%1 bytes).\n"))
                       .arg(maxPinLength);
    // The complaints add up. With a minimum of 4, a new PIN of 1234 and a confirmation of 12, the
    // user sees both the length message and this one. The final trim removes the last line break.
    if (field == Third && value != form->newPINEdit->text())
        message += puk ? tr("PUK not equal to confirmed PUK.\n") : tr("PIN not equal to confirmed PIN.\n");
    return message.trimmed();
}

// Shared by the edit slots, the focus handler and the preset. The two arrays are indexed by the
// field, so their order must follow First, Second, Third.
void QChangeLoginDialog::checkField(Field field, const QString& value)
{
    updateButtonsState();
    QLineEdit* const edits[] = {form->PINEdit, form->newPINEdit, form->confirmNewPINEdit};
    QLabel* const statuses[] = {form->PINStatus, form->newPINStatus, form->confirmNewPINStatus};
    const QString message = fieldMessage(field, value);
    FormKit::showCheck(balloon, edits[field], statuses[field], message, icons);
    if (field == Second)
    {
        // Editing the new value can break or restore a confirmation typed earlier, so its icon is
        // set again here. After 1234 in both fields, adding a 5 to the new one turns the
        // confirmation wrong. Two empty fields are equal but do not count as confirmed.
        const bool confirmed =
            form->confirmNewPINEdit->text() == value && !value.isEmpty() && message.isEmpty();
        form->confirmNewPINStatus->setPixmap(confirmed ? icons.okIcon : icons.errorIcon);
    }
}

void QChangeLoginDialog::on_PINEdit_textEdited(QString PIN)
{
    checkField(First, PIN);
}

void QChangeLoginDialog::on_newPINEdit_textEdited(QString newPIN)
{
    checkField(Second, newPIN);
}

void QChangeLoginDialog::on_confirmNewPINEdit_textEdited(QString confirmNewPIN)
{
    checkField(Third, confirmNewPIN);
}

// The signal covers the whole application, so focus on other widgets, or none at all, is ignored.
// Entering one of the three fields checks it again and so shows what it still lacks before
// anything is typed.
void QChangeLoginDialog::focusChanged(QWidget*, QWidget* now)
{
    if (now == form->PINEdit)
        checkField(First, form->PINEdit->text());
    else if (now == form->newPINEdit)
        checkField(Second, form->newPINEdit->text());
    else if (now == form->confirmNewPINEdit)
        checkField(Third, form->confirmNewPINEdit->text());
}

void QChangeLoginDialog::on_PINEdit_lostFocus()
{
    balloon->hide();
}

void QChangeLoginDialog::on_newPINEdit_lostFocus()
{
    balloon->hide();
}

void QChangeLoginDialog::on_confirmNewPINEdit_lostFocus()
{
    balloon->hide();
}

// Makes the token calls for the mode and returns the first failing code, or 0. The two change
// modes go through the manager's call by slot; the unlock and the transport PIN use a session
// opened and closed here. pukAccepted lets the caller tell a refused PUK from a refused new PIN,
// as both can come back with the same code.
quint32 QChangeLoginDialog::perform(const QString& current, const QString& next, bool* pukAccepted)
{
    *pukAccepted = false;
    if (mode == ChangeUserPIN || mode == ChangePUK)
        return manager->setPIN(slot, mode == ChangePUK ? CKU_SO : CKU_USER, current, next);
    CK_SESSION_HANDLE session = 0;
    quint32 rv = manager->openSession(slot, &session);
    if (rv != 0)
        return rv;
    if (mode == UnlockUserPIN)
    {
        // The PUK is the security officer's PIN in PKCS #11 terms, and setting the user PIN with
        // initPIN() requires that login.
        rv = manager->login(session, CKU_SO, current);
        if (rv == 0)
        {
            *pukAccepted = true;
            rv = manager->initPIN(session, next);
            // Logs out whether or not the new PIN was taken. The result is not kept, so rv still
            // holds what initPIN() gave.
            manager->logout(session);
        }
    }
    else
    {
        // A transport PIN is changed without a login.
        rv = manager->setPIN(session, current, next);
    }
    manager->closeSession(session);
    return rv;
}

// Runs the operation and ends the dialog with 1 on success or 0 on failure. On failure the message
// is emitted before done(), so its receiver runs before the dialog reports its end.
void QChangeLoginDialog::on_okButton_clicked()
{
    LogScope scope(logCategory, "on_okButton_clicked", className);
    // Hiding leaves the fields filled. They must be read by perform() before done(), which empties
    // them.
    hide();
    logAt(LOG_DEBUG, QStringLiteral("Slot ID = %1").arg(slot));
    bool pukAccepted = false;
    const quint32 rv = perform(form->PINEdit->text(), form->newPINEdit->text(), &pukAccepted);
    if (rv == CKR_OK)
    {
        done(1);
        return;
    }
    // The card that left under the operation is the cause, whatever code the last call gave.
    const FailureCause::Kind cause = FailureCause::tokenGone(manager, slot)
                                         ? FailureCause::Kind::Removed
                                         : FailureCause::of(manager, slot, rv);
    // A removal gets its own text for each mode and skips the tables, since a code such as a wrong
    // PIN would mislead once the card is gone.
    if (cause == FailureCause::Kind::Removed)
    {
        emit messageError(removedText(rv));
        done(0);
        return;
    }
    // The same code needs different words at different steps. In an unlock, CKR_PIN_LOCKED from
    // the login means that the PUK is locked; from initPIN() after an accepted PUK it means that
    // the PIN stayed blocked.
    if (pukAccepted)
        emit messageError(failureText(unlockFailures, rv, cause));
    else
        emit messageError(modes[mode].pukFailures ? failureText(pukFailures, rv, cause)
                                                  : failureText(pinFailures, rv, cause));
    done(0);
}

// Closes the dialog on a change in its own slot, whatever the event is, since the limits and tries
// shown may no longer fit the token there.
void QChangeLoginDialog::slotsChanged(CK_ULONG slotID, int)
{
    if (slotID != slot)
        return;
    // Set before done(), so that code told of the dialog's end can already see that the slot
    // caused it.
    slotEvent = true;
    done(0);
}

QString QChangeLoginDialog::removedText(quint32 rv) const
{
    // A change cut after its write may have reached the card: no guess that costs a try.
    switch (mode)
    {
    case ChangeUserPIN:
        return tr("The token was removed from the reader during the PIN change (0x%1), so it is not known "
                  "whether the token took the new PIN.")
            .arg(resultCodeText(rv));
    case UnlockUserPIN:
        return tr("The token was removed from the reader during the unblock (0x%1). Put it back: if the "
                  "token still says the PIN is blocked, unblock it again.")
            .arg(resultCodeText(rv));
    // Serves the PUK change and the transport PIN change.
    default:
        return tr("The token was removed from the reader before the operation could complete (0x%1).")
            .arg(resultCodeText(rv));
    }
}
