// Object functions.
#include "PendingCalls.h"
#include "Pkcs11Api.h"

CK_RV pkcs11api::C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE, CK_ULONG_PTR)
{
    return PendingSessionCall(hSession);
}

// No ulValueLen in the template is updated, so a caller asking for sizes first must go by the
// return code and not by the lengths.
CK_RV pkcs11api::C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG)
{
    return PendingSessionCall(hSession);
}

// No search state is kept between the three find calls: each runs the session check on its own, so
// their order makes no difference to the answers.
CK_RV pkcs11api::C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR, CK_ULONG)
{
    return PendingSessionCall(hSession);
}

// The count of found handles is not written, so a caller's loop must end on the return code.
CK_RV pkcs11api::C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG_PTR)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    return PendingSessionCall(hSession);
}
