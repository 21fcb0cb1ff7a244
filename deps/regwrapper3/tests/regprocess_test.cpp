// Processes and threads sharing the registry: write-back and re-reading,
// interrupted write-backs, the registry mutex.
#include "RegTestSupport.h"
#include "RegwrapperRegistryLock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace regtest
{
namespace
{
// One key with one value. Tests compare the file with this exact text to show that a write-back
// did not touch it, and derive file size limits from its length.
const std::string kStart = Crlf("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\P]\n\"old\"=\"1\"\n\n");

// Runs body in a child process; its exit status is the result.
int InChild(const std::function<int()>& body)
{
    pid_t pid = fork();
    // The child starts with a copy of whatever registry this process holds in memory. _exit skips
    // the exit handlers and static destructors inherited from the test program, so nothing but
    // body acts on the registry.
    if (pid == 0)
        _exit(body());
    int status = 0;
    // A child killed by a signal also gives -1, which no body can return by itself, since exit
    // statuses run from 0 to 255.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Sets the value in memory, then has Discard() write it to the file. The result tells the failed
// step apart: 10 for setting the value, 11 for the write-back.
int ChildWrites(const char* key, const char* value)
{
    if (WriteString(HKEY_LOCAL_MACHINE, key, "v", value) != ERROR_SUCCESS)
        return 10;
    return Discard() == ERROR_SUCCESS ? 0 : 11;
}

TEST_F(RegistryTest, SecondProcessSeesValueAfterDiscard)
{
    WriteUserRegistry(kStart);
    // This process has the registry in memory, clean and without handles.
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P", "old").bytes, Sz("1"));
    ASSERT_EQ(InChild([] { return ChildWrites("P\\Child", "from child"); }), 0);
    // The copy loaded above has no P\Child, so finding the value proves that the file was read
    // again.
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P\\Child", "v").bytes, Sz("from child"));
}

// A file that stood untouched for a while is not read again while it stays so; any
// change to it shows, even one that keeps its size and its modification time.
struct SettledFileChange
{
    const char* name;
    std::function<void(const fs::path& file, const std::string& text)> change;
};

// Sets both the access and the modification time, to a whole second. A failed assertion here
// leaves just this helper; the calling test goes on.
void SetModified(const fs::path& file, time_t when)
{
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Seconds since the epoch, far enough back for a file with this time to count as long untouched.
const time_t kLongAgo = 1000000000;

class SettledFileChanges : public RegistryTest, public ::testing::WithParamInterface<SettledFileChange>
{
};

TEST_P(SettledFileChanges, AreReadAgain)
{
    WriteUserRegistry(kStart);
    SetModified(UserFile(), kLongAgo);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P", "old").bytes, Sz("1"));
    // The repeated read meets an unchanged file, the state from which the change below must still
    // be noticed.
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P", "old").bytes, Sz("1"));
    std::string changed = kStart;
    // Three characters replace three, quotes included, so the file's size gives no hint of the
    // change.
    changed.replace(changed.find("\"1\""), 3, "\"2\"");
    GetParam().change(UserFile(), changed);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P", "old").bytes, Sz("2"));
}

INSTANTIATE_TEST_SUITE_P(Rows, SettledFileChanges,
                         ::testing::Values(SettledFileChange{"InPlaceWithItsTimeKept",
                                                             [](const fs::path& file, const std::string& text)
                                                             {
                                                                 WriteFile(file, text);
                                                                 // This has to follow the write, which moves the
                                                                 // modification time itself. Size and modification
                                                                 // time then match the earlier state, but the file's
                                                                 // status change time has moved, and utimensat cannot
                                                                 // set that one back.
                                                                 SetModified(file, kLongAgo);
                                                             }},
                                           SettledFileChange{"ReplacedByAnOlderFile",
                                                             [](const fs::path& file, const std::string& text)
                                                             {
                                                                 const fs::path next =
                                                                     file.string() + ".next";
                                                                 WriteFile(next, text);
                                                                 // The old time is set before the rename, so the file
                                                                 // never appears under its final name with a fresh
                                                                 // time. It lies in the same directory, which lets
                                                                 // rename swap it in as one step; what differs
                                                                 // afterwards is the file's identity.
                                                                 SetModified(next, kLongAgo);
                                                                 fs::rename(next, file);
                                                             }}),
                         RowName<SettledFileChange>);

// Within a span (a card lock of the token library) the file is looked at once: a change made
// meanwhile shows at the next span's first open, and at every open outside any span.
struct SpanRow
{
    const char* name;
    // The span the read after the change runs in (the change came in span 1).
    unsigned long long readIn;
    const char* seen;
};

class FileLookSpans : public RegistryTest, public ::testing::WithParamInterface<SpanRow>
{
  protected:
    void TearDown() override
    {
        // Ends the span even when the test stopped at a failed assertion, so that its number does
        // not stay set for what runs next. 0 stands for no span.
        SetFileLookSpan(0);
        RegistryTest::TearDown();
    }
};

TEST_P(FileLookSpans, ReadAChangeOnceTheSpanIsOver)
{
    WriteUserRegistry(kStart);
    SetModified(UserFile(), kLongAgo);
    SetFileLookSpan(1);
    // The first open of span 1, and so its one look at the file. It loads the old value.
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P", "old").bytes, Sz("1"));
    std::string changed = kStart;
    changed.replace(changed.find("\"1\""), 3, "\"2\"");
    // The modification time is not put back this time: what can hide this change is the span, not
    // the file's looks.
    WriteFile(UserFile(), changed);
    // Setting 1 again continues the span, so the earlier look still counts and "1" is seen. 2
    // starts another span and 0 ends spans altogether; both lead to a new look and "2".
    SetFileLookSpan(GetParam().readIn);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P", "old").bytes, Sz(GetParam().seen));
}

INSTANTIATE_TEST_SUITE_P(Rows, FileLookSpans,
                         ::testing::Values(SpanRow{"SameSpanKeepsWhatItLookedAt", 1, "1"},
                                           SpanRow{"NextSpanReadsTheChange", 2, "2"},
                                           SpanRow{"NoSpanReadsTheChange", 0, "2"}),
                         RowName<SpanRow>);

TEST_F(RegistryTest, OpenHandleKeepsTheCopyInMemoryUntilClosed)
{
    WriteUserRegistry(kStart);
    HKEY held = nullptr;
    ASSERT_EQ(OpenKey(HKEY_LOCAL_MACHINE, "P", REG_ACCESS_READ, &held), ERROR_SUCCESS);
    ASSERT_EQ(InChild([] { return ChildWrites("P\\Child", "from child"); }), 0);
    // The child's value is in the file by now, but the open handle keeps this process on the copy
    // it was opened in.
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P\\Child", "v").rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(CloseKey(held), ERROR_SUCCESS);
    // With the last handle closed, the next open is free to notice the changed file and load it.
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P\\Child", "v").bytes, Sz("from child"));
}

TEST_F(RegistryTest, WriteBackKeepsWhatAnotherProcessWroteMeanwhile)
{
    WriteUserRegistry(kStart);
    // This change stays in memory, so the child below writes to a file that knows nothing of it.
    ASSERT_EQ(WriteString(HKEY_LOCAL_MACHINE, "P", "mine", "parent"), ERROR_SUCCESS);
    ASSERT_EQ(InChild([] { return ChildWrites("P\\Child", "from child"); }), 0);
    // A changed copy is not re-read before its write-back.
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P\\Child", "v").rc, ERROR_FILE_NOT_FOUND);
    // The write-back has to bring this process's change into the file as it stands now. Writing
    // out the whole copy from memory would lose the child's key, which that copy never had.
    ASSERT_EQ(Discard(), ERROR_SUCCESS);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P", "mine").bytes, Sz("parent"));
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P\\Child", "v").bytes, Sz("from child"));
}

// A process that loads the registry and makes its change in memory at once, and
// writes back only when told to.
class Peer
{
  public:
    // Two pipes keep the processes in step: ready carries the child's report, go the order to
    // write back. If a pipe or the fork fails, m_pid stays negative and Ready() returns false.
    explicit Peer(const std::function<LONG()>& change)
    {
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0)
        {
            close(ready[0]);
            // The child must drop its own copy of the write end. Otherwise its read below would
            // never see the end of the pipe when the parent closes go without giving an order.
            close(go[1]);
            char c = change() == ERROR_SUCCESS ? 'r' : 'x';
            char order = 0;
            // After reporting 'r' the child blocks here with its change in memory. A failed
            // change, or a pipe closed without an order, ends it with 20 and without a call to
            // Discard().
            if (write(ready[1], &c, 1) != 1 || c != 'r' || read(go[0], &order, 1) != 1)
                _exit(20);
            _exit(Discard() == ERROR_SUCCESS ? 0 : 21);
        }
        // With this end closed in the parent, a child that dies before reporting makes the read in
        // Ready() return 0 instead of blocking for ever.
        close(ready[1]);
        close(go[0]);
        m_ready = ready[0];
        m_go = go[1];
    }
    // Closing go comes before the wait, since it is what frees a child still waiting for its
    // order. A Peer made later inherits the earlier one's go end; destruction in reverse order
    // ends that later child first, so the earlier one does see its pipe close.
    ~Peer()
    {
        if (m_go >= 0)
            close(m_go);
        if (m_ready >= 0)
            close(m_ready);
        // The test for a positive pid matters: waitpid with -1 would wait for any child of this
        // process. m_reaped avoids a second wait after WriteBack().
        if (m_pid > 0 && !m_reaped)
            waitpid(m_pid, nullptr, 0);
    }
    // The change is made (and the registry loaded) in the other process.
    bool Ready()
    {
        char c = 0;
        // Blocks until the child has reported. Tests call this on both peers before the first
        // WriteBack(), so that both have loaded the same starting file.
        return m_pid > 0 && read(m_ready, &c, 1) == 1 && c == 'r';
    }
    // The other process's write-back: its exit status.
    int WriteBack()
    {
        const char go = 'g';
        int status = 0;
        // One byte releases the child, and the wait makes its write-back complete before this
        // returns. 0 means written, 21 a failed Discard(), 20 a change that had failed before; -1
        // means no exit status could be had.
        if (write(m_go, &go, 1) != 1 || waitpid(m_pid, &status, 0) != m_pid || !WIFEXITED(status))
            return -1;
        m_reaped = true;
        return WEXITSTATUS(status);
    }

  private:
    pid_t m_pid = -1;
    int m_ready = -1;
    int m_go = -1;
    bool m_reaped = false;
};

// Expects the key to exist already. When both steps fail, the error from setting the value is
// returned rather than the one from closing, but the handle is closed either way.
LONG SetIn(const char* key, const char* name, const char* value)
{
    HKEY h = nullptr;
    LONG rc = OpenKey(HKEY_LOCAL_MACHINE, key, REG_ACCESS_ALL, &h);
    if (rc != ERROR_SUCCESS)
        return rc;
    // The size of a REG_SZ value counts the terminating NUL: "from a" is passed as 7 bytes.
    rc = SetValue(h, name, REG_SZ, reinterpret_cast<const unsigned char*>(value),
                  static_cast<DWORD>(strlen(value) + 1));
    LONG closed = CloseKey(h);
    return rc != ERROR_SUCCESS ? rc : closed;
}

TEST_F(RegistryTest, TwoProcessesSetValuesUnderOneKeyAndBothAreKept)
{
    // Both orders are tried, because the second writer is the one that has to merge: it meets a
    // file that changed after it was loaded.
    for (bool aFirst : {true, false})
    {
        SCOPED_TRACE(aFirst ? "a writes back first" : "b writes back first");
        WriteUserRegistry(kStart);
        Peer a([] { return SetIn("P", "a", "from a"); });
        Peer b([] { return SetIn("P", "b", "from b"); });
        ASSERT_TRUE(a.Ready());
        ASSERT_TRUE(b.Ready());
        EXPECT_EQ((aFirst ? a : b).WriteBack(), 0);
        EXPECT_EQ((aFirst ? b : a).WriteBack(), 0);
        EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P", "a").bytes, Sz("from a"));
        EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P", "b").bytes, Sz("from b"));
        // Neither process touched this value, so it has to come through both write-backs.
        EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P", "old").bytes, Sz("1"));
    }
}

TEST_F(RegistryTest, DeletingAKeyAnotherProcessChangesTheLaterOperationWins)
{
    // K already holds x, which lets the test tell a key that was kept from one that was deleted
    // and made again.
    const std::string start = Crlf("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\P]\n\n"
                                   "[HKEY_LOCAL_MACHINE\\P\\K]\n\"x\"=\"1\"\n\n");
    for (bool deleteFirst : {true, false})
    {
        SCOPED_TRACE(deleteFirst ? "deleted, then changed" : "changed, then deleted");
        WriteUserRegistry(start);
        Peer deleter([] { return DeleteKey(HKEY_LOCAL_MACHINE, "P\\K", 0); });
        Peer changer([] { return SetIn("P\\K", "y", "2"); });
        ASSERT_TRUE(deleter.Ready());
        ASSERT_TRUE(changer.Ready());
        EXPECT_EQ((deleteFirst ? deleter : changer).WriteBack(), 0);
        EXPECT_EQ((deleteFirst ? changer : deleter).WriteBack(), 0);
        if (deleteFirst)
        {
            // The key comes back with the change alone: what it held went with it.
            EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P\\K", "y").bytes, Sz("2"));
            EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P\\K", "x").rc, ERROR_FILE_NOT_FOUND);
        }
        else
        {
            // The deleter never saw y in its own copy, yet its later deletion takes the key as the
            // file now holds it, y included.
            EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P\\K", "y").rc, ERROR_FILE_NOT_FOUND);
        }
    }
}

TEST_F(RegistryTest, AProcessWithoutChangesWritesNothing)
{
    WriteUserRegistry(kStart);
    // The reader loads the file before the writer changes it, so its copy is out of date by the
    // time it is told to write back.
    Peer reader([] { return Read(HKEY_LOCAL_MACHINE, "P", "old").rc; });
    Peer writer([] { return SetIn("P", "w", "1"); });
    ASSERT_TRUE(reader.Ready());
    ASSERT_TRUE(writer.Ready());
    EXPECT_EQ(writer.WriteBack(), 0);
    // Taken between the two write-backs. Had the reader written its outdated copy, w would be gone
    // from the file and the comparison below would fail.
    const std::string written = ReadFile(UserFile());
    EXPECT_EQ(reader.WriteBack(), 0);
    EXPECT_EQ(ReadFile(UserFile()), written);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P", "w").bytes, Sz("1"));
}

TEST_F(RegistryTest, ClosingTheLastHandleAfterDiscardWritesBack)
{
    WriteUserRegistry(kStart);
    HKEY h = nullptr;
    ASSERT_EQ(OpenKey(HKEY_LOCAL_MACHINE, "P", REG_ACCESS_ALL, &h), ERROR_SUCCESS);
    // Nothing has changed yet, and h stays usable afterwards. From here on it is closing the last
    // handle that writes changes back.
    ASSERT_EQ(Discard(), ERROR_SUCCESS);
    ASSERT_EQ(SetValue(h, "late", REG_SZ, reinterpret_cast<const unsigned char*>("x"), 2), ERROR_SUCCESS);
    // Setting the value alone does not reach the file.
    EXPECT_EQ(ReadFile(UserFile()), kStart);
    ASSERT_EQ(CloseKey(h), ERROR_SUCCESS);
    // No second Discard() was needed. The new value stands after the one that was there before.
    EXPECT_EQ(ReadFile(UserFile()),
              Crlf("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\P]\n\"old\"=\"1\"\n\"late\"=\"x\"\n\n"));
}

TEST_F(RegistryTest, FailedWriteBackKeepsOldFileAndStaysChanged)
{
    WriteUserRegistry(kStart);
    ASSERT_EQ(WriteString(HKEY_LOCAL_MACHINE, "P", "big", std::string(4000, 'b')), ERROR_SUCCESS);
    {
        // Leaves room for the old file and 16 bytes more, far less than the 4000 characters of the
        // new value need. The limit ends with this block, so the later write-back can succeed.
        FileSizeLimit limit(kStart.size() + 16);
        EXPECT_EQ(Discard(), ERROR_REGISTRY_IO_FAILED);
    }
    EXPECT_EQ(ReadFile(UserFile()), kStart);
    // No part-written file is left beside the registry and its lock file.
    std::vector<std::string> entries = DirectoryEntries(UserDir());
    // The order in which a directory lists its entries is not fixed, so the names are sorted
    // before they are compared.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"registry", "registry.lock"}));

    // Still in memory and still changed: the next write-back carries the value.
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P", "big").bytes.size(), 4001u);
    ASSERT_EQ(Discard(), ERROR_SUCCESS);
    // Drops the copy in memory; without this the reads below could be answered from it and would
    // say nothing about the file.
    Testing::Forget();
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P", "big").bytes.size(), 4001u);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P", "old").bytes, Sz("1"));
}

TEST_F(RegistryTest, WriteBackWaitsForAnotherWritersLockOnlySoLong)
{
    WriteUserRegistry(kStart);
    ASSERT_EQ(WriteString(HKEY_LOCAL_MACHINE, "P", "new", "2"), ERROR_SUCCESS);
    // A short wait keeps the test quick. The former setting is returned and put back below.
    const unsigned wait = Testing::SetLockWait(100);
    {
        // Another writer, stuck with the lock.
        int held = open((UserDir() / "registry.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(held, 0);
        // flock ties the lock to this opening of the file, not to the process, so it blocks the
        // registry code's own opening of the lock file just as another process would.
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        // An expectation, not an assertion: even if it fails, the test goes on to release the lock
        // and restore the wait.
        EXPECT_EQ(Discard(), ERROR_REGISTRY_IO_FAILED);
        close(held);
    }
    Testing::SetLockWait(wait);
    EXPECT_EQ(ReadFile(UserFile()), kStart);
    // Still changed: the next write-back carries the value.
    ASSERT_EQ(Discard(), ERROR_SUCCESS);
    Testing::Forget();
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P", "new").bytes, Sz("2"));
}

TEST_F(RegistryTest, FailedWriteBackAtLastCloseIsRetried)
{
    WriteUserRegistry(kStart);
    HKEY h = nullptr;
    ASSERT_EQ(OpenKey(HKEY_LOCAL_MACHINE, "P", REG_ACCESS_ALL, &h), ERROR_SUCCESS);
    // As there is no change yet, this writes nothing new, but it makes the last close below
    // responsible for the write-back.
    ASSERT_EQ(Discard(), ERROR_SUCCESS);
    const std::string big(4000, 'b');
    ASSERT_EQ(SetValue(h, "big", REG_SZ, reinterpret_cast<const unsigned char*>(big.c_str()), 4001),
              ERROR_SUCCESS);
    {
        FileSizeLimit limit(kStart.size() + 16);
        // The close has to pass on the error of the write-back it caused. The change must outlive
        // the handle, since the Discard() below is expected to carry it.
        EXPECT_EQ(CloseKey(h), ERROR_REGISTRY_IO_FAILED);
    }
    EXPECT_EQ(ReadFile(UserFile()), kStart);
    ASSERT_EQ(Discard(), ERROR_SUCCESS);
    EXPECT_NE(ReadFile(UserFile()).find(big), std::string::npos);
}

TEST_F(RegistryTest, UnwritableDirectoryKeepsOldFile)
{
    // Permission bits do not hold root back, so the write-back would succeed and the test would
    // fail for no reason.
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only directories";
    WriteUserRegistry(kStart);
    ASSERT_EQ(WriteString(HKEY_LOCAL_MACHINE, "P", "new", "2"), ERROR_SUCCESS);
    // Without write permission on the directory no file can be created in it or renamed into
    // place, although the registry file's own mode is unchanged.
    chmod(UserDir().c_str(), 0500);
    EXPECT_EQ(Discard(), ERROR_REGISTRY_IO_FAILED);
    // Restored before the retry. The check above is an expectation so that this line is reached
    // even when it fails.
    chmod(UserDir().c_str(), 0700);
    EXPECT_EQ(ReadFile(UserFile()), kStart);
    ASSERT_EQ(Discard(), ERROR_SUCCESS);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P", "new").bytes, Sz("2"));
}

TEST_F(RegistryTest, NoWritableLocationKeepsTheChange)
{
    NoHome();
    // The temporary directory root is a file: no fall-back can be made.
    fs::remove_all(tmp);
    WriteFile(tmp, "not a directory");
    // Reading needs no place to write: an empty registry, nothing made.
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P", "x").rc, ERROR_FILE_NOT_FOUND);
    // A system registry that can be read but must not serve as a substitute target: the change
    // fails to be written and stays in memory, while this file keeps its text.
    WriteFile(SystemFile(), kStart, 0644);
    ASSERT_EQ(WriteString(HKEY_LOCAL_MACHINE, "P", "x", "1"), ERROR_SUCCESS);
    EXPECT_EQ(Discard(), ERROR_REGISTRY_IO_FAILED);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "P", "x").bytes, Sz("1"));
    EXPECT_EQ(ReadFile(SystemFile()), kStart);
}

TEST_F(RegistryTest, ThreadsSettingValuesConcurrently)
{
    WriteUserRegistry(kStart);
    const int kThreads = 4, kValues = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        // Each thread works under its own key, T0 to T3, so a value read back must be the one just
        // written; what the threads share is the registry in memory. t is captured by value
        // because the loop changes it while threads run.
        threads.emplace_back(
            [t]
            {
                for (int i = 0; i < kValues; ++i)
                {
                    std::string key = "P\\T" + std::to_string(t);
                    std::string name = "v" + std::to_string(i);
                    EXPECT_EQ(WriteString(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), std::to_string(i)),
                              ERROR_SUCCESS);
                    Value v = Read(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str());
                    EXPECT_EQ(v.bytes, Sz(std::to_string(i)));
                }
            });
    }
    // The threads must be finished before Discard(), so that the write-back covers all 4 times 50
    // values.
    for (auto& thread : threads)
        thread.join();
    ASSERT_EQ(Discard(), ERROR_SUCCESS);
    Testing::Forget();
    for (int t = 0; t < kThreads; ++t)
    {
        std::string key = "P\\T" + std::to_string(t);
        HKEY h = nullptr;
        ASSERT_EQ(OpenKey(HKEY_LOCAL_MACHINE, key.c_str(), REG_ACCESS_READ, &h), ERROR_SUCCESS);
        DWORD count = 0;
        char name[16];
        // length goes in as the buffer size and comes back changed, so it is reset before each
        // call. The loop stops at the first failure of any kind; comparing count with 50 shows
        // whether that was the true end.
        for (DWORD length = sizeof name; EnumValue(h, count, name, &length) == ERROR_SUCCESS;
             length = sizeof name)
            ++count;
        EXPECT_EQ(count, static_cast<DWORD>(kValues));
        CloseKey(h);
    }
}

