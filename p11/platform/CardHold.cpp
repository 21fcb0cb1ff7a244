#include "CardHold.h"

#include "PcscForkGate.h"
#include "UserHome.h"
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
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // One it may only read still tells the others it waits and shows it theirs, and the gaps left
    // for the unseen; it draws no number.
    if (fd < 0 && errno == EACCES)
        fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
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
// Two more fields, under the same lock: until when the card is left to programs no file shows,
// and when that gap was last left (steady clock nanoseconds, one clock for every process).
const off_t NumberAt = 0;
const off_t FreeUntilAt = 8;
const off_t LastUnseenAt = 16;
// When a holder last let the card go of its own accord: a mark that goes without it went with its
// process, whose transaction pcscd has yet to end (it resets the card).
const off_t HolderDoneAt = 24;
// Locked while one of the module's processes has the card for a lock: far above any number.
const off_t HoldingAt = off_t(1) << 62;
// How long a waiter leaves pcscd to clean up after a holder that died with the card.
const std::chrono::milliseconds DeadHolderGrace(500);

bool LockBytes(int fd, short type, off_t start, int command)
{
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = 1;
    return fcntl(fd, command, &range) == 0;
}

bool ReadField(int fd, off_t at, uint64_t& value)
{
    value = 0;
    return pread(fd, &value, sizeof value, at) == static_cast<ssize_t>(sizeof value);
}

bool WriteField(int fd, off_t at, uint64_t value)
{
    return pwrite(fd, &value, sizeof value, at) == static_cast<ssize_t>(sizeof value);
}

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <class Duration> int64_t Ns(Duration d)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// The account's runtime folder: logind's, whatever the environment says (a test names its own).
std::string AccountRuntime()
{
    const char* named = secure_getenv("DUNVALE_ACCOUNT_RUNTIME");
    if (named && named[0] == '/')
        return named;
    return "/run/user/" + std::to_string(static_cast<unsigned long>(geteuid()));
}

bool OwnDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// A place for the turn files: the folders to make, the last the place itself.
typedef std::vector<std::string> TurnPlace;

// The places that can hold the turn files, in order; every process of the user looks at the same
// ones, so they all meet in the first that takes the file.
std::vector<TurnPlace> TurnPlaces()
{
    std::vector<TurnPlace> places;
    const std::string runtime = AccountRuntime();
    if (UserNoteDirectory::IsPrivate(runtime))
        places.push_back({runtime + "/dunvale"});
    const std::string home = UserHome::Module();
    if (!home.empty() && home[0] == '/' && OwnDirectory(home))
        places.push_back({home + "/.morvane", home + "/.morvane/pin-notes"});
    places.push_back(
        {UserHome::OnMachine("/tmp/dunvale-" + std::to_string(static_cast<unsigned long>(geteuid())))});
    return places;
}

// The place's folders, made when missing; false unless the place is a folder of this user's alone.
bool MadePrivate(const TurnPlace& place)
{
    for (const std::string& directory : place)
        mkdir(directory.c_str(), 0700);
    return UserNoteDirectory::IsPrivate(place.back());
}

// The holds of the process, a list through the holds themselves (nothing to free at unload), for
// the fork handlers; its mutex is held across a fork, so none comes or goes, and no turn file is
// opened meanwhile.
pthread_mutex_t gHoldsMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t gHoldsOnce = PTHREAD_ONCE_INIT;
CCardHold* gFirstHold = nullptr;
} // namespace

constexpr std::chrono::milliseconds CCardHold::TurnGap;
constexpr std::chrono::milliseconds CCardHold::LoneGap;
constexpr std::chrono::milliseconds CCardHold::ShortestTurn;
constexpr std::chrono::seconds CCardHold::LongestWaitInLine;
constexpr std::chrono::seconds CCardHold::UnseenEvery;

std::string CCardHold::TurnDirectory()
{
    for (const TurnPlace& place : TurnPlaces())
        if (MadePrivate(place))
            return place.back();
    return std::string();
}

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
    // Its turn files are closed, never unlocked: the locks are the open file's, which the parent
    // still uses, and a copy left open here would keep its place in line after its death.
    for (CCardHold* hold = gFirstHold; hold; hold = hold->mNextHold)
        for (int* fd : {&hold->mWaitFd, &hold->mLookFd})
            if (*fd >= 0)
            {
                close(*fd);
                *fd = -1;
            }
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
    if (name == mReader)
        return;
    mReader = name;
    OpenTurnFile();
}

void CCardHold::CloseTurnFile()
{
    for (int* fd : {&mWaitFd, &mLookFd})
        if (*fd >= 0)
        {
            close(*fd);
            *fd = -1;
        }
    mTurnFile.clear();
    mHolding = false;
    mNumbersStuck = false;
    mPassedOver.clear();
}

