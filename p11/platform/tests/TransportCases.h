// The transcript tables the transport runs against the card emulator, in process
// and through pcscd: each case under T=0 and T=1, with the APDUs the card must
// see and the result and data the caller must get.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TransportTestSupport.h"
#include "cardemu/CardImage.h"
#include "cardemu/JavaCardPlatform.h"
#include "cardemu/ManageChannel.h"

namespace transporttest
{
// Test instructions of class 80 on every test card:
//   E0 P1P2  answers P1P2 bytes 00 01 02 ... (mod 256), 9000
//   E2 SW    answers the status word P1 P2 alone
//   E4       takes data (or none), 9000
//   E6       always 6C05
//   E8 SW    answers AA BB CC DD with the status word P1 P2
inline void AddTestCommands(CardEmu::Card& card)
{
    using CardEmu::Response;
    // P1 is the high byte of the length, so 80E00100 answers 256 bytes and 80E00010 answers 16.
    // The length comes from the command header alone. A case can therefore ask for 8 or 300 bytes
    // while the card holds another number, which is how the 6Cxx and Le 00 cases arise.
    card.AddCommand(0x80, 0xFF, 0xE0,
                    [](CardEmu::CommandContext& c)
                    {
                        Bytes data(static_cast<std::size_t>(c.apdu.p1 << 8 | c.apdu.p2));
                        // The content counts up so that a part fetched twice, lost or put in the
                        // wrong place shows in the comparison. Byte 256 would be 00 again, and
                        // Pattern() builds its expected strings by the same rule.
                        for (std::size_t i = 0; i < data.size(); ++i)
                            data[i] = static_cast<std::uint8_t>(i & 0xFF);
                        return std::optional<Response>(Response(data, 0x9000));
                    });
    // The caller picks the answer through the header: 80E26A82 gives 6A82. A status word that
    // announces data has none behind it here, so after 80E26120 the T=0 fetch of 20 (hex) bytes
    // gets 6985.
    card.AddCommand(0x80, 0xFF, 0xE2,
                    [](CardEmu::CommandContext& c) {
                        return std::optional<Response>(
                            Response(static_cast<std::uint16_t>(c.apdu.p1 << 8 | c.apdu.p2)));
                    });
    // The data is not looked at, so the result alone does not prove that it arrived intact. The
    // transcript comparison does that.
    card.AddCommand(0x80, 0xFF, 0xE4,
                    [](CardEmu::CommandContext&) { return std::optional<Response>(Response(0x9000)); });
    // The answer is 6C05 even when the command is repeated with Le 05, so a transport that
    // followed 6Cxx without a limit would never finish. The case with 80E60000 expects exactly two
    // commands.
    card.AddCommand(0x80, 0xFF, 0xE6,
                    [](CardEmu::CommandContext&) { return std::optional<Response>(Response(0x6C05)); });
    // This gives data together with a status word of the caller's choice, which separates warnings
    // from errors: with 6282 the caller keeps AABBCCDD, with 6A82 it must get nothing. Under T=0
    // the same four bytes are announced first as 6104 and the chosen status word comes with the
    // GET RESPONSE.
    card.AddCommand(0x80, 0xFF, 0xE8,
                    [](CardEmu::CommandContext& c)
                    {
                        return std::optional<Response>(
                            Response(Bytes{0xAA, 0xBB, 0xCC, 0xDD},
                                     static_cast<std::uint16_t>(c.apdu.p1 << 8 | c.apdu.p2)));
                    });
}

// The demo card with the test instructions, MANAGE CHANNEL and the maker's
// Java Card platform (test keys; UPDATE BINARY only under secure messaging).
struct TestCard
{
    std::shared_ptr<CardEmu::Card> card;
    std::shared_ptr<CardEmu::JavaCardPlatform> platform;
};

// Builds a new card on each call, so changes a test makes to one card do not reach the next. The
// flag goes to the demo card's maker, and the rest of the setup is the same for both protocols.
inline TestCard MakeTestCard(bool t0)
{
    TestCard t;
    t.card = CardEmu::Demo::MakeCard(t0);
    AddTestCommands(*t.card);
    CardEmu::AddManageChannel(*t.card);
    CardEmu::JavaCardProfile profile = CardEmu::DemoJavaCardProfile();
    // This has to be set before Install, which is handed the profile.
    profile.requireSecureMessaging = true;
    t.platform = CardEmu::JavaCardPlatform::Install(*t.card, profile);
    return t;
}

// Expected data of the E0 instruction as hexadecimal, starting at byte number `from`. Pattern(8,
// 8) is 08 to 0F and Pattern(4, 16) is 10111213, the second and last parts of the 20-byte answer
// in the 61xx chain case.
inline std::string Pattern(std::size_t n, std::size_t from = 0)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((from + i) & 0xFF);
    return Hex(b);
}

