// A PIN changed, reset or blocked by one process while others stay logged in, through pcscd, on
// every family: the cards without a logical channel per process (NORVApas, Norvapas2, Ostrumpas,
// Telmarpas2, the Java Card v1 cards), whose logged-in processes send the PIN they remember at
// every card lock, and the demo token (a channel each). Where the card keeps a date of the
// change the others read it; where it keeps none (Norvapas2) or writes nothing (Ostrumpas,
// Telmarpas2) the note the module's processes leave in the user's runtime directory tells them.
// The others send no PIN they remember once it changed: no try of the new PIN goes, each answers
// CKR_USER_NOT_LOGGED_IN and logs in again with the new PIN; the process that changed it keeps
// signing with it. A PIN another program changed costs one try in all; a PIN another process
// blocked answers CKR_PIN_LOCKED or logs out, and no search hides the keys of a session that
// says it is logged in. A process whose calls follow each other without a pause still lets the
// others, and outside programs, have their turns. A login that reached the PIN's time-out sends
// no PIN again, a PIN changed after it costs no try, and a login after it gives the keys back in
// every session. Processes of an account of the test's own find the note wherever that account
// can keep it: a read-only runtime directory, half of them outside the session, none of them with
// HOME (whose registry, in the account's home, holds a secure channel's keys).
#include "ModuleTestSupport.h"
#include "ToolTestSupport.h"
#include "cardemu/CustomerFamilies.h"
#include "cardemu/JavaCardPlatform.h"
#include "cardemu/Jc1Applet.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/Norvapas2Card.h"
#include "cardemu/TelmarVuzFamilies.h"
#include "cardemu/bench/PcscBenchTest.h"
#include "dunvale_vendor.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace module_pinchange_pcsc_test
{
using CardEmu::Bytes;

const bool privateRegistry = moduletest::UsePrivateRegistry(nullptr);
constexpr CK_SLOT_ID kSlot = 0xCD01;
const std::string kNewPin = "56789";

CardEmu::FamilyInput Input()
{
    CardEmu::FamilyInput input;
    input.appletStatement = CardEmu::FromHex(DUNVALE_APPLET_STATEMENT);
    input.hostStatement = CardEmu::FromHex(DUNVALE_HOST_STATEMENT);
    return input;
}

CardEmu::FamilyCard MakeDemoToken(const CardEmu::FamilyInput& input)
{
    CardEmu::FamilyCard made;
    made.token =
        CardEmu::MakeJc2Token(input.appletStatement, input.hostStatement, input.options, false, &made.applet);
    made.card = made.token;
    return made;
}

// Where the processes of a case run: as the test program does, or as an account of the test's own
// (not root, which every folder's mode lets in), with a home and a runtime directory of its own.
enum class Where
{
    Here,
    // The account's runtime directory is read-only (0500).
    RuntimeReadOnly,
    // Its runtime directory's dunvale/ folder is read-only.
    NotesFolderReadOnly,
    // The three logged in each run as an account of its own (a home and a runtime directory
    // each); the one that changes the PIN runs as the test does (root).
    ThreeAccounts,
    // Half the processes have no runtime directory (cron, ssh, su beside a desktop session); the
    // one that changes the PIN has one, or has none.
    HalfWithoutRuntimeChangerInSession,
    HalfWithoutRuntimeChangerOutside,
    // env -i, as a service: neither HOME nor a runtime directory; the account has a home.
    NoEnvironment,
    // The three logged in each in a sandbox of its own (as snap and flatpak packages run): an empty
    // /tmp, a home of its own, no runtime directory; they share no note place with anyone.
    Sandboxed,
};

struct Family
{
    const char* name;
    CardEmu::FamilyCard (*make)(const CardEmu::FamilyInput&);
    // The user PIN's reference in the Java Card v2 applet; 0 for the v1 applet's PIN 82.
    std::uint8_t userRef;
    const char* userPin;
    // Empty for a card without one.
    const char* soPin;
    // The runtime directory the test's processes are given, from a fresh one of the test's own: one
    // where the note cannot be kept. None: the test program's.
    std::string (*runtime)(const std::string& made) = nullptr;
    Where where = Where::Here;
};

void PrintTo(const Family& family, std::ostream* os)
{
    *os << family.name;
}

const Family kNorvapas{"norvapas", CardEmu::MakeNorvapasFamily, 3, "1234", "87654321"};
const Family kNorvapas2{"norvapas2", CardEmu::MakeNorvapas2Card, CardEmu::kNorvapas2UserPin, "1234",
                        "87654321"};
const Family kOstrumpas{"ostrumpas", CardEmu::MakeOstrumpasFamily, 2, "1234", "87654321"};
const Family kTelmarpas2{"telmarpas2", CardEmu::MakeTelmarpas2Family, CardEmu::kTelmarpas2UserPin, "12345",
                         ""};
const Family kJc1_23{"jc1-23", CardEmu::MakeJc1Family23, 0, "1234", "87654321"};
const Family kJc1_24{"jc1-24", CardEmu::MakeJc1Family24, 0, "1234", "87654321"};
const Family kDemoToken{"demo_token", MakeDemoToken, CardEmu::Jc2Applet::kUserPin, "1234", "87654321"};
const Family kVuzCard{"vuzcard", CardEmu::MakeVuzCardFamily, 3, "1234", "87654321"};

// Places another user took or that are gone: the note goes to the user's home instead.
constexpr uid_t kOtherUid = 65534;
std::string NoteFolderOfAnotherUser(const std::string& made)
{
    const std::string folder = made + "/dunvale";
    if (mkdir(folder.c_str(), 0700) != 0 || chown(folder.c_str(), kOtherUid, kOtherUid) != 0)
        return std::string();
    return made;
}
std::string RuntimeOfAnotherUser(const std::string& made)
{
    return chown(made.c_str(), kOtherUid, kOtherUid) == 0 ? made : std::string();
}
std::string MissingRuntime(const std::string& made)
{
    return made + "/gone";
}

Family WithRuntime(const Family& family, const char* name, std::string (*runtime)(const std::string&))
{
    Family changed = family;
    changed.name = name;
    changed.runtime = runtime;
    return changed;
}

Family AsAccount(const Family& family, const char* name, Where where)
{
    Family changed = family;
    changed.name = name;
    changed.where = where;
    return changed;
}

// The demo token whose applet takes commands only over its secure channel: its keys must come from
// the user's registry.
CardEmu::FamilyCard MakeSecureMessagingToken(const CardEmu::FamilyInput& input)
{
    CardEmu::FamilyInput withChannel = input;
    withChannel.options.secureMessaging = CardEmu::SecureMessaging::Mandatory;
    return MakeDemoToken(withChannel);
}
const Family kSecureMessagingToken{"secure_messaging_token", MakeSecureMessagingToken,
                                   CardEmu::Jc2Applet::kUserPin, "1234", "87654321"};

// An account that only the processes it runs know of: its line in a copy of the password
// database that a mount namespace of their own shows them, so the machine's is never touched.
struct Account
{
    uid_t uid = 0;
    std::string name;
    std::string base;
    std::string home;
    std::string runtime;
    std::string passwd;

    ~Account()
    {
        std::error_code ignored;
        if (!base.empty())
            std::filesystem::remove_all(base, ignored);
    }

    // What the module would leave in /tmp for this account.
    std::vector<std::string> TemporaryPlaces() const
    {
        return {"/tmp/dunvale-" + std::to_string(uid), "/tmp/tmpregistry-" + name};
    }
};

bool GiveTo(const std::string& path, uid_t uid, mode_t mode)
{
    return chown(path.c_str(), uid, uid) == 0 && chmod(path.c_str(), mode) == 0;
}

// In the child, before anything of the module: the account's password database, the account's
// ids, and nothing of the environment but env.
bool BecomeAccount(const Account& account, const std::vector<std::string>& env)
{
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(account.passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
        return false;
    if (setgroups(0, nullptr) != 0 || setresgid(account.uid, account.uid, account.uid) != 0 ||
        setresuid(account.uid, account.uid, account.uid) != 0)
        return false;
    clearenv();
    for (const std::string& variable : env)
    {
        const size_t equals = variable.find('=');
        setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
    }
    return true;
}

std::string FamilyName(const ::testing::TestParamInfo<Family>& info)
{
    std::string name = info.param.name;
    for (char& c : name)
        if (c == '-')
            c = '_';
    return name;
}

// In the child, before anything of the module: a mount namespace whose /tmp is empty and a home
// of its own in it holding the user's registry, without a runtime directory.
bool EnterSandbox()
{
    const char* given = std::getenv("DUNVALE_HOME");
    std::string registry;
    if (given)
    {
        std::ifstream in(std::string(given) + "/.morvane/registry", std::ios::binary);
        registry.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
        return false;
    const std::string home = "/tmp/home";
    if (mkdir(home.c_str(), 0700) != 0 || mkdir((home + "/.morvane").c_str(), 0700) != 0)
        return false;
    if (!registry.empty())
    {
        std::ofstream out(home + "/.morvane/registry", std::ios::binary);
        out << registry;
        if (!out.good())
            return false;
    }
    setenv("HOME", home.c_str(), 1);
    setenv("DUNVALE_HOME", home.c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    return true;
}

// One process of its own with the module loaded in it, driven a step a line over two pipes;
// it answers each step with the results of its calls, in hex.
class Client
{
  public:
    // Steps: "login PIN" (C_Login, then the private key iD 45 found), "sign" (C_SignInit and
    // C_Sign with that key: the first answer that is not CKR_OK), "setpin OLD NEW" (C_SetPIN),
    // "so PIN" (C_Login as SO), "initpin PIN" (C_InitPIN), "logout" (C_Logout), "find" (the
    // private keys a search finds: "RV COUNT STATE", with the session's state after it),
    // "signuntil PATH" (answers "0 started", then signs without a pause until the file PATH is
    // there, for a minute at most: "RV COUNT STOPPED", the first answer that is not CKR_OK, the
    // signatures and 1 when the file ended it), "signs N" (N signatures, a line "0 signed" after
    // each, then the first answer that is not CKR_OK), "timeout SECONDS" (the user PIN's
    // authentication time-out written through its credential object, as the desktop program does),
    // "state" (C_GetSessionInfo: "RV STATE"), "info" (C_GetTokenInfo: "RV FLAGS", the flags in
    // hex), "fresh" (a session opened beside the first, the key found and a signature in it), "end".
    // The session is read-write unless the token is write-protected.
    // With an account: the process runs as it, with only env for its environment. Sandboxed: in a
    // sandbox of its own (EnterSandbox).
    explicit Client(const Account* account = nullptr, const std::vector<std::string>& env = {},
                    bool sandboxed = false)
    {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0)
            return;
        fflush(nullptr);
        pid = fork();
        if (pid == 0)
        {
            close(down[1]);
            close(up[0]);
            alarm(120);
            if (account && !BecomeAccount(*account, env))
                _exit(3);
            if (sandboxed && !EnterSandbox())
                _exit(3);
            Serve(down[0], up[1]);
        }
        close(down[0]);
        close(up[1]);
        toChild = down[1];
        fromChild = up[0];
    }
    ~Client()
    {
        if (pid > 0)
        {
            Ask("end");
            close(toChild);
            close(fromChild);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The child's answer to the step; "" when none came in a minute.
    std::string Ask(const std::string& step) { return Send(step) ? Receive() : ""; }

    bool Send(const std::string& step)
    {
        const std::string line = step + "\n";
        return write(toChild, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    // The child's next line; "" when none came in the time (a minute by default).
    std::string Receive(int milliseconds = 60000)
    {
        std::string answer;
        char c = 0;
        pollfd p{fromChild, POLLIN, 0};
        while (poll(&p, 1, milliseconds) == 1 && read(fromChild, &c, 1) == 1 && c != '\n')
            answer += c;
        return answer;
    }

    CK_RV Step(const std::string& step)
    {
        const std::string answer = Ask(step);
        return answer.empty() ? CKR_GENERAL_ERROR : std::stoul(answer, nullptr, 16);
    }

  private:
    [[noreturn]] static void Serve(int in, int out)
    {
        FILE* steps = fdopen(in, "r");
        // Loaded by its path first, the support library is the one the module's load by name
        // finds: the secure channel's keys go through it.
        dlopen(DUNVALEJC_LIBRARY, RTLD_NOW);
        moduletest::Module module;
        CK_FUNCTION_LIST_PTR f = module.list;
        CK_SESSION_HANDLE session = 0;
        CK_OBJECT_HANDLE key = 0;
        CK_RV rv = f ? f->C_Initialize(nullptr) : CKR_GENERAL_ERROR;
        if (rv == CKR_OK)
            rv = f->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
        if (rv == CKR_TOKEN_WRITE_PROTECTED)
            rv = f->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        char buffer[256];
        while (steps && fgets(buffer, sizeof buffer, steps))
        {
            char word[32] = {}, first[32] = {}, second[32] = {};
            std::sscanf(buffer, "%31s %31s %31s", word, first, second);
            const std::string step = word;
            if (step == "end")
                break;
            CK_RV answer = rv;
            std::string more;
            if (answer == CKR_OK && step == "login")
            {
                answer = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(first),
                                    std::strlen(first));
                // Kept from the login on, as an application keeps the key it signs with.
                if (answer == CKR_OK)
                    answer = moduletest::FindKey45(f, session, key);
            }
            else if (answer == CKR_OK && step == "sign")
                answer = moduletest::SignOnce(f, session, key);
            else if (answer == CKR_OK && step == "setpin")
                answer = f->C_SetPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(first), std::strlen(first),
                                     reinterpret_cast<CK_UTF8CHAR_PTR>(second), std::strlen(second));
            else if (answer == CKR_OK && step == "so")
                answer =
                    f->C_Login(session, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(first), std::strlen(first));
            else if (answer == CKR_OK && step == "initpin")
                answer = f->C_InitPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(first), std::strlen(first));
            else if (answer == CKR_OK && step == "logout")
                answer = f->C_Logout(session);
            else if (answer == CKR_OK && step == "find")
                answer = CountKeys(f, session, more);
            else if (answer == CKR_OK && step == "timeout")
                answer = SetTimeout(f, session, std::strtoul(first, nullptr, 10));
            else if (answer == CKR_OK && step == "state")
            {
                CK_SESSION_INFO info{};
                answer = f->C_GetSessionInfo(session, &info);
                more = " " + std::to_string(info.state);
            }
            else if (answer == CKR_OK && step == "info")
            {
                CK_TOKEN_INFO info{};
                answer = f->C_GetTokenInfo(kSlot, &info);
                char flags[32];
                std::snprintf(flags, sizeof flags, " %lx", static_cast<unsigned long>(info.flags));
                more = flags;
            }
            else if (answer == CKR_OK && step == "fresh")
                answer = SignInFreshSession(f);
            else if (answer == CKR_OK && step == "signs")
            {
                for (long i = std::strtol(first, nullptr, 10); i > 0 && answer == CKR_OK; --i)
                    if ((answer = moduletest::SignOnce(f, session, key)) == CKR_OK &&
                        write(out, "0 signed\n", 9) != 9)
                        break;
            }
            else if (answer == CKR_OK && step == "signuntil")
            {
                if (write(out, "0 started\n", 10) != 10)
                    break;
                answer = SignUntil(f, session, key, first, more);
            }
            char line[64];
            const int n =
                std::snprintf(line, sizeof line, "%lx%s\n", static_cast<unsigned long>(answer), more.c_str());
            if (write(out, line, static_cast<size_t>(n)) != n)
                break;
        }
        if (f)
            f->C_Finalize(nullptr);
        module.Unload();
        // exit, not _exit: the leak checker of the sanitizer build runs at exit.
        exit(0);
    }

    // " COUNT STATE": the private keys found and the session's state after the search.
    static CK_RV CountKeys(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, std::string& more)
    {
        CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE find{CKA_CLASS, &privateKey, sizeof privateKey};
        CK_OBJECT_HANDLE keys[8];
        CK_ULONG found = 0;
        const CK_RV rv = f->C_FindObjectsInit(session, &find, 1);
        if (rv != CKR_OK)
            return rv;
        f->C_FindObjects(session, keys, 8, &found);
        f->C_FindObjectsFinal(session);
        CK_SESSION_INFO info{};
        f->C_GetSessionInfo(session, &info);
        more = " " + std::to_string(found) + " " + std::to_string(info.state);
        return rv;
    }

    static CK_RV SignUntil(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                           const char* path, std::string& more)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        CK_RV rv = CKR_OK;
        unsigned count = 0;
        struct stat st;
        bool stopped = false;
        while (rv == CKR_OK && !(stopped = stat(path, &st) == 0) && std::chrono::steady_clock::now() < end)
        {
            rv = moduletest::SignOnce(f, session, key);
            ++count;
        }
        more = " " + std::to_string(count) + (stopped ? " 1" : " 0");
        return rv;
    }

    static CK_RV SetTimeout(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_ULONG seconds)
    {
        CK_OBJECT_CLASS credential = CKO_AUTHENTICATION_OBJECT;
        CK_ULONG role = CKAID_USER_PIN;
        CK_ATTRIBUTE find[] = {{CKA_CLASS, &credential, sizeof credential},
                               {CKA_CRED_ROLE, &role, sizeof role}};
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG found = 0;
        CK_RV rv = f->C_FindObjectsInit(session, find, 2);
        if (rv != CKR_OK)
            return rv;
        f->C_FindObjects(session, &object, 1, &found);
        f->C_FindObjectsFinal(session);
        if (found != 1)
            return CKR_OBJECT_HANDLE_INVALID;
        CK_ATTRIBUTE timeout{CKA_CRED_AUTH_TIMEOUT, &seconds, sizeof seconds};
        return f->C_SetAttributeValue(session, object, &timeout, 1);
    }

    static CK_RV SignInFreshSession(CK_FUNCTION_LIST_PTR f)
    {
        CK_SESSION_HANDLE session = 0;
        CK_RV rv = f->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        if (rv != CKR_OK)
            return rv;
        CK_OBJECT_HANDLE key = 0;
        rv = moduletest::FindKey45(f, session, key);
        if (rv == CKR_OK)
            rv = moduletest::SignOnce(f, session, key);
        f->C_CloseSession(session);
        return rv;
    }

    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
};

// Three processes logged in with the PIN, each having signed once.
class PinChangeTest : public CardEmu::Bench::PcscBenchTest, public ::testing::WithParamInterface<Family>
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
        SKIP_FORK_WITH_THREADS_UNDER_ASAN();
        ASSERT_NO_FATAL_FAILURE(PcscBenchTest::SetUp());
        made = GetParam().make(Input());
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, made.card));
        full = Tries();
        if (GetParam().runtime)
        {
            char pattern[] = "/tmp/dunvale-runtime.XXXXXX";
            ASSERT_NE(nullptr, mkdtemp(pattern));
            runtime = pattern;
            const std::string given = GetParam().runtime(runtime);
            ASSERT_FALSE(given.empty());
            const char* own = std::getenv("XDG_RUNTIME_DIR");
            ASSERT_NE(nullptr, own);
            ownRuntime = own;
            setenv("XDG_RUNTIME_DIR", given.c_str(), 1);
        }
        if (GetParam().where == Where::Sandboxed && geteuid() != 0)
            GTEST_SKIP() << "needs root to make a sandbox";
        if (GetParam().where != Where::Here && GetParam().where != Where::Sandboxed)
        {
            if (geteuid() != 0)
                GTEST_SKIP() << "needs root to run processes as another user";
            const uid_t first = 61000 + static_cast<uid_t>(getpid() % 3000);
            if (GetParam().where != Where::ThreeAccounts)
                ASSERT_NO_FATAL_FAILURE(MakeAccount(account, first));
            else
                for (int i = 0; i < 3; ++i)
                {
                    accounts.emplace_back();
                    ASSERT_NO_FATAL_FAILURE(
                        MakeAccount(accounts.back(), i == 0 ? first : accounts[i - 1]->uid + 1));
                }
        }
        ASSERT_NO_FATAL_FAILURE(BeforeLogins());
        for (int i = 0; i < 3; ++i)
        {
            others.push_back(MakeClient(i));
            ASSERT_EQ(CKR_OK, others.back()->Step("login " + OldPin())) << "process " << i;
            ASSERT_EQ(CKR_OK, others.back()->Step("sign")) << "process " << i;
        }
    }

    // The processes end before the card leaves the reader.
    void TearDown() override
    {
        others.clear();
        // An account with a home keeps nothing in /tmp: its registry, notes and turns are there.
        if (account)
            for (const std::string& place : account->TemporaryPlaces())
            {
                std::error_code ignored;
                EXPECT_FALSE(std::filesystem::exists(place)) << place;
                std::filesystem::remove_all(place, ignored);
            }
        // Where the runtime directory cannot hold them, the turns at the reader are in the home (no
        // account where the case skipped).
        if (account &&
            (GetParam().where == Where::RuntimeReadOnly || GetParam().where == Where::NotesFolderReadOnly))
        {
            bool turns = false;
            std::error_code ignored;
            for (const auto& entry :
                 std::filesystem::directory_iterator(account->home + "/.morvane/pin-notes", ignored))
                turns = turns || entry.path().filename().string().rfind("turn-", 0) == 0;
            EXPECT_TRUE(turns) << "no turn file in the home";
        }
        for (const std::unique_ptr<Account>& each : accounts)
            for (const std::string& place : each->TemporaryPlaces())
            {
                std::error_code ignored;
                EXPECT_FALSE(std::filesystem::exists(place)) << place;
                std::filesystem::remove_all(place, ignored);
            }
        accounts.clear();
        account.reset();
        if (!runtime.empty())
        {
            setenv("XDG_RUNTIME_DIR", ownRuntime.c_str(), 1);
            std::error_code ignored;
            std::filesystem::remove_all(runtime, ignored);
        }
        PcscBenchTest::TearDown();
    }

    virtual void BeforeLogins() {}

    // The account of the case: its home holds the registry (with the secure channel's keys), its
    // runtime directory is made as the case says. Skips where only root can run as another user.
    void MakeAccount(std::unique_ptr<Account>& made, uid_t first)
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to run processes as another user";
        made = std::make_unique<Account>();
        for (uid_t uid = first;; ++uid)
            if (!getpwuid(uid))
            {
                made->uid = uid;
                break;
            }
        made->name = "dvplaces" + std::to_string(made->uid);
        char pattern[] = "/tmp/dvaccount-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        made->base = pattern;
        ASSERT_EQ(0, chmod(pattern, 0755));
        made->home = made->base + "/home";
        made->runtime = made->base + "/run";
        made->passwd = made->base + "/passwd";
        const uid_t uid = made->uid;
        ASSERT_EQ(0, mkdir(made->home.c_str(), 0700));
        ASSERT_TRUE(GiveTo(made->home, uid, 0700));
        ASSERT_EQ(0, mkdir((made->home + "/.morvane").c_str(), 0700));
        ASSERT_TRUE(GiveTo(made->home + "/.morvane", uid, 0700));
        const std::string registry = made->home + "/.morvane/registry";
        {
            std::ifstream in(std::string(std::getenv("DUNVALE_HOME")) + "/.morvane/registry",
                             std::ios::binary);
            const std::string base((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            ASSERT_FALSE(base.empty());
            std::string keys;
            for (std::uint8_t b : CardEmu::TestStaticKeys().enc)
            {
                char hex[4];
                std::snprintf(hex, sizeof hex, keys.empty() ? "%02x" : ",%02x", b);
                keys += hex;
            }
            std::ofstream out(registry, std::ios::binary);
            out << base << "\r\n[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\JavaCard]\r\n";
            for (const char* name : {"EncKey", "MacKey", "DekKey"})
                out << "\"" << name << "\"=hex:" << keys << "\r\n";
            ASSERT_TRUE(out.good());
        }
        ASSERT_TRUE(GiveTo(registry, uid, 0600));
        ASSERT_EQ(0, mkdir(made->runtime.c_str(), 0700));
        if (GetParam().where == Where::NotesFolderReadOnly)
        {
            ASSERT_EQ(0, mkdir((made->runtime + "/dunvale").c_str(), 0700));
            ASSERT_TRUE(GiveTo(made->runtime + "/dunvale", uid, 0500));
        }
        ASSERT_TRUE(GiveTo(made->runtime, uid, GetParam().where == Where::RuntimeReadOnly ? 0500 : 0700));
        {
            std::ifstream in("/etc/passwd", std::ios::binary);
            const std::string machine((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::ofstream out(made->passwd, std::ios::binary);
            out << machine << made->name << ":x:" << uid << ":" << uid << "::" << made->home << ":/bin/sh\n";
            ASSERT_TRUE(out.good());
        }
        ASSERT_EQ(0, chmod(made->passwd.c_str(), 0644));
    }

    // The case's process number i (the three logged in are 0 to 2, the one that changes the PIN 3).
    std::unique_ptr<Client> MakeClient(int i)
    {
        const Where where = GetParam().where;
        if (where == Where::Here || ((where == Where::Sandboxed || where == Where::ThreeAccounts) && i > 2))
            return std::make_unique<Client>();
        if (where == Where::Sandboxed)
            return std::make_unique<Client>(nullptr, std::vector<std::string>(), true);
        if (where == Where::ThreeAccounts)
            return std::make_unique<Client>(
                accounts[i].get(), std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + accounts[i]->home,
                                                            "XDG_RUNTIME_DIR=" + accounts[i]->runtime});
        std::vector<std::string> env{"PATH=/usr/bin:/bin"};
        if (where == Where::NoEnvironment)
            return std::make_unique<Client>(account.get(), env);
        env.push_back("HOME=" + account->home);
        const bool outside = (i % 2 == 0) == (where == Where::HalfWithoutRuntimeChangerInSession);
        if (!outside || where == Where::RuntimeReadOnly || where == Where::NotesFolderReadOnly)
            env.push_back("XDG_RUNTIME_DIR=" + account->runtime);
        return std::make_unique<Client>(account.get(), env);
    }

    std::string OldPin() const { return GetParam().userPin; }

    // The user PIN's tries left as the card keeps them.
    int Tries()
    {
        auto lock = made.card->Lock();
        if (GetParam().userRef == 0)
            return dynamic_cast<CardEmu::Pkcs15::Pkcs15Card&>(*made.card)
                .Pins()
                .TriesLeft(CardEmu::kJc1UserPin);
        return made.applet->TriesLeft(GetParam().userRef);
    }

    // VERIFY commands the card received since the last clear, on any channel.
    size_t Verifies()
    {
        size_t n = 0;
        for (const Bytes& apdu : made.card->ReceivedCommands())
            if (apdu.size() >= 4 && apdu[1] == 0x20)
                ++n;
        return n;
    }

    // VERIFY commands carrying a PIN that the card received since the last clear.
    size_t VerifiesWithPin()
    {
        size_t n = 0;
        for (const Bytes& apdu : made.card->ReceivedCommands())
            if (apdu.size() > 5 && apdu[1] == 0x20)
                ++n;
        return n;
    }

    // State of the process's session: CKS_ value, or ~0 when the call failed.
    static unsigned long State(Client& client)
    {
        std::istringstream answer(client.Ask("state"));
        unsigned long rv = 1, state = ~0ul;
        answer >> std::hex >> rv >> std::dec >> state;
        return rv == CKR_OK ? state : ~0ul;
    }

    // The three send nothing they remember: each answers CKR_USER_NOT_LOGGED_IN at its next
    // signature; then one logs in again with the new PIN and signs, and so does a fresh process.
    void OthersFollowTheNewPin()
    {
        made.card->ClearReceivedCommands();
        for (size_t i = 0; i < others.size(); ++i)
            EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, others[i]->Step("sign")) << "process " << i;
        EXPECT_EQ(0u, Verifies()) << "a process that did not type the PIN sent one";
        EXPECT_EQ(full, Tries());
        EXPECT_EQ(CKR_OK, others[0]->Step("login " + kNewPin));
        EXPECT_EQ(CKR_OK, others[0]->Step("sign"));
        const std::unique_ptr<Client> fresh = MakeClient(4);
        EXPECT_EQ(CKR_OK, fresh->Step("login " + kNewPin));
        EXPECT_EQ(CKR_OK, fresh->Step("sign"));
        EXPECT_EQ(full, Tries());
    }

    // A search for private keys in the process: what it answered, how many it found, and whether
    // the session says it is logged in after it. A session logged in finds the keys.
    void ExpectSearchLoggedOut(Client& client, const std::string& who)
    {
        std::istringstream found(client.Ask("find"));
        unsigned long answer = 1, count = 0, state = 0;
        found >> std::hex >> answer >> std::dec >> count >> state;
        EXPECT_EQ(CKR_OK, answer) << who;
        const bool loggedIn = state == CKS_RW_USER_FUNCTIONS || state == CKS_RO_USER_FUNCTIONS;
        EXPECT_FALSE(loggedIn && count == 0) << who << ": no private key while logged in";
        EXPECT_FALSE(loggedIn) << who << ": still logged in";
    }

    CardEmu::FamilyCard made;
    int full = 0;
    std::vector<std::unique_ptr<Client>> others;
    std::string runtime;
    std::string ownRuntime;
    std::unique_ptr<Account> account;
    // The three accounts of ThreeAccounts, one a process logged in.
    std::vector<std::unique_ptr<Account>> accounts;
};

