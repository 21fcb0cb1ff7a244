// The client of one request to the card-management server: posts one SOAP
// envelope over HTTPS, checks the reply and reports it through its signals.
#pragma once

#include "CertificateChain.h"
#include "DataRequestMessage.h"
#include "SoapRequestBuilder.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QStringList>

#include <memory>

class BoundedReplyBody;
class QDomDocument;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

class NetworkManager : public QObject
{
    Q_OBJECT

  public:
    NetworkManager(QByteArray body, SoapRequestType requestType, QString orderID, QString url,
                   QObject* parent);
    ~NetworkManager() override;

    // After initialize(): the manager that carries the request.
    QNetworkAccessManager* accessManager() const { return manager; }

    // Everything finishedSlot does once the body is read and inflated; httpStatus is 0
    // when no status line came.
    void processReply(const QByteArray& body, int networkError, const QString& errorString,
                      int httpStatus = 0);

    // Milliseconds without a byte after which a request ends as timed out.
    static void setTransferTimeout(int ms);
    static int transferTimeout();
    // Milliseconds a whole request may take, however steadily its bytes come.
    static void setRequestDeadline(int ms);
    static int requestDeadline();
    // Bytes a reply may bring, and bytes its body may unpack to.
    static void setReplyLimits(qint64 received, qint64 unpacked);
    static qint64 receivedLimit();
    static qint64 unpackedLimit();

    // Sent and not yet finished.
    bool isPending() const;

    // Every authority of the bundle, the test servers' ones too, in listing order;
    // names, when given, gets each one's file name.
    static QList<QSslCertificate> trustedAuthorities(QStringList* names = nullptr);
    // The authorities trusted for a server at host: the test servers' ones only for a
    // loopback host (localhost, 127.0.0.0/8, ::1), where the test servers run.
    static QList<QSslCertificate> trustedAuthoritiesFor(const QString& host);
    static bool isTestServerHost(const QString& host);
    // What a request to host checks its server with: the peer verified against those
    // authorities alone, never the system's.
    static QSslConfiguration sslConfigurationFor(const QString& host);

    PersonalData personalData;
    CertificateChain certificateChain;

  public slots:
    void initialize();
    void finishedSlot(QNetworkReply* reply);
    void finishedSlotSSL(QNetworkReply* reply, QList<QSslError> errorList);
    // Ends a pending request as cancelled; nothing when none is pending.
    void cancel();

  signals:
    void certificateReceived();
    void personalDataReceived();
    void dataToSign(QString);
    void tokenInfoReceived(bool, QString);
    void replyError(QString);
    void replyModulusKey(bool, QString);
    void replyValidateTerm(bool, QString);
    void definePassAndEmailReceived();
    void closeWindow();

  private:
    // Why the client itself ended the request.
    enum class Ending
    {
        None,
        Silence,
        Deadline,
        TooLarge,
        Canceled,
    };

    void endPending(Ending why);
    void readArrived();
    void reportReply(const QByteArray& body, bool readable, int networkError, const QString& errorString,
                     int httpStatus);
    bool hasApprovedStatement() const;
    bool hasError();
    void fillServerErrorTable();
    QString serverErrorMessage(const QString& code, bool fullStop) const;
    void parseReply();
    void replyTimedOut();

    void extractPersonalData();
    void getCertificateP10();
    void extractTokenInfo();
    void extractModulusKeyPair();
    void extractReplyValidateTerm();
    void extractReplyDefinePassAndEmail();
    void extractErrorElement(void (NetworkManager::*signal)(bool, QString));
    // The error branch of the replies that carry code elements; true when taken.
    bool reportedCodeError(const QDomDocument& document);

    QByteArray body;
    SoapRequestType requestType;
    QString orderID;
    QByteArray replyData;
    QNetworkAccessManager* manager = nullptr;
    QString url;
    QMap<QString, QString> serverErrors;
    QTimer* silence = nullptr;
    QTimer* deadline = nullptr;
    QNetworkReply* pending = nullptr;
    std::unique_ptr<BoundedReplyBody> received;
    Ending ending = Ending::None;
};

// Tells the windows when a server request starts and ends, so that the wait dialog
// shown meanwhile can offer to cancel it. GUI thread only.
class ServerRequests : public QObject
{
    Q_OBJECT

  public:
    static ServerRequests* instance();

  signals:
    void started(NetworkManager* request);
    void ended(NetworkManager* request);
};

// Nesting depth and element count a reply may have: the real replies stay far below.
constexpr int kReplyDepthLimit = 64;
constexpr int kReplyElementLimit = 10000;

// The reply's document without namespace processing; empty when it is not XML, holds
// a DTD, or passes the limits above (checked with a streaming reader first, so that
// no depth reaches the document parser's recursion).
QDomDocument replyDocument(const QByteArray& data);
