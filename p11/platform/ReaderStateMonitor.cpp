#include "ReaderStateMonitor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "OSLayer.h"
#include "SCardStatic.h"

namespace
{
const char PnPNotification[] = "\\\\?PnP?\\Notification";

// Card gone or reader out of reach: a card seen before is no longer there.
const DWORD CardGoneBits =
    SCARD_STATE_IGNORE | SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE | SCARD_STATE_EMPTY;
// A change in any of these is worth a reader event.
const DWORD CardEventBits = SCARD_STATE_UNAVAILABLE | SCARD_STATE_EMPTY | SCARD_STATE_PRESENT;
const DWORD CardAbsentBits =
    SCARD_STATE_IGNORE | SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE | SCARD_STATE_EMPTY | SCARD_STATE_MUTE;
const DWORD EventCounterBits = 0xFFFF0000;
// A reader that went away: pcsc-lite reports it as unknown.
const DWORD ReaderGoneBits = SCARD_STATE_UNAVAILABLE | SCARD_STATE_UNKNOWN;

// How often finalisation repeats its cancel while the thread has not ended.
const unsigned long RecancelInterval = 5;

// Results after which the resource manager has to be found anew: it stopped,
// was killed (pcsc-lite 1.9.9 then gives a communication error) or replaced.
bool ServiceLost(LONG rv)
{
    switch (rv)
    {
    case SCARD_E_NO_SERVICE:
    case SCARD_E_SERVICE_STOPPED:
    case SCARD_E_SYSTEM_CANCELLED:
    case SCARD_F_COMM_ERROR:
    case SCARD_E_INVALID_HANDLE:
        return true;
    default:
        return false;
    }
}

// The reader names of a PC/SC multi-string.
std::vector<std::string> SplitMultiString(const char* names, DWORD length)
{
    std::vector<std::string> out;
    const char* end = names + length;
    for (const char* p = names; p < end && *p != '\0'; p += std::strlen(p) + 1)
        out.emplace_back(p);
    return out;
}

// Lists the readers with a context of its own; false when PC/SC fails.
LONG ListReaderNames(CSCardContext& context, std::vector<std::string>& names)
{
    LPSTR buffer = nullptr;
    DWORD length = 0;
    const LONG rv = CSCardStatic::AutoListReaders(context, &buffer, &length);
    if (rv == SCARD_S_SUCCESS && buffer != nullptr)
    {
        names = SplitMultiString(buffer, length);
        CSCardStatic::FreeMemory(context, buffer);
    }
    return rv;
}
} // namespace

// ---------------------------------------------------------------------------

CSCardThreadContext::CSCardThreadContext()
    : mMutex(nullptr), mThread(nullptr), mCancelled(false), mEnded(true)
{
    OSCreateMutex(&mMutex);
}

CSCardThreadContext::~CSCardThreadContext()
{
    Release();
    OSDestroyMutex(mMutex);
}

LONG CSCardThreadContext::Establish()
{
    OSLockMutex(mMutex);
    LONG rv = SCARD_S_SUCCESS;
    if (!mContext.IsEstablished())
        rv = CSCardStatic::EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, mContext);
    OSUnlockMutex(mMutex);
    return rv;
}

LONG CSCardThreadContext::Release()
{
    OSLockMutex(mMutex);
    const LONG rv = CSCardStatic::ReleaseContext(mContext);
    OSUnlockMutex(mMutex);
    return rv;
}

bool CSCardThreadContext::IsEstablished()
{
    OSLockMutex(mMutex);
    const bool established = mContext.IsEstablished();
    OSUnlockMutex(mMutex);
    return established;
}

CSCardContext CSCardThreadContext::Context()
{
    OSLockMutex(mMutex);
    CSCardContext copy(mContext);
    OSUnlockMutex(mMutex);
    return copy;
}

bool CSCardThreadContext::StartThread(OSTHREADSTART function, void* argument)
{
    {
        std::lock_guard<std::mutex> guard(mWakeMutex);
        mEnded = false;
    }
    OSLockMutex(mMutex);
    mCancelled = false;
    const bool started = OSCreateThread(&mThread, function, argument) == 0;
    if (!started)
        mThread = nullptr;
    OSUnlockMutex(mMutex);
    return started;
}

