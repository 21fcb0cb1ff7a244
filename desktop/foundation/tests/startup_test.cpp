// zedka itself, started from a copy of its developer tree with the modal-box hook.
#include "BuildVersion.h"
#include "ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
// build/desktop/app/bin/zedka and build/data_desk, rebuilt in a temporary folder
// of the build tree (so the program can be hard-linked rather than copied).
class ZedkaTree : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        QDir().mkpath(path("desktop/app/bin"));
        const QString program = path("desktop/app/bin/zedka");
        if (::link(ZEDKA_PROGRAM, QFile::encodeName(program).constData()) != 0)
        {
            ASSERT_TRUE(QFile::copy(ZEDKA_PROGRAM, program));
        }
        copyTree(ZEDKA_DATA_SOURCE, path("data_desk"));
    }

    static void copyTree(const QString& from, const QString& to)
    {
        QDir().mkpath(to);
        const QFileInfoList entries =
            QDir(from).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QFileInfo& entry : entries)
        {
            if (entry.isDir())
                copyTree(entry.filePath(), to + "/" + entry.fileName());
            else
                ASSERT_TRUE(QFile::copy(entry.filePath(), to + "/" + entry.fileName()));
        }
    }

    void setConfiguration(const QByteArray& product)
    {
        QFile file(path("data_desk/configuration.ini"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[Product]\n" + product + "\n[Actions]\nAboutVendorAction=on\n");
    }

    // Starts zedka and waits until it has written text; skips when the libraries are not found.
    void startUntil(QProcess& process, const QProcessEnvironment& env, const QString& text, QString& seen)
    {
        process.setProcessEnvironment(env);
        process.start(path("desktop/app/bin/zedka"), QStringList());
        ASSERT_TRUE(process.waitForStarted());
        if (waitForError(process, seen, text))
            return;
        finishChild(process);
        if (seen.contains("Failed to load software."))
            GTEST_SKIP() << "the libraries are not where this build looks: " ZEDKA_BUILT_LIB_PATH;
        FAIL() << qPrintable(seen);
    }

    QString path(const QString& relative) const { return dir.path() + "/" + relative; }

    static void writeFile(const QString& name)
    {
        QFile file(name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    QProcessEnvironment environment()
    {
        QProcessEnvironment env = childEnvironment(true);
        env.insert("DEBUG_KELMO_DEV", "1");
        return env;
    }

    static QString scratch()
    {
        const QString build = QString::fromLocal8Bit(qgetenv("DUNVALE_BUILD_DIR"));
        return (build.isEmpty() ? QDir::tempPath() : build) + "/zedka-test-XXXXXX";
    }

    QTemporaryDir dir{scratch()};
};

TEST_F(ZedkaTree, MissingConfigurationShowsItsBoxAndEndsWithOne)
{
    ASSERT_TRUE(QFile::remove(path("data_desk/configuration.ini")));
    const ChildResult result = runChild(path("desktop/app/bin/zedka"), QStringList(), environment());
    EXPECT_EQ(result.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(result.exitCode, 1) << qPrintable(result.err);
    EXPECT_TRUE(
        result.err.contains("zedka: Unable to start the software, missing configuration file (0x8000100b)."))
        << qPrintable(result.err);
    const QString expected =
        QStringLiteral("MODAL title=[Critical Error] text=[Unable to start the software, missing "
                       "configuration file (0x8000100b).\n%1]\n")
            .arg(path("desktop/app/bin/../../../data_desk/configuration.ini"));
    EXPECT_TRUE(result.err.contains(expected)) << qPrintable(result.err);
}

TEST_F(ZedkaTree, TooBigLogFileShowsItsBoxAndEndsWithOne)
{
    setConfiguration("LogFile=big.txt\nLogType=file\nLogMode=basic\nLanguage=en");
    QFile log(path("data_desk/log/big.txt"));
    QDir().mkpath(path("data_desk/log"));
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    ASSERT_TRUE(log.resize(100000000));
    log.close();
    const ChildResult result = runChild(path("desktop/app/bin/zedka"), QStringList(), environment());
    if (result.err.contains("Failed to load software."))
        GTEST_SKIP() << "the libraries are not where this build looks: " ZEDKA_BUILT_LIB_PATH;
    const QString expected =
        QStringLiteral(
            "MODAL title=[Critical Error] text=[Unable to start the software, log file is too big. Log file "
            "is located in %1, please remove it or rename it (0x80001010).]\n")
            .arg(path("desktop/app/bin/../../../data_desk/log/big.txt"));
    EXPECT_TRUE(result.err.contains(expected)) << qPrintable(result.err);
    EXPECT_EQ(result.exitCode, 1) << qPrintable(result.err);
    EXPECT_TRUE(result.err.contains("zedka: Unable to start the software, log file is too big."))
        << qPrintable(result.err);
    EXPECT_EQ(QFileInfo(log).size(), 100000000);
}

TEST_F(ZedkaTree, StartsShowsItsWindowAndEndsWithZeroOnSigterm)
{
    setConfiguration("LogFile=date\nLogType=debug\nLogMode=extensive\nLanguage=en");
    QProcess process;
    QString seen;
    startUntil(process, environment(), "Leave MainWindow::MainWindow", seen);
    if (HasFatalFailure() || IsSkipped())
        return;
    ::kill(pid_t(process.processId()), SIGTERM);
    const ChildResult result = finishChild(process);
    EXPECT_EQ(result.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(result.exitCode, 0) << qPrintable(seen + result.err);
    EXPECT_FALSE((seen + result.err).contains("MODAL")) << qPrintable(seen + result.err);
}
// Started as a service, cron or `env -i` starts it: neither HOME nor a runtime folder. It runs
// with the account's home from the password database (not the toolkit's "/"), and the runtime
// folder the toolkit makes in the temporary folder does not outlive it; nor when the runtime
// folder named is one the toolkit refuses (read-only, or another user's) and falls back from.
TEST_F(ZedkaTree, WithoutHomeOrRuntimeFolderUsesTheAccountsHomeAndLeavesNoRuntimeFolder)
{
    setConfiguration("LogFile=date\nLogType=debug\nLogMode=extensive\nLanguage=en");
    const struct passwd* account = getpwuid(geteuid());
    ASSERT_NE(account, nullptr);
    const QString accountHome = QFile::decodeName(account->pw_dir);
    struct Row
    {
        const char* name;
        mode_t mode;  // the runtime folder's mode; 0: XDG_RUNTIME_DIR unset
        bool another; // the folder belongs to another user (needs root)
    } rows[] = {{"unset", 0, false}, {"read_only", 0500, false}, {"another_users", 0700, true}};
    for (const Row& row : rows)
    {
        if (row.another && geteuid() != 0)
            continue;
        const QString base = path(row.name);
        QProcessEnvironment env = environment();
        env.remove("HOME");
        env.remove("XDG_RUNTIME_DIR");
        if (row.mode != 0)
        {
            const QString runtime = base + "/runtime";
            ASSERT_TRUE(QDir().mkpath(runtime));
            if (row.another)
            {
                ASSERT_EQ(::chown(QFile::encodeName(runtime).constData(), 65534, 65534), 0);
            }
            ASSERT_EQ(::chmod(QFile::encodeName(runtime).constData(), row.mode), 0);
            env.insert("XDG_RUNTIME_DIR", runtime);
        }
        QDir().mkpath(base + "/tmp");
        env.insert("TMPDIR", base + "/tmp");
        // Nothing of the run goes into the account's real home.
        env.insert("XDG_CACHE_HOME", base + "/cache");
        env.insert("XDG_DATA_HOME", base + "/data");
        env.insert("XDG_STATE_HOME", base + "/state");
        QProcess process;
        QString seen;
        startUntil(process, env, "Leave MainWindow::MainWindow", seen);
        if (HasFatalFailure() || IsSkipped())
            return;
        ::kill(pid_t(process.processId()), SIGTERM);
        const ChildResult result = finishChild(process);
        seen += result.err;
        EXPECT_EQ(result.exitCode, 0) << row.name << "\n" << qPrintable(seen);
        EXPECT_TRUE(seen.contains(QStringLiteral("HOME =  %1 \n").arg(accountHome))) << row.name << "\n"
                                                                                     << qPrintable(seen);
        const QStringList left =
            QDir(base + "/tmp").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        EXPECT_TRUE(left.isEmpty()) << row.name << ": " << qPrintable(left.join(' '));
    }
}

// The log folder of a home made by useradd -m (no Documents) is made with its parents; where it
// cannot be made, the log goes to the user's state folder, then to a folder of the user's own in
// the temporary folder; with none of them zedka starts without a log and says so.
struct LogFolderRow
{
    const char* name;
    bool logFolderBlocked; // a file where the log folder's parent should be
    bool stateBlocked;     // the same for the state folder
    bool temporaryBlocked; // the same for the temporary folder
    const char* logFile;   // where the log is expected, below the test's folder (UID: the user's); null: none
};

void PrintTo(const LogFolderRow& row, std::ostream* os)
{
    *os << row.name;
}

class LogFolderTest : public ZedkaTree, public ::testing::WithParamInterface<LogFolderRow>
{
};

TEST_P(LogFolderTest, ZedkaLogsWhereItCan)
{
    const LogFolderRow& row = GetParam();
    setConfiguration("LogFile=zedka.txt\nLogType=file\nLogMode=extensive\nLanguage=en");
    // The developer tree's log folder, as the Documents folder of a new home: missing, with
    // its parent; or under a file, so that it cannot be made.
    QDir(path("data_desk/log")).removeRecursively();
    if (row.logFolderBlocked)
        writeFile(path("data_desk/log"));
    QProcessEnvironment env = environment();
    env.insert("XDG_STATE_HOME", path("home/state"));
    QDir().mkpath(path("home"));
    if (row.stateBlocked)
        writeFile(path("home/state"));
    env.insert("TMPDIR", path("tmp"));
    if (row.temporaryBlocked)
        writeFile(path("tmp"));
    else
        QDir().mkpath(path("tmp"));
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(path("desktop/app/bin/zedka"), QStringList());
    ASSERT_TRUE(process.waitForStarted());
    const QString logFile =
        row.logFile ? path(QString::fromLatin1(row.logFile).replace("UID", QString::number(geteuid())))
                    : QString();
    // Either the log's first line, or the line that says there is none (once the window is up).
    QFile log(logFile);
    QByteArray text;
    QString err;
    for (int i = 0; i < 600 && !text.contains("START ZEDKA") && !err.contains("No log is kept"); ++i)
    {
        if (process.state() == QProcess::NotRunning)
            break;
        process.waitForFinished(100);
        err += QString::fromLocal8Bit(process.readAllStandardError());
        if (!logFile.isEmpty() && log.open(QIODevice::ReadOnly))
        {
            text = log.readAll();
            log.close();
        }
    }
    if (process.state() != QProcess::NotRunning)
        ::kill(pid_t(process.processId()), SIGTERM);
    const ChildResult result = finishChild(process);
    err += result.err;
    if (err.contains("Failed to load software."))
        GTEST_SKIP() << "the libraries are not where this build looks: " ZEDKA_BUILT_LIB_PATH;
    EXPECT_EQ(result.exitCode, 0) << qPrintable(err);
    EXPECT_FALSE(err.contains("MODAL")) << qPrintable(err);
    if (row.logFile)
    {
        EXPECT_TRUE(text.contains("START ZEDKA")) << row.logFile << "\n" << qPrintable(err);
        // Where the log went instead is said on standard error.
        EXPECT_EQ(err.contains("logging into " + QFileInfo(logFile).path() + "/"), row.logFolderBlocked)
            << qPrintable(err);
        if (row.stateBlocked)
        {
            EXPECT_EQ(int(QFileInfo(QFileInfo(logFile).path()).permissions() & 0x0077), 0)
                << "not the user's alone";
        }
    }
    else
    {
        // The line names the places tried (the configured one as configured).
        EXPECT_TRUE(QRegularExpression("\nzedka: No log is kept: none of [^\n]*data_desk/log/, " +
                                       QRegularExpression::escape(path("home/state/morvane/")) +
                                       "[^\n]* can be written\\.\n")
                        .match(err)
                        .hasMatch())
            << qPrintable(err);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LogFolderTest,
    ::testing::Values(LogFolderRow{"missing_folder_is_made", false, false, false, "data_desk/log/zedka.txt"},
                      LogFolderRow{"blocked_folder_falls_back_to_state", true, false, false,
                                   "home/state/morvane/zedka.txt"},
                      LogFolderRow{"blocked_state_falls_back_to_temporary", true, true, false,
                                   "tmp/morvane-UID/zedka.txt"},
                      LogFolderRow{"none_starts_without_a_log", true, true, true, nullptr}),
    [](const ::testing::TestParamInfo<LogFolderRow>& info) { return info.param.name; });

// The toolkit's debug notes of start-up (paths, the developer switch) come from a developer tree
// only. The run ends at its first step, the summary file, with or without the developer tree.
TEST_F(ZedkaTree, DebugNotesOnlyInTheDeveloperTree)
{
    for (const bool developer : {true, false})
    {
        QProcessEnvironment env = environment();
        if (!developer)
            env.remove("DEBUG_KELMO_DEV");
        // No folder for the start-up summary: neither the temporary one nor the user's cache.
        env.insert("TMPDIR", path("no/such/folder"));
        env.insert("XDG_CACHE_HOME", path("no/such/folder"));
        env.remove("XDG_RUNTIME_DIR");
        env.remove("QT_LOGGING_RULES");
        const ChildResult result = runChild(path("desktop/app/bin/zedka"), QStringList(), env);
        EXPECT_EQ(result.exitCode, 1) << qPrintable(result.err);
        EXPECT_TRUE(result.out.isEmpty()) << qPrintable(result.out);
        EXPECT_EQ(result.err.contains("*STARTING DESKTOP ZEDKA*"), developer) << qPrintable(result.err);
        EXPECT_EQ(result.err.contains("Core files: off"), developer) << qPrintable(result.err);
        EXPECT_TRUE(result.err.contains("zedka: Unable to start the software")) << qPrintable(result.err);
    }
}

// Answered without a display (no X server, no offscreen platform), before any file is read; a
// start without a display says why on standard error and ends with 1 instead of the toolkit's abort.
TEST_F(ZedkaTree, HelpAndVersionNeedNoDisplay)
{
    struct Case
    {
        const char* argument; // nullptr: a start with no argument
        const char* display;  // DISPLAY, or nullptr for unset
        const char* platform; // QT_QPA_PLATFORM, or nullptr for unset
        int exitCode;
        const char* output; // a pattern of the whole standard output
        const char* error;  // a pattern of the whole standard error
    } cases[] = {
        {"--version", nullptr, nullptr, 0, "", "^$"},
        {"--help", nullptr, nullptr, 0,
         "^Usage: zedka \\[-h \\| --help \\| --version\\]\n(.*\n)+See zedka\\(1\\)\\.\n$", "^$"},
        {"-h", nullptr, nullptr, 0, "^Usage: zedka ", "^$"},
        {nullptr, nullptr, nullptr, 1, "^$",
         "^zedka: no display to show the window on \\(DISPLAY is not set\\)[^\n]*\n$"},
        {nullptr, ":4711", nullptr, 1, "^$",
         "^zedka: no display to show the window on \\(cannot connect to the X display :4711\\)[^\n]*\n$"},
        // A Wayland socket nobody listens on.
        {nullptr, nullptr, "wayland", 1, "^$",
         "^zedka: no display to show the window on \\(cannot connect to the Wayland display "
         "wayland-dead\\)[^\n]*\n$"},
        // A platform the toolkit itself fails to open: its fatal message ends with ours.
        {nullptr, nullptr, "eglfs", 1, "^$", "(^|\n)zedka: [^\n]+\n$"},
        {nullptr, nullptr, "nosuchplatform", 1, "^$", "(^|\n)zedka: [^\n]+\n$"},
    };
    ASSERT_TRUE(QFile::remove(path("data_desk/configuration.ini")));
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    {
        // A socket file left by a compositor that is gone.
        const QByteArray dead = QFile::encodeName(runtime.filePath(QStringLiteral("wayland-dead")));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(size_t(dead.size()), sizeof address.sun_path);
        std::memcpy(address.sun_path, dead.constData(), size_t(dead.size()));
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(listener);
    }
    for (const Case& c : cases)
    {
        QProcessEnvironment env = childEnvironment(false);
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        if (c.display)
            env.insert("DISPLAY", c.display);
        if (c.platform)
        {
            env.insert("QT_QPA_PLATFORM", c.platform);
            env.insert("WAYLAND_DISPLAY", "wayland-dead");
            env.insert("XDG_RUNTIME_DIR", runtime.path());
        }
        const QStringList arguments = c.argument ? QStringList{c.argument} : QStringList();
        const ChildResult result = runChild(path("desktop/app/bin/zedka"), arguments, env);
        const char* name = c.argument ? c.argument : "(none)";
        EXPECT_EQ(result.exitStatus, QProcess::NormalExit) << name;
        EXPECT_EQ(result.exitCode, c.exitCode) << name << qPrintable(result.err);
        // The build's version, as the packages carry it.
        const QString output = *c.output ? QString::fromLatin1(c.output)
                                         : "^zedka " + QRegularExpression::escape(buildVersion()) + "\n$";
        EXPECT_TRUE(QRegularExpression(output).match(result.out).hasMatch()) << name << "\n"
                                                                             << qPrintable(result.out);
        EXPECT_TRUE(QRegularExpression(c.error).match(result.err).hasMatch()) << name << "\n"
                                                                              << qPrintable(result.err);
    }
}

TEST_F(ZedkaTree, UnwritableTemporaryFolderShowsThePermissionsBox)
{
    QProcessEnvironment env = environment();
    env.insert("TMPDIR", path("no/such/folder"));
    env.insert("XDG_CACHE_HOME", path("no/such/folder"));
    env.remove("XDG_RUNTIME_DIR");
    const ChildResult result = runChild(path("desktop/app/bin/zedka"), QStringList(), env);
    EXPECT_EQ(result.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(result.exitCode, 1) << qPrintable(result.err);
    EXPECT_TRUE(result.err.contains("zedka: Unable to start the software, make sure you have permissions"))
        << qPrintable(result.err);
    EXPECT_TRUE(
        result.err.contains("MODAL title=[Critical Error] text=[Unable to start the software, make sure you "
                            "have permissions to create/write files (0x80001004).]"))
        << qPrintable(result.err);
}

TEST_F(ZedkaTree, WritesItsSummaryAndReportsOpenSslAtExpert)
{
    setConfiguration("LogFile=date\nLogType=debug\nLogMode=expert\nLanguage=en");
    QDir().mkpath(path("tmp"));
    QProcessEnvironment env = environment();
    env.insert("TMPDIR", path("tmp"));
    env.insert("XDG_RUNTIME_DIR", path("tmp"));
    QProcess process;
    QString seen;
    startUntil(process, env, "Full Theme Path = ", seen);
    if (HasFatalFailure() || IsSkipped())
        return;
    ::kill(pid_t(process.processId()), SIGTERM);
    const ChildResult result = finishChild(process);
    EXPECT_EQ(result.exitCode, 0) << qPrintable(seen + result.err);
    EXPECT_TRUE(seen.contains("OpenSSL version text:  OpenSSL 3.")) << qPrintable(seen);
    EXPECT_TRUE(seen.contains("SSLeay version:  OpenSSL 3.")) << qPrintable(seen);
    QFile summary(path("tmp/zedkastarterlog.log"));
    ASSERT_TRUE(summary.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromLocal8Bit(summary.readAll()).split('\n');
    ASSERT_EQ(lines.size(), 6);
    EXPECT_EQ(lines[0], "INSTALLED = " + path("desktop/app/bin"));
    EXPECT_EQ(lines[1], "CONFIG = " + path("desktop/app/bin/../../../data_desk/configuration.ini"));
}
} // namespace
