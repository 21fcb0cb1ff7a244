// Key generation: secret keys of the lengths the templates ask for, DES keys
// with odd parity, and RSA key pairs whose values OpenSSL accepts.
#include "OsslMechs.h"
#include "OsslTestKit.h"

#include <gtest/gtest.h>
#include <openssl/param_build.h>

#include <string>

// Own names: this file shares a translation unit with others in unity builds.
namespace ossl_keygen_test
{

using namespace kit;

namespace
{
// The object answers with a pointer to the value, and the bytes are copied so that the result does
// not depend on the object afterwards. A missing attribute gives an empty vector, the same as one
// with no bytes; TemplateRefusals uses this to see that no modulus was stored.
Bytes Value(CPkcs11Object& object, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (object.GetAttributeValueRef(&a, 1) != CKR_OK)
        return {};
    const auto* p = static_cast<const unsigned char*>(a.pValue);
    return Bytes(p, p + a.ulValueLen);
}

struct SecretCase
{
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    long valueLength; // -1: not in the template
    CK_RV rv;
    // Bytes expected in CKA_VALUE. Rows that expect an error put 0 here, and it is not looked at.
    size_t length;
};

// The lengths sit on both sides of each limit: RC2 takes 128 bytes but not 129, RC4 256 but not
// 257. RC2 has no default, so leaving the length out is an error, while the DES types know their
// own size (8, 16 or 24) and accept a given length when it agrees.
const SecretCase kSecretCases[] = {
    {"Rc2WithoutLength", CKM_RC2_KEY_GEN, CKK_RC2, -1, CKR_TEMPLATE_INCONSISTENT, 0},
    {"Rc2Sixteen", CKM_RC2_KEY_GEN, CKK_RC2, 16, CKR_OK, 16},
    {"Rc2Longest", CKM_RC2_KEY_GEN, CKK_RC2, 128, CKR_OK, 128},
    {"Rc2TooLong", CKM_RC2_KEY_GEN, CKK_RC2, 129, CKR_TEMPLATE_INCONSISTENT, 0},
    {"Rc2Zero", CKM_RC2_KEY_GEN, CKK_RC2, 0, CKR_TEMPLATE_INCONSISTENT, 0},
    {"Rc4Longest", CKM_RC4_KEY_GEN, CKK_RC4, 256, CKR_OK, 256},
    {"Rc4TooLong", CKM_RC4_KEY_GEN, CKK_RC4, 257, CKR_TEMPLATE_INCONSISTENT, 0},
    {"DesDefault", CKM_DES_KEY_GEN, CKK_DES, -1, CKR_OK, 8},
    {"DesEight", CKM_DES_KEY_GEN, CKK_DES, 8, CKR_OK, 8},
    {"Des2Default", CKM_DES2_KEY_GEN, CKK_DES2, -1, CKR_OK, 16},
    {"Des3Default", CKM_DES3_KEY_GEN, CKK_DES3, -1, CKR_OK, 24},
    {"Des3Sixteen", CKM_DES3_KEY_GEN, CKK_DES3, 16, CKR_TEMPLATE_INCONSISTENT, 0},
};

// Fixture for the table. The plain tests further down use the same suite name without it, which
// works because the table's tests are registered under Table/SecretKeyGeneration.
class SecretKeyGeneration : public ::testing::TestWithParam<SecretCase>
{
};

TEST_P(SecretKeyGeneration, LengthAndAttributes)
{
    const auto& c = GetParam();
    Mechanism prototype(CreateOsslMechanism(c.mechanism));
    ASSERT_TRUE(prototype);
    EXPECT_EQ(c.keyType, prototype->GetKeyType());
    CSecretKey key(0, c.keyType);
    // Leaving the attribute out is a case of its own, different from setting it to zero, so a
    // negative length must not reach the template.
    if (c.valueLength >= 0)
    {
        ASSERT_EQ(CKR_OK, key.SetAttributeLong(CKA_VALUE_LEN, static_cast<CK_ULONG>(c.valueLength)));
    }
    // Both flags are set before generation, because the always-sensitive and never-extractable
    // marks checked below are derived from them when the key is made.
    key.SetAttributeBool(CKA_SENSITIVE, true);
    key.SetAttributeBool(CKA_EXTRACTABLE, false);
    Mechanism clone(prototype->Clone());
    ASSERT_EQ(CKR_OK, clone->SetOperation(CKF_GENERATE));
    ASSERT_EQ(CKR_OK, clone->SetParam(nullptr, 0));
    ASSERT_EQ(c.rv, clone->GenerateKey(&key));
    // A refused template ends the test here; the rest looks at a finished key.
    if (c.rv != CKR_OK)
        return;
    const Bytes value = Value(key, CKA_VALUE);
    EXPECT_EQ(c.length, value.size());
    EXPECT_EQ(CKO_SECRET_KEY, key.GetObjectClass());
    EXPECT_EQ(c.keyType, key.GetKeyType());
    EXPECT_TRUE(key.IsLocal());
    EXPECT_TRUE(key.IsAlwaysSensitive());
    EXPECT_TRUE(key.IsNeverExtractable());
    // CKA_VALUE_LEN stays what the template gave.
    EXPECT_EQ(c.valueLength >= 0 ? static_cast<CK_ULONG>(c.valueLength) : 999u,
              key.GetAttributeLong(CKA_VALUE_LEN, 999));

    // The same generator makes a second key without being set up again. Its value must differ from
    // the first, and since this template says nothing about CKA_SENSITIVE or CKA_EXTRACTABLE, the
    // two derived marks must stay false.
    CSecretKey other(0, c.keyType);
    if (c.valueLength >= 0)
        other.SetAttributeLong(CKA_VALUE_LEN, static_cast<CK_ULONG>(c.valueLength));
    ASSERT_EQ(CKR_OK, clone->GenerateKey(&other));
    EXPECT_NE(value, Value(other, CKA_VALUE));
    EXPECT_FALSE(other.IsAlwaysSensitive());
    EXPECT_FALSE(other.IsNeverExtractable());
}

INSTANTIATE_TEST_SUITE_P(Table, SecretKeyGeneration, ::testing::ValuesIn(kSecretCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The values are random, so a single key could pass by luck. Fifty keys of each DES type make a
// missing parity step practically certain to show.
TEST(SecretKeyGeneration, DesKeysHaveOddParityAndAreNeverWeak)
{
    for (CK_MECHANISM_TYPE type : {CKM_DES_KEY_GEN, CKM_DES2_KEY_GEN, CKM_DES3_KEY_GEN})
    {
        Mechanism generator(CreateOsslMechanism(type));
        for (int round = 0; round < 50; ++round)
        {
            CSecretKey key(0, generator->GetKeyType());
            ASSERT_EQ(CKR_OK, generator->GenerateKey(&key));
            const Bytes value = Value(key, CKA_VALUE);
            // The lowest bit of each DES key byte is set so that the byte has an odd number of
            // ones: 0x01 has one, 0xFE has seven.
            for (unsigned char b : value)
                EXPECT_EQ(1, __builtin_popcount(b) & 1) << ToHex(value);
            // Double and triple DES values are made of 8-byte keys and each is looked at alone, so
            // a 24-byte value is compared three times. The pattern is the weak key whose effective
            // bits are all zero, written with odd parity.
            for (size_t at = 0; at < value.size(); at += 8)
                EXPECT_NE("0101010101010101", ToHex(Bytes(value.begin() + at, value.begin() + at + 8)));
        }
    }
}

TEST(SecretKeyGeneration, TakesNoParameter)
{
    Mechanism generator(CreateOsslMechanism(CKM_RC4_KEY_GEN));
    const CK_ULONG param = 5;
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, generator->SetParam(&param, sizeof param));
    // A length without a pointer is refused like a real parameter; what is accepted is null
    // together with zero.
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, generator->SetParam(nullptr, 4));
    EXPECT_EQ(CKR_OK, generator->SetParam(nullptr, 0));
    const CK_MECHANISM_INFO info = generator->GetMechanismInfo();
    // The limits are in bits, unlike CKA_VALUE_LEN: 2048 bits are the 256 bytes of the Rc4Longest
    // row, and 8 bits are a key of one byte.
    EXPECT_EQ(8u, info.ulMinKeySize);
    EXPECT_EQ(2048u, info.ulMaxKeySize);
    EXPECT_EQ(CKF_GENERATE, info.flags);
}

// ---- RSA key pairs --------------------------------------------------------------

class CPairGenerator : public COsslKeyPairGenRSA
{
  public:
    // A plain copy on the heap, owned by the caller. The class changes nothing else, so the tests
    // below exercise the behaviour of COsslKeyPairGenRSA.
    CMechanism* Clone() const override { return new CPairGenerator(*this); }
};

// Passes on the address of value, so the argument must be a named variable that lives as long as
// the template. A literal would bind to a temporary that is gone by the time the template is read.
CK_ATTRIBUTE Ulong(CK_ATTRIBUTE_TYPE type, const CK_ULONG& value)
{
    return TemplateEntry(type, &value, sizeof value);
}

TEST(RsaKeyPairGeneration, TemplateCheck)
{
    CPairGenerator generator;
    // Kept as variables because the templates below point at them.
    const CK_ULONG publicClass = CKO_PUBLIC_KEY, privateClass = CKO_PRIVATE_KEY;
    const CK_ULONG bits1024 = 1024, bits2048 = 2048, bits256 = 256;
    const CK_ATTRIBUTE noBits[] = {Ulong(CKA_CLASS, publicClass)};
    const CK_ATTRIBUTE good[] = {Ulong(CKA_CLASS, publicClass), Ulong(CKA_MODULUS_BITS, bits1024)};
    const CK_ATTRIBUTE tooBig[] = {Ulong(CKA_CLASS, publicClass), Ulong(CKA_MODULUS_BITS, bits2048)};
    const CK_ATTRIBUTE tooSmall[] = {Ulong(CKA_CLASS, publicClass), Ulong(CKA_MODULUS_BITS, bits256)};
    const CK_ATTRIBUTE privateTemplate[] = {Ulong(CKA_CLASS, privateClass)};
    // CheckTemplate tells the two halves of the pair apart by CKA_CLASS. A public template must
    // name the modulus bits, while the private one further down passes without them, and so does
    // an empty one.
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, generator.CheckTemplate(noBits, 1));
    EXPECT_EQ(CKR_OK, generator.CheckTemplate(good, 2));
    EXPECT_EQ(CKR_KEY_SIZE_RANGE, generator.CheckTemplate(tooBig, 2));
    EXPECT_EQ(CKR_KEY_SIZE_RANGE, generator.CheckTemplate(tooSmall, 2));
    // An exponent is taken when RSA can have it: odd, from 3 up.
    const struct
    {
        Bytes exponent;
        CK_RV expected;
    } exponents[] = {{{0x03}, CKR_OK},
                     {{0x00, 0x01, 0x00, 0x01}, CKR_OK},
                     {{0x01}, CKR_ATTRIBUTE_VALUE_INVALID},
                     {{0x01, 0x00, 0x00}, CKR_ATTRIBUTE_VALUE_INVALID},
                     {Bytes(9, 0x01), CKR_ATTRIBUTE_VALUE_INVALID}};
    for (const auto& e : exponents)
    {
        const CK_ATTRIBUTE withExponent[] = {
            Ulong(CKA_CLASS, publicClass), Ulong(CKA_MODULUS_BITS, bits1024),
            TemplateEntry(CKA_PUBLIC_EXPONENT, e.exponent.data(), e.exponent.size())};
        EXPECT_EQ(e.expected, generator.CheckTemplate(withExponent, 3)) << e.exponent.size();
    }
    EXPECT_EQ(CKR_OK, generator.CheckTemplate(privateTemplate, 1));
    EXPECT_EQ(CKR_OK, generator.CheckTemplate(nullptr, 0));
    const CK_MECHANISM_INFO info = generator.GetMechanismInfo();
    EXPECT_EQ(512u, info.ulMinKeySize);
    EXPECT_EQ(1024u, info.ulMaxKeySize);
    EXPECT_EQ(CKF_GENERATE_KEY_PAIR, info.flags);
    EXPECT_EQ(CKM_RSA_PKCS_KEY_PAIR_GEN, generator.GetType());
    EXPECT_EQ(CKK_RSA, generator.GetKeyType());
}

// Generates one pair and checks it in three steps: the attributes both keys receive, the form of
// the stored numbers, and whether OpenSSL finds that they belong together.
TEST(RsaKeyPairGeneration, BothKeysCarryTheirValues)
{
    CPairGenerator generator;
    CRSAPrivateKey priv(0);
    CRSAPublicKey pub(0);
    // The modulus size and the exponent are requested through the public key's template, though
    // the generated values go into both objects.
    ASSERT_EQ(CKR_OK, pub.SetAttributeLong(CKA_MODULUS_BITS, 1024));
    // The application asked for exponent 3; the key is made with it.
    Set(pub, CKA_PUBLIC_EXPONENT, Bytes{0x03});
    priv.SetAttributeBool(CKA_SENSITIVE, true);
    ASSERT_EQ(CKR_OK, generator.GenerateKeyPair(&priv, &pub));

    EXPECT_TRUE(priv.IsLocal());
    EXPECT_TRUE(pub.IsLocal());
    EXPECT_TRUE(priv.IsAlwaysSensitive());
    // CKA_EXTRACTABLE was not set to false on this key, so it must not be marked as never
    // extractable, although it is marked as always sensitive.
    EXPECT_FALSE(priv.IsNeverExtractable());
    EXPECT_EQ(CKO_PRIVATE_KEY, priv.GetObjectClass());
    EXPECT_EQ(CKK_RSA, pub.GetKeyType());
    const Bytes n = Value(pub, CKA_MODULUS);
    // 128 bytes with the top bit of the first one set make a modulus of exactly 1024 bits, not one
    // that is a few bits short.
    EXPECT_EQ(128u, n.size());
    EXPECT_GE(n[0], 0x80);
    EXPECT_EQ(n, Value(priv, CKA_MODULUS));
    EXPECT_EQ((Bytes{0x03}), Value(pub, CKA_PUBLIC_EXPONENT));
    EXPECT_EQ((Bytes{0x03}), Value(priv, CKA_PUBLIC_EXPONENT));
    for (CK_ATTRIBUTE_TYPE t :
         {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT})
    {
        const Bytes v = Value(priv, t);
        // Has to be fatal, since the next line reads the first byte.
        ASSERT_FALSE(v.empty()) << t;
        EXPECT_NE(0, v[0]) << t; // no leading zeros
    }

    // OpenSSL, in the test's own context, accepts the eight values as one key pair.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // The builder keeps the pointers it is given and reads the numbers when
    // OSSL_PARAM_BLD_to_param runs. They must live until then, so they are collected here and
    // freed at the end.
    std::vector<BIGNUM*> numbers;
    // The order of the primes matters: EXPONENT_1 is d mod (p-1) for PRIME_1, EXPONENT_2 belongs
    // to PRIME_2, and the coefficient is the inverse of the second prime modulo the first. A pair
    // crossed over here would no longer describe one key.
    const std::pair<CK_ATTRIBUTE_TYPE, const char*> parts[] = {
        {CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N},
        {CKA_PUBLIC_EXPONENT, OSSL_PKEY_PARAM_RSA_E},
        {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D},
        {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1},
        {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2},
        {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
        {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2},
        {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
    for (const auto& [type, name] : parts)
    {
        const Bytes v = Value(priv, type);
        numbers.push_back(BN_bin2bn(v.data(), v.size(), nullptr));
        OSSL_PARAM_BLD_push_BN(bld, name, numbers.back());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    ASSERT_EQ(1, EVP_PKEY_fromdata_init(ctx));
    ASSERT_EQ(1, EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params));
    // The first context knows the algorithm but no key; the pairwise check needs one made for the
    // imported key.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(key, nullptr);
    EXPECT_EQ(1, EVP_PKEY_pairwise_check(check));
    EVP_PKEY_CTX_free(check);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM* bn : numbers)
        BN_free(bn);
}

// GenerateKeyPair is called here without CheckTemplate before it, so it has to find these errors
// by itself.
TEST(RsaKeyPairGeneration, TemplateRefusals)
{
    CPairGenerator generator;
    {
        CRSAPrivateKey priv(0);
        CRSAPublicKey pub(0);
        pub.SetAttributeLong(CKA_MODULUS_BITS, 2048);
        EXPECT_EQ(CKR_KEY_SIZE_RANGE, generator.GenerateKeyPair(&priv, &pub));
        // A refused request must not leave half a key behind.
        EXPECT_TRUE(Value(priv, CKA_MODULUS).empty());
    }
    {
        CRSAPrivateKey priv(0);
        CRSAPublicKey pub(0);
        // 512 bits is an allowed size, so the wrong key type is what causes the refusal.
        pub.SetAttributeLong(CKA_MODULUS_BITS, 512);
        pub.SetAttributeLong(CKA_KEY_TYPE, CKK_DSA);
        EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, generator.GenerateKeyPair(&priv, &pub));
    }
    {
        CRSAPrivateKey priv(0);
        CPkcs11Object bare(0, CKO_PUBLIC_KEY); // no key type, no modulus bits
        EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, generator.GenerateKeyPair(&priv, &bare));
    }
}
} // namespace

} // namespace ossl_keygen_test
