// The reader-based slot manager and the one-reader manager of created slots.
#include "SlotManager.h"

#include "MultiSmartcardManager.h"
#include "Reader.h"
#include "ReaderList.h"
#include "SingleSmartcardManager.h"
#include "Slot.h"

#include <algorithm>

CPrynnSlotManager::CPrynnSlotManager()
    : CPrynnSlotManager(std::unique_ptr<CReaderList>(new (std::nothrow) CReaderList))
{
}

CPrynnSlotManager::CPrynnSlotManager(std::unique_ptr<CReaderList> readers)
{
    // Without a list or without memory m_readers stays null, which Initialize answers with false
    // and Finalize takes as nothing to undo. Otherwise m_readers only borrows the list that
    // m_cards now owns.
    if (!readers)
        return;
    m_cards.reset(new (std::nothrow) Prynn23Card::CMultiSmartcardManager(std::move(readers)));
    if (m_cards)
        m_readers = &m_cards->Readers();
}

CPrynnSlotManager::~CPrynnSlotManager()
{
    // Readers go before m_cards, since each keeps a plain pointer to a card made there.
    DestroyAllReaders();
    m_cards.reset();
}

bool CPrynnSlotManager::Initialize()
{
    if (m_initialized)
        return true;
    if (!m_readers)
        return false;
    // Readers left by an attempt that failed further down are kept, so a retry does not append
    // them twice.
    if (GetReaderCount() == 0)
    {
        unsigned long count = 0;
        if (!m_readers->ReaderCount(count, 0xFFFFFFFF))
            return false;
        // Entries beyond what a manager can hold get no reader at all.
        count = std::min(count, MaxReaders);
        for (unsigned long index = 0; index < count; ++index)
            AppendReader(new CPrynnReader(m_cards->NewSmartcard(index), true));
    }
    if (!m_readers->Initialize())
        return false;
    if (!CSlotManager::Initialize())
        return false;
    m_initialized = true;
    return true;
}

void CPrynnSlotManager::Finalize()
{
    m_initialized = false;
    if (!m_readers)
        return;
    m_readers->Finalize();
    CSlotManager::Finalize();
    DestroyAllReaders();
    // Only after the readers that point to the cards are gone. With no reader left, the next
    // Initialize builds them anew from a fresh count.
    m_cards->DestroyAllSmartcards();
    m_readers->Clear();
}

// m_cards is built from m_readerName, so that member must be declared before it in the class.
CSingleSlotManager::CSingleSlotManager(const char* readerName, CK_SLOT_ID createdSlotID)
    : m_createdSlotID(createdSlotID), m_readerName(readerName ? readerName : ""),
      m_cards(new (std::nothrow) Prynn23Card::CSingleSmartcardManager(m_readerName))
{
}

// The slot leaves the card's listeners before the card goes.
CSingleSlotManager::~CSingleSlotManager()
{
    DestroyAllReaders();
}

bool CSingleSlotManager::Initialize()
{
    if (m_initialized)
        return true;
    if (!m_cards)
        return false;
    if (GetReaderCount() == 0)
    {
        Prynn23Card::CPrynn23Smartcard* card = m_cards->NewSmartcard();
        if (!card)
            return false;
        AppendReader(new CPrynnReader(card, false));
        // The created ID must be in place before the slot is initialised or looked up by GetSlot.
        GetReader(0)->GetSlot(0)->SetSlotID(m_createdSlotID);
    }
    if (!GetReader(0)->Initialize())
        return false;
    m_initialized = true;
    return true;
}

void CSingleSlotManager::Finalize()
{
    m_initialized = false;
    if (m_cards)
        m_cards->Finalize();
    CSlotManager::Finalize();
    DestroyAllReaders();
    if (m_cards)
        m_cards->DestroySmartcard();
}

// Null before Initialize has built the reader and again after Finalize; FindMatchingSlotIDs then
// counts the slot as no match.
CTokenSlot* CSingleSlotManager::GetTokenSlot()
{
    return GetReaderCount() > 0 && GetReader(0)->GetSlotCount() > 0 ? GetReader(0)->GetSlot(0) : nullptr;
}
