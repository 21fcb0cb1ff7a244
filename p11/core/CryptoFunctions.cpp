// Cryptographic operation functions.
#include "PendingCalls.h"
#include "Pkcs11Api.h"

// The answer rests on the session handle alone: mechanism and key are unnamed and never read, so a
// null mechanism or an unknown key handle gives the same result as a good one.
CK_RV pkcs11api::C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return PendingSessionCall(hSession);
}

// Neither buffer nor length pointer is passed on, so a length query with a null output buffer
// takes the same path as a real encryption, and the caller's length keeps its value.
CK_RV pkcs11api::C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return PendingSessionCall(hSession);
}

// C_EncryptUpdate keeps none of its input, so no held-back block is waiting to be written here.
CK_RV pkcs11api::C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return PendingSessionCall(hSession);
}

// Input is not read, so a null or empty part is answered like a full one.
CK_RV pkcs11api::C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG)
{
    return PendingSessionCall(hSession);
}

// The key handle is not looked up, so no key value enters a digest through this call.
CK_RV pkcs11api::C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return PendingSessionCall(hSession);
}

// The signature length is a pointer because the caller's capacity goes in and the size comes out
// under PKCS #11; here it is left as given.
CK_RV pkcs11api::C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return PendingSessionCall(hSession);
}

// The signature is input here, so its length comes by value, unlike in C_Sign.
CK_RV pkcs11api::C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG)
{
    return PendingSessionCall(hSession);
}

CK_RV pkcs11api::C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return PendingSessionCall(hSession);
}

// Recovery hands data back out of the signature, so the last parameter is a pointer again, unlike
// in C_Verify; it is not written.
CK_RV pkcs11api::C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return PendingSessionCall(hSession);
}
