// The software mechanisms: everything that does not need the card, done with
// OpenSSL in the library's own context. The on-card mechanisms derive from these
// classes and fall back on them for keys that are not on the card.
#pragma once

#include "BinString.h"
#include "Mechanism.h"
#include "OsslContext.h"
#include "OsslDigestMethod.h"
#include "OsslRsa.h"

#include <openssl/types.h>

class COsslKeyGen : public CMechanism
{
  public:
    // Sizes in bits as C_GetMechanismInfo reports them; lengths in bytes. A
    // default length of 0 means the template must give CKA_VALUE_LEN. The digest
    // is kept for password-based generation; no instance uses it yet.
    COsslKeyGen(CK_MECHANISM_TYPE type, CK_KEY_TYPE keyType, CK_ULONG minKeySize, CK_ULONG maxKeySize,
                CK_ULONG minLength, CK_ULONG maxLength, CK_ULONG defaultLength,
                const OsslDigestMethod* digest);

    CK_MECHANISM_TYPE GetType() const override { return m_type; }
    CK_KEY_TYPE GetKeyType() const override { return m_keyType; }
    // No parameter is allowed.
    CK_RV SetParam(const void* pParameter, CK_ULONG ulParameterLen) override;
    CK_RV GenerateKey(CPkcs11Object* key) override;
    CMechanism* Clone() const override;

  private:
    CK_MECHANISM_TYPE m_type;
    CK_KEY_TYPE m_keyType;
    CK_ULONG m_minLength;
    CK_ULONG m_maxLength;
    CK_ULONG m_defaultLength;
    const OsslDigestMethod* m_digest;
};

class COsslCipher : public CMechanism
{
  public:
    // A cipher the providers lack (the legacy one missing) fails at Init.
    COsslCipher(CK_MECHANISM_TYPE type, CK_KEY_TYPE keyType, CK_ULONG minKeySize, CK_ULONG maxKeySize,
                CK_ULONG minLength, CK_ULONG maxLength, OsslCipherRef cipher, bool padding);
    ~COsslCipher() override;

    CK_MECHANISM_TYPE GetType() const override { return m_type; }
    CK_KEY_TYPE GetKeyType() const override { return m_keyType; }
    CK_ULONG GetBlockSize() const override;
    // RC2: the effective bits (CK_RC2_PARAMS, or CK_RC2_CBC_PARAMS with the IV in
    // CBC mode); other CBC ciphers: the IV. Copied.
    CK_RV SetParam(const void* pParameter, CK_ULONG ulParameterLen) override;
    CK_RV EncryptInit() override;
    CK_RV Encrypt(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                  CK_ULONG_PTR pulOutLen) override;
    CK_RV EncryptUpdate(const CK_BYTE* pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pOut,
                        CK_ULONG_PTR pulOutLen) override;
    CK_RV EncryptFinal(CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen) override;
    CK_RV DecryptInit() override;
    CK_RV Decrypt(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                  CK_ULONG_PTR pulOutLen) override;
    CK_RV DecryptUpdate(const CK_BYTE* pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pOut,
                        CK_ULONG_PTR pulOutLen) override;
    CK_RV DecryptFinal(CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen) override;
    CMechanism* Clone() const override;

  protected:
    const EVP_CIPHER* Cipher() const { return m_cipher; }
    bool IsCbc() const;

  private:
    CK_RV Init(bool encrypt);
    CK_RV Update(bool encrypt, const CK_BYTE* pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut,
                 CK_ULONG_PTR pulOutLen);
    CK_RV Final(bool encrypt, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);
    CK_RV Single(bool encrypt, const CK_BYTE* pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut,
                 CK_ULONG_PTR pulOutLen);
    // Runs the bytes through the context; false on a cipher failure.
    bool Run(const CK_BYTE* pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut, CK_ULONG& written);
    bool Ready(bool encrypt) const { return m_ctx && m_encrypt == encrypt; }
    void Release();

