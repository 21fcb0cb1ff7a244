/*
 * Picks the layout parameters for a connected card. FindModelID turns the card info into a model
 * identifier, and the loaders use it to copy one of that model's profiles into this object.
 * LoadCardProfile starts from the default, has the card status fill in what the card reports, and
 * then looks for a profile name that fits.
 */
#include "P15Layout.h"

#include <cstring>
#include <string>

#include "CardCapabilities.h"
#include "CardModel.h"
#include "CardStatus.h"
#include "Prynn23Smartcard.h"

namespace
{
std::string TextOf(const CBinString& s)
{
    return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(s)), s.Length());
}
} // namespace

bool CP15Layout::FindModelID(Prynn23Card::CPrynn23Smartcard* card, CBinString& modelId)
{
    modelId.Clear();
    if (!card)
        return false;
    CIntrusivePtr<CCardCapabilities> capabilities = card->GetCapabilities();
    CBinString info;
    // The model is matched on the eight bytes from offset 2, so at least ten are needed.
    if (!capabilities || capabilities->GetCardInfo(info) != 0 || info.Length() < 10)
        return false;
    CBinString cardName;
    return CCardModelList().FindMatchingModel(info.SubStr(2, 8), cardName, modelId);
}

bool CP15Layout::LoadDefaultProfile(Prynn23Card::CPrynn23Smartcard* card)
{
    CBinString modelId;
    if (!FindModelID(card, modelId))
        return false;
    return CP15CardProfileList(TextOf(modelId)).GetDefaultProfile(*this);
}

bool CP15Layout::LoadSelectedProfile(Prynn23Card::CPrynn23Smartcard* card)
{
    CBinString modelId;
    if (!FindModelID(card, modelId))
        return false;
    return CP15CardProfileList(TextOf(modelId)).GetActiveProfile(*this);
}

bool CP15Layout::LoadCardProfile(Prynn23Card::CPrynn23Smartcard* card, unsigned char cardProfileInfo[13])
{
    if (!LoadDefaultProfile(card))
        return false;
    CIntrusivePtr<CCardStatus> status = CCardStatus::Create(card);
    if (!status || !status->GetCurrentProfileInformation(*this, cardProfileInfo))
        return false;
    // The default's name need not fit the card's own values, so Name stays empty unless a profile
    // matches below.
    std::memset(Name, 0, sizeof Name);
    if (CredentialScenariosLength() == 0)
        return true;

    CBinString modelId;
    if (!FindModelID(card, modelId))
        return false;
    const CP15CardProfileList profiles(TextOf(modelId));
    for (size_t i = 0; i < profiles.GetNumCardProfiles(); ++i)
    {
        CP15CardProfile profile;
        if (!profiles.GetCardProfile(i, profile))
            return false;
        // The first match wins, and since the default is listed last, a matching registry profile
        // gives its name before it. No match still counts as success.
        if (profile.SameCredentialScenarios(*this))
        {
            std::memcpy(Name, profile.Name, sizeof Name);
            break;
        }
    }
    return true;
}
