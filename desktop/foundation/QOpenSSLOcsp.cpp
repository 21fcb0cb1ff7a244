// Certificate stores and OCSP checks of QOpenSSL.
#include "QOpenSSL.h"

#include "GuiUtilities.h"
#include "Log.h"
#include "NameLookup.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <netdb.h>
#include <poll.h>

namespace
{
const char* const className = "QOpenSSL";
const int logCategory = 4;
std::atomic<int> ocspTimeoutMs{10000};
std::atomic<int> verifyTimeoutMs{20000};

// How a wait on the responder's socket ended.
enum class WaitEnd
{
    Ready,
    StepLimit,  // the step's own limit passed
    WholeLimit, // the whole verification's deadline passed
    Cancelled,
    Failed, // no socket, or poll failed
};

// The waits of one step (the connect, the TLS handshake, the exchange): within the step's own
// limit, the whole verification's deadline, and until the user cancels, looked at every 50 ms.
class StepWait
{
  public:
    explicit StepWait(const OcspBounds* bounds) : bounds(bounds), limit(ocspTimeoutMs.load())
    {
        clock.start();
    }

    // Until the BIO's socket is ready for what its last call asked for.
    WaitEnd wait(BIO* bio)
    {
        int fd = -1;
        if (BIO_get_fd(bio, &fd) <= 0 || fd < 0)
            return last = WaitEnd::Failed;
        return wait(fd, BIO_should_read(bio) ? POLLIN : POLLOUT);
    }

    // Until the name lookup is done.
    WaitEnd wait(const NameLookup& lookup)
    {
        if (lookup.isDone())
            return last = WaitEnd::Ready;
        return wait(lookup.readyFd(), POLLIN);
    }

    // Why the last wait ended.
    WaitEnd ended() const { return last; }
    // The code of a step that got nothing because its wait ended: the given one when its own
    // limit passed or the socket failed.
    int codeOr(int ownCode) const
    {
        switch (last)
        {
        case WaitEnd::WholeLimit:
            return SPC_OCSPRESULT_VERIFY_TIME_LIMIT;
        case WaitEnd::Cancelled:
            return SPC_OCSPRESULT_CANCELLED;
        default:
            return ownCode;
        }
    }

  private:
    WaitEnd wait(int fd, short events)
    {
        if (fd < 0)
            return last = WaitEnd::Failed;
        pollfd entry{};
        entry.fd = fd;
        entry.events = events;
        for (;;)
        {
            if (bounds != nullptr && bounds->cancelled != nullptr && bounds->cancelled->load())
                return last = WaitEnd::Cancelled;
            qint64 left = limit - clock.elapsed();
            WaitEnd over = WaitEnd::StepLimit;
            if (bounds != nullptr && !bounds->deadline.isForever() && bounds->deadline.remainingTime() < left)
            {
                left = bounds->deadline.remainingTime();
                over = WaitEnd::WholeLimit;
            }
            if (left <= 0)
                return last = over;
            if (bounds != nullptr && bounds->cancelled != nullptr)
                left = qMin<qint64>(left, 50);
            const int ready = poll(&entry, 1, int(left));
            if (ready > 0)
                return last = WaitEnd::Ready;
            if (ready < 0 && errno != EINTR)
                return last = WaitEnd::Failed;
        }
    }

