// Formatting a token with OpenSC's pkcs11-tool through the built module:
// --init-token on the Java Card v2 applet as delivered, the user PIN set by
// the SO, the new token listed, a key pair made on it, and a wrong SO PIN
// refused with the token and its key left as they were.
#include "PrivateRegistry.h"
#include "ToolTestSupport.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/bench/PcscBenchTest.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>

namespace
{
const bool privateRegistry = moduletest::UsePrivateRegistry(nullptr);

using tooltest::RunPkcs11Tool;

class Pkcs11ToolFormat : public CardEmu::Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
        PcscBenchTest::SetUp();
    }
};

TEST_F(Pkcs11ToolFormat, InitTokenInitPinAndAWrongSoPin)
{
    std::shared_ptr<CardEmu::Jc2Applet> applet;
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, CardEmu::MakeJc2Card(CardEmu::FromHex(DUNVALE_APPLET_STATEMENT),
                                                               CardEmu::FromHex(DUNVALE_HOST_STATEMENT),
                                                               CardEmu::Jc2Options(), &applet)));
    const struct
    {
        const char* arguments;
        bool succeeds;
        const char* shows;
    } steps[] = {
        {"-L", true, "token state:   uninitialized\n"},
        {"--init-token --so-pin 87654321 --label Fresh", true, "Token successfully initialized"},
        {"--init-pin --so-pin 87654321 --pin 1234", true, "User PIN successfully initialized"},
        {"-L", true, "token label        : Fresh\n"},
        {"-L", true, "token flags        : login required, rng, token initialized, PIN initialized\n"},
        {"--login --pin 1234 --keypairgen --key-type rsa:2048 --id a1", true, "Key pair generated"},
        {"--init-token --so-pin 11111111 --label Other", false, "rv = CKR_PIN_INCORRECT"},
        {"-L", true, "token label        : Fresh\n"},
        // The key stays.
        {"--login --pin 1234 -O --type privkey", true, "ID:         a1"},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.arguments);
        int status = 0;
        const std::string output = RunPkcs11Tool(step.arguments, status);
        ASSERT_TRUE(WIFEXITED(status)) << output;
        EXPECT_EQ(WEXITSTATUS(status) == 0, step.succeeds) << output;
        EXPECT_NE(output.find(step.shows), std::string::npos) << "missing \"" << step.shows << "\" in:\n"
                                                              << output;
    }
    // The ODF the formatting wrote: six directory records and the end marker.
    const CardEmu::File* odf = applet->Maker()->Df().Child(0x5031);
    ASSERT_NE(odf, nullptr);
    const CardEmu::Bytes expected = CardEmu::FromHex("A006300404024400 A106300404024401 A306300404024403 "
                                                     "A406300404024404 A706300404024407 A806300404024408 00");
    ASSERT_GE(odf->data().size(), expected.size());
    EXPECT_EQ(CardEmu::Bytes(odf->data().begin(), odf->data().begin() + expected.size()), expected);
}
} // namespace
