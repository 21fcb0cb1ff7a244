// The token contents report: every object of the five classes with every
// attribute the token gives, one per line, formatted by kind.
#include "GuiUtilities.h"
#include "Log.h"
#include "QPKCSManager.h"
#include "ResultCodes.h"

#include <QFile>

#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const int logCategory = 8;
const char* const className = "QPKCSManager";

// Chooses how formatValue renders an attribute. Never marks one that is requested with the others
// but not printed.
enum class Format
{
    Never,
    Boolean,
    Text,
    Bytes,
    CertificateType,
    KeyType,
    Date,
    BitCount,
    Mechanism
};

struct DumpedAttribute
{
    CK_ATTRIBUTE_TYPE type;
    const char* name;
    Format format;
};

// Pairs the constant's value with its own spelling. The # operator takes the argument before macro
// expansion, so the report shows CKA_LABEL and not the number behind it.
#define DUMPED(name, format)                                                                                 \
    {                                                                                                        \
        name, #name, Format::format                                                                          \
    }
// The order here is the order of lines within each object, and an entry's index also ties together
// the request, the buffer and the format in dumpTokenObjects. CKA_CLASS is not printed, as the
// section heading already names the class. Numeric attributes marked Bytes, such as CKA_VALUE_LEN,
// appear as the raw bytes of the number in the machine's own order.
const DumpedAttribute dumpedAttributes[] = {
    DUMPED(CKA_CLASS, Never),
    DUMPED(CKA_PRIVATE, Boolean),
    DUMPED(CKA_LABEL, Text),
    DUMPED(CKA_VALUE, Bytes),
    DUMPED(CKA_CERTIFICATE_TYPE, CertificateType),
    DUMPED(CKA_ISSUER, Bytes),
    DUMPED(CKA_SERIAL_NUMBER, Bytes),
    DUMPED(CKA_TRUSTED, Boolean),
    DUMPED(CKA_KEY_TYPE, KeyType),
    DUMPED(CKA_SUBJECT, Bytes),
    DUMPED(CKA_ID, Bytes),
    DUMPED(CKA_PRIVATE_EXPONENT, Bytes),
    DUMPED(CKA_SENSITIVE, Boolean),
    DUMPED(CKA_ENCRYPT, Boolean),
    DUMPED(CKA_DECRYPT, Boolean),
    DUMPED(CKA_UNWRAP, Boolean),
    DUMPED(CKA_SIGN, Boolean),
    DUMPED(CKA_SIGN_RECOVER, Boolean),
    DUMPED(CKA_VERIFY, Boolean),
    DUMPED(CKA_VERIFY_RECOVER, Boolean),
    DUMPED(CKA_DERIVE, Boolean),
    DUMPED(CKA_WRAP, Boolean),
    DUMPED(CKA_START_DATE, Date),
    DUMPED(CKA_END_DATE, Date),
    DUMPED(CKA_MODULUS, Bytes),
    DUMPED(CKA_PUBLIC_EXPONENT, Bytes),
    DUMPED(CKA_MODULUS_BITS, BitCount),
    DUMPED(CKA_PRIME_1, Bytes),
    DUMPED(CKA_PRIME_2, Bytes),
    DUMPED(CKA_EXPONENT_1, Bytes),
    DUMPED(CKA_EXPONENT_2, Bytes),
    DUMPED(CKA_EXTRACTABLE, Boolean),
    DUMPED(CKA_LOCAL, Boolean),
    DUMPED(CKA_NEVER_EXTRACTABLE, Boolean),
    DUMPED(CKA_ALWAYS_SENSITIVE, Boolean),
    DUMPED(CKA_KEY_GEN_MECHANISM, Mechanism),
    DUMPED(CKA_MODIFIABLE, Boolean),
    DUMPED(CKA_ALWAYS_AUTHENTICATE, Boolean),
    DUMPED(CKA_WRAP_WITH_TRUSTED, Boolean),
    DUMPED(CKA_APPLICATION, Text),
    DUMPED(CKA_URL, Text),
    DUMPED(CKA_OWNER, Bytes),
    DUMPED(CKA_OBJECT_ID, Bytes),
    DUMPED(CKA_AC_ISSUER, Bytes),
    DUMPED(CKA_ATTR_TYPES, Bytes),
    DUMPED(CKA_CERTIFICATE_CATEGORY, Bytes),
    DUMPED(CKA_JAVA_MIDP_SECURITY_DOMAIN, Bytes),
    DUMPED(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, Bytes),
    DUMPED(CKA_HASH_OF_ISSUER_PUBLIC_KEY, Bytes),
    DUMPED(CKA_CHECK_VALUE, Bytes),
    DUMPED(CKA_COEFFICIENT, Bytes),
    DUMPED(CKA_PRIME, Bytes),
    DUMPED(CKA_SUBPRIME, Bytes),
    DUMPED(CKA_BASE, Bytes),
    DUMPED(CKA_PRIME_BITS, Bytes),
    DUMPED(CKA_SUBPRIME_BITS, Bytes),
    DUMPED(CKA_VALUE_BITS, Bytes),
    DUMPED(CKA_VALUE_LEN, Bytes),
    DUMPED(CKA_EC_PARAMS, Bytes),
    DUMPED(CKA_EC_POINT, Bytes),
    DUMPED(CKA_SECONDARY_AUTH, Bytes),
    DUMPED(CKA_AUTH_PIN_FLAGS, Bytes),
    DUMPED(CKA_WRAP_TEMPLATE, Bytes),
    DUMPED(CKA_UNWRAP_TEMPLATE, Bytes),
    DUMPED(CKA_HW_FEATURE_TYPE, Bytes),
    DUMPED(CKA_RESET_ON_INIT, Bytes),
    DUMPED(CKA_HAS_RESET, Bytes),
    DUMPED(CKA_PIXEL_X, Bytes),
    DUMPED(CKA_PIXEL_Y, Bytes),
    DUMPED(CKA_RESOLUTION, Bytes),
    DUMPED(CKA_CHAR_ROWS, Bytes),
    DUMPED(CKA_CHAR_COLUMNS, Bytes),
    DUMPED(CKA_COLOR, Bytes),
    DUMPED(CKA_BITS_PER_PIXEL, Bytes),
    DUMPED(CKA_CHAR_SETS, Bytes),
    DUMPED(CKA_ENCODING_METHODS, Bytes),
    DUMPED(CKA_MIME_TYPES, Bytes),
    DUMPED(CKA_MECHANISM_TYPE, Bytes),
};
#undef DUMPED
const int dumpedCount = int(sizeof dumpedAttributes / sizeof dumpedAttributes[0]);

