/*
 * Sends one XML request over https, bounds the wait and the size of the answer, and turns the
 * outcome into a parsed reply or an error text. initialize() posts the body and starts two timers;
 * readArrived() feeds the bytes into a BoundedReplyBody; finishedSlot() closes the request and
 * hands over to reportReply(), which picks the failure to report or goes on to parseReply(). A
 * time-out, a cancel or an oversized reply goes through endPending(), which records the first
 * cause in `ending`. The limits are shared by all instances and taken up when a request starts.
 */
#include "NetworkManager.h"

#include "BoundedReplyBody.h"
#include "ClientStatement.h"
#include "Configuration.h"
#include "Log.h"

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>
#include <QXmlStreamReader>

namespace
{
// Milliseconds: two minutes without progress here, and five minutes for a whole request below.
int silenceLimit = 120000;
int wholeRequestLimit = 300000;
// Far above the real replies, which stay below 100 KB.
qint64 receivedBytesLimit = 4 * 1024 * 1024;
// 4194304 bytes, applied to the unpacked body: a small compressed reply can stay within the
// received limit and still stop here.
qint64 unpackedBytesLimit = 4 * 1024 * 1024;
// What Qt keeps of a reply before the client reads it.
const qint64 readChunk = 256 * 1024;

// QT_TRANSLATE_NOOP marks the text for extraction and leaves it in English, so it must go through
// translated() before it is shown. Both use the context "QObject"; with another one the lookup
// would miss.
const char* const tryAgainText =
    QT_TRANSLATE_NOOP("QObject", "Please try again. If the error persists, contact your RA.");
const char* const unreadableText = QT_TRANSLATE_NOOP("QObject", "The server's answer could not be read.");

QString translated(const char* text)
{
    return QCoreApplication::translate("QObject", text);
}

void logText(int level, const QString& text)
{
    if (logLevel() <= level)
        LogLine(level) << text.toUtf8().constData();
}

QString proxyTypeName(QNetworkProxy::ProxyType type)
{
    switch (type)
    {
    case QNetworkProxy::Socks5Proxy:
        return QStringLiteral("Socks5Proxy");
    case QNetworkProxy::HttpProxy:
        return QStringLiteral("HttpProxy");
    case QNetworkProxy::HttpCachingProxy:
        return QStringLiteral("HttpCachingProxy");
    case QNetworkProxy::FtpCachingProxy:
        return QStringLiteral("FtpCachingProxy");
    default:
        return QString();
    }
}

// A type outside 2 to 5, or one that is not a number (toInt() gives 0), leaves the proxy at Qt's
// DefaultProxy, which means the application-wide setting.
QNetworkProxy configuredProxy()
{
    if (logLevel() <= LOG_INFO)
        LogLine(LOG_INFO) << "The proxy data is being used to connection.";
    QNetworkProxy proxy;
    const QString host = readUserSetting(QStringLiteral("Preferences/HostName"));
    const QString port = readUserSetting(QStringLiteral("Preferences/Port"));
    const QString type = readUserSetting(QStringLiteral("Preferences/ProtocolType"));
    const QString user = readUserSetting(QStringLiteral("Preferences/Username"));
    const QString password = readProxyPassword();
    logText(LOG_INFO, host + QStringLiteral(":") + port + QStringLiteral(".") + user);
    proxy.setHostName(host);
    bool portOk = false;
    const ushort portNumber = port.toUShort(&portOk, 10);
    // toUShort() fails on empty text, on letters and above 65535: "8080" gives 8080, while "70000"
    // gives port 0.
    proxy.setPort(portOk ? portNumber : 0);
    switch (type.toInt())
    {
    case 2:
        proxy.setType(QNetworkProxy::Socks5Proxy);
        break;
    case 3:
        proxy.setType(QNetworkProxy::HttpProxy);
        break;
    case 4:
        proxy.setType(QNetworkProxy::HttpCachingProxy);
        break;
    case 5:
        proxy.setType(QNetworkProxy::FtpCachingProxy);
        break;
    default:
        break;
    }
    const QString name = proxyTypeName(proxy.type());
    if (!name.isEmpty())
        logText(LOG_DEBUG, name);
    if (!user.isEmpty() && !password.isEmpty())
    {
        proxy.setUser(user);
        proxy.setPassword(password);
    }
    return proxy;
}

// Gives the untranslated text, or null for an error that has none here; reportReply() then falls
// back to tryAgainText.
const char* tableMessage(int error)
{
    switch (error)
    {
    case QNetworkReply::ConnectionRefusedError:
        return QT_TRANSLATE_NOOP("QObject", "Connection Refused Error");
    case QNetworkReply::RemoteHostClosedError:
        return QT_TRANSLATE_NOOP("QObject",
                                 "The server closed the connection before its answer was complete.");
    case QNetworkReply::HostNotFoundError:
        return QT_TRANSLATE_NOOP("QObject", "Host Not Found Error");
    case QNetworkReply::TimeoutError:
        return QT_TRANSLATE_NOOP("QObject", "Time out Error");
    case QNetworkReply::OperationCanceledError:
        return QT_TRANSLATE_NOOP("QObject", "Operation Canceled Error");
    case QNetworkReply::SslHandshakeFailedError:
        return QT_TRANSLATE_NOOP("QObject", "SSL configurations are wrong!");
    case QNetworkReply::TemporaryNetworkFailureError:
        return QT_TRANSLATE_NOOP("QObject", "Temporary Network Failure Error");
    case QNetworkReply::UnknownNetworkError:
        return QT_TRANSLATE_NOOP("QObject", "Please verify if you are connected to the Internet...");
    case QNetworkReply::ProxyConnectionRefusedError:
        return QT_TRANSLATE_NOOP("QObject", "Proxy Connection Refused Error");
    case QNetworkReply::ProxyConnectionClosedError:
        return QT_TRANSLATE_NOOP("QObject", "Proxy Connection Closed Error");
    case QNetworkReply::ProxyNotFoundError:
        return QT_TRANSLATE_NOOP("QObject", "Proxy Not Found Error");
    case QNetworkReply::ProxyTimeoutError:
        return QT_TRANSLATE_NOOP("QObject", "Proxy Time out Error");
    case QNetworkReply::UnknownProxyError:
        return QT_TRANSLATE_NOOP("QObject", "Unknown Proxy Error");
    case QNetworkReply::ContentAccessDenied:
        return QT_TRANSLATE_NOOP("QObject", "Content Access Denied");
    case QNetworkReply::AuthenticationRequiredError:
        return QT_TRANSLATE_NOOP("QObject", "Authentication Required Error");
    case QNetworkReply::ContentReSendError:
        return QT_TRANSLATE_NOOP("QObject", "Content ReSend Error");
    case QNetworkReply::ProtocolUnknownError:
        return QT_TRANSLATE_NOOP("QObject", "Protocol Unknown Error");
    case QNetworkReply::ProtocolInvalidOperationError:
        return QT_TRANSLATE_NOOP("QObject", "Protocol Invalid Operation Error");
    case QNetworkReply::ProtocolFailure:
        return QT_TRANSLATE_NOOP("QObject", "Protocol Failure");
    default:
        return nullptr;
    }
}
} // namespace