TEST(RegistryMutex, OneMutexPerProcessAndNullIsRefused)
{
    void* first = nullptr;
    void* second = nullptr;
    EXPECT_EQ(OSCreateRegistryMutex(&first), ERROR_SUCCESS);
    EXPECT_EQ(OSCreateRegistryMutex(&second), ERROR_SUCCESS);
    EXPECT_NE(first, nullptr);
    // Both calls must hand out the same mutex; two separate ones would not keep their users apart.
    EXPECT_EQ(first, second);
    EXPECT_EQ(OSCreateRegistryMutex(nullptr), ERROR_REGISTRY_MUTEX);
    EXPECT_EQ(OSLockRegistryMutex(nullptr), ERROR_REGISTRY_MUTEX);
    EXPECT_EQ(OSUnlockRegistryMutex(nullptr), ERROR_REGISTRY_MUTEX);
    EXPECT_EQ(OSDestroyRegistryMutex(nullptr), ERROR_REGISTRY_MUTEX);
    EXPECT_EQ(OSLockRegistryMutex(first), ERROR_SUCCESS);
    EXPECT_EQ(OSUnlockRegistryMutex(first), ERROR_SUCCESS);
}

TEST_F(RegistryTest, LockExcludesOtherThreads)
{
    WriteUserRegistry(kStart);
    RegwrapperRegistryLock& lock = RegwrapperRegistryLock::Process();
    ASSERT_EQ(lock.LockRegistry(), ERROR_SUCCESS);
    // Atomic because this thread reads it while the other may be setting it.
    std::atomic<bool> done{false};
    std::thread other(
        [&]
        {
            HKEY h = nullptr;
            // Whether the key exists does not matter, only that the call cannot return while the
            // lock is held elsewhere.
            OpenKey(HKEY_LOCAL_MACHINE, "x", REG_ACCESS_READ, &h);
            done = true;
        });
    // Gives the other thread time to reach the lock. On a slow machine it may not get that far,
    // which weakens the check but cannot make it fail wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    // Must come before the join, or both threads would wait for each other.
    ASSERT_EQ(lock.UnlockRegistry(), ERROR_SUCCESS);
    other.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(lock.UnlockRegistry(), ERROR_REGISTRY_MUTEX); // holds nothing now
}
} // namespace
} // namespace regtest