struct DumpedClass
{
    CK_OBJECT_CLASS objectClass;
    const char* name;
};
// One report section per entry, in this order; the name is the text in the section's heading.
const DumpedClass dumpedClasses[] = {{CKO_DATA, "Data object"},
                                     {CKO_CERTIFICATE, "Certificate"},
                                     {CKO_PUBLIC_KEY, "Public key"},
                                     {CKO_PRIVATE_KEY, "Private key"},
                                     {CKO_SECRET_KEY, "Secret key"}};

// Indexed directly by the CKK_ value, 0 to 5, so the order must not change.
const char* const keyTypeNames[] = {"CKK_RSA", "CKK_DSA", "CKK_DH", "CKK_EC", "CKK_X9_42_DH", "CKK_KEA"};
// Indexed by the CKK_ value minus 16: CKK_AES is 31 and sits at index 15. The bounds in
// keyTypeName must follow any change in length.
const char* const secretKeyTypeNames[] = {
    "CKK_GENERIC_SECRET", "CKK_RC2",     "CKK_RC4",   "CKK_DES", "CKK_DES2",     "CKK_DES3",
    "CKK_CAST",           "CKK_CAST3",   "CKK_CAST5", "CKK_RC5", "CKK_IDEA",     "CKK_SKIPJACK",
    "CKK_BATON",          "CKK_JUNIPER", "CKK_CDMF",  "CKK_AES", "CKK_BLOWFISH", "CKK_TWOFISH"};

// Copies the first four bytes in the machine's own order, which on a little-endian system is the
// low half of an eight-byte CK_ULONG. The caller must have checked the length, as nothing is
// checked here; memcpy spares the buffer any alignment requirement.
quint32 first32(const QByteArray& value)
{
    quint32 number = 0;
    std::memcpy(&number, value.constData(), sizeof number);
    return number;
}

// Values in the gap from 6 to 15, and others without a name, come out as decimal numbers.
QString keyTypeName(quint32 type)
{
    if (type <= 5)
        return QString::fromLatin1(keyTypeNames[type]);
    if (type >= 16 && type <= 33)
        return QString::fromLatin1(secretKeyTypeNames[type - 16]);
    if (type == 0x80000000U)
        return QStringLiteral("CKK_VENDOR_DEFINED");
    return QString::number(type);
}

