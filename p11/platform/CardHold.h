// The card's PC/SC transaction kept after the outermost unlock of a card lock, for a short idle
// time (DUNVALE_CARD_HOLD_MS, 100 ms by default, 0 for none): a lock taken within it is the same
// card lock to the card as far as other processes go, so what guards a lock against them (the
// PIN's change date, the change stamp) is read once for a burst of calls. A thread of its own ends
// the transaction when the time is up; a lock that sent the card nothing keeps no time of its own.
//
// Turns: pcsc-lite's waiter for a transaction asks again only every 100 ms, so a process that ends
// its transaction and begins the next at once keeps everyone else out. A turn is the time this
// process has the card without leaving it free for longer than that; after a turn it leaves the
// card free for a whole gap, even once a waiter took it (a call takes the card more than once: a
// connection check, then its lock). The module's processes tell each other they wait (a shared
// lock on a file per reader in the first of the user's note places, taken around every transaction begun
// and every connection made) and wait in the order they came (pcsc-lite's waiters take the card in
// no order, so one of three could lose turn after turn): one that sees a waiter ends its turn once
// it has lasted ShortestTurn and leaves TurnGap; one that sees none after ten idle times (a second
// at least) and leaves LoneGap, long enough for a program it cannot see to connect and begin its
// transaction in the one gap (pcscd holds a connection back while a transaction is held).
//
// Every lock of the line is taken with a limit (LongestWaitInLine): one that stays taken (its
// holder stopped) costs a process that wait once, then the process passes it over. Once a second
// the holder whose turn ends leaves the card to programs no file shows, even with waiters in line:
// it marks the gap in the file, and those in line wait it out too. So that they can, a process
// marks in the file while it has the card for a lock, and the first in line waits for that mark
// to go before it asks pcsc-lite (whose waiter would take the card at its next try, gap or not).
//
// One turn file a reader for every process of the user, whatever its environment: in the
// account's runtime folder (/run/user/UID) when it is the user's, whether or not XDG_RUNTIME_DIR
// names it, else in the module's folder in the home, else in /tmp/dunvale-UID. At every turn the
// process checks that the file it has open is still the one at the path, and opens it again if
// not (a cleaner or a logout took it). One it may only read, it opens read-only: it draws no
// number (it waits as a program the line does not order), but tells the others it waits, sees
// theirs and keeps out of the gaps left for the unseen; never a line of its own elsewhere.
//
// A fork ends the transaction kept between calls (a call using one keeps it), and the parent keeps
// none begun before the fork: the child holds the connection's pcscd socket, and pcscd would keep
// the transaction after the parent's death for as long as the child lives. The child closes its
// copies of the turn file (closing, never unlocking: the locks belong to the open file, which the
// parent still uses), so it keeps no place in line.
//
// The card object asks it for the transaction at its outermost lock and gives it back at its
// outermost unlock; it begins and ends the transaction through the two functions it is made with.
// Every call but the keeper thread's and the fork handler's comes under the card mutex; those two
// only try it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace Prynn23Card
{
class CCardHold
{
  public:
    typedef std::chrono::steady_clock Clock;
    // Both answer true when PC/SC failed, as the transport does.
    typedef std::function<bool(bool wait)> BeginFunction;
    typedef std::function<bool()> EndFunction;
    // Whether the process has the card in a transaction now: a begin inside it waits for no one.
    typedef std::function<bool()> HeldFunction;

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
    // A try, then an answer and the next request: a connection and a transaction's begin.
    static constexpr std::chrono::milliseconds LoneGap{250};
    static constexpr std::chrono::milliseconds ShortestTurn{200};
    // The longest a lock of the line, or the one before in line, holds a process back.
    static constexpr std::chrono::seconds LongestWaitInLine{3};
    // How often the card is left to programs no file shows.
    static constexpr std::chrono::seconds UnseenEvery{1};

    // Where the turn files go (made when missing); empty when no place can hold them.
    static std::string TurnDirectory();

    CCardHold(std::recursive_mutex& cardMutex, BeginFunction begin, EndFunction end,
              std::chrono::milliseconds keepFor, HeldFunction held = nullptr);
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
    // the others see, after the gap a turn left; true when PC/SC failed.
    bool Begin(bool wait);
    // connect() run as a waiter the others see: pcscd holds a connection back while another
    // process has a transaction.
    template <class Connect> auto AsWaiter(Connect connect) -> decltype(connect())
    {
        const bool told = Tell();
        auto result = connect();
        Untell(told);
        return result;
    }
    // Ends a kept transaction now (a disconnection, another connection's turn).
    void End();

    // The idle time DUNVALE_CARD_HOLD_MS names.
    static std::chrono::milliseconds KeepTimeFromEnvironment();

  private:
    bool TurnIsOver(Clock::time_point now);
    bool OthersWait();
    bool Tell();
    void Untell(bool told);
    bool BeginTold(bool wait, bool inLine = true);
    off_t WaitInLine();
    off_t FirstEarlier(off_t number) const;
    bool LockNumbers();
    bool UnseenDue(bool lone);
    void WaitWhileHeld();
    void WaitWhileLeftFree();
    bool TurnFileWent() const;
    void CheckTurnFile();
    void OpenTurnFile();
    void CloseTurnFile();
    void YieldTurn();
    bool ForkedSinceBegin() const;
    static void LeaveCardsBeforeFork();
    static void ForkDone();
    static void ForgetParentHolds();
    bool EndNow();
    void KeeperLoop();

    std::recursive_mutex& mCardMutex;
    const BeginFunction mBegin;
    const EndFunction mEnd;
    const HeldFunction mHeld;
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
    // The turn ended: the next transaction waits until the card was left free for mGap.
    bool mYielding = false;
    std::chrono::milliseconds mGap{TurnGap};
    // The last transaction begun outside a lock: the lock that follows it at once keeps its place.
    Clock::time_point mBegunOutsideLock;
    // The process's forks when the transaction under way was begun.
    unsigned long mForksAtBegin = 0;
    // The reader's waiting file, opened twice: one to wait on, one to look for others'.
    std::string mReader;
    std::string mTurnFile;
    int mWaitFd = -1;
    int mLookFd = -1;
    // The turn file was opened again: the turn under way ends as if others waited.
    bool mMoved = false;
    // A lock's transaction is marked in the turn file.
    bool mHolding = false;
    // The numbers' lock stayed taken for a whole wait: tried once a turn until it is free again.
    bool mNumbersStuck = false;
    // Numbers before this process's that held the line for a whole wait (their holder stopped or
    // gone with a copy of the file left open), passed over from then on.
    std::vector<off_t> mPassedOver;
    // The keeper thread and what it waits for, under mKeeperMutex (never taken before the card
    // mutex by the keeper).
    std::thread mKeeper;
    std::mutex mKeeperMutex;
    std::condition_variable mKeeperWake;
    bool mKeeperStop = false;
    bool mKeeperDue = false;
    Clock::time_point mKeeperAt;
    // The process's other holds, for the fork handlers.
    CCardHold* mPreviousHold = nullptr;
    CCardHold* mNextHold = nullptr;
};
} // namespace Prynn23Card
