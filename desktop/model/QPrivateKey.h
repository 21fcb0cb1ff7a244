// One private key over OpenSSL, read from DER or PEM, written as PKCS#8, with
// the RSA components the token import needs. The object owns its key.
#pragma once

#include <QByteArray>
#include <QString>

#include <openssl/evp.h>

class QPrivateKey
{
  public:
    QPrivateKey();
    QPrivateKey(const QPrivateKey& other);
    QPrivateKey& operator=(const QPrivateKey& other);
    ~QPrivateKey();

    quint32 destroy();
    quint32 open(EVP_PKEY* key);
    // DER (first byte 0x30, unencrypted) or PEM, decrypted with password.
    quint32 open(const QByteArray& data, const QString& password);
    quint32 open(const QString& fileName, const QString& password);
    // PKCS#8: format 16 DER, any other PEM; encrypted when password is not empty.
    quint32 save(QByteArray& out, const QString& password, int format);
    quint32 save(const QString& fileName, const QString& password, int format);
    bool isEmpty();

    QByteArray publicExponent();
    QByteArray modulus();
    QByteArray privateExponent();
    QByteArray prime1();
    QByteArray prime2();
    QByteArray privateExponent1();
    QByteArray privateExponent2();
    QByteArray coeffecient();
    // Bits: the key's largest signature in bytes, times 8.
    int size();

  private:
    QByteArray component(const char* name);

    EVP_PKEY* pKey = nullptr;
};
