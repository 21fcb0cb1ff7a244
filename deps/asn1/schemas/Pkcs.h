// Module pkcs: algorithm identifiers and the plain INTEGER version shared by the PKCS #7 and CRMF
// types. Components are registered IMPLICIT (none is tagged).
#pragma once

#include "Asn1.h"

namespace ASN1_NS
{
namespace pkcs
{

// SEQUENCE { algorithm OBJECT IDENTIFIER, parameters ANY OPTIONAL }. The parameters are kept as
// one complete TLV (content octets in the token library); absent parameters stay unassigned.
class AlgorithmIdentifier : public sequence
{
  public:
    object_identifier algorithm;
    any parameters;
    AlgorithmIdentifier();
};

class SignatureAlgorithmIdentifier : public AlgorithmIdentifier
{
};

class DigestAlgorithmIdentifier : public AlgorithmIdentifier
{
};

// No declared value range.
class Version : public integer
{
};

} // namespace pkcs
} // namespace ASN1_NS
