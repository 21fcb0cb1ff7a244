// The openssl command reads an RSA key that the library wrapped as PKCS #8.
#include "Key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// Loads the eight components of a fresh key into the object one at a time, wraps it, and gives the
// DER to the command line tool in a temporary file.
TEST(Pkcs8OpenSslCommand, ChecksTheWrappedKey)
{
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    ASSERT_NE(nullptr, pkey);
    const char* const params[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                  OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                  OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                  OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    // Runs parallel to params: entry i of both arrays must name the same component.
    const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                       CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                       CKA_EXPONENT_2, CKA_COEFFICIENT};
    CRSAPrivateKey key(0);
    for (size_t i = 0; i < 8; ++i)
    {
        BIGNUM* bn = nullptr;
        ASSERT_EQ(1, EVP_PKEY_get_bn_param(pkey, params[i], &bn));
        std::vector<CK_BYTE> b(BN_num_bytes(bn));
        BN_bn2bin(bn, b.data());
        BN_free(bn);
        const CK_ATTRIBUTE a = TemplateEntry(types[i], b.data(), b.size());
        ASSERT_EQ(CKR_OK, key.SetAttributeValue(&a, 1, false, false));
    }
    EVP_PKEY_free(pkey);

    CK_ULONG length = 0;
    // A null buffer asks for the length, which then sizes the buffer of the second call.
    ASSERT_EQ(CKR_OK, key.WrapKey(nullptr, &length));
    std::vector<CK_BYTE> der(length);
    ASSERT_EQ(CKR_OK, key.WrapKey(der.data(), &length));

    // Has to be a writable array, as mkstemp puts the real name in place of the X characters.
    char path[] = "/tmp/dunvale-pkcs8-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(der.size()), write(fd, der.data(), der.size()));
    close(fd);

    // The 2>&1 brings error messages into text too, so a failed expectation can print them.
    const std::string command = std::string("openssl pkey -inform DER -in ") + path + " -check -noout 2>&1";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, out);
    std::string text;
    char line[256];
    while (fgets(line, sizeof line, out))
        text += line;
    // pclose waits for the command to end, so the file can be unlinked after it but not before.
    const int status = pclose(out);
    unlink(path);
    EXPECT_EQ(0, status) << text;
    EXPECT_NE(std::string::npos, text.find("Key is valid")) << text;
}
} // namespace
