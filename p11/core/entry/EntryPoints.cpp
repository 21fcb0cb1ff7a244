// The exported entry points and the function list, each a forward to its body
// through one guard: the place where a call's result learns that the card left.
#include "CallFrame.h"
#include "LibraryLoad.h"
#include "Pkcs11Api.h"

namespace
{
// Only declared: the specialization below splits a function type into its arguments, and any body
// that does not return CK_RV fails to compile here.
template <typename Signature, Signature* Body> struct CallGuard;

// The body is a template argument, so each entry point gets its own plain function with the body's
// exact signature. That is what lets Call stand both in the function list and behind an exported
// name.
template <typename... Args, CK_RV (*Body)(Args...)> struct CallGuard<CK_RV(Args...), Body>
{
    // The arguments are the C pointers, integers and handles of the interface, so passing them by
    // value costs nothing and changes nothing for the body.
    static CK_RV Call(Args... args)
    {
        P11CallBegins();
        // The body's result goes through P11CallOutcome, and what that returns is what the
        // application sees, so it can differ from the body's own code.
        return P11CallOutcome(Body(args...));
    }
};

// decltype yields the function type that the specialization matches. It needs one unambiguous
// function of that name in pkcs11api; an overload would not compile.
#define DUNVALE_GUARDED(name) CallGuard<decltype(pkcs11api::name), &pkcs11api::name>::Call

// The args parameter is there because the list macro supplies it; only the name is used. The comma
// at the end belongs to the macro, so the expansions line up as initializers.
#define DUNVALE_LIST_ENTRY(name, args) DUNVALE_GUARDED(name),
// Version 2.20, the 68 standard entries in header order, then the extensions.
const CK_DUNVALE_FUNCTION_LIST functionList = {{{2, 20}, CK_PKCS11_FUNCTIONS(DUNVALE_LIST_ENTRY)},
                                               DUNVALE_GUARDED(C_CreateSlot),
                                               DUNVALE_GUARDED(C_DestroySlot)};
#undef DUNVALE_LIST_ENTRY
} // namespace

// Hands out the address of the static list, so the caller has nothing to free and the pointer
// stays good while the library is loaded. Only the standard part is exposed by type; the two slot
// extensions lie behind it.
CK_RV pkcs11api::C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    if (!ppFunctionList)
        return CKR_ARGUMENTS_BAD;
    // Applications get a non-const pointer by the standard's prototype; the list
    // itself is read-only.
    *ppFunctionList = const_cast<CK_FUNCTION_LIST_PTR>(&functionList.standard);
    return CKR_OK;
}

// Does nothing when called. It is an external symbol, and a reference to it from elsewhere makes a
// linker take this object file in from a static library.
void PKCS11SwitchFoolTheLinker() {}

