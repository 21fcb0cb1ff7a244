// The digital-ID object: PKCS#12 and PEM files in, PKCS#12 out, signing.
#include "QDigitalID.h"

#include "Log.h"
#include "OpenSslObjects.h"
#include "QOpenSSL.h"
#include "ResultCodes.h"
#include "pkcs11.h"

#include <QFile>

#include <openssl/err.h>
#include <openssl/pem.h>

namespace
{
const char* const className = "QDigitalID";
const int logCategory = 2;

void logLine(int level, const QString& text)
{
    if (logLevel() <= level)
        LogLine(level) << text;
}

// Must run before parseFailure(), which empties the queue that the message is read from.
void logParseError()
{
    logLine(LOG_ERROR, QStringLiteral("PKCS12_parse error: ") + firstOpenSslError());
}

// A wrong password is told by the first error OpenSSL queued since the queue
// was cleared: the PKCS#12 MAC check.
quint32 parseFailure()
{
    // Peeking takes the oldest entry and the clear drops the rest, so the next operation starts
    // with an empty queue. A failed MAC check gives ZEDKA_WRONG_PASSWORD; any other first error
    // gives ZEDKA_INVALID_FORMAT, and so does an empty queue, whose code 0 matches neither test.
    const unsigned long error = ERR_peek_error();
    ERR_clear_error();
    return ERR_GET_LIB(error) == ERR_LIB_PKCS12 && ERR_GET_REASON(error) == PKCS12_R_MAC_VERIFY_FAILURE
               ? quint32(ZEDKA_WRONG_PASSWORD)
               : quint32(ZEDKA_INVALID_FORMAT);
}

// The code of OpenSSL's first queued error; never 0 for a failure.
quint32 signingFailure()
{
    // The queue can be empty here: when signData() gets a maximum size of 0 it never starts
    // signing, no error is queued, and CKR_FUNCTION_FAILED replaces the 0 that would read as
    // success.
    const unsigned long error = ERR_peek_error();
    ERR_clear_error();
    return error != 0 ? quint32(error) : quint32(CKR_FUNCTION_FAILED);
}

} // namespace

QDigitalID::QDigitalID()
{
    LogScope scope(logCategory, "QDigitalID", className);
}

// The copy shares no OpenSSL object with other: open() duplicates the PKCS#12 structure and parses
// it again with the stored password. An empty source leaves this object empty.
QDigitalID::QDigitalID(const QDigitalID& other)
{
    LogScope scope(logCategory, "QDigitalID", className);
    if (other.pPKCS12 != nullptr)
        open(other.pPKCS12, other.password);
}

QDigitalID& QDigitalID::operator=(const QDigitalID& other)
{
    LogScope scope(logCategory, "operator=", className);
    if (this == &other)
        return *this;
    if (other.pPKCS12 == nullptr)
    {
        // destroy() frees the OpenSSL objects but leaves the password, so that is wiped
        // separately.
        destroy();
        wipeText(password);
    }
    else
    {
        open(other.pPKCS12, other.password);
    }
    return *this;
}

QDigitalID::~QDigitalID()
{
    LogScope scope(logCategory, "~QDigitalID", className);
    destroy();
    wipeText(password);
}

void QDigitalID::releaseParts()
{
    EVP_PKEY_free(pKey);
    pKey = nullptr;
    X509_free(pX509);
    pX509 = nullptr;
    freeCertificates(pCAStack);
    pCAStack = nullptr;
}

quint32 QDigitalID::destroy()
{
    LogScope scope(logCategory, "destroy", className);
    releaseParts();
    PKCS12_free(pPKCS12);
    pPKCS12 = nullptr;
    return 0;
}

quint32 QDigitalID::open(const QString& fileName, const QString& password)
{
    LogScope scope(logCategory, "open", className);
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
    {
        // A file that cannot be read empties the object too, just as the overload for bytes does
        // before it parses, so the old key and certificate do not outlive a failed open.
        destroy();
        return ZEDKA_FILE_ACCESS_FAILED;
    }
    QByteArray data = file.readAll();
    const quint32 rv = open(data, password);
    // A PEM file may hold an unencrypted key.
    data.fill('\0');
    return rv;
}

quint32 QDigitalID::parse(const QString& text)
{
    // text may refer to this object's own password, which is wiped below before the new value is
    // stored.
    const QString given = text;
    SecretUtf8 secret(given);
    ERR_clear_error();
    // The three outputs must be null on entry, which both callers ensure through destroy():
    // PKCS12_parse would add to an existing CA stack, and an old key or certificate pointer would
    // be overwritten and leaked.
    if (PKCS12_parse(pPKCS12, secret.data(), &pKey, &pX509, &pCAStack) != 1)
    {
        releaseParts();
        logParseError();
        return parseFailure();
    }
    // PKCS12_parse also succeeds on a file without a private key, such as one holding only
    // certificates. That is refused, so a return of 0 means that both key and certificate are set.
    if (pKey == nullptr || pX509 == nullptr)
    {
        releaseParts();
        return ZEDKA_INVALID_FORMAT;
    }
    wipeText(password);
    password = given;
    return 0;
}

