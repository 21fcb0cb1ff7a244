// The card hold on its own: the transaction a card lock leaves behind, kept for the next lock of
// the process or ended by the keeper thread, and the turns it takes with other processes (here
// other holds of the same reader), with the PC/SC calls counted instead of made.
#include "CardHold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ThreadTestSupport.h"

namespace cardhold_test
{
using Prynn23Card::CCardHold;
using std::chrono::milliseconds;

using Clock = std::chrono::steady_clock;

// The transactions begun and ended, when the last was, and whether beginning fails; a begin waits
// while blocked says so, as pcsc-lite's waiter does while another process has the card.
struct Card
{
    std::recursive_mutex mutex;
    std::atomic<int> begun{0};
    std::atomic<int> ended{0};
    std::vector<Clock::time_point> begins, ends;
    bool refuse = false;
    std::function<bool()> blocked = [] { return false; };

    std::unique_ptr<CCardHold> Hold(milliseconds keepFor, const std::string& reader = "")
    {
        auto hold = std::make_unique<CCardHold>(
            mutex,
            [this](bool)
            {
                if (refuse)
                    return true;
                while (blocked())
                    std::this_thread::sleep_for(milliseconds(1));
                begins.push_back(Clock::now());
                ++begun;
                return false;
            },
            [this]
            {
                ends.push_back(Clock::now());
                ++ended;
                return false;
            },
            keepFor);
        hold->SetReader(reader);
        return hold;
    }
};

// A lock as the card object takes it: the hold's start, under the card mutex.
CCardHold::Start Lock(Card& card, CCardHold& hold, uint64_t& serial)
{
    std::lock_guard<std::recursive_mutex> guard(card.mutex);
    return hold.Open(true, serial);
}

bool Unlock(Card& card, CCardHold& hold, uint64_t serial, bool keep = true, bool sent = true)
{
    std::lock_guard<std::recursive_mutex> guard(card.mutex);
    return hold.Close(serial, keep, sent);
}

// A lock and its unlock, each sending the card something.
void Call(Card& card, CCardHold& hold)
{
    uint64_t serial = 0;
    if (Lock(card, hold, serial) != CCardHold::Start::Failed)
        Unlock(card, hold, 1);
}

// A reader name of this test's own.
std::string Reader()
{
    return "CardHold test reader " + std::to_string(getpid()) + " " +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Waits for the condition itself, for a minute at most; the condition is asked once a try.
template <class Condition> bool Eventually(Condition condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;)
    {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
}

TEST(CardHold, TheNextLockGoesOnInTheTransactionTheLastOneLeft)
{
    Card card;
    auto hold = card.Hold(std::chrono::minutes(1));
    uint64_t serial = 0;
    ASSERT_EQ(CCardHold::Start::Begun, Lock(card, *hold, serial));
    ASSERT_TRUE(Unlock(card, *hold, 7));
    EXPECT_EQ(CCardHold::Start::Kept, Lock(card, *hold, serial));
    EXPECT_EQ(7u, serial) << "the lock goes on as the one whose transaction it is";
    EXPECT_EQ(1, card.begun);
    EXPECT_EQ(0, card.ended);
}

TEST(CardHold, NoIdleTimeOrNoConnectionKeepsNothing)
{
    struct Case
    {
        const char* name;
        milliseconds keepFor;
        bool keep;
    };
    const Case cases[] = {{"no idle time", milliseconds(0), true},
                          {"the card object says no", std::chrono::minutes(1), false}};
    for (const Case& c : cases)
    {
        Card card;
        auto hold = card.Hold(c.keepFor);
        uint64_t serial = 0;
        ASSERT_EQ(CCardHold::Start::Begun, Lock(card, *hold, serial)) << c.name;
        ASSERT_TRUE(Unlock(card, *hold, 1, c.keep)) << c.name;
        EXPECT_EQ(1, card.ended) << c.name;
        EXPECT_EQ(CCardHold::Start::Begun, Lock(card, *hold, serial)) << c.name;
        EXPECT_EQ(2, card.begun) << c.name;
    }
}

TEST(CardHold, TheKeeperEndsTheTransactionWhenTheIdleTimeIsUp)
{
    Card card;
    auto hold = card.Hold(milliseconds(5));
    uint64_t serial = 0;
    ASSERT_EQ(CCardHold::Start::Begun, Lock(card, *hold, serial));
    ASSERT_TRUE(Unlock(card, *hold, 1));
    EXPECT_TRUE(Eventually([&] { return card.ended == 1; }));
    EXPECT_EQ(CCardHold::Start::Begun, Lock(card, *hold, serial)) << "the ended transaction is not taken";
}

TEST(CardHold, EndingAndTheHoldsEndLeaveNoTransactionBehind)
{
    Card card;
    auto hold = card.Hold(std::chrono::minutes(1));
    uint64_t serial = 0;
    ASSERT_EQ(CCardHold::Start::Begun, Lock(card, *hold, serial));
    ASSERT_TRUE(Unlock(card, *hold, 1));
    {
        std::lock_guard<std::recursive_mutex> guard(card.mutex);
        hold->End();
        hold->End();
    }
    EXPECT_EQ(1, card.ended) << "a transaction is ended once";
    ASSERT_EQ(CCardHold::Start::Begun, Lock(card, *hold, serial));
    ASSERT_TRUE(Unlock(card, *hold, 2));
    hold.reset();
    EXPECT_EQ(2, card.ended);
}

TEST(CardHold, ATransactionRefusedIsNoLock)
{
    Card card;
    card.refuse = true;
    auto hold = card.Hold(std::chrono::minutes(1));
    uint64_t serial = 0;
    EXPECT_EQ(CCardHold::Start::Failed, Lock(card, *hold, serial));
    hold.reset();
    EXPECT_EQ(0, card.ended);
}
TEST(CardHold, ALockThatSentNothingKeepsNoTransactionOfItsOwn)
{
    Card card;
    auto hold = card.Hold(std::chrono::minutes(1));
    uint64_t serial = 0;
    ASSERT_EQ(CCardHold::Start::Begun, Lock(card, *hold, serial));
    ASSERT_TRUE(Unlock(card, *hold, 1, true, false));
    EXPECT_EQ(1, card.ended);
    // One that took a kept transaction leaves it kept, for the time it had.
    ASSERT_EQ(CCardHold::Start::Begun, Lock(card, *hold, serial));
    ASSERT_TRUE(Unlock(card, *hold, 2));
    ASSERT_EQ(CCardHold::Start::Kept, Lock(card, *hold, serial));
    ASSERT_TRUE(Unlock(card, *hold, 2, true, false));
    EXPECT_EQ(CCardHold::Start::Kept, Lock(card, *hold, serial));
    EXPECT_EQ(1, card.ended);
}

// Alone, a process that never pauses still ends its turn after a second, and leaves the card free
// for longer than pcsc-lite's waiter sleeps before it begins the next: long enough for a program it
// cannot see to connect and begin in the one gap.
TEST(CardHold, ALoneTurnEndsAfterASecondAndLeavesTheCardFreeForTheGap)
{
    // A loop the scheduler stopped for the idle time was ended by the keeper instead: tried again.
    for (int round = 0; round < 10; ++round)
    {
        Card card;
        auto hold = card.Hold(milliseconds(100), Reader());
        ASSERT_TRUE(Eventually(
            [&]
            {
                Call(card, *hold);
                return card.ended > 0;
            }));
        Call(card, *hold);
        std::lock_guard<std::recursive_mutex> guard(card.mutex);
        const Clock::time_point ended = card.ends.front();
        if (ended - card.begins.front() < std::chrono::seconds(1))
            continue;
        const auto next = std::find_if(card.begins.begin(), card.begins.end(),
                                       [&](Clock::time_point t) { return t >= ended; });
        ASSERT_NE(card.begins.end(), next);
        EXPECT_GE(*next - ended, CCardHold::LoneGap);
        return;
    }
    FAIL() << "every loop was stopped for the idle time";
}

// Another process of the module waits for the card (a hold of the same reader in a begin that
// waits until the first lets go): the holder, whose kept transaction would last minutes, lets go
// once its turn has lasted the shortest turn, and the other gets the card.
TEST(CardHold, AWaiterOfAnotherProcessGetsTheCardAfterTheShortestTurn)
{
    const std::string reader = Reader();
    Card first;
    auto holder = first.Hold(std::chrono::minutes(1), reader);
    Call(first, *holder);
    ASSERT_EQ(0, first.ended);

    Card second;
    second.blocked = [&] { return first.ended == 0; };
    auto waiter = second.Hold(std::chrono::minutes(1), reader);
    std::thread other(
        [&]
        {
            uint64_t serial = 0;
            Lock(second, *waiter, serial);
        });
    EXPECT_TRUE(Eventually(
        [&]
        {
            Call(first, *holder);
            return first.ended > 0;
        }))
        << "the holder never saw the other wait";
    other.join();
    EXPECT_EQ(1, second.begun);
}

// Whether any of the cards is in a transaction now.
bool AnyHeld(const std::vector<Card*>& cards)
{
    return std::any_of(cards.begin(), cards.end(), [](Card* c) { return c->begun > c->ended; });
}

// The waiter's call takes the card twice, with its work between (a connection check, then its
// lock): the holder that yielded to it leaves the card free for the whole gap, so the second finds
// it free too and the call does not wait through the holder's next turn.
TEST(CardHold, AYieldLeavesTheCardFreeForTheWaitersWholeCall)
{
    const std::string reader = Reader();
    Card first, second;
    first.blocked = [&] { return AnyHeld({&second}); };
    second.blocked = [&] { return AnyHeld({&first}); };
    auto holder = first.Hold(std::chrono::minutes(1), reader);
    Call(first, *holder);
    auto waiter = second.Hold(std::chrono::minutes(1), reader);
    std::atomic<bool> done{false};
    Clock::time_point checked, locked;
    std::thread other(
        [&]
        {
            {
                std::lock_guard<std::recursive_mutex> guard(second.mutex);
                waiter->Begin(true);
                checked = Clock::now();
                ++second.ended;
            }
            std::this_thread::sleep_for(milliseconds(20));
            uint64_t serial = 0;
            Lock(second, *waiter, serial);
            locked = Clock::now();
            Unlock(second, *waiter, 1, false);
            done = true;
        });
    EXPECT_TRUE(Eventually(
        [&]
        {
            Call(first, *holder);
            return done.load();
        }));
    other.join();
    std::lock_guard<std::recursive_mutex> guard(first.mutex);
    for (Clock::time_point begun : first.begins)
        EXPECT_FALSE(begun > checked && begun < locked)
            << "the holder took the card between the waiter's two";
}

// Three processes want the card: the one that came first gets it first, whichever of pcsc-lite's
// waiters happens to ask first (here the later one asks a hundred times as often).
TEST(CardHold, WaitersGetTheCardInTheOrderTheyCame)
{
    const std::string reader = Reader();
    Card first, second, third;
    first.blocked = [&] { return AnyHeld({&second, &third}); };
    std::atomic<bool> secondAsks{false};
    second.blocked = [&]
    {
        secondAsks = true;
        const bool held = AnyHeld({&first, &third});
        if (held)
            std::this_thread::sleep_for(milliseconds(100));
        return held;
    };
    third.blocked = [&] { return AnyHeld({&first, &second}); };
    auto holder = first.Hold(std::chrono::minutes(1), reader);
    Call(first, *holder);
    auto early = second.Hold(std::chrono::minutes(1), reader);
    auto late = third.Hold(std::chrono::minutes(1), reader);
    const auto wait = [](Card& card, CCardHold& hold)
    {
        uint64_t serial = 0;
        Lock(card, hold, serial);
        Unlock(card, hold, 1, false);
    };
    std::thread earlyThread(wait, std::ref(second), std::ref(*early));
    ASSERT_TRUE(Eventually([&] { return secondAsks.load(); }));
    std::thread lateThread(wait, std::ref(third), std::ref(*late));
    EXPECT_TRUE(Eventually(
        [&]
        {
            Call(first, *holder);
            return second.ended > 0 && third.ended > 0;
        }));
    earlyThread.join();
    lateThread.join();
    ASSERT_EQ(1u, second.begins.size());
    ASSERT_EQ(1u, third.begins.size());
    EXPECT_LT(second.begins.front(), third.begins.front());
}

// A fork ends the transaction kept between calls, so the child holds none of its parent's; one a
// call is using (another thread holds the card) stays, and is not kept once that call ends.
TEST(CardHold, AForkLeavesNoKeptTransactionToTheChild)
{
#ifdef DUNVALE_ASAN
    GTEST_SKIP() << "the sanitizer runtime cannot fork while other threads allocate";
#endif
    const auto forkAndWait = []
    {
        fflush(nullptr);
        const pid_t child = fork();
        if (child == 0)
            _exit(0);
        int status = 0;
        waitpid(child, &status, 0);
    };
    {
        Card card;
        auto hold = card.Hold(std::chrono::minutes(1));
        Call(card, *hold);
        ASSERT_EQ(0, card.ended);
        forkAndWait();
        EXPECT_EQ(1, card.ended) << "the kept transaction went to the fork";
        uint64_t serial = 0;
        EXPECT_EQ(CCardHold::Start::Begun, Lock(card, *hold, serial));
    }
    {
        Card card;
        auto hold = card.Hold(std::chrono::minutes(1));
        std::atomic<bool> locked{false}, forked{false};
        std::thread call(
            [&]
            {
                std::lock_guard<std::recursive_mutex> guard(card.mutex);
                uint64_t serial = 0;
                hold->Open(true, serial);
                locked = true;
                while (!forked)
                    std::this_thread::sleep_for(milliseconds(1));
                hold->Close(1, true, true);
            });
        ASSERT_TRUE(Eventually([&] { return locked.load(); }));
        forkAndWait();
        EXPECT_EQ(0, card.ended) << "the call's transaction was ended under it";
        forked = true;
        call.join();
        EXPECT_EQ(1, card.ended) << "a transaction begun before the fork was kept";
    }
}

// The turn file of the reader as another process opens it.
int OpenTurnFile(const std::string& reader)
{
    std::string path = CCardHold::TurnDirectory() + "/turn-";
    for (unsigned char c : reader.substr(0, 60))
    {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%.2x", c);
        path += hex;
    }
    return open(path.c_str(), O_RDWR | O_CLOEXEC);
}

bool LockByte(int fd, short type, off_t at)
{
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = at;
    range.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &range) == 0;
}

// A process stopped while it holds a lock of the line: the lock taken to draw a number, or its
// place at the head of the line. The next process waits the line's limit for it once; its next
// turn passes it over at once.
TEST(CardHold, ALockOfTheLineThatStaysTakenHoldsAProcessBackOnce)
{
    for (const bool atTheHead : {false, true})
    {
        SCOPED_TRACE(atTheHead ? "a stopped waiter at the head of the line" : "a stopped draw of a number");
        const std::string reader = Reader() + (atTheHead ? " head" : " draw");
        Card card;
        auto hold = card.Hold(milliseconds(0), reader);
        const int stopped = OpenTurnFile(reader);
        ASSERT_GE(stopped, 0);
        if (atTheHead)
        {
            const uint64_t drawn = 1;
            ASSERT_EQ(static_cast<ssize_t>(sizeof drawn), pwrite(stopped, &drawn, sizeof drawn, 0));
            ASSERT_TRUE(LockByte(stopped, F_RDLCK, 1));
        }
        else
            ASSERT_TRUE(LockByte(stopped, F_WRLCK, 0));
        std::vector<Clock::duration> waits;
        for (int turn = 0; turn < 2; ++turn)
        {
            const Clock::time_point start = Clock::now();
            uint64_t serial = 0;
            ASSERT_EQ(CCardHold::Start::Begun, Lock(card, *hold, serial));
            waits.push_back(Clock::now() - start);
            Unlock(card, *hold, serial, false);
        }
        EXPECT_GE(waits[0], CCardHold::LongestWaitInLine) << "the line waited for no one";
        EXPECT_LT(waits[1], CCardHold::LongestWaitInLine) << "the stopped process held it back again";
        close(stopped);
    }
}

// A child forked while its parent has the turn file open keeps no copy of it: one left open would
// keep the parent's place in line (its locks are the open file's) after the parent's death.
TEST(CardHold, AForkedChildKeepsNoTurnFileOfItsParent)
{
#ifdef DUNVALE_ASAN
    GTEST_SKIP() << "the sanitizer runtime cannot fork while other threads allocate";
#endif
    const std::string reader = Reader();
    Card card;
    auto hold = card.Hold(std::chrono::minutes(1), reader);
    Call(card, *hold);
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0)
    {
        bool kept = false;
        if (DIR* fds = opendir("/proc/self/fd"))
        {
            while (const dirent* entry = readdir(fds))
            {
                char target[4096];
                const std::string link = std::string("/proc/self/fd/") + entry->d_name;
                const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
                kept = kept || (n > 0 && std::string(target, static_cast<size_t>(n)).find("/turn-") !=
                                             std::string::npos);
            }
            closedir(fds);
        }
        _exit(kept ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the child kept the turn file open";
    const int parents = OpenTurnFile(reader);
    EXPECT_GE(parents, 0) << "the parent has no turn file: nothing was shown";
    if (parents >= 0)
        close(parents);
}
} // namespace cardhold_test
