// The reader list and the monitor thread over the PC/SC test double: the
// faults a real resource manager cannot be made to show on demand.
#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <future>
#include <string>

#include "OSLayer.h"
#include "PcscTestSupport.h"
#include "ReaderList.h"
#include "ReaderStateMonitor.h"
#include "SCardStatic.h"

#include <sys/wait.h>
#include <unistd.h>

namespace
{
const char ReaderA[] = "Double Reader A";
const char ReaderB[] = "Double Reader B";
const unsigned char Atr[] = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F};

using pcsctest::Text;

class ReaderStateMonitorTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDouble.Open());
        mDouble.Reset();
        mDouble.AddReader(ReaderA);
        mDouble.AddReader(ReaderB);
        pcsctest::SetSCardName(DUNVALE_SCARD_DOUBLE);
        ASSERT_EQ(mDouble.library, CSCardStatic::Initialize());
    }
    void TearDown() override
    {
        mMonitor.Finalize();
        mDouble.StartService();
        CSCardStatic::Finalize();
    }

    // Starts the monitor and returns once its thread waits in PC/SC.
    void StartMonitor()
    {
        ASSERT_TRUE(mMonitor.Initialize());
        ASSERT_TRUE(mDouble.WaitForWaiters(1, 5000)) << "the monitor thread never waited";
    }

    unsigned long NextEvent() { return pcsctest::NextReaderEvent(mMonitor); }

    bool AnyEventPending()
    {
        unsigned long index = 0;
        return mMonitor.GetReaderEvent(index);
    }

    pcsctest::ScardDouble mDouble;
    CReaderStateMonitor mMonitor;
};

// A table of cases over the fixture; each row is named by its name.
template <typename Row>
class RowTest : public ReaderStateMonitorTest, public ::testing::WithParamInterface<Row>
{
};

template <typename Row> std::string RowName(const ::testing::TestParamInfo<Row>& info)
{
    return info.param.name;
}
} // namespace

// The reader list and its state come through one context of the library.
TEST_F(ReaderStateMonitorTest, ListingAndQueriesShareOneContext)
{
    unsigned long count = 0;
    ASSERT_TRUE(mMonitor.ReaderCount(count, 0xFFFFFFFF));
    EXPECT_EQ(5u, count);
    EXPECT_EQ(ReaderB, Text(mMonitor.GetReaderName(1)));
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(mMonitor.IsCardAbsent(i % 2));
    EXPECT_EQ(1u, mDouble.Calls("SCardEstablishContext"));
    EXPECT_EQ(1u, mDouble.OpenContexts());
    EXPECT_EQ(0u, mDouble.OpenAllocations());
    mMonitor.Finalize();
    EXPECT_EQ(0u, mDouble.OpenContexts());
}

// A resource manager started anew: the library's context is made again once.
TEST_F(ReaderStateMonitorTest, QueriesOutliveARestartedService)
{
    mDouble.InsertCard(ReaderA, Atr, sizeof Atr);
    unsigned long count = 0;
    ASSERT_TRUE(mMonitor.ReaderCount(count, 0xFFFFFFFF));
    mDouble.StopService(SCARD_E_NO_SERVICE);
    mDouble.StartService();
    EXPECT_FALSE(mMonitor.IsCardAbsent(0));
    EXPECT_FALSE(mMonitor.IsReaderUnavailable(0));
    EXPECT_EQ(2u, mDouble.Calls("SCardEstablishContext"));
}

// Without a resource manager the caller tries once and gets the placeholders
// at once; the monitor looks for the service in its own time.
TEST_F(ReaderStateMonitorTest, WithoutTheServicePlaceholdersStandInUntilItComes)
{
    mDouble.StopService(SCARD_E_NO_SERVICE);
    unsigned long count = 0;
    ASSERT_TRUE(mMonitor.ReaderCount(count, 0xFFFFFFFF));
    EXPECT_EQ(5u, count);
    EXPECT_EQ(1u, mDouble.Calls("SCardEstablishContext"));
    for (unsigned long i = 0; i < 5; ++i)
        EXPECT_EQ("UNAVAILABLE " + std::to_string(i), Text(mMonitor.GetReaderName(i)));
    ASSERT_TRUE(mMonitor.Initialize());
    EXPECT_FALSE(AnyEventPending());

    // The service comes: its readers take the placeholders, each with an event.
    mDouble.StartService();
    const unsigned long first = NextEvent();
    const unsigned long second = NextEvent();
    EXPECT_EQ(1u, first + second);
    EXPECT_EQ(ReaderA, Text(mMonitor.GetReaderName(0)));
    EXPECT_EQ(ReaderB, Text(mMonitor.GetReaderName(1)));
    EXPECT_FALSE(mMonitor.IsReaderUnavailable(0));
    mDouble.InsertCard(ReaderB, Atr, sizeof Atr);
    EXPECT_EQ(1u, NextEvent());
}

