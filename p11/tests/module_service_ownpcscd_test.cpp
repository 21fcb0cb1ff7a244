// The module while pcscd comes and goes: with a pcscd of this test's own, in
// namespaces of its own (scripts/private-bench.sh), which it stops and starts.
// No pcscd: placeholder slots at once. pcscd restarted under a blocked
// C_WaitForSlotEvent: the card inserted afterwards is an event. A child forked
// after a slot list starts clean. Finalisation never sits out a PC/SC wait.
#include "ModuleTestSupport.h"
#include "cardemu/CardImage.h"
#include "cardemu/bench/PcscBench.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

extern char** environ;

// A forked child leaves what its parent's threads held alone, pcsc-lite's
// contexts of the parent among them: the leak checker of the sanitizer build
// would count them as the child's leaks.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libpcsclite.so\n";
}

namespace
{
using moduletest::Module;
using moduletest::SlotInfo;
using moduletest::Text;

const bool privateRegistry = moduletest::UsePrivateRegistry(nullptr);

constexpr CK_SLOT_ID FirstSlot = 0xCD01;
// Far below the seconds the faults cost (2 to 3.1 s), far above what the calls need
// even on a loaded machine or under the sanitizers: these catch the stalls, how fast
// the calls are is the benchmark's business (bench/slot_calls_bench.cpp).
constexpr auto Prompt = std::chrono::milliseconds(500);
constexpr auto CycleBound = std::chrono::milliseconds(500);

// The pcscd of this test, and only that one: started and ended by its pid.
class OwnPcscd
{
  public:
    ~OwnPcscd() { Stop(); }

    // Starts pcscd and returns once it lists vpcd's first reader.
    bool Start()
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>("pcscd"), const_cast<char*>("--foreground"), nullptr};
        const int rc = posix_spawnp(&m_pid, "pcscd", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
        {
            m_pid = -1;
            return false;
        }
        CardEmu::Bench::PcscClient client(std::chrono::seconds(20));
        return client.Ok() && !client.VirtualReader(0).empty();
    }

    void Stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

  private:
    pid_t m_pid = -1;
};

class ModuleOwnPcscd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Never the machine's pcscd: only inside the namespaces of private-bench.sh.
        const char* isolated = std::getenv("DUNVALE_PRIVATE_BENCH");
        if (!isolated || std::string(isolated) != "1")
            GTEST_SKIP() << "runs only under scripts/private-bench.sh";
        ASSERT_TRUE(privateRegistry);
        module = std::make_unique<Module>();
        ASSERT_NE(module->list, nullptr) << dlerror();
        f = module->list;
    }
    void TearDown() override
    {
        card.reset();
        module.reset();
        pcscd.Stop();
    }

    // pcscd with the demo card in its first virtual reader.
    void StartBenchWithCard()
    {
        ASSERT_TRUE(pcscd.Start()) << "pcscd did not start";
        card = std::make_unique<CardEmu::Bench::VirtualCard>(0, CardEmu::Demo::MakeCard());
        ASSERT_TRUE(card->Insert());
        CardEmu::Bench::PcscClient client;
        ASSERT_TRUE(client.WaitForCard(client.VirtualReader(0), true));
    }

    std::vector<CK_SLOT_ID> SlotList(CK_BBOOL tokenPresent) { return moduletest::SlotList(f, tokenPresent); }
    std::future<CK_RV> StartWaiter(CK_SLOT_ID& slot) { return moduletest::StartSlotWaiter(f, slot); }

    OwnPcscd pcscd;
    std::unique_ptr<CardEmu::Bench::VirtualCard> card;
    std::unique_ptr<Module> module;
    CK_FUNCTION_LIST_PTR f = nullptr;
};

struct TimedCall
{
    const char* name;
    std::function<CK_RV()> run;
    CK_RV expected;
};

