// pkcs11-tool through the built module with the Java Card v2 demo token behind
// the emulator's FINREAD-like keypad (dunvale-cardemu --reader 0 --jc2
// --pkcs15 --keypad 1234, put in by ctest): the reader's registry key names
// the FINREAD protocol, so the token shows a PIN pad and logs in without a PIN
// typed on the host; DisablePinPadReaders 1 takes the PIN pad away again.
#include <gtest/gtest.h>

#include "ToolTestSupport.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using tooltest::RunPkcs11Tool;

// A DUNVALE_HOME of the test's own, removed at its end.
class Home
{
  public:
    Home()
    {
        char pattern[] = "/tmp/dvkeypad-XXXXXX";
        if (const char* dir = mkdtemp(pattern))
            path_ = dir;
        if (!path_.empty() && mkdir((path_ + "/.morvane").c_str(), 0700) != 0)
            path_.clear();
    }
    ~Home()
    {
        if (path_.empty())
            return;
        unlink((path_ + "/.morvane/registry").c_str());
        rmdir((path_ + "/.morvane").c_str());
        rmdir(path_.c_str());
    }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// The module's registry there: the reader key, and the machine setting when disablePinPads.
bool UseRegistry(const Home& home, bool disablePinPads)
{
    if (home.Path().empty())
        return false;
    std::ofstream registry(home.Path() + "/.morvane/registry", std::ios::binary | std::ios::trunc);
    registry << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0]\r\n"
             << "\"ProductVersion\"=\"3.0.0\"\r\n"
             << (disablePinPads ? "\"DisablePinPadReaders\"=dword:00000001\r\n" : "") << "\r\n"
             << "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\Readers\\Virtual PCD]\r\n"
             << "\"Protocol\"=\"FINREAD\"\r\n\r\n";
    return registry.good() && setenv("DUNVALE_HOME", home.Path().c_str(), 1) == 0;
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
    const Home home;
    for (const auto& step : steps)
    {
        SCOPED_TRACE(std::string(step.arguments) + (step.disablePinPads ? ", pin pads disabled" : ""));
        ASSERT_TRUE(UseRegistry(home, step.disablePinPads));
        int status = 0;
        const std::string output = RunPkcs11Tool(step.arguments, status);
        ASSERT_TRUE(WIFEXITED(status)) << output;
        EXPECT_EQ(WEXITSTATUS(status) == 0, step.succeeds) << output;
        EXPECT_EQ(output.find(step.shows) == std::string::npos, step.absent) << output;
    }
}
} // namespace
