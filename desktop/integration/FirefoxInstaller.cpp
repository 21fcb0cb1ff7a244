/*
 * Adds the token library to the module list of the user's Firefox profile, or takes it out. Both
 * directions first find the profile through profiles.ini, then edit its pkcs11.txt as a list of
 * sections. When that returns false, they load NSS's softoken at run time and have it change the
 * module database itself. The names of the libraries to load sit in one process-wide set that
 * tests can swap. The profile is looked up anew on every call, so the object keeps no state
 * between calls.
 */
#include "FirefoxInstaller.h"

#include "Log.h"
#include "Pkcs11Txt.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QStandardPaths>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

// Matched as a substring of each listed library, so an entry with a folder in front of this name
// counts as the same module.
const char* const firefoxModuleFileName = "libdunvalep11.so";
const char* const firefoxModuleName = "Morvane PKCS #11 Library";

namespace
{
// SECMODModuleDB compares only with OperationUninstall; it treats every other value as an install.
enum
{
    OperationInstall = 1,
    OperationUninstall = 2,
};

// Function codes of softoken's NSC_ModuleDBFunc. The numbers belong to NSS's interface and cannot
// be renumbered here.
enum
{
    NssDbList = 0,
    NssDbAdd = 1,
    NssDbDelete = 2,
    NssDbRelease = 3,
};

// NSS's own buffers for these strings are this size.
const int nssTextLimit = 259;

using ModuleDBFunc = char** (*)(unsigned long function, char* parameters, void* args);

// Filled at the first call and returned by reference, so that setNssLibrariesForTests can
// overwrite the set in place.
FirefoxInstaller::NssLibraries& nssLibraries()
{
    static FirefoxInstaller::NssLibraries libraries = FirefoxInstaller::defaultNssLibraries();
    return libraries;
}

// The caller has built the text before the level is tested; only the output is saved.
void logDebug(const QString& text)
{
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << text;
}

void logError(const QString& text)
{
    LogLine(LOG_ERROR) << text;
}

// profiles.ini as Firefox writes it: "[Section]" and "key=value" lines. QSettings
// would split a value at commas and eat backslashes.
using IniSections = QMap<QString, QMap<QString, QString>>;

// `order` gets the section names as they stand in the file, because the map sorts them. Keys above
// the first header go under the empty name, which is not put in `order`. A repeated section is
// merged and its later values win; a file that cannot be opened gives an empty map.
IniSections readIni(const QString& path, QStringList& order)
{
    IniSections sections;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return sections;
    QString section;
    for (const QByteArray& raw : file.readAll().split('\n'))
    {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        // "[Profile0]" has 10 characters, so mid(1, 8) leaves "Profile0".
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']')))
        {
            section = line.mid(1, line.size() - 2).trimmed();
            if (!order.contains(section))
                order.append(section);
            continue;
        }
        // Split at the first '=' only: "Path=a=b" gives the key "Path" and the value "a=b". A line
        // with no '=' or with nothing before it is skipped.
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0)
            continue;
        sections[section].insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    return sections;
}

// Firefox keeps a new user's profiles under XDG's config folder, and an older
// user's under ~/.mozilla, which it still prefers when that is there.
QStringList firefoxFolders()
{
    // GetFFConfigDir takes the first match, so the order is the preference. Both entries end in a
    // slash because file names and profile paths are appended directly.
    const QString home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    QString config = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = home + QStringLiteral("/.config");
    return {home + QStringLiteral("/.mozilla/firefox/"), config + QStringLiteral("/mozilla/firefox/")};
}

// A relative profile path must stay inside the Firefox folder.
bool escapesFolder(const QString& relative)
{
    // cleanPath resolves the inner steps: "a/../b" becomes "b" and passes, while "a/../../b"
    // becomes "../b" and is refused. Backslashes are turned first, since profileDirectory turns
    // them too and "..\b" would otherwise look like a plain name.
    const QString cleaned = QDir::cleanPath(QString(relative).replace(QLatin1Char('\\'), QLatin1Char('/')));
    return cleaned == QLatin1String("..") || cleaned.startsWith(QLatin1String("../"));
}

// Writes configDir only on success. `folder` must end in a slash.
bool profileDirectory(const QString& folder, const QString& path, bool relative, QString& configDir)
{
    if (relative && escapesFolder(path))
    {
        logError(QStringLiteral("Profile path leaves the Firefox folder: ") + path);
        return false;
    }
    QString directory = relative ? folder + path : path;
    if (!relative)
        logDebug(QStringLiteral("Profile Path2 = ") + directory);
    configDir = directory.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return true;
}

