// ISO/IEC 9796-2 DINSIG with RIPEMD-160: the block the signature carries, and
// the padding check against well-formed, damaged and crafted blocks.
#include "OsslMechs.h"
#include "OsslRipemd160Rsa9796Dinsig.h"
#include "OsslTestKit.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>

// Own names: this file shares a translation unit with others in unity builds.
namespace ossl_dinsig_test
{

using namespace kit;

namespace
{
// The expected hash comes straight from OpenSSL and not through the mechanism under test. The
// check is an EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that returns one.
Bytes Ripemd160(const Bytes& data)
{
    Bytes out(20);
    unsigned int n = 0;
    EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_ripemd160(), nullptr));
    return out;
}

// Raw RSA in the test's own context.
Bytes Raw(EVP_PKEY* key, bool privateKey, const Bytes& in)
{
    // Without padding, signing is the bare private operation and verify-recover the bare public
    // one. The first turns a hand-made block into a signature, the second opens a signature to
    // show its block. The input must be exactly as long as the modulus.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(EVP_PKEY_get_size(key));
    size_t n = out.size();
    // The steps are chained with &&, so a failing one skips the rest and the context is still
    // freed below.
    const bool ok = (privateKey ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_recover_init(ctx)) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0 &&
                    (privateKey ? EVP_PKEY_sign(ctx, out.data(), &n, in.data(), in.size())
                                : EVP_PKEY_verify_recover(ctx, out.data(), &n, in.data(), in.size())) == 1;
    EVP_PKEY_CTX_free(ctx);
    // Failure comes back as an empty vector, which callers notice by checking for 128 bytes.
    out.resize(ok ? n : 0);
    return out;
}

// 60, zeros, 01, eight bytes, the hash, BC: k bytes in all.
Bytes Block(size_t k, size_t zeros, const Bytes& hash)
{
    // The fixed parts take 11 bytes (header, separator, eight filler bytes, trailer), so k is
    // zeros + hash + 11: 97 + 20 + 11 = 128. The header 0x60 has its top bit clear, which keeps
    // the block below a modulus of full length, as raw RSA requires.
    Bytes b{0x60};
    b.insert(b.end(), zeros, 0x00);
    b.push_back(0x01);
    // A0 to A7 stand where a real signature has random bytes. Fixed values keep the block the same
    // from run to run.
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<unsigned char>(0xA0 + i));
    b.insert(b.end(), hash.begin(), hash.end());
    b.push_back(0xBC);
    // Catches a caller whose zeros and hash do not add up to the intended length; the malformed
    // blocks below trade one against the other to stay at 128.
    EXPECT_EQ(k, b.size());
    return b;
}

class Dinsig : public ::testing::Test
{
  protected:
    Dinsig()
        : prototype(CKM_RIPEMD160_RSA_9796_DINSIG, EVP_ripemd160WithRsa9796Dinsig(), 0, 4096,
                    CKF_SIGN | CKF_VERIFY)
    {
    }
    COsslAllPurpose prototype;
    const Bytes message = Text("Ein Text, der signiert wird");
};

