// The layout writer of the Java Card v2 applet (card type 25): clears the
// card or has the applet installed anew, initialises the applet, creates its
// PINs, authentication key and fingerprints and the PKCS#15 files with their
// sizes and access-control lists, and finally sets the applet's secure
// messaging.
#pragma once

#include "P15LayoutWriter.h"

class CP15LayoutWriterJavaCardV2 : public CP15LayoutWriter
{
  public:
    explicit CP15LayoutWriterJavaCardV2(Prynn23Card::CPrynn23Smartcard* card) : CP15LayoutWriter(card) {}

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
    // says otherwise; always 0.
    TarskCard::RV ActivateLayout() override;

    // Installs (or installs again) the applet through the Java Card support
    // library: 0, or 2 when the library is missing, the card is no Java Card
    // or the installation failed.
    TarskCard::RV LoadJavaCardPrynnApplet(unsigned int appletType);

    // The machine setting read by ActivateLayout, under the morvane key.
    static const char* const EnableSecureMessagingValue;
};

CIntrusivePtr<CP15LayoutWriter>
CP15LayoutWriterJavaCardV2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
