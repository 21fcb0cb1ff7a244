// A digital ID: a private key with its certificate and the certificates above
// it, as a PKCS#12 file keeps them under a password. Opened from PKCS#12 (DER)
// or from PEM files with a key and certificates; copies are parsed anew from the
// PKCS#12 structure, so they travel between threads as independent values.
#pragma once

#include "QCertificate.h"
#include "QPrivateKey.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

class QDigitalID
{
  public:
    QDigitalID();
    QDigitalID(const QDigitalID& other);
    QDigitalID& operator=(const QDigitalID& other);
    ~QDigitalID();

    quint32 destroy();
    quint32 open(const QString& fileName, const QString& password);
    quint32 open(const QByteArray& data, const QString& password);
    quint32 open(PKCS12* pkcs12, const QString& password);

    QCertificate certificate();
    QPrivateKey privateKey();
    quint32 addCACertificate(X509* certificate);
    // A SHA-256 RSA PKCS #1 v1.5 signature, checked before it is handed out.
    quint32 signData(const QByteArray& data, QByteArray* signature);
    quint32 save(QByteArray& out, const QString& password, const QString& friendlyName);
    quint32 save(const QString& fileName, const QString& password, const QString& friendlyName);
    QString label();
    bool isEmpty();

  private:
    quint32 parse(const QString& password);
    void releaseParts();

    QString password;
    PKCS12* pPKCS12 = nullptr;
    EVP_PKEY* pKey = nullptr;
    X509* pX509 = nullptr;
    STACK_OF(X509) * pCAStack = nullptr;
};

Q_DECLARE_METATYPE(QDigitalID)
