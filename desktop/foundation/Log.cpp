/*
 * Sends the log lines of all threads to one output. The setting words are mapped to a mode, a type
 * and a level, which startLogging stores before it opens the file, if there is one. A LogLine
 * gathers its text in a stream and, when destroyed, formats it and hands it to writeLogLine, which
 * writes under logMutex; LogScope reports through LogLine as well. startLogging sets the file
 * pointer without the lock, so it must run before other threads log.
 */
#include "Log.h"

#include "ResultCodes.h"

#include <QDateTime>
#include <QFile>
#include <QMutexLocker>

#include <atomic>
#include <cstdio>

const QString logTimestampFormat = QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz");
QMutex logMutex;

namespace
{
// Atomic because every thread reads type and level without the mutex; the file pointer is used
// under logMutex once logging runs.
std::atomic<int> currentLogType{LOG_TYPE_OFF};
std::atomic<int> currentLogLevel{LOG_INFO};
int currentLogMode = LOG_MODE_BASIC;
QFile* logFile = nullptr;

// Tested only when the file is opened; a file of exactly this size is still accepted.
const qint64 maximumLogFileSize = 99999999;

const char* levelName(int level)
{
    switch (level)
    {
    case LOG_TRACE:
        return "TRACE";
    case LOG_DEBUG:
        return "DEBUG";
    case LOG_WARN:
        return "WARN";
    case LOG_ERROR:
        return "ERROR";
    case LOG_FATAL:
        return "FATAL";
    default:
        return "INFO";
    }
}
} // namespace

quint32 startLogging(int mode, int type, int level, const QString& path)
{
    // Qt sets up the local time zone and the default locale lazily on first use; do that
    // here, while start-up is the only thread, rather than in two threads' first lines.
    {
        QString probe;
        QDebug(&probe) << 0 << QString();
        QDateTime::currentDateTime().toString(logTimestampFormat);
    }
    currentLogMode = mode;
    currentLogType = type;
    currentLogLevel = level;
    logFile = nullptr;
    if (type != LOG_TYPE_FILE)
        return 0;
    logFile = new QFile(path);
    // A file that does not exist yet has size 0 and is created by the open; Append keeps the lines
    // of earlier runs.
    quint32 failed = 0;
    if (logFile->size() > maximumLogFileSize)
        failed = ZEDKA_LOG_FILE_TOO_BIG;
    else if (!logFile->open(QIODevice::WriteOnly | QIODevice::Append))
        failed = ZEDKA_FILE_ACCESS_FAILED;
    if (failed != 0)
    {
        // Start-up may try the next folder: nothing of this attempt stays.
        delete logFile;
        logFile = nullptr;
        currentLogType = LOG_TYPE_OFF;
    }
    return failed;
}

// Holding the lock lets a line being written finish before the file goes. Without an open file
// nothing changes, so output to standard error stays on.
void stopLogging()
{
    QMutexLocker lock(&logMutex);
    if (!logFile)
        return;
    logFile->close();
    delete logFile;
    logFile = nullptr;
    currentLogType = LOG_TYPE_OFF;
}

void setLogType(int type)
{
    currentLogType = type;
}

void setLogLevel(int level)
{
    currentLogLevel = level;
}

int logType()
{
    return currentLogType;
}

int logLevel()
{
    return currentLogLevel;
}

void writeLogLine(const QString& line)
{
    if (currentLogType == LOG_TYPE_OFF)
        return;
    // The type is read again under the lock, since stopLogging may have closed the file after the
    // first test. The mutex is not recursive: nothing below may log a line itself.
    QMutexLocker lock(&logMutex);
    const int type = currentLogType;
    if (type == LOG_TYPE_STDERR)
    {
        QByteArray bytes = line.toLocal8Bit();
        bytes.append('\n');
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
        std::fflush(stderr);
    }
    else if (type == LOG_TYPE_FILE && logFile)
    {
        logFile->write(line.toLatin1());
        logFile->flush();
    }
}

int logModeFromSetting(const QString& value)
{
    if (value == QLatin1String("extensive"))
        return LOG_MODE_EXTENSIVE;
    if (value == QLatin1String("expert"))
        return LOG_MODE_EXPERT;
    return LOG_MODE_BASIC;
}

// The level is a lower bound that call sites test themselves; writeLogLine does not filter.
// "expert" becomes LOG_MODE_EXPERT and then LOG_DEBUG, which leaves out only TRACE lines.
int logLevelFromMode(int mode)
{
    switch (mode)
    {
    case LOG_MODE_EXTENSIVE:
        return LOG_TRACE;
    case LOG_MODE_EXPERT:
        return LOG_DEBUG;
    default:
        return LOG_INFO;
    }
}

// The words must match exactly, in lower case; an empty or unknown setting logs to standard error.
int logTypeFromSetting(const QString& value)
{
    if (value == QLatin1String("file"))
        return LOG_TYPE_FILE;
    if (value == QLatin1String("off"))
        return LOG_TYPE_OFF;
    return LOG_TYPE_STDERR;
}

LogLine::LogLine(int level) : level(level), stream(new QDebug(&text)) {}

// The stream writes into the text member, so it is deleted here, before the members go.
LogLine::~LogLine()
{
    if (currentLogType != LOG_TYPE_OFF)
        flush();
    delete stream;
}

LogLine& LogLine::operator<<(const char* s)
{
    *stream << s;
    return *this;
}

LogLine& LogLine::operator<<(const QString& s)
{
    *stream << s;
    return *this;
}

// The level is padded to five characters, as in "[ WARN]". The message is inserted last, so a "%1"
// inside it is not taken for a place to fill.
QString LogLine::format(int level, const QString& text)
{
    const QString stamp = QDateTime::currentDateTime().toString(logTimestampFormat);
    return QStringLiteral("[%1] [ %2 ] %3\n")
        .arg(QString::fromLatin1(levelName(level)), 5)
        .arg(stamp)
        .arg(text);
}

void LogLine::flush()
{
    writeLogLine(format(level, text));
}

LogScope::LogScope(int category, const char* methodName, const char* className)
{
    if (currentLogType == LOG_TYPE_OFF)
        return;
    // A scope opened while the log is off stays inert, so switching the log on before it ends
    // gives no "Leave" without an "Enter".
    inert = false;
    result = -1;
    this->category = category;
    this->methodName = QString::fromUtf8(methodName);
    this->className = QString::fromUtf8(className);
    if (logLevel() <= LOG_TRACE)
        LogLine(LOG_TRACE) << QStringLiteral("Enter %1::%2").arg(this->className, this->methodName);
}

LogScope::~LogScope()
{
    if (currentLogType != LOG_TYPE_OFF && !inert && result == -1 && logLevel() <= LOG_TRACE)
        LogLine(LOG_TRACE) << QStringLiteral("Leave %1::%2").arg(className, methodName);
}
