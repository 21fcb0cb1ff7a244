// What the certificate and attribute-certificate checks share: the OCSP address of an
// authorityInfoAccess extension, one OCSP question, and a verification context whose
// trust anchors are the CA certificates the caller collected.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

#include <openssl/x509.h>

#include "QOpenSSL.h"
#include "VerificationDetail.h"
#include "x509ac.h"

enum : quint32
{
    CERTVERIFY_GOOD = 0x300C,
    CERTVERIFY_NO_CA_STACK = 0x300F,
    // The chain verifies only up to a certificate the caller collected (one a token holds):
    // no trust anchor of the system or of the configuration issues it.
    CERTVERIFY_NO_TRUST_ANCHOR = 0x3011,
    // The chain reaches a trust anchor, but a certificate of it names no OCSP responder: its
    // revocation could not be asked, and every responder that was asked answered good.
    CERTVERIFY_REVOCATION_NOT_ASKED = 0x3012,
};

// The name a text gives a certificate: its common name, or its whole subject without one, as a
// short printable excerpt.
QString certificateName(X509* certificate);

// What a failed chain check names: the certificate the context's error is about, with the date
// an expired or not yet valid one gives.
void describeChainFailure(X509_STORE_CTX* context, VerificationDetail* detail);

// The address of the last OCSP access description that yields one; null when the value
// does not decode or none does.
QString ocspAddressOf(X509_EXTENSION* extension);

// The first non-empty OCSP address of the authorityInfoAccess extensions, in order, as 8-bit text.
QByteArray ocspUrlOf(const STACK_OF(X509_EXTENSION) * extensions,
                     const std::function<QString(X509_EXTENSION*)>& parse);

// Asks the responder at url about certificate or, when that is null, attributeCertificate, within
// the bounds when not null; the result of spc_verify_via_ocsp, with what the responder sent in
// detail when not null.
quint32 askResponder(const QByteArray& url, X509* certificate, X509AC* attributeCertificate, X509* issuer,
                     VerificationDetail* detail = nullptr, const OcspBounds* bounds = nullptr);

// Asks the responder each certificate of a verified chain names (the chain as OpenSSL built
// it: the certificate first, the trust anchor last, which no one above it can revoke) with
// the next one as its issuer: the first answer other than good; else good when every link
// named a responder, CERTVERIFY_REVOCATION_NOT_ASKED when one did not. The detail names the
// link an answer other than good is about, and notes whether any responder was asked. All of
// them within the bounds when not null.
quint32 askChainResponders(STACK_OF(X509) * chain, VerificationDetail* detail = nullptr,
                           const OcspBounds* bounds = nullptr);

// The bounds of one verification: the whole verification's limit from now, and the Cancel flag.
OcspBounds verificationBounds(const std::atomic<bool>* cancelled);

// A store that trusts every certificate of the CA stack, nearest first: the chain ends at the
// first trusted certificate it meets; or one that trusts the system's anchors (OpenSSL's
// default places, which SSL_CERT_FILE and SSL_CERT_DIR name) and the authorities zedka's
// configuration carries, with the CA stack as untrusted links. Certificates carried by the
// data being checked never join it.
class VerificationContext
{
  public:
    enum Anchors
    {
        CollectedAnchors, // every certificate of the CA stack
        SystemAnchors,    // the system's and the configuration's; the CA stack is only a chain
    };
    explicit VerificationContext(STACK_OF(X509) * caStack, Anchors anchors = CollectedAnchors);
    ~VerificationContext();
    VerificationContext(const VerificationContext&) = delete;
    VerificationContext& operator=(const VerificationContext&) = delete;

    // target may be null; false when the context cannot be set up.
    bool init(X509* target);
    X509_STORE_CTX* get() const { return context; }

  private:
    STACK_OF(X509) * stack;
    X509_STORE* store = nullptr;
    X509_STORE_CTX* context = nullptr;
};
