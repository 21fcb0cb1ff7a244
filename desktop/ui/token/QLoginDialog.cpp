/*
 * Asks for the user PIN of one token session and logs that session in; exec() gives 1 for a login
 * and 0 otherwise. The constructor builds the form and runs initialize(), which reads the slot,
 * the PIN length limits, the flags and the remaining tries, and may close the dialog before it was
 * ever shown. OK sends the PIN to the manager; a refusal ends in closing, in a PIN change, or in
 * another initialize() for the next try. Message boxes and slot events can finish the dialog in
 * the middle of a method, so code after a box checks the shared finished flag first.
 */
#include "QLoginDialog.h"

#include "Configuration.h"
#include "GuiUtilities.h"
#include "Log.h"
#include "OpenSslObjects.h"
#include "FormKit.h"
#include "QChangeLoginDialog.h"
#include "QMessageDialog.h"
#include "QPKCSManager.h"
#include "QZedkaBalloonTip.h"
#include "TokenInformation.h"
#include "UserPinObject.h"
#include "dunvale_vendor.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
const int logCategory = 10;
const char* const className = "QLoginDialog";
// All bits set stands for flags that could not be read. Every single-flag test on this value would
// come out true, so it has to be compared against before a flag is tested.
const CK_FLAGS unreadableFlags = 0xFFFFFFFF;

// Gives lower-case digits without a prefix, so 160 becomes "a0"; the message texts supply the "0x"
// themselves.
QString hexCode(quint32 rv)
{
    return QString::number(rv, 16);
}

void logDebug(const QString& text)
{
    // The level is tested here, but the caller has already built the text by then, so arguments
    // are evaluated even when nothing is logged.
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << text;
}
} // namespace

namespace Ui
{
struct QLoginDialog
{
    QFrame* frame;
    QVBoxLayout* frameLayout;
    QFrame* dialogMainFrame;
    QVBoxLayout* mainLayout;
    QLabel* titleLabel;
    QLabel* PINLabel;
    QHBoxLayout* PINLayout;
    QLineEdit* PINEdit;
    QLabel* PINStatus;
    QPushButton* okButton;
    QPushButton* cancelButton;
    QFrame* dialogAlarmFrame;
    QLabel* infoLabel;
    QLabel* warningLabel;

    void setupUi(QDialog* dialog)
    {
        if (dialog->objectName().isEmpty())
            dialog->setObjectName(QStringLiteral("QLoginDialog"));
        dialog->resize(800, 600);
        frame = new QFrame(dialog);
        frame->setObjectName(QStringLiteral("frame"));
        // Centres the 333 by 261 frame in the 800 by 600 dialog: (800 - 333) / 2 gives 233 and
        // (600 - 261) / 2 gives 169, both rounded down.
        frame->setGeometry(233, 169, 333, 261);
        frame->setFrameShape(QFrame::StyledPanel);
        frame->setFrameShadow(QFrame::Raised);
        frameLayout = new QVBoxLayout(frame);
        frameLayout->setObjectName(QStringLiteral("frameLayout"));
        frameLayout->setContentsMargins(30, 0, 0, 0);

        dialogMainFrame = FormKit::mainFrame(frame, 290, 6, mainLayout, "mainLayout");
        titleLabel = FormKit::titleLabel(dialogMainFrame, true, Qt::PlainText);
        mainLayout->addWidget(titleLabel);
        PINLabel = FormKit::fieldLabel(dialogMainFrame, "PINLabel");
        mainLayout->addWidget(PINLabel);
        PINLayout = new QHBoxLayout();
        PINLayout->setObjectName(QStringLiteral("PINLayout"));
        PINEdit = FormKit::lineEdit(dialogMainFrame, "PINEdit", QLineEdit::Password);
        PINLayout->addWidget(PINEdit);
        PINStatus = FormKit::statusLabel(dialogMainFrame, "PINStatus", 9);
        PINLayout->addWidget(PINStatus);
        mainLayout->addLayout(PINLayout);
        mainLayout->addLayout(
            FormKit::buttonRow(dialogMainFrame, "buttonsLayout", 30, true, okButton, &cancelButton));
        frameLayout->addWidget(dialogMainFrame);
        dialogAlarmFrame =
            FormKit::alarmFrame(frame, FormKit::AlarmLayout::IconColumn, 240, infoLabel, warningLabel);
        frameLayout->addWidget(dialogAlarmFrame);

        dialog->setWindowTitle(QCoreApplication::translate("QLoginDialog", "Dialog"));
        titleLabel->setText(QCoreApplication::translate("QLoginDialog", "Login to ''"));
        PINLabel->setText(QCoreApplication::translate("QLoginDialog", "Enter PIN"));
        okButton->setText(QCoreApplication::translate("QLoginDialog", "OK"));
        cancelButton->setText(QCoreApplication::translate("QLoginDialog", "Cancel"));
        warningLabel->setText(QCoreApplication::translate(
            "QLoginDialog",
            "This is the last trial, enter the correct PIN otherwise the token will be locked."));

        // QDialog::reject() ends in the virtual done(), so cancelling this way also clears the PIN
        // field and sets finished.
        QObject::connect(cancelButton, &QPushButton::clicked, dialog, &QDialog::reject);
        // Connects slots by the pattern on_<object name>_<signal>, so it has to run after the
        // child widgets exist and carry their names. Renaming a widget or a slot breaks the link
        // without a compile error.
        QMetaObject::connectSlotsByName(dialog);
    }
};
} // namespace Ui

