#include "CardHold.h"

#include "PcscForkGate.h"
#include "UserNoteDirectory.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace Prynn23Card
{
namespace
{
// Enough to tell readers apart; a longer name is cut, which at worst makes two readers' processes
// take turns with each other.
const size_t MaxNameBytes = 60;

int OpenWaitingFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()))
    {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// The waiters' line in the waiting file: each takes the next number (kept in the file's first
// eight bytes, under a lock of byte 0) and holds a lock of the byte at that number while it waits.
bool LockBytes(int fd, short type, off_t start, int command)
{
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = 1;
    return fcntl(fd, command, &range) == 0;
}

off_t TakeNumber(int fd)
{
    if (!LockBytes(fd, F_WRLCK, 0, F_OFD_SETLKW))
        return 0;
    uint64_t number = 0;
    if (pread(fd, &number, sizeof number, 0) != static_cast<ssize_t>(sizeof number) || number >= (1ull << 60))
        number = 0;
    ++number;
    const bool written = pwrite(fd, &number, sizeof number, 0) == static_cast<ssize_t>(sizeof number);
    LockBytes(fd, F_UNLCK, 0, F_OFD_SETLK);
    return written ? static_cast<off_t>(number) : 0;
}

// Another process holds a number below this one.
bool EarlierInLine(int fd, off_t number)
{
    struct flock range = {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 1;
    range.l_len = number - 1;
    return number > 1 && fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

// A waiter before this one that never gets the card (stopped, say) holds the others back no longer.
const std::chrono::seconds LongestWaitInLine{3};

// The holds of the process, a list through the holds themselves (nothing to free at unload), for
// the fork handlers; its mutex is held across a fork, so none comes or goes.
pthread_mutex_t gHoldsMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t gHoldsOnce = PTHREAD_ONCE_INIT;
CCardHold* gFirstHold = nullptr;
} // namespace

constexpr std::chrono::milliseconds CCardHold::TurnGap;
constexpr std::chrono::milliseconds CCardHold::LoneGap;
constexpr std::chrono::milliseconds CCardHold::ShortestTurn;

void CCardHold::LeaveCardsBeforeFork()
{
    pthread_mutex_lock(&gHoldsMutex);
    for (CCardHold* hold = gFirstHold; hold; hold = hold->mNextHold)
    {
        // A call in progress keeps its transaction; the keeper holds the mutex for a moment only.
        std::unique_lock<std::recursive_mutex> card(hold->mCardMutex, std::defer_lock);
        for (int i = 0; i < 20 && !card.try_lock(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (card.owns_lock())
            hold->End();
    }
}

void CCardHold::ForkDone()
{
    pthread_mutex_unlock(&gHoldsMutex);
}

void CCardHold::ForgetParentHolds()
{
    // The parent's card objects are never used here: nothing of theirs is ended from the child.
    pthread_mutex_init(&gHoldsMutex, nullptr);
    gFirstHold = nullptr;
}

CCardHold::CCardHold(std::recursive_mutex& cardMutex, BeginFunction begin, EndFunction end,
                     std::chrono::milliseconds keepFor, HeldFunction held)
    : mCardMutex(cardMutex), mBegin(std::move(begin)), mEnd(std::move(end)), mHeld(std::move(held)),
      mKeepFor(keepFor),
      mLongestTurn(std::max<std::chrono::milliseconds>(10 * keepFor, std::chrono::seconds(1)))
{
    pthread_once(&gHoldsOnce, [] { PcscAtFork(LeaveCardsBeforeFork, ForkDone, ForgetParentHolds); });
    pthread_mutex_lock(&gHoldsMutex);
    mNextHold = gFirstHold;
    if (gFirstHold)
        gFirstHold->mPreviousHold = this;
    gFirstHold = this;
    pthread_mutex_unlock(&gHoldsMutex);
}

CCardHold::~CCardHold()
{
    pthread_mutex_lock(&gHoldsMutex);
    (mPreviousHold ? mPreviousHold->mNextHold : gFirstHold) = mNextHold;
    if (mNextHold)
        mNextHold->mPreviousHold = mPreviousHold;
    pthread_mutex_unlock(&gHoldsMutex);
    if (mKeeper.joinable())
    {
        {
            std::lock_guard<std::mutex> wake(mKeeperMutex);
            mKeeperStop = true;
        }
        mKeeperWake.notify_all();
        mKeeper.join();
    }
    {
        std::lock_guard<std::recursive_mutex> card(mCardMutex);
        End();
    }
    SetReader(std::string());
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

void CCardHold::SetReader(const std::string& name)
{
    // A directory that cannot be used is not tried again for the same reader.
    if (name == mReader)
        return;
    for (int* fd : {&mWaitFd, &mLookFd})
        if (*fd >= 0)
        {
            close(*fd);
            *fd = -1;
        }
    mReader = name;
    if (name.empty())
        return;
    std::string file = "turn-";
    for (size_t i = 0; i < name.size() && i < MaxNameBytes; ++i)
    {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%.2x", static_cast<unsigned char>(name[i]));
        file += hex;
    }
    // Beside the PIN change notes, in the first place where the file can be had. Two opens, two
    // locks: the look must not find this process's own wait.
    UserNoteDirectory::InFirstPlace(
        [&](const std::string& directory)
        {
            mWaitFd = OpenWaitingFile(directory + "/" + file);
            mLookFd = mWaitFd >= 0 ? OpenWaitingFile(directory + "/" + file) : -1;
            if (mLookFd >= 0 || mWaitFd < 0)
                return mLookFd >= 0;
            const int failed = errno;
            close(mWaitFd);
            mWaitFd = -1;
            errno = failed;
            return false;
        });
}

bool CCardHold::OthersWait()
{
    if (mLookFd < 0 || flock(mLookFd, LOCK_EX | LOCK_NB) != 0)
        return mLookFd >= 0 && errno == EWOULDBLOCK;
    flock(mLookFd, LOCK_UN);
    return false;
}

bool CCardHold::Tell()
{
    // Another process's look holds the file for a moment only.
    bool told = false;
    for (int i = 0; mWaitFd >= 0 && !told && i < 100; ++i)
        told = flock(mWaitFd, LOCK_SH | LOCK_NB) == 0;
    return told;
}

void CCardHold::Untell(bool told)
{
    if (told)
        flock(mWaitFd, LOCK_UN);
}

off_t CCardHold::WaitInLine()
{
    const off_t number = TakeNumber(mWaitFd);
    if (number <= 0 || !LockBytes(mWaitFd, F_RDLCK, number, F_OFD_SETLK))
        return 0;
    const Clock::time_point end = Clock::now() + LongestWaitInLine;
    while (EarlierInLine(mWaitFd, number) && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return number;
}

bool CCardHold::BeginTold(bool wait, bool inLine)
{
    const bool told = Tell();
    // Within a transaction of its own the begin waits for no one.
    const off_t number = told && inLine && !(mHeld && mHeld()) ? WaitInLine() : 0;
    const bool failed = mBegin(wait);
    if (number > 0)
        LockBytes(mWaitFd, F_UNLCK, number, F_OFD_SETLK);
    Untell(told);
    return failed;
}

bool CCardHold::Begin(bool wait)
{
    if (mYielding)
        YieldTurn();
    if (BeginTold(wait))
        return true;
    mBegunOutsideLock = Clock::now();
    return false;
}

bool CCardHold::TurnIsOver(Clock::time_point now)
{
    const auto turn = now - mTurnBegan;
    mGap = turn >= ShortestTurn && OthersWait() ? TurnGap : LoneGap;
    return turn >= mLongestTurn || mGap == TurnGap;
}

void CCardHold::YieldTurn()
{
    // The whole gap, even once a waiter took the card: its call takes it more than once (a
    // connection check, then its lock), and should find it free each time.
    std::this_thread::sleep_until(mLastEnd + mGap);
}

bool CCardHold::ForkedSinceBegin() const
{
    return mForksAtBegin != PcscForks();
}

CCardHold::Start CCardHold::Open(bool wait, uint64_t& serial)
{
    mTookKept = false;
    if (mKept)
    {
        mKept = false;
        const bool over = TurnIsOver(Clock::now());
        if (!over && !ForkedSinceBegin())
        {
            serial = mKeptSerial;
            mTookKept = true;
            return Start::Kept;
        }
        EndNow();
        mYielding = over;
    }
    if (mYielding)
        YieldTurn();
    const Clock::time_point asked = Clock::now();
    // A call that had the card for its connection check a moment ago goes on before those in line.
    if (BeginTold(wait, asked - mBegunOutsideLock >= TurnGap))
        return Start::Failed;
    const Clock::time_point began = Clock::now();
    mForksAtBegin = PcscForks();
    // A new turn once the card was left free for a waiter, or another process had it meanwhile
    // (pcsc-lite's waiter sleeps 100 ms between its tries).
    if (mYielding || asked - mLastEnd >= TurnGap || began - asked >= TurnGap / 3)
        mTurnBegan = began;
    mYielding = false;
    return Start::Begun;
}

bool CCardHold::Close(uint64_t serial, bool keep, bool sent)
{
    const bool tookKept = mTookKept;
    mTookKept = false;
    const Clock::time_point now = Clock::now();
    if (TurnIsOver(now))
        mYielding = true;
    // Nothing read under it, nothing to keep it for: only a kept transaction's time goes on. One
    // begun before a fork is shared with the child.
    if (mYielding || !keep || mKeepFor.count() == 0 || (!sent && !tookKept) || ForkedSinceBegin())
        return EndNow();
    if (!mKeeper.joinable())
    {
        try
        {
            mKeeper = std::thread([this] { KeeperLoop(); });
        }
        catch (const std::system_error&)
        {
            return EndNow();
        }
    }
    mKept = true;
    mKeptSerial = serial;
    if (sent || !tookKept)
        mKeptUntil = now + mKeepFor;
    {
        std::lock_guard<std::mutex> wake(mKeeperMutex);
        mKeeperDue = true;
        mKeeperAt = mKeptUntil;
    }
    mKeeperWake.notify_all();
    return true;
}

bool CCardHold::EndNow()
{
    mLastEnd = Clock::now();
    return !mEnd();
}

void CCardHold::End()
{
    if (!mKept)
        return;
    mKept = false;
    EndNow();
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
