/*
 * Shares card objects within the process by counting their users in one mutex-guarded vector. A
 * caller looks a card up by session and reader, which takes a use, or enters a new one with its
 * first use; each use is given back through DeleteCard. The last one removes the entry under the
 * mutex and destroys the object after releasing it.
 */
#include "CardTable.h"

#include <mutex>
#include <new>
#include <vector>

#include "Prynn23Smartcard.h"

namespace Prynn23Card
{
namespace
{
struct Entry
{
    CPrynn23Smartcard* card;
    unsigned long uses;
};

// The frame calls in under its own locks, but not every application asks for
// locking; the table keeps itself consistent regardless.
std::mutex gTableMutex;
std::vector<Entry> gTable;
// Tables of parent processes, kept so that nothing of them is freed.
std::vector<std::vector<Entry>>* gInherited = nullptr;

std::vector<Entry>::iterator Find(const CPrynn23Smartcard* card)
{
    for (auto it = gTable.begin(); it != gTable.end(); ++it)
    {
        if (it->card == card)
            return it;
    }
    return gTable.end();
}

void Dispose(CPrynn23Smartcard* card)
{
    card->DisconnectButLeaveCard();
    delete card;
}
} // namespace

CPrynn23Smartcard* FindCard(const CBinString& readerName, unsigned long sessionId)
{
    std::lock_guard<std::mutex> guard(gTableMutex);
    for (Entry& entry : gTable)
    {
        if (entry.card->GetSessionId() == sessionId &&
            entry.card->GetTransport()->GetReaderName() == readerName)
        {
            // Counted under the same lock as the search, so a concurrent DeleteCard cannot destroy
            // the card before the caller has its use.
            ++entry.uses;
            return entry.card;
        }
    }
    return nullptr;
}

bool AddCard(CPrynn23Smartcard* card, unsigned long sessionId)
{
    std::lock_guard<std::mutex> guard(gTableMutex);
    // A refused card is left unchanged and still belongs to the caller.
    if (!card || gTable.size() >= MaxCards)
        return false;
    card->SetSessionId(sessionId);
    gTable.push_back(Entry{card, 1});
    return true;
}

void DeleteCard(CPrynn23Smartcard* card)
{
    if (!card)
        return;
    {
        std::lock_guard<std::mutex> guard(gTableMutex);
        auto entry = Find(card);
        if (entry != gTable.end())
        {
            // With two uses, the first call leaves one and returns; the second erases the entry
            // and goes on to Dispose.
            if (entry->uses > 1)
            {
                --entry->uses;
                return;
            }
            gTable.erase(entry);
        }
    }
    Dispose(card);
}

void DeleteCard(CPrynn23Smartcard* card, CPrynn23SmartcardDelegate* manager)
{
    // Detached first, since the card may no longer exist after DeleteCard.
    if (card && card->GetSmartcardDelegate() == manager)
        card->SetSmartcardDelegate(nullptr, card->GetReaderIndex());
    DeleteCard(card);
}

unsigned long CardCount()
{
    std::lock_guard<std::mutex> guard(gTableMutex);
    return static_cast<unsigned long>(gTable.size());
}

void ForgetInheritedCards()
{
    // A thread of the parent may have held the mutex at the fork.
    new (&gTableMutex) std::mutex;
    if (!gInherited)
        gInherited = new std::vector<std::vector<Entry>>;
    gInherited->push_back(std::move(gTable));
    // A moved-from vector has no guaranteed content, so an empty one is assigned.
    gTable = std::vector<Entry>();
}

unsigned long CardUses(const CPrynn23Smartcard* card)
{
    std::lock_guard<std::mutex> guard(gTableMutex);
    auto entry = Find(card);
    return entry == gTable.end() ? 0 : entry->uses;
}
} // namespace Prynn23Card
