#include "OsslContext.h"

#include "OsslRsa.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace
{
class COsslLibrary
{
  public:
    COsslLibrary()
    {
        // Has OpenSSL register its exit clean-up now, before the reaper below:
        // exit handlers run last registered first, so the context goes before
        // OpenSSL. No option means nothing to do to OpenSSL; the error texts
        // are the one option that changes nothing else for the host.
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        m_ctx = OSSL_LIB_CTX_new();
        if (!m_ctx)
            return;
        m_default = OSSL_PROVIDER_load(m_ctx, "default");
        // Without it only DES, RC2 and RC4 are missing: their mechanisms fail at Init.
        m_legacy = OSSL_PROVIDER_load(m_ctx, "legacy");
    }

    ~COsslLibrary()
    {
        for (auto& entry : m_digests)
            EVP_MD_free(entry.second);
        for (auto& entry : m_ciphers)
            EVP_CIPHER_free(entry.second);
        if (m_legacy)
            OSSL_PROVIDER_unload(m_legacy);
        if (m_default)
            OSSL_PROVIDER_unload(m_default);
        OSSL_LIB_CTX_free(m_ctx);
    }

    COsslLibrary(const COsslLibrary&) = delete;
    COsslLibrary& operator=(const COsslLibrary&) = delete;

    OSSL_LIB_CTX* Context() const { return m_ctx; }

    const EVP_MD* Digest(const char* name) { return Fetch(m_digests, name, EVP_MD_fetch); }

    const EVP_CIPHER* Cipher(const char* name) { return Fetch(m_ciphers, name, EVP_CIPHER_fetch); }

  private:
    template <class T, class F> const T* Fetch(std::map<std::string, T*>& cache, const char* name, F fetch)
    {
        if (!m_ctx || !name)
            return nullptr;
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = cache.find(name);
        if (found != cache.end())
            return found->second;
        COsslErrorScope errors;
        T* fetched = fetch(m_ctx, name, nullptr);
        // A failed fetch is not remembered: it costs only the look-up.
        if (fetched)
            cache.emplace(name, fetched);
        return fetched;
    }

    OSSL_LIB_CTX* m_ctx = nullptr;
    OSSL_PROVIDER* m_default = nullptr;
    OSSL_PROVIDER* m_legacy = nullptr;
    std::mutex m_mutex;
    std::map<std::string, EVP_MD*> m_digests;
    std::map<std::string, EVP_CIPHER*> m_ciphers;
};

std::mutex libraryMutex;
COsslLibrary* library = nullptr;
std::atomic<bool> libraryGone{false};

bool OpenSslStopped()
{
    // OpenSSL's own OPENSSL_INIT_BASE_ONLY (reserved in crypto.h): after the
    // cleanup it answers 0 without raising an error, before it it only makes
    // sure the base is initialised.
    constexpr uint64_t kBaseOnly = 0x00040000L;
    return OPENSSL_init_crypto(kBaseOnly, nullptr) != 1;
}

// Made right after the context, so it goes before OpenSSL's own clean-up.
struct CLibraryReaper
{
    ~CLibraryReaper()
    {
        std::lock_guard<std::mutex> lock(libraryMutex);
        libraryGone = true;
        const bool running = !OpenSslStopped();
        // Keys of objects that outlive the context (an exit without
        // C_Finalize) cannot be freed after it.
        COsslKeyCache::DropEvery(running);
        if (running)
            delete library;
        library = nullptr;
    }
};

COsslLibrary* Library()
{
    std::lock_guard<std::mutex> lock(libraryMutex);
    if (!library && !libraryGone)
    {
        library = new COsslLibrary;
        static CLibraryReaper reaper;
    }
    return library;
}
} // namespace

OSSL_LIB_CTX* OsslLibContext()
{
    COsslLibrary* l = Library();
    return l ? l->Context() : nullptr;
}

const EVP_MD* OsslFetchDigest(const char* name)
{
    COsslLibrary* l = Library();
    return l ? l->Digest(name) : nullptr;
}

const EVP_CIPHER* OsslFetchCipher(const char* name)
{
    COsslLibrary* l = Library();
    return l ? l->Cipher(name) : nullptr;
}

bool OsslRunning()
{
    return !libraryGone && !OpenSslStopped();
}

OsslCipherRef::OsslCipherRef(const OsslCipherRef& other)
    : m_name(other.m_name), m_cipher(other.m_cipher.load()), m_fetched(other.m_fetched.load())
{
}

OsslCipherRef& OsslCipherRef::operator=(const OsslCipherRef& other)
{
    m_name = other.m_name;
    m_cipher = other.m_cipher.load();
    m_fetched = other.m_fetched.load();
    return *this;
}

OsslCipherRef::operator const EVP_CIPHER*() const
{
    // Two threads may both fetch: the library's cache gives both the same cipher.
    if (!m_fetched.load(std::memory_order_acquire))
    {
        m_cipher.store(OsslFetchCipher(m_name), std::memory_order_relaxed);
        m_fetched.store(true, std::memory_order_release);
    }
    return m_cipher.load(std::memory_order_relaxed);
}

COsslErrorScope::COsslErrorScope()
{
    ERR_set_mark();
}

COsslErrorScope::~COsslErrorScope()
{
    ERR_pop_to_mark();
}
