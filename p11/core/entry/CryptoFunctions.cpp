// Cryptographic operation functions: each Init makes a clone of the slot's
// mechanism and keeps it in the session; the calls that follow hand their
// buffers to it and end it when the operation is over.
#include "CallFrame.h"
#include "CreatedSlots.h"
#include "Mechanism.h"
#include "ObjectFunctions.h"
#include "OperationFunctions.h"
#include "Pkcs11Api.h"
#include "Pkcs11Object.h"
#include "SessionManager.h"
#include "SlotManager.h"
#include "pkcs11meta.h"

// The slot is read from the session handle, and that slot's manager makes the clone from the
// mechanism type alone; the caller hands over the parameter later through SetParam. On failure
// *out is null and the result is false, which the Init calls answer with CKR_MECHANISM_INVALID. On
// success the caller has to store the clone in the session or give it to P11DestroyMechanismClone.
bool P11CreateMechanismClone(CK_SESSION_HANDLE hSession, const CK_MECHANISM* pMechanism, CMechanism** out)
{
    const CK_SLOT_ID slotID = CSessionManager::SlotOfHandle(hSession);
    CMechanism* clone = SlotManagerForSlotID(slotID)->CreateMechanismClone(slotID, pMechanism->mechanism);
    *out = clone;
    return clone != nullptr;
}

// A clone goes back to the manager that made it, found again from the same session handle, and is
// not deleted here. Null is accepted, so the release functions can run when the session holds
// nothing.
void P11DestroyMechanismClone(CK_SESSION_HANDLE hSession, CMechanism* clone)
{
    if (!clone)
        return;
    const CK_SLOT_ID slotID = CSessionManager::SlotOfHandle(hSession);
    SlotManagerForSlotID(slotID)->DestroyMechanismClone(slotID, clone);
}

// Ends an encrypt, decrypt, sign, verify or recover operation. All of these share one place in the
// session, the one OperationInit fills.
void P11ReleaseMechanism(CK_SESSION_HANDLE hSession)
{
    CMechanism* clone = globalSessionManager->GetMechanism(hSession);
    // The session lets go of the pointer first; in the reverse order it would for a moment hold a
    // clone that is already destroyed.
    globalSessionManager->SetMechanism(hSession, nullptr);
    P11DestroyMechanismClone(hSession, clone);
}

// Digests have their own place in the session, so ending one leaves a running cipher or signature
// alone, and the other way round.
void P11ReleaseDigestMechanism(CK_SESSION_HANDLE hSession)
{
    CMechanism* clone = globalSessionManager->GetDigestMechanism(hSession);
    globalSessionManager->SetDigestMechanism(hSession, nullptr);
    P11DestroyMechanismClone(hSession, clone);
}

// The wrap mechanism is a third place, separate from the other two, and is emptied in the same
// order: read, clear, destroy.
void P11ReleaseWrapMechanism(CK_SESSION_HANDLE hSession)
{
    CMechanism* clone = globalSessionManager->GetWrapMechanism(hSession);
    globalSessionManager->SetWrapMechanism(hSession, nullptr);
    P11DestroyMechanismClone(hSession, clone);
}

bool P11OperationDone(const CK_BYTE* pOutput, const CK_ULONG* pulOutputLen, CK_RV rv)
{
    // The caller may come back with a larger buffer, so the operation has to survive this answer.
    if (rv == CKR_BUFFER_TOO_SMALL)
        return false;
    // Any other failure ends the operation, and so does a success that had a buffer to write to.
    if (rv != CKR_OK || pOutput)
        return true;
    // What is left is a success without a buffer, a length query. With *pulOutputLen at 256 the
    // operation stays for the call that fetches the 256 bytes; with 0 there is nothing to fetch
    // and it is over. A null length pointer counts as over too.
    return !pulOutputLen || *pulOutputLen == 0;
}

