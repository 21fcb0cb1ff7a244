#include "CertificateVerificationMessages.h"

#include "QMessageDialog.h"
#include "QWaitDialog.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <thread>

#include <openssl/x509.h>

namespace
{
enum Viewers
{
    CertificateViewer = 1,
    AttributeViewer = 2,
    BothViewers = 3,
};

struct MessageRow
{
    quint32 code;
    const char* text; // holds "%1" for the code unless noted
    int kind;
    int viewers;
};

#define VERIFY_REASON(text) "Failed to verify (0x%1). \nReason: " text

const MessageRow messageRows[] = {
    {0x2, VERIFY_REASON("The issuer certificate could not be found"), QMessageDialog::Error,
     CertificateViewer},
    {0x3, VERIFY_REASON("CRL of a certificate could not be found"), QMessageDialog::Error, CertificateViewer},
    {0x4, VERIFY_REASON("Certificate signature could not be decrypted"), QMessageDialog::Error,
     CertificateViewer},
    {0x6, VERIFY_REASON("Public key in the certificate could not be read"), QMessageDialog::Error,
     CertificateViewer},
    {0x7, VERIFY_REASON("Signature of the certificate is invalid"), QMessageDialog::Error, CertificateViewer},
    {0x9, VERIFY_REASON("Certificate is not yet valid: the notBefore date is after the current time"),
     QMessageDialog::Error, CertificateViewer},
    {0xA, VERIFY_REASON("Certificate has expired: that is the notAfter date is before the current time"),
     QMessageDialog::Error, CertificateViewer},
    {0xB, VERIFY_REASON("CRL is not yet valid"), QMessageDialog::Error, CertificateViewer},
    {0xC, VERIFY_REASON("CRL has expired"), QMessageDialog::Error, CertificateViewer},
    {0x12,
     VERIFY_REASON("Self signed certificate and it cannot be found in the list of trusted certificates"),
     QMessageDialog::Error, CertificateViewer},
    {0x13,
     VERIFY_REASON(
         "Self signed certificate in certificate chain. The certificate chain could be built up using "
         "the untrusted certificates but the root could not be found locally"),
     QMessageDialog::Error, CertificateViewer},
    {0x14,
     VERIFY_REASON("Issuer certificate of a locally looked up certificate could not be found. This normally "
                   "means the list of trusted certificates is not complete"),
     QMessageDialog::Error, CertificateViewer},
    {0x15,
     VERIFY_REASON(
         "No signatures could be verified because the chain contains only one certificate and it is "
         "not self signed"),
     QMessageDialog::Error, CertificateViewer},
    {0x17, VERIFY_REASON("Certificate has been revoked."), QMessageDialog::Error, CertificateViewer},
    {0x18,
     VERIFY_REASON(
         "CA certificate is invalid. Either it is not a CA or its extensions are not consistent with "
         "the supplied purpose"),
     QMessageDialog::Error, CertificateViewer},
    {0x1B, VERIFY_REASON("Root CA is not marked as trusted for the specified purpose"), QMessageDialog::Error,
     CertificateViewer},
    {0x1C, VERIFY_REASON("Root CA is marked to reject the specified purpose"), QMessageDialog::Error,
     CertificateViewer},
    {0x29,
     VERIFY_REASON("A certificate extension had an invalid value or some value inconsistent with other "
                   "extensions"),
     QMessageDialog::Error, CertificateViewer},
    {0x901, "The issuer name is invalid (0x%1).", QMessageDialog::Error, BothViewers},
    {0x902, "The subject name is invalid (0x%1).", QMessageDialog::Error, BothViewers},
    {0x903, "Invalid not before date (0x%1).", QMessageDialog::Error, BothViewers},
    {0x904, "Invalid expiry date (0x%1).", QMessageDialog::Error, BothViewers},
    {0x905, "Certificate not valid yet (0x%1).", QMessageDialog::Error, BothViewers},
    {0x906, "The certificate is expired (0x%1).", QMessageDialog::Error, BothViewers},
    {0x907, "The stack of the certificates is invalid (0x%1).", QMessageDialog::Error, BothViewers},
    {0x908, "Unable to find issuer certificate (0x%1).", QMessageDialog::Error, BothViewers},
    {0x909, "The public key of the issuer is invalid (0x%1).", QMessageDialog::Error, BothViewers},
    {0x910, "The signature from certificate is invalid (0x%1).", QMessageDialog::Error, BothViewers},
    {0x911, "Certificate chain is invalid or incomplete (0x%1).", QMessageDialog::Error, BothViewers},
    {0x3001, VERIFY_REASON("The response is invalid"), QMessageDialog::Error, BothViewers},
    {0x3002,
     VERIFY_REASON("The connection failed.\nVerify the Internet connection and firewall/antivirus settings"),
     QMessageDialog::Error, BothViewers},
    {0x3003, VERIFY_REASON("The signature is wrong"), QMessageDialog::Error, BothViewers},
    {0x3004, VERIFY_REASON("The OCSP address is wrong"), QMessageDialog::Error, BothViewers},
    {0x3005, VERIFY_REASON("Out of memory"), QMessageDialog::Error, BothViewers},
    {0x3006, VERIFY_REASON("Unknown error"), QMessageDialog::Error, BothViewers},
    {0x3007, VERIFY_REASON("Without access to verify the certificate"), QMessageDialog::Error, BothViewers},
    {0x3008, VERIFY_REASON("It is required a signature"), QMessageDialog::Error, BothViewers},
    {0x3009, VERIFY_REASON("Unknown error, try later please"), QMessageDialog::Error, BothViewers},
    {0x300A, VERIFY_REASON("An internal error occurred"), QMessageDialog::Error, BothViewers},
    {0x300B, VERIFY_REASON("The CA Certificate was not found"), QMessageDialog::Error, BothViewers},
    {0x300C, "The Certificate is Good", QMessageDialog::Information, BothViewers},
    {0x300D, VERIFY_REASON("Certificate revoked"), QMessageDialog::Error, BothViewers},
    {0x300E, VERIFY_REASON("Certificate is not recognized by OCSP"), QMessageDialog::Error, BothViewers},
    {0x300F, VERIFY_REASON("The CA was not found"), QMessageDialog::Error, BothViewers},
    {0x3010, VERIFY_REASON("No response arrived from the OCSP responder"), QMessageDialog::Error,
     BothViewers},
    {0x3011,
     "The certificate chain was checked against the trust anchors of the system and of the "
     "configuration: none of them issues it. The chain ends in a certificate that only the token "
     "holds, so the certificate is not shown as good (0x%1).",
     QMessageDialog::Error, BothViewers},
    {0x3012,
     "The certificate chain verifies up to a trust anchor of the system or of the configuration, "
     "and every OCSP responder that was asked answered good. A certificate of the chain names no "
     "OCSP responder, so its revocation was not checked and the certificate is not shown as good "
     "(0x%1).",
     QMessageDialog::Error, BothViewers},
    {0x80001019, "It was not possible verify the certificate (0x%1).", QMessageDialog::Error, BothViewers},
};

const char* const defaultText = "It was not possible verify the certificate (0x%1).";
// OpenSSL's own text names a chain-verification code the table has no row for.
const char* const opensslReason = VERIFY_REASON("%2");

bool isOpensslVerifyCode(quint32 code)
{
    return code > 0 && code < 0x100;
}

} // namespace

