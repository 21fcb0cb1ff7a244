// A card reset by another program, through pcscd: a process killed while it holds the card (pcscd
// resets the card when the dead process's connection goes) and a PC/SC program that resets the
// card on purpose. The card never left the reader: a logged-in process that waits for the card, or
// calls again after the reset, keeps its session and its key handle, and either goes on signing
// (the PIN it keeps verified again) or answers CKR_USER_NOT_LOGGED_IN once and signs after a
// C_Login. Neither a device error nor a closed session comes of it.
#include "ModuleTestSupport.h"
#include "cardemu/CustomerFamilies.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/bench/PcscBenchTest.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

namespace module_cardreset_pcsc_test
{
const bool privateRegistry = moduletest::UsePrivateRegistry(nullptr);
constexpr CK_SLOT_ID kSlot = 0xCD01;
constexpr int kRounds = 3;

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
    const char* userPin;
};

void PrintTo(const Family& family, std::ostream* os)
{
    *os << family.name;
}

// A channel each (the demo token), and a card whose processes verify the PIN at every lock.
const Family kDemoToken{"demo_token", MakeDemoToken, "1234"};
const Family kNorvapas{"norvapas", CardEmu::MakeNorvapasFamily, "1234"};

std::string FamilyName(const ::testing::TestParamInfo<Family>& info)
{
    return info.param.name;
}

// One process of its own with the module loaded in it, driven a step a line over two pipes; it
// answers each step with the result of its calls, in hex.
class Client
{
  public:
    // Steps: "login PIN" (C_Login, then the private key iD 45 found and kept), "sign" (C_SignInit
    // and C_Sign with that key: the first answer that is not CKR_OK), "setpin OLD NEW" (C_SetPIN),
    // "spin" (answers "0 started" after its first signature, then signs without a pause until it
    // is killed), "forkspin" (forks a child that does not exec and sleeps, signs, answers "PID
    // started" with the child's process id, then spins), "end".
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
            Send("end");
            close(toChild);
            close(fromChild);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Ends the process at once, as a crash would, whatever it holds.
    void Kill()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        close(toChild);
        close(fromChild);
        pid = -1;
    }

    bool Send(const std::string& step)
    {
        const std::string line = step + "\n";
        return write(toChild, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    // The child's next line; "" when none came in a minute.
    std::string Receive()
    {
        std::string answer;
        char c = 0;
        pollfd p{fromChild, POLLIN, 0};
        while (poll(&p, 1, 60000) == 1 && read(fromChild, &c, 1) == 1 && c != '\n')
            answer += c;
        return answer;
    }

    static CK_RV Value(const std::string& answer)
    {
        return answer.empty() ? CKR_GENERAL_ERROR : std::stoul(answer, nullptr, 16);
    }

    CK_RV Step(const std::string& step) { return Send(step) ? Value(Receive()) : CKR_GENERAL_ERROR; }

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
                if (answer == CKR_OK)
                    answer = moduletest::FindKey45(f, session, key);
            }
            else if (answer == CKR_OK && step == "sign")
                answer = moduletest::SignOnce(f, session, key);
            else if (answer == CKR_OK && step == "setpin")
                answer = f->C_SetPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(first), std::strlen(first),
                                     reinterpret_cast<CK_UTF8CHAR_PTR>(second), std::strlen(second));
            else if (answer == CKR_OK && step == "spin")
            {
                answer = moduletest::SignOnce(f, session, key);
                if (answer == CKR_OK)
                {
                    if (write(out, "0 started\n", 10) != 10)
                        break;
                    while (answer == CKR_OK)
                        answer = moduletest::SignOnce(f, session, key);
                }
            }
            else if (answer == CKR_OK && step == "forkspin")
            {
                fflush(nullptr);
                const pid_t child = fork();
                if (child == 0)
                {
                    alarm(300);
                    for (;;)
                        pause();
                }
                answer = child > 0 ? moduletest::SignOnce(f, session, key) : CKR_GENERAL_ERROR;
                if (answer == CKR_OK)
                {
                    const std::string started = std::to_string(child) + " started\n";
                    if (write(out, started.data(), started.size()) != static_cast<ssize_t>(started.size()))
                        break;
                    while (answer == CKR_OK)
                        answer = moduletest::SignOnce(f, session, key);
                }
            }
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

    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
};

