// The two signed attributes of the renewal signature: ESS signing certificate v2 (RFC 5035) and the
// CAdES signature policy identifier (RFC 5126). Every list holds exactly one element and every
// optional part is present, so each value has one fixed layout. Components are registered IMPLICIT;
// none is tagged.
//
// The classes sit in the global namespace of the desktop program. The token library's copy keeps
// them in its namespace asn1: each copy leaves the global names to the other's (the token library
// has its DER codecs there), so both copies can be linked into one program.
#pragma once

#include "schemas/Pkcs6.h"

#ifdef DV_BINSTRING_TEVRA
#define CADES_NS_BEGIN
#define CADES_NS_END
#else
#define CADES_NS_BEGIN                                                                                       \
    namespace asn1                                                                                           \
    {
#define CADES_NS_END }
#endif

CADES_NS_BEGIN

// IssuerSerial: the issuer is GeneralNames of one name or more.
class ISSUERSERIAL : public ASN1_NS::sequence
{
  public:
    ASN1_NS::RFC2459::GeneralNames issuer;
    ASN1_NS::pkcs6::CertificateSerialNumber serialNumber;
    ISSUERSERIAL()
    {
        component(issuer, ASN1_NS::IMPLICIT);
        component(serialNumber, ASN1_NS::IMPLICIT);
    }
};

// ESSCertIDv2: the hash algorithm is always written, SHA-256 included; issuerSerial is mandatory.
class ESSCERTIDV2 : public ASN1_NS::sequence
{
  public:
    ASN1_NS::pkcs::AlgorithmIdentifier hashAlgorithm;
    ASN1_NS::octet_string certHash;
    ISSUERSERIAL issuerSerial;
    ESSCERTIDV2();
};

// SEQUENCE OF ESSCertIDv2 with exactly one element.
class ESSCERTIDV2SEQ : public ASN1_NS::sequence
{
  public:
    ESSCERTIDV2 essCertIdV2;
    ESSCERTIDV2SEQ() { component(essCertIdV2, ASN1_NS::IMPLICIT); }
};

// PolicyInformation without qualifiers.
class POLICYINFORMATION : public ASN1_NS::sequence
{
  public:
    ASN1_NS::object_identifier policyIdentifier;
    POLICYINFORMATION() { component(policyIdentifier, ASN1_NS::IMPLICIT); }
};

class POLICYINFORMATIONSEQ : public ASN1_NS::sequence
{
  public:
    POLICYINFORMATION policyInformation;
    POLICYINFORMATIONSEQ() { component(policyInformation, ASN1_NS::IMPLICIT); }
};

// Value of id-aa-signingCertificateV2 (1.2.840.113549.1.9.16.2.47); policies is mandatory.
class SIGNINGCERTIFICATEV2 : public ASN1_NS::sequence
{
  public:
    ESSCERTIDV2SEQ certs;
    POLICYINFORMATIONSEQ policies;
    SIGNINGCERTIFICATEV2()
    {
        component(certs, ASN1_NS::IMPLICIT);
        component(policies, ASN1_NS::IMPLICIT);
    }
};

class OTHERHASHALGANDVALUE : public ASN1_NS::sequence
{
  public:
    ASN1_NS::pkcs::AlgorithmIdentifier hashAlgorithm;
    ASN1_NS::octet_string hashValue;
    OTHERHASHALGANDVALUE()
    {
        component(hashAlgorithm, ASN1_NS::IMPLICIT);
        component(hashValue, ASN1_NS::IMPLICIT);
    }
};

// The qualifier is an IA5String, which fits the URI qualifier (id-spq-ets-uri) only.
class SIGPOLICYQUALIFIERINFO : public ASN1_NS::sequence
{
  public:
    ASN1_NS::object_identifier sigPolicyQualifierId;
    ASN1_NS::ia5string sigQualifier;
    SIGPOLICYQUALIFIERINFO()
    {
        component(sigPolicyQualifierId, ASN1_NS::IMPLICIT);
        component(sigQualifier, ASN1_NS::IMPLICIT);
    }
};

class SIGPOLICYQUALIFIERS : public ASN1_NS::sequence
{
  public:
    SIGPOLICYQUALIFIERINFO sigPolicyQualifierInfo;
    SIGPOLICYQUALIFIERS() { component(sigPolicyQualifierInfo, ASN1_NS::IMPLICIT); }
};

// Value of id-aa-ets-sigPolicyId (1.2.840.113549.1.9.16.2.15): the signaturePolicyId alternative of
// SignaturePolicyIdentifier, always with one qualifier.
class SIGNATUREPOLICYID : public ASN1_NS::sequence
{
  public:
    ASN1_NS::object_identifier sigPolicyId;
    OTHERHASHALGANDVALUE sigPolicyHash;
    SIGPOLICYQUALIFIERS sigPolicyQualifiers;
    SIGNATUREPOLICYID()
    {
        component(sigPolicyId, ASN1_NS::IMPLICIT);
        component(sigPolicyHash, ASN1_NS::IMPLICIT);
        component(sigPolicyQualifiers, ASN1_NS::IMPLICIT);
    }
};

CADES_NS_END
