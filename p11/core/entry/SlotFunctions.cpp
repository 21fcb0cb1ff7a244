// Slot, token, session and login functions: each runs the call frame, its
// check, its own argument checks in order, then hands the work to the slot
// manager, the session table and the token slot.
#include "CallFrame.h"
#include "CreatedSlots.h"
#include "Mechanism.h"
#include "ObjectFunctions.h"
#include "OperationState.h"
#include "Pkcs11Api.h"
#include "SessionManager.h"
#include "SharedLogin.h"
#include "Slot.h"
#include "SlotManager.h"

#include "BinString.h"

#include <vector>

namespace
{
// A null PIN is accepted only where PINs are entered outside the application.
bool PinMissing(CSlotManager* manager, CK_SLOT_ID slotID, const void* pin)
{
    return !pin && !manager->GetSlot(slotID)->HasProtectedAuthenticationPath();
}

// The frame of a new created slot with the slot and token check; the frame is
// gone before a failed slot is destroyed.
CK_RV VerifyTokeninSlot(CK_SLOT_ID* slotID)
{
    CCallFrame frame(*slotID, 0);
    return frame.CheckSlotToken();
}

void CloseSlotSessions(CK_SLOT_ID slotID)
{
    if (globalSessionManager)
        globalSessionManager->CloseAllSessions(slotID);
}
} // namespace

CK_RV pkcs11api::C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    CCallFrame frame(0, 0);
    if (frame.Status() != CKR_OK)
        return frame.Status();
    if (!pulCount)
        return CKR_ARGUMENTS_BAD;
    if (!globalSlotManager)
        return CKR_FUNCTION_FAILED;
    return globalSlotManager->GetSlotList(tokenPresent, pSlotList, pulCount);
}

CK_RV pkcs11api::C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR)
{
    CCallFrame frame(0, 0);
    if (frame.Status() != CKR_OK)
        return frame.Status();
    if (!pSlot)
        return CKR_ARGUMENTS_BAD;
    if (!globalSlotManager)
        return CKR_FUNCTION_FAILED;
    return globalSlotManager->WaitForSlotEvent(flags, pSlot, P11WaitUnlocked);
}

CK_RV pkcs11api::C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    CCallFrame frame(slotID, 0);
    if (CK_RV rv = frame.CheckSlotPresent())
        return rv;
    if (!pInfo)
        return CKR_ARGUMENTS_BAD;
    return frame.SlotManager()->GetSlotInfo(frame.SlotID(), pInfo);
}

CK_RV pkcs11api::C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    CCallFrame frame(slotID, 0);
    // What the card holds now, also after another process formatted it anew.
    if (CK_RV rv = frame.CheckSlotTokenConnected())
        return rv;
    if (!pInfo)
        return CKR_ARGUMENTS_BAD;
    const CK_RV rv = frame.SlotManager()->GetTokenInfo(frame.SlotID(), pInfo);
    if (rv != CKR_OK)
        return rv;
    // What this process has open, whatever the token says.
    pInfo->ulSessionCount = globalSessionManager->GetSessionCount(frame.SlotID());
    pInfo->ulRwSessionCount = globalSessionManager->GetRWSessionCount(frame.SlotID());
    return rv;
}

CK_RV pkcs11api::C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                    CK_ULONG_PTR pulCount)
{
    CCallFrame frame(slotID, 0);
    if (CK_RV rv = frame.CheckSlotToken())
        return rv;
    if (!pulCount)
        return CKR_ARGUMENTS_BAD;
    return frame.SlotManager()->GetMechanismList(frame.SlotID(), pMechanismList, pulCount);
}

CK_RV pkcs11api::C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    CCallFrame frame(slotID, 0);
    if (CK_RV rv = frame.CheckSlotToken())
        return rv;
    if (!pInfo)
        return CKR_ARGUMENTS_BAD;
    return frame.SlotManager()->GetMechanismInfo(frame.SlotID(), type, pInfo);
}

