// The X.509 certificate object: reading DER, PEM and PKCS #7, writing DER and
// PEM, and the getters the rest of the program shows or stores.
#include "QCertificate.h"

#include "Log.h"
#include "OpenSslObjects.h"
#include "QOpenSSL.h"
#include "ResultCodes.h"

#include <QFile>
#include <QObject>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

namespace
{
const char* const className = "QCertificate";
const int logCategory = 2;

void logDebug(const char* text)
{
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << text;
}

// Appends the separator after every value and then cuts the last three characters: "a" and "b"
// grow to "a / b / " and end as "a / b". For an empty list the chop meets an empty string and
// changes nothing.
QString joined(const QVector<QString>& values)
{
    QString text;
    for (const QString& value : values)
        text += value + QStringLiteral(" / ");
    text.chop(3);
    return text;
}

// Asks OpenSSL 3 for one number of an RSA public key by its parameter name. A null certificate, a
// key that does not decode, a key of another type and a failed lookup all give an empty array, so
// callers cannot tell these cases apart.
QByteArray rsaComponent(X509* certificate, const char* name)
{
    QByteArray bytes;
    if (certificate == nullptr)
        return bytes;
    // Borrowed from the certificate: it must not be freed here.
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
    {
        // A key that cannot be decoded leaves an entry in OpenSSL's error queue, which the thread
        // shares; left there, a later reader of the queue would take it for its own failure.
        ERR_clear_error();
        return bytes;
    }
    // Must start as null: that makes EVP_PKEY_get_bn_param allocate the number, which then belongs
    // to this function. BN_free accepts the null that a failed lookup leaves.
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) == 1)
        bytes = QOpenSSL::BNToBuffer(value);
    BN_free(value);
    return bytes;
}

// Bits 9 to 17, directly above bits 0 to 8 that keyUsage fills, so the two results can be combined
// in one quint32 without a clash. A new row must keep clear of both ranges.
const struct
{
    int nid;
    quint32 flag;
} purposeFlags[] = {
    {NID_server_auth, 0x200},    {NID_client_auth, 0x400},     {NID_code_sign, 0x800},
    {NID_email_protect, 0x1000}, {NID_ipsecEndSystem, 0x2000}, {NID_ipsecTunnel, 0x4000},
    {NID_ipsecUser, 0x8000},     {NID_time_stamp, 0x10000},    {NID_OCSP_sign, 0x20000},
};

// Null stands for an algorithm without a name here; sizeAndTypePubKey turns it into the translated
// "Undefined". The names are literals, so the pointer stays valid and is not to be freed.
const char* keyTypeName(int nid)
{
    switch (nid)
    {
    case NID_rsaEncryption:
    case NID_rsa:
        return "RSA";
    case NID_dhKeyAgreement:
        return "KEY Agreement";
    case NID_dsaWithSHA:
        return "DSA-SHA";
    case NID_dsa_2:
        return "DSA-old";
    case NID_dsaWithSHA1_2:
        return "DSA-SHA1-old";
    case NID_dsaWithSHA1:
        return "DSA-SHA1";
    case NID_dsa:
        return "DSA";
    case NID_X9_62_id_ecPublicKey:
        return "ECDSA";
    default:
        return nullptr;
    }
}
} // namespace

QCertificate::QCertificate()
{
    LogScope scope(logCategory, "QCertificate", className);
}

// The null initialisers of the members matter here: open ends by destroying the old content, which
// for a new object must be two null pointers. If the copy fails, the new object is simply empty.
QCertificate::QCertificate(const QCertificate& other)
{
    LogScope scope(logCategory, "QCertificate", className);
    if (other.pX509 != nullptr)
        open(other.pX509, other.pCAStack);
}

QCertificate& QCertificate::operator=(const QCertificate& other)
{
    LogScope scope(logCategory, "operator=", className);
    // open copies before it lets go of this object's content, so self-assignment is safe.
    if (other.pX509 == nullptr)
        destroy();
    else
        open(other.pX509, other.pCAStack);
    return *this;
}

