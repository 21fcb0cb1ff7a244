// Imports a digital ID (a PKCS #12 file) into the token behind one session, under
// the default label or one the user gives; the worker opens the file.
#pragma once

#include "QImportDialogBase.h"

namespace Ui
{
struct QImportDigitalIDDialog;
}

class QImportDigitalIDDialog : public QImportDialogBase
{
    Q_OBJECT

  public:
    QImportDigitalIDDialog(Features* worker, QPKCSManager* manager, CK_SESSION_HANDLE session,
                           QWidget* parent);
    ~QImportDigitalIDDialog() override;

  public slots:
    void on_customLabelCheckBox_clicked();
    void on_customLabelEdit_textEdited(QString customLabel);

  protected:
    void updateButtonsState() override;
    void beforeLoginDialog() override;
    void queueImport() override;
    void afterImport() override;

  private:
    Ui::QImportDigitalIDDialog* form;
};
