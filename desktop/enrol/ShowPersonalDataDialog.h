// Shows an order's personal data for the user's agreement: the enrolment form lists
// the visible items outside the document to sign, the renewal form the visible
// items of the document to sign.
#pragma once

#include "QBaseDialog.h"

class PersonalData;

namespace Ui
{
struct ShowPersonalDataDialog;
}

class ShowPersonalDataDialog : public QBaseDialog
{
    Q_OBJECT

  public:
    // The data is read only while the dialog is built.
    ShowPersonalDataDialog(PersonalData* data, bool renewal, QWidget* parent);
    ~ShowPersonalDataDialog() override;

  private slots:
    void on_okButton_clicked();
    void on_cancelButton_clicked();

  private:
    void fillList();

    PersonalData* data;
    bool renewal;
    Ui::ShowPersonalDataDialog* form;
};