    const OcspBounds* bounds;
    int limit;
    QElapsedTimer clock;
    WaitEnd last = WaitEnd::Ready;
};

void logEarliestError(int level, const char* prefix)
{
    if (logLevel() > level)
        return;
    const unsigned long error = ERR_get_error();
    if (error == 0)
        return;
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    if (prefix != nullptr)
        LogLine(level) << prefix << text;
    else
        LogLine(level) << static_cast<const char*>(text);
}

// What a responder may send: a status line, headers and an OCSP answer are short, so more than
// this is no answer (and a huge reason phrase is never read whole).
const int statusLineLimit = 1024;
const int headerLimit = 16 * 1024;
const int bodyLimit = 256 * 1024;

bool sendAll(BIO* connection, const QByteArray& data, StepWait& steps)
{
    int sent = 0;
    while (sent < data.size())
    {
        const int n = BIO_write(connection, data.constData() + sent, data.size() - sent);
        if (n > 0)
            sent += n;
        else if (!BIO_should_retry(connection) || steps.wait(connection) != WaitEnd::Ready)
            return false;
    }
    for (;;)
    {
        if (BIO_flush(connection) > 0)
            return true;
        if (!BIO_should_retry(connection) || steps.wait(connection) != WaitEnd::Ready)
            return false;
    }
}

// What came back for one POST: a whole 200 reply's body (code 0), or the code of what came instead
// (an HTTP status with its reason cut short, a reply cut short or unfinished in time, silence).
struct HttpReply
{
    int code = 0;
    int status = 0;
    QByteArray reason;
    QByteArray body;
};

// The status of a status line, 0 when it is none; its reason cut to what a text shows.
int parseStatusLine(const QByteArray& line, QByteArray& reason)
{
    const QList<QByteArray> parts = line.split(' ');
    bool number = false;
    if (!line.startsWith("HTTP/") || parts.size() < 2)
        return 0;
    const int status = parts.at(1).toInt(&number);
    if (!number || status < 100 || status > 999)
        return 0;
    reason = line.mid(parts.at(0).size() + parts.at(1).size() + 2).trimmed();
    return status;
}

// Whether bytes that ended early were the start of an HTTP reply.
bool startsLikeHttp(const QByteArray& data)
{
    return data.startsWith("HTTP/") || QByteArray("HTTP/").startsWith(data);
}

// Reads the reply within the step's waits, never more than the limits above: a status other than
// 200 ends the read at its status line.
HttpReply receive(BIO* connection, StepWait& steps)
{
    HttpReply reply;
    QByteArray data;
    int headerEnd = -1;
    long length = -1;
    char buffer[4096];
    for (;;)
    {
        const int n = BIO_read(connection, buffer, sizeof buffer);
        if (n > 0)
        {
            data.append(buffer, n);
            if (reply.status == 0)
            {
                const int lineEnd = data.indexOf("\r\n");
                if (lineEnd >= 0 || data.size() >= statusLineLimit)
                {
                    reply.status = parseStatusLine(
                        data.left(lineEnd >= 0 ? qMin(lineEnd, statusLineLimit) : statusLineLimit),
                        reply.reason);
                    if (reply.status != 200)
                    {
                        reply.code = reply.status == 0 ? int(SPC_OCSPRESULT_ERROR_NOTOCSP)
                                                       : int(SPC_OCSPRESULT_ERROR_HTTPSTATUS);
                        return reply;
                    }
                }
            }
            if (headerEnd < 0 && (headerEnd = data.indexOf("\r\n\r\n")) >= 0)
            {
                bool number = true;
                for (const QByteArray& line : data.left(headerEnd).split('\n'))
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toLong(&number);
                if (!number || length > bodyLimit)
                {
                    reply.code = SPC_OCSPRESULT_ERROR_NOTOCSP;
                    return reply;
                }
            }
            const int bodySize = headerEnd >= 0 ? data.size() - headerEnd - 4 : 0;
            if ((headerEnd < 0 && data.size() > headerLimit) || bodySize > bodyLimit)
            {
                reply.code = SPC_OCSPRESULT_ERROR_NOTOCSP;
                return reply;
            }
            if (headerEnd >= 0 && length >= 0 && bodySize >= length)
            {
                reply.body = data.mid(headerEnd + 4, int(length));
                return reply;
            }
            continue;
        }
        if (!BIO_should_retry(connection))
        {
            // The peer closed or reset the connection: a reply without a length ends here.
            if (data.isEmpty())
                reply.code = SPC_OCSPRESULT_ERROR_NORESPONSE;
            else if (headerEnd >= 0 && length < 0)
                reply.body = data.mid(headerEnd + 4);
            else
                reply.code = startsLikeHttp(data) ? int(SPC_OCSPRESULT_ERROR_CUTSHORT)
                                                  : int(SPC_OCSPRESULT_ERROR_NOTOCSP);
            return reply;
        }
        if (steps.wait(connection) != WaitEnd::Ready)
        {
            // Time running out in the middle of an answer is a time-out, not silence.
            if (steps.ended() == WaitEnd::Cancelled || data.isEmpty())
                reply.code = steps.codeOr(SPC_OCSPRESULT_ERROR_NORESPONSE);
            else
                reply.code = SPC_OCSPRESULT_ERROR_TIMEOUT;
            return reply;
        }
    }
}

// Puts TLS over the connection, checked against the system's trust anchors and the host's
// name or address; null when the handshake fails, with the code (a TLS failure, whose cause goes
// into fault, or the end of the step's waits).
BIO* startTls(BIO* connection, const char* host, StepWait& steps, QString& fault, int& code)
{
    code = SPC_OCSPRESULT_ERROR_TLS;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr)
    {
        fault = QStringLiteral("no TLS context");
        return nullptr;
    }
    SSL_CTX_set_default_verify_paths(context);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    BIO* tls = BIO_new_ssl(context, 1);
    SSL_CTX_free(context);
    SSL* ssl = nullptr;
    if (tls == nullptr || BIO_get_ssl(tls, &ssl) <= 0 || ssl == nullptr)
    {
        BIO_free(tls);
        fault = QStringLiteral("no TLS context");
        return nullptr;
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host) != 1)
    {
        ERR_clear_error();
        SSL_set_tlsext_host_name(ssl, host);
        X509_VERIFY_PARAM_set1_host(param, host, 0);
    }
    BIO_push(tls, connection);
    bool waited = false;
    for (;;)
    {
        if (BIO_do_handshake(tls) > 0)
            return tls;
        if (!BIO_should_retry(tls))
            break;
        if (steps.wait(tls) != WaitEnd::Ready)
        {
            waited = true;
            break;
        }
    }
    const long verified = SSL_get_verify_result(ssl);
    if (waited)
    {
        code = steps.codeOr(SPC_OCSPRESULT_ERROR_TLS);
        fault = QStringLiteral("no TLS handshake in time");
    }
    else if (verified != X509_V_OK)
        fault = QString::fromUtf8(X509_verify_cert_error_string(verified));
    else
    {
        const unsigned long error = ERR_peek_last_error();
        fault = error != 0 ? QString::fromUtf8(ERR_reason_error_string(error)) : QString();
        if (fault.isEmpty())
            fault = QStringLiteral("the connection closed during the TLS handshake");
    }
    fault = printableExcerpt(fault);
    logEarliestError(LOG_WARN, "OPENSSL: ");
    ERR_clear_error();
    // The connection stays the caller's.
    BIO_pop(tls);
    BIO_free(tls);
    return nullptr;
}

