// The token actions that rewrite a token: initialise, wipe and recycle. The wizard
// drives the worker itself; the window only points the worker at the selected token.
#include "MainWindow.h"

#include "Features.h"
#include "Log.h"
#include "QMessageDialog.h"
#include "token/QInitTokenDialog.h"

namespace
{
const int logCategory = 9;
const char* const className = "MainWindow";

void logDebug(const char* text)
{
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << text;
}

// The wizard over the window for the selected token; on success the status line and a
// refill, otherwise only the log line.
void runTokenWizard(MainWindow* window, Features* worker, int type, const QString& doneText,
                    const char* notDoneLine)
{
    if (window->currentTokenItemObject() == nullptr)
        return;
    worker->setSlotID(window->selectedSlotID());
    worker->setType(type);
    QInitTokenDialog dialog(type, worker, false, window);
    if (dialog.exec() == 1)
    {
        window->updateMainStatus(doneText);
        window->showTokens();
    }
    else
        logDebug(notDoneLine);
}
} // namespace

// Also the worker's answer to a recycled card, when the token line may be gone.
void MainWindow::onMenu_Token_InitializeToken()
{
    LogScope scope(logCategory, "onMenu_Token_InitializeToken", className);
    runTokenWizard(this, worker, QInitTokenDialog::Initialize, tr("Token is initialized successfully."),
                   "Token isn't initialized.");
}

void MainWindow::onMenu_Token_WipeToken()
{
    LogScope scope(logCategory, "onMenu_Token_WipeToken", className);
    runTokenWizard(this, worker, QInitTokenDialog::Wipe, tr("Token is wiped successfully."),
                   "Error. Token isn't wiped.");
}

void MainWindow::onMenu_Token_RecycleToken()
{
    LogScope scope(logCategory, "onMenu_Token_RecycleToken", className);
    if (currentTokenItem == nullptr)
        return;
    if (QMessageDialog::showQuestion(
            tr("Terminating the Current Applet will remove any access to the Digital ID currently stored on "
               "this token.\n\nAre you sure you want to terminate the current Applet ?"),
            this, &pkcsManager) != 1)
        return;
    // The question ran the event loop: the line may have gone meanwhile.
    if (currentTokenItem == nullptr)
        return;
    const CK_SLOT_ID slotID = selectedSlotID();
    worker->setSession(mainSession);
    worker->setSlotID(slotID);
    startWorkerJob(worker, "recycleToken", tr("Token is being recycled."));
}