namespace
{
// Walks the data with a stream reader, which builds no tree, so an oversized structure is refused
// before QDomDocument would allocate it. The depth falls again at an end tag, the element count
// does not: <a><b/><b/></a> reaches depth 2 and 3 elements. A reader error also ends the loop,
// hence the check after it; empty data is such an error.
bool withinReplyLimits(const QByteArray& data)
{
    QXmlStreamReader reader(data);
    reader.setNamespaceProcessing(false);
    int depth = 0;
    int elements = 0;
    while (!reader.atEnd())
    {
        switch (reader.readNext())
        {
        case QXmlStreamReader::StartElement:
            if (++depth > kReplyDepthLimit || ++elements > kReplyElementLimit)
                return false;
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        case QXmlStreamReader::DTD:
            // A SOAP message carries none; no entity of a reply is ever declared or expanded.
            return false;
        default:
            break;
        }
    }
    return !reader.hasError();
}
} // namespace

// A null document stands for data that is refused or does not parse; searching it finds no
// elements. Namespace processing is off, so tag names keep their prefixes, and lookups such as
// "env:Fault" rely on that.
QDomDocument replyDocument(const QByteArray& data)
{
    QDomDocument document;
    if (!withinReplyLimits(data) || !document.setContent(data, false))
        return QDomDocument();
    return document;
}

