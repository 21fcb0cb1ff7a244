// Software RSA: signatures, recovery and encryption through the mechanism
// objects, each checked against OpenSSL used directly in the test's own context.
#include "Data.h"
#include "OsslMechs.h"
#include "OsslSha2RsaPkcsPss.h"
#include "OsslTestKit.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>

// Own names: this file shares a translation unit with others in unity builds.
namespace ossl_rsa_test
{

using namespace kit;

namespace
{
// Handed over with the 512 to 4096 key range wherever a prototype must sign and verify with larger
// keys; prototypes built from type and digest alone get the constructor's defaults, whose maximum
// is 1024 bits.
constexpr CK_FLAGS kSignVerify = CKF_SIGN | CKF_VERIFY;

// ---- the reference: OpenSSL in the default context ----------------------------

struct Ref
{
    // Fields are in the order the tests fill them, so Ref{RSA_NO_PADDING} sets the padding alone
    // and leaves both digests null, which RefContext takes as "set nothing".
    int padding = RSA_PKCS1_PADDING;
    const EVP_MD* md = nullptr;
    // Null leaves OpenSSL to use the main digest for MGF1 as well. The PSS and OAEP references
    // below name it explicitly, because several of them need the two to differ.
    const EVP_MD* mgf1 = nullptr;
    // Read only for PSS padding, where 0 really means an empty salt. In a verification it is the
    // exact length demanded, not a minimum.
    int salt = 0;
    Bytes label = {};
};

// Builds a context ready for one operation; the caller frees it. The order matters: init comes
// first because the controls depend on the operation, and padding comes before digest, MGF1 and
// salt because OpenSSL refuses settings that do not belong to the current padding. The checks are
// EXPECTs, so a bad setting marks the test failed but still returns a context to free.
EVP_PKEY_CTX* RefContext(EVP_PKEY* key, const Ref& r, int (*init)(EVP_PKEY_CTX*), bool oaep)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EXPECT_EQ(1, init(ctx));
    // The control calls report failure as 0 or as a negative value such as -2 for an unsupported
    // setting, so success is tested as greater than 0 and not as nonzero.
    EXPECT_LT(0, EVP_PKEY_CTX_set_rsa_padding(ctx, r.padding));
    if (r.md)
    {
        // The one md field feeds two different settings: the hash of the OAEP label when
        // encrypting or decrypting, or the hash the signed digest was made with.
        EXPECT_LT(0,
                  oaep ? EVP_PKEY_CTX_set_rsa_oaep_md(ctx, r.md) : EVP_PKEY_CTX_set_signature_md(ctx, r.md));
    }
    if (r.mgf1)
    {
        EXPECT_LT(0, EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, r.mgf1));
    }
    if (r.padding == RSA_PKCS1_PSS_PADDING)
    {
        EXPECT_LT(0, EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, r.salt));
    }
    if (!r.label.empty())
    {
        // The set0 call takes ownership and OpenSSL later frees the label with its own allocator,
        // so it must get an OPENSSL_memdup copy. Passing the vector's memory would have it freed
        // twice.
        EXPECT_LT(0, EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, OPENSSL_memdup(r.label.data(), r.label.size()),
                                                      r.label.size()));
    }
    return ctx;
}

using RefCall = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

// Shared body of the signing, recovering, encrypting and decrypting helpers, which differ only in
// the init and call functions. A failed operation gives empty Bytes and no test failure of its
// own, so a caller sees it as a mismatch or has to check the size.
Bytes RefRun(EVP_PKEY* key, const Ref& r, int (*init)(EVP_PKEY_CTX*), RefCall call, const Bytes& in)
{
    const bool oaep = r.padding == RSA_PKCS1_OAEP_PADDING;
    EVP_PKEY_CTX* ctx = RefContext(key, r, init, oaep);
    Bytes out(EVP_PKEY_get_size(key));
    // In and out: the capacity goes in, the number of bytes written comes back. One modulus
    // length, 256 bytes for a 2048-bit key, is enough for all four operations.
    size_t length = out.size();
    const int ok = call(ctx, out.data(), &length, in.data(), in.size());
    EVP_PKEY_CTX_free(ctx);
    // OpenSSL's error queue belongs to the thread. A reference call that fails must not leave
    // entries there for the mechanism code that runs next.
    ERR_clear_error();
    // Decryption can write less than the buffer holds: the 17 bytes of "session key bytes" come
    // out of a 128-byte buffer, which is cut to 17 here.
    out.resize(ok == 1 ? length : 0);
    return out;
}

// EVP_PKEY_sign does not hash. With r.md set, the input must already be the digest, as made by
// Hash; without it the bytes are padded as they are; with RSA_NO_PADDING the input must be a whole
// block as long as the modulus.
Bytes RefSign(EVP_PKEY* key, const Ref& r, const Bytes& in)
{
    return RefRun(key, r, EVP_PKEY_sign_init, EVP_PKEY_sign, in);
}

// Applies the public exponent and strips nothing, so the result is the complete encoded block,
// leading zeros included. Tests use it to see or alter the padding itself.
Bytes RefRecover(EVP_PKEY* key, const Bytes& signature)
{
    return RefRun(key, Ref{RSA_NO_PADDING}, EVP_PKEY_verify_recover_init, EVP_PKEY_verify_recover, signature);
}

Bytes RefEncrypt(EVP_PKEY* key, const Ref& r, const Bytes& in)
{
    return RefRun(key, r, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, in);
}

Bytes RefDecrypt(EVP_PKEY* key, const Ref& r, const Bytes& in)
{
    return RefRun(key, r, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, in);
}

// Takes the digest of the message, not the message. False covers both a signature that does not
// match and an error inside OpenSSL, and the error queue is emptied in either case.
bool RefVerify(EVP_PKEY* key, const Ref& r, const Bytes& tbs, const Bytes& signature)
{
    EVP_PKEY_CTX* ctx = RefContext(key, r, EVP_PKEY_verify_init, false);
    const int ok = EVP_PKEY_verify(ctx, signature.data(), signature.size(), tbs.data(), tbs.size());
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
    return ok == 1;
}

Bytes Hash(const EVP_MD* md, const Bytes& data)
{
    // Sized from the digest before the call, so the length OpenSSL writes to n needs no further
    // use.
    Bytes out(EVP_MD_get_size(md));
    unsigned int n = 0;
    EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr));
    return out;
}

// ---- mechanism runs ----------------------------------------------------------

CK_RV MechSign(const CMechanism& prototype, CPkcs11Object* key, const Bytes& data, Bytes& signature,
               const void* param = nullptr, CK_ULONG paramLength = 0)
{
    // A new Mechanism for each call keeps the prototype const and free of operation state, so a
    // test can sign, verify and provoke errors with one prototype in any order.
    Mechanism clone;
    const CK_RV rv = Start(prototype, CKF_SIGN, key, param, paramLength, clone);
    // What Start refuses comes back through the same return value as what Sign refuses. Tests that
    // expect CKR_MECHANISM_PARAM_INVALID or an attribute error rely on this, and signature is then
    // left as it was.
    if (rv != CKR_OK)
        return rv;
    // The lambda fixes the input and leaves open only the output pointer and its length, the two
    // arguments a PKCS #11 caller varies between a length query and the real call.
    return Produce([&](CK_BYTE_PTR p, CK_ULONG_PTR n) { return clone->Sign(data.data(), data.size(), p, n); },
                   signature);
}

