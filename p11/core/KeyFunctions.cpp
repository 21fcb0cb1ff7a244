// Key management and random functions.
#include "PendingCalls.h"
#include "Pkcs11Api.h"

// The session check inside PendingSessionCall decides the answer: a failed check returns its own
// code, and a handle that passes gets CKR_FUNCTION_NOT_SUPPORTED. The other parameters are unnamed
// and never read, so a null output pointer is not reported and no key handle is written.
CK_RV pkcs11api::C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                               CK_OBJECT_HANDLE_PTR)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                                   CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                           CK_BYTE_PTR, CK_ULONG_PTR)
{
    return PendingSessionCall(hSession);
}

// The wrapped bytes and the template are not looked at, so malformed input gets the same answer as
// good input.
CK_RV pkcs11api::C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                             CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                             CK_ULONG, CK_OBJECT_HANDLE_PTR)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG)
{
    return PendingSessionCall(hSession);
}

// The buffer stays as the caller passed it, so its contents must not be used as random data
// without looking at the return code.
CK_RV pkcs11api::C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG)
{
    return PendingSessionCall(hSession);
}
