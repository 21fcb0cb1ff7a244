// The token library's own X.509 module, in the global namespace pkcs6: certificates found on cards
// and in the certificate cache. It differs from the desktop program's module (asn1::pkcs6, which the
// token library's copy compiles as well) only in its name types, so it takes every other class from
// there. A name attribute value here is a DirectoryString with a BIT STRING alternative, so
// x500UniqueIdentifier and the like decode.
//
// Code that says "using namespace asn1" sees two namespaces pkcs6 and must write ::pkcs6 for this one.
#pragma once

#include "schemas/Pkcs6.h"

#ifdef DV_BINSTRING_TEVRA
#error "the token library's X.509 module belongs to the token library's copy of the ASN.1 library"
#endif

namespace pkcs6
{

using asn1::pkcs6::CertificateSerialNumber;
using asn1::pkcs6::Extension;
using asn1::pkcs6::Extensions;
using asn1::pkcs6::SubjectPublicKeyInfo;
using asn1::pkcs6::Time;
using asn1::pkcs6::UniqueIdentifier;
using asn1::pkcs6::Validity;
using asn1::pkcs6::Version;
// One class for the signature inside the TBSCertificate and for the certificate's own.
using AlgorithmIdentifier = asn1::pkcs::AlgorithmIdentifier;
using AttributeType = asn1::RFC2459::AttributeType;

class DirectoryString : public asn1::choice
{
  public:
    asn1::bit_string bitString;
    asn1::t61string teletexString;
    asn1::printablestring printableString;
    asn1::universalstring universalString;
    asn1::utf8string utf8String;
    asn1::bmpstring bmpString;
    asn1::ia5string ia5String;
    DirectoryString()
    {
        component(bitString, asn1::IMPLICIT);
        component(teletexString, asn1::IMPLICIT);
        component(printableString, asn1::IMPLICIT);
        component(universalString, asn1::IMPLICIT);
        component(utf8String, asn1::IMPLICIT);
        component(bmpString, asn1::IMPLICIT);
        component(ia5String, asn1::IMPLICIT);
    }
};

class AttributeValue : public DirectoryString
{
};

class AttributeValueAssertion : public asn1::sequence
{
  public:
    AttributeType type;
    AttributeValue value;
    AttributeValueAssertion()
    {
        component(type, asn1::IMPLICIT);
        component(value, asn1::IMPLICIT);
    }
};

class RelativeDistinguishedName : public asn1::_set_of<AttributeValueAssertion, asn1::IMPLICIT>
{
};

class RDNSequence : public asn1::_sequence_of<RelativeDistinguishedName, asn1::IMPLICIT>
{
};

class Name : public asn1::choice
{
  public:
    RDNSequence rdnSequence;
    Name() { component(rdnSequence, asn1::IMPLICIT); }
};

class TBSCertificate : public asn1::pkcs6::BasicTBSCertificate<Name, AlgorithmIdentifier>
{
};

class Certificate : public asn1::pkcs6::BasicCertificate<TBSCertificate, AlgorithmIdentifier>
{
};

// Slice paths of the fields of a DER Certificate that are read without decoding the whole of it.
inline constexpr char Certificate_tbsCertificate_version[] = "!SEQ{!SEQ{?CC0{!INT";
inline constexpr char Certificate_tbsCertificate_serialNumber[] = "!SEQ{!SEQ{?CC0!INT";
inline constexpr char Certificate_tbsCertificate_signature[] = "!SEQ{!SEQ{?CC0!INT!SEQ";
inline constexpr char Certificate_tbsCertificate_issuer_rdnSequence[] = "!SEQ{!SEQ{?CC0!INT!SEQ!SEQ";
inline constexpr char Certificate_tbsCertificate_validity[] = "!SEQ{!SEQ{?CC0!INT!SEQ!ANY!SEQ";
inline constexpr char Certificate_tbsCertificate_subject_rdnSequence[] = "!SEQ{!SEQ{?CC0!INT!SEQ!ANY!SEQ!SEQ";
inline constexpr char Certificate_tbsCertificate_subjectPublicKeyInfo[] =
    "!SEQ{!SEQ{?CC0!INT!SEQ!ANY!SEQ!ANY!SEQ";
inline constexpr char Certificate_tbsCertificate_issuerUniqueID[] =
    "!SEQ{!SEQ{?CC0!INT!SEQ!ANY!SEQ!ANY!SEQ?CP1";
inline constexpr char Certificate_tbsCertificate_subjectUniqueID[] =
    "!SEQ{!SEQ{?CC0!INT!SEQ!ANY!SEQ!ANY!SEQ?CP1?CP2";
inline constexpr char Certificate_tbsCertificate_extensions[] =
    "!SEQ{!SEQ{?CC0!INT!SEQ!ANY!SEQ!ANY!SEQ?CP1?CP2?CC3{!SEQ";

// Object identifiers as the content octets of their DER encoding, to compare with decoded values.
// Key purposes.
extern const CBinString serverAuth;
extern const CBinString clientAuth;
extern const CBinString codeSigning;
extern const CBinString emailProtection;
extern const CBinString timeStamping;
extern const CBinString oCSPSigning;
extern const CBinString smartCardLogon;
// Extensions; privateKeyUsage is the key-usage extension.
extern const CBinString subjectKeyIdentifier;
extern const CBinString privateKeyUsage;
extern const CBinString privateKeyUsagePeriod;
extern const CBinString subjectAltName;
extern const CBinString issuerAltName;
extern const CBinString basicConstraints;
extern const CBinString cRLNumber;
extern const CBinString certificatePolicies;
extern const CBinString authorityKeyIdentifier;
extern const CBinString extKeyUsage;
// Name attributes.
extern const CBinString commonName;
extern const CBinString countryName;
extern const CBinString localityName;
extern const CBinString stateOrProvinceName;
extern const CBinString organizationName;
extern const CBinString organizationalUnitName;
extern const CBinString emailAddress;

// Object identifiers as dotted text.
inline constexpr char id_at_name[] = "2.5.4.41";
inline constexpr char id_at_surname[] = "2.5.4.4";
inline constexpr char id_at_givenName[] = "2.5.4.42";
inline constexpr char id_at_initials[] = "2.5.4.43";
inline constexpr char id_at_generationQualifier[] = "2.5.4.44";
inline constexpr char id_at_commonName[] = "2.5.4.3";
inline constexpr char id_at_localityName[] = "2.5.4.7";
inline constexpr char id_at_stateOrProvinceName[] = "2.5.4.8";
inline constexpr char id_at_organizationName[] = "2.5.4.10";
inline constexpr char id_at_organizationalUnitName[] = "2.5.4.11";
inline constexpr char id_at_title[] = "2.5.4.12";
inline constexpr char id_at_dnQualifier[] = "2.5.4.46";
inline constexpr char id_at_countryName[] = "2.5.4.6";
inline constexpr char id_at_serialNumber[] = "2.5.4.5";
inline constexpr char id_at_uniqueIdentifier[] = "2.5.4.45";
inline constexpr char id_at_pseudonym[] = "2.5.4.65";
inline constexpr char id_domainComponent[] = "0.9.2342.19200300.100.1.25";
inline constexpr char id_emailAddress[] = "1.2.840.113549.1.9.1";
inline constexpr char id_userid[] = "0.9.2342.19200300.100.1.1";
inline constexpr char id_ce_keyUsage[] = "2.5.29.15";
inline constexpr char id_at_postalCode[] = "2.5.4.17";
inline constexpr char id_at_businessCategory[] = "2.5.4.15";
inline constexpr char id_at_streetAddress[] = "2.5.4.9";
inline constexpr char id_at_telephoneNumber[] = "2.5.4.20";
inline constexpr char id_at_postalAddress[] = "2.5.4.16";
inline constexpr char id_at_houseIdentifier[] = "2.5.4.51";
inline constexpr char id_dsa[] = "1.2.840.10040.4.1";
inline constexpr char id_pkcs1_rsaEncryption[] = "1.2.840.113549.1.1.1";
inline constexpr char id_ecPublicKey[] = "1.2.840.10045.2.1";

} // namespace pkcs6
