// How zedka reaches the card-management server: directly or through a proxy,
// with its host, port and optional credentials, kept in the user's settings (the
// password protected), and a test of whether the proxy host takes a connection.
#pragma once

#include "FormKit.h"
#include "QBaseDialog.h"

#include <QAbstractSocket>
#include <QAuthenticator>
#include <QNetworkProxy>
#include <QPixmap>
#include <QPointer>

class QIntValidator;
class QLineEdit;
class QLabel;
class QTcpSocket;
class QWaitDialog;
class QZedkaBalloonTip;

namespace Ui
{
struct ConfigureProxyDialog;
}

class ConfigureProxyDialog : public QBaseDialog
{
    Q_OBJECT

  public:
    explicit ConfigureProxyDialog(QWidget* parent);
    ~ConfigureProxyDialog() override;

    void updateButtonsState();

  public slots:
    void focusChanged(QWidget* old, QWidget* now);
    void isConnected();
    void testError(QAbstractSocket::SocketError error);
    void setAuthentication(QNetworkProxy proxy, QAuthenticator* auth);

  private slots:
    void on_hostNameEdit_textEdited(QString hostName);
    void on_portEdit_textEdited(QString port);
    void on_usernameEdit_textEdited(QString username);
    void on_passwordEdit_textEdited(QString pass);
    void on_connectionTestButton_clicked();
    void on_saveButton_clicked();
    void on_cancelButton_clicked();
    void on_customLabelCheckBox_clicked();
    void on_typeEdit_currentIndexChanged(QString option);
    void readConfigurations();

  private:
    enum class Outcome
    {
        None,
        Connected,
        Failed,
        AuthenticationRequired
    };
    void checkField(QLineEdit* field, QLabel* status, const char* message);
    bool fromCurrentTest() const;
    void report(Outcome outcome, const QString& errorText);

    Ui::ConfigureProxyDialog* form;
    FormKit::CheckIcons icons;
    QZedkaBalloonTip* balloonTip = nullptr;
    QIntValidator* portValidator = nullptr;
    QWaitDialog* waitDialog = nullptr;
    QPointer<QTcpSocket> testSocket;
    // What the running test's socket said while the test waited for it.
    Outcome outcome = Outcome::None;
    QString outcomeText;
    bool testing = false;
};