void CSCardThreadContext::CancelThread()
{
    OSLockMutex(mMutex);
    mCancelled = true;
    if (mContext.IsEstablished())
        CSCardStatic::Cancel(mContext);
    OSUnlockMutex(mMutex);
    std::lock_guard<std::mutex> guard(mWakeMutex);
    mWake.notify_all();
}

bool CSCardThreadContext::Pause(unsigned long milliseconds)
{
    std::unique_lock<std::mutex> guard(mWakeMutex);
    return !mWake.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return IsCancelled(); });
}

void CSCardThreadContext::MarkEnded()
{
    std::lock_guard<std::mutex> guard(mWakeMutex);
    mEnded = true;
    mWake.notify_all();
}

bool CSCardThreadContext::HasEnded(unsigned long milliseconds)
{
    std::unique_lock<std::mutex> guard(mWakeMutex);
    return mWake.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return mEnded; });
}

void CSCardThreadContext::KillThread(unsigned long milliseconds)
{
    OSLockMutex(mMutex);
    OSTHREAD thread = mThread;
    mThread = nullptr;
    OSUnlockMutex(mMutex);
    // Not under the mutex: the ending thread takes it to release its context.
    if (thread != nullptr)
        OSWaitForThreadTimeout(thread, milliseconds);
}

bool CSCardThreadContext::IsCancelled()
{
    OSLockMutex(mMutex);
    const bool cancelled = mCancelled;
    OSUnlockMutex(mMutex);
    return cancelled;
}

bool CSCardThreadContext::HasThread()
{
    OSLockMutex(mMutex);
    const bool running = mThread != nullptr;
    OSUnlockMutex(mMutex);
    return running;
}

// ---------------------------------------------------------------------------

CReaderStateLock::CReaderStateLock(bool lockNow) : mLocked(false)
{
    if (lockNow)
        Lock();
}

CReaderStateLock::~CReaderStateLock()
{
    Unlock();
}

namespace
{
// Made at first use and kept while the library is loaded: another thread may
// hold it whenever a monitor goes away.
std::atomic<OSMUTEX> readerStateMutex{nullptr};
// The mutexes of parent processes, never used again (and so never leaked).
std::vector<OSMUTEX>* inheritedMutexes = nullptr;

// The mutex goes with the library image: after the unload routine (a plain
// destructor function, which runs before this one) has stopped every monitor.
__attribute__((destructor(101))) void DestroyReaderStateMutex()
{
    if (OSMUTEX mutex = readerStateMutex.exchange(nullptr))
        OSDestroyMutex(mutex);
}
} // namespace

OSMUTEX CReaderStateLock::Mutex()
{
    OSMUTEX mutex = readerStateMutex.load();
    if (mutex != nullptr)
        return mutex;
    OSMUTEX made = nullptr;
    OSCreateMutex(&made);
    if (readerStateMutex.compare_exchange_strong(mutex, made))
        return made;
    OSDestroyMutex(made);
    return mutex;
}

void CReaderStateLock::ForgetInheritedMutex()
{
    if (OSMUTEX mutex = readerStateMutex.exchange(nullptr))
    {
        if (inheritedMutexes == nullptr)
            inheritedMutexes = new std::vector<OSMUTEX>;
        inheritedMutexes->push_back(mutex);
    }
}

void CReaderStateLock::Lock()
{
    if (mLocked)
        return;
    OSLockMutex(Mutex());
    mLocked = true;
}

void CReaderStateLock::Unlock()
{
    if (!mLocked)
        return;
    mLocked = false;
    OSUnlockMutex(Mutex());
}

// ---------------------------------------------------------------------------

namespace
{
// A card was inserted or removed since the current state was taken, even when
// the state bits look the same again (a card swapped between two waits).
bool CounterMoved(DWORD current, DWORD event)
{
    return (current & EventCounterBits) != 0 && ((current ^ event) & EventCounterBits) != 0;
}
} // namespace

bool CReaderStateMonitor::CardWentAway(DWORD current, DWORD event)
{
    if ((current & CardGoneBits) == 0 && (event & CardGoneBits) != 0)
        return true;
    return (current & SCARD_STATE_PRESENT) != 0 && CounterMoved(current, event);
}

