// The table of all sessions of the process, made at load and destroyed at unload.
#ifndef DUNVALE_SESSIONMANAGER_H
#define DUNVALE_SESSIONMANAGER_H

#include "pkcs11.h"

class CSessionManager
{
  public:
    CSessionManager() = default;
    virtual ~CSessionManager();
    CSessionManager(const CSessionManager&) = delete;
    CSessionManager& operator=(const CSessionManager&) = delete;

    // A handle is (slot ID & 0xFFFF) << 8 | index; the frame finds slot and mutex from it.
    static CK_SLOT_ID SlotOfHandle(CK_SESSION_HANDLE hSession) { return (hSession >> 8) & 0xFFFF; }

    bool IsValidSession(CK_SESSION_HANDLE hSession) const;
    // Number of sessions closed.
    CK_ULONG CloseAllSessions(CK_SLOT_ID slotID);
    // Returns the slot's sessions to the public states.
    CK_RV LogoutSlot(CK_SLOT_ID slotID);
};

extern CSessionManager* globalSessionManager;

#endif