// Lays the value out in rows of 16 bytes, hex on the left and printable characters on the right.
// Each row begins with a line break, so the dump starts below the attribute's name; an empty value
// gives an empty text.
QString hexRows(const QByteArray& value)
{
    QString text;
    for (int row = 0; row < value.size(); row += 16)
    {
        text += QStringLiteral("\n     ");
        QString printable;
        for (int i = row; i < row + 16; ++i)
        {
            if (i < value.size())
            {
                // The cast to quint8 keeps bytes from 0x80 up from turning negative. toUpper
                // covers only this hex piece, so the printable column keeps its letter case.
                text += QStringLiteral("%1 ").arg(quint8(value.at(i)), 2, 16, QLatin1Char('0')).toUpper();
                printable += toPrintableChar(QChar(quint8(value.at(i))));
            }
            else
            {
                // Three blanks stand in for each absent byte, the width of two digits and a space.
                // A 20-byte value has four bytes in its second row and twelve such fillers, which
                // keeps the right-hand column aligned.
                text += QStringLiteral("   ");
            }
        }
        text += QStringLiteral("   ") + printable;
    }
    return text;
}

// A CK_DATE is eight characters without separators: "20240131" becomes "2024-01-31". Another
// length, such as the empty value of an unset date, gives blanks between the dashes.
QString dateText(const QByteArray& value)
{
    if (value.size() != 8)
        return QStringLiteral("    -  -  ");
    // Cuts each part at its first NUL, so a date field filled with zero bytes puts no NUL
    // characters into the report.
    auto part = [&](int from, int length)
    { return QString::fromLatin1(value.mid(from, length).split('\0').first()); };
    return QStringLiteral("%1-%2-%3").arg(part(0, 4), part(4, 2), part(6, 2));
}

// The value after "NAME: "; empty when the value is too short for its kind.
QString formatValue(Format format, const QByteArray& value)
{
    // The numeric formats share this check because first32 reads without one; a shorter value is
    // shown as empty.
    const bool holdsULong = value.size() >= int(sizeof(CK_ULONG));
    switch (format)
    {
    // Any nonzero first byte counts as TRUE, not just CK_TRUE.
    case Format::Boolean:
        return value.isEmpty() ? QString()
                               : (value.at(0) != 0 ? QStringLiteral("TRUE") : QStringLiteral("FALSE"));
    case Format::Text:
        return QStringLiteral("\n    \"%1\"").arg(fromFixedUtf8(value.constData(), value.size()));
    case Format::Bytes:
        return hexRows(value);
    case Format::CertificateType:
    {
        if (!holdsULong)
            return QString();
        const quint32 type = first32(value);
        return type == 0   ? QStringLiteral("CKC_X_509")
               : type == 1 ? QStringLiteral("CKC_X_509_ATTR_CERT")
                           : QString::number(type);
    }
    case Format::KeyType:
        return holdsULong ? keyTypeName(first32(value)) : QString();
    case Format::Date:
        return dateText(value);
    // Eight hex digits, then decimal: 2048 bits read "00000800 (2048)".
    case Format::BitCount:
        return holdsULong ? QStringLiteral("%1 (%2)")
                                .arg(first32(value), 8, 16, QLatin1Char('0'))
                                .arg(first32(value))
                          : QString();
    case Format::Mechanism:
    {
        if (!holdsULong)
            return QString();
        // Hex padded with blanks to four places, decimal, then the name: type 0x1040 starts "1040
        // (4160)". The closing toUpper applies to the whole line, the mechanism's name included.
        const quint32 type = first32(value);
        return QStringLiteral("%1 (%2) %3")
            .arg(type, 4, 16, QLatin1Char(' '))
            .arg(type)
            .arg(QPKCSManager::getMechanismName(type))
            .toUpper();
    }
    case Format::Never:
        break;
    }
    return QString();
}
} // namespace

