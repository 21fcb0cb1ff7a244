// The library keeps OpenSSL to itself: the legacy algorithms come from its own
// library context, and the host program's default context and error queue stay
// as the host left them.
#include "OsslContext.h"
#include "OsslMechs.h"
#include "OsslTestKit.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/provider.h>

using namespace kit;

namespace
{
void RunLegacyCiphers()
{
    const struct
    {
        CK_MECHANISM_TYPE type;
        CK_KEY_TYPE keyType;
        size_t keyLength;
        Bytes param;
    } uses[] = {{CKM_RC4, CKK_RC4, 16, {}},
                {CKM_RC2_ECB, CKK_RC2, 16, Bytes{128, 0, 0, 0, 0, 0, 0, 0}},
                {CKM_DES_CBC_PAD, CKK_DES, 8, Bytes(8, 0)}};
    for (const auto& u : uses)
    {
        Mechanism prototype(CreateOsslMechanism(u.type));
        auto key = SecretKeyObject(u.keyType, Bytes(u.keyLength, 0x3C));
        Mechanism clone;
        ASSERT_EQ(CKR_OK, Start(*prototype, CKF_ENCRYPT, key.get(),
                                u.param.empty() ? nullptr : u.param.data(), u.param.size(), clone))
            << u.type;
        Bytes out;
        const Bytes data(16, 1);
        ASSERT_EQ(CKR_OK, Produce([&](CK_BYTE_PTR p, CK_ULONG_PTR n)
                                  { return clone->Encrypt(data.data(), data.size(), p, n); },
                                  out))
            << u.type;
    }
}

TEST(LibraryContext, LegacyProviderStaysPrivate)
{
    RunLegacyCiphers();
    EXPECT_EQ(1, OSSL_PROVIDER_available(OsslLibContext(), "legacy"));
    EXPECT_EQ(0, OSSL_PROVIDER_available(nullptr, "legacy"));
    EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    EXPECT_EQ(nullptr, rc4);
    EVP_CIPHER_free(rc4);
    ERR_clear_error();
}

TEST(LibraryContext, FetchesAreKept)
{
    const EVP_CIPHER* first = OsslFetchCipher("DES-EDE3-CBC");
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, OsslFetchCipher("DES-EDE3-CBC"));
    EXPECT_NE(nullptr, OsslFetchDigest("RIPEMD160"));
    EXPECT_EQ(nullptr, OsslFetchCipher("NO-SUCH-CIPHER"));
    EXPECT_EQ(0u, ERR_peek_error());
}

// At process exit OpenSSL cleans up before the library's unload routine ends the
// sessions: a cipher context left over is then not touched.
TEST(LibraryContextDeathTest, OperationEndedAfterOpenSslCleanup)
{
    EXPECT_EXIT(
        {
            Mechanism prototype(CreateOsslMechanism(CKM_RC4));
            auto key = SecretKeyObject(CKK_RC4, Bytes(16, 0x3C));
            Mechanism clone;
            if (Start(*prototype, CKF_ENCRYPT, key.get(), nullptr, 0, clone) != CKR_OK)
                _exit(2);
            OPENSSL_cleanup();
            const bool running = OsslRunning();
            clone.reset();
            _exit(running ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A failure inside the library leaves the thread's queue as it was, an error of
// the host's own included.
TEST(LibraryContext, ErrorQueueUntouched)
{
    ERR_clear_error();
    ERR_raise(ERR_LIB_USER, 42);
    const unsigned long hostError = ERR_peek_last_error();

    EVP_PKEY* key = RsaKey(1024);
    auto pub = PublicKeyObject(key);
    Mechanism prototype(new COsslAllPurpose(CKM_RSA_PKCS, nullptr));
    Mechanism clone;
    ASSERT_EQ(CKR_OK, Start(*prototype, CKF_VERIFY, pub.get(), nullptr, 0, clone));
    const Bytes data(16, 1), signature(128, 0xFF); // above the modulus
    EXPECT_EQ(CKR_SIGNATURE_INVALID,
              clone->Verify(data.data(), data.size(), signature.data(), signature.size()));

    EXPECT_EQ(hostError, ERR_peek_last_error());
    EXPECT_EQ(hostError, ERR_get_error());
    EXPECT_EQ(0u, ERR_get_error());
}
} // namespace
