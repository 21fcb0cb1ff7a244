// The built module as an application sees it: loaded with dlopen and called only
// through its function list. Every test loads a fresh image and checks that
// unloading really lets it go.
#include "CredManBinding.h"
#include "ModuleTestSupport.h"
#include "Pkcs11Extensions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using moduletest::Call;
using moduletest::FixedCall;
using moduletest::IsLoaded;
using moduletest::Module;
using moduletest::RunInChild;

// Every image of the module in this program binds the PC/SC test double: the
// library sees no reader and needs no pcscd.
const bool privateRegistry = moduletest::UsePrivateRegistry(DUNVALE_SCARD_DOUBLE);

// The handles below are built from this number, so a test can name a slot or session without
// opening one first.
constexpr CK_SLOT_ID ReaderSlot = 0xCD01;
// The slot number sits above the low byte and the session's own number in it: 0xCD01 << 8 is
// 0xCD0100, and with session 1 the handle is 0xCD0101.
constexpr CK_SESSION_HANDLE SessionOnReaderSlot = (ReaderSlot << 8) | 1;

// Mutex callbacks of an application, counting what the library asks of them.
struct CallbackLog
{
    // Atomic because in the blocking wait test two threads run the callbacks at once, and the main
    // thread polls unlocked while the other works.
    std::atomic<int> created{0}, destroyed{0}, locked{0}, unlocked{0};
    // Kept to be compared with one another, never dereferenced: once DestroyMutex has run,
    // lastDestroyed points to freed memory.
    std::atomic<void*> lastCreated{nullptr}, lastDestroyed{nullptr}, lastLocked{nullptr};
    // Clears the counts and addresses but frees no mutex, so call it only while no initialised
    // library still uses these callbacks. Otherwise created and destroyed no longer match.
    void Reset()
    {
        created = destroyed = locked = unlocked = 0;
        lastCreated = lastDestroyed = lastLocked = nullptr;
    }
};
// Global because the PKCS#11 mutex callbacks receive no context pointer. Tests share it, so each
// one that reads the counts starts from a Reset, in SetUp or in its own body.
CallbackLog callbacks;

// The mutex lives on the heap and its address is the handle the library gets. The library holds it
// until it passes the same handle to DestroyMutex, which deletes it.
CK_RV CreateMutex(CK_VOID_PTR_PTR mutex)
{
    ++callbacks.created;
    *mutex = new std::recursive_mutex;
    callbacks.lastCreated = *mutex;
    return CKR_OK;
}

// The address is noted before the delete, so that a test can check that the mutex destroyed is the
// one created.
CK_RV DestroyMutex(CK_VOID_PTR mutex)
{
    ++callbacks.destroyed;
    callbacks.lastDestroyed = mutex;
    delete static_cast<std::recursive_mutex*>(mutex);
    return CKR_OK;
}

// Counts the request before waiting for the mutex, so locked also includes a caller that is still
// blocked in lock().
CK_RV LockMutex(CK_VOID_PTR mutex)
{
    ++callbacks.locked;
    callbacks.lastLocked = mutex;
    static_cast<std::recursive_mutex*>(mutex)->lock();
    return CKR_OK;
}

// Counts before it releases: a thread that sees the new count may still find the mutex held for a
// moment, and its own lock() then waits that moment out.
CK_RV UnlockMutex(CK_VOID_PTR mutex)
{
    ++callbacks.unlocked;
    static_cast<std::recursive_mutex*>(mutex)->unlock();
    return CKR_OK;
}

// Leaves *mutex unwritten and is not counted in created, so a refused creation needs no matching
// DestroyMutex in the balance.
CK_RV CreateMutexFails(CK_VOID_PTR_PTR)
{
    return CKR_HOST_MEMORY;
}

// Reports success but makes no mutex.
CK_RV CreateMutexLeavesNone(CK_VOID_PTR_PTR mutex)
{
    *mutex = nullptr;
    return CKR_OK;
}

// Returns without locking or counting. An UnlockMutex after it would release a
// std::recursive_mutex the thread does not own, which is undefined, hence the test that nothing is
// unlocked.
CK_RV LockMutexFails(CK_VOID_PTR)
{
    return CKR_GENERAL_ERROR;
}

// The value-initialised structure leaves pReserved null, so no credential-manager list is handed
// in. Tests replace single callbacks afterwards to make one of them misbehave.
CK_C_INITIALIZE_ARGS WithCallbacks(CK_FLAGS flags = 0)
{
    CK_C_INITIALIZE_ARGS args{};
    args.CreateMutex = CreateMutex;
    args.DestroyMutex = DestroyMutex;
    args.LockMutex = LockMutex;
    args.UnlockMutex = UnlockMutex;
    args.flags = flags;
    return args;
}

