// Shared part of the certificate-request builders: the subject keyword table, the subject
// RDNSequence and the subject alternative names.
#pragma once

#include "schemas/Pkcs6.h"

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

  protected:
    // info = rsaEncryption with NULL parameters and the RSAPublicKey of the two INTEGER values;
    // encodingError is the text thrown when the key does not encode.
    static void SetRSAPublicKeyInfo(asn1_tevra::pkcs6::SubjectPublicKeyInfo& info, const CBinString& modulus,
                                    const CBinString& exponent, const char* encodingError);
    // A non-critical subjectAltName extension of the items; prefix begins the encoding error.
    void FillSubjectAltNameExtension(const RequestNameList& items, asn1_tevra::pkcs6::Extension& extension,
                                     const std::string& prefix);
    // NULL algorithm parameters, 05 00.
    static CBinString NullParameters();

  private:
    std::map<std::string, CBinString> keywords;
};

} // namespace certlib
