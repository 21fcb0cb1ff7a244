// The small dialog that asks for a name.
#pragma once

#include "QBaseDialog.h"

class QLineEdit;

class PutOnlyData : public QBaseDialog
{
    Q_OBJECT

  public:
    PutOnlyData(const QString& text, QWidget* parent);
    ~PutOnlyData() override;

    QString getText() const;

  private slots:
    void on_okButton_clicked();
    void on_cancelButton_clicked();

  private:
    QLineEdit* lineEdit;
};
