// Capabilities of the customer cards that run an applet like the maker's Java
// Card v2 applet but are known by their historical bytes (NORVApas, Ostrumpas):
// detection reads the serial number, the first 21 capability bits and then
// reports a card information fixed per family, so every card of a family
// names the same model. Secure messaging and DES bits are never read.
#pragma once

#include "DefaultCardCapabilities.h"

class CCustomerCardCapabilities : public CDefaultCardCapabilities
{
  public:
    static constexpr int ReadCapabilityBits = 21;

    CCustomerCardCapabilities(uint32_t cardType, const CBinString& fixedCardInfo);

    CIntrusivePtr<CCardCapabilities> Detect(Prynn23Card::CPrynn23Smartcard* card, bool exclusive) override;
    bool IsCardRecognized() override { return true; }
    bool HasDynamicSpaceAllocation() override { return true; }
    bool MarksPublicCertificatesAsPrivate() override { return true; }

    // The first 21 bits of GET DATA 01 05 (a DER BIT STRING); false, nothing
    // changed, for an answer that is not one.
    bool ApplyCapabilityBits(const CBinString& bitString);

  private:
    CBinString mFixedCardInfo;
};

// Whether the historical bytes are exactly these.
bool HistoricalBytesAre(const CBinString& historicalBytes, const char* hex);
