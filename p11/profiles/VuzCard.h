// Card type 79, VuzCard: the maker's Java Card v2 applet on a card that names
// itself "Vuz1" or "Vuz10" in its historical bytes. The token answers type 79,
// so the registries give this profile's classes, while the applet's own type
// (normally 25) decides what the Java Card v2 classes ask of the card.
#pragma once

#include "ProfileCapabilities.h"

class CVuzCardCardCapabilities : public CProfileCardCapabilities
{
  public:
    static constexpr unsigned char CardType = 79;
    // The capability bits read: no DES bit.
    static constexpr int CapabilityBits = 23;

    CVuzCardCardCapabilities() : CProfileCardCapabilities(CardType) {}

    // This object, or none when the applet refuses the host statement.
    CIntrusivePtr<CCardCapabilities> Detect(Prynn23Card::CPrynn23Smartcard* card, bool exclusive) override;
    bool IsCardRecognized() override { return true; }
    unsigned char GetCardType() override { return CardType; }
    bool IsAppletBasedCard() override { return true; }
    bool HasPinExpiration() override { return false; }
    virtual bool IsJavaCardV2Applet() { return true; }

    // The type the applet reported, which the base's questions follow.
    unsigned char GetAppletType() const { return static_cast<unsigned char>(mCardType); }

  private:
    // False when the applet refused the host statement.
    bool ExamineCard(Prynn23Card::CPrynn23Smartcard* card);
    bool SelectAppletOnChannel(Prynn23Card::CPrynn23Smartcard* card, bool exclusive);
};

// A VuzCard when the 5 historical bytes are x "Vuz1" or "Vuz10", or the 8 are
// xxxx "Vuz1" or xxx "Vuz10".
CIntrusivePtr<CCardCapabilities> CVuzCardCardCapabilitiesFactoryFunction(const CBinString& historicalBytes,
                                                                         CIntrusivePtr<CTransportAPDU> transport);
