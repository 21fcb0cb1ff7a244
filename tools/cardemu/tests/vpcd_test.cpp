// The vpcd transport against a stand-in for the reader driver on loopback (no pcscd needed).
#include "cardemu/CardImage.h"
#include "cardemu/VpcdConnection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace CardEmu;
using namespace std::chrono_literals;

namespace
{

// Plays the driver's side: listens on an ephemeral loopback port and speaks the framing.
class FakeDriver
{
  public:
    // With port 0 the kernel picks a free port. A fixed port lets a test bring the driver up later
    // on a number the client already knows.
    explicit FakeDriver(std::uint16_t port = 0)
    {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ =
            bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listen_, 1) == 0;
        // Reads the address back, because with port 0 the number is known only after bind.
        socklen_t len = sizeof addr;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~FakeDriver()
    {
        Hangup();
        close(listen_);
    }
    bool Bound() const { return bound_; }
    std::uint16_t Port() const { return port_; }
    bool Accept()
    {
        client_ = accept(listen_, nullptr, nullptr);
        return client_ >= 0;
    }
    // Can be called twice: resetting client_ keeps the destructor from closing the same descriptor
    // number again after a test has already hung up.
    void Hangup()
    {
        if (client_ >= 0)
            close(client_);
        client_ = -1;
    }
    // Like vpcd: the length and the payload in two writes, no TCP_NODELAY.
    void Send(const Bytes& payload, bool byteByByte = false)
    {
        // The length goes out high byte first, so a 7-byte APDU is preceded by 00 07. Two bytes
        // limit a payload to 65535.
        Bytes frame{static_cast<std::uint8_t>(payload.size() >> 8),
                    static_cast<std::uint8_t>(payload.size())};
        // ASSERT_EQ returns from the enclosing function, which must therefore be void. A failed
        // write ends Send but not the calling test.
        ASSERT_EQ(write(client_, frame.data(), 2), 2);
        // Single-byte writes can reach the peer in pieces, so its reader has to assemble a payload
        // from several reads.
        if (byteByByte)
        {
            for (std::uint8_t b : payload)
                ASSERT_EQ(write(client_, &b, 1), 1);
        }
        else if (!payload.empty())
        {
            ASSERT_EQ(write(client_, payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
        }
    }
    // The next frame, or nullopt when the card side closed.
    std::optional<Bytes> Receive()
    {
        std::uint8_t head[2];
        if (!ReadAll(head, 2))
            return std::nullopt;
        // Head bytes 00 09 give a 9-byte body. A zero length yields an empty Bytes, which differs
        // from the nullopt of a closed connection.
        Bytes body(static_cast<std::size_t>(head[0] << 8 | head[1]));
        if (!body.empty() && !ReadAll(body.data(), body.size()))
            return std::nullopt;
        return body;
    }
    // True when nothing arrives within `wait` (the card answers control bytes with silence).
    bool Quiet(std::chrono::milliseconds wait)
    {
        // The whole wait goes into the microseconds field, so it has to stay below one second: 100
        // ms becomes 100000.
        timeval tv{0, static_cast<suseconds_t>(wait.count() * 1000)};
        setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::uint8_t b;
        // MSG_PEEK leaves a byte that did arrive in the queue for the next Receive. A timeout
        // gives -1 and counts as quiet, whereas a closed connection gives 0 and does not.
        ssize_t r = recv(client_, &b, 1, MSG_PEEK);
        timeval none{0, 0};
        // A zero timeout restores blocking reads, which Receive relies on.
        setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        return r < 0;
    }

  private:
    bool ReadAll(std::uint8_t* p, std::size_t n)
    {
        // A stream read may deliver fewer bytes than asked for, so the loop goes on until n is
        // used up; end of stream or an error ends it early.
        while (n > 0)
        {
            ssize_t r = read(client_, p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    int listen_ = -1;
    int client_ = -1;
    bool bound_ = false;
    std::uint16_t port_ = 0;
};

// Records what the transport asked of the card.
class RecordingDevice : public Device
{
  public:
    Bytes Atr() override { return FromHex("3B0141"); }
    void PowerOn() override { events += "on;"; }
    void PowerOff() override { events += "off;"; }
    void Reset() override { events += "reset;"; }
    Bytes Transmit(const Bytes& apdu) override
    {
        // Echoing the APDU before 9000 lets a test see from the answer that the bytes arrived
        // intact. Atr() leaves no trace in events.
        events += "apdu " + ToHex(apdu, '\0') + ";";
        return apdu + FromHex("9000");
    }
    std::string events;
};

} // namespace

TEST(Vpcd, AnswersControlBytesAndApdus)
{
    FakeDriver driver;
    ASSERT_TRUE(driver.Bound());
    RecordingDevice device;
    VpcdConnection connection(device);
    // Connect can succeed before Accept runs on this same thread, since the kernel completes the
    // handshake for a listening socket.
    ASSERT_TRUE(connection.Connect(kVpcdHost, driver.Port(), 2s)) << connection.LastError();
    ASSERT_TRUE(driver.Accept());
    // Serve blocks until the connection ends, so it runs on its own thread while this one plays
    // the driver.
    auto served = std::async(std::launch::async, [&] { return connection.Serve(); });

    driver.Send({0x04});
    EXPECT_EQ(driver.Receive(), FromHex("3B0141"));
    driver.Send({0x01});
    EXPECT_TRUE(driver.Quiet(100ms)) << "power on needs no answer";
    driver.Send(FromHex("00A4040C02AABB"), true);
    EXPECT_EQ(driver.Receive(), FromHex("00A4040C02AABB9000"));
    driver.Send({0x02});
    driver.Send({0x00});
    // Reset and power off have no answer to wait for. Frames are handled in order, so the reply to
    // this ATR request shows that both were processed.
    driver.Send({0x04});
    EXPECT_EQ(driver.Receive(), FromHex("3B0141"));
    driver.Hangup();
    ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(served.get(), VpcdConnection::Ended::PeerClosed);
    // Read only after served.get(), when the serving thread has finished writing the string.
    EXPECT_EQ(device.events, "on;apdu 00A4040C02AABB;reset;off;");
}

TEST(Vpcd, CardAnswersThroughTheTransport)
{
    FakeDriver driver;
    auto card = Demo::MakeCard(true);
    VpcdSession session(*card, driver.Port());
    ASSERT_TRUE(session.Insert(2s));
    ASSERT_TRUE(driver.Accept());
    driver.Send({0x04});
    EXPECT_EQ(driver.Receive(), Demo::AtrT0());
    driver.Send(FromHex("00A4000C022F02"));
    EXPECT_EQ(driver.Receive(), FromHex("9000"));
    driver.Send(FromHex("00B0000020"));
    // Status 6Cxx means a wrong expected length, with xx the right one: 0x20 asks for 32 bytes,
    // and 0A says 10 are there.
    EXPECT_EQ(driver.Receive(), FromHex("6C0A"));
    EXPECT_TRUE(session.IsInserted());
}

namespace
{
// A card inserted into the stand-in driver through a VpcdSession.
class VpcdSessionTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(session.Insert(2s));
        ASSERT_TRUE(driver.Accept());
    }
    // The order of the members matters: the driver must exist before the session asks for its
    // port, and the session is destroyed first, while device and driver are still alive.
    FakeDriver driver;
    RecordingDevice device;
    VpcdSession session{device, driver.Port()};
};

// A port that nobody listens on.
std::uint16_t FreePort()
{
    // The probe's destructor closes its listener on return, which leaves the port number without a
    // listener.
    FakeDriver probe;
    return probe.Port();
}
} // namespace

TEST_F(VpcdSessionTest, RemoveClosesTheConnectionPromptly)
{
    auto start = std::chrono::steady_clock::now();
    session.Remove();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(session.IsInserted());
    EXPECT_EQ(driver.Receive(), std::nullopt) << "the driver sees the card go";
}

TEST(Vpcd, ConnectWaitsForTheDriver)
{
    std::uint16_t port = FreePort();
    RecordingDevice device;
    VpcdConnection early(device);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(early.Connect(kVpcdHost, port, 300ms));
    auto waited = std::chrono::steady_clock::now() - start;
    // A refused loopback connect fails at once, so lasting the full 300 ms shows that Connect
    // keeps trying until its limit.
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 3s);

    VpcdConnection later(device);
    auto connected = std::async(std::launch::async, [&] { return later.Connect(kVpcdHost, port, 10s); });
    std::this_thread::sleep_for(300ms); // the driver comes up late, as pcscd does
    FakeDriver driver(port);
    ASSERT_TRUE(driver.Bound());
    // No Accept is needed here: a listening socket is enough for the client's connect to succeed.
    EXPECT_TRUE(connected.get()) << later.LastError();
}

TEST(Vpcd, StopEndsAnEndlessConnect)
{
    std::uint16_t port = FreePort();
    RecordingDevice device;
    VpcdConnection connection(device);
    auto connected =
        std::async(std::launch::async,
                   [&] { return connection.Connect(kVpcdHost, port, std::chrono::milliseconds(-1)); });
    // Gives Connect time to get into its retries, so that Stop interrupts a running attempt.
    std::this_thread::sleep_for(200ms);
    connection.Stop();
    ASSERT_EQ(connected.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(connected.get());
    EXPECT_TRUE(connection.StopRequested());
}

TEST_F(VpcdSessionTest, RoundTripsAreNotHeldByDelayedAcks)
{
    // The driver writes length and payload separately without TCP_NODELAY, so its second write
    // waits for our ACK: without quick ACKs each exchange would take some 40 ms.
    constexpr int kRounds = 100;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i)
    {
        driver.Send(FromHex("00B0000010"));
        ASSERT_EQ(driver.Receive(), FromHex("00B00000109000"));
    }
    // At 40 ms each, 100 delayed rounds would take about 4 s, well over this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << kRounds << " round trips";
}
