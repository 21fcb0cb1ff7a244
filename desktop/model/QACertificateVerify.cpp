// Attribute-certificate verification: validity, the issuer's signature and its chain up to a
// trust anchor of the system or the configuration, then the OCSP status of the attribute
// certificate and of every link of that chain that names a responder.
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
    const QByteArray url =
        ocspUrlOf(pX509AC != nullptr ? pX509AC->info->extensions : nullptr,
                  [this](X509_EXTENSION* extension) { return parse_authorityInfoAccess_ext(extension); });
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

quint32 QACertificate::validate(VerificationDetail* detail, const std::atomic<bool>* cancelled)
{
    LogScope scope(logCategory, "validate", className);
    // An empty object has nothing to check.
    if (pX509AC == nullptr)
        return ZEDKA_ITEM_MISSING;
    if (pCAStack == nullptr || sk_X509_num(pCAStack) == 0)
    {
        if (logLevel() <= LOG_WARN)
            LogLine(LOG_WARN) << "It was not possible verify the certificate, because the CA Certificate was "
                                 "not found";
        return CERTVERIFY_NO_CA_STACK;
    }
    // Dates, the issuer's signature and the issuer's chain as far as the collected certificates
    // go, before any responder is asked: a responder the issuer runs answers for it alone.
    VerificationContext collected(pCAStack);
    // The context starts without a certificate: X509AC_verify puts the issuer it finds there.
    if (!collected.init(nullptr))
        return ZEDKA_ITEM_MISSING;
    const int result = X509AC_verify(collected.get(), pX509AC);
    fflush(stdout);
    // The issuer's chain failed: its own cause, as the certificate check gives it for that chain.
    if (result == X509AC_ERR_ISSUER_CHAIN && X509_STORE_CTX_get_error(collected.get()) != X509_V_OK)
    {
        describeChainFailure(collected.get(), detail);
        return quint32(X509_STORE_CTX_get_error(collected.get()));
    }
    if (result != 0)
        return quint32(result);
    X509* issuer = X509_STORE_CTX_get0_cert(collected.get());
    // As for a certificate: good only with a chain to an anchor of the system or of the
    // configuration, never to one only the token holds.
    VerificationContext anchored(pCAStack, VerificationContext::SystemAnchors);
    if (!anchored.init(issuer))
        return ZEDKA_ITEM_MISSING;
    if (X509_verify_cert(anchored.get()) != 1)
    {
        if (logLevel() <= LOG_WARN)
            LogLine(LOG_WARN) << "The issuer's chain ends in a certificate that only the token holds: "
                              << X509_verify_cert_error_string(X509_STORE_CTX_get_error(anchored.get()));
        return CERTVERIFY_NO_TRUST_ANCHOR;
    }
    const OcspBounds bounds = verificationBounds(cancelled);
    bool notAsked = false;
    const QByteArray url = getUrlOCSP();
    if (url.isEmpty())
        notAsked = true;
    else
    {
        if (detail != nullptr)
            detail->responderAsked = true;
        const quint32 status = askResponder(url, nullptr, pX509AC, issuer, detail, &bounds);
        if (status != CERTVERIFY_GOOD)
            return status;
    }
    const quint32 links = askChainResponders(X509_STORE_CTX_get0_chain(anchored.get()), detail, &bounds);
    if (links != CERTVERIFY_GOOD)
        return links;
    return notAsked ? quint32(CERTVERIFY_REVOCATION_NOT_ASKED) : quint32(CERTVERIFY_GOOD);
}
