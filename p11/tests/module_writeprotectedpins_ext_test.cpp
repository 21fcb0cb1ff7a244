// pkcs11-tool on the cards whose files are write-protected (Ostrumpas, Telmarpas2), through pcscd:
// the read-write sessions it opens for C_SetPIN and for an SO login are granted, so the user
// changes the PIN and the Ostrumpas SO unblocks it, and the new PIN logs in; the token still says
// CKF_WRITE_PROTECTED and refuses an object write with CKR_TOKEN_WRITE_PROTECTED, no write command
// reaching the card.
#include "FamilyModuleTest.h"
#include "ToolTestSupport.h"
#include "cardemu/CustomerFamilies.h"
#include "cardemu/TelmarVuzFamilies.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace module_writeprotectedpins_ext_test
{
using CardEmu::Bytes;

struct Step
{
    std::string arguments;
    bool succeeds;
    const char* shows;
};

class WriteProtectedPins : public familytest::FamilyModuleTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(FamilyModuleTest::SetUp());
        char pattern[] = "/tmp/dvwpdata-XXXXXX";
        const int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        dataFile = pattern;
        std::ofstream(dataFile) << "written to a write-protected token";
    }
    void TearDown() override
    {
        std::remove(dataFile.c_str());
        FamilyModuleTest::TearDown();
    }

    // The card in the reader, the module loaded by pkcs11-tool only.
    void Insert(CardEmu::FamilyCard (*make)(const CardEmu::FamilyInput&))
    {
        made = make(Input());
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, made.card));
    }

    void Run(const std::vector<Step>& steps)
    {
        for (const Step& step : steps)
        {
            SCOPED_TRACE(step.arguments);
            int status = 0;
            const std::string output = tooltest::RunPkcs11Tool(step.arguments, status);
            ASSERT_TRUE(WIFEXITED(status)) << output;
            EXPECT_EQ(step.succeeds, WEXITSTATUS(status) == 0) << output;
            EXPECT_NE(std::string::npos, output.find(step.shows)) << "missing \"" << step.shows << "\" in:\n"
                                                                  << output;
        }
    }

    // A token data object written with the PIN: refused by the token, the card hearing no write.
    void ExpectNoObjectWrite(const std::string& pin)
    {
        made.card->ClearReceivedCommands();
        Run({{"--login --pin " + pin + " --write-object " + dataFile + " --type data --label refused", false,
              "CKR_TOKEN_WRITE_PROTECTED"}});
        // UPDATE BINARY and RECORD, CREATE and DELETE FILE, key and PIN objects, resizes.
        for (const Bytes& apdu : made.card->ReceivedCommands())
            for (std::uint8_t ins : {0xD6, 0xDC, 0xE0, 0xE4, 0xF4, 0x24, 0x2C, 0x46})
                EXPECT_NE(ins, apdu[1]) << CardEmu::ToHex(apdu, ' ');
    }

    std::string dataFile;
};

TEST_F(WriteProtectedPins, OstrumpasChangesAndUnblocksItsUserPin)
{
    ASSERT_NO_FATAL_FAILURE(Insert(CardEmu::MakeOstrumpasFamily));
    Run({
        {"-L", true, "readonly"},
        {"--login --pin 1234 --change-pin --new-pin 5678", true, "PIN successfully changed"},
        {"--login --pin 5678 -O", true, "Using slot 0"},
        {"--login --pin 1234 -O", false, "rv = CKR_PIN_INCORRECT"},
        {"--login --pin 0000 -O", false, "rv = CKR_PIN_INCORRECT"},
        {"--login --pin 0000 -O", false, "rv = CKR_PIN_LOCKED"},
        {"--login --pin 5678 -O", false, "rv = CKR_PIN_LOCKED"},
        // The SO's road: an SO login in a read-write session, then C_InitPIN.
        {"--login --login-type so --so-pin 87654321 --init-pin --new-pin 4321", true,
         "User PIN successfully initialized"},
        {"--login --pin 4321 -O", true, "Using slot 0"},
    });
    ExpectNoObjectWrite("4321");
    Run({{"-L", true, "readonly"}});
}

TEST_F(WriteProtectedPins, Telmarpas2ChangesItsUserPin)
{
    ASSERT_NO_FATAL_FAILURE(Insert(CardEmu::MakeTelmarpas2Family));
    Run({
        {"-L", true, "readonly"},
        {"--login --pin 12345 --change-pin --new-pin 56789", true, "PIN successfully changed"},
        {"--login --pin 56789 -O", true, "Using slot 0"},
        {"--login --pin 12345 -O", false, "rv = CKR_PIN_INCORRECT"},
    });
    ExpectNoObjectWrite("56789");
}
} // namespace module_writeprotectedpins_ext_test
