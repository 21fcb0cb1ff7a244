// What the RSA mechanisms answer on every card family of the emulator, through pcscd and the
// module's function list, with OpenSSL on the other side: a raw signature is the input raised
// to the private exponent or a refusal, and every flag a listed mechanism carries does what it
// says with the token's key pair (and with a session key OpenSSL holds the private half of).
#include "OwnHomeModuleTest.h"
#include "ToolTestSupport.h"
#include "dunvale_vendor.h"
#include "cardemu/CustomerFamilies.h"
#include "cardemu/Jc1Applet.h"
#include "cardemu/Norvapas2Card.h"
#include "cardemu/TelmarVuzFamilies.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace
{
using CardEmu::Bytes;
using familytest::kSlot;
using familytest::Pkey;
using familytest::Text;

// One emulated card: make builds it, pin logs in to it, and name labels the test instance. Since
// make is a plain function pointer, a row can hold a function or a lambda without captures, but
// nothing that carries state.
struct Family
{
    const char* name;
    CardEmu::FamilyCard (*make)(const CardEmu::FamilyInput&);
    const char* pin;
};

// GoogleTest finds this overload by argument lookup when it prints the parameter; without it the
// struct would appear as raw bytes in the test listing and in failures.
void PrintTo(const Family& family, std::ostream* os)
{
    *os << family.name;
}

// Has exactly the signature Family::make asks for and passes the input on unchanged.
CardEmu::FamilyCard Norvapas2(const CardEmu::FamilyInput& input)
{
    return CardEmu::MakeNorvapas2Card(input);
}

// Every row runs through all tests of the suite. The names become suffixes of test names, so they
// must be unique and hold nothing but letters, digits and underscores. The PIN is part of the row
// because it is not the same for all cards: telmarpas2 takes five digits.
const Family kFamilies[] = {
    {"demo", familytest::DemoToken, "1234"},
    {"vuzcard", CardEmu::MakeVuzCardFamily, "1234"},
    {"telmarpas2", CardEmu::MakeTelmarpas2Family, "12345"},
    {"norvapas", CardEmu::MakeNorvapasFamily, "1234"},
    {"norvapas2", Norvapas2, "1234"},
    {"ostrumpas", CardEmu::MakeOstrumpasFamily, "1234"},
    {"jc1_23", CardEmu::MakeJc1Family23, "1234"},
    {"jc1_24", CardEmu::MakeJc1Family24, "1234"},
};

// The left operand is taken by value, so it can be extended and returned while the caller's bytes
// stay as they were. This lets blocks be written as a chain of parts.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The size is compared first because k - data.size() is unsigned and would wrap for longer data;
// such data comes back whole, not cut. With k = 256, the single byte 5A becomes 255 zeros followed
// by 5A.
Bytes LeftPadded(const Bytes& data, size_t k)
{
    return data.size() >= k ? data : Bytes(k - data.size(), 0x00) + data;
}

// 00 01 FF.. 00 T over k bytes.
Bytes Type1Block(const Bytes& t, size_t k)
{
    // The result is k bytes long: two at the front, the filling, one zero and t. For k = 256 and a
    // t of 51 bytes the filling is 256 - 3 - 51 = 202 bytes. t must not be longer than k - 3, or
    // the unsigned subtraction wraps.
    return Bytes{0x00, 0x01} + Bytes(k - 3 - t.size(), 0xFF) + Bytes{0x00} + t;
}

// The signature raised to the public exponent modulo n, as long as n; empty when it is not below n.
Bytes Opened(const Bytes& n, const Bytes& e, const Bytes& signature)
{
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    BIGNUM* bs = BN_bin2bn(signature.data(), static_cast<int>(signature.size()), nullptr);
    BIGNUM* m = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    Bytes out(n.size());
    // The chain stops at the first failure, so no null reaches a later call. A signature s not
    // below n is turned down explicitly, because the exponentiation would reduce it and give the
    // same result as s - n. BN_bn2binpad keeps leading zeros, which makes the result comparable
    // with a block of k bytes.
    const bool ok = bn && be && bs && m && ctx && BN_cmp(bs, bn) < 0 && BN_mod_exp(m, bs, be, bn, ctx) == 1 &&
                    BN_bn2binpad(m, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
    // The frees run on success and failure alike; OpenSSL's free functions accept null.
    BN_CTX_free(ctx);
    BN_free(m);
    BN_free(bs);
    BN_free(be);
    BN_free(bn);
    return ok ? out : Bytes();
}

Bytes Digest(const char* md, const Bytes& message)
{
    // EVP_MAX_MD_SIZE has room for the longest digest; n receives the real length, for example 16
    // for MD5 and 64 for SHA512, and cuts the result to it.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(message.data(), message.size(), out, &n, EVP_get_digestbyname(md), nullptr);
    return Bytes(out, out + n);
}

// OpenSSL's RSA with a padding (and the OAEP hash over SHA-1): encrypt with the public key, or
// decrypt with the private one. Empty on failure.
Bytes OpenSslRsa(EVP_PKEY* key, bool encrypt, int padding, const Bytes& in)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // The key size bounds the output in both directions. n goes in as the room available and comes
    // out as the length written, so a 20-byte secret decrypted from a 256-byte cryptogram is cut
    // to 20. With RSA_NO_PADDING OpenSSL wants an input exactly as long as the key, which is why
    // callers pad raw data first.
    Bytes out(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t n = out.size();
    bool ok = ctx && (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1;
    if (ok)
        ok = (encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size())
                      : EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size())) == 1;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? n : 0);
    return ok ? out : Bytes();
}

bool OpenSslVerifies(EVP_PKEY* key, const char* md, int padding, int saltLength, const Bytes& message,
                     const Bytes& signature)
{
    // OpenSSL hashes the message itself, so callers pass the message even where the card was given
    // a digest. For PSS the mask generation uses md unless told otherwise, which fits parameters
    // naming the same hash twice. saltLength counts for PSS alone.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestVerifyInit_ex(ctx, &pctx, md, nullptr, nullptr, key, nullptr) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, padding) == 1;
    if (ok && padding == RSA_PKCS1_PSS_PADDING)
        ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltLength) == 1;
    ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
    // pctx belongs to ctx and is freed with it; freeing it separately would be a double free.
    EVP_MD_CTX_free(ctx);
    return ok;
}

// OpenSSL's cipher of that name with the legacy ciphers (single DES, RC2, RC4) loaded into a
// context of its own; no padding unless asked, RC2 with 128 effective bits. Empty on failure.
Bytes OpenSslCipher(const char* name, bool encrypt, bool padding, const Bytes& key, const Bytes& iv,
                    const Bytes& in)
{
    // Built at the first call and kept for the rest of the process. Loading a provider explicitly
    // switches off the automatic loading of the default one in that context, so both are loaded
    // here. The process's own default context is left without the legacy ciphers.
    static OSSL_LIB_CTX* legacy = []
    {
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(ctx, "legacy");
        OSSL_PROVIDER_load(ctx, "default");
        return ctx;
    }();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(legacy, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Encryption with padding can add up to one block, 8 bytes for the block ciphers used here, so
    // 16 spare bytes are enough.
    Bytes out(in.size() + 16);
    int n = 0, last = 0;
    const bool rc2 = std::string(name).rfind("RC2", 0) == 0;
    // The order matters: the cipher is set first without a key, then the key length and the RC2
    // bits, and the key and IV last, because the key schedule is computed from those settings. An
    // empty iv is passed as null for ECB and RC4. Without padding the final call fails when the
    // input is not whole blocks.
    const bool ok = cipher && ctx &&
                    EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1 &&
                    (!rc2 || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, 128, nullptr) == 1) &&
                    EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                       encrypt ? 1 : 0, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0) == 1 &&
                    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, out.data() + n, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    // The final call writes behind the n bytes of the update, so both lengths count: 32 bytes
    // encrypted with padding under an 8-byte block give 40.
    out.resize(ok ? static_cast<size_t>(n + last) : 0);
    return ok ? out : Bytes();
}

