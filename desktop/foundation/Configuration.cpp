/*
 * Works out where the program's files are and loads the INI files into three global maps for
 * settings, OID names and vendor properties. loadConfiguration fills them in layers, where a later
 * insert replaces an earlier one, and the read functions then look values up by "Section/key".
 * Developer mode moves the paths to a source tree beside the application folder. User preferences
 * are kept apart: they are read from and written to their own file on each call.
 */
#include "Configuration.h"

#include "ResultCodes.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

// The maps exist from program start, are replaced on each load and become null in freeSettings().
// The lookup functions below allow for null.
QMap<QString, QString>* configurationSettings = new QMap<QString, QString>;
QMap<QString, QString>* oidSettings = new QMap<QString, QString>;
QMap<QString, QString>* vendorSettings = new QMap<QString, QString>;

QString dataRootPath = QStringLiteral(ZEDKA_DATA_ROOT);
QString sysconfRootPath = QStringLiteral(ZEDKA_SYSCONF_ROOT);
QString libPath = QStringLiteral(ZEDKA_LIB_PATH);
QString lib64Path = QStringLiteral(ZEDKA_LIB64_PATH);
// Computed during static initialisation from the environment of that moment, which is why
// useAccountHomeWhenUnset() has to compute it again. It ends with a slash, so logDirectory() can
// return it as it is.
QString documentsPath =
    QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/");
const QString configurationFileName = QStringLiteral("/configuration.ini");
const QString oidsFileName = QStringLiteral("/oids.ini");
const QString userConfigFileName = QStringLiteral("/zedkaconf.ini");
const QString pathSeparator = QStringLiteral("/");
const QString vendorFolderName = QStringLiteral("/vendor/");
const QString starterLogFileName = QStringLiteral("/zedkastarterlog.log");

namespace
{
QString applicationFolderOverride;

// Relative to the application folder, three levels up: with the program in /src/build/desktop/bin
// this is /src/data_desk/.
const char developerTree[] = "/../../../data_desk/";

QString developerPath(const char* name)
{
    return applicationFolder() + QLatin1String(developerTree) + QLatin1String(name);
}

void logDeveloperSwitch()
{
    qDebug().noquote().nospace() << "DEBUG_KELMO_DEV = "
                                 << QString::fromLocal8Bit(qgetenv("DEBUG_KELMO_DEV"));
}

// Every key of an INI file into map; a missing file adds nothing.
void readIniInto(const QString& path, QMap<QString, QString>& map)
{
    // Keys come back as "Section/key", the form used by every lookup here. QSettings reads an
    // unquoted comma as a list separator, and toString() of such a list is empty, so values with
    // commas need quotes in the file. An existing key is overwritten, which makes the order of
    // calls decide which file wins.
    QSettings settings(path, QSettings::IniFormat);
    const QStringList keys = settings.allKeys();
    for (const QString& key : keys)
        map.insert(key, settings.value(key).toString());
}

// Takes the pointer by reference so that the global itself is redirected. Deleting null is
// allowed, so this also works after freeSettings().
void replaceMap(QMap<QString, QString>*& map)
{
    delete map;
    map = new QMap<QString, QString>;
}

QString mapValue(const QMap<QString, QString>* map, const QString& key)
{
    return map ? map->value(key) : QString();
}

// The first of the two library folders that holds name, into key.
bool findLibrary(const QString& name, const QString& key, QString& startupDetail)
{
    // The name is appended directly, so both folder paths must end with a slash. libPath is
    // preferred when both folders hold the file. If neither does, the setting is left alone and
    // startupDetail names both paths tried.
    const QString first = libPath + name;
    const QString second = lib64Path + name;
    if (QFile::exists(first))
        configurationSettings->insert(key, first);
    else if (QFile::exists(second))
        configurationSettings->insert(key, second);
    else
    {
        startupDetail =
            QCoreApplication::translate("QApplication", "%1 and %2 not found.").arg(first, second);
        return false;
    }
    return true;
}
} // namespace

bool developerMode()
{
    // Only the exact value "1" switches it on; "true" or "yes" does not.
    return qgetenv("DEBUG_KELMO_DEV") == "1";
}

QString applicationFolder()
{
    if (!applicationFolderOverride.isEmpty())
        return applicationFolderOverride;
    return QCoreApplication::applicationDirPath();
}

void setApplicationFolderForTesting(const QString& folder)
{
    // An empty folder restores the real application directory.
    applicationFolderOverride = folder;
}

AccountEntry accountEntry()
{
    AccountEntry account;
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // The call returns 0 even when the user has no entry, so found must be tested as well. The
    // strings it points to lie in buffer and are gone when this function returns.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    {
        account.name = found->pw_name;
        account.home = found->pw_dir;
    }
    return account;
}

