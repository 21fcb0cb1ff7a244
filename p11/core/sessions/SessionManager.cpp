/*
 * Keeps the sessions of the slots in one table, indexed from 1 to MaxSessions, and applies the
 * PKCS#11 login rules to them. A handle carries its slot in the bits above the low eight, and the
 * session calls go from the handle to its table entry. Sessions of one slot share a login: a new
 * one takes its state from the first one found, and LoginSlot and LogoutSlot move them together.
 * m_lock guards the table and the sessions in it; closing takes sessions out under the lock and
 * destroys them, with their clones, after releasing it.
 */
#include "SessionManager.h"

#include "CreatedSlots.h"
#include "Mechanism.h"
#include "Session.h"
#include "SlotManager.h"

#include <memory>
#include <vector>

namespace
{
using Lock = std::lock_guard<std::recursive_mutex>;

bool IsPublicState(CK_STATE state)
{
    return state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION;
}

bool IsUserState(CK_STATE state)
{
    return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
}

// Clones belong to their slot's mechanism family and go back through it; a
// slot that is gone leaves the clone to be destroyed here.
void DestroyClone(CK_SLOT_ID slotID, CMechanism* clone)
{
    // A session not running this kind of operation passes null.
    if (!clone)
        return;
    CSlotManager* manager = SlotManagerForSlotID(slotID);
    if (manager && manager->IsSlotPresent(slotID))
    {
        manager->DestroyMechanismClone(slotID, clone);
        return;
    }
    clone->Clear();
    delete clone;
}

// Runs without m_lock, so the session must already be out of the table. The clones go first,
// because the session's destructor does not free them, and the slot is read while the session
// still exists.
void DestroySession(CSession* session)
{
    const CK_SLOT_ID slotID = session->GetSessionSlotID();
    DestroyClone(slotID, session->GetMechanism());
    DestroyClone(slotID, session->GetDigestMechanism());
    DestroyClone(slotID, session->GetWrapMechanism());
    session->FindObjectsFinal();
    delete session;
}
} // namespace

CSessionManager::~CSessionManager()
{
    // Sessions the application left open are closed here, so their clones are freed too.
    CloseEverySession();
}

// A handle is valid when its index holds a session and that session belongs to the slot in the
// handle. For example 0x205 >> 8 is 2, so the handle is refused if the session at its index
// belongs to slot 3.
bool CSessionManager::IsValidSession(CK_SESSION_HANDLE hSession) const
{
    const CK_ULONG index = IndexOfHandle(hSession);
    // Tested before the table is read: index 0 is never given out, and one above MaxSessions has
    // no entry.
    if (index < 1 || index > MaxSessions)
        return false;
    Lock lock(m_lock);
    const CSession* session = m_sessions[index];
    return session && (hSession >> 8) == session->GetSessionSlotID();
}

// Works out the state a session opened now would start in, from the slot's login and the
// read-write flag. It takes no lock itself, so the caller must hold m_lock.
CK_RV CSessionManager::NewSessionState(CK_SLOT_ID slotID, CK_FLAGS flags, CK_STATE* state) const
{
    const bool rw = (flags & CKF_RW_SESSION) != 0;
    const CSession* first = nullptr;
    for (CK_ULONG i = 1; i <= MaxSessions && !first; ++i)
        if (m_sessions[i] && m_sessions[i]->GetSessionSlotID() == slotID)
            first = m_sessions[i];
    // Any one session can speak for the slot because they share its login. With none open the slot
    // counts as public, so a login does not outlast the slot's last session.
    const CK_STATE current = first ? first->GetSessionState() : CKS_RO_PUBLIC_SESSION;
    if (IsPublicState(current))
        *state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    else if (IsUserState(current))
        *state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    else if (current == CKS_RW_SO_FUNCTIONS)
    {
        // The security officer's state exists only as read-write, so a read-only session cannot
        // join it.
        if (!rw)
            return CKR_SESSION_READ_WRITE_SO_EXISTS;
        *state = CKS_RW_SO_FUNCTIONS;
    }
    else
        return CKR_FUNCTION_FAILED;
    return CKR_OK;
}

// Gives the answer for this moment only: a login or a close may change it once the lock is
// released, so OpenSession works it out again.
CK_RV CSessionManager::GetNewSessionState(CK_SLOT_ID slotID, CK_FLAGS flags, CK_STATE* state) const
{
    Lock lock(m_lock);
    return NewSessionState(slotID, flags, state);
}

