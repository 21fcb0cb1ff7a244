// "Unknown ATR": asks the user to report a card whose ATR is not registered.
#pragma once

#include "QBaseDialog.h"

class QTextEdit;

class QueryUnknownMessage : public QBaseDialog
{
    Q_OBJECT

  public:
    QueryUnknownMessage(const QString& atr, const QString& cspName, QWidget* parent);
    ~QueryUnknownMessage() override;

  private slots:
    void on_okButton_clicked();
    void on_cancelButton_clicked();

  private:
    QString atr;
    QString cspName;
};
