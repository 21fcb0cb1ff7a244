// The APDU transport against the card emulator in process: the emulator
// stands in for the resource manager behind the transport's link.
#include "TransportCases.h"

// Own names: this file shares a translation unit with others in unity builds.
namespace transport_test
{

using namespace transporttest;

namespace
{
const char kReader[] = "Emulated Reader 0";
const DWORD kBoth = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

// One card, emulator, recorder and transport per object, so faults, counters and recorded commands
// never carry over from one test or table row to the next.
struct InProcess
{
    explicit InProcess(bool t0) : card(MakeTestCard(t0))
    {
        // Default member initialisers run before the constructor body, so emulator and recorder
        // already exist here.
        emulator->Insert(kReader, card.card);
        transport = new CTransportAPDU(kReader, recorder);
    }

    std::shared_ptr<EmulatorLink> emulator = std::make_shared<EmulatorLink>();
    // Reads emulator, so it must stay declared after it: members are initialised in the order of
    // declaration.
    std::shared_ptr<RecordingLink> recorder = std::make_shared<RecordingLink>(emulator);
    TestCard card;
    // Declared last and so destroyed first, while the card and both links are still held.
    CIntrusivePtr<CTransportAPDU> transport;
};

// The parameter is true for a T=0 card and false for T=1.
class TransportProtocols : public ::testing::TestWithParam<bool>
{
};

std::string ProtocolName(const ::testing::TestParamInfo<bool>& info)
{
    return info.param ? "T0" : "T1";
}
} // namespace

TEST_P(TransportProtocols, ApduCasesGiveTheirTranscripts)
{
    InProcess p(GetParam());
    ASSERT_EQ(0u, p.transport->Connect(kBoth));
    // Both protocols were offered, so the one in use shows what the card supports.
    EXPECT_EQ(GetParam() ? DWORD(SCARD_PROTOCOL_T0) : DWORD(SCARD_PROTOCOL_T1),
              p.transport->GetActiveProtocol());
    RunApduCases(GetParam(), *p.transport, *p.recorder, *p.card.card);
}

TEST_P(TransportProtocols, StatusWordsMapToResults)
{
    InProcess p(GetParam());
    ASSERT_EQ(0u, p.transport->Connect(kBoth));
    RunStatusCases(*p.transport);
}

INSTANTIATE_TEST_SUITE_P(Protocols, TransportProtocols, ::testing::Bool(), ProtocolName);

// The four calls cover the four command shapes: Signal sends a header only, Transmit adds data,
// Receive expects data and Exchange does both. A lone 0x90 cannot hold a two-byte status word, so
// each of them gives 9 and no data.
TEST(TransportInProcess, AnswersWithoutBothStatusBytesGive9)
{
    InProcess p(false);
    ASSERT_EQ(0u, p.transport->Connect(kBoth));
    // The responder answers in place of the card from here on, whatever the command is.
    p.emulator->SetResponder([](const Bytes&) { return Bytes{0x90}; });
    CBinString data;
    EXPECT_EQ(9u, p.transport->Signal(0x80E29000));
    EXPECT_EQ(9u, p.transport->Transmit(0x80E40000, Bin("01")));
    EXPECT_EQ(9u, p.transport->Receive(0x80E00004, data));
    EXPECT_EQ(9u, p.transport->Exchange(0x80E00004, Bin("01"), data));
    EXPECT_EQ(0u, data.Length());
    // Cases 1 and 3 expect the status alone: data in front of it is no answer either.
    p.emulator->SetResponder([](const Bytes&) { return Bytes{0x01, 0x90, 0x00}; });
    // Three bytes do not fit where two are expected, so this comes back as a PC/SC failure, 1, and
    // not as 9.
    EXPECT_EQ(1u, p.transport->Signal(0x80E29000));
    EXPECT_EQ(static_cast<unsigned long>(SCARD_E_INSUFFICIENT_BUFFER),
              p.transport->GetLastResult()->GetPcscCode());
}

TEST(TransportInProcess, PcscFailureGives1AndKeepsItsCode)
{
    InProcess p(true);
    ASSERT_EQ(0u, p.transport->Connect(kBoth));
    // Leaves a good status word behind, so the later failure has an earlier success to override.
    ASSERT_EQ(0u, p.transport->Signal(0x80E29000));
    // The fault stays in force until it is set to SCARD_S_SUCCESS, which is why the Transmit below
    // fails too.
    p.emulator->SetFault("Transmit", SCARD_E_NOT_TRANSACTED);
    // Starts with two bytes, so an empty buffer afterwards shows that a failed Receive clears what
    // the caller passed in.
    CBinString data = Bin("0000");
    EXPECT_EQ(1u, p.transport->Receive(0x80E00004, data));
    EXPECT_EQ(0u, data.Length());
    EXPECT_EQ(static_cast<unsigned long>(SCARD_E_NOT_TRANSACTED),
              p.transport->GetLastResult()->GetPcscCode());
    EXPECT_FALSE(p.transport->GetLastResult()->SUCCESS());
    EXPECT_EQ(1u, p.transport->Transmit(0x80E40000, Bin("01")));
    p.emulator->SetFault("Transmit", SCARD_S_SUCCESS);
    EXPECT_EQ(0u, p.transport->Signal(0x80E29000));
    EXPECT_TRUE(p.transport->GetLastResult()->SUCCESS());
}

// A status 61xx says that more data waits to be fetched with GET RESPONSE (instruction C0). This
// card announces more every time, so without a limit the transport would never return.
TEST(TransportInProcess, AnEndlessChainIsCutOff)
{
    InProcess p(true);
    ASSERT_EQ(0u, p.transport->Connect(kBoth));
    p.emulator->SetResponder(
        [](const Bytes& command)
        {
            // Parentheses choose the count-and-value constructor: 255 bytes of 0x11 for a GET
            // RESPONSE, none for the first command.
            Bytes answer(command[1] == 0xC0 ? 255 : 0, 0x11);
            answer.push_back(0x61);
            answer.push_back(0xFF);
            return answer;
        });
    CBinString data;
    // Giving up yields 2 and drops the data gathered so far, while the last status word stays
    // readable.
    EXPECT_EQ(2u, p.transport->Exchange(0x80E00004, Bin("01"), data));
    EXPECT_EQ(0u, data.Length());
    EXPECT_EQ(0x61FF, p.transport->GetLastResult()->GetStatusWord());
    EXPECT_LT(p.recorder->Transcript().size(), 300u);
}

TEST(TransportInProcess, ConnectKeepsToTheProtocolsAskedFor)
{
    InProcess p(true);
    // The card speaks T=0 only. The mismatch is reported rather than falling back to a protocol
    // that was not asked for.
    EXPECT_EQ(1u, p.transport->Connect(SCARD_PROTOCOL_T1));
    EXPECT_FALSE(p.transport->IsConnected());
    EXPECT_EQ(static_cast<unsigned long>(SCARD_E_PROTO_MISMATCH),
              p.transport->GetLastResult()->GetPcscCode());
    EXPECT_EQ(0u, p.transport->Connect(SCARD_PROTOCOL_T0));
    EXPECT_TRUE(p.transport->IsConnected());
    EXPECT_EQ(DWORD(SCARD_PROTOCOL_T0), p.transport->GetActiveProtocol());

    p.emulator->Remove(kReader);
    // Connecting again after the removal fails, and it also clears the T=0 left by the earlier
    // connection.
    EXPECT_EQ(1u, p.transport->Connect(kBoth));
    EXPECT_EQ(static_cast<unsigned long>(SCARD_E_NO_SMARTCARD), p.transport->GetLastResult()->GetPcscCode());
    EXPECT_EQ(DWORD(0), p.transport->GetActiveProtocol());
}

// A logical channel does not outlive its connection. If the transport still believed in it, the
// next channel command would carry the number of a channel it no longer holds.
TEST(TransportInProcess, ConnectAndReconnectForgetTheChannel)
{
    InProcess p(false);
    ASSERT_EQ(0u, p.transport->Connect(kBoth));
    ASSERT_TRUE(p.transport->OpenChannel());
    EXPECT_EQ(0u, p.transport->Reconnect(kBoth));
    EXPECT_FALSE(p.transport->HasChannelOpen());
    EXPECT_EQ(1u, p.emulator->Count("Reconnect"));
    // Asking a T=1 card for T=0 fails, yet the connection stays usable: the channel opened next
    // proves it.
    EXPECT_EQ(1u, p.transport->Reconnect(SCARD_PROTOCOL_T0));

    ASSERT_TRUE(p.transport->OpenChannel());
    EXPECT_EQ(0u, p.transport->Connect(kBoth));
    EXPECT_FALSE(p.transport->HasChannelOpen());
    // With no channel open, SignalChannel sends the header unchanged, class byte 80, on the basic
    // channel.
    EXPECT_EQ(0u, p.transport->SignalChannel(0x80E40000));
    EXPECT_EQ("80E40000", p.recorder->Commands().back());
}

// A removed card leaves the handle valid, so the transport stays connected and can still
// disconnect properly. An unavailable reader, an invalid handle or a stopped service means the
// handle is gone, and the transport forgets it.
TEST(TransportInProcess, StatusCheckDropsAHandleTheManagerLost)
{
    struct Case
    {
        LONG fault;
        bool stillConnected;
    };
    const Case cases[] = {
        {SCARD_S_SUCCESS, true},
        {SCARD_W_REMOVED_CARD, true},
        {SCARD_E_READER_UNAVAILABLE, false},
        {SCARD_E_INVALID_HANDLE, false},
        {SCARD_E_SERVICE_STOPPED, false},
    };
    for (const Case& c : cases)
    {
        // Adds the code to failure messages, as all rows share the same checks.
        SCOPED_TRACE(c.fault);
        InProcess p(false);
        ASSERT_EQ(0u, p.transport->Connect(kBoth));
        p.emulator->SetFault("Status", c.fault);
        DWORD state = 0;
        DWORD protocol = 0;
        unsigned char atr[33] = {};
        DWORD atrLength = sizeof atr;
        EXPECT_EQ(c.fault == SCARD_S_SUCCESS ? 0u : 1u,
                  p.transport->CheckStatus(state, protocol, atr, atrLength));
        EXPECT_EQ(c.stillConnected, p.transport->IsConnected());
        if (c.fault == SCARD_S_SUCCESS)
        {
            EXPECT_EQ(Hex(CardEmu::Demo::AtrT1()), Hex(Bytes(atr, atr + atrLength)));
            EXPECT_EQ(DWORD(SCARD_PROTOCOL_T1), protocol);
        }
    }
}

TEST(TransportInProcess, DisconnectingClosesTheChannelInATransaction)
{
    struct Case
    {
        // Pointer to member function, so one loop can run the three ways of disconnecting.
        void (CTransportAPDU::*disconnect)();
        const char* counted;
    };
    const Case cases[] = {
        {&CTransportAPDU::DisconnectButLeaveCard, "DisconnectLeave"},
        {&CTransportAPDU::DisconnectAndResetCard, "DisconnectReset"},
        {&CTransportAPDU::DisconnectAndUnpowerCard, "DisconnectUnpower"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.counted);
        InProcess p(false);
        ASSERT_EQ(0u, p.transport->Connect(kBoth));
        ASSERT_TRUE(p.transport->OpenChannel());
        // Drops the command that opened the channel, leaving only what the disconnect sends.
        p.recorder->Clear();
        ((*p.transport).*c.disconnect)();
        EXPECT_FALSE(p.transport->IsConnected());
        EXPECT_FALSE(p.transport->HasChannelOpen());
        EXPECT_EQ(std::vector<std::string>{"00708001"}, p.recorder->Commands());
        // Exactly one begin and one end: the close command is sent inside a transaction, and that
        // is ended again before the card is let go.
        EXPECT_EQ(1u, p.emulator->Count("BeginTransaction"));
        EXPECT_EQ(1u, p.emulator->Count("EndTransaction"));
        EXPECT_EQ(1u, p.emulator->Count(c.counted));
        // A second disconnect has nothing to do.
        ((*p.transport).*c.disconnect)();
        EXPECT_EQ(1u, p.emulator->Count(c.counted));
    }
}

// A reset by another program makes the transaction fail to start. Leaving the card then only
// clears the transport's own state: no transaction is ended and the link gets no disconnect call.
TEST(TransportInProcess, LeavingACardResetByOthersMakesNoDisconnectCall)
{
    InProcess p(false);
    ASSERT_EQ(0u, p.transport->Connect(kBoth));
    p.emulator->SetFault("BeginTransaction", SCARD_W_RESET_CARD);
    p.transport->DisconnectButLeaveCard();
    EXPECT_FALSE(p.transport->IsConnected());
    EXPECT_EQ(0u, p.emulator->Count("EndTransaction"));
    EXPECT_EQ(0u, p.emulator->Count("DisconnectLeave"));

    ASSERT_EQ(0u, p.transport->Connect(kBoth));
    // The BeginTransaction fault is still set, but a reset that was asked for reaches the link all
    // the same.
    p.transport->DisconnectAndResetCard();
    EXPECT_EQ(1u, p.emulator->Count("DisconnectReset"));
}

// Only a reset by someone else is taken up again, and the reconnection leaves the card as it is.
TEST(TransportInProcess, OnlyAResetIsTakenUpAgainLeavingTheCard)
{
    struct Case
    {
        LONG failure;
        // Expected from ReconnectAfterReset; true only for SCARD_W_RESET_CARD.
        bool takenUp;
    };
    const Case cases[] = {
        {SCARD_W_RESET_CARD, true},
        {SCARD_W_REMOVED_CARD, false},
        {SCARD_E_SHARING_VIOLATION, false},
        {SCARD_E_NO_SERVICE, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.failure);
        InProcess p(false);
        ASSERT_EQ(0u, p.transport->Connect(kBoth));
        ASSERT_TRUE(p.transport->OpenChannel());
        // Stands as a marker: a reset would lose the verified state, so finding it later shows
        // that the reconnection left the card alone.
        p.card.card->SetVerified(0x81, true);
        p.emulator->SetFault("BeginTransaction", c.failure);
        // BeginTransaction returns true on failure, so this asserts that the fault took effect.
        ASSERT_TRUE(p.transport->BeginTransaction(false));
        // Cleared before reconnecting. ReconnectAfterReset goes by the failure already recorded,
        // not by a new attempt.
        p.emulator->SetFault("BeginTransaction", SCARD_S_SUCCESS);
        EXPECT_EQ(c.takenUp, p.transport->ReconnectAfterReset());
        EXPECT_EQ(c.takenUp ? 1u : 0u, p.emulator->Count("Reconnect"));
        EXPECT_TRUE(p.card.card->IsVerified(0x81)) << "the reconnection reset the card";
        if (!c.takenUp)
            continue;
        // The channel went with the reset; the connection serves the next transaction.
        EXPECT_FALSE(p.transport->HasChannelOpen());
        EXPECT_FALSE(p.transport->BeginTransaction(false));
        // The last call succeeded, so there is no reset left to take up and nothing is
        // reconnected.
        EXPECT_FALSE(p.transport->ReconnectAfterReset());
        EXPECT_FALSE(p.transport->EndTransaction());
    }
}

// Both transaction calls return false on success and true on failure, the reverse of OpenChannel.
TEST(TransportInProcess, TransactionsReportFailure)
{
    InProcess p(false);
    ASSERT_EQ(0u, p.transport->Connect(kBoth));
    EXPECT_FALSE(p.transport->BeginTransaction(false));
    EXPECT_FALSE(p.transport->EndTransaction());
    p.emulator->SetFault("BeginTransaction", SCARD_E_SHARING_VIOLATION);
    EXPECT_TRUE(p.transport->BeginTransaction(false));
    EXPECT_EQ(static_cast<unsigned long>(SCARD_E_SHARING_VIOLATION),
              p.transport->GetLastResult()->GetPcscCode());
    // The resource manager going away is not waited for.
    p.emulator->SetFault("BeginTransaction", SCARD_E_NO_SERVICE);
    EXPECT_TRUE(p.transport->BeginTransaction(true));
    // Still only the first Connect: a lost service is reported at once, without trying to connect
    // again.
    EXPECT_EQ(1u, p.emulator->Count("Connect"));
}

TEST(TransportInProcess, ReaderStatesComeFreshFromTheLink)
{
    InProcess p(false);
    int marker = 0;
    SCARD_READERSTATE states[2] = {};
    // The user pointer and the length of 99 are leftovers the call must overwrite: afterwards the
    // pointer is null and cbAtr is the length of the card's real ATR.
    states[0].szReader = kReader;
    states[0].pvUserData = &marker;
    states[0].cbAtr = 99;
    states[0].dwCurrentState = SCARD_STATE_UNAWARE;
    states[1].szReader = "Emulated Reader 1";
    states[1].dwCurrentState = SCARD_STATE_UNAWARE;
    EXPECT_FALSE(p.transport->GetStatusChange(0, states, 2, false));
    EXPECT_EQ(nullptr, states[0].pvUserData);
    EXPECT_TRUE(states[0].dwEventState & SCARD_STATE_PRESENT);
    EXPECT_EQ(Hex(CardEmu::Demo::AtrT1()), Hex(Bytes(states[0].rgbAtr, states[0].rgbAtr + states[0].cbAtr)));
    EXPECT_TRUE(states[1].dwEventState & SCARD_STATE_EMPTY);

    // Feeding the reported state back as the known one leaves nothing to report, so a wait of 0
    // ends in SCARD_E_TIMEOUT, which counts as a failure and returns true.
    states[0].dwCurrentState = states[0].dwEventState;
    states[1].dwCurrentState = states[1].dwEventState;
    EXPECT_TRUE(p.transport->GetStatusChange(0, states, 2, false));
    EXPECT_EQ(static_cast<unsigned long>(SCARD_E_TIMEOUT), p.transport->GetLastResult()->GetPcscCode());
}

// Reading the device error resets it to 0, so a caller that needs it twice must keep the value.
TEST(TransportInProcess, DeviceErrorIsReadOnce)
{
    InProcess p(false);
    EXPECT_EQ(0, p.transport->GetDeviceError());
    p.transport->SetDeviceError(0x63C2);
    EXPECT_EQ(0x63C2, p.transport->GetDeviceError());
    EXPECT_EQ(0, p.transport->GetDeviceError());
}

// The pointer is taken before any command, yet it shows 63C1 afterwards: each command updates the
// same object. Whoever needs an older result must copy it before the next command.
TEST(TransportInProcess, ResultObjectIsSharedForTheTransportsLife)
{
    InProcess p(false);
    CIntrusivePtr<CTransportRetVal> result = p.transport->GetLastResult();
    ASSERT_EQ(0u, p.transport->Connect(kBoth));
    EXPECT_EQ(15u, p.transport->Signal(0x80E263C1));
    EXPECT_EQ(result, p.transport->GetLastResult());
    EXPECT_EQ(0x63C1, result->GetStatusWord());
}

TEST(TransportInProcess, NewTransportsTakeTheDefaultLink)
{
    auto emulator = std::make_shared<EmulatorLink>();
    emulator->Insert(kReader, MakeTestCard(false).card);
    // The default link is shared by the whole process, so the old one is kept and put back at the
    // end.
    auto previous = CTransportLink::ReplaceDefault(emulator);
    {
        CIntrusivePtr<CTransportAPDU> transport(new CTransportAPDU(kReader));
        // EXPECT rather than ASSERT: an early return here would skip putting the old default back.
        EXPECT_EQ(0u, transport->Connect(kBoth));
        EXPECT_EQ(0u, transport->Signal(0x80E29000));
    }
    // The transport let go of its connection when it went.
    EXPECT_EQ(1u, emulator->Count("DisconnectLeave"));
    // Restored only after the transport is gone and its disconnect has been counted.
    CTransportLink::ReplaceDefault(previous);
    EXPECT_EQ(previous, CTransportLink::Default());
}

} // namespace transport_test
