// A plain Qt client of the enrolment test server, trusting only the development CA,
// and the envelopes the desktop client sends.
#pragma once

#include "ClientStatement.h"
#include "EnrolServerProcess.h"

#include <QDomDocument>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using Fields = std::vector<std::pair<QString, QString>>;

// Gives the tests two ways to reach a running server and the means to read its answers. Normally
// request() builds an envelope, post() sends it through Qt's HTTP client and returns an HttpReply,
// and texts(), codeOf() and hasStatement() pick the XML apart. For cases below HTTP's comfort,
// rawPost() and exchange() work on plain bytes over TLS. The functions share no state, and each
// post() makes its own network manager. EnrolServerTest owns the server process, which a test must
// start before it asks for the address.
inline QString developmentCa()
{
    return QStringLiteral(ENROLSERVER_CA_DIR "/management_ca-kreno-dev.crt");
}

// A file that cannot be opened reads as empty, which lets waitForText() poll for one that does not
// exist yet.
inline QByteArray fileContents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Encodes the UTF-8 bytes: "x" becomes "eA==", and empty text stays empty.
inline QByteArray base64(const QString& text)
{
    return text.toUtf8().toBase64();
}

// The client's envelope: fields in order, values as given (already encoded).
inline QByteArray envelope(const QString& action, const Fields& fields,
                           const QByteArray& statement = QByteArray(kClientStatement))
{
    QByteArray body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
                      "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Header/>"
                      "<soapenv:Body><action name=\"" +
                      action.toUtf8() + "\">";
    // Null and empty differ here: a null statement leaves the element out, an empty one sends it
    // without content.
    if (!statement.isNull())
        body += "<statement>" + statement + "</statement>";
    // Names and values are written unescaped, so a value must hold no "&" or "<"; Base64 text
    // never does.
    for (const auto& field : fields)
        body += "<" + field.first.toUtf8() + ">" + field.second.toUtf8() + "</" + field.first.toUtf8() + ">";
    return body + "</action></soapenv:Body></soapenv:Envelope>";
}

// reqid and the password field every action carries.
inline QByteArray request(const QString& action, const QString& reqid, const QString& password,
                          const Fields& more = {})
{
    const QString passwordField = action == QLatin1String("ImportPKCS10") ? QStringLiteral("persoPassphrase")
                                                                          : QStringLiteral("passphrase");
    // The password is given in plain text and encoded here, while the values in more must come
    // encoded already.
    Fields fields{{QStringLiteral("reqid"), reqid}, {passwordField, QString::fromLatin1(base64(password))}};
    fields.insert(fields.end(), more.begin(), more.end());
    return envelope(action, fields);
}

// What post() saw. When finished is false the wait ran out and the rest is only what had arrived;
// status stays 0 when no HTTP answer came, as after a failed handshake.
struct HttpReply
{
    bool finished = false;
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QList<QSslError> sslErrors;
    QByteArray contentType;
    QByteArray contentEncoding;
    QByteArray body;
};

// One POST as the desktop client makes it; headers replace or drop (null value) the defaults.
inline HttpReply post(const QString& url, const QByteArray& body,
                      const std::vector<std::pair<QByteArray, QByteArray>>& headers = {})
{
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    QSslConfiguration configuration;
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // Replaces the system's CA list, so a server certificate from any other CA fails the
    // handshake.
    configuration.setCaCertificates(QSslCertificate::fromPath(developmentCa()));
    request.setSslConfiguration(configuration);
    std::vector<std::pair<QByteArray, QByteArray>> all{{"Content-Type", "text/xml;charset=UTF-8"},
                                                       {"SOAPAction", "QuandelMLRequestMessage"}};
    for (const auto& header : headers)
    {
        // Names are compared byte for byte, so a default is dropped only when the caller spells
        // its name the same way.
        bool replaced = false;
        for (auto& existing : all)
            if (existing.first == header.first)
            {
                existing.second = header.second;
                replaced = true;
            }
        if (!replaced)
            all.push_back(header);
    }
    for (const auto& header : all)
        if (!header.second.isNull())
            request.setRawHeader(header.first, header.second);

    HttpReply result;
    QNetworkReply* reply = manager.post(request, body);
    // The errors are recorded but not ignored, so the request still fails and error is set as
    // well.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [&result](const QList<QSslError>& errors) { result.sslErrors = errors; });
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Bounds the wait: a server that never answers leaves finished false after 60 s instead of
    // hanging the test.
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    result.finished = reply->isFinished();
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.error = reply->error();
    result.contentType = reply->rawHeader("Content-Type");
    result.contentEncoding = reply->rawHeader("Content-Encoding");
    result.body = reply->readAll();
    delete reply;
    return result;
}