class PinChangedElsewhere : public PinChangeTest
{
};

TEST_P(PinChangedElsewhere, OthersSendNothingAnswerNotLoggedInAndLogInWithTheNewPin)
{
    const std::unique_ptr<Client> changer = MakeClient(3);
    ASSERT_EQ(CKR_OK, changer->Step("login " + OldPin()));
    ASSERT_EQ(CKR_OK, changer->Step("setpin " + OldPin() + " " + kNewPin));
    // The process that changed the PIN goes on with the new one.
    EXPECT_EQ(CKR_OK, changer->Step("sign"));
    EXPECT_EQ(full, Tries());

    OthersFollowTheNewPin();
    EXPECT_EQ(CKR_OK, changer->Step("sign"));
}

// The demo token and the cards that date the change in their AODF; Norvapas2's entries keep no
// date; Ostrumpas and Telmarpas2 write nothing (their PINs change in a read-only session).
INSTANTIATE_TEST_SUITE_P(Families, PinChangedElsewhere,
                         ::testing::Values(kNorvapas, kJc1_24, kDemoToken, kNorvapas2, kOstrumpas,
                                           kTelmarpas2),
                         FamilyName);

// The card that keeps no date, with the note's runtime place taken by another user or gone (as for
// a user without a runtime directory whose /tmp/dunvale-UID another user made first): the note is
// kept in the user's home, and the change still costs no try.
INSTANTIATE_TEST_SUITE_P(
    NoteElsewhere, PinChangedElsewhere,
    ::testing::Values(WithRuntime(kNorvapas2, "norvapas2_note_folder_of_another_user",
                                  NoteFolderOfAnotherUser),
                      WithRuntime(kNorvapas2, "norvapas2_runtime_of_another_user", RuntimeOfAnotherUser),
                      WithRuntime(kNorvapas2, "norvapas2_missing_runtime", MissingRuntime)),
    FamilyName);

