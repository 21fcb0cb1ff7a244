/*
 * Shows and changes the time-out stored in the token's user PIN object. The constructor reads the
 * session, the token label and the current value; a failed read shows a box and marks the dialog
 * closed, so that exec returns 0 without opening. Edits and the check box control the OK button,
 * and OK logs in if needed, writes the value, closes and logs out. The manager and session come
 * from the caller, and the object handle found at the start is the one written later.
 */
#include "QAuthTimeOut.h"

#include "Configuration.h"
#include "FormKit.h"
#include "GuiUtilities.h"
#include "Log.h"
#include "QMessageDialog.h"
#include "QPKCSManager.h"
#include "QZedkaBalloonTip.h"
#include "dunvale_vendor.h"
#include "token/QLoginDialog.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
const int logCategory = 15;
const char* const className = "QAuthTimeOut";
// Both limits are inclusive, in seconds, and are applied to reading, typing and saving alike.
const int minimumTimeout = 20;
const int maximumTimeout = 1800;
// How "no time-out" reads once the token's value is cut to 32 bits; setTimeOutValue writes it as
// -1.
const quint32 noTimeout = 0xFFFFFFFFu;

// Digits only: 224 gives "e0", and the messages add the 0x themselves.
QString hexCode(quint32 rv)
{
    return QString::number(rv, 16);
}

void logAt(int level, const QString& text)
{
    if (logLevel() <= level)
        LogLine(level) << text;
}

// The field as a decimal number; anything else counts as 0.
int fieldNumber(const QString& text)
{
    // Text such as "12a" or an empty field gives 0, which lies under the minimum and so fails the
    // range tests without a case of its own.
    bool number = false;
    const int value = text.toInt(&number, 10);
    return number ? value : 0;
}
} // namespace

namespace Ui
{
struct QAuthTimeOut
{
    QFrame* dialogMainFrame;
    QLabel* titleLabel;
    QLabel* PINLabel;
    QLineEdit* timeoutEdit;
    QLabel* timeoutStatus;
    QCheckBox* checkBox;
    QPushButton* okButton;
    QPushButton* cancelButton;
    QFrame* dialogAlarmFrame;
    QLabel* infoLabel;
    QLabel* warningLabel;

    // The object names matter here: connectSlotsByName at the end ties the on_..._... slots to
    // them.
    void setupUi(QDialog* dialog)
    {
        dialog->setObjectName(QStringLiteral("QAuthTimeOut"));
        QVBoxLayout* column = FormKit::centredColumn(dialog);

        QVBoxLayout* main = nullptr;
        dialogMainFrame = FormKit::mainFrame(dialog, 290, 6, main, nullptr);
        dialogMainFrame->setFrameShadow(QFrame::Plain);
        titleLabel = FormKit::titleLabel(dialogMainFrame, true, Qt::PlainText);
        main->addWidget(titleLabel);
        PINLabel = FormKit::fieldLabel(dialogMainFrame, "PINLabel", Qt::Alignment(), 0);
        main->addWidget(PINLabel);
        auto* row = new QHBoxLayout();
        timeoutEdit = FormKit::lineEdit(dialogMainFrame, "timeoutEdit");
        // Four digits are enough for 1800; a larger entry such as 9999 is still possible and is
        // caught by the range test.
        timeoutEdit->setMaxLength(4);
        timeoutEdit->setInputMethodHints(Qt::ImhDigitsOnly);
        row->addWidget(timeoutEdit);
        timeoutStatus = FormKit::statusLabel(dialogMainFrame, "timeoutStatus", 0, false);
        row->addWidget(timeoutStatus);
        main->addLayout(row);
        checkBox = new QCheckBox(dialogMainFrame);
        checkBox->setObjectName(QStringLiteral("checkBox"));
        main->addWidget(checkBox);
        main->addLayout(FormKit::buttonRow(dialogMainFrame, nullptr, 30, true, okButton, &cancelButton));
        column->addWidget(dialogMainFrame);

        dialogAlarmFrame =
            FormKit::alarmFrame(dialog, FormKit::AlarmLayout::IconBeside, 240, infoLabel, warningLabel);
        dialogAlarmFrame->setMinimumHeight(40);
        dialogAlarmFrame->setFixedHeight(40);
        column->addWidget(dialogAlarmFrame);

        const char* context = "QAuthTimeOut";
        dialog->setWindowTitle(QCoreApplication::translate(context, "Dialog"));
        titleLabel->setText(QCoreApplication::translate(context, "Changing PIN timeout value for \n'%1':"));
        PINLabel->setText(QCoreApplication::translate(context, "Set new Timeout value (sec.):"));
        // Set before the slots are connected; getTimeOutValue replaces it once the token has been
        // read.
        timeoutEdit->setText(QStringLiteral("0"));
        checkBox->setText(QCoreApplication::translate(context, "PIN timeout disabled"));
        okButton->setText(QCoreApplication::translate(context, "OK"));
        cancelButton->setText(QCoreApplication::translate(context, "Cancel"));
        warningLabel->setText(QCoreApplication::translate(
            context, "The minimum value for the timeout is 20, and the maximum 1800."));

        QMetaObject::connectSlotsByName(dialog);
    }
};
} // namespace Ui

