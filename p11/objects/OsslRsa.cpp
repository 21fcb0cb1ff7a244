/*
 * Turns the attributes of a key object into an OpenSSL RSA key and runs signing, recovery,
 * verification, encryption and decryption with it. MakeKey collects the numbers and imports them;
 * an object that is also a COsslKeyCache keeps the result, one key for the public half and one for
 * the pair, and hands out counted references. OsslRsaRun and OsslRsaVerify make a new EVP context
 * for each call. The caches form one linked list under cachesMutex, through which DropEvery
 * empties them all, while each cache guards its own two slots with m_mutex.
 */
#include "OsslRsa.h"

#include "OsslContext.h"
#include "Pkcs11Object.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

namespace
{
struct BnFree
{
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct ParamBldFree
{
    void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree
{
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Private values live in OpenSSL's secure heap, which is wiped when freed.
Bn ToBn(const CK_ATTRIBUTE& value, bool secret)
{
    // BN_bin2bn reads the bytes as an unsigned big-endian number, the form of PKCS #11 big
    // integers. A failed allocation or conversion gives an empty Bn, which push in MakeKey turns
    // into a failure.
    Bn bn(secret ? BN_secure_new() : BN_new());
    if (bn && !BN_bin2bn(static_cast<const unsigned char*>(value.pValue), static_cast<int>(value.ulValueLen),
                         bn.get()))
        bn.reset();
    return bn;
}

// Pairs an attribute with the OpenSSL parameter name under which MakeKey imports its number.
// IsComponent searches the same tables, so a new entry must suit both uses.
struct Component
{
    CK_ATTRIBUTE_TYPE type;
    const char* name;
};

const Component kPublic[] = {{CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N},
                             {CKA_PUBLIC_EXPONENT, OSSL_PKEY_PARAM_RSA_E}};
const Component kPrivate[] = {{CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D}};
const Component kCrt[] = {{CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1},
                          {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2},
                          {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
                          {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2},
                          {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};

// Reads the components by reference, converts them to BIGNUMs and imports them as one parameter
// array. The caller's key is emptied first, so a failure leaves no earlier key behind.
CK_RV MakeKey(CPkcs11Object* object, bool withPrivate, OsslPkey& key)
{
    key.reset();
    if (!object)
        return CKR_KEY_HANDLE_INVALID;
    CK_ATTRIBUTE required[3];
    CK_ULONG count = 0;
    for (const auto& c : kPublic)
        required[count++] = CK_ATTRIBUTE{c.type, nullptr, 0};
    if (withPrivate)
        required[count++] = CK_ATTRIBUTE{kPrivate[0].type, nullptr, 0};
    const CK_RV rv = object->GetAttributeValueRef(required, count);
    if (rv != CKR_OK)
        return rv;

    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld)
        return CKR_HOST_MEMORY;
    // Eight is what a full pair needs: n, e, d and the five CRT values. The builder holds only
    // pointers to these numbers until OSSL_PARAM_BLD_to_param copies them, so they must outlive
    // that call.
    Bn numbers[8];
    size_t used = 0;
    auto push = [&](const char* name, const CK_ATTRIBUTE& value, bool secret)
    {
        numbers[used] = ToBn(value, secret);
        return numbers[used] && OSSL_PARAM_BLD_push_BN(bld.get(), name, numbers[used++].get());
    };
    const char* names[3] = {kPublic[0].name, kPublic[1].name, kPrivate[0].name};
    // The index decides the secrecy: 0 and 1 are the modulus and the public exponent, 2 is the
    // private exponent.
    for (CK_ULONG i = 0; i < count; ++i)
        if (!push(names[i], required[i], i >= 2))
            return CKR_HOST_MEMORY;
    if (withPrivate)
    {
        CK_ATTRIBUTE crt[5];
        bool complete = true;
        // All five are read before the first is pushed, so an incomplete set adds nothing to the
        // builder. The key then works from the private exponent alone, slower but with the same
        // results.
        for (size_t i = 0; i < 5; ++i)
        {
            crt[i] = CK_ATTRIBUTE{kCrt[i].type, nullptr, 0};
            complete = complete && object->GetAttributeValueRef(&crt[i], 1) == CKR_OK &&
                       crt[i].ulValueLen != 0 && crt[i].pValue;
        }
        for (size_t i = 0; complete && i < 5; ++i)
            if (!push(kCrt[i].name, crt[i], true))
                return CKR_HOST_MEMORY;
    }

    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    // Never the host's default context, not even when the library's is gone.
    OSSL_LIB_CTX* lib = OsslLibContext();
    PkeyCtx ctx(lib ? EVP_PKEY_CTX_new_from_name(lib, "RSA", nullptr) : nullptr);
    EVP_PKEY* made = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &made, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) <= 0)
        return CKR_HOST_MEMORY;
    key.reset(made);
    return CKR_OK;
}

bool Configure(EVP_PKEY_CTX* ctx, const OsslRsaPadding& p, bool oaepHash)
{
    // The padding mode comes first, because OpenSSL accepts a PSS salt length only once the
    // context is in PSS mode.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, p.padding) <= 0)
        return false;
    // The same field has two meanings: for encryption and decryption it is the OAEP hash, for
    // signatures the digest that was signed.
    if (p.md &&
        (oaepHash ? EVP_PKEY_CTX_set_rsa_oaep_md(ctx, p.md) : EVP_PKEY_CTX_set_signature_md(ctx, p.md)) <= 0)
        return false;
    if (p.mgf1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, p.mgf1) <= 0)
        return false;
    if (p.padding == RSA_PKCS1_PSS_PADDING && EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, p.saltLength) <= 0)
        return false;
    if (p.labelLength)
    {
        // The context takes the copy.
        void* label = OPENSSL_memdup(p.label, p.labelLength);
        if (!label)
            return false;
        if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, label, static_cast<int>(p.labelLength)) <= 0)
        {
            // Ownership passes to the context only on success, so here the copy is still ours to
            // free.
            OPENSSL_free(label);
            return false;
        }
    }
    return true;
}
// Newer OpenSSL answers a bad PKCS #1 v1.5 padding with made-up bytes instead
// of an error; the application must still learn that the cryptogram is bad.
bool ReportBadPadding(EVP_PKEY_CTX* ctx, const OsslRsaPadding& p)
{
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
    // Zero turns the substitution off for this context. If OpenSSL refuses the setting, the
    // decryption fails instead of running with made-up bytes.
    if (p.padding == RSA_PKCS1_PADDING)
    {
        unsigned int implicitRejection = 0;
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &implicitRejection),
            OSSL_PARAM_construct_end()};
        return EVP_PKEY_CTX_set_params(ctx, params) > 0;
    }
