// C_Initialize, C_Finalize, the forced finalisation at unload, and the locking
// record they set up.
#include "CallFrame.h"
#include "CreatedSlots.h"
#include "CredManBinding.h"
#include "OSLayer.h"
#include "OperationState.h"
#include "SessionManager.h"
#include "Pkcs11Api.h"

#include <atomic>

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
    if (!initialisationMutex)
        OSCreateMutex(&initialisationMutex);
    if (!serialisationMutex)
        OSCreateMutex(&serialisationMutex);
}

void DestroyLibraryMutexes()
{
    if (initialisationMutex)
        OSDestroyMutex(initialisationMutex);
    initialisationMutex = nullptr;
    if (serialisationMutex)
        OSDestroyMutex(serialisationMutex);
    serialisationMutex = nullptr;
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

void P11FinalizeLibrary()
{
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
}

CK_RV pkcs11api::C_Initialize(CK_VOID_PTR pInitArgs)
{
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
    return CKR_OK;
}

CK_RV pkcs11api::C_Finalize(CK_VOID_PTR pReserved)
{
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
    if (!P11IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    P11FinalizeLibrary();
    return CKR_OK;
}
