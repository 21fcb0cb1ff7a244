// The table of all sessions of the process, made at load and destroyed at
// unload: 126 sessions over all slots. The login state of PKCS#11 lives in the
// session states: all sessions of a slot share it.
//
// Calls reach the table under the frame's mutex, which for created slots with
// their own mutex is not the global one: the table therefore keeps a small lock
// of its own around every access to its entries.
#ifndef DUNVALE_SESSIONMANAGER_H
#define DUNVALE_SESSIONMANAGER_H

#include "pkcs11.h"

#include <mutex>

class CMechanism;
class CSession;
class CSlotManager;

class CSessionManager
{
  public:
    static constexpr CK_ULONG MaxSessions = 126;

    CSessionManager() = default;
    // Destroys every session; their clones go with them.
    virtual ~CSessionManager();
    CSessionManager(const CSessionManager&) = delete;
    CSessionManager& operator=(const CSessionManager&) = delete;

    // A handle is (slot ID & 0xFFFF) << 8 | index; the frame finds slot and mutex from it.
    static CK_SESSION_HANDLE MakeHandle(CK_SLOT_ID slotID, CK_ULONG index)
    {
        return (slotID & 0xFFFF) << 8 | index;
    }
    static CK_SLOT_ID SlotOfHandle(CK_SESSION_HANDLE hSession) { return (hSession >> 8) & 0xFFFF; }
    // Bit 7 of a handle is not looked at.
    static CK_ULONG IndexOfHandle(CK_SESSION_HANDLE hSession) { return hSession & 0x7F; }

    // Every operation below that takes a handle expects a valid one.
    bool IsValidSession(CK_SESSION_HANDLE hSession) const;
    CK_RV GetNewSessionState(CK_SLOT_ID slotID, CK_FLAGS flags, CK_STATE* state) const;
    // *index is 0 unless a session was opened; it is the next free index after the last one given.
    CK_RV OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_ULONG* index);
    // Ends the session's operations and destroys it.
    void CloseSession(CK_SESSION_HANDLE hSession);
    // Number closed.
    CK_ULONG CloseAllSessions(CK_SLOT_ID slotID);
    // The last C_Finalize: no handle may reach a slot, object or operation
    // that finalisation destroys.
    void CloseEverySession();

    // The slot's session indexes in ascending order, at most capacity of them;
    // a null array only counts.
    CK_ULONG GetSessions(CK_SLOT_ID slotID, CK_ULONG* indexes, CK_ULONG capacity) const;
    CK_ULONG GetSessionCount(CK_SLOT_ID slotID) const;
    CK_ULONG GetRWSessionCount(CK_SLOT_ID slotID) const;

    void GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO* info) const;
    CK_SLOT_ID GetSessionSlotID(CK_SESSION_HANDLE hSession) const;
    CK_FLAGS GetSessionFlags(CK_SESSION_HANDLE hSession) const;
    CK_STATE GetSessionState(CK_SESSION_HANDLE hSession) const;
    void SetSessionState(CK_SESSION_HANDLE hSession, CK_STATE state);
    void SetSessionDeviceError(CK_SESSION_HANDLE hSession, CK_ULONG error);
    bool IsPublicSession(CK_SESSION_HANDLE hSession) const;
    bool IsUserSession(CK_SESSION_HANDLE hSession) const;
    bool IsReadOnlySession(CK_SESSION_HANDLE hSession) const;

    // Moves every session of the slot into the logged-in states, or refuses
    // as the first session in index order decides.
    CK_RV LoginSlot(CK_SLOT_ID slotID, CK_USER_TYPE userType);
    CK_RV Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType);
    // Returns every session of the slot to the public states.
    CK_RV LogoutSlot(CK_SLOT_ID slotID);
    CK_RV Logout(CK_SESSION_HANDLE hSession);

    bool IsFindActive(CK_SESSION_HANDLE hSession) const;
    void FindObjectsInit(CK_SESSION_HANDLE hSession, const CK_OBJECT_HANDLE* handles, CK_ULONG count);
    void FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR handles, CK_ULONG max, CK_ULONG* found);
    void FindObjectsFinal(CK_SESSION_HANDLE hSession);

    // key: the object the clone holds (0 for none); see CSession.
    bool IsMechanismActive(CK_SESSION_HANDLE hSession) const;
    CMechanism* GetMechanism(CK_SESSION_HANDLE hSession) const;
    void SetMechanism(CK_SESSION_HANDLE hSession, CMechanism* mechanism, CK_OBJECT_HANDLE key = 0);
    bool IsDigestMechanismActive(CK_SESSION_HANDLE hSession) const;
    CMechanism* GetDigestMechanism(CK_SESSION_HANDLE hSession) const;
    void SetDigestMechanism(CK_SESSION_HANDLE hSession, CMechanism* mechanism);
    bool IsWrapMechanismActive(CK_SESSION_HANDLE hSession) const;
    CMechanism* GetWrapMechanism(CK_SESSION_HANDLE hSession) const;
    void SetWrapMechanism(CK_SESSION_HANDLE hSession, CMechanism* mechanism, CK_OBJECT_HANDLE key = 0,
                          CK_OBJECT_HANDLE wrappedKey = 0);
    // The held wrap clone when it was made for this mechanism and these two
    // keys; null otherwise.
    CMechanism* GetWrapMechanismFor(CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key,
                                    CK_OBJECT_HANDLE wrappedKey) const;

    // A clone of that kind of operation is running; it is stored through the
    // out argument.
    bool GetActiveEncrypt(CK_SESSION_HANDLE hSession, CMechanism** mechanism) const;
    bool GetActiveDecrypt(CK_SESSION_HANDLE hSession, CMechanism** mechanism) const;
    bool GetActiveSign(CK_SESSION_HANDLE hSession, CMechanism** mechanism) const;
    bool GetActiveVerify(CK_SESSION_HANDLE hSession, CMechanism** mechanism) const;
    bool GetActiveSignRecover(CK_SESSION_HANDLE hSession, CMechanism** mechanism) const;
    bool GetActiveVerifyRecover(CK_SESSION_HANDLE hSession, CMechanism** mechanism) const;
    bool GetActiveDigest(CK_SESSION_HANDLE hSession, CMechanism** mechanism) const;
    bool GetActiveWrap(CK_SESSION_HANDLE hSession, CMechanism** mechanism) const;

    // Ends every operation of the slot's sessions whose key the slot no longer
    // knows (destroyed, unloaded at logout or with its session): a clone never
    // keeps using a freed key.
    void EndOperationsWithLostKeys(CK_SLOT_ID slotID, CSlotManager* manager);

  private:
    CSession* At(CK_SESSION_HANDLE hSession) const { return m_sessions[IndexOfHandle(hSession)]; }
    CK_RV NewSessionState(CK_SLOT_ID slotID, CK_FLAGS flags, CK_STATE* state) const;
    bool GetActive(CK_SESSION_HANDLE hSession, CMechanism* (CSession::*which)() const,
                   bool (*kind)(const CMechanism&), CMechanism** mechanism) const;

    mutable std::recursive_mutex m_lock;
    CSession* m_sessions[MaxSessions + 1] = {};
    // The index the last opened session got; 0 before the first.
    CK_ULONG m_lastIndex = 0;
};

extern CSessionManager* globalSessionManager;

#endif
