// RSA in software: OpenSSL keys built from key objects, and the RSA operations
// with their padding settings, all in the library's own OpenSSL context.
#pragma once

#include "pkcs11.h"

#include <openssl/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

class CPkcs11Object;

struct OsslPkeyFree
{
    void operator()(EVP_PKEY* key) const;
};
using OsslPkey = std::unique_ptr<EVP_PKEY, OsslPkeyFree>;

// The OpenSSL keys of an RSA key object, built from its components at first
// use and kept for the object's life: signing does not rebuild the key every
// time. The object drops them when a component changes; each operation takes
// its own reference, so a key dropped meanwhile stays whole for it. Every
// cache lets go of its keys before the library's OpenSSL context goes, also at
// an exit without C_Finalize (EVP_PKEY_free clears the private numbers).
class COsslKeyCache
{
  public:
    COsslKeyCache();
    virtual ~COsslKeyCache();
    COsslKeyCache(const COsslKeyCache&) = delete;
    COsslKeyCache& operator=(const COsslKeyCache&) = delete;

    // A new reference to the public key, or to the key pair with the private
    // numbers, built from the object when there is none yet.
    CK_RV PreparedKey(CPkcs11Object* object, bool withPrivate, OsslPkey& key);
    void DropPreparedKeys();
    // The attributes whose change makes the prepared keys stale.
    static bool IsComponent(CK_ATTRIBUTE_TYPE type);

    // The context's end: every cache lets go of its keys; freed only while
    // OpenSSL still runs.
    static void DropEvery(bool free);

    struct TestHooks
    {
        // Keys built from components so far.
        static std::atomic<unsigned long> builds;
    };

  private:
    void Drop(bool free);

    std::mutex m_mutex;
    EVP_PKEY* m_keys[2] = {}; // public, pair
    COsslKeyCache* m_previous = nullptr;
    COsslKeyCache* m_next = nullptr;
};

// From CKA_MODULUS and CKA_PUBLIC_EXPONENT. A missing attribute gives the read's
// code, a key OpenSSL cannot take CKR_HOST_MEMORY. A key object with a cache
// answers from it.
CK_RV OsslMakeRsaPublicKey(CPkcs11Object* object, OsslPkey& key);
// From CKA_MODULUS, CKA_PUBLIC_EXPONENT and CKA_PRIVATE_EXPONENT; the two primes,
// the two CRT exponents and the coefficient are used only when all five are
// there and not empty, so a key of n, e and d alone works.
CK_RV OsslMakeRsaPrivateKey(CPkcs11Object* object, OsslPkey& key);

// Modulus length in bytes (leading zero bytes of CKA_MODULUS not counted).
size_t OsslRsaSize(const EVP_PKEY* key);

// Padding of one operation. With md set, signing wraps the hash in its
// DigestInfo (PKCS #1 v1.5) or encodes it with EMSA-PSS; without it the
// padding is applied to the bytes as they are.
struct OsslRsaPadding
{
    int padding; // RSA_NO_PADDING, RSA_PKCS1_PADDING, RSA_PKCS1_PSS_PADDING, RSA_PKCS1_OAEP_PADDING
    const EVP_MD* md = nullptr;           // signature digest, or the OAEP label hash
    const EVP_MD* mgf1 = nullptr;         // PSS and OAEP
    int saltLength = 0;                   // PSS: a length or an RSA_PSS_SALTLEN_ value
    const unsigned char* label = nullptr; // OAEP
    size_t labelLength = 0;
};

enum class OsslRsaOperation
{
    Sign,          // private key
    VerifyRecover, // public key
    Encrypt,       // public key
    Decrypt        // private key
};

// The output buffer must hold OsslRsaSize(key) bytes; outLength is the bytes
// written. False on any failure.
bool OsslRsaRun(OsslRsaOperation operation, EVP_PKEY* key, const OsslRsaPadding& padding,
                const unsigned char* in, size_t inLength, unsigned char* out, size_t& outLength);
// True only for a valid signature.
bool OsslRsaVerify(EVP_PKEY* key, const OsslRsaPadding& padding, const unsigned char* tbs, size_t tbsLength,
                   const unsigned char* signature, size_t signatureLength);
