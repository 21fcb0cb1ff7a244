/*
 * Keeps the listeners of a card and the bookkeeping of its update locks, all under one recursive
 * mutex. Listeners sit in a fixed array whose freed slots are reused. EnterUpdate and LeaveUpdate
 * must come in pairs; only the outermost entry starts a new update and runs the waiting first
 * task.
 */
#include "Smartcard.h"

namespace TarskCard
{
CSmartcard::CSmartcard() : mListeners{}, mListenerCount(0) {}

CSmartcard::~CSmartcard() = default;

unsigned CSmartcard::AddListener(CSmartcardListener* listener)
{
    std::lock_guard<std::recursive_mutex> guard(mCardMutex);
    // Starts as the end of the used range; the loop replaces it with the first hole, if there is
    // one.
    unsigned freeSlot = mListenerCount;
    for (unsigned i = 0; i < mListenerCount; ++i)
    {
        if (mListeners[i] == listener)
            return i;
        if (!mListeners[i] && freeSlot == mListenerCount)
            freeSlot = i;
    }
    if (freeSlot == MaxListeners)
        return MaxListeners;
    mListeners[freeSlot] = listener;
    if (freeSlot == mListenerCount)
        ++mListenerCount;
    return freeSlot;
}

unsigned CSmartcard::RemoveListener(CSmartcardListener* listener)
{
    std::lock_guard<std::recursive_mutex> guard(mCardMutex);
    for (unsigned i = 0; i < mListenerCount; ++i)
    {
        if (mListeners[i] != listener)
            continue;
        mListeners[i] = nullptr;
        // Only the last slot shrinks the range. With three listeners, removing the second leaves a
        // hole and the count at 3, so the others keep their index.
        if (i + 1 == mListenerCount)
            --mListenerCount;
        return i;
    }
    return mListenerCount;
}

void CSmartcard::Invalidate(const CBinString& readerName)
{
    std::lock_guard<std::recursive_mutex> guard(mCardMutex);
    for (unsigned i = 0; i < mListenerCount; ++i)
    {
        // The lock is held during the call; being recursive, it lets a listener add or remove
        // itself from here.
        if (mListeners[i])
            mListeners[i]->Invalidate(readerName);
    }
}

unsigned CSmartcard::ListenerSlotsInUse()
{
    std::lock_guard<std::recursive_mutex> guard(mCardMutex);
    return mListenerCount;
}

void CSmartcard::EnterUpdate()
{
    std::lock_guard<std::recursive_mutex> guard(mCardMutex);
    // Locks inside the outermost one for update share its reads.
    if (mUpdateDepth++ != 0)
        return;
    // Moves on once per outermost lock, so two nested entries share one serial and the next
    // separate one gets a new value.
    ++mUpdateSerial;
    RunFirstUpdateTask();
}

void CSmartcard::RunFirstUpdateTask()
{
    std::lock_guard<std::recursive_mutex> guard(mCardMutex);
    if (!mFirstUpdateTask)
        return;
    // Taken out before it runs, so a nested call from within the task finds nothing and does not
    // start it again.
    std::function<bool()> task = std::move(mFirstUpdateTask);
    mFirstUpdateTask = nullptr;
    // An unfinished task goes back for the next attempt, replacing one that was set while it ran.
    if (!task())
        mFirstUpdateTask = std::move(task);
}

void CSmartcard::AtFirstUpdate(std::function<bool()> task)
{
    std::lock_guard<std::recursive_mutex> guard(mCardMutex);
    // There is room for one task: a new one replaces a task still waiting.
    mFirstUpdateTask = std::move(task);
}

void CSmartcard::LeaveUpdate()
{
    std::lock_guard<std::recursive_mutex> guard(mCardMutex);
    // The depth is unsigned; without the test an unmatched call would wrap it round and no later
    // lock would count as outermost.
    if (mUpdateDepth > 0)
        --mUpdateDepth;
}
} // namespace TarskCard
