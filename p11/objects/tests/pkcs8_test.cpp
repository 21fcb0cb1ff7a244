// RSA private keys wrapped as PKCS #8 by the library, checked with OpenSSL both
// ways, and the refusal of anything that is not such a key.
#include "TestTemplates.h"
#include "Key.h"
#include "Pkcs8.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<CK_BYTE>;

// Indexed in step with kTypes, so position i means the same component on the OpenSSL side and on
// the PKCS #11 side. A change of order in one needs the same change in the other, or the
// comparisons mix up components.
const char* const kParams[kRsaComponentCount] = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,           OSSL_PKEY_PARAM_RSA_D,
    OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,     OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
const CK_ATTRIBUTE_TYPE kTypes[kRsaComponentCount] = {
    CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
    CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};

// Lets unique_ptr release the key, also when a failed ASSERT leaves a test early.
struct PkeyFree
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey GenerateRsa(unsigned bits)
{
    return Pkey(EVP_RSA_gen(bits));
}

// The eight components of an OpenSSL key, big-endian without leading zeros.
std::vector<Bytes> Components(EVP_PKEY* pkey)
{
    std::vector<Bytes> out;
    for (const char* name : kParams)
    {
        BIGNUM* bn = nullptr;
        EXPECT_EQ(1, EVP_PKEY_get_bn_param(pkey, name, &bn)) << name;
        // BN_num_bytes gives the shortest length, so the value 65537 becomes the three bytes 01 00
        // 01.
        Bytes b(BN_num_bytes(bn));
        BN_bn2bin(bn, b.data());
        BN_free(bn);
        out.push_back(b);
    }
    return out;
}

// The same list read from a library object, in the same order, so the two overloads' results can
// be compared directly.
std::vector<Bytes> Components(CPkcs11Object& key)
{
    std::vector<Bytes> out;
    for (CK_ATTRIBUTE_TYPE type : kTypes)
    {
        // Starts with no buffer: the call is expected to fill in pointer and length, and the bytes
        // are copied out right after it.
        CK_ATTRIBUTE a = TemplateEntry(type, nullptr, 0);
        EXPECT_EQ(CKR_OK, key.GetAttributeValueRef(&a, 1));
        const CK_BYTE* p = static_cast<const CK_BYTE*>(a.pValue);
        out.emplace_back(p, p + a.ulValueLen);
    }
    return out;
}

// The template entries point into components, which must therefore stay alive until
// SetAttributeValue returns. A failed ASSERT here ends this helper but not the calling test.
void Load(CRSAPrivateKey& key, const std::vector<Bytes>& components)
{
    std::vector<CK_ATTRIBUTE> t;
    for (size_t i = 0; i < kRsaComponentCount; ++i)
        t.push_back(TemplateEntry(kTypes[i], components[i].data(), components[i].size()));
    ASSERT_EQ(CKR_OK, key.SetAttributeValue(t.data(), t.size(), false, false));
}

// Wraps in three calls that also check the length protocol: a null buffer asks for the length, a
// buffer stated one byte short is refused, and the exact length succeeds.
Bytes Wrap(CPkcs11Object& key)
{
    CK_ULONG length = 0;
    EXPECT_EQ(CKR_OK, key.WrapKey(nullptr, &length));
    Bytes out(length);
    CK_ULONG shorter = length - 1;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, key.WrapKey(out.data(), &shorter));
    // The refused call must have written the needed length back over the short one.
    EXPECT_EQ(length, shorter);
    EXPECT_EQ(CKR_OK, key.WrapKey(out.data(), &length));
    EXPECT_EQ(out.size(), length);
    return out;
}

// What OpenSSL makes of a PKCS #8 PrivateKeyInfo.
Pkey ReadWithOpenSsl(const Bytes& der)
{
    // d2i moves the pointer it is given past the bytes it read, so it gets a copy and not the
    // vector's own pointer.
    const unsigned char* p = der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, der.size());
    if (!info)
        return nullptr;
    // The conversion does not take over info, which is why it is freed separately once the key
    // exists.
    Pkey pkey(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    return pkey;
}

// With der null on entry, i2d allocates the buffer itself and returns its length; the bytes are
// copied before OPENSSL_free gives it back.
Bytes WriteWithOpenSsl(EVP_PKEY* pkey)
{
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pkey);
    unsigned char* der = nullptr;
    const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(info);
    return out;
}

