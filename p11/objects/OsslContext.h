// The library's own OpenSSL library context. The module runs inside programs
// that use OpenSSL themselves (Firefox, the desktop program): single DES, RC2
// and RC4 need the "legacy" provider, and loading it into the host's default
// context would change what the host gets. Every algorithm the software
// mechanisms use is fetched from this context instead.
#pragma once

#include <openssl/types.h>

#include <atomic>

// Made at first use with the "default" and "legacy" providers; null when
// OpenSSL cannot make it. Freed with the library's static objects: on dlclose
// after the unload routine has ended every session, at process exit before
// OpenSSL cleans up and before that routine runs.
OSSL_LIB_CTX* OsslLibContext();
// False once the context is freed or OpenSSL has cleaned up (process exit):
// what is left over then is not freed but left to the exit.
bool OsslRunning();

// Fetched once and kept for the life of the context; null when the providers
// lack the algorithm. Names as OpenSSL spells them ("SHA256", "DES-EDE3-CBC").
const EVP_MD* OsslFetchDigest(const char* name);
const EVP_CIPHER* OsslFetchCipher(const char* name);

// A cipher by name, fetched at its first use: a mechanism list made at recognition loads no
// provider until a mechanism is used. Also made from a cipher already fetched.
class OsslCipherRef
{
  public:
    OsslCipherRef(const EVP_CIPHER* cipher = nullptr) : m_cipher(cipher), m_fetched(true) {}
    explicit OsslCipherRef(const char* name) : m_name(name) {}
    OsslCipherRef(const OsslCipherRef& other);
    OsslCipherRef& operator=(const OsslCipherRef& other);

    // Null when the providers lack the algorithm.
    operator const EVP_CIPHER*() const;

  private:
    const char* m_name = nullptr;
    mutable std::atomic<const EVP_CIPHER*> m_cipher{nullptr};
    mutable std::atomic<bool> m_fetched{false};
};

// Removes the OpenSSL errors raised on this thread while it lives, so that the
// host program never finds our failures on its own error queue.
class COsslErrorScope
{
  public:
    COsslErrorScope();
    ~COsslErrorScope();
    COsslErrorScope(const COsslErrorScope&) = delete;
    COsslErrorScope& operator=(const COsslErrorScope&) = delete;
};