// Adds to the module fixture a logged-in card of the family under test, its key pair 45, and
// one-call versions of the PKCS#11 operations. The tests compare what these give with OpenSSL.
// Operations with the card's private key are checked against cardKey, which holds the public half;
// where OpenSSL must decrypt, a session key made by OpenSSL is used instead.
class MechanismAnswersPcsc : public familytest::OwnHomeModuleTest,
                             public ::testing::WithParamInterface<Family>
{
  protected:
    // Must run before any helper that uses the session, the handles, n or e. An ASSERT in here
    // returns from this function alone, so tests call it inside ASSERT_NO_FATAL_FAILURE; otherwise
    // they would go on with invalid handles.
    void StartLoggedIn()
    {
        ASSERT_NO_FATAL_FAILURE(Start(GetParam().make));
        ASSERT_EQ(CKR_OK, Login(GetParam().pin));
        privateKey = Find(CKO_PRIVATE_KEY, id45);
        publicKey = Find(CKO_PUBLIC_KEY, id45);
        ASSERT_NE(CK_INVALID_HANDLE, privateKey);
        ASSERT_NE(CK_INVALID_HANDLE, publicKey);
        // The length of the modulus is the k of the tests: the size of signatures, cryptograms and
        // raw blocks.
        n = Attribute(publicKey, CKA_MODULUS);
        e = Attribute(publicKey, CKA_PUBLIC_EXPONENT);
        ASSERT_FALSE(n.empty());
        ASSERT_FALSE(e.empty());
        cardKey = PublicKey(publicKey);
        ASSERT_TRUE(cardKey);
    }

    // A one-part operation with its init: the output, or the first answer that is not CKR_OK.
    template <class Init, class Run> CK_RV Run2(Init init, Run run, Bytes& out)
    {
        // run is skipped when init fails, and init's answer is returned. The buffer starts at 1024
        // bytes and is cut to the length the call reports. On failure out is emptied, so a result
        // left from an earlier call cannot pass for a new one.
        CK_RV rv = init();
        out.assign(1024, 0);
        CK_ULONG length = out.size();
        if (rv == CKR_OK)
            rv = run(out.data(), &length);
        out.resize(rv == CKR_OK ? length : 0);
        return rv;
    }
    // This overload hides the Sign of the base class, so the older one has to be called with its
    // class name, as the key pair test does. The data is copied because PKCS#11 takes pointers to
    // non-const bytes.
    CK_RV Sign(CK_MECHANISM m, CK_OBJECT_HANDLE key, const Bytes& data, Bytes& signature,
               bool recover = false)
    {
        Bytes in = data;
        return Run2(
            [&]
            { return recover ? f->C_SignRecoverInit(session, &m, key) : f->C_SignInit(session, &m, key); },
            [&](CK_BYTE_PTR out, CK_ULONG_PTR length)
            {
                return recover ? f->C_SignRecover(session, in.data(), in.size(), out, length)
                               : f->C_Sign(session, in.data(), in.size(), out, length);
            },
            signature);
    }
    // Returns the first answer that is not CKR_OK, whether it came from the init or from the
    // verification, so a mechanism refused at init is seen by the caller too.
    CK_RV Verify(CK_MECHANISM m, CK_OBJECT_HANDLE key, const Bytes& data, const Bytes& signature)
    {
        CK_RV rv = f->C_VerifyInit(session, &m, key);
        Bytes in = data, sig = signature;
        if (rv == CKR_OK)
            rv = f->C_Verify(session, in.data(), in.size(), sig.data(), sig.size());
        return rv;
    }
    // data receives what the signature holds: for a raw signature the whole block, for PKCS #1 the
    // content without its padding.
    CK_RV VerifyRecover(CK_MECHANISM m, CK_OBJECT_HANDLE key, const Bytes& signature, Bytes& data)
    {
        Bytes sig = signature;
        return Run2([&] { return f->C_VerifyRecoverInit(session, &m, key); },
                    [&](CK_BYTE_PTR out, CK_ULONG_PTR length)
                    { return f->C_VerifyRecover(session, sig.data(), sig.size(), out, length); },
                    data);
    }
    CK_RV Encrypt(CK_MECHANISM m, CK_OBJECT_HANDLE key, const Bytes& data, Bytes& out)
    {
        Bytes in = data;
        return Run2([&] { return f->C_EncryptInit(session, &m, key); },
                    [&](CK_BYTE_PTR o, CK_ULONG_PTR length)
                    { return f->C_Encrypt(session, in.data(), in.size(), o, length); },
                    out);
    }
    CK_RV Decrypt(CK_MECHANISM m, CK_OBJECT_HANDLE key, const Bytes& data, Bytes& out)
    {
        Bytes in = data;
        return Run2([&] { return f->C_DecryptInit(session, &m, key); },
                    [&](CK_BYTE_PTR o, CK_ULONG_PTR length)
                    { return f->C_Decrypt(session, in.data(), in.size(), o, length); },
                    out);
    }

    // An RSA key of the card key's size made by OpenSSL, its public half a session object.
    CK_OBJECT_HANDLE SessionPublicKey(Pkey& key)
    {
        // The same size as the card's key, so a block of k bytes fits both. The private half stays
        // with the caller in key, which must outlive the checks that decrypt with it; the token
        // gets the modulus and exponent alone.
        key.reset(EVP_RSA_gen(static_cast<unsigned>(8 * n.size())));
        BIGNUM *bn = nullptr, *be = nullptr;
        if (!key || EVP_PKEY_get_bn_param(key.get(), "n", &bn) != 1 ||
            EVP_PKEY_get_bn_param(key.get(), "e", &be) != 1)
            return CK_INVALID_HANDLE;
        Bytes modulus(static_cast<size_t>(BN_num_bytes(bn))), exponent(static_cast<size_t>(BN_num_bytes(be)));
        BN_bn2bin(bn, modulus.data());
        BN_bn2bin(be, exponent.data());
        BN_free(bn);
        BN_free(be);
        CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
        CK_KEY_TYPE rsa = CKK_RSA;
        CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
        // Encrypting and wrapping are allowed explicitly, since these are the two operations the
        // tests do with this key.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                            {CKA_KEY_TYPE, &rsa, sizeof rsa},
                            {CKA_TOKEN, &no, sizeof no},
                            {CKA_ENCRYPT, &yes, sizeof yes},
                            {CKA_WRAP, &yes, sizeof yes},
                            {CKA_MODULUS, modulus.data(), modulus.size()},
                            {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()}};
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        return f->C_CreateObject(session, t, 7, &h) == CKR_OK ? h : CK_INVALID_HANDLE;
    }

    // The template of a session secret key that can leave the token, with the value when given.
    std::vector<CK_ATTRIBUTE> SecretTemplate(Bytes& value)
    {
        // The entries point at these variables after the function has returned, so they have to be
        // static; plain locals would dangle. The entry for the value points into the caller's
        // buffer, which must stay alive and unchanged in size until the template has been used.
        static CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
        static CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
        static CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                       {CKA_KEY_TYPE, &generic, sizeof generic},
                                       {CKA_TOKEN, &no, sizeof no},
                                       {CKA_SENSITIVE, &no, sizeof no},
                                       {CKA_EXTRACTABLE, &yes, sizeof yes}};
        // An empty value leaves CKA_VALUE out, as a template for unwrapping or generating needs,
        // because there the value comes from the operation.
        if (!value.empty())
            t.push_back({CKA_VALUE, value.data(), value.size()});
        return t;
    }
    CK_OBJECT_HANDLE SessionSecret(Bytes& value)
    {
        std::vector<CK_ATTRIBUTE> t = SecretTemplate(value);
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        return f->C_CreateObject(session, t.data(), t.size(), &h) == CKR_OK ? h : CK_INVALID_HANDLE;
    }
    std::vector<CK_MECHANISM_TYPE> MechanismList()
    {
        CK_ULONG count = 0;
        // The first call, without a buffer, asks how many there are; the second fills the list. A
        // failure gives an empty list, and the tests notice that through the lower bound on their
        // count of checks.
        f->C_GetMechanismList(kSlot, nullptr, &count);
        std::vector<CK_MECHANISM_TYPE> list(count);
        if (f->C_GetMechanismList(kSlot, list.data(), &count) != CKR_OK)
            list.clear();
        return list;
    }
    CK_RV Wrap(CK_MECHANISM m, CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key, Bytes& out)
    {
        // C_WrapKey has no init call, so an init that answers CKR_OK stands in its place and the
        // buffer handling of Run2 is shared.
        return Run2([] { return CKR_OK; },
                    [&](CK_BYTE_PTR o, CK_ULONG_PTR length)
                    { return f->C_WrapKey(session, &m, wrappingKey, key, o, length); },
                    out);
    }
    // The value of the session secret key unwrapped from wrapped (of that length when given).
    CK_RV Unwrap(CK_MECHANISM m, CK_OBJECT_HANDLE unwrappingKey, const Bytes& wrapped, Bytes& value,
                 CK_ULONG valueLength = 0)
    {
        Bytes in = wrapped, none;
        // The template is not sensitive and is extractable, which is what lets the value be read
        // back below for comparison.
        std::vector<CK_ATTRIBUTE> t = SecretTemplate(none);
        // Zero means that no length is given. A raw block needs one: it is k bytes long and does
        // not show where the key in it begins.
        if (valueLength != 0)
            t.push_back({CKA_VALUE_LEN, &valueLength, sizeof valueLength});
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        const CK_RV rv =
            f->C_UnwrapKey(session, &m, unwrappingKey, in.data(), in.size(), t.data(), t.size(), &h);
        value = rv == CKR_OK ? Attribute(h, CKA_VALUE) : Bytes();
        return rv;
    }

    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
    Bytes n, e;
    Pkey cardKey;
};

