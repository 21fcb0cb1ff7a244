// Slot events: the reader-state monitor signals one event per reader; these
// turn them into slot events, one slot per call.
#include "CallFrame.h"
#include "Pkcs11Api.h"
#include "Reader.h"
#include "ReaderList.h"
#include "ReaderStateMonitor.h"
#include "Slot.h"
#include "SlotManager.h"

#include <vector>

CK_RV pkcs11api::C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR)
{
    CCallFrame frame(0, 0);
    if (frame.Status() != CKR_OK)
        return frame.Status();
    if (!pSlot)
        return CKR_ARGUMENTS_BAD;
    if (!globalSlotManager)
        return CKR_FUNCTION_FAILED;
    return globalSlotManager->WaitForSlotEvent(flags, pSlot);
}

CK_RV CPrynnSlotManager::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot)
{
    const CK_RV rv = GetSlotEvent(false, slot);
    if (rv != CKR_NO_EVENT || (flags & CKF_DONT_BLOCK))
        return rv;
    return GetSlotEvent(true, slot);
}

CK_RV CPrynnSlotManager::GetSlotEvent(bool wait, CK_SLOT_ID* slot)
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

CK_RV CPrynnSlotManager::GetReaderEvent(bool wait)
{
    unsigned long index = 0;
    bool signalled = false;
    if (wait)
    {
        CReaderList* readers = m_readers;
        const CK_RV relocked = P11WaitUnlocked([readers, &index, &signalled]
                                               { signalled = readers->WaitForReaderEvent(index); });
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
