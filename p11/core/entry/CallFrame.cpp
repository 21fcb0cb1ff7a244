// Mutex selection, locking, the shared checks and the frame object.
#include "CallFrame.h"

#include "CreatedSlots.h"
#include "SessionManager.h"
#include "Slot.h"
#include "SlotManager.h"

namespace
{
thread_local CCallFrame* currentFrame = nullptr;
// A frame of the running call found its slot's card gone (see P11CallOutcome).
thread_local bool cardGoneInCall = false;
// What the running call answers for want of the login a card lock of it dropped: the card showed
// the PIN changed since, or refused the PIN the login stood on. CKR_OK: no login was lost.
thread_local CK_RV loginLostInCall = CKR_OK;

void CloseAllSessions(CK_SLOT_ID slotID)
{
    if (globalSessionManager)
        globalSessionManager->CloseAllSessions(slotID);
}

// A failing check that concerns the token closes the slot's sessions: they
// belong to a token that is gone or was replaced.
bool Refuse(CK_RV* verdict, CK_RV rv, CK_SLOT_ID slotToClose)
{
    CloseAllSessions(slotToClose);
    *verdict = rv;
    return false;
}

bool Refuse(CK_RV* verdict, CK_RV rv)
{
    *verdict = rv;
    return false;
}

CSlotManager* PresentSlotManager(CK_SLOT_ID slotID)
{
    CSlotManager* manager = SlotManagerForSlotID(slotID);
    return manager && manager->IsSlotPresent(slotID) ? manager : nullptr;
}
} // namespace

CK_RV P11SelectMutex(CK_VOID_PTR* mutex, CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession,
                     CK_SLOT_ID* callSlotID)
{
    const CLockingRecord* locking = P11LockingRecord();
    if (!locking)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!mutex || !callSlotID)
        return CKR_ARGUMENTS_BAD;
    *mutex = locking->apiMutex;
    *callSlotID = slotID;
    if (slotID != 0)
    {
        if (CK_VOID_PTR own = MutexForSlotID(slotID))
            *mutex = own;
    }
    if (hSession != 0)
    {
        *callSlotID = CSessionManager::SlotOfHandle(hSession);
        if (CK_VOID_PTR own = MutexForSlotID(*callSlotID))
            *mutex = own;
    }
    if (*mutex)
        return CKR_OK;
    return locking->CreateMutex ? CKR_MUTEX_BAD : CKR_OK;
}

CK_RV P11LockMutex(CK_VOID_PTR mutex)
{
    const CLockingRecord* locking = P11LockingRecord();
    if (!locking)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!locking->LockMutex || !mutex)
        return CKR_OK;
    const bool own = locking->ownSerialisation;
    const CK_UNLOCKMUTEX unlock = locking->UnlockMutex;
    CK_RV rv = locking->LockMutex(mutex);
    if (rv != CKR_OK || !own)
        return rv;
    // Finalisation holds the library's own mutex while it clears the mark: a
    // caller that waited for the mutex may find the library gone.
    const CLockingRecord* now = P11LockingRecord();
    if (now && now->ownSerialisation)
        return CKR_OK;
    unlock(mutex);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_RV P11UnlockMutex(CK_VOID_PTR mutex)
{
    const CLockingRecord* locking = P11LockingRecord();
    if (!locking)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!locking->UnlockMutex || !mutex)
        return CKR_OK;
    return locking->UnlockMutex(mutex);
}

namespace
{
// Steps shared by the two slot checks. reconnect: first notice a connection to
// the card that has become stale.
CSlotManager* CheckSlotAndToken(CK_SLOT_ID slotID, bool reconnect, CK_RV* verdict)
{
    CSlotManager* manager = PresentSlotManager(slotID);
    bool recognisedAnew = false;
    if (!manager)
        Refuse(verdict, CKR_SLOT_ID_INVALID);
    else if (!manager->IsTokenPresent(slotID))
        Refuse(verdict, CKR_TOKEN_NOT_PRESENT, slotID);
    else if (!(reconnect ? manager->IsTokenConnectedAndRecognized(slotID, recognisedAnew)
                         : manager->IsTokenRecognized(slotID, recognisedAnew)))
        // The card can leave before the reader's state says so: then it was not a card we cannot read.
        Refuse(verdict, manager->IsTokenTakenOut(slotID) ? CKR_DEVICE_REMOVED : CKR_TOKEN_NOT_RECOGNIZED,
               slotID);
    else
    {
        // Sessions opened before belong to another token.
        if (recognisedAnew)
            CloseAllSessions(slotID);
        *verdict = CKR_OK;
        return manager;
    }
    return nullptr;
}
} // namespace

bool P11CheckSlotToken(CK_SLOT_ID slotID, CK_RV* verdict)
{
    return CheckSlotAndToken(slotID, false, verdict) != nullptr;
}

