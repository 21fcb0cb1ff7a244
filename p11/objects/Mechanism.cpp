/*
 * Supplies the default behaviour of a mechanism, so that a derived class overrides just the
 * operations it supports. The Init defaults succeed and the data operations refuse; whether a kind
 * of operation is allowed at all is decided in SetOperation against the flags in m_info. The keys,
 * the operation kind and m_info are the state the levels share, and the first three of the four
 * saved state words begin with the operation kind. ProduceOutput hands results to the caller under
 * one length rule.
 */
#include "Mechanism.h"

#include "BinString.h"
#include "RegHelpers.h"
#include "Regwrapper.h"

#include <cstring>

CMechanism::CMechanism() : m_info{0, 0, 0} {}

CMechanism::CMechanism(CK_ULONG minKeySize, CK_ULONG maxKeySize, CK_FLAGS flags)
    : m_info{minKeySize, maxKeySize, flags}
{
}

// Naming CRingLink() keeps the clone out of the prototype's ring. The keys and the operation take
// their in-class initial values, so a field added to this class reaches a clone only if it is
// copied here.
CMechanism::CMechanism(const CMechanism& prototype) : CRingLink(), m_info(prototype.m_info) {}

CMechanism::~CMechanism() = default;

CK_ULONG CMechanism::GetBlockSize() const
{
    return 1;
}

CK_RV CMechanism::SetOperation(CK_FLAGS kind)
{
    // Any bit of kind outside the mechanism's flags refuses the call and leaves the earlier
    // operation in place. With flags 0x300 (encrypt and decrypt), kind 0x100 passes, while 0x800
    // (sign) leaves a bit over and is refused.
    if ((kind & ~m_info.flags) != 0)
        return CKR_MECHANISM_INVALID;
    m_operation = kind;
    return CKR_OK;
}

CK_RV CMechanism::SetParam(const void* pParameter, CK_ULONG ulParameterLen)
{
    // Mechanisms with a parameter read it in their own SetParam.
    return !pParameter && ulParameterLen == 0 ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
}

CK_RV CMechanism::CheckTemplate(const CK_ATTRIBUTE*, CK_ULONG)
{
    return CKR_OK;
}

void CMechanism::SetEncryptionKey(CPkcs11Object* key)
{
    m_encryptionKey = key;
}

void CMechanism::SetAuthenticationKey(CPkcs11Object* key)
{
    m_authenticationKey = key;
}

// Operation kind, then minimum, maximum and flags: four words in host order.
CK_ULONG CMechanism::GetOperationStateLen() const
{
    // This is 32 bytes where CK_ULONG has 8 bytes and 16 where it has 4, so a saved state does not
    // carry over between such builds.
    return 4 * sizeof(CK_ULONG);
}

CK_RV CMechanism::GetOperationState(CK_BYTE*& cursor) const
{
    const CK_ULONG words[4] = {m_operation, m_info.ulMinKeySize, m_info.ulMaxKeySize, m_info.flags};
    // The cursor is a byte position that need not be aligned for CK_ULONG, hence memcpy.
    std::memcpy(cursor, words, sizeof words);
    cursor += sizeof words;
    return CKR_OK;
}

CK_RV CMechanism::SetOperationState(const CK_BYTE*& cursor)
{
    CK_ULONG words[4];
    std::memcpy(words, cursor, sizeof words);
    cursor += sizeof words;
    // The word order must stay that of GetOperationState.
    m_operation = words[0];
    m_info = CK_MECHANISM_INFO{words[1], words[2], words[3]};
    return CKR_OK;
}

CK_RV CMechanism::EncryptInit()
{
    // Success here lets a mechanism without set-up work override Encrypt alone; it does not show
    // that encryption is supported. The other Init defaults follow the same rule.
    return CKR_OK;
}

CK_RV CMechanism::Encrypt(const CK_BYTE*, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_MECHANISM_INVALID;
}

CK_RV CMechanism::EncryptUpdate(const CK_BYTE*, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_MECHANISM_INVALID;
}

CK_RV CMechanism::EncryptFinal(CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_MECHANISM_INVALID;
}

CK_RV CMechanism::DecryptInit()
{
    return CKR_OK;
}

CK_RV CMechanism::Decrypt(const CK_BYTE*, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_MECHANISM_INVALID;
}

CK_RV CMechanism::DecryptUpdate(const CK_BYTE*, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_MECHANISM_INVALID;
}

CK_RV CMechanism::DecryptFinal(CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_MECHANISM_INVALID;
}

