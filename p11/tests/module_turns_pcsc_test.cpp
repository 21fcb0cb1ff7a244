// The card's turns through pcscd on the demo token, with several of the module's processes signing
// without a pause beside a plain PC/SC program (which no turn file shows): after a process is
// killed with a forked child left behind, after the turn file is deleted or made read-only under
// them, with and without XDG_RUNTIME_DIR, and four loops at once. Every process's longest single
// wait is watched: none may reach the line's three seconds (the tighter bounds are measured by
// scripts/share-bench.sh, not timed here). The module's processes must also all have one turn
// file open, the one at the path (read-only where they may not write it): one line, never two.
#include "ModuleTestSupport.h"
#include "cardemu/Families.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/bench/PcscBenchTest.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace module_turns_pcsc_test
{
const bool privateRegistry = moduletest::UsePrivateRegistry(nullptr);
constexpr CK_SLOT_ID kSlot = 0xCD01;
constexpr double kLimitMs = 3000;
// How long each phase's processes sign side by side.
constexpr auto kPhase = std::chrono::seconds(8);

// What a child process is to be, set up in it before anything of the module is loaded.
struct ProcessSetup
{
    // Unset when empty.
    std::string runtime;
    // An account of the test's own (0: the test's), and the home it is given.
    uid_t uid = 0;
    std::string home;
};

// What a process reports when told to stop: its steps, its longest in milliseconds, the first
// failing answer (0 for none) and the inodes of the turn files it has open.
struct Report
{
    long steps = -1;
    double longestMs = 0;
    unsigned long failure = 0;
    std::set<unsigned long> turnFiles;
};

std::set<unsigned long> OpenTurnFiles()
{
    std::set<unsigned long> inodes;
    DIR* fds = opendir("/proc/self/fd");
    while (fds)
    {
        const dirent* entry = readdir(fds);
        if (!entry)
            break;
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[4096];
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        struct stat st;
        if (n > 0 && std::string(target, static_cast<size_t>(n)).find("/turn-") != std::string::npos &&
            stat(link.c_str(), &st) == 0)
            inodes.insert(static_cast<unsigned long>(st.st_ino));
    }
    if (fds)
        closedir(fds);
    return inodes;
}

double Ms(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// A process of its own, forked before it loads anything: a signing loop of the module, or a plain
// PC/SC program. It says "ready" once it runs, and stops at "stop" with its report.
class Process
{
  public:
    enum class Kind
    {
        Loop,
        Plain,
        // A loop whose process forks a child that sleeps (no exec) every 100 ms, its signing thread
        // meanwhile often in line; it answers the children's ids, one a line, before "ready".
        ForkingLoop
    };

    Process(Kind kind, const ProcessSetup& setup) : mKind(kind)
    {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0)
            return;
        fflush(nullptr);
        mPid = fork();
        if (mPid == 0)
        {
            close(down[1]);
            close(up[0]);
            alarm(120);
            Serve(kind, setup, down[0], up[1]);
        }
        close(down[0]);
        close(up[1]);
        mTo = down[1];
        mFrom = up[0];
    }
    ~Process()
    {
        Kill();
        for (pid_t child : children)
            if (child > 0)
                kill(child, SIGKILL);
        for (pid_t child : children)
            if (child > 0)
                waitpid(child, nullptr, 0);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // "" when nothing came in a minute.
    std::string Receive()
    {
        std::string answer;
        char c = 0;
        pollfd p{mFrom, POLLIN, 0};
        while (poll(&p, 1, 60000) == 1 && read(mFrom, &c, 1) == 1 && c != '\n')
            answer += c;
        return answer;
    }

    bool Ready()
    {
        for (;;)
        {
            const std::string line = Receive();
            if (line == "ready")
                return true;
            if (line.rfind("child ", 0) != 0)
                return false;
            children.push_back(static_cast<pid_t>(std::atol(line.c_str() + 6)));
        }
    }

    Report Stop()
    {
        Report report;
        const std::string stop = "stop\n";
        if (write(mTo, stop.data(), stop.size()) != static_cast<ssize_t>(stop.size()))
            return report;
        std::istringstream in(Receive());
        in >> report.steps >> report.longestMs >> std::hex >> report.failure >> std::dec;
        unsigned long inode = 0;
        while (in >> inode)
            report.turnFiles.insert(inode);
        int status = 0;
        waitpid(mPid, &status, 0);
        close(mTo);
        close(mFrom);
        mPid = -1;
        return report;
    }

    // Ends the process at once, as a crash would, whatever it holds.
    void Kill()
    {
        if (mPid <= 0)
            return;
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
        close(mTo);
        close(mFrom);
        mPid = -1;
    }

    Kind kind() const { return mKind; }

    std::vector<pid_t> children;

  private:
    static void Say(int out, const std::string& line)
    {
        const std::string text = line + "\n";
        if (write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            _exit(3);
    }

    [[noreturn]] static void Serve(Kind kind, const ProcessSetup& setup, int in, int out)
    {
        if (setup.runtime.empty())
            unsetenv("XDG_RUNTIME_DIR");
        else
            setenv("XDG_RUNTIME_DIR", setup.runtime.c_str(), 1);
        if (setup.uid != 0)
        {
            setenv("DUNVALE_HOME", setup.home.c_str(), 1);
            setenv("HOME", setup.home.c_str(), 1);
            if (setgroups(0, nullptr) != 0 || setgid(setup.uid) != 0 || setuid(setup.uid) != 0)
                _exit(4);
        }
        std::atomic<bool> stop{false};
        long steps = 0;
        double longest = 0;
        unsigned long failure = 0;
        std::thread watcher(
            [&]
            {
                char buffer[16];
                while (read(in, buffer, sizeof buffer) > 0 && std::strncmp(buffer, "stop", 4) != 0)
                {
                }
                stop = true;
            });
        std::set<unsigned long> turnFiles;
        if (kind == Kind::Plain)
            failure = Plain(out, stop, steps, longest);
        else
            failure = Loop(kind, out, stop, steps, longest, turnFiles);
        watcher.join();
        std::string report = std::to_string(steps) + " " + std::to_string(longest) + " ";
        char hex[32];
        std::snprintf(hex, sizeof hex, "%lx", failure);
        report += hex;
        for (unsigned long inode : turnFiles)
            report += " " + std::to_string(inode);
        Say(out, report);
        exit(0);
    }

    static unsigned long Loop(Kind kind, int out, std::atomic<bool>& stop, long& steps, double& longest,
                              std::set<unsigned long>& turnFiles)
    {
        moduletest::Module module;
        CK_FUNCTION_LIST_PTR f = module.list;
        CK_SESSION_HANDLE session = 0;
        CK_OBJECT_HANDLE key = 0;
        CK_RV rv = f ? f->C_Initialize(nullptr) : CKR_GENERAL_ERROR;
        if (rv == CKR_OK)
            rv = f->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        const char pin[] = "1234";
        if (rv == CKR_OK)
            rv = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), 4);
        if (rv == CKR_OK)
            rv = moduletest::FindKey45(f, session, key);
        if (rv == CKR_OK)
            rv = moduletest::SignOnce(f, session, key);
        std::thread forker;
        if (rv == CKR_OK && kind == Kind::ForkingLoop)
        {
            // The signing thread goes on while another forks: a fork lands while it waits in line.
            std::atomic<bool> signing{true};
            std::thread signer(
                [&]
                {
                    while (signing && moduletest::SignOnce(f, session, key) == CKR_OK)
                    {
                    }
                });
            for (int i = 0; i < 10; ++i)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                fflush(nullptr);
                const pid_t child = fork();
                if (child == 0)
                {
                    alarm(60);
                    for (;;)
                        pause();
                }
                Say(out, "child " + std::to_string(child));
            }
            Say(out, "ready");
            // The test kills the process while the thread signs.
            signer.join();
            signing = false;
            _exit(5);
        }
        Say(out, rv == CKR_OK ? "ready" : "failed");
        while (rv == CKR_OK && !stop)
        {
            const auto start = std::chrono::steady_clock::now();
            rv = moduletest::SignOnce(f, session, key);
            longest = std::max(longest, Ms(std::chrono::steady_clock::now() - start));
            ++steps;
        }
        // Read before the module lets go of its files.
        const unsigned long failure = rv;
        turnFiles = OpenTurnFiles();
        if (f)
            f->C_Finalize(nullptr);
        return failure;
    }

    // A short program, again and again every 100 ms: a context, a shared connection, SELECT of
    // the master file in a transaction, the disconnection leaving the card.
    static unsigned long Plain(int out, std::atomic<bool>& stop, long& steps, double& longest)
    {
        Say(out, "ready");
        while (!stop)
        {
            const auto start = std::chrono::steady_clock::now();
            SCARDCONTEXT context = 0;
            LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
            char readers[1024];
            DWORD length = sizeof readers;
            if (rv == SCARD_S_SUCCESS)
                rv = SCardListReaders(context, nullptr, readers, &length);
            SCARDHANDLE card = 0;
            DWORD protocol = 0;
            if (rv == SCARD_S_SUCCESS)
                rv = SCardConnect(context, readers, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                  &card, &protocol);
            if (rv == SCARD_S_SUCCESS)
                rv = SCardBeginTransaction(card);
            if (rv == SCARD_S_SUCCESS)
            {
                const BYTE selectMf[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
                BYTE answer[258];
                DWORD answerLength = sizeof answer;
                const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
                rv = SCardTransmit(card, pci, selectMf, sizeof selectMf, nullptr, answer, &answerLength);
                SCardEndTransaction(card, SCARD_LEAVE_CARD);
            }
            if (card)
                SCardDisconnect(card, SCARD_LEAVE_CARD);
            if (context)
                SCardReleaseContext(context);
            if (rv != SCARD_S_SUCCESS)
                return static_cast<unsigned long>(rv);
            longest = std::max(longest, Ms(std::chrono::steady_clock::now() - start));
            ++steps;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return 0;
    }

    Kind mKind;
    pid_t mPid = -1;
    int mTo = -1;
    int mFrom = -1;
};

enum class Event
{
    // Two loops, and a process whose signing thread is in line while it forks sleeping children,
    // killed; then two new loops and the plain program.
    ForkedChildOfAKilledWaiter,
    // Three loops; the turn file deleted; then a fourth loop and the plain program.
    TurnFileDeleted,
    // The same with the turn file made read-only (by an account of the test's own when run as root:
    // root writes any file).
    TurnFileReadOnly,
    // Two loops with XDG_RUNTIME_DIR, two without, and the plain program.
    TwoEnvironments,
    // Four loops and the plain program.
    FourLoops
};

struct Case
{
    const char* name;
    Event event;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

const Case kCases[] = {
    {"forked_child_of_a_killed_waiter", Event::ForkedChildOfAKilledWaiter},
    {"turn_file_deleted", Event::TurnFileDeleted},
    {"turn_file_read_only", Event::TurnFileReadOnly},
    {"two_environments", Event::TwoEnvironments},
    {"four_loops", Event::FourLoops},
};

class Turns : public CardEmu::Bench::PcscBenchTest, public ::testing::WithParamInterface<Case>
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
        SKIP_FORK_WITH_THREADS_UNDER_ASAN();
        ASSERT_NO_FATAL_FAILURE(PcscBenchTest::SetUp());
        CardEmu::FamilyInput input;
        input.appletStatement = CardEmu::FromHex(DUNVALE_APPLET_STATEMENT);
        input.hostStatement = CardEmu::FromHex(DUNVALE_HOST_STATEMENT);
        card =
            CardEmu::MakeJc2Token(input.appletStatement, input.hostStatement, input.options, false, nullptr);
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, card));
        // The test program's runtime folder, which also stands in for the account's.
        runtime = std::getenv("XDG_RUNTIME_DIR");
        if (GetParam().event == Event::TurnFileReadOnly && geteuid() == 0)
        {
            ASSERT_NO_FATAL_FAILURE(MakeAccount());
        }
    }

    void TearDown() override
    {
        processes.clear();
        setenv("DUNVALE_ACCOUNT_RUNTIME", runtime.c_str(), 1);
        if (!base.empty())
        {
            std::error_code ignored;
            std::filesystem::remove_all(base, ignored);
        }
        PcscBenchTest::TearDown();
    }

    // An account of the test's own: a uid no one has, its runtime folder (which also stands in for
    // the account's /run/user/UID) and home; the registry copied from the test's.
    void MakeAccount()
    {
        for (uid_t uid = 62000 + static_cast<uid_t>(getpid() % 3000);; ++uid)
            if (!getpwuid(uid))
            {
                setup.uid = uid;
                break;
            }
        char pattern[] = "/tmp/dvturns-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        base = pattern;
        ASSERT_EQ(0, chmod(pattern, 0755));
        setup.runtime = base + "/run";
        setup.home = base + "/home";
        for (const std::string& directory : {setup.runtime, setup.home, setup.home + "/.morvane"})
        {
            ASSERT_EQ(0, mkdir(directory.c_str(), 0700)) << directory;
            ASSERT_EQ(0, chown(directory.c_str(), setup.uid, setup.uid));
        }
        const std::string registry = setup.home + "/.morvane/registry";
        std::filesystem::copy_file(std::string(std::getenv("DUNVALE_HOME")) + "/.morvane/registry", registry);
        ASSERT_EQ(0, chown(registry.c_str(), setup.uid, setup.uid));
        setenv("DUNVALE_ACCOUNT_RUNTIME", setup.runtime.c_str(), 1);
    }

    Process& Start(Process::Kind kind, bool withRuntime = true)
    {
        ProcessSetup own = setup;
        if (own.runtime.empty())
            own.runtime = runtime;
        if (!withRuntime)
            own.runtime.clear();
        processes.push_back(std::make_unique<Process>(kind, own));
        Process& process = *processes.back();
        EXPECT_TRUE(process.Ready()) << "process " << processes.size() - 1 << " did not start";
        return process;
    }

    // The turn files in the account's runtime folder.
    std::vector<std::string> TurnFiles()
    {
        std::vector<std::string> files;
        std::error_code ignored;
        const std::string place = (setup.runtime.empty() ? runtime : setup.runtime) + "/dunvale";
        for (const auto& entry : std::filesystem::directory_iterator(place, ignored))
            if (entry.path().filename().string().rfind("turn-", 0) == 0)
                files.push_back(entry.path().string());
        return files;
    }

    // Every process still running signs beside the others for the phase, then stops: no failure,
    // no wait of the line's limit, and every turn file open is the one at the path.
    void StopAll()
    {
        std::this_thread::sleep_for(kPhase);
        const std::vector<std::string> files = TurnFiles();
        ASSERT_EQ(1u, files.size());
        struct stat st;
        ASSERT_EQ(0, stat(files[0].c_str(), &st));
        for (size_t i = 0; i < processes.size(); ++i)
        {
            const Report report = processes[i]->Stop();
            const std::string who =
                (processes[i]->kind() == Process::Kind::Plain ? "plain program " : "loop ") +
                std::to_string(i);
            EXPECT_EQ(0u, report.failure) << who;
            EXPECT_GT(report.steps, 0) << who;
            EXPECT_LT(report.longestMs, kLimitMs) << who << " waited the line's limit";
            for (unsigned long inode : report.turnFiles)
                EXPECT_EQ(static_cast<unsigned long>(st.st_ino), inode) << who << " is in a line of its own";
            if (processes[i]->kind() != Process::Kind::Plain)
            {
                EXPECT_EQ(1u, report.turnFiles.size()) << who << " sees no line";
            }
        }
        processes.clear();
    }

    std::shared_ptr<CardEmu::Card> card;
    std::string runtime;
    ProcessSetup setup;
    std::string base;
    std::vector<std::unique_ptr<Process>> processes;
};

