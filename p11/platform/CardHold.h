// The card's PC/SC transaction kept after the outermost unlock of a card lock, for a short idle
// time (DUNVALE_CARD_HOLD_MS, 100 ms by default, 0 for none): a lock taken within it is the same
// card lock to the card as far as other processes go, so what guards a lock against them (the
// PIN's change date, the change stamp) is read once for a burst of calls. A thread of its own ends
// the transaction when the time is up, and a burst is not kept past ten times that (a second by
// default).
//
// The card object asks it for the transaction at its outermost lock and gives it back at its
// outermost unlock; it begins and ends the transaction through the two functions it is made with.
// Every call but the keeper thread's comes under the card mutex; the keeper only tries it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace Prynn23Card
{
class CCardHold
{
  public:
    typedef std::chrono::steady_clock Clock;
    // Both answer true when PC/SC failed, as the transport does.
    typedef std::function<bool(bool wait)> BeginFunction;
    typedef std::function<bool()> EndFunction;

    enum class Start
    {
        // The transaction kept since the last unlock goes on: no other process reached the card.
        Kept,
        // A transaction of its own was begun.
        Begun,
        Failed
    };

    CCardHold(std::recursive_mutex& cardMutex, BeginFunction begin, EndFunction end,
              std::chrono::milliseconds keepFor);
    // Ends a kept transaction; the functions must still work.
    ~CCardHold();
    CCardHold(const CCardHold&) = delete;
    CCardHold& operator=(const CCardHold&) = delete;

    // The transaction for an outermost lock. Kept: serial is the lock's whose transaction it was.
    Start Open(bool wait, uint64_t& serial);
    // The outermost unlock of the lock serial: the transaction is kept when keep allows it, or
    // ended; false when ending it failed.
    bool Close(uint64_t serial, bool keep);
    // Ends a kept transaction now (a disconnection, another connection's turn).
    void End();

    // The idle time DUNVALE_CARD_HOLD_MS names.
    static std::chrono::milliseconds KeepTimeFromEnvironment();

  private:
    bool Keep(uint64_t serial);
    void KeeperLoop();

    std::recursive_mutex& mCardMutex;
    const BeginFunction mBegin;
    const EndFunction mEnd;
    // The idle time a transaction is kept after the outermost unlock; zero keeps none.
    const std::chrono::milliseconds mKeepFor;
    // Kept: the transaction of lock mKeptSerial, until mKeptUntil. A forked child never reaches
    // its parent's card objects: the library is not initialised there.
    bool mKept = false;
    uint64_t mKeptSerial = 0;
    Clock::time_point mKeptUntil;
    // When the burst's transaction began: a burst is not kept past ten idle times.
    Clock::time_point mBurstBegan;
    // The keeper thread and what it waits for, under mKeeperMutex (never taken before the card
    // mutex by the keeper).
    std::thread mKeeper;
    std::mutex mKeeperMutex;
    std::condition_variable mKeeperWake;
    bool mKeeperStop = false;
    bool mKeeperDue = false;
    Clock::time_point mKeeperAt;
};
} // namespace Prynn23Card