// Gives each test its own load of the module. The initialisation count and the credential-manager
// binding live in the image, so a test that shared one would depend on those run before it.
class ModuleTest : public ::testing::Test
{
  protected:
    // The registry check comes first, because without the test double the module would be loaded
    // against other readers. The counts are cleared before the load, and an image left by an
    // earlier test stops the test here, since dlopen would hand it back with its old state.
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
        callbacks.Reset();
        ASSERT_FALSE(IsLoaded()) << "an earlier test left the module loaded";
        module = std::make_unique<Module>();
        ASSERT_NE(module->handle, nullptr) << dlerror();
        ASSERT_NE(module->list, nullptr);
        f = module->list;
    }
    // The module must go before the check, as its handle keeps the image loaded. From then on f is
    // dangling. A test may leave the library initialised or may have released the module itself.
    void TearDown() override
    {
        module.reset();
        EXPECT_FALSE(IsLoaded()) << "dlclose did not unload the module";
    }

    // The usual probe for the library's state: CKR_OK while initialised,
    // CKR_CRYPTOKI_NOT_INITIALIZED otherwise. It also takes and releases the API lock once, which
    // the mutex tests count.
    CK_RV GetInfo()
    {
        CK_INFO info;
        return f->C_GetInfo(&info);
    }

    // Owns the loaded image. f below points into it, so a test that replaces the module must set f
    // again.
    std::unique_ptr<Module> module;
    CK_FUNCTION_LIST_PTR f = nullptr;
};

// Every function that runs the call frame, with null and zero arguments.
std::vector<Call> FrameCalls()
{
    // The tests expect CKR_CRYPTOKI_NOT_INITIALIZED from each of these calls, which shows that the
    // state is checked before the null arguments are looked at. C_WaitForSlotEvent gets
    // CKF_DONT_BLOCK so that it cannot hang the test if that check is missing. C_Initialize,
    // C_Finalize and C_GetFunctionList are not in the list, as they have tests of their own.
    const CK_SESSION_HANDLE h = SessionOnReaderSlot;
    return {
        CALL(C_GetInfo, nullptr),
        CALL(C_GetSlotList, CK_FALSE, nullptr, nullptr),
        CALL(C_GetSlotInfo, ReaderSlot, nullptr),
        CALL(C_GetTokenInfo, ReaderSlot, nullptr),
        CALL(C_GetMechanismList, ReaderSlot, nullptr, nullptr),
        CALL(C_GetMechanismInfo, ReaderSlot, 0, nullptr),
        CALL(C_InitToken, ReaderSlot, nullptr, 0, nullptr),
        CALL(C_InitPIN, h, nullptr, 0),
        CALL(C_SetPIN, h, nullptr, 0, nullptr, 0),
        CALL(C_OpenSession, ReaderSlot, 0, nullptr, nullptr, nullptr),
        CALL(C_CloseSession, h),
        CALL(C_CloseAllSessions, ReaderSlot),
        CALL(C_GetSessionInfo, h, nullptr),
        CALL(C_GetOperationState, h, nullptr, nullptr),
        CALL(C_SetOperationState, h, nullptr, 0, 0, 0),
        CALL(C_Login, h, CKU_USER, nullptr, 0),
        CALL(C_Logout, h),
        CALL(C_CreateObject, h, nullptr, 0, nullptr),
        CALL(C_DestroyObject, h, 0),
        CALL(C_GetObjectSize, h, 0, nullptr),
        CALL(C_GetAttributeValue, h, 0, nullptr, 0),
        CALL(C_SetAttributeValue, h, 0, nullptr, 0),
        CALL(C_FindObjectsInit, h, nullptr, 0),
        CALL(C_FindObjects, h, nullptr, 0, nullptr),
        CALL(C_FindObjectsFinal, h),
        CALL(C_EncryptInit, h, nullptr, 0),
        CALL(C_Encrypt, h, nullptr, 0, nullptr, nullptr),
        CALL(C_EncryptUpdate, h, nullptr, 0, nullptr, nullptr),
        CALL(C_EncryptFinal, h, nullptr, nullptr),
        CALL(C_DecryptInit, h, nullptr, 0),
        CALL(C_Decrypt, h, nullptr, 0, nullptr, nullptr),
        CALL(C_DecryptUpdate, h, nullptr, 0, nullptr, nullptr),
        CALL(C_DecryptFinal, h, nullptr, nullptr),
        CALL(C_DigestInit, h, nullptr),
        CALL(C_Digest, h, nullptr, 0, nullptr, nullptr),
        CALL(C_DigestUpdate, h, nullptr, 0),
        CALL(C_DigestKey, h, 0),
        CALL(C_DigestFinal, h, nullptr, nullptr),
        CALL(C_SignInit, h, nullptr, 0),
        CALL(C_Sign, h, nullptr, 0, nullptr, nullptr),
        CALL(C_SignUpdate, h, nullptr, 0),
        CALL(C_SignFinal, h, nullptr, nullptr),
        CALL(C_SignRecoverInit, h, nullptr, 0),
        CALL(C_SignRecover, h, nullptr, 0, nullptr, nullptr),
        CALL(C_VerifyInit, h, nullptr, 0),
        CALL(C_Verify, h, nullptr, 0, nullptr, 0),
        CALL(C_VerifyUpdate, h, nullptr, 0),
        CALL(C_VerifyFinal, h, nullptr, 0),
        CALL(C_VerifyRecoverInit, h, nullptr, 0),
        CALL(C_VerifyRecover, h, nullptr, 0, nullptr, nullptr),
        CALL(C_GenerateKey, h, nullptr, nullptr, 0, nullptr),
        CALL(C_GenerateKeyPair, h, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr),
        CALL(C_WrapKey, h, nullptr, 0, 0, nullptr, nullptr),
        CALL(C_UnwrapKey, h, nullptr, 0, nullptr, 0, nullptr, 0, nullptr),
        CALL(C_DeriveKey, h, nullptr, 0, nullptr, 0, nullptr),
        CALL(C_SeedRandom, h, nullptr, 0),
        CALL(C_GenerateRandom, h, nullptr, 0),
        CALL(C_WaitForSlotEvent, CKF_DONT_BLOCK, nullptr, nullptr),
    };
}

