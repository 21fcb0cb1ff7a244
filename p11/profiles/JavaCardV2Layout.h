// Administrative commands of the Java Card v2 applet, built on the stack over
// the card object by the classes that manage the card's structure.
#pragma once

#include "Prynn23Smartcard.h"

class CJavaCardV2Layout
{
  public:
    // The machine's PIN policies, one sub-key per policy name.
    static const char* const PoliciesKeyPath;

    explicit CJavaCardV2Layout(Prynn23Card::CPrynn23Smartcard* card) : mCard(card) {}

    // Copies the named policy from the registry into the PIN's policy
    // parameters, as far as the applet's policy version for the PIN carries
    // them. 0 for an empty name or a PIN that takes no policy; 23 without PIN
    // policies on the card; 25 when the policy is not in the registry.
    TarskCard::RV SetPINPolicy(unsigned char keyRef, const char* policyName);

  private:
    Prynn23Card::CPrynn23Smartcard* mCard;
};
