// Win32-style events over POSIX threads.
//
// Every event keeps a list of the waits registered on it, guarded by the list's
// mutex; every wait has a wait block (mutex, condition variable, notified flag).
// Lock order: an event's list mutex, then a wait block's mutex. A wait never
// holds its wait block's mutex while it takes a list mutex; a wait for all takes
// several list mutexes, always in address order.
//
// A signal that releases a particular wait hands that wait a token in its list
// element. A token from SetEvent on an auto-reset event that its wait did not use
// (the wait ended through another event or timed out) is passed on when the
// element leaves the list, so no set is lost and none releases two waits.
//
// An event is freed only when its waiter list is empty: OSDestroyEvent on an
// event that still has waiters marks it destroyed and wakes them, and the last
// wait to unlink frees it. Finalisation may thus destroy an event while woken
// waits are still leaving it.
#include "OSLayer.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>

namespace
{
enum Token : int32_t
{
    NoToken = 0,
    SetToken = 1,     // from SetEvent on an auto-reset event: passed on when unused
    ReleaseToken = 2, // from a pulse or a manual-reset set: dropped when unused
};

struct WaitBlock
{
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool notified;
    bool waitAll;
};

struct WaiterElement
{
    WaiterElement* next;
    WaiterElement* previous;
    WaitBlock* block;
    int32_t woken; // a Token
};

struct WaiterList
{
    WaiterElement* first;
    WaiterElement* last;
    pthread_mutex_t mutex;
};
} // namespace

struct OSEventObject
{
    int32_t state; // 1 signalled, 0 not
    WaiterList waiters;
    int32_t manualReset;
    bool destroyed;
};