TEST_F(ReaderStateMonitorTest, NoReadersGiveFivePlaceholdersAndNotificationsOnly)
{
    mDouble.RemoveReader(ReaderA);
    mDouble.RemoveReader(ReaderB);
    StartMonitor();
    unsigned long count = 0;
    ASSERT_TRUE(mMonitor.ReaderCount(count, 0xFFFFFFFF));
    EXPECT_EQ(5u, count);
    for (unsigned long i = 0; i < 5; ++i)
    {
        EXPECT_EQ("UNAVAILABLE " + std::to_string(i), Text(mMonitor.GetReaderName(i)));
        EXPECT_TRUE(mMonitor.IsReaderUnavailable(i));
    }
    EXPECT_EQ("NO_READERS_IN_LIST", Text(mMonitor.GetReaderName(5)));

    // A reader plugged in later takes the first placeholder.
    mDouble.AddReader(ReaderB);
    EXPECT_EQ(0u, NextEvent());
    EXPECT_EQ(ReaderB, Text(mMonitor.GetReaderName(0)));
    EXPECT_FALSE(mMonitor.IsReaderUnavailable(0));
    EXPECT_TRUE(mMonitor.IsCardAbsent(0));
}

TEST_F(ReaderStateMonitorTest, ReaderPluggedInLaterTakesTheFirstPlaceholder)
{
    StartMonitor();
    mDouble.AddReader("Double Reader C");
    EXPECT_EQ(2u, NextEvent());
    EXPECT_EQ("Double Reader C", Text(mMonitor.GetReaderName(2)));
    EXPECT_EQ("UNAVAILABLE 3", Text(mMonitor.GetReaderName(3)));
    EXPECT_FALSE(mMonitor.IsReaderUnavailable(2));

    mDouble.InsertCard("Double Reader C", Atr, sizeof Atr);
    EXPECT_EQ(2u, NextEvent());
    CBinString atr;
    ASSERT_TRUE(mMonitor.GetATR(2, atr));
    EXPECT_TRUE(atr == CBinString(Atr, sizeof Atr));
}

TEST_F(ReaderStateMonitorTest, InsertionSignalsItsReaderOnce)
{
    StartMonitor();
    EXPECT_FALSE(AnyEventPending());
    mDouble.InsertCard(ReaderB, Atr, sizeof Atr);
    EXPECT_EQ(1u, NextEvent());
    EXPECT_FALSE(AnyEventPending());

    std::vector<unsigned long> present;
    unsigned long count = 0;
    ASSERT_TRUE(mMonitor.GetCardsPresent(present, count));
    EXPECT_EQ(std::vector<unsigned long>{1}, present);
    EXPECT_FALSE(mMonitor.WasDisconnected(1));
}

// pcsc-lite is not safe to fork from while a thread is inside it: a fork first gets
// the monitor's wait out of PC/SC (the child finds no call in progress), and the
// monitor goes on watching in the parent.
TEST_F(ReaderStateMonitorTest, AForkWaitsUntilNoThreadIsInsidePcsc)
{
    StartMonitor();
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0)
        _exit(mDouble.WaitForWaiters(1, 0) != 0 ? 1 : 0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the child inherited a call in progress";

    ASSERT_TRUE(mDouble.WaitForWaiters(1, 5000)) << "the monitor stopped watching after the fork";
    mDouble.InsertCard(ReaderA, Atr, sizeof Atr);
    EXPECT_EQ(0u, NextEvent());
}

TEST_F(ReaderStateMonitorTest, RemovalSetsTheDisconnectedFlagOnce)
{
    mDouble.InsertCard(ReaderA, Atr, sizeof Atr);
    StartMonitor();
    mDouble.RemoveCard(ReaderA);
    EXPECT_EQ(0u, NextEvent());
    EXPECT_TRUE(mMonitor.WasDisconnected(0));
    EXPECT_FALSE(mMonitor.WasDisconnected(0));
    EXPECT_FALSE(mMonitor.WasDisconnected(1));
    CBinString atr;
    EXPECT_FALSE(mMonitor.GetATR(0, atr));
}