// Repeats the hexadecimal text, not bytes: "5A" taken 255 times is 510 characters, which stand for
// 255 bytes of data.
inline std::string Repeat(const std::string& hex, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += hex;
    return out;
}

// The table fills this by position, so a field added or moved here shifts the meaning of each row.
// The T=1 expectations come before the T=0 ones, and both strings and both transcripts have the
// same types, so the compiler would not notice a swap.
struct ApduCase
{
    const char* name;
    // The T=0 card's largest 61xx announcement.
    std::size_t chunk;
    // Does the sending and returns what the transport returned. The data string arrives empty, and
    // whatever it holds afterwards is compared with t1Data or t0Data. Cases that check more than
    // one step return 98 or 99 when a step of their own fails, values that no row expects.
    std::function<TarskCard::RV(CTransportAPDU&, CardEmu::Card&, CBinString& data)> run;
    // One result for both protocols: a caller must not be able to tell from it which protocol
    // carried the command.
    TarskCard::RV rv;
    std::string t1Data;
    std::vector<Apdu> t1;
    std::string t0Data;
    std::vector<Apdu> t0;
};

// Builds the `run` of a row that only receives. The arguments are captured by value because the
// function is kept in a static table and runs long after they are gone.
inline std::function<TarskCard::RV(CTransportAPDU&, CardEmu::Card&, CBinString&)>
Receiving(unsigned int header, std::size_t expected)
{
    return [=](CTransportAPDU& t, CardEmu::Card&, CBinString& out)
    {
        // The length of the string on entry is the number of bytes expected, and on return it is
        // the number received. With 0 the transport asks with Le 00. With 8 against a card that
        // holds 16, T=0 follows 6C10 and the string comes back with 16 bytes.
        out.SetLength(expected);
        return t.Receive(header, out);
    };
}

// The same for a command with data both ways. The data is kept as hexadecimal and converted at
// each run, and an empty string is the case that must go out as case 2, without an Lc byte.
inline std::function<TarskCard::RV(CTransportAPDU&, CardEmu::Card&, CBinString&)>
Exchanging(unsigned int header, const std::string& data, std::size_t expected)
{
    return [=](CTransportAPDU& t, CardEmu::Card&, CBinString& out)
    {
        out.SetLength(expected);
        return t.Exchange(header, Bin(data), out);
    };
}

// The caller's string is left alone here, so these rows expect empty data under both protocols.
inline std::function<TarskCard::RV(CTransportAPDU&, CardEmu::Card&, CBinString&)>
Transmitting(unsigned int header, const std::string& data)
{
    return [=](CTransportAPDU& t, CardEmu::Card&, CBinString&) { return t.Transmit(header, Bin(data)); };
}

