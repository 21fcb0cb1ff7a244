// Cipher mechanisms: published DES, RC2 and RC4 answers, the PKCS#11 rules of
// single-part, update and final calls, and the key and parameter checks.
#include "Data.h"
#include "OsslContext.h"
#include "OsslMechs.h"
#include "OsslTestKit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// Own names: this file shares a translation unit with others in unity builds.
namespace ossl_cipher_test
{

using namespace kit;

namespace
{
// The lambda fixes the input and leaves only the output pointer and length open, so Produce can
// supply both and fill out. The mechanism must already be initialised for the same direction as
// the encrypt flag.
CK_RV Run(CMechanism& m, bool encrypt, const Bytes& in, Bytes& out)
{
    return Produce(
        [&](CK_BYTE_PTR p, CK_ULONG_PTR n)
        { return encrypt ? m.Encrypt(in.data(), in.size(), p, n) : m.Decrypt(in.data(), in.size(), p, n); },
        out);
}

// Encrypts or decrypts in one call with a started clone.
CK_RV Once(const CMechanism& prototype, CK_KEY_TYPE keyType, const Bytes& key, const Bytes& param,
           bool encrypt, const Bytes& in, Bytes& out)
{
    // Start gets a raw pointer, so this owning local has to live until Run has returned.
    auto object = SecretKeyObject(keyType, key);
    Mechanism clone;
    // An empty param goes in as a null pointer with length 0, which is how the ECB rows of plain
    // DES say that there is no parameter.
    const CK_RV rv = Start(prototype, encrypt ? CKF_ENCRYPT : CKF_DECRYPT, object.get(),
                           param.empty() ? nullptr : param.data(), param.size(), clone);
    // A failed Start returns its own code and leaves out as it was. The caller sees one code for
    // both steps and cannot tell an Init error from a data error by the call alone.
    return rv == CKR_OK ? Run(*clone, encrypt, in, out) : rv;
}

// CK_RC2_PARAMS is a bare CK_ULONG holding the effective key bits, so the bytes are in the
// machine's own order and width. With 8-byte little-endian longs, Rc2Params(64) is 40 followed by
// seven zero bytes.
Bytes Rc2Params(CK_ULONG bits)
{
    Bytes p(sizeof(CK_RC2_PARAMS));
    std::memcpy(p.data(), &bits, sizeof bits);
    return p;
}

// The iv must hold at least 8 bytes, as exactly 8 are copied without a length check. The result is
// the raw image of the structure, effective bits first and IV after them, just as a PKCS#11 caller
// would pass it.
Bytes Rc2CbcParams(CK_ULONG bits, const Bytes& iv)
{
    CK_RC2_CBC_PARAMS params{bits, {}};
    std::memcpy(params.iv, iv.data(), 8);
    const auto* b = reinterpret_cast<const unsigned char*>(&params);
    return Bytes(b, b + sizeof params);
}

// ---- published answers -------------------------------------------------------

struct BlockVector
{
    const char* name;
    const char* cipher; // as OpenSSL names it
    CK_KEY_TYPE keyType;
    const char* key;
    // Empty for DES-ECB, the 8-byte IV for DES-CBC, and the effective key bits for RC2. Those bits
    // are independent of the key's length: Rc2OneByteKey has an 8-bit key but asks for 64
    // effective bits.
    Bytes param;
    const char* plain;
    const char* encrypted;
};

// The table below stores c_str() of this string, so it must be a named object that outlives the
// table and is defined before it in this file. A temporary would leave dangling pointers. The text
// is 24 bytes, three whole DES blocks, so it needs no padding.
const std::string kNowIsTheTime = ToHex(Text("Now is the time for all "));

// FIPS 81 appendix B (ECB and CBC), RFC 2268 section 5.
const BlockVector kBlockVectors[] = {
    {"DesEcbFips81",
     "DES-ECB",
     CKK_DES,
     "0123456789abcdef",
     {},
     kNowIsTheTime.c_str(),
     "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"},
    {"DesCbcFips81", "DES-CBC", CKK_DES, "0123456789abcdef", FromHex("1234567890abcdef"),
     kNowIsTheTime.c_str(), "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
    {"Rc2Bits63", "RC2-ECB", CKK_RC2, "0000000000000000", Rc2Params(63), "0000000000000000",
     "ebb773f993278eff"},
    {"Rc2Bits64", "RC2-ECB", CKK_RC2, "ffffffffffffffff", Rc2Params(64), "ffffffffffffffff",
     "278b27e42e2f0d49"},
    {"Rc2Bits64Pattern", "RC2-ECB", CKK_RC2, "3000000000000000", Rc2Params(64), "1000000000000001",
     "30649edf9be7d2c2"},
    {"Rc2OneByteKey", "RC2-ECB", CKK_RC2, "88", Rc2Params(64), "0000000000000000", "61a8a244adacccf0"},
    {"Rc2SevenByteKey", "RC2-ECB", CKK_RC2, "88bca90e90875a", Rc2Params(64), "0000000000000000",
     "6ccf4308974c267f"},
    {"Rc2SixteenByteKey", "RC2-ECB", CKK_RC2, "88bca90e90875a7f0f79c384627bafb2", Rc2Params(64),
     "0000000000000000", "1a807d272bbe5db1"},
    {"Rc2Bits128", "RC2-ECB", CKK_RC2, "88bca90e90875a7f0f79c384627bafb2", Rc2Params(128), "0000000000000000",
     "2269552ab0f85ca6"},
    {"Rc2Bits129", "RC2-ECB", CKK_RC2, "88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e",
     Rc2Params(129), "0000000000000000", "5b78d3a43dfff1f1"},
};

class BlockCipherVectors : public ::testing::TestWithParam<BlockVector>
{
};

// Decryption starts from the published ciphertext and not from the output of the first step, so
// two errors that cancel out in a round trip still show.
TEST_P(BlockCipherVectors, EncryptAndDecrypt)
{
    const auto& v = GetParam();
    const Bytes key = FromHex(v.key);
    // Built directly instead of through CreateOsslMechanism, so that each row can name its own
    // cipher. The published outputs are exactly as long as their inputs, so this prototype must
    // not add a padding block.
    COsslCipher prototype(0, v.keyType, 0, 0, 1, 128, OsslFetchCipher(v.cipher), false);
    Bytes out;
    ASSERT_EQ(CKR_OK, Once(prototype, v.keyType, key, v.param, true, FromHex(v.plain), out));
    // ToHex gives a std::string, so this compares text and not pointers. The table's hex has to be
    // in the same letter case as ToHex writes.
    EXPECT_EQ(v.encrypted, ToHex(out));
    ASSERT_EQ(CKR_OK, Once(prototype, v.keyType, key, v.param, false, FromHex(v.encrypted), out));
    EXPECT_EQ(v.plain, ToHex(out));
}

// The row's name becomes part of the test name, so GoogleTest requires it to be unique in the
// table and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Published, BlockCipherVectors, ::testing::ValuesIn(kBlockVectors),
                         [](const auto& info) { return std::string(info.param.name); });

struct StreamVector
{
    const char* name;
    const char* key;
    // RFC 6229: key stream bytes at these offsets.
    std::vector<std::pair<size_t, const char*>> stream;
};

// Each offset plus 16 must stay within the 600 bytes that the test produces, because the
// comparison slices the stream without a range check. The furthest entry ends at 512 + 16 = 528.
const StreamVector kRc4[] = {
    {"Key40Bits",
     "0102030405",
     {{0, "b2396305f03dc027ccc3524a0a1118a8"},
      {16, "6982944f18fc82d589c403a47a0d0919"},
      {240, "28cb1132c96ce286421dcaadb8b69eae"},
      {256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
      {496, "42b7d0cdd918a8a33dd51781c81f4041"},
      {512, "6459844432a7da923cfb3eb4980661f6"}}},
    {"Key128Bits",
     "0102030405060708090a0b0c0d0e0f10",
     {{0, "9ac7cc9a609d1ef7b2932899cde41b97"},
      {16, "5248c4959014126a6e8a84f11d1a9e1c"},
      {240, "065902e4b620f6cc36c8589f66432f2b"},
      {256, "d39d566bc6bce3010768151549f3873f"}}},
};

class Rc4Vectors : public ::testing::TestWithParam<StreamVector>
{
};

// The key stream comes out of zero bytes; parts of many sizes use the update path.
TEST_P(Rc4Vectors, KeyStreamThroughUpdates)
{
    const auto& v = GetParam();
    Mechanism prototype(CreateOsslMechanism(CKM_RC4));
    auto key = SecretKeyObject(CKK_RC4, FromHex(v.key));
    Mechanism clone;
    ASSERT_EQ(CKR_OK, Start(*prototype, CKF_ENCRYPT, key.get(), nullptr, 0, clone));
    Bytes stream;
    const Bytes zeros(600, 0);
    // The part sizes run 1, 8, 15, 22 and so on, so the calls start at 0, 1, 9, 24 and 46, mostly
    // off any 16-byte boundary. Thirteen parts make 559 bytes; the fourteenth would be 92.
    for (size_t part = 1, at = 0; at < zeros.size(); part += 7)
    {
        // Cuts the last part to what is left, 600 - 559 = 41 bytes, so that the update does not
        // read past the zeros.
        const size_t n = std::min(part, zeros.size() - at);
        Bytes out;
        ASSERT_EQ(CKR_OK, Produce([&](CK_BYTE_PTR p, CK_ULONG_PTR len)
                                  { return clone->EncryptUpdate(zeros.data() + at, n, p, len); },
                                  out));
        // A stream cipher has no block to complete, so each update must return as many bytes as it
        // was given. The offsets checked below rely on that.
        ASSERT_EQ(n, out.size());
        stream.insert(stream.end(), out.begin(), out.end());
        at += n;
    }
    // Starts at a nonzero value so that the check below proves the final call wrote the 0 itself.
    // With nothing held back, a null output pointer is enough to end the operation.
    CK_ULONG last = 5;
    EXPECT_EQ(CKR_OK, clone->EncryptFinal(nullptr, &last));
    EXPECT_EQ(0u, last);
    for (const auto& [offset, hex] : v.stream)
        EXPECT_EQ(hex, ToHex(Bytes(stream.begin() + offset, stream.begin() + offset + 16))) << offset;
}

INSTANTIATE_TEST_SUITE_P(Rfc6229, Rc4Vectors, ::testing::ValuesIn(kRc4),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- padding, sizes and the context's held-back bytes ---------------------------

TEST(DesCbcPad, EightBytesBecomeSixteenAndBack)
{
    Mechanism prototype(CreateOsslMechanism(CKM_DES_CBC_PAD));
    const Bytes key = FromHex("0123456789abcdef");
    const Bytes iv = FromHex("1234567890abcdef");
    Bytes encrypted;
    ASSERT_EQ(CKR_OK, Once(*prototype, CKK_DES, key, iv, true, Text("Now is t"), encrypted));
    // Eight bytes already fill a block, yet padding is still added as a whole block of its own.
    // Without it, decryption could not tell padding from data.
    ASSERT_EQ(16u, encrypted.size());
    // The first block is the FIPS 81 CBC block; the second the padding.
    EXPECT_EQ("e5c7cdde872bf27c", ToHex(encrypted).substr(0, 16));
    Bytes plain;
    ASSERT_EQ(CKR_OK, Once(*prototype, CKK_DES, key, iv, false, encrypted, plain));
    EXPECT_EQ(Text("Now is t"), plain);
    // Fifteen bytes are not a whole number of blocks. That must be reported as a length error,
    // distinct from the CKR_ENCRYPTED_DATA_INVALID that a whole block with wrong padding gives.
    encrypted.pop_back();
    EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE, Once(*prototype, CKK_DES, key, iv, false, encrypted, plain));
}

TEST(DesCbcPad, BadPaddingIsEncryptedDataInvalid)
{
    Mechanism prototype(CreateOsslMechanism(CKM_DES_CBC_PAD));
    const Bytes key = FromHex("0123456789abcdef");
    const Bytes iv = FromHex("1234567890abcdef");
    // A block whose padding byte decrypts to something above 8.
    COsslCipher raw(0, CKK_DES, 0, 0, 8, 8, OsslFetchCipher("DES-CBC"), false);
    Bytes encrypted;
    // Encrypting without padding, under the same key and IV, lets the test choose what the padded
    // decryption will find at the end: 09, where 8-byte blocks allow padding lengths from 1 to 8.
    ASSERT_EQ(CKR_OK, Once(raw, CKK_DES, key, iv, true, FromHex("0001020304050609"), encrypted));
    Bytes plain;
    EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID, Once(*prototype, CKK_DES, key, iv, false, encrypted, plain));
}

// The multi-part calls: update sizes as whole blocks of what is held, the
// held-back last block of a padded decryption, and the final block.
TEST(DesCbcPad, UpdatesAndFinals)
{
    Mechanism prototype(CreateOsslMechanism(CKM_DES3_CBC_PAD));
    auto key = SecretKeyObject(CKK_DES3, FromHex("0123456789abcdef23456789abcdef01456789abcdef0123"));
    const Bytes iv(8, 0x5A);
    // 23 bytes leave room for one padding byte, so the ciphertext is 24 bytes. The single-part
    // result serves as the reference for the multi-part calls and then as the input of the
    // decryption.
    const Bytes message = Text("twenty-three bytes long");
    Bytes single;
    ASSERT_EQ(CKR_OK, Once(*prototype, CKK_DES3, FromHex("0123456789abcdef23456789abcdef01456789abcdef0123"),
                           iv, true, message, single));
    ASSERT_EQ(24u, single.size());

    Mechanism enc;
    ASSERT_EQ(CKR_OK, Start(*prototype, CKF_ENCRYPT, key.get(), iv.data(), iv.size(), enc));
    Bytes joined;
    CK_ULONG length = 0;
    // A null output pointer asks only for the size. It must not take in the 5 bytes, since the
    // next call passes the same ones again and a double intake would spoil the comparison with the
    // single-part result.
    ASSERT_EQ(CKR_OK, enc->EncryptUpdate(message.data(), 5, nullptr, &length));
    EXPECT_EQ(0u, length);
    Bytes out(16);
    length = out.size();
    ASSERT_EQ(CKR_OK, enc->EncryptUpdate(message.data(), 5, out.data(), &length));
    EXPECT_EQ(0u, length);
    // 5 held + 18 new = 23: two blocks; a 15-byte buffer is short.
    length = 15;
    // The refused call must leave the 5 held bytes and the CBC chain unchanged, because the same
    // 18 bytes are sent again right after it. It reports the needed size, 16, in length.
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, enc->EncryptUpdate(message.data() + 5, 18, out.data(), &length));
    EXPECT_EQ(16u, length);
    ASSERT_EQ(CKR_OK, enc->EncryptUpdate(message.data() + 5, 18, out.data(), &length));
    joined.insert(joined.end(), out.begin(), out.begin() + length);
    // Of the 23 bytes, 16 have gone out and 7 are held; one padding byte completes the block. A
    // 7-byte buffer is therefore one short, and the refusal must keep the context for the retry.
    length = 7;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, enc->EncryptFinal(out.data(), &length));
    EXPECT_EQ(8u, length);
    ASSERT_EQ(CKR_OK, enc->EncryptFinal(out.data(), &length));
    joined.insert(joined.end(), out.begin(), out.begin() + length);
    EXPECT_EQ(single, joined);

