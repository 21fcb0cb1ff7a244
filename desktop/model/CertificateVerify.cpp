/*
 * Prepares certificate chain checks with OpenSSL, asks OCSP responders about revocation, and
 * collects what the text of a failure needs. A VerificationContext holds the trust anchors and is
 * bound to one certificate by init(); after a failed check, describeChainFailure() reads the cause
 * from the OpenSSL context. askChainResponders() walks a chain, takes each responder's address
 * from the certificate's extensions and hands it to askResponder(). One set of bounds can serve a
 * whole walk, so its queries share a deadline and a cancel flag.
 */
#include "CertificateVerify.h"

#include "GuiUtilities.h"
#include "QOpenSSL.h"

#include <QDir>
#include <QFile>

#include <ctime>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace
{
// The production authorities the configuration bundles for its enrolment servers: the first
// certificate of each file.
const QString configuredAuthorities = QStringLiteral(":/ca_certificates/ca_certificates");

// Files that can't be opened or parsed are skipped, and the errors they leave in OpenSSL's queue
// are cleared at the end so that no later call takes them for its own.
void addConfiguredAuthorities(X509_STORE* store)
{
    const QDir folder(configuredAuthorities);
    for (const QString& name : folder.entryList(QDir::Files))
    {
        QFile file(folder.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray pem = file.read(1 << 20);
        BIO* bio = BIO_new_mem_buf(pem.constData(), pem.size());
        X509* authority = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        // The store takes its own reference, so the certificate is freed here whether or not it
        // was added.
        if (authority != nullptr)
            X509_STORE_add_cert(store, authority);
        X509_free(authority);
        BIO_free(bio);
    }
    ERR_clear_error();
}
} // namespace

// Reads the responder's address from an authority information access extension. Entries for other
// methods are skipped, and of several OCSP entries the last one with a value wins. Empty if the
// extension can't be decoded.
QString ocspAddressOf(X509_EXTENSION* extension)
{
    auto* access = static_cast<AUTHORITY_INFO_ACCESS*>(X509V3_EXT_d2i(extension));
    if (access == nullptr)
        return QString();
    QString result;
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(access); ++i)
    {
        const ACCESS_DESCRIPTION* description = sk_ACCESS_DESCRIPTION_value(access, i);
        if (OBJ_obj2nid(description->method) != NID_ad_OCSP)
            continue;
        QVector<QString> keys, values;
        QOpenSSL::get_GeneralName(description->location, keys, values);
        if (!values.isEmpty())
            result = values.first();
    }
    AUTHORITY_INFO_ACCESS_free(access);
    return result;
}

// Returns the first address that is not empty and then stops looking. A certificate without
// extensions gives a null stack, whose count is -1, so the loop does not run.
QByteArray ocspUrlOf(const STACK_OF(X509_EXTENSION) * extensions,
                     const std::function<QString(X509_EXTENSION*)>& parse)
{
    QByteArray url;
    for (int i = 0; url.isEmpty() && i < sk_X509_EXTENSION_num(extensions); ++i)
    {
        X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions, i);
        if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) == NID_info_access)
            url = parse(extension).toLocal8Bit();
    }
    return url;
}

// Prefers the first common name and falls back to the whole subject if there is none, or if it is
// empty or can't be converted. A null certificate gives an empty string.
QString certificateName(X509* certificate)
{
    X509_NAME* subject = certificate != nullptr ? X509_get_subject_name(certificate) : nullptr;
    if (subject == nullptr)
        return QString();
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at >= 0)
    {
        unsigned char* text = nullptr;
        const int length =
            ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
        if (length >= 0)
        {
            const QString name = QString::fromUtf8(reinterpret_cast<const char*>(text), length);
            OPENSSL_free(text);
            if (!name.isEmpty())
                return printableExcerpt(name);
        }
    }
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr)
        return QString();
    // Without the ESC_MSB flag, letters beyond ASCII stay UTF-8 bytes, which fromUtf8() can read,
    // and are not turned into backslash escapes.
    X509_NAME_print_ex(bio, subject, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The data belongs to the BIO and has no terminating NUL, so it is copied by length before the
    // BIO is freed.
    const QString name = QString::fromUtf8(data, int(length));
    BIO_free(bio);
    return printableExcerpt(name);
}

// Call it after a failed verification, while the context still holds the error. A date is set only
// for an expired certificate, its end, or for one not yet valid, its start.
void describeChainFailure(X509_STORE_CTX* context, VerificationDetail* detail)
{
    if (detail == nullptr)
        return;
    X509* failed = X509_STORE_CTX_get_current_cert(context);
    detail->certificate = certificateName(failed);
    const int error = X509_STORE_CTX_get_error(context);
    const ASN1_TIME* date = nullptr;
    if (failed != nullptr && error == X509_V_ERR_CERT_HAS_EXPIRED)
        date = X509_get0_notAfter(failed);
    else if (failed != nullptr && error == X509_V_ERR_CERT_NOT_YET_VALID)
        date = X509_get0_notBefore(failed);
    tm parts{};
    // timegm() reads the broken-down time as UTC; mktime() would shift it by the local time zone.
    if (date != nullptr && ASN1_TIME_to_tm(date, &parts) == 1)
        detail->date = QDateTime::fromSecsSinceEpoch(qint64(timegm(&parts)), Qt::UTC);
}

