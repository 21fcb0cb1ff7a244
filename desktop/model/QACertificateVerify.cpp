// Attribute-certificate verification: the OCSP status first, then validity, issuer
// signature and the issuer's chain.
#include "QACertificate.h"

#include "CertificateVerify.h"
#include "Log.h"
#include "QOpenSSL.h"
#include "ResultCodes.h"

namespace
{
const int logCategory = 2;
const char* const className = "QACertificate";
} // namespace

QString QACertificate::parse_authorityInfoAccess_ext(X509_EXTENSION* extension)
{
    return ocspAddressOf(extension);
}

QByteArray QACertificate::getUrlOCSP()
{
    LogScope scope(logCategory, "getUrlOCSP", className);
    QByteArray url;
    const int count = getExtensionsCount();
    for (int i = 0; url.isEmpty() && i < count; ++i)
    {
        X509_EXTENSION* extension = sk_X509_EXTENSION_value(pX509AC->info->extensions, i);
        if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) == NID_info_access)
            url = parse_authorityInfoAccess_ext(extension).toLocal8Bit();
    }
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "URL: " << QString::fromLocal8Bit(url);
    return url;
}

quint32 QACertificate::verifyCertificate()
{
    LogScope scope(logCategory, "verifyCertificate", className);
    if (pCAStack == nullptr || sk_X509_num(pCAStack) == 0)
    {
        if (logLevel() <= LOG_WARN)
            LogLine(LOG_WARN) << "It was not possible verify the certificate against ocsp, because the CA "
                                 "Certificate was not found";
        return CERTVERIFY_NO_CA_STACK;
    }
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "The stack of AC certificates has = " << sk_X509_num(pCAStack)
                           << " certificates.";
    X509* issuer = sk_X509_value(pCAStack, sk_X509_num(pCAStack) - 1);
    return askResponder(getUrlOCSP(), nullptr, pX509AC, issuer);
}

quint32 QACertificate::validate()
{
    LogScope scope(logCategory, "validate", className);
    // An empty object has nothing to ask a responder about.
    if (pX509AC == nullptr)
        return ZEDKA_ITEM_MISSING;
    const quint32 status = verifyCertificate();
    if (status != CERTVERIFY_GOOD)
        return status;
    VerificationContext context(pCAStack);
    // The context starts without a certificate: X509AC_verify puts the issuer it finds there.
    if (!context.init(nullptr))
        return ZEDKA_ITEM_MISSING;
    const int result = X509AC_verify(context.get(), pX509AC);
    fflush(stdout);
    return result == 0 ? CERTVERIFY_GOOD : quint32(result);
}