quint32 QDigitalID::open(const QByteArray& data, const QString& password)
{
    LogScope scope(logCategory, "open", className);
    destroy();
    if (data.isEmpty())
        return ZEDKA_INVALID_FORMAT;
    BioPtr bio(BIO_new_mem_buf(data.constData(), data.size()));
    if (!bio)
        return ZEDKA_DIGITAL_ID_BUFFER_FAILED;
    logLine(LOG_DEBUG, QStringLiteral("Lenght: %1").arg(data.size()));
    logLine(LOG_DEBUG, QStringLiteral("Try parsing DigitalID in DER to Internal"));
    ERR_clear_error();
    pPKCS12 = d2i_PKCS12_bio(bio.get(), nullptr);
    if (pPKCS12 != nullptr)
        return parse(password);

    logParseError();
    logLine(LOG_DEBUG, QStringLiteral("Try parsing in PEM"));
    // The DER attempt has consumed bytes from the first BIO, so PEM reading starts on a fresh one.
    bio.reset(BIO_new_mem_buf(data.constData(), data.size()));
    if (!bio)
        return ZEDKA_DIGITAL_ID_BUFFER_FAILED;
    SecretUtf8 secret(password);
    // Without this clear the errors of the failed DER attempt would come first in the queue, and
    // parseFailure() would judge them instead of the PEM error.
    ERR_clear_error();
    // Each PEM read goes on from where the last one stopped and skips blocks of other types. The
    // key therefore has to come before its certificate in the file; the first certificate after it
    // is taken as the key's own, later ones as CA certificates.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, pemPasswordCallback, &secret);
    if (key == nullptr)
    {
        logParseError();
        return parseFailure();
    }
    X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, refusePemPassword, nullptr);
    if (certificate == nullptr)
    {
        EVP_PKEY_free(key);
        ERR_clear_error();
        return ZEDKA_INVALID_FORMAT;
    }
    STACK_OF(X509)* cas = nullptr;
    while (X509* ca = PEM_read_bio_X509(bio.get(), nullptr, refusePemPassword, nullptr))
    {
        if (cas == nullptr)
            cas = sk_X509_new_null();
        if (cas == nullptr || !sk_X509_push(cas, ca))
        {
            X509_free(ca);
            break;
        }
    }
    // The loop ends on a failed read at the end of the data, which leaves an error queued. It is
    // cleared so that a failing PKCS12_create logs its own error.
    ERR_clear_error();
    // PKCS12_create encodes the key and certificates without taking them over: on failure they are
    // freed here, on success the members become their owners.
    PKCS12* made = PKCS12_create(secret.data(), "", key, certificate, cas, 0, 0, 0, 0, 0);
    if (made == nullptr)
    {
        logParseError();
        ERR_clear_error();
        EVP_PKEY_free(key);
        X509_free(certificate);
        freeCertificates(cas);
        return ZEDKA_INVALID_FORMAT;
    }
    pPKCS12 = made;
    pKey = key;
    pX509 = certificate;
    pCAStack = cas;
    const QString given = password;
    wipeText(this->password);
    this->password = given;
    return 0;
}

quint32 QDigitalID::open(PKCS12* pkcs12, const QString& password)
{
    LogScope scope(logCategory, "open", className);
    // Copied before this object's content goes: pkcs12 may be that content.
    PKCS12* copy = QOpenSSL::copyPKCS12(pkcs12);
    const QString given = password;
    destroy();
    // A null argument is refused only after destroy(), so the object ends up empty in that case as
    // well.
    if (pkcs12 == nullptr)
        return ZEDKA_ITEM_MISSING;
    if (copy == nullptr)
        return ZEDKA_INVALID_FORMAT;
    pPKCS12 = copy;
    return parse(given);
}

QCertificate QDigitalID::certificate()
{
    LogScope scope(logCategory, "certificate", className);
    QCertificate result;
    if (pX509 != nullptr)
        result.open(pX509, pCAStack);
    return result;
}

QPrivateKey QDigitalID::privateKey()
{
    LogScope scope(logCategory, "privateKey", className);
    QPrivateKey result;
    if (pKey != nullptr)
        result.open(pKey);
    return result;
}

// Changes pCAStack alone, not pPKCS12: save() writes the added certificate, while label() and
// copies of this object still work from the PKCS#12 structure.
quint32 QDigitalID::addCACertificate(X509* certificate)
{
    LogScope scope(logCategory, "addCACertificate", className);
    insertCopyAtFront(&pCAStack, certificate);
    return 0;
}

