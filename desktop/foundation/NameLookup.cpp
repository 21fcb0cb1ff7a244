/*
 * Resolves a host on a detached thread and signals the end through a pipe. The constructor first
 * tries the host as a numeric address and starts a thread only if it is none. Object and thread
 * share one state by shared pointer: the thread stores its result there, and the waiter polls
 * readyFd, then reads isDone and result.
 */
#include "NameLookup.h"

#include <cerrno>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>

namespace
{
std::mutex resolverMutex;
NameLookup::Resolver currentResolver;

// Returns a copy, so the lookup runs without the lock and a later setResolver does not touch it.
NameLookup::Resolver resolverInUse()
{
    std::lock_guard<std::mutex> lock(resolverMutex);
    return currentResolver ? currentResolver : NameLookup::Resolver(&NameLookup::systemResolver);
}

QVector<QByteArray> numericTexts(const addrinfo* list)
{
    QVector<QByteArray> addresses;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next)
    {
        char text[NI_MAXHOST];
        if (getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
                0 &&
            !addresses.contains(QByteArray(text)))
            addresses.append(QByteArray(text));
    }
    return addresses;
}

NameLookup::Result lookUp(const QByteArray& host, int flags)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo lists each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* list = nullptr;
    NameLookup::Result result;
    result.error = getaddrinfo(host.constData(), nullptr, &hints, &list);
    if (result.error == 0)
    {
        result.addresses = numericTexts(list);
        freeaddrinfo(list);
        // Error 0 thus promises at least one address.
        if (result.addresses.isEmpty())
            result.error = EAI_NONAME;
    }
    return result;
}
} // namespace

// What the thread and the waiter share: the thread holds it until the resolver returns, so the
// pipe it writes into is never another's.
struct NameLookup::Shared
{
    mutable std::mutex mutex;
    bool done = false;
    Result result;
    int fds[2] = {-1, -1};

    ~Shared()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }

    // The result is stored before the byte is written, so a waiter woken by the pipe finds the
    // lookup done. Nothing here reads the byte back, so the descriptor stays readable.
    void finish(Result found)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            result = std::move(found);
            done = true;
        }
        if (fds[1] >= 0)
        {
            const char byte = 1;
            while (write(fds[1], &byte, 1) < 0 && errno == EINTR)
            {
            }
        }
    }
};

NameLookup::NameLookup(const QByteArray& host) : shared(std::make_shared<Shared>())
{
    // An address written out needs no name service.
    Result numeric = lookUp(host, AI_NUMERICHOST);
    // Any answer but EAI_NONAME ends the lookup here, other errors included; with no pipe made,
    // readyFd stays -1.
    if (numeric.error != EAI_NONAME)
    {
        shared->finish(std::move(numeric));
        return;
    }
    if (pipe2(shared->fds, O_CLOEXEC) != 0)
    {
        shared->finish({EAI_SYSTEM, {}});
        return;
    }
    try
    {
        std::thread(
            [found = shared, host, resolver = resolverInUse()]() mutable
            {
                found->finish(resolver(host));
                // What was found goes with the last holder: the waiter, or this thread when the
                // waiter has gone.
                found.reset();
            })
            .detach();
    }
    catch (const std::system_error&)
    {
        // Thrown when no thread can be started. The pipe exists by now, so the waiter is woken as
        // usual and finds the error.
        shared->finish({EAI_SYSTEM, {}});
    }
}

// Does not wait for the thread, only gives up its share of the state. The descriptor from readyFd
// must not be used afterwards.
NameLookup::~NameLookup() = default;

int NameLookup::readyFd() const
{
    return shared->fds[0];
}

bool NameLookup::isDone() const
{
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->done;
}

// Before the end this is error 0 without addresses, which looks like success: ask isDone first.
NameLookup::Result NameLookup::result() const
{
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->result;
}

NameLookup::Result NameLookup::systemResolver(const QByteArray& host)
{
    return lookUp(host, AI_ADDRCONFIG);
}

void NameLookup::setResolver(Resolver resolver)
{
    std::lock_guard<std::mutex> lock(resolverMutex);
    currentResolver = std::move(resolver);
}
