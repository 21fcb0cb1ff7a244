// C_Initialize, C_Finalize, the forced finalisation at unload, and the locking
// record they set up.
#include "CallFrame.h"
#include "CardTable.h"
#include "CreatedSlots.h"
#include "CredManBinding.h"
#include "LibraryLoad.h"
#include "OSLayer.h"
#include "OperationState.h"
#include "ReaderStateMonitor.h"
#include "SessionManager.h"
#include "SlotManager.h"
#include "Pkcs11Api.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace
{
OSMUTEX initialisationMutex = nullptr;
// The library's own recursive mutex: serialises calls when the application gave
// no locking arguments, and keeps frames out while the library is set up or
// finalised.
OSMUTEX serialisationMutex = nullptr;

CLockingRecord record;
// The initialised mark.
std::atomic<CLockingRecord*> initialised{nullptr};

// The calls admitted into the library (CCallAdmission); made at load and kept
// until unload, so that a call can always ask it.
struct CCallGate
{
    std::mutex lock;
    std::condition_variable drained;
    unsigned long admitted = 0;
    bool closed = false;
};
CCallGate* callGate = nullptr;
// Admissions the calling thread holds: its nested calls pass a closed gate, and
// its own finalisation does not wait for them.
thread_local unsigned long admittedOnThread = 0;

// The process whose threads, mutexes, PC/SC contexts and sessions the library's
// state belongs to; its negative while a forked child takes the state over.
std::atomic<pid_t> ownerPid{0};

// What forked children found of their parents: kept, never used, freed or
// waited for.
struct CInheritedState
{
    OSMUTEX initialisation;
    OSMUTEX serialisation;
    CCallGate* gate;
    CSessionManager* sessions;
    CGlobalSlotManager* slots;
};
std::vector<CInheritedState>* inheritedStates = nullptr;

// In a forked child the library is not initialised, whatever the parent did.
void ForgetInitialisationInChild()
{
    initialised.store(nullptr, std::memory_order_relaxed);
}

// A forked child starts from a clean state: the parent's monitor thread does
// not exist here, and its mutexes may stay locked for ever.
void ForgetParentState()
{
    if (!inheritedStates)
        inheritedStates = new std::vector<CInheritedState>;
    inheritedStates->push_back(
        {initialisationMutex, serialisationMutex, callGate, globalSessionManager, globalSlotManager});
    initialised.store(nullptr, std::memory_order_release);
    record = CLockingRecord{};
    initialisationMutex = nullptr;
    serialisationMutex = nullptr;
    OSCreateMutex(&initialisationMutex);
    OSCreateMutex(&serialisationMutex);
    callGate = new CCallGate;
    admittedOnThread = 0;
    globalSessionManager = new CSessionManager;
    globalSlotManager = new CGlobalSlotManager;
    ForgetInheritedSlotContexts();
    CReaderStateLock::ForgetInheritedMutex();
    Prynn23Card::ForgetInheritedCards();
}

// Run first by C_Initialize, C_Finalize and the finalisation at unload: a
// process other than the owner takes the state over (one thread does).
void AdoptProcess()
{
    const pid_t self = getpid();
    pid_t seen = ownerPid.load();
    while (seen != self)
    {
        if (seen == -self)
        {
            std::this_thread::yield();
            seen = ownerPid.load();
        }
        else if (seen == 0 ? ownerPid.compare_exchange_weak(seen, self)
                           : ownerPid.compare_exchange_weak(seen, -self))
        {
            if (seen != 0)
            {
                ForgetParentState();
                ownerPid.store(self);
            }
            return;
        }
    }
}

// The library's operating-system mutex functions, for CKF_OS_LOCKING_OK.
const CLockingRecord osLocking = {0,       OSCreateMutex, OSDestroyMutex, OSLockMutex, OSUnlockMutex,
                                  nullptr, false};

class CSerialisationGuard
{
  public:
    CSerialisationGuard()
    {
        if (serialisationMutex)
            OSLockMutex(serialisationMutex);
    }
    ~CSerialisationGuard()
    {
        if (serialisationMutex)
            OSUnlockMutex(serialisationMutex);
    }
    CSerialisationGuard(const CSerialisationGuard&) = delete;
    CSerialisationGuard& operator=(const CSerialisationGuard&) = delete;
};

// The locking arguments and the API mutex.
CK_RV SetUpLocking(CK_C_INITIALIZE_ARGS_PTR args)
{
    record = CLockingRecord{};
    CK_C_INITIALIZE_ARGS given{};
    if (args)
        given = *args;
    if (given.CreateMutex)
    {
        if (!given.DestroyMutex || !given.LockMutex || !given.UnlockMutex)
            return CKR_ARGUMENTS_BAD;
        record.CreateMutex = given.CreateMutex;
        record.DestroyMutex = given.DestroyMutex;
        record.LockMutex = given.LockMutex;
        record.UnlockMutex = given.UnlockMutex;
    }
    else if (given.flags & CKF_OS_LOCKING_OK)
    {
        record = osLocking;
    }
    else
    {
        // No locking asked for: the library's own mutex serialises its calls.
        // It is never handed to created slots and never destroyed by finalisation.
        if (!serialisationMutex)
            return CKR_CANT_LOCK;
        record.LockMutex = OSLockMutex;
        record.UnlockMutex = OSUnlockMutex;
        record.apiMutex = serialisationMutex;
        record.ownSerialisation = true;
    }
    // The API mutex exists before the library counts as initialised, so no call
    // can find the mark set and the mutex missing.
    if (P11CreateMutex() != CKR_OK)
    {
        record = CLockingRecord{};
        return CKR_CANT_LOCK;
    }
    return CKR_OK;
}
} // namespace