// The cards that keep no date or write nothing, their processes run as an account whose runtime
// directory (or its dunvale/ folder) is read-only, or with half of them outside the session: the
// note goes to every place that takes it, the home too, and is read from every place. And processes
// without HOME or a runtime directory (a service): the account's home serves, for the registry
// that holds a secure channel's keys as for the notes, and nothing is left in /tmp.
INSTANTIATE_TEST_SUITE_P(
    Accounts, PinChangedElsewhere,
    ::testing::Values(AsAccount(kNorvapas2, "norvapas2_runtime_read_only", Where::RuntimeReadOnly),
                      AsAccount(kOstrumpas, "ostrumpas_runtime_read_only", Where::RuntimeReadOnly),
                      AsAccount(kNorvapas2, "norvapas2_notes_folder_read_only", Where::NotesFolderReadOnly),
                      AsAccount(kOstrumpas, "ostrumpas_notes_folder_read_only", Where::NotesFolderReadOnly),
                      AsAccount(kNorvapas2, "norvapas2_half_outside_changer_in_session",
                                Where::HalfWithoutRuntimeChangerInSession),
                      AsAccount(kNorvapas2, "norvapas2_half_outside_changer_outside",
                                Where::HalfWithoutRuntimeChangerOutside),
                      AsAccount(kOstrumpas, "ostrumpas_half_outside_changer_in_session",
                                Where::HalfWithoutRuntimeChangerInSession),
                      AsAccount(kOstrumpas, "ostrumpas_half_outside_changer_outside",
                                Where::HalfWithoutRuntimeChangerOutside),
                      AsAccount(kNorvapas2, "norvapas2_without_environment", Where::NoEnvironment),
                      AsAccount(kSecureMessagingToken, "secure_messaging_token_without_environment",
                                Where::NoEnvironment)),
    FamilyName);

