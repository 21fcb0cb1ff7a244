/*
 * Turns the numeric result of a certificate check into a box kind and a text, and runs such a
 * check without blocking the window. verifyAndShow starts the check on a worker thread and keeps a
 * local event loop going until it ends, then hands code and detail to showVerificationResult. That
 * asks verificationMessage for the text, which is looked up in a table, with fallbacks for codes
 * that have no row, and extended by a line naming the certificate concerned. Code and detail must
 * come from the same check, since the detail fills places in the text that the code selects.
 */
#include "CertificateVerificationMessages.h"

#include "GuiUtilities.h"
#include "QMessageDialog.h"
#include "QWaitDialog.h"

#include "CertificateVerify.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <thread>

#include <openssl/x509.h>

namespace
{
// Bit flags: 1 | 2 gives 3, so a row marked BothViewers passes the mask test in baseMessage for
// either viewer.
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
    // A QMessageDialog kind; showVerificationResult picks the box by it.
    int kind;
    int viewers;
};

// Joins string literals at compile time, so the argument must be a literal too. The joined text,
// line break included, is what translate() looks up, so rewording it here affects every row's
// translation key.
#define VERIFY_REASON(text) "Failed to verify (0x%1). \nReason: " text

// Searched from the top, and the first row with the right code and viewer wins. Codes below 0x100
// are OpenSSL's verification errors, written in hex: 0xA is its error 10, an expired certificate.
// A text with "%2" or "%3" also needs a case in filledText, or the place marker would reach the
// user unfilled. Only 0x300C is an Information row, and only its text has no place for the code.
const MessageRow messageRows[] = {
    {0x2, VERIFY_REASON("The issuer certificate could not be found"), QMessageDialog::Error, BothViewers},
    {0x3, VERIFY_REASON("CRL of a certificate could not be found"), QMessageDialog::Error, BothViewers},
    {0x4, VERIFY_REASON("Certificate signature could not be decrypted"), QMessageDialog::Error, BothViewers},
    {0x6, VERIFY_REASON("Public key in the certificate could not be read"), QMessageDialog::Error,
     BothViewers},
    {0x7, VERIFY_REASON("Signature of the certificate is invalid"), QMessageDialog::Error, BothViewers},
    {0x9, VERIFY_REASON("Certificate is not yet valid: the notBefore date is after the current time"),
     QMessageDialog::Error, BothViewers},
    {0xA, VERIFY_REASON("Certificate has expired: that is the notAfter date is before the current time"),
     QMessageDialog::Error, BothViewers},
    {0xB, VERIFY_REASON("CRL is not yet valid"), QMessageDialog::Error, BothViewers},
    {0xC, VERIFY_REASON("CRL has expired"), QMessageDialog::Error, BothViewers},
    {0x12,
     VERIFY_REASON("Self signed certificate and it cannot be found in the list of trusted certificates"),
     QMessageDialog::Error, BothViewers},
    {0x13,
     VERIFY_REASON(
         "Self signed certificate in certificate chain. The certificate chain could be built up using "
         "the untrusted certificates but the root could not be found locally"),
     QMessageDialog::Error, BothViewers},
    {0x14,
     VERIFY_REASON("Issuer certificate of a locally looked up certificate could not be found. This normally "
                   "means the list of trusted certificates is not complete"),
     QMessageDialog::Error, BothViewers},
    {0x15,
     VERIFY_REASON(
         "No signatures could be verified because the chain contains only one certificate and it is "
         "not self signed"),
     QMessageDialog::Error, BothViewers},
    {0x17, VERIFY_REASON("Certificate has been revoked."), QMessageDialog::Error, BothViewers},
    {0x18,
     VERIFY_REASON(
         "CA certificate is invalid. Either it is not a CA or its extensions are not consistent with "
         "the supplied purpose"),
     QMessageDialog::Error, BothViewers},
    {0x1B, VERIFY_REASON("Root CA is not marked as trusted for the specified purpose"), QMessageDialog::Error,
     BothViewers},
    {0x1C, VERIFY_REASON("Root CA is marked to reject the specified purpose"), QMessageDialog::Error,
     BothViewers},
    {0x29,
     VERIFY_REASON("A certificate extension had an invalid value or some value inconsistent with other "
                   "extensions"),
     QMessageDialog::Error, BothViewers},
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
    {0x3009, VERIFY_REASON("The OCSP responder is busy and asked to be asked again later"),
     QMessageDialog::Error, BothViewers},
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
    {0x3013,
     VERIFY_REASON("The OCSP responder's answer is out of date: it was made on %2 and was valid until %3"),
     QMessageDialog::Error, BothViewers},
    {0x3014,
     VERIFY_REASON("The OCSP responder's answer is not yet valid: it was made for %2, later than now"),
     QMessageDialog::Error, BothViewers},
    {0x3015, VERIFY_REASON("The OCSP responder answered with HTTP status %2 instead of an OCSP response"),
     QMessageDialog::Error, BothViewers},
    {0x3016, VERIFY_REASON("The OCSP responder answered with data that is not an OCSP response"),
     QMessageDialog::Error, BothViewers},
    {0x3017, VERIFY_REASON("The secure connection to the OCSP responder failed: %2"), QMessageDialog::Error,
     BothViewers},
    {0x3018, VERIFY_REASON("The OCSP responder began to answer but did not finish within the time limit"),
     QMessageDialog::Error, BothViewers},
    {0x3019,
     VERIFY_REASON("The OCSP responder's reply was cut short: the connection closed before the whole answer "
                   "arrived"),
     QMessageDialog::Error, BothViewers},
    {0x301A,
     VERIFY_REASON("The verification ran past its time limit before every OCSP responder of the path had "
                   "answered"),
     QMessageDialog::Error, BothViewers},
    {0x301C, VERIFY_REASON("The OCSP responder's host name \"%2\" could not be resolved"),
     QMessageDialog::Error, BothViewers},
    {0x301D,
     VERIFY_REASON(
         "The OCSP responder's host name \"%2\" could not be resolved: the name service did not answer "
         "within the time limit"),
     QMessageDialog::Error, BothViewers},
    {0x80001019, "It was not possible verify the certificate (0x%1).", QMessageDialog::Error, BothViewers},
};

