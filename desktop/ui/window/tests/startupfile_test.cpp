// Start-up next to other users: the summary file never touches what they left in a shared
// temporary folder, and loading the vendor page leaves the working folder alone.
#include "ChildProcess.h"
#include "MainWindowFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextBrowser>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Starts the zedka program as a child process over a temporary folder tree in which files with
// known contents were planted, then checks its exit code, its dump, the planted files and the
// place of its summary file. A table row picks what is planted and which environment variables the
// child gets; planting a file also puts it on a watch list that is reread after the run. The
// second fixture works inside the test process instead: it points the data root at a temporary
// vendor folder before the window opens and compares the working folder before and after the
// vendor page loads.
struct Planted
{
    const char* name;
    bool anotherUser; // planted files owned by nobody (needs root)
    bool link;        // zedkastarterlog.log a link to a file elsewhere
    bool runtime;     // the same in the user's runtime folder
    bool noCache;     // the user's cache folder cannot be made: a fresh name in the shared folder
};

// GoogleTest finds this overload by the argument's type and prints the row's name in its messages
// instead of the bytes of the struct.
void PrintTo(const Planted& row, std::ostream* os)
{
    *os << row.name;
}

class StartupFileTest : public ::testing::TestWithParam<Planted>
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QDir().mkpath(shared()));
        // Mode 01777 is that of a usual /tmp: everyone may create files, and the sticky bit keeps
        // users from removing each other's. It is set apart from mkpath(), whose mode depends on
        // the umask.
        ASSERT_EQ(chmod(QFile::encodeName(shared()).constData(), 01777), 0);
        ASSERT_TRUE(QDir().mkpath(path("runtime")));
        ASSERT_EQ(chmod(QFile::encodeName(path("runtime")).constData(), 0700), 0);
    }

    QString path(const QString& relative) const { return dir.path() + "/" + relative; }
    QString shared() const { return path("shared"); }

    // Writes a file and puts it on the watch list of expectUnchanged(). Giving it to another owner
    // takes root, so the test skips such rows before it calls this.
    void plant(const QString& file, bool otherOwner)
    {
        QFile planted(file);
        ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
        planted.write("theirs");
        planted.close();
        if (otherOwner)
        {
            ASSERT_EQ(chown(QFile::encodeName(file).constData(), 65534, 65534), 0);
        }
        watched << file;
    }

    void expectUnchanged()
    {
        for (const QString& file : qAsConst(watched))
        {
            QFile planted(file);
            ASSERT_TRUE(planted.open(QIODevice::ReadOnly)) << qPrintable(file);
            EXPECT_EQ(planted.readAll(), QByteArray("theirs")) << qPrintable(file);
        }
    }

    QTemporaryDir dir;
    QStringList watched;
};

