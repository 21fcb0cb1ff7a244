// Events: signalling rules, waits for any and for all, time-outs, and the races
// between signalling, waiting, unlinking and destroying.
#include "OSLayer.h"
#include "ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace testsupport;
// Limit for waits that a signal is expected to end. Reaching it means a signal was lost, so its
// length costs time only in a failing run.
constexpr unsigned long Generous = GenerousMs;

// A look cannot block, but it is still a real wait: on an auto-reset event a result of 0 takes the
// signal, and the next look gives TimedOut.
long Look(OSEVENT event)
{
    return oslayer::WaitForMultipleObjects(1, &event, false, 0);
}

// Blocks until n waits are registered on the event; spins so that a signal can
// follow the registration closely.
bool AwaitWaiters(OSEVENT event, unsigned long n)
{
    // Comparing with >= lets surplus waiters pass too. Callers assert the result, because
    // signalling before the registration would test a different case.
    return Eventually([&] { return oslayer::WaiterCount(event) >= n; }, true);
}

// Owns one event for a scope. Copying is deleted because two owners would destroy the same handle
// twice. Locals are destroyed in reverse order, so an Event declared before the object that joins
// its threads outlives them.
struct Event
{
    explicit Event(bool manual) : handle(oslayer::CreateEvent(manual)) {}
    ~Event() { OSDestroyEvent(handle); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    OSEVENT handle;
};

// Steps run one after another on a single thread, so no wait is registered when a Set or a Pulse
// happens.
enum class Op
{
    Set,
    Reset,
    Pulse,
    Look, // a wait with time-out 0; `expect` is its result
};

struct Step
{
    Op op;
    // Read only for Op::Look. 0 is the index of the single event waited for, so it means the look
    // found a signal.
    long expect = 0;
};

struct SequenceCase
{
    // Becomes the suffix of the test name, so it has to be unique in its table and made of
    // letters, digits and underscores.
    const char* name;
    bool manual;
    std::vector<Step> steps;
};

constexpr long TimedOut = oslayer::WaitTimedOut;

// An event holds a state, not a count: after Set, Set the first Look gives 0 and the second gives
// TimedOut. On a manual-reset event looks take nothing, so both give 0 until the Reset.
const SequenceCase kSequences[] = {
    {"AutoSetStaysSignalledForOneWait", false, {{Op::Set}, {Op::Look, 0}, {Op::Look, TimedOut}}},
    {"AutoSetTwiceIsOneSignal", false, {{Op::Set}, {Op::Set}, {Op::Look, 0}, {Op::Look, TimedOut}}},
    {"AutoResetClears", false, {{Op::Set}, {Op::Reset}, {Op::Look, TimedOut}}},
    {"AutoPulseWithoutWaiterLeavesNothing", false, {{Op::Pulse}, {Op::Look, TimedOut}}},
    {"ManualSetStaysUntilReset",
     true,
     {{Op::Set}, {Op::Look, 0}, {Op::Look, 0}, {Op::Reset}, {Op::Look, TimedOut}}},
    {"ManualPulseWithoutWaiterLeavesNothing", true, {{Op::Pulse}, {Op::Look, TimedOut}}},
    {"PulseClearsAnEarlierSet", true, {{Op::Set}, {Op::Pulse}, {Op::Look, TimedOut}}},
    {"NewEventIsNotSignalled", true, {{Op::Look, TimedOut}}},
};

class EventSequence : public testing::TestWithParam<SequenceCase>
{
};

TEST_P(EventSequence, LooksSeeTheState)
{
    const SequenceCase& c = GetParam();
    Event e(c.manual);
    ASSERT_NE(e.handle, nullptr);
    for (size_t i = 0; i < c.steps.size(); ++i)
    {
        const Step& s = c.steps[i];
        switch (s.op)
        {
        case Op::Set:
            oslayer::SetEvent(e.handle);
            break;
        case Op::Reset:
            oslayer::ResetEvent(e.handle);
            break;
        case Op::Pulse:
            oslayer::PulseEvent(e.handle);
            break;
        case Op::Look:
            // EXPECT lets the remaining steps run, and the step number tells which of several
            // looks in a row went wrong.
            EXPECT_EQ(Look(e.handle), s.expect) << "step " << i;
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Events, EventSequence, testing::ValuesIn(kSequences),
                         [](const testing::TestParamInfo<SequenceCase>& info)
                         { return std::string(info.param.name); });

struct AnyCase
{
    const char* name;
    // manual[i] and set[i] describe the same event, the one at index i of the wait.
    bool manual[3];
    bool set[3];
    std::vector<CK_ULONG> indices; // successive looks; then one that times out
};

// With events 1 and 2 set, the first look returns 1 and takes that signal, the second returns 2
// and a third finds nothing. Where event 0 is manual-reset it keeps its signal, so three looks all
// return 0 and the signalled event 2 is not reached.
const AnyCase kAnyCases[] = {
    {"SecondAndThirdGiveSecondFirst", {false, false, false}, {false, true, true}, {1, 2}},
    {"AllSignalledGoInOrder", {false, false, false}, {true, true, true}, {0, 1, 2}},
    {"ManualLowerIndexKeepsWinning", {true, false, false}, {true, false, true}, {0, 0, 0}},
    {"OnlyLast", {false, true, false}, {false, false, true}, {2}},
};

class WaitAny : public testing::TestWithParam<AnyCase>
{
};

TEST_P(WaitAny, LowestSignalledIndexWins)
{
    const AnyCase& c = GetParam();
    Event e0(c.manual[0]), e1(c.manual[1]), e2(c.manual[2]);
    const OSEVENT events[] = {e0.handle, e1.handle, e2.handle};
    for (int i = 0; i < 3; ++i)
    {
        if (c.set[i])
        {
            ASSERT_EQ(OSSetEvent(events[i]), CKR_OK);
        }
    }
    for (CK_ULONG expected : c.indices)
    {
        // 99 is no index of a three-event wait, so a call that reports CKR_OK without writing the
        // index is noticed.
        CK_ULONG index = 99;
        ASSERT_EQ(OSWaitForEventsTimeout(events, 3, 0, &index), CKR_OK);
        EXPECT_EQ(index, expected);
    }
    // A manual-reset event that is set would answer each further look, so the closing time-out is
    // checked only when there is none. In the OnlyLast row event 1 is manual-reset but not set, so
    // the check still runs.
    const bool anyManualSet =
        (c.manual[0] && c.set[0]) || (c.manual[1] && c.set[1]) || (c.manual[2] && c.set[2]);
    if (!anyManualSet)
    {
        CK_ULONG index = 99;
        ASSERT_EQ(OSWaitForEventsTimeout(events, 3, 0, &index), CKR_OK);
        EXPECT_EQ(index, OS_WAIT_TIMEOUT_INDEX);
    }
}

INSTANTIATE_TEST_SUITE_P(Events, WaitAny, testing::ValuesIn(kAnyCases),
                         [](const testing::TestParamInfo<AnyCase>& info)
                         { return std::string(info.param.name); });

TEST(EventWait, TimeOutZeroReturnsAtOnceWithAllBitsSet)
{
    Event e(false);
    // Starts as 0, which would be a valid index, so the check below proves that the time-out value
    // was written.
    CK_ULONG index = 0;
    const auto start = Clock::now();
    ASSERT_EQ(OSWaitForEventsTimeout(&e.handle, 1, 0, &index), CKR_OK);
    // Spelled out instead of using OS_WAIT_TIMEOUT_INDEX, so the test also fixes the number that
    // callers see.
    EXPECT_EQ(index, ~CK_ULONG{0});
    EXPECT_LT(Clock::now() - start, milliseconds(1000));
}

TEST(EventWait, TimeOutExpiresAfterItsTime)
{
    Event e(true);
    CK_ULONG index = 0;
    const auto start = Clock::now();
    ASSERT_EQ(OSWaitForEventsTimeout(&e.handle, 1, 60, &index), CKR_OK);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(index, OS_WAIT_TIMEOUT_INDEX);
    // The lower bound is strict because a wait must not end early; the upper one is loose because
    // a busy machine may wake the thread late.
    EXPECT_GE(elapsed, milliseconds(60));
    EXPECT_LT(elapsed, milliseconds(Generous));
    // A wait that timed out must have taken back its registration, or a later signal could be
    // handed to a wait that is gone.
    EXPECT_EQ(oslayer::WaiterCount(e.handle), 0u);
}

TEST(EventWait, BadArgumentsFail)
{
    Event e(false);
    const OSEVENT withNull[] = {e.handle, nullptr};
    CK_ULONG index = 0;
    // The null stands second, behind a good event. The waiter count at the end checks that the
    // refused call left no registration on that first event.
    EXPECT_EQ(OSWaitForEvents(withNull, 2, &index), CKR_FUNCTION_FAILED);
    EXPECT_EQ(OSWaitForEventsTimeout(&e.handle, 0, 0, &index), CKR_FUNCTION_FAILED);
    EXPECT_EQ(OSWaitForEventsTimeout(nullptr, 1, 0, &index), CKR_FUNCTION_FAILED);
    // A bad list of events gives CKR_FUNCTION_FAILED, while a missing place for the index gives
    // CKR_ARGUMENTS_BAD.
    EXPECT_EQ(OSWaitForEventsTimeout(&e.handle, 1, 0, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(OSSetEvent(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(OSCreateEvent(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(oslayer::WaiterCount(e.handle), 0u);
}

TEST(EventWait, GlobalEventsAreManualResetAndNeverShared)
{
    OSEVENT a = nullptr, b = nullptr;
    ASSERT_EQ(OSCreateGlobalEvent(&a, "Morvane-EVENT-KEYGEN-BEGIN"), CKR_OK);
    // Opening a name that was just created yields a separate event: the set on a below is not seen
    // through b. Both handles therefore need destroying.
    ASSERT_EQ(OSOpenGlobalEvent(&b, "Morvane-EVENT-KEYGEN-BEGIN"), CKR_OK);
    EXPECT_NE(a, b);
    OSSetEvent(a);
    EXPECT_EQ(Look(a), 0);
    // The second look finds the signal again, which an auto-reset event would have lost to the
    // first.
    EXPECT_EQ(Look(a), 0);
    EXPECT_EQ(Look(b), TimedOut);
    OSDestroyEvent(a);
    OSDestroyEvent(b);
}

struct AllCase
{
    const char* name;
    bool setAuto, setManual;
    long expect;
    long autoAfter, manualAfter; // looks after the wait for all
};

// A wait for all takes either everything or nothing. With only the auto-reset event set, the wait
// times out and a later look on that event still gives 0. With both set, the wait takes the
// auto-reset signal, so its look times out, while the manual-reset event still gives 0.
const AllCase kAllCases[] = {
    {"NeitherSignalled", false, false, TimedOut, TimedOut, TimedOut},
    {"OnlyOneIsNotEnoughAndNothingIsTaken", true, false, TimedOut, 0, TimedOut},
    {"BothTakeTheAutoResetOne", true, true, 0, TimedOut, 0},
};

class WaitAll : public testing::TestWithParam<AllCase>
{
};

TEST_P(WaitAll, NeedsEveryEvent)
{
    const AllCase& c = GetParam();
    Event a(false), m(true);
    // The auto-reset event is listed twice. Its one signal has to satisfy both places; a wait that
    // took it at index 0 and then wanted another at index 2 could not succeed in the row with both
    // set.
    const OSEVENT events[] = {a.handle, m.handle, a.handle};
    if (c.setAuto)
        oslayer::SetEvent(a.handle);
    if (c.setManual)
        oslayer::SetEvent(m.handle);
    EXPECT_EQ(oslayer::WaitForMultipleObjects(3, events, true, 0), c.expect);
    EXPECT_EQ(Look(a.handle), c.autoAfter);
    EXPECT_EQ(Look(m.handle), c.manualAfter);
}

INSTANTIATE_TEST_SUITE_P(Events, WaitAll, testing::ValuesIn(kAllCases),
                         [](const testing::TestParamInfo<AllCase>& info)
                         { return std::string(info.param.name); });

TEST(EventWait, BlockedWaitForAllWakesWhenTheLastArrives)
{
    Event a(false), m(true);
    const OSEVENT events[] = {a.handle, m.handle};
    // 99 marks a wait that has not returned yet, so it can be told from the success value 0.
    std::atomic<long> result{99};
    std::thread waiter([&] { result = oslayer::WaitForMultipleObjects(2, events, true, Generous); });
    // m is last in the array, so once the wait is registered there it is registered on a as well.
    ASSERT_TRUE(AwaitWaiters(m.handle, 1));
    oslayer::SetEvent(m.handle);
    // Gives a wait that wrongly ended after one event the time to store its result. A slow machine
    // can hide such an error here but cannot produce a false failure.
    std::this_thread::sleep_for(QuietPeriod);
    EXPECT_EQ(result.load(), 99);
    oslayer::SetEvent(a.handle);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    // The wait that was released must have consumed the auto-reset signal.
    EXPECT_EQ(Look(a.handle), TimedOut);
}

// Waiter threads on one event; counts how many have returned and with what.
class Waiters
{
  public:
    // The threads start in the constructor body, when the counters declared after m_threads are
    // already initialised. They capture this, so the object must stay where it is until they are
    // joined; the event is captured by value, so each thread waits on its own copy of the handle.
    Waiters(OSEVENT event, int n)
    {
        for (int i = 0; i < n; ++i)
        {
            m_threads.emplace_back(
                [this, event]
                {
                    CK_ULONG index = 99;
                    // A time-out also returns CKR_OK, with another index, so both conditions are
                    // needed to count a real release.
                    if (OSWaitForEventsTimeout(&event, 1, Generous, &index) == CKR_OK && index == 0)
                        ++m_released;
                    // Counted after m_released, so once Returned() reaches the number of threads,
                    // Released() is final.
                    ++m_returned;
                });
        }
    }
    ~Waiters()
    {
        // Blocks until the waits have ended, by a signal or by their time-out. Joining here, in
        // the body, keeps the counters alive for as long as a thread may touch them.
        for (auto& t : m_threads)
            t.join();
    }
    Waiters(const Waiters&) = delete;
    Waiters& operator=(const Waiters&) = delete;
    int Released() const { return m_released; }
    int Returned() const { return m_returned; }

  private:
    std::vector<std::thread> m_threads;
    std::atomic<int> m_released{0};
    std::atomic<int> m_returned{0};
};

struct ReleaseCase
{
    const char* name;
    bool manual;
    bool pulse;
    int released; // by one signal, out of three waiters
};

// While waiters are registered, set and pulse release the same number: all three on a manual-reset
// event, one on an auto-reset event. They differ in what the event holds afterwards.
const ReleaseCase kReleaseCases[] = {
    {"ManualSetReleasesEveryoneAndStays", true, false, 3},
    {"ManualPulseReleasesEveryoneAndClears", true, true, 3},
    {"AutoSetReleasesExactlyOne", false, false, 1},
    {"AutoPulseReleasesExactlyOne", false, true, 1},
};

class ReleaseWaiters : public testing::TestWithParam<ReleaseCase>
{
};

TEST_P(ReleaseWaiters, OneSignalReleasesTheRightNumber)
{
    const ReleaseCase& c = GetParam();
    Event e(c.manual);
    {
        // The inner scope joins the threads before the final look, so no waiter can compete with
        // it for the signal.
        Waiters waiters(e.handle, 3);
        // All three must be registered first, since a pulse would miss a latecomer and the count
        // would be wrong.
        ASSERT_TRUE(AwaitWaiters(e.handle, 3));
        c.pulse ? oslayer::PulseEvent(e.handle) : oslayer::SetEvent(e.handle);
        // First waits for the expected number, then allows a quiet period in which a surplus
        // release would show, and only then compares exactly.
        ASSERT_TRUE(Eventually([&] { return waiters.Released() >= c.released; }));
        std::this_thread::sleep_for(QuietPeriod);
        EXPECT_EQ(waiters.Released(), c.released);
        // Frees the waiters still blocked. On an auto-reset event two remain after the first
        // signal and each further signal frees one at most. Two sets in quick succession may merge
        // into one, so the loop goes by threads returned and not by signals sent.
        while (waiters.Returned() < 3)
        {
            c.pulse ? oslayer::PulseEvent(e.handle) : oslayer::SetEvent(e.handle);
            std::this_thread::sleep_for(milliseconds(1));
        }
        EXPECT_EQ(waiters.Released(), 3);
    }
    // A pulse never leaves the event signalled; a manual-reset set does. (The
    // loop above may have set an auto-reset event once too often.)
    if (c.pulse || c.manual)
    {
        EXPECT_EQ(Look(e.handle), c.pulse ? TimedOut : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Events, ReleaseWaiters, testing::ValuesIn(kReleaseCases),
                         [](const testing::TestParamInfo<ReleaseCase>& info)
                         { return std::string(info.param.name); });

// A pulse reaches only the waits registered at that moment. Pulsing as soon as
// the wait is registered lands, many times over, between its registration and
// its sleep: the wait must still be released.
TEST(EventRace, PulseRightAfterRegistrationReachesTheWait)
{
    for (bool manual : {false, true})
    {
        // One event serves all 100 rounds, so each round must leave it without a waiter; a
        // leftover one would let AwaitWaiters return before the new wait is registered.
        Event e(manual);
        for (int i = 0; i < 100; ++i)
        {
            // Needs no atomic: the thread writes it and it is read only after the join.
            long result = 99;
            std::thread waiter([&]
                               { result = oslayer::WaitForMultipleObjects(1, &e.handle, false, Generous); });
            ASSERT_TRUE(AwaitWaiters(e.handle, 1));
            oslayer::PulseEvent(e.handle);
            waiter.join();
            ASSERT_EQ(result, 0) << "round " << i << (manual ? " manual" : " auto");
        }
    }
}

// Global because the hook is a plain function without arguments and has no other way to reach the
// event.
OSEVENT g_hookEvent = nullptr;
std::atomic<int> g_hookCalls{0};

void PulseOnFirstCall()
{
    // Only the first call pulses, but later calls are still counted, so the test can tell whether
    // the wait prepared to sleep again.
    if (g_hookCalls++ == 0)
        oslayer::PulseEvent(g_hookEvent);
}

// The signal lands after the wait has looked at its events and found nothing,
// before it sleeps.
TEST(EventRace, SignalBetweenLookAndSleepIsNeverLost)
{
    for (bool manual : {false, true})
    {
        Event e(manual);
        g_hookEvent = e.handle;
        g_hookCalls = 0;
        // The hook pulses from inside the wait itself, so the critical order of steps is forced
        // and no second thread or lucky timing is needed.
        oslayer::SetBeforeSleepHook(PulseOnFirstCall);
        // A pulse leaves no signal to be found by looking again, so a missed one would show as a
        // time-out after 2000 ms.
        const long result = oslayer::WaitForMultipleObjects(1, &e.handle, false, 2000);
        // Removed before the checks, so that waits in later tests run without it.
        oslayer::SetBeforeSleepHook(nullptr);
        EXPECT_EQ(result, 0) << (manual ? "manual" : "auto");
        EXPECT_EQ(g_hookCalls.load(), 1);
    }
}

TEST(EventRace, PingPongLosesNoSet)
{
    // Both are auto-reset and only one signal is under way at a time, so a lost set stalls both
    // sides until the time-out instead of being covered by the next one.
    Event ping(false), pong(false);
    constexpr int Rounds = 2000;
    std::atomic<int> answered{0};
    std::thread partner(
        [&]
        {
            for (int i = 0; i < Rounds; ++i)
            {
                if (oslayer::WaitForMultipleObjects(1, &ping.handle, false, Generous) != 0)
                    return;
                // Counted before pong is set, so the count is complete once the main thread has
                // seen the last answer.
                ++answered;
                oslayer::SetEvent(pong.handle);
            }
        });
    int completed = 0;
    for (; completed < Rounds; ++completed)
    {
        oslayer::SetEvent(ping.handle);
        if (oslayer::WaitForMultipleObjects(1, &pong.handle, false, Generous) != 0)
            break;
    }
    // Returns even after an early break, because the partner's own wait times out and ends its
    // loop.
    partner.join();
    EXPECT_EQ(completed, Rounds);
    EXPECT_EQ(answered.load(), Rounds);
}

// Each set of a shared auto-reset event must release exactly one wait, even when
// the wait it was handed to times out or leaves through another event first.
TEST(EventRace, AutoSetIsPassedOnNotLostNorDoubled)
{
    // stop is manual-reset so that one set ends both consumers; ack is auto-reset so that each
    // acknowledgement answers one set.
    Event shared(false), ack(false), stop(true);
    Event noise0(false), noise1(false);
    const OSEVENT noises[] = {noise0.handle, noise1.handle};
    constexpr int Sets = 1500;
    std::atomic<int> releases{0};
    std::vector<std::thread> consumers;
    for (OSEVENT noise : noises)
    {
        consumers.emplace_back(
            [&, noise]
            {
                // The order matters: stop wins over the rest, and noise comes before shared. A
                // wait that finds both leaves through noise, and the shared signal must stay
                // available to another wait.
                const OSEVENT events[] = {stop.handle, noise, shared.handle};
                for (;;)
                {
                    // The time-out of 1 ms makes waits expire all the time, so some sets arrive
                    // just as a wait gives up. After noise or a time-out the loop simply waits
                    // again.
                    const long r = oslayer::WaitForMultipleObjects(3, events, false, 1);
                    if (r == 0)
                        return;
                    if (r == 2)
                    {
                        ++releases;
                        oslayer::SetEvent(ack.handle);
                    }
                }
            });
    }
    std::atomic<bool> quiet{false};
    std::thread noiseMaker(
        [&]
        {
            for (unsigned i = 0; !quiet; ++i)
            {
                oslayer::SetEvent(noises[i % 2]);
                std::this_thread::yield();
            }
        });
    int acknowledged = 0;
    for (; acknowledged < Sets; ++acknowledged)
    {
        // The next set follows only after the previous one was acknowledged. Two sets therefore
        // cannot merge into one signal, and the number of releases must equal Sets exactly.
        oslayer::SetEvent(shared.handle);
        if (oslayer::WaitForMultipleObjects(1, &ack.handle, false, Generous) != 0)
            break;
    }
    quiet = true;
    noiseMaker.join();
    // The consumers are still running here, so a signal delivered twice would be taken and counted
    // before stop ends them.
    std::this_thread::sleep_for(QuietPeriod);
    oslayer::SetEvent(stop.handle);
    for (auto& t : consumers)
        t.join();
    EXPECT_EQ(acknowledged, Sets);
    EXPECT_EQ(releases.load(), Sets);
    EXPECT_EQ(Look(shared.handle), TimedOut);
}

// Finalisation signals the stop event and destroys the events at once, while the
// woken waits are still unlinking from them. The sanitizers catch any use of
// freed memory.
TEST(EventDestroy, WhileWokenWaitersUnlink)
{
    for (int round = 0; round < 50; ++round)
    {
        // Plain handles instead of the Event wrapper, because the test itself destroys them while
        // the waiters may still be running.
        OSEVENT stop = oslayer::CreateEvent(true);
        OSEVENT reader = oslayer::CreateEvent(false);
        const OSEVENT events[] = {stop, reader};
        std::atomic<int> stopped{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; ++i)
        {
            waiters.emplace_back(
                [&]
                {
                    CK_ULONG index = 99;
                    if (OSWaitForEvents(events, 2, &index) == CKR_OK && index == 0)
                        ++stopped;
                });
        }
        ASSERT_TRUE(AwaitWaiters(reader, 3)); // the last event each wait registers on
        // There is deliberately no join between the signal and the destruction. Destroying an
        // event makes a wait blocked on it fail, so the waits already released by stop must keep
        // their index 0 even though reader disappears under them.
        OSSetEvent(stop);
        OSDestroyEvent(reader);
        OSDestroyEvent(stop);
        for (auto& t : waiters)
            t.join();
        ASSERT_EQ(stopped.load(), 3) << "round " << round;
    }
}

TEST(EventDestroy, EndsAWaitStillBlockedOnTheEvent)
{
    OSEVENT e = oslayer::CreateEvent(false);
    CK_RV rv = 99;
    std::thread waiter(
        [&]
        {
            CK_ULONG index = 0;
            // This wait has no time-out, so only the destruction can end it; otherwise the join
            // below would hang.
            rv = OSWaitForEvents(&e, 1, &index);
        });
    ASSERT_TRUE(AwaitWaiters(e, 1));
    EXPECT_EQ(OSDestroyEvent(e), CKR_OK);
    waiter.join();
    EXPECT_EQ(rv, CKR_FUNCTION_FAILED);
}

// Has the signature of a thread start function, with the event handle itself as the argument. The
// result is dropped because the thread is meant to be cancelled inside the wait.
void* WaitForever(void* event)
{
    OSEVENT e = static_cast<OSEVENT>(event);
    CK_ULONG index = 0;
    OSWaitForEvents(&e, 1, &index);
    return nullptr;
}

TEST(EventDestroy, CancelledWaiterLeavesNoTrace)
{
    if (kCancelUnderAsan)
        GTEST_SKIP() << "thread cancellation under AddressSanitizer";
    Event e(false);
    OSTHREAD thread = nullptr;
    ASSERT_EQ(OSCreateThread(&thread, WaitForever, e.handle), CKR_OK);
    // The cancellation must hit a registered wait; an earlier one would leave nothing to clean up.
    ASSERT_TRUE(AwaitWaiters(e.handle, 1));
    EXPECT_EQ(OSDestroyThread(thread, 0), CKR_OK);
    EXPECT_EQ(oslayer::WaiterCount(e.handle), 0u);
    // If the cancelled wait were still registered, this signal could be handed to it and the look
    // below would time out.
    oslayer::SetEvent(e.handle);
    EXPECT_EQ(Look(e.handle), 0);
}
} // namespace
