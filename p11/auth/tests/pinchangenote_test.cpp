// The note a process leaves for the others of its user when a card's PIN changed: a file of random
// digits per card in the runtime directory, which must be the user's alone, under a name the
// card's serial cannot turn into another path; in the module's folder of the user's home when the
// runtime directory cannot hold it.
#include "PinChangeNote.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace pinchangenote_test
{
namespace fs = std::filesystem;

class PinChangeNoteTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/dvnote-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        runtime = pattern;
        ASSERT_EQ(0, setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1));
        notes = runtime + "/dunvale";
        char homePattern[] = "/tmp/dvnotehome-XXXXXX";
        ASSERT_NE(mkdtemp(homePattern), nullptr);
        home = homePattern;
        const char* was = std::getenv("DUNVALE_HOME");
        hadHome = was != nullptr;
        if (was)
            oldHome = was;
        ASSERT_EQ(0, setenv("DUNVALE_HOME", home.c_str(), 1));
        homeNotes = home + "/.morvane/pin-notes";
    }
    void TearDown() override
    {
        if (hadHome)
            setenv("DUNVALE_HOME", oldHome.c_str(), 1);
        else
            unsetenv("DUNVALE_HOME");
        std::error_code ignored;
        fs::remove_all(runtime, ignored);
        fs::remove_all(home, ignored);
    }

    std::string runtime;
    std::string notes;
    std::string home;
    std::string homeNotes;
    bool hadHome = false;
    std::string oldHome;
};