// Verification has no output, so there is no Produce step; the result is either Start's refusal or
// Verify's own code, which the tests compare exactly.
CK_RV MechVerify(const CMechanism& prototype, CPkcs11Object* key, const Bytes& data, const Bytes& signature,
                 const void* param = nullptr, CK_ULONG paramLength = 0)
{
    Mechanism clone;
    const CK_RV rv = Start(prototype, CKF_VERIFY, key, param, paramLength, clone);
    if (rv != CKR_OK)
        return rv;
    return clone->Verify(data.data(), data.size(), signature.data(), signature.size());
}

// The encrypt flag selects the operation announced to Start and, further down, the method called.
// The two must agree, because the clone is initialized for one direction only.
CK_RV MechCrypt(const CMechanism& prototype, bool encrypt, CPkcs11Object* key, const Bytes& in, Bytes& out,
                const void* param = nullptr, CK_ULONG paramLength = 0)
{
    Mechanism clone;
    const CK_RV rv = Start(prototype, encrypt ? CKF_ENCRYPT : CKF_DECRYPT, key, param, paramLength, clone);
    if (rv != CKR_OK)
        return rv;
    return Produce(
        [&](CK_BYTE_PTR p, CK_ULONG_PTR n) {
            return encrypt ? clone->Encrypt(in.data(), in.size(), p, n)
                           : clone->Decrypt(in.data(), in.size(), p, n);
        },
        out);
}

// ---- PKCS #1 v1.5 hash-and-sign -------------------------------------------------

struct HashCase
{
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    // Both digests are held as functions and called in the test body, so the table itself needs
    // nothing from OpenSSL while static objects are being initialized.
    const OsslDigestMethod* (*method)();
    const EVP_MD* (*md)();
};

// All columns of a row must mean the same hash: the mechanism signs with the type and method, and
// the expected value is computed with the last column.
const HashCase kPkcs1Hashes[] = {
    {"Md5", CKM_MD5_RSA_PKCS, OsslMd5, EVP_md5},
    {"Sha1", CKM_SHA1_RSA_PKCS, OsslSha1, EVP_sha1},
    {"Sha224", CKM_SHA224_RSA_PKCS, OsslSha224, EVP_sha224},
    {"Sha256", CKM_SHA256_RSA_PKCS, OsslSha256, EVP_sha256},
    {"Sha384", CKM_SHA384_RSA_PKCS, OsslSha384, EVP_sha384},
    {"Sha512", CKM_SHA512_RSA_PKCS, OsslSha512, EVP_sha512},
    {"Ripemd160", CKM_RIPEMD160_RSA_PKCS, OsslRipemd160, EVP_ripemd160},
};

class Pkcs1HashAndSign : public ::testing::TestWithParam<HashCase>
{
};

// PKCS #1 v1.5 is deterministic: the mechanism's signature must be OpenSSL's byte for byte.
TEST_P(Pkcs1HashAndSign, SameBytesAsOpenSsl)
{
    const auto& c = GetParam();
    EVP_PKEY* key = RsaKey(2048);
    auto priv = PrivateKeyObject(key);
    auto pub = PublicKeyObject(key);
    COsslAllPurpose prototype(c.mechanism, c.method(), 512, 4096, kSignVerify);
    const Bytes message = Text("The quick brown fox jumps over the lazy dog");

    Bytes signature;
    ASSERT_EQ(CKR_OK, MechSign(prototype, priv.get(), message, signature));
    // The mechanism was given the message and hashes it itself, while the reference needs the
    // finished digest. Setting md here also makes OpenSSL put the DigestInfo for that hash in
    // front of it, as the hash-and-sign types require.
    const Bytes expected = RefSign(key, Ref{RSA_PKCS1_PADDING, c.md()}, Hash(c.md(), message));
    // RefRun answers failure with empty Bytes, so this stops the test before an empty value is
    // compared or tampered[100] is touched. 256 bytes is 2048 / 8.
    ASSERT_EQ(256u, expected.size());
    EXPECT_EQ(ToHex(expected), ToHex(signature));

    // Multi-part: the same signature, and a length query that keeps the digest.
    Mechanism clone;
    ASSERT_EQ(CKR_OK, Start(prototype, CKF_SIGN, priv.get(), nullptr, 0, clone));
    // The 43 bytes go in as 10 and 33. The result must not depend on where the message is split.
    ASSERT_EQ(CKR_OK, clone->SignUpdate(message.data(), 10));
    ASSERT_EQ(CKR_OK, clone->SignUpdate(message.data() + 10, message.size() - 10));
    Bytes parts;
    ASSERT_EQ(CKR_OK, Produce([&](CK_BYTE_PTR p, CK_ULONG_PTR n) { return clone->SignFinal(p, n); }, parts));
    EXPECT_EQ(expected, parts);

    EXPECT_EQ(CKR_OK, MechVerify(prototype, pub.get(), message, expected));
    Bytes tampered = expected;
    // One flipped bit in the middle keeps the length at 256, so the refusal has to come from the
    // content; a wrong length has its own code, CKR_SIGNATURE_LEN_RANGE.
    tampered[100] ^= 0x01;
    EXPECT_EQ(CKR_SIGNATURE_INVALID, MechVerify(prototype, pub.get(), message, tampered));
    EXPECT_EQ(CKR_SIGNATURE_INVALID, MechVerify(prototype, pub.get(), Text("other"), expected));
}

// The row's name becomes the end of the test name, as in SameBytesAsOpenSsl/Sha256. GoogleTest
// needs these to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryHash, Pkcs1HashAndSign, ::testing::ValuesIn(kPkcs1Hashes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HashAndSign, VerifyFinalAfterUpdates)
{
    EVP_PKEY* key = RsaKey(1024);
    auto pub = PublicKeyObject(key);
    COsslAllPurpose prototype(CKM_SHA256_RSA_PKCS, OsslSha256(), 512, 4096, kSignVerify);
    const Bytes message = Text("abc");
    // Signed by OpenSSL over all of "abc", then verified with the text arriving as one byte and
    // two, so the multi-part path is checked against a signature the mechanism did not make.
    const Bytes signature = RefSign(key, Ref{RSA_PKCS1_PADDING, EVP_sha256()}, Hash(EVP_sha256(), message));
    Mechanism clone;
    ASSERT_EQ(CKR_OK, Start(prototype, CKF_VERIFY, pub.get(), nullptr, 0, clone));
    ASSERT_EQ(CKR_OK, clone->VerifyUpdate(message.data(), 1));
    ASSERT_EQ(CKR_OK, clone->VerifyUpdate(message.data() + 1, 2));
    EXPECT_EQ(CKR_OK, clone->VerifyFinal(signature.data(), signature.size()));
}