QLoginDialog::QLoginDialog(QPKCSManager* manager, CK_SESSION_HANDLE session, QWidget* parent)
    : QBaseDialog(parent), manager(manager), session(session), form(new Ui::QLoginDialog)
{
    LogScope scope(logCategory, "QLoginDialog", className);
    form->setupUi(this);
    logDebug(QStringLiteral("Session = %1").arg(session));
    // Has to come before setLoginEnded(), because initialize() hides the alarm frame and would
    // take the reason for the new login off the screen.
    initialize();
    // A login of this session that ended under the program is asked for again saying why, on
    // whichever road meets it first.
    if (!closedEarly && manager->loginEnded(session))
        setLoginEnded();
    // From here on closeWith() no longer marks the dialog as closed early; a later close ends the
    // running exec() through done() instead.
    constructing = false;
}

QLoginDialog::~QLoginDialog()
{
    if (balloon != nullptr)
    {
        balloon->close();
        delete balloon;
    }
    // Frees just the struct of pointers. The widgets it points to are children of the dialog and
    // go with it.
    delete form;
}

int QLoginDialog::exec()
{
    // A done() called in the constructor cannot stop an exec() that has not started: the base
    // would show the dialog anyway. The early close is therefore remembered and answered here with
    // 0.
    if (closedEarly)
    {
        setResult(0);
        return 0;
    }
    return QBaseDialog::exec();
}

// Each way of closing should pass through here: finished is set before the base call, so code
// still waiting behind a message box sees it on return, and the typed PIN does not stay in the
// field.
void QLoginDialog::done(int result)
{
    finished = true;
    form->PINEdit->clear();
    QBaseDialog::done(result);
}

// Closes from initialize(), which runs both inside the constructor and later between tries. In the
// first case the close is also recorded for exec().
void QLoginDialog::closeWith(int result)
{
    if (constructing)
        closedEarly = true;
    done(result);
}

// A box raised while the dialog is not shown goes over the dialog's own parent.
QWidget* QLoginDialog::boxParent()
{
    return isVisible() || parentWidget() == nullptr ? static_cast<QWidget*>(this) : parentWidget();
}

// Unreadable flags count as not locked, so the dialog then still offers a login and leaves the
// verdict to the token.
bool QLoginDialog::isTokenLocked()
{
    const bool locked = tokenFlags != unreadableFlags && (tokenFlags & CKF_USER_PIN_LOCKED);
    logDebug(QStringLiteral("Token is locked ? = ") +
             (locked ? QStringLiteral("true") : QStringLiteral("false")));
    return locked;
}

