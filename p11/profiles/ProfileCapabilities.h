// The capabilities base of the customer card profiles that recognise their
// card by its historical bytes and then read the applet's capability bits.
#pragma once

#include "DefaultCardCapabilities.h"

class CProfileCardCapabilities : public CDefaultCardCapabilities
{
  public:
    using CDefaultCardCapabilities::CDefaultCardCapabilities;

  protected:
    // The first `count` bits of GET DATA 01 05 (a DER BIT STRING), bit 0 the
    // top bit of the first octet; bits past count are not read. An answer
    // that is no BIT STRING changes nothing.
    void ApplyCapabilityBits(const CBinString& bitString, int count);
};
