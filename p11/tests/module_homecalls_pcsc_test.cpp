// The home spared in a burst of signatures: a program that signs in a loop while it holds the card
// (the demo token through pcscd) makes at most one file call under the user's home a signature, as
// strace counts them, whether the PIN notes live in the runtime directory and the home or in the
// home alone. A home on a network file system answers each call in milliseconds, and what the
// module looks at there (its registry, the notes of changed PINs) cannot change while it holds the
// card. Skipped where strace is missing.
#include "cardemu/Jc2Applet.h"
#include "cardemu/bench/PcscBenchTest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace module_homecalls_pcsc_test
{
constexpr long kSignatures = 31;

const char* Strace()
{
    for (const char* path : {"/usr/bin/strace", "/bin/strace"})
        if (access(path, X_OK) == 0)
            return path;
    return nullptr;
}

struct Case
{
    const char* name;
    // The notes in the runtime directory and the home, or in the home alone.
    bool runtimeDirectory;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class HomeCalls : public CardEmu::Bench::PcscBenchTest, public ::testing::WithParamInterface<Case>
{
  protected:
    void SetUp() override
    {
        if (!Strace())
            GTEST_SKIP() << "strace is not installed";
        ASSERT_NO_FATAL_FAILURE(PcscBenchTest::SetUp());
        char pattern[] = "/tmp/dvhomecalls-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base = pattern;
        home = base + "/home";
        runtime = base + "/run";
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((home + "/.morvane").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
        const std::string registry = home + "/.morvane/registry";
        std::ofstream(registry) << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0]\r\n"
                                   "\"ProductVersion\"=\"3.0.0\"\r\n";
        // A user's registry as it stands between two changes: written a while ago.
        const timeval earlier[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        ASSERT_EQ(utimes(registry.c_str(), earlier), 0);
    }
    void TearDown() override
    {
        if (!base.empty())
        {
            std::error_code ignored;
            std::filesystem::remove_all(base, ignored);
        }
        PcscBenchTest::TearDown();
    }

    // The program's environment: the test's own with the home and runtime directory of the case,
    // and the card kept between the loop's calls for as long as the loop lasts on a busy machine.
    std::vector<std::string> Environment(bool runtimeDirectory) const
    {
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e)
        {
            const std::string variable = *e;
            const std::string name = variable.substr(0, variable.find('='));
            if (name != "DUNVALE_HOME" && name != "HOME" && name != "XDG_RUNTIME_DIR" &&
                name != "ASAN_OPTIONS" && name != "DUNVALE_CARD_HOLD_MS")
                environment.push_back(variable);
        }
        environment.push_back("HOME=" + home);
        if (runtimeDirectory)
            environment.push_back("XDG_RUNTIME_DIR=" + runtime);
        environment.push_back("DUNVALE_CARD_HOLD_MS=2000");
        // The leak checker stops the threads by ptrace, which strace holds already.
        const char* asan = std::getenv("ASAN_OPTIONS");
        environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
        return environment;
    }

    // The trace's lines between the program's two marks; false when the marks are not both there.
    static bool LoopLines(const std::string& trace, const std::string& mark, std::vector<std::string>& lines)
    {
        std::ifstream in(trace);
        bool inLoop = false;
        for (std::string line; std::getline(in, line);)
        {
            if (line.find(mark + ".start") != std::string::npos)
                inLoop = true;
            else if (line.find(mark + ".end") != std::string::npos)
                return inLoop;
            else if (inLoop)
                lines.push_back(line);
        }
        return false;
    }

    std::string base;
    std::string home;
    std::string runtime;
};

TEST_P(HomeCalls, ASignatureOfAHeldLoopMakesAtMostOneFileCallUnderTheHome)
{
    ASSERT_NO_FATAL_FAILURE(
        InsertCard(0, CardEmu::MakeJc2Token(CardEmu::FromHex(DUNVALE_APPLET_STATEMENT),
                                            CardEmu::FromHex(DUNVALE_HOST_STATEMENT), CardEmu::Jc2Options(),
                                            false, nullptr, 1024)));
    std::vector<std::string> environment = Environment(GetParam().runtimeDirectory);
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string trace = base + "/trace";
    const std::string mark = base + "/loop";
    const std::string output = base + "/output";
    std::string strace = Strace(), f = "-f", qq = "-qq", e = "-e", calls = "trace=%file", o = "-o";
    std::string program = DUNVALE_SIGNLOOP_CHECK, pin = "1234", count = std::to_string(kSignatures);
    std::string traceArgument = trace, markArgument = mark;
    char* argv[] = {
        strace.data(),        f.data(),       qq.data(),  e.data(),     calls.data(),        o.data(),
        traceArgument.data(), program.data(), pin.data(), count.data(), markArgument.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);

    std::vector<std::string> loop;
    ASSERT_TRUE(LoopLines(trace, mark, loop)) << "the loop's marks are not in the trace";
    std::vector<std::string> underHome;
    for (const std::string& line : loop)
        if (line.find(home + "/") != std::string::npos || line.find("\"" + home + "\"") != std::string::npos)
            underHome.push_back(line);
    std::ostringstream shown;
    for (size_t i = 0; i < underHome.size() && i < 40; ++i)
        shown << underHome[i] << "\n";
    EXPECT_LE(underHome.size(), static_cast<size_t>(kSignatures))
        << underHome.size() << " file calls under the home in " << kSignatures << " signatures, the first:\n"
        << shown.str();
}

const Case kCases[] = {{"notes_in_runtime_directory_and_home", true}, {"notes_in_home_alone", false}};

INSTANTIATE_TEST_SUITE_P(DemoToken, HomeCalls, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info)
                         { return std::string(info.param.name); });
} // namespace module_homecalls_pcsc_test