#endif
    (void)ctx;
    (void)p;
    return true;
}
} // namespace

void OsslPkeyFree::operator()(EVP_PKEY* key) const
{
    EVP_PKEY_free(key);
}

namespace
{
// Every live cache, for the context's end. No destructor: the list is empty
// by the time the library's statics go.
std::mutex cachesMutex;
COsslKeyCache* firstCache = nullptr;
} // namespace

std::atomic<unsigned long> COsslKeyCache::TestHooks::builds{0};

COsslKeyCache::COsslKeyCache()
{
    std::lock_guard<std::mutex> lock(cachesMutex);
    // New caches go to the front, so only the first one has a null m_previous. The destructor
    // relies on this to know when firstCache must move.
    m_next = firstCache;
    if (firstCache)
        firstCache->m_previous = this;
    firstCache = this;
}

COsslKeyCache::~COsslKeyCache()
{
    {
        std::lock_guard<std::mutex> lock(cachesMutex);
        if (m_previous)
            m_previous->m_next = m_next;
        else
            firstCache = m_next;
        if (m_next)
            m_next->m_previous = m_previous;
    }
    // The list lock is released by now and DropEvery can no longer find this cache. When OpenSSL
    // is no longer running, the pointers are forgotten and not freed.
    Drop(OsslRunning());
}

// The public components count too, because the modulus and the public exponent are part of both
// prepared keys.
bool COsslKeyCache::IsComponent(CK_ATTRIBUTE_TYPE type)
{
    for (const auto& c : kPublic)
        if (c.type == type)
            return true;
    for (const auto& c : kCrt)
        if (c.type == type)
            return true;
    return type == kPrivate[0].type;
}

CK_RV COsslKeyCache::PreparedKey(CPkcs11Object* object, bool withPrivate, OsslPkey& key)
{
    key.reset();
    EVP_PKEY*& slot = m_keys[withPrivate ? 1 : 0];
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The reference is taken under the lock; otherwise Drop could free the key between the
        // read of the slot and the count.
        if (slot && EVP_PKEY_up_ref(slot) == 1)
        {
            key.reset(slot);
            return CKR_OK;
        }
    }
    // Built without the cache's lock: building takes the context's lock, which
    // the context's end holds while it empties the caches.
    OsslPkey made;
    if (CK_RV rv = MakeKey(object, withPrivate, made))
        return rv;
    ++TestHooks::builds;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Two threads may build the same key at once. The first to arrive fills the slot with a
    // reference of its own, and the other leaves it alone and returns the key it made. If the
    // reference cannot be added, the key is returned but not kept.
    if (!slot && EVP_PKEY_up_ref(made.get()) == 1)
        slot = made.get();
    key = std::move(made);
    return CKR_OK;
}

void COsslKeyCache::DropPreparedKeys()
{
    Drop(true);
}

