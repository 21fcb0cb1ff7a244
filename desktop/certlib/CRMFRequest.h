// A CRMF certificate request message (CertReqMsg): template subject, alternative names, validity
// and RSA key, with the proof of possession left to the registration authority (raVerified).
#pragma once

#include "CertificateRequest.h"
#include "schemas/Crmf.h"

#include <ctime>
#include <string>

namespace certlib
{

class CRMFRequest : public CertificateRequest
{
  public:
    explicit CRMFRequest(int certReqId);
    ~CRMFRequest() override;

    // GeneralizedTime texts YYYYMMDDHHMMSSZ.
    void SetValidity(const std::string& notBefore, const std::string& notAfter);
    void SetValidity(time_t notBefore, time_t notAfter);
    // Unsigned big-endian bytes, as a token reports CKA_MODULUS and CKA_PUBLIC_EXPONENT.
    void SetPublicKey(const std::string& modulus, const std::string& exponent);
    void SetSubject(const RequestNameList& items);
    void SetSubjectAltName(const RequestNameList& items);
    std::string GetCertReqMsg();

  private:
    void StoreValidity(const CBinString& notBefore, const CBinString& notAfter);

    asn1_tevra::crmf::CertReqMsg message;
};

} // namespace certlib