namespace
{
// Caller holds the event's list mutex.
void Notify(WaitBlock* block)
{
    pthread_mutex_lock(&block->mutex);
    block->notified = true;
    pthread_cond_signal(&block->cond);
    pthread_mutex_unlock(&block->mutex);
}

void list_add(OSEventObject* event, WaiterElement* element)
{
    element->next = nullptr;
    element->previous = event->waiters.last;
    if (event->waiters.last)
        event->waiters.last->next = element;
    else
        event->waiters.first = element;
    event->waiters.last = element;
}

void list_unlink(OSEventObject* event, WaiterElement* element)
{
    if (element->previous)
        element->previous->next = element->next;
    else
        event->waiters.first = element->next;
    if (element->next)
        element->next->previous = element->previous;
    else
        event->waiters.last = element->previous;
    element->next = element->previous = nullptr;
}

// One set of an auto-reset event: release the oldest wait-for-any that holds no
// token yet; with none, the event stays signalled for the next wait and the
// waits for all look again. Caller holds the list mutex.
void DeliverAutoSet(OSEventObject* event)
{
    for (WaiterElement* e = event->waiters.first; e; e = e->next)
    {
        if (!e->block->waitAll && e->woken == NoToken)
        {
            e->woken = SetToken;
            Notify(e->block);
            return;
        }
    }
    event->state = 1;
    for (WaiterElement* e = event->waiters.first; e; e = e->next)
    {
        if (e->block->waitAll)
            Notify(e->block);
    }
}

void FreeEvent(OSEventObject* event)
{
    pthread_mutex_destroy(&event->waiters.mutex);
    delete event;
}

void list_delete(OSEventObject* event, WaiterElement* element)
{
    pthread_mutex_lock(&event->waiters.mutex);
    list_unlink(event, element);
    if (element->woken == SetToken && !event->destroyed)
        DeliverAutoSet(event);
    element->woken = NoToken;
    const bool release = event->destroyed && event->waiters.first == nullptr;
    pthread_mutex_unlock(&event->waiters.mutex);
    if (release)
        FreeEvent(event);
}

// Wakes the waits present now: all of them for a manual-reset event, the oldest
// wait-for-any without a token for an auto-reset one. Waits for all only look
// at the state, so a pulse does not release them.
void Release(OSEventObject* event, bool leaveSignalled)
{
    pthread_mutex_lock(&event->waiters.mutex);
    if (event->manualReset)
    {
        event->state = leaveSignalled ? 1 : 0;
        for (WaiterElement* e = event->waiters.first; e; e = e->next)
        {
            if (!e->block->waitAll && e->woken == NoToken)
                e->woken = ReleaseToken;
            Notify(e->block);
        }
    }
    else if (leaveSignalled)
    {
        DeliverAutoSet(event);
    }
    else
    {
        event->state = 0;
        for (WaiterElement* e = event->waiters.first; e; e = e->next)
        {
            if (!e->block->waitAll && e->woken == NoToken)
            {
                e->woken = ReleaseToken;
                Notify(e->block);
                break;
            }
        }
    }
    pthread_mutex_unlock(&event->waiters.mutex);
}

// A wait's registration on its events; unlinking runs in the destructor, so a
// thread cancelled while it waits leaves no element behind.
class Registration
{
  public:
    Registration(unsigned long count, const OSEVENT* events, WaitBlock* block)
        : m_count(count), m_events(events), m_elements(new (std::nothrow) WaiterElement[count])
    {
        if (!m_elements)
            return;
        for (unsigned long i = 0; i < count; ++i)
        {
            m_elements[i] = WaiterElement{nullptr, nullptr, block, NoToken};
            pthread_mutex_lock(&events[i]->waiters.mutex);
            list_add(events[i], &m_elements[i]);
            pthread_mutex_unlock(&events[i]->waiters.mutex);
            m_added = i + 1;
        }
    }
    ~Registration()
    {
        for (unsigned long i = 0; i < m_added; ++i)
            list_delete(m_events[i], &m_elements[i]);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    bool Ok() const { return m_elements != nullptr; }
    WaiterElement& Element(unsigned long i) { return m_elements[i]; }

  private:
    unsigned long m_count;
    const OSEVENT* m_events;
    std::unique_ptr<WaiterElement[]> m_elements;
    unsigned long m_added = 0;
};

// Owns the wait block's mutex while locked; a cancelled condition wait returns
// with the mutex held, and the unwinding releases it here.
class BlockLock
{
  public:
    explicit BlockLock(WaitBlock* block) : m_block(block) { pthread_mutex_lock(&block->mutex); }
    ~BlockLock() { pthread_mutex_unlock(&m_block->mutex); }
    BlockLock(const BlockLock&) = delete;
    BlockLock& operator=(const BlockLock&) = delete;

  private:
    WaitBlock* m_block;
};

class WaitBlockHolder
{
  public:
    explicit WaitBlockHolder(bool waitAll)
    {
        m_block.notified = false;
        m_block.waitAll = waitAll;
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        m_ok = pthread_mutex_init(&m_block.mutex, nullptr) == 0;
        if (m_ok && pthread_cond_init(&m_block.cond, &attributes) != 0)
        {
            pthread_mutex_destroy(&m_block.mutex);
            m_ok = false;
        }
        pthread_condattr_destroy(&attributes);
    }
    ~WaitBlockHolder()
    {
        if (!m_ok)
            return;
        pthread_cond_destroy(&m_block.cond);
        pthread_mutex_destroy(&m_block.mutex);
    }
    WaitBlockHolder(const WaitBlockHolder&) = delete;
    WaitBlockHolder& operator=(const WaitBlockHolder&) = delete;

    bool Ok() const { return m_ok; }
    WaitBlock* Get() { return &m_block; }

