// What the certificate and attribute-certificate checks share: the OCSP address of an
// authorityInfoAccess extension, one OCSP question, and a verification context whose
// trust anchors are the CA certificates the caller collected.
#pragma once

#include <QByteArray>
#include <QString>

#include <openssl/x509.h>

#include "x509ac.h"

enum : quint32
{
    CERTVERIFY_GOOD = 0x300C,
    CERTVERIFY_NO_CA_STACK = 0x300F,
};

// The address of the last OCSP access description that yields one; null when the value
// does not decode or none does.
QString ocspAddressOf(X509_EXTENSION* extension);

// Asks the responder at url about certificate or, when that is null, attributeCertificate;
// the result of spc_verify_via_ocsp.
quint32 askResponder(const QByteArray& url, X509* certificate, X509AC* attributeCertificate, X509* issuer);

// A store that trusts every certificate of the CA stack, nearest first: the chain ends at the
// first trusted certificate it meets. Certificates carried by the data being checked never
// join it.
class VerificationContext
{
  public:
    explicit VerificationContext(STACK_OF(X509) * caStack);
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
