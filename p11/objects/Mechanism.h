// The base of every mechanism, in software or on the card. A slot keeps one
// prototype per type; each operation works on a clone made at its Init.
#pragma once

#include "dunvale_vendor.h"
#include "RingLink.h"
#include "pkcs11.h"

class CBinString;
class CPkcs11Object;

class CMechanism : public CRingLink<CMechanism>
{
  public:
    CMechanism();
    virtual ~CMechanism();
    CMechanism& operator=(const CMechanism&) = delete;

    virtual CK_MECHANISM_TYPE GetType() const = 0;
    virtual CK_ULONG GetBlockSize() const;
    // One CKF_ flag of the mechanism information; refused when the mechanism lacks it.
    virtual CK_RV SetOperation(CK_FLAGS kind);
    virtual CK_RV SetParam(const void* pParameter, CK_ULONG ulParameterLen);
    virtual CK_RV CheckTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    virtual void SetEncryptionKey(CPkcs11Object* key);
    virtual void SetAuthenticationKey(CPkcs11Object* key);
    // The saved state: each level writes its part at the cursor and advances it.
    virtual CK_ULONG GetOperationStateLen() const;
    virtual CK_RV GetOperationState(CK_BYTE*& cursor) const;
    virtual CK_RV SetOperationState(const CK_BYTE*& cursor);

    virtual CK_RV EncryptInit();
    virtual CK_RV Encrypt(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);
    virtual CK_RV EncryptUpdate(const CK_BYTE* pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pOut,
                                CK_ULONG_PTR pulOutLen);
    virtual CK_RV EncryptFinal(CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);
    virtual CK_RV DecryptInit();
    virtual CK_RV Decrypt(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);
    virtual CK_RV DecryptUpdate(const CK_BYTE* pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pOut,
                                CK_ULONG_PTR pulOutLen);
    virtual CK_RV DecryptFinal(CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);
    virtual CK_RV DigestInit();
    virtual CK_RV Digest(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                         CK_ULONG_PTR pulDigestLen);
    virtual CK_RV DigestUpdate(const CK_BYTE* pPart, CK_ULONG ulPartLen);
    virtual CK_RV DigestKey(CPkcs11Object* key);
    virtual CK_RV DigestFinal(CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen);
    virtual CK_RV SignInit();
    virtual CK_RV Sign(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                       CK_ULONG_PTR pulSignatureLen);
    virtual CK_RV SignUpdate(const CK_BYTE* pPart, CK_ULONG ulPartLen);
    virtual CK_RV SignFinal(CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
    virtual CK_RV SignRecoverInit();
    virtual CK_RV SignRecover(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                              CK_ULONG_PTR pulSignatureLen);
    virtual CK_RV VerifyInit();
    virtual CK_RV Verify(const CK_BYTE* pData, CK_ULONG ulDataLen, const CK_BYTE* pSignature,
                         CK_ULONG ulSignatureLen);
    virtual CK_RV VerifyUpdate(const CK_BYTE* pPart, CK_ULONG ulPartLen);
    virtual CK_RV VerifyFinal(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen);
    virtual CK_RV VerifyRecoverInit();
    virtual CK_RV VerifyRecover(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                                CK_ULONG_PTR pulDataLen);
    // DV_UNKNOWN_VALUE: not bound to a key type.
    virtual CK_KEY_TYPE GetKeyType() const;
    virtual CK_RV GenerateKey(CPkcs11Object* key);
    virtual CK_RV GenerateKeyPair(CPkcs11Object* privateKey, CPkcs11Object* publicKey);
    virtual CK_RV DeriveKey(CPkcs11Object* baseKey, CPkcs11Object* newKey);
    virtual CK_RV Wrap(CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen, CPkcs11Object* key);
    virtual CK_RV Unwrap(const CK_BYTE* pWrappedKey, CK_ULONG ulWrappedKeyLen, CPkcs11Object* key);
    // A new mechanism of the same kind and parameters, without operation state.
    virtual CMechanism* Clone() const = 0;

    // Drops both keys and the operation.
    void Clear();
    CK_MECHANISM_INFO GetMechanismInfo() const { return m_info; }
    CK_FLAGS GetOperation() const { return m_operation; }
    bool IsEncryptOperation() const { return (m_operation & CKF_ENCRYPT) != 0; }
    bool IsDecryptOperation() const { return (m_operation & CKF_DECRYPT) != 0; }
    bool IsDigestOperation() const { return (m_operation & CKF_DIGEST) != 0; }
    bool IsSignOperation() const { return (m_operation & CKF_SIGN) != 0; }
    bool IsSignRecoverOperation() const { return (m_operation & CKF_SIGN_RECOVER) != 0; }
    bool IsVerifyOperation() const { return (m_operation & CKF_VERIFY) != 0; }
    bool IsVerifyRecoverOperation() const { return (m_operation & CKF_VERIFY_RECOVER) != 0; }
    bool IsWrapOperation() const { return (m_operation & CKF_WRAP) != 0; }
    bool IsUnwrapOperation() const { return (m_operation & CKF_UNWRAP) != 0; }

    // The slot's prototype list is a CRingLink ring.

  protected:
    CMechanism(CK_ULONG minKeySize, CK_ULONG maxKeySize, CK_FLAGS flags);
    // A copy takes the mechanism information only: no keys, no operation, a ring
    // of one. Lets a derived Clone() be a copy of the prototype.
    CMechanism(const CMechanism& prototype);

    CK_MECHANISM_INFO m_info;
    CPkcs11Object* m_encryptionKey = nullptr;     // not owned
    CPkcs11Object* m_authenticationKey = nullptr; // not owned

  private:
    CK_FLAGS m_operation = 0;
};

// The PKCS#11 output rule shared by every mechanism and by key wrapping: the
// needed length always goes to *pulDestinationLen; a null destination is a
// length query (CKR_OK); a short one gives CKR_BUFFER_TOO_SMALL.
CK_RV ProduceOutput(const CK_BYTE* pSource, CK_ULONG ulSourceLen, CK_BYTE_PTR pDestination,
                    CK_ULONG_PTR pulDestinationLen);
CK_RV ProduceOutput(const CBinString& source, CK_BYTE_PTR pDestination, CK_ULONG_PTR pulDestinationLen);

// The machine setting DisableSessionCheck, read once per process.
bool DisableSessionCheck();
