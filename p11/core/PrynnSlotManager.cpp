// The reader-based slot manager and the one-reader manager of created slots.
#include "SlotManager.h"

#include "Reader.h"
#include "ReaderList.h"
#include "Slot.h"

#include <algorithm>

// The nothrow form leaves m_readers null when memory runs out; Initialize then reports the failure
// by returning false.
CPrynnSlotManager::CPrynnSlotManager() : m_readers(new (std::nothrow) CReaderList) {}

CPrynnSlotManager::CPrynnSlotManager(std::unique_ptr<CReaderList> readers) : m_readers(std::move(readers)) {}

CPrynnSlotManager::~CPrynnSlotManager()
{
    // The readers' slots hold a raw pointer to the list, so they must go before the list is
    // released.
    DestroyAllReaders();
    m_readers.reset();
}

bool CPrynnSlotManager::Initialize()
{
    if (m_initialized)
        return true;
    if (!m_readers)
        return false;
    // Readers are built only when there are none, so an Initialize repeated after a later step
    // failed goes on with those already made.
    if (GetReaderCount() == 0)
    {
        unsigned long count = 0;
        if (!m_readers->ReaderCount(count, 0xFFFFFFFF))
            return false;
        // Entries beyond what a manager can hold get no reader at all.
        count = std::min(count, MaxReaders);
        for (unsigned long index = 0; index < count; ++index)
            AppendReader(new CPrynnReader(m_readers.get(), index, m_readers->GetReaderName(index), true));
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
    // The list object outlives this call, unlike in the destructor, so a later Initialize can
    // build readers from it again. Clear comes after DestroyAllReaders because the slots refer to
    // the list by index.
    m_readers->Finalize();
    CSlotManager::Finalize();
    DestroyAllReaders();
    m_readers->Clear();
}

CSingleSlotManager::CSingleSlotManager(const char* readerName, CK_SLOT_ID createdSlotID)
    : m_createdSlotID(createdSlotID), m_readerName(readerName ? readerName : "")
{
}

CSingleSlotManager::~CSingleSlotManager() = default;

bool CSingleSlotManager::Initialize()
{
    if (m_initialized)
        return true;
    if (GetReaderCount() == 0)
    {
        // With a null list the slot has nothing to ask about the reader and reports its card as
        // present.
        AppendReader(new CPrynnReader(nullptr, 0, m_readerName, false));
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
    CSlotManager::Finalize();
    DestroyAllReaders();
}

CTokenSlot* CSingleSlotManager::GetTokenSlot()
{
    // Both counts are tested first because CReader::GetSlot indexes its vector without a bounds
    // check; the result is null when there is no reader or no slot.
    return GetReaderCount() > 0 && GetReader(0)->GetSlotCount() > 0 ? GetReader(0)->GetSlot(0) : nullptr;
}
