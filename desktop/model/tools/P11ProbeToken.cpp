/*
 * Runs the probe's token commands: it dumps a slot's token information, queries or recycles a Java
 * Card, and lists the certificate cache or one certificate's chain as text lines. runTokenCommand
 * checks the arguments, picks a handler and passes on its result code. The Java Card handlers
 * first turn the slot number into a reader name, because the card library is addressed by name and
 * not by slot. The cache handler fills the manager's cache from the present tokens before it reads
 * anything from it.
 */
#include "P11ProbeToken.h"

#include "GuiUtilities.h"
#include "QJavaCardManager.h"
#include "QPKCSManager.h"
#include "QSystemCertificate.h"
#include "ResultCodes.h"
#include "TokenInformation.h"

#include <QByteArray>

namespace
{
// Lower-case digits without padding: 255 becomes 0xff and 0 becomes 0x0.
QString hex(quint64 value)
{
    return QStringLiteral("0x%1").arg(value, 0, 16);
}

// Base 0 lets the prefix choose the number base: "16" and "0x10" both give slot 16, while "010" is
// octal and gives 8. Slot ids printed by hex() can therefore be typed back in. Text that is no
// number sets the slot to 0 and returns false, so check the result before using the slot.
bool parseSlot(const QString& text, CK_SLOT_ID* slot)
{
    bool ok = false;
    *slot = CK_SLOT_ID(text.toULongLong(&ok, 0));
    return ok;
}

// CK_DATE is eight characters in a row, four for the year and two each for month and day, with no
// terminating null, so the length comes from the struct's size. 9 May 2031 prints as 20310509.
QString date(const CK_DATE& d)
{
    return QString::fromLatin1(reinterpret_cast<const char*>(&d), int(sizeof d));
}

// A null credential prints nothing, so absent lines mean that the token information holds no such
// credential. The name is put before each field, as in userPin.maxTries=, to keep the credentials
// apart in the output.
void printCredential(const QString& name, const Credentials* c, QTextStream& out)
{
    if (c == nullptr)
        return;
    const QString p = name + ".";
    out << p << "notWritable=" << int(c->notWritable) << "\n"
        << p << "notUnlockable=" << int(c->notUnlockable) << "\n"
        << p << "countLow=" << int(c->countLow) << "\n"
        << p << "finalTry=" << int(c->finalTry) << "\n"
        << p << "locked=" << int(c->locked) << "\n"
        << p << "expired=" << int(c->expired) << "\n"
        << p << "hasTimeout=" << int(c->hasTimeout) << "\n"
        << p << "protectedAuthenticationPath=" << int(c->protectedAuthenticationPath) << "\n"
        << p << "initialized=" << int(c->initialized) << "\n"
        << p << "credentialKind=" << hex(c->credentialKind) << "\n"
        << p << "maxTries=" << c->maxTries << "\n"
        << p << "triesRemaining=" << c->triesRemaining << "\n"
        << p << "minPinLen=" << c->minPinLen << "\n"
        << p << "maxPinLen=" << c->maxPinLen << "\n"
        << p << "timeout=" << c->timeout << "\n"
        << p << "lastChange=" << date(c->lastChange) << "\n";
}

quint32 printTokenInformation(QPKCSManager& manager, QJavaCardManager* javaCard, CK_SLOT_ID slot,
                              QTextStream& out)
{
    TokenInformation info(&manager, javaCard, slot, 0);
    info.Refresh(slot);
    // The pairs copy the booleans, so this table must be built after Refresh has filled them. Its
    // order is the order of the output lines.
    const std::pair<const char*, bool> flags[] = {
        {"modelNotC0", info.modelNotC0},
        {"model04", info.model04},
        {"fingerprintNotWritable", info.fingerprintNotWritable},
        {"protectedAuthenticationPath", info.protectedAuthenticationPath},
        {"hasFingerprints", info.hasFingerprints},
        {"userPinProtectedPath", info.userPinProtectedPath},
        {"hasUserPinCredential", info.hasUserPinCredential},
        {"fingerprintsWritable", info.fingerprintsWritable},
        {"loginRequired", info.loginRequired},
        {"writeProtected", info.writeProtected},
        {"userPinCountLow", info.userPinCountLow},
        {"userPinFinalTry", info.userPinFinalTry},
        {"userPinLocked", info.userPinLocked},
        {"soPinCountLow", info.soPinCountLow},
        {"soPinFinalTry", info.soPinFinalTry},
        {"userPinHasTimeout", info.userPinHasTimeout},
        {"soPinLocked", info.soPinLocked},
        {"userPinToBeChanged", info.userPinToBeChanged},
        {"utilityModel", info.utilityModel},
        {"hasSignerPin", info.hasSignerPin},
        {"noUtilityLabel", info.noUtilityLabel},
        {"modelPatternA", info.modelPatternA},
        {"modelPatternB", info.modelPatternB},
        {"initialized", info.initialized},
        {"userPinInitialized", info.userPinInitialized},
        {"filled", info.filled},
        {"blocked", info.blocked},
        {"model18or19", info.model18or19},
        {"model19", info.model19},
        {"model33", info.model33},
        {"loginPossible", info.loginPossible},
        {"authKeyInitialized", info.authKeyInitialized},
    };
    out << "state=" << info.state << "\n"
        << "slotID=" << hex(info.slotID) << "\n"
        << "label=" << info.label << "\n"
        << "tokenLabel=" << info.tokenLabel << "\n"
        << "manufacturerID=" << info.manufacturerID << "\n"
        << "model=" << info.model << "\n"
        << "serialNumber=" << info.serialNumber << "\n";
    for (const auto& flag : flags)
        out << flag.first << "=" << int(flag.second) << "\n";
    out << "totalPublicMemory=" << info.totalPublicMemory << "\n"
        << "freePublicMemory=" << info.freePublicMemory << "\n"
        << "totalPrivateMemory=" << info.totalPrivateMemory << "\n"
        << "freePrivateMemory=" << info.freePrivateMemory << "\n"
        << "minPinLen=" << info.minPinLen << "\n"
        << "maxPinLen=" << info.maxPinLen << "\n"
        << "minRsaKeySize=" << info.minRsaKeySize << "\n"
        << "maxRsaKeySize=" << info.maxRsaKeySize << "\n"
        << "fingerprints=" << info.fingerprints.size() << "\n";
    printCredential("authKey", info.authKey, out);
    printCredential("userPin", info.userPin, out);
    printCredential("soPin", info.soPin, out);
    printCredential("signerPin", info.signerPin, out);
    // Numbering starts at 3, so two entries print as fingerprint3 and fingerprint4. A null entry
    // prints nothing but still uses up its number.
    for (int i = 0; i < info.fingerprints.size(); ++i)
        printCredential(QStringLiteral("fingerprint%1").arg(i + 3), info.fingerprints.at(i), out);
    // What could not be read shows in the state.
    return 0;
}

// The reader's name as the Java Card library takes it: the slot description in Latin-1.
quint32 readerName(QPKCSManager& manager, CK_SLOT_ID slot, QByteArray* name)
{
    CK_SLOT_INFO info{};
    const quint32 rv = manager.getSlotInfo(slot, &info);
    // PKCS #11 pads the description with blanks and does not end it with a null, which is why the
    // field's size goes along. On failure the name stays as the caller set it.
    if (rv == 0)
        *name = fromFixedUtf8(info.slotDescription, int(sizeof info.slotDescription)).toLatin1();
    return rv;
}

// Prints "name=value" or "name rv 0x..."; the first failure is the command's result.
void item(QTextStream& out, const char* name, quint32 rv, const QString& value, quint32* first)
{
    if (rv == 0)
        out << name << "=" << value << "\n";
    else
        out << name << " rv " << hex(rv) << "\n";
    // Keeps the earliest failure: results 0, 5, 0, 6 leave 5. While nothing has failed, storing
    // another 0 changes nothing.
    if (*first == 0)
        *first = rv;
}

// Only a failure to get the reader name ends this early. After that each query reports its own
// outcome, so one failing call does not hide the values that follow it.
quint32 printJavaCard(QPKCSManager& manager, QJavaCardManager& javaCard, CK_SLOT_ID slot, QTextStream& out)
{
    QByteArray reader;
    quint32 rv = readerName(manager, slot, &reader);
    if (rv != 0)
        return rv;
    quint32 first = 0;
    out << "jcVersion=" << javaCard.get_VersionJavaCard() << "\n";
    bool isJavaCard = false, isInitialized = false;
    // One call answers both questions, so the two items below share its result code and fail
    // together.
    rv = javaCard.isAJavaCard(reader.constData(), &isJavaCard, &isInitialized);
    item(out, "isJavaCard", rv, QString::number(int(isJavaCard)), &first);
    item(out, "isInitialized", rv, QString::number(int(isInitialized)), &first);
    // Empty when the library gives no version: cards without it are not a failure of the probe.
    QString appletVersion;
    javaCard.getAppletVersion(reader.constData(), &appletVersion);
    out << "appletVersion=" << appletVersion << "\n";
    quint32 length = 0;
    char info[256] = {};
    // The first call passes no buffer and only asks whether the information can be had and how
    // long it is. If it fails, the second call is skipped and this result code is the one
    // reported.
    rv = javaCard.getCardInfo(reader.constData(), nullptr, &length);
    if (rv == 0)
    {
        // The length goes in as the buffer's capacity, 256, and not as the size from the first
        // call. Afterwards it is taken as the number of bytes to print.
        length = sizeof info;
        rv = javaCard.getCardInfo(reader.constData(), info, &length);
    }
    // The clamp keeps the read inside the buffer: a reported length of 300 still gives 256 bytes,
    // printed as 512 hex digits.
    item(out, "cardInfo", rv, QByteArray(info, int(qMin<quint32>(length, sizeof info))).toHex(), &first);
    unsigned char key[256] = {};
    length = sizeof key;
    rv = javaCard.getCardKey(reader.constData(), key, &length);
    item(out, "cardKey", rv,
         QByteArray(reinterpret_cast<const char*>(key), int(qMin<quint32>(length, sizeof key))).toHex(),
         &first);
    QString recycle;
    rv = javaCard.getRecyleCount(reader.constData(), &recycle);
    item(out, "recycleCount", rv, recycle, &first);
    bool secure = false;
    rv = javaCard.getSecureMessaging(reader.constData(), &secure);
    item(out, "secureMessaging", rv, QString::number(int(secure)), &first);
    return first;
}

// Prints nothing; the outcome is only in the result code. If the reader name cannot be found, the
// card is not touched.
quint32 recycle(QPKCSManager& manager, QJavaCardManager& javaCard, CK_SLOT_ID slot)
{
    QByteArray reader;
    const quint32 rv = readerName(manager, slot, &reader);
    return rv != 0 ? rv : javaCard.recycleCard(reader.constData());
}
// Fills the cache as the main window does at a token's arrival, then lists it or one chain.
quint32 printCache(QPKCSManager& manager, const QString* chainOf, QTextStream& out)
{
    QVector<CK_SLOT_ID> present;
    const quint32 rv = manager.getSlotList(true, &present);
    if (rv != 0)
        return rv;
    // The loop looks at no result, so one token that gives no certificates does not keep the
    // others out of the cache.
    for (CK_SLOT_ID slot : present)
        manager.cacheCertificates(slot, 0x10);
    QVector<QSystemCertificate*> records;
    if (chainOf != nullptr)
    {
        // The record and the chain links below are used through plain pointers and are not deleted
        // here, so the lock is held until the last digest is printed. It is released when this
        // block returns.
        auto lock = manager.lockCertificateCache();
        // The cache is searched by the raw digest bytes, so the hex text from the command line is
        // decoded first.
        QSystemCertificate* record = manager.findCertificate(QByteArray::fromHex(chainOf->toLatin1()));
        if (record == nullptr)
            return ZEDKA_ITEM_MISSING;
        QVector<QSystemCertificate*> chain;
        manager.findCACertificate(record, chain);
        for (const QSystemCertificate* link : chain)
            out << link->digest.toHex() << "\n";
        return 0;
    }
    // Unlike the chain above, these records belong to this function, which deletes them once they
    // are printed. Each line gives slot, digest, token flags and label, with the label last
    // because it may contain blanks.
    manager.enumerateCertificates(&records);
    for (const QSystemCertificate* record : records)
        out << hex(record->slotID) << " " << record->digest.toHex() << " " << hex(record->tokenFlags) << " "
            << record->label << "\n";
    qDeleteAll(records);
    return 0;
}
} // namespace

