// HTTP/1.1 over TLS on the loopback interface, one request per connection, with
// bounded input: every well-formed SOAP request goes to the SOAP service, every
// other request gets its 4xx.
#pragma once

#include "RequestRecords.h"
#include "SoapService.h"

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

namespace enrolserver
{
struct HttpsSettings
{
    QSslCertificate certificate;
    QSslKey key;
    bool gzip = false;
};

class HttpsServer : public QTcpServer
{
    Q_OBJECT
  public:
    HttpsServer(const HttpsSettings& settings, SoapService& service, RequestRecords& records);

  protected:
    void incomingConnection(qintptr descriptor) override;

  private:
    HttpsSettings settings;
    SoapService& service;
    RequestRecords& records;
    int connections = 0;
};

class HttpsConnection : public QObject
{
    Q_OBJECT
  public:
    HttpsConnection(qintptr descriptor, const HttpsSettings& settings, SoapService& service,
                    RequestRecords& records, QObject* parent);

  private:
    enum class State
    {
        Headers,
        Body,
        Discarding, // a refused request's body, read so that the refusal reaches the client
        Done,
    };

    void readMore();
    void readHeaders();
    void refuse(int status, const QByteArray& text, qint64 announcedBody);
    void respond(int status, const QByteArray& contentType, const QByteArray& body);
    QByteArray header(const QByteArray& name) const;

    QSslSocket* socket;
    QTimer idle;
    const HttpsSettings& settings;
    SoapService& service;
    RequestRecords& records;
    State state = State::Headers;
    QByteArray buffer;
    QList<QPair<QByteArray, QByteArray>> headers;
    qint64 bodyLength = 0;
    RequestRecord record;
    int pendingStatus = 0;
    QByteArray pendingText;
};
} // namespace enrolserver
