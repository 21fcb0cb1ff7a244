// A PIN changed by one process while others stay logged in, through pcscd: on NORVApas and the
// Java Card v1 cards (no logical channel per process) and on the demo token (a channel each).
// Three processes log in with the PIN and sign; a fourth changes the PIN. The three send nothing
// at their next signature: no try of the new PIN goes, each answers CKR_USER_NOT_LOGGED_IN and
// logs in again with the new PIN; the process that changed it keeps signing with it.
#include "ModuleTestSupport.h"
#include "cardemu/CustomerFamilies.h"
#include "cardemu/Jc1Applet.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/bench/PcscBenchTest.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace module_pinchange_pcsc_test
{
using CardEmu::Bytes;

const bool privateRegistry = moduletest::UsePrivateRegistry(nullptr);
constexpr CK_SLOT_ID kSlot = 0xCD01;
const std::string kOldPin = "1234";
const std::string kNewPin = "5678";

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

struct Family
{
    const char* name;
    CardEmu::FamilyCard (*make)(const CardEmu::FamilyInput&);
    // The user PIN's reference in the Java Card v2 applet; 0 for the v1 applet's PIN 82.
    std::uint8_t userRef;
};

void PrintTo(const Family& family, std::ostream* os)
{
    *os << family.name;
}

const Family kFamilies[] = {
    {"norvapas", CardEmu::MakeNorvapasFamily, 3},
    {"jc1-24", CardEmu::MakeJc1Family24, 0},
    {"demo_token", MakeDemoToken, CardEmu::Jc2Applet::kUserPin},
};

// One process of its own with the module loaded in it, driven a step a line over two pipes;
// it answers each step with the results of its calls, in hex.
class Client
{
  public:
    // Steps: "login PIN" (C_Login, then the private key found), "sign" (C_SignInit and C_Sign with
    // that key: the first answer that is not CKR_OK), "setpin OLD NEW" (C_SetPIN), "end".
    Client()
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
    std::string Ask(const std::string& step)
    {
        const std::string line = step + "\n";
        if (write(toChild, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return "";
        std::string answer;
        char c = 0;
        pollfd p{fromChild, POLLIN, 0};
        while (poll(&p, 1, 60000) == 1 && read(fromChild, &c, 1) == 1 && c != '\n')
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
        moduletest::Module module;
        CK_FUNCTION_LIST_PTR f = module.list;
        CK_SESSION_HANDLE session = 0;
        CK_OBJECT_HANDLE key = 0;
        CK_RV rv = f ? f->C_Initialize(nullptr) : CKR_GENERAL_ERROR;
        if (rv == CKR_OK)
            rv = f->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
        char buffer[256];
        while (steps && fgets(buffer, sizeof buffer, steps))
        {
            char word[32] = {}, first[32] = {}, second[32] = {};
            std::sscanf(buffer, "%31s %31s %31s", word, first, second);
            const std::string step = word;
            if (step == "end")
                break;
            CK_RV answer = rv;
            if (answer == CKR_OK && step == "login")
            {
                answer = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(first),
                                    std::strlen(first));
                // Kept from the login on, as an application keeps the key it signs with.
                if (answer == CKR_OK)
                    answer = FindKey(f, session, key);
            }
            else if (answer == CKR_OK && step == "sign")
                answer = Sign(f, session, key);
            else if (answer == CKR_OK && step == "setpin")
                answer = f->C_SetPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(first), std::strlen(first),
                                     reinterpret_cast<CK_UTF8CHAR_PTR>(second), std::strlen(second));
            char line[32];
            const int n = std::snprintf(line, sizeof line, "%lx\n", static_cast<unsigned long>(answer));
            if (write(out, line, static_cast<size_t>(n)) != n)
                break;
        }
        if (f)
            f->C_Finalize(nullptr);
        module.Unload();
        // exit, not _exit: the leak checker of the sanitizer build runs at exit.
        exit(0);
    }

    static CK_RV FindKey(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE& key)
    {
        CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE find{CKA_CLASS, &privateKey, sizeof privateKey};
        CK_ULONG found = 0;
        const CK_RV rv = f->C_FindObjectsInit(session, &find, 1);
        if (rv != CKR_OK)
            return rv;
        f->C_FindObjects(session, &key, 1, &found);
        f->C_FindObjectsFinal(session);
        return found == 1 ? CKR_OK : CKR_KEY_HANDLE_INVALID;
    }

    static CK_RV Sign(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key)
    {
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_RV rv = f->C_SignInit(session, &mechanism, key);
        if (rv != CKR_OK)
            return rv;
        CK_BYTE data[] = {'s', 'i', 'g', 'n', 'e', 'd'};
        CK_BYTE signature[512];
        CK_ULONG length = sizeof signature;
        return f->C_Sign(session, data, sizeof data, signature, &length);
    }

    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
};

class PinChangedElsewhere : public CardEmu::Bench::PcscBenchTest, public ::testing::WithParamInterface<Family>
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
        SKIP_FORK_WITH_THREADS_UNDER_ASAN();
        ASSERT_NO_FATAL_FAILURE(PcscBenchTest::SetUp());
        made = GetParam().make(Input());
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, made.card));
    }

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

    CardEmu::FamilyCard made;
};

TEST_P(PinChangedElsewhere, OthersSendNothingAnswerNotLoggedInAndLogInWithTheNewPin)
{
    const int full = Tries();
    std::vector<std::unique_ptr<Client>> others;
    for (int i = 0; i < 3; ++i)
    {
        others.push_back(std::make_unique<Client>());
        ASSERT_EQ(CKR_OK, others.back()->Step("login " + kOldPin)) << "process " << i;
        ASSERT_EQ(CKR_OK, others.back()->Step("sign")) << "process " << i;
    }

    Client changer;
    ASSERT_EQ(CKR_OK, changer.Step("login " + kOldPin));
    ASSERT_EQ(CKR_OK, changer.Step("setpin " + kOldPin + " " + kNewPin));
    // The process that changed the PIN goes on with the new one.
    EXPECT_EQ(CKR_OK, changer.Step("sign"));
    EXPECT_EQ(full, Tries());

    made.card->ClearReceivedCommands();
    for (size_t i = 0; i < others.size(); ++i)
        EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, others[i]->Step("sign")) << "process " << i;
    EXPECT_EQ(0u, Verifies()) << "a process that did not type the PIN sent one";
    EXPECT_EQ(full, Tries());
    // Logged out, a process logs in again with the new PIN.
    EXPECT_EQ(CKR_OK, others[0]->Step("login " + kNewPin));
    EXPECT_EQ(CKR_OK, others[0]->Step("sign"));
    EXPECT_EQ(CKR_OK, changer.Step("sign"));

    Client fresh;
    EXPECT_EQ(CKR_OK, fresh.Step("login " + kNewPin));
    EXPECT_EQ(CKR_OK, fresh.Step("sign"));
    EXPECT_EQ(full, Tries());
}

INSTANTIATE_TEST_SUITE_P(Families, PinChangedElsewhere, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info)
                         {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });
} // namespace module_pinchange_pcsc_test
