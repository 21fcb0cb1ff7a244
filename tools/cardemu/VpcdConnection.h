// The card side of the vsmartcard virtual reader driver (vpcd): a TCP client that the driver
// drives with 2-byte big-endian length-prefixed messages. Connecting inserts the card,
// closing removes it.
#pragma once

#include "cardemu/Card.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace CardEmu
{

constexpr std::uint16_t kVpcdFirstPort = 35963; // Debian's vpcd: reader N listens on 35963 + N
constexpr const char* kVpcdHost = "127.0.0.1";

class VpcdConnection
{
  public:
    enum class Ended
    {
        PeerClosed, // the driver hung up (pcscd stopped)
        Stopped,    // Stop() was called
        Failed      // socket error or a message the driver never sends
    };

    explicit VpcdConnection(Device& device);
    ~VpcdConnection();
    VpcdConnection(const VpcdConnection&) = delete;
    VpcdConnection& operator=(const VpcdConnection&) = delete;

    // Connects, retrying while nobody listens (pcscd may still be starting), until connected,
    // `timeout` has passed (negative: no limit) or Stop() is called.
    bool Connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);
    // Answers the driver until it hangs up or Stop() is called. The socket stays open.
    Ended Serve();
    // Makes Connect and Serve return. Async-signal-safe, callable from any thread; sticky.
    void Stop();
    bool StopRequested();
    // Removes the card.
    void Close();
    bool IsConnected() const { return fd_ >= 0; }
    const std::string& LastError() const { return error_; }

  private:
    enum class Wait
    {
        Ready,
        Stopped,
        TimedOut,
        Failed
    };
    Wait WaitReadable(int fd, int timeoutMs);
    bool ReadExact(std::uint8_t* buf, std::size_t n, Ended& why);
    bool Send(const Bytes& payload);

    Device& device_;
    int fd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::string error_;
};

// A card in a virtual reader, served on its own thread: Insert connects, Remove disconnects.
class VpcdSession
{
  public:
    VpcdSession(Device& device, std::uint16_t port, std::string host = kVpcdHost);
    ~VpcdSession();
    VpcdSession(const VpcdSession&) = delete;
    VpcdSession& operator=(const VpcdSession&) = delete;

    // Connects (retrying until `timeout`) and starts serving; false when no driver listened in time.
    bool Insert(std::chrono::milliseconds timeout);
    // Closes the connection and waits for the serving thread. Harmless when not inserted.
    void Remove();
    // Connected and the driver has not hung up.
    bool IsInserted() const { return serving_.load(); }
    std::uint16_t Port() const { return port_; }

  private:
    Device& device_;
    std::uint16_t port_;
    std::string host_;
    std::unique_ptr<VpcdConnection> connection_;
    std::thread thread_;
    std::atomic<bool> serving_{false};
};

} // namespace CardEmu