// The state is worked out and the entry filled under one lock, so no login can come between them
// and leave the new session in an outdated state. On failure the index stays 0, which no session
// has.
CK_RV CSessionManager::OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_ULONG* index)
{
    *index = 0;
    Lock lock(m_lock);
    CK_STATE state = CKS_RO_PUBLIC_SESSION;
    const CK_RV rv = NewSessionState(slotID, flags, &state);
    if (rv != CKR_OK)
        return rv;
    // The next free index after the last one given: a handle closed (by its owner or with a pulled
    // card) comes back only once every other index has been given, so a thread still holding it
    // meets CKR_SESSION_HANDLE_INVALID rather than another session.
    for (CK_ULONG step = 1; step <= MaxSessions; ++step)
    {
        // Keeps the result within 1 to MaxSessions: after index 3 the first try is 4, after
        // MaxSessions it is 1. The last step comes back to m_lastIndex itself, so every entry is
        // tried once.
        const CK_ULONG i = (m_lastIndex + step - 1) % MaxSessions + 1;
        if (m_sessions[i])
            continue;
        m_sessions[i] = new CSession(slotID, state, flags);
        m_lastIndex = i;
        *index = i;
        return CKR_OK;
    }
    // The table is shared by all slots, so this can happen to a slot that has no session of its
    // own.
    return CKR_SESSION_COUNT;
}

void CSessionManager::CloseSession(CK_SESSION_HANDLE hSession)
{
    CSession* session = nullptr;
    {
        Lock lock(m_lock);
        // Emptying the entry under the lock gives the session to one caller only: a second thread
        // closing the same handle gets null and does nothing.
        std::swap(session, m_sessions[IndexOfHandle(hSession)]);
    }
    if (session)
        DestroySession(session);
}

// Returns the number of sessions closed, 0 if the slot had none. m_lastIndex is left alone, so the
// freed indexes are not handed out again at once.
CK_ULONG CSessionManager::CloseAllSessions(CK_SLOT_ID slotID)
{
    std::vector<CSession*> closed;
    {
        Lock lock(m_lock);
        for (CK_ULONG i = 1; i <= MaxSessions; ++i)
        {
            if (m_sessions[i] && m_sessions[i]->GetSessionSlotID() == slotID)
            {
                // Only collected here; the clones are destroyed after the lock is released, so
                // other threads need not wait for the slot manager's work.
                closed.push_back(m_sessions[i]);
                m_sessions[i] = nullptr;
            }
        }
    }
    for (CSession* session : closed)
        DestroySession(session);
    return closed.size();
}

void CSessionManager::CloseEverySession()
{
    std::vector<CSession*> closed;
    {
        Lock lock(m_lock);
        for (CK_ULONG i = 1; i <= MaxSessions; ++i)
        {
            if (m_sessions[i])
                closed.push_back(m_sessions[i]);
            m_sessions[i] = nullptr;
        }
        // The library ends: no handle given before may be used after, so numbering starts anew.
        m_lastIndex = 0;
    }
    for (CSession* session : closed)
        DestroySession(session);
}

// With a null indexes array it counts all the slot's sessions and ignores capacity, as
// GetSessionCount does; otherwise it writes their indexes, not handles, in ascending order.
CK_ULONG CSessionManager::GetSessions(CK_SLOT_ID slotID, CK_ULONG* indexes, CK_ULONG capacity) const
{
    Lock lock(m_lock);
    CK_ULONG n = 0;
    for (CK_ULONG i = 1; i <= MaxSessions; ++i)
    {
        if (!m_sessions[i] || m_sessions[i]->GetSessionSlotID() != slotID)
            continue;
        if (indexes)
        {
            // A full array ends the walk, so the result is the number written: with five sessions
            // and a capacity of 3 it is 3, not 5.
            if (n >= capacity)
                break;
            indexes[n] = i;
        }
        ++n;
    }
    return n;
}

CK_ULONG CSessionManager::GetSessionCount(CK_SLOT_ID slotID) const
{
    return GetSessions(slotID, nullptr, 0);
}

// Counts by the flags given at opening, not by the state, so a login or logout does not change the
// result.
CK_ULONG CSessionManager::GetRWSessionCount(CK_SLOT_ID slotID) const
{
    Lock lock(m_lock);
    CK_ULONG n = 0;
    for (CK_ULONG i = 1; i <= MaxSessions; ++i)
        if (m_sessions[i] && m_sessions[i]->GetSessionSlotID() == slotID &&
            (m_sessions[i]->GetSessionFlags() & CKF_RW_SESSION))
            ++n;
    return n;
}

// Filled under the lock, so the slot, state, flags and device error all belong to the same moment.
void CSessionManager::GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO* info) const
{
    Lock lock(m_lock);
    At(hSession)->GetSessionInfo(info);
}

