/*
 * Accepts TLS connections, reads one POST request from each, passes its body to the SOAP service
 * and writes the reply before closing. A connection moves from Headers to Body to Done; a refused
 * request whose body is still arriving passes through Discarding instead. Data arrival drives
 * these steps through readMore, while one timer limits how long a client may stall. Both answered
 * and deliberately unanswered requests end up in the shared records. Connections delete themselves
 * when the socket closes, fails or times out, and the server counts them through their destroyed
 * signal.
 */
#include "HttpsServer.h"

#include <QSslConfiguration>

#include <unistd.h>
#include <zlib.h>

namespace enrolserver
{
namespace
{
constexpr qint64 maximumBody = 1024 * 1024;
// Applied to each line on every read, so an overlong line is refused even before the header block
// is complete.
constexpr int maximumHeaderLine = 8 * 1024;
constexpr int maximumHeaderBlock = 64 * 1024;
// A refused body up to this size is read to its end before the refusal goes out.
constexpr qint64 maximumDiscarded = 8 * 1024 * 1024;
// Restarted whenever data arrives before the request is done, so it limits the pause between reads
// and not the whole request.
constexpr int idleMilliseconds = 10 * 1000;
constexpr int silenceMilliseconds = 300 * 1000;
constexpr int maximumConnections = 64;

// The default phrase keeps the status line complete for a status from the SOAP service that is not
// listed here.
const char* reasonOf(int status)
{
    switch (status)
    {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Looks for gzip or x-gzip among the comma-separated entries. "gzip;q=0.5" is accepted because of
// its decimal point, "gzip; q=0" is a refusal, and an absent header gives false.
bool acceptsGzip(const QByteArray& acceptEncoding)
{
    for (const QByteArray& entry : acceptEncoding.split(','))
    {
        const QList<QByteArray> parts = entry.split(';');
        const QByteArray coding = parts.first().trimmed().toLower();
        const bool refused = parts.size() > 1 &&
                             parts[1].trimmed().replace(' ', "").toLower().startsWith("q=0") &&
                             !parts[1].contains('.');
        if ((coding == "gzip" || coding == "x-gzip") && !refused)
            return true;
    }
    return false;
}

QByteArray gzipped(const QByteArray& body)
{
    z_stream stream = {};
    // Adding 16 to the window size of 15 makes zlib write a gzip header and trailer instead of its
    // own format.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    // deflateBound gives the worst-case size, so the single Z_FINISH call below has room to
    // complete.
    QByteArray out(int(deflateBound(&stream, uLong(body.size()))) + 32, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.constData()));
    stream.avail_in = uInt(body.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(int(stream.total_out));
    deflateEnd(&stream);
    return result == Z_STREAM_END ? out : QByteArray();
}
} // namespace

// The settings are copied and each connection refers to that copy; service and records stay
// references and must outlive the server.
HttpsServer::HttpsServer(const HttpsSettings& settings, SoapService& service, RequestRecords& records)
    : settings(settings), service(service), records(records)
{
}

void HttpsServer::incomingConnection(qintptr descriptor)
{
    // Beyond the limit the raw descriptor is closed here, as no socket object has taken it over.
    if (connections >= maximumConnections)
    {
        ::close(int(descriptor));
        return;
    }
    auto* connection = new HttpsConnection(descriptor, settings, service, records, this);
    ++connections;
    // Counting on destroyed covers every way a connection can end. A deleteLater from the
    // constructor is deferred to the event loop, so its signal still comes after this connect.
    connect(connection, &QObject::destroyed, this, [this] { --connections; });
}

HttpsConnection::HttpsConnection(qintptr descriptor, const HttpsSettings& settings, SoapService& service,
                                 RequestRecords& records, QObject* parent)
    : QObject(parent), socket(new QSslSocket(this)), settings(settings), service(service), records(records)
{
    idle.setSingleShot(true);
    connect(&idle, &QTimer::timeout, this,
            [this]
            {
                // abort drops the socket without flushing. Its disconnected signal may call
                // deleteLater as well, and repeated calls are harmless.
                socket->abort();
                deleteLater();
            });
    connect(socket, &QSslSocket::readyRead, this, &HttpsConnection::readMore);
    connect(socket, &QSslSocket::disconnected, this, &QObject::deleteLater);
    connect(socket, &QAbstractSocket::errorOccurred, this, &QObject::deleteLater);
    connect(socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), this,
            &QObject::deleteLater);
    if (!socket->setSocketDescriptor(descriptor))
    {
        ::close(int(descriptor));
        deleteLater();
        return;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(settings.certificate);
    configuration.setPrivateKey(settings.key);
    // Clients are not asked for a certificate.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket->setSslConfiguration(configuration);
    // Started before the handshake, so a client that connects and then says nothing is dropped
    // too.
    idle.start(idleMilliseconds);
    socket->startServerEncryption();
}

void HttpsConnection::readMore()
{
    const QByteArray data = socket->readAll();
    if (state == State::Done)
        return; // answered or silent: what else comes is not read
    // Placed after the Done check so that further data cannot extend the limit on a silent or
    // closing connection.
    idle.start(idleMilliseconds);
    if (state == State::Discarding)
    {
        // In Discarding, bodyLength counts the bytes still to come; in Body it is the full length.
        bodyLength -= data.size();
        if (bodyLength <= 0)
            respond(pendingStatus, "text/plain;charset=UTF-8", pendingText);
        return;
    }
    buffer += data;
    if (state == State::Headers)
        readHeaders();
    // Checked again because readHeaders may have refused the request. Body bytes that came with
    // the headers are already in buffer, so one call can do both steps; a length of 0 passes at
    // once.
    if (state != State::Body || buffer.size() < bodyLength)
        return;

    // Bytes beyond the announced length are ignored, as a connection serves one request.
    record.request = buffer.left(int(bodyLength));
    const SoapReply reply = service.handle(record.request);
    record.action = reply.action;
    record.reqid = reply.reqid;
    if (!reply.silent)
    {
        respond(reply.status, reply.contentType, reply.body);
        return;
    }
    // Held open without an answer until the client leaves or the limit ends it.
    state = State::Done;
    record.answered = false;
    records.add(record);
    idle.start(silenceMilliseconds);
}

// Runs again on the whole buffer with each arrival until the blank line is found. From there each
// check either refuses and returns or lets the request go on to its body.
void HttpsConnection::readHeaders()
{
    const int end = buffer.indexOf("\r\n\r\n");
    const QByteArray block = end < 0 ? buffer : buffer.left(end);
    for (const QByteArray& line : block.split('\n'))
        if (line.size() > maximumHeaderLine)
            return refuse(431, "Header line too long", 0);
    if (end < 0)
    {
        if (buffer.size() > maximumHeaderBlock)
            refuse(431, "Headers too long", 0);
        return;
    }
    QList<QByteArray> lines = block.split('\n');
    // What remains is the start of the body, which refuse also needs to work out how much is still
    // to come.
    buffer.remove(0, end + 4);
    const QList<QByteArray> requestLine = lines.takeFirst().trimmed().split(' ');
    for (const QByteArray& line : lines)
    {
        const int colon = line.indexOf(':');
        if (colon <= 0)
            return refuse(400, "Malformed header", 0);
        headers.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
    }
    // Filled before the checks below, so the record of a request they refuse still shows these
    // headers.
    record.contentType = header("content-type");
    record.soapAction = header("soapaction");
    record.acceptEncoding = header("accept-encoding");

    bool lengthGiven = false;
    const QByteArray lengthText = header("content-length");
    const qint64 length = lengthText.toLongLong(&lengthGiven);
    // The method is checked before the length is, so a missing, malformed or negative length
    // counts as 0 here.
    const qint64 announced = lengthGiven && length > 0 ? length : 0;
    if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1."))
        return refuse(400, "Malformed request line", 0);
    if (requestLine[0] != "POST")
        return refuse(405, "Only POST is served", announced);
    if (!header("transfer-encoding").isEmpty() || lengthText.isEmpty())
        return refuse(411, "Content-Length needed", 0);
    if (!lengthGiven || length < 0)
        return refuse(400, "Malformed Content-Length", 0);
    if (length > maximumBody)
        return refuse(413, "Request body over 1 MiB", length);
    // An exact comparison: "text/xml; charset=utf-8" is refused for its space and lower case.
    if (record.contentType != "text/xml;charset=UTF-8")
        return refuse(400, "Content-Type must be text/xml;charset=UTF-8", length);
    if (record.soapAction != "QuandelMLRequestMessage")
        return refuse(400, "Unknown SOAPAction", length);
    bodyLength = length;
    state = State::Body;
}

// Names are stored in lower case and must be asked for that way. The first match wins, and a
// missing header looks the same as an empty one.
QByteArray HttpsConnection::header(const QByteArray& name) const
{
    for (const auto& entry : headers)
        if (entry.first == name)
            return entry.second;
    return QByteArray();
}

void HttpsConnection::refuse(int status, const QByteArray& text, qint64 announcedBody)
{
    // A body still on its way is read first: a reset would drop the refusal.
    const qint64 pending = announcedBody - buffer.size();
    // Only the part of the body received so far is recorded; what is discarded later is not added.
    record.request = buffer.left(int(qMin<qint64>(announcedBody, maximumBody)));
    buffer.clear();
    // With 2 MiB announced and 1000 bytes here, the other 2096152 are read first. Over 8 MiB the
    // refusal goes out at once.
    if (pending > 0 && announcedBody <= maximumDiscarded)
    {
        state = State::Discarding;
        bodyLength = pending;
        pendingStatus = status;
        pendingText = text + "\n";
        return;
    }
    respond(status, "text/plain;charset=UTF-8", text + "\n");
}

void HttpsConnection::respond(int status, const QByteArray& contentType, const QByteArray& body)
{
    state = State::Done;
    record.status = status;
    // The record keeps the readable body, even when the client gets it compressed.
    record.reply = body;
    records.add(record);
    QByteArray payload = body;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonOf(status) +
                      "\r\nServer: dunvale-enrolserver\r\nContent-Type: " + contentType;
    if (settings.gzip && !body.isEmpty() && acceptsGzip(record.acceptEncoding))
    {
        payload = gzipped(body);
        head += "\r\nContent-Encoding: gzip";
    }
    // HTTP requires a 405 to name the methods that are allowed.
    if (status == 405)
        head += "\r\nAllow: POST";
    // The length is that of the payload as sent, so it has to be taken after compression.
    head += "\r\nContent-Length: " + QByteArray::number(payload.size()) + "\r\nConnection: close\r\n\r\n";
    socket->write(head + payload);
    // Closes only once the pending bytes are written; the disconnected signal then deletes this
    // object.
    socket->disconnectFromHost();
}
} // namespace enrolserver