// The last byte of the serial number in every TokenInfo (EF 5032 holding a SEQUENCE) below
// the DF; false when there was none.
bool ChangeTokenSerial(CardEmu::File& df)
{
    bool changed = false;
    for (const auto& child : df.children())
    {
        if (child->IsDf())
        {
            changed = ChangeTokenSerial(*child) || changed;
            continue;
        }
        CardEmu::Bytes& der = child->data();
        if (child->fid() != 0x5032 || der.size() < 8 || der[0] != 0x30)
            continue;
        // SEQUENCE { INTEGER version, OCTET STRING serialNumber, ... }
        size_t at = der[1] < 0x80 ? 2 : 2 + (der[1] & 0x7F);
        if (at + 2 > der.size() || der[at] != 0x02)
            continue;
        at += 2 + der[at + 1];
        if (at + 2 > der.size() || der[at] != 0x04 || der[at + 1] == 0 || at + 2 + der[at + 1] > der.size())
            continue;
        der[at + 1 + der[at + 1]] ^= 0x01;
        changed = true;
    }
    return changed;
}

// The card in reader 0, a logged-in process that has signed once, and a count of the card's resets
// (any power-up, power-down or warm reset the reader driver passes on).
class CardResetTest : public CardEmu::Bench::PcscBenchTest, public ::testing::WithParamInterface<Family>
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
        SKIP_FORK_WITH_THREADS_UNDER_ASAN();
        ASSERT_NO_FATAL_FAILURE(PcscBenchTest::SetUp());
        made = GetParam().make(Input());
        made.card->AddResetHook([this](CardEmu::Card&) { ++resets; });
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, made.card));
        user = std::make_unique<Client>();
        ASSERT_EQ(CKR_OK, user->Step("login " + Pin()));
        ASSERT_EQ(CKR_OK, user->Step("sign"));
    }

    // The processes end before the card leaves the reader.
    void TearDown() override
    {
        user.reset();
        PcscBenchTest::TearDown();
    }

    std::string Pin() const { return GetParam().userPin; }

    // Until the card has been reset since `before` was read, for ten seconds at most.
    bool ResetSince(unsigned before)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (resets.load() == before && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return resets.load() != before;
    }

    // A call's answer after a reset: the login went on, or is reported gone once and a C_Login
    // brings it back; either way the session and the key handle serve the next signature.
    void ExpectSigningGoesOn(CK_RV answer, const std::string& round)
    {
        if (answer == CKR_USER_NOT_LOGGED_IN)
            EXPECT_EQ(CKR_OK, user->Step("login " + Pin())) << round;
        else
            EXPECT_EQ(CKR_OK, answer) << round;
        EXPECT_EQ(CKR_OK, user->Step("sign")) << round;
        EXPECT_EQ(CKR_OK, user->Step("sign")) << round;
    }

    CardEmu::FamilyCard made;
    std::atomic<unsigned> resets{0};
    std::unique_ptr<Client> user;
};

class HolderKilled : public CardResetTest
{
};

// A process signing without a pause is killed while the logged-in one waits to sign. pcscd resets
// the card only when the killed one held it then: rounds without a reset do not count.
TEST_P(HolderKilled, TheWaitingProcessKeepsItsSessionAndSigns)
{
    int counted = 0;
    for (int round = 0; counted < kRounds && round < 8 * kRounds; ++round)
    {
        const std::string name = "round " + std::to_string(round);
        Client spinner;
        ASSERT_EQ(CKR_OK, spinner.Step("login " + Pin())) << name;
        ASSERT_TRUE(spinner.Send("spin"));
        ASSERT_EQ("0 started", spinner.Receive()) << name;
        const unsigned before = resets.load();
        ASSERT_TRUE(user->Send("sign"));
        // Gives the waiting call time to reach pcscd's queue; the test holds whatever the order.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        spinner.Kill();
        const bool reset = ResetSince(before);
        ExpectSigningGoesOn(Client::Value(user->Receive()), name);
        counted += reset ? 1 : 0;
    }
    EXPECT_EQ(kRounds, counted) << "too few kills found the card held";
}

INSTANTIATE_TEST_SUITE_P(Families, HolderKilled, ::testing::Values(kDemoToken, kNorvapas), FamilyName);

class ForkedChild : public CardResetTest
{
};

