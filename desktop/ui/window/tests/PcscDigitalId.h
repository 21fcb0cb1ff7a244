// Certificates and the PKCS#11 iD of a key for the window tests over the real
// token library: what a digital ID made by OpenSSL holds.
#pragma once

#include <QByteArray>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

// A certificate for `key` named `commonName`, signed by `issuerKey` under `issuer`'s name (itself when null).
inline X509* certificate(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                         long serial)
{
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert, key);
    if (issuer == nullptr)
    {
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, issuerKey, EVP_sha256());
    return cert;
}

// The PKCS#11 iD of a key pair: SHA-1 of the RSA modulus.
inline QByteArray pkcs11Id(EVP_PKEY* key)
{
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key, "n", &n);
    QByteArray modulus(BN_num_bytes(n), '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char*>(modulus.data()));
    BN_free(n);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(modulus.constData()), size_t(modulus.size()), digest);
    return QByteArray(reinterpret_cast<const char*>(digest), SHA_DIGEST_LENGTH);
}
