// Runs a program of the build as a child process, with the modal-box hook
// preloaded when asked, and collects what it printed.
#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

struct ChildResult
{
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QString out;
    QString err;
};

inline QProcessEnvironment childEnvironment(bool withHook)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("LSAN_OPTIONS"), QStringLiteral("suppressions=" ZEDKA_LSAN_SUPPRESSIONS));
    if (withHook)
    {
        env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(ZEDKA_MODALHOOK));
        // The hook comes before the sanitizer runtime in an instrumented child.
        QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
        asan += asan.isEmpty() ? QStringLiteral("verify_asan_link_order=0")
                               : QStringLiteral(":verify_asan_link_order=0");
        env.insert(QStringLiteral("ASAN_OPTIONS"), asan);
    }
    return env;
}

inline ChildResult finishChild(QProcess& process)
{
    ChildResult result;
    if (process.state() != QProcess::NotRunning)
    {
        EXPECT_TRUE(process.waitForFinished(60000)) << "child did not end";
    }
    result.exitCode = process.exitCode();
    result.exitStatus = process.exitStatus();
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

inline ChildResult runChild(const QString& program, const QStringList& arguments,
                            const QProcessEnvironment& env)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForStarted()) << qPrintable(program);
    return finishChild(process);
}

// Waits until the child's standard error holds text; false when it ended first.
inline bool waitForError(QProcess& process, QString& seen, const QString& text)
{
    QElapsedTimer clock;
    clock.start();
    while (!seen.contains(text))
    {
        if (process.state() == QProcess::NotRunning || clock.hasExpired(60000))
            return false;
        process.waitForReadyRead(1000);
        seen += QString::fromLocal8Bit(process.readAllStandardError());
    }
    return true;
}
