// What a certificate check found beside its code, for the text that shows it: the certificate
// of the path the code is about, and what the responder sent.
#pragma once

#include <QDateTime>
#include <QString>

struct VerificationDetail
{
    // The certificate of the path the code is about: its common name, or its whole subject when
    // it has none; empty when the code is about the checked object itself (an attribute
    // certificate) or about no one certificate.
    QString certificate;
    // That certificate's notAfter when it has expired, its notBefore when not yet valid.
    QDateTime date;
    // What arrived instead of an OCSP answer: an HTTP status and reason, or a TLS failure.
    QString fault;
    // The dates of an answer that is out of date or not yet valid; nextUpdate may be null.
    QDateTime thisUpdate, nextUpdate;
    // With the revocation-not-asked code: whether any responder was asked at all.
    bool responderAsked = false;
};
