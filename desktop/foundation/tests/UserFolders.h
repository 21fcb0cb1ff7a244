// The user's settings file and data folder (where the secret key lives) in folders
// of the test's own, put back as they were when it goes.
#pragma once

#include "Configuration.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

class UserFolders
{
  public:
    UserFolders()
        : savedDocuments(documentsPath), savedHome(qgetenv("HOME")), savedData(qgetenv("XDG_DATA_HOME")),
          hadData(qEnvironmentVariableIsSet("XDG_DATA_HOME"))
    {
        QDir(root.path()).mkpath(QStringLiteral("Documents"));
        QDir(root.path()).mkpath(QStringLiteral("home"));
        documentsPath = root.filePath(QStringLiteral("Documents")) + QStringLiteral("/");
        qputenv("HOME", QFile::encodeName(root.filePath(QStringLiteral("home"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(root.filePath(QStringLiteral("data"))));
    }
    ~UserFolders()
    {
        documentsPath = savedDocuments;
        qputenv("HOME", savedHome);
        if (hadData)
            qputenv("XDG_DATA_HOME", savedData);
        else
            qunsetenv("XDG_DATA_HOME");
    }
    UserFolders(const UserFolders&) = delete;
    UserFolders& operator=(const UserFolders&) = delete;

    bool isValid() const { return root.isValid(); }
    QString filePath(const QString& name) const { return root.filePath(name); }
    // The key file under XDG_DATA_HOME (or, with base "home/.local/share", under HOME).
    QString keyFile(const char* base = "data") const
    {
        return root.filePath(QString::fromLatin1(base) + QStringLiteral("/morvane/zedka-secret.key"));
    }

  private:
    QTemporaryDir root;
    QString savedDocuments;
    QByteArray savedHome;
    QByteArray savedData;
    bool hadData;
};
