// The slot side's view of the readers: a facade over one reader-state monitor.
#pragma once

#include <memory>
#include <vector>

#include "BinString.h"
#include "ReaderStateMonitor.h"

class CReaderList
{
  public:
    CReaderList();
    // For tests and other platforms: a monitor of the caller's choice, or none.
    explicit CReaderList(std::unique_ptr<CReaderStateMonitorInterface> monitor);

    bool ReaderCount(unsigned long& count, unsigned long limit);
    void Clear();
    bool Initialize();
    void Finalize();
    CBinString GetReaderName(unsigned long index);
    bool GetATR(unsigned long index, CBinString& atr);
    bool IsReaderUnavailable(unsigned long index);
    bool IsCardAbsent(unsigned long index);
    bool WasDisconnected(unsigned long index);
    void ForceDisconnect(unsigned long index);
    bool GetCardsPresent(std::vector<unsigned long>& indices, unsigned long& count);
    bool GetReaderEvent(unsigned long& index);
    bool WaitForReaderEvent(unsigned long& index);
    void PostModificationEvent(unsigned long index);

  private:
    std::unique_ptr<CReaderStateMonitorInterface> mMonitor;
};