// Raw bytes over TLS; whatever comes back until the server closes.
inline QByteArray exchange(int port, const QByteArray& bytes)
{
    QSslSocket socket;
    QSslConfiguration configuration = socket.sslConfiguration();
    configuration.setCaCertificates(QSslCertificate::fromPath(developmentCa()));
    socket.setSslConfiguration(configuration);
    socket.connectToHostEncrypted(QStringLiteral("localhost"), quint16(port));
    // A failed or slow handshake gives an empty result, the same as a server that closes without a
    // word.
    if (!socket.waitForEncrypted(30000))
        return QByteArray();
    socket.write(bytes);
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    // Waits in slices of 200 ms so that the state and the clock are looked at again. If the server
    // keeps the connection open, the call lasts the full 60 s and returns what came until then.
    while (socket.state() == QAbstractSocket::ConnectedState && !clock.hasExpired(60000))
    {
        socket.waitForReadyRead(200);
        answer += socket.readAll();
    }
    // Picks up bytes still buffered when the connection closed.
    return answer + socket.readAll();
}

// Each line in headers must end with CRLF, because Content-Length is appended straight after them;
// empty headers are fine.
inline QByteArray rawPost(const QByteArray& headers, const QByteArray& body)
{
    return "POST / HTTP/1.1\r\nHost: localhost\r\n" + headers +
           "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Namespace processing is off, so elements keep their prefix and are looked up as "st:messages" or
// "env:Fault". An empty body gives a document without elements, not a failure.
inline QDomDocument parsed(const QByteArray& body)
{
    QDomDocument document;
    document.setContent(body, false);
    return document;
}

// Texts of the elements of that qualified name, in document order.
inline QStringList texts(const QByteArray& body, const QString& name)
{
    QStringList result;
    const QDomNodeList nodes = parsed(body).elementsByTagName(name);
    for (int i = 0; i < nodes.size(); ++i)
        result << nodes.item(i).toElement().text();
    return result;
}

// Demands exactly one statement element with the very text sent; none, two or a changed one give
// false.
inline bool hasStatement(const QByteArray& body)
{
    return texts(body, QStringLiteral("statement")) == QStringList{QString::fromLatin1(kClientStatement)};
}

// The reply's code and message, from either of the two forms; empty for a success.
inline QStringList codeOf(const QByteArray& body)
{
    // With an error element the result always has two entries, an absent child giving an empty
    // one. Otherwise it has one entry for each code element, in document order.
    const QDomDocument document = parsed(body);
    const QDomElement error = document.elementsByTagName(QStringLiteral("error")).item(0).toElement();
    if (!error.isNull())
        return {error.firstChildElement(QStringLiteral("code")).text(),
                error.firstChildElement(QStringLiteral("message")).text()};
    return texts(body, QStringLiteral("code"));
}

// Waits until the file holds text; false when 30 s pass first.
inline bool waitForText(const QString& path, const QByteArray& text)
{
    QElapsedTimer clock;
    clock.start();
    while (!fileContents(path).contains(text))
    {
        if (clock.hasExpired(30000))
            return false;
        // A short event loop instead of a sleep, so that Qt events go on being handled between two
        // looks at the file.
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// GoogleTest makes a new fixture for each test, so each one has its own server process.
class EnrolServerTest : public ::testing::Test
{
  protected:
    // Callers assert on it, so that a server that did not start ends the test.
    ::testing::AssertionResult startServer(const QStringList& options = {})
    {
        if (server.start(options))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << qPrintable(server.output());
    }
    // Runs after tests that never started this server too, so stop() must return 0 for those as
    // well; after a start, any other exit status fails the test.
    void TearDown() override { EXPECT_EQ(server.stop(), 0) << qPrintable(server.output()); }

    EnrolServerProcess server;
};