// Functions whose answer does not depend on the library's state, each with that answer. A function
// that gains a real implementation has to move from here to FrameCalls.
std::vector<FixedCall> FixedResultCalls()
{
    const CK_SESSION_HANDLE h = SessionOnReaderSlot;
    return {
        {CALL(C_CopyObject, h, 0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED},
        {CALL(C_DigestEncryptUpdate, h, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED},
        {CALL(C_DecryptDigestUpdate, h, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED},
        {CALL(C_SignEncryptUpdate, h, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED},
        {CALL(C_DecryptVerifyUpdate, h, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED},
        {CALL(C_GetFunctionStatus, h), CKR_FUNCTION_NOT_PARALLEL},
        {CALL(C_CancelFunction, h), CKR_FUNCTION_NOT_PARALLEL},
    };
}

TEST_F(ModuleTest, FunctionListIsVersion220AtOneAddressAndRefusesNull)
{
    // The list is asked for in two ways, through the exported symbol and through the list's own
    // entry. Both must refuse null and give the same address, as an application may keep either
    // pointer.
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module->handle, "C_GetFunctionList"));
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(get(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);

    CK_FUNCTION_LIST_PTR again = nullptr;
    ASSERT_EQ(get(&again), CKR_OK);
    EXPECT_EQ(again, f);
    ASSERT_EQ(f->C_GetFunctionList(&again), CKR_OK);
    EXPECT_EQ(again, f);
    EXPECT_EQ(f->version.major, 2);
    EXPECT_EQ(f->version.minor, 20);

    // Also after a whole initialise-finalise cycle.
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(get(&again), CKR_OK);
    EXPECT_EQ(again, f);
}

// The two entries after C_WaitForSlotEvent answer as C_CreateSlot and
// C_DestroySlot do, while no reader is known.
TEST_F(ModuleTest, ExtensionEntriesAreCreateSlotAndDestroySlot)
{
    const CK_DUNVALE_FUNCTION_LIST* ext = module->Extended();
    ASSERT_NE(ext->C_CreateSlot, nullptr);
    ASSERT_NE(ext->C_DestroySlot, nullptr);
    // The text starts at offset 4, after four zero bytes, so the array is not usable as a C string
    // from its start. The last \0 ends at the V because that is no octal digit; a name beginning
    // with 0 to 7 would be drawn into the escape.
    CK_BYTE reader[] = "\0\0\0\0Virtual PCD 00 00\\ignored";
    CK_SLOT_ID slot = 0;

    // Before C_Initialize the two null arguments are still answered with CKR_ARGUMENTS_BAD, and
    // only the complete call with CKR_CRYPTOKI_NOT_INITIALIZED: the arguments are checked before
    // the state.
    EXPECT_EQ(ext->C_CreateSlot(nullptr, &slot), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(ext->C_CreateSlot(reader, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(ext->C_CreateSlot(reader, &slot), CKR_CRYPTOKI_NOT_INITIALIZED);
    // C_DestroySlot gives the same answer here as after C_Initialize below, so unlike C_CreateSlot
    // it does not report the missing initialisation.
    EXPECT_EQ(ext->C_DestroySlot(44656), CKR_ATTRIBUTE_VALUE_INVALID);

    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    // The same arguments that failed for want of initialisation now reach the reader lookup, which
    // finds none of that name. No slot has been created, so the C_DestroySlot calls that follow
    // have nothing to remove.
    EXPECT_EQ(ext->C_CreateSlot(reader, &slot), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(ext->C_DestroySlot(44656), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(ext->C_DestroySlot(ReaderSlot), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

TEST_F(ModuleTest, EveryFrameFunctionAnswersNotInitializedBeforeInitialize)
{
    for (const Call& call : FrameCalls())
        EXPECT_EQ(call.run(f), CKR_CRYPTOKI_NOT_INITIALIZED) << call.name;
    // Checked apart because C_Finalize is not among the FrameCalls. It has to report the missing
    // initialisation and must not take the count below zero.
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

    // And again once the library has been finalised.
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    for (const Call& call : FrameCalls())
        EXPECT_EQ(call.run(f), CKR_CRYPTOKI_NOT_INITIALIZED) << call.name;
}

TEST_F(ModuleTest, FixedResultsNeedNoInitializeAndTakeNoLock)
{
    for (const FixedCall& fixed : FixedResultCalls())
        EXPECT_EQ(fixed.call.run(f), fixed.expected) << fixed.call.name << " before C_Initialize";

    // The callbacks are handed in so that a lock taken by one of the fixed functions would show in
    // the count.
    CK_C_INITIALIZE_ARGS args = WithCallbacks();
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
    for (const FixedCall& fixed : FixedResultCalls())
        EXPECT_EQ(fixed.call.run(f), fixed.expected) << fixed.call.name << " after C_Initialize";
    CK_FUNCTION_LIST_PTR list = nullptr;
    EXPECT_EQ(f->C_GetFunctionList(&list), CKR_OK);
    // Read before C_Finalize, so the zero covers C_Initialize, the fixed functions and
    // C_GetFunctionList, and nothing that finalisation may do.
    EXPECT_EQ(callbacks.locked, 0);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

TEST_F(ModuleTest, NestedInitializeIsCountedAndTheMatchingFinalizeEnds)
{
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    // The arguments of a nested call are not looked at.
    CK_C_INITIALIZE_ARGS refused{};
    // On a first call this flag is refused with CKR_NEED_TO_CREATE_THREADS, so the CKR_OK below
    // can only come from the nested path. It still counts: the total is now 3.
    refused.flags = CKF_LIBRARY_CANT_CREATE_OS_THREADS;
    ASSERT_EQ(f->C_Initialize(&refused), CKR_OK);

    // The count goes 3, 2, 1, 0 over the three calls. GetInfo works at 2 and 1 and is refused at
    // 0.
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(GetInfo(), CKR_OK);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(GetInfo(), CKR_OK);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(GetInfo(), CKR_CRYPTOKI_NOT_INITIALIZED);
    // One call too many is an error and leaves the count at zero. If it went to -1, the next
    // C_Initialize would bring it only to 0.
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

    // A new cycle starts from a count of zero.
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(GetInfo(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(ModuleTest, FinalizeWithReservedPointerChangesNothing)
{
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    // Only the address matters, as any non-null argument to C_Finalize is refused.
    int reserved = 0;
    EXPECT_EQ(f->C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(GetInfo(), CKR_OK);
    // A single call still ends the library, so the refused one above neither lowered the count nor
    // raised it.
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(GetInfo(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(ModuleTest, InitializeChecksItsArgumentsInOrder)
{
    struct Case
    {
        const char* name;
        CK_FLAGS flags;
        CK_CREATEMUTEX create;
        CK_DESTROYMUTEX destroy;
        CK_LOCKMUTEX lock;
        CK_UNLOCKMUTEX unlock;
        CK_RV expected;
    };
    // Each row breaks one or more rules, and the expected code tells which check answers first.
    // The thread flag comes before the callbacks: with noThreads and CreateMutex alone the answer
    // is CKR_NEED_TO_CREATE_THREADS, not CKR_ARGUMENTS_BAD. Then CreateMutex decides whether the
    // other three must be there, even if OS locking is allowed. Last the mutex is made, and a
    // failure of that becomes CKR_CANT_LOCK.
    const CK_FLAGS noThreads = CKF_LIBRARY_CANT_CREATE_OS_THREADS;
    const CK_FLAGS os = CKF_OS_LOCKING_OK;
    const Case cases[] = {
        {"all zero", 0, nullptr, nullptr, nullptr, nullptr, CKR_OK},
        {"OS locking", os, nullptr, nullptr, nullptr, nullptr, CKR_OK},
        {"four callbacks", 0, CreateMutex, DestroyMutex, LockMutex, UnlockMutex, CKR_OK},
        {"four callbacks and OS locking", os, CreateMutex, DestroyMutex, LockMutex, UnlockMutex, CKR_OK},
        {"no CreateMutex: the others are not looked at", 0, nullptr, DestroyMutex, nullptr, UnlockMutex,
         CKR_OK},
        {"no threads", noThreads, nullptr, nullptr, nullptr, nullptr, CKR_NEED_TO_CREATE_THREADS},
        {"no threads with OS locking", noThreads | os, nullptr, nullptr, nullptr, nullptr,
         CKR_NEED_TO_CREATE_THREADS},
        {"no threads before incomplete callbacks", noThreads, CreateMutex, nullptr, nullptr, nullptr,
         CKR_NEED_TO_CREATE_THREADS},
        {"CreateMutex alone", 0, CreateMutex, nullptr, nullptr, nullptr, CKR_ARGUMENTS_BAD},
        {"no DestroyMutex", 0, CreateMutex, nullptr, LockMutex, UnlockMutex, CKR_ARGUMENTS_BAD},
        {"no LockMutex", 0, CreateMutex, DestroyMutex, nullptr, UnlockMutex, CKR_ARGUMENTS_BAD},
        {"no UnlockMutex", os, CreateMutex, DestroyMutex, LockMutex, nullptr, CKR_ARGUMENTS_BAD},
        {"CreateMutex fails", 0, CreateMutexFails, DestroyMutex, LockMutex, UnlockMutex, CKR_CANT_LOCK},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CK_C_INITIALIZE_ARGS args{};
        args.flags = c.flags;
        args.CreateMutex = c.create;
        args.DestroyMutex = c.destroy;
        args.LockMutex = c.lock;
        args.UnlockMutex = c.unlock;
        EXPECT_EQ(f->C_Initialize(&args), c.expected);
        // Only a successful call raised the count, so only then is there something to finalise.
        // After a failure C_Finalize would itself answer CKR_CRYPTOKI_NOT_INITIALIZED.
        if (c.expected == CKR_OK)
        {
            EXPECT_EQ(GetInfo(), CKR_OK);
            EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
        }
        // A failed call leaves the library uninitialised and ready for the next.
        EXPECT_EQ(GetInfo(), CKR_CRYPTOKI_NOT_INITIALIZED);
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    }
    // Compared with each other and not with a number, as it is enough that every mutex made over
    // all rows was given back. CreateMutexFails does not count, so its row leaves the balance
    // alone.
    EXPECT_EQ(callbacks.created, callbacks.destroyed);
}

TEST_F(ModuleTest, ApplicationMutexGuardsEveryFrameCallFromCreationToFinalization)
{
    CK_C_INITIALIZE_ARGS args = WithCallbacks();
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
    ASSERT_EQ(callbacks.created, 1);
    void* apiMutex = callbacks.lastCreated;
    // The nested call must keep the first mutex. A second one would leave threads locking
    // different mutexes and one of the two without a destroyer.
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
    EXPECT_EQ(callbacks.created, 1);

    ASSERT_EQ(GetInfo(), CKR_OK);
    // Exactly 1 also shows that neither C_Initialize went through LockMutex: the one lock is that
    // of GetInfo.
    EXPECT_EQ(callbacks.locked, 1);
    EXPECT_EQ(callbacks.unlocked, 1);
    EXPECT_EQ(callbacks.lastLocked, apiMutex);

    // A failing check still unlocks (the double shows five slots).
    CK_SLOT_INFO slotInfo;
    // The double's five slots run from 0xCD01 to 0xCD05, so 0xCD06 is the first number past them.
    // The call takes the lock before it fails, and a missing unlock on this path would block the
    // next caller on another thread.
    EXPECT_EQ(f->C_GetSlotInfo(ReaderSlot + 5, &slotInfo), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(callbacks.locked, 2);
    EXPECT_EQ(callbacks.unlocked, 2);

    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    // The first C_Finalize only lowers the count from 2 to 1. The mutex must outlive it, since
    // calls are still allowed and need it.
    EXPECT_EQ(callbacks.destroyed, 0);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(callbacks.destroyed, 1);
    EXPECT_EQ(callbacks.lastDestroyed, apiMutex);
}

TEST_F(ModuleTest, MutexFaultsOfTheApplicationReachTheCaller)
{
    // A CreateMutex that succeeds without a mutex: calls find nothing to lock.
    CK_C_INITIALIZE_ARGS args = WithCallbacks();
    args.CreateMutex = CreateMutexLeavesNone;
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
    // The null handle is noticed by the library before it calls LockMutex, which would dereference
    // it. The count of zero below confirms that.
    EXPECT_EQ(GetInfo(), CKR_MUTEX_BAD);
    EXPECT_EQ(callbacks.locked, 0);
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);

    // A lock that fails is returned unchanged, and nothing is unlocked.
    callbacks.Reset();
    // Starts again from the full set, so that only LockMutex misbehaves and CreateMutex makes a
    // real mutex again.
    args = WithCallbacks();
    args.LockMutex = LockMutexFails;
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
    // CKR_GENERAL_ERROR is the very value LockMutexFails returns.
    EXPECT_EQ(GetInfo(), CKR_GENERAL_ERROR);
    EXPECT_EQ(callbacks.unlocked, 0);
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    // The mutex is destroyed although no lock on it ever succeeded. The Reset above limits the
    // count to this second cycle.
    EXPECT_EQ(callbacks.destroyed, 1);
}

TEST_F(ModuleTest, GetInfoReportsTheLibrary)
{
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(f->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);

    CK_INFO info;
    // Filled with a non-zero pattern so that a field the library leaves unwritten cannot pass by
    // chance, as flags would in zeroed memory.
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(f->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 20);
    // PKCS#11 text fields have a fixed width, are padded with blanks and have no terminator, so
    // they are compared over their whole size: 7 characters and 25 blanks here, 29 and 3 for the
    // description, 32 each.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), sizeof info.manufacturerID),
              "Dunvale" + std::string(25, ' '));
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), sizeof info.libraryDescription),
              "Cryptographic Token Interface" + std::string(3, ' '));
    EXPECT_EQ(info.libraryVersion.major, DUNVALE_VERSION_MAJOR);
    EXPECT_EQ(info.libraryVersion.minor, DUNVALE_VERSION_MINOR);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

// Credential-manager getters an application may hand in through pReserved.
int getterCalls = 0;
// The first member is the version, 1 here and 0 in the table below. The null functions do not stop
// the binding, so the two tables differ only in what decides it. Both are global and so outlast
// every image that is given them.
T_CMI_FUNCTION_LIST usableTable = {1, nullptr, nullptr, nullptr, nullptr};
T_CMI_FUNCTION_LIST unusableTable = {0, nullptr, nullptr, nullptr, nullptr};

unsigned long GiveUsableTable(T_CMI_FUNCTION_LIST** table)
{
    ++getterCalls;
    *table = &usableTable;
    return 0;
}

unsigned long GiveUnusableTable(T_CMI_FUNCTION_LIST** table)
{
    ++getterCalls;
    *table = &unusableTable;
    return 0;
}

// Returns 0 like the other getters but leaves the caller's pointer alone, so the library must look
// at the pointer as well as the result.
unsigned long GiveNoTable(T_CMI_FUNCTION_LIST**)
{
    ++getterCalls;
    return 0;
}

TEST_F(ModuleTest, CredentialManagerGetterFromInitializeArguments)
{
    struct Case
    {
        const char* name;
        std::vector<T_CMI_INIT_ENTRY> entries;
        // Kept apart from entries.size() so that a row can state another number: "count 0" has one
        // entry in memory that must not be read.
        uint64_t count;
        CK_RV expected;
        // How often the getter must have run after the first C_Initialize. It tells a binding
        // through the application's table from one to the built-in manager, as both return CKR_OK.
        int getterCalls;
    };
    // An entry carries its value as a 64-bit integer, so the function's address has to be cast.
    const auto getter = [](T_CMI_GET_FUNCTION_LIST g) { return reinterpret_cast<uint64_t>(g); };
    // An entry type the library passes over. In "no such entry" it carries a getter that would
    // fail the binding if it were called.
    const uint64_t other = 0x80000012;
    const Case cases[] = {
        {"usable table", {{CMI_ENTRY_GET_FUNCTION_LIST, getter(GiveUsableTable), 0}}, 1, CKR_OK, 1},
        {"second entry",
         {{other, 0, 0}, {CMI_ENTRY_GET_FUNCTION_LIST, getter(GiveUsableTable), 0}},
         2,
         CKR_OK,
         1},
        {"first matching entry wins",
         {{CMI_ENTRY_GET_FUNCTION_LIST, getter(GiveUsableTable), 0},
          {CMI_ENTRY_GET_FUNCTION_LIST, getter(GiveNoTable), 0}},
         2,
         CKR_OK,
         1},
        {"getter leaves no table",
         {{CMI_ENTRY_GET_FUNCTION_LIST, getter(GiveNoTable), 0}},
         1,
         CKR_FUNCTION_FAILED,
         1},
        {"table of version 0",
         {{CMI_ENTRY_GET_FUNCTION_LIST, getter(GiveUnusableTable), 0}},
         1,
         CKR_FUNCTION_FAILED,
         1},
        {"null getter", {{CMI_ENTRY_GET_FUNCTION_LIST, 0, 0}}, 1, CKR_FUNCTION_FAILED, 0},
        // Lists of other sizes are not read: the built-in manager is bound.
        {"count 0", {{CMI_ENTRY_GET_FUNCTION_LIST, getter(GiveNoTable), 0}}, 0, CKR_OK, 0},
        {"count 9", std::vector<T_CMI_INIT_ENTRY>(9, {CMI_ENTRY_GET_FUNCTION_LIST, getter(GiveNoTable), 0}),
         9, CKR_OK, 0},
        {"no such entry", {{other, getter(GiveNoTable), 0}}, 1, CKR_OK, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The binding lasts as long as the image: start each case with a fresh one.
        module = std::make_unique<Module>();
        // The first pass replaces the fixture's own module, which has not been initialised yet.
        // Later passes start from null, as each ends with a reset. f has to follow the new image
        // each time.
        f = module->list;
        ASSERT_NE(f, nullptr);
        getterCalls = 0;
        // A copy, because the cases are const and the list needs a pointer to writable entries. It
        // lives until the end of the pass, as args is used for a second C_Initialize.
        std::vector<T_CMI_INIT_ENTRY> entries = c.entries;
        T_CMI_INIT_LIST list = {entries.data(), c.count};
        CK_C_INITIALIZE_ARGS args{};
        args.pReserved = &list;

        EXPECT_EQ(f->C_Initialize(&args), c.expected);
        EXPECT_EQ(getterCalls, c.getterCalls);
        // Either branch leaves the library initialised exactly once, which the C_Finalize after
        // them undoes.
        if (c.expected == CKR_OK)
        {
            // The binding stays across finalisation: the getter is not asked again.
            ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
            EXPECT_EQ(f->C_Initialize(&args), CKR_OK);
            EXPECT_EQ(getterCalls, c.getterCalls);
        }
        else
        {
            // A failed binding is forgotten: without arguments the library binds
            // the built-in manager.
            EXPECT_EQ(GetInfo(), CKR_CRYPTOKI_NOT_INITIALIZED);
            EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
        }
        EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
        // Unloading here drops the binding before the next row. The assertion stops the loop if
        // the image stays, since the next row would then find the earlier binding.
        module.reset();
        ASSERT_FALSE(IsLoaded());
    }
}

// Two pages: the first readable, the second not.
struct GuardedPages
{
    // If the mapping fails, base stays null: the destructor then unmaps nothing, and the test must
    // check base before it asks for an address.
    GuardedPages() : size(static_cast<size_t>(sysconf(_SC_PAGESIZE)))
    {
        void* at = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED)
            return;
        base = static_cast<unsigned char*>(at);
        // The access is taken away after mapping, so the two pages are certain to be neighbours
        // and a read that runs over the end of the first faults at once.
        mprotect(base + size, size, PROT_NONE);
    }
    ~GuardedPages()
    {
        if (base)
            munmap(base, 2 * size);
    }
    // A copy would unmap the same pages a second time.
    GuardedPages(const GuardedPages&) = delete;
    GuardedPages& operator=(const GuardedPages&) = delete;
    // The address from which length bytes end exactly at the boundary. With pages of 4096 bytes
    // and a length of 24 it is base + 4072. The length may be at most one page.
    unsigned char* EndOfReadable(size_t length) const { return base + size - length; }
    unsigned char* Unreadable() const { return base + size; }

    // The size of one page; the mapping is twice as long.
    size_t size;
    unsigned char* base = nullptr;
};

// pReserved comes from the application as it is: one that cannot be read as the
// typed list, or that names a getter in the null page, is refused without being
// dereferenced, on every initialisation, bound or not, and leaves the library
// uninitialised.
TEST_F(ModuleTest, UnreadableCredentialManagerListIsRefused)
{
    RunInChild(
        [this]
        {
            GuardedPages pages;
            ASSERT_NE(pages.base, nullptr);
            const uint64_t get = CMI_ENTRY_GET_FUNCTION_LIST;
            const auto getter = reinterpret_cast<uint64_t>(&GiveUsableTable);
            // Aligned and one byte longer than a list, so bytes + 1 is misaligned but readable
            // over a whole list. Its refusal is then due to the alignment alone.
            alignas(8) unsigned char bytes[sizeof(T_CMI_INIT_LIST) + 1] = {};

            T_CMI_INIT_LIST noEntries = {nullptr, 1};
            T_CMI_INIT_LIST entriesUnreadable = {reinterpret_cast<T_CMI_INIT_ENTRY*>(pages.Unreadable()), 1};
            // The first entry readable, the second on the page that is not.
            auto* lastReadable =
                reinterpret_cast<T_CMI_INIT_ENTRY*>(pages.EndOfReadable(sizeof(T_CMI_INIT_ENTRY)));
            *lastReadable = {0x80000012, 0, 0};
            // The first entry has a type that is passed over, so the search goes on to the second,
            // which begins at the first unreadable byte. Checking only the start of the array
            // would not be enough.
            T_CMI_INIT_LIST straddling = {lastReadable, 2};
            // The entry is well formed and has the right type; only its getter, address 1, cannot
            // be called. A getter of 0 is a different case: the test before this expects
            // CKR_FUNCTION_FAILED for it.
            T_CMI_INIT_ENTRY nullPageGetter[] = {{get, 1, 0}};
            T_CMI_INIT_LIST withNullPageGetter = {nullPageGetter, 1};
            T_CMI_INIT_ENTRY usable[] = {{get, getter, 0}};
            // Four bytes off the 8-byte alignment of an entry that would otherwise be accepted, so
            // nothing but the alignment is wrong with it.
            T_CMI_INIT_LIST misalignedEntries = {
                reinterpret_cast<T_CMI_INIT_ENTRY*>(reinterpret_cast<unsigned char*>(usable) + 4), 1};

            const struct
            {
                const char* name;
                void* reserved;
            } cases[] = {
                {"address 1", reinterpret_cast<void*>(1)},
                {"aligned in the null page", reinterpret_cast<void*>(0x1000)},
                {"misaligned", bytes + 1},
                {"unmapped", pages.Unreadable()},
                {"list without entries", &noEntries},
                {"entries unmapped", &entriesUnreadable},
                {"entries running into an unmapped page", &straddling},
                {"entries misaligned", &misalignedEntries},
                {"getter in the null page", &withNullPageGetter},
            };
            for (const auto& c : cases)
            {
                SCOPED_TRACE(c.name);
                getterCalls = 0;
                CK_C_INITIALIZE_ARGS args{};
                args.pReserved = c.reserved;
                EXPECT_EQ(f->C_Initialize(&args), CKR_ARGUMENTS_BAD);
                // The refused call did not raise the count, so there is nothing to finalise before
                // the next C_Initialize.
                EXPECT_EQ(GetInfo(), CKR_CRYPTOKI_NOT_INITIALIZED);
                // Also once a credential manager is bound.
                ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
                ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
                // The library is bound to the built-in manager by now and would not need the list,
                // yet it must still check the pointer.
                EXPECT_EQ(f->C_Initialize(&args), CKR_ARGUMENTS_BAD);
                EXPECT_EQ(GetInfo(), CKR_CRYPTOKI_NOT_INITIALIZED);
                // Covers both refused calls of the row: a list that is turned down must not have
                // had its getter run.
                EXPECT_EQ(getterCalls, 0);
            }
        });
}

// The three ways to set up the library's lock: no arguments at all, CKF_OS_LOCKING_OK, and the
// application's four callbacks.
enum class Locking
{
    None,
    OperatingSystem,
    Application
};

// Not derived from ModuleTest: the test loads its module itself, inside the function given to
// RunInChild.
class WaitForSlotEventTest : public ::testing::TestWithParam<Locking>
{
};

// A thread blocked in C_WaitForSlotEvent holds no lock of the library: the
// other threads' calls go on, and finalisation ends the wait with 0x190.
TEST_P(WaitForSlotEventTest, BlockingWaitReleasesTheLockUntilFinalization)
{
    const Locking locking = GetParam();
    RunInChild(
        [locking]
        {
            callbacks.Reset();
            // Declared before the thread, which is joined before the module goes out of scope.
            // Unloading earlier would take the code away from under the waiter.
            Module module;
            CK_FUNCTION_LIST_PTR f = module.list;
            ASSERT_NE(f, nullptr);
            CK_C_INITIALIZE_ARGS args = WithCallbacks();
            // With Locking::None args is filled but not used, as null is passed in its place.
            if (locking == Locking::OperatingSystem)
                args = CK_C_INITIALIZE_ARGS{nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};
            ASSERT_EQ(f->C_Initialize(locking == Locking::None ? nullptr : &args), CKR_OK);

            // Written by the waiter and read here while it runs, hence atomic. waited can be a
            // plain variable because it is read only after join().
            std::atomic<bool> finished{false};
            CK_RV waited = CKR_OK;
            std::thread waiter(
                [&]
                {
                    CK_SLOT_ID slot = 0;
                    // Flags of 0 make the call block, in contrast to CKF_DONT_BLOCK in the poll
                    // below.
                    waited = f->C_WaitForSlotEvent(0, &slot, nullptr);
                    finished = true;
                });
            // Only the callbacks show how far the waiter has come. C_Initialize does not use them
            // to lock, so the first unlock counted is the waiter's own. The other two modes rely
            // on the pause that follows.
            if (locking == Locking::Application)
            {
                // Locked and unlocked once: the waiter is inside its wait.
                while (callbacks.unlocked < 1)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Long enough for a wait that wrongly returns at once to show up in finished.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ASSERT_FALSE(finished);

            CK_INFO info;
            // Would hang if the waiter kept the lock while blocked. A recursive mutex does not
            // help here, as the two calls come from different threads.
            EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
            CK_SLOT_ID slot = 0;
            // A second caller may poll while the first is blocked: it gets its own answer at once
            // and does not wake the waiter.
            EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
            EXPECT_FALSE(finished);

            // Must come before join(), because with no slot event finalisation is what makes the
            // blocked call return.
            EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
            waiter.join();
            EXPECT_EQ(waited, CKR_CRYPTOKI_NOT_INITIALIZED);
            if (locking == Locking::Application)
            {
                // Compared after the join, when no callback can be running. Equal counts show that
                // the waiter, woken by finalisation, left no lock behind and released none it did
                // not hold.
                EXPECT_EQ(callbacks.locked, callbacks.unlocked);
            }
        });
}

INSTANTIATE_TEST_SUITE_P(Locking, WaitForSlotEventTest,
                         ::testing::Values(Locking::None, Locking::OperatingSystem, Locking::Application),
                         [](const ::testing::TestParamInfo<Locking>& info)
                         {
                             // The returned text becomes part of the test's name, for which
                             // GoogleTest accepts no spaces or punctuation. The default branch
                             // serves Locking::Application and gives every path a return value.
                             switch (info.param)
                             {
                             case Locking::None:
                                 return "NullArguments";
                             case Locking::OperatingSystem:
                                 return "OsLocking";
                             default:
                                 return "ApplicationCallbacks";
                             }
                         });

// Unloading an initialised library finalises it whatever its nesting count:
// the application's API mutex is destroyed, once.
TEST(ModuleUnload, UnloadWithoutFinalizeFinalizes)
{
    RunInChild(
        []
        {
            callbacks.Reset();
            auto module = std::make_unique<Module>();
            CK_FUNCTION_LIST_PTR f = module->list;
            ASSERT_NE(f, nullptr);
            CK_C_INITIALIZE_ARGS args = WithCallbacks();
            ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
            // Brings the count to 2, so an unload that merely did one C_Finalize would leave the
            // mutex undestroyed.
            ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
            CK_INFO info;
            ASSERT_EQ(f->C_GetInfo(&info), CKR_OK);
            // Noted before the unload to be compared with what DestroyMutex receives.
            void* apiMutex = callbacks.lastCreated;

            // f is dangling from here on. The callbacks belong to the test program and not to the
            // module, so the library can still call DestroyMutex while it is being unloaded.
            module.reset();
            EXPECT_FALSE(IsLoaded());
            EXPECT_EQ(callbacks.destroyed, 1);
            EXPECT_EQ(callbacks.lastDestroyed, apiMutex);

            // A new image starts uninitialised.
            module = std::make_unique<Module>();
            ASSERT_NE(module->list, nullptr);
            // The count of 2 went with the old image. One C_Initialize and one C_Finalize are then
            // a complete cycle again.
            EXPECT_EQ(module->list->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
            EXPECT_EQ(module->list->C_Initialize(nullptr), CKR_OK);
            EXPECT_EQ(module->list->C_Finalize(nullptr), CKR_OK);
        });
}

TEST(ModuleUnload, UnloadOfNeverInitializedLibrary)
{
    RunInChild(
        []
        {
            callbacks.Reset();
            auto module = std::make_unique<Module>();
            ASSERT_NE(module->list, nullptr);
            CK_FUNCTION_LIST_PTR list = nullptr;
            // Works without C_Initialize, so the image has been called but has set up nothing that
            // its unloading would have to finalise.
            ASSERT_EQ(module->list->C_GetFunctionList(&list), CKR_OK);
            module.reset();
            EXPECT_FALSE(IsLoaded());
            // No callbacks were handed in, and unloading must not act as if there were a mutex to
            // destroy.
            EXPECT_EQ(callbacks.destroyed, 0);

            // Loading again and running a full cycle shows that the unload of the unused image
            // left nothing behind that hinders the next one.
            module = std::make_unique<Module>();
            ASSERT_NE(module->list, nullptr);
            EXPECT_EQ(module->list->C_Initialize(nullptr), CKR_OK);
            EXPECT_EQ(module->list->C_Finalize(nullptr), CKR_OK);
        });
}
} // namespace
