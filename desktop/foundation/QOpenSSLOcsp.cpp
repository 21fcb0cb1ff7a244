// Certificate stores and OCSP checks of QOpenSSL.
#include "QOpenSSL.h"

#include "Log.h"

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
#include <poll.h>

namespace
{
const char* const className = "QOpenSSL";
const int logCategory = 4;
std::atomic<int> ocspTimeoutMs{10000};

// Waits until the BIO's socket is ready for what the last call asked for; false at the deadline.
bool waitForSocket(BIO* bio, const QElapsedTimer& clock, int limit)
{
    int fd = -1;
    if (BIO_get_fd(bio, &fd) <= 0 || fd < 0)
        return false;
    pollfd entry{};
    entry.fd = fd;
    entry.events = BIO_should_read(bio) ? POLLIN : POLLOUT;
    for (;;)
    {
        const qint64 left = limit - clock.elapsed();
        if (left <= 0)
            return false;
        const int ready = poll(&entry, 1, int(left));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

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

// What came back for one POST: nothing (a time-out, a closed or reset connection), an HTTP
// status with its reason and body, or bytes that are no HTTP reply.
struct HttpReply
{
    bool arrived = false; // any byte came back
    bool complete = false;
    int status = 0; // 0: no status line
    QByteArray reason;
    QByteArray body;
};

const int replyLimit = 1 << 20;

bool sendAll(BIO* connection, const QByteArray& data, const QElapsedTimer& clock, int limit)
{
    int sent = 0;
    while (sent < data.size())
    {
        const int n = BIO_write(connection, data.constData() + sent, data.size() - sent);
        if (n > 0)
            sent += n;
        else if (!BIO_should_retry(connection) || !waitForSocket(connection, clock, limit))
            return false;
    }
    for (;;)
    {
        if (BIO_flush(connection) > 0)
            return true;
        if (!BIO_should_retry(connection) || !waitForSocket(connection, clock, limit))
            return false;
    }
}

// Reads until the connection closes, the announced body is in, or the limit passes.
HttpReply receive(BIO* connection, const QElapsedTimer& clock, int limit)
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
            if (headerEnd < 0 && (headerEnd = data.indexOf("\r\n\r\n")) >= 0)
            {
                for (const QByteArray& line : data.left(headerEnd).split('\n'))
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toLong();
            }
            if (data.size() > replyLimit ||
                (headerEnd >= 0 && length >= 0 && data.size() >= headerEnd + 4 + length))
            {
                reply.complete = true;
                break;
            }
            continue;
        }
        if (!BIO_should_retry(connection))
        {
            // The peer closed: a reply without a length ends here.
            reply.complete = headerEnd >= 0 && length < 0;
            break;
        }
        if (!waitForSocket(connection, clock, limit))
            break;
    }
    reply.arrived = !data.isEmpty();
    const int lineEnd = data.indexOf("\r\n");
    const QByteArray statusLine = lineEnd >= 0 ? data.left(lineEnd) : QByteArray();
    const QList<QByteArray> parts = statusLine.split(' ');
    bool number = false;
    if (statusLine.startsWith("HTTP/") && parts.size() >= 2)
    {
        const int status = parts.at(1).toInt(&number);
        if (number && status >= 100 && status <= 999)
        {
            reply.status = status;
            reply.reason = statusLine.mid(parts.at(0).size() + parts.at(1).size() + 2).trimmed();
        }
    }
    if (headerEnd >= 0)
        reply.body = data.mid(headerEnd + 4, length >= 0 ? int(length) : -1);
    return reply;
}

// Puts TLS over the connection, checked against the system's trust anchors and the host's
// name or address; null with the cause in fault when the handshake fails.
BIO* startTls(BIO* connection, const char* host, QString& fault, const QElapsedTimer& clock, int limit)
{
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
    for (;;)
    {
        if (BIO_do_handshake(tls) > 0)
            return tls;
        if (!BIO_should_retry(tls) || !waitForSocket(tls, clock, limit))
            break;
    }
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK)
        fault = QString::fromUtf8(X509_verify_cert_error_string(verified));
    else
    {
        const unsigned long error = ERR_peek_last_error();
        fault = error != 0 ? QString::fromUtf8(ERR_reason_error_string(error)) : QString();
        if (fault.isEmpty())
            fault = clock.elapsed() >= limit
                        ? QStringLiteral("no TLS handshake in time")
                        : QStringLiteral("the connection closed during the TLS handshake");
    }
    logEarliestError(LOG_WARN, "OPENSSL: ");
    ERR_clear_error();
    // The connection stays the caller's.
    BIO_pop(tls);
    BIO_free(tls);
    return nullptr;
}

