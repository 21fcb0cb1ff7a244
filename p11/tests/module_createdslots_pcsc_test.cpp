// Slots made with C_CreateSlot through pcscd, vpcd's readers and the Java Card
// v2 demo token in the first reader, driven over the module's extended
// function list: the slot table, login sharing with the reader's own slot, the
// mutexes a created slot's calls take, and C_DestroySlot beside running calls.
#include "ModuleTestSupport.h"
#include "cardemu/JavaCardPlatform.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/bench/PcscBenchTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
using moduletest::Module;
using moduletest::SlotInfo;
using moduletest::Text;

// Set while the program's static objects are initialised, ahead of the tests; SetUp refuses to run
// a test if it failed.
const bool privateRegistry = moduletest::UsePrivateRegistry(nullptr);

constexpr CK_SLOT_ID ReaderSlot = 0xCD01;
// Created slots are numbered from here: the table test fills 400 entries, 44656 to 45055.
constexpr CK_SLOT_ID FirstCreated = 44656;
// What C_DestroySlot is expected to answer for an ID that is not a live created slot: one not made
// yet, one already destroyed, or a reader's own slot.
constexpr CK_RV CreatedSlotUnknown = 0x13;
// Four characters without a terminating zero, so sizeof gives the PIN's length for C_Login.
CK_UTF8CHAR userPin[] = {'1', '2', '3', '4'};

// The buffer of C_CreateSlot: four bytes the library skips, then the name.
std::vector<CK_BYTE> ReaderBuffer(const std::string& name)
{
    std::vector<CK_BYTE> buffer = {'x', 'x', 'x', 'x'};
    buffer.insert(buffer.end(), name.begin(), name.end());
    // C_CreateSlot is given no length, so the zero marks where the name ends.
    buffer.push_back(0);
    return buffer;
}

// Application mutex callbacks that record which mutex each lock took.
struct MutexLog
{
    // Guards the lists below, which the callbacks change on whatever thread the library calls them
    // from.
    std::mutex lock;
    // IDs in order of creation; the mutex test tells by position which mutex belongs to the
    // library and which to a slot.
    std::vector<int> created;
    std::vector<int> destroyed;
    std::vector<int> locked;
    int next = 0;

    // Leaves next alone, so IDs keep rising and a mutex made after a reset cannot share an ID with
    // an earlier one.
    void Reset()
    {
        std::lock_guard<std::mutex> guard(lock);
        created.clear();
        destroyed.clear();
        locked.clear();
    }
};
MutexLog mutexLog;

// The object behind the opaque pointer the library gets; the ID is what the log records in its
// place.
struct AppMutex
{
    int id;
    std::recursive_mutex m;
};

CK_RV RecordingCreate(CK_VOID_PTR_PTR out)
{
    std::lock_guard<std::mutex> guard(mutexLog.lock);
    // The ID is raised before use, so the first mutex of the process is 1. The braces build the
    // recursive mutex in place, as it can be neither copied nor moved.
    auto* m = new AppMutex{++mutexLog.next, {}};
    mutexLog.created.push_back(m->id);
    *out = m;
    return CKR_OK;
}

CK_RV RecordingDestroy(CK_VOID_PTR p)
{
    auto* m = static_cast<AppMutex*>(p);
    {
        std::lock_guard<std::mutex> guard(mutexLog.lock);
        mutexLog.destroyed.push_back(m->id);
    }
    delete m;
    return CKR_OK;
}

CK_RV RecordingLock(CK_VOID_PTR p)
{
    auto* m = static_cast<AppMutex*>(p);
    // The application mutex is taken before the log's lock. The other way round, a thread waiting
    // here would hold the log, and the mutex's owner would block on it as soon as it locked a
    // second mutex. It also means that a lock is logged once it is really held.
    m->m.lock();
    std::lock_guard<std::mutex> guard(mutexLog.lock);
    mutexLog.locked.push_back(m->id);
    return CKR_OK;
}

