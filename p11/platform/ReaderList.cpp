/*
 * Forwards reader questions to the one monitor the list owns and holds no reader state itself.
 * Without a monitor the calls still return at once, with fixed answers that need no reader.
 */
#include "ReaderList.h"

#include <new>

// A failed allocation yields null here rather than an exception, so the methods test the pointer
// before use.
CReaderList::CReaderList() : mMonitor(new (std::nothrow) CReaderStateMonitor) {}

CReaderList::CReaderList(std::unique_ptr<CReaderStateMonitorInterface> monitor) : mMonitor(std::move(monitor))
{
}

bool CReaderList::ReaderCount(unsigned long& count, unsigned long limit)
{
    if (!mMonitor)
    {
        count = 0;
        return false;
    }
    return mMonitor->ReaderCount(count, limit);
}

void CReaderList::Clear()
{
    if (mMonitor)
        mMonitor->Clear();
}

bool CReaderList::Initialize()
{
    return mMonitor && mMonitor->Initialize();
}

void CReaderList::Finalize()
{
    if (mMonitor)
        mMonitor->Finalize();
}

CBinString CReaderList::GetReaderName(unsigned long index)
{
    if (!mMonitor)
        return CBinString("NO_READERS_IN_LIST");
    return mMonitor->GetReaderName(index);
}

bool CReaderList::GetATR(unsigned long index, CBinString& atr)
{
    return mMonitor && mMonitor->GetATR(index, atr);
}

bool CReaderList::IsReaderUnavailable(unsigned long index)
{
    return !mMonitor || mMonitor->IsReaderUnavailable(index);
}

bool CReaderList::IsCardAbsent(unsigned long index)
{
    return mMonitor && mMonitor->IsCardAbsent(index);
}

bool CReaderList::WasDisconnected(unsigned long index)
{
    // CReaderStateMonitor clears the flag as it reads it, so one removal is told to one caller;
    // without a monitor the answer stays true on every call.
    return !mMonitor || mMonitor->WasDisconnected(index);
}

void CReaderList::ForceDisconnect(unsigned long index)
{
    if (mMonitor)
        mMonitor->ForceDisconnect(index);
}

bool CReaderList::GetCardsPresent(std::vector<unsigned long>& indices, unsigned long& count)
{
    if (!mMonitor)
    {
        indices.clear();
        count = 0;
        return false;
    }
    return mMonitor->GetCardsPresent(indices, count);
}

bool CReaderList::GetReaderEvent(unsigned long& index)
{
    return mMonitor && mMonitor->GetReaderEvent(index);
}

bool CReaderList::WaitForReaderEvent(unsigned long& index)
{
    // Blocks in CReaderStateMonitor until a reader event or its stop event. The stop also returns
    // true, with index set to StopIndex, so test for that before using it as a reader.
    return mMonitor && mMonitor->WaitForReaderEvent(index);
}

// Signals nothing, so threads in WaitForReaderEvent are not woken by it.
void CReaderList::PostModificationEvent(unsigned long) {}
