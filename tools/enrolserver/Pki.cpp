/*
 * Wraps OpenSSL to read, make, issue and export certificates, and to check a CMS signature against
 * an issuing CA and its root. OpenSSL objects are mostly held in unique_ptr aliases whose deleter
 * is the matching free function, so early returns release them. Reading, making and issuing report
 * failure as a null pointer and checking reports it as false, so callers must test the result.
 * Both certificate builders fill a blank X509 in a fixed order and sign it last, because the
 * signature covers everything set before it.
 */
#include "Pki.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace enrolserver
{
namespace
{
using BioPtr = std::unique_ptr<BIO, OsslDeleter<BIO, BIO_free_all>>;
using ReqPtr = std::unique_ptr<X509_REQ, OsslDeleter<X509_REQ, X509_REQ_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, OsslDeleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, OsslDeleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OsslDeleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OsslDeleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Frees the stack and its elements, because X509_REQ_get_extensions hands the caller a newly built
// stack with extensions of its own.
struct ExtensionStackFree
{
    void operator()(STACK_OF(X509_EXTENSION) * stack) const
    {
        sk_X509_EXTENSION_pop_free(stack, X509_EXTENSION_free);
    }
};
// Frees the stack alone. The certificates in it are borrowed: from the CMS structure in
// verifySignedTerm, from the caller in chainsTo. Freeing them here would release them twice.
struct CertStackFree
{
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

// Reads bytes in place: they must outlive the BIO.
BioPtr memoryBio(const QByteArray& bytes)
{
    return BioPtr(BIO_new_mem_buf(bytes.constData(), bytes.size()));
}

// Copies the bytes out, since BIO_get_mem_data only points into the BIO's own buffer, which goes
// away with the BIO.
QByteArray bioBytes(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(length));
}

// A file that cannot be opened gives the same empty array as an empty file. The PEM readers find
// no block in it and return null, so readCertificate and readKey need no separate check.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context names the
// issuer and subject certificates: "hash" is computed from the subject's public key and "keyid" is
// taken from the issuer, so the public key must be set before this is called.
bool addExtension(X509* certificate, X509* issuer, int nid, const QByteArray& value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.constData()));
    // X509_add_ext stores a copy, so the local extension is still freed here; -1 appends it after
    // those already present.
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

void addNameEntry(X509_NAME* name, const char* field, const QString& value)
{
    // An empty value leaves the attribute out of the name altogether: a profile without a country
    // gets a subject of O and CN only.
    if (value.isEmpty())
        return;
    const QByteArray utf8 = value.toUtf8();
    // The -1 and 0 append the entry as a new name component, so the order of calls is the order of
    // the attributes in the name.
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(utf8.constData()), utf8.size(), -1, 0);
}

// Sixteen random bytes, kept positive and of full length.
bool setRandomSerial(X509* certificate)
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    // Clearing the top bit keeps the DER integer positive without an extra zero byte in front;
    // setting the next bit keeps the first byte from being zero. For example 0x00 becomes 0x40 and
    // 0xff becomes 0x7f, so the number fills sixteen bytes either way.
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7f) | 0x40);
    BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
    // Writes into the serial number the certificate already owns, so only the BIGNUM has to be
    // freed.
    const bool done =
        number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr;
    BN_free(number);
    return done;
}

// Accepts two forms, told apart by the PEM marker: PEM goes to the PEM reader, other text is
// decoded as Base64 of the DER. Null when neither parses.
ReqPtr readRequest(const QByteArray& text)
{
    if (text.contains("-----BEGIN"))
    {
        BioPtr bio = memoryBio(text);
        return ReqPtr(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    }
    const QByteArray der = QByteArray::fromBase64(text);
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.constData());
    ReqPtr request(d2i_X509_REQ(nullptr, &cursor, der.size()));
    // d2i_X509_REQ moves the cursor past what it parsed. Unless it stops exactly at the end, bytes
    // follow the request and the whole text is refused.
    if (request && cursor != reinterpret_cast<const unsigned char*>(der.constData()) + der.size())
        return nullptr;
    return request;
}