// CKM_RSA_X_509 of 1, 32, k - 11 and k bytes and of a type-1 block: the signature raised to the
// public exponent is the input left-padded with zeros, and the module's own C_Verify agrees; or the
// data is refused as data. A type-1 block signs on every card.
TEST_P(MechanismAnswersPcsc, RawSignaturesAreExactOrRefused)
{
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn());
    const size_t k = n.size();
    Bytes full(k, 0x55);
    full[0] = 0x12; // below every modulus of k bytes
    const Bytes type1 = Type1Block(Text("a hash the caller padded itself"), k);
    // signsEverywhere turns a refusal into a failure; the other rows may be refused, but with a
    // code that blames the data. The last row is the type-1 block less its first byte, k - 1
    // bytes, and the left padding makes it the same block again.
    const struct
    {
        const char* name;
        Bytes data;
        bool signsEverywhere;
    } rows[] = {
        {"1 byte", {0x5A}, false},
        {"32 bytes", Bytes(32, 0x33), false},
        {"k - 11 bytes", Bytes(k - 11, 0x44), false},
        {"k bytes", full, false},
        {"a type-1 block", type1, true},
        {"a type-1 block without its leading zero", Bytes(type1.begin() + 1, type1.end()), true},
    };
    const CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
    // A row that signs is checked twice, by raising the signature to the public exponent outside
    // the module and by the module's own verification.
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        Bytes signature;
        const CK_RV rv = Sign(raw, privateKey, row.data, signature);
        if (row.signsEverywhere)
        {
            EXPECT_EQ(CKR_OK, rv);
        }
        // Another code, such as a device error, would mean that the input reached the card and
        // failed there, so it does not count as a refusal.
        if (rv != CKR_OK)
        {
            EXPECT_TRUE(rv == CKR_DATA_INVALID || rv == CKR_DATA_LEN_RANGE) << std::hex << rv;
            continue;
        }
        ASSERT_EQ(k, signature.size());
        EXPECT_EQ(LeftPadded(row.data, k), Opened(n, e, signature));
        EXPECT_EQ(CKR_OK, Verify(raw, publicKey, row.data, signature));
        // One flipped bit in the middle shows that the verification really compares the result:
        // with k = 256 it is in byte 128.
        signature[k / 2] ^= 0x01;
        EXPECT_EQ(CKR_SIGNATURE_INVALID, Verify(raw, publicKey, row.data, signature));
    }
}