// 0x3012 when no responder was asked at all.
const char* const noneAskedText =
    "The certificate chain verifies up to a trust anchor of the system or of the configuration, and "
    "no OCSP responder was asked: no certificate of the chain names one, so revocation was not "
    "checked and the certificate is not shown as good (0x%1).";

// The line that names the certificate of the path a code is about.
const char* const revokedLine = "The certificate \"%1\" of the path has been revoked.";
// Used only when the detail carries a valid date for "%2"; without one the certificate is named by
// aboutLine instead.
const char* const expiredLine = "The certificate \"%1\" of the path has expired on %2.";
const char* const notYetValidLine = "The certificate \"%1\" of the path is not valid before %2.";
const char* const aboutLine = "This is about the certificate \"%1\" of the path.";

// The last resort for a code that neither the table nor OpenSSL explains: 0x500 gives "It was not
// possible verify the certificate (0x500)."
const char* const defaultText = "It was not possible verify the certificate (0x%1).";
// OpenSSL's own text names a chain-verification code the table has no row for.
const char* const opensslReason = VERIFY_REASON("%2");

bool isOpensslVerifyCode(quint32 code)
{
    // Zero is OpenSSL's value for success and so has no error text. The upper bound keeps the
    // table's own ranges, from 0x901 on, away from OpenSSL's lookup.
    return code > 0 && code < 0x100;
}

#undef VERIFY_REASON

QString dateText(const QDateTime& date)
{
    // Converted to UTC so that the text does not depend on the computer's time zone; the inner
    // quotes keep the letters UTC from being read as format characters. An invalid date gives an
    // empty string.
    return date.isValid() ? date.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'")) : QString();
}

// The row's text with the code and what the detail gives its places.
QString filledText(const char* context, const char* row, quint32 code, const VerificationDetail& detail)
{
    const QString text = QCoreApplication::translate(context, row);
    const QString hex = QString::number(code, 16);
    // The codes listed here are those whose rows have places beyond "%1". Each case passes all its
    // values in one arg() call, which fills the places in a single pass: a "%1" inside a
    // responder's fault text stays as it is, where chained calls would replace it.
    switch (code)
    {
    case 0x3013:
        // An OCSP response may leave out its next update time, in which case "-" stands in for the
        // date.
        return text.arg(hex, dateText(detail.thisUpdate),
                        detail.nextUpdate.isValid() ? dateText(detail.nextUpdate) : QStringLiteral("-"));
    case 0x3014:
        return text.arg(hex, dateText(detail.thisUpdate));
    case 0x3015:
    case 0x3017:
    case 0x301C:
    case 0x301D:
        return text.arg(hex, printableExcerpt(detail.fault));
    default:
        // The test is for the row without a code: arg() on a text with no place marker would
        // change nothing and log a warning.
        return text.contains(QLatin1String("%1")) ? text.arg(hex) : text;
    }
}

// The line naming the certificate of the path, or nothing when the detail names none.
QString certificateLine(const char* context, quint32 code, const VerificationDetail& detail)
{
    if (detail.certificate.isEmpty())
        return QString();
    const QString name = printableExcerpt(detail.certificate);
    // Revocation can be reported under two codes, 0x300D from the table's OCSP range and OpenSSL's
    // own 0x17, and both get the same line.
    if (code == 0x300D || code == X509_V_ERR_CERT_REVOKED)
        return QCoreApplication::translate(context, revokedLine).arg(name);
    // With code 0xA, the name "Example CA" and a valid date, the line reads: The certificate
    // "Example CA" of the path has expired on 2024-01-31 12:00:00 UTC. If the date is invalid,
    // control falls through to the general line at the end.
    if (code == X509_V_ERR_CERT_HAS_EXPIRED && detail.date.isValid())
        return QCoreApplication::translate(context, expiredLine).arg(name, dateText(detail.date));
    if (code == X509_V_ERR_CERT_NOT_YET_VALID && detail.date.isValid())
        return QCoreApplication::translate(context, notYetValidLine).arg(name, dateText(detail.date));
    return QCoreApplication::translate(context, aboutLine).arg(name);
}

