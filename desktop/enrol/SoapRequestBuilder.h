// The SOAP 1.1 envelopes of the six card-server actions. One builder per request;
// each method rewrites its own buffer and returns a copy of it.
#pragma once

#include <QByteArray>
#include <QString>

// The kind of a request: it picks the reply's parser. The numbers are the request
// types the server client has always used; 5 has no action.
enum class SoapRequestType
{
    GetRequestData = 1,
    ImportPKCS10 = 2,
    ValidateToken = 3,
    AssociateKeyPair = 4,
    DefinePasswordAndEmail = 6,
    ValidateSignatureTerm = 7,
};

class SoapRequestBuilder
{
  public:
    QByteArray getRequestData(const QString& orderID, const QString& passphrase);
    QByteArray validateToken(const QString& orderID, const QString& passphrase, const QString& tokenSerial,
                             const QString& tokenModel, const QString& tokenManufacturer);
    QByteArray associateKeyPair(const QString& orderID, const QString& passphrase,
                                const QByteArray& keypairid);
    QByteArray definePasswordAndEmail(const QString& orderID, const QString& passphrase,
                                      const QString& newpassphrase, const QString& email);
    QByteArray validateSignatureTerm(const QString& orderID, const QString& passphrase,
                                     const QByteArray& signature);
    // The request comes first here although its field stands third in the envelope.
    QByteArray importPKCS10(const QByteArray& pkcs10, const QString& orderID, const QString& persoPassphrase,
                            const QString& tokenSerial, const QString& tokenModel,
                            const QString& tokenManufacturer);

    // The envelope with the content of every password element replaced by asterisks.
    static QByteArray masked(const QByteArray& envelope);

  private:
    QByteArray requestData;
    QByteArray tokenInfo;
    QByteArray keyPair;
    QByteArray definePassword;
    QByteArray validateTerm;
    QByteArray pkcs10Request;
};
