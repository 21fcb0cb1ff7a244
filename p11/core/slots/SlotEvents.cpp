// Slot events: the reader-state monitor signals one event per reader; these
// turn them into slot events, one slot per call.
#include "Reader.h"
#include "ReaderList.h"
#include "ReaderStateMonitor.h"
#include "Slot.h"
#include "SlotManager.h"

#include <vector>

CK_RV CPrynnSlotManager::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, UnlockedWait waitUnlocked)
{
    const CK_RV rv = GetSlotEvent(nullptr, slot);
    if (rv != CKR_NO_EVENT || (flags & CKF_DONT_BLOCK))
        return rv;
    return GetSlotEvent(waitUnlocked, slot);
}

CK_RV CPrynnSlotManager::GetSlotEvent(UnlockedWait wait, CK_SLOT_ID* slot)
{
    CK_RV rv = GetReaderEvent(wait);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG count = 0;
    rv = GetSlotList(CK_FALSE, nullptr, &count);
    if (rv != CKR_OK)
        return rv;
    if (count == 0)
        return CKR_FUNCTION_FAILED;
    std::vector<CK_SLOT_ID> ids(count);
    rv = GetSlotList(CK_FALSE, ids.data(), &count);
    if (rv != CKR_OK)
        return rv;
    for (CK_SLOT_ID id : ids)
    {
        // Later slots keep their marks for the next call.
        if (GetSlot(id)->HadEvents())
        {
            *slot = id;
            return CKR_OK;
        }
    }
    return CKR_NO_EVENT;
}

CK_RV CPrynnSlotManager::GetReaderEvent(UnlockedWait wait)
{
    unsigned long index = 0;
    bool signalled = false;
    if (wait)
    {
        CReaderList* readers = m_readers;
        const CK_RV relocked =
            wait([readers, &index, &signalled] { signalled = readers->WaitForReaderEvent(index); });
        // Finalised meanwhile (0x190), or the application's lock failed.
        if (relocked != CKR_OK)
            return relocked;
    }
    else
        signalled = m_readers->GetReaderEvent(index);
    // A C_Finalize ran meanwhile.
    if (!m_initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!signalled)
        return wait ? CKR_FUNCTION_FAILED : CKR_NO_EVENT;
    if (index == CReaderStateMonitor::StopIndex)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (index < GetReaderCount())
    {
        CReader* reader = GetReader(index);
        for (unsigned long i = 0; i < reader->GetSlotCount(); ++i)
            reader->GetSlot(i)->SetHadEvents(true);
    }
    return CKR_OK;
}
