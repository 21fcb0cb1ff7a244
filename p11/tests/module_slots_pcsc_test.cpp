// The module's slots through pcscd, vpcd's two virtual readers and the card
// emulator: the readers and three placeholders as five slots, a card as a
// slot event, and a card that is no token refused by the token checks.
#include "ModuleTestSupport.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/bench/EmulatorProgram.h"
#include "cardemu/bench/PcscBenchTest.h"
#include "dunvale_vendor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

// Own names: this file shares a translation unit with others in unity builds.
namespace module_slots_pcsc_test
{

namespace
{
using moduletest::Module;
using moduletest::SlotInfo;
using moduletest::Text;
using moduletest::WaitForSlotEvent;

// pcsc-lite itself, whatever the user's registry names.
const bool privateRegistry = moduletest::UsePrivateRegistry(nullptr);

class ModuleSlotsPcsc : public CardEmu::Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
        ASSERT_NO_FATAL_FAILURE(PcscBenchTest::SetUp());
        module = std::make_unique<Module>();
        ASSERT_NE(module->list, nullptr) << dlerror();
        f = module->list;
    }
    void TearDown() override
    {
        module.reset();
        PcscBenchTest::TearDown();
    }

    // Every pull through a new process's recognition of the card the emulator's arguments make.
    void PullDuringRecognition(const std::vector<std::string>& card, const std::string& label);

    std::unique_ptr<Module> module;
    CK_FUNCTION_LIST_PTR f = nullptr;
};

