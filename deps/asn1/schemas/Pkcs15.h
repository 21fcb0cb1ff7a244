// Module pkcs15: the PKCS #15 v1.1 types of authentication objects and security conditions, which
// the token library decodes and writes through the type model. Key, certificate and data-object
// entries are read with slice paths instead. Components are registered IMPLICIT (the module has
// IMPLICIT TAGS); bounds are recorded, not enforced. Only the token library's copy has this module.
#pragma once

#include "Asn1.h"

#ifdef DV_BINSTRING_TEVRA
#error "the pkcs15 module belongs to the token library's copy of the ASN.1 library"
#endif

namespace asn1
{
namespace pkcs15
{

class Identifier : public octet_string
{
  public:
    Identifier() { SetSize(0, 255); }
};

class Label : public utf8string
{
  public:
    Label() { SetSize(0, 255); }
};

class Reference : public integer
{
  public:
    Reference() { SetValueRange(0, 255); }
};

// Named bit lists: mNumBits declares the bits; a user that wants to read or set single bits calls
// AllocateBits() before decoding, so the coder works through the bit array.
class CommonObjectFlags : public bit_string
{
  public:
    enum
    {
        Private = 0,
        Modifiable = 1
    };
    CommonObjectFlags() { mNumBits = 2; }
};

class AccessMode : public bit_string
{
  public:
    enum
    {
        Read = 0,
        Update = 1,
        Execute = 2
    };
    AccessMode() { mNumBits = 3; }
};

// The operand of `not`: kept as the undecoded content of its [0] element. It is written as a
// constructed element (A0), since the operand is itself a condition.
class SecurityConditionPlaceHolder : public octet_string
{
  public:
    int Asn1Type() const override { return 2; }
    const char* TypeName() const override { return "SecurityConditionPlaceHolder"; }
};

class SecurityCondition;

class SecurityConditions : public _sequence_of<SecurityCondition, IMPLICIT>
{
  public:
    SecurityConditions() { SetSize(2, 255); }
};

// CHOICE { authId, not [0], and [1], or [2] }; no always and no authReference alternative.
class SecurityCondition : public choice
{
  public:
    Identifier authId;
    SecurityConditionPlaceHolder notCondition;
    SecurityConditions andConditions;
    SecurityConditions orConditions;
    SecurityCondition();
};

class AccessControlRule : public sequence
{
  public:
    AccessMode accessMode;
    SecurityCondition securityCondition;
    AccessControlRule()
    {
        component(accessMode, IMPLICIT);
        component(securityCondition, IMPLICIT);
    }
};

class AccessControlRules : public _sequence_of<AccessControlRule, IMPLICIT>
{
  public:
    AccessControlRules() { SetSize(1, kSizeMax); }
};

class CommonObjectAttributes : public sequence
{
  public:
    Label label;
    CommonObjectFlags flags;
    Identifier authId;
    integer userConsent;
    AccessControlRules accessControlRules;
    CommonObjectAttributes();
};

class CommonAuthenticationObjectAttributes : public sequence
{
  public:
    Identifier authId;
    CommonAuthenticationObjectAttributes() { component(authId, IMPLICIT); }
};

class PinFlags : public bit_string
{
  public:
    enum
    {
        CaseSensitive = 0,
        Local = 1,
        ChangeDisabled = 2,
        UnblockDisabled = 3,
        Initialized = 4,
        NeedsPadding = 5,
        UnblockingPin = 6,
        SoPin = 7,
        DisableAllowed = 8,
        IntegrityProtected = 9,
        ConfidentialityProtected = 10,
        ExchangeRefData = 11
    };
    PinFlags() { mNumBits = 12; }
};

class PinType : public enumerated
{
  public:
    enum
    {
        Bcd = 0,
        AsciiNumeric = 1,
        Utf8 = 2,
        HalfNibbleBcd = 3,
        Iso9564_1 = 4
    };
};

class Path : public sequence
{
  public:
    octet_string path;
    integer index;
    integer length;
    Path();
};

class PinAttributes : public sequence
{
  public:
    PinFlags pinFlags;
    PinType pinType;
    integer minLength;
    integer storedLength;
    integer maxLength;
    Reference pinReference;
    octet_string padChar;
    generalizedtime lastPinChange;
    Path path;
    PinAttributes();
};

class Hand : public enumerated
{
};

class Finger : public enumerated
{
};

class FingerPrint : public sequence
{
  public:
    Hand hand;
    Finger finger;
    FingerPrint()
    {
        component(hand, IMPLICIT);
        component(finger, IMPLICIT);
    }
};

class IrisScan : public sequence
{
  public:
    enumerated eye;
    IrisScan() { component(eye, IMPLICIT); }
};

class BiometricType : public choice
{
  public:
    FingerPrint fingerPrint;
    IrisScan irisScan;
    BiometricType()
    {
        component(fingerPrint, IMPLICIT);
        component(irisScan, IMPLICIT).SetTag(0, IMPLICIT);
    }
};

class BiometricFlags : public bit_string
{
  public:
    enum
    {
        Local = 1,
        ChangeDisabled = 2,
        UnblockDisabled = 3,
        Initialized = 4,
        DisableAllowed = 8,
        IntegrityProtected = 9,
        ConfidentialityProtected = 10
    };
    BiometricFlags() { mNumBits = 11; }
};

class BiometricAttributes : public sequence
{
  public:
    BiometricFlags bioFlags;
    object_identifier templateId;
    BiometricType bioType;
    Reference bioReference;
    generalizedtime lastChange;
    Path path;
    BiometricAttributes();
};

class AuthKeyAttributes : public sequence
{
  public:
    boolean derivedKey;
    Identifier authKeyId;
    AuthKeyAttributes()
    {
        component(derivedKey, IMPLICIT).SetDefault();
        component(authKeyId, IMPLICIT);
    }
};

// No components: the CHOICE of PKCS #15 is not decoded.
class ExternalAuthObjectAttributes : public sequence
{
};

// SEQUENCE { commonObjectAttributes, classAttributes C, subClassAttributes [0] S OPTIONAL,
// typeAttributes [1] T }. The three are parameters of an open type, so [0] and [1] wrap their
// encodings (A0, A1) although the module tags implicitly.
template <class C, class S, class T> class PKCS15Object : public sequence
{
  public:
    CommonObjectAttributes commonObjectAttributes;
    C classAttributes;
    S subClassAttributes;
    T typeAttributes;
    PKCS15Object()
    {
        component(commonObjectAttributes, IMPLICIT);
        component(classAttributes, IMPLICIT).SetTemplateParameter();
        component(subClassAttributes, IMPLICIT).SetTag(0, IMPLICIT).SetTemplateParameter().SetOptional();
        component(typeAttributes, IMPLICIT).SetTag(1, IMPLICIT).SetTemplateParameter();
    }
};

template <class T>
class AuthenticationObject : public PKCS15Object<CommonAuthenticationObjectAttributes, null, T>
{
};

// pin (30), biometricTemplate [0] (A0), authKey [1] (A1), external [2] (A2): the three tags take
// the place of the SEQUENCE tag of the object.
class AuthenticationType : public choice
{
  public:
    AuthenticationObject<PinAttributes> pin;
    AuthenticationObject<BiometricAttributes> biometricTemplate;
    AuthenticationObject<AuthKeyAttributes> authKey;
    AuthenticationObject<ExternalAuthObjectAttributes> external;
    AuthenticationType();
};

} // namespace pkcs15
} // namespace asn1
