// The call frame's locking, seen from inside the library: which calls run one
// at a time, and when finalisation may go ahead.
#include "CallFrame.h"
#include "Pkcs11Api.h"
#include "PrivateRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Own names: this file shares a translation unit with others in unity builds.
namespace frame_test
{

namespace
{
// The library binds the PC/SC test double: its readers come without pcscd.
const bool privateRegistry = moduletest::UsePrivateRegistry(DUNVALE_SCARD_DOUBLE);

CK_RV NoOpCreate(CK_VOID_PTR_PTR mutex)
{
    static int dummy;
    *mutex = &dummy;
    return CKR_OK;
}

CK_RV NoOp(CK_VOID_PTR)
{
    return CKR_OK;
}

// Runs frames from several threads and reports the most that were inside at once.
int MostFramesAtOnce()
{
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
    {
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 40; ++i)
                {
                    CCallFrame frame(0, 0);
                    if (frame.Status() != CKR_OK)
                    {
                        ++refused;
                        continue;
                    }
                    int now = ++inside;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now))
                    {
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    --inside;
                }
            });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(refused, 0);
    return most;
}

TEST(CallFrame, WhichInitializeArgumentsSerialiseTheCalls)
{
    ASSERT_TRUE(privateRegistry);
    CK_C_INITIALIZE_ARGS osLocking{};
    osLocking.flags = CKF_OS_LOCKING_OK;
    CK_C_INITIALIZE_ARGS noOpCallbacks{NoOpCreate, NoOp, NoOp, NoOp, 0, nullptr};
    struct Case
    {
        const char* name;
        CK_C_INITIALIZE_ARGS* args;
        bool serialised;
    };
    const Case cases[] = {
        {"null arguments: the library's own mutex", nullptr, true},
        {"OS locking", &osLocking, true},
        // Control: callbacks that lock nothing let the threads overlap.
        {"callbacks that do nothing", &noOpCallbacks, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(pkcs11api::C_Initialize(c.args), CKR_OK);
        const int most = MostFramesAtOnce();
        if (c.serialised)
            EXPECT_EQ(most, 1);
        else
            EXPECT_GT(most, 1);
        ASSERT_EQ(pkcs11api::C_Finalize(nullptr), CKR_OK);
    }
}

// The same thread may enter the frame again while it holds it (C_UnwrapKey
// searches its own session).
TEST(CallFrame, NestedFramesOfOneThread)
{
    CK_C_INITIALIZE_ARGS osLocking{};
    osLocking.flags = CKF_OS_LOCKING_OK;
    for (CK_C_INITIALIZE_ARGS* args : {static_cast<CK_C_INITIALIZE_ARGS*>(nullptr), &osLocking})
    {
        ASSERT_EQ(pkcs11api::C_Initialize(args), CKR_OK);
        {
            CCallFrame outer(0, 0);
            ASSERT_EQ(outer.Status(), CKR_OK);
            CCallFrame inner(0, 0);
            EXPECT_EQ(inner.Status(), CKR_OK);
            EXPECT_EQ(CCallFrame::Current(), &inner);
        }
        EXPECT_EQ(CCallFrame::Current(), nullptr);
        // The lock was given back as often as it was taken.
        std::thread other(
            []
            {
                CCallFrame frame(0, 0);
                EXPECT_EQ(frame.Status(), CKR_OK);
            });
        other.join();
        ASSERT_EQ(pkcs11api::C_Finalize(nullptr), CKR_OK);
    }
}

// Without locking arguments, finalisation waits for the calls in progress
// instead of destroying readers and slots under them; calls that come later
// find the library finalised.
TEST(CallFrame, FinalizeWaitsForCallsInProgress)
{
    ASSERT_EQ(pkcs11api::C_Initialize(nullptr), CKR_OK);
    std::atomic<bool> entered{false};
    std::atomic<bool> left{false};
    std::thread call(
        [&]
        {
            CCallFrame frame(0, 0);
            ASSERT_EQ(frame.Status(), CKR_OK);
            entered = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            left = true;
        });
    while (!entered)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pkcs11api::C_Finalize(nullptr), CKR_OK);
    EXPECT_TRUE(left);
    call.join();

    CCallFrame late(0, 0);
    EXPECT_EQ(late.Status(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST(CallFrame, WaitUnlockedReportsFinalizationDuringTheWait)
{
    ASSERT_EQ(pkcs11api::C_Initialize(nullptr), CKR_OK);
    CCallFrame frame(0, 0);
    ASSERT_EQ(frame.Status(), CKR_OK);
    EXPECT_EQ(frame.WaitUnlocked([] {}), CKR_OK);
    EXPECT_EQ(frame.WaitUnlocked(
                  []
                  {
                      std::thread finalizer([] { EXPECT_EQ(pkcs11api::C_Finalize(nullptr), CKR_OK); });
                      finalizer.join();
                  }),
              CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(frame.Status(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// Application mutexes that tell a destruction while a thread is inside their
// lock or holds them; the first lock after Slow() dawdles before it locks.
namespace checked
{
struct Mutex
{
    std::mutex m;
    std::atomic<int> users{0};
    std::atomic<bool> destroyed{false};
};
std::vector<std::unique_ptr<Mutex>> made;
std::atomic<bool> destroyedInUse{false};
std::atomic<bool> slow{false};
std::atomic<bool> dawdling{false};

CK_RV Create(CK_VOID_PTR_PTR out)
{
    made.push_back(std::make_unique<Mutex>());
    *out = made.back().get();
    return CKR_OK;
}
CK_RV Destroy(CK_VOID_PTR p)
{
    auto* mutex = static_cast<Mutex*>(p);
    if (mutex->users != 0)
        destroyedInUse = true;
    mutex->destroyed = true;
    return CKR_OK;
}
CK_RV Lock(CK_VOID_PTR p)
{
    auto* mutex = static_cast<Mutex*>(p);
    ++mutex->users;
    if (slow.exchange(false))
    {
        dawdling = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    if (mutex->destroyed)
        destroyedInUse = true;
    mutex->m.lock();
    return CKR_OK;
}
CK_RV Unlock(CK_VOID_PTR p)
{
    auto* mutex = static_cast<Mutex*>(p);
    mutex->m.unlock();
    --mutex->users;
    return CKR_OK;
}
} // namespace checked

// A call that has looked its mutex up but not locked it yet counts as running:
// finalisation destroys the application's mutex only after the call gave it back.
TEST(CallFrame, FinalizeDestroysNoMutexACallIsAboutToLock)
{
    CK_C_INITIALIZE_ARGS args{};
    args.CreateMutex = checked::Create;
    args.DestroyMutex = checked::Destroy;
    args.LockMutex = checked::Lock;
    args.UnlockMutex = checked::Unlock;
    ASSERT_EQ(pkcs11api::C_Initialize(&args), CKR_OK);
    checked::slow = true;
    CK_RV status = CKR_GENERAL_ERROR;
    std::thread call(
        [&]
        {
            CCallFrame frame(0, 0);
            status = frame.Status();
        });
    while (!checked::dawdling)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pkcs11api::C_Finalize(nullptr), CKR_OK);
    call.join();
    EXPECT_EQ(status, CKR_OK);
    EXPECT_FALSE(checked::destroyedInUse);
    ASSERT_FALSE(checked::made.empty());
    EXPECT_TRUE(checked::made.front()->destroyed);
    checked::made.clear();
}
} // namespace

} // namespace frame_test
