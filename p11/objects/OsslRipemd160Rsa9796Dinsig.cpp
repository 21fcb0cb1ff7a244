/*
 * Signs and verifies a 20-byte hash by wrapping it in a fixed block as long as the RSA modulus and
 * running raw RSA on that block. Signing builds the block with RSA_padding_add_9796dsig and
 * applies the private key. Verifying applies the public key to the signature, takes the hash out
 * again with RSA_padding_check_9796dsig and compares it with the expected one. Callers reach both
 * through the function pointers in a copy of the RIPEMD-160 method.
 */
#include "OsslRipemd160Rsa9796Dinsig.h"

#include "OSLayer.h"
#include "OsslRsa.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

namespace
{
constexpr int kHashLength = 20;
constexpr int kRandomLength = 8;
// Header byte, the 01 separator, the random bytes and the trailer around the zeros and the hash.
constexpr int kFrame = 1 + 1 + kRandomLength + 1;
constexpr unsigned char kHeader = 0x60;
constexpr unsigned char kSeparator = 0x01;
constexpr unsigned char kTrailer = 0xBC;

// Wiped when it goes: it holds the hash and the random bytes of a signature.
class CBlock
{
  public:
    explicit CBlock(size_t n) : m_bytes(n) {}
    ~CBlock() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }
    CBlock(const CBlock&) = delete;
    CBlock& operator=(const CBlock&) = delete;
    unsigned char* data() { return m_bytes.data(); }
    int size() const { return static_cast<int>(m_bytes.size()); }

  private:
    std::vector<unsigned char> m_bytes;
};

int DinsigSign(int, const unsigned char* m, unsigned int mLength, unsigned char* sigret, unsigned int* siglen,
               EVP_PKEY* key)
{
    const size_t k = OsslRsaSize(key);
    // The upper limit on k is needed because CBlock::size() and the padding functions work with
    // int. An unusable key gives k = 0, which RSA_padding_add_9796dsig refuses as too small.
    if (!m || mLength != kHashLength || !sigret || !siglen || k > 0x7FFFFFFF)
        return 0;
    CBlock block(k);
    if (!RSA_padding_add_9796dsig(block.data(), block.size(), m, kHashLength))
        return 0;
    size_t written = 0;
    if (!OsslRsaRun(OsslRsaOperation::Sign, key, OsslRsaPadding{RSA_NO_PADDING}, block.data(), k, sigret,
                    written) ||
        written != k)
        return 0;
    *siglen = static_cast<unsigned int>(k);
    return 1;
}

int DinsigVerify(int, const unsigned char* m, unsigned int mLength, const unsigned char* sigbuf,
                 unsigned int siglen, EVP_PKEY* key)
{
    const size_t k = OsslRsaSize(key);
    if (!m || !sigbuf || siglen != k || mLength != kHashLength || k > 0x7FFFFFFF)
    {
        ERR_raise(ERR_LIB_RSA, RSA_R_WRONG_SIGNATURE_LENGTH);
        return 0;
    }
    CBlock block(k);
    size_t written = 0;
    if (!OsslRsaRun(OsslRsaOperation::VerifyRecover, key, OsslRsaPadding{RSA_NO_PADDING}, sigbuf, siglen,
                    block.data(), written) ||
        written != k)
        return 0;
    CBlock hash(kHashLength);
    // The recovered length is tested first, because the check also accepts hashes shorter than the
    // buffer. CRYPTO_memcmp takes the same time wherever the bytes differ.
    return RSA_padding_check_9796dsig(hash.data(), kHashLength, block.data(), block.size(), block.size()) ==
                       kHashLength &&
                   CRYPTO_memcmp(hash.data(), m, kHashLength) == 0
               ? 1
               : 0;
}

OsslDigestMethod WithDinsig(const OsslDigestMethod* standard)
{
    // Works on a copy, so the shared RIPEMD-160 method keeps its own operations and all other
    // fields carry over.
    OsslDigestMethod method = *standard;
    method.sign = DinsigSign;
    method.verify = DinsigVerify;
    return method;
}
} // namespace

const OsslDigestMethod* EVP_ripemd160WithRsa9796Dinsig()
{
    static const OsslDigestMethod method = WithDinsig(OsslRipemd160());
    return &method;
}

int RSA_padding_add_9796dsig(unsigned char* to, int tlen, const unsigned char* hash, int hashLength)
{
    if (!to || !hash || hashLength != kHashLength)
        return 0;
    if (tlen <= 30)
    {
        ERR_raise(ERR_LIB_RSA, RSA_R_KEY_SIZE_TOO_SMALL);
        return 0;
    }
    // For a 128-byte modulus, 128 - 11 - 20 leaves 97 zeros: bytes 1 to 97. The separator is then
    // byte 98, the random bytes 99 to 106, the hash 107 to 126 and the trailer 127.
    const int zeros = tlen - kFrame - kHashLength;
    unsigned char* p = to;
    *p++ = kHeader;
    std::memset(p, 0, zeros);
    p += zeros;
    *p++ = kSeparator;
    if (OSGenerateRandom(p, kRandomLength) != CKR_OK)
        return 0;
    p += kRandomLength;
    std::memcpy(p, hash, kHashLength);
    p += kHashLength;
    *p = kTrailer;
    return 1;
}

int RSA_padding_check_9796dsig(unsigned char* to, int toLength, const unsigned char* from, int fromLength,
                               int modulusLength)
{
    // Every index below stays inside from[0, fromLength): the trailer is the
    // last byte and the hash ends right before it.
    if (!to || !from || toLength < 0 || fromLength != modulusLength || fromLength < kFrame + 1 ||
        from[0] != kHeader || from[fromLength - 1] != kTrailer)
    {
        ERR_raise(ERR_LIB_RSA, RSA_R_PADDING_CHECK_FAILED);
        return -1;
    }
    int i = 1;
    // The trailer is not zero, so the run of zeros ends there at the latest.
    while (i < fromLength && from[i] == 0)
        ++i;
    const int zeros = i - 1;
    if (i == fromLength || from[i] != kSeparator || zeros == 0)
    {
        ERR_raise(ERR_LIB_RSA, RSA_R_PADDING_CHECK_FAILED);
        return -1;
    }
    // The block does not store the hash length; it follows from the zeros: 128 - 97 - 11 = 20. Too
    // many zeros make it negative, and a hash longer than the caller's buffer is refused before
    // the copy.
    const int hashLength = modulusLength - zeros - kFrame;
    if (hashLength < 0 || hashLength > toLength)
    {
        ERR_raise(ERR_LIB_RSA, RSA_R_PADDING_CHECK_FAILED);
        return -1;
    }
    std::memcpy(to, from + i + 1 + kRandomLength, hashLength);
    return hashLength;
}
