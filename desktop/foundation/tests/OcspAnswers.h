// OCSP answers `openssl ocsp` cannot make, for tests: signed with the dates a test asks for,
// and the HTTP replies a responder gives instead of an answer.
#pragma once

#include <QByteArray>

#include <openssl/ocsp.h>
#include <openssl/pem.h>

#include <ctime>

// An answer about the request's first certificate, signed by signer with key, with the thisUpdate
// and nextUpdate given (no nextUpdate when withNext is false), the request's nonce echoed; empty
// when the request does not decode.
inline QByteArray signedOcspAnswer(const QByteArray& requestDer, X509* signer, EVP_PKEY* key,
                                   time_t thisUpdateAt, time_t nextUpdateAt, bool withNext = true,
                                   int status = V_OCSP_CERTSTATUS_GOOD)
{
    const auto* in = reinterpret_cast<const unsigned char*>(requestDer.constData());
    OCSP_REQUEST* request = d2i_OCSP_REQUEST(nullptr, &in, requestDer.size());
    if (request == nullptr || OCSP_request_onereq_count(request) < 1)
    {
        OCSP_REQUEST_free(request);
        return QByteArray();
    }
    OCSP_CERTID* id = OCSP_onereq_get0_id(OCSP_request_onereq_get0(request, 0));
    OCSP_BASICRESP* basic = OCSP_BASICRESP_new();
    const time_t now = time(nullptr);
    ASN1_TIME* thisUpdate = ASN1_GENERALIZEDTIME_set(nullptr, thisUpdateAt);
    ASN1_TIME* nextUpdate = withNext ? ASN1_GENERALIZEDTIME_set(nullptr, nextUpdateAt) : nullptr;
    ASN1_TIME* revokedAt = ASN1_GENERALIZEDTIME_adj(nullptr, now, -1, 0);
    const bool revoked = status == V_OCSP_CERTSTATUS_REVOKED;
    OCSP_basic_add1_status(basic, id, status, revoked ? OCSP_REVOKED_STATUS_KEYCOMPROMISE : 0,
                           revoked ? revokedAt : nullptr, thisUpdate, nextUpdate);
    OCSP_copy_nonce(basic, request);
    OCSP_basic_sign(basic, signer, key, EVP_sha256(), nullptr, 0);
    OCSP_RESPONSE* response = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic);
    unsigned char* der = nullptr;
    const int length = response != nullptr ? i2d_OCSP_RESPONSE(response, &der) : 0;
    QByteArray bytes(reinterpret_cast<const char*>(der), length > 0 ? length : 0);
    OPENSSL_free(der);
    OCSP_RESPONSE_free(response);
    OCSP_BASICRESP_free(basic);
    ASN1_TIME_free(thisUpdate);
    ASN1_TIME_free(nextUpdate);
    ASN1_TIME_free(revokedAt);
    OCSP_REQUEST_free(request);
    return bytes;
}

// A whole HTTP reply, for a LoopbackServer with raw replies.
inline QByteArray httpReply(const QByteArray& status, const QByteArray& contentType, const QByteArray& body)
{
    return "HTTP/1.0 " + status + "\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// What responders send instead of an answer, by name: an HTTP 500, a captive portal's HTML page,
// random bytes, an empty body, the tryLater status, a 200 reply cut short before its
// Content-Length, a 503 whose reason phrase is a million characters.
inline QByteArray faultReply(const char* kind)
{
    const QByteArray name(kind);
    if (name == "500")
        return httpReply("500 Internal Server Error", "text/plain", "the responder is down\n");
    if (name == "html")
        return httpReply("200 OK", "text/html", "<html><body><p>Sign in to the network</p></body></html>\n");
    if (name == "random")
    {
        QByteArray bytes;
        for (int i = 0; i < 64; ++i)
            bytes.append(char((i * 73 + 41) & 0xff));
        return httpReply("200 OK", "application/ocsp-response", bytes);
    }
    if (name == "empty")
        return httpReply("200 OK", "application/ocsp-response", QByteArray(""));
    if (name == "tryLater")
        return httpReply("200 OK", "application/ocsp-response", QByteArray("\x30\x03\x0a\x01\x03", 5));
    if (name == "cut")
        return "HTTP/1.0 200 OK\r\nContent-Type: application/ocsp-response\r\nContent-Length: 500\r\n\r\n" +
               QByteArray("\x30\x82\x01\xf0\x0a\x01\x00", 7);
    if (name == "hugeReason")
        return "HTTP/1.0 503 " + QByteArray(1000000, 'x') + "\r\nContent-Length: 0\r\n\r\n";
    return QByteArray();
}

inline EVP_PKEY* readPrivateKey(const QByteArray& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.constData(), pem.size());
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return key;
}

inline X509* readCertificatePem(const QByteArray& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.constData(), pem.size());
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return certificate;
}
