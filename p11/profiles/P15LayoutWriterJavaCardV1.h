// The layout writer of the maker's first-generation applet (card types 23 and
// 24): the applet builds the whole PKCS#15 file system from one installation
// block sent with its INITIALIZE CARD; formatting first deletes the master file
// under the SO PIN, or has the applet renewed through the Java Card support
// library when the card information asks for it.
#pragma once

#include "JavaCardV1.h"
#include "P15LayoutWriter.h"

class CP15CardProfile;

// The applet's two administration commands, plain through the card's transport.
class CJavaCardV1Layout
{
  public:
    explicit CJavaCardV1Layout(Prynn23Card::CPrynn23Smartcard* card) : mCard(card) {}
    virtual ~CJavaCardV1Layout() = default;

    // 80 AE 00 00 with the installation block.
    TarskCard::RV InitializeCard(const CBinString& block);
    // 80 E4 00 00 3F 00: the master file and everything below it.
    TarskCard::RV DeleteMF();

  private:
    Prynn23Card::CPrynn23Smartcard* mCard;
};

class CP15LayoutWriterJavaCardV1 : public CP15LayoutWriter
{
  public:
    static constexpr unsigned char SoPinRef = jc1::SoPinRef;
    static constexpr unsigned char UserPinRef = jc1::UserPinRef;
    static constexpr unsigned char PinLength = jc1::PinBlockLength;

    explicit CP15LayoutWriterJavaCardV1(Prynn23Card::CPrynn23Smartcard* card) : CP15LayoutWriter(card) {}

    // Selects the application (the applet renewed when that fails) and sends the installation block.
    TarskCard::RV CreateLayout(TarskCard::CCredentialAuthenticator* authenticator,
                               const CP15CardProfile& profile, const CBinString& soPin,
                               KeyRefCollection& refs) override;
    // Renews the applet when the card information ends in C0; otherwise, or when that fails,
    // verifies the SO PIN and deletes the master file (rebuild true only when it went).
    TarskCard::RV DestroyLayout(TarskCard::CCredentialAuthenticator* authenticator,
                                const CP15CardProfile& profile, const CBinString& soPin,
                                KeyRefCollection& refs, bool& rebuild) override;
    TarskCard::RV ActivateLayout() override { return TarskCard::RV_OK; }

    // 0 when the support library installed or reinstalled the applet, else 2.
    TarskCard::RV LoadJavaCardPrynnApplet(unsigned int appletType);

    // The size of EF 4601: the count byte and one 155-byte record per key slot, rounded to a
    // multiple of 4 with at least one spare byte.
    static uint32_t LenPkcs15Ipf(const CP15CardProfile& profile);
    // The data of INITIALIZE CARD for the profile and SO PIN.
    static CBinString InstallationBlock(const CP15CardProfile& profile, const CBinString& soPin);
};

CIntrusivePtr<CP15LayoutWriter>
CP15LayoutWriterJavaCardV1FactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