    Mechanism dec;
    ASSERT_EQ(CKR_OK, Start(*prototype, CKF_DECRYPT, key.get(), iv.data(), iv.size(), dec));
    Bytes plain;
    length = out.size();
    // Two whole blocks: the second is held back in case it is the last.
    ASSERT_EQ(CKR_OK, dec->DecryptUpdate(single.data(), 16, out.data(), &length));
    EXPECT_EQ(8u, length);
    plain.insert(plain.end(), out.begin(), out.begin() + length);
    length = out.size();
    // The third block arrives, so the second is known not to be the last and can be released,
    // while the third is held in its turn. The buffer's full size is set again first because
    // length carries the result of the call before.
    ASSERT_EQ(CKR_OK, dec->DecryptUpdate(single.data() + 16, 8, out.data(), &length));
    plain.insert(plain.end(), out.begin(), out.begin() + length);
    // The size query answers with a whole block, 8, although only 7 bytes of text remain. The
    // padding is not taken off until the real call, so callers must use the length that call
    // returns.
    ASSERT_EQ(CKR_OK, dec->DecryptFinal(nullptr, &length));
    EXPECT_EQ(8u, length);
    length = out.size();
    ASSERT_EQ(CKR_OK, dec->DecryptFinal(out.data(), &length));
    plain.insert(plain.end(), out.begin(), out.begin() + length);
    EXPECT_EQ(message, plain);
    // The context is gone after the final call.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, dec->DecryptFinal(out.data(), &length));
}

