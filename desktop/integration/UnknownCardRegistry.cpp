/*
 * Lists the known cards found in the registry and turns one of them into the entries of a new
 * card, either written to the registry or rendered as REGEDIT4 text. Both ways check the two names
 * first, then open the template, then go through the same set of values, so a value added to one
 * belongs in the other too. The template supplies keys, signatures, numbers and paths, while name,
 * ATR, mask and provider come from the caller. Registry access goes through Regwrapper, and a
 * completed pass ends with Discard() once the handles are closed.
 */
#include "UnknownCardRegistry.h"

#include "CardProfileFields.h"
#include "Log.h"
#include "Regwrapper.h"

#include <cstring>

namespace UnknownCardRegistry
{
const char* const cardListPath = "SOFTWARE\\Dunvale\\Morvane\\2.0\\Java Card\\Cards";
const char* const legacyCardListPath = "SOFTWARE\\Dunvale\\Morvane\\1.0.9\\Java Card\\Cards";
const char* const smartCardsPath = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards";
} // namespace UnknownCardRegistry

namespace
{
using namespace Regwrapper;

const HKEY localMachine = HKEY_LOCAL_MACHINE;
// Key and signature sizes are upper limits, not exact lengths: with 16, an 8-byte value is still
// taken at its own length and a 24-byte one counts as missing.
const DWORD keySize = 16;
const DWORD signatureSize = 128;
// Zero is a marker rather than a size: it makes readValue() ask for the length first and then read
// the whole value.
const DWORD askLength = 0;

// Owns one handle below HKEY_LOCAL_MACHINE and closes it at the end of the scope. Copying is ruled
// out because two owners would close the same handle twice. Neither open() nor create() closes a
// handle already held, so use them on a fresh or closed object.
class Key
{
  public:
    Key() = default;
    ~Key() { close(); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    bool open(const QString& path)
    {
        return OpenKey(localMachine, path.toLocal8Bit().constData(), REG_ACCESS_READ, &handle) ==
               ERROR_SUCCESS;
    }
    // The disposition is required by the call but not looked at, so a key that already exists is
    // accepted just like a new one.
    bool create(const QString& path)
    {
        DWORD disposition = 0;
        return CreateKey(localMachine, path.toLocal8Bit().constData(), REG_ACCESS_WRITE, &handle,
                         &disposition) == ERROR_SUCCESS;
    }
    void close()
    {
        if (handle != nullptr)
            CloseKey(handle);
        // Resetting the handle makes a second close() do nothing; registerCard() closes early and
        // the destructor then runs close() again.
        handle = nullptr;
    }

    HKEY handle = nullptr;
};

// The registry type travels with the raw bytes, so a copied value keeps its type whatever it
// holds.
struct Value
{
    DWORD type = 0;
    QByteArray data;
};

// A value read as the registration reads it: into a buffer of `size` bytes (a longer
// value counts as missing), or at its own length when `size` is askLength.
bool readValue(HKEY key, const std::string& name, DWORD size, Value& value)
{
    // The length works both ways: it goes in as the room in the buffer and comes back as the bytes
    // stored. A 20-byte value read with a limit of 128 gets a 128-byte buffer, which is cut to 20
    // at the end.
    DWORD length = size;
    if (size == askLength && QueryValue(key, name.c_str(), &value.type, nullptr, &length) != ERROR_SUCCESS)
        return false;
    value.data.resize(int(length));
    if (QueryValue(key, name.c_str(), &value.type, reinterpret_cast<unsigned char*>(value.data.data()),
                   &length) != ERROR_SUCCESS)
        return false;
    value.data.resize(int(length));
    return true;
}

// A value the template lacks, or one longer than the limit, is passed over without an error, so
// optional values need no check at the callers.
void copyValue(HKEY from, HKEY to, const std::string& name, DWORD size)
{
    Value value;
    if (readValue(from, name, size, value))
        SetValue(to, name.c_str(), value.type, reinterpret_cast<const unsigned char*>(value.data.constData()),
                 DWORD(value.data.size()));
}

// Builds the names of the numbered values: the base name followed directly by the number, without
// a separator.
std::string indexed(const std::string& name, int index)
{
    return name + std::to_string(index);
}

// Registry strings usually carry their terminator in the data, so the text is cut at the first
// zero byte: the four bytes of "Abc" plus zero give three characters. Data without a zero byte is
// used whole.
QString stringOf(const QByteArray& data)
{
    const int end = data.indexOf('\0');
    return QString::fromLocal8Bit(end < 0 ? data : data.left(end));
}

void debug(const char* label, const QString& text)
{
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << label << text;
}

// Two lowercase digits, padded with a zero: 10 gives "0a". The line lengths in wrappedHex() rely
// on this fixed width.
QString hexByte(unsigned char byte)
{
    return QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0'));
}

// One binary line: the bytes comma-separated without breaks.
QString hexList(const QByteArray& bytes)
{
    QStringList parts;
    for (char byte : bytes)
        parts << hexByte(static_cast<unsigned char>(byte));
    return parts.join(QLatin1Char(','));
}

// A long binary value as regedit writes it: broken before column 80, continuation
// lines indented by two blanks.
QString wrappedHex(const QString& name, const QByteArray& bytes)
{
    // The first byte is written without a comma in front, outside the loop, so empty data has to
    // leave before bytes[0] is read.
    if (bytes.isEmpty())
        return QStringLiteral("\"%1\"=hex:\r\n").arg(name);
    QString line = QStringLiteral("\"%1\"=hex:%2").arg(name, hexByte(static_cast<unsigned char>(bytes[0])));
    // The column is one more than the characters on the line, and each further byte adds three, a
    // comma and two digits. A continuation line starts at 5 (two blanks, two digits) and takes 24
    // more bytes, up to 5 + 72 = 77; the next would reach 80 and starts a new line. Such a line
    // therefore holds 25 bytes.
    int column = line.size() + 1;
    for (int i = 1; i < bytes.size(); ++i)
    {
        column += 3;
        const QString byte = hexByte(static_cast<unsigned char>(bytes[i]));
        if (column > 79)
        {
            line += QStringLiteral(",\\\r\n  ") + byte;
            column = 5;
        }
        else
            line += QLatin1Char(',') + byte;
    }
    return line + QStringLiteral("\r\n");
}

// One string value line; the value escaped as regedit does, so a quote cannot end it early.
QString stringLine(const QString& name, QString value)
{
    // Backslashes are doubled before the quotes are escaped. The other way round, the backslash
    // put before each quote would be doubled too, and the quote would end the value after all.
    value.replace(QLatin1String("\\"), QLatin1String("\\\\"))
        .replace(QLatin1String("\""), QLatin1String("\\\""));
    return QStringLiteral("\"%1\"=\"%2\"\r\n").arg(name, value);
}

// Shared by the copy and the export, so both treat the same key values with the same limit; the
// export writes its lines in this order.
const std::string keyNames[] = {AEKey, MACKey, KEKKey, MasterKey};
} // namespace

namespace UnknownCardRegistry
{
// The legacy list is tried only when the current one does not open; a current list that opens but
// is empty gives no templates. Names and paths are filled together, so an index into one is valid
// for the other.
Templates readTemplates()
{
    Templates templates;
    {
        // The inner block ends before Discard(), so the list and card handles are closed by then.
        Key list;
        QString listPath = QString::fromLatin1(cardListPath);
        if (!list.open(listPath))
        {
            listPath = QString::fromLatin1(legacyCardListPath);
            templates.legacy = list.open(listPath);
        }
        // The check for a null handle covers the case that neither list opened. Otherwise the loop
        // runs until the enumeration fails, which is also how its normal end shows.
        for (DWORD index = 0; list.handle != nullptr; ++index)
        {
            TCHAR name[4096];
            // Set again in every round, because EnumKey gets its address and may leave the length
            // of the last name in it.
            DWORD length = sizeof name;
            if (EnumKey(list.handle, index, name, &length) != ERROR_SUCCESS)
                break;
            const QString path = listPath + QLatin1Char('\\') + QString::fromLocal8Bit(name);
            Key card;
            Value value;
            // An entry that cannot be opened or has no readable name is skipped; it does not end
            // the listing.
            if (!card.open(path) || !readValue(card.handle, Name, askLength, value))
                continue;
            const QString cardName = stringOf(value.data);
            // Of several entries with the same name the first one found is kept, so each name
            // stands for exactly one path.
            if (templates.names.contains(cardName))
                continue;
            templates.names << cardName;
            templates.paths << path;
        }
    }
    Discard();
    return templates;
}

// The flag from readTemplates() is passed on here, so that the new entry lands in the same list
// its template came from.
QString cardEntryPath(bool legacy, const QString& cardKey)
{
    return QStringLiteral("%1\\%2").arg(QLatin1String(legacy ? legacyCardListPath : cardListPath), cardKey);
}

QString smartCardEntryPath(const QString& cardName)
{
    return QStringLiteral("%1\\%2").arg(QLatin1String(smartCardsPath), cardName);
}

// A backslash would reach into a subkey ("A\B" is B below A), a zero would cut the C string short,
// and brackets or line breaks would break the key line of the exported file. Quotes may pass, as
// stringLine() escapes them where the name is written as a value.
bool isKeyName(const QString& name)
{
    if (name.isEmpty())
        return false;
    for (QChar c : name)
        if (c == QLatin1Char('\\') || c == QLatin1Char('[') || c == QLatin1Char(']') ||
            c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QChar(0))
            return false;
    return true;
}

Result registerCard(const QString& templatePath, bool legacy, const QString& cardKey,
                    const SmartCardInfo& info, bool rebrand)
{
    const QString cardPath = cardEntryPath(legacy, cardKey);
    const QString smartCardPath = smartCardEntryPath(info.name);
    debug("Key Name = ", cardPath);
    if (!isKeyName(cardKey))
        return {CannotWrite, cardPath};
    // Everything that can refuse is checked before the registry changes.
    if (!isKeyName(info.name))
        return {CannotWrite, smartCardPath};
    debug("Key Name = ", templatePath);
    Key source;
    if (!source.open(templatePath))
        return {CannotRead, templatePath};
    // Created only after the template has opened, so an unreadable template leaves no empty card
    // entry behind.
    Key card;
    if (!card.create(cardPath))
        return {CannotWrite, cardPath};

    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "AE Key = " << AEKey.c_str();
    for (const std::string& name : keyNames)
        copyValue(source.handle, card.handle, name, keySize);
    copyValue(source.handle, card.handle, CAinst, askLength);
    copyValue(source.handle, card.handle, AppletSignature, signatureSize);
    // The numbered signatures count as one run that ends at the first gap: with 1, 2 and 4
    // present, 1 and 2 are copied.
    for (int i = 1; i <= 9; ++i)
    {
        Value value;
        if (!readValue(source.handle, indexed(AppletSignature, i), signatureSize, value))
            break;
        SetValue(card.handle, indexed(AppletSignature, i).c_str(), value.type,
                 reinterpret_cast<const unsigned char*>(value.data.constData()), DWORD(value.data.size()));
    }
    copyValue(source.handle, card.handle, KeySetSignature, signatureSize);
    for (const std::string& name : dwordValueNames)
        copyValue(source.handle, card.handle, name, sizeof(DWORD));
    // The name is the one value of this entry not taken from the template. The byte array stays
    // alive for the call that uses its pointer, and the size of one more includes the terminating
    // zero that QByteArray keeps after its data.
    const QByteArray name = info.name.toLocal8Bit();
    SetValue(card.handle, Name.c_str(), REG_SZ, reinterpret_cast<const unsigned char*>(name.constData()),
             DWORD(name.size() + 1));
    copyValue(source.handle, card.handle, AppletPath, askLength);
    // A gap does not end this loop, unlike the one for the signatures: all nine numbers are tried.
    for (int i = 1; i <= 9; ++i)
        copyValue(source.handle, card.handle, indexed(AppletPath, i), askLength);
    copyValue(source.handle, card.handle, UNIXAppletPath, askLength);
    card.close();
    source.close();

    debug("ATR Key Name = ", smartCardPath);
    Key smartCard;
    if (!smartCard.create(smartCardPath))
    {
        Discard();
        return {CannotWrite, smartCardPath};
    }
    // The registry refuses empty values: an unknown ATR or provider is left out.
    SetValue(smartCard.handle, ATR.c_str(), REG_BINARY,
             reinterpret_cast<const unsigned char*>(info.atr.constData()), DWORD(info.atr.size()));
    SetValue(smartCard.handle, ATRMask.c_str(), REG_BINARY,
             reinterpret_cast<const unsigned char*>(info.mask.constData()), DWORD(info.mask.size()));
    // With rebrand set, a fixed provider name takes the place of the one in the card information.
    // The converted bytes need a variable of their own, since the next call uses their pointer.
    const QByteArray provider =
        (rebrand ? QStringLiteral("Morvane CSP Version 1.0") : info.provider).toLocal8Bit();
    SetValue(smartCard.handle, CryptoProvider.c_str(), REG_SZ,
             reinterpret_cast<const unsigned char*>(provider.constData()), DWORD(provider.size()));
    smartCard.close();
    // The changes reach the registry file only here, so a failure counts as a failed write even
    // though the values above were set.
    if (Discard() != ERROR_SUCCESS)
        return {CannotWrite, cardPath};
    return {};
}

// Works only by reading: no key is created. The text is gathered in a local string and handed over
// at the very end, so after a failure the caller's text is empty, not half written.
Result exportText(const QString& templatePath, bool legacy, const QString& cardKey, const SmartCardInfo& info,
                  QString& text)
{
    text.clear();
    debug("Key Name = ", templatePath);
    // The names become key lines of the file: a bracket or line break would start another key.
    if (!isKeyName(cardKey))
        return {CannotWrite, cardEntryPath(legacy, cardKey)};
    if (!isKeyName(info.name))
        return {CannotWrite, smartCardEntryPath(info.name)};
    Key source;
    if (!source.open(templatePath))
        return {CannotRead, templatePath};
    QString out =
        QStringLiteral("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\%1]\r\n").arg(cardEntryPath(legacy, cardKey));
    Value value;
    for (const std::string& name : keyNames)
        if (readValue(source.handle, name, keySize, value))
            out += QStringLiteral("\"%1\"=hex:%2\r\n").arg(QString::fromStdString(name), hexList(value.data));
    if (readValue(source.handle, AppletSignature, signatureSize, value))
        out += wrappedHex(QString::fromStdString(AppletSignature), value.data);
    for (int i = 1; i <= 9; ++i)
    {
        if (!readValue(source.handle, indexed(AppletSignature, i), signatureSize, value))
            break;
        out += wrappedHex(QString::fromStdString(indexed(AppletSignature, i)), value.data);
    }
    if (readValue(source.handle, KeySetSignature, signatureSize, value))
        out += wrappedHex(QString::fromStdString(KeySetSignature), value.data);
    if (readValue(source.handle, CAinst, askLength, value))
        out += wrappedHex(QString::fromStdString(CAinst), value.data);
    for (const std::string& name : dwordValueNames)
    {
        // A dword line needs exactly four bytes; a shorter value fits the limit and is read, but
        // is left out here.
        if (!readValue(source.handle, name, sizeof(DWORD), value) || value.data.size() != int(sizeof(DWORD)))
            continue;
        // Copied rather than cast, because the byte array promises no alignment for a DWORD. On a
        // little-endian machine the bytes 2c 01 00 00 give 300, written as dword:0000012c.
        DWORD number = 0;
        std::memcpy(&number, value.data.constData(), sizeof number);
        out += QStringLiteral("\"%1\"=dword:%2\r\n")
                   .arg(QString::fromStdString(name))
                   .arg(number, 8, 16, QLatin1Char('0'));
    }
    out += stringLine(QStringLiteral("Name"), info.name);
    std::vector<std::string> paths{AppletPath};
    for (int i = 1; i <= 9; ++i)
        paths.push_back(indexed(AppletPath, i));
    // The unnumbered path comes first and the list ends at the first name that is missing.
    for (const std::string& name : paths)
    {
        if (!readValue(source.handle, name, askLength, value))
            break;
        out += stringLine(QString::fromStdString(name), stringOf(value.data));
    }
    if (readValue(source.handle, UNIXAppletPath, askLength, value))
        out += stringLine(QString::fromStdString(UNIXAppletPath), stringOf(value.data));
    source.close();
    // The leading line break leaves a blank line between the two keys.
    out += QStringLiteral("\r\n[HKEY_LOCAL_MACHINE\\%1]\r\n").arg(smartCardEntryPath(info.name));
    out += QStringLiteral("\"%1\"=hex:%2\r\n").arg(QString::fromStdString(ATR), hexList(info.atr));
    out += QStringLiteral("\"%1\"=hex:%2\r\n").arg(QString::fromStdString(ATRMask), hexList(info.mask));
    out += stringLine(QString::fromStdString(CryptoProvider), info.provider);
    Discard();
    text = out;
    return {};
}
} // namespace UnknownCardRegistry
