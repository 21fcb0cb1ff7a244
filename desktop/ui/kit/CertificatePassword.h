// Asks for one password (an order's passphrase, a certificate's or a PKCS#12
// file's password); it neither checks nor keeps what is typed.
#pragma once

#include "QBaseDialog.h"

namespace Ui
{
struct CertificatePassword;
}

class CertificatePassword : public QBaseDialog
{
    Q_OBJECT

  public:
    explicit CertificatePassword(QWidget* parent);
    ~CertificatePassword() override;

    QString getPassword();

  private slots:
    void on_okButton_clicked();
    void on_cancelButton_clicked();
    void on_lineEdit_textChanged(QString pass);

  private:
    Ui::CertificatePassword* form;
};
