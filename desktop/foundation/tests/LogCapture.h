// The trace log of a piece of test code: on, to a file, at DEBUG while it runs.
#pragma once

#include "Log.h"

#include <QFile>
#include <QString>

#include <functional>

inline QString debugLogOf(const QString& path, const std::function<void()>& body)
{
    if (startLogging(LOG_MODE_EXPERT, LOG_TYPE_FILE, LOG_DEBUG, path) != 0)
        return QStringLiteral("(the log did not start)");
    body();
    stopLogging();
    setLogType(LOG_TYPE_OFF);
    setLogLevel(LOG_INFO);
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
}
