// The application object, in child processes with the modal-box hook: what an
// escaping exception logs and shows, and what Exit and Restart do.
#include "ChildProcess.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

namespace
{
// Runs a separate child program for each scenario and judges it from outside, by its exit code and
// by what it writes to standard error. The exception tests choose the child's behaviour by an
// argument and the modal box's answer by an environment variable, then match the log lines, the
// box text and the shutdown mark. The restart test also waits for a file written by a second
// process, and the signal tests talk to a child that is still running.
struct ThrowCase
{
    const char* kind;
    const char* fatalLine; // after "[FATAL] [ <ts> ] "
    const char* boxText;
};

class ApplicationObjectTest : public ::testing::TestWithParam<ThrowCase>
{
};

TEST_P(ApplicationObjectTest, ExceptionIsLoggedShownAndExitEndsWithZeroAfterShutdown)
{
    QProcessEnvironment env = childEnvironment(true);
    env.insert("ZEDKA_MODALHOOK_ANSWER", "Exit");
    const ChildResult result = runChild(ZEDKA_APPOBJECT_CHILD, {GetParam().kind}, env);
    EXPECT_EQ(result.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(result.exitCode, 0) << qPrintable(result.err);
    // The expected lines hold regular expression characters, such as the parentheses of
    // "Features::import()", so they are escaped before they go into the pattern.
    const QString fatal = QRegularExpression::escape(QString::fromUtf8(GetParam().fatalLine));
    // The timestamp is 23 characters: a date of 10, the T, and a time with milliseconds of 12.
    EXPECT_TRUE(result.err.contains(
        QRegularExpression(QStringLiteral("\\[FATAL\\] \\[ [-0-9T:.]{23} \\] %1\\n\\n").arg(fatal))))
        << qPrintable(result.err);
    EXPECT_TRUE(
        result.err.contains(QStringLiteral("MODAL title=[Error] text=[%1]\n").arg(GetParam().boxText)))
        << qPrintable(result.err);
    const int exitLine =
        result.err.indexOf(QRegularExpression("\\[ INFO\\] \\[ [-0-9T:.]{23} \\] Program will exit \\n"));
    // Needed besides the order check below: a missing exit line gives -1, which any shutdown line
    // would come after.
    EXPECT_GE(exitLine, 0) << qPrintable(result.err);
    EXPECT_GT(result.err.indexOf("SHUTDOWN code=0\n"), exitLine) << "the normal shutdown runs after Exit";
}

// The kind is both the child's argument and the test's name suffix, so it must be unique and made
// of letters, digits or underscores. In the first case the log shows the text quoted, with its
// inner quotes escaped, while the box shows it plain.
INSTANTIATE_TEST_SUITE_P(
    Exceptions, ApplicationObjectTest,
    ::testing::Values(ThrowCase{"qstring", "Catched an Error =  \"card \\\"gone\\\"\" ", "card \"gone\""},
                      ThrowCase{"std", "Exception! Error =  Features::import() : no room ",
                                "Features::import() : no room"},
                      ThrowCase{"int", "The program caught an unexpected error ",
                                "The program caught an unexpected error:"}),
    [](const ::testing::TestParamInfo<ThrowCase>& info) { return info.param.kind; });

TEST(ApplicationObject, RestartStartsASecondInstanceAndEndsWithTwelve)
{
    QTemporaryDir dir;
    const QString marker = dir.filePath("restarted");
    QProcessEnvironment env = childEnvironment(true);
    env.insert("ZEDKA_MODALHOOK_ANSWER", "Restart");
    env.insert("ZEDKA_RESTART_MARKER", marker);
    const ChildResult result = runChild(ZEDKA_APPOBJECT_CHILD, {"qstring"}, env);
    EXPECT_EQ(result.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(result.exitCode, 12) << qPrintable(result.err);
    EXPECT_TRUE(result.err.contains("MODAL title=[Error] text=[card \"gone\"]\n")) << qPrintable(result.err);
    EXPECT_TRUE(result.err.contains("Program will restart. \n")) << qPrintable(result.err);
    EXPECT_FALSE(result.err.contains("SHUTDOWN")) << "main does not return";

    // The second instance runs on its own; wait for its mark, which it writes after making
    // the file.
    const QByteArray expected("second instance\n");
    QByteArray mark;
    QElapsedTimer clock;
    clock.start();
    while (!clock.hasExpired(30000))
    {
        QFile file(marker);
        // The file can exist before its text is complete, so a read counts only from 16 bytes on,
        // the length of the expected line. A shorter read stays in mark, so after a timeout the
        // checks below tell a missing or empty file from a wrong one.
        if (file.open(QIODevice::ReadOnly) && (mark = file.readAll()).size() >= expected.size())
            break;
        QThread::msleep(20);
    }
    ASSERT_FALSE(mark.isEmpty()) << "no second instance";
    EXPECT_EQ(mark, expected);
}

class QuitSignalTest : public ::testing::TestWithParam<int>
{
};

TEST_P(QuitSignalTest, EndsTheEventLoopWithZero)
{
    QProcess process;
    process.setProcessEnvironment(childEnvironment(false));
    process.start(ZEDKA_APPOBJECT_CHILD, {"signal"});
    ASSERT_TRUE(process.waitForStarted());
    QString seen;
    // Wait for the child's word before signalling: a signal that arrives before its handler is
    // installed would kill the process instead of ending its event loop.
    ASSERT_TRUE(waitForError(process, seen, "READY")) << qPrintable(seen);
    ::kill(pid_t(process.processId()), GetParam());
    const ChildResult result = finishChild(process);
    EXPECT_EQ(result.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(result.exitCode, 0);
    // The wait for READY may already have consumed part of the error output, so both pieces are
    // searched together.
    EXPECT_TRUE((seen + result.err).contains("SHUTDOWN code=0")) << qPrintable(seen + result.err);
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info)
                         { return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT"); });
} // namespace