TEST(HashAndSign, SignFinalSizeIsTheModulus)
{
    auto priv = PrivateKeyObject(RsaKey(1024));
    COsslAllPurpose prototype(CKM_SHA1_RSA_PKCS, OsslSha1(), 512, 4096, kSignVerify);
    Mechanism clone;
    ASSERT_EQ(CKR_OK, Start(prototype, CKF_SIGN, priv.get(), nullptr, 0, clone));
    CK_ULONG length = 0;
    // No data has been added: the size follows from the modulus alone, 1024 / 8 = 128. Neither
    // this query nor the short buffer below may end the operation, as both run on the same clone.
    EXPECT_EQ(CKR_OK, clone->SignFinal(nullptr, &length));
    EXPECT_EQ(128u, length);
    // One byte less than needed. The call must fail and still write the required 128 over the 127
    // that went in, so a caller can allocate and try again.
    Bytes out(127);
    length = out.size();
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, clone->SignFinal(out.data(), &length));
    EXPECT_EQ(128u, length);
}

// ---- plain RSA ------------------------------------------------------------------

TEST(PlainRsa, PkcsSignatureIsOpenSslsAndRecovers)
{
    EVP_PKEY* key = RsaKey(1024);
    auto priv = PrivateKeyObject(key);
    auto pub = PublicKeyObject(key);
    // Without a digest method the data is padded as given, with no hash and no DigestInfo, which
    // is why the reference below sets no md either.
    Mechanism prototype(new COsslAllPurpose(CKM_RSA_PKCS, nullptr));
    const Bytes data = Text("data signed as it is");
    Bytes signature;
    ASSERT_EQ(CKR_OK, MechSign(*prototype, priv.get(), data, signature));
    EXPECT_EQ(RefSign(key, Ref{RSA_PKCS1_PADDING}, data), signature);

    Mechanism clone;
    // Recovery takes only the signature and must strip the padding, giving back the 20 bytes of
    // data and not the 128-byte block.
    ASSERT_EQ(CKR_OK, Start(*prototype, CKF_VERIFY_RECOVER, pub.get(), nullptr, 0, clone));
    Bytes recovered;
    ASSERT_EQ(CKR_OK, Produce([&](CK_BYTE_PTR p, CK_ULONG_PTR n)
                              { return clone->VerifyRecover(signature.data(), signature.size(), p, n); },
                              recovered));
    EXPECT_EQ(data, recovered);

    EXPECT_EQ(CKR_OK, MechVerify(*prototype, pub.get(), data, signature));
    // The signed data is one byte shorter than what is given.
    Bytes longer = data;
    // The 20 recovered bytes are a prefix of these 21, so a comparison over the recovered length
    // alone would accept them; the lengths must be compared too.
    longer.push_back('!');
    EXPECT_EQ(CKR_SIGNATURE_INVALID, MechVerify(*prototype, pub.get(), longer, signature));
    // 127 bytes for a 128-byte modulus is refused by length, with a code different from that of a
    // wrong signature.
    Bytes shortSignature(signature.begin(), signature.end() - 1);
    EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, MechVerify(*prototype, pub.get(), data, shortSignature));
}

TEST(PlainRsa, X509LeftPadsAndComparesTheWholeBlock)
{
    EVP_PKEY* key = RsaKey(1024);
    auto priv = PrivateKeyObject(key);
    auto pub = PublicKeyObject(key);
    Mechanism prototype(new COsslAllPurpose(CKM_RSA_X_509, nullptr));
    Bytes signature;
    // One byte is signed as a whole 128-byte block: 127 zeros, then 0x42. RefRecover below shows
    // that block without removing anything.
    ASSERT_EQ(CKR_OK, MechSign(*prototype, priv.get(), Bytes{0x42}, signature));
    Bytes block(128, 0);
    block.back() = 0x42;
    EXPECT_EQ(block, RefRecover(key, signature));
    EXPECT_EQ(CKR_OK, MechVerify(*prototype, pub.get(), Bytes{0x42}, signature));
    // Leading zeros do not change the block, since 00 42 and 42 are padded to the same 128 bytes,
    // so both forms verify against one signature.
    EXPECT_EQ(CKR_OK, MechVerify(*prototype, pub.get(), Bytes{0x00, 0x42}, signature));
    EXPECT_EQ(CKR_SIGNATURE_INVALID, MechVerify(*prototype, pub.get(), Bytes{0x43}, signature));
    // A block that ends in the data but holds more in front of it is another block.
    Bytes other;
    // This block ends in 01 42. Checking only the last byte against 0x42 would accept it, so the
    // zeros in front of the data must be compared as well.
    ASSERT_EQ(CKR_OK, MechSign(*prototype, priv.get(), Bytes{0x01, 0x42}, other));
    EXPECT_EQ(CKR_SIGNATURE_INVALID, MechVerify(*prototype, pub.get(), Bytes{0x42}, other));
    EXPECT_EQ(CKR_OK, MechVerify(*prototype, pub.get(), Bytes{0x01, 0x42}, other));
    // Longer than the block: refused without reading in front of it.
    EXPECT_EQ(CKR_SIGNATURE_INVALID, MechVerify(*prototype, pub.get(), Bytes(129, 0), signature));
    // Data one byte over the modulus gets a different code by direction: signing names the length,
    // while verification above only says that the signature does not match.
    EXPECT_EQ(CKR_DATA_LEN_RANGE, MechSign(*prototype, priv.get(), Bytes(129, 1), signature));
}

TEST(PlainRsa, SignAnswersErrorsEvenForALengthQuery)
{
    auto priv = PrivateKeyObject(RsaKey(1024));
    Mechanism prototype(new COsslAllPurpose(CKM_RSA_PKCS, nullptr));
    Mechanism clone;
    ASSERT_EQ(CKR_OK, Start(*prototype, CKF_SIGN, priv.get(), nullptr, 0, clone));
    const Bytes tooLong(118, 1); // more than k - 11
    CK_ULONG length = 0;
    // The length check runs although no output is wanted, so the caller learns of bad data at the
    // query. The clone must survive the error, because the next call uses it again.
    EXPECT_EQ(CKR_DATA_INVALID, clone->Sign(tooLong.data(), tooLong.size(), nullptr, &length));
    // 117 = 128 - 11 is the longest that fits: the padding takes two leading bytes, at least eight
    // filler bytes and a zero separator.
    const Bytes fits(117, 1);
    EXPECT_EQ(CKR_OK, clone->Sign(fits.data(), fits.size(), nullptr, &length));
    EXPECT_EQ(128u, length);
}

TEST(PlainRsa, OtherTypesAreRefused)
{
    auto priv = PrivateKeyObject(RsaKey(1024));
    // The constructor accepts the type without complaint; the refusal only shows once an operation
    // is tried.
    Mechanism prototype(new COsslAllPurpose(CKM_RSA_9796, nullptr));
    Bytes signature;
    EXPECT_EQ(CKR_MECHANISM_INVALID, MechSign(*prototype, priv.get(), Bytes(20, 1), signature));
}

// The verify buffer follows the key, not the mechanism's 1024-bit maximum.
TEST(PlainRsa, VerifiesKeysAboveTheMaximumSize)
{
    EVP_PKEY* key = RsaKey(2048);
    auto pub = PublicKeyObject(key);
    Mechanism prototype(new COsslAllPurpose(CKM_RSA_PKCS, nullptr));
    // The maximum is information for callers and does not stop verification. The signature is
    // OpenSSL's and 256 bytes long, twice what a buffer for 1024 bits would hold.
    EXPECT_EQ(1024u, prototype->GetMechanismInfo().ulMaxKeySize);
    const Bytes data = Text("two thousand forty-eight");
    EXPECT_EQ(CKR_OK, MechVerify(*prototype, pub.get(), data, RefSign(key, Ref{RSA_PKCS1_PADDING}, data)));
}

