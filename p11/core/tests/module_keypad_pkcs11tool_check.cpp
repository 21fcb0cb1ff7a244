// pkcs11-tool through the built module with the Java Card v2 demo token behind
// the emulator's FINREAD-like keypad (dunvale-cardemu --reader 0 --jc2
// --pkcs15 --keypad 1234, put in by ctest): the reader's registry key names
// the FINREAD protocol, so the token shows a PIN pad and logs in without a PIN
// typed on the host; DisablePinPadReaders 1 takes the PIN pad away again.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
std::string Tool(const std::string& arguments, int& status)
{
    std::string output;
    const std::string command =
        std::string("pkcs11-tool --module '") + DUNVALE_MODULE_PATH + "' " + arguments + " 2>&1";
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

// A registry of the module's own in a fresh DUNVALE_HOME: the reader key, and
// the machine setting when disablePinPads.
bool UseRegistry(bool disablePinPads)
{
    static std::string home;
    if (home.empty())
    {
        char pattern[] = "/tmp/dvkeypad-XXXXXX";
        const char* dir = mkdtemp(pattern);
        if (!dir || mkdir((std::string(dir) + "/.morvane").c_str(), 0700) != 0)
            return false;
        home = dir;
    }
    std::ofstream registry(home + "/.morvane/registry", std::ios::binary | std::ios::trunc);
    registry << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0]\r\n"
             << "\"ProductVersion\"=\"3.0.0\"\r\n"
             << (disablePinPads ? "\"DisablePinPadReaders\"=dword:00000001\r\n" : "") << "\r\n"
             << "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\Readers\\Virtual PCD]\r\n"
             << "\"Protocol\"=\"FINREAD\"\r\n\r\n";
    return registry.good() && setenv("DUNVALE_HOME", home.c_str(), 1) == 0;
}

TEST(Pkcs11ToolKeypad, TheFinreadReaderLogsInWithoutAPinFromTheHost)
{
    const struct
    {
        bool disablePinPads;
        const char* arguments;
        bool succeeds;
        const char* shows;
        bool absent; // shows must not appear
    } steps[] = {
        {false, "-L", true, "token flags        : login required, PIN pad present, rng", false},
        {false, "--login -O", true, "Using slot 0", false},
        {false, "--login --pin 1234 -O", true, "Using slot 0", false},
        {true, "-L", true, "PIN pad present", true},
        {true, "--login --pin 1234 -O", true, "Using slot 0", false},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(std::string(step.arguments) + (step.disablePinPads ? ", pin pads disabled" : ""));
        ASSERT_TRUE(UseRegistry(step.disablePinPads));
        int status = 0;
        const std::string output = Tool(step.arguments, status);
        ASSERT_TRUE(WIFEXITED(status)) << output;
        EXPECT_EQ(WEXITSTATUS(status) == 0, step.succeeds) << output;
        EXPECT_EQ(output.find(step.shows) == std::string::npos, step.absent) << output;
    }
}
} // namespace