// The table is built on the first call and then shared. The rows rely on their order in one
// respect: the last one registers MANAGE CHANNEL anew on the card, and a row placed after it would
// run with that registration.
inline const std::vector<ApduCase>& ApduCases()
{
    // Data on each side of the short APDU limit: 255 bytes still fit the one-byte Lc as FF, while
    // 256 must be refused with result 10 and an empty transcript, before anything reaches the
    // card.
    static const std::string b255 = Repeat("5A", 255);
    static const std::string b256 = Repeat("5A", 256);
    static const std::vector<ApduCase> cases = {
        {"case 1",
         256,
         [](CTransportAPDU& t, CardEmu::Card&, CBinString&) { return t.Signal(0x80E29000); },
         0,
         "",
         {{"80E29000", "9000"}},
         "",
         {{"80E29000", "9000"}}},
        {"case 2 asks for the expected length",
         256,
         Receiving(0x80E00004, 4),
         0,
         "00010203",
         {{"80E0000404", "000102039000"}},
         "00010203",
         {{"80E0000404", "000102039000"}}},
        {"case 2 without an expected length sends Le 00; T=0 takes the length from 6Cxx",
         256,
         Receiving(0x80E00010, 0),
         0,
         Pattern(16),
         {{"80E0001000", Pattern(16) + "9000"}},
         Pattern(16),
         {{"80E0001000", "6C10"}, {"80E0001010", Pattern(16) + "9000"}}},
        {"case 2 with 300 expected sends Le 00 and takes 256 bytes",
         256,
         Receiving(0x80E00100, 300),
         0,
         Pattern(256),
         {{"80E0010000", Pattern(256) + "9000"}},
         Pattern(256),
         {{"80E0010000", Pattern(256) + "9000"}}},
        {"6Cxx asking for more than expected is followed with room for it",
         256,
         Receiving(0x80E00010, 8),
         0,
         Pattern(8),
         {{"80E0001008", Pattern(8) + "9000"}},
         Pattern(16),
         {{"80E0001008", "6C10"}, {"80E0001010", Pattern(16) + "9000"}}},
        {"6Cxx is followed once only",
         256,
         Receiving(0x80E60000, 0),
         2,
         "",
         {{"80E6000000", "6C05"}, {"80E6000005", "6C05"}},
         "",
         {{"80E6000000", "6C05"}, {"80E6000005", "6C05"}}},
        {"case 3",
         256,
         Transmitting(0x80E40000, "0102030405"),
         0,
         "",
         {{"80E40000050102030405", "9000"}},
         "",
         {{"80E40000050102030405", "9000"}}},
        {"case 3 of 255 bytes",
         256,
         Transmitting(0x80E40000, b255),
         0,
         "",
         {{"80E40000FF" + b255, "9000"}},
         "",
         {{"80E40000FF" + b255, "9000"}}},
        {"case 3 of 256 bytes is refused unsent", 256, Transmitting(0x80E40000, b256), 10, "", {}, "", {}},
        {"case 3 without data goes as case 1",
         256,
         Transmitting(0x80E40000, ""),
         0,
         "",
         {{"80E40000", "9000"}},
         "",
         {{"80E40000", "9000"}}},
        {"case 4 without an expected length",
         256,
         Exchanging(0x80E00010, "AABB", 0),
         0,
         Pattern(16),
         {{"80E0001002AABB00", Pattern(16) + "9000"}},
         Pattern(16),
         {{"80E0001002AABB", "6110"}, {"00C0000010", Pattern(16) + "9000"}}},
        {"case 4 asks for the expected length (not under T=0)",
         256,
         Exchanging(0x80E00010, "AABB", 16),
         0,
         Pattern(16),
         {{"80E0001002AABB10", Pattern(16) + "9000"}},
         Pattern(16),
         {{"80E0001002AABB", "6110"}, {"00C0000010", Pattern(16) + "9000"}}},
        {"61xx chain",
         8,
         Exchanging(0x80E00014, "AA", 0),
         0,
         Pattern(20),
         {{"80E0001401AA00", Pattern(20) + "9000"}},
         Pattern(20),
         {{"80E0001401AA", "6108"},
          {"00C0000008", Pattern(8) + "6108"},
          {"00C0000008", Pattern(8, 8) + "6104"},
          {"00C0000004", Pattern(4, 16) + "9000"}}},
        {"6100 is fetched with Le 00",
         256,
         Exchanging(0x80E00100, "AA", 0),
         0,
         Pattern(256),
         {{"80E0010001AA00", Pattern(256) + "9000"}},
         Pattern(256),
         {{"80E0010001AA", "6100"}, {"00C0000000", Pattern(256) + "9000"}}},
        {"case 4 without data goes as case 2",
         256,
         Exchanging(0x80E00004, "", 0),
         0,
         "00010203",
         {{"80E0000400", "000102039000"}},
         "00010203",
         {{"80E0000400", "6C04"}, {"80E0000404", "000102039000"}}},
        {"case 4 of 256 bytes is refused unsent", 256, Exchanging(0x80E00004, b256, 0), 10, "", {}, "", {}},
        {"6120 is fetched under T=0 only",
         256,
         Exchanging(0x80E26120, "00", 0),
         2,
         "",
         {{"80E261200100"
           "00",
           "6120"}},
         "",
         {{"80E2612001"
           "00",
           "6120"},
          {"00C0000020", "6985"}}},
        {"an error status word leaves the response empty",
         256,
         Exchanging(0x80E86A82, "00", 0),
         25,
         "",
         {{"80E86A82010000", "AABBCCDD6A82"}},
         "",
         {{"80E86A820100", "6104"}, {"00C0000004", "AABBCCDD6A82"}}},
        {"a warning keeps the response",
         256,
         Exchanging(0x80E86282, "00", 0),
         0,
         "AABBCCDD",
         {{"80E86282010000", "AABBCCDD6282"}},
         "AABBCCDD",
         {{"80E862820100", "6104"}, {"00C0000004", "AABBCCDD6282"}}},
        {"the channel number goes into CLA, MANAGE CHANNEL does not",
         256,
         [](CTransportAPDU& t, CardEmu::Card&, CBinString& out)
         {
             // Channel 1 is certain only because the runner closes the card's channels before each
             // case. 99 marks a failed setup, so that it is not taken for a result of the
             // transport.
             if (!t.OpenChannel() || t.GetChannel() != 1)
                 return TarskCard::RV(99);
             // The channel number is added to the class byte: 80 becomes 81 on channel 1. The
             // plain Transmit would send 80.
             TarskCard::RV rv = t.TransmitChannel(0x80E40000, Bin("01"));
             // `out` is still empty, so this asks with Le 00 under T=1. Under T=0 the answer is
             // fetched with 01C0000004, which shows that GET RESPONSE has to carry the channel as
             // well. A failure of the first command is kept and not overwritten by this one.
             if (rv == 0)
                 rv = t.ExchangeChannel(0x80E00004, Bin("AA"), out);
             // Closing comes even after a failed command, and it must go out as 00708001, with the
             // channel in P2 and class 00. 98 then tells a channel that stayed open from a failed
             // exchange.
             t.CloseChannel();
             return t.HasChannelOpen() ? TarskCard::RV(98) : rv;
         },
         0,
         "00010203",
         {{"0070000001", "019000"},
          {"81E400000101", "9000"},
          {"81E0000401AA00", "000102039000"},
          {"00708001", "9000"}},
         "00010203",
         {{"0070000001", "019000"},
          {"81E400000101", "9000"},
          {"81E0000401AA", "6104"},
          {"01C0000004", "000102039000"},
          {"00708001", "9000"}}},
        {"GET RESPONSE on channel 2",
         256,
         [](CTransportAPDU& t, CardEmu::Card& card, CBinString& out)
         {
             // Taking channel 1 on the card itself, without an APDU, makes MANAGE CHANNEL hand out
             // 2, and nothing of it appears in the transcript.
             card.OpenChannel(1);
             if (!t.OpenChannel() || t.GetChannel() != 2)
                 return TarskCard::RV(99);
             // The channel is left open on purpose of the transcript, which ends with the answer.
             // The runner's CloseChannel before the next case closes it, ahead of the clearing of
             // the recorder.
             return t.ExchangeChannel(0x80E00020, Bin("AA"), out);
         },
         0,
         Pattern(32),
         {{"0070000001", "029000"}, {"82E0002001AA00", Pattern(32) + "9000"}},
         Pattern(32),
         {{"0070000001", "029000"}, {"82E0002001AA", "6120"}, {"02C0000020", Pattern(32) + "9000"}}},
        {"a channel above 3 is closed again",
         256,
         [](CTransportAPDU& t, CardEmu::Card& card, CBinString&)
         {
             // With 1 to 3 taken, the next free channel is 4, the first that does not fit the two
             // low bits of the class byte.
             for (std::uint8_t n = 1; n <= 3; ++n)
                 card.OpenChannel(n);
             // Registered again with 19, the card can hand out numbers above 3, and it answers 04
             // 9000 here.
             CardEmu::AddManageChannel(card, 19);
             // Both must be false: the transport reports no channel and holds none. That the
             // card's channel was not left behind shows in the transcript, as 00708004.
             return t.OpenChannel() || t.HasChannelOpen() ? TarskCard::RV(99) : TarskCard::RV(0);
         },
         0,
         "",
         {{"0070000001", "049000"}, {"00708004", "9000"}},
         "",
         {{"0070000001", "049000"}, {"00708004", "9000"}}},
    };
    return cases;
}