// The outward direction: OpenSSL generates, the library wraps, OpenSSL reads.
TEST(Pkcs8, WrappedKeyIsTheSameKeyForOpenSsl)
{
    Pkey original = GenerateRsa(2048);
    ASSERT_TRUE(original);
    CRSAPrivateKey key(0);
    Load(key, Components(original.get()));

    Pkey read = ReadWithOpenSsl(Wrap(key));
    ASSERT_TRUE(read);
    EXPECT_EQ(1, EVP_PKEY_eq(original.get(), read.get()));
    // EVP_PKEY_eq looks at the public part, so the private exponent, the primes and the CRT values
    // need this comparison of their own.
    EXPECT_EQ(Components(original.get()), Components(read.get()));
    // The key is consistent as a whole, not just parsed.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(read.get(), nullptr);
    EXPECT_EQ(1, EVP_PKEY_private_check(check));
    EVP_PKEY_CTX_free(check);
}

// The opposite direction: OpenSSL encodes and the library unwraps, so an error that the library's
// writer and reader share would not cancel out.
TEST(Pkcs8, KeyWrappedByOpenSslUnwrapsToItsComponents)
{
    Pkey original = GenerateRsa(1024);
    ASSERT_TRUE(original);
    const Bytes der = WriteWithOpenSsl(original.get());
    CRSAPrivateKey key(0);
    ASSERT_EQ(CKR_OK, key.UnwrapKey(der.data(), der.size()));
    EXPECT_EQ(Components(original.get()), Components(key));
}

// A DER INTEGER is signed, so a magnitude whose first byte is 80 or more needs a 00 in front. The
// modulus 80 01 is the case at that limit.
TEST(Pkcs8, TopBitModulusGetsALeadingZeroAndLosesItAgain)
{
    // Small numbers are enough for the encoding; only the structure matters here.
    std::vector<Bytes> components = {{0x80, 0x01}, {0x01, 0x00, 0x01}, {0x11}, {0x13}, {0x17}, {0x05}, {0x07},
                                     {0x03}};
    CRSAPrivateKey key(0);
    Load(key, components);
    const Bytes wrapped = Wrap(key);
    // Tag 02, length 03, then 00 80 01: the two modulus bytes with the sign byte counted in the
    // length.
    const Bytes modulusInteger = {0x02, 0x03, 0x00, 0x80, 0x01};
    EXPECT_NE(std::search(wrapped.begin(), wrapped.end(), modulusInteger.begin(), modulusInteger.end()),
              wrapped.end());

    CRSAPrivateKey back(0);
    ASSERT_EQ(CKR_OK, back.UnwrapKey(wrapped.data(), wrapped.size()));
    // Equality holds only if the added 00 was removed, since the input modulus has two bytes and
    // not three.
    EXPECT_EQ(components, Components(back));
}

// Decrypted data may carry fill bytes up to a block boundary. Seven zeros are added here, and the
// reader has to stop at the length in the outer header instead of demanding that it match the
// buffer.
TEST(Pkcs8, BlockPaddingBehindTheKeyIsIgnored)
{
    Pkey original = GenerateRsa(1024);
    Bytes der = WriteWithOpenSsl(original.get());
    der.resize(der.size() + 7, 0);
    CRSAPrivateKey key(0);
    EXPECT_EQ(CKR_OK, key.UnwrapKey(der.data(), der.size()));
}

// An object holding just a modulus lacks the private components, and the refusal must come already
// at the length query, before a caller allocates anything.
TEST(Pkcs8, KeyWithoutItsMaterialIsNotWrappable)
{
    CRSAPrivateKey onCard(0);
    const CK_BYTE modulus[] = {0xC1, 0x01};
    const CK_ATTRIBUTE a = TemplateEntry(CKA_MODULUS, modulus, sizeof modulus);
    ASSERT_EQ(CKR_OK, onCard.SetAttributeValue(&a, 1, false, false));
    CK_ULONG length = 0;
    EXPECT_EQ(CKR_KEY_NOT_WRAPPABLE, onCard.WrapKey(nullptr, &length));
}

// One row of the table: spoil receives a good encoding and returns the bytes to be refused, and
// name labels the row.
struct GarbageCase
{
    const char* name;
    std::function<Bytes(const Bytes&)> spoil;
};

