// The on-card mechanisms: RSA, DES and key-pair generation run on the card
// when the key object is stored there (addressed by the key reference of its
// token reference), and fall back to the software mechanism they derive from
// when it is not. The card token slot keeps one prototype per type; each
// operation works on a clone, under card locks of its own.
#pragma once

#include <functional>

#include "BinString.h"
#include "OsslMechs.h"

namespace Prynn23Card
{
class CPrynn23Smartcard;
}
namespace TarskCard
{
class CCredentialAuthenticator;
}

// MGF1 of PKCS #1 with a 4-byte big-endian counter and the hash of mgf
// (CKG_MGF1_SHA1 ... CKG_MGF1_SHA224); 0, or -1 for another mgf.
int MGF1(const CBinString& seed, unsigned char* out, size_t length, CK_RSA_PKCS_MGF_TYPE mgf);
// The MGF1 over the same SHA hash (CKG_MGF1_SHA1 for CKM_SHA_1 ...); 0 for another hash.
CK_RSA_PKCS_MGF_TYPE Mgf1Of(CK_MECHANISM_TYPE hashMechanism);
// EMSA-PSS (RFC 8017, 9.1.1) of a finished SHA hash for the modulus with MGF1 of mgf, brought to
// the modulus length for the raw private-key operation; false when it cannot be (a salt that
// leaves no room, an unknown hash or MGF, a hash of another length).
bool EncodePss(const CBinString& modulus, const CBinString& mHash, CK_MECHANISM_TYPE hashMechanism,
               CK_RSA_PKCS_MGF_TYPE mgf, CK_ULONG saltLength, CBinString& block);

extern "C"
{
    // The global events around an on-card key generation, for other processes to follow.
    extern __attribute__((visibility("default"))) const char* const MORVANE_KEYGEN_BEGIN_EVENT;
    extern __attribute__((visibility("default"))) const char* const MORVANE_KEYGEN_END_EVENT;
}

// Announces the end of an on-card key generation when it goes.
class CKeyGenNotifier
{
  public:
    CKeyGenNotifier() = default;
    ~CKeyGenNotifier();
    CKeyGenNotifier(const CKeyGenNotifier&) = delete;
    CKeyGenNotifier& operator=(const CKeyGenNotifier&) = delete;

    // Opens, pulses and closes the named global event when it exists.
    static void Pulse(const char* name);
};

namespace CardMech
{
// Where the mechanisms ask the card token slot to store keys.
class CKeyMaker
{
  public:
    virtual ~CKeyMaker() = default;
    virtual CK_RV ImportPublicKey(CPkcs11Object* publicKey) = 0;
    virtual CK_RV UnwrapPrivateKey(const CBinString& wrapped, CPkcs11Object* privateKey) = 0;
};

// What every on-card mechanism takes its card locks with.
struct CardAccess
{
    Prynn23Card::CPrynn23Smartcard* card = nullptr;
    bool exclusive = false;
    TarskCard::CCredentialAuthenticator* authenticator = nullptr;
    // Asked inside the card lock before a card key is used: CKR_OK while the key's entry is on
    // the card as it was loaded, else the answer to give (another process deleted or replaced it).
    std::function<CK_RV(const CPkcs11Object&)> keyStillThere;
};

class CAllPurposeRsa : public COsslAllPurpose
{
  public:
    // The flags follow from the type and the digest.
    CAllPurposeRsa(CK_MECHANISM_TYPE type, const OsslDigestMethod* digest, CK_ULONG minKeySize,
                   CK_ULONG maxKeySize, const CardAccess& access);
    ~CAllPurposeRsa() override;

    static CK_FLAGS FlagsOf(CK_MECHANISM_TYPE type, const OsslDigestMethod* digest);
    // Leaves out what this card cannot do with its keys; clones keep it left out.
    void Withhold(CK_FLAGS flags);

    CK_RV Encrypt(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                  CK_ULONG_PTR pulOutLen) override;
    CK_RV Decrypt(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                  CK_ULONG_PTR pulOutLen) override;
    CK_RV Sign(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG_PTR pulSignatureLen) override;
    CK_RV SignFinal(CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) override;
    CK_RV Verify(const CK_BYTE* pData, CK_ULONG ulDataLen, const CK_BYTE* pSignature,
                 CK_ULONG ulSignatureLen) override;
    CK_RV VerifyFinal(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen) override;
    CK_RV Unwrap(const CK_BYTE* pWrappedKey, CK_ULONG ulWrappedKeyLen, CPkcs11Object* key) override;
    CMechanism* Clone() const override;

    // EME-OAEP (RFC 8017, 7.1) for a modulus of k bytes.
    CK_RV AddPKCS1OAEPPadding(const CBinString& message, CBinString& block, size_t k,
                              const CK_RSA_PKCS_OAEP_PARAMS& params);
    CK_RV CheckPKCS1OAEPPadding(const CBinString& block, CBinString& message, size_t k,
                                const CK_RSA_PKCS_OAEP_PARAMS& params);

    // The parameter's checks, and an MGF the card's PSS commands cannot take refused unless the
    // card signs raw blocks.
    CK_RV SignInit() override;

