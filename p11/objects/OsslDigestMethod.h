// Digest methods: a hash with the signing and verification operations that turn
// its finished value into an RSA signature and back. OpenSSL 3 has no digest
// methods with signature callbacks any more, so the library keeps this small
// structure of its own. The hash runs over OpenSSL's plain context structures,
// whose bytes can be saved and restored (C_GetOperationState), which OpenSSL 3's
// provider contexts cannot.
#pragma once

#include "pkcs11.h"

#include <openssl/types.h>

#include <cstddef>

struct OsslDigestMethod
{
    int type;                    // NID of the hash
    CK_MECHANISM_TYPE mechanism; // the PKCS#11 mechanism of the hash alone
    const char* name;            // as OpenSSL fetches it
    unsigned int size;           // hash length in bytes
    unsigned int blockSize;
    unsigned int ctxSize; // bytes of the hash state
    int (*init)(void* ctx);
    int (*update)(void* ctx, const void* data, size_t count);
    int (*finish)(unsigned char* md, void* ctx);
    // A restored state is safe to continue: its positions lie inside its buffers.
    bool (*stateValid)(const void* ctx);
    // OpenSSL 1.0's signature callbacks: 1 for success (a valid signature), else 0.
    // The signature buffer holds the modulus length.
    int (*sign)(int type, const unsigned char* m, unsigned int mLength, unsigned char* sigret,
                unsigned int* siglen, EVP_PKEY* key);
    int (*verify)(int type, const unsigned char* m, unsigned int mLength, const unsigned char* sigbuf,
                  unsigned int siglen, EVP_PKEY* key);
};

// The largest ctxSize of any method, and an alignment that suits them all.
constexpr size_t kOsslDigestStateMax = 216;
constexpr size_t kOsslDigestStateAlign = 16;

// The standard methods: the hash, signed with PKCS #1 v1.5 over its DigestInfo.
const OsslDigestMethod* OsslMd5();
const OsslDigestMethod* OsslSha1();
const OsslDigestMethod* OsslSha224();
const OsslDigestMethod* OsslSha256();
const OsslDigestMethod* OsslSha384();
const OsslDigestMethod* OsslSha512();
const OsslDigestMethod* OsslRipemd160();

// The standard method of a hash mechanism (CKM_SHA256...), null for others.
const OsslDigestMethod* OsslDigestByMechanism(CK_MECHANISM_TYPE hash);
// The hash of an MGF1 type (CKG_MGF1_SHA1...), null for others.
const OsslDigestMethod* OsslDigestByMgf(CK_RSA_PKCS_MGF_TYPE mgf);

// The hash in one call; false when the method cannot run.
bool OsslDigestOnce(const OsslDigestMethod* method, const void* data, size_t count, unsigned char* md);

// The PKCS #1 v1.5 operations of the standard methods, for methods of other
// modules to reuse.
int OsslRsaPkcs1Sign(int type, const unsigned char* m, unsigned int mLength, unsigned char* sigret,
                     unsigned int* siglen, EVP_PKEY* key);
int OsslRsaPkcs1Verify(int type, const unsigned char* m, unsigned int mLength, const unsigned char* sigbuf,
                       unsigned int siglen, EVP_PKEY* key);
