// Where the module of an account finds its registry and keeps its notes, with pkcs11-tool run as an
// account of the test's own through pcscd: a service account without a home finds the secure
// channel's keys its administrator put in /etc/morvane/registry, whatever an earlier run left in
// /tmp; a place for the notes that cannot be used is named with its real cause, and /tmp is looked
// at only when neither the runtime directory nor the home serves, so another user's folder there
// says nothing to a normal session. The machine's places (/tmp, /etc/morvane, the home the
// password database gives) are a folder of the test's own (DUNVALE_TEST_ROOT).
#include "ModuleTestSupport.h"
#include "cardemu/JavaCardPlatform.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/bench/PcscBenchTest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace module_places_ext_test
{
const bool privateRegistry = moduletest::UsePrivateRegistry(nullptr);
constexpr uid_t kOtherUid = 65534;

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool GiveTo(const std::string& path, uid_t uid, mode_t mode)
{
    return chown(path.c_str(), uid, uid) == 0 && chmod(path.c_str(), mode) == 0;
}

// The test registry with the secure channel's keys (what `bench.sh registry` writes).
std::string RegistryWithKeys()
{
    std::string text = Slurp(std::string(std::getenv("DUNVALE_HOME")) + "/.morvane/registry");
    std::string keys;
    for (std::uint8_t b : CardEmu::TestStaticKeys().enc)
    {
        char hex[4];
        std::snprintf(hex, sizeof hex, keys.empty() ? "%02x" : ",%02x", b);
        keys += hex;
    }
    text += "\r\n[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\JavaCard]\r\n";
    for (const char* name : {"EncKey", "MacKey", "DekKey"})
        text += std::string("\"") + name + "\"=hex:" + keys + "\r\n";
    return text;
}

// How a case's account runs its programs.
enum class Session
{
    // A service: neither HOME nor a runtime directory, and /nonexistent for its home.
    Service,
    // A desktop session: HOME and a runtime directory, both working.
    Normal,
    // HOME on a read-only file system, no runtime directory.
    ReadOnlyHome,
};

// An account that only the processes it runs know of: its line in a copy of the password database
// that a mount namespace of their own shows them, and a machine root of the test's own.
class PlacesTest : public CardEmu::Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "pkcs11-tool cannot load a sanitizer-built module";
#endif
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to run programs as another user";
        for (uid = 63000 + static_cast<uid_t>(getpid() % 2000); getpwuid(uid); ++uid)
        {
        }
        name = "dvplaces" + std::to_string(uid);
        char pattern[] = "/tmp/dvplaces-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        base = pattern;
        ASSERT_EQ(0, chmod(pattern, 0755));
        root = base + "/machine";
        for (const char* folder : {"/machine", "/machine/etc", "/machine/etc/morvane", "/machine/tmp"})
            ASSERT_EQ(0, mkdir((base + folder).c_str(), 0755)) << folder;
        ASSERT_EQ(0, chmod((root + "/tmp").c_str(), 01777));
        home = base + "/home";
        runtime = base + "/run";
        for (const std::string& folder : {home, runtime})
        {
            ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
            ASSERT_TRUE(GiveTo(folder, uid, 0700));
        }
        ASSERT_NO_FATAL_FAILURE(PcscBenchTest::SetUp());
    }

    void TearDown() override
    {
        if (!base.empty())
        {
            PcscBenchTest::TearDown();
            std::error_code ignored;
            std::filesystem::remove_all(base, ignored);
        }
    }

    // The password database the account's programs see, with its home.
    void WritePasswd(const std::string& accountHome)
    {
        passwd = base + "/passwd";
        std::ofstream out(passwd, std::ios::binary);
        out << Slurp("/etc/passwd") << name << ":x:" << uid << ":" << uid << "::" << accountHome
            << ":/bin/sh\n";
        ASSERT_TRUE(out.good());
        out.close();
        ASSERT_EQ(0, chmod(passwd.c_str(), 0644));
    }

    // pkcs11-tool with the module and the arguments, run as the account in the session given: its
    // standard output and error, and its exit status (-1 when it did not end normally).
    std::string RunAsAccount(Session session, const std::string& arguments, int& status)
    {
        const std::string command = std::string("exec pkcs11-tool --module '") + DUNVALE_MODULE_PATH + "' " +
                                    arguments + " </dev/null 2>&1";
        std::string library = DUNVALEJC_LIBRARY;
        library = library.substr(0, library.rfind('/'));
        std::vector<std::string> env{"PATH=/usr/bin:/bin", "DUNVALE_TEST_ROOT=" + root,
                                     "LD_LIBRARY_PATH=" + library};
        if (session != Session::Service)
            env.push_back("HOME=" + home);
        if (session == Session::Normal)
            env.push_back("XDG_RUNTIME_DIR=" + runtime);
        std::vector<char*> envp;
        for (std::string& variable : env)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        const bool readOnly = session == Session::ReadOnlyHome;

        int out[2];
        if (pipe(out) != 0)
            return "no pipe";
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0)
        {
            // Nothing allocated here: only system calls until the program runs.
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            close(out[1]);
            alarm(120);
            if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
                _exit(126);
            if (readOnly &&
                (mount(home.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                 mount(nullptr, home.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0))
                _exit(126);
            if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
                _exit(126);
            execve(argv[0], const_cast<char* const*>(argv), envp.data());
            _exit(127);
        }
        close(out[1]);
        std::string output;
        char buffer[4096];
        ssize_t n;
        while ((n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                output.append(buffer, static_cast<size_t>(n));
        close(out[0]);
        int raw = 0;
        status = -1;
        if (pid > 0 && waitpid(pid, &raw, 0) == pid && WIFEXITED(raw))
            status = WEXITSTATUS(raw);
        return output;
    }

    uid_t uid = 0;
    std::string name;
    std::string base;
    std::string root;
    std::string home;
    std::string runtime;
    std::string passwd;
};

class ServiceAccount : public PlacesTest, public ::testing::WithParamInterface<const char*>
{
};

// The demo token whose applet takes commands only over its secure channel. The service ran before
// its administrator put the keys in the machine's file: once with nothing anywhere, or having
// written a registry of its own in /tmp that holds other keys.
TEST_P(ServiceAccount, FindsTheKeysInTheMachineFileAfterAnEarlierRun)
{
    const std::string earlier = GetParam();
    CardEmu::Jc2Options options;
    options.secureMessaging = CardEmu::SecureMessaging::Mandatory;
    ASSERT_NO_FATAL_FAILURE(
        InsertCard(0, CardEmu::MakeJc2Token(CardEmu::FromHex(DUNVALE_APPLET_STATEMENT),
                                            CardEmu::FromHex(DUNVALE_HOST_STATEMENT), options, false)));
    ASSERT_NO_FATAL_FAILURE(WritePasswd("/nonexistent"));
    const std::string own = root + "/tmp/tmpregistry-" + name;
    int status = 0;
    if (earlier == "own_registry_with_other_keys")
    {
        std::string text = RegistryWithKeys();
        for (size_t at = text.find("=hex:"); at != std::string::npos; at = text.find("=hex:", at + 1))
            text[at + 5] = text[at + 5] == '0' ? '1' : '0';
        ASSERT_EQ(0, mkdir(own.c_str(), 0700));
        std::ofstream(own + "/registry", std::ios::binary) << text;
        ASSERT_TRUE(GiveTo(own + "/registry", uid, 0600));
        ASSERT_TRUE(GiveTo(own, uid, 0700));
    }
    const std::string listed = RunAsAccount(Session::Service, "-L", status);
    EXPECT_EQ(0, status) << listed;
    if (earlier == "nothing")
    {
        EXPECT_FALSE(std::filesystem::exists(own)) << "reading made a registry in /tmp";
    }

    const std::string machine = root + "/etc/morvane/registry";
    std::ofstream(machine, std::ios::binary) << RegistryWithKeys();
    ASSERT_EQ(0, chmod(machine.c_str(), 0644));
    const std::string signed_ =
        RunAsAccount(Session::Service,
                     "--login --pin 1234 --sign --id 45 -m SHA256-RSA-PKCS --output-file /dev/null", status);
    EXPECT_EQ(0, status) << signed_;
    EXPECT_EQ(std::string::npos, signed_.find("error")) << signed_;
}

INSTANTIATE_TEST_SUITE_P(Earlier, ServiceAccount,
                         ::testing::Values("nothing", "own_registry_with_other_keys"),
                         [](const ::testing::TestParamInfo<const char*>& info)
                         { return std::string(info.param); });

// What a program of the account says about the note places while it logs in, changes the PIN and
// signs with the new one.
struct NoteCase
{
    const char* name;
    Session session;
    // /tmp/dunvale-UID belongs to another user.
    bool foreignTemporary;
    // The line expected on standard error ("" for none from the note places).
    const char* said;
};

void PrintTo(const NoteCase& c, std::ostream* os)
{
    *os << c.name;
}

class NotePlaces : public PlacesTest, public ::testing::WithParamInterface<NoteCase>
{
};

TEST_P(NotePlaces, NameTheRealCauseAndOnlyWhereTheNotesGo)
{
    const NoteCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, CardEmu::MakeJc2Token(CardEmu::FromHex(DUNVALE_APPLET_STATEMENT),
                                                                CardEmu::FromHex(DUNVALE_HOST_STATEMENT),
                                                                CardEmu::Jc2Options(), false)));
    ASSERT_NO_FATAL_FAILURE(WritePasswd(c.session == Session::Service ? "/nonexistent" : home));
    const std::string temporary = root + "/tmp/dunvale-" + std::to_string(uid);
    if (c.foreignTemporary)
    {
        ASSERT_EQ(0, mkdir(temporary.c_str(), 0700));
        ASSERT_TRUE(GiveTo(temporary, kOtherUid, 0700));
    }
    int status = 0;
    std::string said = RunAsAccount(c.session, "--login --pin 1234 --change-pin --new-pin 56789", status);
    EXPECT_EQ(0, status) << said;
    const std::string signedOutput = RunAsAccount(
        c.session, "--login --pin 56789 --sign --id 45 -m SHA256-RSA-PKCS --output-file /dev/null", status);
    EXPECT_EQ(0, status) << signedOutput;
    said += signedOutput;

    std::string expected = c.said;
    const std::string::size_type placeholder = expected.find("%s");
    if (placeholder != std::string::npos)
        expected.replace(placeholder, 2, c.session == Session::ReadOnlyHome ? home : temporary);
    if (expected.empty())
        EXPECT_EQ(std::string::npos, said.find("dunvalep11: notes not kept")) << said;
    else
        EXPECT_NE(std::string::npos, said.find(expected)) << said;
    EXPECT_EQ(std::string::npos, said.find("No such file or directory")) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, NotePlaces,
    ::testing::Values(
        NoteCase{
            "read_only_home", Session::ReadOnlyHome, false,
            "dunvalep11: notes not kept in %s/.morvane/pin-notes: it cannot be made (Read-only file system)"},
        NoteCase{"normal_session_beside_a_foreign_tmp_folder", Session::Normal, true, ""},
        NoteCase{"service_with_a_foreign_tmp_folder", Session::Service, true,
                 "dunvalep11: notes not kept in %s: it belongs to uid 65534"}),
    [](const ::testing::TestParamInfo<NoteCase>& info) { return std::string(info.param.name); });
} // namespace module_places_ext_test
