// Shared part of the certificate-request builders: the subject keyword table, the subject
// RDNSequence and the subject alternative names.
#pragma once

#include "schemas/RFC2459.h"

#include <list>
#include <map>
#include <string>

namespace certlib
{

using asn1_tevra::CBinString;

// One subject item (name = keyword, type = string type) or alternative-name item (name = kind,
// type = value encoding).
struct RequestNameEntry
{
    CBinString name;
    CBinString value;
    int type = 0;
};

using RequestNameList = std::list<RequestNameEntry>;

class CertificateRequest
{
  public:
    CertificateRequest();
    virtual ~CertificateRequest();
    CertificateRequest(const CertificateRequest&) = delete;
    CertificateRequest& operator=(const CertificateRequest&) = delete;

    // "IA5String" 0, "PrintableString" 1, "UTF8String" 2.
    static int ParseStringType(const std::string& name);
    // The same, plus "OCTET STRING" 3.
    static int ParseAttributeEncoding(const std::string& name);

    void SetRDNSequence(const RequestNameList& items, asn1_tevra::RFC2459::RDNSequence& sequence);
    virtual void FillSubjectAltName(const RequestNameList& items, asn1_tevra::RFC2459::GeneralNames& names);

  private:
    std::map<std::string, CBinString> keywords;
};

} // namespace certlib