// Created at first use and never deleted, so a NetworkManager destroyed late in the shutdown can
// still emit through it.
ServerRequests* ServerRequests::instance()
{
    static ServerRequests* requests = new ServerRequests;
    return requests;
}

NetworkManager::NetworkManager(QByteArray body, SoapRequestType requestType, QString orderID, QString url,
                               QObject* parent)
    : QObject(nullptr), body(std::move(body)), requestType(requestType), orderID(std::move(orderID)),
      url(std::move(url))
{
    setParent(parent);
}

NetworkManager::~NetworkManager()
{
    if (pending != nullptr)
    {
        // Cleared before the signal, so that a listener asking isPending() gets false. The signal
        // pairs with the started() of initialize().
        pending = nullptr;
        emit ServerRequests::instance()->ended(this);
    }
    if (manager)
    {
        // Its replies go with it; nothing of theirs may reach this half-gone object.
        manager->disconnect(this);
        delete manager;
        manager = nullptr;
    }
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "NetworkManager was closed.";
}

// The new value counts for requests started afterwards, since the timer takes its interval in
// initialize().
void NetworkManager::setTransferTimeout(int ms)
{
    silenceLimit = ms;
}

int NetworkManager::transferTimeout()
{
    return silenceLimit;
}

void NetworkManager::setRequestDeadline(int ms)
{
    wholeRequestLimit = ms;
}

int NetworkManager::requestDeadline()
{
    return wholeRequestLimit;
}

void NetworkManager::setReplyLimits(qint64 received, qint64 unpacked)
{
    receivedBytesLimit = received;
    unpackedBytesLimit = unpacked;
}

qint64 NetworkManager::receivedLimit()
{
    return receivedBytesLimit;
}

qint64 NetworkManager::unpackedLimit()
{
    return unpackedBytesLimit;
}

bool NetworkManager::isPending() const
{
    return pending != nullptr;
}