void COsslKeyCache::Drop(bool free)
{
    // The pointers are moved out under the lock and freed after it, so a lookup finds either a
    // live key or an empty slot. EVP_PKEY_free ignores null, so an empty slot needs no test.
    EVP_PKEY* keys[2];
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        keys[0] = m_keys[0];
        keys[1] = m_keys[1];
        m_keys[0] = m_keys[1] = nullptr;
    }
    if (!free)
        return;
    EVP_PKEY_free(keys[0]);
    EVP_PKEY_free(keys[1]);
}

void COsslKeyCache::DropEvery(bool free)
{
    // The lock order is cachesMutex, then the m_mutex of a cache inside Drop. Code that holds an
    // m_mutex must not ask for cachesMutex, or the two can deadlock.
    std::lock_guard<std::mutex> lock(cachesMutex);
    for (COsslKeyCache* cache = firstCache; cache; cache = cache->m_next)
        cache->Drop(free);
}

CK_RV OsslMakeRsaPublicKey(CPkcs11Object* object, OsslPkey& key)
{
    // The cast looks at the real type of the object, so keys without a cache are built anew on
    // each call. A null object also falls through, and MakeKey answers it with
    // CKR_KEY_HANDLE_INVALID.
    if (auto* cache = dynamic_cast<COsslKeyCache*>(object))
        return cache->PreparedKey(object, false, key);
    return MakeKey(object, false, key);
}

CK_RV OsslMakeRsaPrivateKey(CPkcs11Object* object, OsslPkey& key)
{
    if (auto* cache = dynamic_cast<COsslKeyCache*>(object))
        return cache->PreparedKey(object, true, key);
    return MakeKey(object, true, key);
}

size_t OsslRsaSize(const EVP_PKEY* key)
{
    const int size = key ? EVP_PKEY_get_size(key) : 0;
    // A null key or an OpenSSL error becomes 0, so callers can compare lengths without a separate
    // error case.
    return size > 0 ? static_cast<size_t>(size) : 0;
}

bool OsslRsaRun(OsslRsaOperation operation, EVP_PKEY* key, const OsslRsaPadding& padding,
                const unsigned char* in, size_t inLength, unsigned char* out, size_t& outLength)
{
    COsslErrorScope errors;
    OSSL_LIB_CTX* lib = OsslLibContext();
    PkeyCtx ctx(lib && key ? EVP_PKEY_CTX_new_from_pkey(lib, key, nullptr) : nullptr);
    if (!ctx)
        return false;
    // Goes in as the room in the output buffer and comes back as the bytes written. With a
    // 256-byte modulus a signature gives 256, while decrypting a padded 32-byte secret gives 32.
    size_t room = OsslRsaSize(key);
    int ok = 0;
    switch (operation)
    {
    case OsslRsaOperation::Sign:
        ok = EVP_PKEY_sign_init(ctx.get()) > 0 && Configure(ctx.get(), padding, false) &&
             EVP_PKEY_sign(ctx.get(), out, &room, in, inLength) > 0;
        break;
    case OsslRsaOperation::VerifyRecover:
        ok = EVP_PKEY_verify_recover_init(ctx.get()) > 0 && Configure(ctx.get(), padding, false) &&
             EVP_PKEY_verify_recover(ctx.get(), out, &room, in, inLength) > 0;
        break;
    case OsslRsaOperation::Encrypt:
        ok = EVP_PKEY_encrypt_init(ctx.get()) > 0 && Configure(ctx.get(), padding, true) &&
             EVP_PKEY_encrypt(ctx.get(), out, &room, in, inLength) > 0;
        break;
    case OsslRsaOperation::Decrypt:
        ok = EVP_PKEY_decrypt_init(ctx.get()) > 0 && Configure(ctx.get(), padding, true) &&
             ReportBadPadding(ctx.get(), padding) &&
             EVP_PKEY_decrypt(ctx.get(), out, &room, in, inLength) > 0;
        break;
    }
    outLength = ok ? room : 0;
    return ok != 0;
}

bool OsslRsaVerify(EVP_PKEY* key, const OsslRsaPadding& padding, const unsigned char* tbs, size_t tbsLength,
                   const unsigned char* signature, size_t signatureLength)
{
    COsslErrorScope errors;
    OSSL_LIB_CTX* lib = OsslLibContext();
    PkeyCtx ctx(lib && key ? EVP_PKEY_CTX_new_from_pkey(lib, key, nullptr) : nullptr);
    // EVP_PKEY_verify returns 0 for a wrong signature and may return a negative value for other
    // errors, so only 1 counts. It also takes the signature before the hash, the reverse of this
    // function's order.
    return ctx && EVP_PKEY_verify_init(ctx.get()) > 0 && Configure(ctx.get(), padding, false) &&
           EVP_PKEY_verify(ctx.get(), signature, signatureLength, tbs, tbsLength) == 1;
}