TEST_F(ReaderStateMonitorTest, ReaderThatGoesAwayBecomesUnavailableAndComesBack)
{
    mDouble.InsertCard(ReaderA, Atr, sizeof Atr);
    StartMonitor();
    mDouble.RemoveReader(ReaderA);
    EXPECT_EQ(0u, NextEvent());
    EXPECT_TRUE(mMonitor.IsReaderUnavailable(0));
    EXPECT_TRUE(mMonitor.WasDisconnected(0));
    EXPECT_EQ(ReaderA, Text(mMonitor.GetReaderName(0)));

    // Monitoring goes on for the others, and the reader gets its slot back.
    mDouble.InsertCard(ReaderB, Atr, sizeof Atr);
    EXPECT_EQ(1u, NextEvent());
    mDouble.AddReader(ReaderA);
    EXPECT_EQ(0u, NextEvent());
    EXPECT_FALSE(mMonitor.IsReaderUnavailable(0));
}

// pcsc-lite refuses a whole wait that names a reader it no longer has.
TEST_F(ReaderStateMonitorTest, ReaderGoneBeforeTheWaitDoesNotEndMonitoring)
{
    unsigned long count = 0;
    ASSERT_TRUE(mMonitor.ReaderCount(count, 0xFFFFFFFF));
    mDouble.RemoveReader(ReaderA);
    StartMonitor();
    EXPECT_TRUE(mMonitor.IsReaderUnavailable(0));
    EXPECT_EQ(0u, NextEvent());
    mDouble.InsertCard(ReaderB, Atr, sizeof Atr);
    EXPECT_EQ(1u, NextEvent());
}

TEST_F(ReaderStateMonitorTest, SixthReaderHasASlotButNoEvent)
{
    for (const char* name : {"Double Reader C", "Double Reader D", "Double Reader E", "Double Reader F"})
        mDouble.AddReader(name);
    StartMonitor();
    unsigned long count = 0;
    ASSERT_TRUE(mMonitor.ReaderCount(count, 0xFFFFFFFF));
    EXPECT_EQ(6u, count);
    ASSERT_TRUE(mMonitor.ReaderCount(count, 6));
    EXPECT_EQ(5u, count);

    mDouble.InsertCard("Double Reader F", Atr, sizeof Atr);
    mDouble.InsertCard(ReaderA, Atr, sizeof Atr);
    EXPECT_EQ(0u, NextEvent());
    mMonitor.ForceDisconnect(5);
    EXPECT_FALSE(mMonitor.WasDisconnected(5));
    std::vector<unsigned long> present;
    ASSERT_TRUE(mMonitor.GetCardsPresent(present, count));
    EXPECT_EQ((std::vector<unsigned long>{0, 5}), present);
}

TEST_F(ReaderStateMonitorTest, ReaderThatCannotBeQueriedIsUnavailableAndAbsent)
{
    mDouble.InsertCard(ReaderA, Atr, sizeof Atr);
    unsigned long count = 0;
    ASSERT_TRUE(mMonitor.ReaderCount(count, 0xFFFFFFFF));
    EXPECT_FALSE(mMonitor.IsCardAbsent(0));
    mDouble.FailReader(ReaderA, SCARD_F_COMM_ERROR);
    EXPECT_TRUE(mMonitor.IsCardAbsent(0));
    EXPECT_TRUE(mMonitor.IsReaderUnavailable(0));
    EXPECT_FALSE(mMonitor.IsReaderUnavailable(1));
}

// How the monitor thread stands while callers ask for the card.
enum class Watching
{
    NoThread,
    // Started, its first wait perhaps not yet begun.
    Starting,
    Waiting,
    Finalised
};

struct PresenceCase
{
    const char* name;
    Watching watching;
    friend void PrintTo(const PresenceCase& c, std::ostream* os) { *os << c.name; }
};

using PresenceQueries = RowTest<PresenceCase>;

