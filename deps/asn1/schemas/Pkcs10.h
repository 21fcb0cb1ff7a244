// Module pkcs10: the RFC 2986 certification request, registered IMPLICIT.
#pragma once

#include "schemas/Pkcs6.h"

namespace ASN1_NS
{
namespace pkcs10
{

// The attributes are [0] IMPLICIT and mandatory: a request without attributes carries A0 00.
class CertificationRequestInfo : public sequence
{
  public:
    integer version;
    RFC2459::Name subject;
    pkcs6::SubjectPublicKeyInfo subjectPKInfo;
    pkcs6::Attributes attributes;
    CertificationRequestInfo()
    {
        component(version, IMPLICIT);
        component(subject, IMPLICIT);
        component(subjectPKInfo, IMPLICIT);
        component(attributes, IMPLICIT).SetTag(0, IMPLICIT);
    }
};

class CertificationRequest : public sequence
{
  public:
    CertificationRequestInfo certificationRequestInfo;
    pkcs::AlgorithmIdentifier signatureAlgorithm;
    bit_string signature;
    CertificationRequest()
    {
        component(certificationRequestInfo, IMPLICIT);
        component(signatureAlgorithm, IMPLICIT);
        component(signature, IMPLICIT);
    }
};

} // namespace pkcs10
} // namespace ASN1_NS
