// Locking and the call frame: what every PKCS#11 function body runs through.
//
// A body that works on a slot or session opens a CCallFrame; the frame selects
// the call's mutex, locks it and finds the slot manager; the body then runs its
// check and its own work, and the frame unlocks when it goes out of scope:
//
//     CCallFrame frame(0, hSession);
//     if (CK_RV rv = frame.CheckSession(hSession))
//         return rv;
//     ... argument checks and work through frame.SlotManager() ...
#ifndef DUNVALE_CALLFRAME_H
#define DUNVALE_CALLFRAME_H

#include "CreatedSlots.h"
#include "KeptAnswers.h"
#include "pkcs11.h"

#include <functional>

class CSlotManager;

// The state of an initialised library (one per process).
struct CLockingRecord
{
    CK_ULONG nestingCount;
    CK_CREATEMUTEX CreateMutex;
    CK_DESTROYMUTEX DestroyMutex;
    CK_LOCKMUTEX LockMutex;
    CK_UNLOCKMUTEX UnlockMutex;
    CK_VOID_PTR apiMutex;
    // Set when the application gave no locking arguments: the library still
    // serialises its calls, with its own recursive mutex that lives from load to
    // unload, so that readers and slots are never built by two threads at once.
    bool ownSerialisation;
};

// Scope guard over the initialisation mutex, held by C_Initialize and C_Finalize.
class COsLockingMutex
{
  public:
    COsLockingMutex();
    ~COsLockingMutex();
    COsLockingMutex(const COsLockingMutex&) = delete;
    COsLockingMutex& operator=(const COsLockingMutex&) = delete;
};

// The library's own process-wide mutexes, made at load and destroyed at unload.
void CreateLibraryMutexes();
void DestroyLibraryMutexes();

// Null while the library is not initialised.
const CLockingRecord* P11LockingRecord();
bool P11IsInitialized();

// A call admitted into the initialised library, from before it reads the
// locking record or the created slots' table until it has given its mutex back.
// The last C_Finalize refuses new calls and waits for the admitted ones before
// it destroys anything they may hold (the API mutex, the table's lock, a
// created slot). A thread already inside a call is admitted again at once.
class CCallAdmission
{
  public:
    CCallAdmission() { Enter(); }
    ~CCallAdmission() { Leave(); }
    CCallAdmission(const CCallAdmission&) = delete;
    CCallAdmission& operator=(const CCallAdmission&) = delete;

    // False when the library is not initialised or is being finalised.
    bool Enter();
    void Leave();
    bool Admitted() const { return m_admitted; }

  private:
    bool m_admitted = false;
};

CK_RV P11CreateMutex();
CK_RV P11DestroyMutex();
CK_RV P11SelectMutex(CK_VOID_PTR* mutex, CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession,
                     CK_SLOT_ID* callSlotID);
CK_RV P11LockMutex(CK_VOID_PTR mutex);
CK_RV P11UnlockMutex(CK_VOID_PTR mutex);

// The application's (or the library's) mutex callbacks recorded by C_Initialize;
// null when the library is not initialised or runs without application locking.
// Created slots make and destroy their own mutexes with them.
CK_CREATEMUTEX P11RecordedCreateMutex();
CK_DESTROYMUTEX P11RecordedDestroyMutex();

// The three shared checks: true when the call may go on, else *verdict is the
// result to return. A failing check closes the slot's sessions where it says so.
bool P11CheckSlotToken(CK_SLOT_ID slotID, CK_RV* verdict);
bool P11CheckSlotTokenInitialized(CK_SLOT_ID slotID, CK_RV* verdict);
bool P11CheckSession(CK_SESSION_HANDLE hSession, CK_RV* verdict);

class CCallFrame
{
  public:
    // Steps 1 to 3 of the frame. Slot-level calls pass their slot ID and 0,
    // session-level calls 0 and the handle, calls about the whole library 0 and 0.
    CCallFrame(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession);
    // Ends the operations of the call's slot whose keys the call freed, then
    // unlocks when the frame holds its mutex.
    ~CCallFrame();
    CCallFrame(const CCallFrame&) = delete;
    CCallFrame& operator=(const CCallFrame&) = delete;

    // CKR_OK when the frame holds its mutex; otherwise the result of the mutex
    // selection or of the lock, which the body returns at once.
    CK_RV Status() const { return m_status; }
    // The given slot ID, or the slot held in the session handle.
    CK_SLOT_ID SlotID() const { return m_slotID; }
    // The slot manager of the call's slot; null when there is none.
    CSlotManager* SlotManager() const { return m_slotManager; }

    // Step 4: each answers CKR_OK or the verdict to return, which is the
    // frame's own Status() when steps 1 to 3 failed.
    CK_RV CheckSlotPresent() const;
    CK_RV CheckSlotToken() const;
    CK_RV CheckSlotTokenInitialized() const;
    // As CheckSlotToken, first noticing a connection to the card that another process's reset
    // (a formatting, say) made stale: the token is then recognised anew.
    CK_RV CheckSlotTokenConnected() const;
    CK_RV CheckSession(CK_SESSION_HANDLE hSession) const;
    // A body's result: a device error that came from a card command finding the card gone is
    // CKR_DEVICE_REMOVED, whether or not the reader's state says so yet.
    CK_RV Outcome(CK_RV rv) const;
    // True when a card lock of the call dropped the slot's login (the PIN changed or was refused):
    // the slot's sessions are public from then on and its private objects gone. The frame settles
    // it when it ends; a body that hands out handles settles it first.
    bool SettleLostLogin();
    // As SettleLostLogin, first dropping a login the process can tell has ended without the card
    // (the note of a change): a session that is asked its state reads it as it is.
    bool SettleEndedLogin();

    // Runs a blocking wait without the call's mutex and takes the mutex again
    // afterwards. CKR_OK when it was taken again; CKR_CRYPTOKI_NOT_INITIALIZED
    // when the library was finalised meanwhile (the frame then holds nothing).
    CK_RV WaitUnlocked(const std::function<void()>& wait);

    // The innermost frame of the calling thread, or null.
    static CCallFrame* Current();

  private:
    // Taken first and left last: finalisation waits for it.
    CCallAdmission m_admission;
    // Keeps a created slot's context from being destroyed under the call; taken
    // before its mutex is looked up, dropped after it is unlocked.
    CSessionSlotUse m_use;
    CK_RV m_status;
    CK_VOID_PTR m_mutex = nullptr;
    CK_SLOT_ID m_slotID = 0;
    CK_SLOT_ID m_givenSlotID;
    CK_SESSION_HANDLE m_givenSession;
    CSlotManager* m_slotManager = nullptr;
    bool m_locked = false;
    CCallFrame* m_outer;
    // The card's answers to queries hold for the rest of the call.
    CCardCallScope m_cardCall;
};

// Runs a blocking wait without the mutex of the calling thread's current frame
// (C_WaitForSlotEvent); without a frame it only waits. Answers as WaitUnlocked.
CK_RV P11WaitUnlocked(const std::function<void()>& wait);

// Every entry point runs its body between these two. A device error, failed write or failed
// function of a call during which a card command found the card of the call's slot gone is
// answered CKR_DEVICE_REMOVED, whichever road of the card layer it came through.
void P11CallBegins();
CK_RV P11CallOutcome(CK_RV rv);

// Finalisation step of C_Finalize and of the forced finalisation at unload.
void P11FinalizeLibrary();

// The session's token slot's last device error goes into the session, from
// where C_GetSessionInfo reports it.
void copy_device_error_to_session(CK_SESSION_HANDLE hSession);

#endif
