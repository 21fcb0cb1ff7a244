// A host name looked up on a thread of its own, so that whoever waits for it can stop waiting at
// any time: a name service that never answers keeps getaddrinfo for as long as the resolver's own
// time-outs say (a minute and more), far past what a user waits for. An abandoned lookup's thread
// ends when the resolver gives up and drops what it found.
#pragma once

#include <QByteArray>
#include <QVector>

#include <functional>
#include <memory>

class NameLookup
{
  public:
    struct Result
    {
        // 0, or the getaddrinfo error (EAI_NONAME, EAI_AGAIN, ...).
        int error = 0;
        // The addresses as numeric texts ("192.0.2.1", "2001:db8::1"), in the resolver's order.
        QVector<QByteArray> addresses;
    };
    using Resolver = std::function<Result(const QByteArray& host)>;

    // Starts the lookup; a numeric address is done at once, without a thread.
    explicit NameLookup(const QByteArray& host);
    ~NameLookup();
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    // Readable (POLLIN) once the lookup is done; -1 when it was done at once.
    int readyFd() const;
    bool isDone() const;
    // What the lookup found; meaningful once it is done.
    Result result() const;

    // getaddrinfo for TCP, as a connect asks: every address family the host has addresses for.
    static Result systemResolver(const QByteArray& host);
    // The resolver lookups started from now on use; null puts systemResolver back.
    static void setResolver(Resolver resolver);

  private:
    struct Shared;
    std::shared_ptr<Shared> shared;
};