CK_RV RecordingUnlock(CK_VOID_PTR p)
{
    static_cast<AppMutex*>(p)->m.unlock();
    return CKR_OK;
}

class CreatedSlotsPcsc : public CardEmu::Bench::PcscBenchTest
{
  protected:
    // Puts the token into the first reader and loads the module, but leaves C_Initialize to each
    // test, since the tests differ in their locking arguments.
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
        ASSERT_NO_FATAL_FAILURE(PcscBenchTest::SetUp());
        const CardEmu::Bytes applet = CardEmu::FromHex(DUNVALE_APPLET_STATEMENT);
        const CardEmu::Bytes host = CardEmu::FromHex(DUNVALE_HOST_STATEMENT);
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, CardEmu::MakeJc2Token(applet, host, CardEmu::Jc2Options())));
        module = std::make_unique<Module>();
        ASSERT_NE(module->list, nullptr) << dlerror();
        f = module->list;
        ext = module->Extended();
    }
    void TearDown() override
    {
        // The result is ignored because a test may have finalised already. It has to come before
        // the module is released, as f points into it; f is still null if SetUp stopped early.
        if (f)
            f->C_Finalize(nullptr);
        module.reset();
        PcscBenchTest::TearDown();
    }

    // Hands back the raw result, so that tests can also expect failures. The buffer is local and
    // lives just for the call.
    CK_RV Create(const std::string& name, CK_SLOT_ID* slot)
    {
        std::vector<CK_BYTE> buffer = ReaderBuffer(name);
        return ext->C_CreateSlot(buffer.data(), slot);
    }
    // Sessions are read/write, which is why the tests expect the CKS_RW states. A failure is
    // recorded with the slot's ID in hex, and the handle returned is then 0.
    CK_SESSION_HANDLE Open(CK_SLOT_ID slot)
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK)
            << std::hex << slot;
        return h;
    }
    CK_STATE State(CK_SESSION_HANDLE h)
    {
        CK_SESSION_INFO info{};
        EXPECT_EQ(f->C_GetSessionInfo(h, &info), CKR_OK);
        return info.state;
    }
    // A session key pair made by the token's generation mechanism; the private
    // half signs, and a public one without a login.
    CK_OBJECT_HANDLE SigningKey(CK_SESSION_HANDLE h, CK_BBOOL isPrivate = CK_TRUE)
    {
        CK_ULONG bits = 1024;
        CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
        // Both halves are session objects, so they go away with the session that made them. The
        // public handle is dropped, since the callers just sign.
        CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &no, sizeof no}};
        CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &no, sizeof no},
                               {CKA_SIGN, &yes, sizeof yes},
                               {CKA_PRIVATE, &isPrivate, sizeof isPrivate}};
        CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
        EXPECT_EQ(f->C_GenerateKeyPair(h, &gen, pub, 2, priv, 3, &pubKey, &privKey), CKR_OK);
        return privKey;
    }
    CK_RV Sign(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key)
    {
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        // CKR_OK is 0, so the branch is taken for an error, which is returned without calling
        // C_Sign. The threaded tests rely on getting the first failing code.
        if (CK_RV rv = f->C_SignInit(h, &mechanism, key))
            return rv;
        CK_BYTE data[] = {'d', 'a', 't', 'a'};
        CK_BYTE signature[512];
        CK_ULONG length = sizeof signature;
        return f->C_Sign(h, data, sizeof data, signature, &length);
    }
    std::vector<CK_SLOT_ID> SlotList()
    {
        // The first call asks for the number of slots, the second fills a list of that size.
        // CK_FALSE includes readers without a card.
        CK_ULONG count = 0;
        EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
        std::vector<CK_SLOT_ID> slots(count);
        EXPECT_EQ(f->C_GetSlotList(CK_FALSE, slots.data(), &count), CKR_OK);
        return slots;
    }

    std::unique_ptr<Module> module;
    CK_FUNCTION_LIST_PTR f = nullptr;
    const CK_DUNVALE_FUNCTION_LIST* ext = nullptr;
};