// `constructing` stays true until initialize returns, so that closeWith can tell a failure during
// construction from a later close.
QAuthTimeOut::QAuthTimeOut(QPKCSManager* manager, CK_SESSION_HANDLE session, QWidget* parent)
    : QBaseDialog(parent), manager(manager), session(session), form(new Ui::QAuthTimeOut)
{
    LogScope scope(logCategory, "QAuthTimeOut", className);
    form->setupUi(this);
    logAt(LOG_DEBUG, QStringLiteral("Session = %1").arg(session));
    initialize();
    constructing = false;
}

QAuthTimeOut::~QAuthTimeOut()
{
    // Deleted here, while the dialog still exists; as a child it then leaves the dialog's list and
    // is not deleted twice.
    if (balloonTip != nullptr)
    {
        balloonTip->close();
        delete balloonTip;
    }
    delete form;
}

// A done() during construction has no event loop to end, and the base exec would open the dialog
// all the same. The flag carries that early close over to here.
int QAuthTimeOut::exec()
{
    if (closedEarly)
    {
        setResult(0);
        return 0;
    }
    return QBaseDialog::exec();
}

void QAuthTimeOut::closeWith(int result)
{
    if (constructing)
        closedEarly = true;
    done(result);
}

// A box raised while the dialog is not shown goes over the dialog's own parent.
QWidget* QAuthTimeOut::boxParent()
{
    // Without a parent the dialog itself has to serve, shown or not.
    return isVisible() || parentWidget() == nullptr ? static_cast<QWidget*>(this) : parentWidget();
}

// Every failed read at the start is the user's to see: the form would otherwise
// open over no object, or close right after the PIN was typed with no word.
void QAuthTimeOut::queryFailed(quint32 rv, const QString& what)
{
    // The user sees the code in hexadecimal, the log has it in decimal.
    QMessageDialog::showError(tr("Error querying the pin object (0x%1).").arg(hexCode(rv)), boxParent(),
                              nullptr);
    logAt(LOG_WARN, what.arg(rv));
    closeWith(0);
}