TEST(DesCbcPad, DecryptFinalWithPartialBlock)
{
    Mechanism prototype(CreateOsslMechanism(CKM_DES_CBC_PAD));
    auto key = SecretKeyObject(CKK_DES, FromHex("0123456789abcdef"));
    const Bytes iv(8, 1);
    Mechanism dec;
    ASSERT_EQ(CKR_OK, Start(*prototype, CKF_DECRYPT, key.get(), iv.data(), iv.size(), dec));
    Bytes out(16);
    CK_ULONG length = out.size();
    // The IV's bytes merely serve as arbitrary ciphertext here. Five bytes do not make a block, so
    // the update accepts them and the error comes from the final call.
    ASSERT_EQ(CKR_OK, dec->DecryptUpdate(iv.data(), 5, out.data(), &length));
    length = out.size();
    EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE, dec->DecryptFinal(out.data(), &length));
}

// In-place encryption with bytes held back: the output runs ahead of the input.
TEST(DesCbc, InPlaceUpdateWithHeldBytes)
{
    COsslCipher prototype(0, CKK_DES, 0, 0, 8, 8, OsslFetchCipher("DES-CBC"), false);
    auto key = SecretKeyObject(CKK_DES, FromHex("0123456789abcdef"));
    const Bytes iv = FromHex("1234567890abcdef");
    Mechanism enc;
    ASSERT_EQ(CKR_OK, Start(prototype, CKF_ENCRYPT, key.get(), iv.data(), iv.size(), enc));
    Bytes buffer = Text("Now is the time for all ");
    CK_ULONG length = buffer.size();
    // These 3 bytes are held and nothing is written, so the buffer's text is still intact for the
    // next call.
    ASSERT_EQ(CKR_OK, enc->EncryptUpdate(buffer.data(), 3, buffer.data(), &length));
    EXPECT_EQ(0u, length);
    length = buffer.size();
    // 3 held and 21 new bytes make three whole blocks. The input starts at offset 3 but the output
    // at offset 0, so the 24 bytes written cover all the input; no input byte may be overwritten
    // before it has been used. The result must match the DesCbcFips81 row.
    ASSERT_EQ(CKR_OK, enc->EncryptUpdate(buffer.data() + 3, 21, buffer.data(), &length));
    ASSERT_EQ(24u, length);
    EXPECT_EQ("e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6", ToHex(buffer));
}