    CK_MECHANISM_TYPE m_type;
    CK_KEY_TYPE m_keyType;
    CK_ULONG m_minLength;
    CK_ULONG m_maxLength;
    OsslCipherRef m_cipher;
    bool m_padding;
    CK_ULONG m_rc2Bits = 0;
    bool m_hasParam = false;
    CBinString m_iv;
    EVP_CIPHER_CTX* m_ctx = nullptr;
    bool m_encrypt = false;
    CK_ULONG m_buffered = 0; // input bytes the context holds back
};

class COsslAllPurpose : public CMechanism
{
  public:
    // With a digest: a digest mechanism (flags CKF_DIGEST). Without one: plain RSA
    // (512..1024 bits, all RSA operations and CKF_HW).
    COsslAllPurpose(CK_MECHANISM_TYPE type, const OsslDigestMethod* digest);
    // Any information, for the on-card mechanisms and the hash-and-sign types.
    COsslAllPurpose(CK_MECHANISM_TYPE type, const OsslDigestMethod* digest, CK_ULONG minKeySize,
                    CK_ULONG maxKeySize, CK_FLAGS flags);
    ~COsslAllPurpose() override;

    CK_MECHANISM_TYPE GetType() const override { return m_type; }
    // Copies the parameter of the PSS and OAEP types (the OAEP label too);
    // other types take none and ignore what they are given.
    CK_RV SetParam(const void* pParameter, CK_ULONG ulParameterLen) override;
    CK_ULONG GetOperationStateLen() const override;
    CK_RV GetOperationState(CK_BYTE*& cursor) const override;
    CK_RV SetOperationState(const CK_BYTE*& cursor) override;

    CK_RV EncryptInit() override;
    CK_RV Encrypt(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                  CK_ULONG_PTR pulOutLen) override;
    CK_RV DecryptInit() override;
    CK_RV Decrypt(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                  CK_ULONG_PTR pulOutLen) override;
    CK_RV DigestInit() override;
    CK_RV Digest(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                 CK_ULONG_PTR pulDigestLen) override;
    CK_RV DigestUpdate(const CK_BYTE* pPart, CK_ULONG ulPartLen) override;
    CK_RV DigestFinal(CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) override;
    CK_RV SignInit() override;
    CK_RV Sign(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG_PTR pulSignatureLen) override;
    CK_RV SignUpdate(const CK_BYTE* pPart, CK_ULONG ulPartLen) override;
    CK_RV SignFinal(CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) override;
    CK_RV SignRecoverInit() override;
    CK_RV SignRecover(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                      CK_ULONG_PTR pulSignatureLen) override;
    CK_RV VerifyInit() override;
    CK_RV Verify(const CK_BYTE* pData, CK_ULONG ulDataLen, const CK_BYTE* pSignature,
                 CK_ULONG ulSignatureLen) override;
    CK_RV VerifyUpdate(const CK_BYTE* pPart, CK_ULONG ulPartLen) override;
    CK_RV VerifyFinal(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen) override;
    CK_RV VerifyRecoverInit() override;
    CK_RV VerifyRecover(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                        CK_ULONG_PTR pulDataLen) override;
    CMechanism* Clone() const override;

    // 0 without a digest.
    CK_ULONG GetDigestSize() const;
    const OsslDigestMethod* GetMD() const { return m_digest; }

  protected:
    // CKR_MECHANISM_PARAM_INVALID unless the parameter fits the type: exactly one
    // CK_RSA_PKCS_PSS_PARAMS with a SHA hash for CKM_RSA_PKCS_PSS, none or exactly
    // one for the hash-and-sign PSS types, exactly one CK_RSA_PKCS_OAEP_PARAMS
    // with known hash, MGF and source for CKM_RSA_PKCS_OAEP.
    CK_RV CheckParam() const;
    // Valid after CheckParam; the OAEP label points at the mechanism's own copy.
    CK_RSA_PKCS_PSS_PARAMS PssParams() const;
    // A PSS type given its CK_RSA_PKCS_PSS_PARAMS (the hash-and-sign PSS types may go without).
    bool HasPssParams() const;
    // CKR_MECHANISM_PARAM_INVALID when the salt of the PSS parameter leaves no room in the
    // authentication key's modulus for hash and padding.
    CK_RV CheckPssFitsKey() const;
    // The same for an OAEP parameter whose hash leaves no room in the encryption key's modulus.
    CK_RV CheckOaepFitsKey() const;
    CK_RSA_PKCS_OAEP_PARAMS OaepParams() const;
    // OpenSSL's OAEP settings for the parameter (hash, MGF1 hash, label).
    OsslRsaPadding OaepPadding() const;
    // Feeds the data to the running digest (started when it is not) and finishes it.
    CK_RV FinishDigest(const CK_BYTE* pData, CK_ULONG ulDataLen, CBinString& hash);
    // The signature of a finished digest, checked with the authentication key's public part.
    CK_RV VerifyDigest(const CBinString& hash, const CK_BYTE* pSignature, CK_ULONG ulSignatureLen);

