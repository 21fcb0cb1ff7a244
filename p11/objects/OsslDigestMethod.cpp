// The plain hash structures and functions are deprecated in OpenSSL 3 but are
// the only ones whose state can be saved and restored.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "OsslDigestMethod.h"

#include "OsslContext.h"
#include "OsslRsa.h"

#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <openssl/obj_mac.h>
#include <openssl/ripemd.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

namespace
{
// Adapters from the typed plain functions to the method's untyped entries.
template <class Ctx, int (*Init)(Ctx*)> int InitOf(void* ctx)
{
    // Calling a typed OpenSSL function through a pointer of another type is undefined, so each one
    // gets a wrapper with the untyped signature. The function is a template argument, which makes
    // every wrapper a distinct plain function that fits the method table.
    return Init(static_cast<Ctx*>(ctx));
}
template <class Ctx, int (*Update)(Ctx*, const void*, size_t)>
int UpdateOf(void* ctx, const void* data, size_t n)
{
    return Update(static_cast<Ctx*>(ctx), data, n);
}
template <class Ctx, int (*Final)(unsigned char*, Ctx*)> int FinishOf(unsigned char* md, void* ctx)
{
    return Final(md, static_cast<Ctx*>(ctx));
}
// The buffered byte count must stay inside the block buffer; the SHA-2 states
// also carry their output length, which must be the method's own.
template <class Ctx, unsigned Block> bool NumValid(const void* ctx)
{
    // A full block is hashed at once, so with 64-byte blocks the count between calls runs from 0
    // to 63. A larger count would make the next update or finish write outside the buffer.
    return static_cast<const Ctx*>(ctx)->num < Block;
}
template <class Ctx, unsigned Block, unsigned Size> bool Sha2Valid(const void* ctx)
{
    const Ctx* c = static_cast<const Ctx*>(ctx);
    // SHA-224 shares its context type with SHA-256, and SHA-384 with SHA-512. The length tells
    // them apart: a SHA-256 state carries 32 and is refused by SHA-224, which expects 28. It also
    // decides how many bytes finish writes.
    return c->num < Block && c->md_len == Size;
}

// SHA512_CTX is the largest context used here, so checking its size covers the other methods too.
static_assert(sizeof(SHA512_CTX) <= kOsslDigestStateMax, "digest state buffer too small");
static_assert(alignof(SHA512_CTX) <= kOsslDigestStateAlign && alignof(SHA256_CTX) <= kOsslDigestStateAlign,
              "digest state alignment");

// The values follow the field order of OsslDigestMethod and must change with it. The signature
// callbacks are the same for every method made here. Callers wrap the valid argument in
// parentheses, because the commas of its template arguments would otherwise split it into several
// macro arguments.
#define DV_DIGEST(nid, mech, name, size, block, Ctx, init, update, final, valid)                             \
    OsslDigestMethod                                                                                         \
    {                                                                                                        \
        nid, mech, name, size, block, sizeof(Ctx), InitOf<Ctx, init>, UpdateOf<Ctx, update>,                 \
            FinishOf<Ctx, final>, valid, OsslRsaPkcs1Sign, OsslRsaPkcs1Verify                                \
    }

const OsslDigestMethod kMd5 = DV_DIGEST(NID_md5, CKM_MD5, "MD5", MD5_DIGEST_LENGTH, MD5_CBLOCK, MD5_CTX,
                                        MD5_Init, MD5_Update, MD5_Final, (NumValid<MD5_CTX, MD5_CBLOCK>));
const OsslDigestMethod kSha1 = DV_DIGEST(NID_sha1, CKM_SHA_1, "SHA1", SHA_DIGEST_LENGTH, SHA_CBLOCK, SHA_CTX,
                                         SHA1_Init, SHA1_Update, SHA1_Final, (NumValid<SHA_CTX, SHA_CBLOCK>));
const OsslDigestMethod kSha224 =
    DV_DIGEST(NID_sha224, CKM_SHA224, "SHA224", SHA224_DIGEST_LENGTH, SHA256_CBLOCK, SHA256_CTX, SHA224_Init,
              SHA224_Update, SHA224_Final, (Sha2Valid<SHA256_CTX, SHA256_CBLOCK, SHA224_DIGEST_LENGTH>));
const OsslDigestMethod kSha256 =
    DV_DIGEST(NID_sha256, CKM_SHA256, "SHA256", SHA256_DIGEST_LENGTH, SHA256_CBLOCK, SHA256_CTX, SHA256_Init,
              SHA256_Update, SHA256_Final, (Sha2Valid<SHA256_CTX, SHA256_CBLOCK, SHA256_DIGEST_LENGTH>));
const OsslDigestMethod kSha384 =
    DV_DIGEST(NID_sha384, CKM_SHA384, "SHA384", SHA384_DIGEST_LENGTH, SHA512_CBLOCK, SHA512_CTX, SHA384_Init,
              SHA384_Update, SHA384_Final, (Sha2Valid<SHA512_CTX, SHA512_CBLOCK, SHA384_DIGEST_LENGTH>));
const OsslDigestMethod kSha512 =
    DV_DIGEST(NID_sha512, CKM_SHA512, "SHA512", SHA512_DIGEST_LENGTH, SHA512_CBLOCK, SHA512_CTX, SHA512_Init,
              SHA512_Update, SHA512_Final, (Sha2Valid<SHA512_CTX, SHA512_CBLOCK, SHA512_DIGEST_LENGTH>));
const OsslDigestMethod kRipemd160 = DV_DIGEST(
    NID_ripemd160, CKM_RIPEMD160, "RIPEMD160", RIPEMD160_DIGEST_LENGTH, RIPEMD160_CBLOCK, RIPEMD160_CTX,
    RIPEMD160_Init, RIPEMD160_Update, RIPEMD160_Final, (NumValid<RIPEMD160_CTX, RIPEMD160_CBLOCK>));
#undef DV_DIGEST

// Both look-ups, by NID and by mechanism, walk this table. A method left out of it would still
// hash, but the PKCS #1 callbacks would not find its NID and would return 0.
const OsslDigestMethod* const kStandard[] = {&kMd5,    &kSha1,   &kSha224,   &kSha256,
                                             &kSha384, &kSha512, &kRipemd160};

const OsslDigestMethod* ByNid(int type)
{
    for (const auto* m : kStandard)
        if (m->type == type)
            return m;
    return nullptr;
}

// A null md in the result means refusal, and both callers test for it. It stays null for an
// unknown NID, for a hash of the wrong length (20 bytes given as SHA-256, which needs 32) and when
// the providers lack the digest.
OsslRsaPadding Pkcs1For(int type, unsigned int mLength)
{
    const OsslDigestMethod* method = ByNid(type);
    OsslRsaPadding padding{RSA_PKCS1_PADDING};
    if (method && method->size == mLength)
        padding.md = OsslFetchDigest(method->name);
    return padding;
}
} // namespace

