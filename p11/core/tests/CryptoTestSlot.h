// A test token slot for the cryptographic and key functions: session objects
// of every class made as a card token slot makes them in memory, the software
// mechanisms, and a DES3 mechanism that also plays the card's wrap and unwrap.
#pragma once

#include "CallFrame.h"
#include "OsslContext.h"
#include "OsslMechs.h"
#include "OsslSha2RsaPkcsPss.h"
#include "OsslTestKit.h"
#include "Pkcs11Api.h"
#include "TestTokenSlot.h"

#include <string>

namespace cryptoslot
{
// CKM_DES3_CBC_PAD in software, whose Wrap and Unwrap stand for the card's:
// Wrap answers "clone <n> wraps <handle>" in 24 bytes, Unwrap records its call.
class CCardDes3 : public COsslCipher
{
  public:
    // Numbers start at 1 and are not reused, so the text from Wrap tells which instance did the
    // work.
    CCardDes3()
        : COsslCipher(CKM_DES3_CBC_PAD, CKK_DES3, 0, 0, 16, 24, OsslFetchCipher("DES-EDE3-CBC"), true),
          m_number(++made)
    {
        // Raised here and lowered in the destructor, so a test can see whether every clone was
        // deleted: the value must return to what it was before.
        ++alive;
    }
    ~CCardDes3() override { --alive; }
    // Builds a new instance instead of copying, so the clone gets its own number and is counted in
    // alive.
    CMechanism* Clone() const override { return new CCardDes3; }

    CK_RV Wrap(CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen, CPkcs11Object* key) override
    {
        std::string text = "clone " + std::to_string(m_number) + " wraps " + std::to_string(key->Handle());
        // Padded with dots or cut to 24 bytes, a whole number of 8-byte DES blocks. "clone 2 wraps
        // 7" has 15 characters and gets 9 dots. The key must not be null, as its handle is read
        // above.
        text.resize(24, '.');
        return ProduceOutput(reinterpret_cast<const CK_BYTE*>(text.data()), text.size(), pWrappedKey,
                             pulWrappedKeyLen);
    }
    // The wrapped bytes are ignored and the key is left as it was; only the call is recorded.
    CK_RV Unwrap(const CK_BYTE*, CK_ULONG, CPkcs11Object* key) override
    {
        ++unwraps;
        // A null key is recorded as 0, which is also the value of CKO_DATA.
        unwrappedInto = key ? key->GetObjectClass() : 0;
        return unwrapResult;
    }

    // Static, so a test can read them without holding the clone that did the work. They outlive
    // each slot and carry over between tests: compare counts with an earlier reading, and put
    // unwrapResult back after changing it.
    static inline int made = 0;
    static inline int alive = 0;
    static inline int unwraps = 0;
    static inline CK_OBJECT_CLASS unwrappedInto = 0;
    static inline CK_RV unwrapResult = CKR_OK;

  private:
    int m_number;
};

// A signature over data the card holds: four fixed bytes; with forgetLogin
// set, the token has lost its login by the time it answers.
class CNoDataSign : public CMechanism
{
  public:
    CNoDataSign() : CMechanism(512, 4096, CKF_SIGN) {}
    CK_MECHANISM_TYPE GetType() const override { return CKM_SHA256_RSA_PKCS_NODATA; }
    CMechanism* Clone() const override { return new CNoDataSign; }
    CK_RV Sign(const CK_BYTE*, CK_ULONG, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) override;

    // Null switches the effect off. The slot is not owned, so the pointer must be cleared before
    // that slot is destroyed.
    static inline testslot::CTestTokenSlot* forgetLoginOf = nullptr;
};

inline CK_RV CNoDataSign::Sign(const CK_BYTE*, CK_ULONG, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    // Runs before any output is produced, so a call that only asks for the signature length drops
    // the login too.
    if (forgetLoginOf)
        forgetLoginOf->loggedIn = ~0UL;
    // A list of characters, not a string literal, so sizeof gives 4 with no terminating zero.
    static const CK_BYTE signature[] = {'s', 'i', 'g', '!'};
    return ProduceOutput(signature, sizeof signature, pSignature, pulSignatureLen);
}

// The software key-pair generator as a slot keeps it.
class CKeyPairGen : public COsslKeyPairGenRSA
{
  public:
    // Must be declared, because the copy constructor below suppresses the implicit default
    // constructor.
    CKeyPairGen() = default;
    // Copies the generator with its present state, unlike CCardDes3, whose clones start afresh.
    CMechanism* Clone() const override { return new CKeyPairGen(*this); }

