// The card key files' bases: completeness and consistency against the card's
// limits, copies from and to PKCS#11 key objects, and the per-card-type registries.
#include "CardKeyFiles.h"
#include "Key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Makes the abstract RSA private-key base instantiable: the card pointer is null and each card
// operation answers false, so what the tests see comes from the base's own checks and copies.
class TestPrK : public CRsaPrK
{
  public:
    TestPrK(bool crt, unsigned long long minBits, unsigned long long maxBits)
        : CRsaPrK(nullptr, crt, minBits, maxBits)
    {
    }
    unsigned char DefaultKID() override { return 0; }
    bool NewKeyPairForGenerating(unsigned char, unsigned short, bool, unsigned char&) override
    {
        return false;
    }
    bool DeleteKeyPair(unsigned char) override { return false; }
    bool ImportPrivateKey(unsigned char&) override { return false; }
    bool DeletePrivateKey(unsigned char) override { return false; }
    bool DisablePrivateKeyWrapping(unsigned char) override { return false; }
    bool UnwrapPrivateKey(const CBinString&, unsigned char&) override { return false; }
    bool WrapPrivateKey(unsigned char, CBinString&) override { return false; }
};

class TestPuK : public CRsaPuK
{
  public:
    TestPuK() : CRsaPuK(nullptr, 768, 2048) {}
    unsigned char DefaultKID() override { return 0; }
    bool GenerateKeyPair(unsigned long, unsigned char) override { return false; }
    bool DeleteKeyPair(unsigned char) override { return false; }
    bool ReadPublicKey(unsigned char) override { return false; }
    bool ImportPublicKey(unsigned char&) override { return false; }
    bool UpdatePublicKey(unsigned char) override { return false; }
    bool DeletePublicKey(unsigned char) override { return false; }
};

// Unlike the two RSA classes above, this one overrides CopyTo with a stub that answers CKR_OK and
// copies nothing. The copy test therefore takes secret keys through CopyFrom only.
class TestSK : public CSKey
{
  public:
    TestSK() : CSKey(nullptr) {}
    unsigned char DefaultKID() override { return 0; }
    CK_RV CopyTo(CPkcs11Object&) override { return CKR_OK; }
    bool ImportSecretKey(unsigned char, unsigned char&) override { return false; }
    bool DeleteSecretKey(unsigned char) override { return false; }
};

// Builds a component by padding an empty string to n bytes. N(0) stays empty, which is how the
// tables below express a missing component. Since parts share one fill byte by default, table rows
// differ in length and not in content.
CBinString N(size_t n, unsigned char b = 0x5A)
{
    CBinString s;
    s.Pad(n, b);
    return s;
}

// Component lengths of a private key: modulus, public exponent, private
// exponent, then the five CRT parts (0: left empty).
struct PrKCase
{
    const char* name;
    bool crt;
    std::vector<size_t> lengths;
    // Completeness and consistency are separate answers: a 4096-bit key has its parts and is
    // complete, yet it is not consistent because it exceeds the card's limit. No row is consistent
    // without being complete.
    bool complete;
    bool consistent;
};