CK_RV pkcs11api::C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                             CK_UTF8CHAR_PTR pLabel)
{
    CCallFrame frame(slotID, 0);
    if (CK_RV rv = frame.CheckSlotToken())
        return rv;
    CSlotManager* manager = frame.SlotManager();
    if (!pLabel || PinMissing(manager, frame.SlotID(), pPin))
        return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < 32; ++i)
        if (pLabel[i] == 0)
            return CKR_ARGUMENTS_BAD;
    if (globalSessionManager->GetSessionCount(frame.SlotID()) > 0)
        return CKR_SESSION_EXISTS;
    return manager->InitToken(frame.SlotID(), pPin, ulPinLen, pLabel);
}

CK_RV pkcs11api::C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                               CK_SESSION_HANDLE_PTR phSession)
{
    CCallFrame frame(slotID, 0);
    if (CK_RV rv = frame.CheckSlotTokenInitialized())
        return rv;
    if (!phSession)
        return CKR_ARGUMENTS_BAD;
    if (!(flags & CKF_SERIAL_SESSION))
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    const CK_SLOT_ID slot = frame.SlotID();
    const bool first = globalSessionManager->GetSessionCount(slot) == 0;
    CK_ULONG index = 0;
    if (CK_RV rv = globalSessionManager->OpenSession(slot, flags, &index))
        return rv;
    const CK_SESSION_HANDLE hSession = CSessionManager::MakeHandle(slot, index);
    if (first)
    {
        if (CK_RV rv = P11ShareLoginWithNewSession(slot, hSession))
            return rv;
    }
    // Other processes (or another slot of the same reader) may have changed the token.
    if (CTokenSlot* token = frame.SlotManager()->GetSlot(slot))
        token->FollowTokenChanges();
    *phSession = hSession;
    return CKR_OK;
}

CK_RV pkcs11api::C_CloseSession(CK_SESSION_HANDLE hSession)
{
    CCallFrame frame(0, hSession);
    if (frame.Status() != CKR_OK)
        return frame.Status();
    // Closing what is no session is not an error.
    if (!globalSessionManager || !globalSessionManager->IsValidSession(hSession))
        return CKR_OK;
    if (frame.CheckSession(hSession) != CKR_OK)
    {
        // The token went (or was replaced): the check closed the slot's sessions. What it left
        // (a slot gone with its reader) goes too: the caller's handle never stays valid.
        if (globalSessionManager->IsValidSession(hSession))
            globalSessionManager->CloseSession(hSession);
        return CKR_OK;
    }
    const CK_SLOT_ID slot = frame.SlotID();
    CSlotManager* manager = frame.SlotManager();
    manager->UnloadSessionObjects(slot, hSession);
    globalSessionManager->CloseSession(hSession);

    // The token stays logged in while a slot that shows it has a session.
    std::vector<CK_SLOT_ID> matching(MatchingSlotCapacity);
    CK_ULONG count = MatchingSlotCapacity;
    if (!FindMatchingSlotIDs(slot, matching.data(), &count))
    {
        // Not all could be had: the own slot still tells.
        matching.assign(1, slot);
        count = 1;
    }
    for (CK_ULONG i = 0; i < count; ++i)
        if (globalSessionManager->GetSessionCount(matching[i]) > 0)
            return CKR_OK;
    if (manager->IsTokenLoggedIn(slot))
        manager->Logout(slot);
    return CKR_OK;
}

CK_RV pkcs11api::C_CloseAllSessions(CK_SLOT_ID slotID)
{
    CCallFrame frame(slotID, 0);
    if (CK_RV rv = frame.CheckSlotTokenInitialized())
        return rv;
    CSlotManager* manager = frame.SlotManager();
    manager->UnloadAllSessionObjects(frame.SlotID());
    if (manager->IsTokenLoggedIn(frame.SlotID()))
        manager->Logout(frame.SlotID());
    globalSessionManager->CloseAllSessions(frame.SlotID());
    return CKR_OK;
}

