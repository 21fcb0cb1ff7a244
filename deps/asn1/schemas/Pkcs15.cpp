/*
 * Registers the components that the coder walks for authentication objects. AuthenticationType
 * picks the kind of object by tag; each kind holds CommonObjectAttributes, whose access rules lead
 * to SecurityCondition, which can nest through its and/or lists. In a SEQUENCE, registration order
 * is encoding order.
 */
#include "schemas/Pkcs15.h"

namespace asn1
{
namespace pkcs15
{

SecurityCondition::SecurityCondition()
{
    component(authId, IMPLICIT);
    component(notCondition, IMPLICIT).SetTag(0, IMPLICIT);
    component(andConditions, IMPLICIT).SetTag(1, IMPLICIT);
    component(orConditions, IMPLICIT).SetTag(2, IMPLICIT);
}

CommonObjectAttributes::CommonObjectAttributes()
{
    component(label, IMPLICIT).SetOptional();
    component(flags, IMPLICIT).SetOptional();
    component(authId, IMPLICIT).SetOptional();
    component(userConsent, IMPLICIT).SetValueRange(1, 15).SetOptional();
    component(accessControlRules, IMPLICIT).SetOptional();
}

Path::Path()
{
    component(path, IMPLICIT);
    component(index, IMPLICIT).SetValueRange(0, 65535).SetOptional();
    // The [0] tag tells it from index when index is absent: 80 01 10 is a length of 16, while 02
    // 01 10 is an index of 16.
    component(length, IMPLICIT).SetTag(0, IMPLICIT).SetValueRange(0, 65535).SetOptional();
}

PinAttributes::PinAttributes()
{
    component(pinFlags, IMPLICIT);
    component(pinType, IMPLICIT);
    component(minLength, IMPLICIT).SetValueRange(4, 8);
    component(storedLength, IMPLICIT).SetValueRange(0, 64);
    component(maxLength, IMPLICIT).SetOptional();
    // Tagged because maxLength before it is an optional INTEGER too. No default value is given
    // here, so users must handle an absent reference.
    component(pinReference, IMPLICIT).SetTag(0, IMPLICIT).SetDefault();
    component(padChar, IMPLICIT).SetOptional();
    component(lastPinChange, IMPLICIT).SetOptional();
    component(path, IMPLICIT).SetOptional();
}

BiometricAttributes::BiometricAttributes()
{
    component(bioFlags, IMPLICIT);
    component(templateId, IMPLICIT);
    component(bioType, IMPLICIT);
    component(bioReference, IMPLICIT).SetDefault();
    component(lastChange, IMPLICIT).SetOptional();
    component(path, IMPLICIT).SetOptional();
}

AuthenticationType::AuthenticationType()
{
    component(pin, IMPLICIT);
    component(biometricTemplate, IMPLICIT).SetTag(0, IMPLICIT);
    component(authKey, IMPLICIT).SetTag(1, IMPLICIT);
    component(external, IMPLICIT).SetTag(2, IMPLICIT);
}

} // namespace pkcs15
} // namespace asn1