// Listeners must be connected to replyError before this call, because a refused address is
// reported from inside it. In that case nothing is posted, and started() is not emitted either.
void NetworkManager::initialize()
{
    manager = new QNetworkAccessManager(this);
    connect(manager, SIGNAL(finished(QNetworkReply*)), this, SLOT(finishedSlot(QNetworkReply*)));
    connect(manager, SIGNAL(destroyed()), this, SLOT(deleteLater()));
    connect(manager, SIGNAL(sslErrors(QNetworkReply*, QList<QSslError>)), this,
            SLOT(finishedSlotSSL(QNetworkReply*, QList<QSslError>)));

    // Over anything but https no certificate would be checked and the passwords
    // would travel in clear: nothing is sent.
    const QUrl address(url, QUrl::TolerantMode);
    // QUrl gives an empty scheme for an address such as "server/path", so one without a scheme is
    // refused as well.
    if (address.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
    {
        logText(LOG_ERROR, QStringLiteral("The server address is not https: ") + url);
        emit replyError(translated(QT_TRANSLATE_NOOP(
            "QObject", "Only https server addresses are accepted: nothing was sent to the server.")));
        return;
    }

    QNetworkRequest request;
    request.setSslConfiguration(sslConfigurationFor(address.host()));

    request.setUrl(address);
    logText(LOG_INFO, QStringLiteral("URL = ") + url);
    request.setRawHeader("Content-Type", "text/xml;charset=UTF-8");
    request.setRawHeader("SOAPAction", "QuandelMLRequestMessage");
    // Setting this header by hand turns off Qt's own decompression, so the body arrives as it was
    // sent and BoundedReplyBody can count both sizes. Name no encoding here that BoundedReplyBody
    // cannot unpack.
    request.setRawHeader("Accept-Encoding", "gzip,deflate");
    request.setRawHeader("Connection", "Keep-Alive");

    const QString proxyType = readUserSetting(QStringLiteral("Preferences/ProtocolType"));
    // An empty setting or "1" leaves the manager's proxy untouched, so Qt's application-wide
    // choice holds.
    if (!proxyType.isEmpty() && proxyType != QLatin1String("1"))
        manager->setProxy(configuredProxy());

    received = std::make_unique<BoundedReplyBody>(receivedBytesLimit, unpackedBytesLimit);
    pending = manager->post(request, body);
    QNetworkReply* reply = pending;
    // The body is read as it comes, so that a limit ends it before it is all here.
    reply->setReadBufferSize(readChunk);
    connect(reply, &QNetworkReply::readyRead, this, &NetworkManager::readArrived);
    // Qt's own transfer timeout reports a cancel; and a proxy that never answers
    // the CONNECT leaves the reply unfinished: this timer ends both as a time-out.
    silence = new QTimer(this);
    silence->setSingleShot(true);
    silence->setInterval(silenceLimit);
    connect(silence, &QTimer::timeout, this, [this] { endPending(Ending::Silence); });
    auto restart = [this](qint64, qint64) { silence->start(); };
    connect(reply, &QNetworkReply::uploadProgress, silence, restart);
    connect(reply, &QNetworkReply::downloadProgress, silence, restart);
    // Started now and not at the first progress, so that the name lookup, the connection and the
    // TLS handshake are timed too.
    silence->start();
    // A server that sends a byte now and then would keep the silence timer from ever
    // ending the request: the whole request has a limit too.
    deadline = new QTimer(this);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this] { endPending(Ending::Deadline); });
    // Progress does not restart this timer. With the default limits, progress at 110 s and 220 s
    // would put the silence timer off to 340 s; this one ends the request at 300 s.
    deadline->start(wholeRequestLimit);
    // Emitted last, so that a listener which calls cancel() at once finds the reply and both
    // timers in place.
    emit ServerRequests::instance()->started(this);
}

void NetworkManager::cancel()
{
    endPending(Ending::Canceled);
}

// The first cause stays: a cancel() after the deadline changes nothing. A reply that has already
// finished is left alone, since marking it would turn a complete answer into a failure.
void NetworkManager::endPending(Ending why)
{
    if (pending == nullptr || pending->isFinished() || ending != Ending::None)
        return;
    // Set before abort(), which makes Qt emit finished: finishedSlot() reads `ending` to learn why
    // the reply stopped.
    ending = why;
    pending->abort();
}

void NetworkManager::readArrived()
{
    if (pending == nullptr || ending != Ending::None)
        return;
    received->setEncoding(pending->rawHeader("Content-Encoding"));
    while (pending->bytesAvailable() > 0)
    {
        if (!received->append(pending->read(readChunk)))
        {
            logText(
                LOG_ERROR,
                QStringLiteral("The reply passed its size limit after %1 bytes.").arg(received->received()));
            // abort() can run finishedSlot() before this call returns, and that sets `pending` to
            // null, so the loop must not test it again. When finishedSlot() itself called
            // readArrived(), the reply is already finished and endPending() does nothing;
            // finishedSlot() therefore asks tooLarge() as well.
            endPending(Ending::TooLarge);
            return;
        }
    }
}