// Posts the request and reads the answer within the step's waits: the answer, or the code of what
// came instead (fault says what).
OCSP_RESPONSE* exchange(BIO* connection, const char* host, const char* port, const char* path,
                        OCSP_REQUEST* request, StepWait& steps, int& result, QString& fault)
{
    unsigned char* der = nullptr;
    const int derLength = i2d_OCSP_REQUEST(request, &der);
    if (derLength <= 0)
    {
        result = SPC_OCSPRESULT_ERROR_OUTOFMEMORY;
        return nullptr;
    }
    const QByteArray body(reinterpret_cast<const char*>(der), derLength);
    OPENSSL_free(der);
    const QByteArray message = QByteArray("POST ") + path + " HTTP/1.0\r\nHost: " + host + ":" + port +
                               "\r\nContent-Type: application/ocsp-request\r\nAccept: "
                               "application/ocsp-response\r\nContent-Length: " +
                               QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (!sendAll(connection, message, steps))
    {
        result = steps.codeOr(SPC_OCSPRESULT_ERROR_NORESPONSE);
        return nullptr;
    }
    const HttpReply reply = receive(connection, steps);
    result = reply.code;
    if (reply.code == SPC_OCSPRESULT_ERROR_HTTPSTATUS)
    {
        QString text = QString::number(reply.status);
        if (!reply.reason.isEmpty())
            text += QLatin1Char(' ') + QString::fromLatin1(reply.reason);
        fault = printableExcerpt(text);
    }
    if (reply.code != 0)
        return nullptr;
    const auto* in = reinterpret_cast<const unsigned char*>(reply.body.constData());
    OCSP_RESPONSE* response = d2i_OCSP_RESPONSE(nullptr, &in, reply.body.size());
    result = response != nullptr ? 0 : int(SPC_OCSPRESULT_ERROR_NOTOCSP);
    return response;
}