// `"` and `\` in NSS's quoted parameter values take a backslash.
QByteArray nssQuoted(const QByteArray& value)
{
    // Quoting can lengthen the value, so SECMODModuleDB measures its string after this step.
    QByteArray quoted;
    for (char c : value)
    {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted;
}

// The caller owns the returned handle and must dlclose it. On null, `error` holds the message for
// the last name tried, or what it held before if the list was empty.
void* openFirst(const QByteArrayList& names, int flags, QByteArray& error)
{
    for (const QByteArray& name : names)
    {
        if (void* handle = dlopen(name.constData(), flags))
            return handle;
        const char* text = dlerror();
        error = text ? QByteArray(text) : QByteArray();
    }
    return nullptr;
}
} // namespace

// Firefox's own folder is tried before the bare names, which dlopen looks up on the system's
// search path. libnspr4 leads the support list because the libraries after it depend on it.
FirefoxInstaller::NssLibraries FirefoxInstaller::defaultNssLibraries()
{
    NssLibraries libraries;
    for (const char* name : {"libnspr4.so", "libplds4.so", "libplc4.so", "libnssutil3.so"})
        libraries.support.append({QByteArray("/usr/lib/firefox/") + name, QByteArray(name)});
    libraries.sqlite = {"/usr/lib/firefox/libmozsqlite3.so", "/usr/lib64/firefox/libmozsqlite3.so",
                        "/usr/lib64/xulrunner-2/libmozsqlite3.so", "/usr/lib/xulrunner-2/libmozsqlite3.so",
                        "libmozsqlite3.so"};
    libraries.softoken = {"/usr/lib/firefox/libsoftokn3.so", "libsoftokn3.so"};
    return libraries;
}

void FirefoxInstaller::setNssLibrariesForTests(const NssLibraries& libraries)
{
    // The softoken list alone decides: when it is empty the defaults return, whatever the other
    // two lists hold.
    nssLibraries() = libraries.softoken.isEmpty() ? defaultNssLibraries() : libraries;
}

bool FirefoxInstaller::GetFFConfigDir(QString& configDir)
{
    const QStringList folders = firefoxFolders();
    QString folder;
    // The folder counts only if it holds a profiles.ini; an empty ~/.mozilla/firefox does not hide
    // the XDG one.
    for (const QString& candidate : folders)
        if (QFileInfo(candidate + QStringLiteral("profiles.ini")).isFile())
        {
            folder = candidate;
            break;
        }
    logDebug(QStringLiteral("Profile File Path = ") + (folder.isEmpty() ? folders.first() : folder));
    if (folder.isEmpty())
    {
        logError(QStringLiteral("Could not find Firefox Profile path = ") + folders.first() +
                 QStringLiteral("profiles.ini"));
        return false;
    }

    QStringList order;
    const IniSections ini = readIni(folder + QStringLiteral("profiles.ini"), order);

    // The profile Firefox opens is the one its install section names.
    for (const QString& name : order)
    {
        // Sections are taken in file order, and the first with a Default value settles the result:
        // if that path is refused, no later section is tried. A path that starts with '/' is
        // absolute, any other is put behind the Firefox folder.
        if (!name.startsWith(QLatin1String("Install")))
            continue;
        const QString path = ini[name].value(QStringLiteral("Default"));
        if (path.isEmpty())
            continue;
        logDebug(QStringLiteral("Value of '%1/Default' = ").arg(name) + path);
        return profileDirectory(folder, path, !path.startsWith(QLatin1Char('/')), configDir);
    }

    // A missing section gives an empty map here, which ends at the test for an empty path below.
    const QMap<QString, QString> top = ini.value(QString());
    QMap<QString, QString> profile = ini.value(QStringLiteral("Profile0"));
    if (top.contains(QStringLiteral("Profile")))
    {
        logDebug(QStringLiteral("Found the default profile"));
        if (top.value(QStringLiteral("Default")) == QLatin1String("1"))
            profile = top;
    }
    else if (logLevel() <= LOG_WARN)
        LogLine(LOG_WARN) << QStringLiteral(
            "The file profiles.ini not contains the configuration 'Profile'.");

    const QString path = profile.value(QStringLiteral("Path"));
    logDebug(QStringLiteral("Value of 'Path' in 'profiles.ini' file = ") + path);
    // Both keys must be there. Only the value "1" puts the path under the Firefox folder; with
    // another value it is used as it stands.
    const QString isRelative = profile.value(QStringLiteral("IsRelative"));
    if (path.isEmpty() || isRelative.isEmpty())
    {
        logError(QStringLiteral("Could not find firefox config path."));
        return false;
    }
    logDebug(QStringLiteral("Value of 'Profile0/Path = ") + path);
    logDebug(QStringLiteral("Value of 'Profile0/IsRelative' = ") + isRelative);
    return profileDirectory(folder, path, isRelative == QLatin1String("1"), configDir);
}

