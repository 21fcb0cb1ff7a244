// Confirms the e-mail address of the certificate to be renewed or takes a new
// one; an empty field keeps the current address.
#pragma once

#include "QBaseDialog.h"

#include "FormKit.h"

class QZedkaBalloonTip;

namespace Ui
{
struct QDefineEmail;
}

class QDefineEmail : public QBaseDialog
{
    Q_OBJECT

  public:
    QDefineEmail(const QString& currentEmail, const QString& productName, QWidget* parent);
    ~QDefineEmail() override;

    QString getEmail() const;

  private slots:
    void on_newEmail_textEdited(QString newEmail);
    void on_okButton_clicked();

  private:
    void updateButtonsState();

    Ui::QDefineEmail* form;
    FormKit::CheckIcons icons;
    QZedkaBalloonTip* balloonTip = nullptr;
};