QDateTime dateOf(const ASN1_GENERALIZEDTIME* time)
{
    tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1)
        return QDateTime();
    return QDateTime::fromSecsSinceEpoch(qint64(timegm(&parts)), Qt::UTC);
}

int statusCode(int responderStatus)
{
    switch (responderStatus)
    {
    case OCSP_RESPONSE_STATUS_SUCCESSFUL:
        return 0;
    case OCSP_RESPONSE_STATUS_MALFORMEDREQUEST:
        return SPC_OCSPRESULT_ERROR_MALFORMEDREQUEST;
    case OCSP_RESPONSE_STATUS_INTERNALERROR:
        return SPC_OCSPRESULT_ERROR_INTERNALERROR;
    case OCSP_RESPONSE_STATUS_TRYLATER:
        return SPC_OCSPRESULT_ERROR_TRYLATER;
    case OCSP_RESPONSE_STATUS_SIGREQUIRED:
        return SPC_OCSPRESULT_ERROR_SIGREQUIRED;
    case OCSP_RESPONSE_STATUS_UNAUTHORIZED:
        return SPC_OCSPRESULT_ERROR_UNAUTHORIZED;
    default:
        return SPC_OCSPRESULT_ERROR_UNKNOWN;
    }
}

// Signed by the issuer itself or by a responder the issuer certified for OCSP signing.
bool verifiedByIssuer(OCSP_BASICRESP* basic, X509* issuer)
{
    X509_STORE* store = X509_STORE_new();
    STACK_OF(X509)* certs = sk_X509_new_null();
    bool ok = false;
    if (store != nullptr && certs != nullptr && X509_STORE_add_cert(store, issuer) == 1 &&
        sk_X509_push(certs, issuer) > 0)
    {
        // The issuer is often an intermediate CA: trust it without its own chain.
        X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
        ok = OCSP_basic_verify(basic, certs, store, 0) > 0;
    }
    sk_X509_free(certs);
    X509_STORE_free(store);
    return ok;
}
} // namespace

void QOpenSSL::setVerifyTimeout(int milliseconds)
{
    verifyTimeoutMs.store(milliseconds > 0 ? milliseconds : 20000);
}

int QOpenSSL::verifyTimeout()
{
    return verifyTimeoutMs.load();
}

void QOpenSSL::setOcspTimeout(int milliseconds)
{
    ocspTimeoutMs.store(milliseconds > 0 ? milliseconds : 10000);
}

int QOpenSSL::ocspTimeout()
{
    return ocspTimeoutMs.load();
}

void QOpenSSL::spc_init_x509store(spc_store_config* config)
{
    LogScope scope(logCategory, "spc_init_x509store", className);
    config->cafile = nullptr;
    config->cadir = nullptr;
    config->crlfile = nullptr;
    config->certs = sk_X509_new_null();
    config->crls = sk_X509_CRL_new_null();
    config->flags = 0;
}