QCertificate::~QCertificate()
{
    LogScope scope(logCategory, "~QCertificate", className);
    destroy();
}

// Resetting the pointers makes a second call harmless, which happens regularly: the open methods
// call it first or midway, and the destructor calls it again.
quint32 QCertificate::destroy()
{
    LogScope scope(logCategory, "destroy", className);
    X509_free(pX509);
    pX509 = nullptr;
    freeCertificates(pCAStack);
    pCAStack = nullptr;
    return 0;
}

// The old content goes before anything is read, so a failed read leaves an empty object and not
// the previous certificate.
quint32 QCertificate::open(const QByteArray& data, int format)
{
    LogScope scope(logCategory, "open", className);
    destroy();
    if (data.isEmpty())
        return ZEDKA_INVALID_FORMAT;
    // The BIO reads straight from data's memory without copying it, so data must stay alive and
    // unchanged until the BIO is gone.
    BioPtr bio(BIO_new_mem_buf(data.constData(), data.size()));
    if (!bio)
        return ZEDKA_INVALID_FORMAT;
    // 0x30 is the DER tag of a SEQUENCE, with which both a certificate and a PKCS #7 structure
    // begin. The test for empty data above makes index 0 valid.
    const bool der = data.at(0) == '\x30';
    if (format == 16)
    {
        if (!der)
            logDebug("Certificate format: PEM.");
        // A PEM block that claims to be encrypted gets no password, so OpenSSL
        // never asks one on the terminal.
        for (;;)
        {
            // Both readers consume one certificate and leave the BIO behind it, so certificates
            // laid end to end, as save writes them, come out in turn. A null result ends the loop,
            // whether the data ran out or an element did not decode.
            X509* certificate = der ? d2i_X509_bio(bio.get(), nullptr)
                                    : PEM_read_bio_X509(bio.get(), nullptr, refusePemPassword, nullptr);
            if (certificate == nullptr)
                break;
            if (pX509 == nullptr)
            {
                // The first certificate becomes the object's own and later ones go to the stack in
                // reading order: from A, B, C comes pX509 = A with the stack B, C. Nothing checks
                // here that B issued A.
                pX509 = certificate;
                continue;
            }
            if (pCAStack == nullptr)
            {
                logDebug("Construct CA certificate stack.");
                pCAStack = sk_X509_new_null();
            }
            logDebug("It was inserted CA certificate.");
            if (pCAStack == nullptr || !sk_X509_push(pCAStack, certificate))
            {
                // Without a place in the stack the certificate has no owner, so it is freed here.
                // What was read before stays, and the call still succeeds.
                X509_free(certificate);
                break;
            }
        }
    }
    else
    {
        logDebug("Certificate format: PKCS7.");
        // The whole structure is decoded at once; its certificates belong to it, which is why they
        // are copied before PKCS7_free.
        PKCS7* p7 = der ? d2i_PKCS7_bio(bio.get(), nullptr)
                        : PEM_read_bio_PKCS7(bio.get(), nullptr, refusePemPassword, nullptr);
        if (p7 != nullptr)
        {
            logDebug("Construct CA certificate stack.");
            STACK_OF(X509)* certificates = nullptr;
            // The certificate list sits in a different member for each content type. Other types
            // leave the pointer null, so pX509 stays null and the call ends in
            // ZEDKA_INVALID_FORMAT.
            if (PKCS7_type_is_signed(p7) && p7->d.sign != nullptr)
                certificates = p7->d.sign->cert;
            else if (PKCS7_type_is_signedAndEnveloped(p7) && p7->d.signed_and_enveloped != nullptr)
                certificates = p7->d.signed_and_enveloped->cert;
            if (certificates != nullptr && sk_X509_num(certificates) > 0)
            {
                // Whichever certificate stands first in the structure is taken as the object's
                // own; the rest, from index 1, become the stack.
                pX509 = QOpenSSL::copyX509(sk_X509_value(certificates, 0));
                if (pX509 != nullptr)
                    pCAStack = copyCertificates(certificates, 1);
            }
            PKCS7_free(p7);
        }
    }
    // Reading ends at the first element that does not decode; that is no error.
    ERR_clear_error();
    // Only the first certificate decides. A good one followed by a damaged one gives ZEDKA_OK with
    // no CA stack.
    return pX509 != nullptr ? quint32(ZEDKA_OK) : quint32(ZEDKA_INVALID_FORMAT);
}