TEST(TripleDes, TwoKeyRunsAsK1K2K1)
{
    Mechanism prototype(CreateOsslMechanism(CKM_DES3_CBC_PAD));
    const Bytes k1k2 = FromHex("0123456789abcdeffedcba9876543210");
    Bytes k1k2k1 = k1k2;
    k1k2k1.insert(k1k2k1.end(), k1k2.begin(), k1k2.begin() + 8);
    const Bytes iv(8, 0);
    const Bytes message = Text("triple DES with two keys");
    Bytes a, b, c;
    ASSERT_EQ(CKR_OK, Once(*prototype, CKK_DES2, k1k2, iv, true, message, a));
    ASSERT_EQ(CKR_OK, Once(*prototype, CKK_DES3, k1k2k1, iv, true, message, b));
    // A CKK_DES3 object may carry just 16 bytes and is then treated as a two-key key. Compare the
    // 20-byte key in the table below, which is refused.
    ASSERT_EQ(CKR_OK, Once(*prototype, CKK_DES3, k1k2, iv, true, message, c));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    // An outside reference: OpenSSL's two-key triple DES in the test's own context.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // EVP pads by default, and the 24-byte message fills its blocks, so the output grows by a full
    // block to 32 bytes.
    Bytes reference(message.size() + 8);
    int n1 = 0, n2 = 0;
    ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_des_ede_cbc(), nullptr, k1k2.data(), iv.data()));
    ASSERT_EQ(1, EVP_EncryptUpdate(ctx, reference.data(), &n1, message.data(), message.size()));
    ASSERT_EQ(1, EVP_EncryptFinal_ex(ctx, reference.data() + n1, &n2));
    EVP_CIPHER_CTX_free(ctx);
    // Cuts the buffer to the bytes the two calls really wrote, since the vector comparison also
    // compares sizes.
    reference.resize(n1 + n2);
    EXPECT_EQ(reference, a);
}

