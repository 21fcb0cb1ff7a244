// The PC/SC test double. It keeps pcsc-lite's observable habits where the
// token library depends on them: state bits with an event counter in the upper
// 16 bits, SCARD_E_UNKNOWN_READER for a wait that names a missing reader, and
// a cancel that reaches only a wait already in progress.
#include "ScardDouble.h"
#define SCARD_DOUBLE_INTERNAL
#include "ScardDoublePinPad.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <winscard.h>

namespace
{
// Name of the pseudo reader that stands for readers coming and going. It is compared before any
// reader lookup, so it is not taken for a missing reader.
const char PnPNotification[] = "\\\\?PnP?\\Notification";
// State bits whose change counts as a change of the reader.
const DWORD ComparedBits = SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE | SCARD_STATE_EMPTY |
                           SCARD_STATE_PRESENT | SCARD_STATE_EXCLUSIVE | SCARD_STATE_INUSE | SCARD_STATE_MUTE;

// A simulated reader with its card. Open handles refer to it by name and not by pointer, so it can
// be removed while they exist.
struct Reader
{
    bool card = false;
    std::vector<unsigned char> atr;
    // Rises with each insertion and each removal. It is reported in the upper 16 bits of the state
    // and tells an old handle that its card has changed.
    DWORD counter = 0;
    DWORD status = SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE;
    DWORD protocol = SCARD_PROTOCOL_T1;
    // Checked only when SCardGetStatusChange starts, so setting it does not end a wait that is
    // already blocked.
    LONG fault = SCARD_S_SUCCESS;
};

struct Context
{
    bool waiting = false;
    bool cancelled = false;
};

struct Handle
{
    std::string reader;
    // Copy of the reader's counter at connect time. Inserting gives 1 and a connect stores 1;
    // removing and inserting again gives 3, so the handle reports SCARD_W_REMOVED_CARD until
    // SCardReconnect stores 3.
    DWORD counter = 0;
};

// The whole state of the simulated service. The one mutex guards every field, and the exported
// functions take it before they touch any of them.
struct Double
{
    std::mutex mutex;
    // Serves two kinds of sleepers: status waits, and ScardDoubleWaitForWaiters watching the
    // number of waits. Wake-ups therefore use notify_all, since notify_one might pick the wrong
    // one.
    std::condition_variable changed;
    std::map<std::string, Reader> readers;
    // Keeps the order in which readers were added for SCardListReaders, because the map sorts them
    // by name.
    std::vector<std::string> order;
    // Rises when a reader is added or removed, and is the event counter of the PnP entry.
    DWORD generation = 0;
    std::map<SCARDCONTEXT, Context> contexts;
    std::map<SCARDHANDLE, Handle> handles;
    // Neither this nor nextHandle is rewound by a reset, so a value left over from an earlier test
    // does not match a new context or handle.
    SCARDCONTEXT nextContext = 0x1000;
    SCARDHANDLE nextHandle = 0x2000;
    bool stopped = false;
    LONG stopResult = SCARD_E_SERVICE_STOPPED;
    unsigned long establishFailures = 0;
    unsigned long lostCancels = 0;
    LONG establishResult = SCARD_E_NO_SERVICE;
    std::map<std::string, unsigned long> calls;
    // Not cleared by a reset: each blocked call takes itself off the count when it leaves.
    unsigned long waiters = 0;
    DWORD lastProtocol = 0;
    std::set<void*> allocations;
};

Double& D()
{
    // Deliberately not destroyed, so no destructor runs at exit under a thread that still waits on
    // the condition variable.
    static Double* const instance = new Double;
    return *instance;
}

typedef std::unique_lock<std::mutex> Lock;

// The caller must hold the mutex. The same goes for Evaluate, CheckContext and CheckHandle, which
// do not lock for themselves.
void Count(const char* function)
{
    ++D().calls[function];
}

// The reader's state as pcsc-lite reports it; true when it differs from what
// the caller knows.
bool Evaluate(SCARD_READERSTATE& state)
{
    Double& d = D();
    const DWORD current = state.dwCurrentState;
    if (std::strcmp(state.szReader, PnPNotification) == 0)
    {
        // With one reader added the generation is 1 and the state 0x10000. A caller that passes 0
        // gets 0x10002 and a change; passing 0x10000 back then waits for the next reader to come
        // or go.
        state.dwEventState = d.generation << 16;
        if ((current >> 16) != d.generation)
        {
            state.dwEventState |= SCARD_STATE_CHANGED;
            return true;
        }
        return false;
    }
    if ((current & SCARD_STATE_IGNORE) != 0)
    {
        state.dwEventState = SCARD_STATE_IGNORE;
        return false;
    }
    auto found = d.readers.find(state.szReader);
    if (found == d.readers.end())
    {
        // A caller that already knows the reader is missing gets no change, otherwise its wait
        // would return at once every time.
        if ((current & SCARD_STATE_UNKNOWN) != 0)
            return false;
        // Reached when a reader disappears during a wait, because a name that is missing at the
        // start is refused before the first pass.
        state.dwEventState = SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED;
        return true;
    }
    const Reader& r = found->second;
    DWORD event = (r.counter << 16) | (r.card ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY);
    state.cbAtr = 0;
    if (r.card)
    {
        state.cbAtr = static_cast<DWORD>(r.atr.size());
        // Stays within rgbAtr because ScardDoubleInsertCard cuts the ATR to MAX_ATR_SIZE.
        std::memcpy(state.rgbAtr, r.atr.data(), r.atr.size());
    }
    // The counter catches a card swapped between two calls, where the bits alone look the same.
    // With a card present and counter 3, a caller passing 0x10020 sees a change, one passing
    // 0x30020 does not. Zero upper bits mean the caller does not track the counter, so only the
    // bits are compared. SCARD_STATE_CHANGED is not compared, so a reported state can be passed
    // back as it is.
    const bool differs = current == SCARD_STATE_UNAWARE || ((current ^ event) & ComparedBits) != 0 ||
                         ((current >> 16) != 0 && (current >> 16) != r.counter);
    if (differs)
        event |= SCARD_STATE_CHANGED;
    state.dwEventState = event;
    return differs;
}

// Changes an existing reader and wakes the waits; unknown readers are left alone.
template <typename Change> void OnReader(const char* name, Change change)
{
    Double& d = D();
    Lock lock(d.mutex);
    auto found = d.readers.find(name);
    if (found == d.readers.end())
        return;
    // Runs with the mutex held, so the change must not call a control function: the mutex is not
    // recursive and the thread would block itself.
    change(found->second);
    d.changed.notify_all();
}

LONG CheckContext(SCARDCONTEXT context)
{
    // Tested before the lookup, so that during a stop even a valid context reports the missing
    // service.
    if (D().stopped)
        return SCARD_E_NO_SERVICE;
    if (D().contexts.count(context) == 0)
        return SCARD_E_INVALID_HANDLE;
    return SCARD_S_SUCCESS;
}

// The handle's reader, or an error for a stale or unknown handle.
LONG CheckHandle(SCARDHANDLE handle, Reader** reader)
{
    Double& d = D();
    if (d.stopped)
        return SCARD_E_NO_SERVICE;
    auto h = d.handles.find(handle);
    if (h == d.handles.end())
        return SCARD_E_INVALID_HANDLE;
    auto r = d.readers.find(h->second.reader);
    if (r == d.readers.end())
        return SCARD_E_READER_UNAVAILABLE;
    // A card being present is not enough: it may have been taken out and put back since the
    // connect, which only the counter shows.
    if (!r->second.card || r->second.counter != h->second.counter)
        return SCARD_W_REMOVED_CARD;
    if (reader != nullptr)
        *reader = &r->second;
    return SCARD_S_SUCCESS;
}
} // namespace