// The certificate's chain runs leaf, issuing, root, with root the only anchor.
bool chainsTo(X509* certificate, X509* issuing, X509* root)
{
    // Only the root goes into the store. The issuing CA is passed in the untrusted list, where it
    // may help to build the path but cannot end it.
    StorePtr store(X509_STORE_new());
    std::unique_ptr<STACK_OF(X509), CertStackFree> untrusted(sk_X509_new_null());
    StoreCtxPtr context(X509_STORE_CTX_new());
    if (!store || !untrusted || !context || X509_STORE_add_cert(store.get(), root) != 1 ||
        sk_X509_push(untrusted.get(), issuing) <= 0 ||
        X509_STORE_CTX_init(context.get(), store.get(), certificate, untrusted.get()) != 1 ||
        X509_verify_cert(context.get()) != 1)
        return false;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
    // A certificate signed directly by the root gives a chain of two and fails here, as does one
    // that reaches the root through a different intermediate.
    return sk_X509_num(chain) == 3 && X509_cmp(sk_X509_value(chain, 1), issuing) == 0;
}
} // namespace

// Reads the first certificate in a PEM file; null when the file cannot be read or holds none.
X509Ptr readCertificate(const QString& path)
{
    const QByteArray bytes = fileBytes(path);
    BioPtr bio = memoryBio(bytes);
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// No passphrase callback is given, so an encrypted key would make OpenSSL ask for its passphrase
// on the terminal. Null when no key can be read.
PKeyPtr readKey(const QString& path)
{
    const QByteArray bytes = fileBytes(path);
    BioPtr bio = memoryBio(bytes);
    return PKeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

PKeyPtr makeRsaKey(int bits)
{
    return PKeyPtr(EVP_RSA_gen(static_cast<unsigned int>(bits)));
}

// The steps depend on their order: the subject is complete before it is copied as the issuer name
// of a self-signed certificate, and the key is in place before the key identifiers are computed
// from it.
X509Ptr makeCertificate(const CertificateProfile& profile, EVP_PKEY* key, const KeyedCertificate* issuer)
{
    X509Ptr certificate(X509_new());
    // Version numbers count from zero, so 2 means X.509 version 3, the one that may carry
    // extensions.
    if (!certificate || X509_set_version(certificate.get(), 2) != 1 || !setRandomSerial(certificate.get()))
        return nullptr;
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    addNameEntry(subject, "C", profile.country);
    addNameEntry(subject, "O", profile.organization);
    addNameEntry(subject, "CN", profile.commonName);
    X509_set_issuer_name(certificate.get(),
                         issuer ? X509_get_subject_name(issuer->certificate.get()) : subject);
    // Both times are offsets in seconds from now, and negative ones lie in the past: -3600 starts
    // the validity an hour ago.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), profile.notBefore);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), profile.notAfter);
    X509_set_pubkey(certificate.get(), key);
    X509* signer = issuer ? issuer->certificate.get() : certificate.get();
    bool done = addExtension(certificate.get(), signer, NID_basic_constraints,
                             profile.ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
                addExtension(certificate.get(), signer, NID_key_usage,
                             profile.ca ? "critical,keyCertSign,cRLSign"
                                        : "critical,digitalSignature,keyEncipherment") &&
                addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    // A self-signed certificate goes without this extension, as there is no other key to point to.
    if (issuer)
        done = done && addExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid");
    QStringList names;
    for (const QString& dns : profile.dnsNames)
        names << QStringLiteral("DNS:") + dns;
    for (const QString& ip : profile.ipAddresses)
        names << QStringLiteral("IP:") + ip;
    if (!names.isEmpty())
        done =
            done && addExtension(certificate.get(), signer, NID_subject_alt_name, names.join(',').toUtf8());
    if (!profile.extendedKeyUsage.isEmpty())
        done = done &&
               addExtension(certificate.get(), signer, NID_ext_key_usage, profile.extendedKeyUsage.toUtf8());
    // Without an issuer the certificate is signed with its own key, so key must then hold the
    // private half and not just the public one.
    EVP_PKEY* signingKey = issuer ? issuer->key.get() : key;
    if (!done || X509_sign(certificate.get(), signingKey, EVP_sha256()) <= 0)
        return nullptr;
    return certificate;
}

QByteArray pemOf(X509* certificate)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate);
    return bioBytes(bio.get());
}

// With no cipher given, the private key is written unencrypted.
QByteArray pemOf(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return bioBytes(bio.get());
}

// Starting from a null pointer, i2d_X509 allocates the buffer itself, which is why it is copied
// and then released with OPENSSL_free.
QByteArray derOf(X509* certificate)
{
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0)
        return QByteArray();
    QByteArray bytes(reinterpret_cast<const char*>(der), length);
    OPENSSL_free(der);
    return bytes;
}

