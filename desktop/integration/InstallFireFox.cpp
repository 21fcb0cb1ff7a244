/*
 * Reports whether Firefox is present and hands installing, removing and the in-use question to a
 * FirefoxInstaller created for that one call. The browser's path comes from a fixed place, or from
 * a process-wide override set by tests.
 */
#include "InstallFireFox.h"

#include "FirefoxInstaller.h"
#include "Log.h"

#include <cstdio>
#include <memory>

namespace
{
const int logCategory = 15;
const char* const className = "InstallFireFox";

// A function-local static, so it is ready whenever a test first sets it.
QString& browserPathOverride()
{
    static QString path;
    return path;
}
} // namespace

void InstallFireFox::setBrowserPathForTests(const QString& path)
{
    browserPathOverride() = path;
}

bool InstallFireFox::FindBrowsers(QMap<QString, QString>& browsersList)
{
    LogScope scope(logCategory, "FindBrowsers", className);
    const QString path =
        browserPathOverride().isEmpty() ? QStringLiteral("/usr/bin/firefox") : browserPathOverride();
    // On false the caller's map is left as it was; on true an earlier "Firefox" entry is replaced.
    if (!Exists(path))
        return false;
    browsersList.insert(QStringLiteral("Firefox"), path);
    return true;
}

bool InstallFireFox::Exists(const QString& szFilename)
{
    LogScope scope(logCategory, "Exists", className);
    // Opening for reading is the test, so a file the user may not read counts as absent.
    FILE* file = std::fopen(szFilename.toLatin1().constData(), "r");
    if (file)
        std::fclose(file);
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << (file ? QStringLiteral("Filename is '%1' and exist.")
                                    : QStringLiteral("Filename is '%1' not and exist."))
                                  .arg(szFilename);
    return file != nullptr;
}

bool InstallFireFox::BrowserRunning()
{
    // Asks about the profile and not about processes: a Firefox running on another profile does
    // not count.
    FirefoxInstaller installer(nullptr);
    return installer.ProfileInUse();
}

bool InstallFireFox::InstallInBrowser(const QString& szBrowserExecutable)
{
    LogScope scope(logCategory, "InstallInBrowser", className);
    std::unique_ptr<FirefoxInstaller> installer(new FirefoxInstaller(nullptr));
    return installer->DoInstallInBrowser(szBrowserExecutable.toLocal8Bit());
}

bool InstallFireFox::UninstallFromBrowser(const QString& szBrowserExecutable)
{
    LogScope scope(logCategory, "UninstallFromBrowser", className);
    std::unique_ptr<FirefoxInstaller> installer(new FirefoxInstaller(nullptr));
    return installer->DoUninstallFromBrowser(szBrowserExecutable.toLocal8Bit());
}
