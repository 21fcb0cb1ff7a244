// The reader-state monitor: one thread that follows the PC/SC readers and
// signals one auto-reset event per watched reader when its card changes.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <winscard.h>

#include "BinString.h"
#include "OSLayer.h"
#include "SCardContext.h"
#include "SmartcardReader.h"

// The PC/SC context of the monitor thread with the thread's handle and its
// cancelled flag; all three are used under the object's own mutex.
class CSCardThreadContext
{
  public:
    CSCardThreadContext();
    ~CSCardThreadContext();
    CSCardThreadContext(const CSCardThreadContext&) = delete;
    CSCardThreadContext& operator=(const CSCardThreadContext&) = delete;

    LONG Establish();
    LONG Release();
    bool IsEstablished();
    // A copy of the context for one call; the copy does not own it.
    CSCardContext Context();
    bool StartThread(OSTHREADSTART function, void* argument);
    // Sets the cancelled flag, ends a PC/SC wait on the context and wakes a
    // pause. pcsc-lite forgets a cancel that comes before its wait began: a
    // caller repeats it until the thread has ended (HasEnded).
    void CancelThread();
    // Waits for the thread to end (no time limit on this platform) and forgets it.
    void KillThread(unsigned long milliseconds);
    bool IsCancelled();
    bool HasThread();

    // For the thread itself: sleeps, and false when cancelled meanwhile.
    bool Pause(unsigned long milliseconds);
    // Its last step before it leaves the library.
    void MarkEnded();
    // True once the thread marked its end, waiting at most the given time.
    bool HasEnded(unsigned long milliseconds);

  private:
    OSMUTEX mMutex;
    CSCardContext mContext;
    OSTHREAD mThread;
    bool mCancelled;

    std::mutex mWakeMutex;
    std::condition_variable mWake;
    bool mEnded;
};

// Scoped hold of the process-wide recursive lock over every reader entry and
// the disconnected flags.
class CReaderStateLock
{
  public:
    explicit CReaderStateLock(bool lockNow = true);
    ~CReaderStateLock();
    CReaderStateLock(const CReaderStateLock&) = delete;
    CReaderStateLock& operator=(const CReaderStateLock&) = delete;

    void Lock();
    void Unlock();

    // A forked child: the parent's threads may have held the lock at the
    // fork; the child's first use makes a new one.
    static void ForgetInheritedMutex();

  private:
    static OSMUTEX Mutex();
    bool mLocked;
};

class CReaderStateMonitorInterface
{
  public:
    virtual ~CReaderStateMonitorInterface() = default;
    virtual bool Initialize() = 0;
    virtual void Finalize() = 0;
    virtual void Clear() = 0;
    virtual void RefreshReaderStates() = 0;
    virtual void disconnectAllCards() = 0;
    virtual void RefreshReaderState(unsigned long index) = 0;
    virtual void ForceDisconnect(unsigned long index) = 0;
    virtual bool WasDisconnected(unsigned long index) = 0;
    virtual bool ReaderCount(unsigned long& count, unsigned long limit) = 0;
    virtual bool GetATR(unsigned long index, CBinString& atr) = 0;
    virtual bool IsReaderUnavailable(unsigned long index) = 0;
    virtual bool IsCardAbsent(unsigned long index) = 0;
    virtual bool GetCardsPresent(std::vector<unsigned long>& indices, unsigned long& count) = 0;
    virtual CBinString GetReaderName(unsigned long index) = 0;
    virtual bool GetReaderEvent(unsigned long& index) = 0;
    virtual bool WaitForReaderEvent(unsigned long& index) = 0;
};

class CReaderStateMonitor : public CReaderStateMonitorInterface
{
  public:
    // Readers beyond this many get a slot but no event and no disconnected flag.
    static constexpr unsigned long WatchedReaders = 5;
    // The event index that stands for the stop event.
    static constexpr unsigned long StopIndex = ~0UL;
    // The time of one PC/SC wait of the monitor thread.
    static constexpr DWORD WaitRound = 2000;
    // While the resource manager is away the thread looks for it again after
    // these pauses, doubling from the first up to the last.
    static constexpr unsigned long FirstRetryDelay = 100;
    static constexpr unsigned long LastRetryDelay = 1600;

