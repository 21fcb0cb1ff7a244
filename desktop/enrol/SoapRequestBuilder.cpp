/*
 * Turns the arguments of each card-server action into one XML envelope. The public methods choose
 * the action and its elements and encode the values; build() then writes them, in the order given,
 * after the client statement. The values are not checked, so an empty one goes out as an empty
 * element. With debug logging on, the finished envelope is also logged, passed through masked()
 * first.
 */
#include "SoapRequestBuilder.h"

#include "ClientStatement.h"
#include "Log.h"

#include <QRegularExpression>

#include <initializer_list>
#include <utility>

namespace
{
using Field = std::pair<const char*, QByteArray>;

// Values reach the envelope escaped, so that whatever a caller passes the
// envelope stays well-formed; digits, hyphens and Base64 are left as they are.
QByteArray escaped(const QByteArray& value)
{
    QByteArray result;
    result.reserve(value.size());
    // Going byte by byte is correct for UTF-8, since no byte of a multi-byte character equals one
    // of these three. Quotes can stay because values are placed only between tags. For example,
    // a<b becomes a&lt;b.
    for (const char c : value)
    {
        if (c == '&')
            result += "&amp;";
        else if (c == '<')
            result += "&lt;";
        else if (c == '>')
            result += "&gt;";
        else
            result += c;
    }
    return result;
}

QByteArray text(const QString& value)
{
    return escaped(value.toUtf8());
}

// The Base64 alphabet has no &, < or >, so the result needs no escaping; 1234 becomes MTIzNA==.
QByteArray base64(const QString& value)
{
    return value.toUtf8().toBase64();
}

void log(const char* announcement)
{
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << announcement;
}

// Field values must arrive already encoded: they are written as they are, like the tag names and
// the action. The result refers to the caller's buffer; the public methods return it by value.
QByteArray& build(QByteArray& buffer, const char* action, std::initializer_list<Field> fields,
                  const char* label)
{
    // On a second call the buffer still holds the previous envelope, and the new one would be
    // appended to it.
    buffer.clear();
    buffer += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
              "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
              "<soapenv:Header/><soapenv:Body><action name=\"";
    buffer += action;
    buffer += "\"><statement>";
    buffer += kClientStatement;
    buffer += "</statement>";
    for (const Field& field : fields)
    {
        buffer += '<';
        buffer += field.first;
        buffer += '>';
        buffer += field.second;
        buffer += "</";
        buffer += field.first;
        buffer += '>';
    }
    buffer += "</action></soapenv:Body></soapenv:Envelope>";
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << (label + SoapRequestBuilder::masked(buffer)).constData();
    return buffer;
}
} // namespace

QByteArray SoapRequestBuilder::masked(const QByteArray& envelope)
{
    // The content may not contain <, which holds for the Base64 that the methods here put in these
    // elements, and \1 makes the closing tag match the opening one. Any content, even an empty
    // one, becomes eight asterisks, so its length does not show. A password element with a new
    // name must be added here, or its content would reach the log.
    static const QRegularExpression secret(
        QStringLiteral("<(passphrase|newpassphrase|persoPassphrase)>[^<]*</\\1>"));
    QString result = QString::fromUtf8(envelope);
    result.replace(secret, QStringLiteral("<\\1>********</\\1>"));
    return result.toUtf8();
}

QByteArray SoapRequestBuilder::getRequestData(const QString& orderID, const QString& passphrase)
{
    log("Build XML 'get user data' to send it to the Quandel.");
    return build(requestData, "GetRequestData",
                 {{"reqid", text(orderID)}, {"passphrase", base64(passphrase)}},
                 "Request 'Request Personal Data' = ");
}

// The customerid and orderid elements are sent empty; the orderID argument goes into reqid.
QByteArray SoapRequestBuilder::validateToken(const QString& orderID, const QString& passphrase,
                                             const QString& tokenSerial, const QString& tokenModel,
                                             const QString& tokenManufacturer)
{
    log("Build XML 'get token info' to send it to the Quandel.");
    return build(tokenInfo, "ValidateToken",
                 {{"customerid", QByteArray()},
                  {"orderid", QByteArray()},
                  {"reqid", text(orderID)},
                  {"passphrase", base64(passphrase)},
                  {"tokenSerial", base64(tokenSerial)},
                  {"tokenModel", base64(tokenModel)},
                  {"tokenManufacturer", base64(tokenManufacturer)}},
                 "Request 'Validate Token' = ");
}

// The keypairid is only escaped, not put into Base64 like the password beside it.
QByteArray SoapRequestBuilder::associateKeyPair(const QString& orderID, const QString& passphrase,
                                                const QByteArray& keypairid)
{
    log("Build XML 'get Key Modulus' to send it to the Quandel.");
    return build(
        keyPair, "AssociateKeyPair",
        {{"reqid", text(orderID)}, {"passphrase", base64(passphrase)}, {"keypairid", escaped(keypairid)}},
        "Request 'Associate Key Pair' = ");
}

QByteArray SoapRequestBuilder::definePasswordAndEmail(const QString& orderID, const QString& passphrase,
                                                      const QString& newpassphrase, const QString& email)
{
    log("Build XML 'definePasswordAndEmail' to send it to the Quandel.");
    return build(definePassword, "DefinePasswordAndEmail",
                 {{"reqid", text(orderID)},
                  {"passphrase", base64(passphrase)},
                  {"newpassphrase", base64(newpassphrase)},
                  {"email", base64(email)}},
                 "Request 'definePassword' = ");
}

// Takes the raw signature bytes and encodes them here; a caller that passed Base64 would have it
// encoded twice.
QByteArray SoapRequestBuilder::validateSignatureTerm(const QString& orderID, const QString& passphrase,
                                                     const QByteArray& signature)
{
    log("Build XML 'ValidateTermSignature' to send it to the Quandel.");
    return build(
        validateTerm, "ValidateSignatureTerm",
        {{"reqid", text(orderID)}, {"passphrase", base64(passphrase)}, {"signature", signature.toBase64()}},
        "Request 'ValidateTermSignature' = ");
}

// Unlike the signature above, pkcs10 is only escaped, so binary data must be put into Base64
// before the call.
QByteArray SoapRequestBuilder::importPKCS10(const QByteArray& pkcs10, const QString& orderID,
                                            const QString& persoPassphrase, const QString& tokenSerial,
                                            const QString& tokenModel, const QString& tokenManufacturer)
{
    log("Build XML 'get P10' to send it to the Quandel.");
    return build(pkcs10Request, "ImportPKCS10",
                 {{"reqid", text(orderID)},
                  {"persoPassphrase", base64(persoPassphrase)},
                  {"pkcs10", escaped(pkcs10)},
                  {"tokenSerial", base64(tokenSerial)},
                  {"tokenModel", base64(tokenModel)},
                  {"tokenManufacturer", base64(tokenManufacturer)}},
                 "Request 'Import PKCS10' = ");
}
