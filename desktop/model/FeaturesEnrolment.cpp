// The worker's side of enrolment and renewal: the order's key pair on the
// token, the returned certificates stored and tied to it, and a software key
// written with its certificates into a PKCS #12 file.
#include "Features.h"

#include "Log.h"
#include "QCertificate.h"
#include "QPKCSManager.h"
#include "ResultCodes.h"

#include <QFile>
#include <QRegularExpression>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace
{
const int logCategory = 8;
const char* const className = "Features";
const int formatDer = 16;
const quint32 noResult = 0xFFFFFFFF;
const int endUserList = -1;

void logAt(int level, const QString& text)
{
    if (logLevel() <= level)
        LogLine(level) << text;
}

QString hex(quint32 code)
{
    return QString::number(code, 16);
}

QString openSslError()
{
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return QString::fromLatin1(text);
}

// One attribute of a key read as bytes.
quint32 readBytes(QPKCSManager* manager, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                  CK_ATTRIBUTE_TYPE type, QByteArray* bytes)
{
    QVariant value;
    const quint32 rv = manager->getAttributeValue(session, object, type, &value);
    *bytes = value.toByteArray();
    return rv;
}
} // namespace

void Features::keyPairInToken(bool isRenewal)
{
    LogScope scope(logCategory, "keyPairInToken", className);
    logAt(LOG_DEBUG, QStringLiteral("Request ID = %1").arg(orderID));
    if (pkcsManager->openSession(slotID, &hSession) != 0)
    {
        emit messageError(tr("Unable to contact token."));
        emit closeThatWindow();
        return;
    }
    const CK_OBJECT_HANDLE publicKey = pkcsManager->getPublicKey(hSession, modulus);
    const CK_OBJECT_HANDLE privateKeyHandle = pkcsManager->getPrivateKey(hSession, modulus);
    if (publicKey != 0 && privateKeyHandle != 0)
    {
        logAt(LOG_DEBUG, QStringLiteral("Exists key pair in token."));
        hPublicKey = publicKey;
        hPrivateKey = privateKeyHandle;
        if (status == 1)
        {
            emit messageError(
                tr("Your key pair is in token, but is not possible get certificate. If you have "
                   "any questions please, contact your RA."));
            emit closeThatWindow();
            return;
        }
        emit changeMessageDialog(tr("Get Certificate Chain..."));
        if (!isRenewal)
        {
            emit requestPassword();
            return;
        }
        // The request builder comes with the certificate-request library; until then
        // a renewal cannot go on and must not hang its window.
        if (!QMetaObject::invokeMethod(this, "getCertificateHW", Qt::DirectConnection))
        {
            logAt(LOG_ERROR, QStringLiteral("The worker cannot build certification requests."));
            emit closeThatWindow();
        }
        return;
    }
    logAt(LOG_DEBUG, QStringLiteral("Not key pair in token."));
    if (status == 3)
    {
        emit messageError(
            tr("You should have a key pair compatible in token. If you have any questions please, "
               "contact your RA."));
        emit closeThatWindow();
        return;
    }
    logAt(LOG_DEBUG, QStringLiteral("The key Pair will go generated in token."));
    generateKeyPairHW();
}

void Features::generateKeyPairHW()
{
    LogScope scope(logCategory, "generateKeyPairHW", className);
    emit changeMessageDialog(tr("Generating key pair..."));
    const quint32 rv = pkcsManager->generateKeyPair(hSession, CKM_RSA_PKCS_KEY_PAIR_GEN, cn, orderID, keySize,
                                                    &hPublicKey, &hPrivateKey);
    if (rv != 0)
    {
        emit messageError(tr("The key pair has not been generated. Error: (0x%1)").arg(hex(rv)));
        emit closeThatWindow();
        return;
    }
    QByteArray publicExponent;
    QByteArray keyModulus;
    quint32 read = readBytes(pkcsManager, hSession, hPublicKey, CKA_PUBLIC_EXPONENT, &publicExponent);
    if (read == 0)
        read = readBytes(pkcsManager, hSession, hPublicKey, CKA_MODULUS, &keyModulus);
    if (read != 0)
    {
        emit messageDialogQuint32(
            tr("A value of the key pair can not be read (0x%1). Please contact your RA."), read);
        emit closeThatWindow();
        return;
    }
    emit updateMainStatus(tr("Key pair generated with success!"));
    const QByteArray base64 = keyModulus.toBase64();
    emit sendModulusToQuandel(base64, orderID, managementPass);
    logAt(LOG_DEBUG, QStringLiteral("Modulus Public Key = %1").arg(QString::fromLatin1(base64)));
}

