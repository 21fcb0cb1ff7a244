// The PKCS #10 certification request: the caller fills subject, alternative names and public key,
// signs the info bytes itself and hands the signature back.
#pragma once

#include "CertificateRequest.h"
#include "schemas/Pkcs10.h"

namespace certlib
{

class PKCS10Request : public CertificateRequest
{
  public:
    PKCS10Request();
    ~PKCS10Request() override;

    void SetSubject(const RequestNameList& items);
    void SetSubjectAltName(const RequestNameList& items);
    // Unsigned big-endian bytes, as a token reports CKA_MODULUS and CKA_PUBLIC_EXPONENT.
    void SetPublicKey(const CBinString& modulus, const CBinString& exponent);
    CBinString GetCertificationRequestInfo();
    // algorithm: the content octets of the signature algorithm's object identifier.
    void SetSignature(const CBinString& algorithm, const CBinString& signature);
    CBinString GetCertificationRequest();

  private:
    asn1_tevra::pkcs10::CertificationRequest request;
};

} // namespace certlib
