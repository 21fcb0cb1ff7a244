// Slot, token, session and login functions.
#include "PendingCalls.h"
#include "Pkcs11Api.h"
#include "SessionManager.h"
#include "SlotManager.h"

CK_RV pkcs11api::C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    // The frame lives until the function returns, so the whole list query runs inside it.
    CCallFrame frame(0, 0);
    if (frame.Status() != CKR_OK)
        return frame.Status();
    // The count pointer must be tested here because CSlotManager::GetSlotList writes through it
    // without a test. A null pSlotList is passed on, since PKCS #11 uses it to ask for the number
    // of slots alone.
    if (!pulCount)
        return CKR_ARGUMENTS_BAD;
    if (!globalSlotManager)
        return CKR_FUNCTION_FAILED;
    return globalSlotManager->GetSlotList(tokenPresent, pSlotList, pulCount);
}

CK_RV pkcs11api::C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR)
{
    // Only the slot has to be there, as a slot without a token can still be described. The token
    // functions below use stricter checks.
    return PendingSlotCall(slotID, &CCallFrame::CheckSlotPresent);
}

CK_RV pkcs11api::C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR)
{
    return PendingSlotCall(slotID, &CCallFrame::CheckSlotToken);
}

CK_RV pkcs11api::C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR)
{
    return PendingSlotCall(slotID, &CCallFrame::CheckSlotToken);
}

CK_RV pkcs11api::C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR)
{
    return PendingSlotCall(slotID, &CCallFrame::CheckSlotToken);
}

CK_RV pkcs11api::C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR)
{
    // The check stops short of CheckSlotTokenInitialized, because a token that is about to be
    // initialised need not be initialised yet.
    return PendingSlotCall(slotID, &CCallFrame::CheckSlotToken);
}

CK_RV pkcs11api::C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR)
{
    // A session needs an initialised token, so this takes the strictest of the three slot checks
    // used here. The session handle output is not written.
    return PendingSlotCall(slotID, &CCallFrame::CheckSlotTokenInitialized);
}

CK_RV pkcs11api::C_CloseSession(CK_SESSION_HANDLE hSession)
{
    CCallFrame frame(0, hSession);
    // A failure of the frame itself is reported first, even for a handle that is no session.
    if (frame.Status() != CKR_OK)
        return frame.Status();
    // Closing what is no session is not an error.
    if (!globalSessionManager || !globalSessionManager->IsValidSession(hSession))
        return CKR_OK;
    // Reached only for a handle the session manager knows. For example, if IsValidSession gives
    // false for 0x0201, the call has already returned CKR_OK, whereas C_GetSessionInfo puts the
    // same handle through CheckSession.
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    return NoWorkYet;
}

CK_RV pkcs11api::C_CloseAllSessions(CK_SLOT_ID slotID)
{
    return PendingSlotCall(slotID, &CCallFrame::CheckSlotTokenInitialized);
}

CK_RV pkcs11api::C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                                     CK_OBJECT_HANDLE)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG)
{
    // The user type and PIN are not read, so a wrong PIN cannot be told from a right one by the
    // answer.
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_Logout(CK_SESSION_HANDLE hSession)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR, CK_ULONG)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG)
{
    return PendingSessionCall(hSession);
}
