// The emulator through the real pcscd and vpcd's virtual readers.
#include "cardemu/CardImage.h"
#include "cardemu/bench/PcscBenchTest.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace CardEmu;
using namespace CardEmu::Bench;
using namespace std::chrono_literals;

extern char** environ;

namespace
{

// A card handle on one reader.
class Connection
{
  public:
    Connection(SCARDCONTEXT ctx, const std::string& reader, DWORD protocols)
    {
        rv = SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, protocols, &handle, &protocol);
    }
    ~Connection()
    {
        if (rv == SCARD_S_SUCCESS)
            SCardDisconnect(handle, SCARD_LEAVE_CARD);
    }
    Response Transmit(const Bytes& apdu, LONG* status = nullptr)
    {
        const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        std::uint8_t buf[300];
        DWORD len = sizeof buf;
        LONG r = SCardTransmit(handle, pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, buf, &len);
        if (status != nullptr)
            *status = r;
        EXPECT_TRUE(status != nullptr || r == SCARD_S_SUCCESS) << PcscError(r);
        if (r != SCARD_S_SUCCESS)
            return Response(0);
        return Response::Decode(Bytes(buf, buf + len));
    }
    LONG rv;
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
};

Bytes SelectAid(const Bytes& aid)
{
    return FromHex("00A4040C") + Bytes{static_cast<std::uint8_t>(aid.size())} + aid;
}

class CardemuPcsc : public PcscBenchTest
{
};

} // namespace

TEST_F(CardemuPcsc, BothVirtualReadersAreListedEmpty)
{
    auto readers = Pcsc().Readers();
    for (int i = 0; i < kVirtualReaders; ++i)
    {
        EXPECT_EQ(ReaderName(i), "Virtual PCD 00 0" + std::to_string(i));
        EXPECT_NE(std::find(readers.begin(), readers.end(), ReaderName(i)), readers.end());
        DWORD state = 0;
        Bytes atr;
        ASSERT_TRUE(Pcsc().ReaderState(ReaderName(i), state, atr));
        EXPECT_TRUE(state & SCARD_STATE_EMPTY) << std::hex << state;
        EXPECT_FALSE(state & SCARD_STATE_PRESENT) << std::hex << state;
    }
}

TEST_F(CardemuPcsc, InsertedCardShowsItsAtrInThatReaderOnly)
{
    struct Case
    {
        int reader;
        Bytes atr;
        DWORD protocol;
    };
    const Case cases[] = {
        {0, Demo::AtrT1(), SCARD_PROTOCOL_T1},
        {1, MakeAtr({0x11, 0x22, 0x33, 0x44}, true), SCARD_PROTOCOL_T1},
        {1, Demo::AtrT0(), SCARD_PROTOCOL_T0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(ToHex(c.atr));
        auto card = Demo::MakeCard(c.protocol == SCARD_PROTOCOL_T0);
        card->SetAtr(c.atr);
        ASSERT_NO_FATAL_FAILURE(InsertCard(c.reader, std::move(card)));
        Connection conn(Context(), ReaderName(c.reader), SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
        ASSERT_EQ(conn.rv, SCARD_S_SUCCESS) << PcscError(conn.rv);
        EXPECT_EQ(conn.protocol, c.protocol);

        char name[200];
        DWORD nameLen = sizeof name, state = 0, protocol = 0, atrLen = 33;
        std::uint8_t atr[33];
        ASSERT_EQ(SCardStatus(conn.handle, name, &nameLen, &state, &protocol, atr, &atrLen), SCARD_S_SUCCESS);
        EXPECT_EQ(std::string(name), ReaderName(c.reader));
        EXPECT_TRUE(state & SCARD_PRESENT) << std::hex << state;
        EXPECT_TRUE(state & SCARD_POWERED) << std::hex << state;
        EXPECT_EQ(Bytes(atr, atr + atrLen), c.atr);

        DWORD other = 0;
        Bytes none;
        ASSERT_TRUE(Pcsc().ReaderState(ReaderName(1 - c.reader), other, none));
        EXPECT_TRUE(other & SCARD_STATE_EMPTY) << std::hex << other;
        ASSERT_NO_FATAL_FAILURE(RemoveCard(c.reader));
    }
}

TEST_F(CardemuPcsc, SelectReadAndUpdateRoundTrip)
{
    std::shared_ptr<Card> card = Demo::MakeCard();
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, card));
    Connection conn(Context(), ReaderName(0), SCARD_PROTOCOL_T1);
    ASSERT_EQ(conn.rv, SCARD_S_SUCCESS) << PcscError(conn.rv);

    EXPECT_EQ(conn.Transmit(SelectAid(Demo::Aid())).sw, Sw::kOk);
    Response text = conn.Transmit(FromHex("00B0810000"));
    EXPECT_EQ(text.sw, Sw::kEndOfFile);
    {
        auto lock = card->Lock();
        EXPECT_EQ(text.data, card->Fs().Find({Demo::kAppDf, Demo::kTextEf})->data());
    }
    EXPECT_EQ(conn.Transmit(FromHex("00D6840104CAFEF00D")).sw, Sw::kOk);
    Response back = conn.Transmit(FromHex("00B0000006"));
    EXPECT_EQ(back.data, FromHex("00CAFEF00D00"));
    {
        auto lock = card->Lock();
        EXPECT_EQ(card->Fs().Find({Demo::kAppDf, Demo::kScratchEf})->data()[1], 0xCA);
    }
    EXPECT_EQ(conn.Transmit(FromHex("00A4000C024242")).sw, Sw::kFileNotFound);
}

