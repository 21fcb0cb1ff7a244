// The NORVApas and Ostrumpas cards with OpenSC's pkcs11-tool and the openssl
// program: a NORVApas token formatted, its user PIN set by the SO and an
// RSA-2048 key pair made on it whose signature and decryption openssl checks;
// on Ostrumpas neither a data object nor a new token can be written and the
// objects stay as they were.
#include "PrivateRegistry.h"
#include "ToolTestSupport.h"
#include "cardemu/CustomerFamilies.h"
#include "cardemu/bench/PcscBenchTest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Own names: this file shares a translation unit with others in unity builds.
namespace module_norvapas_ext_test
{

namespace
{
// Runs command-line programs as separate processes against an emulated card in a pcscd reader and
// judges them by exit status and by text in their output. Files in a temporary directory made for
// each test carry data from one command to the next. One test is a chain in which later commands
// need the token, PIN, key or files left by earlier ones; the other compares object listings
// before and after each refused command.
const bool privateRegistry = moduletest::UsePrivateRegistry(nullptr);

using tooltest::RunCommand;
using tooltest::RunPkcs11Tool;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The listing without the handle numbers of the unnamed objects, which the module hands out afresh.
std::string Listing(const std::string& output)
{
    std::string out;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
    {
        // Cuts what stands between the word and the first comma: "Object 5, type" becomes "Object
        // #, type". A line with this beginning must contain a comma, since substr throws without
        // one.
        if (line.rfind("Object ", 0) == 0)
            line = "Object #" + line.substr(line.find(','));
        out += line + "\n";
    }
    return out;
}

class CustomerFamiliesTools : public CardEmu::Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
        ASSERT_NO_FATAL_FAILURE(PcscBenchTest::SetUp());
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/dunvale-norvapas-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // Set only after the directory exists; TearDown takes an empty dir to mean that there is
        // nothing to remove.
        dir = pattern;
    }
    void TearDown() override
    {
        if (!dir.empty())
        {
            int status = 0;
            RunCommand("rm -rf '" + dir + "'", status);
        }
        PcscBenchTest::TearDown();
    }
    // Takes the family's maker function, so that each test chooses its card while the bench stays
    // the same.
    void Insert(CardEmu::FamilyCard (*make)(const CardEmu::FamilyInput&))
    {
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, make(CardEmu::FamilyInput()).card));
    }
    // Runs the step; a failure names the output.
    void Step(const std::string& command, bool tool, bool succeeds, const char* shows)
    {
        SCOPED_TRACE(command);
        int status = 0;
        // Only the plain commands get the redirection added here, so that what they write to
        // standard error can be searched and shown too.
        const std::string output =
            tool ? RunPkcs11Tool(command, status) : RunCommand(command + " 2>&1", status);
        // The exit status means something only if the process ended by itself, so a killed program
        // fails here first.
        ASSERT_TRUE(WIFEXITED(status)) << output;
        EXPECT_EQ(WEXITSTATUS(status) == 0, succeeds) << output;
        EXPECT_NE(output.find(shows), std::string::npos) << "missing \"" << shows << "\" in:\n" << output;
    }
    // Quoted for the shell, so this form is for command lines only; the file streams here use the
    // bare path.
    std::string At(const char* name) const { return "'" + dir + "/" + name + "'"; }

    std::string dir;
};

TEST_F(CustomerFamiliesTools, NorvapasFormattedWithAKeyPairOpensslChecks)
{
    ASSERT_NO_FATAL_FAILURE(Insert(CardEmu::MakeNorvapasFamily));
    {
        // Each stream is a temporary that closes at the end of its statement, so the files are
        // complete before a program reads them.
        std::ofstream(dir + "/message") << "signed on a freshly formatted customer card";
        std::ofstream(dir + "/secret") << "the customer card's secret";
    }
    // The order is part of the test: formatting, the SO setting the user PIN, making the key pair
    // and exporting its public half, which openssl then uses to verify and to encrypt. The last
    // row shows that the PIN from before formatting no longer opens the token.
    const struct
    {
        std::string command;
        bool tool;
        bool succeeds;
        const char* shows;
    } steps[] = {
        {"--init-token --so-pin 87654321 --label fresh77", true, true, "Token successfully initialized"},
        {"--login --login-type so --so-pin 87654321 --init-pin --new-pin 4321", true, true,
         "User PIN successfully initialized"},
        {"-L", true, true, "token label        : fresh77\n"},
        {"--login --pin 4321 --keypairgen --key-type rsa:2048 --id 77", true, true, "Key pair generated"},
        {"--read-object --type pubkey --id 77 -o " + At("key.der"), true, true, ""},
        {"--login --pin 4321 --sign -m SHA256-RSA-PKCS --id 77 -i " + At("message") + " -o " +
             At("signature"),
         true, true, ""},
        {"openssl dgst -sha256 -keyform DER -verify " + At("key.der") + " -signature " + At("signature") +
             " " + At("message"),
         false, true, "Verified OK"},
        {"openssl pkeyutl -encrypt -pubin -keyform DER -inkey " + At("key.der") + " -in " + At("secret") +
             " -out " + At("cryptogram"),
         false, true, ""},
        {"--login --pin 4321 --decrypt -m RSA-PKCS --id 77 -i " + At("cryptogram") + " -o " + At("plain"),
         true, true, ""},
        {"--login --pin 1234 -O", true, false, "CKR_PIN_INCORRECT"},
    };
    // Stops at the first fatal failure, and the trace in Step names the command that was running.
    for (const auto& step : steps)
        ASSERT_NO_FATAL_FAILURE(Step(step.command, step.tool, step.succeeds, step.shows));
    // Closes the round trip: openssl encrypted the secret with the exported public key, and the
    // card's private key has to give back the same bytes.
    EXPECT_EQ(ReadAll(dir + "/secret"), ReadAll(dir + "/plain"));
}

TEST_F(CustomerFamiliesTools, OstrumpasWritesNoObjectAndCannotBeFormatted)
{
    ASSERT_NO_FATAL_FAILURE(Insert(CardEmu::MakeOstrumpasFamily));
    std::ofstream(dir + "/data") << "refused";
    int status = 0;
    const std::string before = Listing(RunPkcs11Tool("--login --pin 1234 -O", status));
    ASSERT_EQ(0, WEXITSTATUS(status)) << before;
    // Makes sure that the listing shows an object; two listings without objects would also compare
    // as equal.
    ASSERT_NE(std::string::npos, before.find("ID:         45")) << before;
    // The second entry is spelled out as std::string so that both elements have the same type and
    // the braced list can be deduced.
    for (const std::string& refused :
         {"--login --pin 1234 --write-object " + At("data") + " --type data --label refused",
          std::string("--init-token --so-pin 87654321 --label refused")})
    {
        ASSERT_NO_FATAL_FAILURE(Step(refused, true, false, "rv = "));
        // Listed after each refusal, so a change is pinned to the command that caused it. The
        // listing logs in with the old PIN, so it also depends on that PIN still working.
        EXPECT_EQ(before, Listing(RunPkcs11Tool("--login --pin 1234 -O", status))) << refused;
    }
}
} // namespace

} // namespace module_norvapas_ext_test
