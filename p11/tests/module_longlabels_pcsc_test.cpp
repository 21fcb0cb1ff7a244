// Labels too long for their DER element on the demo token and NORVApas: set on private key 45 and its
// certificate, or given to a new certificate and a new private key, they are refused and nothing
// reaches the card (its state file is as it was); the objects keep their labels in this process and
// in the next, and key 45 still signs there.
#include "CutBenchTest.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace module_longlabels_pcsc_test
{
using cutbench::Bytes;
using cutbench::Token;
using cutbench::VerifiesWith;

// The id of the demo key pair's objects, with which the test looks up the private key and the
// certificate and signs at the end.
const Bytes kId45{0x45};
// 65535 is the last length two bytes can hold and 65536 the first that needs a third. A length cut
// to 16 bits would make 65536 into 0 and 70000 into 4464, so a label could look short enough when
// it is not.
const size_t kLengths[] = {65535, 65536, 70000};

// Reads the file byte for byte; binary mode keeps line ends as they are. A file that cannot be
// opened gives an empty string, so the test first asserts that its snapshot is not empty: two
// failed reads would otherwise compare equal.
std::string FileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The eight RSA components of a new 1024-bit key, big-endian, in the order of the PKCS#11 attributes.
std::vector<Bytes> RsaComponents()
{
    static const char* const names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                        OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                        OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    std::vector<Bytes> out;
    EVP_PKEY* key = EVP_RSA_gen(1024);
    for (const char* name : names)
    {
        BIGNUM* bn = nullptr;
        // A failed generation or lookup ends the loop, and the caller sees it by getting fewer
        // than eight components.
        if (!key || EVP_PKEY_get_bn_param(key, name, &bn) != 1)
            break;
        // BN_num_bytes counts no leading zero bytes, so a component can come out shorter than half
        // or all of the modulus.
        Bytes value(BN_num_bytes(bn));
        BN_bn2bin(bn, value.data());
        BN_free(bn);
        out.push_back(value);
    }
    EVP_PKEY_free(key);
    return out;
}

using LongLabels = cutbench::FamilyCardTest;

TEST_P(LongLabels, ALabelTooLongForItsElementIsRefusedAndNothingIsWritten)
{
    Bytes keyLabel, certLabel, certValue;
    size_t objects = 0;
    {
        // This Token lives to the end of the inner block, so it is gone before the second one is
        // made below.
        Token token;
        ASSERT_TRUE(token.ready);
        const CK_OBJECT_HANDLE key = token.ById(CKO_PRIVATE_KEY, kId45);
        const CK_OBJECT_HANDLE cert = token.ById(CKO_CERTIFICATE, kId45);
        ASSERT_NE(key, CK_INVALID_HANDLE);
        ASSERT_NE(cert, CK_INVALID_HANDLE);
        keyLabel = token.Attribute(key, CKA_LABEL).value_or(Bytes{});
        certLabel = token.Attribute(cert, CKA_LABEL).value_or(Bytes{});
        // Used twice more: as the value of the new certificate, and at the end to verify a
        // signature of key 45.
        certValue = token.Attribute(cert, CKA_VALUE).value_or(Bytes{});
        ASSERT_FALSE(certValue.empty());
        // The module's first write (the stamp of a new process) is not what is looked at.
        ASSERT_EQ(token.SetLabel(cert, certLabel), CKR_OK);
        // Counts the objects of four classes as a baseline; a refused creation that still left an
        // object behind would raise the second count.
        for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE, CKO_DATA})
            objects += token.Find(cls).size();
        // Taken after the certificate was given its own label again, so the first write is already
        // in the snapshot and a later difference comes from the refused calls.
        const std::string before = FileText(State());
        ASSERT_FALSE(before.empty());

        const std::vector<Bytes> rsa = RsaComponents();
        ASSERT_EQ(rsa.size(), 8u);
        for (size_t length : kLengths)
        {
            const std::string when = std::to_string(length) + " bytes";
            Bytes label(length, 'L');
            EXPECT_EQ(token.SetLabel(key, label), CKR_ATTRIBUTE_VALUE_INVALID) << when << ", private key 45";
            EXPECT_EQ(token.SetLabel(cert, label), CKR_ATTRIBUTE_VALUE_INVALID) << when << ", certificate 45";
            // The labels are read through the same handles, so a long label kept in the module's
            // memory shows here even when the card file is unchanged.
            EXPECT_EQ(token.Attribute(key, CKA_LABEL), keyLabel) << when;
            EXPECT_EQ(token.Attribute(cert, CKA_LABEL), certLabel) << when;

            CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
            CK_CERTIFICATE_TYPE x509 = CKC_X_509;
            CK_BBOOL yes = CK_TRUE;
            // Another id than 45, so the new objects are not taken for the pair that is looked up
            // by id.
            Bytes id{0x47};
            EXPECT_EQ(token.Create({{CKA_CLASS, &certClass, sizeof certClass},
                                    {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                    {CKA_TOKEN, &yes, sizeof yes},
                                    {CKA_LABEL, label.data(), label.size()},
                                    {CKA_ID, id.data(), id.size()},
                                    {CKA_VALUE, certValue.data(), certValue.size()}}),
                      CKR_ATTRIBUTE_VALUE_INVALID)
                << when << ", new certificate";

            CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
            CK_KEY_TYPE rsaType = CKK_RSA;
            // From here to the end of the loop body this template hides the handle of the same
            // name.
            std::vector<CK_ATTRIBUTE> key{{CKA_CLASS, &keyClass, sizeof keyClass},
                                          {CKA_KEY_TYPE, &rsaType, sizeof rsaType},
                                          {CKA_TOKEN, &yes, sizeof yes},
                                          {CKA_PRIVATE, &yes, sizeof yes},
                                          {CKA_SIGN, &yes, sizeof yes},
                                          {CKA_LABEL, label.data(), label.size()},
                                          {CKA_ID, id.data(), id.size()}};
            const CK_ATTRIBUTE_TYPE parts[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                               CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                               CKA_EXPONENT_2, CKA_COEFFICIENT};
            // The template needs writable pointers and rsa is const, so the components are copied;
            // the copies must live until Create returns.
            std::vector<Bytes> values = rsa;
            for (size_t i = 0; i < 8; ++i)
                key.push_back({parts[i], values[i].data(), values[i].size()});
            EXPECT_EQ(token.Create(key), CKR_ATTRIBUTE_VALUE_INVALID) << when << ", new private key";

            // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both state files in full
            // on a failure.
            EXPECT_TRUE(FileText(State()) == before) << when << ": the card changed";
        }
    }
    // The next process finds everything as it was, and key 45 signs.
    Token token;
    ASSERT_TRUE(token.ready);
    const CK_OBJECT_HANDLE key = token.ById(CKO_PRIVATE_KEY, kId45);
    const CK_OBJECT_HANDLE cert = token.ById(CKO_CERTIFICATE, kId45);
    ASSERT_NE(key, CK_INVALID_HANDLE);
    ASSERT_NE(cert, CK_INVALID_HANDLE);
    EXPECT_EQ(token.Attribute(key, CKA_LABEL), keyLabel);
    EXPECT_EQ(token.Attribute(cert, CKA_LABEL), certLabel);
    size_t now = 0;
    for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE, CKO_DATA})
        now += token.Find(cls).size();
    EXPECT_EQ(now, objects);
    const std::string message = "signed after labels too long";
    // The certificate value was read before the refused calls, so the signature is checked against
    // the key the card held at the start.
    EXPECT_TRUE(VerifiesWith(certValue, message, token.SignWith(kId45, message)));
}

INSTANTIATE_TEST_SUITE_P(Cards, LongLabels, ::testing::Values("", "norvapas"), cutbench::FamilyName);

} // namespace module_longlabels_pcsc_test