// The three logged in share no note place with the process that changes the PIN, nor with each
// other: the first to lock the card sends the PIN it remembers and is refused; the others read
// the PIN's tries (one gone since their last accepted VERIFY) and send nothing. One try in all,
// and the new PIN logs in.
class PinChangedUnseen : public PinChangeTest
{
};

TEST_P(PinChangedUnseen, OneTryGoesInAllAndTheNewPinLogsIn)
{
    {
        const std::unique_ptr<Client> changer = MakeClient(3);
        ASSERT_EQ(CKR_OK, changer->Step("login " + OldPin()));
        ASSERT_EQ(CKR_OK, changer->Step("setpin " + OldPin() + " " + kNewPin));
    }
    ASSERT_EQ(full, Tries());
    made.card->ClearReceivedCommands();
    for (size_t i = 0; i < others.size(); ++i)
    {
        EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, others[i]->Step("sign")) << "process " << i;
        EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(*others[i])) << "process " << i;
    }
    EXPECT_GE(1u, VerifiesWithPin()) << "the old PIN went more than once";
    EXPECT_LE(full - 1, Tries());
    for (size_t i = 0; i < others.size(); ++i)
        EXPECT_EQ(CKR_OK, others[i]->Step("login " + kNewPin)) << "process " << i;
    EXPECT_EQ(CKR_OK, others[0]->Step("sign"));
    EXPECT_EQ(full, Tries());
}

