// Single commands under a one-time secure channel, with the card emulator in
// process and the builds of the Java Card support library.
#include "SecureMessagingCases.h"

using namespace transporttest;

namespace
{
// Runs secure channel cases for both protocols against a card emulated in the test process. SetUp
// builds the card the parameter asks for, inserts it and connects a transport whose traffic goes
// through the recorder. Most tests hand these parts, bundled by Bench, to a shared check; the last
// sends its own commands and counts the exchanges.
const char kReader[] = "Emulated Reader 0";

// The parameter is true for T=0 and false for T=1, as ProtocolName shows.
class SecureMessaging : public ::testing::TestWithParam<bool>
{
  protected:
    void SetUp() override
    {
        card = MakeTestCard(GetParam());
        emulator->Insert(kReader, card.card);
        transport = new CTransportAPDU(kReader, recorder);
        ASSERT_EQ(0u, transport->Connect(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
    }
    SecureBench Bench() { return SecureBench{*transport, *recorder, card, GetParam()}; }

    // Must stay declared before recorder, whose initializer uses it; transport comes last and is
    // therefore released first.
    std::shared_ptr<EmulatorLink> emulator = std::make_shared<EmulatorLink>();
    std::shared_ptr<RecordingLink> recorder = std::make_shared<RecordingLink>(emulator);
    TestCard card;
    CIntrusivePtr<CTransportAPDU> transport;
};

std::string ProtocolName(const ::testing::TestParamInfo<bool>& info)
{
    return info.param ? "T0" : "T1";
}
} // namespace

TEST_P(SecureMessaging, SecuredCommandIsAccepted)
{
    SecureBench b = Bench();
    CheckSecuredCommandAccepted(b, 0);
}

TEST_P(SecureMessaging, SecuredCommandOnALogicalChannel)
{
    SecureBench b = Bench();
    CheckSecuredCommandAccepted(b, 1);
}

TEST_P(SecureMessaging, TamperedWrapIsRefused)
{
    SecureBench b = Bench();
    CheckTamperedWrapRefused(b);
}

TEST_P(SecureMessaging, BindingFailuresGive21And3And2)
{
    SecureBench b = Bench();
    CheckBindingFailures(b);
}

TEST_P(SecureMessaging, KeysComeFromTheRegistry)
{
    SecureBench b = Bench();
    CheckKeySources(b);
}

TEST_P(SecureMessaging, WhatFitsAWrappedCommand)
{
    SecureBench b = Bench();
    CheckSecuredLengths(b);
}

TEST_P(SecureMessaging, EachCommandGetsAChannelOfItsOwn)
{
    SecureBench b = Bench();
    StoreStaticKeys(&TestKeys());
    SupportLibrary library(DUNVALEJC_LIBRARY);
    ASSERT_NO_FATAL_FAILURE(SelectDemoApplication(b));
    for (const char* data : {"01", "0202", "030303"})
        EXPECT_EQ(0u, transport->SecureTransmitChannel(0x00D68400, Bin(data)));
    auto lock = card.card->Lock();
    EXPECT_EQ(3u, card.platform->SequenceCounter());
    EXPECT_EQ(3u, card.platform->AcceptedWraps());
    // Three commands cost three handshakes plus one secured command each. A channel kept open
    // would give one handshake plus 3.
    EXPECT_EQ(3u * (HandshakeLength(b) + 1), recorder->Transcript().size());
}

INSTANTIATE_TEST_SUITE_P(Protocols, SecureMessaging, ::testing::Bool(), ProtocolName);
