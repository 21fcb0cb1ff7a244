#include "QZedkaThread.h"

#include "Log.h"
#include "dunvale_vendor.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace
{
// Qt's own synchronisation is invisible to ThreadSanitizer (Qt is not built
// with it), so the sanitizer learns of the one hand-off the owner relies on:
// the end of a run comes before finished() reaches the owner's thread.
class RunEnd
{
  public:
    explicit RunEnd(QZedkaThread* thread) : thread(thread) {}
    ~RunEnd()
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_release(thread);
#endif
    }
    RunEnd(const RunEnd&) = delete;
    RunEnd& operator=(const RunEnd&) = delete;

  private:
    QZedkaThread* thread;
};

void logDebug(const char* text)
{
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << text;
}
} // namespace

QZedkaThread::QZedkaThread(QPKCSManager* manager, quint64 operation) : manager(manager), operation(operation)
{
    logDebug("Thread: Initialize the thread");
#if defined(__SANITIZE_THREAD__)
    // Made before the owner connects its own receiver, so it is delivered first.
    connect(
        this, &QThread::finished, this, [this] { __tsan_acquire(this); }, Qt::QueuedConnection);
#endif
    if (operation != WAIT_FOR_SLOT_CHANGE)
        return;
    logDebug("Thread: Operation 'WAIT_FOR_SLOT_CHANGE'");
    QVector<CK_SLOT_ID> slotList;
    if (manager->getSlotList(false, &slotList) != 0)
        return;
    logDebug("Thread: Get the slot list");
    for (CK_SLOT_ID id : slotList)
    {
        CK_SLOT_INFO info{};
        if (manager->getSlotInfo(id, &info) == 0)
            slotInfos[id] = info;
    }
}

QZedkaThread::~QZedkaThread() = default;

void QZedkaThread::run()
{
    RunEnd end(this);
    if (operation != WAIT_FOR_SLOT_CHANGE)
    {
        lastResult = CKR_FUNCTION_NOT_SUPPORTED;
        return;
    }
    lastResult = manager->waitForSlotEvent(&slotID);
    if (lastResult != 0)
        return;
    const CK_SLOT_INFO before = slotInfos[slotID];
    CK_SLOT_INFO after{};
    lastResult = manager->getSlotInfo(slotID, &after);
    if (lastResult != 0)
        return;
    const bool wasPresent = before.flags & CKF_TOKEN_PRESENT;
    const bool isPresent = after.flags & CKF_TOKEN_PRESENT;
    const bool wasUnavailable = before.flags & CKF_SLOT_UNAVAILABLE;
    const bool isUnavailable = after.flags & CKF_SLOT_UNAVAILABLE;
    status = 0;
    if (wasPresent)
        status = isPresent ? SLOT_EVENT_TOKEN_CHANGED : SLOT_EVENT_TOKEN_REMOVED;
    else if (isPresent)
        status = SLOT_EVENT_TOKEN_INSERTED;
    if (wasUnavailable && !isUnavailable)
        status |= SLOT_EVENT_SLOT_AVAILABLE;
    else if (!wasUnavailable && isUnavailable)
        status |= SLOT_EVENT_SLOT_UNAVAILABLE;
    slotInfos[slotID] = after;
}