QByteArray pkcs12Of(const KeyedCertificate& holder, const QString& friendlyName, const QByteArray& password)
{
    const QByteArray name = friendlyName.toUtf8();
    // The null stands for further CA certificates, so the holder's is the only one inside; the
    // zeros choose the library's default algorithms, iteration counts and key type.
    PKCS12* pkcs12 = PKCS12_create(password.constData(), name.constData(), holder.key.get(),
                                   holder.certificate.get(), nullptr, 0, 0, 0, 0, 0);
    if (pkcs12 == nullptr)
        return QByteArray();
    BioPtr bio(BIO_new(BIO_s_mem()));
    i2d_PKCS12_bio(bio.get(), pkcs12);
    PKCS12_free(pkcs12);
    return bioBytes(bio.get());
}

// Takes just the subject, the public key and the alternative names from the request. The validity,
// the usages and the CA flag are fixed here, whatever the request asks for.
X509Ptr issueFromRequest(const QByteArray& text, const KeyedCertificate& issuer)
{
    ReqPtr request = readRequest(text);
    if (!request)
        return nullptr;
    EVP_PKEY* key = X509_REQ_get0_pubkey(request.get());
    const int signature = X509_REQ_get_signature_nid(request.get());
    // The request is checked with the key it carries, which shows that the requester holds the
    // private key. Non-RSA keys and signatures other than the two listed are refused first.
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA ||
        (signature != NID_sha1WithRSAEncryption && signature != NID_sha256WithRSAEncryption) ||
        X509_REQ_verify(request.get(), key) != 1)
        return nullptr;

    X509Ptr certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), 2) != 1 || !setRandomSerial(certificate.get()) ||
        X509_set_subject_name(certificate.get(), X509_REQ_get_subject_name(request.get())) != 1 ||
        X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer.certificate.get())) != 1 ||
        X509_set_pubkey(certificate.get(), key) != 1)
        return nullptr;
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    // Valid from this moment for 365 days, or 31536000 seconds.
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 365L * 24 * 3600);
    X509* signer = issuer.certificate.get();
    // An end-user certificate never serves TLS.
    bool done = addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
                addExtension(certificate.get(), signer, NID_key_usage,
                             "critical,digitalSignature,nonRepudiation,keyEncipherment") &&
                addExtension(certificate.get(), signer, NID_ext_key_usage, "clientAuth,emailProtection") &&
                addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash") &&
                addExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid");
    // A request without extensions skips the loop.
    std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionStackFree> requested(
        X509_REQ_get_extensions(request.get()));
    for (int i = 0; done && requested && i < sk_X509_EXTENSION_num(requested.get()); ++i)
    {
        X509_EXTENSION* extension = sk_X509_EXTENSION_value(requested.get(), i);
        // Other requested extensions are dropped, so a request cannot make itself a CA or add
        // usages to those set above.
        if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) == NID_subject_alt_name)
            done = X509_add_ext(certificate.get(), extension, -1) == 1;
    }
    if (!done || X509_sign(certificate.get(), issuer.key.get(), EVP_sha256()) <= 0)
        return nullptr;
    return certificate;
}

bool verifySignedTerm(const QByteArray& der, const QByteArray& content, X509* issuing, X509* root,
                      const QString& commonName)
{
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.constData());
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, der.size()));
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
        return false;
    BioPtr out(BIO_new(BIO_s_mem()));
    // The signer's chain is checked below, against the issuing CA only.
    if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, out.get(), CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) !=
            1 ||
        bioBytes(out.get()) != content)
        return false;
    // The signers are known once CMS_verify has run. Their certificates still belong to cms, which
    // is declared earlier and so outlives this stack.
    std::unique_ptr<STACK_OF(X509), CertStackFree> signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) < 1)
        return false;
    // Each signer has to pass both tests, so one stranger among several valid signers fails the
    // whole term.
    for (int i = 0; i < sk_X509_num(signers.get()); ++i)
    {
        X509* signer = sk_X509_value(signers.get(), i);
        if (!chainsTo(signer, issuing, root) || commonNameOf(signer) != commonName)
            return false;
    }
    return true;
}

// Uses the first common name in the subject if there are several; a subject without one gives a
// null string.
QString commonNameOf(X509* certificate)
{
    X509_NAME* name = X509_get_subject_name(certificate);
    const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at < 0)
        return QString();
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
    if (length < 0)
        return QString();
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(utf8), length);
    OPENSSL_free(utf8);
    return text;
}
} // namespace enrolserver