CK_RV pkcs11api::C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    if (!pInfo)
        return CKR_ARGUMENTS_BAD;
    // Programs look here before they sign: a login that ended elsewhere reads public at once, so
    // they ask for the PIN instead of failing the signature.
    if (!globalSessionManager->IsPublicSession(hSession))
        frame.SettleEndedLogin();
    globalSessionManager->GetSessionInfo(hSession, pInfo);
    return CKR_OK;
}

CK_RV pkcs11api::C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                     CK_ULONG_PTR pulOperationStateLen)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    if (!pulOperationStateLen)
        return CKR_ARGUMENTS_BAD;
    CMechanism* digest = nullptr;
    const bool digesting = globalSessionManager->GetActiveDigest(hSession, &digest);
    const bool main = globalSessionManager->IsMechanismActive(hSession);
    if (!digesting && !main)
        return CKR_OPERATION_NOT_INITIALIZED;
    // Only a digest's state is kept; one with a key or a card behind it is not.
    if (main)
        return CKR_STATE_UNSAVEABLE;
    const CK_ULONG given = *pulOperationStateLen;
    *pulOperationStateLen = OperationStates::SavedLength;
    if (!pOperationState)
        return CKR_OK;
    if (given < OperationStates::SavedLength)
        return CKR_BUFFER_TOO_SMALL;
    CBinString state;
    CK_BYTE* cursor = state.SetLength(digest->GetOperationStateLen());
    if (!cursor)
        return CKR_HOST_MEMORY;
    if (CK_RV rv = digest->GetOperationState(cursor))
        return rv;
    if (!OperationStates::Save(digest->GetType(), state, pOperationState))
        return CKR_FUNCTION_FAILED;
    return CKR_OK;
}

CK_RV pkcs11api::C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                     CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                                     CK_OBJECT_HANDLE hAuthenticationKey)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    if (!pOperationState)
        return CKR_ARGUMENTS_BAD;
    CK_MECHANISM_TYPE type = 0;
    CBinString state;
    if (!OperationStates::Find(pOperationState, ulOperationStateLen, &type, &state))
        return CKR_SAVED_STATE_INVALID;
    const CK_SLOT_ID slot = frame.SlotID();
    CSlotManager* manager = frame.SlotManager();
    // A digest needs no key; an unknown one (or a private one without a login) is still refused.
    for (CK_OBJECT_HANDLE key : {hEncryptionKey, hAuthenticationKey})
        if (key && !P11GetObject(hSession, key, nullptr))
            return CKR_KEY_HANDLE_INVALID;
    CMechanism* clone = manager->CreateMechanismClone(slot, type);
    if (!clone)
        return CKR_SAVED_STATE_INVALID;
    const CK_BYTE* cursor = state;
    if (clone->GetOperationStateLen() != state.Length() || clone->SetOperationState(cursor) != CKR_OK ||
        !clone->IsDigestOperation())
    {
        manager->DestroyMechanismClone(slot, clone);
        return CKR_SAVED_STATE_INVALID;
    }
    if (CMechanism* replaced = globalSessionManager->GetDigestMechanism(hSession))
        manager->DestroyMechanismClone(slot, replaced);
    globalSessionManager->SetDigestMechanism(hSession, clone);
    return CKR_OK;
}

CK_RV pkcs11api::C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                         CK_ULONG ulPinLen)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    const CK_SLOT_ID slot = frame.SlotID();
    CSlotManager* manager = frame.SlotManager();
    if (PinMissing(manager, slot, pPin))
        return CKR_ARGUMENTS_BAD;
    // A user type the token has no login for is refused before any login state changes: the
    // card heard nothing, so whoever was logged in still is.
    if (userType != CKU_SO && userType != CKU_USER)
        return CKR_USER_TYPE_INVALID;
    // The token forgot its login (for example on another process's command).
    if (!globalSessionManager->IsPublicSession(hSession) && !manager->IsTokenLoggedIn(slot))
        globalSessionManager->LogoutSlot(slot);
    if (CK_RV rv = globalSessionManager->Login(hSession, userType))
        return rv;
    const CK_RV rv = userType == CKU_SO ? manager->LoginSO(slot, pPin, ulPinLen)
                                        : manager->LoginUser(slot, pPin, ulPinLen);
    if (rv != CKR_OK)
    {
        globalSessionManager->LogoutSlot(slot);
        return rv;
    }
    P11ShareLogin(slot, userType);
    if (CTokenSlot* token = manager->GetSlot(slot))
        token->FollowTokenChanges();
    return CKR_OK;
}