bool CReaderStateMonitor::CardStateMoved(DWORD current, DWORD event)
{
    return ((current ^ event) & CardEventBits) != 0 || CounterMoved(current, event);
}

CReaderStateMonitor::CReaderStateMonitor()
    : mStopEvent(nullptr), mReaderEvents{}, mDisconnected{}, mWaitingOn(0), mWatched(0), mWaiters(0)
{
}

CReaderStateMonitor::~CReaderStateMonitor()
{
    FinalizeReaderStateMonitor();
}

bool CReaderStateMonitor::Initialize()
{
    bool remote = false;
    OSGetCurrentSessionId(&remote);
    if (remote)
        return false;
    return InitializeReaderStateMonitor();
}

void CReaderStateMonitor::Finalize()
{
    bool remote = false;
    OSGetCurrentSessionId(&remote);
    if (!remote)
        FinalizeReaderStateMonitor();
}

bool CReaderStateMonitor::InitializeReaderStateMonitor()
{
    CReaderStateLock lock(true);
    if (mThreadContext.HasThread())
        return true;
    unsigned long watched = 0;
    if (!ReaderCount(watched, WatchedReaders + 1))
        return false;

    {
        std::lock_guard<std::mutex> guard(mEventsMutex);
        bool made = OSCreateEvent(&mStopEvent) == 0;
        for (unsigned long k = 0; made && k < watched; ++k)
            made = OSCreateEventAutoReset(&mReaderEvents[k]) == 0;
        mWatched = watched;
        if (!made)
        {
            DestroyEvents();
            return false;
        }
    }
    // Read just before (the reader count): the thread's first wait starts from those states and
    // tells any change since, so a second reading would only cost pcscd two round trips.
    if (!mStatesRead)
        RefreshReaderStates();
    mFirstWaitPending = mStatesRead;
    if (!mThreadContext.StartThread(&CReaderStateMonitor::ReaderStateMonitor, this))
    {
        mFirstWaitPending = false;
        std::lock_guard<std::mutex> guard(mEventsMutex);
        DestroyEvents();
        return false;
    }
    return true;
}

void CReaderStateMonitor::FinalizeReaderStateMonitor()
{
    {
        std::lock_guard<std::mutex> guard(mEventsMutex);
        if (mStopEvent != nullptr)
            OSSetEvent(mStopEvent);
    }
    // A cancel that reached pcsc-lite before the thread's wait began is lost:
    // it is sent again until the thread has gone.
    const bool running = mThreadContext.HasThread();
    mThreadContext.CancelThread();
    // The thread never uses the library's context: it is released while the thread
    // leaves its wait and lets go of its own, not after.
    {
        CReaderStateLock lock(true);
        CSCardStatic::ReleaseContext(mLibraryContext);
        mStatesRead = false;
        mFirstWaitPending = false;
    }
    while (running && !mThreadContext.HasEnded(RecancelInterval))
        mThreadContext.CancelThread();
    mThreadContext.KillThread(0);

    // The stop event stays signalled, so every waiter leaves soon.
    std::unique_lock<std::mutex> guard(mEventsMutex);
    mWaitersGone.wait(guard, [this] { return mWaiters == 0; });
    DestroyEvents();
}

void CReaderStateMonitor::DestroyEvents()
{
    for (unsigned long k = 0; k < WatchedReaders; ++k)
    {
        if (mReaderEvents[k] != nullptr)
            OSDestroyEvent(mReaderEvents[k]);
        mReaderEvents[k] = nullptr;
    }
    if (mStopEvent != nullptr)
        OSDestroyEvent(mStopEvent);
    mStopEvent = nullptr;
    mWatched = 0;
}

void CReaderStateMonitor::Clear()
{
    CReaderStateLock lock(true);
    mReaderList.Clear();
    mStatesRead = false;
    mFirstWaitPending = false;
    std::memset(mDisconnected, 0, sizeof mDisconnected);
}