// Asks one responder about a certificate or, if that is null, about the attribute certificate.
quint32 askResponder(const QByteArray& url, X509* certificate, X509AC* attributeCertificate, X509* issuer,
                     VerificationDetail* detail, const OcspBounds* bounds)
{
    spc_store_config store;
    QOpenSSL::spc_init_x509store(&store);
    // The store frees its certificates at the end, so it gets a copy and the caller keeps its own
    // issuer.
    X509* storeIssuer = QOpenSSL::copyX509(issuer);
    if (storeIssuer != nullptr && !sk_X509_push(store.certs, storeIssuer))
        X509_free(storeIssuer);
    QByteArray address = url; // a NUL-terminated copy the query may point into
    spc_ocsp_query query;
    query.url = address.data();
    query.cert = certificate;
    query.acert = attributeCertificate;
    query.issuer = issuer;
    query.store = &store;
    query.bounds = bounds;
    const int code = QOpenSSL::spc_verify_via_ocsp(&query, certificate != nullptr ? 1 : 2);
    // Only what the text of a failure names: a good answer's dates say nothing.
    if (detail != nullptr && code != SPC_OCSPRESULT_CERTIFICATE_VALID)
    {
        detail->fault = query.fault;
        if (code == SPC_OCSPRESULT_ANSWER_EXPIRED || code == SPC_OCSPRESULT_ANSWER_NOT_YET_VALID)
        {
            detail->thisUpdate = query.thisUpdate;
            detail->nextUpdate = query.nextUpdate;
        }
    }
    sk_X509_pop_free(store.certs, X509_free);
    sk_X509_CRL_pop_free(store.crls, X509_CRL_free);
    return quint32(code);
}

// The time starts to run here and not with the first query. Only the pointer to the flag is kept,
// so the flag must outlive the bounds.
OcspBounds verificationBounds(const std::atomic<bool>* cancelled)
{
    OcspBounds bounds;
    bounds.deadline = QDeadlineTimer(QOpenSSL::verifyTimeout());
    bounds.cancelled = cancelled;
    return bounds;
}

// Expects each certificate to be followed by its issuer. In a chain of three, the first is asked
// about with the second as issuer and the second with the third; the last is not asked about. The
// first answer other than good ends the walk, while a link without an address only changes a good
// result to "not asked".
quint32 askChainResponders(STACK_OF(X509) * chain, VerificationDetail* detail, const OcspBounds* bounds)
{
    bool notAsked = false;
    for (int i = 0; i + 1 < sk_X509_num(chain); ++i)
    {
        X509* link = sk_X509_value(chain, i);
        const QByteArray url = ocspUrlOf(X509_get0_extensions(link), ocspAddressOf);
        if (url.isEmpty())
        {
            notAsked = true;
            continue;
        }
        if (detail != nullptr)
            detail->responderAsked = true;
        const quint32 code = askResponder(url, link, nullptr, sk_X509_value(chain, i + 1), detail, bounds);
        if (code != CERTVERIFY_GOOD)
        {
            if (detail != nullptr)
                detail->certificate = certificateName(link);
            return code;
        }
    }
    return notAsked ? quint32(CERTVERIFY_REVOCATION_NOT_ASKED) : quint32(CERTVERIFY_GOOD);
}

// Keeps the pointer to the stack, which therefore has to outlive the object. With the system
// anchors the stack only helps to build the chain; otherwise its certificates are the sole
// anchors.
VerificationContext::VerificationContext(STACK_OF(X509) * caStack, Anchors anchors) : stack(caStack)
{
    store = X509_STORE_new();
    if (store == nullptr)
        return;
    if (anchors == SystemAnchors)
    {
        X509_STORE_set_default_paths(store);
        addConfiguredAuthorities(store);
        // A store with no file or folder in its place is no error: it trusts nothing there.
        ERR_clear_error();
    }
    else
    {
        for (int i = 0; i < sk_X509_num(caStack); ++i)
            X509_STORE_add_cert(store, sk_X509_value(caStack, i));
        // Lets a chain end at any certificate in the store, so an intermediate one can serve as
        // anchor without its root.
        X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    }
    context = X509_STORE_CTX_new();
}

VerificationContext::~VerificationContext()
{
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
}

// Returns false as well if the store or the context could not be allocated in the constructor, so
// callers have a single result to check.
bool VerificationContext::init(X509* target)
{
    return store != nullptr && context != nullptr && X509_STORE_CTX_init(context, store, target, stack) == 1;
}