bool P11CheckSlotTokenInitialized(CK_SLOT_ID slotID, CK_RV* verdict)
{
    CSlotManager* manager = CheckSlotAndToken(slotID, true, verdict);
    if (!manager)
        return false;
    if (!manager->IsTokenInitialized(slotID))
        return Refuse(verdict, CKR_TOKEN_NOT_RECOGNIZED, slotID);
    return true;
}

bool P11CheckSession(CK_SESSION_HANDLE hSession, CK_RV* verdict)
{
    const CK_SLOT_ID slotID = CSessionManager::SlotOfHandle(hSession);
    CSlotManager* manager = SlotManagerForSlotID(slotID);
    if (!manager || !globalSessionManager || !globalSessionManager->IsValidSession(hSession))
        return Refuse(verdict, CKR_SESSION_HANDLE_INVALID);
    if (!manager->IsSlotPresent(slotID))
        return Refuse(verdict, CKR_SLOT_ID_INVALID);
    // The session's card left: no session function names an absent token, the removal it is.
    if (!manager->IsTokenPresent(slotID))
        return Refuse(verdict, CKR_DEVICE_REMOVED, slotID);
    bool recognisedAnew = false;
    if (!manager->IsTokenRecognized(slotID, recognisedAnew))
        return Refuse(verdict, CKR_DEVICE_REMOVED, slotID);
    if (recognisedAnew)
        return Refuse(verdict, CKR_SESSION_HANDLE_INVALID, slotID);
    // A card command found the card gone before the reader's state says so: the sessions
    // belonged to that card, whatever comes into the reader next.
    if (manager->IsTokenTakenOut(slotID))
        return Refuse(verdict, CKR_DEVICE_REMOVED, slotID);
    if (!manager->IsTokenInitialized(slotID) || !manager->IsTokenOperational(slotID))
        return Refuse(verdict, CKR_TOKEN_NOT_RECOGNIZED, slotID);
    if (manager->HasTokenLoginTimedOut(slotID) && !globalSessionManager->IsPublicSession(hSession))
    {
        // As a logout: the private objects leave memory with the login.
        globalSessionManager->LogoutSlot(slotID);
        manager->GetSlot(slotID)->UnloadOnLogout();
    }
    *verdict = CKR_OK;
    return true;
}

CCallFrame::CCallFrame(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession)
    : m_use(!m_admission.Admitted() ? 0
            : hSession != 0         ? CSessionManager::SlotOfHandle(hSession)
                                    : slotID),
      m_givenSlotID(slotID), m_givenSession(hSession), m_outer(currentFrame)
{
    currentFrame = this;
    if (!m_admission.Admitted())
    {
        m_status = CKR_CRYPTOKI_NOT_INITIALIZED;
        return;
    }
    m_status = P11SelectMutex(&m_mutex, slotID, hSession, &m_slotID);
    if (m_status != CKR_OK)
        return;
    m_status = P11LockMutex(m_mutex);
    if (m_status != CKR_OK)
        return;
    m_locked = true;
    m_slotManager = SlotManagerForSlotID(m_slotID);
    // Slot IDs exist only once the readers are built: a call that names a slot
    // before any slot list builds them, so a fixed slot ID works from the start.
    if (slotID != 0 && m_slotManager && !m_slotManager->IsSlotPresent(m_slotID))
        m_slotManager->Initialize();
}

bool CCallFrame::SettleLostLogin()
{
    if (m_locked && globalSessionManager && m_slotManager && m_slotManager->IsSlotPresent(m_slotID))
    {
        const CK_RV lost = m_slotManager->TakeLostLogin(m_slotID);
        if (lost != CKR_OK)
        {
            globalSessionManager->LogoutSlot(m_slotID);
            loginLostInCall = lost;
        }
    }
    return loginLostInCall != CKR_OK;
}

bool CCallFrame::SettleEndedLogin()
{
    if (m_locked && m_slotManager && m_slotManager->IsSlotPresent(m_slotID))
        m_slotManager->NoticeEndedLogin(m_slotID);
    return SettleLostLogin();
}

CCallFrame::~CCallFrame()
{
    // Before the operations whose keys went are ended: the private objects leave with the login.
    SettleLostLogin();
    // Logout, C_DestroyObject and closing a session free objects that running
    // operations of other sessions may hold as keys.
    if (m_locked && globalSessionManager)
        globalSessionManager->EndOperationsWithLostKeys(m_slotID, m_slotManager);
    // Asked while the call's mutex is still held: the slot cannot go meanwhile.
    if (m_locked && m_slotManager && m_slotManager->IsSlotPresent(m_slotID) &&
        m_slotManager->IsTokenTakenOut(m_slotID))
        cardGoneInCall = true;
    if (m_locked)
        P11UnlockMutex(m_mutex);
    currentFrame = m_outer;
}

