// The token-operation worker: lives in a thread of its own, runs one long
// token operation at a time when it is invoked by slot name, and reports
// through signals only.
#pragma once

#include "CertificateChain.h"
#include "DataRequestMessage.h"
#include "QDigitalID.h"
#include "pkcs11.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <functional>
#include <string>

class IssuerChain;
class QJavaCardManager;
class QPKCSManager;
class QSystemCertificate;

class Features : public QObject
{
    Q_OBJECT

  public:
    Features(QPKCSManager* pkcsManager, QJavaCardManager* javaCardManager);
    ~Features() override;

    void setSlotID(CK_SLOT_ID slotID);
    void setType(int type);

  signals:
    void changeMessageDialog(QString message);
    void closeThatWindow();
    void updateMainStatus(QString status);
    void saveOnP12File();
    void closeWaitDialog();
    void tokenInfoPinValues(int minimum, int maximum);
    void tokenLabel(QString label);
    void tokenModel(QString model);
    void dialogAlarmeFrame(bool visible);
    void messageErrorPIN(QString message);
    void setMessage(QString message);
    void messageDialogQuint32(QString message, quint32 code);
    void messageDialogString(QString message, QString argument);
    void messageInformation(QString message);
    void done(int result);
    void initializeFinished();
    void waitDialog(QString message);
    void emitError(QString error);
    void generateKeys();
    void requestPassword();
    void dotokenlogin(CK_SESSION_HANDLE hSession);
    void connectQuandel(QByteArray request, QString orderID, CK_TOKEN_INFO tokenInfo);
    void messageError(QString error);
    void sendModulusToQuandel(QByteArray modulus, QString orderID, QString cn);
    void importCACertificates(bool import);
    void askPassprahse(QByteArray data, QString orderID);
    void sesw_buildP10();
    void SESW_UNIX_p10(QByteArray request, QString orderID);
    // The PKCS #12 file could not be made; the key and the certificates are kept for
    // storeCertificatesAgain into another folder.
    void storeFailed(QString message);
    // The token ended the login under an enrolment step (another program changed the PIN, say):
    // the owner asks for the PIN again on `session`, then invokes resumeAfterLogin, or
    // abandonAfterLogin when the user does not log in.
    void loginEnded(CK_SESSION_HANDLE session);
    // The same: the token left under the step and is back in its reader, on a new `session`
    // that has no login yet.
    void tokenBack(CK_SESSION_HANDLE session);
    void showDigitalIDs();
    void signal_initializeToken();

  public slots:
    CK_SLOT_ID getSlotID();
    void setTokenInfo(CK_TOKEN_INFO tokenInfo);
    CK_TOKEN_INFO getTokenInfo();
    void setValuesBoxes(QString puk_, QString labelEdit_, QString pin_);
    void setCACertificatePath(QString folderPath);
    void setCACertificateFiles(QStringList caCertsFiles);
    void setSession(CK_SESSION_HANDLE hSession);
    void setStatus(int status);
    void setOrderID(QString value);
    QString getOrderID();
    void setCN(QString cn);
    QString getCN();
    void setKeySize(int keySize);
    void setIsRenewal(int value);
    bool isRenewal();
    bool isANormalRenewal();
    void setManagement_pass(QString pass);
    QString getManagementPass();
    void setFolderPath(QString folderPath);
    void setListDataRequestMessage(QList<DataRequestMessage> drmList);
    void setModulusByQuandel(QByteArray mod);
    void clear();

    void slotsChanged(CK_ULONG slotID, int status);
    void getErrorStatus(uint error);
    void replyError(QString error);
    void doTokenLogin();

    void getValuesToken();
    void initializeTokenError(uint error);
    void recycleToken();
    // `result`: the code of the token call that failed, as QPKCSManager::sign gives it.
    std::string sign(CK_OBJECT_HANDLE privateKey, std::string dataToSign, CK_MECHANISM_TYPE mechanismType,
                     quint32* result = nullptr);

    // Token initialisation and the object operations (FeaturesOperations.cpp).
    void initializeToken();
    void importDigitalID(QString digitalIDFilePath, QString label, QString password, bool importCACheckBox);
    void importCertificate(QString digitalIDFilePath, bool importCACheckBox);
    void deleteObject(CK_OBJECT_HANDLE hObject);
    void deleteDigitalID(QSystemCertificate* pSystemCertificate);
    void dumpTokenObjects(QString filePath);
    void editLabel(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE attribute);
    void storeACertificates(CertificateChain resp);
    void transferDigitalID(QSystemCertificate* pSystemCertificate, bool importCACertificates);
    void saveObject(CK_OBJECT_HANDLE hObject, QString filePath, QVariant type, uint enconding);

    // The token side of enrolment and the software key's file (FeaturesEnrolment.cpp).
    void keyPairInToken(bool isRenewal);
    void generateKeyPairHW();
    void importEndUserCertificateHW(CertificateChain resp);
    // `stored`: the user certificate's success line, said only once its chain is on the token too.
    void importCACertificatesHW(CertificateChain resp, const QString& stored = QString());
    quint32 configurationKeyHW(QByteArray subjectData, QByteArray pkcsID);
    void isPossibleGetCertificateHW();
    void getCertificateHW();
    void generateKeyPairSW_UNIX();
    void getCertificateSW_UNIX(CertificateChain certs, QString passPKCS12);
    CK_ULONG storeCertificates_UNIX(QString passPKCS12);
    // The kept key and certificates into the folder set since the last try.
    void storeCertificatesAgain(QString passPKCS12);
    CK_ULONG prepareCertificatesSW_UNIX(int flagCertType, QByteArrayList list);
    // The step whose login ended runs again once the user has logged in, or takes its way out.
    void resumeAfterLogin();
    void abandonAfterLogin();