// The balloon and icon are set up before the token is read, since the slots triggered by filling
// the form use the balloon.
void QAuthTimeOut::initialize()
{
    LogScope scope(logCategory, "initialize", className);
    balloonTip = new QZedkaBalloonTip(this);
    balloonTip->hide();
    configureValidationBalloon(balloonTip, 12, 13);
    form->infoLabel->setPixmap(QPixmap(themeFilePath(QStringLiteral("common/icon_information.png"))));

    CK_SESSION_INFO sessionInfo{};
    // Without the session information there is no slot to ask for the token, so the dialog gives
    // up.
    const quint32 rv = manager->getSessionInfo(session, &sessionInfo);
    if (rv != 0)
    {
        queryFailed(rv, QStringLiteral("Cannot read the session information. Error = %1"));
        return;
    }
    CK_TOKEN_INFO tokenInfo{};
    // The label is fixed-width and carries no terminating zero, so its size is passed along. A
    // failed read only leaves the name in the title empty and does not stop the dialog.
    const QString label = manager->getTokenInfo(sessionInfo.slotID, &tokenInfo) == 0
                              ? fromFixedUtf8(tokenInfo.label, int(sizeof tokenInfo.label))
                              : QString();
    FormKit::setWrappedTitle(form->titleLabel, tr("Changing PIN timeout value for \n'%1':").arg(label));
    getTimeOutValue();
    // getTimeOutValue returns nothing; the flag is how its failure is seen here.
    if (closedEarly)
        return;
    updateButtonsState();
    // Connected last, so a dialog that failed to start does not react to slot changes.
    connect(manager, &QPKCSManager::slotsChanged, this, &QAuthTimeOut::slotsChanged);
}

// Finds the PIN object by class and role, keeps its handle for setTimeOutValue and puts the stored
// value in the form.
void QAuthTimeOut::getTimeOutValue()
{
    LogScope scope(logCategory, "getTimeOutValue", className);
    CK_OBJECT_CLASS credentialClass = CKO_AUTHENTICATION_OBJECT;
    CK_ULONG role = CKAID_USER_PIN;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &credentialClass, sizeof credentialClass},
                             {CKA_CRED_ROLE, &role, sizeof role}};
    QVector<CK_OBJECT_HANDLE> found;
    const quint32 searched = manager->findObjects(session, search, 2, &found);
    // An empty result is a failure too, since there would be no object to read or write.
    if (searched != 0 || found.isEmpty())
    {
        queryFailed(searched, QStringLiteral("Have found no object of type CKAID_USER_PIN. Error = %1"));
        return;
    }
    pinObject = found.first();

    QVariant value;
    const quint32 read = manager->getAttributeValue(session, pinObject, CKA_AUTH_TIMEOUT, &value);
    if (read != 0)
    {
        queryFailed(read, QStringLiteral("Error retrieving the PIN timeout. Error = %1"));
        return;
    }
    // On a platform with 64-bit CK_ULONG, all bits set becomes 0xFFFFFFFF here and matches
    // noTimeout.
    const quint32 seconds = quint32(value.toULongLong());
    logAt(LOG_DEBUG, QStringLiteral("Timeout value = %1").arg(seconds));
    if (seconds >= quint32(minimumTimeout) && seconds <= quint32(maximumTimeout))
    {
        form->timeoutEdit->setText(QString::number(seconds));
        form->timeoutStatus->setPixmap(icons.okIcon);
    }
    else if (seconds == noTimeout)
    {
        // Triggers on_checkBox_stateChanged, which empties and disables the field.
        form->checkBox->setChecked(true);
    }
    else
    {
        // A stored value outside the limits, such as 10, is not shown: the user has to enter a
        // valid one.
        form->timeoutEdit->clear();
        form->timeoutStatus->setPixmap(icons.errorIcon);
    }
}

// Judges the field alone and does not look at the check box.
void QAuthTimeOut::updateButtonsState()
{
    const int number = fieldNumber(form->timeoutEdit->text());
    form->okButton->setEnabled(number >= minimumTimeout && number <= maximumTimeout);
}

// Runs for the user's typing only; setText and clear do not emit textEdited. 5 gives the minimum
// message, 2000 the maximum one, and 60 leaves the message empty.
void QAuthTimeOut::on_timeoutEdit_textEdited(QString text)
{
    updateButtonsState();
    const int number = fieldNumber(text);
    QString message;
    if (number < minimumTimeout)
        message = tr("Timeout value less than minimum \n(%1 seconds).\n").arg(minimumTimeout);
    else if (number > maximumTimeout)
        message = tr("Timeout value more than maximum \n(%1 seconds).\n").arg(maximumTimeout);
    // An empty field counts as 0, under the minimum. The balloon plays the message with
    // its line feeds as they stand.
    FormKit::showCheck(balloonTip, form->timeoutEdit, form->timeoutStatus, message, icons,
                       FormKit::Message::AsIs);
}

