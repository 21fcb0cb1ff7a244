// Asks, at the start of a software renewal, for the PKCS#12 file of the current
// digital ID and its password; the caller opens and judges the file.
#pragma once

#include "QBaseDialog.h"

namespace Ui
{
struct QImportP12FileDialog;
}

class QImportP12FileDialog : public QBaseDialog
{
    Q_OBJECT

  public:
    explicit QImportP12FileDialog(QWidget* parent);
    ~QImportP12FileDialog() override;

  public slots:
    QString getFilePath();
    QString getPassword();

  private slots:
    void on_fileButton_clicked();
    void updateButtonsState();

  private:
    QString filePath;
    Ui::QImportP12FileDialog* form;
};