// Signs the same text twice, lets the library verify both signatures, then opens them with the
// public key outside the library. In the 128 bytes, 0 is the header, 1 to 97 are zeros, 98 is the
// separator, 99 to 106 are random, 107 to 126 hold the hash and 127 is the trailer.
TEST_F(Dinsig, BlockOfA1024BitSignature)
{
    EVP_PKEY* key = RsaKey(1024);
    auto priv = PrivateKeyObject(key);
    auto pub = PublicKeyObject(key);
    Bytes first, second;
    for (Bytes* signature : {&first, &second})
    {
        Mechanism clone;
        ASSERT_EQ(CKR_OK, Start(prototype, CKF_SIGN, priv.get(), nullptr, 0, clone));
        ASSERT_EQ(CKR_OK, Produce([&](CK_BYTE_PTR p, CK_ULONG_PTR n)
                                  { return clone->Sign(message.data(), message.size(), p, n); },
                                  *signature));
        ASSERT_EQ(128u, signature->size());
        Mechanism verify;
        ASSERT_EQ(CKR_OK, Start(prototype, CKF_VERIFY, pub.get(), nullptr, 0, verify));
        EXPECT_EQ(CKR_OK,
                  verify->Verify(message.data(), message.size(), signature->data(), signature->size()));
    }
    const Bytes a = Raw(key, false, first);
    const Bytes b = Raw(key, false, second);
    // Raw returns nothing on failure, and the lines below index up to byte 127, so this has to
    // stop the test.
    ASSERT_EQ(128u, a.size());
    EXPECT_EQ(0x60, a[0]);
    EXPECT_EQ(Bytes(97, 0), Bytes(a.begin() + 1, a.begin() + 98));
    EXPECT_EQ(0x01, a[98]);
    EXPECT_EQ(Ripemd160(message), Bytes(a.begin() + 107, a.begin() + 127));
    EXPECT_EQ(0xBC, a[127]);
    // Only the random bytes differ.
    EXPECT_NE(Bytes(a.begin() + 99, a.begin() + 107), Bytes(b.begin() + 99, b.begin() + 107));
    EXPECT_EQ(Bytes(a.begin() + 107, a.end()), Bytes(b.begin() + 107, b.end()));
}

// A signature over a block built outside the library verifies: the encoding is the standard's.
TEST_F(Dinsig, VerifiesOutsideBlocksAndRefusesDamagedOnes)
{
    // Each block is signed with the raw private operation and given to the library's Verify, so
    // the expected result depends on the block alone.
    EVP_PKEY* key = RsaKey(1024);
    auto pub = PublicKeyObject(key);
    const Bytes good = Block(128, 97, Ripemd160(message));
    struct Case
    {
        const char* name;
        Bytes block;
        CK_RV rv;
    };
    Bytes randomChanged = good;
    // Byte 102 is the fourth of the random bytes at 99 to 106. They are not tied to the message,
    // so changing one must not spoil the signature.
    randomChanged[102] ^= 0xFF;
    Bytes trailerChanged = good;
    trailerChanged[127] = 0xBD;
    // The last two rows keep the length at 128 but move the separator from 98 to 97 or 99, which
    // leaves 21 or 19 bytes where the 20-byte hash belongs.
    const Case cases[] = {
        {"WellFormed", good, CKR_OK},
        {"RandomByteChanged", randomChanged, CKR_OK},
        {"TrailerChanged", trailerChanged, CKR_SIGNATURE_INVALID},
        {"OtherHash", Block(128, 97, Ripemd160(Text("other"))), CKR_SIGNATURE_INVALID},
        {"OneZeroShort", Block(128, 96, Bytes(21, 0x33)), CKR_SIGNATURE_INVALID},
        // One zero too many leaves a 19-byte hash whose trailer the fixed offset would miss.
        {"OneZeroTooMany", Block(128, 98, Bytes(19, 0x33)), CKR_SIGNATURE_INVALID},
    };
    for (const auto& c : cases)
    {
        Mechanism verify;
        ASSERT_EQ(CKR_OK, Start(prototype, CKF_VERIFY, pub.get(), nullptr, 0, verify));
        const Bytes signature = Raw(key, true, c.block);
        ASSERT_EQ(128u, signature.size()) << c.name;
        EXPECT_EQ(c.rv, verify->Verify(message.data(), message.size(), signature.data(), signature.size()))
            << c.name;
    }
}