  private:
    // The hash of a PSS parameter whose MGF is not that hash's own, else 0.
    CK_MECHANISM_TYPE OwnPssHash() const;
    // Such a PSS block built here and signed with the card's raw private-key operation.
    bool SignPssBlock(const CBinString& hash, CBinString& signature);
    CK_RV SignOnCard(const CBinString& data, CBinString& signature, bool digested);
    CK_RV SignDigest(const CBinString& digest, CBinString& signature);
    // The card's signature of data (a digest when digested), under the card lock: the key checked
    // first where the signature's own block cannot tell, completed (when the modulus of k bytes is
    // known) and checked after, then kept for delivery.
    CK_RV SignAndKeep(const CBinString& data, bool digested, bool modulusKnown, size_t k,
                      CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
    // The signature's own block tells whether the key the handle stands for made it.
    bool CanOpen(bool digested) const;
    // A signature shorter than the modulus of k bytes: its leading zeros back, and checked with
    // the key's public half unless opens (KeptKeySigned opens it) says that comes next; a cut
    // one never leaves (CKR_DEVICE_ERROR).
    CK_RV Completed(CBinString& signature, const CBinString& data, bool digested, bool opens, size_t k);
    // After the card signed: CKR_OK when the signature may leave, else the answer to give.
    CK_RV KeptKeySigned(const CBinString& signature, const CBinString& data);
    // True only when the card says the signature verifies.
    // CKR_OK when the card says the signature holds; CKR_KEY_HANDLE_INVALID when the key's entry
    // is gone; any other answer says nothing of the signature.
    CK_RV VerifyOnCard(const CBinString& data, const CBinString& signature, bool digested);
    // The card's yes, else the software's verdict with the key object's public key.
    CK_RV VerifyDigestOnCard(const CBinString& digest, const CK_BYTE* pSignature, CK_ULONG ulSignatureLen);
    bool VerifiesOnCard() const;
    // The card's answer to the last PSO was 6700.
    bool SignatureLengthWrong(CK_ULONG ulSignatureLen) const;
    bool LastAnswerWrongLength() const;
    CK_ULONG MaxSignatureLength() const { return m_info.ulMaxKeySize / 8; }
    // The length of a result with the key: its modulus length (the modulus read into modulus),
    // else the largest the mechanism takes.
    size_t ResultLength(CPkcs11Object* key, CBinString& modulus) const;
    // The card's result kept (the caller's copy wiped) until a call takes it whole.
    CK_RV Keep(CBinString& result, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);
    // The kept signature or plaintext through ProduceOutput; wiped once it has left.
    CK_RV DeliverKept(CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);

    CardAccess m_access;
    bool m_haveKept = false;
    CBinString m_kept;
};

class CCardDESCipher : public COsslCipher
{
  public:
    CCardDESCipher(CK_MECHANISM_TYPE type, CK_KEY_TYPE keyType, CK_ULONG minLength, CK_ULONG maxLength,
                   OsslCipherRef cipher, const CardAccess& access);

    CK_RV SetParam(const void* pParameter, CK_ULONG ulParameterLen) override;
    CK_RV EncryptInit() override;
    CK_RV Encrypt(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                  CK_ULONG_PTR pulOutLen) override;
    CK_RV DecryptInit() override;
    CK_RV Decrypt(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                  CK_ULONG_PTR pulOutLen) override;
    CMechanism* Clone() const override;

  private:
    CK_RV RunOnCard(bool encrypt, const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                    CK_ULONG_PTR pulOutLen);
    bool CardKey() const;

    CK_MECHANISM_TYPE m_cardType;
    CK_KEY_TYPE m_cardKeyType;
    CK_ULONG m_minLength;
    CK_ULONG m_maxLength;
    CardAccess m_access;
    bool m_hasIv = false;
    CBinString m_iv;
};

class CCardWrappingDes : public COsslCipher
{
  public:
    CCardWrappingDes(OsslCipherRef cipher, const CardAccess& access, CKeyMaker* keyMaker);

    CK_RV Wrap(CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen, CPkcs11Object* key) override;
    CK_RV Unwrap(const CK_BYTE* pWrappedKey, CK_ULONG ulWrappedKeyLen, CPkcs11Object* key) override;
    CMechanism* Clone() const override;

  private:
    CK_RV Preconditions(CPkcs11Object* key) const;

    OsslCipherRef m_desCipher;
    CardAccess m_access;
    CKeyMaker* m_keyMaker;
    bool m_haveWrapped = false;
    CBinString m_wrapped;
};

class CPrynnKeyPairGenRSA : public COsslKeyPairGenRSA
{
  public:
    CPrynnKeyPairGenRSA(CK_ULONG minKeySize, CK_ULONG maxKeySize, const CardAccess& access,
                        CKeyMaker* keyMaker);

    CK_RV GenerateKeyPair(CPkcs11Object* privateKey, CPkcs11Object* publicKey) override;
    CMechanism* Clone() const override;

  protected:
    // The card makes its keys with the exponent 65537 only.
    CK_RV CheckExponentFits(bool onToken) const override;

  private:
    CardAccess m_access;
    CKeyMaker* m_keyMaker;
};
} // namespace CardMech