CK_SLOT_ID CSessionManager::GetSessionSlotID(CK_SESSION_HANDLE hSession) const
{
    Lock lock(m_lock);
    return At(hSession)->GetSessionSlotID();
}

CK_FLAGS CSessionManager::GetSessionFlags(CK_SESSION_HANDLE hSession) const
{
    Lock lock(m_lock);
    return At(hSession)->GetSessionFlags();
}

CK_STATE CSessionManager::GetSessionState(CK_SESSION_HANDLE hSession) const
{
    Lock lock(m_lock);
    return At(hSession)->GetSessionState();
}

void CSessionManager::SetSessionState(CK_SESSION_HANDLE hSession, CK_STATE state)
{
    Lock lock(m_lock);
    At(hSession)->SetSessionState(state);
}

void CSessionManager::SetSessionDeviceError(CK_SESSION_HANDLE hSession, CK_ULONG error)
{
    Lock lock(m_lock);
    At(hSession)->SetDeviceError(error);
}

bool CSessionManager::IsPublicSession(CK_SESSION_HANDLE hSession) const
{
    return IsPublicState(GetSessionState(hSession));
}

bool CSessionManager::IsUserSession(CK_SESSION_HANDLE hSession) const
{
    return IsUserState(GetSessionState(hSession));
}

// The security officer's state is not listed because it is always read-write.
bool CSessionManager::IsReadOnlySession(CK_SESSION_HANDLE hSession) const
{
    const CK_STATE state = GetSessionState(hSession);
    return state == CKS_RO_PUBLIC_SESSION || state == CKS_RO_USER_FUNCTIONS;
}

// Logs the user in on all sessions of the slot or on none: the first pass only checks, the second
// changes the states. With a read-write public session at index 1 and a read-only one at index 2,
// a security officer login is refused at index 2 and session 1 stays public. A slot without
// sessions succeeds with nothing changed.
CK_RV CSessionManager::LoginSlot(CK_SLOT_ID slotID, CK_USER_TYPE userType)
{
    // Other user types, such as a context-specific login, do not change a session's state.
    if (userType != CKU_SO && userType != CKU_USER)
        return CKR_OK;
    Lock lock(m_lock);
    // The first session in index order that refuses decides.
    for (CK_ULONG i = 1; i <= MaxSessions; ++i)
    {
        const CSession* session = m_sessions[i];
        if (!session || session->GetSessionSlotID() != slotID)
            continue;
        const CK_STATE state = session->GetSessionState();
        // CKS_RW_SO_FUNCTIONS is the highest state PKCS#11 defines, so a greater value is not a
        // session state.
        if (state > CKS_RW_SO_FUNCTIONS)
            return CKR_FUNCTION_FAILED;
        if (userType == CKU_SO)
        {
            // A read-only session has no security officer state to move to, so one of them blocks
            // the login for the whole slot.
            if (state == CKS_RO_PUBLIC_SESSION)
                return CKR_SESSION_READ_ONLY_EXISTS;
            if (IsUserState(state))
                return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
            if (state == CKS_RW_SO_FUNCTIONS)
                return CKR_USER_ALREADY_LOGGED_IN;
        }
        else
        {
            if (IsUserState(state))
                return CKR_USER_ALREADY_LOGGED_IN;
            if (state == CKS_RW_SO_FUNCTIONS)
                return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        }
    }
    // The lock has been held since the checks, so each session seen here is still public and no
    // new one has slipped in.
    for (CK_ULONG i = 1; i <= MaxSessions; ++i)
    {
        CSession* session = m_sessions[i];
        if (!session || session->GetSessionSlotID() != slotID)
            continue;
        if (userType == CKU_SO)
            session->SetSessionState(CKS_RW_SO_FUNCTIONS);
        else
            session->SetSessionState(session->GetSessionState() == CKS_RO_PUBLIC_SESSION
                                         ? CKS_RO_USER_FUNCTIONS
                                         : CKS_RW_USER_FUNCTIONS);
    }
    return CKR_OK;
}

CK_RV CSessionManager::Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType)
{
    return LoginSlot(GetSessionSlotID(hSession), userType);
}