// CRT values are used only when all five are there: a key of n, e and d signs
// alike, and so does one with only some of them.
TEST(PlainRsa, KeyWithoutCompleteCrtValues)
{
    EVP_PKEY* key = RsaKey(1024);
    Mechanism prototype(new COsslAllPurpose(CKM_RSA_PKCS, nullptr));
    const Bytes data = Text("no CRT");
    // PKCS #1 v1.5 signatures have no random part, so this one value is right for both forms of
    // the key below.
    const Bytes expected = RefSign(key, Ref{RSA_PKCS1_PADDING}, data);
    // The second argument leaves the CRT values out of the object, so the private operation has to
    // work from n, e and d.
    auto plain = PrivateKeyObject(key, false);
    Bytes signature;
    ASSERT_EQ(CKR_OK, MechSign(*prototype, plain.get(), data, signature));
    EXPECT_EQ(expected, signature);
    // Adds two of the five CRT values; the two exponents and the coefficient are still absent.
    // Passing on this partial set would not give a usable CRT key, so the signature must stay the
    // same as before.
    Set(*plain, CKA_PRIME_1, Component(key, OSSL_PKEY_PARAM_RSA_FACTOR1));
    Set(*plain, CKA_PRIME_2, Component(key, OSSL_PKEY_PARAM_RSA_FACTOR2));
    ASSERT_EQ(CKR_OK, MechSign(*prototype, plain.get(), data, signature));
    EXPECT_EQ(expected, signature);
}

TEST(PlainRsa, MissingKeyAttributeGivesTheReadsCode)
{
    // An object that carries no RSA key. The code from the failed attribute read must reach the
    // caller unchanged, for the private path of signing and the public path of encryption.
    CData notAKey(0);
    Mechanism prototype(new COsslAllPurpose(CKM_RSA_PKCS, nullptr));
    Bytes out;
    EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, MechSign(*prototype, &notAKey, Bytes(4, 1), out));
    EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, MechCrypt(*prototype, true, &notAKey, Bytes(4, 1), out));
}

TEST(PlainRsa, Pkcs1EncryptionBothWays)
{
    EVP_PKEY* key = RsaKey(1024);
    auto priv = PrivateKeyObject(key);
    auto pub = PublicKeyObject(key);
    Mechanism prototype(new COsslAllPurpose(CKM_RSA_PKCS, nullptr));
    const Bytes secret = Text("session key bytes");
    Bytes encrypted;
    // Encryption padding is random, so ciphertexts cannot be compared byte for byte. Each
    // direction is crossed with OpenSSL instead: encrypted here and decrypted there, then the
    // reverse.
    ASSERT_EQ(CKR_OK, MechCrypt(*prototype, true, pub.get(), secret, encrypted));
    EXPECT_EQ(secret, RefDecrypt(key, Ref{RSA_PKCS1_PADDING}, encrypted));
    Bytes decrypted;
    ASSERT_EQ(CKR_OK, MechCrypt(*prototype, false, priv.get(),
                                RefEncrypt(key, Ref{RSA_PKCS1_PADDING}, secret), decrypted));
    EXPECT_EQ(secret, decrypted);
    // 127 bytes cannot be a ciphertext of this key, and the length is reported before any padding
    // is looked at.
    encrypted.pop_back();
    EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE, MechCrypt(*prototype, false, priv.get(), encrypted, decrypted));
    // A block that is not type 2 padding.
    EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID, MechCrypt(*prototype, false, priv.get(),
                                                    RefSign(key, Ref{RSA_PKCS1_PADDING}, secret), decrypted));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, MechCrypt(*prototype, true, pub.get(), Bytes(129, 1), encrypted));
}

TEST(PlainRsa, RawEncryptionRoundTrip)
{
    EVP_PKEY* key = RsaKey(1024);
    auto priv = PrivateKeyObject(key);
    auto pub = PublicKeyObject(key);
    Mechanism prototype(new COsslAllPurpose(CKM_RSA_X_509, nullptr));
    Bytes encrypted, decrypted;
    ASSERT_EQ(CKR_OK, MechCrypt(*prototype, true, pub.get(), Bytes{1, 2, 3}, encrypted));
    ASSERT_EQ(CKR_OK, MechCrypt(*prototype, false, priv.get(), encrypted, decrypted));
    // Raw RSA keeps no length: 1, 2, 3 come back as 125 zeros followed by the three bytes, so the
    // caller gets the whole block and has to know its own data size.
    Bytes block(128, 0);
    block[125] = 1, block[126] = 2, block[127] = 3;
    EXPECT_EQ(block, decrypted);
}

// ---- OAEP -------------------------------------------------------------------------

struct OaepCase
{
    const char* name;
    CK_MECHANISM_TYPE hash;
    CK_RSA_PKCS_MGF_TYPE mgf;
    // The same choices as hash and mgf, in OpenSSL's terms. A row whose pairs disagree would make
    // the two sides use different paddings.
    const EVP_MD* (*md)();
    const EVP_MD* (*mgfMd)();
    // Plain text that Params and Reference each convert; an empty string means that no label is
    // passed.
    const char* label;
};

// The first five rows use one hash for both jobs. Sha256WithMgf1Sha1 and Sha384WithLabel use two,
// which would expose code that takes the label hash for MGF1 as well.
const OaepCase kOaep[] = {
    {"Sha1", CKM_SHA_1, CKG_MGF1_SHA1, EVP_sha1, EVP_sha1, ""},
    {"Sha224", CKM_SHA224, CKG_MGF1_SHA224, EVP_sha224, EVP_sha224, ""},
    {"Sha256", CKM_SHA256, CKG_MGF1_SHA256, EVP_sha256, EVP_sha256, ""},
    {"Sha384", CKM_SHA384, CKG_MGF1_SHA384, EVP_sha384, EVP_sha384, ""},
    {"Sha512", CKM_SHA512, CKG_MGF1_SHA512, EVP_sha512, EVP_sha512, ""},
    {"Sha256WithMgf1Sha1", CKM_SHA256, CKG_MGF1_SHA1, EVP_sha256, EVP_sha1, ""},
    {"Sha1WithLabel", CKM_SHA_1, CKG_MGF1_SHA1, EVP_sha1, EVP_sha1, "a label"},
    {"Sha384WithLabel", CKM_SHA384, CKG_MGF1_SHA256, EVP_sha384, EVP_sha256, "another label"},
};

class Oaep : public ::testing::TestWithParam<OaepCase>
{
  protected:
    // The returned struct points into label, which the caller owns. It must outlive every use of
    // the struct and must not be resized meanwhile. An empty label gives a null pointer with
    // length 0.
    CK_RSA_PKCS_OAEP_PARAMS Params(Bytes& label) const
    {
        const auto& c = GetParam();
        label = Text(c.label);
        return CK_RSA_PKCS_OAEP_PARAMS{c.hash, c.mgf, CKZ_DATA_SPECIFIED,
                                       label.empty() ? nullptr : label.data(), label.size()};
    }
    Ref Reference() const
    {
        const auto& c = GetParam();
        // The 0 is the salt, which OAEP does not use; it is there only to reach the label field
        // after it.
        return Ref{RSA_PKCS1_OAEP_PADDING, c.md(), c.mgfMd(), 0, Text(c.label)};
    }
};