// Every token and session call asks whether the card is there. While the
// monitor thread waits on the reader, the answer is its entry (PC/SC ends that
// wait at any change); without such a wait PC/SC is asked each time. Either
// way the card pulled out between two calls reads as absent.
TEST_P(PresenceQueries, ACardPulledOutReadsAsAbsent)
{
    mDouble.InsertCard(ReaderA, Atr, sizeof Atr);
    unsigned long count = 0;
    ASSERT_TRUE(mMonitor.ReaderCount(count, 0xFFFFFFFF));
    const Watching watching = GetParam().watching;
    if (watching == Watching::Starting)
    {
        ASSERT_TRUE(mMonitor.Initialize());
    }
    else if (watching != Watching::NoThread)
    {
        ASSERT_NO_FATAL_FAILURE(StartMonitor());
    }
    if (watching == Watching::Finalised)
        mMonitor.Finalize();

    const unsigned long before = mDouble.Calls("SCardGetStatusChange");
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(mMonitor.IsCardAbsent(0));
    const unsigned long queries = mDouble.Calls("SCardGetStatusChange") - before;
    if (watching == Watching::Starting)
    {
        // The states just read are where the thread's first wait starts.
        EXPECT_LE(queries, 2u) << "at most the thread's probe and first wait";
    }
    else if (watching == Watching::Waiting)
    {
        EXPECT_LE(queries, 1u) << "at most the thread's own next round";
    }
    else
    {
        EXPECT_EQ(queries, 10u);
    }

    mDouble.RemoveCard(ReaderA);
    if (watching == Watching::Starting || watching == Watching::Waiting)
    {
        EXPECT_EQ(0u, NextEvent());
    }
    EXPECT_TRUE(mMonitor.IsCardAbsent(0));
}

INSTANTIATE_TEST_SUITE_P(Monitor, PresenceQueries,
                         ::testing::Values(PresenceCase{"NoThread", Watching::NoThread},
                                           PresenceCase{"Starting", Watching::Starting},
                                           PresenceCase{"Waiting", Watching::Waiting},
                                           PresenceCase{"Finalised", Watching::Finalised}),
                         RowName<PresenceCase>);

// A thread that cannot reach the resource manager never waits: the states read
// for it are not kept as the answer, and a pulled card reads as absent.
TEST_F(ReaderStateMonitorTest, StatesReadForAThreadThatNeverWaitsAreAskedAgain)
{
    mDouble.InsertCard(ReaderA, Atr, sizeof Atr);
    unsigned long count = 0;
    ASSERT_TRUE(mMonitor.ReaderCount(count, 0xFFFFFFFF));
    mDouble.FailEstablish(1000000, SCARD_E_NO_SERVICE);
    ASSERT_TRUE(mMonitor.Initialize());
    mDouble.RemoveCard(ReaderA);
    EXPECT_TRUE(pcsctest::Eventually([this] { return mMonitor.IsCardAbsent(0); }));
    mDouble.FailEstablish(0, SCARD_S_SUCCESS);
}