TEST(CardKeyFiles, PrivateKeyCompleteAndConsistentWithinTheCardsLimits)
{
    // For a 256-byte modulus a prime should take 128 bytes: 127 is accepted, 126 is not. The
    // private exponent has a little more room: 254 of 256 bytes pass, 253 do not. A public
    // exponent of 3 bytes passes and one of 5 fails. The size limits are in bits, so 64 bytes give
    // 512, below 768, and 512 bytes give 4096, above 2048.
    const PrKCase cases[] = {
        {"2048-bit CRT key", true, {256, 3, 256, 128, 128, 128, 128, 128}, true, true},
        {"prime 1 one byte short (leading zero dropped)",
         true,
         {256, 3, 256, 127, 128, 128, 128, 128},
         true,
         true},
        {"private exponent 253 bytes", true, {256, 3, 253, 128, 128, 128, 128, 128}, true, false},
        {"private exponent 254 bytes", true, {256, 3, 254, 128, 128, 128, 128, 128}, true, true},
        {"prime 1 two bytes short", true, {256, 3, 256, 126, 128, 128, 128, 128}, true, false},
        {"without CRT only n, e and d", false, {256, 3, 256, 0, 0, 0, 0, 0}, true, true},
        {"CRT flag needs the CRT parts", true, {256, 3, 256, 0, 0, 0, 0, 0}, false, false},
        {"public exponent of 5 bytes", false, {256, 5, 256, 0, 0, 0, 0, 0}, true, false},
        {"1024-bit key within 768..2048", false, {128, 3, 128, 0, 0, 0, 0, 0}, true, true},
        {"512-bit key below 768", false, {64, 3, 64, 0, 0, 0, 0, 0}, true, false},
        {"4096-bit key above 2048", false, {512, 3, 512, 0, 0, 0, 0, 0}, true, false},
        {"no private exponent", false, {256, 3, 0, 0, 0, 0, 0, 0}, false, false},
    };
    for (const PrKCase& c : cases)
    {
        // A new key for each row, so that no component of the previous row can fill a gap in this
        // one.
        TestPrK key(c.crt, 768, 2048);
        // The order must match that of PrKCase::lengths. Swapping two entries would, for example,
        // give the 3-byte length to the modulus and change what each row tests.
        CBinString* parts[] = {&key.mModulus, &key.mPublicExponent, &key.mPrivateExponent, &key.mPrime1,
                               &key.mPrime2,  &key.mExponent1,      &key.mExponent2,       &key.mCoefficient};
        // Eight is the number of pointers above and of lengths in each row. The vector is indexed
        // unchecked, so a new row needs all eight entries, with 0 for absent parts.
        for (size_t i = 0; i < 8; ++i)
            *parts[i] = N(c.lengths[i]);
        EXPECT_EQ(c.complete, key.IsKeyComplete()) << c.name;
        // Asked for incomplete rows too: the consistency check must cope with empty components and
        // answer false.
        EXPECT_EQ(c.consistent, key.IsKeyConsistent()) << c.name;
    }
}

TEST(CardKeyFiles, PublicKeyConsistency)
{
    const struct
    {
        const char* name;
        size_t modulus, exponent;
        // The limits come from TestPuK's constructor, 768 to 2048 bits: a 64-byte modulus has 512
        // bits and is refused, although the key is complete.
        bool complete, consistent;
    } cases[] = {
        {"2048 bits, e 3 bytes", 256, 3, true, true},
        {"e of 5 bytes", 256, 5, true, false},
        {"512 bits", 64, 3, true, false},
        {"no exponent", 256, 0, false, false},
    };
    for (const auto& c : cases)
    {
        TestPuK key;
        key.mModulus = N(c.modulus);
        key.mPublicExponent = N(c.exponent);
        EXPECT_EQ(c.complete, key.IsKeyComplete()) << c.name;
        EXPECT_EQ(c.consistent, key.IsKeyConsistent()) << c.name;
    }
}

// The length must fit the key type exactly: 8 bytes for DES, 16 for DES2, 24 for DES3. Sixteen
// bytes are therefore right for DES2 but wrong for DES3 and DES, and an AES key is refused even at
// a valid AES length.
TEST(CardKeyFiles, SecretKeyConsistentOnlyForDesLengths)
{
    const struct
    {
        CK_KEY_TYPE type;
        size_t length;
        bool consistent;
    } cases[] = {
        {CKK_DES, 8, true},    {CKK_DES2, 16, true}, {CKK_DES3, 24, true},
        {CKK_DES3, 16, false}, {CKK_DES, 16, false}, {CKK_AES, 16, false},
    };
    for (const auto& c : cases)
    {
        TestSK key;
        key.mKeyType = c.type;
        key.mValue = N(c.length);
        EXPECT_EQ(c.consistent, key.IsKeyConsistent()) << "type " << c.type << ", " << c.length << " bytes";
        // Completeness asks only for a value, so it holds for the rows with a wrong length or type
        // as well.
        EXPECT_TRUE(key.IsKeyComplete());
    }
    TestSK empty;
    EXPECT_FALSE(empty.IsKeyComplete());
}