void CCardHold::OpenTurnFile()
{
    pthread_mutex_lock(&gHoldsMutex);
    // The others come over at their next look; until then this process cannot see them wait.
    mMoved = mWaitFd >= 0;
    CloseTurnFile();
    if (!mReader.empty())
    {
        std::string file = "/turn-";
        for (size_t i = 0; i < mReader.size() && i < MaxNameBytes; ++i)
        {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%.2x", static_cast<unsigned char>(mReader[i]));
            file += hex;
        }
        // Two opens, two locks: the look must not find this process's own wait. A file there that
        // cannot be had is the line's all the same: this process waits as one no file shows.
        for (const TurnPlace& place : TurnPlaces())
        {
            if (!MadePrivate(place))
                continue;
            const std::string path = place.back() + file;
            mWaitFd = OpenWaitingFile(path);
            mLookFd = mWaitFd >= 0 ? OpenWaitingFile(path) : -1;
            if (mLookFd < 0 && mWaitFd >= 0)
            {
                close(mWaitFd);
                mWaitFd = -1;
            }
            struct stat st;
            if (mLookFd >= 0 || lstat(path.c_str(), &st) == 0)
            {
                mTurnFile = path;
                break;
            }
        }
    }
    pthread_mutex_unlock(&gHoldsMutex);
}

bool CCardHold::TurnFileWent() const
{
    struct stat atPath, open;
    return mWaitFd < 0 || mTurnFile.empty() || stat(mTurnFile.c_str(), &atPath) != 0 ||
           fstat(mWaitFd, &open) != 0 || atPath.st_dev != open.st_dev || atPath.st_ino != open.st_ino;
}