// Every RSA mechanism the token lists, every operation flag of its information: signatures (and
// their recovery) checked by OpenSSL with the token's public key; encryptions decrypted by OpenSSL
// with the private half of a session key; OpenSSL's cryptograms for the token's key decrypted by
// the card; a session secret key wrapped the same ways and unwrapped from OpenSSL's cryptogram. A
// flag left out of the list is refused at init. Digests match OpenSSL's.
TEST_P(MechanismAnswersPcsc, EveryListedFlagDoesWhatItSays)
{
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn());
    const size_t k = n.size();
    Pkey sessionKey;
    const CK_OBJECT_HANDLE sessionPublic = SessionPublicKey(sessionKey);
    ASSERT_NE(CK_INVALID_HANDLE, sessionPublic);
    Bytes secretValue = Text("a secret key to wrap");
    const CK_OBJECT_HANDLE secretKey = SessionSecret(secretValue);
    ASSERT_NE(CK_INVALID_HANDLE, secretKey);

    const Bytes message = Text("every listed flag does what it says");
    // CKM_RSA_PKCS_PSS signs a digest the caller made, unlike the PSS types that hash the message
    // themselves, so the table needs the digest too.
    const Bytes sha256 = Digest("SHA256", message);
    const Bytes secret = Text("a secret for the card");
    // The third number is the salt length. For SHA-512 it is 20: PSS needs digest + salt + 2
    // bytes, and a 64-byte salt would take 64 + 64 + 2 = 130, more than the 128 bytes of a
    // 1024-bit key, while 20 takes 86.
    CK_RSA_PKCS_PSS_PARAMS pss256 = {CKM_SHA256, CKG_MGF1_SHA256, 32};
    CK_RSA_PKCS_PSS_PARAMS pss1 = {CKM_SHA_1, CKG_MGF1_SHA1, 20};
    CK_RSA_PKCS_PSS_PARAMS pss224 = {CKM_SHA224, CKG_MGF1_SHA224, 28};
    CK_RSA_PKCS_PSS_PARAMS pss384 = {CKM_SHA384, CKG_MGF1_SHA384, 48};
    CK_RSA_PKCS_PSS_PARAMS pss512 = {CKM_SHA512, CKG_MGF1_SHA512, 20};
    // SHA-1 for hash and mask and no label are also OpenSSL's defaults for OAEP, and OpenSslRsa
    // leaves them at that. Another hash here would need the same change there.
    CK_RSA_PKCS_OAEP_PARAMS oaep = {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};

    // How each signing type's signature is checked: OpenSSL's digest and padding, or the block.
    enum class Check
    {
        Pkcs1Block, // opens to 00 01 FF.. 00 data
        RawBlock,   // opens to the data left-padded
        Hashed,     // OpenSSL verifies the message with md
        NoData,     // the card signs what it holds: a PKCS #1 block, or a refusal
    };
    // mechanism is what the module gets, with data as its input; md and pss tell OpenSSL how to
    // check the result. The PSS parameters are held by pointer in both places, so the variables
    // above must outlive the table.
    struct Signing
    {
        CK_MECHANISM mechanism;
        Check check;
        const char* md;
        const CK_RSA_PKCS_PSS_PARAMS* pss;
        Bytes data;
    };
    // CKM_RSA_PKCS pads its input without hashing it, so the caller supplies the digest with its
    // 19 leading bytes, 51 bytes in all. CKM_RSA_X_509 adds no padding either, so it is given the
    // same content already built into a full block.
    const Bytes digestInfo = Bytes{0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                   0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20} +
                             sha256;
    // For CKM_RSA_PKCS_PSS the data is the digest while OpenSSL verifies the message; both lead to
    // the same signature check because the digest was made from that message.
    std::map<CK_MECHANISM_TYPE, Signing> signing = {
        {CKM_RSA_PKCS, {{CKM_RSA_PKCS, nullptr, 0}, Check::Pkcs1Block, nullptr, nullptr, digestInfo}},
        {CKM_RSA_X_509,
         {{CKM_RSA_X_509, nullptr, 0}, Check::RawBlock, nullptr, nullptr, Type1Block(digestInfo, k)}},
        {CKM_MD5_RSA_PKCS, {{CKM_MD5_RSA_PKCS, nullptr, 0}, Check::Hashed, "MD5", nullptr, message}},
        {CKM_SHA1_RSA_PKCS, {{CKM_SHA1_RSA_PKCS, nullptr, 0}, Check::Hashed, "SHA1", nullptr, message}},
        {CKM_SHA224_RSA_PKCS, {{CKM_SHA224_RSA_PKCS, nullptr, 0}, Check::Hashed, "SHA224", nullptr, message}},
        {CKM_SHA256_RSA_PKCS, {{CKM_SHA256_RSA_PKCS, nullptr, 0}, Check::Hashed, "SHA256", nullptr, message}},
        {CKM_SHA384_RSA_PKCS, {{CKM_SHA384_RSA_PKCS, nullptr, 0}, Check::Hashed, "SHA384", nullptr, message}},
        {CKM_SHA512_RSA_PKCS, {{CKM_SHA512_RSA_PKCS, nullptr, 0}, Check::Hashed, "SHA512", nullptr, message}},
        {CKM_RIPEMD160_RSA_PKCS,
         {{CKM_RIPEMD160_RSA_PKCS, nullptr, 0}, Check::Hashed, "RIPEMD160", nullptr, message}},
        {CKM_RSA_PKCS_PSS,
         {{CKM_RSA_PKCS_PSS, &pss256, sizeof pss256}, Check::Hashed, "SHA256", &pss256, sha256}},
        {CKM_SHA1_RSA_PKCS_PSS,
         {{CKM_SHA1_RSA_PKCS_PSS, &pss1, sizeof pss1}, Check::Hashed, "SHA1", &pss1, message}},
        {CKM_SHA224_RSA_PKCS_PSS,
         {{CKM_SHA224_RSA_PKCS_PSS, &pss224, sizeof pss224}, Check::Hashed, "SHA224", &pss224, message}},
        {CKM_SHA256_RSA_PKCS_PSS,
         {{CKM_SHA256_RSA_PKCS_PSS, &pss256, sizeof pss256}, Check::Hashed, "SHA256", &pss256, message}},
        {CKM_SHA384_RSA_PKCS_PSS,
         {{CKM_SHA384_RSA_PKCS_PSS, &pss384, sizeof pss384}, Check::Hashed, "SHA384", &pss384, message}},
        {CKM_SHA512_RSA_PKCS_PSS,
         {{CKM_SHA512_RSA_PKCS_PSS, &pss512, sizeof pss512}, Check::Hashed, "SHA512", &pss512, message}},
    };
    // Enters every value from the first constant to the last, so the range must stay ascending and
    // without foreign mechanisms in between. These types take no input, hence the empty data.
    for (CK_MECHANISM_TYPE t = CKM_RSA_PKCS_NODATA; t <= CKM_RIPEMD160_RSA_PKCS_NODATA; ++t)
        signing[t] = {{t, nullptr, 0}, Check::NoData, nullptr, nullptr, Bytes()};
    // The cipher types: OpenSSL's padding for the same data.
    struct Cipher
    {
        CK_MECHANISM mechanism;
        int padding;
        Bytes data;
    };
    // The raw data is exactly k bytes, as RSA_NO_PADDING demands, and begins with a zero byte,
    // which keeps it below the modulus.
    const std::map<CK_MECHANISM_TYPE, Cipher> ciphers = {
        {CKM_RSA_PKCS, {{CKM_RSA_PKCS, nullptr, 0}, RSA_PKCS1_PADDING, secret}},
        {CKM_RSA_PKCS_OAEP, {{CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep}, RSA_PKCS1_OAEP_PADDING, secret}},
        {CKM_RSA_X_509,
         {{CKM_RSA_X_509, nullptr, 0}, RSA_NO_PADDING, Bytes{0x00, 0x12} + Bytes(k - 2, 0x66)}},
    };
    const std::map<CK_MECHANISM_TYPE, const char*> digests = {
        {CKM_MD5, "MD5"},       {CKM_SHA_1, "SHA1"},    {CKM_SHA224, "SHA224"},       {CKM_SHA256, "SHA256"},
        {CKM_SHA384, "SHA384"}, {CKM_SHA512, "SHA512"}, {CKM_RIPEMD160, "RIPEMD160"},
    };

    // Counts the listed flags that were really checked, so a token that lists almost nothing
    // cannot pass the test unnoticed.
    int checked = 0;
    for (const CK_MECHANISM_TYPE type : MechanismList())
    {
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(CKR_OK, f->C_GetMechanismInfo(kSlot, type, &info));
        const auto sign = signing.find(type);
        const auto cipher = ciphers.find(type);
        const auto digest = digests.find(type);
        // A type can be in both tables: CKM_RSA_PKCS and CKM_RSA_X_509 sign and encrypt, and each
        // flag below picks the table it needs.
        const bool rsa = sign != signing.end() || cipher != ciphers.end();
        if (!rsa && digest == digests.end())
            continue; // key generation, secret-key ciphers: software, the same on every card
        for (const CK_FLAGS flag : {CKF_SIGN, CKF_SIGN_RECOVER, CKF_VERIFY, CKF_VERIFY_RECOVER, CKF_ENCRYPT,
                                    CKF_DECRYPT, CKF_WRAP, CKF_UNWRAP, CKF_DIGEST})
        {
            SCOPED_TRACE(testing::Message() << "mechanism 0x" << std::hex << type << ", flag 0x" << flag);
            const bool listed = (info.flags & flag) != 0;
            if (!listed && !rsa)
                continue; // a digest takes no key
            if (!listed)
            {
                // Left out: refused at init.
                CK_MECHANISM m{type, nullptr, 0};
                // The real parameters are given, so that a refusal speaks of the operation and not
                // of a missing PSS or OAEP parameter. The types in both tables carry no parameter,
                // so it does not matter which entry is taken.
                if (sign != signing.end())
                    m = sign->second.mechanism;
                else if (cipher != ciphers.end())
                    m = cipher->second.mechanism;
                CK_RV rv = CKR_OK;
                Bytes out;
                // Each operation gets a key of the fitting kind: the card's private key to
                // decrypt, unwrap and sign, its public key to verify, the session key to encrypt
                // and wrap. The one thing wrong is then the mechanism, and CKR_MECHANISM_INVALID
                // is the answer expected.
                if (flag == CKF_DECRYPT)
                    rv = f->C_DecryptInit(session, &m, privateKey);
                else if (flag == CKF_WRAP)
                    rv = Wrap(m, sessionPublic, secretKey, out);
                else if (flag == CKF_UNWRAP)
                    rv = Unwrap(m, privateKey,
                                OpenSslRsa(cardKey.get(), true, RSA_PKCS1_PADDING, secretValue), out);
                else if (flag == CKF_ENCRYPT)
                    rv = f->C_EncryptInit(session, &m, sessionPublic);
                else if (flag == CKF_SIGN || flag == CKF_SIGN_RECOVER)
                    rv = flag == CKF_SIGN ? f->C_SignInit(session, &m, privateKey)
                                          : f->C_SignRecoverInit(session, &m, privateKey);
                else if (flag == CKF_VERIFY || flag == CKF_VERIFY_RECOVER)
                    rv = flag == CKF_VERIFY ? f->C_VerifyInit(session, &m, publicKey)
                                            : f->C_VerifyRecoverInit(session, &m, publicKey);
                else
                    rv = f->C_DigestInit(session, &m);
                EXPECT_EQ(CKR_MECHANISM_INVALID, rv);
                continue;
            }
            ++checked;
            if (flag == CKF_DIGEST)
            {
                ASSERT_NE(digest, digests.end()) << "a digest flag on a mechanism that is no digest";
                CK_MECHANISM m{type, nullptr, 0};
                // 64 bytes hold the longest digest of the table, SHA512; the others are cut to the
                // length the call reports.
                Bytes in = message, out(64);
                CK_ULONG length = out.size();
                ASSERT_EQ(CKR_OK, f->C_DigestInit(session, &m));
                ASSERT_EQ(CKR_OK, f->C_Digest(session, in.data(), in.size(), out.data(), &length));
                out.resize(length);
                EXPECT_EQ(Digest(digest->second, message), out);
                continue;
            }
            if (flag == CKF_WRAP || flag == CKF_UNWRAP)
            {
                ASSERT_NE(cipher, ciphers.end()) << "no wrapping check for a listed flag";
                const Cipher& c = cipher->second;
                // Decrypting without padding returns the whole block, so the 20-byte secret is
                // expected behind k - 20 zeros; the two padded types return the 20 bytes alone.
                const Bytes expected = c.padding == RSA_NO_PADDING ? LeftPadded(secretValue, k) : secretValue;
                Bytes out;
                if (flag == CKF_WRAP)
                {
                    // Wrapped for the session key because OpenSSL holds its private half; of the
                    // card's key it knows the public half, so the unwrapping below runs the other
                    // way round.
                    ASSERT_EQ(CKR_OK, Wrap(c.mechanism, sessionPublic, secretKey, out));
                    EXPECT_EQ(expected, OpenSslRsa(sessionKey.get(), false, c.padding, out));
                }
                else
                {
                    // A raw block holds the key at its end, as long as the template says.
                    const Bytes wrapped = OpenSslRsa(cardKey.get(), true, c.padding, expected);
                    ASSERT_FALSE(wrapped.empty());
                    // The length in the template says which end of a raw block is the key: for k =
                    // 256 and 20 bytes, the bytes from 236 to 255.
                    ASSERT_EQ(CKR_OK, Unwrap(c.mechanism, privateKey, wrapped, out, secretValue.size()));
                    EXPECT_EQ(secretValue, out);
                }
                continue;
            }
            if (flag == CKF_ENCRYPT || flag == CKF_DECRYPT)
            {
                ASSERT_NE(cipher, ciphers.end()) << "no cipher check for a listed flag";
                const Cipher& c = cipher->second;
                Bytes out;
                if (flag == CKF_ENCRYPT)
                {
                    ASSERT_EQ(CKR_OK, Encrypt(c.mechanism, sessionPublic, c.data, out));
                    EXPECT_EQ(c.padding == RSA_NO_PADDING ? LeftPadded(c.data, k) : c.data,
                              OpenSslRsa(sessionKey.get(), false, c.padding, out));
                }
                else
                {
                    // OpenSSL encrypts and the card decrypts, so this goes through the private key
                    // on the card and not through the module's software.
                    const Bytes cryptogram = OpenSslRsa(cardKey.get(), true, c.padding, c.data);
                    ASSERT_FALSE(cryptogram.empty());
                    ASSERT_EQ(CKR_OK, Decrypt(c.mechanism, privateKey, cryptogram, out));
                    EXPECT_EQ(c.padding == RSA_NO_PADDING ? LeftPadded(c.data, k) : c.data, out);
                }
                continue;
            }
            ASSERT_NE(sign, signing.end()) << "no signature check for a listed flag";
            const Signing& s = sign->second;
            Bytes signature;
            // A verify flag needs a signature first, so the card signs for all four flags.
            // C_SignRecover is used for its own flag alone; signatures for the two verify flags
            // come from C_Sign.
            const CK_RV rv = Sign(s.mechanism, privateKey, s.data, signature, flag == CKF_SIGN_RECOVER);
            if (s.check == Check::NoData)
            {
                // Nothing the caller gives: a signature of what the card holds, or a refusal.
                if (rv == CKR_OK)
                {
                    // Opened gives nothing when the signature is not below the modulus, so the
                    // size is asserted before the second byte is read. A 1 there marks a PKCS #1
                    // signature block.
                    const Bytes opened = Opened(n, e, signature);
                    ASSERT_EQ(k, opened.size());
                    EXPECT_EQ(0x01, opened[1]);
                }
                continue;
            }
            ASSERT_EQ(CKR_OK, rv);
            ASSERT_EQ(k, signature.size());
            // NoData has already left the loop above, so the default case is reached by Hashed
            // alone.
            switch (s.check)
            {
            case Check::Pkcs1Block:
                EXPECT_EQ(Type1Block(s.data, k), Opened(n, e, signature));
                break;
            case Check::RawBlock:
                EXPECT_EQ(LeftPadded(s.data, k), Opened(n, e, signature));
                break;
            default:
                EXPECT_TRUE(OpenSslVerifies(cardKey.get(), s.md,
                                            s.pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING,
                                            s.pss ? static_cast<int>(s.pss->sLen) : 0, message, signature));
                break;
            }
            if (flag == CKF_VERIFY)
            {
                EXPECT_EQ(CKR_OK, Verify(s.mechanism, publicKey, s.data, signature));
                // The good signature is verified first and a changed copy after it, so a
                // verification that accepts or refuses everything fails one of the two.
                Bytes flipped = signature;
                flipped[k / 2] ^= 0x01;
                EXPECT_EQ(CKR_SIGNATURE_INVALID, Verify(s.mechanism, publicKey, s.data, flipped));
            }
            else if (flag == CKF_VERIFY_RECOVER)
            {
                Bytes recovered;
                ASSERT_EQ(CKR_OK, VerifyRecover(s.mechanism, publicKey, signature, recovered));
                // A raw recovery gives back the full block with its leading zeros; a PKCS #1
                // recovery strips the padding and gives the data.
                EXPECT_EQ(s.check == Check::RawBlock ? LeftPadded(s.data, k) : s.data, recovered);
            }
        }
    }
    EXPECT_GT(checked, 20);
}

