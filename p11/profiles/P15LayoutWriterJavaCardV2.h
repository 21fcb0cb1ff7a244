// The layout writer of the Java Card v2 applet (card type 25): clears the
// card or has the applet installed anew, initialises the applet, creates its
// PINs, authentication key and fingerprints and the PKCS#15 files with their
// sizes and access-control lists, and finally sets the applet's secure
// messaging.
#pragma once

#include <utility>

#include "P15LayoutWriter.h"

class CP15LayoutWriterJavaCardV2 : public CP15LayoutWriter
{
  public:
    // What a family built on the applet does differently when it lays out a card.
    struct Family
    {
        unsigned char soRef = 1;
        // The user PIN's reference when the card already has it.
        unsigned char userRef = 2;
        // One PIN length (byte 0 of the collection) for both PINs, from MaxPukLen alone.
        bool onePinLength = false;
        bool pinPolicies = true;
        bool secretKeys = true;
        // Update list of the ODF; the SO's list (TokenInfo, the multi-factor
        // information, the authentication key); the list of the user PIN and
        // fingerprints beside an authentication key.
        CBinString odfList;
        CBinString soList;
        CBinString besideAuthKeyList;
    };
    // The maker's applet.
    static Family JavaCardV2();

    explicit CP15LayoutWriterJavaCardV2(Prynn23Card::CPrynn23Smartcard* card)
        : CP15LayoutWriterJavaCardV2(card, JavaCardV2())
    {
    }

    // 20: the profile names fingerprints or a PIN count other than 2 without
    // credential scenarios, more than 8 fingerprints, or scenarios that do not
    // convert; 13: the user PIN to set is shorter than MinPinLen.
    TarskCard::RV CreateLayout(TarskCard::CCredentialAuthenticator* authenticator,
                               const CP15CardProfile& profile, const CBinString& soPin,
                               KeyRefCollection& refs) override;
    TarskCard::RV DestroyLayout(TarskCard::CCredentialAuthenticator* authenticator,
                                const CP15CardProfile& profile, const CBinString& soPin,
                                KeyRefCollection& refs, bool& rebuild) override;
    // Secure messaging off unless the machine setting EnableSecureMessaging
    // says otherwise; the switch's failure when the applet did not make it.
    TarskCard::RV ActivateLayout() override;
    // The SO PIN goes only into VERIFY and INITIALIZE CARD, padded: pad bytes a FINREAD-class pad
    // fills.
    bool TakesPadEnteredSoPin() const override { return true; }

    // Installs (or installs again) the applet through the Java Card support
    // library: 0, or 2 when the library is missing, the card is no Java Card
    // or the installation failed.
    TarskCard::RV LoadJavaCardPrynnApplet(unsigned int appletType);

    // The machine setting read by ActivateLayout, under the morvane key.
    static const char* const EnableSecureMessagingValue;

  protected:
    CP15LayoutWriterJavaCardV2(Prynn23Card::CPrynn23Smartcard* card, Family family)
        : CP15LayoutWriter(card), mFamily(std::move(family))
    {
    }

  private:
    const Family mFamily;
};

CIntrusivePtr<CP15LayoutWriter>
CP15LayoutWriterJavaCardV2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
