// The Java Card v2 demo token's certificate, keys and data object as outside
// clients see them through the built module: OpenSC's pkcs11-tool and NSS's
// certutil, with pcscd, vpcd's readers and the card emulator. The certificate
// cache lives in the HOME of the test.
#include "DemoTokenToolTest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace
{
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

using ModuleCertificates = tooltest::DemoTokenTest;

// The second run takes the certificate's record from the cache once the card's value, read whole,
// equals it: it reads no more than the first.
TEST_F(ModuleCertificates, PkcsToolShowsTheKeyPairAndCertificateUnderOneIdAndReadsNoMoreTheSecondTime)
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

    token->ClearCounts();
    output = Tool("-O");
    EXPECT_NE(output.find("Certificate Object"), std::string::npos) << output;
    EXPECT_LE(token->Count(0xB0), firstReads);

    output = Tool("--login --pin 1234 -O");
    EXPECT_NE(output.find("Private Key Object; RSA"), std::string::npos) << output;
    EXPECT_NE(output.find("  label:      Dunvale Test Key\n  ID:         45\n  Usage:      decrypt, sign"),
              std::string::npos)
        << output;
}

TEST_F(ModuleCertificates, NssListsTheCertificateUnderTheTokensLabel)
{
    const std::string db = "sql:" + home->Dir() + "/nssdb";
    RunCommand("mkdir -p " + home->Dir() + "/nssdb && certutil -N -d " + db + " --empty-password");
    const std::string added =
        RunCommand("modutil -dbdir " + db + " -add dunvale -libfile '" + DUNVALE_MODULE_PATH + "' -force");
    const std::string listed = RunCommand("certutil -d " + db + " -L -h all");
    EXPECT_NE(listed.find("JC2 Demo Token:Dunvale Test Certificate"), std::string::npos) << added << listed;
}
} // namespace