// One transcript of the two extension functions and the slot calls around them.
TEST_F(CreatedSlotsPcsc, TableOfCreatedSlots)
{
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    const std::string reader0 = ReaderName(0);
    // The calls are stored first and run later, so each one sees the state the rows before it left
    // behind.
    struct Step
    {
        const char* what;
        std::function<CK_RV()> call;
        CK_RV expected;
    };
    CK_SLOT_ID made = 0;
    CK_SLOT_ID second = 0;
    // The order of the rows matters. The failed creations must use up no entry: after 44656 the
    // next success has to get 44657. Once 44656 is destroyed, the last row must get it again
    // rather than 44658.
    const Step steps[] = {
        {"the name ends at a backslash; the first created slot is 44656",
         [&] { return Create(reader0 + "\\tail", &made); }, CKR_OK},
        {"its slot info", [&] { return made == FirstCreated ? CKR_OK : CKR_GENERAL_ERROR; }, CKR_OK},
        {"a reader without a card", [&] { return Create(ReaderName(1), &second); }, CKR_TOKEN_NOT_PRESENT},
        {"which leaves no slot behind", [&] { return ext->C_DestroySlot(FirstCreated + 1); },
         CreatedSlotUnknown},
        {"an unknown reader", [&] { return Create("No Such Reader 00 00", &second); }, CKR_SLOT_ID_INVALID},
        {"the next free entry", [&] { return Create(reader0, &second); }, CKR_OK},
        {"destroyed", [&] { return ext->C_DestroySlot(FirstCreated); }, CKR_OK},
        {"destroyed twice", [&] { return ext->C_DestroySlot(FirstCreated); }, CreatedSlotUnknown},
        {"a reader slot is no created slot", [&] { return ext->C_DestroySlot(ReaderSlot); },
         CreatedSlotUnknown},
        {"slot info after destroy",
         [&]
         {
             CK_SLOT_INFO info;
             return f->C_GetSlotInfo(FirstCreated, &info);
         },
         CKR_SLOT_ID_INVALID},
        {"the destroyed ID is handed out again", [&] { return Create(reader0, &made); }, CKR_OK},
    };
    for (const Step& step : steps)
    {
        EXPECT_EQ(step.call(), step.expected) << step.what;
        // The row is found by the start of its text, so rewording it would silently skip these
        // checks. They must run at that point, while the slot just made still exists.
        if (std::string(step.what).rfind("its slot info", 0) == 0)
        {
            const CK_SLOT_INFO info = SlotInfo(f, made);
            // The slot was created with "\tail" after the reader's name; the description must be
            // the bare name.
            EXPECT_EQ(Text(info.slotDescription, sizeof info.slotDescription), reader0);
            CK_TOKEN_INFO token{};
            ASSERT_EQ(f->C_GetTokenInfo(made, &token), CKR_OK);
            EXPECT_EQ(Text(token.label, sizeof token.label), "JC2 Demo Token");
            const std::vector<CK_SLOT_ID> listed = SlotList();
            // A created slot works by its ID but does not appear in C_GetSlotList, while the
            // reader's own slot is listed once.
            EXPECT_EQ(std::count(listed.begin(), listed.end(), made), 0);
            EXPECT_EQ(std::count(listed.begin(), listed.end(), ReaderSlot), 1);
        }
    }
    EXPECT_EQ(made, FirstCreated);
    EXPECT_EQ(second, FirstCreated + 1);

    // Fill the table: 400 slots, then host memory.
    std::set<CK_SLOT_ID> ids = {made, second};
    CK_SLOT_ID slot = 0;
    // Two slots are left from the steps above, so 398 more fill the table.
    for (int i = 2; i < 400; ++i)
    {
        ASSERT_EQ(Create(reader0, &slot), CKR_OK) << i;
        ids.insert(slot);
    }
    // The set drops duplicates, so a size of 400 shows that no ID was given out twice.
    EXPECT_EQ(ids.size(), 400u);
    EXPECT_EQ(*ids.begin(), FirstCreated);
    // 44656 + 399 = 45055, so with the two checks above the IDs fill the range without a gap.
    EXPECT_EQ(*ids.rbegin(), 45055u);
    EXPECT_EQ(Create(reader0, &slot), CKR_HOST_MEMORY);
    // Frees one entry in the middle of the full table; as the only free one, it must be what the
    // next creation returns.
    EXPECT_EQ(ext->C_DestroySlot(45000), CKR_OK);
    EXPECT_EQ(Create(reader0, &slot), CKR_OK);
    EXPECT_EQ(slot, 45000u);
}

