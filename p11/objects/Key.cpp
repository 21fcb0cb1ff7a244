/*
 * Builds key objects and moves their material in and out of the form used for wrapping. The
 * constructors run from base to leaf, each setting the defaults of its own layer. Wrapping reads
 * the attributes and passes the bytes to ProduceOutput; unwrapping turns bytes back into
 * attributes. A secret key travels as its bare value, an RSA private key as an encoded structure
 * of its eight components. The RSA classes also keep prepared keys, which are dropped when a
 * component changes or the object is cleared.
 */
#include "Key.h"

#include "Attribute.h"
#include "Mechanism.h"
#include "Pkcs8.h"
#include "pkcs11meta.h"

#include <cstring>

namespace
{
// Bool returns an attribute that points at one of these, so they need static storage; a local
// would be gone by the time the caller used the pointer.
const CK_BBOOL kFalse = CK_FALSE;
const CK_BBOOL kTrue = CK_TRUE;

CK_ATTRIBUTE Bool(CK_ATTRIBUTE_TYPE type, bool value)
{
    return TemplateEntry(type, value ? &kTrue : &kFalse, 1);
}

CK_ATTRIBUTE Empty(CK_ATTRIBUTE_TYPE type)
{
    return TemplateEntry(type, nullptr, 0);
}

// The eight RSA components in PKCS #1 order.
const CK_ATTRIBUTE_TYPE kRsaComponents[kRsaComponentCount] = {
    CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
    CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
} // namespace

CKey::CKey(CK_SESSION_HANDLE owningSession, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType)
    : CPkcs11Object(owningSession, objectClass)
{
    // No generation mechanism is known for a fresh object, which agrees with CKA_LOCAL being
    // false.
    const CK_ULONG unavailable = CK_UNAVAILABLE_INFORMATION;
    const CK_ATTRIBUTE defaults[] = {TemplateEntry(CKA_KEY_TYPE, &keyType, sizeof keyType),
                                     Empty(CKA_ID),
                                     Empty(CKA_START_DATE),
                                     Empty(CKA_END_DATE),
                                     Bool(CKA_DERIVE, false),
                                     Bool(CKA_LOCAL, false),
                                     TemplateEntry(CKA_KEY_GEN_MECHANISM, &unavailable, sizeof unavailable)};
    SetAttributeValue(defaults, std::size(defaults), false, false);
}

// The answer for keys that have no wrapped form; CSecretKey and CRSAPrivateKey replace it.
CK_RV CKey::WrapKey(CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_KEY_NOT_WRAPPABLE;
}

CK_RV CKey::UnwrapKey(const CK_BYTE*, CK_ULONG)
{
    return CKR_FUNCTION_FAILED;
}

// keyType matters for secret keys only: private and public keys come out as RSA whatever it says.
// Any other class gives null, which the caller has to check for.
std::unique_ptr<CKey> CKey::CreateKey(CK_SESSION_HANDLE owningSession, CK_OBJECT_CLASS objectClass,
                                      CK_KEY_TYPE keyType)
{
    switch (objectClass)
    {
    case CKO_PRIVATE_KEY:
        return std::make_unique<CRSAPrivateKey>(owningSession);
    case CKO_SECRET_KEY:
        return std::make_unique<CSecretKey>(owningSession, keyType);
    case CKO_PUBLIC_KEY:
        return std::make_unique<CRSAPublicKey>(owningSession);
    default:
        return nullptr;
    }
}

CPublicKey::CPublicKey(CK_SESSION_HANDLE owningSession, CK_KEY_TYPE keyType)
    : CKey(owningSession, CKO_PUBLIC_KEY, keyType)
{
    const CK_ATTRIBUTE defaults[] = {Empty(CKA_SUBJECT),       Bool(CKA_ENCRYPT, true),
                                     Bool(CKA_VERIFY, true),   Bool(CKA_VERIFY_RECOVER, true),
                                     Bool(CKA_WRAP, true),     Bool(CKA_TRUSTED, false),
                                     Empty(CKA_CONTAINER_NAME)};
    SetAttributeValue(defaults, std::size(defaults), false, false);
}

CPrivateKey::CPrivateKey(CK_SESSION_HANDLE owningSession, CK_KEY_TYPE keyType)
    : CKey(owningSession, CKO_PRIVATE_KEY, keyType)
{
    // A fresh key is neither sensitive nor barred from extraction, so the two attributes that
    // speak about its whole past start as false too.
    const CK_ATTRIBUTE defaults[] = {Empty(CKA_SUBJECT),
                                     Bool(CKA_SENSITIVE, false),
                                     Bool(CKA_EXTRACTABLE, true),
                                     Bool(CKA_ALWAYS_SENSITIVE, false),
                                     Bool(CKA_NEVER_EXTRACTABLE, false),
                                     Bool(CKA_DECRYPT, true),
                                     Bool(CKA_SIGN, true),
                                     Bool(CKA_SIGN_RECOVER, true),
                                     Bool(CKA_UNWRAP, true),
                                     Empty(CKA_CONTAINER_NAME)};
    SetAttributeValue(defaults, std::size(defaults), false, false);
}

CSecretKey::CSecretKey(CK_SESSION_HANDLE owningSession, CK_KEY_TYPE keyType)
    : CKey(owningSession, CKO_SECRET_KEY, keyType)
{
    // CKA_VALUE_LEN must stay last, because it is left out by shortening the count: 13 entries are
    // set in general, 12 for a key type of fixed length.
    const CK_ATTRIBUTE defaults[] = {Bool(CKA_SENSITIVE, false),
                                     Bool(CKA_EXTRACTABLE, true),
                                     Bool(CKA_ALWAYS_SENSITIVE, false),
                                     Bool(CKA_NEVER_EXTRACTABLE, false),
                                     Bool(CKA_ENCRYPT, true),
                                     Bool(CKA_DECRYPT, true),
                                     Bool(CKA_SIGN, true),
                                     Bool(CKA_VERIFY, true),
                                     Bool(CKA_WRAP, true),
                                     Bool(CKA_UNWRAP, true),
                                     Bool(CKA_SECRET_KEY_FLAG, false),
                                     Empty(CKA_VALUE),
                                     Empty(CKA_VALUE_LEN)};
    // Key types of fixed length have no CKA_VALUE_LEN.
    const CK_ULONG count = std::size(defaults) - (pkcs11meta::IsFixedLengthSecretKey(keyType) ? 1 : 0);
    SetAttributeValue(defaults, count, false, false);
}

CK_RV CSecretKey::WrapKey(CK_BYTE_PTR pBuffer, CK_ULONG_PTR pulLength)
{
    CK_ATTRIBUTE value = Empty(CKA_VALUE);
    // A key without material has nothing to wrap.
    if (GetAttributeValueRef(&value, 1) != CKR_OK || value.ulValueLen == 0)
        return CKR_KEY_NOT_WRAPPABLE;
    return ProduceOutput(static_cast<const CK_BYTE*>(value.pValue), value.ulValueLen, pBuffer, pulLength);
}

CK_RV CSecretKey::UnwrapKey(const CK_BYTE* pData, CK_ULONG ulLength)
{
    const CK_KEY_TYPE keyType = GetKeyType();
    // Without a key type it cannot be decided whether CKA_VALUE_LEN belongs to the key.
    if (keyType == DV_UNKNOWN_VALUE)
        return CKR_FUNCTION_FAILED;
    const CK_ULONG length = ulLength;
    const CK_ATTRIBUTE values[] = {TemplateEntry(CKA_VALUE, pData, ulLength),
                                   TemplateEntry(CKA_VALUE_LEN, &length, sizeof length)};
    // CKA_VALUE comes first in the array, so a count of 1 sets the value alone.
    const CK_ULONG count = pkcs11meta::IsFixedLengthSecretKey(keyType) ? 1 : 2;
    // Whatever the reason the attributes are refused, the caller sees the data as an invalid
    // wrapped key.
    return SetAttributeValue(values, count, false, false) == CKR_OK ? CKR_OK : CKR_WRAPPED_KEY_INVALID;
}

CRSAPublicKey::CRSAPublicKey(CK_SESSION_HANDLE owningSession) : CPublicKey(owningSession, CKK_RSA)
{
    // Zero bits go with the modulus, which is still empty.
    const CK_ULONG bits = 0;
    const CK_ATTRIBUTE defaults[] = {Empty(CKA_MODULUS), TemplateEntry(CKA_MODULUS_BITS, &bits, sizeof bits),
                                     Empty(CKA_PUBLIC_EXPONENT)};
    SetAttributeValue(defaults, std::size(defaults), false, false);
}

// Prepared keys depend on the components, so they must not outlive the attributes cleared next.
void CRSAPublicKey::Clear()
{
    DropPreparedKeys();
    CPublicKey::Clear();
}

// Only a change to a component makes the prepared keys stale; changing a label, for instance,
// keeps them.
void CRSAPublicKey::AttributeChanged(CK_ATTRIBUTE_TYPE type)
{
    if (IsComponent(type))
        DropPreparedKeys();
}

void CRSAPrivateKey::Clear()
{
    DropPreparedKeys();
    CPrivateKey::Clear();
}

void CRSAPrivateKey::AttributeChanged(CK_ATTRIBUTE_TYPE type)
{
    if (IsComponent(type))
        DropPreparedKeys();
}

CRSAPrivateKey::CRSAPrivateKey(CK_SESSION_HANDLE owningSession) : CPrivateKey(owningSession, CKK_RSA)
{
    CK_ATTRIBUTE defaults[kRsaComponentCount];
    for (size_t i = 0; i < kRsaComponentCount; ++i)
        defaults[i] = Empty(kRsaComponents[i]);
    SetAttributeValue(defaults, kRsaComponentCount, false, false);
}

CK_RV CRSAPrivateKey::WrapKey(CK_BYTE_PTR pBuffer, CK_ULONG_PTR pulLength)
{
    // refs, components and kRsaComponents share one index, and the encoder takes the components in
    // that same order. Reordering the table would put values into the wrong fields.
    CK_ATTRIBUTE refs[kRsaComponentCount];
    for (size_t i = 0; i < kRsaComponentCount; ++i)
        refs[i] = Empty(kRsaComponents[i]);
    const CK_RV rv = GetAttributeValueRef(refs, kRsaComponentCount);
    if (rv != CKR_OK)
        return rv;
    CBinString components[kRsaComponentCount];
    for (size_t i = 0; i < kRsaComponentCount; ++i)
    {
        // A key whose material is elsewhere (on the card) or incomplete would wrap
        // as zeros that no reader accepts.
        if (refs[i].ulValueLen == 0)
            return CKR_KEY_NOT_WRAPPABLE;
        components[i] = CBinString(static_cast<const unsigned char*>(refs[i].pValue), refs[i].ulValueLen);
    }
    const CBinString info = EncodeRsaPrivateKeyInfo(components);
    return ProduceOutput(info, pBuffer, pulLength);
}

CK_RV CRSAPrivateKey::UnwrapKey(const CK_BYTE* pData, CK_ULONG ulLength)
{
    CBinString components[kRsaComponentCount];
    // The null test comes first, so no string is ever built from a null pointer.
    if (!pData || !DecodeRsaPrivateKeyInfo(CBinString(pData, ulLength), components))
        return CKR_WRAPPED_KEY_INVALID;
    // These entries point into components, which must stay alive until SetAttributeValue returns.
    // All eight are set in one call.
    CK_ATTRIBUTE values[kRsaComponentCount];
    for (size_t i = 0; i < kRsaComponentCount; ++i)
        values[i] = TemplateEntry(kRsaComponents[i], static_cast<const unsigned char*>(components[i]),
                                  components[i].Length());
    return SetAttributeValue(values, kRsaComponentCount, false, false);
}

// Without CKA_MODULUS_BITS the default applies, so a defaultBits of 2048 gives 2048. An entry with
// no value or the wrong size is an error and leaves bits unchanged. The number itself is not
// checked for range, so 0 is passed on as it is.
CK_RV GetModulusBits(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ULONG defaultBits, CK_ULONG& bits)
{
    const CK_ATTRIBUTE* a = GetAttributePtr(pTemplate, ulCount, CKA_MODULUS_BITS);
    if (!a)
    {
        bits = defaultBits;
        return CKR_OK;
    }
    if (!a->pValue || a->ulValueLen != sizeof(CK_ULONG))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // Copied bytewise because the template's pointer need not be aligned for a CK_ULONG.
    std::memcpy(&bits, a->pValue, sizeof bits);
    return CKR_OK;
}
