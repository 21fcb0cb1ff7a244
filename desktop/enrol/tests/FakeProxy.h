// A proxy on 127.0.0.1 that records what comes and lets nothing through: it
// answers 403, or first 407 asking for Basic credentials, or (SOCKS) refuses every method.
#pragma once

#include <QTcpServer>
#include <QTcpSocket>

// Listens on a free local port, gathers what clients send into `received`, and answers according
// to the mode fixed at construction. A test gives port() to its client and reads `received`
// afterwards. Accepting and reading both run from signals, so the thread's event loop must turn
// meanwhile.
class FakeProxy : public QObject
{
  public:
    enum Mode
    {
        Forbid,
        AskCredentials,
        CloseAfterGreeting
    };

    explicit FakeProxy(Mode mode) : mode(mode)
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, this, [this] { accept(); });
    }

    quint16 port() const { return server.serverPort(); }
    QByteArray received;

  private:
    void accept()
    {
        while (QTcpSocket* socket = server.nextPendingConnection())
        {
            socket->setParent(this);
            QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        }
    }

    void read(QTcpSocket* socket)
    {
        const QByteArray bytes = socket->readAll();
        received += bytes;
        if (mode == CloseAfterGreeting)
        {
            // SOCKS 5: none of the offered methods is acceptable.
            socket->write(QByteArray("\x05\xff", 2));
            socket->disconnectFromHost();
            return;
        }
        // A request head may come in several reads, so nothing is answered before its closing
        // blank line. The buffer is shared by the connections.
        pending += bytes;
        if (!pending.contains("\r\n\r\n"))
            return;
        pending.clear();
        // The 407 goes out once in the proxy's life and leaves the connection open. A repeated
        // request, with credentials or not, gets the 403 below.
        if (mode == AskCredentials && !asked)
        {
            asked = true;
            socket->write("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                          "realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        socket->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
    }

    Mode mode;
    QTcpServer server;
    QByteArray pending;
    bool asked = false;
};
