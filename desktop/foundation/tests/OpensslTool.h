// Certificates, keys and PKCS#12 files made by the openssl program at test time,
// in a temporary folder of the test.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

struct OpensslRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs openssl with args in folder, input on its standard input.
inline OpensslRun openssl(const QString& folder, const QStringList& args, const QByteArray& input = {})
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral("openssl"), args);
    OpensslRun run;
    if (!process.waitForStarted(30000))
        return run;
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(60000);
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// openssl that must succeed; its standard output.
#define OPENSSL_OK(folder, ...)                                                                              \
    [&]()                                                                                                    \
    {                                                                                                        \
        const OpensslRun run_ = openssl(folder, __VA_ARGS__);                                                \
        EXPECT_EQ(run_.exitCode, 0) << run_.err.constData();                                                 \
        return run_.out;                                                                                     \
    }()

// The first line of "openssl asn1parse" output that reports a fault ("BAD OBJECT",
// "Error in encoding", ...), or empty. Hex dumps of signatures may spell "BAD" inside
// a run of hex digits, so only the word counts.
inline QByteArray asn1ParseFault(const QByteArray& parsed)
{
    static const QRegularExpression fault(QStringLiteral("\\b(BAD|Error|error)\\b"));
    for (const QByteArray& line : parsed.split('\n'))
        if (fault.match(QString::fromLatin1(line)).hasMatch())
            return line;
    return QByteArray();
}

inline QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The hexadecimal fingerprint openssl prints ("SHA1 Fingerprint=AB:CD:..."), as bytes.
inline QByteArray fingerprintBytes(const QByteArray& line)
{
    const int equals = line.indexOf('=');
    return QByteArray::fromHex(line.mid(equals + 1).trimmed().replace(':', ""));
}

// A folder of files that make fills once per build tree and every later test
// process reuses (each test case runs in a process of its own). Made under a
// temporary name and renamed into place, so parallel processes never see half of it.
inline QString sharedFixtureFolder(const QString& name, const std::function<void(const QString&)>& make)
{
    const QString root = qEnvironmentVariableIsEmpty("DUNVALE_BUILD_DIR")
                             ? QDir::tempPath()
                             : qEnvironmentVariable("DUNVALE_BUILD_DIR") + QStringLiteral("/testdata");
    const QString folder = root + QLatin1Char('/') + name;
    if (QFile::exists(folder + QStringLiteral("/.complete")))
        return folder;
    QDir().mkpath(root);
    QTemporaryDir work(folder + QStringLiteral(".tmp-XXXXXX"));
    work.setAutoRemove(true);
    make(work.path());
    if (::testing::Test::HasFailure() || !writeBytes(work.path() + QStringLiteral("/.complete"), "1"))
        return work.path() + QStringLiteral("/(failed)");
    if (::rename(QFile::encodeName(work.path()).constData(), QFile::encodeName(folder).constData()) == 0)
        work.setAutoRemove(false);
    return folder;
}