X509_STORE* QOpenSSL::spc_create_x509store(spc_store_config* config)
{
    LogScope scope(logCategory, "spc_create_x509store", className);
    X509_STORE* store = X509_STORE_new();
    bool ok = store != nullptr;
    X509_LOOKUP* lookup = ok ? X509_STORE_add_lookup(store, X509_LOOKUP_file()) : nullptr;
    ok = lookup != nullptr;
    if (ok)
    {
        if (config->cafile != nullptr)
            ok = X509_LOOKUP_load_file(lookup, config->cafile, X509_FILETYPE_PEM) == 1;
        else if (!(config->flags & SPC_X509STORE_NO_DEFAULT_CAFILE))
            X509_LOOKUP_load_file(lookup, nullptr, X509_FILETYPE_DEFAULT);
    }
    if (ok && config->crlfile != nullptr)
    {
        ok = X509_load_crl_file(lookup, config->crlfile, X509_FILETYPE_PEM) != 0;
        if (ok)
            X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    }
    if (ok)
    {
        lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
        ok = lookup != nullptr;
    }
    if (ok)
    {
        if (config->cadir != nullptr)
            ok = X509_LOOKUP_add_dir(lookup, config->cadir, X509_FILETYPE_PEM) == 1;
        else if (!(config->flags & SPC_X509STORE_NO_DEFAULT_CAPATH))
            X509_LOOKUP_add_dir(lookup, nullptr, X509_FILETYPE_DEFAULT);
    }
    for (int i = 0; ok && i < sk_X509_num(config->certs); ++i)
        ok = X509_STORE_add_cert(store, sk_X509_value(config->certs, i)) == 1;
    for (int i = 0; ok && i < sk_X509_CRL_num(config->crls); ++i)
        ok = X509_STORE_add_crl(store, sk_X509_CRL_value(config->crls, i)) == 1;
    if (ok)
    {
        std::fputs("success spc_create_x509store\n", stdout);
        std::fflush(stdout);
        return store;
    }
    std::fputs("error_exit spc_create_x509store\n", stdout);
    std::fflush(stdout);
    X509_STORE_free(store);
    return nullptr;
}

namespace
{
// The code of a name lookup that found nothing: the name service's failure, or the end of the
// step's waits before it answered.
int lookupCode(const StepWait& steps, const NameLookup& lookup)
{
    switch (steps.ended())
    {
    case WaitEnd::Cancelled:
        return SPC_OCSPRESULT_CANCELLED;
    case WaitEnd::StepLimit:
    case WaitEnd::WholeLimit:
        return SPC_OCSPRESULT_ERROR_NAME_TIMEOUT;
    case WaitEnd::Failed:
        return SPC_OCSPRESULT_ERROR_CONNECTFAILURE;
    case WaitEnd::Ready:
        break;
    }
    switch (lookup.result().error)
    {
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
    case EAI_AGAIN:
    case EAI_FAIL:
        return SPC_OCSPRESULT_ERROR_NAME_UNRESOLVED;
    default:
        return SPC_OCSPRESULT_ERROR_CONNECTFAILURE;
    }
}

// A plain TCP connection to one address within the step's waits; null when there is none.
BIO* connectTo(const QByteArray& address, int port, StepWait& steps)
{
    // The connect BIO reads "host:port": an IPv6 address goes in brackets.
    const QByteArray target = address.contains(':') ? '[' + address + ']' : address;
    BIO* connection = BIO_new_connect(target.constData());
    if (connection == nullptr)
        return nullptr;
    const QByteArray portText = QByteArray::number(port);
    BIO_set_conn_port(connection, portText.constData());
    BIO_set_nbio(connection, 1);
    for (;;)
    {
        if (BIO_do_connect(connection) > 0)
            return connection;
        if (!BIO_should_retry(connection) || steps.wait(connection) != WaitEnd::Ready)
            break;
    }
    logEarliestError(LOG_ERROR, "OPENSSL: ");
    BIO_free_all(connection);
    return nullptr;
}

// A plain TCP connection to host and port, its name looked up first, all within the step's
// waits: the lookup runs apart, so that a name service that does not answer keeps no one past
// them. Null when there is none, with the code of why.
BIO* connectWithin(const char* host, int port, StepWait& steps, int& code)
{
    code = SPC_OCSPRESULT_ERROR_CONNECTFAILURE;
    BIO* connection = nullptr;
    if (host != nullptr)
    {
        const NameLookup lookup{QByteArray(host)};
        const NameLookup::Result found =
            steps.wait(lookup) == WaitEnd::Ready ? lookup.result() : NameLookup::Result{EAI_AGAIN, {}};
        if (steps.ended() != WaitEnd::Ready || found.error != 0)
        {
            code = lookupCode(steps, lookup);
            if (logLevel() <= LOG_WARN)
                LogLine(LOG_WARN) << "No address for" << host << ":"
                                  << (steps.ended() == WaitEnd::Ready ? gai_strerror(found.error)
                                                                      : "the lookup did not end in time");
        }
        // Each address in turn, as long as the waits go on: one that refuses is no answer.
        for (int i = 0; connection == nullptr && found.error == 0 && i < found.addresses.size() &&
                        steps.ended() == WaitEnd::Ready;
             ++i)
            connection = connectTo(found.addresses.at(i), port, steps);
        if (connection == nullptr && found.error == 0)
            code = steps.codeOr(SPC_OCSPRESULT_ERROR_CONNECTFAILURE);
    }
    if (connection == nullptr && logLevel() <= LOG_TRACE)
        LogLine(LOG_TRACE) << "connect exit with error";
    return connection;
}
} // namespace

