#include "SessionManager.h"

// No session can be opened while no slot exists: the table stays empty.
CSessionManager::~CSessionManager() = default;

bool CSessionManager::IsValidSession(CK_SESSION_HANDLE) const
{
    return false;
}

CK_ULONG CSessionManager::CloseAllSessions(CK_SLOT_ID)
{
    return 0;
}

CK_RV CSessionManager::LogoutSlot(CK_SLOT_ID)
{
    return CKR_USER_NOT_LOGGED_IN;
}
