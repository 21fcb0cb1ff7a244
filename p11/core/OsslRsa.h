// RSA in software: OpenSSL keys built from key objects, and the RSA operations
// with their padding settings, all in the library's own OpenSSL context.
#pragma once

#include "pkcs11.h"

#include <openssl/types.h>

#include <cstddef>
#include <memory>

class CPkcs11Object;

struct OsslPkeyFree
{
    void operator()(EVP_PKEY* key) const;
};
using OsslPkey = std::unique_ptr<EVP_PKEY, OsslPkeyFree>;

// From CKA_MODULUS and CKA_PUBLIC_EXPONENT. A missing attribute gives the read's
// code, a key OpenSSL cannot take CKR_HOST_MEMORY.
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
