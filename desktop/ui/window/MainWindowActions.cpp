// The token, object and digital-ID actions of the side menu. Their items, shortcuts
// and enabling rules are live; each action's work comes with its dialogs.
#include "MainWindow.h"
#include "QInstallFirefoxDialog.h"

#include "token/QShowTokenInfoDialog.h"
#include "token/QVersionInfoDialog.h"

#include "Features.h"
#include "FileDialogs.h"
#include "GuiUtilities.h"
#include "Log.h"
#include "QMessageDialog.h"
#include "token/QLoginDialog.h"

#include <QStandardPaths>

namespace
{
const int logCategory = 9;
const char* const className = "MainWindow";
} // namespace

// Returns true once the session holds a user login, and asks for the PIN only when it holds none.
// Callers can therefore put it in front of any work that needs the login, since a session already
// logged in passes straight through without a dialog.
bool MainWindow::doTokenLogin(CK_SESSION_HANDLE session)
{
    LogScope scope(logCategory, "doTokenLogin", className);
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << QStringLiteral("Session = %1").arg(session);
    // loggedIn answers 0 when the login is there, so any other value leads to the dialog. If
    // session 5 is the main session and heldMainLogin is 5 but the answer is not 0, a login given
    // here has since gone, and the dialog is told so.
    if (pkcsManager.loggedIn(session, CKU_USER) != 0)
    {
        if (!getObjectPIN(session))
            return false;
        QLoginDialog dialog(&pkcsManager, session, this);
        // The main session's login given here and gone since (the PIN time-out passed, say)
        // ended under the program as much as one another program ended.
        if (endedLogins.contains(session) || (session == mainSession && heldMainLogin == session))
            dialog.setLoginEnded();
        if (dialog.exec() != 1)
        {
            // A locked or failed token sends the user back to a freshly read token list. A plain
            // cancel leaves the current page as it is.
            if (dialog.isTokenLocked() || !dialog.isTokenWorking())
            {
                on_tokensRadioButton_clicked();
                showTokens();
            }
            return false;
        }
    }
    // The mark goes only after a login is known to hold. A cancelled dialog returns earlier and
    // keeps it, so the next dialog still says that the login ended.
    endedLogins.remove(session);
    if (session == mainSession)
        heldMainLogin = session;
    if (logLevel() <= LOG_INFO)
        LogLine(LOG_INFO) << "Login was SUCCESSFUL.";
    return true;
}

bool MainWindow::doTokenLogin()
{
    return doTokenLogin(mainSession);
}

void MainWindow::loginEnded(CK_SESSION_HANDLE session)
{
    if (logLevel() <= LOG_INFO)
        LogLine(LOG_INFO) << QStringLiteral("The login of session %1 ended under the program.").arg(session);
    // Being a set, it holds a session once however often the loss is reported; doTokenLogin takes
    // it out again.
    endedLogins.insert(session);
    // The token has dropped it already; a logout leaves no doubt about the session's state.
    pkcsManager.logout(session);
    // Private objects need the user login, so the flag must not outlive it. Losing the login of
    // another session leaves the flag alone.
    if (session == mainSession)
        privateObjectsShown = false;
}

#include "GuiUtilities.h"
#include "Log.h"
#include "QMessageDialog.h"
#include "QueryUnknown.h"
#include "ResultCodes.h"

void MainWindow::onMenu_Token_DumpTokenContents()
{
    LogScope scope(logCategory, "onMenu_Token_DumpTokenContents", className);
    if (QMessageDialog::showQuestion(
            tr("Dumping a token's contents may potentially disclose sensitive information, such as private "
               "data objects. No private keys however will be disclosed.\n\nAre you sure you want to "
               "continue with the dump?"),
            this, &pkcsManager) != 1)
        return;
    const QString fileName = appendFileExtension(
        FileDialogs::getSaveFileName(this, tr("Dump Token Contents"),
                                     QStandardPaths::writableLocation(QStandardPaths::DesktopLocation),
                                     tr("Token Contents File (*.tkn)")),
        QStringLiteral(".tkn"));
    // Without a file name the action stops here, before the user is troubled for a PIN.
    if (fileName.isEmpty())
        return;
    if (!doTokenLogin())
        return;
    // The job's only argument is the file name, so the worker must be given its session before the
    // job is started.
    worker->setSession(mainSession);
    startWorkerJob(worker, "dumpTokenObjects", tr("Token contents is being dumped."),
                   Q_ARG(QString, fileName));
}

void MainWindow::onMenu_Token_ShowTokenInformation()
{
    QShowTokenInfoDialog dialog(&pkcsManager, &javaCardManager, selectedSlotID(), this);
    connect(&dialog, &QShowTokenInfoDialog::updateMainStatus, this, &MainWindow::updateMainStatusSlot);
    dialog.exec();
}

void MainWindow::onMenu_Token_QueryUnknownToken()
{
    const CK_SLOT_ID slotID = selectedSlotID();
    CK_SLOT_INFO slotInfo;
    QByteArray readerName;
    if (pkcsManager.getSlotInfo(slotID, &slotInfo) == 0)
        readerName = fromFixedUtf8(slotInfo.slotDescription, sizeof slotInfo.slotDescription).toLocal8Bit();
    // The library takes the length in as the buffer's room.
    unsigned char key[16] = {};
    quint32 length = sizeof key;
    const quint32 r = javaCardManager.getCardKey(readerName.constData(), key, &length);
    if (r != 0)
    {
        if (logLevel() <= LOG_DEBUG)
            LogLine(LOG_DEBUG) << qPrintable(
                QStringLiteral("Function: getCardKey. Error = (0x%1)").arg(resultCodeText(r)));
        QMessageDialog::showError(
            tr("The token is not recognised as a Java Card (0x%1).").arg(resultCodeText(r)), this,
            &pkcsManager);
        return;
    }
    // The length comes back from the call, so it is capped at the buffer's size: a reported 20
    // still reads only 16 bytes. Bytes 4A 0F become "4a0f", and a full key gives 32 digits.
    const QString cardKey =
        bytesToHexColonString(key, int(qMin<quint32>(length, sizeof key))).remove(QLatin1Char(':')).toLower();
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "Card Key (CPLC) = " << cardKey;
    QueryUnknown* dialog = new QueryUnknown(&pkcsManager, cardKey, slotID, this);
    connect(dialog, &QueryUnknown::updateMainStatus, this, &MainWindow::updateMainStatusSlot);
    if (dialog->exec() == QDialog::Accepted)
    {
        if (logLevel() <= LOG_DEBUG)
            LogLine(LOG_DEBUG) << "QueryUnknown Dialog Accepted.";
        showTokens();
    }
    else if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "QueryUnknown Dialog Rejected.";
    // The window is the dialog's parent, so without this delete each query would leave a dialog
    // alive until the window itself goes.
    delete dialog;
}

void MainWindow::onMenu_Preferences_ConfigureFirefox()
{
    QInstallFirefoxDialog dialog(this);
    dialog.exec();
}

void MainWindow::onMenu_Help_VersionInfo()
{
    QVersionInfoDialog dialog(this);
    if (dialog.exec() == 1)
        updateMainStatus(tr("Information about morvane were dumped successfully."));
}