namespace
{
using Lookup = bool (CSessionManager::*)(CK_SESSION_HANDLE, CMechanism**) const;

// What an Init function asks of its key and how it starts the clone.
struct InitKind
{
    // One CKF_ flag, handed to SetOperation; the value CKF_SIGN also switches on the PSS parameter
    // test in OperationInit.
    CK_FLAGS kind;
    // The key's own permission test, called with false; a negative answer becomes
    // CKR_KEY_FUNCTION_NOT_PERMITTED.
    bool (CPkcs11Object::*allows)(bool) const;
    bool authenticationKey; // else the encryption key
    // Runs last, when the clone already has its operation, parameter and key.
    CK_RV (CMechanism::*start)();
};

// Shared body of the six Init calls that take a key. The order of the tests decides which error
// the caller sees: session, null mechanism, running operation, PSS parameter, key handle, key
// type, permission, and only then whether the slot offers the mechanism. Nothing is allocated
// before the last of these, so the early returns have nothing to undo.
CK_RV OperationInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey,
                    const InitKind& init)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    if (!pMechanism)
        return CKR_ARGUMENTS_BAD;
    // One operation at a time in the shared place: a C_SignInit during an unfinished encryption is
    // refused, and the encryption goes on undisturbed. A running digest is not looked at here.
    if (globalSessionManager->IsMechanismActive(hSession))
        return CKR_OPERATION_ACTIVE;
    // For signing, the PSS parameter must be present and exactly the size of its structure before
    // the mechanism gets to see it. Other combinations go on to SetParam as the caller gave them.
    if (init.kind == CKF_SIGN && pMechanism->mechanism == CKM_RSA_PKCS_PSS &&
        (!pMechanism->pParameter || pMechanism->ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS)))
        return CKR_MECHANISM_PARAM_INVALID;
    CPkcs11Object* key = nullptr;
    if (!P11GetObject(hSession, hKey, &key))
        return CKR_KEY_HANDLE_INVALID;
    if (!pkcs11meta::IsKeyTypeConsistent(key->GetKeyType(), pMechanism->mechanism))
        return CKR_KEY_TYPE_INCONSISTENT;
    if (!(key->*init.allows)(false))
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    CMechanism* clone = nullptr;
    // From here on this function holds the clone, and each way out must either store it in the
    // session or destroy it.
    if (!P11CreateMechanismClone(hSession, pMechanism, &clone))
        return CKR_MECHANISM_INVALID;
    // The steps build on each other: operation, parameter, key, start. The first failure skips the
    // rest and its code is what the caller gets.
    CK_RV rv = clone->SetOperation(init.kind);
    if (rv == CKR_OK)
        rv = clone->SetParam(pMechanism->pParameter, pMechanism->ulParameterLen);
    if (rv == CKR_OK)
    {
        if (init.authenticationKey)
            clone->SetAuthenticationKey(key);
        else
            clone->SetEncryptionKey(key);
        rv = (clone->*init.start)();
    }
    if (rv != CKR_OK)
    {
        // The session has not been given the clone yet, so it is destroyed directly and not
        // through P11ReleaseMechanism. The session stays free for another Init.
        P11DestroyMechanismClone(hSession, clone);
        return rv;
    }
    // Only a clone that started without error is stored, together with the handle of its key.
    globalSessionManager->SetMechanism(hSession, clone, hKey);
    return CKR_OK;
}

// Signing may have cost the token its login (a card that forgot the PIN): the
// sessions follow the token.
void FollowTokenLogin(CK_SESSION_HANDLE hSession)
{
    const CK_SLOT_ID slotID = CSessionManager::SlotOfHandle(hSession);
    // A public session has no login to lose, so the token is asked only for the others. LogoutSlot
    // takes the slot, not this one session.
    if (!globalSessionManager->IsPublicSession(hSession) &&
        !SlotManagerForSlotID(slotID)->IsTokenLoggedIn(slotID))
        globalSessionManager->LogoutSlot(slotID);
}

