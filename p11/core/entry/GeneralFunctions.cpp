// C_GetInfo and the functions with a fixed result.
#include "CallFrame.h"
#include "Pkcs11Api.h"
#include "SlotManager.h"

// Answers C_GetInfo from the global slot manager and gives seven other entry points a constant
// return code. C_GetInfo opens a call frame first and goes on only when the frame's status is
// CKR_OK; the caller's pointer is tested next and the slot manager last, so the first test that
// fails decides the code returned.
CK_RV pkcs11api::C_GetInfo(CK_INFO_PTR pInfo)
{
    CCallFrame frame(0, 0);
    if (frame.Status() != CKR_OK)
        return frame.Status();
    if (!pInfo)
        return CKR_ARGUMENTS_BAD;
    if (!globalSlotManager)
        return CKR_FUNCTION_FAILED;
    return globalSlotManager->GetInfo(pInfo);
}

// Fixed results: no lock, no check, the arguments are not looked at.

CK_RV pkcs11api::C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                              CK_OBJECT_HANDLE_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV pkcs11api::C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV pkcs11api::C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV pkcs11api::C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV pkcs11api::C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Tells the caller that no function runs in parallel with it, so there is no status to ask for;
// C_CancelFunction gives the same answer.
CK_RV pkcs11api::C_GetFunctionStatus(CK_SESSION_HANDLE)
{
    return CKR_FUNCTION_NOT_PARALLEL;
}

CK_RV pkcs11api::C_CancelFunction(CK_SESSION_HANDLE)
{
    return CKR_FUNCTION_NOT_PARALLEL;
}
