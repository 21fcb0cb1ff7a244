// Asks for the new passphrase with which the renewed certificate is managed at
// the server: 6 to 10 letters and digits, typed twice.
#pragma once

#include "QBaseDialog.h"

#include "FormKit.h"

class QZedkaBalloonTip;

namespace Ui
{
struct QDefinePassphrase;
}

class QDefinePassphrase : public QBaseDialog
{
    Q_OBJECT

  public:
    QDefinePassphrase(const QString& product, QWidget* parent);
    ~QDefinePassphrase() override;

    void updateButtonsState();
    QString getPassphrase() const;

  private slots:
    void on_okButton_clicked();
    void on_newPassword_textEdited(QString pass);
    void on_confirmPassword_textEdited(QString pass);
    void focusChanged(QWidget* old, QWidget* now);

  private:
    QString ruleMessage(const QString& pass) const;

    Ui::QDefinePassphrase* form;
    FormKit::CheckIcons icons;
    QZedkaBalloonTip* balloonTip = nullptr;
    int minPasswordLength = 6;
    int maxPasswordLength = 10;
};