// Posts the request and reads the answer within the limit: the answer, or the code of what came
// instead (fault says what).
OCSP_RESPONSE* exchange(BIO* connection, const char* host, const char* port, const char* path,
                        OCSP_REQUEST* request, int& result, QString& fault)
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
    QElapsedTimer clock;
    clock.start();
    const int limit = ocspTimeoutMs.load();
    result = SPC_OCSPRESULT_ERROR_NORESPONSE;
    if (!sendAll(connection, message, clock, limit))
        return nullptr;
    const HttpReply reply = receive(connection, clock, limit);
    if (!reply.arrived)
        return nullptr;
    if (reply.status != 0 && reply.status != 200)
    {
        result = SPC_OCSPRESULT_ERROR_HTTPSTATUS;
        fault = QString::number(reply.status);
        if (!reply.reason.isEmpty())
            fault += QLatin1Char(' ') + QString::fromLatin1(reply.reason);
        return nullptr;
    }
    // A reply cut off in the middle is none.
    if (reply.status == 200 && !reply.complete)
        return nullptr;
    const auto* in = reinterpret_cast<const unsigned char*>(reply.body.constData());
    OCSP_RESPONSE* response =
        reply.status == 200 ? d2i_OCSP_RESPONSE(nullptr, &in, reply.body.size()) : nullptr;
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

BIO* QOpenSSL::spc_connect(char* host, int port, int, spc_store_config*, void** ctx)
{
    LogScope scope(logCategory, "spc_connect", className);
    if (ctx != nullptr)
        *ctx = nullptr;
    BIO* connection = host ? BIO_new_connect(host) : nullptr;
    if (connection != nullptr)
    {
        const QByteArray portText = QByteArray::number(port);
        BIO_set_conn_port(connection, portText.constData());
        BIO_set_nbio(connection, 1);
        QElapsedTimer clock;
        clock.start();
        const int limit = ocspTimeoutMs.load();
        for (;;)
        {
            if (BIO_do_connect(connection) > 0)
                return connection;
            if (!BIO_should_retry(connection) || !waitForSocket(connection, clock, limit))
                break;
        }
        logEarliestError(LOG_ERROR, "OPENSSL: ");
    }
    if (logLevel() <= LOG_TRACE)
        LogLine(LOG_TRACE) << "connect exit with error";
    BIO_free_all(connection);
    return nullptr;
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
        connection = spc_connect(host, portNumber, ssl, query->store, nullptr);
        if (connection == nullptr)
        {
            result = SPC_OCSPRESULT_ERROR_CONNECTFAILURE;
            return;
        }
        if (ssl)
        {
            QElapsedTimer clock;
            clock.start();
            BIO* tls = startTls(connection, host, query->fault, clock, ocspTimeoutMs.load());
            if (tls == nullptr)
            {
                result = SPC_OCSPRESULT_ERROR_TLS;
                return;
            }
            connection = tls;
        }
        int exchanged = 0;
        response = exchange(connection, host, port, path, request, exchanged, query->fault);
        logEarliestError(LOG_WARN, nullptr);
        if (response == nullptr)
        {
            result = exchanged;
            return;
        }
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
        // about now.
        const time_t now = time(nullptr);
        time_t ahead = now + SPC_OCSP_CLOCK_SKEW, behind = now - SPC_OCSP_CLOCK_SKEW;
        query->thisUpdate = dateOf(thisUpdate);
        query->nextUpdate = dateOf(nextUpdate);
        if (thisUpdate == nullptr || X509_cmp_time(thisUpdate, &ahead) > 0)
        {
            result = SPC_OCSPRESULT_ANSWER_NOT_YET_VALID;
            return;
        }
        if (nextUpdate != nullptr && X509_cmp_time(nextUpdate, &behind) < 0)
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
