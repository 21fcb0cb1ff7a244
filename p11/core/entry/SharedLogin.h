// The sharing rules between slots that show the same token (a created slot and
// the reader slot of its reader).
#ifndef DUNVALE_SHAREDLOGIN_H
#define DUNVALE_SHAREDLOGIN_H

#include "pkcs11.h"

// The first session of a slot takes over the login of another slot of its
// token (it is closed again when that fails, and the failure returned).
CK_RV P11ShareLoginWithNewSession(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession);
// After a login or logout of the slot, the other slots of its token follow.
void P11ShareLogin(CK_SLOT_ID slotID, CK_USER_TYPE userType);
void P11ShareLogout(CK_SLOT_ID slotID);

#endif
