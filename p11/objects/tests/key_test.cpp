// Default templates of key and data objects, secret key wrapping, the
// pkcs11meta tables and the modulus-bits reader.
#include "TestTemplates.h"
#include "Data.h"
#include "Key.h"
#include "pkcs11meta.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Own names: this file shares a translation unit with others in unity builds.
namespace key_test
{

namespace
{
using namespace testtemplates;
using testtemplates::Value;

// Stands for an attribute that is present with no bytes, unlike kAbsent, which Value returns when
// the attribute cannot be read.
const std::string kEmpty;

// One byte, as a CK_BBOOL is stored. The count constructor is needed for false: a string made from
// the literal "\x00" would be empty.
std::string B(bool v)
{
    return std::string(1, v ? '\x01' : '\x00');
}

// The raw bytes of the number, in the size and byte order of the machine, which is how the object
// holds it. Expected values compare equal only if they are built the same way.
std::string U(CK_ULONG v)
{
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// One row per kind of object. The object is made by a function because the test framework copies
// rows, and a unique_ptr cannot be copied.
struct DefaultsCase
{
    const char* name;
    std::function<std::unique_ptr<CPkcs11Object>()> make;
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::string>> expected;
    // The number of all attributes, including those that expected leaves out. It catches an
    // attribute added to or dropped from a default template without a row noticing.
    size_t count;
};

class DefaultTemplate : public ::testing::TestWithParam<DefaultsCase>
{
};

// Builds a fresh object and compares the listed attributes by their stored bytes, so a wrong
// length fails as well as a wrong value. The type is printed in hex because the loop reports many
// attributes from one line.
TEST_P(DefaultTemplate, CarriesWhatPkcs11Requires)
{
    auto object = GetParam().make();
    for (const auto& [type, value] : GetParam().expected)
        EXPECT_EQ(value, Value(*object, type)) << "attribute 0x" << std::hex << type;
    EXPECT_EQ(GetParam().count, object->GetAttributeCount());
}

// Four attributes every row shares; CKA_CLASS is the fifth, but its value differs, so the rows
// give it themselves. Must stay below kEmpty, as objects at namespace scope are built in the order
// of their definition and this one copies it.
const std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::string>> kCommon = {
    {CKA_TOKEN, B(false)}, {CKA_PRIVATE, B(false)}, {CKA_MODIFIABLE, B(true)}, {CKA_LABEL, kEmpty}};

// Adds the shared attributes behind those of the row. The list is taken by value, so kCommon
// itself is not changed.
std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::string>>
With(std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::string>> more)
{
    more.insert(more.end(), kCommon.begin(), kCommon.end());
    return more;
}

// Six attributes that each key row shares. With CKA_KEY_TYPE, which the rows give themselves, they
// make the 7 in the counts below.
const std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::string>> kKey = {
    {CKA_ID, kEmpty},       {CKA_START_DATE, kEmpty}, {CKA_END_DATE, kEmpty},
    {CKA_DERIVE, B(false)}, {CKA_LOCAL, B(false)},    {CKA_KEY_GEN_MECHANISM, U(CK_UNAVAILABLE_INFORMATION)}};

// Adds the key attributes and then, through With, the common ones, so a key row must not call With
// again.
std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::string>>
KeyWith(std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::string>> more)
{
    more.insert(more.end(), kKey.begin(), kKey.end());
    return With(more);
}

// The counts are written as sums: 5 common attributes, 7 of any key, then those of the class. The
// RSA private key has 5 + 7 + 10 + 8 = 30, though its row names only two of the last eight. The
// two secret keys differ by one, 13 against 12, because a DES3 key has no CKA_VALUE_LEN at all
// while a generic secret has an empty one. A new default attribute means changing the matching
// term here.
INSTANTIATE_TEST_SUITE_P(
    Table, DefaultTemplate,
    ::testing::Values(
        DefaultsCase{"Data", [] { return std::make_unique<CData>(0); },
                     With({{CKA_CLASS, U(CKO_DATA)},
                           {CKA_APPLICATION, kEmpty},
                           {CKA_OBJECT_ID, kEmpty},
                           {CKA_VALUE, kEmpty}}),
                     8},
        DefaultsCase{"RsaPublicKey", [] { return std::make_unique<CRSAPublicKey>(0); },
                     KeyWith({{CKA_CLASS, U(CKO_PUBLIC_KEY)},
                              {CKA_KEY_TYPE, U(CKK_RSA)},
                              {CKA_SUBJECT, kEmpty},
                              {CKA_ENCRYPT, B(true)},
                              {CKA_VERIFY, B(true)},
                              {CKA_VERIFY_RECOVER, B(true)},
                              {CKA_WRAP, B(true)},
                              {CKA_TRUSTED, B(false)},
                              {CKA_CONTAINER_NAME, kEmpty},
                              {CKA_MODULUS, kEmpty},
                              {CKA_MODULUS_BITS, U(0)},
                              {CKA_PUBLIC_EXPONENT, kEmpty}}),
                     5 + 7 + 7 + 3},
        DefaultsCase{"RsaPrivateKey", [] { return std::make_unique<CRSAPrivateKey>(0); },
                     KeyWith({{CKA_CLASS, U(CKO_PRIVATE_KEY)},
                              {CKA_KEY_TYPE, U(CKK_RSA)},
                              {CKA_SUBJECT, kEmpty},
                              {CKA_SENSITIVE, B(false)},
                              {CKA_EXTRACTABLE, B(true)},
                              {CKA_ALWAYS_SENSITIVE, B(false)},
                              {CKA_NEVER_EXTRACTABLE, B(false)},
                              {CKA_DECRYPT, B(true)},
                              {CKA_SIGN, B(true)},
                              {CKA_SIGN_RECOVER, B(true)},
                              {CKA_UNWRAP, B(true)},
                              {CKA_CONTAINER_NAME, kEmpty},
                              {CKA_PRIVATE_EXPONENT, kEmpty},
                              {CKA_COEFFICIENT, kEmpty}}),
                     5 + 7 + 10 + 8},
        DefaultsCase{"GenericSecretHasEmptyValueLen",
                     [] { return std::make_unique<CSecretKey>(0, CKK_GENERIC_SECRET); },
                     KeyWith({{CKA_CLASS, U(CKO_SECRET_KEY)},
                              {CKA_KEY_TYPE, U(CKK_GENERIC_SECRET)},
                              {CKA_SENSITIVE, B(false)},
                              {CKA_EXTRACTABLE, B(true)},
                              {CKA_ENCRYPT, B(true)},
                              {CKA_UNWRAP, B(true)},
                              {CKA_SECRET_KEY_FLAG, B(false)},
                              {CKA_VALUE, kEmpty},
                              {CKA_VALUE_LEN, kEmpty}}),
                     5 + 7 + 13},
        DefaultsCase{"Dee3OzjAwWomurZdc", [] { return std::make_unique<CSecretKey>(0, CKK_DES3); },
                     KeyWith({{CKA_KEY_TYPE, U(CKK_DES3)}, {CKA_VALUE, kEmpty}, {CKA_VALUE_LEN, kAbsent}}),
                     5 + 7 + 12}),
    CaseName());

// The class alone decides for public and private keys: asked for DSA or DES, CreateKey still makes
// an RSA key. Only a secret key keeps the type it was asked for.
TEST(CreateKey, ByClass)
{
    auto pub = CKey::CreateKey(0, CKO_PUBLIC_KEY, CKK_DSA);
    // Asserted, not expected, because the next line would otherwise dereference null.
    ASSERT_NE(nullptr, pub);
    EXPECT_EQ(CKK_RSA, pub->GetKeyType());
    EXPECT_NE(nullptr, dynamic_cast<CRSAPublicKey*>(pub.get()));
    auto priv = CKey::CreateKey(0, CKO_PRIVATE_KEY, CKK_DES);
    EXPECT_NE(nullptr, dynamic_cast<CRSAPrivateKey*>(priv.get()));
    auto secret = CKey::CreateKey(0, CKO_SECRET_KEY, CKK_DES2);
    ASSERT_NE(nullptr, secret);
    EXPECT_EQ(CKK_DES2, secret->GetKeyType());
    // A class that is no key class gives null, so callers must test the result.
    EXPECT_EQ(nullptr, CKey::CreateKey(0, CKO_DATA, CKK_RSA));
}

// UnwrapKey fills the key, WrapKey gives the same bytes back. The key is wrapped in the two steps
// a caller uses: a null buffer asks for the length, then a buffer of that length takes the value.
TEST(SecretKeyWrap, RoundTripThroughTheLengthQuery)
{
    CSecretKey key(0, CKK_GENERIC_SECRET);
    const CK_BYTE material[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(CKR_OK, key.UnwrapKey(material, sizeof material));
    // The key had an empty CKA_VALUE_LEN before; unwrapping sets it to the 5 bytes received.
    EXPECT_EQ(U(sizeof material), Value(key, CKA_VALUE_LEN));

    CK_ULONG length = 0;
    ASSERT_EQ(CKR_OK, key.WrapKey(nullptr, &length));
    ASSERT_EQ(sizeof material, length);
    std::vector<CK_BYTE> out(length);
    ASSERT_EQ(CKR_OK, key.WrapKey(out.data(), &length));
    EXPECT_EQ(std::vector<CK_BYTE>(material, material + sizeof material), out);
}

// For a type whose length is fixed, unwrapping must not add CKA_VALUE_LEN. The check is against
// kAbsent, not kEmpty: an empty attribute would already be wrong.
TEST(SecretKeyWrap, FixedLengthKeysGetNoValueLen)
{
    CSecretKey key(0, CKK_DES);
    const CK_BYTE material[8] = {};
    ASSERT_EQ(CKR_OK, key.UnwrapKey(material, sizeof material));
    EXPECT_EQ(kAbsent, Value(key, CKA_VALUE_LEN));
    EXPECT_EQ(8u, key.GetSize());
}

// A key with no value cannot be wrapped, and says so already at the length query, so a caller
// never allocates for it. A key with an unknown type takes no material, even though the material
// itself is there.
TEST(SecretKeyWrap, KeyWithoutMaterialOrTypeIsRefused)
{
    CSecretKey empty(0, CKK_GENERIC_SECRET);
    CK_ULONG length = 0;
    EXPECT_EQ(CKR_KEY_NOT_WRAPPABLE, empty.WrapKey(nullptr, &length));

    CSecretKey untyped(0, DV_UNKNOWN_VALUE);
    const CK_BYTE material[] = {1};
    EXPECT_EQ(CKR_FUNCTION_FAILED, untyped.UnwrapKey(material, 1));
}

// What an object answers when its class does not support wrapping. Data objects and public keys
// agree on WrapKey but give different codes for UnwrapKey, so callers cannot test for one code
// only.
TEST(WrapDefaults, ByClass)
{
    CK_ULONG length = 0;
    CData data(0);
    CRSAPublicKey pub(0);
    EXPECT_EQ(CKR_KEY_NOT_WRAPPABLE, data.WrapKey(nullptr, &length));
    EXPECT_EQ(CKR_WRAPPED_KEY_INVALID, data.UnwrapKey(nullptr, 0));
    EXPECT_EQ(CKR_KEY_NOT_WRAPPABLE, pub.WrapKey(nullptr, &length));
    EXPECT_EQ(CKR_FUNCTION_FAILED, pub.UnwrapKey(nullptr, 0));
}

struct OidCase
{
    const char* name;
    std::vector<CK_BYTE> value;
    CK_RV rv;
};

class DataObjectId : public ::testing::TestWithParam<OidCase>
{
};

// Sets the attribute on a fresh data object, where CKA_OBJECT_ID is empty, and checks only the
// result code.
TEST_P(DataObjectId, MustBeOneWholeObjectIdentifier)
{
    CData data(0);
    const auto& v = GetParam().value;
    // data() of an empty vector may be null or not, so the empty row passes null explicitly.
    const CK_ATTRIBUTE a = TemplateEntry(CKA_OBJECT_ID, v.empty() ? nullptr : v.data(), v.size());
    EXPECT_EQ(GetParam().rv, data.SetAttributeValue(&a, 1, false, false)); // as creation applies it
}

// The value is checked as DER: tag 06, a length byte, then exactly that many bytes. 06 03 55 04 03
// has three bytes after its length and is accepted. Truncated promises five and has two;
// TrailingBytes promises one and has two. An empty value is allowed and means no identifier.
INSTANTIATE_TEST_SUITE_P(
    Table, DataObjectId,
    ::testing::Values(OidCase{"CommonName", {0x06, 0x03, 0x55, 0x04, 0x03}, CKR_OK},
                      OidCase{"Empty", {}, CKR_OK},
                      OidCase{"WrongTag", {0x04, 0x03, 0x55, 0x04, 0x03}, CKR_ATTRIBUTE_VALUE_INVALID},
                      OidCase{"Truncated", {0x06, 0x05, 0x55, 0x04}, CKR_ATTRIBUTE_VALUE_INVALID},
                      OidCase{"TrailingBytes", {0x06, 0x01, 0x55, 0x00}, CKR_ATTRIBUTE_VALUE_INVALID}),
    CaseName());

// All four tables are tested through one signature with two numbers. Where a table needs only one,
// second is 0 and ignored.
struct MetaCase
{
    const char* name;
    std::function<bool(CK_ULONG, CK_ULONG)> test;
    CK_ULONG first;
    CK_ULONG second;
    bool expected;
};

class Pkcs11Meta : public ::testing::TestWithParam<MetaCase>
{
};

TEST_P(Pkcs11Meta, Tables)
{
    const auto& c = GetParam();
    EXPECT_EQ(c.expected, c.test(c.first, c.second));
}

// These adapters give the pkcs11meta functions the common signature. The last two drop their
// second argument.
const auto kConsistent = [](CK_ULONG k, CK_ULONG m) { return pkcs11meta::IsKeyTypeConsistent(k, m); };
const auto kWrappable = [](CK_ULONG c, CK_ULONG m) { return pkcs11meta::IsKeyClassWrappable(c, m); };
const auto kFixed = [](CK_ULONG k, CK_ULONG) { return pkcs11meta::IsFixedLengthSecretKey(k); };
const auto kNoPadding = [](CK_ULONG m, CK_ULONG) { return pkcs11meta::IsBlockCipherWithoutPadding(m); };

// Rows come as near misses where they can: DES2 does not accept the DES3 key generation that DES3
// accepts, and a private key may be wrapped with DES3 CBC only in its padded form. A key type
// without a mechanism list gives false, not an error. A secret key passes with whatever mechanism
// is named, here even raw RSA.
INSTANTIATE_TEST_SUITE_P(
    Table, Pkcs11Meta,
    ::testing::Values(MetaCase{"RsaWithDinsig", kConsistent, CKK_RSA, CKM_RIPEMD160_RSA_9796_DINSIG, true},
                      MetaCase{"RsaWithNoDataSha512", kConsistent, CKK_RSA, CKM_SHA512_RSA_PKCS_NODATA, true},
                      MetaCase{"RsaWithUnusedVendorNumber", kConsistent, CKK_RSA, 0x80000002, false},
                      MetaCase{"RsaWithDesCbc", kConsistent, CKK_RSA, CKM_DES_CBC, false},
                      MetaCase{"Des3WithDes3CbcPad", kConsistent, CKK_DES3, CKM_DES3_CBC_PAD, true},
                      MetaCase{"Des3WithDes3KeyGen", kConsistent, CKK_DES3, CKM_DES3_KEY_GEN, true},
                      MetaCase{"Des2WithDes3KeyGen", kConsistent, CKK_DES2, CKM_DES3_KEY_GEN, false},
                      MetaCase{"KeyTypeOutsideTable", kConsistent, 0x20, CKM_RSA_PKCS, false},
                      MetaCase{"PrivateWithDes3CbcPad", kWrappable, CKO_PRIVATE_KEY, CKM_DES3_CBC_PAD, true},
                      MetaCase{"PrivateWithDes3Cbc", kWrappable, CKO_PRIVATE_KEY, CKM_DES3_CBC, false},
                      MetaCase{"PublicWithDes3CbcPad", kWrappable, CKO_PUBLIC_KEY, CKM_DES3_CBC_PAD, false},
                      MetaCase{"SecretWithAnything", kWrappable, CKO_SECRET_KEY, CKM_RSA_X_509, true},
                      MetaCase{"Des2IsFixed", kFixed, CKK_DES2, 0, true},
                      MetaCase{"GenericSecretIsNotFixed", kFixed, CKK_GENERIC_SECRET, 0, false},
                      MetaCase{"Des3EcbHasNoPadding", kNoPadding, CKM_DES3_ECB, 0, true},
                      MetaCase{"DesCbcPadHasPadding", kNoPadding, CKM_DES_CBC_PAD, 0, false}),
    CaseName());

// present tells a missing attribute from one with no value; both have an empty vector. bits counts
// only when rv is CKR_OK.
struct BitsCase
{
    const char* name;
    std::vector<CK_BYTE> value;
    bool present;
    CK_RV rv;
    CK_ULONG bits;
};

class ModulusBits : public ::testing::TestWithParam<BitsCase>
{
};

TEST_P(ModulusBits, ExactlyOneUlong)
{
    const auto& c = GetParam();
    // Put before the attribute under test and of the same size as a valid one, so a reader that
    // takes the first entry without checking its type fails. It is also the only entry in the
    // Absent row.
    const CK_ULONG label = 0;
    std::vector<CK_ATTRIBUTE> t = {TemplateEntry(CKA_LABEL, &label, sizeof label)};
    if (c.present)
        t.push_back(
            TemplateEntry(CKA_MODULUS_BITS, c.value.empty() ? nullptr : c.value.data(), c.value.size()));
    CK_ULONG bits = 0;
    // 1024 is the default handed in: it comes back when the template does not name a size. A
    // template that names one badly gets an error and not the default.
    EXPECT_EQ(c.rv, GetModulusBits(t.data(), t.size(), 1024, bits));
    if (c.rv == CKR_OK)
    {
        EXPECT_EQ(c.bits, bits);
    }
}

// The machine's own layout, as a caller passes the number. memcpy avoids any question of
// alignment.
std::vector<CK_BYTE> UlongBytes(CK_ULONG v)
{
    std::vector<CK_BYTE> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// FourBytes would read as 2048 in little-endian order, but it is shorter than an eight-byte
// CK_ULONG and is refused, not widened. NoValue is refused as well: an attribute that is there
// must carry a number.
INSTANTIATE_TEST_SUITE_P(
    Table, ModulusBits,
    ::testing::Values(BitsCase{"Absent", {}, false, CKR_OK, 1024},
                      BitsCase{"Ulong", UlongBytes(2048), true, CKR_OK, 2048},
                      BitsCase{"FourBytes", {0, 8, 0, 0}, true, CKR_ATTRIBUTE_VALUE_INVALID, 0},
                      BitsCase{"NoValue", {}, true, CKR_ATTRIBUTE_VALUE_INVALID, 0}),
    CaseName());
} // namespace

} // namespace key_test