CK_RV CMechanism::DigestInit()
{
    return CKR_OK;
}

CK_RV CMechanism::Digest(const CK_BYTE*, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_MECHANISM_INVALID;
}

CK_RV CMechanism::DigestUpdate(const CK_BYTE*, CK_ULONG)
{
    return CKR_MECHANISM_INVALID;
}

CK_RV CMechanism::DigestKey(CPkcs11Object*)
{
    return CKR_KEY_INDIGESTIBLE;
}

CK_RV CMechanism::DigestFinal(CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_MECHANISM_INVALID;
}

CK_RV CMechanism::SignInit()
{
    return CKR_OK;
}

CK_RV CMechanism::Sign(const CK_BYTE*, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_MECHANISM_INVALID;
}

CK_RV CMechanism::SignUpdate(const CK_BYTE*, CK_ULONG)
{
    return CKR_MECHANISM_INVALID;
}

CK_RV CMechanism::SignFinal(CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_MECHANISM_INVALID;
}

CK_RV CMechanism::SignRecoverInit()
{
    return CKR_OK;
}

CK_RV CMechanism::SignRecover(const CK_BYTE*, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_MECHANISM_INVALID;
}

CK_RV CMechanism::VerifyInit()
{
    return CKR_OK;
}

CK_RV CMechanism::Verify(const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG)
{
    return CKR_MECHANISM_INVALID;
}

CK_RV CMechanism::VerifyUpdate(const CK_BYTE*, CK_ULONG)
{
    return CKR_MECHANISM_INVALID;
}

CK_RV CMechanism::VerifyFinal(const CK_BYTE*, CK_ULONG)
{
    return CKR_MECHANISM_INVALID;
}

CK_RV CMechanism::VerifyRecoverInit()
{
    return CKR_OK;
}

CK_RV CMechanism::VerifyRecover(const CK_BYTE*, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_MECHANISM_INVALID;
}

CK_KEY_TYPE CMechanism::GetKeyType() const
{
    return DV_UNKNOWN_VALUE;
}

CK_RV CMechanism::GenerateKey(CPkcs11Object*)
{
    return CKR_MECHANISM_INVALID;
}

CK_RV CMechanism::GenerateKeyPair(CPkcs11Object*, CPkcs11Object*)
{
    return CKR_MECHANISM_INVALID;
}

CK_RV CMechanism::DeriveKey(CPkcs11Object*, CPkcs11Object*)
{
    return CKR_MECHANISM_INVALID;
}

CK_RV CMechanism::Wrap(CK_BYTE_PTR, CK_ULONG_PTR, CPkcs11Object*)
{
    return CKR_MECHANISM_INVALID;
}

CK_RV CMechanism::Unwrap(const CK_BYTE*, CK_ULONG, CPkcs11Object*)
{
    return CKR_MECHANISM_INVALID;
}

// The keys are not owned, so they are forgotten and not deleted. m_info stays, and so does
// whatever a derived class holds, because this method is not virtual.
void CMechanism::Clear()
{
    m_encryptionKey = nullptr;
    m_authenticationKey = nullptr;
    m_operation = 0;
}

CK_RV ProduceOutput(const CK_BYTE* pSource, CK_ULONG ulSourceLen, CK_BYTE_PTR pDestination,
                    CK_ULONG_PTR pulDestinationLen)
{
    if (!pulDestinationLen)
        return CKR_ARGUMENTS_BAD;
    // The caller's room must be read before the needed length overwrites it. For 20 bytes and room
    // for 16, the caller gets 20 back with CKR_BUFFER_TOO_SMALL, and nothing is copied.
    const CK_ULONG room = *pulDestinationLen;
    *pulDestinationLen = ulSourceLen;
    if (!pDestination)
        return CKR_OK;
    if (room < ulSourceLen)
        return CKR_BUFFER_TOO_SMALL;
    // An empty source may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (ulSourceLen)
        std::memcpy(pDestination, pSource, ulSourceLen);
    return CKR_OK;
}

CK_RV ProduceOutput(const CBinString& source, CK_BYTE_PTR pDestination, CK_ULONG_PTR pulDestinationLen)
{
    return ProduceOutput(static_cast<const unsigned char*>(source), source.Length(), pDestination,
                         pulDestinationLen);
}

bool DisableSessionCheck()
{
    // Read on the first call only; a missing key or value is a plain "no".
    static const bool disabled = RegMachineFlag("DisableSessionCheck");
    return disabled;
}
