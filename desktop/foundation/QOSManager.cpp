/*
 * Answers questions about the installation and the system from the shared registry, the file
 * system and Qt's system queries. Reads of single product values go through readValue, which
 * checks the type and hands raw bytes to the string and integer getters; these log a failure and
 * return an empty text or zero in place of a code. The card listing walks the sub-keys under the
 * same product key, and the library listing probes two folders for a fixed table of files.
 * Questions with no answer on this platform return ZEDKA_NOT_SUPPORTED and leave their arguments
 * untouched.
 */
#include "QOSManager.h"

#include "Configuration.h"
#include "Log.h"
#include "ResultCodes.h"
#include "Regwrapper.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QShortcut>
#include <QSysInfo>

#include <vector>

namespace
{
const char* const className = "QOSManager";
const int logCategory = 1;
const char* const productKey = "SOFTWARE\\Dunvale\\Morvane\\2.0";
const Regwrapper::HKEY localMachine = DUNVALE_PREDEFINED_HKEY(0x80000002);

struct ProductLibrary
{
    const char* file;
    const char* description;
};
const ProductLibrary productLibraries[] = {
    {"libdunvalejc.so.3", "Java Card Handling Library"},
    {"libdunvalep11.so.3", "PKCS #11 Cryptoki Library"},
    {"libdunvaledlglib.so.3", "Dialog Library"},
    {"libdunvaledlg.so.3", "Common dialogs"},
};

// Keeps one registry key open for the length of a scope. Callers must test code before they use
// handle; the destructor closes the handle only after a successful open. Copying is deleted
// because two copies would close the same handle twice.
class OpenKey
{
  public:
    OpenKey(Regwrapper::HKEY parent, const char* path)
    {
        code = Regwrapper::OpenKey(parent, path, Regwrapper::REG_ACCESS_READ, &handle);
    }
    ~OpenKey()
    {
        if (code == 0)
            Regwrapper::CloseKey(handle);
    }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;

    Regwrapper::HKEY handle = nullptr;
    Regwrapper::LONG code;
};

// The value's bytes when it has the wanted type; otherwise the registry's code or 0x80001003.
quint32 readValue(const char* valueName, Regwrapper::DWORD wanted, QByteArray& bytes)
{
    OpenKey key(localMachine, productKey);
    if (key.code != 0)
        return quint32(key.code);
    Regwrapper::DWORD type = 0;
    Regwrapper::DWORD size = 0;
    // The null buffer makes this a question about type and size only; the second query fetches the
    // bytes once the array has room for them.
    Regwrapper::LONG code = Regwrapper::QueryValue(key.handle, valueName, &type, nullptr, &size);
    if (code != 0)
        return quint32(code);
    if (type != wanted)
        return ZEDKA_INVALID_FORMAT;
    bytes.resize(int(size));
    code = Regwrapper::QueryValue(key.handle, valueName, &type,
                                  reinterpret_cast<unsigned char*>(bytes.data()), &size);
    if (code != 0)
        return quint32(code);
    // The second query writes its own count into size, so the array is cut to what was really
    // delivered.
    bytes.resize(int(size));
    return 0;
}

void logRegistryError(quint32 code)
{
    if (logLevel() <= LOG_ERROR)
        LogLine(LOG_ERROR) << qPrintable(
            QStringLiteral("Error reading the value from registry:(0x%1)").arg(resultCodeText(code)));
}

// At most 16 bytes of a card model's value; empty (with its ERROR line) when unreadable.
QByteArray readModelValue(Regwrapper::HKEY key, const char* name)
{
    unsigned char buffer[16];
    Regwrapper::DWORD type = 0;
    Regwrapper::DWORD length = sizeof buffer;
    const Regwrapper::LONG code = Regwrapper::QueryValue(key, name, &type, buffer, &length);
    if (code != 0)
    {
        if (logLevel() <= LOG_ERROR)
            LogLine(LOG_ERROR) << qPrintable(
                QStringLiteral("Error in QueryValue. Error = %1").arg(QString::number(quint32(code), 16)));
        return QByteArray();
    }
    return QByteArray(reinterpret_cast<const char*>(buffer), int(length));
}

// Fills the record from folder; true when the library is there.
bool lookUp(LibraryInfo& info, const QString& folder, const QString& file)
{
    // The caller passes info.name itself as file, so the path must be built before name is
    // overwritten below. It also stays set when the library is missing, and then shows the last
    // folder tried.
    info.path = folder + file;
    const QFileInfo entry(info.path);
    if (!entry.exists())
        return false;
    info.found = true;
    info.name = entry.completeBaseName();
    // The versioned name is often a symbolic link, so the version is taken from the link's target:
    // libdunvalejc.so.3 pointing to libdunvalejc.so.3.1.2 gives "3.1.2", and without a link it
    // gives "3".
    const QString resolved = QFileInfo(entry.canonicalFilePath()).fileName();
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("\\.so\\.([0-9.]*)")).match(resolved);
    info.version = match.hasMatch() ? match.captured(1) : QString();
    return true;
}
} // namespace