TEST_F(ModuleOwnPcscd, WithoutPcscdSlotCallsAnswerAtOnceAndReadersComeWithIt)
{
    CK_ULONG count = 5;
    std::vector<CK_SLOT_ID> slots(count);
    CK_SLOT_INFO info;
    CK_TOKEN_INFO token;
    CK_SESSION_HANDLE h = 0;
    CK_SLOT_ID event = 0;
    const TimedCall calls[] = {
        {"C_Initialize", [&] { return f->C_Initialize(nullptr); }, CKR_OK},
        {"C_GetSlotList", [&] { return f->C_GetSlotList(CK_FALSE, slots.data(), &count); }, CKR_OK},
        {"C_GetSlotInfo", [&] { return f->C_GetSlotInfo(FirstSlot, &info); }, CKR_OK},
        {"C_GetTokenInfo", [&] { return f->C_GetTokenInfo(FirstSlot, &token); }, CKR_TOKEN_NOT_PRESENT},
        {"C_OpenSession",
         [&] { return f->C_OpenSession(FirstSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &h); },
         CKR_TOKEN_NOT_PRESENT},
        {"C_WaitForSlotEvent", [&] { return f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr); },
         CKR_NO_EVENT},
        {"C_Finalize", [&] { return f->C_Finalize(nullptr); }, CKR_OK},
    };
    // Twice: a second initialisation finds the manager of the first.
    for (int round = 0; round < 2; ++round)
    {
        for (const TimedCall& call : calls)
        {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(call.run(), call.expected) << call.name;
            EXPECT_LT(std::chrono::steady_clock::now() - start, Prompt) << call.name << " in round " << round;
        }
        EXPECT_EQ(slots, (std::vector<CK_SLOT_ID>{0xCD01, 0xCD02, 0xCD03, 0xCD04, 0xCD05}));
        EXPECT_EQ(Text(info.slotDescription, sizeof info.slotDescription), "UNAVAILABLE 0");
    }

    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(SlotList(CK_FALSE).size(), 5u);
    auto waiter = StartWaiter(event);
    ASSERT_TRUE(pcscd.Start());
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "no reader arrived";
    EXPECT_EQ(waiter.get(), CKR_OK);
    EXPECT_EQ(event, FirstSlot);
    EXPECT_EQ(Text(SlotInfo(f, FirstSlot).slotDescription, 64), "Virtual PCD 00 00");
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

TEST_F(ModuleOwnPcscd, BlockedWaitSeesTheCardInsertedAfterAPcscdRestart)
{
    ASSERT_TRUE(pcscd.Start());
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(SlotList(CK_FALSE).size(), 5u);
    CK_SLOT_ID slot = 0;
    auto waiter = StartWaiter(slot);
    ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    pcscd.Stop();
    // The readers went away with the service.
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), CKR_OK);
    CK_RV rv = CKR_OK;
    for (int i = 0; i < 10 && rv == CKR_OK; ++i)
        rv = f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
    EXPECT_EQ(rv, CKR_NO_EVENT);
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    waiter = StartWaiter(slot);
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);

    ASSERT_NO_FATAL_FAILURE(StartBenchWithCard());
    // The readers come back first; the card's slot has its event at the latest after them.
    bool seen = false;
    for (int i = 0; i < 6 && !seen; ++i)
    {
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "no slot event";
        ASSERT_EQ(waiter.get(), CKR_OK);
        seen = slot == FirstSlot && (SlotInfo(f, FirstSlot).flags & CKF_TOKEN_PRESENT) != 0;
        if (!seen)
            waiter = StartWaiter(slot);
    }
    EXPECT_TRUE(seen) << "the card inserted after the restart was no event of its slot";
    EXPECT_EQ(SlotList(CK_TRUE), std::vector<CK_SLOT_ID>{FirstSlot});
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    if (!seen)
        waiter.wait();
}

TEST_F(ModuleOwnPcscd, ChildForkedAfterASlotListListsSlotsAndFinalises)
{
    SKIP_FORK_WITH_THREADS_UNDER_ASAN();
    ASSERT_NO_FATAL_FAILURE(StartBenchWithCard());
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(SlotList(CK_TRUE), std::vector<CK_SLOT_ID>{FirstSlot});
    // Wherever the parent's monitor thread is at the fork.
    for (int i = 0; i < 10; ++i)
    {
        moduletest::RunInChild(
            [this]
            {
                ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
                EXPECT_EQ(SlotList(CK_TRUE), std::vector<CK_SLOT_ID>{FirstSlot});
                EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
            });
    }
    EXPECT_EQ(SlotList(CK_TRUE), std::vector<CK_SLOT_ID>{FirstSlot});
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

// Finalisation cancels the monitor's PC/SC wait whenever it comes: a cancel
// that arrives before the wait began must not leave it to its 2 s round.
TEST_F(ModuleOwnPcscd, NoInitializeFinalizeCycleStalls)
{
    ASSERT_NO_FATAL_FAILURE(StartBenchWithCard());
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(SlotList(CK_TRUE), std::vector<CK_SLOT_ID>{FirstSlot});
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    int stalls = 0;
    auto longest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 1000; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
        const auto took = std::chrono::steady_clock::now() - start;
        longest = std::max(longest, took);
        stalls += took > CycleBound ? 1 : 0;
    }
    EXPECT_EQ(stalls, 0) << "longest cycle "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
}
} // namespace
