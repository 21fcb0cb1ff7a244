// Created slots: the table lock and the look-ups. No created slot can exist
// while no reader is known, so the table holds no context yet.
#include "CreatedSlots.h"

#include "CallFrame.h"
#include "OSLayer.h"
#include "Pkcs11Api.h"
#include "SCardStatic.h"
#include "SessionManager.h"
#include "Slot.h"
#include "SlotManager.h"

#include <vector>

namespace
{
OSMUTEX tableMutex = nullptr;

// Attribute-value-invalid is what a slot ID that names no created slot gets.
constexpr CK_RV CreatedSlotUnknown = CKR_ATTRIBUTE_VALUE_INVALID;
} // namespace

void InitializeSessionSlotContexts()
{
    CSCardStatic::Initialize();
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
    CSCardStatic::Finalize();
}

void ForgetInheritedSlotContexts()
{
    static std::vector<OSMUTEX>* const inherited = new std::vector<OSMUTEX>;
    if (tableMutex)
        inherited->push_back(tableMutex);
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

namespace
{
CTokenSlot* TokenSlotOf(CK_SLOT_ID slotID)
{
    CSlotManager* manager = SlotManagerForSlotID(slotID);
    return manager ? manager->GetSlot(slotID) : nullptr;
}

// Every card object of this platform belongs to OS login session 0, so the
// reader name alone tells two slots of one token.
bool ShowSameToken(CTokenSlot* a, CTokenSlot* b)
{
    return a && b && a->SlotInfo().description == b->SlotInfo().description;
}
} // namespace

bool FindMatchingSlotIDs(CK_SLOT_ID slotID, CK_SLOT_ID* list, CK_ULONG* count)
{
    const CK_ULONG capacity = *count;
    CK_ULONG n = 0;
    CTokenSlot* own = TokenSlotOf(slotID);
    // The created slots come first; none exists while C_CreateSlot makes none.
    CSlotManager* readers = nullptr;
    if (!globalSlotManager || globalSlotManager->GetSlotManager(&readers) != CKR_OK)
        return false;
    for (CTokenSlot* slot = readers->NextSlot(nullptr); slot; slot = readers->NextSlot(slot))
    {
        if (!ShowSameToken(own, slot))
            continue;
        if (list && n < capacity)
            list[n] = slot->GetSlotID();
        ++n;
    }
    *count = n;
    return !(list && n > capacity);
}

bool CopySlotCredentials(CK_SLOT_ID from, CK_SLOT_ID to)
{
    if (from == to)
        return true;
    CTokenSlot* source = TokenSlotOf(from);
    CTokenSlot* target = TokenSlotOf(to);
    return source && target && source->CopySlotCredentials(target);
}

CK_RV pkcs11api::C_CreateSlot(CK_BYTE_PTR pReader, CK_SLOT_ID_PTR pSlotID)
{
    if (!pReader || !pSlotID)
        return CKR_ARGUMENTS_BAD;
    // The new slot would get the first ID; its check fails, since no reader is
    // known, and the slot is removed again.
    *pSlotID = FirstCreatedSlotID;
    CCallFrame frame(*pSlotID, 0);
    return frame.CheckSlotToken();
}

CK_RV pkcs11api::C_DestroySlot(CK_SLOT_ID slotID)
{
    if (globalSessionManager)
        globalSessionManager->CloseAllSessions(slotID);
    return CreatedSlotUnknown;
}

namespace
{
// The slots that show the call's token, the call's own slot left out; none
// when they cannot all be had.
std::vector<CK_SLOT_ID> OtherMatchingSlots(CK_SLOT_ID slotID)
{
    std::vector<CK_SLOT_ID> slots(MatchingSlotCapacity);
    CK_ULONG count = MatchingSlotCapacity;
    if (!FindMatchingSlotIDs(slotID, slots.data(), &count))
        return {};
    slots.resize(count);
    std::vector<CK_SLOT_ID> others;
    for (CK_SLOT_ID id : slots)
        if (id != slotID)
            others.push_back(id);
    return others;
}
} // namespace

CK_RV P11ShareLoginWithNewSession(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession)
{
    for (CK_SLOT_ID other : OtherMatchingSlots(slotID))
    {
        // The other slot's check must not fail this call.
        CK_RV verdict = CKR_OK;
        if (!P11CheckSlotTokenInitialized(other, &verdict))
            continue;
        CK_STATE state = CKS_RO_PUBLIC_SESSION;
        CK_RV rv = globalSessionManager->GetNewSessionState(
            other, globalSessionManager->GetSessionFlags(hSession), &state);
        if (rv == CKR_OK && !CopySlotCredentials(other, slotID))
            rv = CKR_FUNCTION_FAILED;
        if (rv != CKR_OK)
        {
            globalSessionManager->CloseSession(hSession);
            return rv;
        }
        globalSessionManager->SetSessionState(hSession, state);
        return CKR_OK;
    }
    return CKR_OK;
}

void P11ShareLogin(CK_SLOT_ID slotID, CK_USER_TYPE userType)
{
    for (CK_SLOT_ID other : OtherMatchingSlots(slotID))
    {
        globalSessionManager->LoginSlot(other, userType);
        CopySlotCredentials(slotID, other);
    }
}

void P11ShareLogout(CK_SLOT_ID slotID)
{
    for (CK_SLOT_ID other : OtherMatchingSlots(slotID))
    {
        globalSessionManager->LogoutSlot(other);
        CopySlotCredentials(slotID, other);
        // The call's frame looks after its own slot's operations only.
        globalSessionManager->EndOperationsWithLostKeys(other, SlotManagerForSlotID(other));
    }
}