TEST_F(ModuleSlotsPcsc, TwoReadersGiveFiveSlotsAndACardInTheSecondIsAnEventOfCD02)
{
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    ASSERT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    ASSERT_EQ(count, 5u);
    std::vector<CK_SLOT_ID> slots(count);
    ASSERT_EQ(f->C_GetSlotList(CK_FALSE, slots.data(), &count), CKR_OK);
    EXPECT_EQ(slots, (std::vector<CK_SLOT_ID>{0xCD01, 0xCD02, 0xCD03, 0xCD04, 0xCD05}));
    const std::string names[] = {ReaderName(0), ReaderName(1), "UNAVAILABLE 2", "UNAVAILABLE 3",
                                 "UNAVAILABLE 4"};
    for (CK_ULONG i = 0; i < 5; ++i)
    {
        const CK_SLOT_INFO info = SlotInfo(f, slots[i]);
        EXPECT_EQ(Text(info.slotDescription, sizeof info.slotDescription), names[i]);
        EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (i < 2 ? 0 : CKF_SLOT_UNAVAILABLE)) << i;
    }
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

    ASSERT_NO_FATAL_FAILURE(InsertCard(1));
    ASSERT_EQ(WaitForSlotEvent(f, &slot), CKR_OK);
    EXPECT_EQ(slot, 0xCD02u);
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

    EXPECT_EQ(SlotInfo(f, 0xCD02).flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    count = 5;
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(slots[0], 0xCD02u);
    // The emulator's card is no token the library handles (yet).
    CK_TOKEN_INFO token;
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f->C_GetTokenInfo(0xCD02, &token), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_EQ(f->C_OpenSession(0xCD02, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_EQ(f->C_OpenSession(0xCD01, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);

    ASSERT_NO_FATAL_FAILURE(RemoveCard(1));
    ASSERT_EQ(WaitForSlotEvent(f, &slot), CKR_OK);
    EXPECT_EQ(slot, 0xCD02u);
    EXPECT_EQ(SlotInfo(f, 0xCD02).flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

struct PullCase
{
    const char* name;
    bool putBack;
    // The first call after is C_CloseSession, else C_GetSessionInfo.
    bool close;
    // The session call right after, and C_GetSessionInfo after that.
    CK_RV first;
    CK_RV second;
};

// A session's calls learn the card's presence from the slot-event monitor: the
// card taken out between two of them (as between two signatures) ends the
// session at the next call; put back, it is another token whose sessions are
// new ones, under handles of their own: a thread still holding the old handle
// is refused, never served by the new card. Closing the session of a card that
// went succeeds and leaves no handle behind.
TEST_F(ModuleSlotsPcsc, ACardPulledBetweenTwoSessionCallsEndsTheSession)
{
    const CardEmu::Bytes applet = CardEmu::FromHex(DUNVALE_APPLET_STATEMENT);
    const CardEmu::Bytes host = CardEmu::FromHex(DUNVALE_HOST_STATEMENT);
    auto token = [&]
    { return CardEmu::MakeJc2Token(applet, host, CardEmu::Jc2Options(), false, nullptr, 1024); };
    const PullCase cases[] = {
        {"pulled", false, false, CKR_DEVICE_REMOVED, CKR_SESSION_HANDLE_INVALID},
        {"pulled and put back", true, false, CKR_SESSION_HANDLE_INVALID, CKR_SESSION_HANDLE_INVALID},
        {"pulled, then closed", false, true, CKR_OK, CKR_SESSION_HANDLE_INVALID},
        {"pulled and put back, then closed", true, true, CKR_OK, CKR_SESSION_HANDLE_INVALID},
    };
    for (const PullCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, token()));
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(f->C_OpenSession(0xCD01, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
        CK_SESSION_INFO info;
        EXPECT_EQ(f->C_GetSessionInfo(h, &info), CKR_OK);

        CK_SLOT_ID slot = 0;
        ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
        ASSERT_EQ(WaitForSlotEvent(f, &slot), CKR_OK);
        if (c.putBack)
        {
            ASSERT_NO_FATAL_FAILURE(InsertCard(0, token()));
            ASSERT_EQ(WaitForSlotEvent(f, &slot), CKR_OK);
        }
        EXPECT_EQ(slot, 0xCD01u);
        EXPECT_EQ(c.close ? f->C_CloseSession(h) : f->C_GetSessionInfo(h, &info), c.first);
        EXPECT_EQ(f->C_GetSessionInfo(h, &info), c.second);
        CK_SESSION_HANDLE next = 0;
        EXPECT_EQ(f->C_OpenSession(0xCD01, CKF_SERIAL_SESSION, nullptr, nullptr, &next),
                  c.putBack ? CKR_OK : CKR_TOKEN_NOT_PRESENT);
        if (c.putBack)
        {
            EXPECT_NE(next, h) << "the new card's session under the old handle";
            EXPECT_EQ(f->C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
            EXPECT_EQ(f->C_GetSessionInfo(next, &info), CKR_OK);
        }
        EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
        if (c.putBack)
        {
            ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
        }
    }
}

// The steps of a signing client, in order.
enum class Step
{
    open,
    login,
    find,
    sign,
    verify,
    value,
    done
};

const char* StepName(Step step)
{
    static const char* const names[] = {"C_OpenSession", "C_Login",          "the objects' search",
                                        "the signature", "the verification", "the certificate's value",
                                        "none"};
    return names[static_cast<int>(step)];
}

// The one object of a class the session sees, or CKR_GENERAL_ERROR.
CK_RV FindOne(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, CK_OBJECT_CLASS objectClass,
              CK_OBJECT_HANDLE& object)
{
    CK_ATTRIBUTE byClass = {CKA_CLASS, &objectClass, sizeof objectClass};
    CK_ULONG found = 0;
    CK_RV rv = f->C_FindObjectsInit(h, &byClass, 1);
    if (rv == CKR_OK)
        rv = f->C_FindObjects(h, &object, 1, &found);
    if (rv == CKR_OK)
        rv = f->C_FindObjectsFinal(h);
    return rv == CKR_OK && found != 1 ? CKR_GENERAL_ERROR : rv;
}

// The card leaves the reader right after the N-th command it answers, for every N until the client
// is done first: the call that meets the gap answers CKR_DEVICE_REMOVED, never a device error, a
// full card, a key or object it no longer knows, or a token not present (no session call answers
// that), and the session does not go on as if nothing happened: its next call answers
// CKR_DEVICE_REMOVED or CKR_SESSION_HANDLE_INVALID. A login the card left during gives the session
// no private key.
TEST_F(ModuleSlotsPcsc, ACardPulledDuringACallIsNamedAndEndsItsSession)
{
    char pattern[] = "/tmp/dvpulledcall-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string state = std::string(pattern) + "/state.txt";
    int failedAt[static_cast<int>(Step::done)] = {};
    Step reached = Step::open;
    for (int n = 1; n <= 200 && reached != Step::done; ++n)
    {
        SCOPED_TRACE("pulled after command " + std::to_string(n));
        std::optional<unsigned> events;
        {
            // The first card's contents serve every run: no key pair made at each start.
            CardEmu::Bench::EmulatorProgram card({DUNVALE_CARDEMU_PROGRAM, "--reader", "0", "--jc2",
                                                  "--pkcs15", "--state", state, "--pull-after-command",
                                                  std::to_string(n)});
            ASSERT_NE(card.Line().find("card inserted"), std::string::npos);
            events = Pcsc().WaitForCardEvents(ReaderName(0), true, std::nullopt);
            ASSERT_TRUE(events);

            ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
            CK_SESSION_HANDLE h = 0;
            CK_OBJECT_HANDLE key = 0, publicKey = 0, certificate = 0;
            CK_BYTE data[] = {'d', 'a', 't', 'a'};
            CK_BYTE signature[256];
            CK_ULONG length = sizeof signature;
            CK_RV rv = CKR_OK;
            for (reached = Step::open; reached != Step::done && rv == CKR_OK;)
            {
                switch (reached)
                {
                case Step::open:
                    rv = f->C_OpenSession(0xCD01, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
                    break;
                case Step::login:
                {
                    CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
                    rv = f->C_Login(h, CKU_USER, pin, sizeof pin);
                    break;
                }
                case Step::find:
                    rv = FindOne(f, h, CKO_PRIVATE_KEY, key);
                    if (rv == CKR_OK)
                        rv = FindOne(f, h, CKO_PUBLIC_KEY, publicKey);
                    if (rv == CKR_OK)
                        rv = FindOne(f, h, CKO_CERTIFICATE, certificate);
                    break;
                case Step::sign:
                {
                    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
                    rv = f->C_SignInit(h, &mechanism, key);
                    if (rv == CKR_OK)
                        rv = f->C_Sign(h, data, sizeof data, signature, &length);
                    break;
                }
                case Step::verify:
                {
                    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
                    rv = f->C_VerifyInit(h, &mechanism, publicKey);
                    if (rv == CKR_OK)
                        rv = f->C_Verify(h, data, sizeof data, signature, length);
                    break;
                }
                case Step::value:
                {
                    CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
                    rv = f->C_GetAttributeValue(h, certificate, &value, 1);
                    std::vector<CK_BYTE> bytes(rv == CKR_OK ? value.ulValueLen : 0);
                    value.pValue = bytes.data();
                    if (rv == CKR_OK)
                        rv = f->C_GetAttributeValue(h, certificate, &value, 1);
                    break;
                }
                case Step::done:
                    break;
                }
                if (rv == CKR_OK)
                    reached = static_cast<Step>(static_cast<int>(reached) + 1);
            }
            if (reached != Step::done)
            {
                SCOPED_TRACE(StepName(reached));
                ++failedAt[static_cast<int>(reached)];
                EXPECT_EQ(rv, CKR_DEVICE_REMOVED) << std::hex << "0x" << rv;
                if (reached == Step::login)
                {
                    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
                    CK_ATTRIBUTE byClass = {CKA_CLASS, &privateKey, sizeof privateKey};
                    CK_ULONG found = 0;
                    if (f->C_FindObjectsInit(h, &byClass, 1) == CKR_OK)
                    {
                        EXPECT_EQ(f->C_FindObjects(h, &key, 1, &found), CKR_OK);
                        EXPECT_EQ(found, 0u) << "a private key for a session whose login failed";
                        f->C_FindObjectsFinal(h);
                    }
                }
                if (reached != Step::open)
                {
                    CK_SESSION_INFO info;
                    const CK_RV next = f->C_GetSessionInfo(h, &info);
                    EXPECT_TRUE(next == CKR_DEVICE_REMOVED || next == CKR_SESSION_HANDLE_INVALID)
                        << "the session goes on: 0x" << std::hex << next;
                }
            }
            EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
        }
        ASSERT_TRUE(Pcsc().WaitForCardEvents(ReaderName(0), false, events));
    }
    EXPECT_EQ(reached, Step::done);
    EXPECT_GT(failedAt[static_cast<int>(Step::login)], 0);
    EXPECT_GT(failedAt[static_cast<int>(Step::sign)], 0);
    EXPECT_GT(failedAt[static_cast<int>(Step::verify)], 0);
    EXPECT_GT(failedAt[static_cast<int>(Step::value)], 0);
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
}

// Whether the slot shows a token, as the module's reader monitor sees it; waits until it does.
bool SlotShowsToken(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot, bool present)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do
    {
        CK_SLOT_INFO info{};
        if (f->C_GetSlotInfo(slot, &info) == CKR_OK && ((info.flags & CKF_TOKEN_PRESENT) != 0) == present)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// The card leaves the reader after the N-th command it answers while a new process recognises it,
// for every N until recognition is done first, with C_OpenSession or C_GetTokenInfo as the first
// look: the look answers CKR_DEVICE_REMOVED, and what the card had shown of itself is no token
// (no "Blank Token" to be offered for initialisation). Put back, it is recognised anew.
void ModuleSlotsPcsc::PullDuringRecognition(const std::vector<std::string>& card, const std::string& label)
{
    char pattern[] = "/tmp/dvpulledlook-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string state = std::string(pattern) + "/state.txt";
    auto program = [&](std::optional<int> pullAfter)
    {
        std::vector<std::string> args = {DUNVALE_CARDEMU_PROGRAM, "--reader", "0", "--state", state};
        args.insert(args.end(), card.begin(), card.end());
        if (pullAfter)
        {
            args.push_back("--pull-after-command");
            args.push_back(std::to_string(*pullAfter));
        }
        return std::make_unique<CardEmu::Bench::EmulatorProgram>(args);
    };
    for (const bool openFirst : {true, false})
    {
        SCOPED_TRACE(openFirst ? "C_OpenSession first" : "C_GetTokenInfo first");
        int pulled = 0;
        bool recognised = false;
        for (int n = 1; n <= 80 && !recognised; ++n)
        {
            SCOPED_TRACE("pulled after command " + std::to_string(n));
            std::optional<unsigned> events;
            CK_SESSION_HANDLE h = 0;
            CK_TOKEN_INFO token{};
            {
                const auto pulledCard = program(n);
                ASSERT_NE(pulledCard->Line().find("card inserted"), std::string::npos);
                events = Pcsc().WaitForCardEvents(ReaderName(0), true, std::nullopt);
                ASSERT_TRUE(events);
                ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
                const CK_RV first = openFirst
                                        ? f->C_OpenSession(0xCD01, CKF_SERIAL_SESSION, nullptr, nullptr, &h)
                                        : f->C_GetTokenInfo(0xCD01, &token);
                recognised = first == CKR_OK;
                if (!recognised)
                {
                    ++pulled;
                    EXPECT_EQ(first, CKR_DEVICE_REMOVED) << std::hex << "0x" << first;
                    // The card is gone: no token to show, whether the reader's state says so yet or not.
                    const CK_RV info = f->C_GetTokenInfo(0xCD01, &token);
                    EXPECT_TRUE(info == CKR_DEVICE_REMOVED || info == CKR_TOKEN_NOT_PRESENT)
                        << std::hex << "0x" << info << " " << Text(token.label, sizeof token.label);
                    const CK_RV open = f->C_OpenSession(0xCD01, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
                    EXPECT_TRUE(open == CKR_DEVICE_REMOVED || open == CKR_TOKEN_NOT_PRESENT)
                        << std::hex << "0x" << open;
                    ASSERT_TRUE(SlotShowsToken(f, 0xCD01, false));
                }
                else
                {
                    // Read whole; the card may leave in a later look, which then says so.
                    const CK_RV info = openFirst ? f->C_GetTokenInfo(0xCD01, &token) : first;
                    EXPECT_TRUE(info == CKR_OK || info == CKR_DEVICE_REMOVED) << std::hex << "0x" << info;
                    if (info == CKR_OK)
                    {
                        EXPECT_EQ(Text(token.label, sizeof token.label), label);
                        EXPECT_NE(token.flags & CKF_TOKEN_INITIALIZED, 0u);
                    }
                    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
                }
            }
            events = Pcsc().WaitForCardEvents(ReaderName(0), false, events);
            ASSERT_TRUE(events);
            if (recognised)
                break;
            // The same process, the same card back in the reader.
            {
                const auto back = program(std::nullopt);
                ASSERT_NE(back->Line().find("card inserted"), std::string::npos);
                events = Pcsc().WaitForCardEvents(ReaderName(0), true, events);
                ASSERT_TRUE(events);
                ASSERT_TRUE(SlotShowsToken(f, 0xCD01, true));
                ASSERT_EQ(f->C_GetTokenInfo(0xCD01, &token), CKR_OK);
                EXPECT_EQ(Text(token.label, sizeof token.label), label);
                EXPECT_NE(token.flags & CKF_TOKEN_INITIALIZED, 0u);
                EXPECT_EQ(f->C_OpenSession(0xCD01, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
                EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
            }
            ASSERT_TRUE(Pcsc().WaitForCardEvents(ReaderName(0), false, events));
        }
        EXPECT_TRUE(recognised);
        EXPECT_GT(pulled, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
}

TEST_F(ModuleSlotsPcsc, TheDemoTokenPulledDuringRecognitionIsRemovedAndRecognisedAnewWhenBack)
{
    PullDuringRecognition({"--jc2", "--pkcs15"}, "JC2 Demo Token");
}

TEST_F(ModuleSlotsPcsc, NorvapasPulledDuringRecognitionIsRemovedAndRecognisedAnewWhenBack)
{
    PullDuringRecognition({"--family", "norvapas"}, "norvapas");
}

// The monitor's PC/SC wait is cancelled by finalisation: a blocked
// C_WaitForSlotEvent ends with 0x190, and the next initialisation shows the
// same slots again.
TEST_F(ModuleSlotsPcsc, FinalizeEndsABlockedWaitOnPcscd)
{
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
    auto waited = std::async(std::launch::async,
                             [this]
                             {
                                 CK_SLOT_ID slot = 0;
                                 return f->C_WaitForSlotEvent(0, &slot, nullptr);
                             });
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    CK_INFO info;
    EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waited.get(), CKR_CRYPTOKI_NOT_INITIALIZED);

    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(SlotInfo(f, 0xCD02).slotDescription), ReaderName(1).size()),
              ReaderName(1));
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

// A program that ends without C_Finalize, after a signature or a nested
// C_Initialize, has the library unloaded at exit: the finalisation that runs
// then touches nothing the process's static destructors already freed (in the
// sanitizer build a use after free ends the program with an error).
TEST_F(ModuleSlotsPcsc, AProgramThatEndsWithoutFinalizeEndsCleanly)
{
    ASSERT_NO_FATAL_FAILURE(
        InsertCard(0, CardEmu::MakeJc2Token(CardEmu::FromHex(DUNVALE_APPLET_STATEMENT),
                                            CardEmu::FromHex(DUNVALE_HOST_STATEMENT), CardEmu::Jc2Options(),
                                            false, nullptr, 1024)));
    // What the program leaves at exit is its own (its PC/SC contexts): only the leak check is off.
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
    {
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
            environment.emplace_back(*e);
    }
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const char* mode : {"sign", "nested"})
    {
        SCOPED_TRACE(mode);
        char program[] = DUNVALE_EXIT_CHECK;
        std::string argument = mode;
        char* argv[] = {program, argument.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, program, nullptr, nullptr, argv, envp.data()), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// Another reader's card coming and going is no event of the first reader's
// token: signatures there go on succeeding while a plain card is put into the
// second reader and taken out again, and another thread follows the slot
// events and asks the second reader's slot about its token as they come.
TEST_F(ModuleSlotsPcsc, SigningGoesOnWhileAPlainCardComesAndGoesInTheOtherReader)
{
    ASSERT_NO_FATAL_FAILURE(
        InsertCard(0, CardEmu::MakeJc2Token(CardEmu::FromHex(DUNVALE_APPLET_STATEMENT),
                                            CardEmu::FromHex(DUNVALE_HOST_STATEMENT), CardEmu::Jc2Options(),
                                            false, nullptr, 1024)));
    ASSERT_NO_FATAL_FAILURE(InsertCard(1));
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(f->C_OpenSession(0xCD01, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
    ASSERT_EQ(f->C_Login(h, CKU_USER, pin, sizeof pin), CKR_OK);
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE byClass = {CKA_CLASS, &privateKey, sizeof privateKey};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    ASSERT_EQ(f->C_FindObjectsInit(h, &byClass, 1), CKR_OK);
    ASSERT_EQ(f->C_FindObjects(h, &key, 1, &found), CKR_OK);
    ASSERT_EQ(f->C_FindObjectsFinal(h), CKR_OK);
    ASSERT_EQ(found, 1u);

    std::atomic<bool> stop{false};
    auto signer = std::async(std::launch::async,
                             [&]() -> std::pair<int, CK_RV>
                             {
                                 int signatures = 0;
                                 do
                                 {
                                     CK_MECHANISM mechanism{CKM_SHA1_RSA_PKCS, nullptr, 0};
                                     CK_BYTE data[] = {'d', 'a', 't', 'a'};
                                     CK_BYTE signature[256];
                                     CK_ULONG length = sizeof signature;
                                     CK_RV rv = f->C_SignInit(h, &mechanism, key);
                                     if (rv == CKR_OK)
                                         rv = f->C_Sign(h, data, sizeof data, signature, &length);
                                     if (rv != CKR_OK)
                                         return {signatures, rv};
                                     ++signatures;
                                 } while (!stop);
                                 return {signatures, CKR_OK};
                             });
    auto observer = std::async(std::launch::async,
                               [&]
                               {
                                   while (!stop)
                                   {
                                       CK_SLOT_ID slot = 0;
                                       CK_SLOT_INFO info;
                                       CK_TOKEN_INFO token;
                                       if (f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) != CKR_OK)
                                           std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                       f->C_GetSlotInfo(0xCD02, &info);
                                       f->C_GetTokenInfo(0xCD02, &token);
                                   }
                               });
    // A failed step ends the cycles, never the threads' stop.
    [&]
    {
        for (int i = 0; i < 3; ++i)
        {
            ASSERT_NO_FATAL_FAILURE(RemoveCard(1));
            ASSERT_NO_FATAL_FAILURE(InsertCard(1));
        }
    }();
    stop = true;
    ASSERT_EQ(observer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(signer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::pair<int, CK_RV> result = signer.get();
    EXPECT_EQ(result.second, CKR_OK) << std::hex << result.second << " after " << std::dec << result.first;
    EXPECT_GT(result.first, 0);
    CK_SESSION_INFO info{};
    EXPECT_EQ(f->C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}
} // namespace

} // namespace module_slots_pcsc_test
