// pkcs11-tool on the built module with the emulator program's demo token, one write of the
// operation refused (--refuse-write N) and the card put back afterwards from its --state file: the
// tool reports success exactly when the card took the change. A PIN the card took is the new PIN
// whatever became of its date in the AODF; an object whose entry is gone is deleted; no private
// key stays on the card without an entry.
#include "PrivateRegistry.h"
#include "ToolTestSupport.h"
#include "cardemu/bench/EmulatorProgram.h"
#include "cardemu/bench/PcscBenchTest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace
{
const bool privateRegistry = moduletest::UsePrivateRegistry(nullptr);

// The writes an operation may make, each refused in turn.
constexpr int kLastRefusal = 5;

class RefusedWrites : public CardEmu::Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
        PcscBenchTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        char pattern[] = "/tmp/dvrefused-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // The certificate cache follows HOME: the tool's goes here; the registry stays private.
        if (const char* old = std::getenv("HOME"))
            oldHome = old;
        setenv("HOME", dir.c_str(), 1);
    }
    void TearDown() override
    {
        card.reset();
        PcscBenchTest::TearDown();
        setenv("HOME", oldHome.c_str(), 1);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // The demo token in reader 0, kept in the state file; refuse: the write refused (0: none).
    void PutCardIn(int refuse)
    {
        std::vector<std::string> args = {
            DUNVALE_CARDEMU_PROGRAM, "--reader", "0", "--jc2", "--pkcs15", "--state", State()};
        if (refuse > 0)
        {
            args.push_back("--refuse-write");
            args.push_back(std::to_string(refuse));
        }
        card = std::make_unique<CardEmu::Bench::EmulatorProgram>(args);
        ASSERT_NE(card->Line().find("card inserted"), std::string::npos);
        ASSERT_TRUE(Pcsc().WaitForCard(ReaderName(0), true));
    }
    void TakeCardOut()
    {
        card.reset();
        ASSERT_TRUE(Pcsc().WaitForCard(ReaderName(0), false));
    }
    // A new card: the state file goes.
    void NewCard() { std::filesystem::remove(State()); }
    // Whether pkcs11-tool ended with success; its output in output.
    static bool Tool(const std::string& arguments, std::string& output)
    {
        int status = 0;
        output = tooltest::RunPkcs11Tool(arguments, status);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::string State() const { return dir + "/state.txt"; }
    std::string StateText() const
    {
        std::ifstream in(State());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Each write of the operation refused in turn: it answers success exactly when the check, run
    // after the card is put back, finds its effect.
    void EachWriteRefused(const std::string& operation, const std::function<bool()>& done,
                          int mustSucceedAt = 0)
    {
        for (int refuse = 1; refuse <= kLastRefusal; ++refuse)
        {
            SCOPED_TRACE(operation + ", write " + std::to_string(refuse) + " refused");
            NewCard();
            ASSERT_NO_FATAL_FAILURE(PutCardIn(refuse));
            std::string output;
            const bool succeeded = Tool(operation, output);
            ASSERT_NO_FATAL_FAILURE(TakeCardOut());
            ASSERT_NO_FATAL_FAILURE(PutCardIn(0));
            const bool took = done();
            ASSERT_NO_FATAL_FAILURE(TakeCardOut());
            EXPECT_EQ(succeeded, took) << output;
            if (refuse == mustSucceedAt)
            {
                EXPECT_TRUE(succeeded) << output;
            }
        }
    }
    bool NewPinLogsIn()
    {
        std::string output;
        return Tool("--login --pin 5678 -O", output);
    }
    // Whether a login lists an object of the type with that text.
    bool Listed(const std::string& type, const std::string& text)
    {
        std::string output;
        EXPECT_TRUE(Tool("--login --pin 1234 -O --type " + type, output)) << output;
        return output.find(text) != std::string::npos;
    }

    std::string oldHome;
    std::string dir;
    std::unique_ptr<CardEmu::Bench::EmulatorProgram> card;
};

// The card takes the PIN with the first write; the second is the AODF's date.
TEST_F(RefusedWrites, ChangePinSucceedsExactlyWhenTheNewPinLogsIn)
{
    EachWriteRefused(
        "--login --pin 1234 --change-pin --new-pin 5678", [this] { return NewPinLogsIn(); }, 2);
}

TEST_F(RefusedWrites, InitPinSucceedsExactlyWhenTheNewPinLogsIn)
{
    EachWriteRefused(
        "--init-pin --login --so-pin 87654321 --new-pin 5678", [this] { return NewPinLogsIn(); }, 2);
}

TEST_F(RefusedWrites, DeletingTheDataObjectSucceedsExactlyWhenItIsGone)
{
    EachWriteRefused("--login --pin 1234 --delete-object --type data --label Greeting",
                     [this] { return !Listed("data", "Greeting"); });
}

TEST_F(RefusedWrites, DeletingTheCertificateSucceedsExactlyWhenItIsGone)
{
    EachWriteRefused("--login --pin 1234 --delete-object --type cert --id 45",
                     [this] { return !Listed("cert", "Certificate Object"); });
}

TEST_F(RefusedWrites, DeletingThePublicKeySucceedsExactlyWhenItIsGone)
{
    EachWriteRefused("--login --pin 1234 --delete-object --type pubkey --id 45",
                     [this] { return !Listed("pubkey", "Public Key Object"); });
}

// A private key no longer listed is not on the card either.
TEST_F(RefusedWrites, DeletingThePrivateKeySucceedsExactlyWhenItIsGoneFromTheCard)
{
    EachWriteRefused("--login --pin 1234 --delete-object --type privkey --id 45",
                     [this]
                     {
                         const bool gone = !Listed("privkey", "Private Key Object");
                         const bool onCard = StateText().find(" private ") != std::string::npos;
                         EXPECT_TRUE(!gone || !onCard) << "a private key without its entry";
                         return gone;
                     });
}
} // namespace