// Sessions of a slot share the login, so a slot that is not logged in is refused at its first
// session, before anything is changed. A slot without sessions succeeds.
CK_RV CSessionManager::LogoutSlot(CK_SLOT_ID slotID)
{
    Lock lock(m_lock);
    for (CK_ULONG i = 1; i <= MaxSessions; ++i)
    {
        CSession* session = m_sessions[i];
        if (!session || session->GetSessionSlotID() != slotID)
            continue;
        switch (session->GetSessionState())
        {
        case CKS_RO_PUBLIC_SESSION:
        case CKS_RW_PUBLIC_SESSION:
            return CKR_USER_NOT_LOGGED_IN;
        case CKS_RO_USER_FUNCTIONS:
            session->SetSessionState(CKS_RO_PUBLIC_SESSION);
            break;
        // Read-write user and security officer sessions both fall back to read-write public.
        default:
            session->SetSessionState(CKS_RW_PUBLIC_SESSION);
            break;
        }
    }
    return CKR_OK;
}

CK_RV CSessionManager::Logout(CK_SESSION_HANDLE hSession)
{
    return LogoutSlot(GetSessionSlotID(hSession));
}

bool CSessionManager::IsFindActive(CK_SESSION_HANDLE hSession) const
{
    Lock lock(m_lock);
    return At(hSession)->IsFindActive();
}

// The session copies the handles, so the caller may free its array after the call.
void CSessionManager::FindObjectsInit(CK_SESSION_HANDLE hSession, const CK_OBJECT_HANDLE* handles,
                                      CK_ULONG count)
{
    Lock lock(m_lock);
    At(hSession)->FindObjectsInit(handles, count);
}

void CSessionManager::FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR handles, CK_ULONG max,
                                  CK_ULONG* found)
{
    Lock lock(m_lock);
    At(hSession)->FindObjects(handles, max, found);
}

void CSessionManager::FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    Lock lock(m_lock);
    At(hSession)->FindObjectsFinal();
}

bool CSessionManager::IsMechanismActive(CK_SESSION_HANDLE hSession) const
{
    Lock lock(m_lock);
    return At(hSession)->IsMechanismActive();
}

// The session still owns the clone, and the lock covers only the lookup: the pointer is good until
// the operation is ended or the session closed.
CMechanism* CSessionManager::GetMechanism(CK_SESSION_HANDLE hSession) const
{
    Lock lock(m_lock);
    return At(hSession)->GetMechanism();
}

// Replaces the pointer without destroying the clone held before, so whoever ends an operation must
// fetch that clone first and destroy it.
void CSessionManager::SetMechanism(CK_SESSION_HANDLE hSession, CMechanism* mechanism, CK_OBJECT_HANDLE key)
{
    Lock lock(m_lock);
    At(hSession)->SetMechanism(mechanism, key);
}

bool CSessionManager::IsDigestMechanismActive(CK_SESSION_HANDLE hSession) const
{
    Lock lock(m_lock);
    return At(hSession)->IsDigestMechanismActive();
}

CMechanism* CSessionManager::GetDigestMechanism(CK_SESSION_HANDLE hSession) const
{
    Lock lock(m_lock);
    return At(hSession)->GetDigestMechanism();
}

void CSessionManager::SetDigestMechanism(CK_SESSION_HANDLE hSession, CMechanism* mechanism)
{
    Lock lock(m_lock);
    At(hSession)->SetDigestMechanism(mechanism);
}

bool CSessionManager::IsWrapMechanismActive(CK_SESSION_HANDLE hSession) const
{
    Lock lock(m_lock);
    return At(hSession)->IsWrapMechanismActive();
}

CMechanism* CSessionManager::GetWrapMechanism(CK_SESSION_HANDLE hSession) const
{
    Lock lock(m_lock);
    return At(hSession)->GetWrapMechanism();
}

void CSessionManager::SetWrapMechanism(CK_SESSION_HANDLE hSession, CMechanism* mechanism,
                                       CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE wrappedKey)
{
    Lock lock(m_lock);
    At(hSession)->SetWrapMechanism(mechanism, key, wrappedKey);
}

// Returns the held wrap clone only if the mechanism type and both keys match. A clone held for
// keys 11 and 12 is not given to a call about 11 and 13; that call gets null and the clone stays
// in the session.
CMechanism* CSessionManager::GetWrapMechanismFor(CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE type,
                                                 CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE wrappedKey) const
{
    Lock lock(m_lock);
    const CSession* session = At(hSession);
    CMechanism* held = session->GetWrapMechanism();
    if (!held || held->GetType() != type || session->GetWrapMechanismKey() != key ||
        session->GetWrappedKey() != wrappedKey)
        return nullptr;
    return held;
}

// Common part of the GetActive calls below: which picks the place in the session to read, kind
// asks the clone found there whether it runs the wanted operation. On false the caller's pointer
// is left unwritten, so it must not be used.
bool CSessionManager::GetActive(CK_SESSION_HANDLE hSession, CMechanism* (CSession::*which)() const,
                                bool (*kind)(const CMechanism&), CMechanism** mechanism) const
{
    Lock lock(m_lock);
    CMechanism* active = (At(hSession)->*which)();
    if (!active || !kind(*active))
        return false;
    *mechanism = active;
    return true;
}

