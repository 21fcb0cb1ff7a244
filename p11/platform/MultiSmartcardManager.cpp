/*
 * Joins a reader list with one card slot per reader index. Questions about readers, ATRs and
 * events go to the list, while card objects come from a table looked up by reader name and
 * session. NewSmartcard fills a slot, GetSmartcard only reads it, and DestroyAllSmartcards empties
 * them all.
 */
#include "MultiSmartcardManager.h"

#include "ATR.h"
#include "OSLayer.h"

namespace Prynn23Card
{
CMultiSmartcardManager::CMultiSmartcardManager() : CMultiSmartcardManager(std::make_unique<CReaderList>()) {}

CMultiSmartcardManager::CMultiSmartcardManager(std::unique_ptr<CReaderList> readers)
    : mReaders(std::move(readers))
{
}

CMultiSmartcardManager::~CMultiSmartcardManager()
{
    // Members are destroyed after this body, so the reader list still exists while the cards are
    // given back.
    DestroyAllSmartcards();
}

CBinString CMultiSmartcardManager::GetReaderName(unsigned long index)
{
    return mReaders->GetReaderName(index);
}

void CMultiSmartcardManager::PostModificationEvent(unsigned long index)
{
    mReaders->PostModificationEvent(index);
}

bool CMultiSmartcardManager::GetATRHist(const CBinString&, unsigned long index, CBinString& historicalBytes)
{
    CBinString atr;
    if (!mReaders->GetATR(index, atr))
        return false;
    const CATR parsed(atr);
    if (!parsed.isValid())
        return false;
    // Reached only with a valid ATR; on false the caller's bytes are unchanged.
    historicalBytes = parsed.getHistoricalBytes();
    return true;
}

bool CMultiSmartcardManager::GetATR(unsigned long index, CBinString& atr)
{
    return mReaders->GetATR(index, atr);
}

bool CMultiSmartcardManager::IsReaderUnavailable(unsigned long index)
{
    return mReaders->IsReaderUnavailable(index);
}

bool CMultiSmartcardManager::IsCardAbsent(unsigned long index)
{
    return mReaders->IsCardAbsent(index);
}

bool CMultiSmartcardManager::WasDisconnected(unsigned long index)
{
    return mReaders->WasDisconnected(index);
}

void CMultiSmartcardManager::ForceDisconnect(unsigned long index)
{
    mReaders->ForceDisconnect(index);
}

void CMultiSmartcardManager::Finalize()
{
    mReaders->Finalize();
}

bool CMultiSmartcardManager::Initialize()
{
    return mReaders->Initialize();
}

bool CMultiSmartcardManager::GetReaderCount(unsigned long& count)
{
    return mReaders->ReaderCount(count, 0);
}

CPrynn23Smartcard* CMultiSmartcardManager::NewSmartcard(unsigned long index)
{
    if (index >= MaxCards)
        return nullptr;
    const CBinString name = GetReaderName(index);
    bool remote = false;
    const unsigned long session = OSGetCurrentSessionId(&remote);
    CPrynn23Smartcard* card = FindCard(name, session);
    if (card)
    {
        card->SetSmartcardDelegate(this, index);
    }
    else
    {
        card = new CPrynn23Smartcard(this, index);
        // Until the table accepts it, the new card belongs to this function; a refusal deletes it
        // and leaves the slot's earlier card in place.
        if (!AddCard(card, session))
        {
            delete card;
            return nullptr;
        }
    }
    // The index keeps one use of one card: a card it held before gives its use back.
    if (mCards[index] && mCards[index] != card)
        DeleteCard(mCards[index], this);
    else if (mCards[index] == card)
        DeleteCard(card);
    // If slot 2 holds A and the lookup returns A again, the extra use has just been dropped; if it
    // returns B, A was given back and B takes the slot.
    mCards[index] = card;
    return card;
}

CPrynn23Smartcard* CMultiSmartcardManager::GetSmartcard(unsigned long index) const
{
    // Null also for a slot not yet filled. No use is taken for the caller.
    return index < MaxCards ? mCards[index] : nullptr;
}

void CMultiSmartcardManager::DestroyAllSmartcards()
{
    for (CPrynn23Smartcard*& card : mCards)
    {
        DeleteCard(card, this);
        // Cleared so that the destructor, running after an explicit call, does not give the same
        // use back twice.
        card = nullptr;
    }
    mReaders->Clear();
}

bool CMultiSmartcardManager::GetReaderEvent(unsigned long& index)
{
    return mReaders->GetReaderEvent(index);
}

bool CMultiSmartcardManager::WaitForReaderEvent(unsigned long& index)
{
    return mReaders->WaitForReaderEvent(index);
}
} // namespace Prynn23Card