template <typename Call> LONG CReaderStateMonitor::WithLibraryContext(Call call)
{
    LONG rv = SCARD_E_NO_SERVICE;
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        const bool fresh = !mLibraryContext.IsEstablished();
        if (fresh)
        {
            rv = CSCardStatic::EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, mLibraryContext);
            if (rv != SCARD_S_SUCCESS)
                return rv;
        }
        rv = call(mLibraryContext);
        if (!ServiceLost(rv))
            return rv;
        // A context of a resource manager that has gone (or been started anew).
        CSCardStatic::ReleaseContext(mLibraryContext);
        if (fresh)
            break;
    }
    return rv;
}

bool CReaderStateMonitor::ReaderCount(unsigned long& count, unsigned long limit)
{
    CReaderStateLock lock(true);
    if (mReaderList.Size() != 0 && mReaderList.AvailableCount() != 0)
    {
        count = mReaderList.Count(limit);
        return true;
    }

    // One try: without a resource manager the placeholders stand in, and the
    // monitor thread fills them when it finds the service.
    std::vector<std::string> names;
    WithLibraryContext([&names](CSCardContext& context) { return ListReaderNames(context, names); });
    if (!names.empty())
    {
        mReaderList.Clear();
        for (const std::string& name : names)
        {
            unsigned long index = 0;
            if (!mReaderList.AddSmartcardReader(index))
                break;
            mReaderList[index].SetName(CBinString(name.c_str()));
        }
    }
    if (mReaderList.Size() != 0)
        RefreshReaderStates();

    while (mReaderList.Size() < WatchedReaders)
    {
        unsigned long index = 0;
        if (!mReaderList.AddSmartcardReader(index))
            return false;
        mReaderList[index].ForcePristine(index);
    }
    count = mReaderList.Count(limit);
    return true;
}

void CReaderStateMonitor::RefreshReaderStates()
{
    CReaderStateLock lock(true);
    SCARD_READERSTATE states[WatchedReaders];
    const unsigned long n = mReaderList.CopyAvailableStatesTo(states, WatchedReaders);
    if (n == 0)
        return;
    // The monitor thread waits for a resource manager that went away; here
    // any error changes nothing.
    if (WithLibraryContext([&](CSCardContext& context)
                           { return CSCardStatic::GetStatusChange(context, 0, states, n); }) ==
        SCARD_S_SUCCESS)
    {
        mReaderList.CopyChangedStatesFrom(states, n);
        mStatesRead = true;
    }
}

void CReaderStateMonitor::RefreshReaderState(unsigned long index)
{
    CReaderStateLock lock(true);
    if (index >= mReaderList.Size() || mReaderList[index].isPristine())
        return;
    SCARD_READERSTATE& state = mReaderList[index].State();
    const LONG rv = WithLibraryContext([&state](CSCardContext& context)
                                       { return CSCardStatic::GetStatusChange(context, 0, &state, 1); });
    if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT)
    {
        // Left as a change for the monitor, which tells the card's removal
        // (flag and event) as for any other.
        mReaderList[index].SetEventState(SCARD_STATE_UNAVAILABLE | SCARD_STATE_CHANGED);
    }
}

void CReaderStateMonitor::disconnectAllCards()
{
    CReaderStateLock lock(true);
    std::memset(mDisconnected, 1, sizeof mDisconnected);
}

void CReaderStateMonitor::ForceDisconnect(unsigned long index)
{
    CReaderStateLock lock(true);
    if (index < WatchedReaders)
        mDisconnected[index] = 1;
}

bool CReaderStateMonitor::WasDisconnected(unsigned long index)
{
    CReaderStateLock lock(true);
    if (index >= WatchedReaders)
        return false;
    const bool disconnected = mDisconnected[index] != 0;
    mDisconnected[index] = 0;
    return disconnected;
}

bool CReaderStateMonitor::GetATR(unsigned long index, CBinString& atr)
{
    CReaderStateLock lock(true);
    if (index >= mReaderList.Size() || !mReaderList[index].IsEventStateMatching(SCARD_STATE_PRESENT))
        return false;
    atr = mReaderList[index].GetATR();
    return true;
}

bool CReaderStateMonitor::IsReaderUnavailable(unsigned long index)
{
    CReaderStateLock lock(true);
    return index >= mReaderList.Size() || mReaderList[index].IsUnavailable();
}

