// The card's PC/SC transaction kept after the outermost unlock of a card lock, for a short idle
// time (DUNVALE_CARD_HOLD_MS, 100 ms by default, 0 for none): a lock taken within it is the same
// card lock to the card as far as other processes go, so what guards a lock against them (the
// PIN's change date, the change stamp) is read once for a burst of calls. A thread of its own ends
// the transaction when the time is up; a lock that sent the card nothing keeps no time of its own.
//
// Turns: pcsc-lite's waiter for a transaction asks again only every 100 ms, so a process that ends
// its transaction and begins the next at once keeps everyone else out. A turn is the time this
// process has the card without leaving it free for longer than that; after a turn it leaves the
// card free until the waiter took it, or for TurnGap when it sees none. The module's processes
// tell each other they wait (a shared lock on a file per reader in the user's runtime directory,
// taken around every transaction begun): one that sees a waiter ends its turn once it has lasted
// ShortestTurn; one that sees none after ten idle times (a second at least), which bounds what an
// unseen waiter (another program, another user) waits and what a lone process gives up.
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
#include <string>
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

    // Longer than pcsc-lite's 100 ms between a waiter's tries.
    static constexpr std::chrono::milliseconds TurnGap{150};
    static constexpr std::chrono::milliseconds ShortestTurn{200};

    CCardHold(std::recursive_mutex& cardMutex, BeginFunction begin, EndFunction end,
              std::chrono::milliseconds keepFor);
    // Ends a kept transaction; the functions must still work.
    ~CCardHold();
    CCardHold(const CCardHold&) = delete;
    CCardHold& operator=(const CCardHold&) = delete;

    // The reader whose waiters this process tells and looks for.
    void SetReader(const std::string& name);
    // The transaction for an outermost lock. Kept: serial is the lock's whose transaction it was.
    Start Open(bool wait, uint64_t& serial);
    // The outermost unlock of the lock serial: the transaction is kept when keep allows it, or
    // ended; sent: the lock sent the card something. False when ending it failed.
    bool Close(uint64_t serial, bool keep, bool sent);
    // A transaction outside the card lock (recognition, a connection check), begun as a waiter
    // the others see; true when PC/SC failed.
    bool Begin(bool wait);
    // Ends a kept transaction now (a disconnection, another connection's turn).
    void End();

    // The idle time DUNVALE_CARD_HOLD_MS names.
    static std::chrono::milliseconds KeepTimeFromEnvironment();

  private:
    bool TurnIsOver(Clock::time_point now);
    bool OthersWait();
    void YieldTurn();
    bool EndNow();
    void KeeperLoop();

    std::recursive_mutex& mCardMutex;
    const BeginFunction mBegin;
    const EndFunction mEnd;
    // The idle time a transaction is kept after the outermost unlock; zero keeps none.
    const std::chrono::milliseconds mKeepFor;
    // A turn without a waiter seen.
    const std::chrono::milliseconds mLongestTurn;
    // Kept: the transaction of lock mKeptSerial, until mKeptUntil. A forked child never reaches
    // its parent's card objects: the library is not initialised there.
    bool mKept = false;
    uint64_t mKeptSerial = 0;
    Clock::time_point mKeptUntil;
    // The lock under way took the kept transaction: it goes on until mKeptUntil when it sends
    // nothing.
    bool mTookKept = false;
    // In a transaction of ours since mTurnBegan, never leaving the card free for TurnGap.
    Clock::time_point mTurnBegan;
    Clock::time_point mLastEnd;
    // The turn ended: the next transaction waits until others had the card.
    bool mYielding = false;
    // The reader's waiting file, opened twice: one to wait on, one to look for others'.
    std::string mReader;
    int mWaitFd = -1;
    int mLookFd = -1;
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