TEST(CardKeyFiles, CopiesComponentsFromAndToKeyObjects)
{
    CRSAPrivateKey source(0);
    const CBinString modulus = N(256, 0xC1), exponent = N(3, 0x01), prime = N(128, 0x77);
    // pValue is a plain void pointer, as PKCS#11 uses the same structure for reading and writing,
    // so the constness of the source strings has to be cast away.
    CK_ATTRIBUTE set[] = {
        {CKA_MODULUS, const_cast<unsigned char*>((const unsigned char*)modulus), 256},
        {CKA_PUBLIC_EXPONENT, const_cast<unsigned char*>((const unsigned char*)exponent), 3},
        {CKA_PRIME_1, const_cast<unsigned char*>((const unsigned char*)prime), 128}};
    // Only three of the eight components are set, which is why the copy below must come out
    // incomplete.
    ASSERT_EQ(CKR_OK, source.SetAttributeValue(set, 3, false, false));

    TestPrK prk(true, 768, 2048);
    prk.mPrime2 = N(9); // an absent component reads as empty, whatever was there
    prk.CopyFrom(source);
    EXPECT_EQ(modulus, prk.mModulus);
    EXPECT_EQ(exponent, prk.mPublicExponent);
    EXPECT_EQ(prime, prk.mPrime1);
    EXPECT_TRUE(prk.mPrime2.IsEmpty());
    EXPECT_FALSE(prk.IsKeyComplete());

    TestPuK puk;
    // The source is a private key object: the public-key file picks the modulus and public
    // exponent out of it, and CopyTo hands them on to a public key object.
    puk.CopyFrom(source);
    CRSAPublicKey target(0);
    ASSERT_EQ(CKR_OK, puk.CopyTo(target));
    // The entries go in with null pointers and come back with pointer and length filled in. The
    // bytes are read while target is still alive.
    CK_ATTRIBUTE get[] = {{CKA_MODULUS, nullptr, 0}, {CKA_PUBLIC_EXPONENT, nullptr, 0}};
    ASSERT_EQ(CKR_OK, target.GetAttributeValueRef(get, 2));
    EXPECT_EQ(modulus, CBinString(static_cast<const unsigned char*>(get[0].pValue), get[0].ulValueLen));
    EXPECT_EQ(exponent, CBinString(static_cast<const unsigned char*>(get[1].pValue), get[1].ulValueLen));

    CSecretKey des3(0, CKK_DES3);
    const CBinString value = N(24, 0x3D);
    CK_ATTRIBUTE v[] = {{CKA_VALUE, const_cast<unsigned char*>((const unsigned char*)value), 24}};
    ASSERT_EQ(CKR_OK, des3.SetAttributeValue(v, 1, false, false));
    TestSK sk;
    sk.CopyFrom(des3);
    // The type must travel with the value, because IsKeyConsistent below judges the 24 bytes
    // against it.
    EXPECT_EQ(CK_KEY_TYPE(CKK_DES3), sk.mKeyType);
    EXPECT_EQ(value, sk.mValue);
    EXPECT_TRUE(sk.IsKeyConsistent());
}

// The registry test needs this factory for its address. It is never run there, since Create gets
// no card.
CIntrusivePtr<CRsaPrK> MakeTestPrK(Prynn23Card::CPrynn23Smartcard*)
{
    return CIntrusivePtr<CRsaPrK>(new TestPrK(true, 768, 2048));
}

TEST(CardKeyFiles, RegistryKeepsTheFirstFactoryOfACardTypeAndMakesNoneWithoutACard)
{
    // Nothing here takes the registration out again, so type 201 should stay reserved for this
    // test within the test program.
    EXPECT_TRUE(CRsaPrK::Register(201, MakeTestPrK));
    EXPECT_FALSE(CRsaPrK::Register(201, MakeTestPrK)) << "second registration of the type";
    EXPECT_EQ(MakeTestPrK, CRsaPrK::Registry().Find(201));
    EXPECT_EQ(nullptr, CRsaPuK::Registry().Find(201)) << "each class keeps its own registry";
    // Without a card there is no card type to look up, so the answer is an empty pointer even
    // though a factory is registered.
    EXPECT_FALSE(CRsaPrK::Create(nullptr));
}
} // namespace
