// The one X.509 extension test of the token: does a certificate name a key
// purpose in its (first) extended-key-usage extension.
#pragma once

#include "schemas/TokenPkcs6.h"

namespace pkcs6
{
class KeyPurposeId : public asn1::object_identifier
{
};

// SEQUENCE SIZE (1..MAX) OF KeyPurposeId
class ExtKeyUsageSyntax : public asn1::_sequence_of<KeyPurposeId, asn1::IMPLICIT>
{
  public:
    ExtKeyUsageSyntax() { SetSize(1, asn1::kSizeMax); }
};
} // namespace pkcs6

// purpose: the content octets of the object identifier. Only the first
// extended-key-usage extension counts; its critical flag is not looked at.
bool HasExtKeyUsage(const pkcs6::Certificate& certificate, const CBinString& purpose);