bool CReaderStateMonitor::IsCardAbsent(unsigned long index)
{
    CReaderStateLock lock(true);
    // Every token and session call asks this: a reader the thread follows, or whose state was
    // just read for the thread's first wait (which tells any change since), is answered from
    // its entry rather than by a round trip to pcscd.
    if (!IsFollowedByWait(index) && !IsReadForFirstWait(index))
        RefreshReaderState(index);
    return index >= mReaderList.Size() || mReaderList[index].IsEventStateMatching(CardAbsentBits);
}

bool CReaderStateMonitor::GetCardsPresent(std::vector<unsigned long>& indices, unsigned long& count)
{
    CReaderStateLock lock(true);
    indices.clear();
    for (unsigned long i = 0; i < mReaderList.Size(); ++i)
        if (mReaderList[i].IsEventStateMatching(SCARD_STATE_PRESENT))
            indices.push_back(i);
    count = static_cast<unsigned long>(indices.size());
    return true;
}

CBinString CReaderStateMonitor::GetReaderName(unsigned long index)
{
    CReaderStateLock lock(true);
    if (index >= mReaderList.Size())
        return CBinString("NO_READERS_IN_LIST");
    // A private copy: byte-string counts are not shared across threads.
    const CBinString& name = mReaderList[index].GetName();
    return CBinString(static_cast<const unsigned char*>(name), name.Length());
}

unsigned long CReaderStateMonitor::WaiterCount()
{
    std::lock_guard<std::mutex> guard(mEventsMutex);
    return mWaiters;
}

bool CReaderStateMonitor::GetReaderEvent(unsigned long& index)
{
    return WaitOnEvents(0, index);
}

bool CReaderStateMonitor::WaitForReaderEvent(unsigned long& index)
{
    return WaitOnEvents(INFINITE, index);
}

bool CReaderStateMonitor::WaitOnEvents(DWORD timeout, unsigned long& index)
{
    OSEVENT events[WatchedReaders + 1];
    unsigned long count = 0;
    {
        std::lock_guard<std::mutex> guard(mEventsMutex);
        if (mStopEvent == nullptr)
            return false;
        events[count++] = mStopEvent;
        for (unsigned long k = 0; k < mWatched; ++k)
            events[count++] = mReaderEvents[k];
        ++mWaiters;
    }
    CK_ULONG signalled = OS_WAIT_TIMEOUT_INDEX;
    const CK_RV rv = timeout == INFINITE ? OSWaitForEvents(events, count, &signalled)
                                         : OSWaitForEventsTimeout(events, count, timeout, &signalled);
    {
        std::lock_guard<std::mutex> guard(mEventsMutex);
        if (--mWaiters == 0)
            mWaitersGone.notify_all();
    }
    if (rv != CKR_OK || signalled >= count)
        return false;
    index = signalled == 0 ? StopIndex : signalled - 1;
    return true;
}

// ---------------------------------------------------------------------------

void* CReaderStateMonitor::ReaderStateMonitor(void* argument)
{
    CReaderStateMonitor* monitor = static_cast<CReaderStateMonitor*>(argument);
    // Keeps the token library loaded while this thread runs in it.
    OSLIBRARY library = nullptr;
    bool loaded = true;
    if (OSLibraryName != nullptr)
        loaded = OSLoadLibrary(OSLibraryName, &library) == 0;
    if (loaded)
        monitor->MonitorReaderState();
    monitor->EndFirstWait();

    // Whatever ended the monitoring, waiters must learn that it ended.
    {
        std::lock_guard<std::mutex> guard(monitor->mEventsMutex);
        if (monitor->mStopEvent != nullptr)
            OSSetEvent(monitor->mStopEvent);
    }
    monitor->mThreadContext.MarkEnded();
    if (library != nullptr)
        OSFreeLibraryAndExitThread(library, 0);
    return nullptr;
}

