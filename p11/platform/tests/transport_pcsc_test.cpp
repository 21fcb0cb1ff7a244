// The APDU transport through the real pcscd: the emulated card sits in one of
// vpcd's virtual readers (reader 0 answers T=1, reader 1 T=0), the transport
// uses the PC/SC link, and a recorder keeps what went over it.
#include "SCardTable.h"
#include "SecureMessagingCases.h"
#include "cardemu/bench/PcscBenchTest.h"

using namespace transporttest;

namespace
{
// Offers both protocols, so the card decides and GetActiveProtocol tells which one was agreed.
const DWORD kBoth = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

// The parameter is true for T=0 and false for T=1. WithParamInterface adds only the parameter, as
// the bench base already brings the test fixture.
class TransportPcsc : public CardEmu::Bench::PcscBenchTest, public ::testing::WithParamInterface<bool>
{
  protected:
    void SetUp() override
    {
        PcscBenchTest::SetUp();
        // A fatal failure in the base only returns from the base's SetUp, so it has to be checked
        // here before the bench is used.
        if (HasFatalFailure())
            return;
        HookupStaticSCard();
        t0 = GetParam();
        reader = t0 ? 1 : 0;
        card = MakeTestCard(t0);
        ASSERT_NO_FATAL_FAILURE(InsertCard(reader, card.card));
        // The recorder wraps the real link and the transport is given only the recorder, so
        // whatever the transport sends passes through it.
        recorder = std::make_shared<RecordingLink>(std::make_shared<CPcscTransportLink>());
        transport = new CTransportAPDU(ReaderName(reader).c_str(), recorder);
        ASSERT_EQ(0u, transport->Connect(kBoth));
        ASSERT_EQ(t0 ? DWORD(SCARD_PROTOCOL_T0) : DWORD(SCARD_PROTOCOL_T1), transport->GetActiveProtocol());
    }
    void TearDown() override
    {
        // Dropping the transport closes a connection still open, so it goes before the function
        // table is emptied and the bench is taken down.
        transport = nullptr;
        scard = SCardFunctionTable{};
        PcscBenchTest::TearDown();
    }
    // Dereferences transport and recorder, so it may be called only after SetUp has succeeded.
    SecureBench Bench() { return SecureBench{*transport, *recorder, card, t0}; }

    bool t0 = false;
    int reader = 0;
    TestCard card;
    std::shared_ptr<RecordingLink> recorder;
    CIntrusivePtr<CTransportAPDU> transport;
};

// Without a name generator GoogleTest would number the two instances 0 and 1.
std::string ProtocolName(const ::testing::TestParamInfo<bool>& info)
{
    return info.param ? "T0" : "T1";
}
} // namespace

TEST_P(TransportPcsc, ApduCasesAndStatusWords)
{
    RunApduCases(t0, *transport, *recorder, *card.card);
    RunStatusCases(*transport);
}

TEST_P(TransportPcsc, SecuredCommandIsAccepted)
{
    SecureBench b = Bench();
    CheckSecuredCommandAccepted(b, 0);
}

TEST_P(TransportPcsc, SecuredCommandOnALogicalChannel)
{
    SecureBench b = Bench();
    CheckSecuredCommandAccepted(b, 1);
}

TEST_P(TransportPcsc, TamperedWrapIsRefused)
{
    SecureBench b = Bench();
    CheckTamperedWrapRefused(b);
}

TEST_P(TransportPcsc, BindingFailuresGive21And3And2)
{
    SecureBench b = Bench();
    CheckBindingFailures(b);
}

// The steps build on one another: status with a card, reset with a channel open, a new connection,
// then removal of the card under that connection.
TEST_P(TransportPcsc, ConnectionFollowsTheCard)
{
    DWORD state = 0;
    DWORD protocol = 0;
    unsigned char atr[33] = {};
    // Capacity on the way in, ATR length on the way out; it must be set again before the next
    // call.
    DWORD atrLength = sizeof atr;
    ASSERT_EQ(0u, transport->CheckStatus(state, protocol, atr, atrLength));
    EXPECT_EQ(Hex(t0 ? CardEmu::Demo::AtrT0() : CardEmu::Demo::AtrT1()), Hex(Bytes(atr, atr + atrLength)));
    EXPECT_EQ(transport->GetActiveProtocol(), protocol);

    SCARD_READERSTATE states[1] = {};
    const std::string name = ReaderName(reader);
    states[0].szReader = name.c_str();
    // UNAWARE asks for the present state, so the wait returns at once even with a timeout of 0.
    states[0].dwCurrentState = SCARD_STATE_UNAWARE;
    EXPECT_FALSE(transport->GetStatusChange(0, states, 1, false));
    EXPECT_TRUE(states[0].dwEventState & SCARD_STATE_PRESENT);

    // Disconnecting closes the logical channel first; a reset takes the card
    // back to its master file.
    const Bytes aid = CardEmu::Demo::Aid();
    // Selecting the application moves the card off its master file; otherwise the check after the
    // reset would prove nothing.
    ASSERT_EQ(0u, transport->Transmit(0x00A4040C, CBinString(aid.data(), aid.size())));
    ASSERT_TRUE(transport->OpenChannel());
    transport->DisconnectAndResetCard();
    EXPECT_FALSE(transport->IsConnected());
    // MANAGE CHANNEL with P1 80 closes channel 1. The reset is no APDU, so this is the last
    // command recorded.
    EXPECT_EQ("00708001", recorder->Commands().back());
    ASSERT_EQ(0u, transport->Connect(kBoth));
    {
        // The block ends the lock before the card is removed below.
        auto lock = card.card->Lock();
        EXPECT_EQ(&card.card->Fs().Mf(), card.card->Channel(0).currentDf);
    }

    // A card taken out leaves the handle, which the resource manager still knows.
    ASSERT_NO_FATAL_FAILURE(RemoveCard(reader));
    atrLength = sizeof atr;
    // Result 1 stands for a PC/SC failure, with its code kept in the result object.
    EXPECT_EQ(1u, transport->CheckStatus(state, protocol, atr, atrLength));
    EXPECT_EQ(static_cast<unsigned long>(SCARD_W_REMOVED_CARD), transport->GetLastResult()->GetPcscCode());
    EXPECT_TRUE(transport->IsConnected());
    // A command on the stale handle fails as well; only the explicit disconnect below ends the
    // connection.
    EXPECT_EQ(1u, transport->Signal(0x80E29000));
    transport->DisconnectButLeaveCard();
    EXPECT_FALSE(transport->IsConnected());
}

INSTANTIATE_TEST_SUITE_P(Protocols, TransportPcsc, ::testing::Bool(), ProtocolName);
