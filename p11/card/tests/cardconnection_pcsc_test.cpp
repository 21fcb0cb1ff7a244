// The card object through pcscd and vpcd's virtual reader, with the card
// manager of every reader and its monitor thread: connection, recognition and
// the card lock as the card saw them.
#include "CardTestSupport.h"
#include "HostStatement.h"
#include "PcscCardTest.h"

using namespace cardtest;
using Strings = std::vector<std::string>;

namespace
{
// Puts a recording link between the card object and the default one, so the tests can compare the
// exact commands sent through pcscd.
class CardConnection : public PcscCardTest
{
  protected:
    // The recorder wraps the default link, so it has to be built before it takes that link's
    // place. The replaced link is kept for Restore.
    void Prepare() override
    {
        RegisterTestFamily();
        recorder = std::make_shared<transporttest::RecordingLink>(CTransportLink::Default());
        previous = CTransportLink::ReplaceDefault(recorder);
    }
    void Restore() override { CTransportLink::ReplaceDefault(previous); }

    std::shared_ptr<transporttest::RecordingLink> recorder;
    std::shared_ptr<CTransportLink> previous;
};

TEST_F(CardConnection, RequestCardFindsNoCardThenConnectsThenHasNothingToDo)
{
    EXPECT_EQ(card->RequestCard(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, true), TarskCard::RV_NO_CARD);

    EmulatedCard emulated;
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, emulated.card));
    EXPECT_EQ(RequestUntil(0), 0u);
    EXPECT_TRUE(recorder->Commands().empty()) << "no application is selected yet to take a command";
    // Connecting alone already gives the card its command set, although no command was sent.
    ASSERT_TRUE(card->GetCommands());
    EXPECT_EQ(card->RequestCard(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, true),
              TarskCard::RV_ALREADY_CONNECTED);

    ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
    EXPECT_EQ(RequestUntil(TarskCard::RV_NO_CARD), TarskCard::RV_NO_CARD);
}

TEST_F(CardConnection, TheCardLockVerifiesTheCachedPinInEachTransaction)
{
    // Runs the whole sequence for T=1 and T=0, with a new emulated card each time, and expects the
    // same commands from both.
    for (bool t0 : {false, true})
    {
        EmulatedCard emulated("DunvaleEmu", t0);
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, emulated.card));
        ASSERT_EQ(RequestUntil(0), 0u) << "T=0: " << t0;
        const Bytes aid = CardEmu::Demo::Aid();
        ASSERT_EQ(card->SelectAID(CBinString(aid.data(), aid.size()), 0), 0u);
        // Forgets the selection just made, so that the list compared below starts with the first
        // lock.
        recorder->Clear();

        ASSERT_EQ(card->LockCardAccess(true, false, nullptr), 0u);
        ASSERT_EQ(card->VerifyPIN(EmulatedCard::PinRef, EmulatedCard::PadLength, CBinString("1234"),
                                  EmulatedCard::PadByte, true),
                  0u);
        ASSERT_EQ(card->UnlockCardAccess(false), 0u);
        // Asks the emulated card itself, not the card object, whether the PIN still counts as
        // verified after the transaction.
        EXPECT_FALSE(emulated.card->IsVerified(EmulatedCard::PinRef));
        ASSERT_EQ(card->LockCardAccess(true, false, nullptr), 0u);
        EXPECT_TRUE(emulated.card->IsVerified(EmulatedCard::PinRef));
        ASSERT_EQ(card->UnlockCardAccess(false), 0u);

        const std::string select = "00A4040C" + Hex(Bytes{uint8_t(aid.size())}) + Hex(aid);
        const std::string verify = "0020008108" + Hex(EmulatedCard::Padded("1234"));
        // Each of the two transactions gives select, verify, select. The second has no VerifyPIN
        // call behind it, so its PIN comes from the cache that the first one filled.
        EXPECT_EQ(recorder->Commands(), (Strings{select, verify, select, select, verify, select}))
            << "T=0: " << t0;

        ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
        EXPECT_EQ(RequestUntil(TarskCard::RV_NO_CARD), TarskCard::RV_NO_CARD);
        EXPECT_FALSE(card->IsPINCached()) << "the card went";
    }
}

TEST_F(CardConnection, AStaleHandleIsReportedToTheMonitor)
{
    EmulatedCard emulated;
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, emulated.card));
    ASSERT_EQ(RequestUntil(0), 0u);
    EXPECT_FALSE(card->IsCardHandleStale(true));
    ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
    EXPECT_TRUE(card->IsCardHandleStale(true));
    // The failed lock must not leave the object believing that it holds the card, hence the check
    // that follows. Only a new request then reports that the reader is empty.
    EXPECT_EQ(card->LockCardAccess(true, false, nullptr), TarskCard::RV_PCSC_ERROR);
    EXPECT_FALSE(card->IsCardAccessLocked());
    EXPECT_EQ(RequestUntil(TarskCard::RV_NO_CARD), TarskCard::RV_NO_CARD);
}
} // namespace