// Runs every case against one card: `t0` picks the transcript to expect.
// Logical channels are closed between cases.
inline void RunApduCases(bool t0, CTransportAPDU& transport, RecordingLink& recorder, CardEmu::Card& card)
{
    for (const ApduCase& c : ApduCases())
    {
        SCOPED_TRACE(std::string(c.name) + (t0 ? " (T=0)" : " (T=1)"));
        // This can send a command when the previous case left a channel open, so it has to come
        // before the recorder is cleared. Otherwise that command would be the first entry of this
        // case's transcript.
        transport.CloseChannel();
        {
            // The card's settings are changed under its lock, and the block releases it before the
            // case starts to send commands.
            auto lock = card.Lock();
            // With 8, a 20-byte answer is announced as 6108, 6108 and 6104. With 256 it would be
            // fetched in one piece.
            card.T0().chunk = c.chunk;
            // The loop starts at 1 because channel 0 is the basic channel, which stays open. It
            // also closes channels that a case opened on the card directly, which the transport
            // knows nothing of.
            for (std::uint8_t n = 1; n < CardEmu::Card::kChannels; ++n)
                card.CloseChannel(n);
        }
        recorder.Clear();
        CBinString data;
        EXPECT_EQ(c.rv, c.run(transport, card, data));
        // Comparing the hexadecimal text checks the length too: bytes left in the string after an
        // error status word would show here, since those rows expect an empty text.
        EXPECT_EQ(t0 ? c.t0Data : c.t1Data, Hex(data));
        const std::vector<Apdu>& expected = t0 ? c.t0 : c.t1;
        const std::vector<Apdu> seen = recorder.Transcript();
        EXPECT_EQ(expected.size(), seen.size());
        // A wrong number of APDUs is already reported above. Stopping at the shorter list keeps
        // the indexes valid and still shows the first APDU that differs.
        for (std::size_t i = 0; i < expected.size() && i < seen.size(); ++i)
        {
            EXPECT_EQ(expected[i].command, seen[i].command) << "APDU " << i;
            EXPECT_EQ(expected[i].response, seen[i].response) << "APDU " << i;
        }
    }
}

