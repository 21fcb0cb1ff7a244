/*
 * Answers questions about a Java Card token by calling the forwarders inherited from
 * QJavaCardWrapper and turning their raw bytes into text or flags. The recycle counter and the
 * applet version are asked for twice, first for the size and then for the bytes, and both answers
 * are checked before use. The capability answer is instead an address and a length, behind which
 * lies a DER BIT STRING. The class adds no state of its own; it needs the table that initialize()
 * loads, and a return of 0 means success.
 */
#include "QJavaCardManager.h"

#include "DerCodec.h"
#include "Log.h"
#include "ResultCodes.h"

#include <QVector>

#include <cstring>

namespace
{
const int logCategory = 8;
const char* const className = "QJavaCardManager";
const quint32 versionType = 0;
const quint32 versionLength = 4;
const quint32 recycleCounterType = 1;
const quint32 capabilitiesType = 2;
// In DER, 24 flags take 3 bytes, plus one each for the tag, the length and the count of unused
// bits: 6 in all, within the 16 of kMaxCapabilityLength.
const int capabilityFlags = 24;
// The recycle counter is two bytes; a larger size answer is refused before anything is allocated.
const quint32 maxCounterLength = 256;

QString hexCode(quint32 code)
{
    return QStringLiteral("0x%1").arg(code, 0, 16);
}

void logError(const QString& text)
{
    if (logLevel() <= LOG_ERROR)
        LogLine(LOG_ERROR) << text;
}

quint32 unusable(const char* what)
{
    logError(QStringLiteral("The Java Card library gave an unusable %1 answer (0x%2)")
                 .arg(QString::fromLatin1(what))
                 .arg(ZEDKA_APPLET_INFO_NOT_AVAILABLE, 0, 16));
    return ZEDKA_APPLET_INFO_NOT_AVAILABLE;
}
} // namespace

QJavaCardManager::QJavaCardManager() = default;

quint32 QJavaCardManager::getAppletInfo(const char* readerName, quint32 infoType, void* buffer,
                                        quint32* length)
{
    LogScope scope(logCategory, "getAppletInfo", className);
    return JC_GetAppletInfo(readerName, infoType, buffer, length);
}

quint32 QJavaCardManager::getRecyleCount(const char* readerName, QString* text)
{
    LogScope scope(logCategory, "getRecyleCount", className);
    quint32 length = 0;
    quint32 rv = JC_GetAppletInfo(readerName, recycleCounterType, nullptr, &length);
    if (rv != 0)
    {
        logError(QStringLiteral("Error getting recycle count value (getting size). Error Code = %1")
                     .arg(hexCode(rv)));
        return rv;
    }
    if (length < 2 || length > maxCounterLength)
        return unusable("recycle counter");
    QVector<unsigned char> counter(int(length), 0);
    // A separate variable, because the library may change it: length keeps the allocated size that
    // the new value is checked against.
    quint32 read = length;
    rv = JC_GetAppletInfo(readerName, recycleCounterType, counter.data(), &read);
    if (rv != 0)
    {
        logError(QStringLiteral("Error getting recycle count value . Error Code = %1").arg(hexCode(rv)));
        return rv;
    }
    // Never more than was allocated, never less than the two bytes read below.
    if (read < 2 || read > length)
        return unusable("recycle counter");
    const unsigned used = counter.at(0);
    const unsigned limit = counter.at(1);
    // The text shows limit - 1 as the maximum: bytes 3 and 11 give "Used 3 / Maximum 10". The test
    // also means limit is at least 1, so the subtraction cannot wrap. When used has reached limit,
    // 0 is returned and text stays as the caller set it.
    if (used < limit)
    {
        *text = tr("Used %1 / Maximum %2").arg(used).arg(limit - 1);
        if (logLevel() <= LOG_DEBUG)
            LogLine(LOG_DEBUG) << "Recycle Count = " + *text;
    }
    return 0;
}