// Cards whose processes send the PIN they remember at every lock: one without dates in its
// entries, one that writes nothing.
INSTANTIATE_TEST_SUITE_P(
    Sandboxes, PinChangedUnseen,
    ::testing::Values(AsAccount(kNorvapas2, "norvapas2_sandboxed", Where::Sandboxed),
                      AsAccount(kOstrumpas, "ostrumpas_sandboxed", Where::Sandboxed),
                      AsAccount(kNorvapas2, "norvapas2_three_accounts", Where::ThreeAccounts),
                      AsAccount(kOstrumpas, "ostrumpas_three_accounts", Where::ThreeAccounts)),
    FamilyName);

// An old PIN mistyped in a change ends the login that the card forgot with it: the session reads
// public at once, and a login with the PIN gives the count back whole.
class MistypedOldPin : public PinChangeTest
{
};

TEST_P(MistypedOldPin, EndsTheLoginVisibly)
{
    ASSERT_EQ(CKR_PIN_INCORRECT, others[0]->Step("setpin 9999 " + kNewPin));
    ASSERT_EQ(full - 1, Tries());
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(*others[0]));
    EXPECT_NE(CKR_OK, others[0]->Step("sign"));
    EXPECT_EQ(CKR_OK, others[0]->Step("login " + OldPin()));
    EXPECT_EQ(CKR_OK, others[0]->Step("sign"));
    EXPECT_EQ(full, Tries());
}