TEST_F(CardemuPcsc, T0CardAnswersAreSeenRaw)
{
    auto card = Demo::MakeCard(true);
    card->T0().chunk = 16;
    ASSERT_NO_FATAL_FAILURE(InsertCard(1, std::move(card)));
    Connection conn(Context(), ReaderName(1), SCARD_PROTOCOL_T0);
    ASSERT_EQ(conn.rv, SCARD_S_SUCCESS) << PcscError(conn.rv);
    ASSERT_EQ(conn.protocol, static_cast<DWORD>(SCARD_PROTOCOL_T0));

    Bytes aid = Demo::Aid();
    Bytes select = FromHex("00A40400") + Bytes{static_cast<std::uint8_t>(aid.size())} + aid;
    EXPECT_EQ(conn.Transmit(select).sw, 0x6110);
    EXPECT_EQ(conn.Transmit(FromHex("00C0000020")).sw, 0x6C10);
    Response part = conn.Transmit(FromHex("00C0000010"));
    EXPECT_EQ(part.data.size(), 16u);
    EXPECT_EQ((part.sw >> 8), 0x61);
    EXPECT_EQ(conn.Transmit(FromHex("00B0810040")).sw, 0x6C25);
    Response text = conn.Transmit(FromHex("00B0810025"));
    EXPECT_EQ(text.sw, Sw::kOk);
    EXPECT_EQ(std::string(text.data.begin(), text.data.end()), "Hello from the Dunvale card emulator.");
}

TEST_F(CardemuPcsc, RemovedCardIsGoneAndComesBack)
{
    ASSERT_NO_FATAL_FAILURE(InsertCard(0));
    {
        Connection conn(Context(), ReaderName(0), SCARD_PROTOCOL_T1);
        ASSERT_EQ(conn.rv, SCARD_S_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
        LONG rv = SCARD_S_SUCCESS;
        conn.Transmit(FromHex("00A4000C"), &rv);
        EXPECT_EQ(rv, SCARD_W_REMOVED_CARD) << PcscError(rv);
    }
    DWORD state = 0;
    Bytes atr;
    ASSERT_TRUE(Pcsc().ReaderState(ReaderName(0), state, atr));
    EXPECT_TRUE(state & SCARD_STATE_EMPTY) << std::hex << state;
    Connection none(Context(), ReaderName(0), SCARD_PROTOCOL_T1);
    EXPECT_EQ(none.rv, SCARD_E_NO_SMARTCARD) << PcscError(none.rv);

    ASSERT_NO_FATAL_FAILURE(InsertCard(0));
    Connection again(Context(), ReaderName(0), SCARD_PROTOCOL_T1);
    EXPECT_EQ(again.rv, SCARD_S_SUCCESS) << PcscError(again.rv);
}

// A client that unpowers a card already taken out has pcscd mark the reader empty before its
// poller has seen the card go; a card put in before the poller's next look would be taken for
// the old one and the reader would stay empty. The card goes back once the poller counted it out.
TEST_F(CardemuPcsc, CardPutBackAfterAnUnpowerOfTheGoneCardShows)
{
    VirtualCard card(1, Demo::MakeCard());
    ASSERT_TRUE(card.Insert());
    std::optional<unsigned> in = Pcsc().WaitForCardEvents(ReaderName(1), true, std::nullopt);
    ASSERT_TRUE(in);
    {
        Connection conn(Context(), ReaderName(1), SCARD_PROTOCOL_T1);
        ASSERT_EQ(conn.rv, SCARD_S_SUCCESS);
        card.Remove();
        SCardDisconnect(conn.handle, SCARD_UNPOWER_CARD);
        conn.rv = SCARD_E_INVALID_HANDLE;
    }
    ASSERT_TRUE(Pcsc().WaitForCardEvents(ReaderName(1), false, in)) << "pcscd never counted the card out";
    ASSERT_TRUE(card.Insert());
    std::optional<unsigned> back = Pcsc().WaitForCardEvents(ReaderName(1), true, std::nullopt);
    EXPECT_TRUE(back) << "the card put back does not show";
    card.Remove();
    EXPECT_TRUE(Pcsc().WaitForCardEvents(ReaderName(1), false, back));
}

TEST_F(CardemuPcsc, ApdusThroughPcscdAreFast)
{
    // With delayed ACKs on the driver connection each APDU would cost about 45 ms.
    ASSERT_NO_FATAL_FAILURE(InsertCard(0));
    Connection conn(Context(), ReaderName(0), SCARD_PROTOCOL_T1);
    ASSERT_EQ(conn.rv, SCARD_S_SUCCESS);
    constexpr int kApdus = 200;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kApdus; ++i)
        ASSERT_EQ(conn.Transmit(FromHex("00B0810004")).sw, Sw::kOk);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << kApdus << " APDUs";
}

TEST_F(CardemuPcsc, ProgramInsertsUntilTerminated)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {DUNVALE_CARDEMU_PROGRAM, "--reader", "1", "--t0", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    char line[256] = {};
    bool ready = std::fgets(line, sizeof line, lines) != nullptr;
    EXPECT_TRUE(ready);
    EXPECT_NE(std::string(line).find("card inserted at 127.0.0.1:35964 ATR " + ToHex(Demo::AtrT0(), '\0')),
              std::string::npos)
        << line;
    EXPECT_TRUE(Pcsc().WaitForCard(ReaderName(1), true));
    DWORD state = 0;
    Bytes atr;
    ASSERT_TRUE(Pcsc().ReaderState(ReaderName(1), state, atr));
    EXPECT_EQ(atr, Demo::AtrT0());

    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(std::fgets(line, sizeof line, lines) != nullptr);
    EXPECT_EQ(std::string(line), "dunvale-cardemu: card removed\n");
    std::fclose(lines);
    EXPECT_TRUE(Pcsc().WaitForCard(ReaderName(1), false));
}
