// The Java Card v2 demo token's certificate, keys and data object as outside
// clients see them through the built module: OpenSC's pkcs11-tool and NSS's
// certutil, with pcscd, vpcd's readers and the card emulator. The certificate
// cache lives in the HOME of the test.
#include "CertTestHome.h"
#include "PrivateRegistry.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/bench/PcscBenchTest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace
{
// pcsc-lite itself for the module, whatever the user's registry names.
const bool privateRegistry = moduletest::UsePrivateRegistry(nullptr);

// Hands back whatever the command printed, stderr included, and drops its exit status, so callers
// judge a run by its text alone; a pipe that can't be opened gives an empty string. The
// redirection binds to the last command of a chain: for "mkdir ... && certutil ..." only
// certutil's stderr is collected.
std::string RunCommand(const std::string& command)
{
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return output;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    pclose(pipe);
    return output;
}

std::string Tool(const std::string& arguments)
{
    return RunCommand(std::string("pkcs11-tool --module '") + DUNVALE_MODULE_PATH + "' " + arguments);
}

class ModuleCertificates : public CardEmu::Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
        PcscBenchTest::SetUp();
        // A fatal failure or a skip inside the base SetUp only leaves that function, so it has to
        // be asked for here before a card is made.
        if (HasFatalFailure() || IsSkipped())
            return;
        // The registry stays where the private registry put it: only HOME moves.
        const std::string registryHome = std::getenv("DUNVALE_HOME");
        // DUNVALE_HOME is read before this object exists and written back after it, which keeps
        // the registry location whatever the constructor does to the environment.
        home = std::make_unique<certtest::CHome>();
        setenv("DUNVALE_HOME", registryHome.c_str(), 1);
        token = CardEmu::MakeJc2Token(CardEmu::FromHex(DUNVALE_APPLET_STATEMENT),
                                      CardEmu::FromHex(DUNVALE_HOST_STATEMENT), CardEmu::Jc2Options(), false);
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, token));
    }
    void TearDown() override
    {
        PcscBenchTest::TearDown();
        home.reset();
    }

    std::unique_ptr<certtest::CHome> home;
    std::shared_ptr<CardEmu::Pkcs15::Pkcs15Card> token;
};

// Each Tool call is a process of its own, so a cheaper second listing can only come from what the
// first one left on disk. The last run logs in, which is what makes the private key appear.
TEST_F(ModuleCertificates, PkcsToolShowsTheKeyPairAndCertificateUnderOneIdAndReadsLessTheSecondTime)
{
    std::string output = Tool("-O");
    const std::string publicLines[] = {
        "Certificate Object; type = X.509 cert\n  label:      Dunvale Test Certificate\n",
        "Public Key Object; RSA 2048 bits\n  label:      Dunvale Test Key\n  ID:         45\n",
        "  label:          'Greeting'\n"};
    for (const std::string& line : publicLines)
        EXPECT_NE(output.find(line), std::string::npos) << "missing \"" << line << "\" in:\n" << output;
    EXPECT_NE(output.find("subject:    DN: O=Dunvale Test, CN=Dunvale Test User\n  ID:         45\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("Private Key Object"), std::string::npos) << output;
    const size_t firstReads = token->Count(0xB0);

    // Without this the second count would include the first run's reads and could never be the
    // smaller one.
    token->ClearCounts();
    output = Tool("-O");
    EXPECT_NE(output.find("Certificate Object"), std::string::npos) << output;
    EXPECT_LT(token->Count(0xB0), firstReads);

    output = Tool("--login --pin 1234 -O");
    EXPECT_NE(output.find("Private Key Object; RSA"), std::string::npos) << output;
    EXPECT_NE(output.find("  label:      Dunvale Test Key\n  ID:         45\n  Usage:      decrypt, sign"),
              std::string::npos)
        << output;
}

TEST_F(ModuleCertificates, NssListsTheCertificateUnderTheTokensLabel)
{
    // The sql: prefix is for the NSS tools only; mkdir gets the bare path, and the directory must
    // exist before certutil -N creates the database in it.
    const std::string db = "sql:" + home->Dir() + "/nssdb";
    RunCommand("mkdir -p " + home->Dir() + "/nssdb && certutil -N -d " + db + " --empty-password");
    const std::string added =
        RunCommand("modutil -dbdir " + db + " -add dunvale -libfile '" + DUNVALE_MODULE_PATH + "' -force");
    const std::string listed = RunCommand("certutil -d " + db + " -L -h all");
    // NSS puts the token's label and a colon before the nickname of a certificate on an external
    // token.
    EXPECT_NE(listed.find("JC2 Demo Token:Dunvale Test Certificate"), std::string::npos) << added << listed;
}
} // namespace
