// The objects page's import actions and its private-object switch, and the
// attribute-certificate page's import.
#include "Features.h"
#include "Log.h"
#include "MainWindow.h"
#include "certificates/QImportCertificateDialog.h"
#include "certificates/QImportDigitalIDDialog.h"

namespace
{
// Logs in to the token first, then either shows its private objects or opens an import dialog on
// the main session. Every action stops when doTokenLogin fails, before any dialog opens. The two
// certificate actions share one helper whose true result tells the caller to reload its own list,
// while the digital-ID action reloads whatever its dialog returned.
const int logCategory = 9;
const char* const className = "MainWindow";

// One dialog for both pages; the caller reads its own page's list again.
bool importCertificate(MainWindow& window, Features* worker, QPKCSManager& manager, CK_SESSION_HANDLE session)
{
    if (!window.doTokenLogin())
        return false;
    QImportCertificateDialog dialog(worker, &manager, session, &window);
    dialog.setJobRunner(window.jobRunner());
    // 1 is QDialog's Accepted. Any other result returns false, so no success text appears and the
    // caller leaves its list as it is.
    if (dialog.exec() != 1)
        return false;
    const QString text = MainWindow::tr("The Certificate is imported successfully.");
    window.updateMainStatus(text);
    if (logLevel() <= LOG_INFO)
        LogLine(LOG_INFO) << text;
    return true;
}
} // namespace

void MainWindow::onMenu_Object_ShowPrivateObjects()
{
    LogScope scope(logCategory, "onMenu_Object_ShowPrivateObjects", className);
    if (!doTokenLogin())
    {
        // updateMenu reads this flag: while it is false, Show Private Objects can stay enabled for
        // another try, and true greys it out. The list on screen is not reloaded on this path.
        privateObjectsShown = false;
        return;
    }
    privateObjectsShown = true;
    showObjects();
}

void MainWindow::onMenu_Object_ImportDigitalID()
{
    LogScope scope(logCategory, "onMenu_Object_ImportDigitalID", className);
    if (!doTokenLogin())
        return;
    QImportDigitalIDDialog dialog(worker, &pkcsManager, mainSession, this);
    dialog.setJobRunner(jobRunner());
    if (dialog.exec() == 1)
        updateMainStatus(tr("The Digital ID is imported successfully."));
    // A refused import may still have left its certificate behind.
    showObjects();
}

void MainWindow::onMenu_Object_ImportCertificateOrCertificateChain()
{
    LogScope scope(logCategory, "onMenu_Object_ImportCertificateOrCertificateChain", className);
    if (importCertificate(*this, worker, pkcsManager, mainSession))
        showObjects();
}

void MainWindow::onMenu_ACertificate_ImportAttributesCertificate()
{
    LogScope scope(logCategory, "onMenu_ACertificate_ImportAttributesCertificate", className);
    if (importCertificate(*this, worker, pkcsManager, mainSession))
        showAttributeCertificatesObjects();
}
