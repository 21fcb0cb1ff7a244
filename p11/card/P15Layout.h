// The card's layout: its active card profile, and the steps that find that
// profile for the card in the reader from the card model and the registry.
#pragma once

#include "BinString.h"
#include "BlockPath.h"
#include "P15CardProfile.h"
#include "TransportRetVal.h"

namespace Prynn23Card
{
class CPrynn23Smartcard;
}
namespace TarskCard
{
class CCredentialAuthenticator;
}
struct KeyRefCollection;

class CP15Layout : public CP15CardProfile
{
  public:
    // The model identifier of the card's model, found from bytes 2 to 9 of the
    // card information its capabilities hold; false when they cannot tell.
    static bool FindModelID(Prynn23Card::CPrynn23Smartcard* card, CBinString& modelId);

    // The card model's default profile becomes this layout; false, with the
    // layout unchanged, when the card's model is not known.
    bool LoadDefaultProfile(Prynn23Card::CPrynn23Smartcard* card);
    // The same with the active profile; false also when no profile of the
    // model carries the active profile's name.
    bool LoadSelectedProfile(Prynn23Card::CPrynn23Smartcard* card);
    // The default profile completed from the card (number of keys and, for a
    // card with a multi-factor condition, its canonical form and table) and
    // named after the model's profile with the same condition, if any.
    bool LoadCardProfile(Prynn23Card::CPrynn23Smartcard* card, unsigned char cardProfileInfo[13]);

    // Lays the structure out anew through the card type's writer (newLayout
    // set), or keeps it, verifies the SO PIN and expires or replaces the user
    // PIN. 23 when the card type has no writer.
    TarskCard::RV Format(TarskCard::CCredentialAuthenticator* authenticator,
                         Prynn23Card::CPrynn23Smartcard* card, const CBinString& soPin, bool& newLayout,
                         KeyRefCollection& keyRefs, bool keepProfile);
    // Through the card type's writer; without one the write fails.
    TarskCard::RV UpdateBinary(Prynn23Card::CPrynn23Smartcard* card, const TarskCard::BlockPath& path,
                               const CBinString& data, bool alreadySelected);
    TarskCard::RV WriteStructureEnd(Prynn23Card::CPrynn23Smartcard* card);
};
