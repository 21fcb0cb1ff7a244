// The capabilities base of the customer card profiles that recognise their
// card by its historical bytes and then read the applet's capability bits.
#pragma once

#include "DefaultCardCapabilities.h"

class CProfileCardCapabilities : public CDefaultCardCapabilities
{
  public:
    using CDefaultCardCapabilities::CDefaultCardCapabilities;
};