// Every key generator and secret-key mechanism the token lists, every flag of its information,
// with session keys: generated keys of the length asked, a generated pair whose signature OpenSSL
// verifies; encryptions OpenSSL decrypts, OpenSSL's cryptograms decrypted; a secret key wrapped and
// unwrapped as OpenSSL does it.
TEST_P(MechanismAnswersPcsc, EveryGeneratorAndSecretKeyFlagDoesWhatItSays)
{
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn());
    // Eight bytes, one block of DES and of RC2. rc2Cbc carries its own copy of these bytes, and
    // the two must stay equal because OpenSSL is given this one.
    const Bytes iv = {1, 2, 3, 4, 5, 6, 7, 8};
    // Both RC2 parameters ask for 128 effective bits, the number OpenSslCipher sets; with
    // different numbers the same key would give different cryptograms.
    CK_RC2_PARAMS rc2Bits = 128;
    CK_RC2_CBC_PARAMS rc2Cbc = {128, {1, 2, 3, 4, 5, 6, 7, 8}};
    // The module's side is mechanism, keyType and keyLength; name and padding choose the OpenSSL
    // counterpart. A padded and an unpadded CBC type share one name and differ in padding.
    struct Cipher
    {
        CK_MECHANISM mechanism;
        CK_KEY_TYPE keyType;
        size_t keyLength;
        const char* name;
        bool padding;
        bool block; // a block cipher: wrapped keys are filled to whole blocks
        bool cbc;
    };
    // The mechanism points into iv without copying it, so iv must live as long as the table.
    auto withIv = [&](CK_MECHANISM_TYPE t) {
        return CK_MECHANISM{t, const_cast<unsigned char*>(iv.data()), 8};
    };
    const std::map<CK_MECHANISM_TYPE, Cipher> ciphers = {
        {CKM_RC2_ECB, {{CKM_RC2_ECB, &rc2Bits, sizeof rc2Bits}, CKK_RC2, 16, "RC2-ECB", false, true, false}},
        {CKM_RC2_CBC, {{CKM_RC2_CBC, &rc2Cbc, sizeof rc2Cbc}, CKK_RC2, 16, "RC2-CBC", false, true, true}},
        {CKM_RC2_CBC_PAD,
         {{CKM_RC2_CBC_PAD, &rc2Cbc, sizeof rc2Cbc}, CKK_RC2, 16, "RC2-CBC", true, true, true}},
        {CKM_RC4, {{CKM_RC4, nullptr, 0}, CKK_RC4, 16, "RC4", false, false, false}},
        {CKM_DES_ECB, {{CKM_DES_ECB, nullptr, 0}, CKK_DES, 8, "DES-ECB", false, true, false}},
        {CKM_DES_CBC, {withIv(CKM_DES_CBC), CKK_DES, 8, "DES-CBC", false, true, true}},
        {CKM_DES_CBC_PAD, {withIv(CKM_DES_CBC_PAD), CKK_DES, 8, "DES-CBC", true, true, true}},
        {CKM_DES3_ECB, {{CKM_DES3_ECB, nullptr, 0}, CKK_DES3, 24, "DES-EDE3-ECB", false, true, false}},
        {CKM_DES3_CBC, {withIv(CKM_DES3_CBC), CKK_DES3, 24, "DES-EDE3-CBC", false, true, true}},
        {CKM_DES3_CBC_PAD, {withIv(CKM_DES3_CBC_PAD), CKK_DES3, 24, "DES-EDE3-CBC", true, true, true}},
    };
    // Key generators: the length of the key they make (asked for where it varies).
    const std::map<CK_MECHANISM_TYPE, std::pair<CK_ULONG, bool>> generators = {
        {CKM_RC2_KEY_GEN, {16, true}},   {CKM_RC4_KEY_GEN, {16, true}},   {CKM_DES_KEY_GEN, {8, false}},
        {CKM_DES2_KEY_GEN, {16, false}}, {CKM_DES3_KEY_GEN, {24, false}},
    };
    // Thirty-two bytes are four whole blocks, so the modes without padding accept them as they
    // are.
    const Bytes data = Text("thirty-two bytes of plain text..");
    Bytes secretValue = Text("a secret key to wrap");
    const CK_OBJECT_HANDLE secretKey = SessionSecret(secretValue);
    ASSERT_NE(CK_INVALID_HANDLE, secretKey);

    int checked = 0;
    for (const CK_MECHANISM_TYPE type : MechanismList())
    {
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(CKR_OK, f->C_GetMechanismInfo(kSlot, type, &info));
        const auto generator = generators.find(type);
        const auto cipher = ciphers.find(type);
        if (type == CKM_RSA_PKCS_KEY_PAIR_GEN)
        {
            ASSERT_NE(0u, info.flags & CKF_GENERATE_KEY_PAIR);
            ++checked;
            CK_MECHANISM m{type, nullptr, 0};
            CK_BBOOL no = CK_FALSE;
            // 1024 bits, unless the token's minimum is higher: a minimum of 512 gives 1024, a
            // minimum of 2048 gives 2048.
            CK_ULONG bits = info.ulMinKeySize > 1024 ? info.ulMinKeySize : 1024;
            CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &no, sizeof no}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
            CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &no, sizeof no}};
            CK_OBJECT_HANDLE hPub = CK_INVALID_HANDLE, hPriv = CK_INVALID_HANDLE;
            ASSERT_EQ(CKR_OK, f->C_GenerateKeyPair(session, &m, pub, 2, priv, 1, &hPub, &hPriv));
            const Bytes message = Text("signed with a generated pair");
            // The class name is needed because the Sign of this fixture hides the one that takes a
            // handle and a message.
            const Bytes signature = FamilyModuleTest::Sign(hPriv, message);
            Pkey generated = PublicKey(hPub);
            ASSERT_TRUE(generated);
            EXPECT_EQ(bits, 8 * Attribute(hPub, CKA_MODULUS).size());
            EXPECT_TRUE(Verifies(generated.get(), message, signature));
            continue;
        }
        if (generator == generators.end() && cipher == ciphers.end())
            continue;
        for (const CK_FLAGS flag : {CKF_GENERATE, CKF_ENCRYPT, CKF_DECRYPT, CKF_WRAP, CKF_UNWRAP})
        {
            if ((info.flags & flag) == 0)
                continue;
            SCOPED_TRACE(testing::Message() << "mechanism 0x" << std::hex << type << ", flag 0x" << flag);
            ++checked;
            if (flag == CKF_GENERATE)
            {
                ASSERT_NE(generator, generators.end()) << "no check of a listed generation";
                Bytes none;
                std::vector<CK_ATTRIBUTE> t = SecretTemplate(none);
                // Entry 1 is CKA_KEY_TYPE, so this relies on the order in SecretTemplate. Left in,
                // it would ask a DES generator for a generic secret.
                t.erase(t.begin() + 1); // the generator's key type
                CK_ULONG length = generator->second.first;
                // RC2 and RC4 keys vary in length and are asked for with 16 bytes. The DES types
                // have a fixed length, so the template leaves it out and the result is compared
                // with 8, 16 or 24.
                if (generator->second.second)
                    t.push_back({CKA_VALUE_LEN, &length, sizeof length});
                CK_MECHANISM m{type, nullptr, 0};
                CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
                ASSERT_EQ(CKR_OK, f->C_GenerateKey(session, &m, t.data(), t.size(), &h));
                EXPECT_EQ(length, Attribute(h, CKA_VALUE).size());
                continue;
            }
            ASSERT_NE(cipher, ciphers.end()) << "no check of a listed flag";
            const Cipher& c = cipher->second;
            Bytes keyValue(c.keyLength);
            // Gives different bytes throughout, from 0x31 up to 0xD2 for the 24th, so the three
            // parts of a DES3 key differ. With equal parts triple DES would shrink to single DES
            // and a mix-up of the parts would not show.
            for (size_t i = 0; i < keyValue.size(); ++i)
                keyValue[i] = static_cast<unsigned char>(0x31 + 7 * i);
            CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
            CK_KEY_TYPE keyType = c.keyType;
            CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
            // All four uses are allowed, so the same template serves whichever flag is being
            // checked.
            CK_ATTRIBUTE k[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                {CKA_TOKEN, &no, sizeof no},
                                {CKA_ENCRYPT, &yes, sizeof yes},
                                {CKA_DECRYPT, &yes, sizeof yes},
                                {CKA_WRAP, &yes, sizeof yes},
                                {CKA_UNWRAP, &yes, sizeof yes},
                                {CKA_VALUE, keyValue.data(), keyValue.size()}};
            CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
            ASSERT_EQ(CKR_OK, f->C_CreateObject(session, k, 8, &key));
            // ECB and RC4 take no IV; OpenSslCipher passes the empty one on as null.
            const Bytes ivOf = c.cbc ? iv : Bytes();
            // What a wrapped secret holds: the value, filled with zeros to whole blocks without padding.
            Bytes filled = secretValue;
            // Rounds up to a multiple of 8: 20 bytes become (20 + 7) / 8 * 8 = 24, four of them
            // zeros. RC4 keeps the 20 bytes, and a padded mode adds and removes its own filling.
            if (c.block && !c.padding)
                filled.resize((filled.size() + 7) / 8 * 8, 0x00);
            Bytes out;
            switch (flag)
            {
            case CKF_ENCRYPT:
                ASSERT_EQ(CKR_OK, Encrypt(c.mechanism, key, data, out));
                EXPECT_EQ(data, OpenSslCipher(c.name, false, c.padding, keyValue, ivOf, out));
                break;
            case CKF_DECRYPT:
                // The cryptogram is made by OpenSSL, so an error that the module made alike in
                // both directions would not cancel out.
                ASSERT_EQ(CKR_OK, Decrypt(c.mechanism, key,
                                          OpenSslCipher(c.name, true, c.padding, keyValue, ivOf, data), out));
                EXPECT_EQ(data, out);
                break;
            case CKF_WRAP:
                ASSERT_EQ(CKR_OK, Wrap(c.mechanism, key, secretKey, out));
                EXPECT_EQ(filled, OpenSslCipher(c.name, false, c.padding, keyValue, ivOf, out));
                break;
            default:
            {
                Bytes in = OpenSslCipher(c.name, true, c.padding, keyValue, ivOf, filled), none;
                std::vector<CK_ATTRIBUTE> t = SecretTemplate(none);
                CK_ULONG length = secretValue.size();
                // The length asks for 20 bytes, so the four zeros added for a mode without padding
                // do not become part of the unwrapped key.
                t.push_back({CKA_VALUE_LEN, &length, sizeof length});
                CK_MECHANISM m = c.mechanism;
                CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
                ASSERT_EQ(CKR_OK,
                          f->C_UnwrapKey(session, &m, key, in.data(), in.size(), t.data(), t.size(), &h));
                EXPECT_EQ(secretValue, Attribute(h, CKA_VALUE));
                break;
            }
            }
        }
    }
    // Ten ciphers with four flags each make 40 checks; five generators and the key pair add up to
    // 6 more. More than 40 therefore requires at least one generation besides the ciphers, or it
    // fails.
    EXPECT_GT(checked, 40);
}