TEST_P(Oaep, RoundTripsWithOpenSsl)
{
    EVP_PKEY* key = RsaKey(2048);
    auto priv = PrivateKeyObject(key);
    auto pub = PublicKeyObject(key);
    Mechanism prototype(new COsslAllPurpose(CKM_RSA_PKCS_OAEP, nullptr));
    Bytes label;
    const CK_RSA_PKCS_OAEP_PARAMS params = Params(label);
    // Short enough for each row: the tightest limit is SHA-512's, 256 - 2 * 64 - 2 = 126 bytes.
    const Bytes secret = Text("a wrapped key of thirty-two bytes");

    Bytes encrypted;
    ASSERT_EQ(CKR_OK, MechCrypt(*prototype, true, pub.get(), secret, encrypted, &params, sizeof params));
    ASSERT_EQ(256u, encrypted.size());
    EXPECT_EQ(secret, RefDecrypt(key, Reference(), encrypted));

    Bytes decrypted;
    ASSERT_EQ(CKR_OK, MechCrypt(*prototype, false, priv.get(), RefEncrypt(key, Reference(), secret),
                                decrypted, &params, sizeof params));
    EXPECT_EQ(secret, decrypted);

    // Another label does not decode.
    Bytes otherLabel = Text("not the label");
    // Hash and MGF stay the same, so only the label can cause the refusal. Its hash is part of the
    // padding, and the mismatch is reported as invalid data, for rows with an empty label too.
    CK_RSA_PKCS_OAEP_PARAMS other = params;
    other.pSourceData = otherLabel.data();
    other.ulSourceDataLen = otherLabel.size();
    EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID,
              MechCrypt(*prototype, false, priv.get(), encrypted, decrypted, &other, sizeof other));
}

TEST_P(Oaep, LongestMessage)
{
    EVP_PKEY* key = RsaKey(2048);
    auto pub = PublicKeyObject(key);
    Mechanism prototype(new COsslAllPurpose(CKM_RSA_PKCS_OAEP, nullptr));
    Bytes label;
    const CK_RSA_PKCS_OAEP_PARAMS params = Params(label);
    // k - 2 * hLen - 2 with k = 256: 214 bytes for SHA-1, 126 for SHA-512. Only the label hash
    // counts; neither the MGF1 hash nor the label's length changes the limit. The test tries both
    // sides of it.
    const size_t longest = 256 - 2 * EVP_MD_get_size(GetParam().md()) - 2;
    Bytes encrypted;
    EXPECT_EQ(CKR_OK,
              MechCrypt(*prototype, true, pub.get(), Bytes(longest, 7), encrypted, &params, sizeof params));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, MechCrypt(*prototype, true, pub.get(), Bytes(longest + 1, 7), encrypted,
                                            &params, sizeof params));
}

INSTANTIATE_TEST_SUITE_P(EveryHash, Oaep, ::testing::ValuesIn(kOaep),
                         [](const auto& info) { return std::string(info.param.name); });

// The parameter and its label are copied: what the caller does with its own
// memory after Init changes nothing.
TEST(OaepParameter, CopiedAtSetParam)
{
    EVP_PKEY* key = RsaKey(2048);
    auto pub = PublicKeyObject(key);
    Mechanism prototype(new COsslAllPurpose(CKM_RSA_PKCS_OAEP, nullptr));
    Bytes label = Text("label kept by the mechanism");
    auto params = std::make_unique<CK_RSA_PKCS_OAEP_PARAMS>(
        CK_RSA_PKCS_OAEP_PARAMS{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, label.data(), label.size()});
    Mechanism clone;
    ASSERT_EQ(CKR_OK, Start(*prototype, CKF_ENCRYPT, pub.get(), params.get(), sizeof *params, clone));
    // Saved before the overwrite, because the reference has to decrypt with the label that was
    // valid at Start.
    const Bytes original = label;
    // Overwrites in place, so a mechanism still holding the caller's pointer would encrypt with a
    // label of X's and the decryption below would fail.
    std::fill(label.begin(), label.end(), 'X');
    // Changing the hash and then freeing the struct does the same for the parameter itself: a kept
    // pointer would lead to MD5 or to freed memory.
    params->hashAlg = CKM_MD5;
    params.reset();
    const Bytes secret = Text("secret");
    Bytes encrypted;
    ASSERT_EQ(CKR_OK, Produce([&](CK_BYTE_PTR p, CK_ULONG_PTR n)
                              { return clone->Encrypt(secret.data(), secret.size(), p, n); },
                              encrypted));
    EXPECT_EQ(secret, RefDecrypt(key, Ref{RSA_PKCS1_OAEP_PADDING, EVP_sha256(), EVP_sha256(), 0, original},
                                 encrypted));
}

// ---- PSS over a given hash (CKM_RSA_PKCS_PSS) -----------------------------------

struct PssCase
{
    const char* name;
    CK_MECHANISM_TYPE hash;
    const EVP_MD* (*md)();
    // Used with hashAndSign by the tests that pass a whole message. The test that passes a
    // finished hash uses only hash and md, with CKM_RSA_PKCS_PSS.
    const OsslDigestMethod* (*method)();
    CK_MECHANISM_TYPE hashAndSign;
};

const PssCase kPss[] = {
    {"Sha1", CKM_SHA_1, EVP_sha1, EVP_sha1WithRsaPkcsPss, CKM_SHA1_RSA_PKCS_PSS},
    {"Sha224", CKM_SHA224, EVP_sha224, EVP_sha224WithRsaPkcsPss, CKM_SHA224_RSA_PKCS_PSS},
    {"Sha256", CKM_SHA256, EVP_sha256, EVP_sha256WithRsaPkcsPss, CKM_SHA256_RSA_PKCS_PSS},
    {"Sha384", CKM_SHA384, EVP_sha384, EVP_sha384WithRsaPkcsPss, CKM_SHA384_RSA_PKCS_PSS},
    {"Sha512", CKM_SHA512, EVP_sha512, EVP_sha512WithRsaPkcsPss, CKM_SHA512_RSA_PKCS_PSS},
};

class Pss : public ::testing::TestWithParam<PssCase>
{
};

