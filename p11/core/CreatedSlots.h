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
// Finalisation destroys the created slots' own mutexes first.
void DestroySessionSlotMutexes(CK_DESTROYMUTEX destroyMutex);

CSlotManager* SlotManagerForSlotID(CK_SLOT_ID slotID);
CK_VOID_PTR MutexForSlotID(CK_SLOT_ID slotID);

#endif
