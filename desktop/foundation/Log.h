// The trace log: scopes with Enter/Leave lines, message lines, one output
// (a file, standard error or nothing) shared by every thread.
#pragma once

#include <QDebug>
#include <QMutex>
#include <QString>

extern const QString logTimestampFormat;
extern QMutex logMutex;

enum LogLevel
{
    LOG_TRACE = 0,
    LOG_DEBUG = 1,
    LOG_INFO = 2,
    LOG_WARN = 3,
    LOG_ERROR = 4,
    LOG_FATAL = 5,
};

enum LogType
{
    LOG_TYPE_OFF = 0,
    LOG_TYPE_FILE = 1,
    LOG_TYPE_STDERR = 2,
};

enum LogMode
{
    LOG_MODE_BASIC = 1,
    LOG_MODE_EXPERT = 2,
    LOG_MODE_EXTENSIVE = 4,
};

quint32 startLogging(int mode, int type, int level, const QString& path);
void stopLogging();
void setLogType(int type);
void setLogLevel(int level);
int logType();
int logLevel();
void writeLogLine(const QString& line);

// The settings start-up passes to startLogging for "Product/LogMode" and "Product/LogType".
int logModeFromSetting(const QString& value);
int logLevelFromMode(int mode);
int logTypeFromSetting(const QString& value);

// One message. Call sites test logLevel() before they build one; the line is
// written when it goes out of scope.
class LogLine
{
  public:
    explicit LogLine(int level);
    ~LogLine();
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;

    LogLine& operator<<(const char* s);
    LogLine& operator<<(const QString& s);
    template <typename T> LogLine& operator<<(const T& value)
    {
        *stream << value;
        return *this;
    }

    // The finished line as it goes to the output, without the line feed.
    static QString format(int level, const QString& text);

  private:
    void flush();

    int level;
    QString text;
    QDebug* stream;
};

// Opened as a function's first statement: "Enter" at TRACE, and "Leave" when the
// function ends without having stored a result code.
class LogScope
{
  public:
    LogScope(int category, const char* methodName, const char* className);
    ~LogScope();
    LogScope(const LogScope&) = delete;
    LogScope& operator=(const LogScope&) = delete;

    QString methodName;
    QString className;
    int category = 0;
    int result = -1;

  private:
    bool inert = true;
};
