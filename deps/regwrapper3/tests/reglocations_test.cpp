// Where the registry is read from and written to, the refresh from the system
// copy, and the checks on the temporary fall-backs.
#include "RegFormat.h"
#include "RegTestSupport.h"

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/types.h>

namespace regtest
{
namespace
{
const char kProductKey[] = "Software\\Dunvale\\Morvane\\2.0";

std::string Product(const std::string& version, const std::string& extra = "")
{
    return Crlf("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0]\n\"ProductVersion\"=\"" +
                version + "\"\n" + extra + "\n");
}

bool HasLine(const std::string& text, const std::string& line)
{
    return text.find(line + "\r\n") != std::string::npos;
}

// ---- Which location is used ----

struct LocationRow
{
    const char* name;
    // Environment: values are paths below the test's root, except "" (set but
    // empty) and nullptr (unset).
    const char* dunvaleHome;
    const char* home;
    const char* homeDrive;
    const char* homePath;
    const char* expected; // directory below the root; nullptr: the per-user temporary one
    // The home the password database gives the account, below the root (nullptr: none), and
    // whether it is a directory of the account's.
    const char* database = nullptr;
    bool databaseMade = true;
};

const std::string kOverlong = "deep/" + std::string(250, 'd');

const LocationRow kLocationRows[] = {
    {"dunvale_home_before_home", "a", "b", nullptr, nullptr, "a/.morvane"},
    {"home_without_dunvale_home", nullptr, "b", nullptr, nullptr, "b/.morvane"},
    {"empty_dunvale_home_counts_as_unset", "", "b", nullptr, nullptr, "b/.morvane"},
    {"home_drive_and_home_path", nullptr, nullptr, "c", "/d", "c/d/.morvane"},
    {"home_drive_alone_is_no_home", nullptr, nullptr, "c", nullptr, nullptr},
    {"no_home_at_all", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"overlong_home_is_not_used", kOverlong.c_str(), nullptr, nullptr, nullptr, nullptr},
    {"account_home_without_home_variables", nullptr, nullptr, nullptr, nullptr, "acct/.morvane", "acct"},
    {"home_variable_before_account_home", nullptr, "b", nullptr, nullptr, "b/.morvane", "acct"},
    {"missing_account_home_is_no_home", nullptr, nullptr, nullptr, nullptr, nullptr, "acct", false},
};

class LocationRows : public RegistryTest, public ::testing::WithParamInterface<LocationRow>
{
  protected:
    void Set(const char* variable, const char* value, bool rooted = true)
    {
        if (!value)
            return;
        std::string path = (*value && rooted) ? (root / value).string() : value;
        if (*value && rooted)
            fs::create_directories(path);
        setenv(variable, path.c_str(), 1);
    }
};

TEST_P(LocationRows, WrittenAndReadBackThere)
{
    const LocationRow& row = GetParam();
    NoHome();
    setenv("USER", "someone-else", 1); // the per-user fall-back goes by the effective uid
    Set("DUNVALE_HOME", row.dunvaleHome);
    Set("HOME", row.home);
    Set("HOMEDRIVE", row.homeDrive);
    Set("HOMEPATH", row.homePath, false);
    const std::string database = row.database ? (root / row.database).string() : "";
    if (row.database && row.databaseMade)
        fs::create_directories(database);
    UserHome::Testing::SetDatabaseHome(database.c_str());
    fs::path dir = row.expected ? root / row.expected : TmpUserDir();
    fs::create_directories(dir.parent_path());

    ASSERT_EQ(WriteString(HKEY_LOCAL_MACHINE, "L", "v", "here"), ERROR_SUCCESS);
    ASSERT_EQ(Discard(), ERROR_SUCCESS);

    EXPECT_TRUE(HasLine(ReadFile(dir / "registry"), "\"v\"=\"here\"")) << dir;
    EXPECT_EQ(ModeOf(dir), 0700u);
    EXPECT_EQ(ModeOf(dir / "registry"), 0600u);
    EXPECT_FALSE(fs::exists(tmp / "tmpregistry-someone-else"));
    if (row.expected)
    {
        EXPECT_FALSE(fs::exists(TmpUserDir()));
    }

    Testing::Forget();
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "L", "v").bytes, Sz("here"));
}

INSTANTIATE_TEST_SUITE_P(Rows, LocationRows, ::testing::ValuesIn(kLocationRows), RowName<LocationRow>);

// ---- Refresh of the user's file from the system copy ----

struct RefreshRow
{
    const char* name;
    bool userFile;
    std::string user;
    bool systemFile;
    std::string system;
    std::string after; // the user's file after loading
};

const std::string kMine = Product("2.9.0", "\"Mine\"=\"1\"");
// The product key's line without its "]": the reader refuses the file.
const std::string kBroken =
    Crlf("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\n\"ProductVersion\"=\"2.9.0\"\n");