// Unwrapping with the token's private key under every RSA type listed with CKF_UNWRAP: a DES3 key
// and a 16-byte generic secret wrapped by OpenSSL with the token's public key (a raw block holds the
// key at its end) come out as the key that was wrapped, with the usage the template asks, or the
// call is refused. Onto the token the key is found by another process and encrypts after the module
// is loaded afresh, or the call is refused. A cryptogram that opens to no valid block, or is not
// below the modulus, answers CKR_ENCRYPTED_DATA_INVALID to decryption and unwrap; a signature a
// byte short or long answers CKR_SIGNATURE_LEN_RANGE.
TEST_P(MechanismAnswersPcsc, UnwrapsMakeTheKeyAskedAndWrongInputIsNamed)
{
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn());
    const size_t k = n.size();
    CK_RSA_PKCS_OAEP_PARAMS oaep = {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    const struct
    {
        CK_MECHANISM mechanism;
        int padding;
    } types[] = {{{CKM_RSA_PKCS, nullptr, 0}, RSA_PKCS1_PADDING},
                 {{CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep}, RSA_PKCS1_OAEP_PADDING},
                 {{CKM_RSA_X_509, nullptr, 0}, RSA_NO_PADDING}};
    Bytes des3Value(24), genericValue(16);
    // The sum passes 255 at the nineteenth byte, where 0x3D + 11 * 18 = 259 is cut to 0x03. The 24
    // bytes still all differ, so the three DES parts are different keys.
    for (size_t i = 0; i < des3Value.size(); ++i)
        des3Value[i] = static_cast<unsigned char>(0x3D + 11 * i);
    for (size_t i = 0; i < genericValue.size(); ++i)
        genericValue[i] = static_cast<unsigned char>(0xA1 + 5 * i);
    const struct
    {
        const char* name;
        CK_KEY_TYPE keyType;
        // A reference to the vectors filled above, which therefore have to outlive this table.
        const Bytes& value;
        bool valueLen; // a key type of variable length: the template gives CKA_VALUE_LEN
    } keys[] = {{"DES3", CKK_DES3, des3Value, false},
                {"generic secret", CKK_GENERIC_SECRET, genericValue, true}};
    const Bytes iv = {8, 7, 6, 5, 4, 3, 2, 1};
    // Two whole blocks, since the CBC mode used below does not pad.
    const Bytes data = Text("sixteen bytes...");

    // The key's value, attributes and (for DES3) an encryption OpenSSL opens with the wrapped value.
    auto expectKey = [&](CK_OBJECT_HANDLE h, const Bytes& value, CK_KEY_TYPE keyType, bool token)
    {
        // Shared by the fresh handle and the one found after reloading. The generic secret stops
        // after the attributes, as it has no cipher to try. The ASSERT inside returns from the
        // lambda alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
        EXPECT_EQ(value, Attribute(h, CKA_VALUE));
        EXPECT_EQ(Bytes{static_cast<unsigned char>(token)}, Attribute(h, CKA_TOKEN));
        EXPECT_EQ(Bytes{1}, Attribute(h, CKA_ENCRYPT));
        EXPECT_EQ(Bytes{1}, Attribute(h, CKA_DECRYPT));
        if (keyType != CKK_DES3)
            return;
        Bytes out;
        CK_MECHANISM cbc{CKM_DES3_CBC, const_cast<unsigned char*>(iv.data()), iv.size()};
        ASSERT_EQ(CKR_OK, Encrypt(cbc, h, data, out));
        EXPECT_EQ(data, OpenSslCipher("DES-EDE3-CBC", false, false, value, iv, out));
    };

    int checked = 0;
    for (const auto& type : types)
    {
        CK_MECHANISM_INFO info{};
        // A family that does not list unwrapping for this type is passed over; the count at the
        // end still demands that something was checked.
        if (f->C_GetMechanismInfo(kSlot, type.mechanism.mechanism, &info) != CKR_OK ||
            (info.flags & CKF_UNWRAP) == 0)
            continue;
        for (const auto& key : keys)
            for (const bool token : {false, true})
            {
                SCOPED_TRACE(testing::Message()
                             << "mechanism 0x" << std::hex << type.mechanism.mechanism << ", " << key.name
                             << (token ? " onto the token" : " in the session"));
                ++checked;
                const Bytes wrapped =
                    OpenSslRsa(cardKey.get(), true, type.padding,
                               type.padding == RSA_NO_PADDING ? LeftPadded(key.value, k) : key.value);
                ASSERT_FALSE(wrapped.empty());
                CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
                CK_KEY_TYPE keyType = key.keyType;
                CK_BBOOL no = CK_FALSE, yes = CK_TRUE, onToken = token ? CK_TRUE : CK_FALSE;
                CK_ULONG length = key.value.size();
                // Made of the key's name and the mechanism number, so each combination has a label
                // of its own to be found by. The string must stay alive while the template and the
                // later search point into it.
                const std::string label =
                    std::string("unwrapped ") + key.name + " " + std::to_string(type.mechanism.mechanism);
                std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                               {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                               {CKA_TOKEN, &onToken, sizeof onToken},
                                               {CKA_PRIVATE, &yes, sizeof yes},
                                               {CKA_ENCRYPT, &yes, sizeof yes},
                                               {CKA_DECRYPT, &yes, sizeof yes},
                                               {CKA_SENSITIVE, &no, sizeof no},
                                               {CKA_EXTRACTABLE, &yes, sizeof yes},
                                               {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
                // A DES3 key has a fixed length and the template gives none, so for a raw block
                // the 24 bytes at the end must follow from the key type.
                if (key.valueLen)
                    t.push_back({CKA_VALUE_LEN, &length, sizeof length});
                Bytes in = wrapped;
                CK_MECHANISM m = type.mechanism;
                CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
                const CK_RV rv =
                    f->C_UnwrapKey(session, &m, privateKey, in.data(), in.size(), t.data(), t.size(), &h);
                if (!token)
                {
                    // In the session the module makes every key itself.
                    ASSERT_EQ(CKR_OK, rv);
                    ASSERT_NO_FATAL_FAILURE(expectKey(h, key.value, key.keyType, false));
                    // The session key is removed before the next combination, so no leftover can
                    // be mistaken for its result.
                    EXPECT_EQ(CKR_OK, f->C_DestroyObject(session, h));
                    continue;
                }
                if (rv != CKR_OK)
                {
                    // Refused as a key the token does not keep, never as a fault of the device.
                    EXPECT_TRUE(rv == CKR_FUNCTION_NOT_SUPPORTED || rv == CKR_TOKEN_WRITE_PROTECTED ||
                                rv == CKR_TEMPLATE_INCONSISTENT || rv == CKR_DEVICE_MEMORY)
                        << std::hex << rv;
                    continue;
                }
                ASSERT_NO_FATAL_FAILURE(expectKey(h, key.value, key.keyType, true));
                // Another process finds it on the card...
                int status = -1;
                // The time limit ends a tool that hangs, and its exit status then fails the check
                // below. The error output joins the listing so that a failure shows why. The
                // process starts without any state of this one, so what it lists comes from the
                // token.
                const std::string listing = tooltest::RunCommand(
                    std::string("timeout 60 pkcs11-tool --module '") + DUNVALE_MODULE_PATH +
                        "' --login --pin " + GetParam().pin + " --list-objects --type secrkey 2>&1",
                    status);
                EXPECT_EQ(0, status) << listing;
                EXPECT_NE(std::string::npos, listing.find(label)) << listing;
                // ... and so does this one with the module loaded afresh, and the key encrypts.
                ASSERT_EQ(CKR_OK, f->C_Finalize(nullptr));
                ASSERT_EQ(CKR_OK, f->C_Initialize(nullptr));
                ASSERT_EQ(CKR_OK, f->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                                   nullptr, &session));
                ASSERT_EQ(CKR_OK, Login(GetParam().pin));
                privateKey = Find(CKO_PRIVATE_KEY, id45);
                CK_ATTRIBUTE byLabel[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                          {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
                CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
                CK_ULONG count = 0;
                ASSERT_EQ(CKR_OK, f->C_FindObjectsInit(session, byLabel, 2));
                // One handle at most is asked for, so the count tells whether the key was found,
                // not that it is the single one with this label.
                ASSERT_EQ(CKR_OK, f->C_FindObjects(session, &found, 1, &count));
                ASSERT_EQ(CKR_OK, f->C_FindObjectsFinal(session));
                ASSERT_EQ(1u, count);
                ASSERT_NO_FATAL_FAILURE(expectKey(found, key.value, key.keyType, true));
                // Takes the key off the card again, so the next combination does not start with
                // less room.
                EXPECT_EQ(CKR_OK, f->C_DestroyObject(session, found));
            }

        // A template that asks only for an unwrapping key on the token: the card keeps the key as
        // its own wrapping key, the session's handle unwraps and never encrypts; or it is refused.
        if (type.mechanism.mechanism == CKM_RSA_PKCS)
        {
            SCOPED_TRACE("the card's wrapping key");
            CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
            CK_KEY_TYPE keyType = CKK_DES3;
            CK_BBOOL yes = CK_TRUE;
            // Asks for unwrapping and nothing else: no label, no encryption, no extraction. This
            // is what sets it apart from the templates above.
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                {CKA_TOKEN, &yes, sizeof yes},
                                {CKA_UNWRAP, &yes, sizeof yes}};
            Bytes in = OpenSslRsa(cardKey.get(), true, type.padding, des3Value);
            CK_MECHANISM m = type.mechanism;
            CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
            const CK_RV rv = f->C_UnwrapKey(session, &m, privateKey, in.data(), in.size(), t, 4, &h);
            if (rv == CKR_OK)
            {
                // The handle must report the use that was asked for and no encryption, which the
                // template never mentioned.
                EXPECT_EQ(Bytes{1}, Attribute(h, CKA_UNWRAP));
                EXPECT_EQ(Bytes{0}, Attribute(h, CKA_ENCRYPT));
                EXPECT_EQ(CKR_OK, f->C_DestroyObject(session, h));
            }
            else
            {
                // Fewer codes count as a refusal here than for the keys above: a complaint about
                // the template or about memory fails the test.
                EXPECT_TRUE(rv == CKR_FUNCTION_NOT_SUPPORTED || rv == CKR_TOKEN_WRITE_PROTECTED)
                    << std::hex << rv;
            }
        }

        // A cryptogram the key opens to no valid block, and one not below the modulus.
        Bytes noBlock(k, 0x55);
        // A full-length modulus has its top bit set, so a block beginning with 0x01 is below it
        // and can be encrypted raw. Opened again it begins with 01, where both PKCS #1 and OAEP
        // require 00, so neither padding is valid.
        noBlock[0] = 0x01;
        const struct
        {
            const char* name;
            Bytes cryptogram;
            // k bytes of FF are not below any modulus of that length, so that row is invalid
            // without padding as well.
            bool raw; // also invalid for a raw decryption
        } invalid[] = {{"no valid block", OpenSslRsa(cardKey.get(), true, RSA_NO_PADDING, noBlock), false},
                       {"not below the modulus", Bytes(k, 0xFF), true}};
        for (const auto& row : invalid)
        {
            SCOPED_TRACE(testing::Message()
                         << "mechanism 0x" << std::hex << type.mechanism.mechanism << ", " << row.name);
            ASSERT_EQ(k, row.cryptogram.size());
            // Without padding every block below the modulus is a valid result, so the first row
            // has nothing to be refused for.
            if (type.padding == RSA_NO_PADDING && !row.raw)
                continue;
            Bytes out;
            // A length of 16 is given, so that the cryptogram and not a missing length is what the
            // call has to answer for.
            EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID,
                      Unwrap(type.mechanism, privateKey, row.cryptogram, out, 16));
            if ((info.flags & CKF_DECRYPT) != 0)
            {
                EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID,
                          Decrypt(type.mechanism, privateKey, row.cryptogram, out));
            }
        }
    }

    // Signatures a byte short or long, for each signing type listed with CKF_VERIFY.
    const Bytes message = Text("a signature of the wrong length");
    CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA256, CKG_MGF1_SHA256, 32};
    // The data fits what each mechanism expects: a digest, a finished block of k bytes, or the
    // message to be hashed.
    const struct
    {
        CK_MECHANISM mechanism;
        Bytes data;
    } verifying[] = {{{CKM_RSA_PKCS, nullptr, 0}, Digest("SHA256", message)},
                     {{CKM_RSA_X_509, nullptr, 0}, Type1Block(Digest("SHA256", message), k)},
                     {{CKM_SHA1_RSA_PKCS, nullptr, 0}, message},
                     {{CKM_SHA256_RSA_PKCS, nullptr, 0}, message},
                     {{CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss}, message}};
    for (const auto& row : verifying)
    {
        CK_MECHANISM_INFO info{};
        if (f->C_GetMechanismInfo(kSlot, row.mechanism.mechanism, &info) != CKR_OK ||
            (info.flags & CKF_VERIFY) == 0)
            continue;
        SCOPED_TRACE(testing::Message() << "mechanism 0x" << std::hex << row.mechanism.mechanism);
        ++checked;
        Bytes signature;
        // Where the card cannot sign, any k bytes will do, because the length alone is what the
        // next two checks are about.
        if ((info.flags & CKF_SIGN) == 0 || Sign(row.mechanism, privateKey, row.data, signature) != CKR_OK)
            signature.assign(k, 0x01);
        ASSERT_EQ(k, signature.size());
        // One byte less and one byte more, k - 1 and k + 1. The added byte is zero, so a module
        // that compared just the first k bytes would accept it.
        EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE,
                  Verify(row.mechanism, publicKey, row.data, Bytes(signature.begin(), signature.end() - 1)));
        EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE,
                  Verify(row.mechanism, publicKey, row.data, signature + Bytes{0x00}));
        // A new signature of the right length must still verify, which shows that the two refusals
        // left no verification open in the session.
        if (Sign(row.mechanism, privateKey, row.data, signature) == CKR_OK)
        {
            EXPECT_EQ(CKR_OK, Verify(row.mechanism, publicKey, row.data, signature));
        }
    }
    EXPECT_GT(checked, 0);
}

// The instance name is the family's name, so a failure or a filter on the command line points at
// one card.
INSTANTIATE_TEST_SUITE_P(Families, MechanismAnswersPcsc, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info)
                         { return std::string(info.param.name); });
} // namespace