// The caller keeps ownership of both arguments. A null certificate and one that cannot be copied
// differ only in the code returned; either way the object ends up empty.
quint32 QCertificate::open(X509* certificate, STACK_OF(X509) * caStack)
{
    LogScope scope(logCategory, "open", className);
    // Copied before this object's content goes: the arguments may be that content.
    X509* copy = QOpenSSL::copyX509(certificate);
    STACK_OF(X509)* stackCopy = copy != nullptr ? copyCertificates(caStack, 0) : nullptr;
    destroy();
    // destroy may just have freed what certificate points to, so from here on the pointer may be
    // compared with null but not followed.
    if (copy == nullptr)
        return certificate == nullptr ? ZEDKA_ITEM_MISSING : ZEDKA_INVALID_FORMAT;
    pX509 = copy;
    pCAStack = stackCopy;
    return 0;
}

// The object is emptied before the file is tried, so an unreadable file also leaves it empty.
quint32 QCertificate::open(const QString& fileName)
{
    LogScope scope(logCategory, "open", className);
    destroy();
    logDebug("Opening certificate.");
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
    {
        logDebug("Cannot read from file.");
        return ZEDKA_FILE_ACCESS_FAILED;
    }
    const QByteArray contents = file.readAll();
    file.close();
    logDebug("Open certificate contents with appropriate format depending on the file extension.");
    // The name is lowered first, so case does not matter: "CHAIN.P7B" gives index 5 and thus 32,
    // which the other open reads as PKCS #7; "chain.cer" gives -1 and thus 16, DER or PEM.
    const int format = fileName.toLower().indexOf(QLatin1String(".p7b")) > 0 ? 32 : 16;
    return open(contents, format);
}

// Adds to what out already holds instead of replacing it. The object's own certificate comes first
// and the stack follows in order, the sequence in which open with format 16 rebuilds the same
// object.
quint32 QCertificate::save(QByteArray& out, bool withCAs, int format)
{
    LogScope scope(logCategory, "save", className);
    const int encoding = format == 16 ? QOPENSSL_DER : QOPENSSL_PEM;
    out += QOpenSSL::X509ToBuffer(pX509, encoding);
    if (withCAs && pCAStack != nullptr)
        for (int i = 0; i < sk_X509_num(pCAStack); ++i)
            out += QOpenSSL::X509ToBuffer(sk_X509_value(pCAStack, i), encoding);
    return 0;
}

quint32 QCertificate::save(const QString& fileName, bool withCAs, int format)
{
    LogScope scope(logCategory, "save", className);
    QByteArray bytes;
    save(bytes, withCAs, format);
    return writeWholeFile(fileName, bytes, false);
}

// The DER form of the object's own certificate without its stack; digest hashes exactly these
// bytes.
QByteArray QCertificate::data()
{
    LogScope scope(logCategory, "data", className);
    QByteArray bytes;
    save(bytes, false, 16);
    return bytes;
}

QByteArray QCertificate::digest(int algorithm)
{
    LogScope scope(logCategory, "digest", className);
    const QByteArray bytes = data();
    if (bytes.isEmpty())
        return QByteArray();
    // Large enough for whichever hash is chosen; length then tells how much was filled, 20 bytes
    // for SHA-1 and 16 for MD5.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.constData(), size_t(bytes.size()), out, &length,
                   algorithm == 1 ? EVP_sha1() : EVP_md5(), nullptr) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(out), int(length));
}

bool QCertificate::isEmpty()
{
    LogScope scope(logCategory, "isEmpty", className);
    return pX509 == nullptr;
}

// The pointer lasts only until this object is opened again, assigned to or destroyed.
X509* QCertificate::getX509()
{
    LogScope scope(logCategory, "getX509", className);
    return pX509;
}

