// A small HTTP server on 127.0.0.1 for OCSP tests: one connection at a time, the
// handler turns a request body into the answer's body.
#pragma once

#include <QByteArray>

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// One connection at a time on 127.0.0.1; the handler turns a request body into the
// answer's body, or leaves the client waiting when it returns a null array.
class LoopbackServer
{
  public:
    explicit LoopbackServer(std::function<QByteArray(const QByteArray&)> handler)
        : handler(std::move(handler))
    {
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
    }

    QByteArray url() const { return "http://127.0.0.1:" + QByteArray::number(port) + "/"; }
    int port = 0;

  private:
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
            serve(client);
            ::close(client);
        }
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
            if (headerEnd < 0 && (headerEnd = request.indexOf("\r\n\r\n")) >= 0)
            {
                const QByteArray lower = request.left(headerEnd).toLower();
                const int at = lower.indexOf("content-length:");
                bodyLength =
                    at < 0 ? 0 : lower.mid(at + 15, lower.indexOf('\r', at) - at - 15).trimmed().toLong();
            }
            if (headerEnd >= 0 && request.size() >= headerEnd + 4 + bodyLength)
                break;
        }
        if (headerEnd < 0)
            return;
        const QByteArray body = handler(request.mid(headerEnd + 4, int(bodyLength)));
        if (body.isNull())
        {
            // Silence: hold the connection until the client gives up.
            while (readable(client) && ::read(client, buffer, sizeof buffer) > 0)
            {
            }
            return;
        }
        const QByteArray reply =
            "HTTP/1.0 200 OK\r\nContent-Type: application/ocsp-response\r\nContent-Length: " +
            QByteArray::number(body.size()) + "\r\n\r\n" + body;
        ssize_t sent = ::write(client, reply.constData(), size_t(reply.size()));
        (void)sent;
    }

    std::function<QByteArray(const QByteArray&)> handler;
    int listener = -1;
    std::atomic<bool> stop{false};
    std::thread worker;
};
