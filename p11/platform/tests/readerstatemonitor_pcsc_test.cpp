// The reader list, the monitor thread and the card-handle wrappers through the
// real pcscd, its two vpcd virtual readers and the card emulator.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "PcscTestSupport.h"
#include "ReaderStateMonitor.h"
#include "SCardStatic.h"
#include "SCardTable.h"
#include "cardemu/bench/PcscBenchTest.h"

namespace
{
using pcsctest::Text;

// pcscd's virtual readers see a card only at their next poll.
const int EventTimeout = 20000;

// Runs the monitor and the CSCardStatic wrappers against the PC/SC service, with cards put in and
// pulled out by the bench. SetUp loads the library before a test touches the monitor, and TearDown
// undoes this in reverse. Tests that expect an event start the monitor, change a card, then take
// the reader's index from NextEvent.
class ReaderMonitorPcsc : public CardEmu::Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        PcscBenchTest::SetUp();
        // A fatal failure or skip in the base SetUp only returns from that function, so it has to
        // be looked for here.
        if (HasFatalFailure() || IsSkipped())
            return;
        // No name setting: the default PC/SC library, bound by name.
        pcsctest::SetSCardName(nullptr);
        void* library = CSCardStatic::Initialize();
        ASSERT_NE(SCardLinkedLibrary, library);
        ASSERT_NE(nullptr, library);
    }
    void TearDown() override
    {
        // The monitor's thread calls into the PC/SC library, so it must end before the library is
        // let go.
        mMonitor.Finalize();
        CSCardStatic::Finalize();
        PcscBenchTest::TearDown();
    }

    unsigned long NextEvent() { return pcsctest::NextReaderEvent(mMonitor, EventTimeout); }

    CReaderStateMonitor mMonitor;
};
} // namespace

TEST_F(ReaderMonitorPcsc, TwoVirtualReadersGiveFiveEntries)
{
    unsigned long count = 0;
    ASSERT_TRUE(mMonitor.ReaderCount(count, 0xFFFFFFFF));
    EXPECT_EQ(5u, count);
    EXPECT_EQ(ReaderName(0), Text(mMonitor.GetReaderName(0)));
    EXPECT_EQ(ReaderName(1), Text(mMonitor.GetReaderName(1)));
    // The two virtual readers take 0 and 1; placeholders named by their index fill 2 to 4.
    for (unsigned long i = 2; i < 5; ++i)
    {
        EXPECT_EQ("UNAVAILABLE " + std::to_string(i), Text(mMonitor.GetReaderName(i)));
        EXPECT_TRUE(mMonitor.IsReaderUnavailable(i));
    }
    EXPECT_FALSE(mMonitor.IsReaderUnavailable(0));
    EXPECT_TRUE(mMonitor.IsCardAbsent(1));
    // With a sixth reader this argument would cut the count to five; with two readers it changes
    // nothing.
    ASSERT_TRUE(mMonitor.ReaderCount(count, 6));
    EXPECT_EQ(5u, count);
}

TEST_F(ReaderMonitorPcsc, InsertingACardSignalsThatReaderOnce)
{
    ASSERT_TRUE(mMonitor.Initialize());
    ASSERT_NO_FATAL_FAILURE(InsertCard(1));
    EXPECT_EQ(1u, NextEvent());
    unsigned long index = 0;
    // GetReaderEvent does not wait: false means that the one insertion left no second event.
    EXPECT_FALSE(mMonitor.GetReaderEvent(index)) << "another event for " << index;

    CBinString atr;
    ASSERT_TRUE(mMonitor.GetATR(1, atr));
    const CardEmu::Bytes expected = Inserted(1)->card().Atr();
    EXPECT_TRUE(atr == CBinString(expected.data(), expected.size()));
    EXPECT_FALSE(mMonitor.IsCardAbsent(1));
    EXPECT_FALSE(mMonitor.GetATR(0, atr));
    EXPECT_FALSE(mMonitor.WasDisconnected(1));
}

TEST_F(ReaderMonitorPcsc, RemovalSetsTheDisconnectedFlag)
{
    // The card goes in before the monitor starts, so the removal is the first event; the other way
    // round, NextEvent would return the insertion.
    ASSERT_NO_FATAL_FAILURE(InsertCard(0));
    ASSERT_TRUE(mMonitor.Initialize());
    ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
    EXPECT_EQ(0u, NextEvent());
    EXPECT_TRUE(mMonitor.WasDisconnected(0));
    // Reading the flag clears it.
    EXPECT_FALSE(mMonitor.WasDisconnected(0));
    EXPECT_TRUE(mMonitor.IsCardAbsent(0));
}

