/*
 * Gives a slot tied to one named reader its card object, shared with other users through the card
 * table. NewSmartcard looks the card up by reader name and session and creates it only when none
 * is found; DestroySmartcard, also run by the destructor, hands it back. The index arguments are
 * ignored because there is only one reader.
 */
#include "SingleSmartcardManager.h"

#include "ATR.h"
#include "CardTable.h"
#include "OSLayer.h"

namespace Prynn23Card
{
CSingleSmartcardManager::CSingleSmartcardManager(const CBinString& readerName)
    : mReaderName(static_cast<const unsigned char*>(readerName), readerName.Length()), mCard(nullptr)
{
}

CSingleSmartcardManager::~CSingleSmartcardManager()
{
    DestroySmartcard();
}

CBinString CSingleSmartcardManager::GetReaderName(unsigned long)
{
    return mReaderName;
}

void CSingleSmartcardManager::PostModificationEvent(unsigned long) {}

bool CSingleSmartcardManager::GetATRHist(const CBinString& atr, unsigned long, CBinString& historicalBytes)
{
    const CATR parsed(atr);
    // On an invalid ATR historicalBytes is left as the caller passed it.
    if (!parsed.isValid())
        return false;
    historicalBytes = parsed.getHistoricalBytes();
    return true;
}

bool CSingleSmartcardManager::IsReaderUnavailable(unsigned long)
{
    return false;
}

bool CSingleSmartcardManager::IsCardAbsent(unsigned long)
{
    return false;
}

bool CSingleSmartcardManager::WasDisconnected(unsigned long)
{
    return false;
}

void CSingleSmartcardManager::ForceDisconnect(unsigned long) {}

CPrynn23Smartcard* CSingleSmartcardManager::NewSmartcard()
{
    // A second call does not return the held card; GetSmartcard does that.
    if (mCard)
        return nullptr;
    bool remote = false;
    const unsigned long session = OSGetCurrentSessionId(&remote);
    CPrynn23Smartcard* card = FindCard(mReaderName, session);
    if (!card)
    {
        card = new CPrynn23Smartcard(this, 0);
        // The card never got into the table, so it is deleted directly here and not through
        // DeleteCard.
        if (!AddCard(card, session))
        {
            delete card;
            return nullptr;
        }
    }
    mCard = card;
    return mCard;
}

bool CSingleSmartcardManager::Initialize()
{
    return true;
}

void CSingleSmartcardManager::Finalize() {}

void CSingleSmartcardManager::DestroySmartcard()
{
    // The card goes back through the table, not by a plain delete, because other managers may
    // share it.
    DeleteCard(mCard, this);
    mCard = nullptr;
}
} // namespace Prynn23Card
