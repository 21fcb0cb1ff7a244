// Module RFC2459: distinguished names and general names. The name types register EXPLICIT, the
// general-name types IMPLICIT; both kinds only matter for tagged components.
#pragma once

#include "Asn1.h"

namespace ASN1_NS
{
namespace RFC2459
{

// Only these six string types are accepted as a name attribute value: any other value type makes
// the enclosing structure fail to decode. IA5String (e-mail addresses) is not in the RFC's list.
class DirectoryString : public choice
{
  public:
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

class AttributeType : public object_identifier
{
};

class AttributeDistinguishedValue : public DirectoryString
{
};

class AttributeTypeAndDistinguishedValue : public sequence
{
  public:
    AttributeType type;
    AttributeDistinguishedValue value;
    AttributeTypeAndDistinguishedValue()
    {
        component(type, EXPLICIT);
        component(value, EXPLICIT);
    }
};

class RelativeDistinguishedName : public _set_of<AttributeTypeAndDistinguishedValue, EXPLICIT>
{
  public:
    RelativeDistinguishedName() { SetSize(1, kSizeMax); }
};

class RDNSequence : public _sequence_of<RelativeDistinguishedName, EXPLICIT>
{
};

class Name : public choice
{
  public:
    RDNSequence rdnSequence;
    Name() { component(rdnSequence, EXPLICIT); }
};

// An open value: one complete encoding, copied unchanged.
class AttributeValue : public any
{
};

// AnotherName: the value is kept with its [0] tag, as every explicitly tagged ANY.
class OtherName : public sequence
{
  public:
    object_identifier type_id;
    any value;
    OtherName()
    {
        component(type_id, IMPLICIT);
        component(value, IMPLICIT).SetTag(0, EXPLICIT);
    }
};

class EDIPartyName : public sequence
{
  public:
    DirectoryString nameAssigner;
    DirectoryString partyName;
    EDIPartyName()
    {
        component(nameAssigner, IMPLICIT).SetTag(0, IMPLICIT).SetOptional();
        component(partyName, IMPLICIT).SetTag(1, IMPLICIT);
    }
};

// RFC 5280 GeneralName without x400Address [3]. A tagged CHOICE or SEQUENCE alternative keeps
// the coder's rules: directoryName is [4] around the Name, otherName [0] in place of the SEQUENCE tag.
class GeneralName : public choice
{
  public:
    OtherName otherName;
    ia5string rfc822Name;
    ia5string dNSName;
    Name directoryName;
    EDIPartyName ediPartyName;
    ia5string uniformResourceIdentifier;
    octet_string iPAddress;
    object_identifier registeredID;
    GeneralName()
    {
        component(otherName, IMPLICIT).SetTag(0, IMPLICIT);
        component(rfc822Name, IMPLICIT).SetTag(1, IMPLICIT);
        component(dNSName, IMPLICIT).SetTag(2, IMPLICIT);
        component(directoryName, IMPLICIT).SetTag(4, IMPLICIT);
        component(ediPartyName, IMPLICIT).SetTag(5, IMPLICIT);
        component(uniformResourceIdentifier, IMPLICIT).SetTag(6, IMPLICIT);
        component(iPAddress, IMPLICIT).SetTag(7, IMPLICIT);
        component(registeredID, IMPLICIT).SetTag(8, IMPLICIT);
    }
};

// Assignment between GeneralNames replaces every element of the target by a deep copy of the
// source's (the _sequence_of assignment).
class GeneralNames : public _sequence_of<GeneralName, IMPLICIT>
{
  public:
    GeneralNames() { SetSize(1, kSizeMax); }
};

class SubjectAltName : public GeneralNames
{
};

} // namespace RFC2459
} // namespace ASN1_NS