// The methods are constants with static storage, so callers may keep the pointer and must not free
// it.
const OsslDigestMethod* OsslMd5()
{
    return &kMd5;
}

const OsslDigestMethod* OsslSha1()
{
    return &kSha1;
}

const OsslDigestMethod* OsslSha224()
{
    return &kSha224;
}

const OsslDigestMethod* OsslSha256()
{
    return &kSha256;
}

const OsslDigestMethod* OsslSha384()
{
    return &kSha384;
}

const OsslDigestMethod* OsslSha512()
{
    return &kSha512;
}

const OsslDigestMethod* OsslRipemd160()
{
    return &kRipemd160;
}

const OsslDigestMethod* OsslDigestByMechanism(CK_MECHANISM_TYPE hash)
{
    for (const auto* m : kStandard)
        if (m->mechanism == hash)
            return m;
    return nullptr;
}

// MGF types are numbered apart from the hash mechanisms, so they need their own mapping. MD5 and
// RIPEMD-160 have no case here and are not reachable this way.
const OsslDigestMethod* OsslDigestByMgf(CK_RSA_PKCS_MGF_TYPE mgf)
{
    switch (mgf)
    {
    case CKG_MGF1_SHA1:
        return &kSha1;
    case CKG_MGF1_SHA224:
        return &kSha224;
    case CKG_MGF1_SHA256:
        return &kSha256;
    case CKG_MGF1_SHA384:
        return &kSha384;
    case CKG_MGF1_SHA512:
        return &kSha512;
    default:
        return nullptr;
    }
}

// md must have room for method->size bytes, and its content counts only when the result is true.
bool OsslDigestOnce(const OsslDigestMethod* method, const void* data, size_t count, unsigned char* md)
{
    if (!method)
        return false;
    // One buffer serves whichever method is passed. The alignment matters because the wrappers
    // treat these bytes as a context structure with 32-bit or 64-bit words.
    alignas(kOsslDigestStateAlign) unsigned char state[kOsslDigestStateMax];
    const bool ok =
        method->init(state) == 1 && method->update(state, data, count) == 1 && method->finish(md, state) == 1;
    // The state still holds message bytes and chaining values. It is wiped after a failure as
    // well, and OPENSSL_cleanse is used because a plain memset before the return could be
    // optimised away.
    OPENSSL_cleanse(state, sizeof state);
    return ok;
}

int OsslRsaPkcs1Sign(int type, const unsigned char* m, unsigned int mLength, unsigned char* sigret,
                     unsigned int* siglen, EVP_PKEY* key)
{
    const OsslRsaPadding padding = Pkcs1For(type, mLength);
    size_t written = 0;
    // The tests run from left to right, so the key is not used when the hash does not fit its type
    // or there is nowhere to put the length. *siglen is written on success only.
    if (!padding.md || !siglen ||
        !OsslRsaRun(OsslRsaOperation::Sign, key, padding, m, mLength, sigret, written))
        return 0;
    *siglen = static_cast<unsigned int>(written);
    return 1;
}

int OsslRsaPkcs1Verify(int type, const unsigned char* m, unsigned int mLength, const unsigned char* sigbuf,
                       unsigned int siglen, EVP_PKEY* key)
{
    const OsslRsaPadding padding = Pkcs1For(type, mLength);
    // A hash that does not fit its type, a failed check and a wrong signature all give 0, so the
    // caller cannot tell them apart.
    return padding.md && OsslRsaVerify(key, padding, m, mLength, sigbuf, siglen) ? 1 : 0;
}