// Every status word of the mapping, and its result.
struct StatusCase
{
    uint16_t sw;
    TarskCard::RV rv;
};

// Neighbouring values are listed to pin the edges of the mapping: 63C0 is 14 but 63C1 to 63CF are
// 15, 63D0 falls back to 2, 6282 counts as success while 6281 does not, and 6100 gives 0 while
// 6120 gives 2.
inline const std::vector<StatusCase>& StatusCases()
{
    static const std::vector<StatusCase> cases = {
        {0x9000, 0},  {0x6100, 0},  {0x6200, 0},  {0x6282, 0},  {0x6285, 30}, {0x6300, 15}, {0x63C0, 14},
        {0x63C1, 15}, {0x63C2, 15}, {0x63CF, 15}, {0x6981, 29}, {0x6982, 18}, {0x6983, 14}, {0x6A82, 25},
        {0x6A83, 28}, {0x6A84, 27}, {0x6A86, 26}, {0x6A89, 26}, {0x6A88, 24}, {0x6120, 2},  {0x6700, 2},
        {0x6A80, 2},  {0x6D00, 2},  {0x6F00, 2},  {0x6281, 2},  {0x63D0, 2},  {0x6C10, 2},  {0x9001, 2},
    };
    return cases;
}

// Case 1 of the E2 instruction for each status word: the card's status word
// reaches the caller as its result and stays readable in the last result.
inline void RunStatusCases(CTransportAPDU& transport)
{
    for (const StatusCase& c : StatusCases())
    {
        SCOPED_TRACE(
            CardEmu::ToHex({static_cast<std::uint8_t>(c.sw >> 8), static_cast<std::uint8_t>(c.sw)}, '\0'));
        // The status word takes the place of P1 P2, so 6A82 is requested with the header 80E26A82.
        EXPECT_EQ(c.rv, transport.Signal(0x80E20000 | c.sw));
        EXPECT_EQ(c.sw, transport.GetLastResult()->GetStatusWord());
        // A refusal by the card is still a successful transfer, so the PC/SC code has to be 0 even
        // for 6F00.
        EXPECT_EQ(0u, transport.GetLastResult()->GetPcscCode());
        // SUCCESS() is narrower than the result: 6282 and 6100 give result 0, but SUCCESS() is
        // true for 9000 alone.
        EXPECT_EQ(c.sw == 0x9000, transport.GetLastResult()->SUCCESS());
    }
}
} // namespace transporttest
