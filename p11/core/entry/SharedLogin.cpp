// The sharing rules between slots that show the same token: the other slots of
// a token follow its logins and logouts, and a new session takes over theirs.
#include "SharedLogin.h"

#include "CallFrame.h"
#include "CreatedSlots.h"
#include "SessionManager.h"

#include <vector>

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
        const CSessionSlotUse use(other);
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
        const CSessionSlotUse use(other);
        globalSessionManager->LoginSlot(other, userType);
        CopySlotCredentials(slotID, other);
    }
}

void P11ShareLogout(CK_SLOT_ID slotID)
{
    for (CK_SLOT_ID other : OtherMatchingSlots(slotID))
    {
        const CSessionSlotUse use(other);
        globalSessionManager->LogoutSlot(other);
        CopySlotCredentials(slotID, other);
        // The call's frame looks after its own slot's operations only.
        globalSessionManager->EndOperationsWithLostKeys(other, SlotManagerForSlotID(other));
    }
}