void NetworkManager::finishedSlot(QNetworkReply* reply)
{
    if (silence)
        silence->stop();
    if (deadline)
        deadline->stop();
    if (reply == pending)
    {
        // What came after the last readyRead, then the request is over.
        if (ending == Ending::None && reply->isOpen())
            readArrived();
        pending = nullptr;
        emit ServerRequests::instance()->ended(this);
    }
    // After an abort Qt's own error is a cancel whatever the cause was, so `ending` and not
    // reply->error() chooses the report.
    switch (ending)
    {
    case Ending::Silence:
        processReply(QByteArray(), QNetworkReply::TimeoutError, reply->errorString());
        return;
    case Ending::Canceled:
        processReply(QByteArray(), QNetworkReply::OperationCanceledError, reply->errorString());
        return;
    case Ending::Deadline:
        logText(LOG_ERROR,
                QStringLiteral("The request passed its deadline of %1 ms.").arg(wholeRequestLimit));
        emit replyError(translated(QT_TRANSLATE_NOOP(
            "QObject", "The server did not finish its answer in time. Please try again later.")));
        return;
    case Ending::TooLarge:
        emit replyError(
            translated(QT_TRANSLATE_NOOP("QObject", "The server's answer is too large to be read.")));
        return;
    case Ending::None:
        break;
    }
    // The value is 0 when no HTTP status arrived, for example after a refused connection; the test
    // for 400 and above then does not apply.
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (received == nullptr)
    {
        reportReply(reply->isOpen() ? reply->readAll() : QByteArray(), true, reply->error(),
                    reply->errorString(), httpStatus);
        return;
    }
    const bool readable = received->finish();
    if (received->tooLarge())
    {
        emit replyError(
            translated(QT_TRANSLATE_NOOP("QObject", "The server's answer is too large to be read.")));
        return;
    }
    if (!readable)
        logText(LOG_ERROR, QStringLiteral("The reply's body does not inflate."));
    reportReply(received->body(), readable, reply->error(), reply->errorString(), httpStatus);
}

// For a body that needs no unpacking, hence the fixed `true`. finishedSlot() uses it with an empty
// body to report a time-out or a cancel.
void NetworkManager::processReply(const QByteArray& body, int networkError, const QString& errorString,
                                  int httpStatus)
{
    reportReply(body, true, networkError, errorString, httpStatus);
}

// Tests the HTTP status, the network error, the readability and the statement in that order; the
// first that fails emits one replyError and returns. An HTML page with HTTP 502 stops at the
// status, a fault with HTTP 500 and the statement gets through to parseReply(), and a well-formed
// reply with status 200 but no statement is refused for its issuer. An empty body with status 200
// and no network error passes them all, so the code behind parseReply() can meet empty replyData.
void NetworkManager::reportReply(const QByteArray& body, bool readable, int networkError,
                                 const QString& errorString, int httpStatus)
{
    // Must come before the tests, because hasApprovedStatement() and hasError() read this member.
    // An unreadable body is dropped, so that a half-unpacked one is not parsed.
    replyData = readable ? body : QByteArray();
    if (logLevel() <= LOG_DEBUG)
    {
        LogLine(LOG_DEBUG) << "The slot finished was called SUCCESSFULLY.";
        LogLine(LOG_DEBUG) << (QByteArray("Reply = ") + replyData).constData();
    }
    // serverErrorMessage() looks codes up in this table, so it is filled before parseReply().
    // Inserting an existing key replaces its value, and repeated calls do not make the table grow.
    fillServerErrorTable();
    logText(LOG_INFO, QStringLiteral("Network:  %1").arg(errorString));

    // One message per failure: what failed first decides it.
    const bool parsed = readable && !replyData.isEmpty() && !replyDocument(replyData).isNull();
    const bool approved = parsed && hasApprovedStatement();
    // A reply that carries the statement is let through in spite of its status, so that the fault
    // text in it can be shown.
    if (httpStatus >= 400 && !approved)
    {
        // An error page, not the server's reply: its status says what happened.
        logText(LOG_ERROR, QStringLiteral("HTTP status %1.").arg(httpStatus));
        emit replyError(
            httpStatus == 404
                ? translated(tryAgainText)
                : translated(QT_TRANSLATE_NOOP("QObject", "The server answered with an error (HTTP %1)."))
                      .arg(httpStatus));
        return;
    }
    // A SOAP fault comes with HTTP 500, which Qt reports as an error with the body readable.
    const bool answered =
        networkError == QNetworkReply::NoError || networkError == QNetworkReply::UnknownContentError ||
        (approved && (httpStatus >= 400 || networkError == QNetworkReply::InternalServerError));
    // Comes before the test for unreadable data, because a dropped connection can leave a half
    // body as well and the network error names the cause.
    if (!answered)
    {
        if (const char* message = tableMessage(networkError))
        {
            emit replyError(translated(message));
            return;
        }
        // No sender is left waiting for a reply that will never come.
        logText(LOG_ERROR, QStringLiteral("Network:  %1").arg(errorString));
        emit replyError(translated(tryAgainText));
        return;
    }
    if (!readable || (!replyData.isEmpty() && !parsed))
    {
        emit replyError(translated(unreadableText));
        return;
    }
    if (!replyData.isEmpty() && !approved)
    {
        emit replyError(translated(QT_TRANSLATE_NOOP("QObject", "The issuer of the response is not valid.")));
        return;
    }
    parseReply();
}

