// Keys, names and certificates made at test time for the OpenSSL helper tests.
#pragma once

#include "x509ac.h"

#include <QByteArray>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

// Builds keys, names, certificates and attribute certificates in memory through OpenSSL, so a test
// that uses them reads no fixture files. A test makes a key first, then an issuer certificate, and
// passes both to the makers of whatever that issuer signs. Results come back in unique_ptr aliases
// whose deleters call the matching OpenSSL free function, while uriName and encoded return raw
// pointers that the caller must free or hand over. The PEM helpers at the end turn such an object
// into text.
struct X509Free
{
    void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct NameFree
{
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct AcFree
{
    void operator()(X509AC* a) const { X509AC_free(a); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;
using AcPtr = std::unique_ptr<X509AC, AcFree>;

// Each call generates a new key, so two certificates share one only when the test passes the same
// key twice. The pointer is empty if generation fails.
inline PKeyPtr makeKey()
{
    return PKeyPtr(EVP_EC_gen("P-256"));
}

// A name from (field, value) pairs, in order; fields by short name or dotted identifier.
inline NamePtr makeName(const std::vector<std::pair<const char*, const char*>>& entries)
{
    NamePtr name(X509_NAME_new());
    // A length of -1 takes the text up to its terminating zero, a position of -1 appends, and set
    // 0 starts a new RDN. The pairs CN, O therefore give two RDNs in that order.
    for (const auto& entry : entries)
        X509_NAME_add_entry_by_txt(name.get(), entry.first, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(entry.second), -1, -1, 0);
    return name;
}

inline void addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    // The issuer and subject in the context are what values such as "hash" are computed from, so
    // cert must already hold its public key here.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    // The value is in the syntax of an openssl configuration file. One that does not parse gives
    // null, and the certificate then goes without that extension.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext != nullptr)
    {
        // X509_add_ext stores a copy, so ext is still ours to free.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
}

// A general name of the URI kind.
inline GENERAL_NAME* uriName(const char* text)
{
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* value = ASN1_IA5STRING_new();
    ASN1_STRING_set(value, text, -1);
    // The name takes ownership of value; freeing the name frees both.
    GENERAL_NAME_set0_value(name, GEN_URI, value);
    return name;
}

// An attribute value: the DER of `value` as a SEQUENCE string; the caller owns it.
inline ASN1_STRING* encoded(const void* value, const ASN1_ITEM* item)
{
    unsigned char* out = nullptr;
    // With out null, OpenSSL allocates the buffer itself, hence the OPENSSL_free below once the
    // string has its copy.
    const int length = ASN1_item_i2d(static_cast<const ASN1_VALUE*>(value), &out, item);
    ASN1_STRING* s = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    ASN1_STRING_set(s, out, length);
    OPENSSL_free(out);
    return s;
}

// A certificate for subject's key, signed by issuerKey (issuer null: self-signed).
inline X509Ptr makeCertificate(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                               long serial, bool ca,
                               const std::vector<std::pair<int, const char*>>& extensions = {})
{
    X509Ptr cert(X509_new());
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    NamePtr subject = makeName({{"CN", commonName}, {"O", "Dunvale Test"}});
    X509_set_subject_name(cert.get(), subject.get());
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject.get());
    // Valid from an hour ago for 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
    X509_set_pubkey(cert.get(), key);
    X509* signer = issuer ? issuer : cert.get();
    if (ca)
    {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    }
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    for (const auto& extension : extensions)
        addExtension(cert.get(), signer, extension.first, extension.second);
    // Signing comes last because the signature covers every field set above.
    X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256());
    return cert;
}

// A signed version-2 attribute certificate issued by issuer (v2Form with a directoryName).
inline AcPtr makeAttributeCertificate(X509* holder, X509* issuer, EVP_PKEY* issuerKey, long serial)
{
    AcPtr ac(X509AC_new());
    X509AC_INFO* info = ac->info;
    // Counted from zero again: 1 is version 2.
    ASN1_INTEGER_set(info->version, 1);
    info->holder->baseCertID = X509AC_ISSUER_SERIAL_new();
    GENERAL_NAME* holderName = GENERAL_NAME_new();
    // The holder is identified by its certificate's issuer name and serial. The name is duplicated
    // because the general name takes ownership of what it is given.
    GENERAL_NAME_set0_value(holderName, GEN_DIRNAME, X509_NAME_dup(X509_get_issuer_name(holder)));
    sk_GENERAL_NAME_push(info->holder->baseCertID->issuer, holderName);
    ASN1_STRING_copy(info->holder->baseCertID->serial, X509_get0_serialNumber(holder));
    // The type selects which member of the union d is in use; 1 goes with v2Form.
    info->issuer->type = 1;
    info->issuer->d.v2Form = X509AC_V2FORM_new();
    info->issuer->d.v2Form->issuer = GENERAL_NAMES_new();
    GENERAL_NAME* issuerName = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(issuerName, GEN_DIRNAME, X509_NAME_dup(X509_get_subject_name(issuer)));
    sk_GENERAL_NAME_push(info->issuer->d.v2Form->issuer, issuerName);
    ASN1_INTEGER_set(info->serial, serial);
    ASN1_GENERALIZEDTIME_set(info->validity->notBefore, time(nullptr) - 3600);
    ASN1_GENERALIZEDTIME_set(info->validity->notAfter, time(nullptr) + 3600L * 24);
    // Fills in the inner and the outer algorithm alike, then signs the encoded info, so no field
    // of info may change afterwards.
    ASN1_item_sign(ASN1_ITEM_rptr(X509AC_INFO), info->algor, ac->algor, ac->signature, info, issuerKey,
                   EVP_sha256());
    return ac;
}

// What writer puts into a memory BIO.
inline QByteArray pemText(const std::function<void(BIO*)>& writer)
{
    BIO* bio = BIO_new(BIO_s_mem());
    writer(bio);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied before the BIO is
    // freed.
    QByteArray bytes(data, int(length));
    BIO_free(bio);
    return bytes;
}

inline QByteArray pemOf(X509* cert)
{
    return pemText([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
}
