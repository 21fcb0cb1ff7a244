// A message digest over OpenSSL's EVP interface; every OpenSSL failure is an OSSLException.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

class OSSLHash
{
  public:
    // digest: what EVP_sha256() and its siblings return. Feeds data at once.
    OSSLHash(const EVP_MD* digest, const std::string& data);
    ~OSSLHash();
    // One context each: a copy would free it twice.
    OSSLHash(const OSSLHash&) = delete;
    OSSLHash& operator=(const OSSLHash&) = delete;

    // The first call after construction or Final sets the context up anew.
    void Update(const std::string& data);
    std::string Final();

  private:
    struct ContextFree
    {
        void operator()(EVP_MD_CTX* context) const;
    };
    std::unique_ptr<EVP_MD_CTX, ContextFree> context;
    const EVP_MD* digest;
    bool initialised = false;
};
