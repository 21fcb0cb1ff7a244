// Card key files: one key as the card keeps it. The components are byte
// strings, checked against the card's limits and copied to and from the
// PKCS#11 key objects; each card family derives the operations that create,
// read, import, wrap and delete keys on its card and registers a factory per
// card type. An object serves one task and keeps nothing on the card.
#pragma once

#include "BinString.h"
#include "CardRegistry.h"
#include "IntrusivePtr.h"
#include "Prynn23Smartcard.h"
#include "pkcs11.h"

class CPkcs11Object;

class CRsaPrK : public CRefCounted, public CCardObjectFactories<CRsaPrK>
{
  public:
    // crt: the card takes the key in Chinese-remainder form only.
    CRsaPrK(Prynn23Card::CPrynn23Smartcard* card, bool crt, unsigned long long minBits,
            unsigned long long maxBits);
    // The components may be private: wiped before they go.
    ~CRsaPrK() override;
    // Wipes and drops the private components (and whatever a family built from them): once the card
    // holds the key, or an import failed, no copy of it stays here.
    virtual void WipePrivateParts();

    // The first key reference the library may give a new key.
    virtual unsigned char DefaultKID() = 0;
    // The eight RSA components of the object in one template; an absent one reads as empty.
    virtual void CopyFrom(CPkcs11Object& privateKey);
    virtual bool IsKeyComplete();
    virtual bool IsKeyConsistent();
    // Reserves a key pair on a card that allocates keys itself; false: no room.
    virtual bool NewKeyPairForGenerating(unsigned char owner, unsigned short modulusBits, bool extractable,
                                         unsigned char& keyRef) = 0;
    virtual bool DeleteKeyPair(unsigned char keyRef) = 0;
    virtual bool ImportPrivateKey(unsigned char& keyRef) = 0;
    virtual bool DeletePrivateKey(unsigned char keyRef) = 0;
    virtual bool DisablePrivateKeyWrapping(unsigned char keyRef) = 0;
    virtual bool UnwrapPrivateKey(const CBinString& wrapped, unsigned char& keyRef) = 0;
    virtual bool WrapPrivateKey(unsigned char keyRef, CBinString& wrapped) = 0;
    // Removes what an import cut short may have left on the card with a key in plain (an import
    // buffer); true once nothing is left. Cards that take keys without a buffer have nothing.
    virtual bool RemoveLeftOverImportBuffer() { return true; }
    // Whether a key pair the card shows at keyRef, which no directory entry names, can only have
    // been left by a generation or import cut short, so that the clean-up deletes it. False where
    // the card may hold keys of its own (an issuer's, a family's fixed key), as by default.
    virtual bool IsLeftOverWhenUnnamed(unsigned char /*keyRef*/) { return false; }

    Prynn23Card::CPrynn23Smartcard* GetCard() const { return mCard; }
    bool IsCrt() const { return mCrt; }

    CBinString mModulus;
    CBinString mPublicExponent;
    CBinString mPrivateExponent;
    CBinString mPrime1;
    CBinString mPrime2;
    CBinString mExponent1;
    CBinString mExponent2;
    CBinString mCoefficient;

  protected:
    Prynn23Card::CPrynn23Smartcard* mCard;
    bool mCrt;
    unsigned long long mMinBits;
    unsigned long long mMaxBits;
};

class CRsaPuK : public CRefCounted, public CCardObjectFactories<CRsaPuK>
{
  public:
    CRsaPuK(Prynn23Card::CPrynn23Smartcard* card, unsigned long long minBits, unsigned long long maxBits);

    virtual unsigned char DefaultKID() = 0;
    // CKA_MODULUS and CKA_PUBLIC_EXPONENT in one template.
    virtual void CopyFrom(CPkcs11Object& object);
    // Sets both on the object in one call.
    virtual CK_RV CopyTo(CPkcs11Object& object);
    virtual bool IsKeyComplete();
    virtual bool IsKeyConsistent();
    // Generates the pair at the reference and keeps the new public key.
    virtual bool GenerateKeyPair(unsigned long modulusBits, unsigned char keyRef) = 0;
    virtual bool DeleteKeyPair(unsigned char keyRef) = 0;
    virtual bool ReadPublicKey(unsigned char keyRef) = 0;
    virtual bool ImportPublicKey(unsigned char& keyRef) = 0;
    virtual bool UpdatePublicKey(unsigned char keyRef) = 0;
    virtual bool DeletePublicKey(unsigned char keyRef) = 0;
    // Whether the card shows that a generation began at keyRef and never ended: on cards whose host
    // keeps the public keys in a file of records, the record of a finished key is whole. An entry
    // that names such a reference names no key. False where nothing tells, as by default.
    virtual bool IsUnfinished(unsigned char /*keyRef*/) { return false; }

    // Whether the card holds another key at keyRef than the one the object was loaded with: its
    // public key reads and its modulus is not the object's. A key the card does not show, an object
    // without a modulus or a card type without a key file tell nothing.
    static bool HoldsAnotherKey(Prynn23Card::CPrynn23Smartcard* card, unsigned char keyRef,
                                const CPkcs11Object& key);

    Prynn23Card::CPrynn23Smartcard* GetCard() const { return mCard; }

    CBinString mModulus;
    CBinString mPublicExponent;

  protected:
    Prynn23Card::CPrynn23Smartcard* mCard;
    unsigned long long mMinBits;
    unsigned long long mMaxBits;
};

class CSKey : public CRefCounted, public CCardObjectFactories<CSKey>
{
  public:
    explicit CSKey(Prynn23Card::CPrynn23Smartcard* card);
    ~CSKey() override;

    virtual unsigned char DefaultKID() = 0;
    // CKA_KEY_TYPE (kept when absent) and CKA_VALUE.
    virtual void CopyFrom(CPkcs11Object& object);
    virtual CK_RV CopyTo(CPkcs11Object& object) = 0;
    virtual bool IsKeyComplete();
    // DES with 8 bytes, DES2 with 16, DES3 with 24; nothing else.
    virtual bool IsKeyConsistent();
    virtual bool ImportSecretKey(unsigned char owner, unsigned char& keyRef) = 0;
    virtual bool DeleteSecretKey(unsigned char keyRef) = 0;

    Prynn23Card::CPrynn23Smartcard* GetCard() const { return mCard; }

    CK_KEY_TYPE mKeyType = CKK_DES;
    CBinString mValue;

  protected:
    Prynn23Card::CPrynn23Smartcard* mCard;
};
