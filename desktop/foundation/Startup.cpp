#include "Startup.h"

#include "Configuration.h"
#include "Log.h"
#include "ResultCodes.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLocale>
#include <QTranslator>

#include <cerrno>
#include <fcntl.h>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
QString lastStarterLog;

// The file opened for rewriting, or -1. It is used only when it is a regular file of
// our own: a link or anything another user planted under the name is left alone.
int openOwnFile(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() || ftruncate(fd, 0) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    size_t left = size_t(bytes.size());
    while (left > 0)
    {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        left -= size_t(written);
    }
    return true;
}
} // namespace

// A folder of the user's own: absolute, a real folder that nobody else may write to.
static bool ownFolder(const QByteArray& folder)
{
    if (folder.isEmpty() || folder.at(0) != '/')
        return false;
    struct stat info;
    return lstat(folder.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// zedka's folder in the user's cache, made owner-only; empty when it is not of the user's own.
static QString ownCacheFolder()
{
    QByteArray cache = qgetenv("XDG_CACHE_HOME");
    if (cache.isEmpty() || cache.at(0) != '/')
    {
        const QByteArray home = qgetenv("HOME");
        if (home.isEmpty() || home.at(0) != '/')
            return QString();
        cache = home + "/.cache";
    }
    const QByteArray folder = cache + "/morvane";
    ::mkdir(cache.constData(), 0700);
    ::mkdir(folder.constData(), 0700);
    return ownFolder(folder) ? QFile::decodeName(folder) : QString();
}

// A summary under a fresh name in the shared temporary folder goes when the program ends.
static QByteArray temporaryStarterLog;
static void removeTemporaryStarterLog()
{
    if (!temporaryStarterLog.isEmpty())
        ::unlink(temporaryStarterLog.constData());
    temporaryStarterLog.clear();
}

quint32 writeStarterLog()
{
    // In a folder of the user's own; else under a fresh name in the temporary folder, which
    // other users share: names they planted there are never opened.
    QString used;
    int fd = -1;
    // The user's runtime folder, then the cache: one file there serves every start.
    for (int step = 0; step < 2 && fd < 0; ++step)
    {
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        const QString folder =
            step == 0 ? (ownFolder(runtime) ? QFile::decodeName(runtime) : QString()) : ownCacheFolder();
        if (folder.isEmpty())
            continue;
        used = folder + starterLogFileName;
        fd = openOwnFile(used);
    }
    if (fd < 0)
    {
        // An empty answer means the folder is missing; never fall back to the root folder.
        const QString folder = QDir::tempPath();
        if (folder.isEmpty())
            return ZEDKA_FILE_ACCESS_FAILED;
        QByteArray name = QFile::encodeName(folder + QStringLiteral("/zedkastarterlog-XXXXXX.log"));
        fd = mkostemps(name.data(), 4, O_CLOEXEC);
        if (fd < 0)
            return ZEDKA_FILE_ACCESS_FAILED;
        used = QFile::decodeName(name);
        removeTemporaryStarterLog();
        temporaryStarterLog = name;
        static bool removalSet = false;
        if (!removalSet)
        {
            std::atexit(removeTemporaryStarterLog);
            removalSet = true;
        }
    }
    const QString text =
        QStringLiteral("INSTALLED = %1\nCONFIG = %2\nVENDOR = %3\nLOG = %4\nTHEMES = %5\nPKCS11 = %6")
            .arg(applicationFolder(), configurationFilePath(), vendorDirectory(), logDirectory(),
                 dataDirectory(), libPath);
    qDebug().noquote().nospace() << "The temp file is on " << used;
    const bool written = writeAll(fd, text.toLocal8Bit());
    ::close(fd);
    if (!written)
        return ZEDKA_FILE_ACCESS_FAILED;
    lastStarterLog = used;
    return 0;
}

QString starterLogPath()
{
    return lastStarterLog;
}

ToolkitRuntimeFolder::ToolkitRuntimeFolder()
{
    // Not only without XDG_RUNTIME_DIR: the toolkit falls back to this folder too when the one
    // named is refused (missing, another's, or not 0700), which only the toolkit decides.
    // The name the toolkit gives it: the account's name, or the uid without one.
    QByteArray user = accountEntry().name;
    if (user.isEmpty())
        user = QByteArray::number(uint(geteuid()));
    const QByteArray path = QFile::encodeName(QDir::tempPath()) + "/runtime-" + user;
    struct stat info;
    if (lstat(path.constData(), &info) != 0 && errno == ENOENT)
        folder = path;
}

ToolkitRuntimeFolder::~ToolkitRuntimeFolder()
{
    sweep();
}

void ToolkitRuntimeFolder::sweep()
{
    // rmdir takes only an empty folder: one that came to hold something stays.
    struct stat info;
    if (!folder.isEmpty() && lstat(folder.constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == geteuid())
        ::rmdir(folder.constData());
}

QStringList logFolders(const QString& configured)
{
    QString state = QFile::decodeName(qgetenv("XDG_STATE_HOME"));
    if (!state.startsWith(QLatin1Char('/')))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    QStringList folders{configured, state + QStringLiteral("/morvane/")};
    // An empty answer means the temporary folder is missing: never the root folder instead.
    const QString temporary = QDir::tempPath();
    if (!temporary.isEmpty())
        folders << temporary + QStringLiteral("/morvane-%1/").arg(uint(geteuid()));
    return folders;
}

FileLogStart startFileLog(int mode, int level, const QString& configured, const QString& fileName)
{
    FileLogStart start;
    const QStringList folders = logFolders(configured);
    for (int i = 0; i < folders.size(); ++i)
    {
        const QString& folder = folders.at(i);
        // A home made by useradd -m, or a desktop without xdg-user-dirs, has no Documents folder.
        bool usable = QDir().mkpath(folder) && QFileInfo(folder).isWritable();
        // The temporary folder is everyone's: the log goes only into a folder that is ours alone.
        if (usable && i == 2)
        {
            QByteArray path = QFile::encodeName(folder);
            path.chop(1);
            usable = ownFolder(path) && (::chmod(path.constData(), 0700) == 0);
        }
        if (usable)
        {
            const QString path = folder + fileName;
            const quint32 code = startLogging(mode, LOG_TYPE_FILE, level, path);
            if (code == 0 || code == ZEDKA_LOG_FILE_TOO_BIG)
            {
                start.code = code;
                start.path = path;
                return start;
            }
        }
        start.passed << folder;
    }
    startLogging(mode, LOG_TYPE_OFF, level, QString());
    return start;
}

QString themedStyleSheet(const QString& direction)
{
    QString sheet;
    QFile resource(QStringLiteral(":/stylesheet/stylesheets/MorvaneZedka_desk.qss"));
    if (resource.open(QIODevice::ReadOnly))
    {
        const QByteArray bytes = resource.readAll();
        sheet = QString::fromLatin1(bytes.constData(), int(qstrnlen(bytes.constData(), uint(bytes.size()))));
    }
    sheet.replace(QStringLiteral(":/theme/"), readSetting(QStringLiteral("System/ThemeFolder")) + "/");
    const QStringList keys = keysWithPrefix(QStringLiteral("Theme/"));
    for (const QString& key : keys)
    {
        QString placeholder = key;
        placeholder.replace(QStringLiteral("Theme/"), QStringLiteral("$VAR_"));
        sheet.replace(placeholder, readSetting(key));
    }
    if (direction == QLatin1String("rtl"))
    {
        sheet.replace(QStringLiteral("$ltr"), QStringLiteral("rtl"));
        sheet.replace(QStringLiteral("$left"), QStringLiteral("right"));
        sheet.replace(QStringLiteral("$right"), QStringLiteral("left"));
    }
    else
    {
        sheet.replace(QStringLiteral("$ltr"), QStringLiteral("ltr"));
        sheet.replace(QStringLiteral("$left"), QStringLiteral("left"));
        sheet.replace(QStringLiteral("$right"), QStringLiteral("right"));
    }
    return sheet;
}

void applyLookAndFeel(QApplication& application, QTranslator& translator)
{
    const char* const fonts[] = {"common/DroidSans.ttf", "common/DroidSansArabic.ttf",
                                 "common/DroidSans-Bold.ttf"};
    bool first = true;
    for (const char* font : fonts)
    {
        const QString path = themeFilePath(QString::fromLatin1(font));
        QFontDatabase::addApplicationFont(path);
        if (first && logLevel() <= LOG_DEBUG)
            LogLine(LOG_DEBUG) << "Font path = " << path;
        first = false;
    }

    const QString language = readSetting(QStringLiteral("Product/Language"));
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "Language = " << language;
    if (language != QLatin1String("en"))
    {
        QLocale::setDefault(QLocale(language));
        translator.load(QStringLiteral("spreadsheet_%1").arg(language),
                        QStringLiteral(":/translations/translations"));
        application.installTranslator(&translator);
    }

    const QString direction = readSetting(QStringLiteral("System/Direction"));
    application.setStyleSheet(themedStyleSheet(direction));
    application.setLayoutDirection(direction == QLatin1String("ltr") ? Qt::LeftToRight : Qt::RightToLeft);
    if (logLevel() <= LOG_INFO)
        LogLine(LOG_INFO) << "Full Theme Path = " << readSetting(QStringLiteral("System/ThemeFolder"));
}

bool keepSecretsOutOfCoreFiles()
{
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
}
