// Key objects: each class adds its part of the PKCS#11 default template, so that a
// key made from a short template, a card entry or key generation carries every
// attribute PKCS#11 requires. Keys also wrap and unwrap their own key material.
#pragma once

#include "OsslRsa.h"
#include "Pkcs11Object.h"

#include "BinString.h"

#include <memory>

class CKey : public CPkcs11Object
{
  public:
    CKey(CK_SESSION_HANDLE owningSession, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType);

    CK_RV WrapKey(CK_BYTE_PTR pBuffer, CK_ULONG_PTR pulLength) override;
    CK_RV UnwrapKey(const CK_BYTE* pData, CK_ULONG ulLength) override;

    // A key object of the class: private and public keys are always RSA keys,
    // secret keys take the key type. Null for any other class.
    static std::unique_ptr<CKey> CreateKey(CK_SESSION_HANDLE owningSession, CK_OBJECT_CLASS objectClass,
                                           CK_KEY_TYPE keyType);
};

class CPublicKey : public CKey
{
  public:
    CPublicKey(CK_SESSION_HANDLE owningSession, CK_KEY_TYPE keyType);
};

class CPrivateKey : public CKey
{
  public:
    CPrivateKey(CK_SESSION_HANDLE owningSession, CK_KEY_TYPE keyType);
};

class CSecretKey : public CKey
{
  public:
    CSecretKey(CK_SESSION_HANDLE owningSession, CK_KEY_TYPE keyType);

    // The bytes of CKA_VALUE.
    CK_RV WrapKey(CK_BYTE_PTR pBuffer, CK_ULONG_PTR pulLength) override;
    // CKA_VALUE (and CKA_VALUE_LEN unless the key type has a fixed length).
    CK_RV UnwrapKey(const CK_BYTE* pData, CK_ULONG ulLength) override;
};

// RSA keys keep the OpenSSL keys built from their components (COsslKeyCache)
// until a component changes or the object is cleared.
class CRSAPublicKey : public CPublicKey, public COsslKeyCache
{
  public:
    explicit CRSAPublicKey(CK_SESSION_HANDLE owningSession);
    void Clear() override;

  protected:
    void AttributeChanged(CK_ATTRIBUTE_TYPE type) override;
};

class CRSAPrivateKey : public CPrivateKey, public COsslKeyCache
{
  public:
    explicit CRSAPrivateKey(CK_SESSION_HANDLE owningSession);
    void Clear() override;

    // PKCS #8 PrivateKeyInfo of the eight RSA components.
    CK_RV WrapKey(CK_BYTE_PTR pBuffer, CK_ULONG_PTR pulLength) override;
    // Reads a PKCS #8 PrivateKeyInfo of an rsaEncryption key.
    CK_RV UnwrapKey(const CK_BYTE* pData, CK_ULONG ulLength) override;

  protected:
    void AttributeChanged(CK_ATTRIBUTE_TYPE type) override;
};

// CKA_MODULUS_BITS of a template, or the default when the template lacks it.
// A value that is not exactly one CK_ULONG gives CKR_ATTRIBUTE_VALUE_INVALID.
CK_RV GetModulusBits(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ULONG defaultBits, CK_ULONG& bits);
