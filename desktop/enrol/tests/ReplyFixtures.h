// Reply bodies as the server writes them, for feeding processReply.
#pragma once

#include "ClientStatement.h"
#include "EnrolClientTestSupport.h"

#include <QByteArray>

// Builds reply XML in memory and runs it through a NetworkManager's reply handling with no server
// behind it. replyBody and faultBody wrap the caller's elements and put the statement ahead of
// them; processed() gives such a body to a new client and returns the signals and data that came
// out. The inserted pieces are not escaped, so they must already be valid XML.
inline QByteArray statementElement()
{
    return QByteArray("<statement>") + kClientStatement + "</statement>";
}

// A reply envelope around the inner elements, with the statement unless told otherwise.
inline QByteArray replyBody(const QByteArray& inner, const QByteArray& statement = statementElement())
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope "
           "xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Body><reply>" +
           statement + inner + "</reply></env:Body></env:Envelope>";
}

// A null faultString leaves the element out, while an empty but non-null one writes an empty
// <faultstring>.
inline QByteArray faultBody(const QByteArray& faultString, const QByteArray& messages)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope "
           "xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Body><env:Fault>" +
           statementElement() + "<faultcode>env:Server</faultcode>" +
           (faultString.isNull() ? QByteArray() : "<faultstring>" + faultString + "</faultstring>") +
           "<detail><st:details xmlns:st=\"urn:test\">" + messages +
           "</st:details></detail></env:Fault></env:Body></env:Envelope>";
}

struct Processed
{
    QStringList lines;
    PersonalData personalData;
    CertificateChain certificateChain;
};

inline Processed processed(SoapRequestType type, const QByteArray& body, int networkError = 0,
                           const QString& errorString = QStringLiteral("Unknown error"), int httpStatus = 0)
{
    Processed result;
    QObject owner;
    auto* client = new NetworkManager(QByteArray(), type, QStringLiteral("12-3456-7890"),
                                      QStringLiteral("https://localhost/"), &owner);
    // Connected before processReply, because signals emitted earlier would be lost. The lines go
    // straight into `result` through the pointer.
    recordSignals(client, &result.lines);
    client->processReply(body, networkError, errorString, httpStatus);
    result.personalData = client->personalData;
    result.certificateChain = client->certificateChain;
    return result;
}