// ---- checks at Init and in the single-part calls ----------------------------------

struct InitCase
{
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    Bytes key;
    Bytes param;
    // False passes a null pointer to SetParam, which an empty param alone would not guarantee, as
    // data() of an empty vector need not be null.
    bool paramGiven;
    // Kept apart from init because the two can differ: RC4 refuses a parameter in SetParam, yet
    // EncryptInit then succeeds, since RC4 needs none.
    CK_RV setParam;
    CK_RV init;
};

// Must stay above the table, which copies it while the file's globals are being initialised in
// order of definition.
const Bytes kIv(8, 0);

// Parameter errors show in SetParam and, where the cipher needs the parameter, again in
// EncryptInit. Key errors show only in EncryptInit, because SetParam runs before any key is set.
// Several rows sit just past a limit: a 7-byte IV, 1025 effective bits, a 9-byte DES key, and a
// 257-byte RC4 key where 256 bytes are the 2048 bits of the mechanism's range.
const InitCase kInitCases[] = {
    {"DesCbcPadWithoutIv",
     CKM_DES_CBC_PAD,
     CKK_DES,
     Bytes(8, 1),
     {},
     false,
     CKR_MECHANISM_PARAM_INVALID,
     CKR_MECHANISM_PARAM_INVALID},
    {"DesCbcPadShortIv", CKM_DES_CBC_PAD, CKK_DES, Bytes(8, 1), Bytes(7, 0), true,
     CKR_MECHANISM_PARAM_INVALID, CKR_MECHANISM_PARAM_INVALID},
    {"DesCbcPadLongIvTakesItsStart", CKM_DES_CBC_PAD, CKK_DES, Bytes(8, 1), Bytes(12, 0), true, CKR_OK,
     CKR_OK},
    {"Rc4WithParameter", CKM_RC4, CKK_RC4, Bytes(16, 1), Bytes(8, 0), true, CKR_MECHANISM_PARAM_INVALID,
     CKR_OK},
    {"Rc2EcbShortParameter", CKM_RC2_ECB, CKK_RC2, Bytes(16, 1), Bytes(4, 0), true,
     CKR_MECHANISM_PARAM_INVALID, CKR_MECHANISM_PARAM_INVALID},
    {"Rc2CbcNeedsTheIvToo", CKM_RC2_CBC, CKK_RC2, Bytes(16, 1), Rc2Params(64), true,
     CKR_MECHANISM_PARAM_INVALID, CKR_MECHANISM_PARAM_INVALID},
    {"Rc2CbcParams", CKM_RC2_CBC_PAD, CKK_RC2, Bytes(16, 1), Rc2CbcParams(128, kIv), true, CKR_OK, CKR_OK},
    // Effective key bits outside 1..1024 are not RC2's.
    {"Rc2EcbZeroBits", CKM_RC2_ECB, CKK_RC2, Bytes(16, 1), Rc2Params(0), true, CKR_MECHANISM_PARAM_INVALID,
     CKR_MECHANISM_PARAM_INVALID},
    {"Rc2EcbOneBit", CKM_RC2_ECB, CKK_RC2, Bytes(16, 1), Rc2Params(1), true, CKR_OK, CKR_OK},
    {"Rc2Ecb1024Bits", CKM_RC2_ECB, CKK_RC2, Bytes(16, 1), Rc2Params(1024), true, CKR_OK, CKR_OK},
    {"Rc2Ecb1025Bits", CKM_RC2_ECB, CKK_RC2, Bytes(16, 1), Rc2Params(1025), true, CKR_MECHANISM_PARAM_INVALID,
     CKR_MECHANISM_PARAM_INVALID},
    {"Rc2CbcHugeBits", CKM_RC2_CBC, CKK_RC2, Bytes(16, 1), Rc2CbcParams(~0UL, kIv), true,
     CKR_MECHANISM_PARAM_INVALID, CKR_MECHANISM_PARAM_INVALID},
    {"KeyOfAnotherType", CKM_DES_CBC_PAD, CKK_DES3, Bytes(24, 1), kIv, true, CKR_OK,
     CKR_KEY_TYPE_INCONSISTENT},
    {"DesKeyTooLong", CKM_DES_CBC_PAD, CKK_DES, Bytes(9, 1), kIv, true, CKR_OK, CKR_KEY_SIZE_RANGE},
    {"TwoKeyTripleDesNotSixteen", CKM_DES3_CBC_PAD, CKK_DES2, Bytes(24, 1), kIv, true, CKR_OK,
     CKR_KEY_SIZE_RANGE},
    // 20 bytes pass the 16..24 range but cannot feed the cipher.
    {"TripleDesTwentyBytes", CKM_DES3_CBC_PAD, CKK_DES3, Bytes(20, 1), kIv, true, CKR_OK, CKR_KEY_SIZE_RANGE},
    {"Rc4KeyTooLong", CKM_RC4, CKK_RC4, Bytes(257, 1), {}, false, CKR_OK, CKR_KEY_SIZE_RANGE},
    {"Rc2EmptyKey", CKM_RC2_ECB, CKK_RC2, {}, Rc2Params(64), true, CKR_OK, CKR_KEY_SIZE_RANGE},
};

