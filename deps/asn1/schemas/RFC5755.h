// Module RFC5755: attribute certificates, as the token library finds them on cards and in its
// certificate cache. Token library only. Tags are IMPLICIT; a tagged CHOICE (directoryName inside a
// GeneralName) still wraps the chosen alternative.
//
// Holder and V2Form consist of OPTIONAL components only: they take all their content, so a name
// that does not decode (an x400Address, say) refuses the certificate instead of vanishing from it.
#pragma once

#include "schemas/RFC2459.h"
#include "schemas/TokenPkcs6.h"

#ifdef DV_BINSTRING_TEVRA
#error "attribute certificates belong to the token library's copy of the ASN.1 library"
#endif

namespace asn1
{
namespace RFC5755
{

// v2 (1) in every attribute certificate RFC 5755 allows; nothing checks the range.
class AttCertVersion : public integer
{
  public:
    AttCertVersion() { SetValueRange(0, 1); }
};

class ObjectDigestInfo : public sequence
{
  public:
    enumerated digestedObjectType;
    object_identifier otherObjectTypeID;
    ::pkcs6::AlgorithmIdentifier digestAlgorithm;
    bit_string objectDigest;
    ObjectDigestInfo()
    {
        component(digestedObjectType, IMPLICIT);
        component(otherObjectTypeID, IMPLICIT).SetOptional();
        component(digestAlgorithm, IMPLICIT);
        component(objectDigest, IMPLICIT);
    }
};

class IssuerSerial : public sequence
{
  public:
    RFC2459::GeneralNames issuer;
    ::pkcs6::CertificateSerialNumber serial;
    ::pkcs6::UniqueIdentifier issuerUID;
    IssuerSerial()
    {
        component(issuer, IMPLICIT);
        component(serial, IMPLICIT);
        component(issuerUID, IMPLICIT).SetOptional();
    }
};

class Holder : public sequence
{
  public:
    IssuerSerial baseCertificateID;
    RFC2459::GeneralNames entityName;
    ObjectDigestInfo objectDigestInfo;
    Holder()
    {
        component(baseCertificateID, IMPLICIT).SetTag(0, IMPLICIT).SetOptional();
        component(entityName, IMPLICIT).SetTag(1, IMPLICIT).SetOptional();
        component(objectDigestInfo, IMPLICIT).SetTag(2, IMPLICIT).SetOptional();
        mTakesAllContent = true;
    }
};

class V2Form : public sequence
{
  public:
    RFC2459::GeneralNames issuerName;
    IssuerSerial baseCertificateID;
    ObjectDigestInfo objectDigestInfo;
    V2Form()
    {
        component(issuerName, IMPLICIT).SetOptional();
        component(baseCertificateID, IMPLICIT).SetTag(0, IMPLICIT).SetOptional();
        component(objectDigestInfo, IMPLICIT).SetTag(1, IMPLICIT).SetOptional();
        mTakesAllContent = true;
    }
};

class AttCertIssuer : public choice
{
  public:
    RFC2459::GeneralNames v1Form;
    V2Form v2Form;
    AttCertIssuer()
    {
        component(v1Form, IMPLICIT);
        component(v2Form, IMPLICIT).SetTag(0, IMPLICIT);
    }
};

class AttCertValidityPeriod : public sequence
{
  public:
    generalizedtime notBeforeTime;
    generalizedtime notAfterTime;
    AttCertValidityPeriod()
    {
        component(notBeforeTime, IMPLICIT);
        component(notAfterTime, IMPLICIT);
    }
};

// An open value, held as its content octets by this copy of the library.
using AttributeValue = RFC2459::AttributeValue;
// SEQUENCE { type, values SET OF AttributeValue }: the attribute of the desktop program's module.
using Attribute = asn1::pkcs6::Attribute;

class AttributeCertificateInfo : public sequence
{
  public:
    AttCertVersion version;
    Holder holder;
    AttCertIssuer issuer;
    ::pkcs6::AlgorithmIdentifier signature;
    ::pkcs6::CertificateSerialNumber serialNumber;
    AttCertValidityPeriod attrCertValidityPeriod;
    _sequence_of<Attribute, IMPLICIT> attributes;
    ::pkcs6::UniqueIdentifier issuerUniqueID;
    ::pkcs6::Extensions extensions;
    AttributeCertificateInfo()
    {
        component(version, IMPLICIT);
        component(holder, IMPLICIT);
        component(issuer, IMPLICIT);
        component(signature, IMPLICIT);
        component(serialNumber, IMPLICIT);
        component(attrCertValidityPeriod, IMPLICIT);
        component(attributes, IMPLICIT);
        component(issuerUniqueID, IMPLICIT).SetOptional();
        component(extensions, IMPLICIT).SetOptional();
    }
};

class AttributeCertificate : public sequence
{
  public:
    AttributeCertificateInfo acinfo;
    ::pkcs6::AlgorithmIdentifier signatureAlgorithm;
    bit_string signatureValue;
    AttributeCertificate()
    {
        component(acinfo, IMPLICIT);
        component(signatureAlgorithm, IMPLICIT);
        component(signatureValue, IMPLICIT);
    }
};

// Slice paths of the fields of a DER AttributeCertificate that are read without decoding it.
// The holder.
inline constexpr char AttributeCertificate_owner[] = "!SEQ{!SEQ{!INT!SEQ";
// issuerName of a v2Form issuer; a v1Form issuer gives nothing.
inline constexpr char AttributeCertificate_issuer[] = "!SEQ{!SEQ{!INT!SEQ?CC0{!SEQ";
// With a v1Form issuer (a SEQUENCE) this path takes the issuer for the signature algorithm and fails.
inline constexpr char AttributeCertificate_serialNumber[] = "!SEQ{!SEQ{!INT!SEQ?CC0!SEQ!INT";

} // namespace RFC5755
} // namespace asn1
