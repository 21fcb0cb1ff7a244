/*
 * Computes one digest at a time over a reusable OpenSSL context. The initialised flag links the
 * methods: Update sets the context up when the flag is off, and Final clears it, so the next
 * Update starts a fresh digest while a second Final in a row throws.
 */
#include "OSSLHash.h"

#include "OSSLException.h"

#include <openssl/evp.h>

void OSSLHash::ContextFree::operator()(EVP_MD_CTX* c) const
{
    EVP_MD_CTX_free(c);
}

OSSLHash::OSSLHash(const EVP_MD* digest, const std::string& data) : context(EVP_MD_CTX_new()), digest(digest)
{
    Update(data);
}

OSSLHash::~OSSLHash()
{
    if (initialised)
    {
        unsigned char scratch[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context.get(), scratch, &length);
    }
}

void OSSLHash::Update(const std::string& data)
{
    if (!initialised)
    {
        if (!context || EVP_DigestInit_ex(context.get(), digest, nullptr) == 0)
            throw OSSLException("OSSLHash::Update() : EVP_DigestInit_ex() failed", true);
        initialised = true;
    }
    // Empty data skips only the feeding; the context is already set up by now, so Final after an
    // empty Update gives the digest of zero bytes.
    if (!data.empty() && EVP_DigestUpdate(context.get(), data.data(), data.size()) == 0)
        throw OSSLException("OSSLHash::Update() : EVP_DigestUpdate() failed", true);
}

std::string OSSLHash::Final()
{
    if (!initialised)
        throw OSSLException("OSSLHash::Final() : Not initialised", true);
    unsigned char value[64] = {};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), value, &length) == 0)
        throw OSSLException("OSSLHash::Final() : EVP_DigestFinal() failed", true);
    initialised = false;
    return std::string(reinterpret_cast<const char*>(value), length);
}