void CReaderStateMonitor::MonitorReaderState()
{
    CReaderStateLock lock(true);
    const unsigned long capacity = mReaderList.Size();
    // A list just read from the resource manager needs no second reading.
    bool listed = mReaderList.AvailableCount() != 0;
    lock.Unlock();
    // The notification state first, then the readers.
    mWaitStates.assign(capacity + 1, SCARD_READERSTATE{});
    mWaitNames.assign(capacity, std::string());

    // The resource manager may be away at the start or go away later: the
    // thread looks for it again, pausing longer each time, until cancelled.
    unsigned long delay = 0;
    while (!mThreadContext.IsCancelled())
    {
        if (delay != 0 && !mThreadContext.Pause(delay))
            break;
        delay = delay == 0 ? FirstRetryDelay : std::min(delay * 2, LastRetryDelay);
        if (mThreadContext.Establish() != SCARD_S_SUCCESS)
        {
            // No wait follows the states read before: callers ask pcscd again.
            EndFirstWait();
            continue;
        }
        // Readers that came, came back or went while no one watched, told
        // against the states known so far.
        if (!listed)
        {
            lock.Lock();
            NoteChanges();
            lock.Unlock();
            ManageReaderAttachedDetached();
        }
        listed = false;
        bool watched = false;
        const LONG rv = WatchReaders(watched);
        EndFirstWait();
        mThreadContext.Release();
        if (mThreadContext.IsCancelled())
            break;
        if (ServiceLost(rv))
            MarkReadersGone();
        if (watched)
            delay = FirstRetryDelay;
    }
    mThreadContext.Release();
}

LONG CReaderStateMonitor::WatchReaders(bool& watched)
{
    mWaitContext = mThreadContext.Context();
    CSCardContext& context = mWaitContext;
    std::vector<SCARD_READERSTATE>& states = mWaitStates;
    std::vector<std::string>& names = mWaitNames;
    SCARD_READERSTATE probe{};
    probe.szReader = PnPNotification;
    // A fork of the process cancels waits in progress (PcscForkGate.h): that is no
    // finalisation, only a round that ended early.
    LONG rv;
    do
        rv = CSCardStatic::GetStatusChange(context, 0, &probe, 1);
    while (rv == SCARD_E_CANCELLED && !mThreadContext.IsCancelled());
    if (ServiceLost(rv))
        return rv;
    const bool notifications = rv == SCARD_S_SUCCESS || rv == SCARD_E_TIMEOUT;
    const unsigned long first = notifications ? 1 : 0;
    const unsigned long capacity = static_cast<unsigned long>(names.size());
    states[0] = SCARD_READERSTATE{};
    if (notifications)
        states[0].szReader = PnPNotification;

    CReaderStateLock lock(false);
    for (;;)
    {
        if (mThreadContext.IsCancelled())
            return SCARD_E_CANCELLED;
        if (notifications)
            states[0].dwCurrentState = states[0].dwEventState & ~(SCARD_STATE_CHANGED | SCARD_STATE_UNKNOWN);

        lock.Lock();
        NoteChanges();
        const unsigned long n = mReaderList.CopyAvailableStatesTo(states.data() + first, capacity);
        for (unsigned long i = 0; i < n; ++i)
        {
            names[i] = states[first + i].szReader;
            states[first + i].szReader = names[i].c_str();
        }
        mWaitingOn = n;
        mFirstWaitPending = false;
        lock.Unlock();

        rv = CSCardStatic::GetStatusChange(context, WaitRound, states.data(), first + n);
        // From here until the next wait the entries may be behind the readers.
        lock.Lock();
        mWaitingOn = 0;
        lock.Unlock();
        // A time-out, or a wait a fork cancelled, goes round through the cancelled test.
        if (rv == SCARD_E_TIMEOUT || rv == SCARD_E_CANCELLED)
        {
            watched = true;
            continue;
        }
        // pcsc-lite refuses the whole wait when a listed reader has gone.
        if (rv == SCARD_E_UNKNOWN_READER && ManageReaderAttachedDetached())
            continue;
        if (rv != SCARD_S_SUCCESS)
            return rv;
        watched = true;

        if (notifications && (states[0].dwEventState & SCARD_STATE_CHANGED) != 0)
            ManageReaderAttachedDetached();
        lock.Lock();
        mReaderList.CopyChangedStatesFrom(states.data() + first, n);
        NoteChanges();
        lock.Unlock();
    }
}

void CReaderStateMonitor::MarkReadersGone()
{
    CReaderStateLock lock(true);
    for (unsigned long i = 0; i < mReaderList.Size(); ++i)
    {
        CSmartcardReader& reader = mReaderList[i];
        if (!reader.isPristine() && !reader.IsEventStateMatching(ReaderGoneBits))
            reader.SetEventState(SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED);
    }
    NoteChanges();
}