// Moves one step along the stack: with B, C in it the result is B with the stack C, whose parent
// is C with no further certificates, whose parent is an empty object. A walk can stop on isEmpty.
// The step goes by position alone, without checking a signature.
QCertificate QCertificate::parent()
{
    LogScope scope(logCategory, "parent", className);
    QCertificate result;
    if (pCAStack != nullptr && sk_X509_num(pCAStack) > 0)
    {
        // The rest of the stack, borrowed: open copies it.
        STACK_OF(X509)* rest = sk_X509_new_null();
        // Starts at 1 because element 0 becomes the parent's own certificate. If the list could
        // not be allocated, the loop is skipped and the parent is opened without a stack.
        for (int i = 1; rest != nullptr && i < sk_X509_num(pCAStack); ++i)
            sk_X509_push(rest, sk_X509_value(pCAStack, i));
        result.open(sk_X509_value(pCAStack, 0), rest);
        // Frees the list but not its elements, which still belong to pCAStack; sk_X509_pop_free
        // would destroy them.
        sk_X509_free(rest);
    }
    return result;
}

// The new certificate goes to the front, where parent looks, while verifyCertificate takes the
// issuer from the other end. To build a chain in order, add the topmost certificate first and the
// direct issuer last.
quint32 QCertificate::addCACertificate(const QCertificate& ca)
{
    LogScope scope(logCategory, "addCACertificate", className);
    insertCopyAtFront(&pCAStack, ca.pX509);
    return 0;
}

// The answer runs against the name: true means that candidate did not issue this certificate. A
// self-signed certificate tested against itself gives false. Only the signature counts here, not
// names, dates or the candidate's right to issue.
bool QCertificate::isCACertificate(const QCertificate& candidate)
{
    LogScope scope(logCategory, "isCACertificate", className);
    // An empty object is nobody's subject: answering false would make every
    // candidate its issuer in a path search.
    if (pX509 == nullptr)
    {
        logDebug("pX509 is NULL");
        return true;
    }
    EVP_PKEY* key = candidate.pX509 != nullptr ? X509_get0_pubkey(candidate.pX509) : nullptr;
    // X509_verify returns 1 for a match, 0 for a mismatch and a negative value on error; the
    // comparison with 1 puts the last two together as not issued.
    const bool issued = key != nullptr && X509_verify(pX509, key) == 1;
    // A mismatch is an ordinary answer in a path search, so its entry must not stay in the error
    // queue.
    ERR_clear_error();
    return !issued;
}

// -1 means that there is no extension list, be it an empty object or a certificate without
// extensions.
int QCertificate::getExtensionsNumber()
{
    LogScope scope(logCategory, "getExtensionsNumber", className);
    const STACK_OF(X509_EXTENSION)* extensions = pX509 ? X509_get0_extensions(pX509) : nullptr;
    return extensions == nullptr ? -1 : sk_X509_EXTENSION_num(extensions);
}

QByteArray QCertificate::serialNumber()
{
    LogScope scope(logCategory, "serialNumber", className);
    return pX509 ? QOpenSSL::ASNIntegerToBuffer(X509_get0_serialNumber(pX509)) : QByteArray();
}

QByteArray QCertificate::serialNumberData()
{
    LogScope scope(logCategory, "serialNumberData", className);
    return pX509 ? QOpenSSL::ASNIntegerToASNBuffer(X509_get0_serialNumber(pX509)) : QByteArray();
}

QByteArray QCertificate::issuerData()
{
    LogScope scope(logCategory, "issuerData", className);
    return pX509 ? QOpenSSL::X509NameToASNBuffer(X509_get_issuer_name(pX509)) : QByteArray();
}

QByteArray QCertificate::subjectData()
{
    LogScope scope(logCategory, "subjectData", className);
    return pX509 ? QOpenSSL::X509NameToASNBuffer(X509_get_subject_name(pX509)) : QByteArray();
}