TEST_P(Pss, GivenHashRoundTripsWithOpenSsl)
{
    const auto& c = GetParam();
    EVP_PKEY* key = RsaKey(2048);
    auto priv = PrivateKeyObject(key);
    auto pub = PublicKeyObject(key);
    Mechanism prototype(new COsslAllPurpose(CKM_RSA_PKCS_PSS, nullptr, 512, 4096, kSignVerify));
    const CK_ULONG hLen = EVP_MD_get_size(c.md());
    // MGF1 is SHA-1 in each row, so for all but the SHA-1 row it differs from the signature hash
    // and cannot be confused with it.
    const CK_RSA_PKCS_PSS_PARAMS params{c.hash, CKG_MGF1_SHA1, hLen};
    const Bytes hash = Hash(c.md(), Text("message"));

    Bytes signature;
    ASSERT_EQ(CKR_OK, MechSign(*prototype, priv.get(), hash, signature, &params, sizeof params));
    // MGF1 runs over the parameter's MGF hash (SHA-1 here), the salt is the parameter's.
    EXPECT_TRUE(RefVerify(key, Ref{RSA_PKCS1_PSS_PADDING, c.md(), EVP_sha1(), static_cast<int>(hLen)}, hash,
                          signature));
    EXPECT_EQ(CKR_OK, MechVerify(*prototype, pub.get(), hash, signature, &params, sizeof params));
    const Bytes theirs =
        RefSign(key, Ref{RSA_PKCS1_PSS_PADDING, c.md(), EVP_sha1(), static_cast<int>(hLen)}, hash);
    EXPECT_EQ(CKR_OK, MechVerify(*prototype, pub.get(), hash, theirs, &params, sizeof params));
    // For SHA-1 both MGFs are the same and the signature would rightly verify, so that row is left
    // out.
    if (c.hash != CKM_SHA_1)
    {
        const Bytes sameHashMgf =
            RefSign(key, Ref{RSA_PKCS1_PSS_PADDING, c.md(), c.md(), static_cast<int>(hLen)}, hash);
        EXPECT_EQ(CKR_SIGNATURE_INVALID,
                  MechVerify(*prototype, pub.get(), hash, sameHashMgf, &params, sizeof params))
            << "a signature with another MGF verified";
    }

    // Verification takes the salt length of the parameter only.
    const CK_RSA_PKCS_PSS_PARAMS otherSalt{c.hash, CKG_MGF1_SHA1, hLen + 1};
    EXPECT_EQ(CKR_SIGNATURE_INVALID,
              MechVerify(*prototype, pub.get(), hash, signature, &otherSalt, sizeof otherSalt));
    Bytes otherHash = hash;
    otherHash[0] ^= 1;
    EXPECT_EQ(CKR_SIGNATURE_INVALID,
              MechVerify(*prototype, pub.get(), otherHash, signature, &params, sizeof params));
    // The hash must have the hash's length; the salt must fit the key, or Init refuses the
    // parameter, as it refuses an MGF it does not know.
    EXPECT_EQ(CKR_DATA_LEN_RANGE,
              MechSign(*prototype, priv.get(), Bytes(hLen - 1, 1), signature, &params, sizeof params));
    // The largest salt is 256 - hLen - 2, 222 for SHA-256, so the first value is one too many. The
    // others turn negative when narrowed to int, and -1, -2 and -3 are OpenSSL's special salt
    // lengths; the range must be checked on the unsigned value, or they would pass as modes.
    for (CK_ULONG salt :
         {CK_ULONG(256 - hLen - 1), CK_ULONG(1) << 31, ~CK_ULONG(0), ~CK_ULONG(0) - 1, ~CK_ULONG(0) - 2})
    {
        const CK_RSA_PKCS_PSS_PARAMS hugeSalt{c.hash, CKG_MGF1_SHA1, salt};
        EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID,
                  MechSign(*prototype, priv.get(), hash, signature, &hugeSalt, sizeof hugeSalt))
            << salt;
        EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID,
                  MechVerify(*prototype, pub.get(), hash, signature, &hugeSalt, sizeof hugeSalt))
            << salt;
    }
    const CK_RSA_PKCS_PSS_PARAMS unknownMgf{c.hash, 0x99, hLen};
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID,
              MechSign(*prototype, priv.get(), hash, signature, &unknownMgf, sizeof unknownMgf));
    // The exact upper limit, 190 bytes for SHA-512, must still be accepted.
    const CK_RSA_PKCS_PSS_PARAMS largestSalt{c.hash, CKG_MGF1_SHA1, 256 - hLen - 2};
    EXPECT_EQ(CKR_OK, MechSign(*prototype, priv.get(), hash, signature, &largestSalt, sizeof largestSalt));
}

// The hash-and-sign PSS types with a parameter: its hash must be the type's, its MGF is
// honoured and its salt is the signature's.
TEST_P(Pss, HashAndSignTakesTheParameter)
{
    const auto& c = GetParam();
    EVP_PKEY* key = RsaKey(2048);
    auto priv = PrivateKeyObject(key);
    auto pub = PublicKeyObject(key);
    COsslAllPurpose prototype(c.hashAndSign, c.method(), 512, 4096, kSignVerify);
    const Bytes message = Text("hash and sign with a parameter");
    const Bytes hash = Hash(c.md(), message);
    const CK_ULONG hLen = EVP_MD_get_size(c.md());
    // A salt of 20 differs from the longest possible one, which these types use when no parameter
    // is given, so the exact check by RefVerify shows that the parameter was followed.
    const CK_RSA_PKCS_PSS_PARAMS params{c.hash, CKG_MGF1_SHA1, 20};

    Bytes signature;
    ASSERT_EQ(CKR_OK, MechSign(prototype, priv.get(), message, signature, &params, sizeof params));
    EXPECT_TRUE(RefVerify(key, Ref{RSA_PKCS1_PSS_PADDING, c.md(), EVP_sha1(), 20}, hash, signature));
    EXPECT_EQ(CKR_OK, MechVerify(prototype, pub.get(), message, signature, &params, sizeof params));

    // Picks a hash that is valid in itself but never the row's own: SHA-1 for the SHA-256 row,
    // SHA-256 for the rest.
    const CK_MECHANISM_TYPE otherHash = c.hash == CKM_SHA256 ? CKM_SHA_1 : CKM_SHA256;
    const CK_RSA_PKCS_PSS_PARAMS wrongHash{otherHash, CKG_MGF1_SHA1, 20};
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID,
              MechSign(prototype, priv.get(), message, signature, &wrongHash, sizeof wrongHash));
    const CK_RSA_PKCS_PSS_PARAMS tooLongSalt{c.hash, CKG_MGF1_SHA1, 256 - hLen - 1};
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID,
              MechSign(prototype, priv.get(), message, signature, &tooLongSalt, sizeof tooLongSalt));
    const CK_RSA_PKCS_PSS_PARAMS unknownMgf{c.hash, 0x99, 20};
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID,
              MechSign(prototype, priv.get(), message, signature, &unknownMgf, sizeof unknownMgf));
}

