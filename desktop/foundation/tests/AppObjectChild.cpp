// A small program that the application-object tests run as a child process:
//   AppObjectChild qstring|std|int   an event handler throws; the log goes to standard error
//   AppObjectChild signal            waits for SIGTERM or SIGINT
//   AppObjectChild language DATAROOT LIBDIR   prints the resolved language and direction
// Without arguments it is the instance that Restart started: it appends a line
// to the file named by ZEDKA_RESTART_MARKER and ends.
#include "Configuration.h"
#include "Log.h"
#include "QuitSignals.h"
#include "Zedka_Application.h"

#include <QEvent>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <stdexcept>

namespace
{
class Thrower : public QObject
{
  public:
    explicit Thrower(QString kind) : kind(std::move(kind)) {}

  protected:
    bool event(QEvent* event) override
    {
        if (event->type() != QEvent::User)
            return QObject::event(event);
        if (kind == QLatin1String("qstring"))
            throw QStringLiteral("card \"gone\"");
        if (kind == QLatin1String("std"))
            throw std::runtime_error("Features::import() : no room");
        throw 42;
    }

  private:
    QString kind;
};

void say(const QString& text)
{
    std::fprintf(stderr, "%s\n", qPrintable(text));
    std::fflush(stderr);
}
} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM",
            qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    if (argc < 2)
    {
        QFile marker(QString::fromLocal8Bit(qgetenv("ZEDKA_RESTART_MARKER")));
        if (marker.open(QIODevice::WriteOnly | QIODevice::Append))
            marker.write("second instance\n");
        return 0;
    }
    const QString mode = QString::fromLocal8Bit(argv[1]);
    if (mode == QLatin1String("language") && argc == 4)
    {
        QCoreApplication application(argc, argv);
        dataRootPath = QString::fromLocal8Bit(argv[2]);
        libPath = QString::fromLocal8Bit(argv[3]);
        QString detail;
        const quint32 code = loadConfiguration(detail);
        say(QStringLiteral("code=%1 language=%2 direction=%3")
                .arg(QString::number(code, 16), readSetting(QStringLiteral("Product/Language")),
                     readSetting(QStringLiteral("System/Direction"))));
        freeSettings();
        return 0;
    }

    Zedka_Application application(argc, argv);
    startLogging(LOG_MODE_BASIC, LOG_TYPE_STDERR, LOG_INFO, QString());
    Thrower thrower(mode);
    if (mode == QLatin1String("signal"))
    {
        quitOnTerminationSignals();
        QTimer::singleShot(0, [] { say(QStringLiteral("READY")); });
    }
    else
        QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    const int code = application.exec();
    say(QStringLiteral("SHUTDOWN code=%1").arg(code));
    stopLogging();
    return code;
}
