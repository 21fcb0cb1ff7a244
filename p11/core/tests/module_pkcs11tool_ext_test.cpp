// OpenSC's pkcs11-tool as an outside client of the built module, with pcscd,
// vpcd's readers and the card emulator.
#include "PrivateRegistry.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/bench/PcscBenchTest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace
{
// pcsc-lite itself for the module in pkcs11-tool, whatever the user's registry names.
const bool privateRegistry = moduletest::UsePrivateRegistry(nullptr);

std::string RunCommand(const std::string& command, int& status)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
    {
        status = -1;
        return output;
    }
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    status = pclose(pipe);
    return output;
}

std::string Tool(const std::string& arguments, int& status)
{
    return RunCommand(
        std::string("pkcs11-tool --module '") + DUNVALE_MODULE_PATH + "' " + arguments + " 2>&1", status);
}

class Pkcs11Tool : public CardEmu::Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
        PcscBenchTest::SetUp();
    }
};

TEST_F(Pkcs11Tool, ShowInfoNamesTheLibrary)
{
    int status = 0;
    const std::string output = Tool("--show-info", status);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    // pkcs11-tool ends with 1 after printing when no slot has a card.
    EXPECT_EQ(WEXITSTATUS(status), 1) << output;
    EXPECT_NE(output.find("No slot with a token was found."), std::string::npos) << output;
    const char* lines[] = {
        "Cryptoki version 2.20\n",
        "Manufacturer     Dunvale\n",
        "Library          Cryptographic Token Interface (ver 3.0)",
    };
    for (const char* line : lines)
        EXPECT_NE(output.find(line), std::string::npos) << "missing \"" << line << "\" in:\n" << output;
}

TEST_F(Pkcs11Tool, ListSlotsShowsTheReadersAndTheEmulatorsCard)
{
    ASSERT_NO_FATAL_FAILURE(InsertCard(1));
    int status = 0;
    const std::string output = Tool("-L", status);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    const std::string lines[] = {
        "Slot 0 (0xcd01): " + ReaderName(0) + "\n  (empty)\n",
        // Present; the emulator's ISO demo card is no card type the library recognises.
        "Slot 1 (0xcd02): " + ReaderName(1) + "\n  (token not recognized)\n",
        "Slot 2 (0xcd03): UNAVAILABLE 2\n",
        "Slot 3 (0xcd04): UNAVAILABLE 3\n",
        "Slot 4 (0xcd05): UNAVAILABLE 4\n",
    };
    for (const std::string& line : lines)
        EXPECT_NE(output.find(line), std::string::npos) << "missing \"" << line << "\" in:\n" << output;
}

// The Java Card v2 demo token as a token of the library: its TokenInfo's
// label and manufacturer, initialised; the applet as delivered is a blank
// token; a card taken out leaves the slot empty.
TEST_F(Pkcs11Tool, ListSlotsShowsTheJavaCardV2TokensInformation)
{
    const CardEmu::Bytes applet = CardEmu::FromHex(DUNVALE_APPLET_STATEMENT);
    const CardEmu::Bytes host = CardEmu::FromHex(DUNVALE_HOST_STATEMENT);
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, CardEmu::MakeJc2Token(applet, host, CardEmu::Jc2Options(), false)));
    int status = 0;
    std::string output = Tool("-L", status);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    const std::string lines[] = {
        "Slot 0 (0xcd01): " + ReaderName(0) + "\n  token label        : JC2 Demo Token\n",
        "  token manufacturer : Dunvale\n",
        "  token flags        : login required, rng, token initialized, PIN initialized\n",
        "  pin min/max        : 4/8\n",
    };
    for (const std::string& line : lines)
        EXPECT_NE(output.find(line), std::string::npos) << "missing \"" << line << "\" in:\n" << output;

    ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
    output = Tool("-L", status);
    EXPECT_NE(output.find("Slot 0 (0xcd01): " + ReaderName(0) + "\n  (empty)\n"), std::string::npos)
        << output;

    ASSERT_NO_FATAL_FAILURE(InsertCard(0, CardEmu::MakeJc2Card(applet, host, CardEmu::Jc2Options())));
    output = Tool("-L -v", status);
    EXPECT_NE(output.find("  token label        : Blank Token\n"), std::string::npos) << output;
    EXPECT_NE(output.find("  token flags        : login required, rng\n"), std::string::npos) << output;
}

// Threads that initialise the module at once, without arguments (IN) and with
// OS locking (IL), while the main thread lists the slots: every thread ends
// with CKR_OK, nothing crashes. (Scripts that go on to query the module
// outlast pkcs11-tool's first look at its threads, after which it sleeps 30 s.)
TEST_F(Pkcs11Tool, TestThreadsRunWithoutACrash)
{
    ASSERT_NO_FATAL_FAILURE(InsertCard(1));
    int status = 0;
    const std::string output =
        Tool("-L --test-threads IN --test-threads IL --test-threads IL --test-threads IN", status);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("test_threads all threads have ended with CKR_OK"), std::string::npos) << output;
    EXPECT_NE(output.find("Slot 1 (0xcd02): " + ReaderName(1)), std::string::npos) << output;
}
} // namespace
