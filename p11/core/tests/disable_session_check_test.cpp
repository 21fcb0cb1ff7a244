// The DisableSessionCheck machine setting: read once per process from the
// registry file, absent meaning false. Each case runs in a child process of its
// own, since the answer is kept for the life of the process.
#include "TestTemplates.h"
#include "Mechanism.h"

#include "Regwrapper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// A home directory of the test's own, named by DUNVALE_HOME, removed afterwards.
class CHome
{
  public:
    CHome()
    {
        char dir[] = "/tmp/dunvale-dsc-XXXXXX";
        EXPECT_NE(nullptr, mkdtemp(dir));
        m_dir = dir;
        mkdir((m_dir + "/.morvane").c_str(), 0700);
        setenv("DUNVALE_HOME", dir, 1);
    }
    ~CHome() { std::filesystem::remove_all(m_dir); }
    operator const std::string&() const { return m_dir; }

  private:
    std::string m_dir;
};

void WriteRegistry(const std::string& home, const std::string& values)
{
    std::ofstream(home + "/.morvane/registry", std::ios::binary | std::ios::trunc)
        << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0]\r\n"
        << values << "\r\n";
}

// Runs body in a child; the child's exit code is 0 when body returned true.
bool InChild(const std::function<bool()>& body)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct SettingCase
{
    const char* name;
    const char* values;
    bool expected;
};

class DisableSessionCheckSetting : public ::testing::TestWithParam<SettingCase>
{
};

TEST_P(DisableSessionCheckSetting, ReadsTheMachineValue)
{
    const CHome home;
    WriteRegistry(home, GetParam().values);
    const bool expected = GetParam().expected;
    EXPECT_TRUE(InChild([expected] { return DisableSessionCheck() == expected; }));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DisableSessionCheckSetting,
    ::testing::Values(SettingCase{"Set", "\"DisableSessionCheck\"=dword:00000001", true},
                      SettingCase{"AnyNonZero", "\"DisableSessionCheck\"=dword:00000100", true},
                      SettingCase{"Zero", "\"DisableSessionCheck\"=dword:00000000", false},
                      SettingCase{"Absent", "\"Other\"=dword:00000001", false},
                      SettingCase{"NotADword", "\"DisableSessionCheck\"=\"1\"", false}),
    testtemplates::CaseName());

TEST(DisableSessionCheckSetting, LaterChangesHaveNoEffect)
{
    const CHome dir;
    const std::string home = dir;
    WriteRegistry(home, "\"DisableSessionCheck\"=dword:00000001");
    EXPECT_TRUE(InChild(
        [home]
        {
            const bool first = DisableSessionCheck();
            WriteRegistry(home, "\"DisableSessionCheck\"=dword:00000000");
            Regwrapper::Discard(); // the next open would read the file again
            return first && DisableSessionCheck();
        }));
    EXPECT_TRUE(InChild([] { return !DisableSessionCheck(); })); // a new process reads the change
}
} // namespace
