/*
 * Provides digest methods whose sign and verify operations use RSA with PSS padding, and the two
 * functions that do the work for a chosen hash, MGF1 hash and salt length. The five methods share
 * PssSign and PssVerify, which find the hash again from the type number and use it for MGF1 as
 * well. OsslPssSign and OsslPssVerify then check the lengths and leave the encoding to OpenSSL
 * through OsslRsaRun and OsslRsaVerify. The input is a finished hash, not the message.
 */
#include "OsslSha2RsaPkcsPss.h"

#include "OsslContext.h"
#include "OsslRsa.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <initializer_list>

namespace
{
const OsslDigestMethod* HashOf(int type)
{
    // A type outside these five gives null, which OsslPssSign and OsslPssVerify refuse, so their
    // callers here need no test of their own.
    for (auto method : {OsslSha1, OsslSha224, OsslSha256, OsslSha384, OsslSha512})
        if (method()->type == type)
            return method();
    return nullptr;
}

OsslRsaPadding PssPadding(const OsslDigestMethod* hash, const OsslDigestMethod* mgf, int saltLength)
{
    OsslRsaPadding padding{RSA_PKCS1_PSS_PADDING};
    padding.md = hash ? OsslFetchDigest(hash->name) : nullptr;
    padding.mgf1 = mgf ? OsslFetchDigest(mgf->name) : nullptr;
    padding.saltLength = saltLength;
    return padding;
}

int PssSign(int type, const unsigned char* m, unsigned int mLength, unsigned char* sigret,
            unsigned int* siglen, EVP_PKEY* key)
{
    const OsslDigestMethod* hash = HashOf(type);
    size_t written = 0;
    // The caller's length is written only after a successful signature.
    if (!siglen || !OsslPssSign(hash, hash, kPssSaltMaximum, m, mLength, sigret, written, key))
        return 0;
    *siglen = static_cast<unsigned int>(written);
    return 1;
}

int PssVerify(int type, const unsigned char* m, unsigned int mLength, const unsigned char* sigbuf,
              unsigned int siglen, EVP_PKEY* key)
{
    const OsslDigestMethod* hash = HashOf(type);
    return OsslPssVerify(hash, hash, kPssSaltFromBlock, m, mLength, sigbuf, siglen, key) ? 1 : 0;
}

// A copy of the standard method with the PSS operations in place of PKCS #1 v1.5.
OsslDigestMethod WithPss(const OsslDigestMethod* standard)
{
    OsslDigestMethod method = *standard;
    method.sign = PssSign;
    method.verify = PssVerify;
    return method;
}
} // namespace

const OsslDigestMethod* EVP_sha1WithRsaPkcsPss()
{
    // Built on the first call and kept until the program ends, so the returned pointer stays
    // valid. C++ runs this initialisation once even when several threads call together. The
    // functions for the other hashes work the same way.
    static const OsslDigestMethod method = WithPss(OsslSha1());
    return &method;
}

const OsslDigestMethod* EVP_sha224WithRsaPkcsPss()
{
    static const OsslDigestMethod method = WithPss(OsslSha224());
    return &method;
}

const OsslDigestMethod* EVP_sha256WithRsaPkcsPss()
{
    static const OsslDigestMethod method = WithPss(OsslSha256());
    return &method;
}

const OsslDigestMethod* EVP_sha384WithRsaPkcsPss()
{
    static const OsslDigestMethod method = WithPss(OsslSha384());
    return &method;
}

const OsslDigestMethod* EVP_sha512WithRsaPkcsPss()
{
    static const OsslDigestMethod method = WithPss(OsslSha512());
    return &method;
}

bool OsslPssSign(const OsslDigestMethod* hash, const OsslDigestMethod* mgf, int saltLength,
                 const unsigned char* m, size_t mLength, unsigned char* signature, size_t& signatureLength,
                 EVP_PKEY* key)
{
    // Cleared before any check, so a failed call cannot leave an earlier length in place.
    signatureLength = 0;
    if (!hash || !mgf || !m || mLength != hash->size || !signature || !key)
    {
        ERR_raise(ERR_LIB_RSA, RSA_R_INVALID_DIGEST_LENGTH);
        return false;
    }
    // A PSS signature fills the whole modulus, 256 bytes for a 2048-bit key, so any other length
    // is treated as a failure.
    const size_t k = OsslRsaSize(key);
    size_t written = 0;
    if (!OsslRsaRun(OsslRsaOperation::Sign, key, PssPadding(hash, mgf, saltLength), m, mLength, signature,
                    written) ||
        written != k)
        return false;
    signatureLength = k;
    return true;
}

bool OsslPssVerify(const OsslDigestMethod* hash, const OsslDigestMethod* mgf, int saltLength,
                   const unsigned char* m, size_t mLength, const unsigned char* signature,
                   size_t signatureLength, EVP_PKEY* key)
{
    // The hash must have its exact size, 32 bytes for SHA-256. The null tests come before the
    // fields are used, and the signature length is compared before OpenSSL is asked.
    if (!hash || !mgf || !m || mLength != hash->size || !signature || !key ||
        signatureLength != OsslRsaSize(key))
    {
        ERR_raise(ERR_LIB_RSA, RSA_R_WRONG_SIGNATURE_LENGTH);
        return false;
    }
    return OsslRsaVerify(key, PssPadding(hash, mgf, saltLength), m, mLength, signature, signatureLength);
}