class CipherInit : public ::testing::TestWithParam<InitCase>
{
};

TEST_P(CipherInit, Result)
{
    const auto& c = GetParam();
    Mechanism prototype(CreateOsslMechanism(c.mechanism));
    Mechanism clone(prototype->Clone());
    // EXPECT and not ASSERT, since the rows with a refused parameter must still go on to
    // EncryptInit and check its answer too.
    EXPECT_EQ(c.setParam, clone->SetParam(c.paramGiven ? c.param.data() : nullptr, c.param.size()));
    auto key = SecretKeyObject(c.keyType, c.key);
    // The setter's outcome is not looked at here; a key of the wrong type or size is reported by
    // EncryptInit.
    clone->SetEncryptionKey(key.get());
    EXPECT_EQ(c.init, clone->EncryptInit());
}

INSTANTIATE_TEST_SUITE_P(Table, CipherInit, ::testing::ValuesIn(kInitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CipherInit, KeyMustBeASecretKeyWithAValue)
{
    Mechanism prototype(CreateOsslMechanism(CKM_RC4));
    auto secret = SecretKeyObject(CKK_RC4, Bytes(16, 1));
    CData data(0);
    CRSAPublicKey publicKey(0);
    // One object is no key at all and the other is a key but not a secret one. The casts give both
    // the same pointer type, which the braced list needs.
    for (CPkcs11Object* key : {static_cast<CPkcs11Object*>(&data), static_cast<CPkcs11Object*>(&publicKey)})
    {
        Mechanism clone(prototype->Clone());
        clone->SetEncryptionKey(key);
        EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, clone->EncryptInit());
    }
    // The same prototype accepts a proper secret key, so the refusals above come from the objects
    // and not from the mechanism.
    Mechanism clone(prototype->Clone());
    clone->SetEncryptionKey(secret.get());
    EXPECT_EQ(CKR_OK, clone->EncryptInit());
}