void Features::isPossibleGetCertificateHW()
{
    LogScope scope(logCategory, "isPossibleGetCertificateHW", className);
    if (status == 1)
    {
        emit messageError(tr("Your request is not yet available to continue the process. If you have any "
                             "questions please, contact your RA."));
        emit closeThatWindow();
        return;
    }
    emit changeMessageDialog(tr("Get Certificate Chain..."));
    emit requestPassword();
}

void Features::importEndUserCertificateHW(CertificateChain resp)
{
    LogScope scope(logCategory, "importEndUserCertificateHW", className);
    const QList<QByteArray> items = resp.getCertsMY_List();
    if (items.isEmpty())
    {
        // Nothing came back: no success to report and no CA certificates to store.
        logAt(LOG_DEBUG, QStringLiteral("End user certificate didn't come."));
        emit messageError(tr("End user certificate not was received by Quandel"));
        emit closeThatWindow();
        return;
    }
    quint32 result = 0;
    for (const QByteArray& item : items)
    {
        QCertificate certificate;
        result = certificate.open(QByteArray::fromBase64(item), formatDer);
        if (result != 0)
        {
            logAt(LOG_ERROR,
                  QStringLiteral("Failed to open your certificate (0x%1). Please contact your RA (0x%1)")
                      .arg(hex(result)));
            continue;
        }
        const quint32 login = pkcsManager->loggedIn(hSession, CKU_USER);
        if (login != 0)
            emit messageDialogQuint32(tr("Failed to imported the Certficate. Login error... (0x%1)."), login);
        QByteArray keyModulus;
        result = readBytes(pkcsManager, hSession, hPublicKey, CKA_MODULUS, &keyModulus);
        if (result != 0)
        {
            logAt(LOG_ERROR,
                  QStringLiteral("Unable to get information about the key pair previously generated "
                                 "(0x%1). Please contact your RA (0x%1)")
                      .arg(hex(result)));
            continue;
        }
        if (certificate.modulus().toBase64() != keyModulus.toBase64())
        {
            result = ZEDKA_END_USER_CERTIFICATE_INVALID;
            logAt(LOG_ERROR,
                  QStringLiteral("Failed to open your certificate (0x%1). Please contact your RA (0x%1)")
                      .arg(hex(result)));
            emit messageDialogQuint32(tr("Failed to open your certificate (0x%1). Please contact your RA."),
                                      result);
            continue;
        }
        result = pkcsManager->importCertificate(hSession, &certificate, certificate.subjectLabel(), false,
                                                true, nullptr);
        if (result == 0)
        {
            configurationKeyHW(certificate.subjectData(), certificate.PKCS11ID());
            logAt(LOG_INFO, QStringLiteral("User Certificate imported with success."));
        }
    }
    QString logText;
    QString text;
    switch (result)
    {
    case 0:
        emit changeMessageDialog(tr("Importing CA Certificates..."));
        emit updateMainStatus(tr("Your certificate was imported sucessfully"));
        importCACertificatesHW(resp);
        return;
    case CKR_DEVICE_MEMORY:
        logText = QStringLiteral("Failed to import your certificate. Token out of memory (0x%1)");
        text = tr("Failed to import your certificate. Token out of memory (0x%1).");
        break;
    case ZEDKA_INVALID_FORMAT:
        logText =
            QStringLiteral("Failed to import your certificate. The format of the Certificate file is invalid "
                           "(0x%1)");
        text = tr("Failed to import your certificate. The format of the Certificate file is invalid (0x%1).");
        break;
    case ZEDKA_FILE_ACCESS_FAILED:
        logText = QStringLiteral("Failed to import your certificate. Cannot read from file (0x%1)");
        text = tr("Failed to import your certificate. Cannot read from file (0x%1).");
        break;
    case ZEDKA_ALREADY_PRESENT:
        logText = QStringLiteral("Failed to import your certificate. Certificate already exist (0x%1)");
        break;
    default:
        logText = QStringLiteral("Failed to import your certificate (0x%1)");
        text = tr("Failed to import your certificate (0x%1).");
        break;
    }
    logAt(LOG_ERROR, logText.arg(hex(result)));
    if (result == ZEDKA_ALREADY_PRESENT)
        emit updateMainStatus(tr("Your certificate is on token"));
    else
        emit messageDialogQuint32(text, result);
    emit closeThatWindow();
}