// The NODATA mechanisms sign what the card already holds: they take no data.
bool IsNoDataMechanism(CK_MECHANISM_TYPE type)
{
    // A closed range test: it relies on the NODATA constants being numbered together, with these
    // two at the ends.
    return type >= CKM_RSA_PKCS_NODATA && type <= CKM_RIPEMD160_RSA_PKCS_NODATA;
}

using Release = void (*)(CK_SESSION_HANDLE);

// The body of a call that continues an operation: the check, the arguments,
// the session's operation of that kind, the mechanism's call; the clone is
// released when ends(result) says the operation is over.
template <class Call, class Ends>
CK_RV Continue(CK_SESSION_HANDLE hSession, bool argumentsOk, Lookup active, Release release, Call call,
               Ends ends)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    // Wrong arguments return before the operation is looked up, so a running one is left as it was
    // and the call can be repeated.
    if (!argumentsOk)
        return CKR_ARGUMENTS_BAD;
    CMechanism* mechanism = nullptr;
    // The lookup is a pointer to a session manager method for one kind of operation; when it finds
    // none, nothing is released.
    if (!(globalSessionManager->*active)(hSession, &mechanism))
        return CKR_OPERATION_NOT_INITIALIZED;
    const CK_RV rv = call(mechanism);
    // Asked once, after the mechanism's call: the signing calls do their login check inside ends,
    // so it must not be skipped or called twice.
    if (ends(rv))
        release(hSession);
    return rv;
}

// Calls that produce output end by P11OperationDone.
template <class Call>
CK_RV ProduceWithOperation(CK_SESSION_HANDLE hSession, bool argumentsOk, Lookup active, CK_BYTE_PTR pOut,
                           CK_ULONG_PTR pulOutLen, Call call, Release release = P11ReleaseMechanism)
{
    // The lambda reads *pulOutLen after the mechanism's call and so judges by the length that call
    // wrote, not by the caller's original buffer size.
    return Continue(hSession, argumentsOk, active, release, call,
                    [&](CK_RV rv) { return P11OperationDone(pOut, pulOutLen, rv); });
}

// The update calls end on a failure; a too-small output buffer (encrypt and
// decrypt) is not one.
template <class Call>
CK_RV UpdateOperation(CK_SESSION_HANDLE hSession, bool argumentsOk, Lookup active, bool keepOnShortBuffer,
                      Call call, Release release = P11ReleaseMechanism)
{
    // With keepOnShortBuffer set, CKR_BUFFER_TOO_SMALL keeps the operation and any other error
    // ends it. Without it, every error does. Success always keeps it, because more parts or the
    // Final call are to come.
    return Continue(hSession, argumentsOk, active, release, call,
                    [&](CK_RV rv)
                    { return rv != CKR_OK && !(keepOnShortBuffer && rv == CKR_BUFFER_TOO_SMALL); });
}

// The signing calls: the sessions follow the token's login after the
// mechanism's call, whatever it answered, and the operation ends by
// P11OperationDone.
template <class Call>
CK_RV SignWithOperation(CK_SESSION_HANDLE hSession, bool argumentsOk, Lookup active, CK_BYTE_PTR pSignature,
                        CK_ULONG_PTR pulSignatureLen, Call call)
{
    return Continue(hSession, argumentsOk, active, P11ReleaseMechanism, call,
                    [&](CK_RV rv)
                    {
                        // Comes before the release, and runs for length queries and failures as
                        // well as for finished signatures.
                        FollowTokenLogin(hSession);
                        return P11OperationDone(pSignature, pulSignatureLen, rv);
                    });
}

