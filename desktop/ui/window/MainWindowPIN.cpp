// Manage PIN/PUK: the chooser, then the change dialog in the chosen operation's mode.
#include "MainWindow.h"

#include "FailureCause.h"
#include "Log.h"
#include "token/QChangeLoginDialog.h"
#include "token/QManageLoginDialog.h"

#include <QCoreApplication>

namespace
{
const int logCategory = 9;
const char* const className = "MainWindow";

struct PinAction
{
    int choice;
    int mode;
    // The main session is logged out first, so that no login outlives the old PIN.
    bool logoutFirst;
    bool needsPinObject;
    const char* status;
    // The tree is read again even when the change did not happen.
    bool refillAlways;
};

const PinAction pinActions[] = {
    {QManageLoginDialog::UnlockPIN, QChangeLoginDialog::UnlockUserPIN, false, false,
     QT_TRANSLATE_NOOP("MainWindow", "The PIN is unlocked successfully."), true},
    {QManageLoginDialog::ChangePIN, QChangeLoginDialog::ChangeUserPIN, true, false,
     QT_TRANSLATE_NOOP("MainWindow", "The PIN is changed successfully."), true},
    {QManageLoginDialog::ChangePUK, QChangeLoginDialog::ChangePUK, true, true,
     QT_TRANSLATE_NOOP("MainWindow", "The PUK is changed successfully."), true},
    {QManageLoginDialog::ChangeTransportPIN, QChangeLoginDialog::ChangeTransportPIN, true, false,
     QT_TRANSLATE_NOOP("MainWindow", "Your PIN was successfully changed!"), false},
};

QString tokenRemovedText()
{
    return QCoreApplication::translate("MainWindow", "The token was removed from the reader, so the PIN "
                                                     "operation stopped. Put it back and start it again.");
}

void logDebug(const QString& line)
{
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << line;
}
} // namespace

void MainWindow::onMenu_Token_ManagePINPUK()
{
    LogScope scope(logCategory, "onMenu_Token_ManagePINPUK", className);
    int choice = 0;
    {
        QManageLoginDialog chooser(&pkcsManager, &javaCardManager, selectedSlotID(), this);
        choice = chooser.exec();
        // Closed under the user by the card leaving: said, not left to a silent close.
        if (chooser.closedBySlotEvent() && FailureCause::tokenGone(&pkcsManager, selectedSlotID()))
            replyError(tokenRemovedText());
    }
    const PinAction* action = nullptr;
    for (const PinAction& row : pinActions)
        if (row.choice == choice)
            action = &row;
    if (action == nullptr)
        return;

    const CK_SLOT_ID slotID = selectedSlotID();
    if (action->needsPinObject && !getObjectPIN(mainSession))
        return;
    QChangeLoginDialog dialog(&pkcsManager, slotID, action->mode, this);
    connect(&dialog, &QChangeLoginDialog::messageError, this, &MainWindow::replyError);
    if (action->logoutFirst && pkcsManager.logout(mainSession) == CKR_USER_NOT_LOGGED_IN)
        logDebug(QStringLiteral("The user is not logged."));
    // A login this window ends itself is no login that ended under it.
    if (action->logoutFirst)
        heldMainLogin = 0;
    const bool unlock = action->choice == QManageLoginDialog::UnlockPIN;
    if (unlock)
        logDebug(QStringLiteral("Session = %1").arg(mainSession));
    // The card left as the dialog opened: its box said so already.
    if (dialog.tokenRemoved())
    {
        showTokens();
        return;
    }
    const bool accepted = dialog.exec() == 1;
    if (dialog.closedBySlotEvent() && FailureCause::tokenGone(&pkcsManager, slotID))
        replyError(tokenRemovedText());
    if (unlock)
        logDebug((accepted ? QStringLiteral("Session success 'Unlock PIN' = %1")
                           : QStringLiteral("Session not success 'Unlock PIN' = %1"))
                     .arg(mainSession));
    if (accepted)
        updateMainStatus(tr(action->status));
    if (accepted || action->refillAlways)
        showTokens();
}
