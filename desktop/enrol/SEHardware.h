// The controller of one hardware self-enrolment: the token chosen and reported to the
// server, initialised when blank, logged in; the order's key pair found or made by the
// worker, the request signed on the token and sent, and the certificates stored. It
// lives in the GUI thread and deletes itself when the workflow ends.
#pragma once

#include "SoapRequestBuilder.h"
#include "pkcs11.h"

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>

class Features;
class NetworkManager;
class QPKCSManager;
class QWaitDialog;
class QWidget;

class SEHardware : public QObject
{
    Q_OBJECT

  public:
    // The wait overlay is the main window's; it is driven through the signals only.
    SEHardware(QPKCSManager* manager, Features* worker, QWaitDialog* waitDialog, QString url,
               QObject* parent);
    ~SEHardware() override;

    // The tokens in the readers now, each as its slot and serial.
    static QSet<QString> tokensPresent(QPKCSManager* manager);
    // The tokens the run began with: one of them gone, the run asks which card, or stops
    // saying so when none is left, and never takes another card on its own.
    void setStartTokens(const QSet<QString>& tokens) { startTokens = tokens; }

    // For tests: the client of the latest request (null before the first).
    NetworkManager* latestClient() const { return client; }

  signals:
    void updateMainStatus(QString status);
    void closeThis();
    void showTokensWidget();
    void sig_changeMessageWithoutAppend(QString text);
    void sig_changeMessage(QString text);
    void sig_startShow();
    void sig_startExec();
    void sig_newWaitDialog(int id);

  public slots:
    void sendTokenInfoToQuandel();
    void importCertificates();
    void requestPasswordCert();
    void doTokenLogin(CK_SESSION_HANDLE hSession);
    void connQuandelCert(QByteArray p10, QString orderID, CK_TOKEN_INFO tokenInfo);
    void replyError(QString error);
    void updateTokens();
    void closeThisWindow();
    void isUnitialized(bool result, QString msg);
    void sendModulus(QByteArray modulus, QString orderID, QString passphrase);
    void receivedResultModulus(bool result, QString msg);
    void changeMessage(QString text);
    void changeMessageWithoutAppend(QString text);
    void startShow();
    void startExec();
    // The worker's step lost the login: the PIN is asked for again and the step goes on.
    void askLoginAgain(CK_SESSION_HANDLE session);
    // The token left under a step and is back: the login on its new session, then the step.
    void askLoginAfterRemoval(CK_SESSION_HANDLE session);
    // The login box of either, then the worker's step or its way out.
    void askLogin(CK_SESSION_HANDLE session, bool removed);

  private:
    // One request through a new client, a child of this controller, under the connection
    // overlay; its answer goes to `answerSlot`, its errors end the workflow.
    void send(const QByteArray& body, SoapRequestType requestType, const QString& orderID, const char* answer,
              const char* answerSlot);
    QWidget* ownerWidget() const;
    // Takes the busy overlay away before the user is asked something.
    void clearWaitOverlay();
    // The box over the main window, then the end.
    void fail(const QString& text);

    QPKCSManager* pkcsManager;
    Features* worker;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE hSession = 0;
    NetworkManager* client = nullptr;
    QString certificatePassword;
    QString managementPassword;
    QString serverUrl;
    QSet<QString> startTokens;
    bool tokenGoneSeen = false;
    // Set once the workflow has ended: late answers (a second close from the worker,
    // a second error of one reply) find nothing more to do.
    bool ended = false;
};