// The values follow the field order of InitKind. The false selects SetEncryptionKey, the true in
// the signing and verifying entries below SetAuthenticationKey.
const InitKind kEncrypt{CKF_ENCRYPT, &CPkcs11Object::CanEncrypt, false, &CMechanism::EncryptInit};
const InitKind kDecrypt{CKF_DECRYPT, &CPkcs11Object::CanDecrypt, false, &CMechanism::DecryptInit};
const InitKind kSign{CKF_SIGN, &CPkcs11Object::CanSign, true, &CMechanism::SignInit};
const InitKind kSignRecover{CKF_SIGN_RECOVER, &CPkcs11Object::CanSignRecover, true,
                            &CMechanism::SignRecoverInit};
const InitKind kVerify{CKF_VERIFY, &CPkcs11Object::CanVerify, true, &CMechanism::VerifyInit};
const InitKind kVerifyRecover{CKF_VERIFY_RECOVER, &CPkcs11Object::CanVerifyRecover, true,
                              &CMechanism::VerifyRecoverInit};
} // namespace

CK_RV pkcs11api::C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return OperationInit(hSession, pMechanism, hKey, kEncrypt);
}

// A call with a null pEncryptedData asks for the length and keeps the operation; the second call
// with a buffer ends it. A null pData is refused even when ulDataLen is 0.
CK_RV pkcs11api::C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                           CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen)
{
    return ProduceWithOperation(
        hSession, pData && pulEncryptedDataLen, &CSessionManager::GetActiveEncrypt, pEncryptedData,
        pulEncryptedDataLen,
        [&](CMechanism* m) { return m->Encrypt(pData, ulDataLen, pEncryptedData, pulEncryptedDataLen); });
}

// A short output buffer keeps the encryption alive, so the same part can be handed in again with
// more room.
CK_RV pkcs11api::C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                 CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    return UpdateOperation(hSession, pPart && pulEncryptedPartLen, &CSessionManager::GetActiveEncrypt, true,
                           [&](CMechanism* m) {
                               return m->EncryptUpdate(pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
                           });
}

// The output pointer may be null to ask for the length of the last part. If that length is 0, the
// query itself already ends the operation.
CK_RV pkcs11api::C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                                CK_ULONG_PTR pulLastEncryptedPartLen)
{
    return ProduceWithOperation(
        hSession, pulLastEncryptedPartLen != nullptr, &CSessionManager::GetActiveEncrypt, pLastEncryptedPart,
        pulLastEncryptedPartLen,
        [&](CMechanism* m) { return m->EncryptFinal(pLastEncryptedPart, pulLastEncryptedPartLen); });
}

CK_RV pkcs11api::C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return OperationInit(hSession, pMechanism, hKey, kDecrypt);
}

// Ends like C_Encrypt: by a result written to pData, by an error other than a short buffer, or by
// a query that reports length 0.
CK_RV pkcs11api::C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                           CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    return ProduceWithOperation(
        hSession, pEncryptedData && pulDataLen, &CSessionManager::GetActiveDecrypt, pData, pulDataLen,
        [&](CMechanism* m) { return m->Decrypt(pEncryptedData, ulEncryptedDataLen, pData, pulDataLen); });
}

CK_RV pkcs11api::C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                 CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    return UpdateOperation(hSession, pEncryptedPart && pulPartLen, &CSessionManager::GetActiveDecrypt, true,
                           [&](CMechanism* m) {
                               return m->DecryptUpdate(pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
                           });
}

CK_RV pkcs11api::C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                                CK_ULONG_PTR pulLastPartLen)
{
    return ProduceWithOperation(hSession, pulLastPartLen != nullptr, &CSessionManager::GetActiveDecrypt,
                                pLastPart, pulLastPartLen,
                                [&](CMechanism* m) { return m->DecryptFinal(pLastPart, pulLastPartLen); });
}