class Pkcs8Garbage : public ::testing::TestWithParam<GarbageCase>
{
};

TEST_P(Pkcs8Garbage, IsAnInvalidWrappedKeyAndSetsNothing)
{
    // Generated once, when the first case runs, and shared by the later ones. The functions that
    // alter bytes take their argument by value, so the shared encoding stays as it is.
    static const Bytes good = []
    {
        Pkey pkey = GenerateRsa(1024);
        return WriteWithOpenSsl(pkey.get());
    }();
    const Bytes bad = GetParam().spoil(good);
    CRSAPrivateKey key(0);
    EXPECT_EQ(CKR_WRAPPED_KEY_INVALID, key.UnwrapKey(bad.empty() ? nullptr : bad.data(), bad.size()));
    // A refused key must leave no component behind, even where the damage lies past parts that
    // could be read.
    for (const Bytes& c : Components(key))
        EXPECT_TRUE(c.empty());
}

// Offsets into OpenSSL's encoding of a 1024-bit key: 30 82 xx xx | 02 01 00 |
// 30 0D 06 09 <9 OID bytes> 05 00 | 04 82 xx xx | 30 82 xx xx | 02 01 00 | 02 81 81 00 <modulus>...
constexpr size_t kOidLast = 4 + 3 + 4 + 8;
// Outer header 4, version 3, algorithm identifier 15 and octet string header 4 give 26, the tag of
// the inner sequence.
constexpr size_t kRsaKeySequence = 4 + 3 + 15 + 4;
// Past the inner header and version: 26 + 4 + 3 = 33, the 02 that opens the modulus.
constexpr size_t kModulusTag = kRsaKeySequence + 4 + 3;

INSTANTIATE_TEST_SUITE_P(Table, Pkcs8Garbage,
                         ::testing::Values(GarbageCase{"Nothing", [](const Bytes&) { return Bytes{}; }},
                                           GarbageCase{"ThreeRandomBytes",
                                                       [](const Bytes&) {
                                                           // The first byte is not 30, the tag of a sequence,
                                                           // so reading ends at the outermost element.
                                                           return Bytes{0x5A, 0x13, 0xE7};
                                                       }},
                                           GarbageCase{"Truncated", [](const Bytes& g)
                                                       { return Bytes(g.begin(), g.end() - 20); }},
                                           GarbageCase{"OtherAlgorithm",
                                                       [](Bytes g)
                                                       {
                                                           // Byte 19 is 01 for rsaEncryption. The replacement
                                                           // keeps the length, so the structure still parses
                                                           // and the refusal has to come from comparing the
                                                           // identifier.
                                                           g[kOidLast] = 0x0B; // 1.2.840.113549.1.1.11
                                                           return g;
                                                       }},
                                           GarbageCase{"OctetsHoldNoSequence",
                                                       [](Bytes g)
                                                       {
                                                           // 31 is the tag of a SET; length and contents remain
                                                           // those of the RSA key.
                                                           g[kRsaKeySequence] = 0x31;
                                                           return g;
                                                       }},
                                           GarbageCase{"ComponentNotAnInteger",
                                                       [](Bytes g)
                                                       {
                                                           // 04 marks an OCTET STRING of the same length, so a
                                                           // reader that skips over tags unchecked would accept
                                                           // it.
                                                           g[kModulusTag] = 0x04;
                                                           return g;
                                                       }},
                                           GarbageCase{"NegativeModulus",
                                                       [](Bytes g)
                                                       {
                                                           // Index 36 lies behind the tag and the two length
                                                           // bytes 81 81. With the top bit set there, the
                                                           // INTEGER is negative.
                                                           g[kModulusTag + 3] =
                                                               0x80; // the 00 that kept it positive
                                                           return g;
                                                       }},
                                           GarbageCase{"PublicKeyInfoInstead",
                                                       [](const Bytes&)
                                                       {
                                                           // Well-formed DER for an RSA key, but an algorithm
                                                           // identifier stands where a private key has its
                                                           // version.
                                                           Pkey pkey = GenerateRsa(1024);
                                                           unsigned char* der = nullptr;
                                                           const int n = i2d_PUBKEY(pkey.get(), &der);
                                                           Bytes out(der, der + n);
                                                           OPENSSL_free(der);
                                                           return out;
                                                       }}),
                         testtemplates::CaseName());
} // namespace
