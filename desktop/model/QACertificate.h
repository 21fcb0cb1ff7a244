// An attribute certificate with the CA certificates it is checked against.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVector>

#include <openssl/x509.h>

#include <atomic>

#include "VerificationDetail.h"
#include "x509ac.h"

class QCertificate;

class QACertificate
{
  public:
    QACertificate();
    QACertificate(const QACertificate& other);
    ~QACertificate();
    QACertificate& operator=(const QACertificate& other);

    quint32 destroy();
    quint32 open(const QByteArray& data, int format);
    quint32 open(X509AC* attributeCertificate, STACK_OF(X509) * caStack);
    quint32 open(const QString& fileName);
    quint32 save(QByteArray& out, int format);
    quint32 save(const QString& fileName, int format);
    QByteArray data();
    QByteArray digest(int algorithm);
    bool isEmpty() const;
    X509AC* getX509AC() const { return pX509AC; }

    QString getVersion();
    QByteArray getSerialNumber();
    QDateTime getNotBefore();
    QDateTime getNotAfter();
    int getIssuer(QVector<QString>& keys, QVector<QString>& values);
    int getHolder(QVector<QString>& keys, QVector<QString>& values);
    QString getHolder_entityName();
    QString getHolder_baseCertificateID();
    // A holder named by its own certificate (no entity name): that certificate's issuer name
    // and serial (as hex with colons). False for a holder named otherwise.
    bool getHolderBaseCertificate(QVector<QString>& issuerKeys, QVector<QString>& issuerValues,
                                  QString& serial);
    // Whether `candidate` is the certificate the holder is named by.
    bool isHolderCertificate(X509* candidate);
    QByteArray getHolderLabel();
    QByteArray getFriendlyName();
    int getAttributesCount();
    int getAttributeNID(int index);
    X509_ATTRIBUTE* getAttribute(int index);
    int getAttributeValueCount(int index);
    int getAttributes(QVector<QString>& itemKeys, QVector<QString>& itemValues, QVector<QString>& nameKeys,
                      QVector<QString>& nameValues, int index, int nid);
    int getAttributeValuesText(QVector<QString>& keys, QVector<QString>& values, X509_ATTRIBUTE* attribute,
                               int valueIndex);
    int getRole(QVector<QString>& nameKeys, QVector<QString>& nameValues, QVector<QString>& authorityKeys,
                QVector<QString>& authorityValues, X509_ATTRIBUTE* attribute, int valueIndex);
    int getExtensionsCount();
    quint32 getExtension(QVector<QString>& names, QVector<QString>& values, int index);
    QByteArray getIssuerUniqueID();
    QByteArray getSignature();
    QString getSignatureAlgorithm();

    bool isCACertificate(const QCertificate& candidate);
    quint32 addCACertificate(const QCertificate& ca);
    // The same with a bare certificate (copied; the caller keeps its own).
    bool isCACertificate(X509* candidate);
    quint32 addCACertificate(X509* ca);
    STACK_OF(X509) * getCAStack() const { return pCAStack; }

    QString parse_authorityInfoAccess_ext(X509_EXTENSION* extension);
    QByteArray getUrlOCSP();
    quint32 verifyCertificate();
    // detail, when not null, gets what the code's text names. The OCSP questions together take
    // no longer than QOpenSSL::verifyTimeout(), and end early once *cancelled turns true.
    quint32 validate(VerificationDetail* detail = nullptr, const std::atomic<bool>* cancelled = nullptr);

  private:
    X509AC* pX509AC = nullptr;
    STACK_OF(X509) * pCAStack = nullptr;
};
