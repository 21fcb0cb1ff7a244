// Shared by the software mechanism tests: hex, key objects made from OpenSSL
// keys, and short runs of one mechanism operation.
#pragma once

#include "Key.h"
#include "Mechanism.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kit
{
using Bytes = std::vector<unsigned char>;

// Two digits make one byte, high nibble first, and any other character is skipped, so a vector may
// be written with spaces: "4a 4B" gives 0x4A, 0x4B. An odd digit at the end adds no byte.
inline Bytes FromHex(const std::string& hex)
{
    Bytes out;
    // -1 means that no high nibble is waiting; it cannot be mistaken for a digit, whose value is 0
    // to 15.
    int high = -1;
    for (char c : hex)
    {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0)
            high = v;
        else
        {
            out.push_back(static_cast<unsigned char>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// Lower case, two digits per byte and no separators, so expected strings in tests must be written
// the same way. FromHex turns the result back into the same bytes.
inline std::string ToHex(const Bytes& b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b)
    {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Takes the string's own length: no terminating zero is added.
inline Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

struct PkeyFree
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// One key per size for the whole test program, made by OpenSSL in the test's
// own (default) context: an outside reference for the library's results.
inline EVP_PKEY* RsaKey(unsigned bits)
{
    // The static map owns the keys until the program ends, so callers borrow the pointer and must
    // not free it. If generation fails, the entry stays null and the next call for that size tries
    // again.
    static std::map<unsigned, Pkey> keys;
    auto& key = keys[bits];
    if (!key)
        key.reset(EVP_RSA_gen(bits));
    return key.get();
}

// Gives the number big-endian without leading zeros, so a public exponent of 65537 comes out as 01
// 00 01. A parameter the key does not have gives an empty result instead of a test failure.
inline Bytes Component(EVP_PKEY* key, const char* name)
{
    // Must be null on entry: OpenSSL then allocates the number itself, and this function has to
    // free it.
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return {};
    Bytes out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// ASSERT_EQ needs a function that returns void, hence no result here. A failure ends only this
// helper; the caller runs on with the attribute unset and the test marked as failed.
inline void Set(CPkcs11Object& object, CK_ATTRIBUTE_TYPE type, const Bytes& value)
{
    const CK_ATTRIBUTE a = TemplateEntry(type, value.data(), value.size());
    ASSERT_EQ(CKR_OK, object.SetAttributeValue(&a, 1, false, false));
}

inline std::unique_ptr<CRSAPublicKey> PublicKeyObject(EVP_PKEY* key)
{
    auto object = std::make_unique<CRSAPublicKey>(0);
    Set(*object, CKA_MODULUS, Component(key, OSSL_PKEY_PARAM_RSA_N));
    Set(*object, CKA_PUBLIC_EXPONENT, Component(key, OSSL_PKEY_PARAM_RSA_E));
    return object;
}

// withCrt false leaves the primes, CRT exponents and coefficient empty.
inline std::unique_ptr<CRSAPrivateKey> PrivateKeyObject(EVP_PKEY* key, bool withCrt = true)
{
    auto object = std::make_unique<CRSAPrivateKey>(0);
    Set(*object, CKA_MODULUS, Component(key, OSSL_PKEY_PARAM_RSA_N));
    Set(*object, CKA_PUBLIC_EXPONENT, Component(key, OSSL_PKEY_PARAM_RSA_E));
    Set(*object, CKA_PRIVATE_EXPONENT, Component(key, OSSL_PKEY_PARAM_RSA_D));
    // Modulus and both exponents are enough for a key without CRT values; the five further values
    // are set together or not at all.
    if (withCrt)
    {
        Set(*object, CKA_PRIME_1, Component(key, OSSL_PKEY_PARAM_RSA_FACTOR1));
        Set(*object, CKA_PRIME_2, Component(key, OSSL_PKEY_PARAM_RSA_FACTOR2));
        Set(*object, CKA_EXPONENT_1, Component(key, OSSL_PKEY_PARAM_RSA_EXPONENT1));
        Set(*object, CKA_EXPONENT_2, Component(key, OSSL_PKEY_PARAM_RSA_EXPONENT2));
        Set(*object, CKA_COEFFICIENT, Component(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    }
    return object;
}

// The value goes in as it is, with no length check against the key type here.
inline std::unique_ptr<CSecretKey> SecretKeyObject(CK_KEY_TYPE keyType, const Bytes& value)
{
    auto object = std::make_unique<CSecretKey>(0, keyType);
    Set(*object, CKA_VALUE, value);
    return object;
}

struct MechanismFree
{
    void operator()(CMechanism* m) const { delete m; }
};
using Mechanism = std::unique_ptr<CMechanism, MechanismFree>;

// Clone of the prototype with the operation, parameter and key set as the frame does.
inline CK_RV Start(const CMechanism& prototype, CK_FLAGS kind, CPkcs11Object* key, const void* param,
                   CK_ULONG paramLength, Mechanism& clone)
{
    // The clone is handed over before anything can fail, so the caller owns it after an error too.
    clone.reset(prototype.Clone());
    // The operation comes first: a kind the mechanism refuses ends the start before its parameter
    // is looked at.
    CK_RV rv = clone->SetOperation(kind);
    if (rv == CKR_OK)
        rv = clone->SetParam(param, paramLength);
    if (rv != CKR_OK)
        return rv;
    // The mechanism takes encryption and authentication keys through separate setters. Whatever is
    // not encryption or decryption, a digest included, goes to the authentication side.
    const bool encryption = kind == CKF_ENCRYPT || kind == CKF_DECRYPT;
    if (encryption)
        clone->SetEncryptionKey(key);
    else
        clone->SetAuthenticationKey(key);
    switch (kind)
    {
    case CKF_ENCRYPT:
        return clone->EncryptInit();
    case CKF_DECRYPT:
        return clone->DecryptInit();
    case CKF_DIGEST:
        return clone->DigestInit();
    case CKF_SIGN:
        return clone->SignInit();
    case CKF_SIGN_RECOVER:
        return clone->SignRecoverInit();
    case CKF_VERIFY:
        return clone->VerifyInit();
    case CKF_VERIFY_RECOVER:
        return clone->VerifyRecoverInit();
    // A kind without an init call of its own counts as started once operation, parameter and key
    // are set.
    default:
        return CKR_OK;
    }
}

// A single-part call with output: length query first, then a buffer of that length.
template <class Call> CK_RV Produce(Call call, Bytes& out)
{
    CK_ULONG length = 0;
    CK_RV rv = call(nullptr, &length);
    if (rv != CKR_OK)
        return rv;
    out.assign(length, 0);
    rv = call(out.data(), &length);
    // The query may announce more than the call then writes, so the buffer is cut to the real
    // length. After a failure it is emptied, so that no half-written output gets compared.
    out.resize(rv == CKR_OK ? length : 0);
    return rv;
}
} // namespace kit