TEST_P(Turns, NoProcessWaitsTheLinesLimit)
{
    switch (GetParam().event)
    {
    case Event::ForkedChildOfAKilledWaiter:
    {
        Start(Process::Kind::Loop);
        Start(Process::Kind::Loop);
        // Kept apart from the others: its children are reaped when the test ends.
        auto forking = std::make_unique<Process>(Process::Kind::ForkingLoop, ProcessSetup{runtime, 0, {}});
        ASSERT_TRUE(forking->Ready());
        ASSERT_EQ(10u, forking->children.size());
        forking->Kill();
        processes.clear();
        Start(Process::Kind::Loop);
        Start(Process::Kind::Loop);
        Start(Process::Kind::Plain);
        StopAll();
        break;
    }
    case Event::TurnFileDeleted:
    case Event::TurnFileReadOnly:
    {
        for (int i = 0; i < 3; ++i)
            Start(Process::Kind::Loop);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const std::vector<std::string> files = TurnFiles();
        ASSERT_EQ(1u, files.size());
        if (GetParam().event == Event::TurnFileDeleted)
            ASSERT_EQ(0, unlink(files[0].c_str()));
        else
            ASSERT_EQ(0, chmod(files[0].c_str(), 0400));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        Start(Process::Kind::Loop);
        Start(Process::Kind::Plain);
        StopAll();
        break;
    }
    case Event::TwoEnvironments:
        Start(Process::Kind::Loop, true);
        Start(Process::Kind::Loop, false);
        Start(Process::Kind::Loop, true);
        Start(Process::Kind::Loop, false);
        Start(Process::Kind::Plain);
        StopAll();
        break;
    case Event::FourLoops:
        for (int i = 0; i < 4; ++i)
            Start(Process::Kind::Loop);
        Start(Process::Kind::Plain);
        StopAll();
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Turns, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info)
                         { return std::string(info.param.name); });
} // namespace module_turns_pcsc_test
