// OpenSC's pkcs11-tool as an outside client of the built module.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace
{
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

TEST(Pkcs11Tool, ShowInfoNamesTheLibrary)
{
    int status = 0;
    const std::string output = RunCommand(
        std::string("pkcs11-tool --module '") + DUNVALE_MODULE_PATH + "' --show-info 2>&1", status);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    // pkcs11-tool ends with 1 after printing when the module shows no slot.
    if (WEXITSTATUS(status) != 0)
    {
        EXPECT_EQ(WEXITSTATUS(status), 1) << output;
        EXPECT_NE(output.find("No slots."), std::string::npos) << output;
    }
    const char* lines[] = {
        "Cryptoki version 2.20\n",
        "Manufacturer     Dunvale\n",
        "Library          Cryptographic Token Interface (ver 3.0)",
    };
    for (const char* line : lines)
        EXPECT_NE(output.find(line), std::string::npos) << "missing \"" << line << "\" in:\n" << output;
}
} // namespace