#undef VERIFY_REASON

VerificationMessage verificationMessage(quint32 code, bool attributeViewer)
{
    const char* context = attributeViewer ? "QViewAttrCertificateDialog" : "QViewCertificateDialog";
    const int viewer = attributeViewer ? AttributeViewer : CertificateViewer;
    for (const MessageRow& row : messageRows)
    {
        if (row.code != code || !(row.viewers & viewer))
            continue;
        QString text = QCoreApplication::translate(context, row.text);
        if (text.contains(QLatin1String("%1")))
            text = text.arg(code, 0, 16);
        return {row.kind, text};
    }
    if (isOpensslVerifyCode(code))
        return {QMessageDialog::Error,
                QCoreApplication::translate(context, opensslReason)
                    .arg(code, 0, 16)
                    .arg(QString::fromUtf8(X509_verify_cert_error_string(long(code))))};
    return {QMessageDialog::Error, QCoreApplication::translate(context, defaultText).arg(code, 0, 16)};
}

void showVerificationResult(quint32 code, bool attributeViewer, QWidget* parent)
{
    const VerificationMessage message = verificationMessage(code, attributeViewer);
    if (message.kind == QMessageDialog::Information)
        QMessageDialog::showInformation(message.text, parent, nullptr);
    else
        QMessageDialog::showError(message.text, parent, nullptr);
}

void verifyAndShow(const std::function<quint32()>& check, bool attributeViewer, QWidget* parent)
{
    const char* context = attributeViewer ? "QViewAttrCertificateDialog" : "QViewCertificateDialog";
    QWaitDialog wait(QCoreApplication::translate(context, "Verifying the certificate..."), parent, 1.0);
    QEventLoop loop;
    quint32 result = 0;
    std::thread worker(
        [&]
        {
            result = check();
            QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
        });
    wait.startShow();
    loop.exec();
    worker.join();
    wait.hide();
    showVerificationResult(result, attributeViewer, parent);
}
