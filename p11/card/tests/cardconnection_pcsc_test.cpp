// The card object through pcscd and vpcd's virtual reader, with the card
// manager of every reader and its monitor thread: connection, recognition and
// the card lock as the card saw them.
#include <chrono>
#include <thread>

#include "CardTestSupport.h"
#include "HostStatement.h"
#include "MultiSmartcardManager.h"
#include "SCardStatic.h"
#include "cardemu/bench/PcscBenchTest.h"

using namespace cardtest;
using Prynn23Card::CPrynn23Smartcard;
using Strings = std::vector<std::string>;

namespace
{
class CardConnection : public CardEmu::Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        PcscBenchTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        pcsctest::UsePrivateRegistry();
        // The PC/SC library, bound as C_Initialize binds it.
        ASSERT_NE(CSCardStatic::Initialize(), nullptr);
        RegisterTestFamily();
        recorder = std::make_shared<transporttest::RecordingLink>(CTransportLink::Default());
        previous = CTransportLink::ReplaceDefault(recorder);
        manager = std::make_unique<Prynn23Card::CMultiSmartcardManager>();
        ASSERT_TRUE(manager->Initialize());
        unsigned long count = 0;
        ASSERT_TRUE(manager->GetReaderCount(count));
        for (unsigned long i = 0; i < count && index == ~0UL; ++i)
        {
            if (manager->GetReaderName(i) == CBinString(ReaderName(0).c_str()))
                index = i;
        }
        ASSERT_NE(index, ~0UL) << "the first virtual reader is in the list";
        card = manager->NewSmartcard(index);
        ASSERT_NE(card, nullptr);
    }
    void TearDown() override
    {
        if (manager)
        {
            manager->Finalize();
            manager.reset();
        }
        CTransportLink::ReplaceDefault(previous);
        CSCardStatic::Finalize();
        PcscBenchTest::TearDown();
    }

    // The result once pcscd and the monitor agree, within a few seconds.
    TarskCard::RV RequestUntil(TarskCard::RV wanted)
    {
        TarskCard::RV rv = 0;
        for (int i = 0; i < 50; ++i)
        {
            rv = card->RequestCard(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, true);
            if (rv == wanted)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return rv;
    }

    std::shared_ptr<transporttest::RecordingLink> recorder;
    std::shared_ptr<CTransportLink> previous;
    std::unique_ptr<Prynn23Card::CMultiSmartcardManager> manager;
    unsigned long index = ~0UL;
    CPrynn23Smartcard* card = nullptr;
};

TEST_F(CardConnection, RequestCardFindsNoCardThenConnectsThenHasNothingToDo)
{
    EXPECT_EQ(card->RequestCard(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, true), TarskCard::RV_NO_CARD);

    EmulatedCard emulated;
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, emulated.card));
    EXPECT_EQ(RequestUntil(0), 0u);
    EXPECT_EQ(recorder->Commands(), (Strings{"00DA01003C" + Hex(Prynn23Card::GetHostStatement())}));
    ASSERT_TRUE(card->GetCommands());
    EXPECT_EQ(card->RequestCard(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, true),
              TarskCard::RV_ALREADY_CONNECTED);

    ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
    EXPECT_EQ(RequestUntil(TarskCard::RV_NO_CARD), TarskCard::RV_NO_CARD);
}

TEST_F(CardConnection, TheCardLockVerifiesTheCachedPinInEachTransaction)
{
    for (bool t0 : {false, true})
    {
        EmulatedCard emulated("DunvaleEmu", t0);
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, emulated.card));
        ASSERT_EQ(RequestUntil(0), 0u) << "T=0: " << t0;
        const Bytes aid = CardEmu::Demo::Aid();
        ASSERT_EQ(card->SelectAID(CBinString(aid.data(), aid.size()), 0), 0u);
        recorder->Clear();

        ASSERT_EQ(card->LockCardAccess(true, false, nullptr), 0u);
        ASSERT_EQ(card->VerifyPIN(EmulatedCard::PinRef, EmulatedCard::PadLength, CBinString("1234"),
                                  EmulatedCard::PadByte, true),
                  0u);
        ASSERT_EQ(card->UnlockCardAccess(false), 0u);
        EXPECT_FALSE(emulated.card->IsVerified(EmulatedCard::PinRef));
        ASSERT_EQ(card->LockCardAccess(true, false, nullptr), 0u);
        EXPECT_TRUE(emulated.card->IsVerified(EmulatedCard::PinRef));
        ASSERT_EQ(card->UnlockCardAccess(false), 0u);

        const std::string select = "00A4040C" + Hex(Bytes{uint8_t(aid.size())}) + Hex(aid);
        const std::string verify = "0020008108" + Hex(EmulatedCard::Padded("1234"));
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
    EXPECT_EQ(card->LockCardAccess(true, false, nullptr), TarskCard::RV_PCSC_ERROR);
    EXPECT_FALSE(card->IsCardAccessLocked());
    EXPECT_EQ(RequestUntil(TarskCard::RV_NO_CARD), TarskCard::RV_NO_CARD);
}
} // namespace
