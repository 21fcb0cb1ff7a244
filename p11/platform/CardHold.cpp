#include "CardHold.h"

#include <cstdlib>
#include <system_error>

namespace Prynn23Card
{
CCardHold::CCardHold(std::recursive_mutex& cardMutex, BeginFunction begin, EndFunction end,
                     std::chrono::milliseconds keepFor)
    : mCardMutex(cardMutex), mBegin(std::move(begin)), mEnd(std::move(end)), mKeepFor(keepFor)
{
}

CCardHold::~CCardHold()
{
    if (mKeeper.joinable())
    {
        {
            std::lock_guard<std::mutex> wake(mKeeperMutex);
            mKeeperStop = true;
        }
        mKeeperWake.notify_all();
        mKeeper.join();
    }
    std::lock_guard<std::recursive_mutex> card(mCardMutex);
    End();
}

// How long the transaction is kept after a call: long enough for the next call of a program's
// burst, short beside what another process waiting for the card notices.
std::chrono::milliseconds CCardHold::KeepTimeFromEnvironment()
{
    const long fallBack = 100;
    const char* text = std::getenv("DUNVALE_CARD_HOLD_MS");
    if (!text || !*text)
        return std::chrono::milliseconds(fallBack);
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 0 || value > 60000)
        return std::chrono::milliseconds(fallBack);
    return std::chrono::milliseconds(value);
}

CCardHold::Start CCardHold::Open(bool wait, uint64_t& serial)
{
    if (mKept)
    {
        mKept = false;
        serial = mKeptSerial;
        return Start::Kept;
    }
    if (mBegin(wait))
        return Start::Failed;
    mBurstBegan = Clock::now();
    return Start::Begun;
}

bool CCardHold::Close(uint64_t serial, bool keep)
{
    if (keep && Keep(serial))
        return true;
    return !mEnd();
}

bool CCardHold::Keep(uint64_t serial)
{
    // A process whose calls never pause lets go once a burst has lasted a while: another
    // process's next look finds the card free between two of its calls.
    if (mKeepFor.count() == 0 || Clock::now() - mBurstBegan >= 10 * mKeepFor)
        return false;
    if (!mKeeper.joinable())
    {
        try
        {
            mKeeper = std::thread([this] { KeeperLoop(); });
        }
        catch (const std::system_error&)
        {
            return false;
        }
    }
    mKept = true;
    mKeptSerial = serial;
    mKeptUntil = Clock::now() + mKeepFor;
    {
        std::lock_guard<std::mutex> wake(mKeeperMutex);
        mKeeperDue = true;
        mKeeperAt = mKeptUntil;
    }
    mKeeperWake.notify_all();
    return true;
}

void CCardHold::End()
{
    if (!mKept)
        return;
    mKept = false;
    mEnd();
}

void CCardHold::KeeperLoop()
{
    std::unique_lock<std::mutex> wake(mKeeperMutex);
    while (!mKeeperStop)
    {
        if (!mKeeperDue)
        {
            mKeeperWake.wait(wake);
            continue;
        }
        if (Clock::now() < mKeeperAt)
        {
            mKeeperWake.wait_until(wake, mKeeperAt);
            continue;
        }
        mKeeperDue = false;
        wake.unlock();
        // Never waits for the card mutex: its holder may be ending the card object, and waits for
        // this thread. A lock taken since has moved the time on, or holds the card now (a lock
        // holds the card mutex until its unlock).
        std::unique_lock<std::recursive_mutex> card(mCardMutex, std::try_to_lock);
        if (card.owns_lock() && mKept && Clock::now() >= mKeptUntil)
            End();
        const bool busy = !card.owns_lock();
        if (card.owns_lock())
            card.unlock();
        wake.lock();
        if (busy && !mKeeperDue)
        {
            mKeeperDue = true;
            mKeeperAt = Clock::now() + std::chrono::milliseconds(10);
        }
    }
}
} // namespace Prynn23Card
