#include "CardHold.h"

#include "UserNoteDirectory.h"

#include <fcntl.h>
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
} // namespace

constexpr std::chrono::milliseconds CCardHold::TurnGap;
constexpr std::chrono::milliseconds CCardHold::ShortestTurn;

CCardHold::CCardHold(std::recursive_mutex& cardMutex, BeginFunction begin, EndFunction end,
                     std::chrono::milliseconds keepFor)
    : mCardMutex(cardMutex), mBegin(std::move(begin)), mEnd(std::move(end)), mKeepFor(keepFor),
      mLongestTurn(std::max<std::chrono::milliseconds>(10 * keepFor, std::chrono::seconds(1)))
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

bool CCardHold::Begin(bool wait)
{
    // Another process's look holds the file for a moment only.
    bool told = false;
    for (int i = 0; mWaitFd >= 0 && !told && i < 100; ++i)
        told = flock(mWaitFd, LOCK_SH | LOCK_NB) == 0;
    const bool failed = mBegin(wait);
    if (told)
        flock(mWaitFd, LOCK_UN);
    return failed;
}

bool CCardHold::TurnIsOver(Clock::time_point now)
{
    const auto turn = now - mTurnBegan;
    return turn >= mLongestTurn || (turn >= ShortestTurn && OthersWait());
}

void CCardHold::YieldTurn()
{
    // A waiter of the module's is done waiting once it has the card; one unseen has the whole gap.
    const Clock::time_point until = mLastEnd + TurnGap;
    bool seen = false;
    for (Clock::time_point now = Clock::now(); now < until; now = Clock::now())
    {
        const bool waiting = OthersWait();
        if (seen && !waiting)
            break;
        seen = seen || waiting;
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(2), until - now));
    }
}

CCardHold::Start CCardHold::Open(bool wait, uint64_t& serial)
{
    mTookKept = false;
    if (mKept)
    {
        mKept = false;
        if (!TurnIsOver(Clock::now()))
        {
            serial = mKeptSerial;
            mTookKept = true;
            return Start::Kept;
        }
        EndNow();
        mYielding = true;
    }
    if (mYielding)
        YieldTurn();
    const Clock::time_point asked = Clock::now();
    if (Begin(wait))
        return Start::Failed;
    const Clock::time_point began = Clock::now();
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
    // Nothing read under it, nothing to keep it for: only a kept transaction's time goes on.
    if (mYielding || !keep || mKeepFor.count() == 0 || (!sent && !tookKept))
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