bool QLoginDialog::isTokenWorking()
{
    const bool working = tokenFlags != unreadableFlags;
    logDebug(QStringLiteral("Token is working ? = ") +
             (working ? QStringLiteral("true") : QStringLiteral("false")));
    return working;
}

// Prepares the dialog for a try and is run again after a refused PIN or a PIN change, so it must
// stay repeatable: the balloon and the slot connection are made once, the rest is read anew. It
// may close the dialog, so callers that go on afterwards have to check finished or closedEarly.
void QLoginDialog::initialize()
{
    LogScope scope(logCategory, "initialize", className);
    form->PINEdit->clear();
    form->PINEdit->setFocus();
    form->infoLabel->setPixmap(QPixmap(themeFilePath(QStringLiteral("common/icon_information.png"))));
    form->PINStatus->setPixmap(icons.errorIcon);
    if (balloon == nullptr)
        balloon = new QZedkaBalloonTip(this);
    balloon->hide();
    configureValidationBalloon(balloon);
    logDebug(QStringLiteral("Session = %1").arg(session));

    CK_SESSION_INFO sessionInfo{};
    if (manager->getSessionInfo(session, &sessionInfo) != 0)
    {
        // No session, nothing to log in to.
        closeWith(0);
        return;
    }
    slot = sessionInfo.slotID;
    CK_TOKEN_INFO tokenInfo{};
    if (manager->getTokenInfo(slot, &tokenInfo) == 0)
    {
        maxPinLength = int(tokenInfo.ulMaxPinLen);
        minPinLength = int(tokenInfo.ulMinPinLen);
        tokenFlags = tokenInfo.flags;
    }
    else
    {
        // Without token information the login is still offered, with 4 to 15 bytes as the accepted
        // PIN length.
        maxPinLength = 15;
        minPinLength = 4;
        tokenFlags = unreadableFlags;
    }
    form->dialogAlarmFrame->hide();
    // Needs slot and tokenFlags as set above, since blockedText() reads both to decide which
    // advice to give.
    if (isTokenLocked())
    {
        // Any PIN typed here would be refused: say where the way forward is instead.
        QMessageDialog::showError(blockedText(0), boxParent(), nullptr);
        closeWith(0);
        return;
    }

    CK_OBJECT_HANDLE pinObject = 0;
    const quint32 searched = findUserPinObject(manager, session, &pinObject);
    // A search can succeed and still find nothing, so the handle is tested as well; the message
    // then shows code 0x0.
    if (searched != 0 || pinObject == 0)
    {
        QMessageDialog::showError(tr("Error querying the pin object (0x%1).").arg(hexCode(searched)),
                                  boxParent(), nullptr);
        if (logLevel() <= LOG_WARN)
            LogLine(LOG_WARN)
                << QStringLiteral("Have found no object of type CKAID_USER_PIN. Error = %1").arg(searched);
        closeWith(0);
        return;
    }

    QVariant tries;
    const quint32 read = manager->getAttributeValue(session, pinObject, CKA_TRIES_REMAINING, &tries);
    if (read != 0)
    {
        if (logLevel() <= LOG_WARN)
            LogLine(LOG_WARN)
                << QStringLiteral(
                       "Error retrieving the TriesRemaining on the PIN for the log entry. Error = %1")
                       .arg(read);
        // With the count unknown, on_okButton_clicked() does not count down and does not close the
        // dialog for lack of tries.
        triesKnown = false;
    }
    else
    {
        triesRemaining = tries.toInt();
        triesKnown = true;
        logDebug(QStringLiteral("Number of attempts = %1").arg(triesRemaining));
        // The warning needs the token's own sign of earlier wrong entries as well as a positive
        // count, so a low number of tries alone does not raise it.
        if (tokenFlags != unreadableFlags && (tokenFlags & CKF_USER_PIN_COUNT_LOW) && triesRemaining > 0)
        {
            form->warningLabel->setText(
                triesRemaining == 1
                    ? tr("The PIN has previously been entered incorrectly.\nWARNING: You have only 1 attempt "
                         "left!")
                    : tr("The PIN has previously been entered incorrectly.\nWARNING: You have only %1 "
                         "attempts "
                         "left!")
                          .arg(triesRemaining));
            form->dialogAlarmFrame->show();
        }
        // The label is a fixed-width PKCS#11 field, padded and not null-terminated, so its size
        // goes along with it.
        FormKit::setWrappedTitle(
            form->titleLabel,
            tr("Login to '%1'").arg(fromFixedUtf8(tokenInfo.label, int(sizeof tokenInfo.label))));
    }
    // Unreadable tries leave the title as it is, but the PIN rule and the slot
    // events still hold: the dialog must not stay open over a token that is gone.
    updateButtonsState();
    // initialize() runs once per try. Connecting each time would make one slot event call
    // slotsChanged() several times.
    if (!followingSlots)
    {
        connect(manager, &QPKCSManager::slotsChanged, this, &QLoginDialog::slotsChanged);
        followingSlots = true;
    }
}

