// The enrolment test server for one test: its own temporary folder, any free port,
// the URL read within 30 s (a start takes a second or two; a loaded machine may take
// longer), and the server ended (SIGTERM) when the object goes.
#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

class EnrolServerProcess
{
  public:
    EnrolServerProcess() = default;
    EnrolServerProcess(const EnrolServerProcess&) = delete;
    EnrolServerProcess& operator=(const EnrolServerProcess&) = delete;
    ~EnrolServerProcess() { stop(); }

    // Starts the server with --dir and --log in the temporary folder and the options
    // given; true once it printed its URL.
    bool start(const QStringList& options = {})
    {
        process.start(QStringLiteral(ENROLSERVER_PROGRAM),
                      QStringList{QStringLiteral("--dir"), dir(), QStringLiteral("--log"), logPath()} +
                          options);
        if (!process.waitForStarted(10000))
            return false;
        QElapsedTimer clock;
        clock.start();
        const QRegularExpression line(QStringLiteral("^URL (https://localhost:(\\d+)/)$"),
                                      QRegularExpression::MultilineOption);
        while (!clock.hasExpired(30000) && process.state() == QProcess::Running)
        {
            process.waitForReadyRead(100);
            printed += QString::fromUtf8(process.readAllStandardOutput());
            const QRegularExpressionMatch match = line.match(printed);
            if (match.hasMatch())
            {
                serverUrl = match.captured(1);
                serverPort = match.captured(2).toInt();
                return true;
            }
        }
        printed +=
            QStringLiteral("\n[no URL after %1 ms; %2]")
                .arg(clock.elapsed())
                .arg(process.state() == QProcess::Running ? QStringLiteral("still running")
                                                          : QStringLiteral("ended with %1").arg(finished()));
        return false;
    }

    // SIGTERM, then the exit code (-1 when it had to be killed or crashed).
    int stop()
    {
        if (process.state() == QProcess::NotRunning)
            return finished();
        process.terminate();
        if (!process.waitForFinished(10000))
        {
            process.kill();
            process.waitForFinished(10000);
            return -1;
        }
        return finished();
    }

    QString url() const { return serverUrl; }
    int port() const { return serverPort; }
    QString dir() const { return folder.path() + QStringLiteral("/server"); }
    QString logPath() const { return folder.path() + QStringLiteral("/requests.log"); }
    // Everything the server printed so far.
    QString output()
    {
        printed += QString::fromUtf8(process.readAllStandardOutput());
        return printed + QString::fromUtf8(process.readAllStandardError());
    }

  private:
    int finished() const { return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1; }

    QTemporaryDir folder;
    QProcess process;
    QString printed;
    QString serverUrl;
    int serverPort = 0;
};