// Gathers the errors of one handshake into a single message. It does not call ignoreSslErrors(),
// so Qt does not go on with the connection.
void NetworkManager::finishedSlotSSL(QNetworkReply*, QList<QSslError> errorList)
{
    if (errorList.isEmpty())
        return;
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "Show all information about SSL Error(s): ";
    QString collected;
    for (const QSslError& error : errorList)
    {
        logText(LOG_WARN, QStringLiteral("SSL error = ") + error.errorString());
        const QSslCertificate certificate = error.certificate();
        logText(LOG_ERROR,
                QStringLiteral("Subject Common Name = (") +
                    certificate.subjectInfo(QSslCertificate::CommonName).join(QStringLiteral(", ")) +
                    QStringLiteral(")"));
        logText(LOG_ERROR,
                QStringLiteral("Issuer Common Name = (") +
                    certificate.issuerInfo(QSslCertificate::CommonName).join(QStringLiteral(", ")) +
                    QStringLiteral(")"));
        collected += QStringLiteral(" ") + error.errorString() + QStringLiteral(".");
    }
    emit replyError(translated(QT_TRANSLATE_NOOP("QObject", "SSL error. %1")).arg(collected));
}

// Exactly one <statement> element, without a prefix, must hold the sentence character for
// character, case and spaces included; two copies fail. Data that replyDocument() refuses gives an
// empty list and so false.
bool NetworkManager::hasApprovedStatement() const
{
    const QDomNodeList statements = replyDocument(replyData).elementsByTagName(QStringLiteral("statement"));
    return statements.size() == 1 && statements.item(0).toElement().text() == QLatin1String(kClientStatement);
}

// True does not mean that the user has been told: a fault emits replyError here, but empty data,
// or <code> elements without a fault, return true with no signal, and the message is left to the
// caller.
bool NetworkManager::hasError()
{
    if (replyData.isEmpty())
        return true;
    const QDomDocument document = replyDocument(replyData);
    const QDomNodeList faults = document.elementsByTagName(QStringLiteral("env:Fault"));
    const QDomNodeList codes = document.elementsByTagName(QStringLiteral("code"));
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "Errors count = " << codes.size();
    if (!faults.isEmpty())
    {
        const QDomNodeList messages = document.elementsByTagName(QStringLiteral("st:messages"));
        for (int i = 0; i < messages.size(); ++i)
            logText(LOG_ERROR,
                    QStringLiteral("Error [%1] = %2").arg(i).arg(messages.item(i).toElement().text()));
        const QDomNodeList faultStrings = document.elementsByTagName(QStringLiteral("faultstring"));
        if (!faultStrings.isEmpty())
            emit replyError(translated(QT_TRANSLATE_NOOP("QObject", "The server is not communicating. %1"))
                                .arg(faultStrings.item(0).toElement().text()));
        else
            emit replyError(translated(tryAgainText));
        return true;
    }
    return !codes.isEmpty();
}