QString QLoginDialog::loginEndedText()
{
    return tr("Your login to the token ended (for example, the PIN was changed in another program).");
}

QString QLoginDialog::loginEndedAdvice()
{
    return loginEndedText() + QLatin1Char(' ') +
           tr("Log in again and repeat the operation (0x%1).").arg(hexCode(CKR_USER_NOT_LOGGED_IN));
}

// The state is recorded even when the dialog is already finished; only the visible warning is
// skipped then. The next initialize() hides the warning again.
void QLoginDialog::setLoginEnded()
{
    loginEnded = true;
    if (finished)
        return;
    form->warningLabel->setText(loginEndedText() + QLatin1Char(' ') + tr("Enter the PIN again."));
    form->dialogAlarmFrame->show();
}

QString QLoginDialog::tokenRemovedText()
{
    return tr("The token was removed from the reader, and your login went with it.");
}

void QLoginDialog::setTokenRemoved()
{
    // Besides the warning, tokenCameBack changes how slotsChanged() treats events: they no longer
    // close the dialog while the session still has a slot.
    loginEnded = true;
    tokenCameBack = true;
    if (finished)
        return;
    form->warningLabel->setText(tokenRemovedText() + QLatin1Char(' ') + tr("Enter the PIN again."));
    form->dialogAlarmFrame->show();
}

void QLoginDialog::updateButtonsState()
{
    // The limits are counted in UTF-8 bytes, not characters: with a maximum of 15, eight letters
    // of two bytes each make 16 and keep OK disabled.
    const int length = form->PINEdit->text().toUtf8().size();
    form->okButton->setEnabled(length >= minPinLength && length <= maxPinLength);
}

// textEdited comes from the user's typing and not from clear(), which is why initialize() calls
// updateButtonsState() itself. An empty message means the length is within the limits.
void QLoginDialog::on_PINEdit_textEdited(QString PIN)
{
    updateButtonsState();
    const int length = PIN.toUtf8().size();
    QString message;
    if (length < minPinLength)
        message += tr("PIN length less than\nminimum (%1 bytes).\n").arg(minPinLength);
    if (length > maxPinLength)
        message += tr("PIN length more than\nmaximum (%1 bytes).\n").arg(maxPinLength);
    FormKit::showCheck(balloon, form->PINEdit, form->PINStatus, message, icons);
}

