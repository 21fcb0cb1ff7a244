// The note a process leaves for the others of its user when a card's PIN changed: a file of random
// digits per card in every place of the user's that takes it (the runtime directory's folder, which
// must be the user's alone, and the module's folder in the home), under a name the card's serial
// cannot turn into another path, read from every place.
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

    // The card's note file in a folder; empty when there is none.
    static std::string NoteIn(const std::string& folder, const std::string& fileName)
    {
        std::ifstream file(folder + "/" + fileName);
        std::string content;
        file >> content;
        return content;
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
    EXPECT_FALSE(first.IsEmpty());
    EXPECT_EQ(first, PinChangeNote::Read(card)) << "a note reads the same until it is renewed";
    EXPECT_EQ(0u, PinChangeNote::Read(other).Length());
    ASSERT_TRUE(PinChangeNote::Renew(card));
    EXPECT_NE(first, PinChangeNote::Read(card));

    // In both places, each the user's alone; written aside and renamed: nothing but the note is left.
    for (const std::string& folder : {notes, homeNotes})
    {
        struct stat st;
        ASSERT_EQ(0, lstat(folder.c_str(), &st)) << folder;
        EXPECT_EQ(0700u, st.st_mode & 0777) << folder;
        size_t files = 0;
        for (const auto& entry : fs::directory_iterator(folder))
        {
            ++files;
            EXPECT_EQ("pin-34453536353034313030303030303031", entry.path().filename().string());
        }
        EXPECT_EQ(1u, files) << folder;
        EXPECT_EQ(32u, NoteIn(folder, "pin-34453536353034313030303030303031").size()) << folder;
    }
}

TEST_F(PinChangeNoteTest, ASerialNamesNoOtherPath)
{
    const char* serials[] = {"../../escaped", "/etc/passwd", "a/b", ".", ".."};
    for (const char* serial : serials)
    {
        ASSERT_TRUE(PinChangeNote::Renew(CBinString(serial))) << serial;
        EXPECT_FALSE(PinChangeNote::Read(CBinString(serial)).IsEmpty()) << serial;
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

// Runtime directories that cannot hold the notes: the note is kept in the home's folder alone,
// nothing is read from or written into the refused place, and the trace says why it was passed
// over.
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
    const std::string name = "pin-34413433333130303030303030303138";
    ASSERT_TRUE(PinChangeNote::Renew(card));
    const std::string inHome = NoteIn(homeNotes, name);
    ASSERT_EQ(32u, inHome.size());
    // The two places hold one note; the runtime's is told apart.
    const std::string inRuntime = "0123456789abcdef0123456789abcdef";
    std::ofstream(notes + "/" + name, std::ios::trunc) << inRuntime;
    GetParam().spoil(runtime, notes);

    ::testing::internal::CaptureStderr();
    const CBinString read = PinChangeNote::Read(card);
    ASSERT_TRUE(PinChangeNote::Renew(card));
    const CBinString renewed = PinChangeNote::Read(card);
    const std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, trace.find(notes)) << trace;
    EXPECT_NE(std::string::npos, trace.find(GetParam().reason)) << trace;
    EXPECT_EQ(trace.find(notes), trace.rfind(notes)) << "said more than once:\n" << trace;

    const unsigned char* bytes = read;
    const std::string readText(reinterpret_cast<const char*>(bytes), read.Length());
    EXPECT_EQ(std::string::npos, readText.find(inRuntime)) << "the refused place's note was read";
    EXPECT_NE(std::string::npos, readText.find(inHome));
    EXPECT_NE(read, renewed);
    EXPECT_NE(inHome, NoteIn(homeNotes, name));
    // The refused place keeps what it had: nothing was written through it.
    for (const std::string& folder : {notes, runtime + "/elsewhere"})
    {
        const std::string content = NoteIn(folder, name);
        if (!content.empty())
        {
            EXPECT_EQ(inRuntime, content) << folder;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Places, RefusedRuntimeTest, ::testing::ValuesIn(kRefusedRuntimes),
                         [](const ::testing::TestParamInfo<RefusedRuntime>& info)
                         { return info.param.name; });

// One user's processes with and without a runtime directory (a desktop session beside cron or
// ssh): each sees the other's change, in either direction.
TEST_F(PinChangeNoteTest, ProcessesWithAndWithoutARuntimeDirectorySeeEachOthersChange)
{
    const CBinString card("4E56504100000003");
    const std::string was = runtime;
    const auto withRuntime = [&] { setenv("XDG_RUNTIME_DIR", was.c_str(), 1); };
    const auto withoutRuntime = [] { unsetenv("XDG_RUNTIME_DIR"); };
    for (bool changerInSession : {true, false})
    {
        withRuntime();
        const CBinString inSession = PinChangeNote::Read(card);
        withoutRuntime();
        const CBinString outside = PinChangeNote::Read(card);
        changerInSession ? withRuntime() : withoutRuntime();
        ASSERT_TRUE(PinChangeNote::Renew(card));
        withRuntime();
        EXPECT_NE(inSession, PinChangeNote::Read(card)) << changerInSession;
        withoutRuntime();
        EXPECT_NE(outside, PinChangeNote::Read(card)) << changerInSession;
    }
    withRuntime();
    EXPECT_EQ(32u, NoteIn(homeNotes, "pin-34453536353034313030303030303033").size());
}

// A place that passes every check but where the note cannot be made (its name taken by a folder,
// as a read-only folder refuses it to any user but root): the home takes the note, and the trace
// names the place and why, once.
TEST_F(PinChangeNoteTest, APlaceWhereTheNoteCannotBeMadeIsSaidAndPassedOver)
{
    const CBinString card("4E56504100000004");
    const std::string name = "pin-34453536353034313030303030303034";
    ASSERT_EQ(0, mkdir(notes.c_str(), 0700));
    ASSERT_EQ(0, mkdir((notes + "/" + name).c_str(), 0700));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(PinChangeNote::Renew(card));
    const CBinString first = PinChangeNote::Read(card);
    ASSERT_TRUE(PinChangeNote::Renew(card));
    const std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(first, PinChangeNote::Read(card));
    EXPECT_EQ(32u, NoteIn(homeNotes, name).size());
    EXPECT_NE(std::string::npos, trace.find(notes + ": its files cannot be made (Is a directory)")) << trace;
    EXPECT_EQ(trace.find(notes), trace.rfind(notes)) << "said more than once:\n" << trace;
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
    EXPECT_EQ(32u, NoteIn(notes, "pin-34463533353435323030303030303031").size());
    std::string kept;
    std::ifstream(target) >> kept;
    EXPECT_EQ("0123456789abcdef0123456789abcdef", kept);
}
} // namespace pinchangenote_test
