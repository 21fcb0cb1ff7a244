// The enrolment test server as the desktop tests use it: started on a free port in a
// folder of its own, with the test's orders when it gives some, the configuration's
// server keys pointed at it, its request log and recorded requests read back, and
// stopped when it goes.
#pragma once

#include "Configuration.h"
#include "EnrolServerProcess.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <initializer_list>

class EnrolServerFixture : public EnrolServerProcess
{
  public:
    // Starts the server with `options`, and with `orders` (lines of an orders file) added
    // to its own when given; a failure carries what the server printed.
    bool serve(const QStringList& options = {}, const QByteArray& orders = {})
    {
        QStringList all = options;
        if (!orders.isEmpty())
        {
            QFile file(QFileInfo(logPath()).absolutePath() + QStringLiteral("/orders.txt"));
            if (!file.open(QIODevice::WriteOnly) || file.write(orders) != orders.size())
            {
                ADD_FAILURE() << "cannot write " << file.fileName().toStdString();
                return false;
            }
            all = QStringList{QStringLiteral("--orders"), file.fileName()} + options;
        }
        if (start(all))
            return true;
        ADD_FAILURE() << output().toStdString();
        return false;
    }

    // Starts the server with its ImportPKCS10 replies carrying the CA certificates in `form`
    // (pem, der, junk, root-first, repeated, foreign) or the user's for another key (other-key).
    bool serveCaForm(const char* form)
    {
        return serve({QStringLiteral("--ca-form"), QString::fromLatin1(form)});
    }

    // Each configuration key (a server prefix, e.g. "PREFIXES_TEVRA/12_CERT") names the server.
    void pointAt(std::initializer_list<const char*> keys) const
    {
        if (configurationSettings == nullptr)
            configurationSettings = new QMap<QString, QString>();
        for (const char* key : keys)
            configurationSettings->insert(QString::fromLatin1(key), url());
    }

    // The server's request log so far.
    QByteArray requestLog() const
    {
        QFile file(logPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The requests it recorded ("001-GetRequestData.xml" ...), in the order it took them;
    // its replies left out.
    QStringList requestFiles(const QString& pattern = QStringLiteral("*.xml")) const
    {
        QStringList names;
        for (const QString& name : QDir(requestPath(QString())).entryList({pattern}, QDir::Files, QDir::Name))
            if (!name.endsWith(QLatin1String("-reply.xml")))
                names << name;
        return names;
    }
    QString requestPath(const QString& name) const { return dir() + QStringLiteral("/requests/") + name; }
    // The actions of the recorded requests ("GetRequestData" ...), from request `from` on (1 is
    // the first).
    QStringList actions(int from = 1) const
    {
        QStringList names;
        for (const QString& name : requestFiles())
            if (name.left(3).toInt() >= from)
                names << name.mid(4).chopped(4);
        return names;
    }
};