quint32 QJavaCardManager::getAppletVersion(const char* readerName, QString* version)
{
    LogScope scope(logCategory, "getAppletVersion", className);
    quint32 length = 0;
    quint32 rv = JC_GetAppletInfo(readerName, versionType, nullptr, &length);
    if (rv != 0)
        return rv;
    if (length < versionLength || length > maxCounterLength)
        return unusable("applet version");
    QVector<unsigned char> bytes(int(length), 0);
    quint32 read = length;
    rv = JC_GetAppletInfo(readerName, versionType, bytes.data(), &read);
    if (rv != 0)
        return rv;
    if (read < versionLength || read > length)
        return unusable("applet version");
    *version =
        QStringLiteral("%1.%2.%3.%4").arg(bytes.at(0)).arg(bytes.at(1)).arg(bytes.at(2)).arg(bytes.at(3));
    return 0;
}

quint32 QJavaCardManager::getSecureMessaging(const char* readerName, bool* enabled)
{
    LogScope scope(logCategory, "getSecureMessaging", className);
    // The library puts an address here, not the encoding itself. Eight bytes hold a pointer of 32
    // or 64 bits, and the zero fill makes an answer that wrote nothing show up as a null address.
    unsigned char field[8] = {};
    quint32 length = sizeof field;
    const quint32 rv = JC_GetAppletInfo(readerName, capabilitiesType, field, &length);
    if (rv != 0)
    {
        logError(QStringLiteral("Error getting secure messaging value . Error Code = %1").arg(hexCode(rv)));
        return rv;
    }
    const unsigned char* address = nullptr;
    std::memcpy(&address, field, sizeof address);
    if (address == nullptr || length == 0 || length > kMaxCapabilityLength)
        return unusable("applet capability");
    const asn1_tevra::CDerString der(address, length);
    unsigned char flags[capabilityFlags] = {};
    // Tag and length are checked before the value is decoded, as || stops at the first failure;
    // 0x03 is the DER tag of a BIT STRING.
    if (der.RawTag() != 0x03 || !der.IsValConsistent() ||
        !asn1_tevra::BitStringDecodeValue(der.Val(), capabilityFlags, flags))
        return unusable("applet capability");
    *enabled = flags[21] != 0 || flags[22] != 0;
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << (*enabled ? "Token has secure message enable"
                                        : "Token has not secure message.");
    return 0;
}

quint32 QJavaCardManager::isAJavaCard(const char* readerName, bool* isJavaCard, bool* isInitialized)
{
    LogScope scope(logCategory, "isAJavaCard", className);
    if (!hasFunctionList())
        return ZEDKA_LIBRARY_NOT_LOADED;
    // Each flag goes in as 1 if the caller passed a pointer for it and as 0 if not. The outputs
    // are filled whatever the call returns, so they count only with a return of 0.
    unsigned char javaCardFlag = isJavaCard != nullptr ? 1 : 0;
    unsigned char initializedFlag = isInitialized != nullptr ? 1 : 0;
    const quint32 rv = JC_IsAJavaCard(readerName, &javaCardFlag, &initializedFlag);
    if (isJavaCard != nullptr)
        *isJavaCard = javaCardFlag != 0;
    if (isInitialized != nullptr)
        *isInitialized = initializedFlag != 0;
    return rv;
}

quint32 QJavaCardManager::get_VersionJavaCard()
{
    LogScope scope(logCategory, "get_VersionJavaCard", className);
    return get_Version();
}

quint32 QJavaCardManager::getCardInfo(const char* readerName, char* buffer, quint32* length)
{
    LogScope scope(logCategory, "getCardInfo", className);
    return JC_GetCardInfo(readerName, buffer, length);
}

quint32 QJavaCardManager::getCardKey(const char* readerName, unsigned char* buffer, quint32* length)
{
    LogScope scope(logCategory, "getCardKey", className);
    return JC_GetCardKey(readerName, buffer, length);
}

quint32 QJavaCardManager::recycleCard(const char* readerName)
{
    LogScope scope(logCategory, "recycleCard", className);
    // Tested first because get_Version() gives 0 without a table, which would be reported as a
    // card that cannot be recycled. With a table, version 5 is refused and version 6 goes on to
    // JC_TerminateCurrentApp.
    if (!hasFunctionList())
        return ZEDKA_LIBRARY_NOT_LOADED;
    if (get_Version() < kRecycleVersion)
        return ZEDKA_JAVACARD_CANNOT_RECYCLE;
    return JC_TerminateCurrentApp(readerName);
}
