#include "CertificateVerify.h"

#include "QOpenSSL.h"

#include <openssl/x509v3.h>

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

quint32 askResponder(const QByteArray& url, X509* certificate, X509AC* attributeCertificate, X509* issuer)
{
    spc_store_config store;
    QOpenSSL::spc_init_x509store(&store);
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
    const int code = QOpenSSL::spc_verify_via_ocsp(&query, certificate != nullptr ? 1 : 2);
    sk_X509_pop_free(store.certs, X509_free);
    sk_X509_CRL_pop_free(store.crls, X509_CRL_free);
    return quint32(code);
}

VerificationContext::VerificationContext(STACK_OF(X509) * caStack) : stack(caStack)
{
    store = X509_STORE_new();
    if (store == nullptr)
        return;
    for (int i = 0; i < sk_X509_num(caStack); ++i)
        X509_STORE_add_cert(store, sk_X509_value(caStack, i));
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    context = X509_STORE_CTX_new();
}

VerificationContext::~VerificationContext()
{
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
}

bool VerificationContext::init(X509* target)
{
    return store != nullptr && context != nullptr && X509_STORE_CTX_init(context, store, target, stack) == 1;
}