// A process signing without a pause forks a child that does not exec and sleeps, goes on signing,
// and is killed while the logged-in one waits to sign. The child holds the pcscd connection its
// parent had at the fork; the parent's transactions must not be on it, or pcscd keeps the card
// for the child's whole sleep. Rounds whose kill did not find the card held (no reset) do not
// count.
TEST_P(ForkedChild, AChildLeftBehindKeepsNoCardOfItsParent)
{
    struct Reaper
    {
        ~Reaper()
        {
            if (pid > 0)
                kill(pid, SIGKILL);
        }
        pid_t pid = 0;
    };
    bool counted = false;
    for (int round = 0; !counted && round < 8; ++round)
    {
        const std::string name = "round " + std::to_string(round);
        Reaper child;
        Client spinner;
        ASSERT_EQ(CKR_OK, spinner.Step("login " + Pin())) << name;
        ASSERT_TRUE(spinner.Send("forkspin"));
        const std::string started = spinner.Receive();
        child.pid = static_cast<pid_t>(std::atol(started.c_str()));
        ASSERT_GT(child.pid, 0) << name << ": " << started;
        const unsigned before = resets.load();
        ASSERT_TRUE(user->Send("sign"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        spinner.Kill();
        // Within the Receive's minute, well before the child's sleep ends.
        const std::string answer = user->Receive();
        ASSERT_FALSE(answer.empty()) << name << ": no signature within a minute";
        ExpectSigningGoesOn(Client::Value(answer), name);
        counted = ResetSince(before);
    }
    EXPECT_TRUE(counted) << "no kill found the card held";
}

INSTANTIATE_TEST_SUITE_P(Families, ForkedChild, ::testing::Values(kDemoToken, kNorvapas), FamilyName);

class ResetByAnotherProgram : public CardResetTest
{
  protected:
    // What any PC/SC program may do: connect to the card and reset it as it leaves.
    void ResetCard()
    {
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        ASSERT_EQ(SCARD_S_SUCCESS, SCardConnect(Context(), ReaderName(0).c_str(), SCARD_SHARE_SHARED,
                                                SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol));
        ASSERT_EQ(SCARD_S_SUCCESS, SCardDisconnect(card, SCARD_RESET_CARD));
    }
};

TEST_P(ResetByAnotherProgram, TheLoggedInProcessKeepsItsSessionAndSigns)
{
    for (int round = 0; round < kRounds; ++round)
    {
        const std::string name = "round " + std::to_string(round);
        const unsigned before = resets.load();
        ASSERT_NO_FATAL_FAILURE(ResetCard());
        ASSERT_TRUE(ResetSince(before)) << name;
        ExpectSigningGoesOn(user->Step("sign"), name);
    }
}

// A process of the module changed the PIN before the card was reset: the login that a reset
// ended is not verified again with the PIN the other process kept (no try of the new PIN goes);
// it answers CKR_USER_NOT_LOGGED_IN and logs in with the new PIN.
TEST_P(ResetByAnotherProgram, APinChangedMeanwhileIsNotSentAgain)
{
    Client changer;
    ASSERT_EQ(CKR_OK, changer.Step("login " + Pin()));
    ASSERT_EQ(CKR_OK, changer.Step("setpin " + Pin() + " 56789"));
    const unsigned before = resets.load();
    ASSERT_NO_FATAL_FAILURE(ResetCard());
    ASSERT_TRUE(ResetSince(before));
    made.card->ClearReceivedCommands();
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, user->Step("sign"));
    for (const CardEmu::Bytes& apdu : made.card->ReceivedCommands())
        EXPECT_FALSE(apdu.size() >= 4 && apdu[1] == 0x20) << "a PIN went to the card";
    EXPECT_EQ(CKR_OK, user->Step("login 56789"));
    EXPECT_EQ(CKR_OK, user->Step("sign"));
}

// The other program also gave the card another token (a serial number of its own) before it
// reset it: that is a card change, whose sessions end, never a card taken up again.
TEST_P(ResetByAnotherProgram, AnotherTokenOnTheCardEndsTheSessions)
{
    {
        auto lock = made.card->Lock();
        ASSERT_TRUE(ChangeTokenSerial(made.card->Fs().Mf()));
    }
    const unsigned before = resets.load();
    ASSERT_NO_FATAL_FAILURE(ResetCard());
    ASSERT_TRUE(ResetSince(before));
    const CK_RV first = user->Step("sign");
    EXPECT_NE(CKR_OK, first);
    if (first != CKR_SESSION_HANDLE_INVALID)
    {
        EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, user->Step("sign"));
    }
}

INSTANTIATE_TEST_SUITE_P(Families, ResetByAnotherProgram, ::testing::Values(kDemoToken, kNorvapas),
                         FamilyName);
} // namespace module_cardreset_pcsc_test