TEST(CipherSinglePart, Rc2EcbWholeBlocksOnly)
{
    Mechanism prototype(CreateOsslMechanism(CKM_RC2_ECB));
    Bytes out;
    // Without padding, 10 bytes cannot fill 8-byte blocks and are refused, while 16 bytes come out
    // as 16 with no block added.
    EXPECT_EQ(CKR_DATA_LEN_RANGE,
              Once(*prototype, CKK_RC2, Bytes(16, 7), Rc2Params(128), true, Bytes(10, 0), out));
    ASSERT_EQ(CKR_OK, Once(*prototype, CKK_RC2, Bytes(16, 7), Rc2Params(128), true, Bytes(16, 0), out));
    EXPECT_EQ(16u, out.size());
}

TEST(CipherSinglePart, LengthQueryKeepsTheContext)
{
    Mechanism prototype(CreateOsslMechanism(CKM_DES_CBC_PAD));
    auto key = SecretKeyObject(CKK_DES, FromHex("0123456789abcdef"));
    Mechanism enc;
    ASSERT_EQ(CKR_OK, Start(*prototype, CKF_ENCRYPT, key.get(), kIv.data(), kIv.size(), enc));
    const Bytes data(13, 3);
    CK_ULONG length = 0;
    // 13 bytes take 3 bytes of padding, so both the query and the refused 15-byte buffer report
    // 16. Neither ends the operation; the first successful call does, and the one after it finds
    // no context.
    ASSERT_EQ(CKR_OK, enc->Encrypt(data.data(), data.size(), nullptr, &length));
    EXPECT_EQ(16u, length);
    Bytes out(15);
    length = out.size();
    ASSERT_EQ(CKR_BUFFER_TOO_SMALL, enc->Encrypt(data.data(), data.size(), out.data(), &length));
    EXPECT_EQ(16u, length);
    out.resize(16);
    ASSERT_EQ(CKR_OK, enc->Encrypt(data.data(), data.size(), out.data(), &length));
    EXPECT_EQ(16u, length);
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, enc->Encrypt(data.data(), data.size(), out.data(), &length));
}

