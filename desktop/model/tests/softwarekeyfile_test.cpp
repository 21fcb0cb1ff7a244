// The PKCS #12 file of a software key: the name made from the common name, and a
// file that is created new and owner-only, never through a link nor over another.
#include "SoftwareKeyFile.h"

#include "TakenName.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace
{
// Texts are UTF-8, with escapes outside ASCII, so a row means the same whatever encoding the
// compiler assumes for the source.
struct NameRow
{
    const char* name;
    const char* commonName; // UTF-8
    const char* fileName;   // UTF-8
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NameRow; a failure then shows the row's name instead of a byte dump.
void PrintTo(const NameRow& row, std::ostream* os)
{
    *os << row.name;
}

class FileNameTest : public ::testing::TestWithParam<NameRow>
{
};

TEST_P(FileNameTest, NonWordCharactersBecomeUnderscores)
{
    EXPECT_EQ(SoftwareKeyFile::fileName(QString::fromUtf8(GetParam().commonName)),
              QString::fromUtf8(GetParam().fileName));
}

// Replacement is one for one, without collapsing or trimming: "../x/y" gives three underscores for
// two stops and a slash, then x, one more underscore and y. A combining accent is kept as a
// character of its own, not composed with its letter.
INSTANTIATE_TEST_SUITE_P(
    Rows, FileNameTest,
    ::testing::Values(NameRow{"colon_and_digits", "Maria Silva:123", "Maria_Silva_123.p12"},
                      NameRow{"blank_and_full_stop", "Test User.01", "Test_User_01.p12"},
                      NameRow{"accented_letters_stay", "Jos\xC3\xA9 Concei\xC3\xA7\xC3\xA3o",
                              "Jos\xC3\xA9_Concei\xC3\xA7\xC3\xA3o.p12"},
                      NameRow{"underscore_stays", "a_b", "a_b.p12"},
                      NameRow{"combining_mark_stays", "Jose\xCC\x81", "Jose\xCC\x81.p12"},
                      NameRow{"other_script_digits_stay", "\xD9\xA3\xD9\xA4", "\xD9\xA3\xD9\xA4.p12"},
                      NameRow{"only_punctuation", "!!!", "___.p12"},
                      NameRow{"path_characters", "../x/y", "___x_y.p12"}, NameRow{"empty", "", ".p12"}));

// The second directory lets a link's target lie outside the folder written to. Both are deleted
// with the fixture.
class WriteNewTest : public ::testing::Test
{
  protected:
    QTemporaryDir dir;
    QTemporaryDir elsewhere;
    const QByteArray bytes{"new key file"};
};

TEST_F(WriteNewTest, ANewNameGetsAnOwnerOnlyFile)
{
    const QString path = dir.filePath(QStringLiteral("Key.p12"));
    QString reason;
    EXPECT_EQ(SoftwareKeyFile::writeNew(path, bytes, &reason), SoftwareKeyFile::Written::Yes);
    EXPECT_EQ(fileBytes(path), bytes);
    struct stat info = {};
    // lstat does not follow links, so a link left at the path would fail the regular-file check
    // below.
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of those
    // may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
}

TEST_F(WriteNewTest, AMissingFolderCreatesNothing)
{
    const QString path = dir.filePath(QStringLiteral("gone/Key.p12"));
    QString reason;
    EXPECT_EQ(SoftwareKeyFile::writeNew(path, bytes, &reason), SoftwareKeyFile::Written::NotCreated);
    EXPECT_FALSE(reason.isEmpty());
    // The parent folder must not be made on the way to a failed write.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("gone"))));
}

// WriteNewTest already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class TakenNameTest : public WriteNewTest, public ::testing::WithParamInterface<TakenBy>
{
};

TEST_P(TakenNameTest, ATakenNameIsRefusedUntouched)
{
    const QString path = dir.filePath(QStringLiteral("Key.p12"));
    const QString target = elsewhere.filePath(QStringLiteral("target"));
    // A non-empty answer is the reason why this way of taking the name cannot be set up here; the
    // row is then skipped, not failed.
    const QString skip = takeName(GetParam(), path, target);
    if (!skip.isEmpty())
        GTEST_SKIP() << skip.toStdString();
    QString reason;
    EXPECT_EQ(SoftwareKeyFile::writeNew(path, bytes, &reason), SoftwareKeyFile::Written::NotCreated);
    EXPECT_FALSE(reason.isEmpty());
    expectUntouched(GetParam(), path, target);
}

INSTANTIATE_TEST_SUITE_P(Ways, TakenNameTest,
                         ::testing::Values(TakenBy::File, TakenBy::OtherUsersFile, TakenBy::LinkToFile,
                                           TakenBy::DanglingLink),
                         [](const ::testing::TestParamInfo<TakenBy>& info) { return takenName(info.param); });

TEST(WriteNewFull, APartWrittenFileIsRemoved)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("Key.p12"));
    SoftwareKeyFile::Written written;
    QString reason;
    {
        // The 4096 bytes exceed the 100 given here, so the write fails after the file was created:
        // NotWritten, not NotCreated. The inner scope ends the full disk before the checks run.
        FullDisk full(100);
        ASSERT_TRUE(full.ok);
        written = SoftwareKeyFile::writeNew(path, QByteArray(4096, 'k'), &reason);
    }
    EXPECT_EQ(written, SoftwareKeyFile::Written::NotWritten);
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path));
}
} // namespace