const RefreshRow kRefreshRows[] = {
    {"missing_user_file_is_copied", false, "", true, Product("3.0.0"), Product("3.0.0")},
    {"upgrade_is_merged", true, kMine, true, Product("3.0.0", "\"New\"=\"2\""),
     Product("3.0.0", "\"Mine\"=\"1\"\n\"New\"=\"2\"")},
    {"downgrade_is_merged", true, Product("3.1.0", "\"Mine\"=\"1\""), true, Product("3.0.0"),
     Product("3.0.0", "\"Mine\"=\"1\"")},
    {"same_version_is_kept", true, Product("3.0.0", "\"Mine\"=\"1\""), true,
     Product("3.0.0", "\"New\"=\"2\""), Product("3.0.0", "\"Mine\"=\"1\"")},
    {"user_file_without_version_is_kept", true, Crlf("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\X]\n\"Mine\"=\"1\"\n"),
     true, Product("3.0.0"), Crlf("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\X]\n\"Mine\"=\"1\"\n")},
    {"system_file_without_version_is_kept", true, kMine, true, Crlf("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Y]\n"),
     kMine},
    {"no_system_file", true, kMine, false, "", kMine},
    // Nothing can be placed in a file the reader refuses: the system copy takes its place.
    {"unreadable_user_file_is_replaced", true, kBroken, true, Product("3.0.0"), Product("3.0.0")},
    {"unreadable_system_copy_is_not_taken", true, kMine, true,
     Crlf("[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0]\n\"ProductVersion\"=\"3.0.0\"\n"), kMine},
};

class RefreshRows : public RegistryTest, public ::testing::WithParamInterface<RefreshRow>
{
};

TEST_P(RefreshRows, UserFileAfterLoading)
{
    const RefreshRow& row = GetParam();
    if (row.userFile)
        WriteUserRegistry(row.user);
    if (row.systemFile)
        WriteFile(SystemFile(), row.system, 0644);

    HKEY h = nullptr;
    OpenKey(HKEY_LOCAL_MACHINE, kProductKey, REG_ACCESS_READ, &h);
    if (h)
        CloseKey(h);

    EXPECT_EQ(ReadFile(UserFile()), row.after);
    EXPECT_EQ(ModeOf(UserFile()), 0600u);
    EXPECT_EQ(ModeOf(UserDir()), 0700u);
}

INSTANTIATE_TEST_SUITE_P(Rows, RefreshRows, ::testing::ValuesIn(kRefreshRows), RowName<RefreshRow>);

// The merge goes through the writers' lock: while another writer holds it, the file is read as
// it stands and the merge waits for a later load.
TEST_F(RegistryTest, MergeWaitsForTheWritersLock)
{
    WriteUserRegistry(kMine);
    WriteFile(SystemFile(), Product("3.0.0", "\"New\"=\"2\""), 0644);
    const unsigned wait = Testing::SetLockWait(100);
    {
        const int held = open((UserDir() / "registry.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kProductKey, "Mine").bytes, Sz("1"));
        EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kProductKey, "New").rc, ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(ReadFile(UserFile()), kMine);
        close(held);
    }
    Testing::SetLockWait(wait);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kProductKey, "New").bytes, Sz("2"));
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kProductKey, "Mine").bytes, Sz("1"));
    EXPECT_EQ(ReadFile(UserFile()), Product("3.0.0", "\"Mine\"=\"1\"\n\"New\"=\"2\""));
}

// A merge cut short leaves the old file whole and nothing beside it; the next load merges.
TEST_F(RegistryTest, CutMergeLeavesTheOldFile)
{
    WriteUserRegistry(kMine);
    WriteFile(SystemFile(), Product("3.0.0", "\"New\"=\"" + std::string(4000, 'n') + "\""), 0644);
    {
        FileSizeLimit limit(kMine.size() + 16);
        EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kProductKey, "Mine").bytes, Sz("1"));
    }
    EXPECT_EQ(ReadFile(UserFile()), kMine);
    std::vector<std::string> entries = DirectoryEntries(UserDir());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"registry", "registry.lock"}));

    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kProductKey, "New").bytes.size(), 4001u);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kProductKey, "Mine").bytes, Sz("1"));
}

TEST_F(RegistryTest, FirstUseWithoutAnyFileMakesAnEmptyRegistry)
{
    HKEY h = nullptr;
    EXPECT_EQ(OpenKey(HKEY_LOCAL_MACHINE, kProductKey, REG_ACCESS_READ, &h), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadFile(UserFile()), "REGEDIT4\r\n\r\n");
    EXPECT_EQ(ModeOf(UserFile()), 0600u);
    EXPECT_EQ(ModeOf(UserDir()), 0700u);
}