// Also false when the file holds a line without '='. The callers then leave the file alone, and
// DoInstallInBrowser and DoUninstallFromBrowser turn to softoken.
bool FirefoxInstaller::readModuleList(QByteArray& path, Pkcs11TxtSections& sections)
{
    QString directory;
    if (!GetFFConfigDir(directory))
        return false;
    path = directory.toUtf8() + "/pkcs11.txt";
    return ReadPkcs11Txt(path, sections);
}

// Looks at the lock link first and at the lock on .parentlock second, so a stale link alone does
// not make the profile busy. Without a profile the answer is false.
bool FirefoxInstaller::ProfileInUse()
{
    QString directory;
    if (!GetFFConfigDir(directory))
        return false;
    // The link points at the holder's address and process id ("IP:+PID"): it dangles by design,
    // and stays behind when Firefox is killed. As Firefox does, only a live holder counts.
    const QFileInfo link(directory + QStringLiteral("/lock"));
    // isSymLink looks at the link itself; an existence test would follow it and miss a dangling
    // one.
    if (link.isSymLink())
    {
        // readlink adds no terminating zero, so the text is cut to the size it returned.
        char buffer[256];
        const ssize_t size =
            ::readlink(QFile::encodeName(link.filePath()).constData(), buffer, sizeof buffer - 1);
        const QByteArray text = size > 0 ? QByteArray(buffer, int(size)) : QByteArray();
        const int at = text.lastIndexOf(":+");
        bool number = false;
        const long pid = at >= 0 ? text.mid(at + 2).toLong(&number) : 0;
        // Signal 0 sends nothing and only asks whether the process exists; EPERM means that it
        // does, under another user. The id is tested first because kill takes 0 and negative
        // numbers as process groups. Text without a usable id counts as held; a dead id goes on to
        // the file lock.
        if (!number || pid <= 0 || ::kill(pid_t(pid), 0) == 0 || errno == EPERM)
            return true;
    }
    const int fd = ::open(QFile::encodeName(directory + QStringLiteral("/.parentlock")).constData(),
                          O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    // The empty initializer zeroes the start and length, and a length of 0 reaches to the end of
    // the file: the whole file is asked about.
    struct flock lock
    {
    };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_GETLK takes no lock. It sets the type to F_UNLCK if a write lock could be had, and
    // otherwise describes the lock in the way.
    const bool held = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

// A module that is already listed gives true without a write. False means that the list could not
// be read or written.
bool FirefoxInstaller::FireFox58Install(const char* szModuleFileName)
{
    QByteArray path;
    Pkcs11TxtSections sections;
    if (!readModuleList(path, sections))
        return false;
    for (const Pkcs11TxtSection& section : sections)
    {
        QByteArray library;
        if (section.Find("library", library) && library.contains(szModuleFileName))
            return true;
    }
    // Goes at the end, so the existing sections keep their order.
    Pkcs11TxtSection module;
    module.Set("library", szModuleFileName);
    module.Set("name", firefoxModuleName);
    sections.append(module);
    return WritePkcs11Txt(path, sections);
}

// Rewrites the list without the matching sections, however many there are. With no match the same
// sections are written back and the result is still true.
bool FirefoxInstaller::FireFox58Uninstall(const char* szModuleFileName)
{
    QByteArray path;
    Pkcs11TxtSections sections;
    if (!readModuleList(path, sections))
        return false;
    Pkcs11TxtSections kept;
    for (const Pkcs11TxtSection& section : sections)
    {
        QByteArray library;
        // A section without a library key is kept, since nothing ties it to this module.
        if (!section.Find("library", library) || !library.contains(szModuleFileName))
            kept.append(section);
    }
    return WritePkcs11Txt(path, kept);
}

// Works in a fixed order: profile, parameter strings, support libraries, SQLite, softoken, then
// the list call before the change.
bool FirefoxInstaller::SECMODModuleDB(unsigned long operation, const char* tszBrowserExecutable,
                                      const char* szModuleFileName)
{
    Q_UNUSED(tszBrowserExecutable)
    QString directory;
    if (!GetFFConfigDir(directory))
        return false;
    logDebug(QStringLiteral("Directory Firefox = ") + directory);

    // A cut string would name another folder or module: refuse before loading NSS.
    QByteArray parameters = "configDir=\"" + nssQuoted(directory.toUtf8()) + "\"";
    // With the names above: library=libdunvalep11.so name=[Morvane PKCS #11 Library], 56 bytes.
    // The brackets hold the name together across its spaces.
    QByteArray spec = QByteArray("library=") + szModuleFileName + " name=[" + firefoxModuleName + "]";
    // configDir="" takes 12 bytes by itself, so a quoted path of 247 bytes just fits 259 and one
    // of 248 is refused.
    if (parameters.size() > nssTextLimit || spec.size() > nssTextLimit)
    {
        logError(QStringLiteral("Firefox profile path or module name too long for NSS: ") + directory);
        return false;
    }

    const NssLibraries& names = nssLibraries();
    QList<void*> support;
    // Closes in reverse order of loading, so that a library goes before those it was loaded on top
    // of. SQLite comes as an argument because it is opened later and may be null.
    auto closeAll = [&support](void* sqlite)
    {
        for (int i = support.size() - 1; i >= 0; --i)
            dlclose(support[i]);
        if (sqlite)
            dlclose(sqlite);
    };
    QByteArray error;
    // One library from each list is required. The first list with no loadable name gives up and
    // closes those already opened.
    for (const QByteArrayList& candidates : names.support)
    {
        void* handle = openFirst(candidates, RTLD_LAZY | RTLD_LOCAL, error);
        if (!handle)
        {
            logError(QStringLiteral("Error open lib = ") + QString::fromLocal8Bit(error));
            closeAll(nullptr);
            return false;
        }
        support.append(handle);
    }
    // Mozilla's own SQLite is optional: the system NSS brings its own.
    void* sqlite = openFirst(names.sqlite, RTLD_LAZY, error);

    void* softoken = nullptr;
    for (const QByteArray& name : names.softoken)
    {
        // Compares addresses, which works because `name` refers into the list itself. Only the
        // first candidate is loaded with RTLD_GLOBAL, which offers its symbols to libraries loaded
        // afterwards.
        const bool first = &name == &names.softoken.first();
        softoken = dlopen(name.constData(), first ? RTLD_LAZY | RTLD_GLOBAL : RTLD_LAZY);
        if (softoken)
            break;
        const char* text = dlerror();
        logError(QStringLiteral("Error open lib = ") + QString::fromLocal8Bit(text ? text : ""));
    }
    if (!softoken)
    {
        closeAll(sqlite);
        return false;
    }
    const auto moduleDB = reinterpret_cast<ModuleDBFunc>(dlsym(softoken, "NSC_ModuleDBFunc"));
    if (!moduleDB)
    {
        dlclose(softoken);
        closeAll(sqlite);
        return false;
    }

    logDebug(QStringLiteral("Module to be used is = ") + QString::fromUtf8(spec));
    logDebug(QStringLiteral("Configuration to be used is = ") + QString::fromUtf8(parameters));

    bool present = false;
    // The array ends with a null pointer and belongs to softoken, so it goes back through the
    // release call and not through free. A null list leaves `present` false.
    if (char** list = moduleDB(NssDbList, parameters.data(), nullptr))
    {
        for (char** entry = list; *entry; ++entry)
            if (std::strstr(*entry, szModuleFileName))
            {
                present = true;
                logDebug(QStringLiteral("The Module is already installed."));
            }
        moduleDB(NssDbRelease, parameters.data(), list);
    }

    bool ok = true;
    // Removing a module that is not listed succeeds without a call. For an install `present` is
    // not consulted.
    if (operation == OperationUninstall)
    {
        if (present)
            ok = moduleDB(NssDbDelete, parameters.data(), spec.data()) != nullptr;
    }
    else
        ok = moduleDB(NssDbAdd, parameters.data(), spec.data()) != nullptr;

    // Softoken goes first, as it uses the other libraries; moduleDB must not be called after this.
    dlclose(softoken);
    if (!ok)
    {
        logError(QStringLiteral("Morvane Module was not installed in Firefox (secmod.db)"));
        closeAll(sqlite);
        return false;
    }
    logDebug(QStringLiteral("Morvane Module was installed in Firefox (secmod.db)"));
    return true;
}

// Softoken is the second choice for whatever reason the first failed: no profile, no readable
// pkcs11.txt or a failed write. The executable's path is handed on but does not affect the result.
bool FirefoxInstaller::DoInstallInBrowser(const QByteArray& szBrowserExecutable)
{
    if (FireFox58Install(firefoxModuleFileName))
        return true;
    return SECMODModuleDB(OperationInstall, szBrowserExecutable.constData(), firefoxModuleFileName);
}

// A readable pkcs11.txt that never named the module counts as success once it is rewritten, so
// softoken is not loaded then.
bool FirefoxInstaller::DoUninstallFromBrowser(const QByteArray& szBrowserExecutable)
{
    if (FireFox58Uninstall(firefoxModuleFileName))
        return true;
    return SECMODModuleDB(OperationUninstall, szBrowserExecutable.constData(), firefoxModuleFileName);
}
