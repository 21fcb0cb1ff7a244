// The start-up steps that main runs, in this process: style sheet, translation, summary file.
#include "Configuration.h"
#include "Log.h"
#include "ResultCodes.h"
#include "Startup.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTranslator>

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Runs zedka's start-up steps as plain function calls and checks what they return, what they leave
// on disk and what they change in the application object. The steps take their input from the
// process environment and the global configurationSettings, so the fixture points both at a
// temporary folder and known values, and a test narrows them further before it calls a step. For
// the summary file, writeStarterLog does the work and starterLogPath then tells which place it
// chose, so the order of these two calls matters. The log test does the same with logFolders,
// which lists the candidates, and startFileLog, which picks one.
const char* const permissionsText =
    "Unable to start the software, make sure you have permissions to create/write files (0x%1).";

class StartupSteps : public ::testing::Test
{
  protected:
    // The temporary folder is a member, so it already exists, under the original TMPDIR, when the
    // variables are redirected here.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        savedTmp = qgetenv("TMPDIR");
        savedRuntime = qgetenv("XDG_RUNTIME_DIR");
        // qgetenv gives an empty array both for an unset and for an empty variable; this flag
        // keeps the two apart, so that TearDown can unset what was unset.
        hadRuntime = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
        savedCache = qgetenv("XDG_CACHE_HOME");
        savedHome = qgetenv("HOME");
        qputenv("TMPDIR", QFile::encodeName(dir.path()));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path()));
        // No cache folder of the user's unless a case gives one.
        qputenv("XDG_CACHE_HOME", "relative");
        // HOME has to be unusable too: with XDG_CACHE_HOME empty, the cache folder is taken from
        // .cache below HOME.
        qputenv("HOME", "relative");
        // The style sheet tests look for exactly these three values in the generated text.
        configurationSettings->insert("System/ThemeFolder", "/themes/x");
        configurationSettings->insert("Theme/PRIMARY_FONTCOLOR", "#123456");
        configurationSettings->insert("Theme/SECONDAY_COLOR_DARK", "#abcdef");
    }

    // googletest calls this after a failed ASSERT as well, so a test that stops early does not
    // pass its redirected folders on to the next one.
    void TearDown() override
    {
        qputenv("TMPDIR", savedTmp);
        qputenv("XDG_CACHE_HOME", savedCache);
        qputenv("HOME", savedHome);
        if (hadRuntime)
            qputenv("XDG_RUNTIME_DIR", savedRuntime);
        else
            qunsetenv("XDG_RUNTIME_DIR");
        // The settings are emptied, not put back: a test can count only on what SetUp or the test
        // itself inserted.
        configurationSettings->clear();
        QLocale::setDefault(QLocale::c());
    }

    // The fixed name the summary has in the runtime folder. SetUp gives TMPDIR the same folder, so
    // a file planted here lies in the way in both places.
    QString starterPath() const { return dir.path() + "/zedkastarterlog.log"; }

    QTemporaryDir dir;
    QByteArray savedTmp;
    QByteArray savedRuntime;
    QByteArray savedCache;
    QByteArray savedHome;
    bool hadRuntime = false;
};