// Cards that verify the PIN at every lock, and the demo token (a channel each).
INSTANTIATE_TEST_SUITE_P(Families, MistypedOldPin, ::testing::Values(kNorvapas2, kOstrumpas, kDemoToken),
                         FamilyName);

// Another process changed the PIN: the logged-in sessions read public at once, before any call
// reaches the card, as programs that look before they sign need to ask for the PIN.
class LoginEndedElsewhere : public PinChangeTest
{
};

TEST_P(LoginEndedElsewhere, SessionsReadPublicAtOnce)
{
    for (size_t i = 0; i < others.size(); ++i)
        ASSERT_EQ(CKS_RW_USER_FUNCTIONS, State(*others[i])) << "process " << i;
    {
        const std::unique_ptr<Client> changer = MakeClient(3);
        ASSERT_EQ(CKR_OK, changer->Step("login " + OldPin()));
        ASSERT_EQ(CKR_OK, changer->Step("setpin " + OldPin() + " " + kNewPin));
    }
    made.card->ClearReceivedCommands();
    // Asked first, the state reads public; the key kept went with the private objects.
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(*others[0]));
    EXPECT_NE(CKR_OK, others[0]->Step("sign"));
    // Signing first answers the login's end, and the state reads public after it.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, others[1]->Step("sign"));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(*others[1]));
    EXPECT_EQ(0u, Verifies()) << "a process that did not type the PIN sent one";
    EXPECT_EQ(full, Tries());
    // Asked for the PIN, the program logs in with the new one.
    EXPECT_EQ(CKR_OK, others[0]->Step("login " + kNewPin));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(*others[0]));
    EXPECT_EQ(CKR_OK, others[0]->Step("sign"));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(*others[0]));
}

// A channel each (the demo token), and a card whose entries keep no date.
INSTANTIATE_TEST_SUITE_P(Families, LoginEndedElsewhere, ::testing::Values(kDemoToken, kNorvapas2),
                         FamilyName);

class PinResetBySo : public PinChangeTest
{
};