// Writes one section per class, and for each object asks the token twice: first for the lengths,
// then for the values. What the report holds depends on the session, since a token shows private
// objects only after a login. A failed search ends the dump with its code and leaves the sections
// written so far in the file.
quint32 QPKCSManager::dumpTokenObjects(CK_SESSION_HANDLE session, const QString& fileName)
{
    LogScope scope(logCategory, "dumpTokenObjects", className);
    // After a login the report holds private data objects: owner-only from its
    // creation, and narrowed when it was there before.
    const int descriptor =
        ::open(QFile::encodeName(fileName).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return ZEDKA_FILE_ACCESS_FAILED;
    // Once opened with AutoCloseHandle the QFile owns the descriptor and closes it on every later
    // return; until then the failure branch has to close it by hand.
    QFile file;
    if (::fchmod(descriptor, 0600) != 0 ||
        !file.open(descriptor, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::AutoCloseHandle))
    {
        ::close(descriptor);
        return ZEDKA_FILE_ACCESS_FAILED;
    }
    auto write = [&](const QString& text) { file.write(text.toUtf8()); };
    const QString equals = QString(80, QLatin1Char('=')) + QLatin1Char('\n');
    const QString dashes = QString(80, QLatin1Char('-')) + QLatin1Char('\n');

    for (const DumpedClass& dumped : dumpedClasses)
    {
        write(equals);
        write(tr("Dumping all objects of type \"%1\"\n").arg(QString::fromLatin1(dumped.name)));
        write(equals);
        QVector<CK_OBJECT_HANDLE> objects;
        // False asks for private objects as well as public ones.
        const quint32 rv = findObjectsByClass(session, dumped.objectClass, false, &objects);
        if (rv != 0)
            return rv;
        if (objects.isEmpty())
            write(tr("No objects of this type were found.\n\n"));
        for (int n = 0; n < objects.size(); ++n)
        {
            // Null buffers make this first call report lengths only. Its result is not checked
            // because PKCS #11 returns an error as soon as one attribute is missing or sensitive,
            // yet still fills in the others; each refused one is marked in its own ulValueLen.
            std::vector<CK_ATTRIBUTE> attributes(dumpedCount);
            for (int i = 0; i < dumpedCount; ++i)
                attributes[size_t(i)] = CK_ATTRIBUTE{dumpedAttributes[i].type, nullptr, 0};
            C_GetAttributeValue(session, objects[n], attributes.data(), CK_ULONG(dumpedCount));
            // Sized in full before pointers into it are taken, and parallel to dumpedAttributes.
            std::vector<QByteArray> values(static_cast<size_t>(dumpedCount));
            for (int i = 0; i < dumpedCount; ++i)
            {
                CK_ATTRIBUTE& a = attributes[size_t(i)];
                // An unreadable attribute, or one too long to hold, stays out.
                if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen > CK_ULONG(0x7FFFFFFF))
                {
                    // Gives a value that is too long the same mark as a refused one, so the
                    // selection below needs a single test.
                    a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                    continue;
                }
                values[size_t(i)] = QByteArray(int(a.ulValueLen), '\0');
                a.pValue = a.ulValueLen > 0 ? values[size_t(i)].data() : nullptr;
            }
            // The second call gets only the readable attributes, and askedIndex leads back to the
            // table: if just entries 2 and 3 can be read, asked holds two items and askedIndex is
            // 2, 3.
            std::vector<CK_ATTRIBUTE> asked;
            std::vector<int> askedIndex;
            for (int i = 0; i < dumpedCount; ++i)
                if (attributes[size_t(i)].ulValueLen != CK_UNAVAILABLE_INFORMATION)
                {
                    asked.push_back(attributes[size_t(i)]);
                    askedIndex.push_back(i);
                }
            if (!asked.empty())
                C_GetAttributeValue(session, objects[n], asked.data(), CK_ULONG(asked.size()));
            for (size_t k = 0; k < asked.size(); ++k)
            {
                const int i = askedIndex[k];
                const DumpedAttribute& d = dumpedAttributes[i];
                const CK_ULONG length = asked[k].ulValueLen;
                // A value the second call could not give, or that grew, stays out too.
                if (d.format == Format::Never || length == CK_UNAVAILABLE_INFORMATION ||
                    length > attributes[size_t(i)].ulValueLen)
                    continue;
                // Drops the unused tail when the second call returned fewer bytes than the first
                // announced.
                values[size_t(i)].resize(int(length));
                // Both texts go into one arg call, so a "%1" or "%2" inside a token's own label is
                // not taken for a placeholder.
                write(QStringLiteral("%1: %2\n")
                          .arg(QString::fromLatin1(d.name), formatValue(d.format, values[size_t(i)])));
            }
            // A dashed line separates two objects; the last one is followed by an empty line
            // before the next section.
            write(n + 1 < objects.size() ? dashes : QStringLiteral("\n"));
        }
    }
    return 0;
}