  private:
    // Private, so that outside code can copy a generator only through Clone.
    CKeyPairGen(const CKeyPairGen&) = default;
};

class CCryptoTokenSlot : public testslot::CTestTokenSlot
{
  public:
    CCryptoTokenSlot()
    {
        for (CK_MECHANISM_TYPE type : {CKM_SHA256, CKM_MD5, CKM_DES3_KEY_GEN, CKM_RC2_CBC, CKM_RC4_KEY_GEN})
            AppendMechanism(CreateOsslMechanism(type));
        AppendMechanism(new CCardDes3);
        // The raw RSA, OAEP and plain PSS entries pass nullptr where the SHA-256 entries pass
        // their digest.
        AppendMechanism(new COsslAllPurpose(CKM_RSA_X_509, nullptr, 512, 4096,
                                            CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER |
                                                CKF_VERIFY | CKF_VERIFY_RECOVER));
        AppendMechanism(
            new COsslAllPurpose(CKM_RSA_PKCS_OAEP, nullptr, 512, 4096, CKF_ENCRYPT | CKF_DECRYPT));
        AppendMechanism(new COsslAllPurpose(CKM_RSA_PKCS_PSS, nullptr, 512, 4096, CKF_SIGN | CKF_VERIFY));
        AppendMechanism(
            new COsslAllPurpose(CKM_SHA256_RSA_PKCS, OsslSha256(), 512, 4096, CKF_SIGN | CKF_VERIFY));
        AppendMechanism(new COsslAllPurpose(CKM_SHA256_RSA_PKCS_PSS, EVP_sha256WithRsaPkcsPss(), 512, 4096,
                                            CKF_SIGN | CKF_VERIFY));
        AppendMechanism(new CKeyPairGen);
        AppendMechanism(new CNoDataSign);
    }

    // Goes straight to the in-memory builder: no login is checked and nothing is stored, even if
    // the template asks for a token object.
    CK_RV NewObject(CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType,
                    const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                    std::unique_ptr<CPkcs11Object>& object) override
    {
        return BuildObject(hSession, objectClass, keyType, pTemplate, ulCount, object);
    }
    CK_RV NewKeyPair(CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType, const CK_ATTRIBUTE* pPublicTemplate,
                     CK_ULONG ulPublicCount, std::unique_ptr<CPkcs11Object>& publicKey,
                     const CK_ATTRIBUTE* pPrivateTemplate, CK_ULONG ulPrivateCount,
                     std::unique_ptr<CPkcs11Object>& privateKey) override
    {
        return BuildKeyPair(hSession, keyType, pPublicTemplate, ulPublicCount, publicKey, pPrivateTemplate,
                            ulPrivateCount, privateKey);
    }
    CK_RV NewPrivateKey(CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType, const CK_ATTRIBUTE* pTemplate,
                        CK_ULONG ulCount, std::unique_ptr<CPkcs11Object>& object) override
    {
        return BuildPrivateKey(hSession, keyType, pTemplate, ulCount, object);
    }
    CK_RV SeedRandom(CK_BYTE_PTR, CK_ULONG) override { return CKR_RANDOM_SEED_NOT_SUPPORTED; }
    // Predictable on purpose of testing: each call starts again at 1, so equal lengths give equal
    // bytes. The value wraps at a byte, making the 256th byte 0; a length of 0 writes nothing.
    CK_RV GenerateRandom(CK_BYTE_PTR data, CK_ULONG len) override
    {
        for (CK_ULONG i = 0; i < len; ++i)
            data[i] = static_cast<CK_BYTE>(i + 1);
        return CKR_OK;
    }
};

// The template of an RSA private key made from an OpenSSL key: class, key type
// and the eight components in PKCS #1 order from index 2; values keeps the bytes.
inline std::vector<CK_ATTRIBUTE> RsaPrivateTemplate(EVP_PKEY* key, std::vector<kit::Bytes>& values)
{
    // Static because the returned template holds pointers to these two values, not copies.
    static const CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    static const CK_KEY_TYPE rsa = CKK_RSA;
    static const std::pair<CK_ATTRIBUTE_TYPE, const char*> parts[] = {
        {CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N},
        {CKA_PUBLIC_EXPONENT, OSSL_PKEY_PARAM_RSA_E},
        {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D},
        {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1},
        {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2},
        {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
        {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2},
        {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
    values.clear();
    // Room for all eight components up front keeps the elements in place while template entries
    // point into them. For the same reason the caller must keep values alive and unchanged as long
    // as the template is used.
    values.reserve(std::size(parts));
    std::vector<CK_ATTRIBUTE> tmpl = {TemplateEntry(CKA_CLASS, &privateClass, sizeof privateClass),
                                      TemplateEntry(CKA_KEY_TYPE, &rsa, sizeof rsa)};
    // Entries follow the order of parts, so CKA_MODULUS lands at index 2 and CKA_COEFFICIENT at
    // index 9.
    for (const auto& [type, name] : parts)
    {
        values.push_back(kit::Component(key, name));
        tmpl.push_back(TemplateEntry(type, values.back().data(), values.back().size()));
    }
    return tmpl;
}

// The smallest complete setup: one reader holding one crypto slot, ready once constructed.
class CCryptoSlotManager : public CSlotManager
{
  public:
    CCryptoSlotManager()
    {
        auto* reader = new CReader;
        slot = new CCryptoTokenSlot;
        reader->AppendSlot(slot);
        AppendReader(reader);
    }
    // Keeps the concrete type, so tests reach the slot's own members without a cast. This class
    // does not delete it itself.
    CCryptoTokenSlot* slot;
};
} // namespace cryptoslot