// C linkage keeps the names unmangled, so an application can look them up in the loaded library.
// They share their names with the bodies, but the macro qualifies those with pkcs11api, so no
// function here calls itself. A call by exported name and one through the function list run the
// same guard.
extern "C"
{
    // By the standard this comes before the other calls, apart from C_GetFunctionList.
    DUNVALE_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
    {
        return DUNVALE_GUARDED(C_Initialize)(pInitArgs);
    }

    // Ends the use of the library; by the standard pReserved must be null, and it is passed on for
    // the body to judge.
    DUNVALE_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved)
    {
        return DUNVALE_GUARDED(C_Finalize)(pReserved);
    }

    DUNVALE_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo)
    {
        return DUNVALE_GUARDED(C_GetInfo)(pInfo);
    }

    // Applications usually look up this one name and reach the rest through the list. It is
    // guarded like the others, so P11CallBegins can run here before C_Initialize has.
    DUNVALE_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
    {
        return DUNVALE_GUARDED(C_GetFunctionList)(ppFunctionList);
    }

    // By the standard a null pSlotList asks for the number of slots, and a second call fetches
    // them.
    DUNVALE_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
    {
        return DUNVALE_GUARDED(C_GetSlotList)(tokenPresent, pSlotList, pulCount);
    }

    DUNVALE_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
    {
        return DUNVALE_GUARDED(C_GetSlotInfo)(slotID, pInfo);
    }

    DUNVALE_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
    {
        return DUNVALE_GUARDED(C_GetTokenInfo)(slotID, pInfo);
    }

    // The same two-step use as C_GetSlotList: first the count, then the array.
    DUNVALE_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                            CK_ULONG_PTR pulCount)
    {
        return DUNVALE_GUARDED(C_GetMechanismList)(slotID, pMechanismList, pulCount);
    }

    DUNVALE_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                            CK_MECHANISM_INFO_PTR pInfo)
    {
        return DUNVALE_GUARDED(C_GetMechanismInfo)(slotID, type, pInfo);
    }

    // pLabel has no length argument because the standard fixes it at 32 bytes, padded with blanks
    // and without a terminating zero.
    DUNVALE_EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                                     CK_UTF8CHAR_PTR pLabel)
    {
        return DUNVALE_GUARDED(C_InitToken)(slotID, pPin, ulPinLen, pLabel);
    }

    // PINs travel as pointer and length and need not end in a zero, so both must reach the body
    // together.
    DUNVALE_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
    {
        return DUNVALE_GUARDED(C_InitPIN)(hSession, pPin, ulPinLen);
    }

    // The old pair comes before the new one. Both have the same types, so the compiler would not
    // notice if they were swapped.
    DUNVALE_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                                  CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
    {
        return DUNVALE_GUARDED(C_SetPIN)(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);
    }

    // The handle written to phSession is what the session calls below take; the slot can be read
    // back from it.
    DUNVALE_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                                       CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession)
    {
        return DUNVALE_GUARDED(C_OpenSession)(slotID, flags, pApplication, Notify, phSession);
    }

    // The session is the holder of any unfinished operation's mechanism.
    DUNVALE_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
    {
        return DUNVALE_GUARDED(C_CloseSession)(hSession);
    }

    // Takes a slot, not a session, unlike its neighbours. Both are plain integers, so a mix-up
    // would compile.
    DUNVALE_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
    {
        return DUNVALE_GUARDED(C_CloseAllSessions)(slotID);
    }

    DUNVALE_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
    {
        return DUNVALE_GUARDED(C_GetSessionInfo)(hSession, pInfo);
    }

    DUNVALE_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                             CK_ULONG_PTR pulOperationStateLen)
    {
        return DUNVALE_GUARDED(C_GetOperationState)(hSession, pOperationState, pulOperationStateLen);
    }

    // The encryption key comes before the authentication key; both are object handles, so their
    // order is not checked by the compiler.
    DUNVALE_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                             CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                                             CK_OBJECT_HANDLE hAuthenticationKey)
    {
        return DUNVALE_GUARDED(C_SetOperationState)(hSession, pOperationState, ulOperationStateLen,
                                                    hEncryptionKey, hAuthenticationKey);
    }

    // The login belongs to the token and not to one session, which is why the signing calls may
    // log out a whole slot.
    DUNVALE_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                                 CK_ULONG ulPinLen)
    {
        return DUNVALE_GUARDED(C_Login)(hSession, userType, pPin, ulPinLen);
    }

    DUNVALE_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession)
    {
        return DUNVALE_GUARDED(C_Logout)(hSession);
    }

    // pTemplate is an array of ulCount attributes, as in the other calls with a template.
    DUNVALE_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                        CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject)
    {
        return DUNVALE_GUARDED(C_CreateObject)(hSession, pTemplate, ulCount, phObject);
    }

    DUNVALE_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                      CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                      CK_OBJECT_HANDLE_PTR phNewObject)
    {
        return DUNVALE_GUARDED(C_CopyObject)(hSession, hObject, pTemplate, ulCount, phNewObject);
    }

    DUNVALE_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
    {
        return DUNVALE_GUARDED(C_DestroyObject)(hSession, hObject);
    }

    DUNVALE_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                         CK_ULONG_PTR pulSize)
    {
        return DUNVALE_GUARDED(C_GetObjectSize)(hSession, hObject, pulSize);
    }

    // The template is used in both directions: the caller names the attributes, and the values and
    // lengths come back in the same array.
    DUNVALE_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                             CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
    {
        return DUNVALE_GUARDED(C_GetAttributeValue)(hSession, hObject, pTemplate, ulCount);
    }

    DUNVALE_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                             CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
    {
        return DUNVALE_GUARDED(C_SetAttributeValue)(hSession, hObject, pTemplate, ulCount);
    }

    // Starts a search that C_FindObjects reads in portions and C_FindObjectsFinal closes.
    DUNVALE_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                           CK_ULONG ulCount)
    {
        return DUNVALE_GUARDED(C_FindObjectsInit)(hSession, pTemplate, ulCount);
    }

    // By the standard a count of 0 in *pulObjectCount means the search has nothing more to give.
    DUNVALE_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                       CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
    {
        return DUNVALE_GUARDED(C_FindObjects)(hSession, phObject, ulMaxObjectCount, pulObjectCount);
    }

    DUNVALE_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
    {
        return DUNVALE_GUARDED(C_FindObjectsFinal)(hSession);
    }

    // Begins an operation that either one C_Encrypt or a run of C_EncryptUpdate calls and a
    // C_EncryptFinal completes.
    DUNVALE_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                       CK_OBJECT_HANDLE hKey)
    {
        return DUNVALE_GUARDED(C_EncryptInit)(hSession, pMechanism, hKey);
    }

    // For the single call both lengths matter: ulDataLen is input, while *pulEncryptedDataLen is
    // the buffer size going in and the result's length coming out.
    DUNVALE_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                   CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen)
    {
        return DUNVALE_GUARDED(C_Encrypt)(hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
    }

    DUNVALE_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                         CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
    {
        return DUNVALE_GUARDED(C_EncryptUpdate)(hSession, pPart, ulPartLen, pEncryptedPart,
                                                pulEncryptedPartLen);
    }

    // Has no input part; it fetches what the mechanism still holds back after the updates.
    DUNVALE_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                                        CK_ULONG_PTR pulLastEncryptedPartLen)
    {
        return DUNVALE_GUARDED(C_EncryptFinal)(hSession, pLastEncryptedPart, pulLastEncryptedPartLen);
    }

    // Occupies the same place in the session as C_EncryptInit, so the two cannot be open together
    // in one session.
    DUNVALE_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                       CK_OBJECT_HANDLE hKey)
    {
        return DUNVALE_GUARDED(C_DecryptInit)(hSession, pMechanism, hKey);
    }

    DUNVALE_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                                   CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
    {
        return DUNVALE_GUARDED(C_Decrypt)(hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
    }

    // The output may be shorter than the input part, as a mechanism can hold back a block until
    // C_DecryptFinal.
    DUNVALE_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                         CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                         CK_ULONG_PTR pulPartLen)
    {
        return DUNVALE_GUARDED(C_DecryptUpdate)(hSession, pEncryptedPart, ulEncryptedPartLen, pPart,
                                                pulPartLen);
    }

    DUNVALE_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                                        CK_ULONG_PTR pulLastPartLen)
    {
        return DUNVALE_GUARDED(C_DecryptFinal)(hSession, pLastPart, pulLastPartLen);
    }

    // The one Init among the crypto calls without a key handle; it can run beside an open cipher
    // or signature.
    DUNVALE_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
    {
        return DUNVALE_GUARDED(C_DigestInit)(hSession, pMechanism);
    }

    DUNVALE_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                  CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
    {
        return DUNVALE_GUARDED(C_Digest)(hSession, pData, ulDataLen, pDigest, pulDigestLen);
    }

    // May be repeated; an error from the mechanism ends the digest and a new C_DigestInit is
    // needed.
    DUNVALE_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
    {
        return DUNVALE_GUARDED(C_DigestUpdate)(hSession, pPart, ulPartLen);
    }

    // Feeds a key's value into the running digest by handle, so the application does not have to
    // hold the value. An unknown handle keeps the digest open.
    DUNVALE_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey)
    {
        return DUNVALE_GUARDED(C_DigestKey)(hSession, hKey);
    }

    // After a buffer has been filled the digest is gone, and a further call gets
    // CKR_OPERATION_NOT_INITIALIZED.
    DUNVALE_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                                       CK_ULONG_PTR pulDigestLen)
    {
        return DUNVALE_GUARDED(C_DigestFinal)(hSession, pDigest, pulDigestLen);
    }

    // Checks the key's type and its permission to sign now, so that a wrong key fails here and not
    // at C_Sign.
    DUNVALE_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                    CK_OBJECT_HANDLE hKey)
    {
        return DUNVALE_GUARDED(C_SignInit)(hSession, pMechanism, hKey);
    }

    // The result can be a signature while the login is already gone, since the sessions follow the
    // token after the mechanism's call.
    DUNVALE_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
    {
        return DUNVALE_GUARDED(C_Sign)(hSession, pData, ulDataLen, pSignature, pulSignatureLen);
    }

    DUNVALE_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
    {
        return DUNVALE_GUARDED(C_SignUpdate)(hSession, pPart, ulPartLen);
    }

    // Asking for the length with a null pSignature keeps the operation, so the data parts need not
    // be sent again.
    DUNVALE_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                     CK_ULONG_PTR pulSignatureLen)
    {
        return DUNVALE_GUARDED(C_SignFinal)(hSession, pSignature, pulSignatureLen);
    }

    // A separate permission from plain signing: the key is asked CanSignRecover, not CanSign.
    DUNVALE_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                           CK_OBJECT_HANDLE hKey)
    {
        return DUNVALE_GUARDED(C_SignRecoverInit)(hSession, pMechanism, hKey);
    }

    DUNVALE_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                       CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
    {
        return DUNVALE_GUARDED(C_SignRecover)(hSession, pData, ulDataLen, pSignature, pulSignatureLen);
    }

    DUNVALE_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                      CK_OBJECT_HANDLE hKey)
    {
        return DUNVALE_GUARDED(C_VerifyInit)(hSession, pMechanism, hKey);
    }

    // ulSignatureLen is passed by value, as the signature is input here; in C_Sign the length is a
    // pointer.
    DUNVALE_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                  CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
    {
        return DUNVALE_GUARDED(C_Verify)(hSession, pData, ulDataLen, pSignature, ulSignatureLen);
    }

    // An error ends the verification, so C_VerifyFinal afterwards finds no operation.
    DUNVALE_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
    {
        return DUNVALE_GUARDED(C_VerifyUpdate)(hSession, pPart, ulPartLen);
    }

    DUNVALE_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                       CK_ULONG ulSignatureLen)
    {
        return DUNVALE_GUARDED(C_VerifyFinal)(hSession, pSignature, ulSignatureLen);
    }

    // Needs a key that allows verify-recover; the operation is then completed by C_VerifyRecover
    // alone, as there are no update calls for it.
    DUNVALE_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                             CK_OBJECT_HANDLE hKey)
    {
        return DUNVALE_GUARDED(C_VerifyRecoverInit)(hSession, pMechanism, hKey);
    }

    // Signature in, data out: the reverse order of C_SignRecover's arguments, with pointers of the
    // same type, so a swap would compile.
    DUNVALE_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                         CK_ULONG ulSignatureLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
    {
        return DUNVALE_GUARDED(C_VerifyRecover)(hSession, pSignature, ulSignatureLen, pData, pulDataLen);
    }

    // The four combined updates from here on take one part for two operations. That works because
    // the digest is kept apart from the cipher in the session.
    DUNVALE_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                               CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                               CK_ULONG_PTR pulEncryptedPartLen)
    {
        return DUNVALE_GUARDED(C_DigestEncryptUpdate)(hSession, pPart, ulPartLen, pEncryptedPart,
                                                      pulEncryptedPartLen);
    }

    // The input is ciphertext and the output plaintext, the other way round from
    // C_DigestEncryptUpdate.
    DUNVALE_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                               CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                               CK_ULONG_PTR pulPartLen)
    {
        return DUNVALE_GUARDED(C_DecryptDigestUpdate)(hSession, pEncryptedPart, ulEncryptedPartLen, pPart,
                                                      pulPartLen);
    }

    // Signing and encrypting both use the session's shared mechanism place, and OperationInit
    // refuses a second operation there.
    DUNVALE_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                             CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                             CK_ULONG_PTR pulEncryptedPartLen)
    {
        return DUNVALE_GUARDED(C_SignEncryptUpdate)(hSession, pPart, ulPartLen, pEncryptedPart,
                                                    pulEncryptedPartLen);
    }

    DUNVALE_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                               CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                               CK_ULONG_PTR pulPartLen)
    {
        return DUNVALE_GUARDED(C_DecryptVerifyUpdate)(hSession, pEncryptedPart, ulEncryptedPartLen, pPart,
                                                      pulPartLen);
    }

    // Makes one key from a template and writes its handle to phKey; no separate Init call comes
    // before it.
    DUNVALE_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                       CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                       CK_OBJECT_HANDLE_PTR phKey)
    {
        return DUNVALE_GUARDED(C_GenerateKey)(hSession, pMechanism, pTemplate, ulCount, phKey);
    }

    // Eight arguments in public-then-private order, for the templates as well as the two handles.
    // Swapping the halves would compile, since their types are the same.
    DUNVALE_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                           CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                           CK_ULONG ulPublicKeyAttributeCount,
                                           CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                           CK_ULONG ulPrivateKeyAttributeCount,
                                           CK_OBJECT_HANDLE_PTR phPublicKey,
                                           CK_OBJECT_HANDLE_PTR phPrivateKey)
    {
        return DUNVALE_GUARDED(C_GenerateKeyPair)(hSession, pMechanism, pPublicKeyTemplate,
                                                  ulPublicKeyAttributeCount, pPrivateKeyTemplate,
                                                  ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
    }

    // The wrapping key comes first, the key to be wrapped second; both are handles, so the
    // compiler does not guard their order.
    DUNVALE_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                                   CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
    {
        return DUNVALE_GUARDED(C_WrapKey)(hSession, pMechanism, hWrappingKey, hKey, pWrappedKey,
                                          pulWrappedKeyLen);
    }

    // The wrapped bytes are input with their length by value, and the template describes the key
    // object to be made from them.
    DUNVALE_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                     CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                                     CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                                     CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
    {
        return DUNVALE_GUARDED(C_UnwrapKey)(hSession, pMechanism, hUnwrappingKey, pWrappedKey,
                                            ulWrappedKeyLen, pTemplate, ulAttributeCount, phKey);
    }

    // hBaseKey is the source of the derivation; the new key's handle goes to phKey.
    DUNVALE_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                     CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,
                                     CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
    {
        return DUNVALE_GUARDED(C_DeriveKey)(hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount,
                                            phKey);
    }

    DUNVALE_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen)
    {
        return DUNVALE_GUARDED(C_SeedRandom)(hSession, pSeed, ulSeedLen);
    }

    // ulRandomLen is a plain number: the caller chooses how many bytes it gets, so there is no
    // length query.
    DUNVALE_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData,
                                          CK_ULONG ulRandomLen)
    {
        return DUNVALE_GUARDED(C_GenerateRandom)(hSession, RandomData, ulRandomLen);
    }

    // A leftover of the standard's old parallel calls, kept because the function list has a fixed
    // place for it.
    DUNVALE_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession)
    {
        return DUNVALE_GUARDED(C_GetFunctionStatus)(hSession);
    }

    // Stays for the same reason as C_GetFunctionStatus: the standard list would not be complete
    // without it.
    DUNVALE_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession)
    {
        return DUNVALE_GUARDED(C_CancelFunction)(hSession);
    }

    // The only standard call here that can wait for something to happen, unless flags carries
    // CKF_DONT_BLOCK.
    DUNVALE_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
    {
        return DUNVALE_GUARDED(C_WaitForSlotEvent)(flags, pSlot, pReserved);
    }

    // An extension outside the standard: its place in the list comes after the 68 entries, so
    // their layout is not disturbed. The new slot's number goes to pSlotID.
    DUNVALE_EXPORT CK_RV C_CreateSlot(CK_BYTE_PTR pReader, CK_SLOT_ID_PTR pSlotID)
    {
        return DUNVALE_GUARDED(C_CreateSlot)(pReader, pSlotID);
    }

    // The counterpart of C_CreateSlot, taking the slot number and not the reader.
    DUNVALE_EXPORT CK_RV C_DestroySlot(CK_SLOT_ID slotID)
    {
        return DUNVALE_GUARDED(C_DestroySlot)(slotID);
    }
}