void Features::configurationKeyHW(QByteArray subjectData, QByteArray pkcsID)
{
    LogScope scope(logCategory, "configurationKeyHW", className);
    logAt(LOG_DEBUG, QStringLiteral("ID = %1").arg(QString::fromLatin1(pkcsID.toBase64())));
    logAt(LOG_DEBUG, QStringLiteral("Subject Data = %1").arg(QString::fromLatin1(subjectData.toBase64())));
    for (CK_OBJECT_HANDLE key : {hPublicKey, hPrivateKey})
    {
        CK_ATTRIBUTE attributes[] = {{CKA_ID, pkcsID.data(), CK_ULONG(pkcsID.size())},
                                     {CKA_SUBJECT, subjectData.data(), CK_ULONG(subjectData.size())}};
        const quint32 rv = pkcsManager->setAttributeValue(hSession, key, attributes, 2);
        if (rv != 0)
        {
            emit messageDialogQuint32(tr("Cannot write object contents (0x%1). Please contact your RA."), rv);
            emit closeThatWindow();
        }
    }
    QByteArray id;
    QByteArray subject;
    readBytes(pkcsManager, hSession, hPublicKey, CKA_ID, &id);
    readBytes(pkcsManager, hSession, hPublicKey, CKA_SUBJECT, &subject);
    logAt(LOG_DEBUG, QStringLiteral("Public Key - ID = %1").arg(QString::fromLatin1(id.toBase64())));
    logAt(LOG_DEBUG,
          QStringLiteral("Public key - SUBJECT = %1").arg(QString::fromLatin1(subject.toBase64())));
}

void Features::importCACertificatesHW(CertificateChain resp)
{
    LogScope scope(logCategory, "importCACertificatesHW", className);
    QList<QByteArray> items = resp.getCertsCA_List();
    items += resp.getCertsROOT_List();
    quint32 result = noResult;
    for (const QByteArray& item : items)
    {
        QCertificate certificate;
        result = certificate.open(QByteArray::fromBase64(item), formatDer);
        if (result == 0)
        {
            const quint32 login = pkcsManager->loggedIn(hSession, CKU_USER);
            if (login != 0)
            {
                emit messageDialogQuint32(tr("Failed to imported the Certficate. Login error... (0x%1)."),
                                          login);
                emit closeThatWindow();
            }
            result = pkcsManager->importCertificate(hSession, &certificate, QString(), false, true, nullptr);
            if (result == 0)
            {
                logAt(LOG_INFO, QStringLiteral("CA Certificate imported with success."));
                continue;
            }
        }
        switch (result)
        {
        case ZEDKA_FILE_ACCESS_FAILED:
            logAt(LOG_ERROR,
                  QStringLiteral("Failed to imported the CA Certificate. Cannot read from file (0x%1)")
                      .arg(hex(result)));
            break;
        case ZEDKA_ALREADY_PRESENT:
            logAt(LOG_ERROR,
                  QStringLiteral("Failed to imported the CA Certificate. Certificate already exist (0x%1)")
                      .arg(hex(result)));
            break;
        case ZEDKA_INVALID_FORMAT:
            logAt(LOG_ERROR,
                  QStringLiteral("Failed to imported the CA Certificate. The format of the Certificate "
                                 "file is invalid (0x%1)")
                      .arg(hex(result)));
            emit messageDialogQuint32(tr("Failed to imported the CA Certificate. The format of the "
                                         "Certificate file is invalid (0x%1)"),
                                      result);
            break;
        case CKR_DEVICE_MEMORY:
            logAt(LOG_ERROR,
                  QStringLiteral("Failed to imported the CA Certificate. Token out of memory (0x%1)")
                      .arg(hex(result)));
            break;
        default:
            logAt(LOG_ERROR, QStringLiteral("Failed to imported the CA Certificate (0x%1)").arg(hex(result)));
            break;
        }
    }
    if (result == 0)
        emit updateMainStatus(tr("Your certificate chain was imported sucessfully"));
    else
        logAt(LOG_ERROR, QStringLiteral("Failed to imported the CA Certificate (0x%1)").arg(hex(result)));
    emit closeThatWindow();
}

