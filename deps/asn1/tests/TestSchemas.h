// Schemas for the tests and the fuzzer, written the way schema modules are: one class per ASN.1
// type, one member per component, registered in the standard's order. They follow X.509 (RFC 5280),
// PKCS #1, PKCS #10 and the PKCS #15 security condition closely enough to read what the openssl
// command line writes; the product's own modules live elsewhere.
#pragma once

#include "Asn1.h"

namespace ASN1_NS
{
namespace testschema
{

// Builds trees of ASN.1 values whose constructors tell the base classes what to expect. A
// structure holds its parts as plain members and passes them to component(), and a chained SetTag,
// SetOptional or SetDefault adjusts the entry just registered. Decoding matches TLVs against these
// entries in registration order, so moving a component() call changes the format even when the
// members stay put. The collection types register nothing: they name their element type as a
// template argument and may bound the element count with SetSize.
struct AlgorithmIdentifier : sequence
{
    object_identifier algorithm;
    any parameters;
    AlgorithmIdentifier()
    {
        component(algorithm, IMPLICIT);
        // An any accepts a TLV with whatever identifier comes next, so it has to follow algorithm;
        // registered first, it would take the object identifier. SetOptional lets a structure that
        // ends after the algorithm decode as well.
        component(parameters, IMPLICIT).SetOptional();
    }
};

struct Time : choice
{
    utctime utcTime;
    generalizedtime generalTime;
    Time()
    {
        // The first alternative that matches wins. The identifiers differ here, 0x17 for utcTime
        // and 0x18 for generalTime, so one TLV can match just one of them.
        component(utcTime, IMPLICIT);
        component(generalTime, IMPLICIT);
    }
};

struct Validity : sequence
{
    Time notBefore;
    Time notAfter;
    Validity()
    {
        component(notBefore, IMPLICIT);
        component(notAfter, IMPLICIT);
    }
};

struct DirectoryString : choice
{
    t61string teletexString;
    printablestring printableString;
    universalstring universalString;
    utf8string utf8String;
    bmpstring bmpString;
    ia5string ia5String;
    DirectoryString()
    {
        component(teletexString, EXPLICIT);
        component(printableString, EXPLICIT);
        component(universalString, EXPLICIT);
        component(utf8String, EXPLICIT);
        component(bmpString, EXPLICIT);
        component(ia5String, EXPLICIT);
    }
};

struct AttributeTypeAndValue : sequence
{
    object_identifier type;
    DirectoryString value;
    AttributeTypeAndValue()
    {
        component(type, EXPLICIT);
        component(value, EXPLICIT);
    }
};

struct RelativeDistinguishedName : _set_of<AttributeTypeAndValue, EXPLICIT>
{
    RelativeDistinguishedName() { SetSize(1, kSizeMax); }
};

struct RDNSequence : _sequence_of<RelativeDistinguishedName, EXPLICIT>
{
};

struct Name : choice
{
    RDNSequence rdnSequence;
    // A CHOICE adds no octets of its own: a Name is encoded as the bare SEQUENCE of its single
    // alternative, although code has to reach it through rdnSequence.
    Name() { component(rdnSequence, EXPLICIT); }
};

struct SubjectPublicKeyInfo : sequence
{
    AlgorithmIdentifier algorithm;
    bit_string subjectPublicKey;
    SubjectPublicKeyInfo()
    {
        component(algorithm, IMPLICIT);
        component(subjectPublicKey, IMPLICIT);
    }
};

struct Extension : sequence
{
    object_identifier extnID;
    boolean critical;
    octet_string extnValue;
    Extension()
    {
        component(extnID, IMPLICIT);
        // When the field is absent the member stays unassigned; the decoder does not fill in
        // false. Readers have to treat unassigned as the default themselves.
        component(critical, IMPLICIT).SetDefault();
        component(extnValue, IMPLICIT);
    }
};

struct Extensions : _sequence_of<Extension, IMPLICIT>
{
    // An empty list, 30 00, is below this minimum. The desktop copy refuses it while decoding and
    // the token library accepts it, so code built with both must not count on a first element.
    Extensions() { SetSize(1, kSizeMax); }
};

struct Version : integer
{
    Version() { SetValueRange(0, 2); }
};

struct TBSCertificate : sequence
{
    Version version;
    integer serialNumber;
    AlgorithmIdentifier signature;
    Name issuer;
    Validity validity;
    Name subject;
    SubjectPublicKeyInfo subjectPublicKeyInfo;
    bit_string issuerUniqueID;
    bit_string subjectUniqueID;
    Extensions extensions;
    TBSCertificate()
    {
        // The [0] wrapper is what separates the version from the serial number, since both are
        // INTEGERs: A0 03 02 01 02 is a version, while a bare 02 01 02 in this place goes to
        // serialNumber.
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

struct Certificate : sequence
{
    TBSCertificate tbsCertificate;
    AlgorithmIdentifier signatureAlgorithm;
    bit_string signature;
    Certificate()
    {
        component(tbsCertificate, IMPLICIT);
        component(signatureAlgorithm, IMPLICIT);
        component(signature, IMPLICIT);
    }
};

struct RSAPublicKey : sequence
{
    integer modulus;
    integer publicExponent;
    RSAPublicKey()
    {
        component(modulus, IMPLICIT);
        component(publicExponent, IMPLICIT);
    }
};

struct RSAPrivateKey : sequence
{
    integer version;
    integer modulus;
    integer publicExponent;
    integer privateExponent;
    integer prime1;
    integer prime2;
    integer exponent1;
    integer exponent2;
    integer coefficient;
    RSAPrivateKey()
    {
        // Nine INTEGERs in a row share one identifier, so position alone decides which member gets
        // which number. Swapping two of these lines would still decode, with the values in the
        // wrong members.
        component(version, IMPLICIT);
        component(modulus, IMPLICIT);
        component(publicExponent, IMPLICIT);
        component(privateExponent, IMPLICIT);
        component(prime1, IMPLICIT);
        component(prime2, IMPLICIT);
        component(exponent1, IMPLICIT);
        component(exponent2, IMPLICIT);
        component(coefficient, IMPLICIT);
    }
};

struct AttributeValues : _set_of<any, IMPLICIT>
{
};

struct Attribute : sequence
{
    object_identifier type;
    AttributeValues values;
    Attribute()
    {
        component(type, IMPLICIT);
        component(values, IMPLICIT);
    }
};

struct Attributes : _set_of<Attribute, IMPLICIT>
{
};

struct CertificationRequestInfo : sequence
{
    integer version;
    Name subject;
    SubjectPublicKeyInfo subjectPKInfo;
    Attributes attributes;
    CertificationRequestInfo()
    {
        component(version, IMPLICIT);
        component(subject, IMPLICIT);
        component(subjectPKInfo, IMPLICIT);
        // The implicit [0] replaces the SET identifier 31 with A0. The field is not optional, so a
        // request without attributes still carries A0 00.
        component(attributes, IMPLICIT).SetTag(0, IMPLICIT);
    }
};

struct CertificationRequest : sequence
{
    CertificationRequestInfo certificationRequestInfo;
    AlgorithmIdentifier signatureAlgorithm;
    bit_string signature;
    CertificationRequest()
    {
        component(certificationRequestInfo, IMPLICIT);
        component(signatureAlgorithm, IMPLICIT);
        component(signature, IMPLICIT);
    }
};

// A recursive type: the collections hold conditions that may hold collections again.
struct SecurityCondition;
struct SecurityConditions : _sequence_of<SecurityCondition, IMPLICIT>
{
    // This may set bounds but must not create elements: each SecurityCondition holds two of these
    // collections, so building elements here would recurse without end.
    SecurityConditions() { SetSize(2, 255); }
};

struct SecurityCondition : choice
{
    octet_string authId;
    SecurityConditions andConditions;
    SecurityConditions orConditions;
    SecurityCondition()
    {
        component(authId, IMPLICIT);
        // Both collections have the same type, and their tags alone tell them apart: A1 selects
        // andConditions, A2 selects orConditions, and an untagged 04 selects authId.
        component(andConditions, IMPLICIT).SetTag(1, IMPLICIT);
        component(orConditions, IMPLICIT).SetTag(2, IMPLICIT);
    }
};

} // namespace testschema
} // namespace ASN1_NS