void useAccountHomeWhenUnset()
{
    if (!qEnvironmentVariableIsEmpty("HOME"))
        return;
    const QByteArray home = accountEntry().home;
    // A relative home or the root directory is no use as a place for user files, so HOME then
    // stays unset.
    if (!home.startsWith('/') || home == "/")
        return;
    // HOME must be set before the next two lines, because QStandardPaths derives both folders from
    // it.
    qputenv("HOME", home);
    documentsPath = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/");
    defaultFileDialogFolder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
}

QString logDirectory()
{
    return developerMode() ? developerPath("log/") : documentsPath;
}

QString userConfigFilePath()
{
    return developerMode() ? developerPath("zedkaconf.ini") : documentsPath + userConfigFileName;
}

QString dataDirectory()
{
    // Ends with a slash in both modes, since loadConfiguration() appends the theme name directly.
    return developerMode() ? developerPath("") : dataRootPath + pathSeparator;
}

QString oidsFilePath()
{
    logDeveloperSwitch();
    return developerMode() ? developerPath("oids.ini") : dataRootPath + oidsFileName;
}

QString configurationFilePath()
{
    logDeveloperSwitch();
    return developerMode() ? developerPath("configuration.ini") : dataRootPath + configurationFileName;
}

QString localConfigurationFilePath()
{
    // Developer mode has no local file; the empty path makes loadConfiguration() skip that step.
    return developerMode() ? QString() : sysconfRootPath + configurationFileName;
}

QString vendorDirectory()
{
    return developerMode() ? developerPath("vendor/") : dataRootPath + vendorFolderName;
}

QString languageForLocale(const QLocale& locale)
{
    switch (locale.language())
    {
    // Portuguese of any country maps to "br", and a language not listed here falls back to
    // English.
    case QLocale::Portuguese:
        return QStringLiteral("br");
    case QLocale::Dutch:
        return QStringLiteral("nl");
    case QLocale::Arabic:
        return QStringLiteral("ar");
    default:
        return QStringLiteral("en");
    }
}

quint32 loadConfiguration(QString& startupDetail)
{

    const QString vendorPath = vendorDirectory() + QStringLiteral("properties.ini");
    qDebug().noquote().nospace() << "File Path Vendor Properties: " << vendorPath;
    // startupDetail is set before each step, so that after an error code it names the path
    // concerned. A missing vendor file is no error and leaves the map empty.
    startupDetail = vendorPath;
    replaceMap(vendorSettings);
    readIniInto(vendorPath, *vendorSettings);

    const QString configurationPath = configurationFilePath();
    qDebug().noquote().nospace() << "File Path Configuration: " << configurationPath;
    startupDetail = configurationPath;
    // Tested before the map is replaced, so on this failure the settings of an earlier load
    // remain.
    if (!QFile::exists(configurationPath))
        return ZEDKA_CONFIGURATION_MISSING;
    replaceMap(configurationSettings);
    readIniInto(configurationPath, *configurationSettings);
    // The administrator's settings win over the package's, which an upgrade replaces.
    const QString localPath = localConfigurationFilePath();
    if (!localPath.isEmpty())
    {
        qDebug().noquote().nospace() << "File Path Local Configuration: " << localPath;
        readIniInto(localPath, *configurationSettings);
    }

    const QString oidsPath = oidsFilePath();
    qDebug().noquote().nospace() << "File Path OID: " << oidsPath;
    startupDetail = oidsPath;
    replaceMap(oidSettings);
    readIniInto(oidsPath, *oidSettings);

    // The vendor folder is required only if its About action is on, so this test has to follow the
    // reading of the configuration.
    if (!QDir(vendorDirectory()).exists() && readSetting(QStringLiteral("Actions/AboutVendorAction")) == "on")
    {
        startupDetail = vendorDirectory();
        return ZEDKA_VENDOR_INFORMATION_MISSING;
    }

    // Runs after the INI files, so its values replace whatever they set for the same keys.
    const quint32 platform = setPlatformDefaults(startupDetail);
    if (platform != 0)
        return platform;

    configurationSettings->insert(QStringLiteral("Menus/TasksMenu"), QStringLiteral("off"));

    // "local" is resolved here and the result stored, so later readers see a real code. On a Dutch
    // system it becomes "nl" with direction "ltr"; only "ar" gives "rtl".
    QString language = readSetting(QStringLiteral("Product/Language"));
    if (language == QLatin1String("local"))
        language = languageForLocale(QLocale::system());
    configurationSettings->insert(QStringLiteral("Product/Language"), language);
    configurationSettings->insert(QStringLiteral("System/Direction"), language == QLatin1String("ar")
                                                                          ? QStringLiteral("rtl")
                                                                          : QStringLiteral("ltr"));

    // The built-in theme is a Qt resource folder and is not checked for existence; only an
    // external folder is.
    QString themeFolder = QStringLiteral("://defaulttheme/");
    if (readSetting(QStringLiteral("Product/ThemeType")) == QLatin1String("external"))
    {
        themeFolder =
            QStringLiteral("%1%2").arg(dataDirectory(), readSetting(QStringLiteral("Product/Theme")));
        qDebug().noquote().nospace() << "Theme Folder Path: " << themeFolder;
        startupDetail = themeFolder;
        if (!QDir(themeFolder).exists())
            return ZEDKA_THEME_FOLDER_MISSING;
    }
    // Must be stored before the next step, because themeFilePath() reads it back.
    configurationSettings->insert(QStringLiteral("System/ThemeFolder"), themeFolder);

    QString themeSettingsPath = themeFilePath(QStringLiteral("common/theme.ini"));
    // The built-in folder ends with a slash and themeFilePath() adds another, giving
    // "://defaulttheme//common/theme.ini". The replacement reduces it to
    // "://defaulttheme/common/theme.ini".
    themeSettingsPath.replace(QLatin1String("//common/"), QLatin1String("/common/"));
    qDebug().noquote().nospace() << "Settings Path " << themeSettingsPath;
    QMap<QString, QString> theme;
    readIniInto(themeSettingsPath, theme);
    qDebug() << theme.size();
    // Theme values go in last and so win over every earlier source, including the language and
    // direction set above.
    for (auto it = theme.cbegin(); it != theme.cend(); ++it)
        configurationSettings->insert(it.key(), it.value());
    return 0;
}

