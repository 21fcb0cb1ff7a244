// The note a process leaves for the others of its user when a card's PIN changed: a file of random
// digits per card in the runtime directory, which must be the user's alone, under a name the
// card's serial cannot turn into another path.
#include "PinChangeNote.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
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
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(runtime, ignored);
    }

    std::string runtime;
    std::string notes;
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

TEST_F(PinChangeNoteTest, ADirectoryOthersMayEnterOrALinkIsNeitherReadNorWritten)
{
    const CBinString card("4A43310000000018");
    ASSERT_TRUE(PinChangeNote::Renew(card));
    ASSERT_EQ(0, chmod(notes.c_str(), 0755));
    EXPECT_EQ(0u, PinChangeNote::Read(card).Length());
    EXPECT_FALSE(PinChangeNote::Renew(card));

    // The user's own private directory behind a link another could have placed.
    ASSERT_EQ(0, chmod(notes.c_str(), 0700));
    const std::string moved = runtime + "/elsewhere";
    ASSERT_EQ(0, rename(notes.c_str(), moved.c_str()));
    ASSERT_EQ(0, symlink(moved.c_str(), notes.c_str()));
    EXPECT_EQ(0u, PinChangeNote::Read(card).Length());
    EXPECT_FALSE(PinChangeNote::Renew(card));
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
} // namespace
