// Module crmf: the RFC 4211 certificate request message, registered IMPLICIT. A tagged CHOICE
// (Name, Time, GeneralName, POPOPrivKey) is written as its tag around the chosen alternative.
#pragma once

#include "schemas/Pkcs7.h"

namespace ASN1_NS
{
namespace crmf
{

// Elements are name attributes (a DirectoryString value), not AttributeTypeAndValue with an open
// value: a control or registration item of another value type cannot be held.
class Controls : public _sequence_of<RFC2459::AttributeTypeAndDistinguishedValue, IMPLICIT>
{
  public:
    // At least one element: a request without controls leaves the component out, because an empty
    // list is out of range.
    Controls() { SetSize(1, kSizeMax); }
};

// Both times share one type and either may be missing, so the tags [0] and [1] tell which one is
// present.
class OptionalValidity : public sequence
{
  public:
    pkcs6::Time notBefore;
    pkcs6::Time notAfter;
    OptionalValidity()
    {
        component(notBefore, IMPLICIT).SetTag(0, IMPLICIT).SetOptional();
        component(notAfter, IMPLICIT).SetTag(1, IMPLICIT).SetOptional();
    }
};

// Each field is optional and has its own tag, numbered in registration order. The tags keep a
// partly filled template readable: issuer and subject have the same type, as do issuerUID and
// subjectUID, and only the tag tells them apart when one is left out.
class CertTemplate : public sequence
{
  public:
    pkcs::Version version;
    integer serialNumber;
    pkcs::AlgorithmIdentifier signingAlg;
    RFC2459::Name issuer;
    OptionalValidity validity;
    RFC2459::Name subject;
    pkcs6::SubjectPublicKeyInfo publicKey;
    pkcs6::UniqueIdentifier issuerUID;
    pkcs6::UniqueIdentifier subjectUID;
    pkcs6::Extensions extensions;
    CertTemplate()
    {
        component(version, IMPLICIT).SetTag(0, IMPLICIT).SetOptional();
        // The tag replaces the INTEGER tag: serial number 5 is written as 81 01 05, not 02 01 05.
        component(serialNumber, IMPLICIT).SetTag(1, IMPLICIT).SetOptional();
        component(signingAlg, IMPLICIT).SetTag(2, IMPLICIT).SetOptional();
        component(issuer, IMPLICIT).SetTag(3, IMPLICIT).SetOptional();
        component(validity, IMPLICIT).SetTag(4, IMPLICIT).SetOptional();
        component(subject, IMPLICIT).SetTag(5, IMPLICIT).SetOptional();
        component(publicKey, IMPLICIT).SetTag(6, IMPLICIT).SetOptional();
        component(issuerUID, IMPLICIT).SetTag(7, IMPLICIT).SetOptional();
        component(subjectUID, IMPLICIT).SetTag(8, IMPLICIT).SetOptional();
        component(extensions, IMPLICIT).SetTag(9, IMPLICIT).SetOptional();
    }
};

class CertRequest : public sequence
{
  public:
    integer certReqId;
    CertTemplate certTemplate;
    Controls controls;
    CertRequest()
    {
        component(certReqId, IMPLICIT);
        // Mandatory even when none of its fields is set; the empty template is then 30 00.
        component(certTemplate, IMPLICIT);
        component(controls, IMPLICIT).SetOptional();
    }
};

class PKMACValue : public sequence
{
  public:
    pkcs::AlgorithmIdentifier algId;
    bit_string value;
    PKMACValue()
    {
        component(algId, IMPLICIT);
        component(value, IMPLICIT);
    }
};

// The unnamed CHOICE of POPOSigningKeyInput.authInfo.
class AuthInfo : public choice
{
  public:
    RFC2459::GeneralName sender;
    PKMACValue publicKeyMAC;
    AuthInfo()
    {
        // The alternatives differ in their first byte: A0 around the GeneralName, 30 for the
        // untagged PKMACValue SEQUENCE.
        component(sender, IMPLICIT).SetTag(0, IMPLICIT);
        component(publicKeyMAC, IMPLICIT);
    }
};

class POPOSigningKeyInput : public sequence
{
  public:
    AuthInfo authInfo;
    pkcs6::SubjectPublicKeyInfo publicKey;
    POPOSigningKeyInput()
    {
        component(authInfo, IMPLICIT);
        component(publicKey, IMPLICIT);
    }
};

class POPOSigningKey : public sequence
{
  public:
    POPOSigningKeyInput poposkInput;
    pkcs::AlgorithmIdentifier algorithmIdentifier;
    bit_string signature;
    POPOSigningKey()
    {
        // The tag turns the leading 30 into A0. Without it an absent poposkInput could not be told
        // from the algorithmIdentifier that follows, which is a SEQUENCE too.
        component(poposkInput, IMPLICIT).SetTag(0, IMPLICIT).SetOptional();
        component(algorithmIdentifier, IMPLICIT);
        component(signature, IMPLICIT);
    }
};

// ENUMERATED { encrCert (0), challengeResp (1) } held as an INTEGER: it is only ever written under
// the implicit tag [1], where both encode alike.
class SubsequentMessage : public integer
{
  public:
    SubsequentMessage() { SetValueRange(0, 1); }
};

class POPOPrivKey : public choice
{
  public:
    bit_string thisMessage;
    SubsequentMessage subsequentMessage;
    bit_string dhMAC;
    PKMACValue agreeMAC;
    pkcs7::EnvelopedData encryptedKey;
    POPOPrivKey()
    {
        // thisMessage and dhMAC are both BIT STRINGs, so only the tag, 80 or 82, tells a reader
        // which was chosen.
        component(thisMessage, IMPLICIT).SetTag(0, IMPLICIT);
        component(subsequentMessage, IMPLICIT).SetTag(1, IMPLICIT);
        component(dhMAC, IMPLICIT).SetTag(2, IMPLICIT);
        component(agreeMAC, IMPLICIT).SetTag(3, IMPLICIT);
        component(encryptedKey, IMPLICIT).SetTag(4, IMPLICIT);
    }
};

// keyEncipherment and keyAgreement have one type and differ by tag alone. Since that type is a
// CHOICE, its own tag stays inside: keyEncipherment with subsequentMessage 0 is A2 03 81 01 00.
class ProofOfPossession : public choice
{
  public:
    null raVerified;
    POPOSigningKey signature;
    POPOPrivKey keyEncipherment;
    POPOPrivKey keyAgreement;
    ProofOfPossession()
    {
        component(raVerified, IMPLICIT).SetTag(0, IMPLICIT);
        component(signature, IMPLICIT).SetTag(1, IMPLICIT);
        component(keyEncipherment, IMPLICIT).SetTag(2, IMPLICIT);
        component(keyAgreement, IMPLICIT).SetTag(3, IMPLICIT);
    }
};

// regInfo holds name attributes as Controls do.
class CertReqMsg : public sequence
{
  public:
    CertRequest certReq;
    ProofOfPossession popo;
    _sequence_of<RFC2459::AttributeTypeAndDistinguishedValue, IMPLICIT> regInfo;
    CertReqMsg()
    {
        component(certReq, IMPLICIT);
        // Needs no tag of its own: its alternatives start with 80 or A1 to A3 and regInfo with 30,
        // so either part can be missing without ambiguity.
        component(popo, IMPLICIT).SetOptional();
        component(regInfo, IMPLICIT).SetSize(1, kSizeMax).SetOptional();
    }
};

} // namespace crmf
} // namespace ASN1_NS
