// The catch-all capabilities: taken for any card that no family recognised by
// its historical bytes. Detection asks the card which of the maker's applets it
// runs (card types 23, 24 and 25); a card without one stays unrecognised.
#pragma once

#include "DefaultCardCapabilities.h"

class CJavaCardCapabilities : public CDefaultCardCapabilities
{
  public:
    CJavaCardCapabilities() : CDefaultCardCapabilities(0) {}

    // This object once the card is examined, or none when the applet refused
    // the host statement.
    CIntrusivePtr<CCardCapabilities> Detect(Prynn23Card::CPrynn23Smartcard* card, bool exclusive) override;
    bool ReopenApplicationChannel(Prynn23Card::CPrynn23Smartcard* card, bool exclusive) override;
    bool IsCardRecognized() override { return IsJavaCard(); }
    virtual bool IsAppletBased() { return IsJavaCard(); }
    bool HasPublicKeyOperations() override;
    bool CanSignRipemd160Rsa9796Dinsig() override { return !IsJavaCard(); }
    bool CanSignRsaPkcsPss() override { return mFlags.rsaPkcsPss || (HasRawCipher() && IsJavaCardV2()); }

    // Applies the capability bits of GET DATA 01 05 (a DER BIT STRING); false
    // for an answer that is not one, which changes nothing.
    bool ApplyCapabilityBits(const CBinString& bitString);
    // For the maker's applets: a set top bit of byte 4 is cleared, else byte 9 becomes C0.
    static CBinString RewriteCardInfo(const CBinString& info);

  private:
    // Steps inside the first transaction; false when the applet refused the host statement.
    bool ExamineCard(Prynn23Card::CPrynn23Smartcard* card);
    void ReadIdentity(CTransportAPDU& transport);
    void AskSupportLibrary(Prynn23Card::CPrynn23Smartcard* card);
    // The second look at a card with logical channels, inside the first look's transaction
    // when held is set; ends the transaction either way. False as above.
    bool SelectAppletOnChannel(Prynn23Card::CPrynn23Smartcard* card, bool exclusive, bool held);
};

CIntrusivePtr<CCardCapabilities>
CJavaCardCapabilitiesFactoryFunction(const CBinString& historicalBytes,
                                     CIntrusivePtr<CTransportAPDU> transport);