// The digest methods: the data is hashed, the salt is the largest that fits, and
// signatures with any salt verify.
TEST_P(Pss, DigestMethodRoundTripsWithOpenSsl)
{
    const auto& c = GetParam();
    EVP_PKEY* key = RsaKey(2048);
    auto priv = PrivateKeyObject(key);
    auto pub = PublicKeyObject(key);
    COsslAllPurpose prototype(c.hashAndSign, c.method(), 512, 4096, kSignVerify);
    const Bytes message = Text("hash and sign with PSS");
    const Bytes hash = Hash(c.md(), message);
    // 234 bytes for SHA-1, 190 for SHA-512. RefVerify demands exactly this length, so a shorter
    // salt would fail, and it uses the signature hash for MGF1 because no parameter names another.
    const int largest = 256 - EVP_MD_get_size(c.md()) - 2;

    Bytes signature;
    ASSERT_EQ(CKR_OK, MechSign(prototype, priv.get(), message, signature));
    EXPECT_TRUE(RefVerify(key, Ref{RSA_PKCS1_PSS_PADDING, c.md(), c.md(), largest}, hash, signature));
    EXPECT_EQ(CKR_OK, MechVerify(prototype, pub.get(), message, signature));
    Bytes again;
    ASSERT_EQ(CKR_OK, MechSign(prototype, priv.get(), message, again));
    EXPECT_NE(signature, again); // a fresh salt each time

    // With no parameter, verification has to find the salt length in the block. An empty salt, a
    // middling one and the longest cover the range.
    for (int salt : {0, 20, largest})
    {
        const Bytes theirs = RefSign(key, Ref{RSA_PKCS1_PSS_PADDING, c.md(), c.md(), salt}, hash);
        EXPECT_EQ(CKR_OK, MechVerify(prototype, pub.get(), message, theirs)) << salt;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryHash, Pss, ::testing::ValuesIn(kPss),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PssDigestMethod, SaltOf94BytesWithA1024BitKeyAndSha256)
{
    EVP_PKEY* key = RsaKey(1024);
    auto priv = PrivateKeyObject(key);
    COsslAllPurpose prototype(CKM_SHA256_RSA_PKCS_PSS, EVP_sha256WithRsaPkcsPss(), 512, 4096, kSignVerify);
    const Bytes message = Text("salt");
    Bytes signature;
    ASSERT_EQ(CKR_OK, MechSign(prototype, priv.get(), message, signature));
    const Bytes hash = Hash(EVP_sha256(), message);
    // 128 - 32 - 2 = 94. The failing check with 93 proves that the reference is strict about the
    // length, so the passing one means something.
    EXPECT_TRUE(RefVerify(key, Ref{RSA_PKCS1_PSS_PADDING, EVP_sha256(), EVP_sha256(), 94}, hash, signature));
    EXPECT_FALSE(RefVerify(key, Ref{RSA_PKCS1_PSS_PADDING, EVP_sha256(), EVP_sha256(), 93}, hash, signature));
}

// Valid signatures over damaged EMSA-PSS blocks: the block is recovered, changed,
// and raised to the private exponent again.
TEST(PssDigestMethod, MalformedBlocksRefused)
{
    EVP_PKEY* key = RsaKey(1024);
    auto priv = PrivateKeyObject(key);
    auto pub = PublicKeyObject(key);
    COsslAllPurpose prototype(CKM_SHA256_RSA_PKCS_PSS, EVP_sha256WithRsaPkcsPss(), 512, 4096, kSignVerify);
    const Bytes message = Text("damaged");
    Bytes signature;
    ASSERT_EQ(CKR_OK, MechSign(prototype, priv.get(), message, signature));
    const Bytes block = RefRecover(key, signature);
    ASSERT_EQ(128u, block.size());
    // The fixed last byte of an EMSA-PSS block. Together with the size it confirms that the raw
    // block was recovered before offsets into it are used.
    ASSERT_EQ(0xBC, block.back());

    // The 128 bytes are 95 of masked data block, 32 of hash and the trailer at 127. With a 94-byte
    // salt nothing precedes the 0x01 separator, so it sits at offset 0 and the salt fills 1 to 94;
    // offset 126 is the hash's last byte.
    const struct
    {
        const char* name;
        size_t at;
        unsigned char mask;
    } damages[] = {{"Trailer", 127, 0x01},
                   {"SeparatorOfTheSalt", 0, 0x01},
                   {"HashInTheBlock", 126, 0x80},
                   {"Salt", 60, 0x10}};
    for (const auto& d : damages)
    {
        Bytes bad = block;
        // Flipping a masked bit flips the same bit after unmasking, so 0x01 at offset 0 turns the
        // separator into 0x00. The block's top bit stays clear, which keeps its value below the
        // modulus and lets it be signed raw.
        bad[d.at] ^= d.mask;
        const Bytes forged = RefSign(key, Ref{RSA_NO_PADDING}, bad);
        ASSERT_EQ(128u, forged.size()) << d.name;
        EXPECT_EQ(CKR_SIGNATURE_INVALID, MechVerify(prototype, pub.get(), message, forged)) << d.name;
    }
    // The control: the undamaged block signed the same way verifies, so the refusals above come
    // from the damage and not from the raw signing.
    EXPECT_EQ(CKR_OK, MechVerify(prototype, pub.get(), message, RefSign(key, Ref{RSA_NO_PADDING}, block)));
    // A signature shorter than the modulus is no signature of this key at all.
    Bytes shortSignature(signature.begin() + 1, signature.end());
    EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, MechVerify(prototype, pub.get(), message, shortSignature));
}

// ---- parameters: copied at SetParam, checked at every Init --------------------------

struct ParamCase
{
    const char* name;
    CK_MECHANISM_TYPE type;
    CK_FLAGS kind;
    // Raw bytes and not a struct, so that one table can hold PSS and OAEP parameters as well as
    // truncated ones.
    Bytes param;
    // False passes a null pointer but still the length of param, which allows both "no parameter"
    // (length 0) and the contradictory null pointer with a length of 8.
    bool given;
    CK_RV rv;
};

// Copies the struct's memory as it is, pointers included. The OAEP constants below hold null label
// pointers, so no copy can point at memory that has gone.
Bytes AsBytes(const void* p, size_t n)
{
    const auto* b = static_cast<const unsigned char*>(p);
    return Bytes(b, b + n);
}

const CK_RSA_PKCS_PSS_PARAMS kGoodPss{CKM_SHA256, CKG_MGF1_SHA256, 32};
// MD5 and, for OAEP, RIPEMD-160 are real hashes that these paddings must refuse, although both are
// accepted for PKCS #1 v1.5 signatures above.
const CK_RSA_PKCS_PSS_PARAMS kMd5Pss{CKM_MD5, CKG_MGF1_SHA1, 16};
const CK_RSA_PKCS_PSS_PARAMS kBadMgfPss{CKM_SHA256, 0x99, 32};
// Source 0 with no label is accepted as an empty label. Source 2 in kBadSource is neither that nor
// CKZ_DATA_SPECIFIED and is refused.
const CK_RSA_PKCS_OAEP_PARAMS kGoodOaep{CKM_SHA_1, CKG_MGF1_SHA1, 0, nullptr, 0};
const CK_RSA_PKCS_OAEP_PARAMS kBadMgf{CKM_SHA_1, 9, 0, nullptr, 0};
const CK_RSA_PKCS_OAEP_PARAMS kRipemdOaep{CKM_RIPEMD160, CKG_MGF1_SHA1, 0, nullptr, 0};
const CK_RSA_PKCS_OAEP_PARAMS kBadSource{CKM_SHA_1, CKG_MGF1_SHA1, 2, nullptr, 0};
// Claims five label bytes but has no pointer to them; this must be caught before anything tries to
// copy the label.
const CK_RSA_PKCS_OAEP_PARAMS kLabelWithoutBytes{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 5};