TEST_P(PinResetBySo, OthersSendNothingAnswerNotLoggedInAndLogInWithTheNewPin)
{
    Client so;
    ASSERT_EQ(CKR_OK, so.Step("so " + std::string(GetParam().soPin)));
    ASSERT_EQ(CKR_OK, so.Step("initpin " + kNewPin));
    ASSERT_EQ(CKR_OK, so.Step("logout"));
    OthersFollowTheNewPin();
}

// Cards with an SO PIN that open read-write sessions.
INSTANTIATE_TEST_SUITE_P(Families, PinResetBySo,
                         ::testing::Values(kJc1_23, kJc1_24, kNorvapas, kNorvapas2, kDemoToken), FamilyName);

class PinChangedByAnotherProgram : public PinChangeTest
{
  protected:
    // As a program that is not the module would: the card's value changes, nothing else.
    void ChangeOnCard()
    {
        auto lock = made.card->Lock();
        if (GetParam().userRef == 0)
        {
            Bytes value(kNewPin.begin(), kNewPin.end());
            value.resize(8, 0x00);
            dynamic_cast<CardEmu::Pkcs15::Pkcs15Card&>(*made.card).Pins().SetPin(CardEmu::kJc1UserPin, value);
        }
        else
            made.applet->AddPin(GetParam().userRef, kNewPin, full, CardEmu::Jc2Acl::Only(2));
    }
};

TEST_P(PinChangedByAnotherProgram, OneTryGoesInAllAndTheNewPinLogsIn)
{
    ChangeOnCard();
    made.card->ClearReceivedCommands();
    // The first to lock the card sends its PIN and is refused; the others hear of it and send none.
    for (size_t i = 0; i < others.size(); ++i)
        EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, others[i]->Step("sign")) << "process " << i;
    EXPECT_EQ(1u, Verifies());
    EXPECT_EQ(full - 1, Tries());
    for (size_t i = 0; i < others.size(); ++i)
        ExpectSearchLoggedOut(*others[i], "process " + std::to_string(i));
    EXPECT_EQ(CKR_OK, others[1]->Step("login " + kNewPin));
    EXPECT_EQ(CKR_OK, others[1]->Step("sign"));
    EXPECT_EQ(full, Tries());
}

// A dateless card, a dated one (another program does not date its change) and a Java Card v1.
INSTANTIATE_TEST_SUITE_P(Families, PinChangedByAnotherProgram,
                         ::testing::Values(kNorvapas2, kNorvapas, kJc1_24), FamilyName);

class PinBlockedElsewhere : public PinChangeTest
{
};

TEST_P(PinBlockedElsewhere, OthersAnswerLockedOrLoggedOutNeverAnEmptySearchLoggedIn)
{
    Client blocker;
    CK_RV rv = CKR_OK;
    for (int i = 0; i < full && rv != CKR_PIN_LOCKED; ++i)
        rv = blocker.Step("login 99999");
    ASSERT_EQ(0, Tries());

    // One reads the token's flags: the PIN shows blocked and the login is gone with it.
    std::istringstream info(others[1]->Ask("info"));
    unsigned long answer = 1, flags = 0;
    info >> std::hex >> answer >> flags;
    EXPECT_EQ(CKR_OK, answer);
    EXPECT_NE(0u, flags & CKF_USER_PIN_LOCKED);
    std::istringstream state(others[1]->Ask("state"));
    unsigned long session = CKS_RW_USER_FUNCTIONS;
    state >> std::hex >> answer >> std::dec >> session;
    EXPECT_TRUE(session == CKS_RW_PUBLIC_SESSION || session == CKS_RO_PUBLIC_SESSION) << session;
    // The first to lock the card finds the PIN blocked; the others search first, and hear of it.
    EXPECT_EQ(CKR_PIN_LOCKED, others[0]->Step("sign"));
    for (size_t i = 0; i < others.size(); ++i)
        ExpectSearchLoggedOut(*others[i], "process " + std::to_string(i));
    // Logged out, the key they kept is gone with the private objects.
    for (size_t i = 1; i < others.size(); ++i)
        EXPECT_EQ(CKR_KEY_HANDLE_INVALID, others[i]->Step("sign")) << "process " << i;
    EXPECT_EQ(CKR_PIN_LOCKED, others[2]->Step("login " + OldPin()));
}

// The PIN blocked by a process whose notes go elsewhere (a runtime directory of its own, as in
// another login session of the user): the card's PIN state, read with the token's flags, ends the
// login of the process that reads it.
TEST_P(PinBlockedElsewhere, TheTokenFlagsEndTheLoginWithoutANote)
{
    char runtime[] = "/tmp/dunvale-blocker.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(runtime));
    ASSERT_NE(nullptr, std::getenv("XDG_RUNTIME_DIR"));
    const std::string own = std::getenv("XDG_RUNTIME_DIR");
    setenv("XDG_RUNTIME_DIR", runtime, 1);
    auto blocker = std::make_unique<Client>();
    setenv("XDG_RUNTIME_DIR", own.c_str(), 1);
    CK_RV rv = CKR_OK;
    for (int i = 0; i < full && rv != CKR_PIN_LOCKED; ++i)
        rv = blocker->Step("login 99999");
    blocker.reset();
    ASSERT_EQ(0, Tries());

    std::istringstream info(others[0]->Ask("info"));
    unsigned long answer = 1, flags = 0;
    info >> std::hex >> answer >> flags;
    EXPECT_EQ(CKR_OK, answer);
    EXPECT_NE(0u, flags & CKF_USER_PIN_LOCKED);
    ExpectSearchLoggedOut(*others[0], "the process that read the flags");
    EXPECT_NE(CKR_OK, others[0]->Step("sign"));
    EXPECT_EQ(CKR_PIN_LOCKED, others[0]->Step("login " + OldPin()));
    std::filesystem::remove_all(runtime);
}

// Cards whose processes verify the PIN at every lock, and cards with a channel each (the demo token,
// VuzCard), where a process learns of it from the note and the card's PIN state.
INSTANTIATE_TEST_SUITE_P(Families, PinBlockedElsewhere,
                         ::testing::Values(kNorvapas, kNorvapas2, kJc1_24, kDemoToken, kVuzCard), FamilyName);
} // namespace module_pinchange_pcsc_test