// Keys have five characters because serverErrorMessage() cuts a code to its last five; a longer
// key would not be found.
void NetworkManager::fillServerErrorTable()
{
    const char* personalization = QT_TRANSLATE_NOOP(
        "QObject", "Error in personalization. Please, contact your RA for more information.");
    for (const char* code : {"00001", "00002", "00003", "00014", "00017", "00018", "00019", "00026",
                             "00027", "00028", "00029", "00030", "00031", "00032", "00033", "00034",
                             "00035", "00042", "00047", "00048", "00049", "00050", "00999"})
        serverErrors.insert(QLatin1String(code), translated(personalization));
    const char* token = QT_TRANSLATE_NOOP(
        "QObject", "The token inserted in reader was not registered to receive the certificate.");
    for (const char* code : {"00020", "00021", "00036", "00043", "00044", "00045"})
        serverErrors.insert(QLatin1String(code), translated(token));
    const char* notFound = QT_TRANSLATE_NOOP(
        "QObject", "The certificate requested was not found. Please, contact your RA for more information.");
    for (const char* code : {"00006", "00022", "00024", "00038"})
        serverErrors.insert(QLatin1String(code), translated(notFound));
    serverErrors.insert(
        QStringLiteral("00023"),
        translated(QT_TRANSLATE_NOOP("QObject", "The personalization password is not correct. "
                                                "Please, contact your RA for more information.")));
    serverErrors.insert(
        QStringLiteral("00322"),
        translated(QT_TRANSLATE_NOOP("QObject", "The biometric capture result is anomaly. "
                                                "Please, contact your RA for more information.")));
    // This text is looked up in the context "NetworkManager", not "QObject"; passing it through
    // translated() would change that.
    serverErrors.insert(
        QStringLiteral("00187"),
        QCoreApplication::translate("NetworkManager",
                                    "The signature does not match with the certificate you are "
                                    "trying to renew. Please, contact your RA for more information."));
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "List of errors constructed successfully.";
}

QString NetworkManager::serverErrorMessage(const QString& code, bool fullStop) const
{
    // A longer code is known by its last five characters, and gets that key's text.
    const QString key = code.right(5);
    // "ABC00023" is looked up as "00023", while the message shows the whole code. A short "23" is
    // not padded and gets the unknown text. The two-argument arg() fills both markers in one pass,
    // so a marker inside the table's text would not be filled with the code.
    if (serverErrors.contains(key))
        return (fullStop ? translated(QT_TRANSLATE_NOOP("QObject", "%1\nError code %2."))
                         : translated(QT_TRANSLATE_NOOP("QObject", "%1\nError code %2")))
            .arg(serverErrors.value(key), code);
    // arg() fills the lowest-numbered marker present, so %2 takes the code although there is no
    // %1.
    return (fullStop ? translated(QT_TRANSLATE_NOOP("QObject", "Unknown error.\nError code %2."))
                     : translated(QT_TRANSLATE_NOOP("QObject", "Unknown error.\nError code %2")))
        .arg(code);
}

// The type given at construction, not the content of the reply, selects the extractor. A new
// SoapRequestType needs a case here, or its reply ends without a signal.
void NetworkManager::parseReply()
{
    switch (requestType)
    {
    case SoapRequestType::GetRequestData:
        extractPersonalData();
        break;
    case SoapRequestType::ImportPKCS10:
        getCertificateP10();
        break;
    case SoapRequestType::ValidateToken:
        extractTokenInfo();
        break;
    case SoapRequestType::AssociateKeyPair:
        extractModulusKeyPair();
        break;
    case SoapRequestType::DefinePasswordAndEmail:
        extractReplyDefinePassAndEmail();
        break;
    case SoapRequestType::ValidateSignatureTerm:
        extractReplyValidateTerm();
        break;
    default:
        break;
    }
}