quint32 setPlatformDefaults(QString& startupDetail)
{
    configurationSettings->insert(QStringLiteral("Actions/TransferDigitalIDAction"), QStringLiteral("off"));
    configurationSettings->insert(QStringLiteral("Menus/TasksMenu"), QStringLiteral("off"));
    configurationSettings->insert(QStringLiteral("System/TrayIcon"), QStringLiteral("on"));
    // The first missing library ends the function, so startupDetail describes that one and the
    // second is not looked for.
    if (!findLibrary(QStringLiteral("libdunvalep11.so.3"), QStringLiteral("System/PKC11LibPath"),
                     startupDetail))
        return ZEDKA_COMPONENT_MISSING;
    if (!findLibrary(QStringLiteral("libdunvalejc.so.3"), QStringLiteral("System/JAVACARDLibPath"),
                     startupDetail))
        return ZEDKA_COMPONENT_MISSING;
    return 0;
}

void freeSettings()
{
    delete configurationSettings;
    // Set to null so that later lookups return empty strings instead of reading freed memory.
    configurationSettings = nullptr;
    delete oidSettings;
    oidSettings = nullptr;
    delete vendorSettings;
    vendorSettings = nullptr;
}

QString readSetting(const QString& key)
{
    return mapValue(configurationSettings, key);
}

QStringList keysWithPrefix(const QString& prefix)
{
    QStringList keys;
    if (!configurationSettings)
        return keys;
    // QMap iterates in ascending key order, so the result is sorted by key and not in file order.
    for (auto it = configurationSettings->cbegin(); it != configurationSettings->cend(); ++it)
        if (it.key().startsWith(prefix))
            keys.append(it.key());
    return keys;
}

QString oidName(const QString& key)
{
    return mapValue(oidSettings, key);
}

QString vendorProperty(const QString& key)
{
    return mapValue(vendorSettings, key);
}

QString themeFilePath(const QString& name)
{
    const QString folder = readSetting(QStringLiteral("System/ThemeFolder"));
    // Files under common/ are shared by both text directions. Other names go through the direction
    // folder: "a.png" with "rtl" becomes folder/rtl/a.png.
    if (name.startsWith(QLatin1String("common/")))
        return QStringLiteral("%1/%2").arg(folder, name);
    return QStringLiteral("%1/%2/%3").arg(folder, readSetting(QStringLiteral("System/Direction")), name);
}

QString readUserSetting(const QString& key)
{
    const QString path = userConfigFilePath();
    // A missing file and a missing key both give an empty string, so callers cannot tell them
    // apart.
    if (!QFile::exists(path))
        return QString();
    QSettings settings(path, QSettings::IniFormat);
    return settings.value(key, QString()).toString();
}

QString readProxyPassword()
{
    return readUserSecret(QStringLiteral("Preferences/Password"));
}

quint32 writeUserSetting(const QString& key, const QString& value)
{
    // The file holds the proxy password: it is made owner-only before anything
    // is written into it, and kept so.
    const QString path = userConfigFilePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray nativePath = QFile::encodeName(path);
    // The mode applies only if this call creates the file. Without O_TRUNC an existing file keeps
    // its contents, and the descriptor is closed at once because QSettings opens the file by
    // itself.
    const int fd = ::open(nativePath.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    {
        // The inner block matters: QSettings writes pending changes in its destructor, so the file
        // is on disk before its permissions are set.
        QSettings settings(path, QSettings::IniFormat);
        settings.setValue(key, value);
    }
    // A file that already existed keeps its old mode through open(), so the owner-only mode is set
    // again after each write.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return 0;
}
