#include "PcscForkGate.h"

#include "SCardTable.h"

#include <pthread.h>

#include <atomic>
#include <time.h>

namespace
{
// A fork that cannot get every call out of pcsc-lite by then goes ahead anyway: a
// transaction that another process keeps waiting must not hold the application's fork.
constexpr long ForkWaitMilliseconds = 3000;
constexpr long CancelRepeatMilliseconds = 5;
constexpr unsigned MaxWaits = 64;

pthread_once_t gOnce = PTHREAD_ONCE_INIT;
pthread_mutex_t gMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gIdle;   // no call in progress
pthread_cond_t gResume; // the fork is over
unsigned gInFlight = 0;
std::atomic<unsigned long> gForks{0};
bool gForking = false;
SCARDCONTEXT gWaits[MaxWaits] = {};

void InitConditions()
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&gIdle, &attr);
    pthread_cond_init(&gResume, &attr);
    pthread_condattr_destroy(&attr);
}

timespec After(long milliseconds)
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += milliseconds / 1000;
    t.tv_nsec += (milliseconds % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L)
    {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

bool Before(const timespec& deadline)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec < deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec < deadline.tv_nsec);
}

void Prepare()
{
    pthread_mutex_lock(&gMutex);
    gForking = true;
    const timespec deadline = After(ForkWaitMilliseconds);
    while (gInFlight != 0 && Before(deadline))
    {
        SCARDCONTEXT waits[MaxWaits];
        unsigned count = 0;
        for (SCARDCONTEXT c : gWaits)
            if (c != 0)
                waits[count++] = c;
        pthread_mutex_unlock(&gMutex);
        // Repeated: a cancel that reaches pcsc-lite before the wait began is lost.
        if (scard.SCardCancel != nullptr)
            for (unsigned i = 0; i < count; ++i)
                scard.SCardCancel(waits[i]);
        pthread_mutex_lock(&gMutex);
        if (gInFlight != 0)
        {
            const timespec step = After(CancelRepeatMilliseconds);
            pthread_cond_timedwait(&gIdle, &gMutex, &step);
        }
    }
    // Held across the fork, so no call starts in between.
}

void Parent()
{
    ++gForks;
    gForking = false;
    pthread_cond_broadcast(&gResume);
    pthread_mutex_unlock(&gMutex);
}

void Child()
{
    // Only the forking thread lives on, and it is in no call.
    gInFlight = 0;
    gForking = false;
    for (SCARDCONTEXT& c : gWaits)
        c = 0;
    pthread_mutex_init(&gMutex, nullptr);
    InitConditions();
}

void Install()
{
    InitConditions();
    pthread_atfork(Prepare, Parent, Child);
}
} // namespace

unsigned long PcscForks()
{
    return gForks.load();
}

void PcscAtFork(void (*prepare)(), void (*parent)(), void (*child)())
{
    // Preparation handlers run in the reverse order of their registration, the others in it.
    pthread_once(&gOnce, Install);
    pthread_atfork(prepare, parent, child);
}

CPcscCall::CPcscCall(SCARDCONTEXT waiting) : mWaiting(0)
{
    pthread_once(&gOnce, Install);
    pthread_mutex_lock(&gMutex);
    while (gForking)
        pthread_cond_wait(&gResume, &gMutex);
    ++gInFlight;
    if (waiting != 0)
        for (SCARDCONTEXT& c : gWaits)
            if (c == 0)
            {
                c = waiting;
                mWaiting = waiting;
                break;
            }
    pthread_mutex_unlock(&gMutex);
}

CPcscCall::~CPcscCall()
{
    pthread_mutex_lock(&gMutex);
    if (mWaiting != 0)
        for (SCARDCONTEXT& c : gWaits)
            if (c == mWaiting)
            {
                c = 0;
                break;
            }
    if (--gInFlight == 0)
        pthread_cond_broadcast(&gIdle);
    pthread_mutex_unlock(&gMutex);
}