  private:
    void StartDigest();
    CK_RV Feed(const CK_BYTE* pPart, CK_ULONG ulPartLen);
    CK_RV SignHash(CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen, const CK_BYTE* pData,
                   CK_ULONG ulDataLen);
    CK_RV VerifyHash(const CK_BYTE* pData, CK_ULONG ulDataLen, const CK_BYTE* pSignature,
                     CK_ULONG ulSignatureLen);
    CK_RV SignPlain(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                    CK_ULONG_PTR pulSignatureLen);
    CK_RV VerifyPlain(const CK_BYTE* pData, CK_ULONG ulDataLen, const CK_BYTE* pSignature,
                      CK_ULONG ulSignatureLen);
    // The key of a plain RSA operation on ulDataLen bytes (at most the modulus
    // length), and an output of the modulus length.
    CK_RV PlainKey(bool privateKey, CPkcs11Object* object, CK_ULONG ulDataLen, OsslPkey& key,
                   CBinString& output) const;
    // The raw or block-type-1 block of a signature, sized by the key's modulus.
    CK_RV Recover(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, CBinString& block);

    CK_MECHANISM_TYPE m_type;
    const OsslDigestMethod* m_digest;
    bool m_hasParam = false;
    bool m_paramValid = true; // false for a length without bytes, or an OAEP label without bytes
    CBinString m_param;
    CBinString m_oaepLabel;
    bool m_started = false;
    alignas(kOsslDigestStateAlign) unsigned char m_state[kOsslDigestStateMax];
};

class COsslKeyPairGenRSA : public CMechanism
{
  public:
    // 512..1024 bits, CKF_GENERATE_KEY_PAIR.
    COsslKeyPairGenRSA();

    CK_MECHANISM_TYPE GetType() const override { return CKM_RSA_PKCS_KEY_PAIR_GEN; }
    CK_KEY_TYPE GetKeyType() const override { return CKK_RSA; }
    // A public-key template must give CKA_MODULUS_BITS (else CKR_TEMPLATE_INCOMPLETE) within the
    // key sizes (else CKR_KEY_SIZE_RANGE), and a CKA_PUBLIC_EXPONENT only as an odd number from 3 up;
    // a private-key template is asked of CheckExponentFits.
    CK_RV CheckTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) override;
    // The public template's exponent, else 65537; both keys get their values, the public one its
    // exponent too.
    CK_RV GenerateKeyPair(CPkcs11Object* privateKey, CPkcs11Object* publicKey) override;

  protected:
    // Whether the exponent the public template asked for can be had for a private key on the
    // token or not; software takes any.
    virtual CK_RV CheckExponentFits(bool onToken) const;
    // The exponent the public key object was asked with; empty when none.
    static CBinString AskedExponent(CPkcs11Object* publicKey);
    static bool IsF4(const CBinString& exponent);
    static bool ExponentUsable(const CBinString& exponent);
    // What the public template asked for, once checked.
    CBinString m_exponent;

    // For the on-card generator, whose sizes and flags come from the card.
    COsslKeyPairGenRSA(CK_ULONG minKeySize, CK_ULONG maxKeySize, CK_FLAGS flags);
    COsslKeyPairGenRSA(const COsslKeyPairGenRSA& prototype) = default;
};

// A software mechanism of the card token's list, as its table makes it
// (CKM_RC2_KEY_GEN ... CKM_RIPEMD160, CKM_DES3_CBC_PAD in software); null for
// any other type.
CMechanism* CreateOsslMechanism(CK_MECHANISM_TYPE type);