  private:
    WaitBlock m_block;
    bool m_ok = false;
};

// Scan results besides an index.
constexpr long NothingYet = -3;
constexpr long Gone = -4; // nothing signalled, and an event has been destroyed

std::atomic<void (*)()> g_beforeSleep{nullptr};

long ScanAny(unsigned long count, const OSEVENT* events, Registration& registration)
{
    bool anyDestroyed = false;
    for (unsigned long i = 0; i < count; ++i)
    {
        OSEventObject* event = events[i];
        WaiterElement& element = registration.Element(i);
        bool signalled = false;
        pthread_mutex_lock(&event->waiters.mutex);
        if (element.woken != NoToken)
        {
            element.woken = NoToken;
            signalled = true;
        }
        else if (event->state == 1)
        {
            if (!event->manualReset)
                event->state = 0;
            signalled = true;
        }
        anyDestroyed = anyDestroyed || event->destroyed;
        pthread_mutex_unlock(&event->waiters.mutex);
        if (signalled)
            return static_cast<long>(i);
    }
    return anyDestroyed ? Gone : NothingYet;
}

long ScanAll(const std::unique_ptr<OSEventObject*[]>& sorted, unsigned long unique)
{
    for (unsigned long i = 0; i < unique; ++i)
        pthread_mutex_lock(&sorted[i]->waiters.mutex);
    long result = 0;
    for (unsigned long i = 0; i < unique && result == 0; ++i)
    {
        if (sorted[i]->destroyed)
            result = Gone;
        else if (sorted[i]->state != 1)
            result = NothingYet;
    }
    if (result == 0)
    {
        for (unsigned long i = 0; i < unique; ++i)
        {
            if (!sorted[i]->manualReset)
                sorted[i]->state = 0;
        }
    }
    for (unsigned long i = unique; i > 0; --i)
        pthread_mutex_unlock(&sorted[i - 1]->waiters.mutex);
    return result;
}

bool Deadline(unsigned long timeoutMs, timespec& deadline)
{
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0)
        return false;
    deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L)
    {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return true;
}
} // namespace

namespace oslayer
{
OSEVENT CreateEvent(bool manualReset)
{
    auto* event =
        new (std::nothrow) OSEventObject{0, WaiterList{nullptr, nullptr, {}}, manualReset ? 1 : 0, false};
    if (!event)
        return nullptr;
    if (pthread_mutex_init(&event->waiters.mutex, nullptr) != 0)
    {
        delete event;
        return nullptr;
    }
    return event;
}

void DestroyEvent(OSEVENT event)
{
    if (!event)
        return;
    pthread_mutex_lock(&event->waiters.mutex);
    const bool idle = event->waiters.first == nullptr;
    if (!idle)
    {
        event->destroyed = true;
        for (WaiterElement* e = event->waiters.first; e; e = e->next)
            Notify(e->block);
    }
    pthread_mutex_unlock(&event->waiters.mutex);
    if (idle)
        FreeEvent(event);
}

void SetEvent(OSEVENT event)
{
    if (event)
        Release(event, true);
}

void PulseEvent(OSEVENT event)
{
    if (event)
        Release(event, false);
}

void ResetEvent(OSEVENT event)
{
    if (!event)
        return;
    pthread_mutex_lock(&event->waiters.mutex);
    event->state = 0;
    pthread_mutex_unlock(&event->waiters.mutex);
}

long WaitForMultipleObjects(unsigned long count, const OSEVENT* events, bool waitAll, unsigned long timeoutMs)
{
    if (count == 0 || !events)
        return WaitFailed;
    for (unsigned long i = 0; i < count; ++i)
    {
        if (!events[i])
            return WaitFailed;
    }
    const bool limited = timeoutMs < OS_INFINITE;
    timespec deadline{};
    if (limited && timeoutMs != 0 && !Deadline(timeoutMs, deadline))
        return WaitFailed;

    std::unique_ptr<OSEventObject*[]> sorted;
    unsigned long unique = 0;
    if (waitAll)
    {
        sorted.reset(new (std::nothrow) OSEventObject*[count]);
        if (!sorted)
            return WaitFailed;
        std::copy(events, events + count, sorted.get());
        std::sort(sorted.get(), sorted.get() + count);
        unique = static_cast<unsigned long>(std::unique(sorted.get(), sorted.get() + count) - sorted.get());
    }

    WaitBlockHolder holder(waitAll);
    if (!holder.Ok())
        return WaitFailed;
    WaitBlock* block = holder.Get();
    Registration registration(count, events, block);
    if (!registration.Ok())
        return WaitFailed;

    for (;;)
    {
        {
            BlockLock lock(block);
            block->notified = false;
        }
        const long result = waitAll ? ScanAll(sorted, unique) : ScanAny(count, events, registration);
        if (result >= 0)
            return result;
        if (result == Gone)
        {
            // Fails only when nothing was signalled while the scan ran: a scan
            // that overlapped a signal must look again.
            BlockLock lock(block);
            if (!block->notified)
                return WaitFailed;
            continue;
        }
        if (limited && timeoutMs == 0)
            return WaitTimedOut;
        if (auto hook = g_beforeSleep.load(std::memory_order_acquire))
            hook();

        BlockLock lock(block);
        while (!block->notified)
        {
            const int rc = limited ? pthread_cond_timedwait(&block->cond, &block->mutex, &deadline)
                                   : pthread_cond_wait(&block->cond, &block->mutex);
            if (rc == ETIMEDOUT && !block->notified)
                return WaitTimedOut;
        }
    }
}

void SetBeforeSleepHook(void (*hook)())
{
    g_beforeSleep.store(hook, std::memory_order_release);
}

unsigned long WaiterCount(OSEVENT event)
{
    if (!event)
        return 0;
    unsigned long count = 0;
    pthread_mutex_lock(&event->waiters.mutex);
    for (WaiterElement* e = event->waiters.first; e; e = e->next)
        ++count;
    pthread_mutex_unlock(&event->waiters.mutex);
    return count;
}
} // namespace oslayer