// Writes one getter per name attribute. The argument name is the OpenSSL function that picks the
// issuer or the subject, and #method puts the getter's own name in the log. Attributes whose
// repeated values are to be shown together have handwritten getters below.
#define QCERTIFICATE_NAME_FIELD(method, name, nid)                                                           \
    QString QCertificate::method()                                                                           \
    {                                                                                                        \
        LogScope scope(logCategory, #method, className);                                                     \
        return pX509 ? QOpenSSL::ASNGetStringItem(name(pX509), nid) : QString();                             \
    }

QCERTIFICATE_NAME_FIELD(issuerCommonName, X509_get_issuer_name, NID_commonName)
QCERTIFICATE_NAME_FIELD(issuerOrganizationUnit, X509_get_issuer_name, NID_organizationalUnitName)
QCERTIFICATE_NAME_FIELD(issuerOrganization, X509_get_issuer_name, NID_organizationName)
QCERTIFICATE_NAME_FIELD(issuerLocality, X509_get_issuer_name, NID_localityName)
QCERTIFICATE_NAME_FIELD(issuerStateorProvince, X509_get_issuer_name, NID_stateOrProvinceName)
QCERTIFICATE_NAME_FIELD(issuerCountry, X509_get_issuer_name, NID_countryName)
QCERTIFICATE_NAME_FIELD(issuerPostalCode, X509_get_issuer_name, NID_postalCode)
QCERTIFICATE_NAME_FIELD(issuerStreetAddress, X509_get_issuer_name, NID_streetAddress)
QCERTIFICATE_NAME_FIELD(issuerBusinessCategory, X509_get_issuer_name, NID_businessCategory)
QCERTIFICATE_NAME_FIELD(issuerPostalAddress, X509_get_issuer_name, NID_postalAddress)
QCERTIFICATE_NAME_FIELD(issuerHouseIdentifier, X509_get_issuer_name, NID_houseIdentifier)
QCERTIFICATE_NAME_FIELD(issuerTelephoneNumber, X509_get_issuer_name, NID_telephoneNumber)
QCERTIFICATE_NAME_FIELD(issuerUPN, X509_get_issuer_name, NID_ms_upn)
QCERTIFICATE_NAME_FIELD(subjectOrganizationUnit, X509_get_subject_name, NID_organizationalUnitName)
QCERTIFICATE_NAME_FIELD(subjectOrganization, X509_get_subject_name, NID_organizationName)
QCERTIFICATE_NAME_FIELD(subjectLocality, X509_get_subject_name, NID_localityName)
QCERTIFICATE_NAME_FIELD(subjectStateorProvince, X509_get_subject_name, NID_stateOrProvinceName)
QCERTIFICATE_NAME_FIELD(subjectCountry, X509_get_subject_name, NID_countryName)
QCERTIFICATE_NAME_FIELD(subjectPostalCode, X509_get_subject_name, NID_postalCode)
QCERTIFICATE_NAME_FIELD(subjectStreetAddress, X509_get_subject_name, NID_streetAddress)
QCERTIFICATE_NAME_FIELD(subjectBusinessCategory, X509_get_subject_name, NID_businessCategory)
QCERTIFICATE_NAME_FIELD(subjectPostalAddress, X509_get_subject_name, NID_postalAddress)
QCERTIFICATE_NAME_FIELD(subjectHouseIdentifier, X509_get_subject_name, NID_houseIdentifier)
QCERTIFICATE_NAME_FIELD(subjectTelephoneNumber, X509_get_subject_name, NID_telephoneNumber)
QCERTIFICATE_NAME_FIELD(subjectUPN, X509_get_subject_name, NID_ms_upn)

#undef QCERTIFICATE_NAME_FIELD

QString QCertificate::issuerDomainComponent()
{
    LogScope scope(logCategory, "issuerDomainComponent", className);
    // Domain components come one label at a time, so the list "example", "com" is shown as
    // "example / com", not as a dotted name.
    return pX509 ? joined(QOpenSSL::ASNGetStringItems(X509_get_issuer_name(pX509), NID_domainComponent))
                 : QString();
}

QString QCertificate::subjectCommonName()
{
    LogScope scope(logCategory, "subjectCommonName", className);
    return pX509 ? joined(QOpenSSL::ASNGetStringItems(X509_get_subject_name(pX509), NID_commonName))
                 : QString();
}

QString QCertificate::subjectDomainComponent()
{
    LogScope scope(logCategory, "subjectDomainComponent", className);
    return pX509 ? joined(QOpenSSL::ASNGetStringItems(X509_get_subject_name(pX509), NID_domainComponent))
                 : QString();
}

// Looks only at the e-mail attribute of the subject name; addresses in the subjectAltName
// extension are not included.
QVector<QString> QCertificate::subjectEmails()
{
    LogScope scope(logCategory, "subjectEmails", className);
    return pX509 ? QOpenSSL::ASNGetStringItems(X509_get_subject_name(pX509), NID_pkcs9_emailAddress)
                 : QVector<QString>();
}

QString QCertificate::subjectLabel()
{
    LogScope scope(logCategory, "subjectLabel", className);
    const QString commonName = subjectCommonName();
    if (!commonName.isEmpty())
        return commonName;
    // Without a common name the first e-mail address serves as the label. value with a default
    // avoids reading index 0 of an empty list and yields an empty string instead.
    return subjectEmails().value(0, QString(""));
}

namespace
{
// types is appended to, not cleared, so callers should pass empty vectors if index i is to mean
// the same item in both. A key that is not a decimal number becomes type 0. The result is 0
// whatever was found; the vectors carry the answer.
int nameItems(const X509_NAME* name, QVector<int>& types, QVector<QString>& values)
{
    QVector<QString> keys;
    QOpenSSL::ASNGetStrings(name, keys, values);
    for (const QString& key : keys)
        types.append(key.toInt());
    return 0;
}
} // namespace

// An empty object also returns 0 and leaves both vectors untouched.
int QCertificate::issuer(QVector<int>& types, QVector<QString>& values)
{
    LogScope scope(logCategory, "issuer", className);
    return pX509 ? nameItems(X509_get_issuer_name(pX509), types, values) : 0;
}

int QCertificate::subject(QVector<int>& types, QVector<QString>& values)
{
    LogScope scope(logCategory, "subject", className);
    return pX509 ? nameItems(X509_get_subject_name(pX509), types, values) : 0;
}

QDateTime QCertificate::issuingDate()
{
    LogScope scope(logCategory, "issuingDate", className);
    return pX509 ? QOpenSSL::ASNGetDateTime(X509_get0_notBefore(pX509)) : QDateTime();
}

QDateTime QCertificate::expirationDate()
{
    LogScope scope(logCategory, "expirationDate", className);
    return pX509 ? QOpenSSL::ASNGetDateTime(X509_get0_notAfter(pX509)) : QDateTime();
}

qint64 QCertificate::daysToExpire()
{
    LogScope scope(logCategory, "daysToExpire", className);
    const QDateTime expiry = expirationDate();
    if (!expiry.isValid())
        return 0;
    // daysTo compares dates and ignores the time of day: from 23:30 to 00:30 the next day counts
    // as 1. Both sides must be local time for the midnights to be local ones. After the expiry day
    // the result is negative, and 0 also stands for a missing date, so hasExpired has to settle
    // whether the certificate is still current.
    return QDateTime::currentDateTime().daysTo(expiry.toLocalTime());
}

bool QCertificate::hasExpired()
{
    LogScope scope(logCategory, "hasExpired", className);
    const QDateTime expiry = expirationDate();
    // A date that cannot be read counts as not expired. With notAfter at 12:00 the answer is still
    // false at 12:00:00 and true just after, while daysToExpire stays 0 for the rest of that day.
    return expiry.isValid() && QDateTime::currentDateTimeUtc() > expiry;
}

QString QCertificate::version()
{
    LogScope scope(logCategory, "version", className);
    // X.509 stores the version counted from zero: a stored 2 is shown as "V3".
    return pX509 ? QStringLiteral("V%1").arg(X509_get_version(pX509) + 1) : QString();
}

QByteArray QCertificate::modulus()
{
    LogScope scope(logCategory, "modulus", className);
    logDebug("Get modulus of the public key.");
    const QByteArray n = rsaComponent(pX509, OSSL_PKEY_PARAM_RSA_N);
    logDebug(n.isEmpty() ? "It was not possible get the public key or type is not RSA."
                         : "The public key is of type 'RSA'.");
    return n;
}

QByteArray QCertificate::publicExponent()
{
    LogScope scope(logCategory, "publicExponent", className);
    return rsaComponent(pX509, OSSL_PKEY_PARAM_RSA_E);
}

// For an RSA key this is the SHA-1 of the bytes modulus returns, so certificates over the same key
// share one ID. Changing the byte form of modulus would change the IDs too.
QByteArray QCertificate::PKCS11ID()
{
    LogScope scope(logCategory, "PKCS11ID", className);
    logDebug("Get ID from certificate. ID consists in modulus from public key.");
    if (pX509 == nullptr)
        return QByteArray();
    const QByteArray n = modulus();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(n.constData(), size_t(n.size()), out, &length, EVP_sha1(), nullptr) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(out), int(length));
}