COsLockingMutex::COsLockingMutex()
{
    if (initialisationMutex)
        OSLockMutex(initialisationMutex);
}

COsLockingMutex::~COsLockingMutex()
{
    if (initialisationMutex)
        OSUnlockMutex(initialisationMutex);
}

void CreateLibraryMutexes()
{
    static const bool watchingForks = pthread_atfork(nullptr, nullptr, ForgetInitialisationInChild) == 0;
    (void)watchingForks;
    AdoptProcess();
    if (!initialisationMutex)
        OSCreateMutex(&initialisationMutex);
    if (!serialisationMutex)
        OSCreateMutex(&serialisationMutex);
    if (!callGate)
        callGate = new CCallGate;
}

void DestroyLibraryMutexes()
{
    if (initialisationMutex)
        OSDestroyMutex(initialisationMutex);
    initialisationMutex = nullptr;
    if (serialisationMutex)
        OSDestroyMutex(serialisationMutex);
    serialisationMutex = nullptr;
    delete callGate;
    callGate = nullptr;
}

bool CCallAdmission::Enter()
{
    if (m_admitted)
        return true;
    CCallGate* gate = callGate;
    if (!gate)
        return false;
    std::lock_guard<std::mutex> guard(gate->lock);
    if (admittedOnThread == 0 && (gate->closed || !P11IsInitialized()))
        return false;
    ++gate->admitted;
    ++admittedOnThread;
    m_admitted = true;
    return true;
}

void CCallAdmission::Leave()
{
    if (!m_admitted)
        return;
    m_admitted = false;
    CCallGate* gate = callGate;
    if (!gate)
        return;
    std::lock_guard<std::mutex> guard(gate->lock);
    --admittedOnThread;
    if (--gate->admitted == 0 || gate->closed)
        gate->drained.notify_all();
}

const CLockingRecord* P11LockingRecord()
{
    return initialised.load(std::memory_order_acquire);
}

bool P11IsInitialized()
{
    return P11LockingRecord() != nullptr;
}

CK_RV P11CreateMutex()
{
    if (!record.CreateMutex)
        return CKR_OK;
    return record.CreateMutex(&record.apiMutex);
}

CK_RV P11DestroyMutex()
{
    if (!record.DestroyMutex)
        return CKR_OK;
    return record.DestroyMutex(record.apiMutex);
}

CK_CREATEMUTEX P11RecordedCreateMutex()
{
    const CLockingRecord* locking = P11LockingRecord();
    return locking ? locking->CreateMutex : nullptr;
}

CK_DESTROYMUTEX P11RecordedDestroyMutex()
{
    const CLockingRecord* locking = P11LockingRecord();
    return locking ? locking->DestroyMutex : nullptr;
}

namespace
{
// New calls are refused from here on; the admitted ones end first. Waited for
// before the library's own mutex is taken, since such a call may be waiting
// for it.
void CloseCallGate()
{
    if (!callGate)
        return;
    std::unique_lock<std::mutex> guard(callGate->lock);
    callGate->closed = true;
    callGate->drained.wait(guard, [] { return callGate->admitted == admittedOnThread; });
}

void OpenCallGate()
{
    if (!callGate)
        return;
    std::lock_guard<std::mutex> guard(callGate->lock);
    callGate->closed = false;
}
} // namespace

void P11FinalizeLibrary()
{
    CloseCallGate();
    // Unlinks the created slots; no call runs on them any more.
    DetachSessionSlotContexts();
    // Calls that hold the library's own mutex finish before anything goes.
    CSerialisationGuard serialisation;
    // Sessions and their operations go while their slots still exist.
    if (globalSessionManager)
        globalSessionManager->CloseEverySession();
    OperationStates::Clear();
    DestroySessionSlotMutexes(record.DestroyMutex);
    P11DestroyMutex();
    initialised.store(nullptr, std::memory_order_release);
    FinalizeSessionSlotContexts();
    OpenCallGate();
}

CK_RV pkcs11api::C_Initialize(CK_VOID_PTR pInitArgs)
{
    AdoptProcess();
    COsLockingMutex initialisation;
    if (CLockingRecord* locking = initialised.load(std::memory_order_acquire))
    {
        ++locking->nestingCount;
        return CKR_OK;
    }
    auto* args = static_cast<CK_C_INITIALIZE_ARGS_PTR>(pInitArgs);
    if (!CredManArgumentsReadable(args))
        return CKR_ARGUMENTS_BAD;
    if (!LoadCredMan(args))
        return CKR_FUNCTION_FAILED;
    // Refused before a slot manager left from an earlier initialisation can start
    // its reader-state monitor thread.
    if (args && (args->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS))
        return CKR_NEED_TO_CREATE_THREADS;

    CSerialisationGuard serialisation;
    InitializeSessionSlotContexts();
    CK_RV rv = SetUpLocking(args);
    if (rv != CKR_OK)
    {
        // A failed call leaves nothing behind: the next one starts from scratch.
        FinalizeSessionSlotContexts();
        return rv;
    }
    initialised.store(&record, std::memory_order_release);
    UnloadBeforeLaterStaticDestructors();
    return CKR_OK;
}

CK_RV pkcs11api::C_Finalize(CK_VOID_PTR pReserved)
{
    AdoptProcess();
    COsLockingMutex initialisation;
    CLockingRecord* locking = initialised.load(std::memory_order_acquire);
    if (!locking)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pReserved)
        return CKR_ARGUMENTS_BAD;
    if (locking->nestingCount > 0)
    {
        --locking->nestingCount;
        return CKR_OK;
    }
    P11FinalizeLibrary();
    return CKR_OK;
}

CK_RV pkcs11api::C_ForcedFinalize()
{
    AdoptProcess();
    if (!P11IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    P11FinalizeLibrary();
    return CKR_OK;
}