    // How an acknowledged change of a watched reader is read. Both test bits:
    // pcsc-lite keeps an event counter in the upper 16 bits of the states.
    // The card seen before is gone (the reader's disconnected flag is set).
    static bool CardWentAway(DWORD current, DWORD event);
    // The reader's card state moved (the reader's event is signalled).
    static bool CardStateMoved(DWORD current, DWORD event);

    CReaderStateMonitor();
    ~CReaderStateMonitor() override;
    CReaderStateMonitor(const CReaderStateMonitor&) = delete;
    CReaderStateMonitor& operator=(const CReaderStateMonitor&) = delete;

    bool Initialize() override;
    void Finalize() override;
    void Clear() override;
    void RefreshReaderStates() override;
    void disconnectAllCards() override;
    void RefreshReaderState(unsigned long index) override;
    void ForceDisconnect(unsigned long index) override;
    bool WasDisconnected(unsigned long index) override;
    bool ReaderCount(unsigned long& count, unsigned long limit) override;
    bool GetATR(unsigned long index, CBinString& atr) override;
    bool IsReaderUnavailable(unsigned long index) override;
    bool IsCardAbsent(unsigned long index) override;
    bool GetCardsPresent(std::vector<unsigned long>& indices, unsigned long& count) override;
    CBinString GetReaderName(unsigned long index) override;
    bool GetReaderEvent(unsigned long& index) override;
    bool WaitForReaderEvent(unsigned long& index) override;

    bool InitializeReaderStateMonitor();
    void FinalizeReaderStateMonitor();

    // Callers inside GetReaderEvent or WaitForReaderEvent now. Once counted, a
    // waiter is sure to be woken by FinalizeReaderStateMonitor.
    unsigned long WaiterCount();

  private:
    static void* ReaderStateMonitor(void* monitor);
    void MonitorReaderState();
    // Follows the readers until the resource manager fails or the thread is
    // cancelled; the PC/SC result that ended it. watched: a wait went through.
    LONG WatchReaders(bool& watched);
    // The resource manager went away: every reader reads as gone.
    void MarkReadersGone();
    // True when an entry arrived, came back or went away.
    bool ManageReaderAttachedDetached();
    void RefreshEntry(unsigned long index, CSCardContext& context);
    // True while the thread's wait covers the entry: pcscd then ends the wait
    // at any change of the reader, so the entry holds what a query would give.
    // Under the reader-state lock.
    bool IsFollowedByWait(unsigned long index) const;
    // True when the entry is one of the states just read for the thread's first wait.
    // Under the reader-state lock.
    bool IsReadForFirstWait(unsigned long index) const;
    void EndFirstWait();
    void NoteChanges();
    bool WaitOnEvents(DWORD timeout, unsigned long& index);
    void DestroyEvents();
    // One PC/SC call of the slot side on the library's context, made when
    // first needed and made anew once when the resource manager was replaced.
    // Under the reader-state lock.
    template <typename Call> LONG WithLibraryContext(Call call);

    OSEVENT mStopEvent;
    OSEVENT mReaderEvents[WatchedReaders];
    unsigned char mDisconnected[WatchedReaders];
    CSCardThreadContext mThreadContext;
    CSmartcardReaderList mReaderList;
    // The library's context for the slot side's queries (the thread's own is
    // busy in its wait); kept until finalisation.
    CSCardContext mLibraryContext;
    // The thread's wait: its context, the notification state and the readers'
    // states, with its own copies of the names (entries may be renamed or the
    // list rebuilt while PC/SC holds the array). Members, not the thread's
    // locals, so that a forked child, which has no such thread, still reaches them.
    CSCardContext mWaitContext;
    std::vector<SCARD_READERSTATE> mWaitStates;
    std::vector<std::string> mWaitNames;
    // How many of mWaitNames the running wait covers; 0 while none runs.
    // Under the reader-state lock.
    unsigned long mWaitingOn;
    // The readers' states were read from the resource manager since the thread last ran. Under
    // the reader-state lock.
    bool mStatesRead = false;
    // Those states were handed to a thread that has not yet begun its first wait: that wait
    // starts from them and ends at once on any change since. Under the reader-state lock.
    bool mFirstWaitPending = false;

    // Events made by the last Initialize, and the callers now waiting on
    // them: Finalize destroys the events only once the last one has left.
    unsigned long mWatched;
    std::mutex mEventsMutex;
    std::condition_variable mWaitersGone;
    unsigned long mWaiters;
};