  public:
    // What every later failure box of the run adds on how to start again (a renewal that has
    // replaced the order's password says so). Set and read in the GUI thread only.
    void setRestartNote(const QString& note) { restartText = note; }
    QString restartNote() const { return restartText; }

    // The box of a run that stopped because the token ended the login and the user did not log in.
    static QString loginStoppedText(bool renewal);
    // The same for a run whose token left and came back, and the user did not log in there.
    static QString removedStoppedText(bool renewal);

    // Read-only views for the owner and for tests.
    int getType() const { return type; }
    QStringList getCACertificateFiles() const { return caCertsFiles; }
    QString getCACertificatePath() const { return caCertificatePath; }
    CK_SESSION_HANDLE getSession() const { return hSession; }

  protected:
    QString caCertificatePath;
    QStringList caCertsFiles;
    int type = 0;
    QPKCSManager* pkcsManager;
    QJavaCardManager* javaCardManager;
    // Set in the GUI thread, read by slot events in the worker's thread.
    std::atomic<CK_SLOT_ID> slotID{0};
    CK_TOKEN_INFO tokenInfo{};
    QString puk;
    QString labelEdit;
    QString pin;
    QString failedCAFiles;
    int importedCACount = 0;
    QString cn;
    QByteArray modulus;
    QString orderID;
    int status = 0;
    CK_SESSION_HANDLE hSession = 0;
    // The sessions the key-pair step opened itself; closed when the worker goes, whichever
    // way its run ended.
    QList<CK_SESSION_HANDLE> keySessions;
    CK_OBJECT_HANDLE hPublicKey = 0;
    CK_OBJECT_HANDLE hPrivateKey = 0;
    // The order's key pair as this run holds it: made by the run or found on the token,
    // and whether its issued certificate is settled (on the token, or kept in a file).
    // A pair the run made and left without a settled certificate goes when the run ends.
    bool pairMadeByRun = false;
    QByteArray pairModulus;
    bool certificateSettled = false;
    // The ID the run generated its pair under, until the pair takes its certificate's.
    QByteArray pendingId;
    int keySize = 0;
    int renewal = 0;
    QString managementPass;
    QList<DataRequestMessage> drmList;
    QString folderPath;
    // The software key of a software enrolment, owned here until its file is written.
    STACK_OF(X509) * caStack = nullptr;
    X509* endUserCertificate = nullptr;
    BIGNUM* exponent = nullptr;
    EVP_PKEY* privateKey = nullptr;
    // What the software key's box adds once its file is written: the certificate is not for
    // the key, or what of its chain is missing; and where the file went.
    bool softwareKeyMismatch = false;
    QString softwareNote;
    QString writtenPath;
    // Why the last PKCS#12 file could not be written, in words for the box.
    QString notWrittenText;

  private:
    QString restartText;
    void releaseSoftwareKey();
    void reportStored(CK_ULONG result);
    // The issued certificate that could not be stored: kept in a file and reported once.
    void keepIssuedCertificate(const CertificateChain& resp, const QString& step, quint32 rv);
    bool storeKeptCertificateHW();
    // True when no pair this run made is left without its certificate.
    bool dropUnfinishedPair();
    // For the last box of a run that stops: the pair it made and could not remove, which the
    // next enrolment on the token removes; empty when there is none.
    QString leftPairNote();
    // The run's token back in its reader after it left: a new session on it, 0 otherwise.
    CK_SESSION_HANDLE sameTokenBack();
    // The serial number of the run's token, read when its key-pair step began.
    QByteArray runSerial;
    // True when the failed call's `rv` came with the login gone: the step then waits for the
    // owner's new login (loginEnded) and runs `again`, or `giveUp` when the user does not log in
    // (by default a box saying the login ended, and the run ends). A run asks at most three times.
    bool awaitLogin(quint32 rv, std::function<void()> again, std::function<void()> giveUp = {});
    // The new pair's values read and sent to the server.
    void reportNewPair();
    std::function<void()> resumeStep;
    std::function<void()> abandonStep;
    int loginsAsked = 0;
    // The login asked for last was lost with the token's removal, not under a login that ended.
    bool lossByRemoval = false;
    // Set while a step runs its way out after the user did not log in again.
    bool giveUpLogin = false;
    // Removes what earlier runs left on this token of pairs they were generating.
    void dropPendingPairs();
    QByteArray tokenSerial();
    // The failure came with the token gone: by its code, or by the slot.
    bool tokenRemoved(quint32 rv);
    // The lines of a box that say why a chain from the server does not reach a root.
    QString incompleteChainText(const IssuerChain& chain);
    void logChainLeftovers(const IssuerChain& chain);
};

class PKCS11Features : public Features
{
    Q_OBJECT

  public:
    PKCS11Features(QPKCSManager* pkcsManager, QJavaCardManager* javaCardManager);
    ~PKCS11Features() override;
};

class SelfEnrollFeatures : public Features
{
    Q_OBJECT

  public:
    explicit SelfEnrollFeatures(QPKCSManager* pkcsManager);
    ~SelfEnrollFeatures() override;
};

class RenewalFeatures : public Features
{
    Q_OBJECT

  public:
    explicit RenewalFeatures(QPKCSManager* pkcsManager);
    ~RenewalFeatures() override;
};

Q_DECLARE_METATYPE(CK_TOKEN_INFO)
Q_DECLARE_METATYPE(CK_ATTRIBUTE)
