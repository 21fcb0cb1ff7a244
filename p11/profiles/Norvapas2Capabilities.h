// Norvapas2 (card type 80): the maker's Java Card v2 applet under a customer's
// PKCS#15 structure. Recognised by its historical bytes alone; detection reads
// the serial number and the capability bits, and every card of the family
// reports the same card information.
#pragma once

#include "DefaultCardCapabilities.h"

namespace norvapas2
{
const unsigned char CardType = 80;
}

class CNorvaPas2CardCapabilities : public CDefaultCardCapabilities
{
  public:
    CNorvaPas2CardCapabilities() : CDefaultCardCapabilities(norvapas2::CardType) {}

    // Always this object, whatever the card answered.
    CIntrusivePtr<CCardCapabilities> Detect(Prynn23Card::CPrynn23Smartcard* card, bool exclusive) override;
    bool IsCardRecognized() override { return true; }
    bool IsAppletBasedCard() override { return true; }
    bool HasDynamicKeyAllocation() override { return true; }
    bool HasDynamicSpaceAllocation() override { return true; }
    bool HasPinExpiration() override { return false; }

    // The 10 bytes every card of the family reports.
    static CBinString FixedCardInfo();
};

// A Norvapas2 card's capabilities for exactly its historical bytes, else none.
CIntrusivePtr<CCardCapabilities>
CNorvaPas2CardCapabilitiesFactoryFunction(const CBinString& historicalBytes,
                                          CIntrusivePtr<CTransportAPDU> transport);
