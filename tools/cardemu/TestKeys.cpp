/*
 * Generates RSA key pairs and self-signed certificates through OpenSSL and hands them on as plain
 * byte strings. MakeRsaKey stores the parts of a new key, and MakeCertificate parses the stored
 * private key back, so no OpenSSL object passes between the two. Failures reported to Check become
 * exceptions, and the unique_ptr deleters free what was allocated by then.
 */
#include "cardemu/TestKeys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace CardEmu::TestKeys
{
namespace
{
struct PkeyFree
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free
{
    void operator()(X509* p) const { X509_free(p); }
};
struct BnFree
{
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

void Check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("TestKeys: ") + what);
}

// The i2d functions run twice: with a null target they return just the DER length, then they write
// and advance the pointer they are given. Hence p is a copy of out.data(), and both lengths must
// agree.
template <class I2d, class T> Bytes Encode(I2d i2d, T* object, const char* what)
{
    const int n = i2d(object, nullptr);
    Check(n > 0, what);
    Bytes out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    Check(i2d(object, &p) == n, what);
    return out;
}

Bytes BigNumParam(const EVP_PKEY* key, const char* name)
{
    BIGNUM* raw = nullptr;
    // With raw null, OpenSSL allocates the BIGNUM and the caller owns it.
    Check(EVP_PKEY_get_bn_param(key, name, &raw) == 1, name);
    std::unique_ptr<BIGNUM, BnFree> bn(raw);
    // BN_num_bytes leaves out leading zeros: exponent 65537 gives the 3 bytes 01 00 01.
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return out;
}

Pkey Load(const RsaKey& key)
{
    const unsigned char* p = key.privateKey.data();
    Pkey pkey(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(key.privateKey.size())));
    Check(pkey != nullptr, "private key");
    return pkey;
}
} // namespace

RsaKey MakeRsaKey(unsigned bits)
{
    Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    Check(pkey != nullptr, "RSA key generation");
    RsaKey key;
    key.bits = bits;
    key.modulus = BigNumParam(pkey.get(), OSSL_PKEY_PARAM_RSA_N);
    key.publicExponent = BigNumParam(pkey.get(), OSSL_PKEY_PARAM_RSA_E);
    key.publicKey = Encode(i2d_PublicKey, pkey.get(), "public key");
    key.privateKey = Encode(i2d_PrivateKey, pkey.get(), "private key");
    return key;
}

Bytes MakeCertificate(const RsaKey& key, const std::string& commonName, std::uint64_t serial,
                      const std::string& organisation)
{
    Pkey pkey = Load(key);
    std::unique_ptr<X509, X509Free> cert(X509_new());
    Check(cert != nullptr, "certificate");
    // Versions are encoded from zero, so 2 means v3.
    Check(X509_set_version(cert.get(), 2) == 1, "version");
    Check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial) == 1, "serial number");
    Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr, "validity");
    Check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600) != nullptr, "validity");
    X509_NAME* name = X509_get_subject_name(cert.get());
    auto text = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.c_str()); };
    Check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, text(organisation), -1, -1, 0) == 1, "O");
    Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, text(commonName), -1, -1, 0) == 1, "CN");
    // name points into the certificate, so both entries must be in place before it is copied as
    // issuer.
    Check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
    Check(X509_set_pubkey(cert.get(), pkey.get()) == 1, "public key");
    // Signing comes last because the signature covers the fields set above; it returns the
    // signature's length, not 1.
    Check(X509_sign(cert.get(), pkey.get(), EVP_sha256()) > 0, "signature");
    return Encode(i2d_X509, cert.get(), "certificate encoding");
}

} // namespace CardEmu::TestKeys