TEST_F(StartupSteps, TheProcessIsMadeNonDumpable)
{
    // In a child of its own: the test program itself stays dumpable for debuggers.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0)
    {
        // Checked first, so that a child that was already non-dumpable cannot pass for a working
        // call.
        const bool before = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1;
        const bool said = keepSecretsOutOfCoreFiles();
        const bool after = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
        // _exit skips destructors and exit handlers. A normal return would run the fixture's
        // clean-up in the child and delete the temporary folder the parent still uses.
        _exit(before && said && after ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status to read, so that is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// For "rtl" the folder is the theme folder plus the direction, "/themes/x" and
// "/rtl/backgrounds/", with the padding on the right and the image at the top left; "ltr" mirrors
// both.
TEST_F(StartupSteps, StyleSheetFollowsTheReadingDirection)
{
    struct Case
    {
        const char* direction;
        const char* folder;
        const char* padding;
        const char* position;
    };
    const Case cases[] = {{"rtl", "/themes/x/rtl/backgrounds/", "padding-right: 10px", "top left;"},
                          {"ltr", "/themes/x/ltr/backgrounds/", "padding-left: 10px", "top right;"}};
    for (const Case& c : cases)
    {
        const QString sheet = themedStyleSheet(c.direction);
        EXPECT_TRUE(sheet.contains(c.folder)) << c.direction;
        EXPECT_TRUE(sheet.contains(c.padding)) << c.direction;
        EXPECT_TRUE(sheet.contains(c.position)) << c.direction;
        EXPECT_TRUE(sheet.contains("color: #123456;")) << c.direction;
        EXPECT_TRUE(sheet.contains("color: #abcdef;")) << c.direction;
        // No placeholder may survive: a resource path or a $ marker still in the sheet means a
        // replacement was missed.
        EXPECT_FALSE(sheet.contains(":/theme/")) << c.direction;
        EXPECT_FALSE(sheet.contains("$left")) << c.direction;
        EXPECT_FALSE(sheet.contains("$ltr")) << c.direction;
    }
}

TEST_F(StartupSteps, PortugueseInstallsItsCatalogueAndRightToLeftFlipsTheLayout)
{
    configurationSettings->insert("Product/Language", "pt");
    configurationSettings->insert("System/Direction", "rtl");
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    ASSERT_NE(application, nullptr);
    QTranslator translator;
    applyLookAndFeel(*application, translator);
    // tr finds a translation by the exact source text and returns that text when it finds none, so
    // permissionsText must match the catalogue's entry to the letter.
    EXPECT_TRUE(QObject::tr(permissionsText).startsWith(QString::fromUtf8("Não foi possível")));
    EXPECT_EQ(QLocale().language(), QLocale::Portuguese);
    EXPECT_EQ(application->layoutDirection(), Qt::RightToLeft);
    EXPECT_TRUE(application->styleSheet().contains("/themes/x/rtl/"));
    // The application object is shared by the tests of this process; translator, style sheet and
    // direction are taken back so that later tests start from a neutral one.
    application->removeTranslator(&translator);
    application->setStyleSheet(QString());
    application->setLayoutDirection(Qt::LeftToRight);
}

TEST_F(StartupSteps, EnglishInstallsNoTranslatorAndLeavesTheLocale)
{
    configurationSettings->insert("Product/Language", "en");
    configurationSettings->insert("System/Direction", "ltr");
    // Dutch is neither the language asked for nor the default the fixture restores, so a locale
    // set by applyLookAndFeel would show.
    QLocale::setDefault(QLocale(QLocale::Dutch));
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    QTranslator translator;
    applyLookAndFeel(*application, translator);
    EXPECT_EQ(QObject::tr(permissionsText), QString(permissionsText));
    EXPECT_EQ(QLocale().language(), QLocale::Dutch);
    EXPECT_EQ(application->layoutDirection(), Qt::LeftToRight);
    application->setStyleSheet(QString());
}

TEST_F(StartupSteps, SummaryIsSixLinesInAnOwnerOnlyFile)
{
    ASSERT_EQ(writeStarterLog(), 0u);
    EXPECT_EQ(starterLogPath(), starterPath());
    QFile file(starterPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromLocal8Bit(file.readAll()).split('\n');
    // Six parts mean five line breaks and none after the last line; a closing line break would
    // give a seventh, empty part.
    ASSERT_EQ(lines.size(), 6);
    const char* const starts[] = {
        "INSTALLED = ", "CONFIG = ", "VENDOR = ", "LOG = ", "THEMES = ", "PKCS11 = "};
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(lines[i].startsWith(starts[i])) << qPrintable(lines[i]);
    EXPECT_EQ(lines[5], "PKCS11 = " + libPath);
    // The mask keeps only the read bits of group and others; zero means that neither can read the
    // file.
    EXPECT_EQ(QFileInfo(starterPath()).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);

    // A longer earlier summary is cut, not left with its tail.
    file.close();
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
    // The file is now its old size plus 4096 bytes. Overwriting only its start would keep that
    // size, so the check below passes only if the old content was cut.
    file.write(QByteArray(4096, 'x'));
    file.close();
    ASSERT_EQ(writeStarterLog(), 0u);
    EXPECT_FALSE(QFileInfo(starterPath()).size() > 4096);
}

// With the cache unusable as well, the summary has to go to the temporary folder, where somebody
// may have put a link under the expected name. Writing through it would change the victim's
// "keep".
TEST_F(StartupSteps, WithoutARuntimeFolderAFreshNameServesAndPlantedNamesAreLeftAlone)
{
    qunsetenv("XDG_RUNTIME_DIR");
    const QString target = dir.path() + "/victim.txt";
    {
        QFile victim(target);
        ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
        victim.write("keep");
    }
    ASSERT_TRUE(QFile::link(target, starterPath()));
    ASSERT_EQ(writeStarterLog(), 0u);
    // The planted link is neither followed nor replaced.
    EXPECT_TRUE(QFileInfo(starterPath()).isSymLink());
    QFile victim(target);
    ASSERT_TRUE(victim.open(QIODevice::ReadOnly));
    EXPECT_EQ(victim.readAll(), QByteArray("keep"));
    const QString first = starterLogPath();
    EXPECT_TRUE(QFileInfo(first).fileName().startsWith("zedkastarterlog-")) << qPrintable(first);
    // isFile follows links, so a link to a file would pass it; hence the second condition.
    EXPECT_TRUE(QFileInfo(first).isFile() && !QFileInfo(first).isSymLink());
    EXPECT_EQ(QFileInfo(first).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    // Each start takes a name nobody had.
    ASSERT_EQ(writeStarterLog(), 0u);
    EXPECT_NE(starterLogPath(), first);
}

// Without a runtime folder the summary goes to zedka's folder in the user's cache, the same
// file at every start: nothing is left in the shared temporary folder. Only a cache folder that
// is not the user's own sends it there, under a fresh name removed when the program ends.
TEST_F(StartupSteps, WithoutARuntimeFolderTheUsersCacheTakesTheOneSummary)
{
    qunsetenv("XDG_RUNTIME_DIR");
    // A folder apart from the cache and home folders, so that finding it empty proves nothing was
    // written to the temporary place.
    const QString shared = dir.path() + "/tmp";
    ASSERT_TRUE(QDir().mkpath(shared));
    qputenv("TMPDIR", QFile::encodeName(shared));
    const QString home = dir.path() + "/home";
    ASSERT_TRUE(QDir().mkpath(home));
    const struct
    {
        const char* name;
        QByteArray cache;
        QByteArray home;
        QString expected;
    } cases[] = {
        {"XDG_CACHE_HOME", QFile::encodeName(dir.path() + "/cache"), "relative",
         dir.path() + "/cache/morvane/zedkastarterlog.log"},
        {"HOME", QByteArray(), QFile::encodeName(home), home + "/.cache/morvane/zedkastarterlog.log"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        qputenv("XDG_CACHE_HOME", c.cache);
        qputenv("HOME", c.home);
        // The second round shows that the name is reused: both starts must report the same path.
        for (int start = 0; start < 2; ++start)
        {
            ASSERT_EQ(writeStarterLog(), 0u);
            EXPECT_EQ(starterLogPath(), c.expected);
        }
        EXPECT_EQ(QFileInfo(QFileInfo(c.expected).path()).permissions() &
                      (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
                  0);
        EXPECT_TRUE(QDir(shared).isEmpty())
            << qPrintable(QDir(shared).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).join(' '));
    }

    // A cache folder open to others is not used.
    const QString open = dir.path() + "/open";
    ASSERT_TRUE(QDir().mkpath(open + "/morvane"));
    // mkpath is subject to the umask, so the open mode is set explicitly.
    ASSERT_EQ(chmod(QFile::encodeName(open + "/morvane").constData(), 0777), 0);
    qputenv("XDG_CACHE_HOME", QFile::encodeName(open));
    ASSERT_EQ(writeStarterLog(), 0u);
    EXPECT_EQ(QFileInfo(starterLogPath()).path(), shared);
    EXPECT_TRUE(QDir(open + "/morvane").isEmpty());
}

// Each of the three folders is refused for a different reason: a link, although its target is the
// user's own; a folder with mode 0777; a path that is not absolute. The summary then takes a fresh
// name in the temporary folder.
TEST_F(StartupSteps, ARuntimeFolderThatIsALinkOrOpenToOthersIsNotUsed)
{
    const QString real = dir.path() + "/real";
    ASSERT_TRUE(QDir().mkpath(real));
    ASSERT_TRUE(QFile::link(real, dir.path() + "/linked"));
    const QString open = dir.path() + "/open";
    ASSERT_TRUE(QDir().mkpath(open));
    ASSERT_EQ(chmod(QFile::encodeName(open).constData(), 0777), 0);
    for (const QString& folder : {dir.path() + "/linked", open, QStringLiteral("relative/folder")})
    {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder));
        ASSERT_EQ(writeStarterLog(), 0u) << qPrintable(folder);
        EXPECT_EQ(QFileInfo(starterLogPath()).path(), dir.path()) << qPrintable(folder);
        EXPECT_TRUE(QFileInfo(starterLogPath()).fileName().startsWith("zedkastarterlog-"));
    }
    // The link's target must be empty too, which shows that nothing was written through the link
    // before the fallback.
    EXPECT_TRUE(QDir(real).isEmpty());
    EXPECT_TRUE(QDir(open).isEmpty());
}

// Root could write to these files whatever their mode, so their unchanged content shows that they
// were passed over, not merely that a write was denied.
TEST_F(StartupSteps, AnotherUsersFilesInTheRuntimeAndTemporaryFoldersStayUnchanged)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a file of another user needs root to make";
    const QString tmpOwn =
        dir.path() + "/zedkastarterlog-" + QString::fromLocal8Bit(qgetenv("USER")) + ".log";
    for (const QString& path : {starterPath(), tmpOwn})
    {
        QFile other(path);
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
        other.write("theirs");
        other.close();
        ASSERT_EQ(chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    }
    // The runtime folder holds their file too: the summary goes to a fresh name.
    ASSERT_EQ(writeStarterLog(), 0u);
    EXPECT_NE(starterLogPath(), starterPath());
    EXPECT_NE(starterLogPath(), tmpOwn);
    // The second run has only the temporary folder left, where both planted names lie as well.
    qunsetenv("XDG_RUNTIME_DIR");
    ASSERT_EQ(writeStarterLog(), 0u);
    for (const QString& path : {starterPath(), tmpOwn})
    {
        QFile other(path);
        ASSERT_TRUE(other.open(QIODevice::ReadOnly));
        EXPECT_EQ(other.readAll(), QByteArray("theirs")) << qPrintable(path);
        EXPECT_EQ(QFileInfo(path).ownerId(), 65534u);
    }
}

// Neither folder's parent exists and the cache is unusable, so every place fails and the caller
// gets a result code instead of a path.
TEST_F(StartupSteps, NoWritableNameGivesTheFileAccessCode)
{
    qputenv("TMPDIR", QFile::encodeName(dir.path() + "/missing/folder"));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path() + "/missing/runtime"));
    EXPECT_EQ(writeStarterLog(), quint32(ZEDKA_FILE_ACCESS_FAILED));
}
} // namespace

// The log's places in order: the configured folder, the state folder, then a folder of the
// user's alone in the temporary folder; a place that cannot be made, is not writable or (in the
// shared temporary folder) is not the user's alone is passed over; with none, no log.
TEST_F(StartupSteps, TheLogGoesToTheFirstFolderThatTakesIt)
{
    struct Row
    {
        const char* name;
        const char* blocked;   // the places made unusable: c(onfigured), s(tate), t(emporary)
        bool foreignTemporary; // the temporary place exists open to others
        int used;              // index of the folder used; -1: no log
    } rows[] = {
        {"configured", "", false, 0},  {"state", "c", false, 1},
        {"temporary", "cs", false, 2}, {"temporary_open_to_others_is_passed", "cs", true, -1},
        {"none", "cst", false, -1},
    };
    // The fixture does not save this variable, so the test keeps and restores it itself.
    const QByteArray savedState = qgetenv("XDG_STATE_HOME");
    for (const Row& row : rows)
    {
        QTemporaryDir base;
        ASSERT_TRUE(base.isValid());
        const QString root = base.path();
        qputenv("XDG_STATE_HOME", QFile::encodeName(root + "/state"));
        qputenv("TMPDIR", QFile::encodeName(root + "/tmp"));
        // A file where a place's parent would be: the folder cannot be made.
        for (const char* c = row.blocked; *c; ++c)
        {
            // "cs", for example, makes plain files of log and state, which leaves only the
            // temporary place.
            QFile blocker(root + (*c == 'c' ? "/log" : *c == 's' ? "/state" : "/tmp"));
            ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)) << row.name;
        }
        // Comes after the blockers: with "t" the name is already a file and this call changes
        // nothing, whereas a folder made first would keep the blocker from opening.
        QDir().mkpath(root + "/tmp");
        const QStringList folders = logFolders(root + "/log/");
        EXPECT_EQ(folders.mid(0, 2), QStringList({root + "/log/", root + "/state/morvane/"})) << row.name;
        // The temporary place may be absent from the list, so its name is checked only where it is
        // given.
        if (folders.size() > 2)
        {
            EXPECT_EQ(folders.at(2), root + QStringLiteral("/tmp/morvane-%1/").arg(geteuid())) << row.name;
        }
        if (row.foreignTemporary)
        {
            ASSERT_EQ(folders.size(), 3) << row.name;
            ASSERT_TRUE(QDir().mkpath(folders.at(2)));
            ASSERT_EQ(::chmod(QFile::encodeName(folders.at(2)).constData(), 0777), 0);
        }
        const FileLogStart start = startFileLog(LOG_MODE_BASIC, LOG_INFO, root + "/log/", "day.txt");
        // Having no place for the log is not an error: the code is 0 in the rows with -1 too.
        EXPECT_EQ(start.code, 0u) << row.name;
        if (row.used < 0)
        {
            EXPECT_TRUE(start.path.isEmpty()) << row.name << " " << qPrintable(start.path);
            EXPECT_EQ(start.passed, folders) << row.name;
            EXPECT_EQ(logType(), int(LOG_TYPE_OFF)) << row.name;
        }
        else
        {
            EXPECT_EQ(start.path, folders.at(row.used) + "day.txt") << row.name;
            // The places passed over are those before the one used: index 2 gives the configured
            // and the state folder, index 0 an empty list.
            EXPECT_EQ(start.passed, folders.mid(0, row.used)) << row.name;
            EXPECT_EQ(logType(), int(LOG_TYPE_FILE)) << row.name;
            EXPECT_TRUE(QFileInfo::exists(start.path)) << row.name;
        }
        // The log is process-wide, so it is stopped before the next row starts its own and before
        // this row's folder is removed.
        stopLogging();
    }
    qputenv("XDG_STATE_HOME", savedState);
}
