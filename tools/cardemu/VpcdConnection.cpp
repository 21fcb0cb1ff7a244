/*
 * Plays the card's end of the virtual reader's TCP connection. Serve reads a length-prefixed
 * message, passes it to the Device as a control or an APDU, and sends back the answer if there is
 * one. A pipe carries the stop request into each blocking wait, so another thread can end Connect
 * or Serve. VpcdSession runs Serve on its own thread and joins that thread before it drops the
 * connection.
 */
#include "cardemu/VpcdConnection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace CardEmu
{

namespace
{
// Controls are messages of exactly one byte; longer messages go to the card as APDUs.
constexpr std::uint8_t kPowerOff = 0x00;
constexpr std::uint8_t kPowerOn = 0x01;
constexpr std::uint8_t kReset = 0x02;
constexpr std::uint8_t kGetAtr = 0x04;
constexpr int kRetryMs = 100;

std::string Errno(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// Delayed ACKs would cost some 40 ms per APDU; quick-ACK mode lapses, so it is re-armed after reads.
void QuickAck(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}
} // namespace

VpcdConnection::VpcdConnection(Device& device) : device_(device)
{
    // Non-blocking, so that Stop cannot hang on a full pipe. Without a pipe, StopRequested is true
    // and Connect refuses to start.
    if (pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        stopPipe_[0] = stopPipe_[1] = -1;
        error_ = Errno("pipe");
    }
}

VpcdConnection::~VpcdConnection()
{
    Close();
    for (int fd : stopPipe_)
        if (fd >= 0)
            close(fd);
}

void VpcdConnection::Stop()
{
    if (stopPipe_[1] >= 0)
    {
        // The byte is never read back, so the pipe stays readable and later waits report Stopped
        // too. If the pipe is full the write fails, but the request is already pending.
        char c = 1;
        ssize_t ignored = write(stopPipe_[1], &c, 1);
        (void)ignored;
    }
}

bool VpcdConnection::StopRequested()
{
    return stopPipe_[0] < 0 || WaitReadable(-1, 0) == Wait::Stopped;
}

void VpcdConnection::Close()
{
    if (fd_ >= 0)
    {
        close(fd_);
        fd_ = -1;
    }
}

// Waits for fd or the stop pipe; a negative fd leaves just the pipe, which turns the call into a
// sleep that Stop can interrupt.
VpcdConnection::Wait VpcdConnection::WaitReadable(int fd, int timeoutMs)
{
    pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    int n = fd >= 0 ? 2 : 1;
    for (;;)
    {
        int r = poll(fds, static_cast<nfds_t>(n), timeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
        {
            error_ = Errno("poll");
            return Wait::Failed;
        }
        if (r == 0)
            return Wait::TimedOut;
        // The pipe is looked at first, so a stop wins over data that is already waiting. Hang-ups
        // and errors on fd count as Ready, and recv then tells which it was.
        if (fds[0].revents != 0)
            return Wait::Stopped;
        return Wait::Ready;
    }
}

bool VpcdConnection::Connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout)
{
    Close();
    if (stopPipe_[0] < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    {
        error_ = "not an IPv4 address: " + host;
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // Each attempt takes a new socket, since one whose connect failed cannot be reused
        // portably.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
        {
            error_ = Errno("socket");
            return false;
        }
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            QuickAck(fd);
            fd_ = fd;
            error_.clear();
            return true;
        }
        error_ = Errno("connect");
        close(fd);
        // The deadline is tested after the attempt, so a timeout of 0 still tries once.
        if (timeout.count() >= 0 && std::chrono::steady_clock::now() >= deadline)
            return false;
        // Pauses 100 ms between attempts; anything but a timeout means a stop or a poll error and
        // ends the retries.
        if (WaitReadable(-1, kRetryMs) != Wait::TimedOut)
            return false;
    }
}

// TCP may deliver a message in pieces, so this loops until n bytes are there. On false, why holds
// the reason and buf may be partly filled.
bool VpcdConnection::ReadExact(std::uint8_t* buf, std::size_t n, Ended& why)
{
    std::size_t got = 0;
    while (got < n)
    {
        Wait w = WaitReadable(fd_, -1);
        if (w == Wait::Stopped)
        {
            why = Ended::Stopped;
            return false;
        }
        if (w != Wait::Ready)
        {
            why = Ended::Failed;
            return false;
        }
        ssize_t r = recv(fd_, buf + got, n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
        {
            if (r < 0)
                error_ = Errno("recv");
            why = r == 0 ? Ended::PeerClosed : Ended::Failed;
            // A reset counts as the driver hanging up, just like an orderly close.
            if (r < 0 && errno == ECONNRESET)
                why = Ended::PeerClosed;
            return false;
        }
        got += static_cast<std::size_t>(r);
        QuickAck(fd_);
    }
    return true;
}

bool VpcdConnection::Send(const Bytes& payload)
{
    if (payload.size() > 0xFFFF)
    {
        error_ = "message too long for the length prefix";
        return false;
    }
    // The length goes high byte first: 258 bytes give the prefix 01 02.
    Bytes frame{static_cast<std::uint8_t>(payload.size() >> 8),
                static_cast<std::uint8_t>(payload.size() & 0xFF)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    std::size_t sent = 0;
    while (sent < frame.size())
    {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE that would end
        // the process.
        ssize_t r = send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
        {
            error_ = Errno("send");
            return false;
        }
        sent += static_cast<std::size_t>(r);
    }
    return true;
}

VpcdConnection::Ended VpcdConnection::Serve()
{
    if (fd_ < 0)
    {
        error_ = "not connected";
        return Ended::Failed;
    }
    for (;;)
    {
        Ended why = Ended::Failed;
        std::uint8_t head[2];
        if (!ReadExact(head, sizeof head, why))
            return why;
        // The bytes are widened to int before the shift, so 01 02 gives 258.
        Bytes message(static_cast<std::size_t>(head[0] << 8 | head[1]));
        if (!message.empty() && !ReadExact(message.data(), message.size(), why))
            return why;
        if (message.size() == 1)
        {
            switch (message[0])
            {
            case kPowerOff:
                device_.PowerOff();
                break;
            case kPowerOn:
                device_.PowerOn();
                break;
            case kReset:
                device_.Reset();
                break;
            case kGetAtr:
                // Of the controls, this one alone is answered; a reply to power or reset would be
                // taken for the answer to a later request.
                if (!Send(device_.Atr()))
                    return Ended::Failed;
                break;
            default:
                error_ = "unknown control byte " + ToHex({message[0]});
                return Ended::Failed;
            }
            continue;
        }
        if (message.empty())
            continue;
        if (!Send(device_.Transmit(message)))
            return Ended::Failed;
    }
}

VpcdSession::VpcdSession(Device& device, std::uint16_t port, std::string host)
    : device_(device), port_(port), host_(std::move(host))
{
}

VpcdSession::~VpcdSession()
{
    Remove();
}

bool VpcdSession::Insert(std::chrono::milliseconds timeout)
{
    // Ends an earlier session first: assigning to a std::thread that is still joinable would
    // terminate the program.
    Remove();
    connection_ = std::make_unique<VpcdConnection>(device_);
    if (!connection_->Connect(host_, port_, timeout))
    {
        connection_.reset();
        return false;
    }
    // Set before the thread starts; set afterwards, it could overwrite the false of a Serve that
    // had already returned.
    serving_ = true;
    thread_ = std::thread(
        [this]
        {
            connection_->Serve();
            serving_ = false;
        });
    return true;
}

void VpcdSession::Remove()
{
    // Stop, join, then reset: the thread uses connection_ until Serve returns, so the object must
    // outlive it.
    if (connection_)
        connection_->Stop();
    if (thread_.joinable())
        thread_.join();
    serving_ = false;
    connection_.reset();
}

} // namespace CardEmu
