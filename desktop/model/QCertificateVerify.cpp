// Certificate verification: the chain up to a trust anchor of the system or the configuration,
// then the OCSP status of every link that names a responder.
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

quint32 QCertificate::validate(VerificationDetail* detail, const std::atomic<bool>* cancelled)
{
    LogScope scope(logCategory, "validate", className);
    if (pX509 == nullptr)
        return ZEDKA_ITEM_MISSING;
    // Good only with a chain to an anchor of the system or of the configuration; the CA stack
    // (what the token holds) only links the certificate to it.
    VerificationContext anchored(pCAStack, VerificationContext::SystemAnchors);
    if (!anchored.init(pX509))
        return ZEDKA_ITEM_MISSING;
    if (X509_verify_cert(anchored.get()) != 1)
    {
        if (logLevel() <= LOG_DEBUG)
            LogLine(LOG_DEBUG) << "No trust anchor of the system or the configuration: "
                               << X509_verify_cert_error_string(X509_STORE_CTX_get_error(anchored.get()));
        // What the chain is worth up to the certificates collected: its own fault, or none but
        // the missing anchor.
        VerificationContext collected(pCAStack);
        if (!collected.init(pX509))
            return ZEDKA_ITEM_MISSING;
        if (X509_verify_cert(collected.get()) != 1)
        {
            const int error = X509_STORE_CTX_get_error(collected.get());
            if (logLevel() <= LOG_WARN)
                LogLine(LOG_WARN) << X509_verify_cert_error_string(error);
            describeChainFailure(collected.get(), detail);
            return quint32(error);
        }
        if (logLevel() <= LOG_WARN)
            LogLine(LOG_WARN) << "The chain ends in a certificate that only the token holds";
        return CERTVERIFY_NO_TRUST_ANCHOR;
    }
    // Good only when every link's own responder said so, with the issuer the chain was built
    // with, whatever the order the dialog filled the stack in.
    const OcspBounds bounds = verificationBounds(cancelled);
    return askChainResponders(X509_STORE_CTX_get0_chain(anchored.get()), detail, &bounds);
}
