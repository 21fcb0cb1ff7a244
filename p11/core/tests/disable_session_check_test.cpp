// The DisableSessionCheck machine setting: read once per process from the
// registry file, absent meaning false. Each case runs in a child process of its
// own, since the answer is kept for the life of the process.
#include "TestTemplates.h"
#include "Mechanism.h"
#include "PrivateRegistry.h"
#include "TestTokenSlot.h"

#include "Regwrapper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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

// C_DigestUpdate with the setting on checks the handle alone: a digest call on
// a session whose token has gone reaches the operation test.
TEST(DisableSessionCheckSetting, DigestUpdateThenLooksAtTheHandleAlone)
{
    for (const bool disabled : {true, false})
    {
        SCOPED_TRACE(disabled ? "set" : "not set");
        EXPECT_TRUE(InChild(
            [disabled]
            {
                if (!moduletest::UsePrivateRegistry(DUNVALE_SCARD_DOUBLE))
                    return false;
                const std::string file = moduletest::PrivateRegistry().directory + "/.morvane/registry";
                std::string text;
                {
                    std::ifstream in(file, std::ios::binary);
                    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                }
                const std::string anchor = "\"ProductVersion\"=\"3.0.0\"\r\n";
                text.insert(text.find(anchor) + anchor.size(),
                            std::string("\"DisableSessionCheck\"=dword:0000000") + (disabled ? "1" : "0") +
                                "\r\n");
                std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
                if (C_Initialize(nullptr) != CKR_OK)
                    return false;
                auto* manager = new testslot::CTestSlotManager(1);
                globalSlotManager->SetSessionSlotManager(0, manager);
                CK_SESSION_HANDLE h = 0;
                if (C_OpenSession(0xCD01, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK)
                    return false;
                manager->slots[0]->present = false;
                CK_BYTE part = 1;
                const CK_RV notASession = C_DigestUpdate(h + 5, &part, 1);
                const CK_RV rv = C_DigestUpdate(h, &part, 1);
                return notASession == CKR_SESSION_HANDLE_INVALID &&
                       rv == (disabled ? CKR_OPERATION_NOT_INITIALIZED : CKR_DEVICE_REMOVED);
            }));
    }
}
} // namespace