bool runTokenCommand(QPKCSManager& manager, QJavaCardManager* javaCard, const QStringList& args,
                     QTextStream& out, quint32* rv)
{
    // value() gives an empty string when there are no arguments, where at() would be out of range.
    const QString command = args.value(0);
    // Handled before the slot is parsed, because this command takes no slot. It accepts exactly
    // one argument, or three with --chain in the middle.
    if (command == "cache" && (args.size() == 1 || (args.size() == 3 && args.at(1) == "--chain")))
    {
        // Empty when only listing. The pointer passed below, null or not, is what chooses between
        // list and chain.
        const QString chainOf = args.value(2);
        *rv = printCache(manager, args.size() == 3 ? &chainOf : nullptr, out);
        return true;
    }
    CK_SLOT_ID slot = 0;
    // The remaining commands take exactly one slot. Returning here leaves *rv unset, so callers
    // may read it only after true.
    if (args.size() != 2 || !parseSlot(args.at(1), &slot))
        return false;
    // Without a Java Card object, jc and recycle count as unknown commands and give false, while
    // tokeninfo still runs and passes the null pointer on.
    if (command == "tokeninfo")
        *rv = printTokenInformation(manager, javaCard, slot, out);
    else if (command == "jc" && javaCard != nullptr)
        *rv = printJavaCard(manager, *javaCard, slot, out);
    else if (command == "recycle" && javaCard != nullptr)
        *rv = recycle(manager, *javaCard, slot);
    else
        return false;
    return true;
}