// Header, separator, eight random bytes, the 20-byte hash and the trailer need 31 bytes even
// without a zero. A 30-byte modulus is therefore the largest that must be refused, first through
// Sign and then by the padding function itself.
TEST_F(Dinsig, SigningNeedsAKeyAboveThirtyBytes)
{
    // A 240-bit key of n, e and d, made by hand: OpenSSL does not generate keys that small.
    BN_CTX* bnctx = BN_CTX_new();
    BIGNUM *p = BN_new(), *q = BN_new(), *n = BN_new(), *phi = BN_new(), *d = BN_new(), *e = BN_new();
    BIGNUM *p1 = BN_new(), *q1 = BN_new();
    BN_set_word(e, 65537);
    // Draws new primes until the product takes 30 bytes and e has an inverse modulo (p-1)(q-1).
    // Without that inverse there is no private exponent d. The length is tested first, so d is
    // computed just for a modulus that fits.
    do
    {
        ASSERT_EQ(1, BN_generate_prime_ex2(p, 120, 0, nullptr, nullptr, nullptr, bnctx));
        ASSERT_EQ(1, BN_generate_prime_ex2(q, 120, 0, nullptr, nullptr, nullptr, bnctx));
        BN_mul(n, p, q, bnctx);
        BN_sub(p1, p, BN_value_one());
        BN_sub(q1, q, BN_value_one());
        BN_mul(phi, p1, q1, bnctx);
    } while (BN_num_bytes(n) != 30 || !BN_mod_inverse(d, e, phi, bnctx));
    // Most significant byte first and without leading zeros, the form PKCS#11 uses for big
    // integers.
    auto toBytes = [](const BIGNUM* bn)
    {
        Bytes b(BN_num_bytes(bn));
        BN_bn2bin(bn, b.data());
        return b;
    };
    CRSAPrivateKey priv(0);
    Set(priv, CKA_MODULUS, toBytes(n));
    Set(priv, CKA_PUBLIC_EXPONENT, toBytes(e));
    Set(priv, CKA_PRIVATE_EXPONENT, toBytes(d));
    // toBytes has copied the digits into the key's attributes, so the numbers are no longer
    // needed.
    for (BIGNUM* bn : {p, q, n, phi, d, e, p1, q1})
        BN_free(bn);
    BN_CTX_free(bnctx);

    Mechanism clone;
    ASSERT_EQ(CKR_OK, Start(prototype, CKF_SIGN, &priv, nullptr, 0, clone));
    // The buffer is as long as the modulus, so a refusal cannot be put down to a short output
    // buffer.
    Bytes signature(30);
    CK_ULONG length = signature.size();
    EXPECT_EQ(CKR_FUNCTION_FAILED, clone->Sign(message.data(), message.size(), signature.data(), &length));
    // The failure stays inside the library: the thread's OpenSSL error queue is untouched.
    EXPECT_EQ(0u, ERR_peek_error());

    Bytes block(31);
    // Called directly, the padding function does report through the error queue. The queue is
    // cleared afterwards so that the entry is not mistaken for one left by a later call.
    EXPECT_EQ(0, RSA_padding_add_9796dsig(block.data(), 30, Ripemd160(message).data(), 20));
    EXPECT_EQ(ERR_LIB_RSA, ERR_GET_LIB(ERR_peek_last_error()));
    ERR_clear_error();
    EXPECT_EQ(1, RSA_padding_add_9796dsig(block.data(), 31, Ripemd160(message).data(), 20));
    // With 31 bytes there is room, so what is refused here is the hash length: it must be 20.
    EXPECT_EQ(0, RSA_padding_add_9796dsig(block.data(), 31, Ripemd160(message).data(), 19));
}

// ---- the padding check -----------------------------------------------------------

struct CheckCase
{
    const char* name;
    Bytes block;
    int modulusLength; // -1: the block's length
    int toLength;
    // The number of hash bytes found, or -1 for a refused block. It need not be 20: the check
    // takes the length from the separator's position, so a caller has to compare it with the hash
    // length it expects.
    int result;
};

// Takes the block by value, so the original stays as it was and calls can be nested to set several
// bytes. The position must lie inside the block.
Bytes With(Bytes b, size_t at, unsigned char value)
{
    b[at] = value;
    return b;
}