// Gives 154 cases: for each of four signature kinds, 5 for CKM_RSA_PKCS_PSS and 6 for each of five
// hash-and-sign types, so 4 * 35 = 140, then 7 for each of the two encryption kinds.
std::vector<ParamCase> ParamCases()
{
    std::vector<ParamCase> cases;
    const Bytes pss = AsBytes(&kGoodPss, sizeof kGoodPss);
    const Bytes oaep = AsBytes(&kGoodOaep, sizeof kGoodOaep);
    for (CK_FLAGS kind : {CKF_SIGN, CKF_VERIFY, CKF_SIGN_RECOVER, CKF_VERIFY_RECOVER})
    {
        const std::string k = kind == CKF_SIGN           ? "Sign"
                              : kind == CKF_VERIFY       ? "Verify"
                              : kind == CKF_SIGN_RECOVER ? "SignRecover"
                                                         : "VerifyRecover";
        cases.push_back({"", CKM_RSA_PKCS_PSS, kind, pss, true, CKR_OK});
        // A parameter is required here, because the type does not say which hash was used. The
        // hash-and-sign types further down name theirs and do without.
        cases.push_back({"", CKM_RSA_PKCS_PSS, kind, {}, false, CKR_MECHANISM_PARAM_INVALID});
        // With an eight-byte CK_ULONG the struct has 24 bytes, so these 16 hold a good hash and
        // MGF but no salt length. Only the size gives the case away.
        cases.push_back({"", CKM_RSA_PKCS_PSS, kind, Bytes(pss.begin(), pss.begin() + 16), true,
                         CKR_MECHANISM_PARAM_INVALID});
        cases.push_back({"", CKM_RSA_PKCS_PSS, kind, AsBytes(&kMd5Pss, sizeof kMd5Pss), true,
                         CKR_MECHANISM_PARAM_INVALID});
        cases.push_back({"", CKM_RSA_PKCS_PSS, kind, AsBytes(&kBadMgfPss, sizeof kBadMgfPss), true,
                         CKR_MECHANISM_PARAM_INVALID});
        const struct
        {
            CK_MECHANISM_TYPE type;
            CK_MECHANISM_TYPE hash;
        } hashAndSign[] = {{CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1},
                           {CKM_SHA224_RSA_PKCS_PSS, CKM_SHA224},
                           {CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256},
                           {CKM_SHA384_RSA_PKCS_PSS, CKM_SHA384},
                           {CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512}};
        for (const auto& h : hashAndSign)
        {
            const CK_MECHANISM_TYPE t = h.type;
            // The parameter's hash must be the type's own, its MGF a known one.
            const CK_RSA_PKCS_PSS_PARAMS own{h.hash, CKG_MGF1_SHA256, 20};
            const CK_RSA_PKCS_PSS_PARAMS other{h.hash == CKM_SHA256 ? CKM_SHA_1 : CKM_SHA256, CKG_MGF1_SHA256,
                                               20};
            const CK_RSA_PKCS_PSS_PARAMS badMgf{h.hash, 0x99, 20};
            cases.push_back({"", t, kind, AsBytes(&own, sizeof own), true, CKR_OK});
            cases.push_back({"", t, kind, AsBytes(&other, sizeof other), true, CKR_MECHANISM_PARAM_INVALID});
            cases.push_back(
                {"", t, kind, AsBytes(&badMgf, sizeof badMgf), true, CKR_MECHANISM_PARAM_INVALID});
            cases.push_back({"", t, kind, {}, false, CKR_OK});
            cases.push_back(
                {"", t, kind, Bytes(pss.begin(), pss.end() - 1), true, CKR_MECHANISM_PARAM_INVALID});
            cases.push_back(
                {"", t, kind, Bytes(8, 0), false, CKR_MECHANISM_PARAM_INVALID}); // a length, no bytes
        }
    }
    for (CK_FLAGS kind : {CKF_ENCRYPT, CKF_DECRYPT})
    {
        cases.push_back({"", CKM_RSA_PKCS_OAEP, kind, oaep, true, CKR_OK});
        cases.push_back({"", CKM_RSA_PKCS_OAEP, kind, {}, false, CKR_MECHANISM_PARAM_INVALID});
        // A valid parameter of the wrong kind: the three-field PSS struct is shorter than the OAEP
        // one and must be refused by its size.
        cases.push_back({"", CKM_RSA_PKCS_OAEP, kind, pss, true, CKR_MECHANISM_PARAM_INVALID});
        cases.push_back({"", CKM_RSA_PKCS_OAEP, kind, AsBytes(&kBadMgf, sizeof kBadMgf), true,
                         CKR_MECHANISM_PARAM_INVALID});
        cases.push_back({"", CKM_RSA_PKCS_OAEP, kind, AsBytes(&kRipemdOaep, sizeof kRipemdOaep), true,
                         CKR_MECHANISM_PARAM_INVALID});
        cases.push_back({"", CKM_RSA_PKCS_OAEP, kind, AsBytes(&kBadSource, sizeof kBadSource), true,
                         CKR_MECHANISM_PARAM_INVALID});
        cases.push_back({"", CKM_RSA_PKCS_OAEP, kind, AsBytes(&kLabelWithoutBytes, sizeof kLabelWithoutBytes),
                         true, CKR_MECHANISM_PARAM_INVALID});
    }
    return cases;
}

class ParameterAtInit : public ::testing::TestWithParam<ParamCase>
{
};

TEST_P(ParameterAtInit, Result)
{
    const auto& c = GetParam();
    // All six operation flags are set so that no kind is turned away for itself, and the digest is
    // null even for hash-and-sign types, since the parameter is judged by the mechanism type.
    // Start also gets no key, which keeps key-dependent limits such as the salt's out of the
    // result.
    COsslAllPurpose prototype(c.type, nullptr, 512, 4096,
                              CKF_SIGN | CKF_VERIFY | CKF_SIGN_RECOVER | CKF_VERIFY_RECOVER | CKF_ENCRYPT |
                                  CKF_DECRYPT);
    Mechanism clone;
    // "given" false with a length: a null pointer with that length.
    EXPECT_EQ(c.rv,
              Start(prototype, c.kind, nullptr, c.given ? c.param.data() : nullptr, c.param.size(), clone))
        << c.type << " kind " << c.kind << " length " << c.param.size();
}

INSTANTIATE_TEST_SUITE_P(Table, ParameterAtInit, ::testing::ValuesIn(ParamCases()));

// ---- mechanism information ------------------------------------------------------------

TEST(AllPurpose, InformationOfThePlainRsaPrototype)
{
    // Built from type and digest alone, so the values below pin the constructor's defaults. Other
    // tests depend on them, such as the one that verifies with a key above the 1024-bit maximum.
    COsslAllPurpose plain(CKM_RSA_PKCS, nullptr);
    const CK_MECHANISM_INFO info = plain.GetMechanismInfo();
    EXPECT_EQ(512u, info.ulMinKeySize);
    EXPECT_EQ(1024u, info.ulMaxKeySize);
    EXPECT_EQ(0x67B01u, info.flags);
    EXPECT_EQ(0u, plain.GetDigestSize());
    // The Mechanism owns what Clone returns. Type and flags must carry over, as operations run on
    // clones and not on the prototype.
    Mechanism clone(plain.Clone());
    EXPECT_EQ(CKM_RSA_PKCS, clone->GetType());
    EXPECT_EQ(0x67B01u, clone->GetMechanismInfo().flags);
    COsslAllPurpose digest(CKM_SHA384, OsslSha384());
    // 384 / 8 = 48 bytes; without a digest method the size is 0, as checked above.
    EXPECT_EQ(48u, digest.GetDigestSize());
    EXPECT_EQ(OsslSha384(), digest.GetMD());
}
} // namespace

} // namespace ossl_rsa_test
