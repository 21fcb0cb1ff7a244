// OpenSSL's memory seen from outside: this program gives OpenSSL its own
// allocation functions before anything else runs, and looks into every block
// OpenSSL frees. A key object's prepared OpenSSL key must leave no copy of the
// private exponent behind in freed memory when the object is destroyed.
#include "CryptoTestSlot.h"
#include "OsslTestKit.h"
#include "PrivateRegistry.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
using kit::Bytes;

struct Header
{
    size_t size;
    size_t alignment;
};

// 16-byte pieces of the exponent, as written (big-endian) and as OpenSSL's
// numbers hold it in memory (least significant byte first).
std::vector<Bytes> needles;
std::atomic<bool> watching{false};
std::atomic<int> blocksWithSecret{0};

void Inspect(const void* block, size_t size)
{
    if (!watching)
        return;
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (const Bytes& needle : needles)
        if (size >= needle.size() && memmem(bytes, size, needle.data(), needle.size()))
        {
            ++blocksWithSecret;
            return;
        }
}

void* Allocate(size_t size, const char*, int)
{
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (!header)
        return nullptr;
    header->size = size;
    return header + 1;
}

void Release(void* block, const char*, int)
{
    if (!block)
        return;
    Header* header = static_cast<Header*>(block) - 1;
    Inspect(block, header->size);
    std::free(header);
}

void* Reallocate(void* block, size_t size, const char* file, int line)
{
    if (!block)
        return Allocate(size, file, line);
    void* moved = Allocate(size, file, line);
    if (moved)
    {
        std::memcpy(moved, block, std::min(size, (static_cast<Header*>(block) - 1)->size));
        Release(block, file, line);
    }
    return moved;
}

const bool hooked = CRYPTO_set_mem_functions(Allocate, Reallocate, Release) == 1;

void WatchFor(const Bytes& secret)
{
    needles.clear();
    const Bytes reversed(secret.rbegin(), secret.rend());
    for (const Bytes* form : {&secret, &reversed})
        for (size_t at : {size_t{0}, form->size() / 2, form->size() - 16})
            needles.emplace_back(form->begin() + at, form->begin() + at + 16);
}

TEST(PreparedKeyMemory, NoFreedBlockHoldsThePrivateExponentAfterTheKeyIsDestroyed)
{
    ASSERT_TRUE(hooked) << "OpenSSL allocated before main";
    ASSERT_TRUE(moduletest::UsePrivateRegistry(DUNVALE_SCARD_DOUBLE));
    EVP_PKEY* key = kit::RsaKey(1024);
    const Bytes d = kit::Component(key, OSSL_PKEY_PARAM_RSA_D);
    ASSERT_GE(d.size(), 32u);
    WatchFor(d);

    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    auto* manager = new cryptoslot::CCryptoSlotManager;
    globalSlotManager->SetSessionSlotManager(0, manager);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(C_OpenSession(0xCD01, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    std::vector<Bytes> values;
    std::vector<CK_ATTRIBUTE> tmpl = cryptoslot::RsaPrivateTemplate(key, values);

    watching = true;
    CK_OBJECT_HANDLE object = 0;
    ASSERT_EQ(C_CreateObject(h, tmpl.data(), tmpl.size(), &object), CKR_OK);
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE data[] = "to be signed";
    CK_BYTE signature[128];
    for (int i = 0; i < 2; ++i)
    {
        CK_ULONG length = sizeof signature;
        ASSERT_EQ(C_SignInit(h, &mechanism, object), CKR_OK);
        ASSERT_EQ(C_Sign(h, data, sizeof data, signature, &length), CKR_OK);
    }
    ASSERT_EQ(C_DestroyObject(h, object), CKR_OK);
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(blocksWithSecret, 0);

    // The watch itself: a block freed with the exponent in it is seen.
    void* careless = OPENSSL_malloc(d.size());
    std::memcpy(careless, d.data(), d.size());
    OPENSSL_free(careless);
    watching = false;
    EXPECT_EQ(blocksWithSecret, 1);
}
} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