// Gives text such as "RSA (2048 bits)". An empty object keeps the starting values and yields the
// translated "Undefined" with 0 bits.
QString QCertificate::sizeAndTypePubKey()
{
    LogScope scope(logCategory, "sizeAndTypePubKey", className);
    int nid = NID_undef;
    int bits = 0;
    if (pX509 != nullptr)
    {
        // Named by the algorithm written in the certificate: OpenSSL's key type
        // folds the DSA aliases into one.
        ASN1_OBJECT* algorithm = nullptr;
        if (X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(pX509)) == 1)
            nid = OBJ_obj2nid(algorithm);
        // The size needs the decoded key, unlike the name. A key that OpenSSL cannot decode
        // therefore still shows its algorithm, with 0 bits.
        EVP_PKEY* key = X509_get0_pubkey(pX509);
        bits = key != nullptr ? EVP_PKEY_bits(key) : 0;
        ERR_clear_error();
    }
    const char* name = keyTypeName(nid);
    const QString text = name != nullptr ? QString::fromLatin1(name) : QObject::tr("Undefined");
    return text + QStringLiteral(" (%1 bits)").arg(bits);
}

// A certificate with bits 0 and 2 set, digitalSignature and keyEncipherment, gives 1 + 4 = 5. 0 is
// also the answer when the extension is absent, which in X.509 means no restriction and not that
// nothing is allowed.
quint32 QCertificate::keyUsage()
{
    LogScope scope(logCategory, "keyUsage", className);
    if (pX509 == nullptr)
        return 0;
    // Bit i of the BIT STRING as 1 << i; X509_get_key_usage orders them otherwise.
    auto* bits = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(pX509, NID_key_usage, nullptr, nullptr));
    quint32 usage = 0;
    // Key usage defines bits 0 to 8. DER drops trailing zero bits, so the string may be shorter;
    // ASN1_BIT_STRING_get_bit answers 0 beyond its end.
    for (int i = 0; bits != nullptr && i <= 8; ++i)
        if (ASN1_BIT_STRING_get_bit(bits, i))
            usage |= 1u << i;
    ASN1_BIT_STRING_free(bits);
    ERR_clear_error();
    return usage;
}

// Server and client authentication together give 0x200 | 0x400 = 0x600. Purposes missing from
// purposeFlags add nothing, so 0 can mean no extension or only unlisted purposes.
quint32 QCertificate::extendedKeyUsage()
{
    LogScope scope(logCategory, "extendedKeyUsage", className);
    if (pX509 == nullptr)
        return 0;
    auto* purposes =
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(pX509, NID_ext_key_usage, nullptr, nullptr));
    quint32 usage = 0;
    for (int i = 0; purposes != nullptr && i < sk_ASN1_OBJECT_num(purposes); ++i)
    {
        const int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(purposes, i));
        for (const auto& purpose : purposeFlags)
            if (purpose.nid == nid)
                usage |= purpose.flag;
    }
    // X509_get_ext_d2i decodes into a new object that the caller owns; the free function accepts
    // null for an absent extension.
    EXTENDED_KEY_USAGE_free(purposes);
    ERR_clear_error();
    return usage;
}
