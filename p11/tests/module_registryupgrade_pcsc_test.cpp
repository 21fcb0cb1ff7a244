// A release that ships another registry version, upgrade or downgrade: the user's registry keeps
// the secure-messaging card's channel keys and the pin-pad reader's entry, so the demo token with
// mandatory secure messaging, behind the emulator's FINREAD-like pad, still logs in and signs.
// The module reads its system copy from /usr/share/morvane (below the test's machine root when the
// run gives one): the program runs in a mount namespace of its own with a tmpfs there (root only).
#include "FamilyModuleTest.h"
#include "UserHome.h"
#include "cardemu/Jc2Applet.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace registryupgrade
{
const char kSystemDir[] = "/usr/share/morvane";

// Why the test cannot run here; empty when it can.
std::string& Unavailable()
{
    static std::string why;
    return why;
}

// Before any test thread, for the whole program (a program of its own): the mount reaches only
// this process, never the machine's /usr/share.
const bool privateSystemDir = []
{
    if (geteuid() != 0)
        Unavailable() = "a private /usr/share needs root";
    else if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount("tmpfs", "/usr/share", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
             mkdir(kSystemDir, 0755) != 0)
        Unavailable() = std::string("no private /usr/share here: ") + std::strerror(errno);
    return Unavailable().empty();
}();

// Where the module looks for it: asked at test time, once every start-up has set the environment.
std::string SystemDir()
{
    return UserHome::OnMachine(kSystemDir);
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string WithVersion(const std::string& text, const std::string& version)
{
    return std::regex_replace(text, std::regex("\"ProductVersion\"=\"[^\"\r\n]*\""),
                              "\"ProductVersion\"=\"" + version + "\"");
}

const char kPadReader[] = "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\Readers\\Virtual PCD]\r\n"
                          "\"Protocol\"=\"FINREAD\"\r\n\r\n";

struct Row
{
    const char* name;
    const char* systemVersion;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

class RegistryUpgrade : public familytest::FamilyModuleTest, public ::testing::WithParamInterface<Row>
{
  protected:
    void SetUp() override
    {
        if (!privateSystemDir)
            GTEST_SKIP() << Unavailable();
        ASSERT_NO_FATAL_FAILURE(FamilyModuleTest::SetUp());
        // Loaded by its path first, the support library is the one the module's load by name finds.
        support = dlopen(DUNVALEJC_LIBRARY, RTLD_NOW);
        ASSERT_NE(support, nullptr) << dlerror();
        home = std::getenv("DUNVALE_HOME");
        registry = home + "/.morvane/registry";
        original = ReadText(registry);
    }
    void TearDown() override
    {
        FamilyModuleTest::TearDown();
        if (support != nullptr)
            dlclose(support);
        if (!original.empty())
            std::ofstream(registry, std::ios::binary | std::ios::trunc) << original;
        unlink((SystemDir() + "/registry").c_str());
    }

    void* support = nullptr;
    std::string home, registry, original;
};

TEST_P(RegistryUpgrade, ChannelKeysAndPinPadStay)
{
    // The user's registry as the bench makes it for this card (the shipped one with the channel
    // keys), and the pad reader's entry.
    const std::string command = std::string("'") + DUNVALE_BENCH_SH + "' --dir '" + DUNVALE_BENCH_DIR +
                                "' registry '" + home + "' --jc2 --pkcs15 --sm mandatory >/dev/null";
    ASSERT_EQ(0, std::system(command.c_str()));
    {
        std::ofstream out(registry, std::ios::binary | std::ios::app);
        out << kPadReader;
        ASSERT_TRUE(out.good());
    }
    const std::string user = ReadText(registry);
    ASSERT_NE(std::string::npos, user.find("\"EncKey\"=hex:"));
    const std::string shipped = ReadText(DUNVALE_SHIPPED_REGISTRY);
    ASSERT_FALSE(shipped.empty());
    ASSERT_NE(WithVersion(shipped, GetParam().systemVersion), shipped)
        << "the row's version is the shipped one";
    {
        std::error_code ignored;
        std::filesystem::create_directories(SystemDir(), ignored);
        std::ofstream out(SystemDir() + "/registry", std::ios::binary | std::ios::trunc);
        out << WithVersion(shipped, GetParam().systemVersion);
        ASSERT_TRUE(out.good());
    }

    CardEmu::Jc2Options options;
    options.secureMessaging = CardEmu::SecureMessaging::Mandatory;
    made.token =
        CardEmu::MakeJc2Token(Input().appletStatement, Input().hostStatement, options, false, &made.applet);
    made.card = made.token;
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, made.card, true, "1234"));
    ASSERT_EQ(CKR_OK, f->C_Initialize(nullptr));

    // A card that takes PIN commands only secured gets no pad, so the pad's entry shows in the file.
    EXPECT_NE(std::string::npos, ReadText(registry).find(kPadReader)) << "the pad reader's entry is gone";
    ASSERT_EQ(CKR_OK, f->C_OpenSession(familytest::kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                       nullptr, &session));
    ASSERT_EQ(CKR_OK, Login("1234"));
    ASSERT_NO_FATAL_FAILURE(ExpectSignsWith(id45));

    // What the user had stays byte for byte; only the version follows the system copy.
    EXPECT_EQ(WithVersion(user, GetParam().systemVersion), ReadText(registry));
}

INSTANTIATE_TEST_SUITE_P(Releases, RegistryUpgrade,
                         ::testing::Values(Row{"Upgrade", "3.0.1"}, Row{"Downgrade", "2.9.0"}),
                         [](const ::testing::TestParamInfo<Row>& info)
                         { return std::string(info.param.name); });
} // namespace registryupgrade
