// Module pkcs6: the X.509 certificate, attributes, the RSA public key and the PKCS #6 extended
// certificate. Components are registered IMPLICIT unless their tag says otherwise.
#pragma once

#include "schemas/Pkcs.h"
#include "schemas/RFC2459.h"

namespace ASN1_NS
{
namespace pkcs6
{

// v1 (0) to v3 (2); nothing checks the range.
class Version : public integer
{
  public:
    Version() { SetValueRange(0, 2); }
};

class CertificateSerialNumber : public integer
{
};

class Time : public choice
{
  public:
    utctime utcTime;
    generalizedtime generalTime;
    Time()
    {
        component(utcTime, IMPLICIT);
        component(generalTime, IMPLICIT);
    }
};

class Validity : public sequence
{
  public:
    Time notBefore;
    Time notAfter;
    Validity()
    {
        component(notBefore, IMPLICIT);
        component(notAfter, IMPLICIT);
    }
};

class SubjectPublicKeyInfo : public sequence
{
  public:
    pkcs::AlgorithmIdentifier algorithm;
    bit_string subjectPublicKey;
    SubjectPublicKeyInfo()
    {
        component(algorithm, IMPLICIT);
        component(subjectPublicKey, IMPLICIT);
    }
};

class UniqueIdentifier : public bit_string
{
};

// critical is DEFAULT FALSE without a kept default: an absent flag stays absent, a written FALSE is
// written back.
class Extension : public sequence
{
  public:
    object_identifier extnID;
    boolean critical;
    octet_string extnValue;
    Extension()
    {
        component(extnID, IMPLICIT);
        component(critical, IMPLICIT).SetDefault();
        component(extnValue, IMPLICIT);
    }
};

class Extensions : public _sequence_of<Extension, IMPLICIT>
{
  public:
    Extensions() { SetSize(1, kSizeMax); }
};

// The certificate layout over its name and algorithm types, shared with the token library's own
// X.509 module, which has other name types (TokenPkcs6.h).
template <class NameType, class AlgorithmType> class BasicTBSCertificate : public sequence
{
  public:
    Version version;
    CertificateSerialNumber serialNumber;
    AlgorithmType signature;
    NameType issuer;
    Validity validity;
    NameType subject;
    SubjectPublicKeyInfo subjectPublicKeyInfo;
    UniqueIdentifier issuerUniqueID;
    UniqueIdentifier subjectUniqueID;
    Extensions extensions;
    BasicTBSCertificate()
    {
        component(version, IMPLICIT).SetTag(0, EXPLICIT).SetDefault();
        component(serialNumber, IMPLICIT);
        component(signature, IMPLICIT);
        component(issuer, IMPLICIT);
        component(validity, IMPLICIT);
        component(subject, IMPLICIT);
        component(subjectPublicKeyInfo, IMPLICIT);
        component(issuerUniqueID, IMPLICIT).SetTag(1, IMPLICIT).SetOptional();
        component(subjectUniqueID, IMPLICIT).SetTag(2, IMPLICIT).SetOptional();
        component(extensions, IMPLICIT).SetTag(3, EXPLICIT).SetOptional();
    }
};

template <class TBSType, class AlgorithmType> class BasicCertificate : public sequence
{
  public:
    TBSType tbsCertificate;
    AlgorithmType signatureAlgorithm;
    bit_string signature;
    BasicCertificate()
    {
        component(tbsCertificate, IMPLICIT);
        component(signatureAlgorithm, IMPLICIT);
        component(signature, IMPLICIT);
    }
};

class TBSCertificate : public BasicTBSCertificate<RFC2459::Name, pkcs::SignatureAlgorithmIdentifier>
{
};

class Certificate : public BasicCertificate<TBSCertificate, pkcs::SignatureAlgorithmIdentifier>
{
};

// SET OF AttributeValue; empty sets are accepted although X.501 asks for one value at least.
class AttributeValues : public _set_of<RFC2459::AttributeValue, IMPLICIT>
{
  public:
    AttributeValues() { SetSize(0, kSizeMax); }
};

class Attribute : public sequence
{
  public:
    object_identifier type;
    AttributeValues values;
    Attribute()
    {
        component(type, IMPLICIT);
        component(values, IMPLICIT).SetSize(0, kSizeMax);
    }
};

class Attributes : public _set_of<Attribute, IMPLICIT>
{
};

class RSAPublicKey : public sequence
{
  public:
    integer modulus;
    integer publicExponent;
    RSAPublicKey()
    {
        component(modulus, IMPLICIT);
        component(publicExponent, IMPLICIT);
    }
};

class ExtendedCertificateInfo : public sequence
{
  public:
    Version version;
    Certificate certificate;
    Attributes attributes;
    ExtendedCertificateInfo()
    {
        component(version, IMPLICIT);
        component(certificate, IMPLICIT);
        component(attributes, IMPLICIT);
    }
};

class ExtendedCertificate : public sequence
{
  public:
    ExtendedCertificateInfo extendedCertificateInfo;
    pkcs::SignatureAlgorithmIdentifier signatureAlgorithm;
    bit_string signature;
    ExtendedCertificate()
    {
        component(extendedCertificateInfo, IMPLICIT);
        component(signatureAlgorithm, IMPLICIT);
        component(signature, IMPLICIT);
    }
};

class ExtendedCertificateOrCertificate : public choice
{
  public:
    Certificate certificate;
    ExtendedCertificate extendedCertificate;
    ExtendedCertificateOrCertificate()
    {
        component(certificate, IMPLICIT);
        component(extendedCertificate, IMPLICIT).SetTag(0, IMPLICIT);
    }
};

} // namespace pkcs6
} // namespace ASN1_NS
