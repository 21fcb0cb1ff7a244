// The settings actions: the proxy and the token's PIN time-out.
#include "MainWindow.h"

#include "ConfigureProxyDialog.h"
#include "Log.h"
#include "QAuthTimeOut.h"
#include "QMessageDialog.h"

namespace
{
const int logCategory = 9;
const char* const className = "MainWindow";

void logDebug(const char* text)
{
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << text;
}
} // namespace

void MainWindow::onMenu_Preferences_ProxyConfiguration()
{
    LogScope scope(logCategory, "onMenu_Preferences_ProxyConfiguration", className);
    ConfigureProxyDialog dialog(this);
    if (dialog.exec() == 1)
        updateMainStatus(tr("The configuration was saved successfully"));
}

void MainWindow::onMenu_Token_ChangePINTimeoutAction()
{
    LogScope scope(logCategory, "onMenu_Token_ChangePINTimeoutAction", className);
    logDebug("Clicked Change Pin Time Out");
    // The time-out is written to the token: a token that takes no write is told so before any PIN is asked.
    CK_TOKEN_INFO tokenInfo{};
    if (pkcsManager.getTokenInfo(selectedSlotID(), &tokenInfo) == 0 &&
        (tokenInfo.flags & CKF_WRITE_PROTECTED))
    {
        QMessageDialog::showError(tr("This token is write-protected: its PIN timeout cannot be changed."),
                                  this, nullptr);
        return;
    }
    if (!doTokenLogin())
        return;
    auto* dialog = new QAuthTimeOut(&pkcsManager, mainSession, this);
    if (dialog->exec() == 1)
    {
        logDebug("QAuthTimeOut Dialog Accepted.");
        updateMainStatus(tr("The timeout value has been changed successfully."));
    }
    else
        logDebug("QAuthTimeOut Dialog Rejected.");
    delete dialog;
}