// Has its own body because a digest needs no key and lives in its own place in the session;
// OperationInit would refuse it while a cipher or signature is running.
CK_RV pkcs11api::C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    // Tested before the null check, unlike in OperationInit: a null pMechanism during a running
    // digest gives CKR_OPERATION_ACTIVE, not CKR_ARGUMENTS_BAD.
    if (globalSessionManager->IsDigestMechanismActive(hSession))
        return CKR_OPERATION_ACTIVE;
    if (!pMechanism)
        return CKR_ARGUMENTS_BAD;
    CMechanism* clone = nullptr;
    if (!P11CreateMechanismClone(hSession, pMechanism, &clone))
        return CKR_MECHANISM_INVALID;
    CK_RV rv = clone->SetOperation(CKF_DIGEST);
    if (rv == CKR_OK)
        rv = clone->SetParam(pMechanism->pParameter, pMechanism->ulParameterLen);
    if (rv == CKR_OK)
        rv = clone->DigestInit();
    if (rv != CKR_OK)
    {
        P11DestroyMechanismClone(hSession, clone);
        return rv;
    }
    globalSessionManager->SetDigestMechanism(hSession, clone);
    return CKR_OK;
}

// The release function is passed explicitly, since the default one would end the session's cipher
// or signature in place of the digest.
CK_RV pkcs11api::C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    return ProduceWithOperation(
        hSession, pData && pulDigestLen, &CSessionManager::GetActiveDigest, pDigest, pulDigestLen,
        [&](CMechanism* m) { return m->Digest(pData, ulDataLen, pDigest, pulDigestLen); },
        P11ReleaseDigestMechanism);
}

// Written out and not built on UpdateOperation, because it has a second way to check the session
// and accepts empty parts.
CK_RV pkcs11api::C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    CCallFrame frame(0, hSession);
    if (DisableSessionCheck())
    {
        if (frame.Status() != CKR_OK)
            return frame.Status();
        // This branch does without CheckSession, so the manager's existence and the handle are
        // tested here before the manager is used below.
        if (!globalSessionManager || !globalSessionManager->IsValidSession(hSession))
            return CKR_SESSION_HANDLE_INVALID;
    }
    else if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    // An empty part succeeds before the pointer and the operation are looked at, so it returns
    // CKR_OK even with a null pPart or no digest running.
    if (ulPartLen == 0)
        return CKR_OK;
    if (!pPart)
        return CKR_ARGUMENTS_BAD;
    CMechanism* mechanism = nullptr;
    if (!globalSessionManager->GetActiveDigest(hSession, &mechanism))
        return CKR_OPERATION_NOT_INITIALIZED;
    const CK_RV rv = mechanism->DigestUpdate(pPart, ulPartLen);
    if (rv != CKR_OK)
        P11ReleaseDigestMechanism(hSession);
    return rv;
}

CK_RV pkcs11api::C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey)
{
    // A key that is not found leaves the digest running.
    bool found = false;
    return Continue(
        hSession, true, &CSessionManager::GetActiveDigest, P11ReleaseDigestMechanism,
        [&](CMechanism* m)
        {
            CPkcs11Object* key = nullptr;
            found = P11GetObject(hSession, hKey, &key);
            // With found still false, the ends test below keeps the digest; an error from
            // DigestKey itself ends it.
            return found ? m->DigestKey(key) : CKR_KEY_HANDLE_INVALID;
        },
        [&](CK_RV rv) { return found && rv != CKR_OK; });
}

CK_RV pkcs11api::C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    return ProduceWithOperation(
        hSession, pulDigestLen != nullptr, &CSessionManager::GetActiveDigest, pDigest, pulDigestLen,
        [&](CMechanism* m) { return m->DigestFinal(pDigest, pulDigestLen); }, P11ReleaseDigestMechanism);
}

CK_RV pkcs11api::C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return OperationInit(hSession, pMechanism, hKey, kSign);
}