namespace
{
CK_RV CreateInto(OSEVENT* event, bool manualReset)
{
    if (!event)
        return CKR_ARGUMENTS_BAD;
    *event = oslayer::CreateEvent(manualReset);
    return *event ? CKR_OK : CKR_FUNCTION_FAILED;
}
} // namespace

extern "C"
{
    CK_RV OSCreateEvent(OSEVENT* event)
    {
        return CreateInto(event, true);
    }

    CK_RV OSCreateEventAutoReset(OSEVENT* event)
    {
        return CreateInto(event, false);
    }

    // Names are not shared between processes here: every call makes a new event.
    CK_RV OSOpenGlobalEvent(OSEVENT* event, const char*)
    {
        return OSCreateEvent(event);
    }

    CK_RV OSCreateGlobalEvent(OSEVENT* event, const char*)
    {
        return OSCreateEvent(event);
    }

    CK_RV OSDestroyEvent(OSEVENT event)
    {
        if (!event)
            return CKR_ARGUMENTS_BAD;
        oslayer::DestroyEvent(event);
        return CKR_OK;
    }

    CK_RV OSSetEvent(OSEVENT event)
    {
        if (!event)
            return CKR_ARGUMENTS_BAD;
        oslayer::SetEvent(event);
        return CKR_OK;
    }

    CK_RV OSResetEvent(OSEVENT event)
    {
        if (!event)
            return CKR_ARGUMENTS_BAD;
        oslayer::ResetEvent(event);
        return CKR_OK;
    }

    CK_RV OSPulseEvent(OSEVENT event)
    {
        if (!event)
            return CKR_ARGUMENTS_BAD;
        oslayer::PulseEvent(event);
        return CKR_OK;
    }

    CK_RV OSWaitForEventsTimeout(const OSEVENT* events, CK_ULONG count, CK_ULONG timeoutMs, CK_ULONG* index)
    {
        if (!index)
            return CKR_ARGUMENTS_BAD;
        const long result = oslayer::WaitForMultipleObjects(count, events, false, timeoutMs);
        if (result == oslayer::WaitTimedOut && timeoutMs < OS_INFINITE)
        {
            *index = OS_WAIT_TIMEOUT_INDEX;
            return CKR_OK;
        }
        if (result < 0 || static_cast<CK_ULONG>(result) >= count)
            return CKR_FUNCTION_FAILED;
        *index = static_cast<CK_ULONG>(result);
        return CKR_OK;
    }

    CK_RV OSWaitForEvents(const OSEVENT* events, CK_ULONG count, CK_ULONG* index)
    {
        return OSWaitForEventsTimeout(events, count, OS_INFINITE, index);
    }
}
