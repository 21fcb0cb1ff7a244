/*
 * Seals PINs with AES-256-GCM under a random key that lives only in this process, and separately
 * derives a 16-byte key from a PIN by repeated SHA-1. EncryptPIN and DecryptPIN share the process
 * key, which whichever runs first causes to be drawn. A sealed value is the nonce, the ciphertext
 * and the tag in one string, and it opens only with the same associated data and the same process
 * key. Each of the bool functions empties its output first, so a failure leaves no old value
 * behind.
 */
#include "PinEncryption.h"

#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "OSLayer.h"

namespace Prynn23Card
{
namespace
{
const size_t KeyLength = 32;
const size_t NonceLength = 12;
const size_t TagLength = 16;
const int KeyFromPinRounds = 300;
const size_t KeyFromPinLength = 16;

// The process key: drawn on first use, cleansed when the library goes.
class CProcessKey
{
  public:
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to go out of use.
    ~CProcessKey() { OPENSSL_cleanse(mKey, sizeof mKey); }

    const unsigned char* Get()
    {
        // Threads that arrive together wait until the one draw is done. A failed draw is not
        // repeated: mReady stays false, and every later call returns null.
        std::call_once(mOnce, [this] { mReady = OSGenerateRandom(mKey, sizeof mKey) == CKR_OK; });
        return mReady ? mKey : nullptr;
    }

  private:
    std::once_flag mOnce;
    bool mReady = false;
    unsigned char mKey[KeyLength] = {};
};

CProcessKey gProcessKey;

// Frees the context on each return path. The allocation can fail, so users check ctx before the
// first call.
struct CipherContext
{
    CipherContext() : ctx(EVP_CIPHER_CTX_new()) {}
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
    EVP_CIPHER_CTX* ctx;
};

int Int(size_t n)
{
    return static_cast<int>(n);
}
} // namespace

CBinString DigestDataIntoSHA1(const CBinString& data)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    unsigned int length = 0;
    if (!EVP_Digest(static_cast<const unsigned char*>(data), data.Length(), digest, &length, EVP_sha1(),
                    nullptr))
        return CBinString();
    return CBinString(digest, length);
}

bool GetKeyFromPin(CBinString data, CBinString& key)
{
    key = CBinString();
    // Each round hashes the 20-byte digest of the round before; only the first hashes the caller's
    // data. A failed digest comes back empty, which the length check catches.
    for (int i = 0; i < KeyFromPinRounds; ++i)
    {
        data = DigestDataIntoSHA1(data);
        if (data.Length() != SHA_DIGEST_LENGTH)
            return false;
    }
    key = CBinString(data, KeyFromPinLength);
    return true;
}

bool EncryptPIN(const CBinString& associatedData, const CBinString& pin, CBinString& out)
{
    out = CBinString();
    const unsigned char* key = gProcessKey.Get();
    CipherContext c;
    if (!key || !c.ctx || pin.Length() > 1024)
        return false;

    CBinString sealed;
    // A 4-byte PIN gives 12 + 4 + 16 = 32 bytes.
    unsigned char* p = sealed.SetLength(NonceLength + pin.Length() + TagLength);
    // A fresh nonce for each call is essential: GCM loses its protection if a nonce repeats under
    // the same key.
    if (!p || OSGenerateRandom(p, NonceLength) != CKR_OK)
        return false;
    int n = 0;
    int last = 0;
    // The nonce length must be set before the key and nonce are loaded. The update without an
    // output buffer feeds in the associated data, which is authenticated but not stored. The tag
    // exists only after the final call.
    if (!EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) ||
        !EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, Int(NonceLength), nullptr) ||
        !EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key, p) ||
        !EVP_EncryptUpdate(c.ctx, nullptr, &n, associatedData, Int(associatedData.Length())) ||
        !EVP_EncryptUpdate(c.ctx, p + NonceLength, &n, pin, Int(pin.Length())) ||
        !EVP_EncryptFinal_ex(c.ctx, p + NonceLength + n, &last) ||
        !EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, Int(TagLength), p + NonceLength + pin.Length()))
        return false;
    out = sealed;
    return true;
}

bool DecryptPIN(const CBinString& associatedData, const CBinString& encrypted, CBinString& pin)
{
    pin = CBinString();
    const unsigned char* key = gProcessKey.Get();
    CipherContext c;
    if (!key || !c.ctx || encrypted.Length() < NonceLength + TagLength)
        return false;

    const unsigned char* sealed = encrypted;
    // The length check above keeps this from wrapping below zero. For 32 sealed bytes it gives 4,
    // so the tag starts at offset 16.
    const size_t length = encrypted.Length() - NonceLength - TagLength;
    unsigned char tag[TagLength];
    memcpy(tag, sealed + NonceLength + length, TagLength);
    CBinString plain;
    // One byte more than the PIN, so that an empty PIN still has a buffer to write to.
    unsigned char* p = plain.SetLength(length + 1);
    int n = 0;
    int last = 0;
    // The final call compares the tag, and until it succeeds the decrypted bytes are unverified.
    // That is why they stay in plain and reach pin only afterwards.
    const bool opened = p && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) &&
                        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, Int(NonceLength), nullptr) &&
                        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key, sealed) &&
                        EVP_DecryptUpdate(c.ctx, nullptr, &n, associatedData, Int(associatedData.Length())) &&
                        EVP_DecryptUpdate(c.ctx, p, &n, sealed + NonceLength, Int(length)) &&
                        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, Int(TagLength), tag) &&
                        EVP_DecryptFinal_ex(c.ctx, p + n, &last) > 0;
    if (!opened)
        return false;
    // Drops the extra byte, so that the result has exactly the PIN's length.
    plain.SetLength(length);
    pin = plain;
    return true;
}
} // namespace Prynn23Card