CK_RV pkcs11api::C_Logout(CK_SESSION_HANDLE hSession)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    const CK_SLOT_ID slot = frame.SlotID();
    if (CK_RV rv = frame.SlotManager()->Logout(slot))
    {
        globalSessionManager->LogoutSlot(slot);
        return rv;
    }
    const CK_RV rv = globalSessionManager->Logout(hSession);
    if (rv == CKR_OK)
        P11ShareLogout(slot);
    return rv;
}

CK_RV pkcs11api::C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    CSlotManager* manager = frame.SlotManager();
    if (PinMissing(manager, frame.SlotID(), pPin))
        return CKR_ARGUMENTS_BAD;
    switch (globalSessionManager->GetSessionState(hSession))
    {
    case CKS_RO_PUBLIC_SESSION:
    case CKS_RO_USER_FUNCTIONS:
        return CKR_SESSION_READ_ONLY;
    case CKS_RW_SO_FUNCTIONS:
        break;
    default:
        // Only the SO sets the user PIN: nothing goes to the card for anyone else.
        return CKR_USER_NOT_LOGGED_IN;
    }
    const CK_RV rv = manager->InitPIN(frame.SlotID(), pPin, ulPinLen);
    copy_device_error_to_session(hSession);
    return frame.Outcome(rv);
}

CK_RV pkcs11api::C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                          CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    const CK_SLOT_ID slot = frame.SlotID();
    CSlotManager* manager = frame.SlotManager();
    if (PinMissing(manager, slot, pOldPin) || PinMissing(manager, slot, pNewPin))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_SESSION_READ_ONLY;
    switch (globalSessionManager->GetSessionState(hSession))
    {
    case CKS_RW_USER_FUNCTIONS:
        rv = manager->SetUserPIN(slot, pOldPin, ulOldLen, pNewPin, ulNewLen);
        break;
    case CKS_RW_SO_FUNCTIONS:
        rv = manager->SetSOPIN(slot, pOldPin, ulOldLen, pNewPin, ulNewLen);
        break;
    case CKS_RW_PUBLIC_SESSION:
        rv = manager->SetSelectedPIN(slot, pOldPin, ulOldLen, pNewPin, ulNewLen);
        break;
    default:
        break;
    }
    copy_device_error_to_session(hSession);
    return rv;
}

CK_RV pkcs11api::C_CreateSlot(CK_BYTE_PTR pReader, CK_SLOT_ID_PTR pSlotID)
{
    if (!pReader || !pSlotID)
        return CKR_ARGUMENTS_BAD;
    // Without the table there is nothing to build a slot into; finalisation
    // waits for a slot being built.
    const CCallAdmission admission;
    if (!admission.Admitted())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (CK_RV rv = NewSessionSlotContext(pReader, pSlotID, P11RecordedCreateMutex()))
        return rv;
    // A created slot exists only while it has held a recognised token from the start.
    const CK_RV rv = VerifyTokeninSlot(pSlotID);
    if (rv != CKR_OK)
        C_DestroySlot(*pSlotID);
    return rv;
}

CK_RV pkcs11api::C_DestroySlot(CK_SLOT_ID slotID)
{
    // Finalisation waits for a slot being destroyed rather than destroying it a
    // second time; before initialisation no slot is in use.
    const CCallAdmission admission;
    if (!admission.Admitted())
        return CreatedSlotUnknown;
    // Nothing of another slot is touched: an ID that names no created slot in
    // use leaves every session where it is.
    return DeleteSessionSlotContext(slotID, P11RecordedDestroyMutex(), CloseSlotSessions);
}
