// One X.509 certificate with an ordered list of further certificates (its CA
// stack), over OpenSSL. The object owns both and copies whatever it is given.
// An empty object answers every getter with an empty value.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVector>

#include <openssl/x509.h>

#include <atomic>

#include "VerificationDetail.h"

class QCertificate
{
  public:
    QCertificate();
    QCertificate(const QCertificate& other);
    QCertificate& operator=(const QCertificate& other);
    ~QCertificate();

    quint32 destroy();
    // format 16: DER or PEM certificates, told by the first byte; any other: PKCS #7.
    quint32 open(const QByteArray& data, int format);
    quint32 open(X509* certificate, STACK_OF(X509) * caStack);
    quint32 open(const QString& fileName);
    // format 16: DER; any other: PEM.
    quint32 save(QByteArray& out, bool withCAs, int format);
    quint32 save(const QString& fileName, bool withCAs, int format);

    QByteArray data();
    // 1: SHA-1; anything else: MD5.
    QByteArray digest(int algorithm);
    bool isEmpty();
    // The object's own certificate; the caller must not free it.
    X509* getX509();
    QCertificate parent();
    quint32 addCACertificate(const QCertificate& ca);
    // False exactly when candidate's key verifies this certificate's signature.
    bool isCACertificate(const QCertificate& candidate);
    int getExtensionsNumber();

    QByteArray serialNumber();
    QByteArray serialNumberData();
    QByteArray issuerData();
    QByteArray subjectData();

    QString issuerCommonName();
    QString issuerOrganizationUnit();
    QString issuerOrganization();
    QString issuerLocality();
    QString issuerStateorProvince();
    QString issuerCountry();
    QString issuerPostalCode();
    QString issuerStreetAddress();
    QString issuerBusinessCategory();
    QString issuerPostalAddress();
    QString issuerHouseIdentifier();
    QString issuerTelephoneNumber();
    QString issuerUPN();
    QString issuerDomainComponent();

    QString subjectCommonName();
    QString subjectOrganizationUnit();
    QString subjectOrganization();
    QString subjectLocality();
    QString subjectStateorProvince();
    QString subjectCountry();
    QString subjectPostalCode();
    QString subjectStreetAddress();
    QString subjectBusinessCategory();
    QString subjectPostalAddress();
    QString subjectHouseIdentifier();
    QString subjectTelephoneNumber();
    QString subjectUPN();
    QString subjectDomainComponent();
    QVector<QString> subjectEmails();
    QString subjectLabel();

    int issuer(QVector<int>& types, QVector<QString>& values);
    int subject(QVector<int>& types, QVector<QString>& values);

    QDateTime issuingDate();
    QDateTime expirationDate();
    // Midnights between now and notAfter, in local time: 0 on the last day.
    qint64 daysToExpire();
    // notAfter has passed: the time counts, not the day.
    bool hasExpired();
    QString version();

    QByteArray modulus();
    QByteArray publicExponent();
    QByteArray PKCS11ID();
    QString sizeAndTypePubKey();
    quint32 keyUsage();
    quint32 extendedKeyUsage();

    // Verification (QCertificateVerify.cpp): chain check against the CA stack, then OCSP.
    QString parse_authorityInfoAccess_ext(X509_EXTENSION* extension);
    QByteArray getUrlOCSP();
    quint32 verifyCertificate();
    // detail, when not null, gets what the code's text names. The OCSP questions together take
    // no longer than QOpenSSL::verifyTimeout(), and end early once *cancelled turns true.
    quint32 validate(VerificationDetail* detail = nullptr, const std::atomic<bool>* cancelled = nullptr);

  private:
    X509* pX509 = nullptr;
    STACK_OF(X509) * pCAStack = nullptr;
};
