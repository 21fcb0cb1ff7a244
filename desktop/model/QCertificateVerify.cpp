// Certificate verification: the chain against the CA stack, then the OCSP status when the
// certificate names a responder.
#include "QCertificate.h"

#include "CertificateVerify.h"
#include "Log.h"
#include "ResultCodes.h"

namespace
{
const int logCategory = 2;
const char* const className = "QCertificate";
} // namespace

QString QCertificate::parse_authorityInfoAccess_ext(X509_EXTENSION* extension)
{
    LogScope scope(logCategory, "parse_authorityInfoAccess_ext", className);
    return ocspAddressOf(extension);
}

QByteArray QCertificate::getUrlOCSP()
{
    LogScope scope(logCategory, "getUrlOCSP", className);
    return ocspUrlOf(pX509 != nullptr ? X509_get0_extensions(pX509) : nullptr,
                     [this](X509_EXTENSION* extension) { return parse_authorityInfoAccess_ext(extension); });
}

quint32 QCertificate::verifyCertificate()
{
    LogScope scope(logCategory, "verifyCertificate", className);
    if (pCAStack == nullptr || sk_X509_num(pCAStack) == 0)
        return CERTVERIFY_NO_CA_STACK;
    return askResponder(getUrlOCSP(), pX509, nullptr, sk_X509_value(pCAStack, sk_X509_num(pCAStack) - 1));
}

quint32 QCertificate::validate()
{
    LogScope scope(logCategory, "validate", className);
    if (pX509 == nullptr)
        return ZEDKA_ITEM_MISSING;
    VerificationContext context(pCAStack);
    if (!context.init(pX509))
        return ZEDKA_ITEM_MISSING;
    if (X509_verify_cert(context.get()) != 1)
    {
        const int error = X509_STORE_CTX_get_error(context.get());
        if (logLevel() <= LOG_WARN)
            LogLine(LOG_WARN) << X509_verify_cert_error_string(error);
        return quint32(error);
    }
    const QByteArray url = getUrlOCSP();
    if (url.isEmpty())
        return CERTVERIFY_GOOD;
    // The issuer the chain was built with, whatever the order the dialog filled the stack in.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
    if (sk_X509_num(chain) > 1)
        return askResponder(url, pX509, nullptr, sk_X509_value(chain, 1));
    return verifyCertificate();
}
