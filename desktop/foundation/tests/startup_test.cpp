// zedka itself, started from a copy of its developer tree with the modal-box hook.
#include "ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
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

TEST_F(ZedkaTree, MissingConfigurationShowsItsBoxAndEndsWithZero)
{
    ASSERT_TRUE(QFile::remove(path("data_desk/configuration.ini")));
    const ChildResult result = runChild(path("desktop/app/bin/zedka"), QStringList(), environment());
    EXPECT_EQ(result.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(result.exitCode, 0) << qPrintable(result.err);
    const QString expected =
        QStringLiteral("MODAL title=[Critical Error] text=[Unable to start the software, missing "
                       "configuration file (0x8000100b).\n%1]\n")
            .arg(path("desktop/app/bin/../../../data_desk/configuration.ini"));
    EXPECT_TRUE(result.err.contains(expected)) << qPrintable(result.err);
}

TEST_F(ZedkaTree, TooBigLogFileShowsItsBoxAndEndsWithZero)
{
    setConfiguration("LogFile=big.txt\nLogType=file\nLogMode=basic\nLanguage=en");
    QFile log(path("data_desk/log/big.txt"));
    QDir().mkpath(path("data_desk/log"));
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    ASSERT_TRUE(log.resize(100000000));
    log.close();
    const ChildResult result = runChild(path("desktop/app/bin/zedka"), QStringList(), environment());
    EXPECT_EQ(result.exitCode, 0) << qPrintable(result.err);
    if (result.err.contains("Failed to load software."))
        GTEST_SKIP() << "the libraries are not where this build looks: " ZEDKA_BUILT_LIB_PATH;
    const QString expected =
        QStringLiteral(
            "MODAL title=[Critical Error] text=[Unable to start the software, log file is too big. Log file "
            "is located in %1, please remove it or rename it (0x80001010).]\n")
            .arg(path("desktop/app/bin/../../../data_desk/log/big.txt"));
    EXPECT_TRUE(result.err.contains(expected)) << qPrintable(result.err);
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
TEST_F(ZedkaTree, UnwritableTemporaryFolderShowsThePermissionsBox)
{
    QProcessEnvironment env = environment();
    env.insert("TMPDIR", path("no/such/folder"));
    env.remove("XDG_RUNTIME_DIR");
    const ChildResult result = runChild(path("desktop/app/bin/zedka"), QStringList(), env);
    EXPECT_EQ(result.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(result.exitCode, 0) << qPrintable(result.err);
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
