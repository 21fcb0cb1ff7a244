// The program's helpers over OpenSSL: set-up and version report, conversions of
// ASN.1, big-number, name and time values into Qt values, certificate and
// attribute-certificate encodings, deep copies, certificate stores and OCSP checks.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QString>
#include <QVector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "x509ac.h"

#include <atomic>

// Encoding selectors of the write operations: DER, and the value callers pass for PEM.
enum : int
{
    QOPENSSL_DER = 16,
    QOPENSSL_PEM = 32,
};

// The description of a certificate store; the caller owns it and what it points to.
struct spc_store_config
{
    char* cafile = nullptr;
    char* cadir = nullptr;
    char* crlfile = nullptr;
    STACK_OF(X509) * certs = nullptr;
    STACK_OF(X509_CRL) * crls = nullptr;
    int flags = 0;
};

enum : int
{
    SPC_X509STORE_NO_DEFAULT_CAFILE = 1,
    SPC_X509STORE_NO_DEFAULT_CAPATH = 2,
};

// What bounds a whole verification beyond each step's own limit: its deadline, and the user's
// Cancel (looked at while a step waits).
struct OcspBounds
{
    QDeadlineTimer deadline{QDeadlineTimer::Forever};
    const std::atomic<bool>* cancelled = nullptr;
};

// One OCSP check, filled and owned by the caller.
struct spc_ocsp_query
{
    char* url = nullptr;
    X509* cert = nullptr;
    X509AC* acert = nullptr;
    X509* issuer = nullptr;
    spc_store_config* store = nullptr;
    X509* sign_cert = nullptr;
    EVP_PKEY* sign_key = nullptr;
    long skew = 0;
    long maxage = 0;
    // Null: each step has its own limit only.
    const OcspBounds* bounds = nullptr;
    // Filled by the check for the texts that name it: what arrived instead of an answer (an
    // HTTP status and reason, a TLS failure, the host name that was not resolved; a short
    // printable excerpt), and the dates of an answer that is not current.
    QString fault;
    QDateTime thisUpdate, nextUpdate;
};

// Results of spc_verify_via_ocsp.
enum : int
{
    SPC_OCSPRESULT_ERROR_INVALIDRESPONSE = 12289,
    SPC_OCSPRESULT_ERROR_CONNECTFAILURE = 12290,
    SPC_OCSPRESULT_ERROR_SIGNFAILURE = 12291,
    SPC_OCSPRESULT_ERROR_BADOCSPADDRESS = 12292,
    SPC_OCSPRESULT_ERROR_OUTOFMEMORY = 12293,
    SPC_OCSPRESULT_ERROR_UNKNOWN = 12294,
    SPC_OCSPRESULT_ERROR_UNAUTHORIZED = 12295,
    SPC_OCSPRESULT_ERROR_SIGREQUIRED = 12296,
    SPC_OCSPRESULT_ERROR_TRYLATER = 12297,
    SPC_OCSPRESULT_ERROR_INTERNALERROR = 12298,
    SPC_OCSPRESULT_ERROR_MALFORMEDREQUEST = 12299,
    SPC_OCSPRESULT_CERTIFICATE_VALID = 12300,
    SPC_OCSPRESULT_CERTIFICATE_REVOKED = 12301,
    SPC_OCSPRESULT_CERTIFICATE_UNKNOWN = 12302,
    SPC_OCSPRESULT_NO_ISSUER = 12303,
    SPC_OCSPRESULT_ERROR_NORESPONSE = 12304,
    // 12305 and 12306 are the chain check's (the model's).
    // A signed answer whose nextUpdate is past, or whose thisUpdate is ahead, beyond the skew.
    SPC_OCSPRESULT_ANSWER_EXPIRED = 12307,
    SPC_OCSPRESULT_ANSWER_NOT_YET_VALID = 12308,
    // The responder answered, but with an HTTP status other than 200 (fault holds it).
    SPC_OCSPRESULT_ERROR_HTTPSTATUS = 12309,
    // The responder answered 200 with data that is not an OCSP response.
    SPC_OCSPRESULT_ERROR_NOTOCSP = 12310,
    // An https responder whose TLS connection failed (fault holds the cause).
    SPC_OCSPRESULT_ERROR_TLS = 12311,
    // The responder began to answer, but the answer was not whole when the time was up.
    SPC_OCSPRESULT_ERROR_TIMEOUT = 12312,
    // The responder closed the connection before the reply it began was whole.
    SPC_OCSPRESULT_ERROR_CUTSHORT = 12313,
    // The whole verification's deadline passed before this responder answered.
    SPC_OCSPRESULT_VERIFY_TIME_LIMIT = 12314,
    // The user cancelled the verification: the check claims nothing.
    SPC_OCSPRESULT_CANCELLED = 12315,
    // The responder's host name could not be resolved (fault holds the name).
    SPC_OCSPRESULT_ERROR_NAME_UNRESOLVED = 12316,
    // The name service did not answer for the responder's host within the waits (fault holds it).
    SPC_OCSPRESULT_ERROR_NAME_TIMEOUT = 12317,
};