TEST_F(PinChangeNoteTest, EachRenewalReadsAnewAndOnlyForItsCard)
{
    const CBinString card("4E56504100000001");
    const CBinString other("4E56504100000002");
    EXPECT_EQ(0u, PinChangeNote::Read(card).Length()) << "no note before the first change";
    ASSERT_TRUE(PinChangeNote::Renew(card));
    const CBinString first = PinChangeNote::Read(card);
    EXPECT_EQ(32u, first.Length());
    EXPECT_EQ(first, PinChangeNote::Read(card)) << "a note reads the same until it is renewed";
    EXPECT_EQ(0u, PinChangeNote::Read(other).Length());
    ASSERT_TRUE(PinChangeNote::Renew(card));
    EXPECT_NE(first, PinChangeNote::Read(card));

    struct stat st;
    ASSERT_EQ(0, lstat(notes.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    // Written aside and renamed: nothing but the note is left.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(notes))
    {
        ++files;
        EXPECT_EQ("pin-34453536353034313030303030303031", entry.path().filename().string());
    }
    EXPECT_EQ(1u, files);
}

TEST_F(PinChangeNoteTest, ASerialNamesNoOtherPath)
{
    const char* serials[] = {"../../escaped", "/etc/passwd", "a/b", ".", ".."};
    for (const char* serial : serials)
    {
        ASSERT_TRUE(PinChangeNote::Renew(CBinString(serial))) << serial;
        EXPECT_EQ(32u, PinChangeNote::Read(CBinString(serial)).Length()) << serial;
    }
    const unsigned char zeros[] = {0x00, 0x2F, 0x00};
    ASSERT_TRUE(PinChangeNote::Renew(CBinString(zeros, sizeof zeros)));
    // A serial longer than any card's is cut: the name stays short.
    ASSERT_TRUE(PinChangeNote::Renew(CBinString(std::string(300, 'x').c_str())));

    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(runtime))
    {
        const std::string name = entry.path().filename().string();
        if (entry.path().parent_path() == runtime)
        {
            EXPECT_EQ("dunvale", name);
            continue;
        }
        ++files;
        EXPECT_EQ(fs::path(notes), entry.path().parent_path());
        EXPECT_EQ(0u, name.rfind("pin-", 0)) << name;
        EXPECT_EQ(std::string::npos, name.find_first_not_of("0123456789abcdef", 4)) << name;
        EXPECT_LE(name.size(), 4u + 64u) << name;
    }
    EXPECT_EQ(7u, files);
}

// Runtime directories that cannot hold the notes: the note goes to the home's folder, nothing is
// read from or written into the refused place, and the trace says why it was passed over.
struct RefusedRuntime
{
    const char* name;
    // Spoils the runtime directory of the test (its notes folder made and holding a note).
    void (*spoil)(const std::string& runtime, const std::string& notes);
    const char* reason;
    bool needsRoot;
};

void PrintTo(const RefusedRuntime& c, std::ostream* os)
{
    *os << c.name;
}

const uid_t kOtherUid = 65534;

const RefusedRuntime kRefusedRuntimes[] = {
    {"OpenToOthers", [](const std::string&, const std::string& notes) { chmod(notes.c_str(), 0755); },
     "others may enter it (mode 0755)", false},
    {"ALink",
     [](const std::string& runtime, const std::string& notes)
     {
         const std::string moved = runtime + "/elsewhere";
         rename(notes.c_str(), moved.c_str());
         (void)!symlink(moved.c_str(), notes.c_str());
     },
     "it is a symbolic link", false},
    {"AnotherUsersFolder",
     [](const std::string&, const std::string& notes) { (void)!chown(notes.c_str(), kOtherUid, kOtherUid); },
     "it belongs to uid 65534", true},
    {"AnotherUsersRuntimeDirectory",
     [](const std::string& runtime, const std::string&)
     { (void)!chown(runtime.c_str(), kOtherUid, kOtherUid); },
     "belongs to uid 65534", true},
    {"AMissingRuntimeDirectory",
     [](const std::string& runtime, const std::string&)
     {
         std::error_code ignored;
         fs::remove_all(runtime, ignored);
     },
     "cannot be used", false},
};

class RefusedRuntimeTest : public PinChangeNoteTest, public ::testing::WithParamInterface<RefusedRuntime>
{
};

TEST_P(RefusedRuntimeTest, TheNoteGoesToTheHomeAndTheTraceSaysWhy)
{
    if (GetParam().needsRoot && geteuid() != 0)
        GTEST_SKIP() << "another user's folder needs root to make";
    const CBinString card("4A43310000000018");
    ASSERT_TRUE(PinChangeNote::Renew(card));
    const CBinString inRuntime = PinChangeNote::Read(card);
    ASSERT_EQ(32u, inRuntime.Length());
    GetParam().spoil(runtime, notes);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(homeNotes, PinChangeNote::Directory());
    EXPECT_EQ(0u, PinChangeNote::Read(card).Length()) << "the refused place's note was read";
    ASSERT_TRUE(PinChangeNote::Renew(card));
    const std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, trace.find(notes)) << trace;
    EXPECT_NE(std::string::npos, trace.find(GetParam().reason)) << trace;
    EXPECT_EQ(trace.find(notes), trace.rfind(notes)) << "said more than once:\n" << trace;

    const CBinString inHome = PinChangeNote::Read(card);
    EXPECT_EQ(32u, inHome.Length());
    EXPECT_NE(inRuntime, inHome);
    struct stat st;
    ASSERT_EQ(0, lstat(homeNotes.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    // The refused place keeps what it had: nothing was written through it.
    const std::string old = runtime + "/elsewhere/pin-34413433333130303030303030303138";
    const std::string kept = notes + "/pin-34413433333130303030303030303138";
    const unsigned char* bytes = inRuntime;
    const std::string before(reinterpret_cast<const char*>(bytes), inRuntime.Length());
    for (const std::string& path : {kept, old})
    {
        std::ifstream file(path);
        std::string content;
        if (file >> content)
        {
            EXPECT_EQ(before, content) << path;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Places, RefusedRuntimeTest, ::testing::ValuesIn(kRefusedRuntimes),
                         [](const ::testing::TestParamInfo<RefusedRuntime>& info)
                         { return info.param.name; });

TEST_F(PinChangeNoteTest, WithoutARuntimeDirectoryTheHomeHoldsTheNote)
{
    const std::string was = runtime;
    ASSERT_EQ(0, unsetenv("XDG_RUNTIME_DIR"));
    const CBinString card("4E56504100000003");
    ASSERT_TRUE(PinChangeNote::Renew(card));
    EXPECT_EQ(homeNotes, PinChangeNote::Directory());
    EXPECT_EQ(32u, PinChangeNote::Read(card).Length());
    setenv("XDG_RUNTIME_DIR", was.c_str(), 1);
}

TEST_F(PinChangeNoteTest, ANoteThatIsALinkIsNotRead)
{
    const CBinString card("4F53545200000001");
    ASSERT_TRUE(PinChangeNote::Renew(CBinString("other")));
    const std::string target = runtime + "/target";
    std::ofstream(target) << "0123456789abcdef0123456789abcdef";
    const std::string name = notes + "/pin-34463533353435323030303030303031";
    ASSERT_EQ(0, symlink(target.c_str(), name.c_str()));
    EXPECT_EQ(0u, PinChangeNote::Read(card).Length());
    // A renewal puts a note of its own in the link's place and leaves the target as it was.
    ASSERT_TRUE(PinChangeNote::Renew(card));
    EXPECT_EQ(32u, PinChangeNote::Read(card).Length());
    std::string kept;
    std::ifstream(target) >> kept;
    EXPECT_EQ("0123456789abcdef0123456789abcdef", kept);
}
} // namespace pinchangenote_test