// The product values a fresh installation finds, from the file the project ships.
TEST_F(RegistryTest, ShippedSystemRegistry)
{
    const std::string shipped = ReadFile(DUNVALE_SHIPPED_REGISTRY);
    ASSERT_FALSE(shipped.empty());
    for (size_t at = shipped.find('\n'); at != std::string::npos; at = shipped.find('\n', at + 1))
        ASSERT_TRUE(at > 0 && shipped[at - 1] == '\r') << "bare LF at byte " << at;
    WriteFile(SystemFile(), shipped, 0644);

    for (const char* name : {"ProductName", "ProductVersion", "ProductBuild", "ProductDistributor"})
    {
        Value v = Read(HKEY_LOCAL_MACHINE, "SOFTWARE\\Dunvale\\Morvane\\2.0", name);
        EXPECT_EQ(v.rc, ERROR_SUCCESS) << name;
        EXPECT_EQ(v.type, REG_SZ) << name;
        EXPECT_GT(v.bytes.size(), 1u) << name;
    }
    Value distributor = Read(HKEY_LOCAL_MACHINE, kProductKey, "ProductDistributorVersion");
    EXPECT_EQ(distributor.rc, ERROR_SUCCESS);
    EXPECT_EQ(distributor.type, REG_DWORD);
    EXPECT_EQ(ReadFile(UserFile()), shipped);
}

// ---- System copies without a home ----

struct SystemRow
{
    const char* name;
    bool share;
    bool etc;
    // The account's own file in /tmp: none, one of its own, or the empty one an earlier run made.
    const char* own;
    const char* expected; // value read; nullptr: not found
};

// The administrator's file first, then the account's own, then the shipped copy: the first that
// has a value gives it.
const SystemRow kSystemRows[] = {
    {"etc_before_share", true, true, nullptr, "etc"},
    {"etc_when_share_is_missing", false, true, nullptr, "etc"},
    {"share_alone", true, false, nullptr, "share"},
    {"etc_over_its_own", false, true, "own", "etc"},
    {"etc_over_an_empty_own", true, true, "", "etc"},
    {"own_over_share", true, false, "own", "own"},
    {"neither", false, false, nullptr, nullptr},
};

class SystemRows : public RegistryTest, public ::testing::WithParamInterface<SystemRow>
{
};

TEST_P(SystemRows, ReadThenWrittenToTheTemporaryFallback)
{
    const SystemRow& row = GetParam();
    NoHome();
    const std::string share = Product("3.0.0", "\"From\"=\"share\"\n\"Shipped\"=\"1\""),
                      etc = Product("3.0.0", "\"From\"=\"etc\"");
    if (row.share)
        WriteFile(SystemFile(), share, 0644);
    if (row.etc)
        WriteFile(EtcFile(), etc, 0644);
    const std::string own = row.own && *row.own ? Product("3.0.0", "\"From\"=\"own\"\n\"Own\"=\"1\"")
                                                : std::string(RegFormat::kEmptyRegistry);
    if (row.own)
    {
        fs::create_directories(TmpUserDir());
        chmod(TmpUserDir().c_str(), 0700);
        WriteFile(TmpUserDir() / "registry", own);
    }

    Value v = Read(HKEY_LOCAL_MACHINE, kProductKey, "From");
    if (row.expected)
    {
        EXPECT_EQ(v.bytes, Sz(row.expected));
    }
    else
    {
        EXPECT_EQ(v.rc, ERROR_FILE_NOT_FOUND);
    }
    // What the layers below add stays readable.
    if (row.own && *row.own)
    {
        EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kProductKey, "Own").bytes, Sz("1"));
    }
    if (row.share)
    {
        EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kProductKey, "Shipped").bytes, Sz("1"));
    }
    // Reading made nothing in /tmp.
    EXPECT_EQ(fs::exists(TmpUserDir()), row.own != nullptr);
    EXPECT_FALSE(fs::exists(TmpNobodyDir()));

    ASSERT_EQ(WriteString(HKEY_LOCAL_MACHINE, kProductKey, "Mine", "1"), ERROR_SUCCESS);
    ASSERT_EQ(Discard(), ERROR_SUCCESS);
    std::string written = ReadFile(TmpUserDir() / "registry");
    EXPECT_TRUE(HasLine(written, "\"Mine\"=\"1\""));
    if (row.expected && !row.own)
    {
        EXPECT_TRUE(HasLine(written, std::string("\"From\"=\"") + row.expected + "\""));
    }
    // The machine's files are only read.
    if (row.share)
    {
        EXPECT_EQ(ReadFile(SystemFile()), share);
    }
    if (row.etc)
    {
        EXPECT_EQ(ReadFile(EtcFile()), etc);
    }
    // The next reading still has the machine's value first, and the change.
    Testing::Forget();
    if (row.expected)
    {
        EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kProductKey, "From").bytes, Sz(row.etc ? "etc" : row.expected));
    }
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kProductKey, "Mine").bytes, Sz("1"));
}

