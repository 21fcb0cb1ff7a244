// Created slots: the table lock and the look-ups. No created slot can exist
// while no reader is known, so the table holds no context yet.
#include "CreatedSlots.h"

#include "CallFrame.h"
#include "OSLayer.h"
#include "Pkcs11Api.h"
#include "SessionManager.h"
#include "SlotManager.h"

namespace
{
OSMUTEX tableMutex = nullptr;

// Attribute-value-invalid is what a slot ID that names no created slot gets.
constexpr CK_RV CreatedSlotUnknown = CKR_ATTRIBUTE_VALUE_INVALID;
} // namespace

void InitializeSessionSlotContexts()
{
    // Made only when missing, so that no path can make it twice.
    if (!tableMutex)
        OSCreateMutex(&tableMutex);
    if (globalSlotManager)
        globalSlotManager->Initialize();
}

void FinalizeSessionSlotContexts()
{
    if (globalSlotManager)
        globalSlotManager->Finalize();
    if (tableMutex)
        OSDestroyMutex(tableMutex);
    tableMutex = nullptr;
}

void DestroySessionSlotMutexes(CK_DESTROYMUTEX) {}

CSlotManager* SlotManagerForSlotID(CK_SLOT_ID slotID)
{
    if (IsCreatedSlotID(slotID))
        return nullptr;
    CSlotManager* manager = nullptr;
    if (!globalSlotManager || globalSlotManager->GetSlotManager(&manager) != CKR_OK)
        return nullptr;
    return manager;
}

CK_VOID_PTR MutexForSlotID(CK_SLOT_ID)
{
    return nullptr;
}

CK_RV pkcs11api::C_CreateSlot(CK_BYTE_PTR pReader, CK_SLOT_ID_PTR pSlotID)
{
    if (!pReader || !pSlotID)
        return CKR_ARGUMENTS_BAD;
    // The new slot would get the first ID; its check fails, since no reader is
    // known, and the slot is removed again.
    *pSlotID = FirstCreatedSlotID;
    CCallFrame frame(*pSlotID, 0);
    if (frame.Status() != CKR_OK)
        return frame.Status();
    return frame.CheckSlotToken();
}

CK_RV pkcs11api::C_DestroySlot(CK_SLOT_ID slotID)
{
    if (globalSessionManager)
        globalSessionManager->CloseAllSessions(slotID);
    return CreatedSlotUnknown;
}