void Features::getCertificateSW_UNIX(CertificateChain certs, QString passPKCS12)
{
    LogScope scope(logCategory, "getCertificateSW_UNIX", className);
    CK_ULONG result = 0;
    if (!certs.caIsEmpty())
        result = prepareCertificatesSW_UNIX(0, certs.getCertsCA_List());
    if (result == 0)
    {
        if (!certs.rootIsEmpty())
            result = prepareCertificatesSW_UNIX(1, certs.getCertsROOT_List());
        if (result == 0)
        {
            if (certs.myIsEmpty())
            {
                logAt(LOG_ERROR, QStringLiteral("End user certificate not was received by Quandel."));
                emit messageError(tr("End user certificate not was received by Quandel"));
            }
            else
            {
                result = prepareCertificatesSW_UNIX(endUserList, certs.getCertsMY_List());
                if (result == 0)
                    result = storeCertificates_UNIX(passPKCS12);
            }
        }
    }
    if (result != 0)
        emit messageError(tr("Error in OpenSSL Library"));
    emit closeThatWindow();
}

CK_ULONG Features::prepareCertificatesSW_UNIX(int flagCertType, QByteArrayList list)
{
    LogScope scope(logCategory, "prepareCertificatesSW_UNIX", className);
    for (const QByteArray& item : list)
    {
        const QByteArray bytes = QByteArray::fromBase64(item);
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        logAt(LOG_DEBUG, QStringLiteral("Flag of certificate type = %1").arg(flagCertType));
        logAt(LOG_DEBUG, QStringLiteral("Certificate = %1").arg(QString::fromLatin1(item)));
        logAt(LOG_DEBUG, QStringLiteral("Certificate = %1").arg(QString::fromLatin1(bytes)));
        if (bio == nullptr || bytes.isEmpty() || BIO_write(bio.get(), bytes.constData(), bytes.size()) <= 0)
        {
            logAt(LOG_ERROR, QStringLiteral("BIO write error."));
            return 1;
        }
        if (flagCertType == endUserList)
        {
            X509_free(endUserCertificate);
            endUserCertificate = d2i_X509_bio(bio.get(), nullptr);
            if (endUserCertificate == nullptr)
            {
                logAt(LOG_ERROR,
                      QStringLiteral("Error loading end user certificate into memory. ") + openSslError());
                return 1;
            }
            if (X509_set_version(endUserCertificate, 2) != 1)
            {
                logAt(LOG_ERROR, QStringLiteral("X509_set_version: Version didnt set = ") + openSslError());
                return 1;
            }
            continue;
        }
        if (caStack == nullptr)
            caStack = sk_X509_new_null();
        if (caStack == nullptr)
        {
            logAt(LOG_ERROR, QStringLiteral("Error creating STACK_OF(X509) structure. ") + openSslError());
            return 1;
        }
        X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (certificate == nullptr)
        {
            logAt(LOG_ERROR, QStringLiteral("Error loading CA certificate into memory. ") + openSslError());
            return 1;
        }
        if (X509_set_version(certificate, 2) != 1)
        {
            logAt(LOG_ERROR, QStringLiteral("X509_set_version: Version didnt set. ") + openSslError());
            X509_free(certificate);
            return 1;
        }
        if (sk_X509_push(caStack, certificate) <= 0)
        {
            logAt(LOG_DEBUG, QStringLiteral("Error: ") + openSslError());
            X509_free(certificate);
        }
    }
    return 0;
}