CK_RV CCallFrame::CheckSlotPresent() const
{
    if (m_status != CKR_OK)
        return m_status;
    return m_slotManager && m_slotManager->IsSlotPresent(m_slotID) ? CKR_OK : CKR_SLOT_ID_INVALID;
}

CK_RV CCallFrame::CheckSlotToken() const
{
    if (m_status != CKR_OK)
        return m_status;
    CK_RV verdict = CKR_OK;
    P11CheckSlotToken(m_slotID, &verdict);
    return verdict;
}

CK_RV CCallFrame::CheckSlotTokenConnected() const
{
    if (m_status != CKR_OK)
        return m_status;
    CK_RV verdict = CKR_OK;
    CheckSlotAndToken(m_slotID, true, &verdict);
    return verdict;
}

CK_RV CCallFrame::CheckSlotTokenInitialized() const
{
    if (m_status != CKR_OK)
        return m_status;
    CK_RV verdict = CKR_OK;
    P11CheckSlotTokenInitialized(m_slotID, &verdict);
    return verdict;
}

CK_RV CCallFrame::CheckSession(CK_SESSION_HANDLE hSession) const
{
    if (m_status != CKR_OK)
        return m_status;
    CK_RV verdict = CKR_OK;
    P11CheckSession(hSession, &verdict);
    return verdict;
}

CK_RV CCallFrame::Outcome(CK_RV rv) const
{
    if (rv == CKR_DEVICE_ERROR && m_slotManager && m_slotManager->IsSlotPresent(m_slotID) &&
        m_slotManager->IsTokenTakenOut(m_slotID))
        return CKR_DEVICE_REMOVED;
    return rv;
}

void P11CallBegins()
{
    cardGoneInCall = false;
    loginLostInCall = CKR_OK;
}

CK_RV P11CallOutcome(CK_RV rv)
{
    const CK_RV loginLost = loginLostInCall;
    loginLostInCall = CKR_OK;
    if (!cardGoneInCall)
    {
        // What failed for want of the login is answered as such.
        const bool lockFailure = rv == CKR_DEVICE_ERROR || rv == CKR_DEVICE_MEMORY ||
                                 rv == CKR_FUNCTION_FAILED || rv == CKR_GENERAL_ERROR;
        return loginLost != CKR_OK && lockFailure ? loginLost : rv;
    }
    cardGoneInCall = false;
    switch (rv)
    {
    // What the card layer answers for a command that got no answer, or for a write whose
    // result it could not read back: with the card gone the caller learns that instead.
    case CKR_DEVICE_ERROR:
    case CKR_DEVICE_MEMORY:
    case CKR_FUNCTION_FAILED:
    case CKR_GENERAL_ERROR:
    // A key or object whose file could not be read, or a card that could not be read whole: the
    // handle and the token were sound, the card left.
    case CKR_KEY_HANDLE_INVALID:
    case CKR_OBJECT_HANDLE_INVALID:
    case CKR_TOKEN_NOT_RECOGNIZED:
        return CKR_DEVICE_REMOVED;
    default:
        return rv;
    }
}

CK_RV CCallFrame::WaitUnlocked(const std::function<void()>& wait)
{
    if (m_locked)
        P11UnlockMutex(m_mutex);
    m_locked = false;
    // A waiting call does not hold finalisation up; finalisation ends the wait.
    m_admission.Leave();
    wait();
    if (!m_admission.Enter())
    {
        m_status = CKR_CRYPTOKI_NOT_INITIALIZED;
        return m_status;
    }
    // The library may have been finalised and initialised again meanwhile, with
    // another API mutex: select afresh.
    m_status = P11SelectMutex(&m_mutex, m_givenSlotID, m_givenSession, &m_slotID);
    if (m_status == CKR_OK)
        m_status = P11LockMutex(m_mutex);
    m_locked = m_status == CKR_OK;
    return m_status;
}

CCallFrame* CCallFrame::Current()
{
    return currentFrame;
}

CK_RV P11WaitUnlocked(const std::function<void()>& wait)
{
    if (CCallFrame* frame = CCallFrame::Current())
        return frame->WaitUnlocked(wait);
    wait();
    return P11IsInitialized() ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

void copy_device_error_to_session(CK_SESSION_HANDLE hSession)
{
    const CK_SLOT_ID slotID = CSessionManager::SlotOfHandle(hSession);
    CSlotManager* manager = SlotManagerForSlotID(slotID);
    CTokenSlot* slot = manager ? manager->GetSlot(slotID) : nullptr;
    if (slot && globalSessionManager && globalSessionManager->IsValidSession(hSession))
        globalSessionManager->SetSessionDeviceError(hSession, slot->GetDeviceError());
}