TEST(CipherSinglePart, EmptyBlockCipherDecryptionFails)
{
    Mechanism prototype(CreateOsslMechanism(CKM_DES_CBC_PAD));
    auto key = SecretKeyObject(CKK_DES, FromHex("0123456789abcdef"));
    Mechanism dec;
    ASSERT_EQ(CKR_OK, Start(*prototype, CKF_DECRYPT, key.get(), kIv.data(), kIv.size(), dec));
    Bytes out(8);
    CK_ULONG length = out.size();
    // The pointer is valid and only the length is 0. Padded ciphertext has at least one block, so
    // empty input is an error, and its code is not the CKR_ENCRYPTED_DATA_LEN_RANGE that a partial
    // block gives.
    EXPECT_EQ(CKR_FUNCTION_FAILED, dec->Decrypt(out.data(), 0, out.data(), &length));
}

TEST(CipherFinal, WithoutPaddingLeftoverIsDataLenRange)
{
    COsslCipher prototype(0, CKK_DES, 0, 0, 8, 8, OsslFetchCipher("DES-ECB"), false);
    auto key = SecretKeyObject(CKK_DES, FromHex("0123456789abcdef"));
    Mechanism enc;
    ASSERT_EQ(CKR_OK, Start(prototype, CKF_ENCRYPT, key.get(), nullptr, 0, enc));
    Bytes out(16);
    CK_ULONG length = out.size();
    ASSERT_EQ(CKR_OK, enc->EncryptUpdate(out.data(), 3, out.data() + 8, &length));
    length = out.size();
    // The 3 held bytes can never become a block without padding. The final call must fail and also
    // set length to 0, so that a caller does not take the buffer's old size for output.
    EXPECT_EQ(CKR_DATA_LEN_RANGE, enc->EncryptFinal(out.data(), &length));
    EXPECT_EQ(0u, length);
}

TEST(CipherMechanisms, TableInformation)
{
    struct Row
    {
        CK_MECHANISM_TYPE type;
        CK_KEY_TYPE keyType;
        CK_ULONG min, max, block;
    };
    // The RC2 limits are effective key bits, matching the 1 to 1024 accepted by the Init cases.
    // RC4's 8 to 2048 are the bits of a 1 to 256 byte key, and its block size of 1 fits updates
    // that hold nothing back. The DES mechanisms report 0 for both limits.
    const Row rows[] = {{CKM_RC2_ECB, CKK_RC2, 1, 1024, 8},     {CKM_RC2_CBC, CKK_RC2, 1, 1024, 8},
                        {CKM_RC2_CBC_PAD, CKK_RC2, 1, 1024, 8}, {CKM_RC4, CKK_RC4, 8, 2048, 1},
                        {CKM_DES_CBC_PAD, CKK_DES, 0, 0, 8},    {CKM_DES3_CBC_PAD, CKK_DES3, 0, 0, 8}};
    for (const auto& r : rows)
    {
        Mechanism m(CreateOsslMechanism(r.type));
        // Stops the test here if the factory has no such mechanism, before the pointer is used
        // below.
        ASSERT_TRUE(m);
        const CK_MECHANISM_INFO info = m->GetMechanismInfo();
        EXPECT_EQ(r.min, info.ulMinKeySize) << r.type;
        EXPECT_EQ(r.max, info.ulMaxKeySize) << r.type;
        EXPECT_EQ(0x60300u, info.flags) << r.type;
        EXPECT_EQ(r.keyType, m->GetKeyType()) << r.type;
        EXPECT_EQ(r.block, m->GetBlockSize()) << r.type;
        EXPECT_EQ(32u, m->GetOperationStateLen()) << r.type;
    }
}
} // namespace

} // namespace ossl_cipher_test
