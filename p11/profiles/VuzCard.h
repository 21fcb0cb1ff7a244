// Card type 79, VuzCard: the maker's Java Card v2 applet on a card that names
// itself "Vuz1" or "Vuz10" in its historical bytes. The token answers type 79,
// so the registries give this profile's classes, while the applet's own type
// (normally 25) decides what the Java Card v2 classes ask of the card.
#pragma once

#include "JavaCardV2KeyFiles.h"
#include "P15LayoutWriter.h"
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
    bool ReopenApplicationChannel(Prynn23Card::CPrynn23Smartcard* card, bool exclusive) override;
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

// The card's structure is its maker's: never built, TokenInfo and the AODF
// never written. Initialising the token empties the card's objects instead.
class CP15LayoutWriterVuzCard : public CP15LayoutWriter
{
  public:
    static constexpr unsigned char SoPinRef = 2;
    static constexpr unsigned char UserPinRef = 3;
    static constexpr unsigned char PinLength = 15;

    using CP15LayoutWriter::CP15LayoutWriter;

    TarskCard::RV CreateLayout(TarskCard::CCredentialAuthenticator*, const CP15CardProfile&,
                               const CBinString&, KeyRefCollection&) override
    {
        return TarskCard::RV_OK;
    }
    // Under the SO PIN: the user PIN set to random bytes, the key pairs from 1
    // up deleted, and every certificate and data-object file of DF 4302. A
    // refused SO PIN is answered and nothing more is sent.
    TarskCard::RV DestroyLayout(TarskCard::CCredentialAuthenticator* authenticator,
                                const CP15CardProfile& profile, const CBinString& soPin,
                                KeyRefCollection& refs, bool& rebuild) override;
    // TokenInfo (5032) and the AODF (4408) are reported written and left alone.
    TarskCard::RV UpdateBinary(const TarskCard::BlockPath& path, const CBinString& data,
                               bool alreadySelected) override;
    TarskCard::RV ActivateLayout() override { return TarskCard::RV_OK; }
    // The SO PIN goes only into a padded VERIFY.
    bool TakesPadEnteredSoPin() const override { return true; }
};

// The Java Card v2 private key class; key 0 is the card's own.
class CPrKVuzCard : public CPrKJavaCardV2
{
  public:
    using CPrKJavaCardV2::CPrKJavaCardV2;
    // Formatting deletes the key pairs from 1 up: those are the library's.
    bool IsLeftOverWhenUnnamed(unsigned char keyRef) override { return keyRef != 0; }
};

CIntrusivePtr<CRsaPrK> PrKVuzCardFactoryFunction(Prynn23Card::CPrynn23Smartcard* card);

CIntrusivePtr<CP15LayoutWriter> CP15LayoutWriterVuzCardFactoryFunction(Prynn23Card::CPrynn23Smartcard* card);

// A VuzCard when the 5 historical bytes are x "Vuz1" or "Vuz10", or the 8 are
// xxxx "Vuz1" or xxx "Vuz10".
CIntrusivePtr<CCardCapabilities>
CVuzCardCardCapabilitiesFactoryFunction(const CBinString& historicalBytes,
                                        CIntrusivePtr<CTransportAPDU> transport);
