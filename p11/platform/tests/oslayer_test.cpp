// Mutexes, threads, libraries, files, time, random bytes and the small services
// of the portability layer.
#define OPENSSL_SUPPRESS_DEPRECATED // the failing generator below is a RAND_METHOD
#include "OSLayer.h"
#include "ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

// The mutex functions serve as the mutex callbacks of CK_C_INITIALIZE_ARGS.
static_assert(std::is_same_v<decltype(&OSCreateMutex), CK_RV (*)(CK_VOID_PTR*)>);
// The whole function type is compared, so a changed parameter or return type stops the build
// instead of being hidden by a cast where the callbacks are filled in.
static_assert(std::is_same_v<decltype(&OSDestroyMutex), CK_RV (*)(CK_VOID_PTR)>);
static_assert(std::is_same_v<decltype(&OSLockMutex), CK_RV (*)(CK_VOID_PTR)>);
static_assert(std::is_same_v<decltype(&OSUnlockMutex), CK_RV (*)(CK_VOID_PTR)>);

namespace
{
using namespace testsupport;

// ---- mutexes

struct NullMutexCase
{
    const char* name;
    // Holds plain and named functions alike, which compiles only while they share this exact
    // signature.
    CK_RV (*function)(OSMUTEX);
};

const NullMutexCase kNullMutexCases[] = {
    {"Lock", OSLockMutex},
    {"Unlock", OSUnlockMutex},
    {"Destroy", OSDestroyMutex},
    {"LockNamed", OSLockNamedMutex},
    {"UnlockNamed", OSUnlockNamedMutex},
    {"DestroyNamed", OSDestroyNamedMutex},
};

class NullMutex : public testing::TestWithParam<NullMutexCase>
{
};

TEST_P(NullMutex, IsMutexBad)
{
    EXPECT_EQ(GetParam().function(nullptr), CKR_MUTEX_BAD);
}

INSTANTIATE_TEST_SUITE_P(Mutex, NullMutex, testing::ValuesIn(kNullMutexCases),
                         [](const testing::TestParamInfo<NullMutexCase>& info)
                         { return std::string(info.param.name); });

TEST(Mutex, CreateNeedsSomewhereToPutTheHandle)
{
    // Here null is a missing place for the result and not a bad mutex, hence a different code from
    // the table above.
    EXPECT_EQ(OSCreateMutex(nullptr), CKR_ARGUMENTS_BAD);
}

TEST(Mutex, IsRecursiveAndExcludesOtherThreads)
{
    OSMUTEX m = nullptr;
    ASSERT_EQ(OSCreateMutex(&m), CKR_OK);
    ASSERT_EQ(OSLockMutex(m), CKR_OK);
    // The second lock by the same thread must not block. It raises the depth to 2, so the single
    // unlock that follows leaves the mutex held.
    ASSERT_EQ(OSLockMutex(m), CKR_OK);
    ASSERT_EQ(OSUnlockMutex(m), CKR_OK);

    std::atomic<bool> acquired{false};
    CK_RV strangerUnlock = 99;
    std::thread other(
        [&]
        {
            // Tried by a thread that holds no lock on the mutex. Success here would release a lock
            // that belongs to the main thread.
            strangerUnlock = OSUnlockMutex(m);
            OSLockMutex(m);
            acquired = true;
            OSUnlockMutex(m);
        });
    // Leaves time for the other thread to get in if one unlock had been enough.
    std::this_thread::sleep_for(QuietPeriod);
    EXPECT_FALSE(acquired) << "one unlock of two must not release the mutex";
    // Takes the depth from 1 to 0 and lets the other thread through; the join would hang without
    // it.
    ASSERT_EQ(OSUnlockMutex(m), CKR_OK);
    other.join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ(strangerUnlock, CKR_FUNCTION_FAILED) << "a thread that does not hold it cannot unlock it";
    EXPECT_EQ(OSDestroyMutex(m), CKR_OK);
}

TEST(Mutex, DestroyWaitsForTheHolder)
{
    OSMUTEX m = nullptr;
    // Created as a named mutex but locked with the plain functions below: both kinds take the same
    // handle.
    ASSERT_EQ(OSCreateNamedMutex(&m, "ignored"), CKR_OK);
    std::atomic<bool> held{false}, released{false};
    std::thread holder(
        [&]
        {
            OSLockMutex(m);
            held = true;
            std::this_thread::sleep_for(QuietPeriod);
            // Set before the unlock, so if the destroy call returns and this is true, it waited
            // for the holder.
            released = true;
            OSUnlockMutex(m);
        });
    // The holder must own the mutex before it is destroyed, or there would be nothing to wait for.
    ASSERT_TRUE(Eventually([&] { return held.load(); }));
    EXPECT_EQ(OSDestroyNamedMutex(m), CKR_OK);
    EXPECT_TRUE(released);
    holder.join();
}

TEST(Mutex, GlobalMutexNeverExistedBefore)
{
    OSMUTEX m = nullptr;
    // Starts as true so that the check proves the call wrote false.
    bool existed = true;
    ASSERT_EQ(OSCreateGlobalMutex(&m, "Global\\Dunvale", &existed), CKR_OK);
    EXPECT_FALSE(existed);
    EXPECT_EQ(OSLockNamedMutex(m), CKR_OK);
    EXPECT_EQ(OSUnlockNamedMutex(m), CKR_OK);
    EXPECT_EQ(OSDestroyMutex(m), CKR_OK);
}

// ---- threads

std::atomic<int> g_stage{0};

void* RunToEnd(void*)
{
    g_stage = 1;
    return nullptr;
}

// Stage 1 is reached before the exit call and stage 2 lies behind it, so a final stage of 2 would
// mean that the call returned.
void* ExitEarly(void*)
{
    g_stage = 1;
    OSExitThread(7);
    g_stage = 2;
    return nullptr;
}

void* SleepLong(void*)
{
    g_stage = 1;
    // A minute is far longer than the test means to wait, so the thread ends in time only if the
    // sleep is cancelled.
    OSSleep(60000);
    g_stage = 2;
    return nullptr;
}

void* FreeLibraryAndExit(void*)
{
    OSLIBRARY library = nullptr;
    // If loading fails the stage stays 0, and the test then stops at its check that the thread got
    // started.
    if (OSLoadLibrary("libc.so.6", &library) != CKR_OK)
        return nullptr;
    g_stage = 1;
    OSFreeLibraryAndExitThread(library, 3);
    g_stage = 2;
    return nullptr;
}

struct ThreadCase
{
    const char* name;
    OSTHREADSTART start;
    bool destroy; // OSDestroyThread instead of OSWaitForThreadTimeout
    int stage;    // what the thread got to
};

// Each row ends at stage 1. RunToEnd appears twice: once waited for, and once destroyed after it
// has already finished.
const ThreadCase kThreadCases[] = {
    {"WaitForOneThatReturns", RunToEnd, false, 1},
    {"ExitThreadEndsTheThread", ExitEarly, false, 1},
    {"FreeLibraryAndExitThreadEndsTheThread", FreeLibraryAndExit, false, 1},
    {"DestroyCancelsASleepingThread", SleepLong, true, 1},
    {"DestroyAFinishedThread", RunToEnd, true, 1},
};

class Thread : public testing::TestWithParam<ThreadCase>
{
};

TEST_P(Thread, EndsAndIsWaitedFor)
{
    const ThreadCase& c = GetParam();
    if (c.destroy && kCancelUnderAsan)
        GTEST_SKIP() << "thread cancellation under AddressSanitizer";
    // The stage is shared by all rows, so it is cleared before the thread that will set it exists.
    g_stage = 0;
    OSTHREAD thread = nullptr;
    ASSERT_EQ(OSCreateThread(&thread, c.start, nullptr), CKR_OK);
    ASSERT_NE(thread, nullptr);
    // Waits for the thread to get going, so that a cancellation meets it at a known place and not
    // before its first line.
    ASSERT_TRUE(Eventually([] { return g_stage.load() != 0; }));
    if (c.start == RunToEnd && c.destroy)
        std::this_thread::sleep_for(milliseconds(20)); // let it finish before it is cancelled
    const auto start = Clock::now();
    // Both calls are given 0, yet the thread may have only just set its stage and still be
    // running. CKR_OK is expected all the same.
    EXPECT_EQ(c.destroy ? OSDestroyThread(thread, 0) : OSWaitForThreadTimeout(thread, 0), CKR_OK);
    EXPECT_LT(Clock::now() - start, Generous);
    EXPECT_EQ(g_stage.load(), c.stage);
}

INSTANTIATE_TEST_SUITE_P(Threads, Thread, testing::ValuesIn(kThreadCases),
                         [](const testing::TestParamInfo<ThreadCase>& info)
                         { return std::string(info.param.name); });

TEST(Threads, NullArgumentsFail)
{
    EXPECT_EQ(OSDestroyThread(nullptr, 0), CKR_FUNCTION_FAILED);
    EXPECT_EQ(OSWaitForThreadTimeout(nullptr, 0), CKR_FUNCTION_FAILED);
    // A null thread handle counts as a failed function above, whereas a missing output place or
    // start function is a bad argument.
    EXPECT_EQ(OSCreateThread(nullptr, RunToEnd, nullptr), CKR_ARGUMENTS_BAD);
    OSTHREAD thread = nullptr;
    EXPECT_EQ(OSCreateThread(&thread, nullptr, nullptr), CKR_ARGUMENTS_BAD);
}

TEST(Threads, IdsOfProcessAndThreads)
{
    EXPECT_EQ(OSGetCurrentProcessId(), static_cast<CK_ULONG>(getpid()));
    // Starts with the main thread's id, so the comparison also fails if the new thread writes
    // nothing.
    CK_ULONG other = OSGetCurrentThreadId();
    std::thread([&] { other = OSGetCurrentThreadId(); }).join();
    EXPECT_NE(other, OSGetCurrentThreadId());
}

// ---- libraries

struct LoadCase
{
    const char* name;
    const char* file;
    CK_RV expect;
};

// The /etc/hostname row needs no special setup: a text file and a missing file must both fail to
// load.
const LoadCase kLoadCases[] = {
    {"NullName", nullptr, CKR_ARGUMENTS_BAD},
    {"MissingFile", "/nonexistent/libdunvale-missing.so", CKR_FUNCTION_FAILED},
    {"NotALibrary", "/etc/hostname", CKR_FUNCTION_FAILED},
    {"SystemLibrary", "libc.so.6", CKR_OK},
};

class LoadLibrary : public testing::TestWithParam<LoadCase>
{
};

TEST_P(LoadLibrary, ResultAndNoLeftoverLoaderError)
{
    const LoadCase& c = GetParam();
    OSLIBRARY library = nullptr;
    EXPECT_EQ(OSLoadLibrary(c.file, &library), c.expect);
    // dlerror returns the pending loader message, so null shows that OSLoadLibrary used up its own
    // and left none for the host program to find.
    EXPECT_EQ(dlerror(), nullptr);
    EXPECT_EQ(library != nullptr, c.expect == CKR_OK);
    // In the failing rows the handle is null, so this also checks that freeing null succeeds.
    EXPECT_EQ(OSFreeLibrary(library), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(Libraries, LoadLibrary, testing::ValuesIn(kLoadCases),
                         [](const testing::TestParamInfo<LoadCase>& info)
                         { return std::string(info.param.name); });

TEST(Libraries, SymbolLookup)
{
    OSLIBRARY library = nullptr;
    ASSERT_EQ(OSLoadLibrary("libc.so.6", &library), CKR_OK);
    EXPECT_EQ(OSGetProcAddress(library, "getpid"), dlsym(library, "getpid"));
    EXPECT_NE(OSGetProcAddress(library, "getpid"), nullptr);
    EXPECT_EQ(OSGetProcAddress(library, "dunvale_no_such_symbol"), nullptr);
    // The failed lookup just before must have cleared its loader message too.
    EXPECT_EQ(dlerror(), nullptr);
    EXPECT_EQ(OSGetProcAddress(library, nullptr), nullptr);
    // Neither is a library: the loader would read them as "everywhere" and "next".
    EXPECT_EQ(OSGetProcAddress(nullptr, "getpid"), nullptr);
    // getpid is present in the process, so a loader given one of these special handles could find
    // it. Null shows that they were refused beforehand.
    EXPECT_EQ(OSGetProcAddress(reinterpret_cast<OSLIBRARY>(-1), "getpid"), nullptr);
    EXPECT_EQ(OSFreeLibrary(reinterpret_cast<OSLIBRARY>(-1)), CKR_OK);
    EXPECT_EQ(OSFreeLibrary(library), CKR_OK);
}

struct NameCase
{
    const char* name;
    std::string input;
    bool null;          // pass a null pointer
    const char* expect; // null: OSLibraryName is null
};

// 200 characters go in and the first 127 must come out, which is kCut. The table below keeps a
// pointer into kCut, so both strings must be defined before it and live as long.
const std::string kLongName(200, 'n');
const std::string kCut(127, 'n');

const NameCase kNameCases[] = {
    {"Plain", "libdunvalep11.so", false, "libdunvalep11.so"},
    {"Empty", "", false, nullptr},
    {"Null", "", true, nullptr},
    {"LongIsCutAt127", kLongName, false, kCut.c_str()},
};

class LibraryName : public testing::TestWithParam<NameCase>
{
};

TEST_P(LibraryName, IsCopied)
{
    const NameCase& c = GetParam();
    // Sets an earlier name, so that the rows expecting null prove it was cleared and not merely
    // unset.
    ASSERT_EQ(OSSetLibraryName("previous"), CKR_OK);
    std::vector<char> buffer(c.input.begin(), c.input.end());
    buffer.push_back('\0');
    EXPECT_EQ(OSSetLibraryName(c.null ? nullptr : buffer.data()), CKR_OK);
    // Overwrites the caller's text but keeps its terminator. Had only the pointer been stored, the
    // name would now read as a row of x.
    std::fill(buffer.begin(), buffer.end() - 1, 'x');
    if (!c.expect)
    {
        EXPECT_EQ(OSLibraryName, nullptr);
    }
    else
    {
        ASSERT_NE(OSLibraryName, nullptr);
        EXPECT_STREQ(OSLibraryName, c.expect);
    }
    // The name is global state, so it is cleared for the tests that follow.
    OSSetLibraryName(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Libraries, LibraryName, testing::ValuesIn(kNameCases),
                         [](const testing::TestParamInfo<NameCase>& info)
                         { return std::string(info.param.name); });

TEST(Libraries, NotTerminatingAtStart)
{
    EXPECT_EQ(OSLibraryTerminating, 0);
}

// ---- files

class FileAppend : public testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array, and m_dir
        // is copied from it afterwards.
        char pattern[] = "/tmp/dunvale-osl-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        // Names a test did not create just fail to unlink, which is ignored. rmdir removes only an
        // empty folder, so a test that uses a new file name must add it here.
        for (const char* name : {"log", "target", "link", "fifo"})
            unlink(Path(name).c_str());
        rmdir(m_dir.c_str());
    }
    std::string Path(const char* name) const { return m_dir + "/" + name; }
    // Gives an empty string when the file cannot be opened, so comparisons with expected text fail
    // instead of crashing.
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string m_dir;
};

TEST_F(FileAppend, CreatesPrivateFileAndLeavesUmaskAlone)
{
    // A umask of 0 removes no permission bits, so the mode 0600 found below must come from
    // OSFileAppend itself.
    const mode_t saved = umask(0);
    const CK_RV first = OSFileAppend(Path("log").c_str(), "ab");
    // The umask can be read only by setting it. Each call therefore returns what the preceding
    // append left behind, which must be 0 here and 022 at the next one, and sets the value for the
    // next step.
    const mode_t during = umask(022);
    const CK_RV second = OSFileAppend(Path("log").c_str(), "cd\n");
    // Restored before the checks, so a failed one cannot leave the process with a changed umask.
    const mode_t after = umask(saved);
    EXPECT_EQ(first, CKR_OK);
    EXPECT_EQ(second, CKR_OK);
    EXPECT_EQ(during, 0u);
    EXPECT_EQ(after, 022u);
    struct stat info;
    ASSERT_EQ(stat(Path("log").c_str(), &info), 0);
    // 07777 drops the file type and keeps the permission bits along with the set-id and sticky
    // bits.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(Read(Path("log")), "abcd\n");
}

TEST_F(FileAppend, RefusesSymbolicLink)
{
    // The same function writes the target directly first, so the refusal below can be due only to
    // the link.
    ASSERT_EQ(OSFileAppend(Path("target").c_str(), "x"), CKR_OK);
    ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
    EXPECT_EQ(OSFileAppend(Path("link").c_str(), "injected"), CKR_FUNCTION_FAILED);
    EXPECT_EQ(Read(Path("target")), "x");
}

TEST_F(FileAppend, RefusesFifoWithoutBlocking)
{
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    // Opening the read end without blocking succeeds although there is no writer. With a reader
    // present a writer could open the fifo, so the refusal must come from the kind of file.
    const int reader = open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(OSFileAppend(Path("fifo").c_str(), "x"), CKR_FUNCTION_FAILED);
    char c;
    // read gives 0 without a writer or -1 when no data is waiting; a positive result would mean
    // that the byte went through.
    EXPECT_LE(read(reader, &c, 1), 0) << "nothing may reach a non-regular file";
    close(reader);
    // With the reader gone, an ordinary open for writing would block here, so the test would hang
    // instead of getting an error.
    EXPECT_EQ(OSFileAppend(Path("fifo").c_str(), "x"), CKR_FUNCTION_FAILED) << "no reader";
}

TEST_F(FileAppend, BadArgumentsAndMissingFolder)
{
    EXPECT_EQ(OSFileAppend(nullptr, "x"), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(OSFileAppend(Path("log").c_str(), nullptr), CKR_ARGUMENTS_BAD);
    // A missing folder is an error; it is not created on the way.
    EXPECT_EQ(OSFileAppend((m_dir + "/missing/log").c_str(), "x"), CKR_FUNCTION_FAILED);
}

TEST_F(FileAppend, FileOpenReadsWhatWasAppended)
{
    ASSERT_EQ(OSFileAppend(Path("log").c_str(), "line"), CKR_OK);
    FILE* f = OSFileOpen(Path("log").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buffer[8] = {};
    // Asks for 7 bytes and leaves the eighth as terminator. Getting exactly 4 shows that the
    // append added no line end.
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer - 1, f), 4u);
    EXPECT_STREQ(buffer, "line");
    std::fclose(f);
    EXPECT_EQ(OSFileOpen(nullptr, "r"), nullptr);
}

// ---- random bytes

TEST(Random, NothingToDoSucceeds)
{
    // A recognisable value, so that a call with length 0 which wrote anyway would be seen.
    unsigned char byte = 0x5A;
    EXPECT_EQ(OSGenerateRandom(nullptr, 16), CKR_OK);
    EXPECT_EQ(OSGenerateRandom(&byte, 0), CKR_OK);
    EXPECT_EQ(byte, 0x5A);
}

TEST(Random, FillsTheWholeBuffer)
{
    std::vector<unsigned char> a(64, 0), b(64, 0);
    ASSERT_EQ(OSGenerateRandom(a.data(), a.size()), CKR_OK);
    ASSERT_EQ(OSGenerateRandom(b.data(), b.size()), CKR_OK);
    // Two independent 64-byte draws are equal with negligible probability, so equality would mean
    // a constant or repeated output.
    EXPECT_NE(a, b);
    // A buffer filled only in part would keep its zeros at the end.
    EXPECT_NE(std::vector<unsigned char>(a.end() - 16, a.end()), std::vector<unsigned char>(16, 0));
}

int FailBytes(unsigned char*, int)
{
    // Puts an entry in OpenSSL's error queue as a real generator might, so the test can see
    // whether it is cleared. The result 0 reports failure.
    ERR_raise(ERR_LIB_RAND, ERR_R_INTERNAL_ERROR);
    return 0;
}

int FailStatus()
{
    return 0;
}

TEST(Random, GeneratorFailureIsReportedNotPapered)
{
    // Value initialisation leaves the other callbacks null, so only bytes and status can be called
    // on this method.
    RAND_METHOD failing{};
    failing.bytes = FailBytes;
    failing.status = FailStatus;
    const RAND_METHOD* saved = RAND_get_rand_method();
    ASSERT_EQ(RAND_set_rand_method(&failing), 1);
    // Filled with 0x77, so zeros afterwards prove that the failing call wiped the buffer instead
    // of leaving its old contents.
    std::vector<unsigned char> buffer(32, 0x77);
    const CK_RV rv = OSGenerateRandom(buffer.data(), buffer.size());
    // Read before any other OpenSSL call can change the error queue.
    const unsigned long pending = ERR_peek_error();
    // Restored before the checks, because the method applies to the whole process and points to a
    // local object.
    RAND_set_rand_method(saved);
    EXPECT_EQ(rv, CKR_FUNCTION_FAILED);
    EXPECT_EQ(buffer, std::vector<unsigned char>(32, 0));
    EXPECT_EQ(pending, 0u) << "the generator's error is cleared";
    // With the working generator back, the same call succeeds, so the earlier failure was not
    // remembered.
    EXPECT_EQ(OSGenerateRandom(buffer.data(), buffer.size()), CKR_OK);
}

// ---- time, sleep, session, log

struct TimeCase
{
    const char* name;
    time_t value;
    // Values as written in a calendar: full year and months from 1. The test adds the offsets of
    // struct tm. Weekdays count from 0 for Sunday.
    int year, month, day, hour, minute, second, weekday;
};

// The leap day is 951782400 / 86400 = 11016 days after the epoch: 10957 to 1 January 2000 and 59
// more to 29 February. The last row is one above the largest signed 32-bit number and would become
// a date in 1901 if cut to that width.
const TimeCase kGmCases[] = {
    {"Epoch", 0, 1970, 1, 1, 0, 0, 0, 4},
    {"BeforeEpoch", -1, 1969, 12, 31, 23, 59, 59, 3},
    {"LeapDay", 951782400, 2000, 2, 29, 0, 0, 0, 2},
    {"Past32Bits", 2147483648LL, 2038, 1, 19, 3, 14, 8, 2},
};

class GmTime : public testing::TestWithParam<TimeCase>
{
};

TEST_P(GmTime, BrokenDown)
{
    const TimeCase& c = GetParam();
    struct tm t;
    // All bits set makes the int fields -1, so one that was not written stands out instead of
    // passing as a plausible 0.
    std::memset(&t, 0xFF, sizeof t);
    ASSERT_EQ(OSGmTime(&t, c.value), CKR_OK);
    EXPECT_EQ(t.tm_year + 1900, c.year);
    EXPECT_EQ(t.tm_mon + 1, c.month);
    EXPECT_EQ(t.tm_mday, c.day);
    EXPECT_EQ(t.tm_hour, c.hour);
    EXPECT_EQ(t.tm_min, c.minute);
    EXPECT_EQ(t.tm_sec, c.second);
    EXPECT_EQ(t.tm_wday, c.weekday);
}

INSTANTIATE_TEST_SUITE_P(Time, GmTime, testing::ValuesIn(kGmCases),
                         [](const testing::TestParamInfo<TimeCase>& info)
                         { return std::string(info.param.name); });

TEST(Time, LocalTimeFollowsTheZone)
{
    const char* saved = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string previous = saved ? saved : "";
    setenv("TZ", "BRT3", 1); // three hours behind UTC, no summer time
    // Makes the C library read the changed TZ now; a reentrant conversion need not do so by
    // itself.
    tzset();
    struct tm t
    {
    };
    const CK_RV rv = OSLocalTime(&t, 0);
    // Restored before the checks. A variable that was not set is removed again, since an empty TZ
    // is not the same as none.
    saved ? setenv("TZ", previous.c_str(), 1) : unsetenv("TZ");
    tzset();
    ASSERT_EQ(rv, CKR_OK);
    // Time 0 is midnight UTC on 1 January 1970; three hours earlier is 21:00 on 31 December 1969.
    EXPECT_EQ(t.tm_year + 1900, 1969);
    EXPECT_EQ(t.tm_mday, 31);
    EXPECT_EQ(t.tm_hour, 21);
    EXPECT_EQ(OSLocalTime(nullptr, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(OSGmTime(nullptr, 0), CKR_ARGUMENTS_BAD);
}

TEST(Sleep, LastsAtLeastTheTimeGiven)
{
    const auto start = Clock::now();
    OSSleep(30);
    // Only the lower bound is checked, because the scheduler may resume the thread any amount
    // later.
    EXPECT_GE(Clock::now() - start, milliseconds(30));
}

TEST(Session, AlwaysZeroAndLocal)
{
    // Starts as true, so the check shows that the call wrote false. The second call shows that the
    // pointer is optional.
    bool remote = true;
    EXPECT_EQ(OSGetCurrentSessionId(&remote), 0u);
    EXPECT_FALSE(remote);
    EXPECT_EQ(OSGetCurrentSessionId(nullptr), 0u);
}

TEST(Log, PrefixesProcessIdWithoutLineEnd)
{
    testing::internal::CaptureStdout();
    log_printf_v0("slot %d: %s", 3, "ready");
    const std::string out = testing::internal::GetCapturedStdout();
    // The exact comparison also catches a line end added by the function; callers supply their own
    // if they want one.
    EXPECT_EQ(out, "v0:" + std::to_string(getpid()) + ":slot 3: ready");
}
} // namespace
