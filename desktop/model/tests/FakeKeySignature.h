// OpenSSL's SHA1withRSA signature with the fake module's test key, to hold
// the module's (and the manager's) signatures against.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

inline std::string fakeKeySignature(const std::string& pem, const std::string& data)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string signature(256, '\0');
    size_t length = signature.size();
    const bool ok = key && EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key) == 1 &&
                    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(&signature[0]), &length,
                                   reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    signature.resize(ok ? length : 0);
    return signature;
}