BIO* QOpenSSL::spc_connect(char* host, int port, int, spc_store_config*, void** ctx)
{
    LogScope scope(logCategory, "spc_connect", className);
    if (ctx != nullptr)
        *ctx = nullptr;
    StepWait steps(nullptr);
    int code = 0;
    return connectWithin(host, port, steps, code);
}

int QOpenSSL::spc_verify_via_ocsp(spc_ocsp_query* query, int type)
{
    LogScope scope(logCategory, "spc_verify_via_ocsp", className);
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "OCSP URL: " << (query->url ? query->url : "");
    char* host = nullptr;
    char* port = nullptr;
    char* path = nullptr;
    int ssl = 0;
    BIO* connection = nullptr;
    OCSP_REQUEST* request = nullptr;
    OCSP_RESPONSE* response = nullptr;
    OCSP_BASICRESP* basic = nullptr;
    int result = 0;
    [&]
    {
        if (query->url == nullptr || query->url[0] == '\0' ||
            !OCSP_parse_url(query->url, &host, &port, &path, &ssl))
        {
            result = SPC_OCSPRESULT_ERROR_BADOCSPADDRESS;
            return;
        }
        request = OCSP_REQUEST_new();
        if (request == nullptr)
        {
            result = SPC_OCSPRESULT_ERROR_OUTOFMEMORY;
            return;
        }
        OCSP_CERTID* id = nullptr;
        if (type == 1 && query->cert != nullptr && query->issuer != nullptr)
        {
            id = OCSP_cert_to_id(nullptr, query->cert, query->issuer);
        }
        else if (type == 2 && query->acert != nullptr && query->issuer != nullptr)
        {
            X509_NAME* issuerName = X509AC_get_issuer_name(query->acert);
            ASN1_INTEGER* serial = X509AC_get_serial_number(query->acert);
            if (issuerName != nullptr && serial != nullptr)
                id = OCSP_cert_id_new(EVP_sha1(), issuerName, X509_get0_pubkey_bitstr(query->issuer), serial);
        }
        if (id == nullptr || OCSP_request_add0_id(request, id) == nullptr)
        {
            OCSP_CERTID_free(id);
            result = SPC_OCSPRESULT_ERROR_UNKNOWN;
            return;
        }
        OCSP_request_add1_nonce(request, nullptr, -1);
        if (query->sign_cert != nullptr && query->sign_key != nullptr &&
            !OCSP_request_sign(request, query->sign_cert, query->sign_key, EVP_sha1(), nullptr, 0))
        {
            result = SPC_OCSPRESULT_ERROR_SIGNFAILURE;
            return;
        }
        const int portNumber = int(std::strtol(port, nullptr, 10));
        {
            LogScope connectScope(logCategory, "spc_connect", className);
            StepWait steps(query->bounds);
            connection = connectWithin(host, portNumber, steps, result);
            if (connection == nullptr)
            {
                if (result == SPC_OCSPRESULT_ERROR_NAME_UNRESOLVED ||
                    result == SPC_OCSPRESULT_ERROR_NAME_TIMEOUT)
                    query->fault = printableExcerpt(QString::fromUtf8(host));
                return;
            }
        }
        if (ssl)
        {
            StepWait steps(query->bounds);
            BIO* tls = startTls(connection, host, steps, query->fault, result);
            if (tls == nullptr)
                return;
            connection = tls;
        }
        StepWait steps(query->bounds);
        response = exchange(connection, host, port, path, request, steps, result, query->fault);
        logEarliestError(LOG_WARN, nullptr);
        if (response == nullptr)
            return;
        result = statusCode(OCSP_response_status(response));
        if (result != 0)
            return;
        basic = OCSP_response_get1_basic(response);
        if (basic == nullptr || !verifiedByIssuer(basic, query->issuer) ||
            OCSP_check_nonce(request, basic) <= 0)
        {
            result = SPC_OCSPRESULT_ERROR_INVALIDRESPONSE;
            return;
        }
        int status = -1;
        int reason = -1;
        ASN1_GENERALIZEDTIME* revoked = nullptr;
        ASN1_GENERALIZEDTIME* thisUpdate = nullptr;
        ASN1_GENERALIZEDTIME* nextUpdate = nullptr;
        if (!OCSP_resp_find_status(basic, id, &status, &reason, &revoked, &thisUpdate, &nextUpdate))
        {
            result = SPC_OCSPRESULT_ERROR_INVALIDRESPONSE;
            return;
        }
        // A recorded answer replayed after its time, or one made for a time to come, says nothing
        // about now; a signed revocation stands whatever the answer's dates (failing closed).
        const time_t now = time(nullptr);
        time_t ahead = now + SPC_OCSP_CLOCK_SKEW, behind = now - SPC_OCSP_CLOCK_SKEW;
        query->thisUpdate = dateOf(thisUpdate);
        query->nextUpdate = dateOf(nextUpdate);
        if (status != V_OCSP_CERTSTATUS_REVOKED &&
            (thisUpdate == nullptr || X509_cmp_time(thisUpdate, &ahead) > 0))
        {
            result = SPC_OCSPRESULT_ANSWER_NOT_YET_VALID;
            return;
        }
        if (status != V_OCSP_CERTSTATUS_REVOKED && nextUpdate != nullptr &&
            X509_cmp_time(nextUpdate, &behind) < 0)
        {
            result = SPC_OCSPRESULT_ANSWER_EXPIRED;
            return;
        }
        switch (status)
        {
        case V_OCSP_CERTSTATUS_GOOD:
            result = SPC_OCSPRESULT_CERTIFICATE_VALID;
            break;
        case V_OCSP_CERTSTATUS_REVOKED:
            if (reason >= -1 && logLevel() <= LOG_DEBUG)
                LogLine(LOG_DEBUG) << "Certificate revoked. Reason: " << OCSP_crl_reason_str(reason);
            result = SPC_OCSPRESULT_CERTIFICATE_REVOKED;
            break;
        default:
            result = SPC_OCSPRESULT_CERTIFICATE_UNKNOWN;
            break;
        }
    }();
    BIO_free_all(connection);
    OPENSSL_free(host);
    OPENSSL_free(port);
    OPENSSL_free(path);
    OCSP_REQUEST_free(request);
    OCSP_RESPONSE_free(response);
    OCSP_BASICRESP_free(basic);
    scope.result = result;
    return result;
}