// Tries the login and sorts a refusal into three ways on: change an expired PIN, give up, or ask
// again. The local copy of the PIN outlives the cleared field because changeExpiredPin() needs it,
// so each way out has to wipe it.
void QLoginDialog::on_okButton_clicked()
{
    LogScope scope(logCategory, "on_okButton_clicked", className);
    logDebug(QStringLiteral("Session = %1").arg(session));
    QString typed = form->PINEdit->text();
    const quint32 rv = manager->login(session, CKU_USER, typed);
    form->PINEdit->clear();
    logDebug(QStringLiteral("PIN login - Show private objects (0x%1).").arg(hexCode(rv)));
    if (rv == CKR_OK)
    {
        wipeText(typed);
        done(1);
        return;
    }
    CK_TOKEN_INFO tokenInfo{};
    // Read again before the texts are chosen: the failed login may have changed the flags, and
    // blockedText() as well as the tests below use the new ones. If the reading fails, reread
    // keeps the all-ones value from passing as set flags.
    const bool reread = manager->getTokenInfo(slot, &tokenInfo) == 0;
    tokenFlags = reread ? tokenInfo.flags : unreadableFlags;

    QString text;
    bool transport = false;
    bool userExpired = false;
    if (rv == CKR_PIN_INCORRECT)
        text = tr("Login failed. PIN Incorrect (0x%1).");
    else if (rv == CKR_PIN_LOCKED)
        text = blockedText(quint32(rv));
    else if (rv == CKR_SAVED_STATE_INVALID)
        text = tr("Login failed. The saved state of the token is invalid (0x%1).");
    else if (rv == CKR_PIN_EXPIRED ||
             (reread && (tokenFlags & (CKF_USER_PIN_TO_BE_CHANGED | CKF_SO_PIN_TO_BE_CHANGED))))
    {
        // The user's own PIN reads as expired whether it aged or was never changed from the transport PIN.
        userExpired = rv == CKR_PIN_EXPIRED || (reread && (tokenFlags & CKF_USER_PIN_TO_BE_CHANGED));
        text = userExpired ? tr("Your PIN has expired and must be changed before you can log in (0x%1).")
                           : tr("The token has a transport PIN, which needs to be changed first (0x%1).");
        transport = true;
    }
    else if (rv == CKR_SESSION_HANDLE_INVALID)
        text = tr("Please remove the token and insert it again (0x%1).");
    else
        text = tr("Login failed (0x%1).");
    // The blocked text carries its code already, and a PIN's name of its own.
    const QString shown = rv == CKR_PIN_LOCKED ? text : text.arg(hexCode(rv));
    if (userExpired)
        QMessageDialog::showInformation(shown, this, nullptr);
    else
        QMessageDialog::showError(shown, this, nullptr);
    // The box runs its own event loop, in which a slot event may have closed the dialog. Going on
    // would close it twice or prepare it for another try.
    if (finished)
    {
        wipeText(typed);
        return;
    }
    if (transport)
    {
        // The user's PIN was right but must be replaced: the same login would only be
        // refused again. A transport SO PIN is not the user's to change here.
        if (userExpired)
            changeExpiredPin(typed);
        else
            done(0);
        wipeText(typed);
        return;
    }
    wipeText(typed);

    // Another try cannot mend a locked PIN or a token or session that is gone.
    const bool hopeless = rv == CKR_PIN_LOCKED || rv == CKR_SESSION_HANDLE_INVALID ||
                          rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT ||
                          (reread && (tokenFlags & CKF_USER_PIN_LOCKED));
    // Starting from 1, a refusal brings the count to 0 and closes the dialog; starting from 3, it
    // leaves 2 and initialize() then replaces the figure with the token's own. Closing here also
    // spares the user a second box, which initialize() would show for a locked token.
    if (triesKnown)
        --triesRemaining;
    if (hopeless || (triesKnown && triesRemaining <= 0))
    {
        done(0);
        return;
    }
    initialize();
}