extern "C"
{

    // ---- control -------------------------------------------------------------

    void ScardDoubleReset(void)
    {
        Double& d = D();
        Lock lock(d.mutex);
        d.readers.clear();
        d.order.clear();
        d.generation = 0;
        d.contexts.clear();
        d.handles.clear();
        d.stopped = false;
        // The matching result code is left as it is, because it is read only while this count is
        // non-zero. The same holds for stopResult and the stopped flag.
        d.establishFailures = 0;
        d.lostCancels = 0;
        d.calls.clear();
        d.lastProtocol = 0;
        // Lists that were not given back are freed here, so a caller must not use or free one
        // after a reset.
        for (void* p : d.allocations)
            std::free(p);
        d.allocations.clear();
        scarddouble::ResetPinPads();
        // A blocked wait that names a reader now finds it unknown and returns with that change,
        // not with a cancel.
        d.changed.notify_all();
    }

    void ScardDoubleAddReader(const char* reader)
    {
        Double& d = D();
        Lock lock(d.mutex);
        // Adding a reader twice keeps its card and counter, and puts no second entry into the
        // order list.
        if (d.readers.count(reader) != 0)
            return;
        d.readers[reader] = Reader();
        d.order.push_back(reader);
        ++d.generation;
        d.changed.notify_all();
    }

    void ScardDoubleRemoveReader(const char* reader)
    {
        Double& d = D();
        Lock lock(d.mutex);
        // Handles on the removed reader stay in the table and get SCARD_E_READER_UNAVAILABLE from
        // then on.
        if (d.readers.erase(reader) == 0)
            return;
        for (auto it = d.order.begin(); it != d.order.end(); ++it)
        {
            if (*it == reader)
            {
                d.order.erase(it);
                // The erase has invalidated the iterator, so the loop must end here. Names are
                // unique in the list, so there is nothing more to find.
                break;
            }
        }
        ++d.generation;
        d.changed.notify_all();
    }

    void ScardDoubleInsertCard(const char* reader, const unsigned char* atr, unsigned long atrLength)
    {
        OnReader(reader,
                 [&](Reader& r)
                 {
                     r.card = true;
                     r.atr.assign(atr, atr + (atrLength > MAX_ATR_SIZE ? MAX_ATR_SIZE : atrLength));
                     // Raised even if a card was already in, so inserting over a card makes open
                     // handles stale like a real swap.
                     ++r.counter;
                 });
    }

    void ScardDoubleRemoveCard(const char* reader)
    {
        OnReader(reader,
                 [](Reader& r)
                 {
                     r.card = false;
                     r.atr.clear();
                     ++r.counter;
                 });
    }

    void ScardDoubleSetCardStatus(const char* reader, unsigned long state, unsigned long protocol)
    {
        OnReader(reader,
                 [&](Reader& r)
                 {
                     // SCardStatus joins the counter to this value from bit 16 upwards, so the
                     // state given should fit in the lower 16 bits.
                     r.status = state;
                     r.protocol = protocol;
                 });
    }

    void ScardDoubleFailEstablish(unsigned long times, long rv)
    {
        Double& d = D();
        Lock lock(d.mutex);
        d.establishFailures = times;
        d.establishResult = rv;
    }

    void ScardDoubleFailReader(const char* reader, long rv)
    {
        OnReader(reader, [&](Reader& r) { r.fault = rv; });
    }

    void ScardDoubleStopService(long waitResult)
    {
        Double& d = D();
        Lock lock(d.mutex);
        d.stopped = true;
        d.stopResult = waitResult;
        // Woken waits look for a reader change first, and only without one do they return
        // stopResult.
        d.changed.notify_all();
    }

    void ScardDoubleStartService(void)
    {
        Double& d = D();
        Lock lock(d.mutex);
        d.stopped = false;
        // Old contexts and handles do not survive a restart. A wait that has not run since the
        // stop finds its context gone and ends with SCARD_E_CANCELLED.
        d.contexts.clear();
        d.handles.clear();
    }

    void ScardDoubleLoseCancels(unsigned long times)
    {
        Double& d = D();
        Lock lock(d.mutex);
        d.lostCancels = times;
    }

    unsigned long ScardDoubleCalls(const char* function)
    {
        Double& d = D();
        Lock lock(d.mutex);
        auto found = d.calls.find(function);
        // A name that was not counted gives 0, and so does a misspelt one, so a check for zero
        // calls needs the exact function name.
        return found == d.calls.end() ? 0 : found->second;
    }

    int ScardDoubleWaitForWaiters(unsigned long waiters, unsigned long milliseconds)
    {
        Double& d = D();
        Lock lock(d.mutex);
        // The wait gives up the mutex while it sleeps, which lets other threads enter
        // SCardGetStatusChange and raise the count. Call it before a cancel to be sure that the
        // cancel meets a wait.
        return d.changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                  [&] { return d.waiters >= waiters; })
                   ? 1
                   : 0;
    }

    unsigned long ScardDoubleLastTransmitProtocol(void)
    {
        Double& d = D();
        Lock lock(d.mutex);
        return d.lastProtocol;
    }

    unsigned long ScardDoubleOpenContexts(void)
    {
        Double& d = D();
        Lock lock(d.mutex);
        return d.contexts.size();
    }

    unsigned long ScardDoubleOpenAllocations(void)
    {
        Double& d = D();
        Lock lock(d.mutex);
        return d.allocations.size();
    }

    // ---- PC/SC -----------------------------------------------------------------

    void* SCardAccessStartedEvent(void)
    {
        Lock lock(D().mutex);
        Count("SCardAccessStartedEvent");
        return nullptr;
    }

    void SCardReleaseStartedEvent(void)
    {
        Lock lock(D().mutex);
        Count("SCardReleaseStartedEvent");
    }

    LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context)
    {
        Double& d = D();
        Lock lock(d.mutex);
        Count("SCardEstablishContext");
        // Comes before the stopped test, so a planned failure gives its own code and is used up
        // even while the service is stopped.
        if (d.establishFailures != 0)
        {
            --d.establishFailures;
            return d.establishResult;
        }
        if (d.stopped)
            return SCARD_E_NO_SERVICE;
        *context = d.nextContext++;
        d.contexts[*context] = Context();
        return SCARD_S_SUCCESS;
    }

    LONG SCardReleaseContext(SCARDCONTEXT context)
    {
        Double& d = D();
        Lock lock(d.mutex);
        Count("SCardReleaseContext");
        const LONG rv = CheckContext(context);
        if (rv == SCARD_S_SUCCESS)
            d.contexts.erase(context);
        return rv;
    }

    LONG SCardIsValidContext(SCARDCONTEXT context)
    {
        Lock lock(D().mutex);
        Count("SCardIsValidContext");
        return CheckContext(context);
    }

    LONG SCardListReaders(SCARDCONTEXT context, LPCSTR, LPSTR buffer, LPDWORD length)
    {
        Double& d = D();
        Lock lock(d.mutex);
        Count("SCardListReaders");
        LONG rv = CheckContext(context);
        if (rv != SCARD_S_SUCCESS)
            return rv;
        if (d.order.empty())
            return SCARD_E_NO_READERS_AVAILABLE;
        std::string names;
        // Builds a multi-string: each name ends with a zero and one more zero ends the list.
        // Readers "A" and "B" give 5 bytes.
        for (const std::string& name : d.order)
            names.append(name).push_back('\0');
        names.push_back('\0');
        const DWORD needed = static_cast<DWORD>(names.size());
        // In this mode the buffer argument is really the address of a pointer, which receives the
        // new block. The block is recorded so that SCardFreeMemory can recognise it.
        if (*length == SCARD_AUTOALLOCATE)
        {
            char* memory = static_cast<char*>(std::malloc(needed));
            std::memcpy(memory, names.data(), needed);
            d.allocations.insert(memory);
            *reinterpret_cast<char**>(buffer) = memory;
        }
        else if (buffer != nullptr)
        {
            // Reports the size needed, so the caller can try again. A null buffer gets the same
            // size with SCARD_S_SUCCESS.
            if (*length < needed)
            {
                *length = needed;
                return SCARD_E_INSUFFICIENT_BUFFER;
            }
            std::memcpy(buffer, names.data(), needed);
        }
        *length = needed;
        return SCARD_S_SUCCESS;
    }

    LONG SCardFreeMemory(SCARDCONTEXT, LPCVOID memory)
    {
        Double& d = D();
        Lock lock(d.mutex);
        Count("SCardFreeMemory");
        void* p = const_cast<void*>(memory);
        // A pointer that did not come from SCardListReaders, or was given back already, is refused
        // and not passed to free.
        if (d.allocations.erase(p) == 0)
            return SCARD_E_INVALID_VALUE;
        std::free(p);
        return SCARD_S_SUCCESS;
    }

    LONG SCardGetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states, DWORD count)
    {
        Double& d = D();
        Lock lock(d.mutex);
        Count("SCardGetStatusChange");
        LONG rv = CheckContext(context);
        if (rv != SCARD_S_SUCCESS)
            return rv;
        if (states == nullptr || count == 0)
            return SCARD_E_INVALID_VALUE;
        // Checks all names before any waiting, so a missing or faulty reader fails the call at
        // once and leaves the states untouched.
        for (DWORD i = 0; i < count; ++i)
        {
            if (std::strcmp(states[i].szReader, PnPNotification) == 0)
                continue;
            auto found = d.readers.find(states[i].szReader);
            if (found == d.readers.end())
                return SCARD_E_UNKNOWN_READER;
            if (found->second.fault != SCARD_S_SUCCESS)
                return found->second.fault;
        }

        // Fixed once before the loop, so wake-ups that bring no change do not make the wait
        // longer.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        // Drops a cancel left over from an earlier wait of this context, which would otherwise end
        // this one at once.
        d.contexts[context].cancelled = false;
        d.contexts[context].waiting = true;
        bool blocked = false;
        for (;;)
        {
            bool any = false;
            // Evaluate stands on the left of the || so that it runs for each entry. The other way
            // round, entries after the first change would keep old event states.
            for (DWORD i = 0; i < count; ++i)
                any = Evaluate(states[i]) || any;
            // The order of the tests decides what the caller sees: a change wins over a stopped
            // service, then a cancel, then the timeout.
            if (any)
            {
                rv = SCARD_S_SUCCESS;
                break;
            }
            if (d.stopped)
            {
                rv = d.stopResult;
                break;
            }
            // Looked up again in each round, because the mutex is free during the sleep and the
            // context may have been released meanwhile.
            auto self = d.contexts.find(context);
            if (self == d.contexts.end() || self->second.cancelled)
            {
                rv = SCARD_E_CANCELLED;
                break;
            }
            // A zero timeout polls: one pass over the states, without sleeping and without being
            // counted as a waiter.
            if (timeout == 0)
            {
                rv = SCARD_E_TIMEOUT;
                break;
            }
            // Counts this call once, however often it wakes up, and tells
            // ScardDoubleWaitForWaiters that it is about to sleep.
            if (!blocked)
            {
                blocked = true;
                ++d.waiters;
                d.changed.notify_all();
            }
            if (timeout == INFINITE)
                d.changed.wait(lock);
            else if (d.changed.wait_until(lock, deadline) == std::cv_status::timeout)
            {
                rv = SCARD_E_TIMEOUT;
                break;
            }
        }
        if (blocked)
            --d.waiters;
        // Uses find because operator[] would bring a context released during the wait back to
        // life.
        auto again = d.contexts.find(context);
        if (again != d.contexts.end())
            again->second.waiting = false;
        return rv;
    }

    LONG SCardCancel(SCARDCONTEXT context)
    {
        Double& d = D();
        Lock lock(d.mutex);
        Count("SCardCancel");
        const LONG rv = CheckContext(context);
        if (rv != SCARD_S_SUCCESS)
            return rv;
        // Like pcsc-lite: a cancel reaches only a wait already in progress.
        Context& c = d.contexts[context];
        // A lost cancel still returns SCARD_S_SUCCESS, so the caller cannot tell it from one that
        // worked. It is used up whether or not a wait is in progress.
        if (d.lostCancels != 0)
            --d.lostCancels;
        else if (c.waiting)
        {
            c.cancelled = true;
            d.changed.notify_all();
        }
        return SCARD_S_SUCCESS;
    }

    LONG SCardConnect(SCARDCONTEXT context, LPCSTR reader, DWORD, DWORD protocols, LPSCARDHANDLE handle,
                      LPDWORD activeProtocol)
    {
        Double& d = D();
        Lock lock(d.mutex);
        Count("SCardConnect");
        LONG rv = CheckContext(context);
        if (rv != SCARD_S_SUCCESS)
            return rv;
        auto found = d.readers.find(reader);
        if (found == d.readers.end())
            return SCARD_E_UNKNOWN_READER;
        if (!found->second.card)
            return SCARD_E_NO_SMARTCARD;
        // A mask of 0 accepts the card's protocol whatever it is. Otherwise the two must share a
        // bit: T0 or T1 (3) fits a T1 card (2), but T0 alone (1) does not.
        if (protocols != 0 && (protocols & found->second.protocol) == 0)
            return SCARD_E_PROTO_MISMATCH;
        *handle = d.nextHandle++;
        d.handles[*handle] = Handle{reader, found->second.counter};
        if (activeProtocol != nullptr)
            *activeProtocol = found->second.protocol;
        return SCARD_S_SUCCESS;
    }

    LONG SCardReconnect(SCARDHANDLE handle, DWORD, DWORD, DWORD, LPDWORD activeProtocol)
    {
        Double& d = D();
        Lock lock(d.mutex);
        Count("SCardReconnect");
        // Looks the handle up directly, because CheckHandle would refuse a stale one and renewing
        // those is the purpose of this call.
        auto h = d.handles.find(handle);
        if (h == d.handles.end())
            return d.stopped ? SCARD_E_NO_SERVICE : SCARD_E_INVALID_HANDLE;
        auto r = d.readers.find(h->second.reader);
        if (r == d.readers.end() || !r->second.card)
            return SCARD_E_NO_SMARTCARD;
        // Taking over the current counter makes the same handle value valid again for the card now
        // in the reader.
        h->second.counter = r->second.counter;
        if (activeProtocol != nullptr)
            *activeProtocol = r->second.protocol;
        return SCARD_S_SUCCESS;
    }

    LONG SCardDisconnect(SCARDHANDLE handle, DWORD)
    {
        Double& d = D();
        Lock lock(d.mutex);
        Count("SCardDisconnect");
        if (d.stopped)
            return SCARD_E_NO_SERVICE;
        // Does not look at the card, so a handle can be closed after its card or reader is gone.
        return d.handles.erase(handle) != 0 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
    }

    LONG SCardBeginTransaction(SCARDHANDLE handle)
    {
        Lock lock(D().mutex);
        Count("SCardBeginTransaction");
        // No lock on the card is kept. The call only tells whether the handle is still good, so a
        // second transaction does not block.
        return CheckHandle(handle, nullptr);
    }

    LONG SCardEndTransaction(SCARDHANDLE handle, DWORD)
    {
        Lock lock(D().mutex);
        Count("SCardEndTransaction");
        return CheckHandle(handle, nullptr);
    }

    LONG SCardStatus(SCARDHANDLE handle, LPSTR readerName, LPDWORD nameLength, LPDWORD state,
                     LPDWORD protocol, LPBYTE atr, LPDWORD atrLength)
    {
        Double& d = D();
        Lock lock(d.mutex);
        Count("SCardStatus");
        Reader* r = nullptr;
        const LONG rv = CheckHandle(handle, &r);
        if (rv != SCARD_S_SUCCESS)
            return rv;
        // CheckHandle has found this handle, so operator[] cannot add an empty entry here.
        const std::string& name = d.handles[handle].reader;
        if (nameLength != nullptr)
        {
            // The comparison is strict to leave room for the terminating zero: a name of 15
            // characters needs 16 bytes. A shorter buffer is left untouched, and the length set
            // below tells the size needed.
            if (readerName != nullptr && *nameLength > name.size())
                std::memcpy(readerName, name.c_str(), name.size() + 1);
            *nameLength = static_cast<DWORD>(name.size() + 1);
        }
        if (state != nullptr)
            *state = (r->counter << 16) | r->status;
        if (protocol != nullptr)
            *protocol = r->protocol;
        if (atrLength != nullptr)
        {
            if (atr != nullptr && *atrLength >= r->atr.size())
                std::memcpy(atr, r->atr.data(), r->atr.size());
            *atrLength = static_cast<DWORD>(r->atr.size());
        }
        return SCARD_S_SUCCESS;
    }

    LONG SCardTransmit(SCARDHANDLE handle, const SCARD_IO_REQUEST* sendPci, LPCBYTE command, DWORD length,
                       SCARD_IO_REQUEST*, LPBYTE buffer, LPDWORD bufferLength)
    {
        Double& d = D();
        Lock lock(d.mutex);
        Count("SCardTransmit");
        const LONG rv = CheckHandle(handle, nullptr);
        if (rv != SCARD_S_SUCCESS)
            return rv;
        // Set only after the handle check, so a transmit refused there leaves the protocol of the
        // previous one in place.
        d.lastProtocol = sendPci != nullptr ? sendPci->dwProtocol : 0;
        if (scarddouble::CardTransmit(d.handles[handle].reader, command, length, buffer, bufferLength))
            return SCARD_S_SUCCESS;
        if (*bufferLength < 2)
            return SCARD_E_INSUFFICIENT_BUFFER;
        // Default answer when CardTransmit returns false: the ISO 7816 status word 9000 for
        // success, without data.
        buffer[0] = 0x90;
        buffer[1] = 0x00;
        *bufferLength = 2;
        return SCARD_S_SUCCESS;
    }

    LONG SCardControl(SCARDHANDLE handle, DWORD code, LPCVOID in, DWORD inLength, LPVOID out, DWORD outSize,
                      LPDWORD outLength)
    {
        Double& d = D();
        Lock lock(d.mutex);
        Count("SCardControl");
        const LONG rv = CheckHandle(handle, nullptr);
        if (rv != SCARD_S_SUCCESS)
            return rv;
        // Stands in when the caller passes no length pointer, so Control always has somewhere to
        // write.
        DWORD ignored = 0;
        return scarddouble::Control(d.handles[handle].reader, code, static_cast<const unsigned char*>(in),
                                    inLength, static_cast<unsigned char*>(out), outSize,
                                    outLength != nullptr ? outLength : &ignored);
    }

    LONG SCardGetAttrib(SCARDHANDLE handle, DWORD, LPBYTE, LPDWORD)
    {
        Lock lock(D().mutex);
        Count("SCardGetAttrib");
        const LONG rv = CheckHandle(handle, nullptr);
        // Handle errors come first; a good handle learns that attributes are not supported.
        return rv == SCARD_S_SUCCESS ? SCARD_E_UNSUPPORTED_FEATURE : rv;
    }

} // extern "C"