// Continue takes the argument check as a ready-made bool, but here the check needs the mechanism,
// so the steps are written out in the same order. A NODATA mechanism wants both a null pData and
// ulDataLen 0; the others want a non-null pData.
CK_RV pkcs11api::C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                        CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    CMechanism* mechanism = nullptr;
    if (!globalSessionManager->GetActiveSign(hSession, &mechanism))
        return CKR_OPERATION_NOT_INITIALIZED;
    // Tested after the operation: whether data is wanted depends on its mechanism.
    if (!pulSignatureLen || (IsNoDataMechanism(mechanism->GetType()) ? pData || ulDataLen : !pData))
        return CKR_ARGUMENTS_BAD;
    const CK_RV rv = mechanism->Sign(pData, ulDataLen, pSignature, pulSignatureLen);
    FollowTokenLogin(hSession);
    if (P11OperationDone(pSignature, pulSignatureLen, rv))
        P11ReleaseMechanism(hSession);
    return rv;
}

// A null pPart is refused even with length 0, unlike in C_DigestUpdate. The token's login is not
// checked here, only in the calls that ask for a signature.
CK_RV pkcs11api::C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return UpdateOperation(hSession, pPart != nullptr, &CSessionManager::GetActiveSign, false,
                           [&](CMechanism* m) { return m->SignUpdate(pPart, ulPartLen); });
}

CK_RV pkcs11api::C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return SignWithOperation(hSession, pulSignatureLen != nullptr, &CSessionManager::GetActiveSign,
                             pSignature, pulSignatureLen,
                             [&](CMechanism* m) { return m->SignFinal(pSignature, pulSignatureLen); });
}

CK_RV pkcs11api::C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_OBJECT_HANDLE hKey)
{
    return OperationInit(hSession, pMechanism, hKey, kSignRecover);
}

// Shares the ending and the login check of C_SignFinal, but finds its operation by the
// sign-recover lookup, so one begun by C_SignInit does not serve.
CK_RV pkcs11api::C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                               CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return SignWithOperation(hSession, pData && pulSignatureLen, &CSessionManager::GetActiveSignRecover,
                             pSignature, pulSignatureLen,
                             [&](CMechanism* m)
                             { return m->SignRecover(pData, ulDataLen, pSignature, pulSignatureLen); });
}

CK_RV pkcs11api::C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return OperationInit(hSession, pMechanism, hKey, kVerify);
}

CK_RV pkcs11api::C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    // Whatever the verdict, the verification is over.
    return Continue(
        hSession, pData && pSignature, &CSessionManager::GetActiveVerify, P11ReleaseMechanism,
        [&](CMechanism* m) { return m->Verify(pData, ulDataLen, pSignature, ulSignatureLen); },
        [](CK_RV) { return true; });
}

CK_RV pkcs11api::C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return UpdateOperation(hSession, pPart != nullptr, &CSessionManager::GetActiveVerify, false,
                           [&](CMechanism* m) { return m->VerifyUpdate(pPart, ulPartLen); });
}

// There is no output and so no length query or short buffer to wait for: once the mechanism has
// been called, the operation ends. A null pSignature returns earlier and keeps it.
CK_RV pkcs11api::C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    return Continue(
        hSession, pSignature != nullptr, &CSessionManager::GetActiveVerify, P11ReleaseMechanism,
        [&](CMechanism* m) { return m->VerifyFinal(pSignature, ulSignatureLen); },
        [](CK_RV) { return true; });
}

CK_RV pkcs11api::C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                     CK_OBJECT_HANDLE hKey)
{
    return OperationInit(hSession, pMechanism, hKey, kVerifyRecover);
}

// Unlike C_Verify this one returns data, so it ends by P11OperationDone and a length query leaves
// the operation in place.
CK_RV pkcs11api::C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                                 CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    return ProduceWithOperation(
        hSession, pSignature && pulDataLen, &CSessionManager::GetActiveVerifyRecover, pData, pulDataLen,
        [&](CMechanism* m) { return m->VerifyRecover(pSignature, ulSignatureLen, pData, pulDataLen); });
}
