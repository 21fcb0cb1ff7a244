// The token, object and digital-ID actions of the side menu. Their items, shortcuts
// and enabling rules are live; each action's work comes with its dialogs.
#include "MainWindow.h"

void MainWindow::onMenu_Token_InitializeToken() {}

void MainWindow::onMenu_Token_WipeToken() {}

void MainWindow::onMenu_Token_RecycleToken() {}

void MainWindow::onMenu_Token_DumpTokenContents() {}

void MainWindow::onMenu_Token_ShowTokenInformation() {}

void MainWindow::onMenu_Token_QueryUnknownToken() {}

void MainWindow::onMenu_Token_ChangePINTimeoutAction() {}

void MainWindow::onMenu_Token_ManagePINPUK() {}

void MainWindow::onMenu_DigitalIDs_TransferDigitalIDtoToken() {}

void MainWindow::onMenu_DigitalIDs_DeleteDigitalID() {}

void MainWindow::onMenu_Preferences_ConfigureFirefox() {}

void MainWindow::onMenu_Preferences_ProxyConfiguration() {}

void MainWindow::onMenu_Help_VersionInfo() {}

void MainWindow::onMenu_Object_ShowPrivateObjects() {}

void MainWindow::onMenu_Object_ImportDigitalID() {}

void MainWindow::onMenu_Object_ImportCertificateOrCertificateChain() {}

void MainWindow::onMenu_Object_DeleteObject() {}

void MainWindow::onMenu_Object_EditLabel() {}

void MainWindow::onMenu_Object_SaveObject() {}

void MainWindow::onMenu_ACertificate_ImportAttributesCertificate() {}
