// A small HTTP server on 127.0.0.1 for OCSP tests: one connection at a time, the
// handler turns a request body into the answer's body (or, raw, into the whole reply), over
// TLS when given a certificate and key.
#pragma once

#include <QByteArray>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// How a LoopbackServer answers.
struct LoopbackOptions
{
    bool raw = false;          // the handler's bytes are the whole reply, status line and all
    QByteArray certificatePem; // not empty: the server speaks TLS with this certificate
    QByteArray keyPem;
    bool resetAfterRequest = false; // the connection is reset once the request is read
    int dribbleMs = 0;              // not 0: the reply goes out a byte at a time, this far apart
};

// One connection at a time on 127.0.0.1; the handler turns a request body into the
// answer's body, or leaves the client waiting when it returns a null array.
class LoopbackServer
{
  public:
    using Options = LoopbackOptions;

    explicit LoopbackServer(std::function<QByteArray(const QByteArray&)> handler, Options options = Options())
        : handler(std::move(handler)), options(std::move(options))
    {
        if (!this->options.certificatePem.isEmpty() && !makeTlsContext())
            return;
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
        worker = std::thread([this] { run(); });
    }

    ~LoopbackServer()
    {
        stop = true;
        if (worker.joinable())
            worker.join();
        ::close(listener);
        SSL_CTX_free(tls);
    }

    QByteArray url() const
    {
        return (tls != nullptr ? "https" : "http") + QByteArray("://127.0.0.1:") + QByteArray::number(port) +
               "/";
    }
    int port = 0;

  private:
    bool makeTlsContext()
    {
        tls = SSL_CTX_new(TLS_server_method());
        BIO* certificateBio =
            BIO_new_mem_buf(options.certificatePem.constData(), options.certificatePem.size());
        BIO* keyBio = BIO_new_mem_buf(options.keyPem.constData(), options.keyPem.size());
        X509* certificate = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
        const bool ok = tls != nullptr && certificate != nullptr && key != nullptr &&
                        SSL_CTX_use_certificate(tls, certificate) == 1 &&
                        SSL_CTX_use_PrivateKey(tls, key) == 1;
        X509_free(certificate);
        EVP_PKEY_free(key);
        BIO_free(certificateBio);
        BIO_free(keyBio);
        return ok;
    }

    bool readable(int fd)
    {
        pollfd entry{fd, POLLIN, 0};
        while (!stop)
            if (poll(&entry, 1, 50) > 0)
                return true;
        return false;
    }

    void run()
    {
        while (readable(listener))
        {
            const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            if (tls != nullptr)
                serveTls(client);
            else
                serve(client);
            ::close(client);
        }
    }

    // Whether the request read so far holds its header and the whole body the header announces.
    static bool requestWhole(const QByteArray& request, int& headerEnd, long& bodyLength)
    {
        if (headerEnd < 0 && (headerEnd = request.indexOf("\r\n\r\n")) >= 0)
        {
            const QByteArray lower = request.left(headerEnd).toLower();
            const int at = lower.indexOf("content-length:");
            bodyLength =
                at < 0 ? 0 : lower.mid(at + 15, lower.indexOf('\r', at) - at - 15).trimmed().toLong();
        }
        return headerEnd >= 0 && request.size() >= headerEnd + 4 + bodyLength;
    }

    void serve(int client)
    {
        QByteArray request;
        int headerEnd = -1;
        long bodyLength = 0;
        char buffer[4096];
        while (readable(client))
        {
            const ssize_t got = ::read(client, buffer, sizeof buffer);
            if (got <= 0)
                return;
            request.append(buffer, int(got));
            if (requestWhole(request, headerEnd, bodyLength))
                break;
        }
        if (headerEnd < 0)
            return;
        if (options.resetAfterRequest)
        {
            linger reset{1, 0};
            setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            return;
        }
        const QByteArray body = handler(request.mid(headerEnd + 4, int(bodyLength)));
        if (body.isNull())
        {
            // Silence: hold the connection until the client gives up.
            while (readable(client) && ::read(client, buffer, sizeof buffer) > 0)
            {
            }
            return;
        }
        const QByteArray reply = replyOf(body);
        if (options.dribbleMs > 0)
            dribble(client, reply);
        else
            sendAll(client, reply);
    }

    // A client that stops reading and closes must not end the test with SIGPIPE.
    static void sendAll(int client, const QByteArray& reply)
    {
        for (qint64 sent = 0; sent < reply.size();)
        {
            const ssize_t n =
                ::send(client, reply.constData() + sent, size_t(reply.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += n;
        }
    }

    // A byte, then a pause, until the reply is out, the client has gone or the server stops.
    void dribble(int client, const QByteArray& reply)
    {
        for (int i = 0; i < reply.size() && !stop; ++i)
        {
            if (::send(client, reply.constData() + i, 1, MSG_NOSIGNAL) != 1)
                return;
            pollfd entry{client, POLLIN, 0};
            char byte;
            if (poll(&entry, 1, options.dribbleMs) > 0 && ::recv(client, &byte, 1, MSG_DONTWAIT) <= 0)
                return;
        }
    }

    QByteArray replyOf(const QByteArray& body) const
    {
        if (options.raw)
            return body;
        return "HTTP/1.0 200 OK\r\nContent-Type: application/ocsp-response\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }

    // The same over TLS, on a blocking socket whose reads give up after a while.
    void serveTls(int client)
    {
        timeval limit{5, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(tls);
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) == 1)
        {
            QByteArray request;
            int headerEnd = -1;
            long bodyLength = 0;
            char buffer[4096];
            while (!stop)
            {
                const int got = SSL_read(ssl, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                request.append(buffer, got);
                if (requestWhole(request, headerEnd, bodyLength))
                {
                    const QByteArray reply = replyOf(handler(request.mid(headerEnd + 4, int(bodyLength))));
                    SSL_write(ssl, reply.constData(), reply.size());
                    SSL_shutdown(ssl);
                    break;
                }
            }
        }
        SSL_free(ssl);
    }

    std::function<QByteArray(const QByteArray&)> handler;
    Options options;
    SSL_CTX* tls = nullptr;
    int listener = -1;
    std::atomic<bool> stop{false};
    std::thread worker;
};