// The field is emptied both ways, so after unticking OK stays off until a valid number is typed.
void QAuthTimeOut::on_checkBox_stateChanged(int state)
{
    form->timeoutEdit->clear();
    if (state == Qt::Checked)
    {
        form->timeoutEdit->setEnabled(false);
        form->timeoutStatus->hide();
        balloonTip->hide();
        form->okButton->setEnabled(true);
    }
    else
    {
        form->timeoutEdit->setEnabled(true);
        form->timeoutStatus->setPixmap(icons.errorIcon);
        form->timeoutStatus->show();
        form->okButton->setEnabled(false);
    }
}

void QAuthTimeOut::on_okButton_clicked()
{
    LogScope scope(logCategory, "on_okButton_clicked", className);
    // Writing needs the user's login. If it is refused or cancelled the dialog closes as rejected,
    // before anything is written.
    if (manager->loggedIn(session, CKU_USER) != 0)
    {
        QLoginDialog login(manager, session, this);
        if (login.exec() != 1)
        {
            reject();
            return;
        }
    }
    // The range is tested again before the write, and a value outside it closes the dialog as
    // rejected.
    const int number = fieldNumber(form->timeoutEdit->text());
    bool written = false;
    if (form->checkBox->isChecked())
        written = setTimeOutValue(-1);
    else
        written = number >= minimumTimeout && number <= maximumTimeout && setTimeOutValue(number);
    if (written)
        accept();
    else
        reject();
    // Logs out whether or not the write worked, so the login does not outlast the change.
    manager->logout(session);
}

// Returns true only once the token has taken the value. A failed write shows its own message here,
// so the caller just closes.
bool QAuthTimeOut::setTimeOutValue(int value)
{
    LogScope scope(logCategory, "setTimeOutValue", className);
    // Widened with its sign: -1 (no time-out) is all bits set.
    CK_ULONG seconds = CK_ULONG(long(value));
    // Points at `seconds`, which must live until the last write; the second attempt sends the same
    // attribute.
    CK_ATTRIBUTE attribute = {CKA_AUTH_TIMEOUT, &seconds, sizeof seconds};
    quint32 rv = manager->setAttributeValue(session, pinObject, &attribute, 1);
    if (rv == CKR_USER_NOT_LOGGED_IN)
    {
        // The token ended the login (another program changed the PIN): the PIN is asked for
        // again, then the value written; a cancelled login writes nothing and says nothing.
        manager->logout(session);
        QLoginDialog login(manager, session, this);
        login.setLoginEnded();
        if (login.exec() != 1)
            return false;
        // Tried once more only. A login that has ended again is reported below instead of asking
        // for the PIN in a loop.
        rv = manager->setAttributeValue(session, pinObject, &attribute, 1);
    }
    if (rv == 0)
        return true;
    // Tested apart from the other errors because its advice is about logging in, not about the
    // token's contents.
    if (rv == CKR_USER_NOT_LOGGED_IN)
        QMessageDialog::showError(QLoginDialog::loginEndedAdvice(), this, nullptr);
    else if (rv == CKR_DEVICE_MEMORY)
        QMessageDialog::showError(
            tr("Cannot write object contents (0x%1). Token out of memory (0x%1).").arg(hexCode(rv)), this,
            nullptr);
    else
        QMessageDialog::showError(
            tr("Cannot write object contents (0x%1). Please contact your RA.").arg(hexCode(rv)), this,
            nullptr);
    return false;
}

// Closes the dialog when the change concerns the session's own slot, or when the manager gives 0
// for the session. Changes in other slots are ignored, so another reader does not disturb the
// entry.
void QAuthTimeOut::slotsChanged(CK_ULONG slotID, int)
{
    const CK_SLOT_ID sessionSlot = manager->sessionSlotID(session);
    if (sessionSlot == 0 || sessionSlot == slotID)
        done(0);
}

void QAuthTimeOut::on_cancelButton_clicked()
{
    reject();
}
