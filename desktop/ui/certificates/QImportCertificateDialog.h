// Imports a certificate, a certificate chain (".p7b") or an attribute certificate
// from a file into the token behind one session; the worker reads the file.
#pragma once

#include "QImportDialogBase.h"

namespace Ui
{
struct QImportCertificateDialog;
}

class QImportCertificateDialog : public QImportDialogBase
{
    Q_OBJECT

  public:
    QImportCertificateDialog(Features* worker, QPKCSManager* manager, CK_SESSION_HANDLE session,
                             QWidget* parent);
    ~QImportCertificateDialog() override;

  protected:
    void updateButtonsState() override;
    void beforeLoginCheck() override;
    void beforeWorkerCall() override;
    void queueImport() override;

  private:
    void logSession(const char* format);

    Ui::QImportCertificateDialog* form;
};