// Encrypt, decrypt, sign, verify and the recover forms share one place in the session, so a clone
// being there is not enough: while a signature runs, its clone is found here but fails the encrypt
// test.
bool CSessionManager::GetActiveEncrypt(CK_SESSION_HANDLE hSession, CMechanism** mechanism) const
{
    return GetActive(
        hSession, &CSession::GetMechanism, [](const CMechanism& m) { return m.IsEncryptOperation(); },
        mechanism);
}

bool CSessionManager::GetActiveDecrypt(CK_SESSION_HANDLE hSession, CMechanism** mechanism) const
{
    return GetActive(
        hSession, &CSession::GetMechanism, [](const CMechanism& m) { return m.IsDecryptOperation(); },
        mechanism);
}

bool CSessionManager::GetActiveSign(CK_SESSION_HANDLE hSession, CMechanism** mechanism) const
{
    return GetActive(
        hSession, &CSession::GetMechanism, [](const CMechanism& m) { return m.IsSignOperation(); },
        mechanism);
}

bool CSessionManager::GetActiveVerify(CK_SESSION_HANDLE hSession, CMechanism** mechanism) const
{
    return GetActive(
        hSession, &CSession::GetMechanism, [](const CMechanism& m) { return m.IsVerifyOperation(); },
        mechanism);
}

bool CSessionManager::GetActiveSignRecover(CK_SESSION_HANDLE hSession, CMechanism** mechanism) const
{
    return GetActive(
        hSession, &CSession::GetMechanism, [](const CMechanism& m) { return m.IsSignRecoverOperation(); },
        mechanism);
}

bool CSessionManager::GetActiveVerifyRecover(CK_SESSION_HANDLE hSession, CMechanism** mechanism) const
{
    return GetActive(
        hSession, &CSession::GetMechanism, [](const CMechanism& m) { return m.IsVerifyRecoverOperation(); },
        mechanism);
}

// The digest has its own place, so it can run beside a main operation in the same session.
bool CSessionManager::GetActiveDigest(CK_SESSION_HANDLE hSession, CMechanism** mechanism) const
{
    return GetActive(
        hSession, &CSession::GetDigestMechanism, [](const CMechanism& m) { return m.IsDigestOperation(); },
        mechanism);
}

bool CSessionManager::GetActiveWrap(CK_SESSION_HANDLE hSession, CMechanism** mechanism) const
{
    return GetActive(
        hSession, &CSession::GetWrapMechanism, [](const CMechanism& m) { return m.IsWrapOperation(); },
        mechanism);
}

// Ends the operations on a slot whose key object no longer exists, to be called after objects may
// have gone. Digests are not looked at, as no key handle is kept for them.
void CSessionManager::EndOperationsWithLostKeys(CK_SLOT_ID slotID, CSlotManager* manager)
{
    // Without the slot its objects cannot be looked up, so the sessions are left as they are.
    if (!manager || !manager->IsSlotPresent(slotID))
        return;
    std::vector<CMechanism*> ended;
    {
        Lock lock(m_lock);
        for (CK_ULONG i = 1; i <= MaxSessions; ++i)
        {
            CSession* session = m_sessions[i];
            if (!session || session->GetSessionSlotID() != slotID)
                continue;
            const CK_OBJECT_HANDLE key = session->GetMechanismKey();
            // Handle 0 means the operation was started without a key object, so there is nothing
            // to lose. A nonzero one is stored only beside a clone, so the pointer collected below
            // is not null.
            if (key && !manager->GetObject(slotID, key))
            {
                ended.push_back(session->GetMechanism());
                // Also resets the key handle to 0, so a later call does not end the same operation
                // twice.
                session->SetMechanism(nullptr);
            }
            const CK_OBJECT_HANDLE wrapKey = session->GetWrapMechanismKey();
            const CK_OBJECT_HANDLE wrapped = session->GetWrappedKey();
            // Losing either key is enough. Both are tested in one condition so that the clone is
            // collected once even when both are gone; a second entry would destroy it twice.
            if ((wrapKey && !manager->GetObject(slotID, wrapKey)) ||
                (wrapped && !manager->GetObject(slotID, wrapped)))
            {
                ended.push_back(session->GetWrapMechanism());
                session->SetWrapMechanism(nullptr);
            }
        }
    }
    // By now no session refers to these clones, so they can be destroyed without the lock.
    for (CMechanism* clone : ended)
        manager->DestroyMechanismClone(slotID, clone);
}
