// One session: its slot, PKCS#11 state and flags, the last device error, a
// running object search and the mechanism clones of its running operations.
#pragma once

#include "pkcs11.h"

#include <vector>

class CMechanism;

class CSession
{
  public:
    CSession(CK_SLOT_ID slotID, CK_STATE state, CK_FLAGS flags);
    // Forgets the clones: whoever closes the session destroys them first.
    virtual ~CSession();
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    virtual void GetSessionInfo(CK_SESSION_INFO* info) const;
    virtual CK_SLOT_ID GetSessionSlotID() const { return m_slotID; }
    virtual CK_FLAGS GetSessionFlags() const { return m_flags; }
    virtual CK_STATE GetSessionState() const { return m_state; }
    virtual void SetSessionState(CK_STATE state) { m_state = state; }
    virtual CK_ULONG GetDeviceError() const { return m_deviceError; }
    virtual void SetDeviceError(CK_ULONG error) { m_deviceError = error; }

    // The handles come out in the order given; a search with no result is
    // still active.
    virtual void FindObjectsInit(const CK_OBJECT_HANDLE* handles, CK_ULONG count);
    virtual void FindObjects(CK_OBJECT_HANDLE_PTR handles, CK_ULONG max, CK_ULONG* found);
    virtual void FindObjectsFinal();
    virtual bool IsFindActive() const { return m_findActive; }

    // The main operation (encrypt, decrypt, sign, verify and their recover
    // forms), the digest beside it, and the first half of a two-step wrap.
    // key: the handle of the object the operation's clone holds, 0 for none;
    // when that object goes, the operation is ended.
    virtual bool IsMechanismActive() const { return m_mechanism != nullptr; }
    virtual CMechanism* GetMechanism() const { return m_mechanism; }
    virtual void SetMechanism(CMechanism* mechanism, CK_OBJECT_HANDLE key = 0);
    virtual bool IsDigestMechanismActive() const { return m_digestMechanism != nullptr; }
    virtual CMechanism* GetDigestMechanism() const { return m_digestMechanism; }
    virtual void SetDigestMechanism(CMechanism* mechanism);
    virtual bool IsWrapMechanismActive() const { return m_wrapMechanism != nullptr; }
    virtual CMechanism* GetWrapMechanism() const { return m_wrapMechanism; }
    // A held wrap clone remembers the wrapping key and the key it wraps: it
    // serves only a call about the same two keys, and ends when either goes.
    virtual void SetWrapMechanism(CMechanism* mechanism, CK_OBJECT_HANDLE key = 0,
                                  CK_OBJECT_HANDLE wrappedKey = 0);

    CK_OBJECT_HANDLE GetMechanismKey() const { return m_mechanismKey; }
    CK_OBJECT_HANDLE GetWrapMechanismKey() const { return m_wrapMechanismKey; }
    CK_OBJECT_HANDLE GetWrappedKey() const { return m_wrappedKey; }

  private:
    CK_SLOT_ID m_slotID;
    CK_STATE m_state;
    CK_FLAGS m_flags;
    CK_ULONG m_deviceError = 0;
    // Kept in reverse: the next handle is at the back.
    std::vector<CK_OBJECT_HANDLE> m_find;
    bool m_findActive = false;
    CMechanism* m_mechanism = nullptr;
    CMechanism* m_digestMechanism = nullptr;
    CMechanism* m_wrapMechanism = nullptr;
    CK_OBJECT_HANDLE m_mechanismKey = 0;
    CK_OBJECT_HANDLE m_wrapMechanismKey = 0;
    CK_OBJECT_HANDLE m_wrappedKey = 0;
};