// Acknowledges every entry's change; a watched reader whose card went away
// gets its disconnected flag, and one whose card state moved gets its event.
// Changes found by other callers (RefreshReaderState) are handled here too.
void CReaderStateMonitor::NoteChanges()
{
    for (unsigned long i = 0; i < mReaderList.Size(); ++i)
    {
        CSmartcardReader& reader = mReaderList[i];
        DWORD event = reader.EventState();
        if ((event & SCARD_STATE_CHANGED) == 0)
            continue;
        event &= ~SCARD_STATE_CHANGED;
        // A reader that went away stays in the list as unavailable.
        if ((event & SCARD_STATE_UNKNOWN) != 0)
            event = SCARD_STATE_UNAVAILABLE;
        const DWORD current = reader.CurrentState();
        if (i < mWatched && current != 0)
        {
            if (CardWentAway(current, event))
                mDisconnected[i] = 1;
            if (CardStateMoved(current, event))
                OSSetEvent(mReaderEvents[i]);
        }
        reader.SetCurrentState(event);
        reader.SetEventState(event);
    }
}

void CReaderStateMonitor::EndFirstWait()
{
    CReaderStateLock lock(true);
    mFirstWaitPending = false;
}

bool CReaderStateMonitor::IsReadForFirstWait(unsigned long index) const
{
    if (!mFirstWaitPending || index >= mReaderList.Size() || mReaderList[index].IsUnavailable())
        return false;
    // The reading covered the first WatchedReaders available entries.
    unsigned long before = 0;
    for (unsigned long i = 0; i < index; ++i)
        if (!mReaderList[i].IsUnavailable())
            ++before;
    return before < WatchedReaders;
}

bool CReaderStateMonitor::IsFollowedByWait(unsigned long index) const
{
    if (mWaitingOn == 0 || index >= mReaderList.Size() || mReaderList[index].IsUnavailable())
        return false;
    const char* name = mReaderList[index].State().szReader;
    return name && std::find(mWaitNames.begin(), mWaitNames.begin() + mWaitingOn, name) !=
                       mWaitNames.begin() + mWaitingOn;
}

void CReaderStateMonitor::RefreshEntry(unsigned long index, CSCardContext& context)
{
    CSmartcardReader& reader = mReaderList[index];
    reader.SetCurrentState(reader.CurrentState() & ~SCARD_STATE_IGNORE);
    if (CSCardStatic::GetStatusChange(context, 0, &reader.State(), 1) != SCARD_S_SUCCESS)
        reader.SetEventState(reader.EventState() & ~SCARD_STATE_CHANGED);
}

bool CReaderStateMonitor::ManageReaderAttachedDetached()
{
    bool changed = false;
    std::vector<std::string> names;
    mWaitContext = mThreadContext.Context();
    CSCardContext& context = mWaitContext;
    const LONG rv = ListReaderNames(context, names);
    if (rv != SCARD_S_SUCCESS && rv != SCARD_E_NO_READERS_AVAILABLE)
        return false;

    CReaderStateLock lock(true);
    for (const std::string& name : names)
    {
        unsigned long index = 0;
        if (mReaderList.FindReaderNamed(name.c_str(), index))
        {
            if (mReaderList[index].IsEventStateMatching(ReaderGoneBits))
            {
                RefreshEntry(index, context);
                changed = true;
            }
        }
        else if (mReaderList.FindPristineReader(index))
        {
            mReaderList[index].SetName(CBinString(name.c_str()));
            RefreshEntry(index, context);
            changed = true;
        }
    }
    // Readers no longer listed keep their entry, marked as gone.
    for (unsigned long i = 0; i < mReaderList.Size(); ++i)
    {
        CSmartcardReader& reader = mReaderList[i];
        if (reader.isPristine() || reader.IsEventStateMatching(ReaderGoneBits))
            continue;
        bool listed = false;
        for (const std::string& name : names)
            listed = listed || name == reader.State().szReader;
        if (!listed)
        {
            reader.SetEventState(SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED);
            changed = true;
        }
    }
    return changed;
}
