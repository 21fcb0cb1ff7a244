// Module RFC4043: the permanent identifier, registered EXPLICIT (no component is tagged).
#pragma once

#include "Asn1.h"

namespace ASN1_NS
{
namespace RFC4043
{

// Carried, encoded, as the value of an otherName.
class PermanentIdentifier : public sequence
{
  public:
    utf8string identifierValue;
    object_identifier assigner;
    PermanentIdentifier()
    {
        component(identifierValue, EXPLICIT).SetOptional();
        component(assigner, EXPLICIT).SetOptional();
    }
};

} // namespace RFC4043
} // namespace ASN1_NS