std::vector<CheckCase> CheckCases()
{
    const Bytes hash(20, 0x5A);
    const Bytes good = Block(128, 97, hash);
    // With the separator at index s, a block of k bytes holds k - s - 10 hash bytes. WellFormed
    // has s = 98 and gives 20, OneZeroTooMany has 99 and gives 19, SeparatorTenFromTheEnd has 118
    // and gives 0. OneZeroShort has 97 and gives 21, more than its room of 20, and
    // SeparatorRightBeforeTrailer comes out negative; both are refused. NoZeroAtAll would give 20
    // but lacks the zero that must stand between header and separator.
    return {
        {"WellFormed", good, -1, 20, 20},
        {"ShortestWellFormed", Block(32, 1, hash), -1, 20, 20},
        {"RoomForALongerHash", good, -1, 32, 20},
        {"RandomBytesUnchecked", With(good, 100, 0x00), -1, 20, 20},
        {"HashLongerThanRoom", good, -1, 19, -1},
        {"OneZeroShort", Block(128, 96, Bytes(21, 1)), -1, 20, -1},
        {"OneZeroTooMany", Block(128, 98, Bytes(19, 1)), -1, 20, 19},
        {"NoZeroAtAll", Block(31, 0, hash), -1, 20, -1},
        {"HeaderNot60", With(good, 0, 0x6A), -1, 20, -1},
        {"TrailerNotBC", With(good, 127, 0xCB), -1, 20, -1},
        {"NonZeroBeforeSeparator", With(good, 50, 0x02), -1, 20, -1},
        {"SeparatorMissing", With(good, 98, 0x00), -1, 20, -1},
        {"LengthOtherThanModulus", good, 129, 20, -1},
        {"ZerosUpToTheTrailer", With(With(Bytes(128, 0), 0, 0x60), 127, 0xBC), -1, 20, -1},
        {"SeparatorRightBeforeTrailer", With(With(With(Bytes(128, 0), 0, 0x60), 126, 0x01), 127, 0xBC), -1,
         20, -1},
        {"SeparatorTenFromTheEnd", With(With(With(Bytes(128, 0), 0, 0x60), 118, 0x01), 127, 0xBC), -1, 20, 0},
        {"HeaderOnly", Bytes{0x60}, -1, 20, -1},
        {"HeaderAndTrailer", Bytes{0x60, 0xBC}, -1, 20, -1},
        {"TinyWithSeparator", Bytes{0x60, 0x00, 0x01, 0xBC}, -1, 20, -1},
        {"Empty", Bytes{}, -1, 20, -1},
    };
}

class PaddingCheck : public ::testing::TestWithParam<CheckCase>
{
};

// Each block lives in a buffer of exactly its size, so a read past it is caught
// by the address sanitizer.
TEST_P(PaddingCheck, Result)
{
    const auto& c = GetParam();
    // The empty block still gets one byte, so that the pointer refers to real storage, while the
    // length passed on stays 0.
    auto from = std::make_unique<unsigned char[]>(c.block.size() + (c.block.empty() ? 1 : 0));
    std::copy(c.block.begin(), c.block.end(), from.get());
    // Exactly as large as the room the check is told about, so that writing too much is noticed
    // too.
    auto to = std::make_unique<unsigned char[]>(c.toLength);
    const int length = static_cast<int>(c.block.size());
    const int result = RSA_padding_check_9796dsig(to.get(), c.toLength, from.get(), length,
                                                  c.modulusLength < 0 ? length : c.modulusLength);
    EXPECT_EQ(c.result, result);
    // The rows that expect 20 all carry a hash of 0x5A bytes, so one comparison serves them.
    if (result == 20)
    {
        EXPECT_EQ(Bytes(20, 0x5A), Bytes(to.get(), to.get() + 20));
    }
    if (result < 0)
    {
        EXPECT_EQ(ERR_LIB_RSA, ERR_GET_LIB(ERR_peek_last_error()));
    }
    // Peeking does not remove an entry. A leftover one would show up in other tests of the same
    // thread, such as the one that expects an empty queue after a refused Sign.
    ERR_clear_error();
}

INSTANTIATE_TEST_SUITE_P(Table, PaddingCheck, ::testing::ValuesIn(CheckCases()),
                         [](const auto& info) { return std::string(info.param.name); });
} // namespace

} // namespace ossl_dinsig_test
