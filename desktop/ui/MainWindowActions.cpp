// The token, object and digital-ID actions of the side menu. Their items, shortcuts
// and enabling rules are live; each action's work comes with its dialogs.
#include "MainWindow.h"
#include "QInstallFirefoxDialog.h"

#include "token/QShowTokenInfoDialog.h"
#include "token/QVersionInfoDialog.h"

void MainWindow::onMenu_Token_InitializeToken() {}

void MainWindow::onMenu_Token_WipeToken() {}

void MainWindow::onMenu_Token_RecycleToken() {}

void MainWindow::onMenu_Token_DumpTokenContents() {}

void MainWindow::onMenu_Token_ShowTokenInformation()
{
    QShowTokenInfoDialog dialog(&pkcsManager, &javaCardManager, selectedSlotID(), this);
    connect(&dialog, &QShowTokenInfoDialog::updateMainStatus, this, &MainWindow::updateMainStatusSlot);
    dialog.exec();
}

void MainWindow::onMenu_Token_QueryUnknownToken() {}

void MainWindow::onMenu_Token_ChangePINTimeoutAction() {}

void MainWindow::onMenu_Token_ManagePINPUK() {}

void MainWindow::onMenu_DigitalIDs_ShowDigitalIDDetails() {}

void MainWindow::onMenu_DigitalIDs_TransferDigitalIDtoToken() {}

void MainWindow::onMenu_DigitalIDs_DeleteDigitalID() {}

void MainWindow::onMenu_DigitalIDs_CheckExpiration() {}

void MainWindow::onMenu_Preferences_ConfigureFirefox()
{
    QInstallFirefoxDialog dialog(this);
    dialog.exec();
}

void MainWindow::onMenu_Preferences_ProxyConfiguration() {}

void MainWindow::onMenu_Help_VersionInfo()
{
    QVersionInfoDialog dialog(this);
    if (dialog.exec() == 1)
        updateMainStatus(tr("Information about morvane were dumped successfully."));
}

void MainWindow::onMenu_Object_ShowPrivateObjects() {}

void MainWindow::onMenu_Object_ImportDigitalID() {}

void MainWindow::onMenu_Object_ImportCertificateOrCertificateChain() {}

void MainWindow::onMenu_Object_DeleteObject() {}

void MainWindow::onMenu_Object_EditLabel() {}

void MainWindow::onMenu_Object_ShowCertificateDetails() {}

void MainWindow::onMenu_Object_SaveObject() {}

void MainWindow::onMenu_ACertificate_ImportAttributesCertificate() {}