// Tries the special case, the table, OpenSSL's text and the default text, in that order. Each step
// returns at once, so a table row takes precedence over OpenSSL's wording for the same code.
VerificationMessage baseMessage(const char* context, quint32 code, bool attributeViewer,
                                const VerificationDetail& detail)
{
    const int viewer = attributeViewer ? AttributeViewer : CertificateViewer;
    // Must stay ahead of the table: the row for this code says that the responders asked answered
    // good, which would be untrue when none was asked.
    if (code == CERTVERIFY_REVOCATION_NOT_ASKED && !detail.responderAsked)
        return {QMessageDialog::Error,
                QCoreApplication::translate(context, noneAskedText).arg(QString::number(code, 16))};
    for (const MessageRow& row : messageRows)
    {
        if (row.code != code || !(row.viewers & viewer))
            continue;
        return {row.kind, filledText(context, row.text, code, detail)};
    }
    // Reached only by codes without a row. Error 8, for example, has none, so its reason is the
    // English text from X509_verify_cert_error_string, placed in a translated frame.
    if (isOpensslVerifyCode(code))
        return {QMessageDialog::Error,
                QCoreApplication::translate(context, opensslReason)
                    .arg(QString::number(code, 16),
                         QString::fromUtf8(X509_verify_cert_error_string(long(code))))};
    return {QMessageDialog::Error,
            QCoreApplication::translate(context, defaultText).arg(QString::number(code, 16))};
}

} // namespace

VerificationMessage verificationMessage(quint32 code, bool attributeViewer, const VerificationDetail& detail)
{
    // These names select the translations of the viewer that shows the message; the English texts
    // are the same for both.
    const char* context = attributeViewer ? "QViewAttrCertificateDialog" : "QViewCertificateDialog";
    VerificationMessage message = baseMessage(context, code, attributeViewer, detail);
    // A good result concerns the whole path, so no single certificate is named even if the detail
    // holds one.
    const QString line = code == CERTVERIFY_GOOD ? QString() : certificateLine(context, code, detail);
    if (!line.isEmpty())
        message.text += QLatin1Char('\n') + line;
    return message;
}

void showVerificationResult(quint32 code, bool attributeViewer, QWidget* parent,
                            const VerificationDetail& detail)
{
    const VerificationMessage message = verificationMessage(code, attributeViewer, detail);
    if (message.kind == QMessageDialog::Information)
        QMessageDialog::showInformation(message.text, parent, nullptr);
    else
        QMessageDialog::showError(message.text, parent, nullptr);
}

// Call it on the thread that runs the window, since it creates widgets. It returns only after the
// worker has ended and any box is closed.
void verifyAndShow(const std::function<quint32(VerificationDetail*, const std::atomic<bool>*)>& check,
                   bool attributeViewer, QWidget* parent)
{
    const char* context = attributeViewer ? "QViewAttrCertificateDialog" : "QViewCertificateDialog";
    QWaitDialog wait(QCoreApplication::translate(context, "Verifying the certificate..."), parent, 1.0);
    QEventLoop loop;
    // The result and the detail need no lock: the worker alone writes them, and this thread reads
    // them only after join(). The cancel flag is atomic because both threads use it while the
    // check runs.
    quint32 result = 0;
    VerificationDetail detail;
    std::atomic<bool> cancelled{false};
    wait.setCancelable(true);
    QObject::connect(&wait, &QWaitDialog::cancelRequested, &loop,
                     [&]
                     {
                         // Cancel only raises the flag and leaves the loop running, because the
                         // worker still uses this function's local variables. The wait dialog
                         // stays up until the check notices the flag and returns; switching Cancel
                         // off shows that the request was taken.
                         cancelled = true;
                         wait.setCancelable(false);
                         wait.setMessageWithoutAppend(
                             QCoreApplication::translate(context, "Cancelling the verification..."));
                     });
    // Captures the locals by reference, which holds only because join() comes before they go out
    // of scope. The check must not let an exception escape, as that would end the whole process,
    // and it must not touch widgets from this thread.
    std::thread worker(
        [&]
        {
            result = check(&detail, &cancelled);
            // Queued, so that quit runs in the thread that owns the loop. A check that ends before
            // exec() has begun leaves the call waiting in the queue, whereas a direct quit at that
            // point would have no effect.
            QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
        });
    wait.startShow();
    // Keeps the window painting and the Cancel button working while the network is slow.
    loop.exec();
    // Needed even though the quit has arrived: destroying a thread object that was not joined
    // terminates the process. The wait is short, as posting the quit is the worker's last step.
    worker.join();
    // Hidden before the result box opens, so that the two do not stand over the window together. A
    // Cancel handled before the loop ended suppresses the box even if the check had already
    // finished.
    wait.hide();
    // A cancelled check claims nothing, whatever it had found so far.
    if (!cancelled)
        showVerificationResult(result, attributeViewer, parent, detail);
}