CK_ULONG Features::storeCertificates_UNIX(QString passPKCS12)
{
    LogScope scope(logCategory, "storeCertificates_UNIX", className);
    CK_ULONG result = 0;
    if (privateKey == nullptr || endUserCertificate == nullptr)
    {
        // Nothing to write: the key or the certificate never came.
        logAt(LOG_ERROR,
              QStringLiteral("Error generating a valid PKCS12 certificate. Error = no key or certificate"));
        releaseSoftwareKey();
        return 1;
    }
    logAt(LOG_DEBUG, QStringLiteral("Key's type: %1").arg(EVP_PKEY_get_base_id(privateKey)));
    char subject[512];
    X509_NAME_oneline(X509_get_subject_name(endUserCertificate), subject, sizeof subject);
    logAt(LOG_DEBUG, QStringLiteral("Certificate Name = %1").arg(QString::fromUtf8(subject)));

    QByteArray password = passPKCS12.toLocal8Bit();
    const QByteArray friendlyName = cn.toLocal8Bit();
    PKCS12* pkcs12 = PKCS12_create(password.constData(), friendlyName.constData(), privateKey,
                                   endUserCertificate, caStack, 0, 0, 0, 0, 0);
    OPENSSL_cleanse(password.data(), size_t(password.size()));
    if (pkcs12 == nullptr)
    {
        logAt(LOG_ERROR,
              QStringLiteral("Error generating a valid PKCS12 certificate. Error = ") + openSslError());
        result = 1;
    }
    else
    {
        cn.replace(
            QRegularExpression(QStringLiteral("[^\\w]"), QRegularExpression::UseUnicodePropertiesOption),
            QStringLiteral("_"));
        folderPath += cn + QStringLiteral(".p12");
        logAt(LOG_DEBUG, QStringLiteral("Folder Path and name P12 file - %1").arg(folderPath));
        // The file holds the private key: owner-only from its creation.
        const int descriptor = open(folderPath.toUtf8().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        FILE* file = descriptor >= 0 ? fdopen(descriptor, "w") : nullptr;
        if (file == nullptr && descriptor >= 0)
            close(descriptor);
        if (file == nullptr)
        {
            logAt(
                LOG_ERROR,
                QStringLiteral("Error cant open pkcs12 certificate file for writing (permission). Error = ") +
                    openSslError());
            result = 1;
        }
        else
        {
            if (i2d_PKCS12_fp(file, pkcs12) < 1)
            {
                logAt(LOG_ERROR,
                      QStringLiteral("Error writing PKCS12 certificate. Error = ") + openSslError());
                result = 1;
            }
            if (fclose(file) != 0 && result == 0)
            {
                logAt(LOG_ERROR, QStringLiteral("Error writing PKCS12 certificate. Error = close failed"));
                result = 1;
            }
            if (result == 0)
            {
                logAt(LOG_DEBUG, QStringLiteral("Writing PKCS12 certificate SUCCESSFULLY."));
                emit updateMainStatus(
                    tr("The process finished successfully. Your p12 file is in path that you have choosen."));
            }
            else
            {
                // No half-written key file stays behind.
                QFile::remove(folderPath);
            }
        }
        PKCS12_free(pkcs12);
    }
    releaseSoftwareKey();
    return result;
}

void Features::releaseSoftwareKey()
{
    X509_free(endUserCertificate);
    endUserCertificate = nullptr;
    EVP_PKEY_free(privateKey);
    privateKey = nullptr;
    sk_X509_pop_free(caStack, X509_free);
    caStack = nullptr;
    BN_clear_free(exponent);
    exponent = nullptr;
}