struct StopCase
{
    const char* name;
    LONG waitResult;
    friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

using MonitorServiceStop = RowTest<StopCase>;

// Whatever error ends the monitor's wait, monitoring goes on: the readers read
// as gone (their cards as removed) until the service is back.
TEST_P(MonitorServiceStop, ReadersGoAndComeBackWithTheService)
{
    mDouble.InsertCard(ReaderA, Atr, sizeof Atr);
    StartMonitor();
    auto waiter = pcsctest::StartWaiter(mMonitor);
    mDouble.StopService(GetParam().waitResult);
    ASSERT_TRUE(pcsctest::Within(waiter)) << "the waiter was not woken";
    const unsigned long first = waiter.get();
    const unsigned long second = NextEvent();
    EXPECT_EQ(1u, first + second) << first << " and " << second;
    EXPECT_FALSE(AnyEventPending());
    EXPECT_TRUE(mMonitor.WasDisconnected(0));
    EXPECT_FALSE(mMonitor.WasDisconnected(1));
    EXPECT_TRUE(mMonitor.IsReaderUnavailable(0));
    EXPECT_TRUE(mMonitor.IsCardAbsent(1));

    // A waiter blocks meanwhile, and is woken by what follows the service.
    auto blocked = pcsctest::StartWaiter(mMonitor);
    EXPECT_FALSE(pcsctest::Within(blocked, 300));
    mDouble.RemoveCard(ReaderA);
    mDouble.StartService();
    ASSERT_TRUE(pcsctest::Within(blocked)) << "no event after the service came back";
    const unsigned long back = blocked.get();
    EXPECT_EQ(1u, back + NextEvent()) << back;
    EXPECT_FALSE(mMonitor.IsReaderUnavailable(0));
    EXPECT_FALSE(mMonitor.IsReaderUnavailable(1));
    mDouble.InsertCard(ReaderB, Atr, sizeof Atr);
    EXPECT_EQ(1u, NextEvent());
}

INSTANTIATE_TEST_SUITE_P(Faults, MonitorServiceStop,
                         ::testing::Values(StopCase{"ServiceStopped", SCARD_E_SERVICE_STOPPED},
                                           StopCase{"SystemCancelled", SCARD_E_SYSTEM_CANCELLED},
                                           // What pcscd 1.9.9 gives a waiting client when it is killed.
                                           StopCase{"CommError", SCARD_F_COMM_ERROR},
                                           StopCase{"NoService", SCARD_E_NO_SERVICE}),
                         RowName<StopCase>);

TEST_F(ReaderStateMonitorTest, FinalizeCancelsTheWaitAndWakesWaiters)
{
    StartMonitor();
    auto waiter = pcsctest::StartWaiter(mMonitor);
    ASSERT_TRUE(pcsctest::Eventually([this] { return mMonitor.WaiterCount() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    mMonitor.Finalize();
    ASSERT_TRUE(pcsctest::Within(waiter));
    EXPECT_EQ(CReaderStateMonitor::StopIndex, waiter.get());
    // Cancelled, not left to run out its round.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(CReaderStateMonitor::WaitRound));
    EXPECT_LE(1u, mDouble.Calls("SCardCancel"));
    EXPECT_EQ(0u, mDouble.OpenContexts());
    unsigned long index = 0;
    EXPECT_FALSE(mMonitor.GetReaderEvent(index));

    // Monitoring starts again after the next Initialize.
    StartMonitor();
    mDouble.InsertCard(ReaderA, Atr, sizeof Atr);
    EXPECT_EQ(0u, NextEvent());
}

// A cancel sent before the thread's wait began is lost in pcsc-lite: it is
// repeated, and finalisation does not sit out the thread's round.
TEST_F(ReaderStateMonitorTest, FinalizeRepeatsACancelThatCameTooEarly)
{
    StartMonitor();
    mDouble.LoseCancels(1);
    const auto start = std::chrono::steady_clock::now();
    mMonitor.Finalize();
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(CReaderStateMonitor::WaitRound / 2));
    EXPECT_LE(2u, mDouble.Calls("SCardCancel"));
}

// The back-off pause while the service is away ends with finalisation.
TEST_F(ReaderStateMonitorTest, FinalizeEndsTheSearchForTheService)
{
    StartMonitor();
    mDouble.StopService(SCARD_F_COMM_ERROR);
    // Long enough for the thread to be in its longest pauses.
    ASSERT_TRUE(pcsctest::Eventually([this] { return mDouble.Calls("SCardEstablishContext") >= 6; }, 10000));
    const auto start = std::chrono::steady_clock::now();
    mMonitor.Finalize();
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(CReaderStateMonitor::LastRetryDelay / 2));
}

TEST_F(ReaderStateMonitorTest, MonitorThatCannotHoldTheTokenLibraryStillSignalsStop)
{
    OSSetLibraryName("/nonexistent/libdunvalep11.so");
    EXPECT_TRUE(mMonitor.Initialize());
    EXPECT_EQ(CReaderStateMonitor::StopIndex, NextEvent());
    OSSetLibraryName(nullptr);
}

TEST(ReaderList, WithoutAMonitorAnswersNoReaders)
{
    CReaderList list(nullptr);
    unsigned long index = 0;
    CBinString atr;
    EXPECT_EQ("NO_READERS_IN_LIST", Text(list.GetReaderName(0)));
    EXPECT_TRUE(list.IsReaderUnavailable(0));
    EXPECT_FALSE(list.IsCardAbsent(0));
    EXPECT_TRUE(list.WasDisconnected(0));
    EXPECT_FALSE(list.GetReaderEvent(index));
    EXPECT_FALSE(list.WaitForReaderEvent(index));
    EXPECT_FALSE(list.GetATR(0, atr));
    EXPECT_FALSE(list.Initialize());
}
