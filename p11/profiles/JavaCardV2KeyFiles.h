// The key files of card type 25: RSA private keys and key pairs, RSA public
// keys and DES secret keys carried between PKCS#11 key objects and the
// applet. Keys travel to the card as DER blobs through the import buffer;
// public keys come back as modulus and exponent.
#pragma once

#include "CardKeyFiles.h"

class CPrKJavaCardV2 : public CRsaPrK
{
  public:
    explicit CPrKJavaCardV2(Prynn23Card::CPrynn23Smartcard* card);
    ~CPrKJavaCardV2() override;

    unsigned char DefaultKID() override { return 0; }
    // The components, the usage flags (an absent attribute keeps the flag) and
    // the key as PKCS #8 PrivateKeyInfo.
    void CopyFrom(CPkcs11Object& privateKey) override;
    // The PKCS #8 copy goes with the components.
    void WipePrivateParts() override;
    bool NewKeyPairForGenerating(unsigned char owner, unsigned short modulusBits, bool extractable,
                                 unsigned char& keyRef) override;
    bool DeleteKeyPair(unsigned char keyRef) override;
    bool ImportPrivateKey(unsigned char& keyRef) override;
    bool DeletePrivateKey(unsigned char keyRef) override;
    bool DisablePrivateKeyWrapping(unsigned char keyRef) override;
    bool UnwrapPrivateKey(const CBinString& wrapped, unsigned char& keyRef) override;
    bool WrapPrivateKey(unsigned char keyRef, CBinString& wrapped) override;
    bool RemoveLeftOverImportBuffer() override;
    // On the maker's applet (card type 25), whose formatting deletes every key, each key is the
    // library's; the other types that share these classes keep their own.
    bool IsLeftOverWhenUnnamed(unsigned char keyRef) override;

    // The applet's usage byte; extractable only for a generation.
    unsigned char UsageByte(bool extractable = false) const;

    bool mDecrypt = true;
    bool mSign = true;
    bool mSignRecover = true;
    bool mUnwrap = true;
    bool mVendorFlag = false;
    CBinString mKeyBlob;
};

class CPuKJavaCardV2 : public CRsaPuK
{
  public:
    explicit CPuKJavaCardV2(Prynn23Card::CPrynn23Smartcard* card);

    unsigned char DefaultKID() override { return 0; }
    // The components and the public key's DER blob (empty when it cannot be made).
    void CopyFrom(CPkcs11Object& object) override;
    bool GenerateKeyPair(unsigned long modulusBits, unsigned char keyRef) override;
    bool DeleteKeyPair(unsigned char keyRef) override;
    bool ReadPublicKey(unsigned char keyRef) override;
    bool ImportPublicKey(unsigned char& keyRef) override;
    // The applet cannot rewrite a public key: false, nothing sent.
    bool UpdatePublicKey(unsigned char keyRef) override;
    bool DeletePublicKey(unsigned char keyRef) override;

    bool mEncrypt = true;
    bool mVerify = true;
    bool mVerifyRecover = true;
    bool mWrap = true;
    unsigned long mModulusBits = 1024;
    CBinString mKeyBlob;
};

class CSKJavaCardV2 : public CSKey
{
  public:
    explicit CSKJavaCardV2(Prynn23Card::CPrynn23Smartcard* card);

    unsigned char DefaultKID() override { return 0; }
    void CopyFrom(CPkcs11Object& object) override;
    // The card key cannot be changed: CKA_MODIFIABLE false, nothing else touched.
    CK_RV CopyTo(CPkcs11Object& object) override;
    // A slot for the key, then its value (80 3C 06). Values other than 8, 16
    // or 24 bytes are refused before any command: the bit count goes in one byte.
    bool ImportSecretKey(unsigned char owner, unsigned char& keyRef) override;
    bool DeleteSecretKey(unsigned char keyRef) override;

    unsigned char UsageByte() const;

    bool mEncrypt = true;
    bool mDecrypt = true;
};

CIntrusivePtr<CRsaPrK> PrKJavaCardV2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
CIntrusivePtr<CRsaPuK> PuKJavaCardV2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
CIntrusivePtr<CSKey> SKJavaCardV2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