// Builds the message for a locked PIN. Code 0 means that no login was tried, so the text leaves
// out the failure and its number. The slot must be known, and tokenFlags should be current,
// because a blocked PUK is taken from either the token information or the flags.
QString QLoginDialog::blockedText(quint32 code)
{
    TokenInformation information(manager, nullptr, slot, -1);
    information.Refresh(slot);
    const bool noPuk = information.hasNoPuk();
    const bool pukBlocked =
        information.soPinLocked || (tokenFlags != unreadableFlags && (tokenFlags & CKF_SO_PIN_LOCKED) != 0);
    // The PUK is advised only where Manage PIN/PUK can take it: it exists, is not blocked, and the
    // token lets a security officer log in.
    if (!noPuk && !pukBlocked && manager->opensReadWrite(slot))
        return code == 0 ? tr("The PIN of the token is locked. Unlock it with the PUK under Manage PIN/PUK.")
                         : tr("Login failed. The token is locked (0x%1). Unlock it with the PUK under Manage "
                              "PIN/PUK.")
                               .arg(hexCode(code));
    // Named as the card names it, so that the user knows which of its PINs is gone.
    QString name;
    CK_OBJECT_HANDLE pinObject = 0;
    QVariant label;
    // The name is a help, not a condition: if the object or its label cannot be read, the name
    // stays empty and the general wording is used.
    if (findUserPinObject(manager, session, &pinObject) == 0 && pinObject != 0 &&
        manager->getAttributeValue(session, pinObject, CKA_LABEL, &label) == 0)
        name = QString::fromUtf8(label.toByteArray()).trimmed();
    const QString blocked = name.isEmpty() ? tr("The PIN of the token is blocked")
                                           : tr("The PIN \"%1\" of the token is blocked").arg(name);
    QString why;
    if (noPuk)
        why =
            tr("This card has no PUK, so the PIN cannot be unblocked here; the card's issuer can reset it.");
    else if (pukBlocked)
        why = tr("Its PUK is blocked too, so the PIN cannot be unblocked here; the card's issuer can reset "
                 "them.");
    else
        why = tr("This token does not let its PUK be used here, so the PIN cannot be unblocked here; the "
                 "card's issuer can reset it.");
    if (code == 0)
        return blocked + QStringLiteral(". ") + why;
    // Joined with + instead of arg(), so a "%1" inside the card's PIN name is shown as it is and
    // not replaced by the code.
    return tr("Login failed.") + QLatin1Char(' ') + blocked + QStringLiteral(" (0x") + hexCode(code) +
           QStringLiteral("). ") + why;
}

// Lets the user replace the PIN just typed and then returns to the login. The caller wipes that
// PIN after this returns, which works because exec() blocks until the change dialog is closed.
void QLoginDialog::changeExpiredPin(const QString& typed)
{
    LogScope scope(logCategory, "changeExpiredPin", className);
    QChangeLoginDialog change(manager, slot, QChangeLoginDialog::ChangeTransportPIN, parentWidget());
    connect(&change, &QChangeLoginDialog::messageError, this,
            [this](const QString& text) { QMessageDialog::showError(text, boxParent(), nullptr); });
    change.presetCurrentPIN(typed);
    const bool changed = change.exec() == 1;
    // The slot connection stays active while the change dialog is open, so the token may have gone
    // and this dialog been closed meanwhile.
    if (finished)
        return;
    if (!changed)
    {
        done(0);
        return;
    }
    // A new PIN is a new login: asked for once, with the tries the token counts for it.
    initialize();
    if (finished)
        return;
    // Set after initialize(), which hides the alarm frame and may have put a warning about
    // remaining tries into the same label.
    form->warningLabel->setText(tr("The PIN was changed. Log in with the new PIN."));
    form->dialogAlarmFrame->show();
}

// Closes the dialog when the session no longer has a slot, given as 0, or when the event concerns
// the session's own slot. For a session on slot 2, an event for slot 3 changes nothing.
void QLoginDialog::slotsChanged(CK_ULONG slotID, int)
{
    const CK_SLOT_ID sessionSlot = manager->sessionSlotID(session);
    // Asked for on a token that came back: its session, opened after the card's events, still
    // stands when they arrive late, and the PIN is asked for that very token.
    if (tokenCameBack && sessionSlot != 0)
        return;
    if (sessionSlot == 0 || sessionSlot == slotID)
        done(0);
}

void QLoginDialog::on_cancelButton_clicked()
{
    done(0);
}