TEST_P(StartupFileTest, ZedkaStartsAndWhatOthersLeftStaysAsItWas)
{
    const Planted& row = GetParam();
    if (row.anotherUser && geteuid() != 0)
        GTEST_SKIP() << "files of another user need root to make";
    const QString user = QString::fromLocal8Bit(qgetenv("USER"));
    QStringList names;
    const QString folder = row.runtime ? path("runtime") : shared();
    if (row.anotherUser)
    {
        // Both the plain name and the one with the user's name in it are taken, so the child finds
        // neither of them free.
        plant(folder + "/zedkastarterlog.log", true);
        plant(folder + "/zedkastarterlog-" + user + ".log", true);
        names << folder + "/zedkastarterlog.log" << folder + "/zedkastarterlog-" + user + ".log";
    }
    if (row.link)
    {
        // The link leads to a watched file: had the child written through it, victim.txt would no
        // longer read "theirs".
        plant(path("victim.txt"), false);
        ASSERT_TRUE(QFile::link(path("victim.txt"), folder + "/zedkastarterlog.log"));
        names << folder + "/zedkastarterlog.log";
    }

    QProcessEnvironment env = childEnvironment(false);
    env.insert("DEBUG_KELMO_DEV", "1");
    env.insert("FAKEP11_SLOTS", "0x1:present:Fake Token");
    env.insert("TMPDIR", shared());
    if (row.noCache)
    {
        // A plain file stands where the cache folder would go, so no folder can be made at or
        // below that path. It comes off the watch list again, being an obstacle and not something
        // left by others.
        plant(path("cache"), false);
        watched.removeAll(path("cache"));
    }
    env.insert("XDG_CACHE_HOME", path("cache"));
    // The test's own session may have this variable set. It is removed in the other rows so that
    // the child cannot pick up the real runtime folder.
    if (row.runtime)
        env.insert("XDG_RUNTIME_DIR", path("runtime"));
    else
        env.remove("XDG_RUNTIME_DIR");
    const ChildResult result = runChild(
        ZEDKA_SHOT, {"--out", path("out"), "--dump", "--pages", "tokens", "--lib", FAKEP11_PATH}, env);
    if (result.err.contains("Failed to load software."))
        GTEST_SKIP() << "the libraries are not where this build looks: " ZEDKA_BUILT_LIB_PATH;
    EXPECT_EQ(result.exitCode, 0) << qPrintable(result.err);
    EXPECT_FALSE(result.err.contains("Unable to start the software")) << qPrintable(result.err);
    // zedka read its own flag back after start-up set it.
    EXPECT_TRUE(result.err.contains("Core files: off")) << qPrintable(result.err);
    QFile dump(path("out/dump.txt"));
    ASSERT_TRUE(dump.open(QIODevice::ReadOnly));
    EXPECT_TRUE(dump.readAll().contains("PAGE\ttokens\t0\tTokens"));
    expectUnchanged();
    // The summary went to a name of its own.
    const int at = result.err.indexOf("The temp file is on ");
    ASSERT_GE(at, 0) << qPrintable(result.err);
    // The searched text is 20 characters long, so mid() starts at the path itself and section()
    // cuts it off at the end of the line.
    const QString used = result.err.mid(at + 20).section('\n', 0, 0).trimmed();
    EXPECT_FALSE(names.contains(used)) << qPrintable(used);
    if (row.noCache)
        // The fresh name went with the program.
        EXPECT_FALSE(QFileInfo::exists(used)) << qPrintable(used);
    else
    {
        // One of the user's own folders (the cache when the runtime folder's name is taken).
        EXPECT_TRUE(QFileInfo(used).path() == path("cache/morvane") ||
                    (row.runtime && QFileInfo(used).path() == path("runtime")))
            << qPrintable(used);
        // isFile() follows links and would accept a link to a file, hence the second condition.
        EXPECT_TRUE(QFileInfo(used).isFile() && !QFileInfo(used).isSymLink()) << qPrintable(used);
        EXPECT_EQ(QFileInfo(used).ownerId(), geteuid());
        QFile::remove(used);
    }
    // Nothing of this start is left in the shared folder.
    QStringList left = QDir(shared()).entryList(QDir::Files | QDir::System | QDir::Hidden);
    // The pattern matches the empty start of a name, so the folder is put in front: "a.log"
    // becomes the full path of a.log, the form in which names holds its entries.
    left.replaceInStrings(QRegularExpression(QStringLiteral("^")), shared() + "/");
    for (const QString& name : qAsConst(names))
        left.removeAll(name);
    // In the runtime folder rows names holds no path in the shared folder, so there the folder
    // must be empty outright.
    EXPECT_EQ(left, QStringList());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StartupFileTest,
    ::testing::Values(Planted{"another_users_files", true, false, false, false},
                      Planted{"a_link", false, true, false, false},
                      Planted{"a_link_in_the_runtime_folder", false, true, true, false},
                      Planted{"another_users_file_in_the_runtime_folder", true, false, true, false},
                      Planted{"another_users_files_and_no_cache_folder", true, false, false, true}));

class VendorPageTest : public MainWindowFixture
{
  protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        ASSERT_TRUE(data.isValid());
        ASSERT_TRUE(QDir().mkpath(data.path() + "/vendor"));
        QFile page(data.path() + "/vendor/about_en.html");
        ASSERT_TRUE(page.open(QIODevice::WriteOnly));
        // The picture's address is relative, so it is found only by a page that knows its own
        // folder.
        page.write("<p>Vendor <b>page</b></p><img src=\"seal.png\">");
        page.close();
        QImage seal(4, 4, QImage::Format_RGB32);
        seal.fill(Qt::red);
        ASSERT_TRUE(seal.save(data.path() + "/vendor/seal.png"));
        savedRoot = dataRootPath;
        dataRootPath = data.path();
        // An unset variable and an empty one both read as an empty array, so TearDown() sets it
        // again only if it had a value.
        savedDeveloper = qgetenv("DEBUG_KELMO_DEV");
        qunsetenv("DEBUG_KELMO_DEV");
        set("Actions/AboutVendorAction", "on");
        set("Product/Language", "en");
    }
    void TearDown() override
    {
        // The base cleans up while dataRootPath still names the temporary folder. The folder
        // itself goes later, with the fixture object.
        MainWindowFixture::TearDown();
        dataRootPath = savedRoot;
        if (!savedDeveloper.isEmpty())
            qputenv("DEBUG_KELMO_DEV", savedDeveloper);
    }

    QTemporaryDir data;
    QString savedRoot;
    QByteArray savedDeveloper;
};

TEST_F(VendorPageTest, TheWorkingFolderStaysAndThePageFindsItsPictureInTheVendorFolder)
{
    const QString before = QDir::currentPath();
    MainWindow& w = open();
    EXPECT_EQ(QDir::currentPath(), before);
    auto* area = child<QTextBrowser>("aboutArea");
    ASSERT_NE(area, nullptr);
    // The picture adds a character of its own after the text, so only the 11 characters of "Vendor
    // page" are compared. The missing tags show that the page was read as HTML.
    EXPECT_EQ(area->toPlainText().trimmed().left(11), QStringLiteral("Vendor page"));
    const QVariant seal = area->loadResource(QTextDocument::ImageResource, QUrl(QStringLiteral("seal.png")));
    EXPECT_TRUE(seal.isValid() && !seal.toByteArray().isEmpty());
    w.showAboutVendor();
    EXPECT_EQ(QDir::currentPath(), before);
}
} // namespace