quint32 QDigitalID::signData(const QByteArray& data, QByteArray* signature)
{
    LogScope scope(logCategory, "signData", className);
    if (pKey == nullptr)
        return ZEDKA_INVALID_FORMAT;
    if (signature == nullptr)
        return ZEDKA_ITEM_MISSING;
    // This is an upper bound; EVP_SignFinal reports the real length, and buffer is cut to it
    // afterwards.
    const int maximum = EVP_PKEY_get_size(pKey);
    logLine(LOG_DEBUG, QStringLiteral("Size of text to sign: %1").arg(data.size()));
    QByteArray buffer(maximum > 0 ? maximum : 0, '\0');
    unsigned int length = 0;
    ERR_clear_error();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool signedOk =
        context != nullptr && maximum > 0 && EVP_SignInit_ex(context, EVP_sha256(), nullptr) == 1 &&
        EVP_SignUpdate(context, data.constData(), size_t(data.size())) == 1 &&
        EVP_SignFinal(context, reinterpret_cast<unsigned char*>(buffer.data()), &length, pKey) == 1;
    EVP_MD_CTX_free(context);
    if (signedOk && length > unsigned(maximum))
        return ZEDKA_SIGNATURE_TOO_LONG;
    logLine(LOG_DEBUG, QStringLiteral("Signature Size: %1").arg(length));
    if (!signedOk)
    {
        logLine(LOG_FATAL, QStringLiteral("Signing failed = ") + firstOpenSslError());
        return signingFailure();
    }
    buffer.resize(int(length));

    context = EVP_MD_CTX_new();
    // -1 stands for a check that never finished, 0 for a signature that does not match and 1 for a
    // valid one. The caller's signature is written only on 1 and otherwise keeps its content.
    int verified = -1;
    if (context != nullptr && EVP_VerifyInit_ex(context, EVP_sha256(), nullptr) == 1 &&
        EVP_VerifyUpdate(context, data.constData(), size_t(data.size())) == 1)
        verified = EVP_VerifyFinal(context, reinterpret_cast<const unsigned char*>(buffer.constData()),
                                   length, pKey);
    EVP_MD_CTX_free(context);
    if (verified == 1)
    {
        logLine(LOG_DEBUG, QStringLiteral("Signature is valid"));
        *signature = buffer;
        return 0;
    }
    logLine(LOG_FATAL, (verified == 0 ? QStringLiteral("Signature is invalid = ")
                                      : QStringLiteral("Verification failed = ")) +
                           firstOpenSslError());
    return signingFailure();
}

// The new structure is built from the parsed parts under the given password; pPKCS12 and the
// stored password stay as they were. With no key, certificate or CA certificate to store
// PKCS12_create fails, so the result is ZEDKA_DIGITAL_ID_BUFFER_FAILED and out is untouched.
quint32 QDigitalID::save(QByteArray& out, const QString& password, const QString& friendlyName)
{
    LogScope scope(logCategory, "save", className);
    SecretUtf8 secret(password);
    const QByteArray name = friendlyName.toUtf8();
    // OpenSSL's current defaults: AES-256-CBC under PBKDF2, a SHA-256 MAC.
    PKCS12* pkcs12 = PKCS12_create(secret.data(), name.constData(), pKey, pX509, pCAStack, 0, 0, 0, 0, 0);
    QByteArray bytes;
    if (pkcs12 != nullptr)
    {
        unsigned char* der = nullptr;
        const int length = i2d_PKCS12(pkcs12, &der);
        if (length > 0 && der != nullptr)
            bytes = QByteArray(reinterpret_cast<const char*>(der), length);
        OPENSSL_free(der);
        PKCS12_free(pkcs12);
    }
    ERR_clear_error();
    if (bytes.isEmpty())
        return ZEDKA_DIGITAL_ID_BUFFER_FAILED;
    out = bytes;
    return 0;
}

quint32 QDigitalID::save(const QString& fileName, const QString& password, const QString& friendlyName)
{
    LogScope scope(logCategory, "save", className);
    QByteArray bytes;
    const quint32 rv = save(bytes, password, friendlyName);
    if (rv != 0)
        return rv;
    logLine(LOG_DEBUG, QStringLiteral("File Path: ") + fileName);
    return writeWholeFile(fileName, bytes, true);
}

QString QDigitalID::label()
{
    LogScope scope(logCategory, "label", className);
    QString result;
    if (pPKCS12 == nullptr)
        return result;
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(pPKCS12);
    bool found = false;
    for (int i = 0; !found && safes != nullptr && i < sk_PKCS7_num(safes); ++i)
    {
        PKCS7* safe = sk_PKCS7_value(safes, i);
        // Only safes held as plain PKCS#7 data are searched, since an encrypted one would need the
        // password. A friendly name is an attribute beside the bag's content, so it can be read
        // even where the key in the bag is encrypted. The first name found ends both loops.
        if (OBJ_obj2nid(safe->type) != NID_pkcs7_data)
            continue;
        STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(safe);
        for (int j = 0; !found && bags != nullptr && j < sk_PKCS12_SAFEBAG_num(bags); ++j)
        {
            char* name = PKCS12_get_friendlyname(sk_PKCS12_SAFEBAG_value(bags, j));
            if (name != nullptr)
            {
                result = QString::fromUtf8(name);
                found = true;
            }
            OPENSSL_free(name);
        }
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    ERR_clear_error();
    return result;
}

// Judged by the PKCS#12 structure, not by the key or certificate.
bool QDigitalID::isEmpty()
{
    LogScope scope(logCategory, "isEmpty", className);
    return pPKCS12 == nullptr;
}
