// The layout writer of Norvapas2 cards (card type 80). The card's PKCS#15
// structure belongs to its issuer and stays: formatting empties the card
// instead. Under the SO PIN it deletes the files of every certificate and
// data object and every key pair, and gives the user PIN a random value nobody
// knows until the SO sets a new one. TokenInfo, the AODF, the SKDF and the
// secret keys stay as they are.
#pragma once

#include <vector>

#include "P15LayoutWriterJavaCardV2.h"

class CP15LayoutWriterNorvapas2 : public CP15LayoutWriterJavaCardV2
{
  public:
    explicit CP15LayoutWriterNorvapas2(Prynn23Card::CPrynn23Smartcard* card)
        : CP15LayoutWriterJavaCardV2(card)
    {
    }

    // Nothing to build: 0 at once, nothing sent.
    TarskCard::RV CreateLayout(TarskCard::CCredentialAuthenticator* authenticator,
                               const CP15CardProfile& profile, const CBinString& soPin,
                               KeyRefCollection& refs) override;
    // Empties the card; never asks for a rebuild. refs: pad length 15, SO PIN 2, user PIN 3.
    TarskCard::RV DestroyLayout(TarskCard::CCredentialAuthenticator* authenticator,
                                const CP15CardProfile& profile, const CBinString& soPin,
                                KeyRefCollection& refs, bool& rebuild) override;

    // The object files of the card's certificates, then of its data objects, in directory order:
    // every one of them.
    static std::vector<unsigned short> ObjectFiles(Prynn23Card::CPrynn23Smartcard* card);
};

CIntrusivePtr<CP15LayoutWriter>
CP15LayoutWriterNorvapas2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