// The clock skew an answer's dates are allowed, in seconds, as common clients allow.
enum : int
{
    SPC_OCSP_CLOCK_SKEW = 300,
};

class QOpenSSL
{
  public:
    QOpenSSL() = delete;

    static int initialize();
    static void printInformation();
    static int finalize();

    static QByteArray ASNIntegerToBuffer(const ASN1_INTEGER* value);
    static QByteArray BNToBuffer(const BIGNUM* value);
    static QByteArray ASNOctect_stringToASNBuffer(const ASN1_OCTET_STRING* value);
    static QByteArray ASNUTF8_stringToASNBuffer(const ASN1_UTF8STRING* value);
    static QByteArray ASNIA5_stringToASNBuffer(const ASN1_IA5STRING* value);
    static QByteArray ASNPrintable_stringToASNBuffer(const ASN1_PRINTABLESTRING* value);
    static QByteArray ASNIntegerToASNBuffer(const ASN1_INTEGER* value);
    static QByteArray X509NameToASNBuffer(const X509_NAME* name);
    static QByteArray ASNOBJECT_stringToASNBuffer(const ASN1_OBJECT* object);

    static QString ASNGetStringItem(const X509_NAME* name, int nid);
    static QString ASNGetStringItem(const X509_NAME* name, const QString& oid);
    static QVector<QString> ASNGetStringItems(const X509_NAME* name, int nid);
    static QVector<QString> ASNGetStringItems(const X509_NAME* name, const QString& oid);
    static int ASNGetStrings(const X509_NAME* name, QVector<QString>& keys, QVector<QString>& values);
    static int get_GeneralName(const GENERAL_NAME* name, QVector<QString>& keys, QVector<QString>& values);
    static int get_GeneralNames(const GENERAL_NAMES* names, QVector<QString>& keys, QVector<QString>& values);
    static QDateTime ASNGetDateTime(const ASN1_TIME* time, bool* isGmt = nullptr);

    static QByteArray X509ToBuffer(X509* certificate, int encoding);
    static QByteArray X509ACToBuffer(X509AC* certificate, int encoding);
    static X509* copyX509(X509* certificate);
    static X509AC* copyX509AC(X509AC* certificate);
    static PKCS12* copyPKCS12(PKCS12* pkcs12);
    static EVP_PKEY* copyPKey(EVP_PKEY* key);

    static void spc_init_x509store(spc_store_config* config);
    static X509_STORE* spc_create_x509store(spc_store_config* config);
    static BIO* spc_connect(char* host, int port, int ssl, spc_store_config* config, void** ctx);
    static int spc_verify_via_ocsp(spc_ocsp_query* query, int type);

    // The limit for the OCSP connect and for the exchange, each; 10 s unless changed.
    static void setOcspTimeout(int milliseconds);
    static int ocspTimeout();
    // The limit for all the OCSP questions of one verification together; 20 s unless changed.
    static void setVerifyTimeout(int milliseconds);
    static int verifyTimeout();
};
