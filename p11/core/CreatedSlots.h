// Slots made by C_CreateSlot: IDs 44656 to 45055, each with its own one-reader
// slot manager and mutex, and the look-ups that give the frame a slot manager and
// a mutex for any slot ID.
#ifndef DUNVALE_CREATEDSLOTS_H
#define DUNVALE_CREATEDSLOTS_H

#include "pkcs11.h"

class CSlotManager;

constexpr CK_SLOT_ID FirstCreatedSlotID = 44656;
constexpr CK_SLOT_ID LastCreatedSlotID = 45055;

inline bool IsCreatedSlotID(CK_SLOT_ID slotID)
{
    return slotID >= FirstCreatedSlotID && slotID <= LastCreatedSlotID;
}

// Slot preparation of C_Initialize and its undoing; each runs under the
// initialisation mutex.
void InitializeSessionSlotContexts();
void FinalizeSessionSlotContexts();
// A forked child leaves its parent's table lock alone (a parent thread may have
// held it at the fork); its next initialisation makes one of its own.
void ForgetInheritedSlotContexts();
// Finalisation destroys the created slots' own mutexes first.
void DestroySessionSlotMutexes(CK_DESTROYMUTEX destroyMutex);

CSlotManager* SlotManagerForSlotID(CK_SLOT_ID slotID);
CK_VOID_PTR MutexForSlotID(CK_SLOT_ID slotID);

// Every slot that shows the same token as slotID, the slot itself included:
// equal slot descriptions (the reader name) and card objects of the same OS
// login session. *count is the capacity on entry and the number found on
// return; false when a non-null list was too short (no sharing then).
bool FindMatchingSlotIDs(CK_SLOT_ID slotID, CK_SLOT_ID* list, CK_ULONG* count);
// The login state of from's token is shared with to's.
bool CopySlotCredentials(CK_SLOT_ID from, CK_SLOT_ID to);
// The frame calls FindMatchingSlotIDs with this many entries.
constexpr CK_ULONG MatchingSlotCapacity = 128;

// The sharing rules between slots that show the same token. The first session
// of a slot takes over the login of another slot of its token (it is closed
// again when that fails, and the failure returned).
CK_RV P11ShareLoginWithNewSession(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession);
// After a login or logout of the slot, the other slots of its token follow.
void P11ShareLogin(CK_SLOT_ID slotID, CK_USER_TYPE userType);
void P11ShareLogout(CK_SLOT_ID slotID);

#endif