QString QOSManager::getStringInRegistry(const char* valueName)
{
    LogScope scope(logCategory, "getStringInRegistry", className);
    QByteArray bytes;
    const quint32 code = readValue(valueName, Regwrapper::REG_SZ, bytes);
    if (code != 0)
    {
        logRegistryError(code);
        return QString();
    }
    // Stored text may carry its terminating zero, so the length stops at the first zero byte, or
    // at the array's end when there is none.
    return QString::fromUtf8(bytes.constData(), int(qstrnlen(bytes.constData(), uint(bytes.size()))));
}

// Zero is also the result of a failed read; only the log line tells it from a stored zero.
quint32 QOSManager::getIntegerInRegistry(const char* valueName)
{
    LogScope scope(logCategory, "getIntegerInRegistry", className);
    QByteArray bytes;
    quint32 code = readValue(valueName, Regwrapper::REG_DWORD, bytes);
    // The copy below takes exactly four bytes, so a value of another size is refused even when its
    // type is right.
    if (code == 0 && bytes.size() != 4)
        code = ZEDKA_INVALID_FORMAT;
    if (code != 0)
    {
        logRegistryError(code);
        return 0;
    }
    quint32 value = 0;
    memcpy(&value, bytes.constData(), 4);
    return value;
}

quint32 QOSManager::enumerateSupportedSmartCards(QList<SmartCardModel>& models)
{
    LogScope scope(logCategory, "enumerateSupportedSmartCards", className);
    OpenKey cards(localMachine, (QByteArray(productKey) + "\\Cards").constData());
    // A product without a Cards key counts as one with no card models: the list is left as it was
    // and the result is success.
    if (cards.code != 0)
    {
        scope.result = 0;
        return 0;
    }
    std::vector<char> name(4096);
    for (Regwrapper::DWORD index = 0;; ++index)
    {
        // EnumKey gets length by pointer, so the full capacity is set again on each pass and not
        // left at the previous name's length.
        Regwrapper::DWORD length = Regwrapper::DWORD(name.size());
        if (Regwrapper::EnumKey(cards.handle, index, name.data(), &length) != 0)
            break;
        SmartCardModel record;
        record.name = QString::fromLocal8Bit(name.data());
        OpenKey card(cards.handle, name.data());
        // A sub-key that can't be opened is left out of the list, and the walk goes on with the
        // next index.
        if (card.code != 0)
            continue;
        record.model = readModelValue(card.handle, "Model");
        record.mask = readModelValue(card.handle, "Mask");
        models.append(record);
    }
    // Every sub-key was walked: an unreadable value only leaves its own field empty.
    scope.result = 0;
    return 0;
}

quint32 QOSManager::enumerateSupportedSmartCards(QList<SmartCardInfo>&)
{
    LogScope scope(logCategory, "enumerateSupportedSmartCards", className);
    scope.result = int(ZEDKA_NOT_SUPPORTED);
    return ZEDKA_NOT_SUPPORTED;
}

quint32 QOSManager::getSmartCardInfo(const QString&, SmartCardInfo&)
{
    LogScope scope(logCategory, "getSmartCardInfo", className);
    scope.result = int(ZEDKA_NOT_SUPPORTED);
    return ZEDKA_NOT_SUPPORTED;
}

quint32 QOSManager::getOSInformation(OSInformation& info)
{
    LogScope scope(logCategory, "getOSInformation", className);
    info.name = QStringLiteral("Linux");
    info.version = QSysInfo::prettyProductName() + QStringLiteral(", ") + QSysInfo::kernelVersion() +
                   QStringLiteral(" ") + QSysInfo::currentCpuArchitecture();
    // This is the name of the Qt platform plugin in use, such as "xcb", so it needs the
    // QGuiApplication to exist.
    info.platform = QGuiApplication::platformName();
    scope.result = 0;
    return 0;
}

quint32 QOSManager::enumerateLibrariesInfos(QVector<LibraryInfo>& libraries)
{
    LogScope scope(logCategory, "enumerateLibrariesInfos", className);
    for (const ProductLibrary& library : productLibraries)
    {
        LibraryInfo info;
        info.description = QString::fromLatin1(library.description);
        // A library found in neither folder is still listed, with found false and this full file
        // name; lookUp replaces the name only when the file exists.
        info.name = QString::fromLatin1(library.file);
        if (!lookUp(info, libPath, info.name))
            lookUp(info, lib64Path, info.name);
        libraries.append(info);
    }
    scope.result = 0;
    return 0;
}

quint32 QOSManager::findSystemDigitalID(QByteArray&)
{
    LogScope scope(logCategory, "findSystemDigitalID", className);
    scope.result = int(ZEDKA_NOT_SUPPORTED);
    return ZEDKA_NOT_SUPPORTED;
}

QKeySequence keySequenceFromText(const QString& text)
{
    return QKeySequence::fromString(text, QKeySequence::NativeText);
}

QString shortcutText(QShortcut* shortcut)
{
    return shortcut ? shortcut->key().toString(QKeySequence::PortableText) : QString();
}

void emptyWidgetHook(QWidget*) {}
