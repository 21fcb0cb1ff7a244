// RSASSA-PSS digest methods: SHA-1 and SHA-2 hashes whose signing and
// verification encode the hash with EMSA-PSS (PKCS #1 v2.1), MGF1 over the same
// hash, the largest salt that fits the key when signing and any salt when verifying.
#pragma once

#include "OsslDigestMethod.h"

const OsslDigestMethod* EVP_sha1WithRsaPkcsPss();
const OsslDigestMethod* EVP_sha224WithRsaPkcsPss();
const OsslDigestMethod* EVP_sha256WithRsaPkcsPss();
const OsslDigestMethod* EVP_sha384WithRsaPkcsPss();
const OsslDigestMethod* EVP_sha512WithRsaPkcsPss();

// Salt length values besides a plain length.
constexpr int kPssSaltMaximum = -2;   // signing: the largest that fits the key
constexpr int kPssSaltFromBlock = -2; // verifying: whatever the block holds

// EMSA-PSS over a finished hash of hash->size bytes, MGF1 with mgf. The
// signature buffer holds the modulus length; signatureLength is set to it.
bool OsslPssSign(const OsslDigestMethod* hash, const OsslDigestMethod* mgf, int saltLength,
                 const unsigned char* m, size_t mLength, unsigned char* signature, size_t& signatureLength,
                 EVP_PKEY* key);
// The signature must have the modulus length.
bool OsslPssVerify(const OsslDigestMethod* hash, const OsslDigestMethod* mgf, int saltLength,
                   const unsigned char* m, size_t mLength, const unsigned char* signature,
                   size_t signatureLength, EVP_PKEY* key);