namespace module_pinchange_pcsc_test
{
class BusyProcess : public PinChangeTest
{
};

// The busy process stops when the file is there; made at the end of the scope whatever failed, so
// that it ends in time for the fixture.
struct StopFile
{
    StopFile()
    {
        if (mkdtemp(folder))
            path = std::string(folder) + "/stop";
    }
    ~StopFile()
    {
        Make();
        std::remove(path.c_str());
        rmdir(folder);
    }
    void Make()
    {
        if (FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "w"))
            std::fclose(file);
    }
    char folder[32] = "/tmp/dunvale-busy.XXXXXX";
    std::string path;
};

// One process signs with no pause at all between its calls; another signs again and again beside
// it, never ten seconds without a signature, and outside programs started meanwhile finish.
TEST_P(BusyProcess, OthersGetTheirTurnsBesideOneThatNeverPauses)
{
    StopFile stop;
    ASSERT_FALSE(stop.path.empty());
    ASSERT_TRUE(others[0]->Send("signuntil " + stop.path));
    ASSERT_EQ("0 started", others[0]->Receive());

    const int signatures = 5;
    ASSERT_TRUE(others[1]->Send("signs " + std::to_string(signatures)));
    for (int i = 0; i < signatures; ++i)
        ASSERT_EQ("0 signed", others[1]->Receive(10000))
            << "signature " << i << ": ten seconds without a turn";
    EXPECT_EQ("0", others[1]->Receive());

    const struct
    {
        const char* name;
        std::string arguments;
    } tools[] = {{"listing", "-L"},
                 {"signature", "--login --pin " + OldPin() +
                                   " --sign --id 45 -m SHA256-RSA-PKCS -i /dev/null -o /dev/null"}};
    for (const auto& tool : tools)
    {
        int status = -1;
        const std::string output =
            tooltest::RunCommand(std::string("timeout 60 pkcs11-tool --module '") + DUNVALE_MODULE_PATH +
                                     "' " + tool.arguments + " 2>&1",
                                 status);
        EXPECT_EQ(0, status) << tool.name << " (124: not done in a minute):\n" << output;
    }

    stop.Make();
    std::istringstream busy(others[0]->Receive());
    unsigned long answer = 1, count = 0, stopped = 0;
    busy >> std::hex >> answer >> std::dec >> count >> stopped;
    EXPECT_EQ(CKR_OK, answer);
    EXPECT_LT(0u, count);
    EXPECT_EQ(1u, stopped) << "the others got the card only once the busy process had stopped";
}

// A channel each (the demo token), and a card whose processes verify the PIN at every lock.
INSTANTIATE_TEST_SUITE_P(Families, BusyProcess, ::testing::Values(kDemoToken, kNorvapas), FamilyName);
} // namespace module_pinchange_pcsc_test

namespace module_pinchange_pcsc_test
{
// The user PIN's authentication time-out written short before the three log in.
class LoginTimedOut : public PinChangeTest
{
  protected:
    static constexpr int kTimeout = 15;

    void BeforeLogins() override
    {
        Client setter;
        ASSERT_EQ(CKR_OK, setter.Step("login " + OldPin()));
        ASSERT_EQ(CKR_OK, setter.Step("timeout " + std::to_string(kTimeout)));
    }

    // Polls the process's session until its login has ended; false when it had not after two
    // minutes.
    static bool WaitUntilPublic(Client& client)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < end)
        {
            std::istringstream answer(client.Ask("state"));
            unsigned long rv = 1, state = CKS_RW_USER_FUNCTIONS;
            answer >> std::hex >> rv >> std::dec >> state;
            if (rv != CKR_OK)
                return false;
            if (state == CKS_RW_PUBLIC_SESSION || state == CKS_RO_PUBLIC_SESSION)
                return true;
            usleep(250000);
        }
        return false;
    }

    // Calls that lock the card in each process: the token's flags, a search, a signature with the
    // key kept from the login (none: the private objects left with it).
    void UseAll()
    {
        for (size_t i = 0; i < others.size(); ++i)
        {
            EXPECT_EQ(CKR_OK, others[i]->Step("info")) << "process " << i;
            ExpectSearchLoggedOut(*others[i], "process " + std::to_string(i));
            EXPECT_NE(CKR_OK, others[i]->Step("sign")) << "process " << i;
        }
    }
};

TEST_P(LoginTimedOut, NothingIsSentAgainAndALoginGivesEverythingBack)
{
    for (size_t i = 0; i < others.size(); ++i)
        ASSERT_TRUE(WaitUntilPublic(*others[i])) << "process " << i;

    made.card->ClearReceivedCommands();
    UseAll();
    EXPECT_EQ(0u, Verifies()) << "a PIN went to the card again after its login ended";
    EXPECT_EQ(full, Tries());

    // A login again: the key found and signing in the session of the first login and in a new one.
    // The time-out made long at once, so that nothing below races it.
    EXPECT_EQ(CKR_OK, others[0]->Step("login " + OldPin()));
    EXPECT_EQ(CKR_OK, others[0]->Step("timeout 3600"));
    EXPECT_EQ(CKR_OK, others[0]->Step("sign"));
    EXPECT_EQ(CKR_OK, others[0]->Step("fresh"));
    EXPECT_EQ(CKR_OK, others[0]->Step("sign"));

    // Another process changes the PIN: the two whose login ended spend no try of it.
    {
        Client changer;
        ASSERT_EQ(CKR_OK, changer.Step("login " + OldPin()));
        ASSERT_EQ(CKR_OK, changer.Step("setpin " + OldPin() + " " + kNewPin));
    }
    made.card->ClearReceivedCommands();
    for (size_t i = 1; i < others.size(); ++i)
    {
        EXPECT_EQ(CKR_OK, others[i]->Step("info")) << "process " << i;
        ExpectSearchLoggedOut(*others[i], "process " + std::to_string(i));
    }
    EXPECT_EQ(0u, Verifies());
    EXPECT_EQ(full, Tries());
    EXPECT_EQ(CKR_OK, others[1]->Step("login " + kNewPin));
    EXPECT_EQ(CKR_OK, others[1]->Step("sign"));
    EXPECT_EQ(CKR_OK, others[1]->Step("fresh"));
    EXPECT_EQ(full, Tries());
}

// Cards whose processes verify the PIN at every lock (one without dates in its entries, a Java
// Card v1) and the demo token (a channel each).
INSTANTIATE_TEST_SUITE_P(Families, LoginTimedOut,
                         ::testing::Values(kNorvapas, kNorvapas2, kJc1_24, kDemoToken), FamilyName);
} // namespace module_pinchange_pcsc_test
