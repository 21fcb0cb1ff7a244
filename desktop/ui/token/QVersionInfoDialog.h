// What release is installed: the product values of the registry, the product
// libraries found with their versions and the program itself; its report file
// adds the operating system and the processor architectures.
#pragma once

#include "QBaseDialog.h"

namespace Ui
{
struct QVersionInfoDialog;
}

class QVersionInfoDialog : public QBaseDialog
{
    Q_OBJECT

  public:
    explicit QVersionInfoDialog(QWidget* parent);
    ~QVersionInfoDialog() override;

  private slots:
    void on_saveButton_clicked();

  private:
    Ui::QVersionInfoDialog* form;
};