INSTANTIATE_TEST_SUITE_P(Rows, SystemRows, ::testing::ValuesIn(kSystemRows), RowName<SystemRow>);

// ---- Temporary fall-backs that another user could have planted ----

struct PlantRow
{
    const char* name;
    bool needsRoot; // to hand files to another user
    std::function<void(RegistryTest&, const fs::path& dir, const std::string&)> plant;
    bool accepted;
};

const uid_t kOtherUser = 65534;

void PlainPlant(RegistryTest&, const fs::path& dir, const std::string& text)
{
    fs::create_directory(dir);
    chmod(dir.c_str(), 0700);
    WriteFile(dir / "registry", text, 0600);
}

const PlantRow kPlantRows[] = {
    {"own_private_file_is_used", false, PlainPlant, true},
    {"symlinked_file", false,
     [](RegistryTest& t, const fs::path& dir, const std::string& text)
     {
         fs::create_directory(dir);
         chmod(dir.c_str(), 0700);
         WriteFile(t.root / "elsewhere", text, 0600);
         fs::create_symlink(t.root / "elsewhere", dir / "registry");
     },
     false},
    {"symlinked_directory", false,
     [](RegistryTest& t, const fs::path& dir, const std::string& text)
     {
         PlainPlant(t, t.root / "otherdir", text);
         fs::create_directory_symlink(t.root / "otherdir", dir);
     },
     false},
    {"group_writable_directory", false,
     [](RegistryTest& t, const fs::path& dir, const std::string& text)
     {
         PlainPlant(t, dir, text);
         chmod(dir.c_str(), 0770);
     },
     false},
    {"world_writable_file", false,
     [](RegistryTest& t, const fs::path& dir, const std::string& text)
     {
         PlainPlant(t, dir, text);
         chmod((dir / "registry").c_str(), 0666);
     },
     false},
    {"fifo_in_place_of_the_file", false,
     [](RegistryTest&, const fs::path& dir, const std::string&)
     {
         fs::create_directory(dir);
         chmod(dir.c_str(), 0700);
         mkfifo((dir / "registry").c_str(), 0600);
     },
     false},
    {"file_of_another_user", true,
     [](RegistryTest& t, const fs::path& dir, const std::string& text)
     {
         PlainPlant(t, dir, text);
         ASSERT_EQ(chown((dir / "registry").c_str(), kOtherUser, kOtherUser), 0);
     },
     false},
    {"directory_of_another_user", true,
     [](RegistryTest& t, const fs::path& dir, const std::string& text)
     {
         PlainPlant(t, dir, text);
         ASSERT_EQ(chown(dir.c_str(), kOtherUser, kOtherUser), 0);
     },
     false},
};

class PlantRows : public RegistryTest, public ::testing::WithParamInterface<PlantRow>
{
};

TEST_P(PlantRows, PlantedRegistryIsNeverRead)
{
    const PlantRow& row = GetParam();
    if (row.needsRoot && geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    NoHome();
    WriteFile(SystemFile(), Product("3.0.0"), 0644);
    const std::string planted = Product("3.0.0", "\"Library\"=\"/home/mallory/evil.so\"");
    row.plant(*this, TmpUserDir(), planted);

    Value v = Read(HKEY_LOCAL_MACHINE, kProductKey, "Library");
    if (row.accepted)
    {
        EXPECT_EQ(v.bytes, Sz("/home/mallory/evil.so"));
        return;
    }
    EXPECT_EQ(v.rc, ERROR_FILE_NOT_FOUND);

    // Nor written to: the write goes on to the shared fall-back, which is made
    // ours (for the user "nobody" it is the same directory, so none is left).
    ASSERT_EQ(WriteString(HKEY_LOCAL_MACHINE, kProductKey, "Mine", "1"), ERROR_SUCCESS);
    if (EffectiveUser() == "nobody")
    {
        EXPECT_EQ(Discard(), ERROR_REGISTRY_IO_FAILED);
        return;
    }
    ASSERT_EQ(Discard(), ERROR_SUCCESS);
    EXPECT_TRUE(HasLine(ReadFile(TmpNobodyDir() / "registry"), "\"Mine\"=\"1\""));
    EXPECT_EQ(ModeOf(TmpNobodyDir()), 0700u);
    EXPECT_EQ(ModeOf(TmpNobodyDir() / "registry"), 0600u);
    fs::path target =
        fs::is_symlink(TmpUserDir() / "registry") ? root / "elsewhere" : TmpUserDir() / "registry";
    if (fs::is_regular_file(target))
    {
        EXPECT_EQ(ReadFile(target), planted);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PlantRows, ::testing::ValuesIn(kPlantRows), RowName<PlantRow>);
} // namespace
} // namespace regtest