TEST_F(ReaderMonitorPcsc, FinalizationWakesAWaiter)
{
    ASSERT_TRUE(mMonitor.Initialize());
    auto waiter = pcsctest::StartWaiter(mMonitor);
    ASSERT_TRUE(pcsctest::Eventually([this] { return mMonitor.WaiterCount() == 1; }));
    // Finalize runs on its own thread so that waking the waiter is timed apart from ending the
    // monitor thread. If an assertion returns early, the future's destructor still waits for the
    // call, before TearDown calls Finalize again.
    auto finalize = std::async(std::launch::async, [this] { mMonitor.Finalize(); });
    ASSERT_TRUE(pcsctest::Within(waiter, 1000)) << "the waiter was not woken";
    EXPECT_EQ(CReaderStateMonitor::StopIndex, waiter.get());
    // SCardCancel ends the thread's wait; at worst it ends with its round.
    EXPECT_TRUE(pcsctest::Within(finalize, 2 * CReaderStateMonitor::WaitRound + 1000));
}

// The handle wrappers' readings of pcsc-lite's answers.
TEST_F(ReaderMonitorPcsc, CardHandleWrappersTalkToTheCard)
{
    ASSERT_NO_FATAL_FAILURE(InsertCard(0));
    CSCardContext context;
    ASSERT_EQ(SCARD_S_SUCCESS, CSCardStatic::EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, context));
    CSCardHandle handle;
    DWORD active = 0;
    ASSERT_EQ(SCARD_S_SUCCESS, CSCardStatic::Connect(context, ReaderName(0).c_str(), SCARD_SHARE_SHARED,
                                                     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, handle, &active));
    EXPECT_EQ(static_cast<DWORD>(SCARD_PROTOCOL_T1), CSCardStatic::ActiveProtocol(handle));

    char name[128];
    DWORD nameLength = sizeof name;
    DWORD state = 0;
    DWORD protocol = 0;
    BYTE atr[MAX_ATR_SIZE];
    DWORD atrLength = sizeof atr;
    ASSERT_EQ(SCARD_S_SUCCESS,
              CSCardStatic::Status(handle, name, &nameLength, &state, &protocol, atr, &atrLength));
    // A bit set under an event counter, not one of the SCARD_* state values.
    EXPECT_EQ(static_cast<DWORD>(SCARD_PRESENT | SCARD_POWERED), state & (SCARD_PRESENT | SCARD_POWERED));
    // The counter is in the upper 16 bits: a state of 0x00010014 would give 1.
    EXPECT_NE(0u, state >> 16);
    EXPECT_EQ(static_cast<DWORD>(SCARD_PROTOCOL_T1), CSCardStatic::ActiveProtocol(handle));

    ASSERT_EQ(SCARD_S_SUCCESS, CSCardStatic::BeginTransaction(handle));
    // SELECT of the master file 3F00 with P2 0C, which asks for no data back, so the answer is the
    // two status bytes alone.
    const BYTE selectMf[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    BYTE response[258];
    DWORD length = sizeof response;
    ASSERT_EQ(SCARD_S_SUCCESS, CSCardStatic::Transmit(handle, selectMf, sizeof selectMf, response, &length));
    ASSERT_EQ(2u, length);
    EXPECT_EQ(0x90, response[0]);
    EXPECT_EQ(SCARD_S_SUCCESS, CSCardStatic::EndTransaction(handle, SCARD_LEAVE_CARD));

    ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
    // Transmit wrote 2 into length, so the full buffer size has to be set again.
    length = sizeof response;
    EXPECT_EQ(SCARD_W_REMOVED_CARD,
              CSCardStatic::Transmit(handle, selectMf, sizeof selectMf, response, &length));
    // Disconnect still succeeds with the card gone, and needs the handle before Clear resets it.
    EXPECT_EQ(SCARD_S_SUCCESS, CSCardStatic::Disconnect(handle, SCARD_LEAVE_CARD));
    CSCardStatic::Clear(handle);
    EXPECT_TRUE(CSCardStatic::ConnectionDropped(handle));
    EXPECT_EQ(SCARD_S_SUCCESS, CSCardStatic::ReleaseContext(context));
}