void CCardHold::CheckTurnFile()
{
    if (!mReader.empty() && TurnFileWent())
        OpenTurnFile();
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

bool CCardHold::LockNumbers()
{
    // Once a whole wait found it taken, one try a turn until it is free again.
    const Clock::time_point end =
        Clock::now() + (mNumbersStuck ? Clock::duration::zero() : Clock::duration(LongestWaitInLine));
    for (;;)
    {
        if (LockBytes(mWaitFd, F_WRLCK, NumberAt, F_OFD_SETLK))
        {
            mNumbersStuck = false;
            return true;
        }
        if ((errno != EAGAIN && errno != EACCES) || Clock::now() >= end)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    mNumbersStuck = mNumbersStuck || errno == EAGAIN || errno == EACCES;
    return false;
}

off_t CCardHold::FirstEarlier(off_t number) const
{
    off_t from = 1;
    for (;;)
    {
        // The lowest number held in [from, number): the kernel names any one that is held.
        off_t lowest = 0;
        off_t to = number - 1;
        while (from <= to)
        {
            struct flock range = {};
            range.l_type = F_WRLCK;
            range.l_whence = SEEK_SET;
            range.l_start = from;
            range.l_len = to - from + 1;
            if (fcntl(mWaitFd, F_OFD_GETLK, &range) != 0 || range.l_type == F_UNLCK)
                break;
            lowest = range.l_start;
            if (range.l_start <= from)
                break;
            to = range.l_start - 1;
        }
        if (lowest <= 0)
            return 0;
        if (std::find(mPassedOver.begin(), mPassedOver.end(), lowest) == mPassedOver.end())
            return lowest;
        from = lowest + 1;
    }
}

off_t CCardHold::WaitInLine()
{
    if (!LockNumbers())
        return 0;
    uint64_t number = 0;
    if (!ReadField(mWaitFd, NumberAt, number) || number >= (1ull << 60))
        number = 0;
    ++number;
    const bool written = WriteField(mWaitFd, NumberAt, number);
    LockBytes(mWaitFd, F_UNLCK, NumberAt, F_OFD_SETLK);
    if (!written || !LockBytes(mWaitFd, F_RDLCK, static_cast<off_t>(number), F_OFD_SETLK))
        return 0;
    // The line moves on while its first changes; one first for a whole wait never gets the card
    // (stopped, or gone with a copy of the file left open somewhere) and is passed over.
    off_t first = 0;
    Clock::time_point since = Clock::now();
    Clock::time_point checked = since;
    for (;;)
    {
        const off_t earlier = FirstEarlier(static_cast<off_t>(number));
        if (earlier == 0)
            break;
        const Clock::time_point now = Clock::now();
        if (earlier != first)
        {
            first = earlier;
            since = now;
        }
        else if (now - since >= LongestWaitInLine)
        {
            if (mPassedOver.size() >= 64)
                mPassedOver.erase(mPassedOver.begin());
            mPassedOver.push_back(earlier);
            first = 0;
            continue;
        }
        // The others move to a file that replaced this one at their next turn: so does a waiter.
        if (now - checked >= std::chrono::milliseconds(50))
        {
            checked = now;
            if (TurnFileWent())
            {
                LockBytes(mWaitFd, F_UNLCK, static_cast<off_t>(number), F_OFD_SETLK);
                return -1;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return static_cast<off_t>(number);
}

void CCardHold::WaitWhileHeld()
{
    // Asked here, not of pcsc-lite: a waiter inside pcsc-lite's begin would take a gap left for
    // the unseen at its next try. A holder that never lets go holds it back the line's limit.
    const Clock::time_point end = Clock::now() + LongestWaitInLine;
    int64_t seenHeld = 0;
    while (mWaitFd >= 0 && Clock::now() < end)
    {
        struct flock range = {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = HoldingAt;
        range.l_len = 1;
        if (fcntl(mWaitFd, F_OFD_GETLK, &range) != 0)
            return;
        if (range.l_type == F_UNLCK)
        {
            uint64_t done = 0;
            if (seenHeld != 0 &&
                (!ReadField(mWaitFd, HolderDoneAt, done) || static_cast<int64_t>(done) < seenHeld))
                std::this_thread::sleep_for(DeadHolderGrace);
            return;
        }
        if (seenHeld == 0)
            seenHeld = NowNs();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void CCardHold::WaitWhileLeftFree()
{
    uint64_t until = 0;
    if (mWaitFd < 0 || !ReadField(mWaitFd, FreeUntilAt, until))
        return;
    const int64_t left = std::min<int64_t>(static_cast<int64_t>(until) - NowNs(), Ns(LoneGap));
    if (left > 0)
        std::this_thread::sleep_for(std::chrono::nanoseconds(left));
}

bool CCardHold::UnseenDue(bool lone)
{
    if (mWaitFd < 0)
        return lone;
    // One try: a holder never waits here; without the lock the fields are read and written all the
    // same (at worst two holders leave the gap at once).
    const bool locked = LockBytes(mWaitFd, F_WRLCK, NumberAt, F_OFD_SETLK);
    uint64_t last = 0;
    ReadField(mWaitFd, LastUnseenAt, last);
    const int64_t now = NowNs();
    const bool due =
        lone || static_cast<int64_t>(last) > now || now - static_cast<int64_t>(last) >= Ns(UnseenEvery);
    if (due)
    {
        WriteField(mWaitFd, LastUnseenAt, static_cast<uint64_t>(now));
        WriteField(mWaitFd, FreeUntilAt, static_cast<uint64_t>(now + Ns(LoneGap)));
    }
    if (locked)
        LockBytes(mWaitFd, F_UNLCK, NumberAt, F_OFD_SETLK);
    return due;
}

bool CCardHold::BeginTold(bool wait, bool inLine)
{
    // Within a transaction of its own the begin waits for no one.
    const bool held = mHeld && mHeld();
    bool told = false;
    off_t number = -1;
    for (int tries = 0; number < 0; ++tries)
    {
        CheckTurnFile();
        told = Tell();
        number = told && inLine && !held ? WaitInLine() : 0;
        if (number < 0)
            Untell(told);
        // A file that goes again and again: the last wait is as an unseen program.
        if (number < 0 && tries >= 2)
        {
            number = 0;
            told = false;
        }
    }
    if (wait && !held)
    {
        WaitWhileHeld();
        WaitWhileLeftFree();
    }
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
    // A file that went under the turn: the waiters are already in the new one, where this process
    // does not look yet.
    mGap = turn >= ShortestTurn && (OthersWait() || mMoved || (mWaitFd >= 0 && TurnFileWent())) ? TurnGap
                                                                                                : LoneGap;
    const bool over = turn >= mLongestTurn || mGap == TurnGap;
    if (over)
        mMoved = false;
    // A turn ending leaves the gap for the unseen once a second, waiters or not: marked in the file,
    // it keeps those in line out too. A lone turn's gap is marked all the same. The waiter then
    // still gets its whole gap after the unseen's.
    if (over && UnseenDue(mGap == LoneGap) && mGap == TurnGap)
        mGap = LoneGap + TurnGap;
    return over;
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
    // A read lock: a file this process may only read takes it too.
    mHolding = mWaitFd >= 0 && LockBytes(mWaitFd, F_RDLCK, HoldingAt, F_OFD_SETLK);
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
    const bool ended = !mEnd();
    if (mHolding && mWaitFd >= 0)
    {
        WriteField(mWaitFd, HolderDoneAt, static_cast<uint64_t>(NowNs()));
        LockBytes(mWaitFd, F_UNLCK, HoldingAt, F_OFD_SETLK);
    }
    mHolding = false;
    return ended;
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
