// An HTTPS server on 127.0.0.1 that answers every request with one crafted reply:
// a body of any size written as the client takes it, optionally one byte at a time
// with a pause between, and a count of what it could send. It runs in the test's
// thread and serves while the test waits in the event loop. The TLS identity is the
// one the enrolment test server made for itself, which the client trusts.
#pragma once

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <functional>

struct CraftedReply
{
    QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml;charset=UTF-8";
    qint64 length = 0;
    // The body's bytes from an offset, at most the size asked for.
    std::function<QByteArray(qint64 offset, qint64 size)> body;
    // Milliseconds between single bytes; 0 writes as fast as the client reads.
    int trickle = 0;
    // Never answered: the request is read and the connection held.
    bool silent = false;
};

class CraftedHttpsServer : public QTcpServer
{
  public:
    // Reads the identity from the folder of a started enrolment test server.
    CraftedHttpsServer(const QString& identityFolder, CraftedReply reply) : reply(std::move(reply))
    {
        QFile certificateFile(identityFolder + QStringLiteral("/server.pem"));
        QFile keyFile(identityFolder + QStringLiteral("/server.key"));
        if (certificateFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly))
        {
            certificate = QSslCertificate(certificateFile.readAll(), QSsl::Pem);
            key = QSslKey(keyFile.readAll(), QSsl::Rsa, QSsl::Pem);
        }
        if (!certificate.isNull() && !key.isNull())
            listen(QHostAddress::LocalHost, 0);
    }

    QString url() const { return QStringLiteral("https://localhost:%1/").arg(serverPort()); }
    // Body bytes handed to the sockets so far.
    qint64 sent = 0;
    // A request was read whole.
    bool requested = false;

  protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor))
        {
            delete socket;
            return;
        }
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(certificate);
        configuration.setPrivateKey(key);
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->setSslConfiguration(configuration);
        auto* request = new QByteArray;
        connect(socket, &QObject::destroyed, [request] { delete request; });
        connect(socket, &QSslSocket::readyRead, this,
                [this, socket, request] { readRequest(socket, request); });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        socket->startServerEncryption();
    }

  private:
    void readRequest(QSslSocket* socket, QByteArray* request)
    {
        request->append(socket->readAll());
        const int end = request->indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const int at = request->toLower().indexOf("content-length:");
        const qint64 length =
            at < 0 ? 0 : request->mid(at + 15, request->indexOf('\r', at) - at - 15).trimmed().toLongLong();
        if (request->size() - end - 4 < length)
            return;
        disconnect(socket, &QSslSocket::readyRead, this, nullptr);
        requested = true;
        if (reply.silent)
            return;
        socket->write(reply.head + "\r\nContent-Length: " + QByteArray::number(reply.length) +
                      "\r\nConnection: close\r\n\r\n");
        if (reply.trickle > 0)
        {
            auto* timer = new QTimer(socket);
            connect(timer, &QTimer::timeout, socket, [this, socket] { writeMore(socket, 1); });
            timer->start(reply.trickle);
            return;
        }
        connect(socket, &QSslSocket::encryptedBytesWritten, socket,
                [this, socket] { writeMore(socket, 64 * 1024); });
        writeMore(socket, 64 * 1024);
    }

    // Keeps no more than a little queued in the socket: what the client does not take
    // is never made.
    void writeMore(QSslSocket* socket, qint64 size)
    {
        qint64 offset = socket->property("offset").toLongLong();
        while (offset < reply.length && socket->encryptedBytesToWrite() + socket->bytesToWrite() < 256 * 1024)
        {
            const QByteArray bytes = reply.body(offset, qMin(size, reply.length - offset));
            if (bytes.isEmpty() || socket->write(bytes) != bytes.size())
                break;
            offset += bytes.size();
            sent += bytes.size();
            if (reply.trickle > 0)
                break;
        }
        socket->setProperty("offset", offset);
        if (offset >= reply.length)
            socket->disconnectFromHost();
    }

    CraftedReply reply;
    QSslCertificate certificate;
    QSslKey key;
};
