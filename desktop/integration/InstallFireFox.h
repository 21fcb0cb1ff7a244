// The Firefox installer dialog's entry points: is a browser there, install, uninstall.
#pragma once

#include <QMap>
#include <QObject>
#include <QString>

class InstallFireFox : public QObject
{
    Q_OBJECT

  public:
    using QObject::QObject;

    // Tests: the browser looked for instead of /usr/bin/firefox; empty restores it.
    static void setBrowserPathForTests(const QString& path);

  public slots:
    bool FindBrowsers(QMap<QString, QString>& browsersList);
    bool Exists(const QString& szFilename);
    bool InstallInBrowser(const QString& szBrowserExecutable);
    bool UninstallFromBrowser(const QString& szBrowserExecutable);
    // A running Firefox takes a change of its module list at its next start.
    bool BrowserRunning();
};
