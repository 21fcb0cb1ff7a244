// One renewal, from the choice of the current digital ID to the new certificate: on a
// token (the key pair made on the token) or from a PKCS#12 file (the new digital ID
// written as a new PKCS#12 file). Lives in the GUI thread; the token and key work runs
// in the run's worker, driven by name.
#pragma once

#include "QDigitalID.h"
#include "SoapRequestBuilder.h"
#include "pkcs11.h"
#include "schemas/Pkcs6.h"

#include <QByteArray>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <memory>
#include <string>

class Features;
class NetworkManager;
class P12FolderStep;
class QPKCSManager;
class QWidget;

class Renewal : public QObject
{
    Q_OBJECT

  public:
    Renewal(QPKCSManager* pkcsManager, Features* features, QObject* parent);
    ~Renewal() override;

    void setPassword(QString value);
    void setEmail(QString value);
    void setCertType(QString value);
    void setKeystore(QString value);
    void setServerUrl(QString value);

    // The token road's first two choices; a cancel ends the renewal.
    bool selectToken();
    void selectDigitalID();
    // The PKCS#12 road's first choice.
    void ShowDigitalIdsA1();

    static asn1_tevra::pkcs6::Attributes buildP7(QByteArray certificate);

  signals:
    void closeThis();
    void showTokensWidget();
    void sig_changeMessageWithoutAppend(QString);
    void sig_changeMessage(QString);
    void sig_startShow();
    void sig_newWaitDialog(int);

  public slots:
    void sendModulus(QByteArray modulus, QString orderID, QString passphrase);
    void receivedResultModulus(bool result, QString msg);
    void connQuandelCert(QByteArray p10, QString orderID, CK_TOKEN_INFO tokenInfo);
    void sendP10(QByteArray p10, QString orderID);
    void buildCertificates();
    void generateKeyPair();

  private slots:
    void replyError(QString error);
    void closeThisWindow();
    void Tevra_processDigest();
    void Tevra_validateTerm();
    void networkDestroyed();
    void completeReply();
    void resultValidateTerm(bool result, QString msg);
    void doTokenLogin();
    bool tokenLogin();
    void changeMessageWithoutAppend(QString text);
    void importCertificates();
    void getDataToSign(QString dataToSign);
    void slotsChanged(CK_ULONG slotID, int status);
    void storeFailed(QString message);
    // The worker's step lost the login: the PIN is asked for again and the step goes on.
    // `removed`: the token left under the step and is back, on the new `session`.
    void askLoginAgain(CK_SESSION_HANDLE session, bool removed = false);

  private:
    void sendPassphraseAndEmail();
    void definePassphrase();
    void defineEmail();
    void sign_A3();
    void sign_A1();
    NetworkManager* send(const QByteArray& envelope, SoapRequestType requestType, const QString& orderID);
    // A new session on the chosen slot, closed when the renewal goes; false when refused.
    bool openSession();
    QWidget* mainWindow() const;
    void clearWait();
    // Logs the renewal's session in when it is not; a login this renewal had, and the token
    // ended, is asked for saying so. False when the user does not log in.
    bool ensureLogin();

    QPKCSManager* pkcsManager;
    CK_SLOT_ID slotID = 0;
    NetworkManager* networkManager = nullptr;
    QString passphrase;
    QString password;
    CK_SESSION_HANDLE session = 0;
    QString serverUrl;
    bool tokenRemoved = false;
    Features* features;
    CK_OBJECT_HANDLE certificateHandle = 0;
    // The chosen certificate's value and its token's serial number: the same certificate is found
    // again when its token left and came back while a dialog waited.
    QByteArray certificateValue;
    QByteArray chosenSerial;
    QByteArray serialOf(CK_SLOT_ID slot);
    // The chosen session lost with its token: the same token back gets the login again saying so.
    // False when the renewal cannot go on (its box shown).
    bool loginAfterRemoval();
    QDigitalID digitalID;
    QString email;
    QString certType;
    QString keystore;
    std::string signedData;
    QString dataToSign;

    // The first choice is made once the token road has its token.
    bool tokenChosen = false;
    // The renewal had the user's login on its token; how often the term's signature lost it.
    bool hadLogin = false;
    int signLogins = 0;
    // Why tokenLogin gave no login, for its box.
    QString loginFailure;
    bool closing = false;
    QList<CK_SESSION_HANDLE> sessions;
    QMetaObject::Connection slotWatch;
    // Where the new PKCS#12 file goes (PKCS#12 road).
    std::unique_ptr<P12FolderStep> folderStep;
};