// A created slot and the reader's own slot show one token and share its login.
TEST_F(CreatedSlotsPcsc, TwinsShareTheLogin)
{
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID created = 0;
    ASSERT_EQ(Create(ReaderName(0), &created), CKR_OK);
    // Both sessions are open before the login, so the checks below show that an existing handle on
    // the other slot follows the change.
    const CK_SESSION_HANDLE onReader = Open(ReaderSlot);
    const CK_SESSION_HANDLE onCreated = Open(created);

    ASSERT_EQ(f->C_Login(onCreated, CKU_USER, userPin, sizeof userPin), CKR_OK);
    EXPECT_EQ(State(onCreated), CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(State(onReader), CKS_RW_USER_FUNCTIONS);
    // A reader slot is no created slot: its handles stay as they are.
    EXPECT_EQ(ext->C_DestroySlot(ReaderSlot), CreatedSlotUnknown);
    EXPECT_EQ(State(onReader), CKS_RW_USER_FUNCTIONS);
    // The logout goes through the reader's handle although the login came through the created
    // slot's: either twin can end it.
    EXPECT_EQ(f->C_Logout(onReader), CKR_OK);
    EXPECT_EQ(State(onCreated), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(State(onReader), CKS_RW_PUBLIC_SESSION);

    // The last handle of one twin closes; the other keeps the token logged in.
    ASSERT_EQ(f->C_Login(onReader, CKU_USER, userPin, sizeof userPin), CKR_OK);
    EXPECT_EQ(State(onCreated), CKS_RW_USER_FUNCTIONS);
    // This was the one session on the created slot. Closing the last session of a slot would
    // normally log it out, but the reader's session still holds the token.
    EXPECT_EQ(f->C_CloseSession(onCreated), CKR_OK);
    EXPECT_EQ(State(onReader), CKS_RW_USER_FUNCTIONS);
    // A first handle on the created slot takes the twin's login over.
    const CK_SESSION_HANDLE again = Open(created);
    EXPECT_EQ(State(again), CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(f->C_Login(again, CKU_USER, userPin, sizeof userPin), CKR_USER_ALREADY_LOGGED_IN);

    // Destroying the created slot with a handle open leaves the twin logged in.
    ASSERT_EQ(ext->C_DestroySlot(created), CKR_OK);
    CK_SESSION_INFO info;
    EXPECT_EQ(f->C_GetSessionInfo(again, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(State(onReader), CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(f->C_Login(onReader, CKU_USER, userPin, sizeof userPin), CKR_USER_ALREADY_LOGGED_IN);
    // The key is private, so making it and signing with it shows that the login still works on the
    // card and is not just a state the module reports.
    EXPECT_EQ(Sign(onReader, SigningKey(onReader)), CKR_OK);
    EXPECT_EQ(f->C_Logout(onReader), CKR_OK);
}

// Calls on a created slot take its own mutex only; C_DestroySlot and the last
// C_Finalize destroy what C_CreateSlot made.
TEST_F(CreatedSlotsPcsc, CreatedSlotCallsLockOnlyTheirOwnMutex)
{
    // The log is global and outlives a test, so it is emptied before the counts below are taken.
    mutexLog.Reset();
    CK_C_INITIALIZE_ARGS args{};
    // All four callbacks are set and no flag is, so the library has to lock through the
    // application's functions, where the log sees it.
    args.CreateMutex = RecordingCreate;
    args.DestroyMutex = RecordingDestroy;
    args.LockMutex = RecordingLock;
    args.UnlockMutex = RecordingUnlock;
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
    // C_Initialize makes one mutex and each C_CreateSlot one more. That gives the positions: 0 for
    // the library, 1 for the slot under test, 2 for the other slot.
    ASSERT_EQ(mutexLog.created.size(), 1u);
    const int apiMutex = mutexLog.created[0];
    CK_SLOT_ID created = 0;
    ASSERT_EQ(Create(ReaderName(0), &created), CKR_OK);
    CK_SLOT_ID other = 0;
    ASSERT_EQ(Create(ReaderName(0), &other), CKR_OK);
    ASSERT_EQ(mutexLog.created.size(), 3u);
    const int own = mutexLog.created[1];

    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"C_GetSlotInfo", [&] { SlotInfo(f, created); }},
        {"C_GetTokenInfo",
         [&]
         {
             CK_TOKEN_INFO token;
             EXPECT_EQ(f->C_GetTokenInfo(created, &token), CKR_OK);
         }},
        {"sessions and login",
         [&]
         {
             const CK_SESSION_HANDLE h = Open(created);
             EXPECT_EQ(f->C_Login(h, CKU_USER, userPin, sizeof userPin), CKR_OK);
             EXPECT_EQ(State(h), CKS_RW_USER_FUNCTIONS);
             EXPECT_EQ(f->C_Logout(h), CKR_OK);
             EXPECT_EQ(f->C_CloseSession(h), CKR_OK);
         }},
    };
    for (const auto& call : calls)
    {
        {
            // The guard ends with this block, before the call runs: RecordingLock takes the same
            // lock, which is not recursive, and would deadlock.
            std::lock_guard<std::mutex> guard(mutexLog.lock);
            mutexLog.locked.clear();
        }
        call.second();
        std::lock_guard<std::mutex> guard(mutexLog.lock);
        // Without this check a call that locked nothing would pass the next one, with 0 equal to
        // 0.
        EXPECT_FALSE(mutexLog.locked.empty()) << call.first;
        EXPECT_EQ(std::count(mutexLog.locked.begin(), mutexLog.locked.end(), own), mutexLog.locked.size())
            << call.first;
    }
    {
        std::lock_guard<std::mutex> guard(mutexLog.lock);
        mutexLog.locked.clear();
    }
    // The counterpart: a call on the reader's own slot takes the library's mutex, once, and not
    // that of a created slot on the same reader.
    SlotInfo(f, ReaderSlot);
    {
        std::lock_guard<std::mutex> guard(mutexLog.lock);
        EXPECT_EQ(mutexLog.locked, std::vector<int>{apiMutex});
    }

    ASSERT_EQ(ext->C_DestroySlot(created), CKR_OK);
    EXPECT_EQ(mutexLog.destroyed, std::vector<int>{own});
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    std::vector<int> destroyed = mutexLog.destroyed;
    // Sorting makes the check independent of the order in which C_Finalize destroys mutexes. IDs
    // rise with creation, so library, own and other are already in sorted order.
    std::sort(destroyed.begin(), destroyed.end());
    EXPECT_EQ(destroyed, (std::vector<int>{apiMutex, own, mutexLog.created[2]}));

    // Without locking arguments a created slot has no mutex of its own.
    mutexLog.Reset();
    // The callbacks of the first initialisation must not survive C_Finalize; if they did, the
    // calls below would show up in the emptied log.
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(Create(ReaderName(0), &created), CKR_OK);
    const CK_SESSION_HANDLE h = Open(created);
    EXPECT_EQ(f->C_Login(h, CKU_USER, userPin, sizeof userPin), CKR_OK);
    EXPECT_EQ(ext->C_DestroySlot(created), CKR_OK);
    EXPECT_TRUE(mutexLog.created.empty());
    EXPECT_TRUE(mutexLog.locked.empty());
}

// C_DestroySlot while other threads sign and run other calls on the slot: each
// call ends with CKR_OK until the slot is gone, then with an invalid handle or slot.
TEST_F(CreatedSlotsPcsc, DestroyWhileCallsRunOnTheSlot)
{
    CK_C_INITIALIZE_ARGS args{};
    // Several threads call into the module at once, so it is told to lock with the system's own
    // primitives.
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
    // Each round logs in anew and expects CKR_OK, so the previous round's login must have ended
    // when its slot and sessions went.
    for (int round = 0; round < 3; ++round)
    {
        CK_SLOT_ID created = 0;
        ASSERT_EQ(Create(ReaderName(0), &created), CKR_OK);
        const CK_SESSION_HANDLE h = Open(created);
        const CK_SESSION_HANDLE signer = Open(created);
        ASSERT_EQ(f->C_Login(signer, CKU_USER, userPin, sizeof userPin), CKR_OK);
        const CK_OBJECT_HANDLE key = SigningKey(signer);
        std::atomic<int> started{0};
        // Each thread writes its own element, 0 and 1 for the session calls and 2 for the signer,
        // and they are read after the joins, so no lock is needed.
        std::vector<CK_RV> sessionEnds(3, CKR_OK);
        CK_RV slotEnd = CKR_OK;
        std::vector<std::thread> threads;
        threads.emplace_back(
            [&]
            {
                ++started;
                CK_RV rv = CKR_OK;
                while (rv == CKR_OK)
                    rv = Sign(signer, key);
                sessionEnds[2] = rv;
            });
        // t is captured by value, because the loop changes it while the threads are running.
        for (int t = 0; t < 2; ++t)
            threads.emplace_back(
                [&, t]
                {
                    ++started;
                    CK_RV rv = CKR_OK;
                    while (rv == CKR_OK)
                    {
                        CK_SESSION_INFO info;
                        // The two threads share session h. The second must finish each search
                        // before the next one, or C_FindObjectsInit would report an operation
                        // still active and end the loop with the wrong code.
                        rv = t == 0 ? f->C_GetSessionInfo(h, &info) : f->C_FindObjectsInit(h, nullptr, 0);
                        if (rv == CKR_OK && t == 1)
                            rv = f->C_FindObjectsFinal(h);
                    }
                    sessionEnds[t] = rv;
                });
        threads.emplace_back(
            [&]
            {
                ++started;
                CK_RV rv = CKR_OK;
                while (rv == CKR_OK)
                {
                    CK_TOKEN_INFO token;
                    rv = f->C_GetTokenInfo(created, &token);
                }
                slotEnd = rv;
            });
        // Waits for the signer, the two session threads and the token info thread, so that none of
        // them starts after the slot is gone.
        while (started < 4)
            std::this_thread::yield();
        // The threads have no stop flag: the destroyed slot is what ends their loops, and the
        // joins below would hang if calls kept succeeding.
        EXPECT_EQ(ext->C_DestroySlot(created), CKR_OK);
        for (std::thread& thread : threads)
            thread.join();
        for (CK_RV rv : sessionEnds)
            EXPECT_EQ(rv, CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(slotEnd, CKR_SLOT_ID_INVALID);
    }
}

// The last C_Finalize while a call runs on a created slot, with and without
// locking arguments: the call ends, then finalisation removes the slot; the
// caller's next call meets a library being finalised, never a lock it freed.
TEST_F(CreatedSlotsPcsc, FinalizeWhileACallRunsOnACreatedSlot)
{
    CK_C_INITIALIZE_ARGS osLocking{};
    osLocking.flags = CKF_OS_LOCKING_OK;
    // Alternates between no arguments and system locking, twice, so each mode is also entered
    // after the other has been finalised. The casts give the list one element type.
    for (CK_C_INITIALIZE_ARGS* args : {static_cast<CK_C_INITIALIZE_ARGS*>(nullptr), &osLocking,
                                       static_cast<CK_C_INITIALIZE_ARGS*>(nullptr), &osLocking})
    {
        ASSERT_EQ(f->C_Initialize(args), CKR_OK);
        CK_SLOT_ID created = 0;
        ASSERT_EQ(Create(ReaderName(0), &created), CKR_OK);
        std::atomic<bool> started{false};
        CK_RV end = CKR_OK;
        std::thread caller(
            [&]
            {
                started = true;
                CK_RV rv = CKR_OK;
                while (rv == CKR_OK)
                {
                    CK_TOKEN_INFO token;
                    rv = f->C_GetTokenInfo(created, &token);
                }
                end = rv;
            });
        while (!started)
            std::this_thread::yield();
        // Finalises while the caller may be inside C_GetTokenInfo; the error this leads to is also
        // what stops the caller's loop.
        EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
        caller.join();
        // Both codes are right, depending on timing: the next call may find the library finalised
        // or just the slot gone.
        EXPECT_TRUE(end == CKR_CRYPTOKI_NOT_INITIALIZED || end == CKR_SLOT_ID_INVALID) << std::hex << end;
    }
}

// Login and logout on one twin while the other signs and reads its session
// state: every call succeeds, the state is always one of the two, and both end
// where the last call left them.
TEST_F(CreatedSlotsPcsc, LoginOnOneTwinWhileTheOtherReads)
{
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
    CK_SLOT_ID created = 0;
    ASSERT_EQ(Create(ReaderName(0), &created), CKR_OK);
    const CK_SESSION_HANDLE onReader = Open(ReaderSlot);
    const CK_SESSION_HANDLE onCreated = Open(created);
    // A public key, because the reader thread goes on signing while the other twin logs out; a
    // private one would fail between logins.
    const CK_OBJECT_HANDLE key = SigningKey(onReader, CK_FALSE);
    std::atomic<bool> done{false};
    // Filled by the reader thread alone and read after the join, like readerError, so neither
    // needs a lock.
    std::set<CK_STATE> seen;
    CK_RV readerError = CKR_OK;
    std::thread reader(
        [&]
        {
            while (!done)
            {
                // Zeroed because the state is recorded even if the call fails; 0 is the read-only
                // public state, which the check below rejects.
                CK_SESSION_INFO info{};
                CK_RV rv = f->C_GetSessionInfo(onReader, &info);
                CK_TOKEN_INFO token;
                if (rv == CKR_OK)
                    rv = f->C_GetTokenInfo(ReaderSlot, &token);
                if (rv == CKR_OK)
                    rv = Sign(onReader, key);
                // The loop goes on after an error, and later successes do not clear it, so a
                // single failure is still seen at the end.
                if (rv != CKR_OK)
                    readerError = rv;
                seen.insert(info.state);
            }
        });
    for (int i = 0; i < 10; ++i)
    {
        EXPECT_EQ(f->C_Login(onCreated, CKU_USER, userPin, sizeof userPin), CKR_OK);
        EXPECT_EQ(f->C_Logout(onCreated), CKR_OK);
    }
    // The loop ends logged out; this last login makes the final state differ from that, so a stale
    // state on the reader's slot would show.
    EXPECT_EQ(f->C_Login(onCreated, CKU_USER, userPin, sizeof userPin), CKR_OK);
    done = true;
    reader.join();
    EXPECT_EQ(readerError, CKR_OK);
    for (CK_STATE state : seen)
        EXPECT_TRUE(state == CKS_RW_PUBLIC_SESSION || state == CKS_RW_USER_FUNCTIONS) << state;
    EXPECT_EQ(State(onReader), CKS_RW_USER_FUNCTIONS);
    // Removes the slot the login came through; the reader's session is still open and must keep
    // the token logged in.
    EXPECT_EQ(ext->C_DestroySlot(created), CKR_OK);
    EXPECT_EQ(State(onReader), CKS_RW_USER_FUNCTIONS);
}
} // namespace
