// Set-up, conversions, names, encodings and copies over OpenSSL.
#include "QOpenSSL.h"

#include "Log.h"

#include <QObject>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/provider.h>

#include <memory>

namespace
{
const char* const className = "QOpenSSL";
const int logCategory = 4;

// Lets unique_ptr free a BIO on every way out of a function, so the early returns below need no
// clean-up of their own.
struct BioFree
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using MemoryBio = std::unique_ptr<BIO, BioFree>;

MemoryBio memoryBio()
{
    return MemoryBio(BIO_new(BIO_s_mem()));
}

// Empties a memory BIO into an array. An encoder that wrote nothing leaves nothing pending, so its
// failure reaches the caller as an empty array.
QByteArray pendingBytes(BIO* bio)
{
    QByteArray bytes;
    const long pending = long(BIO_ctrl_pending(bio));
    if (pending > 0)
    {
        bytes.resize(int(pending));
        const int read = BIO_read(bio, bytes.data(), int(pending));
        bytes.resize(read > 0 ? read : 0);
    }
    return bytes;
}

// A DER encoder's output taken over, or an empty array when it failed.
template <typename T, typename Encoder> QByteArray derOf(const T* value, Encoder encode)
{
    if (value == nullptr)
        return QByteArray();
    // The pointer must start as null: that tells the encoder to allocate the output itself, where
    // a set pointer would be taken as a buffer to write into.
    unsigned char* out = nullptr;
    const int length = encode(value, &out);
    QByteArray bytes;
    if (length > 0 && out != nullptr)
        bytes = QByteArray(reinterpret_cast<const char*>(out), length);
    // The bytes were copied above, so the encoder's buffer is released here; on failure the
    // pointer may still be null, which OPENSSL_free accepts.
    OPENSSL_free(out);
    return bytes;
}

// Takes the whole stored length, so a zero byte inside the string stays in the text, unlike in
// asnCText. The bytes are read as UTF-8 whatever the ASN.1 string type is.
QString asnText(const ASN1_STRING* text)
{
    if (text == nullptr)
        return QString();
    return QString::fromUtf8(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                             ASN1_STRING_length(text));
}

// Text of an ASN.1 string read as a C string: up to its first zero byte.
QString asnCText(const ASN1_STRING* text)
{
    if (text == nullptr || ASN1_STRING_get0_data(text) == nullptr)
        return QString();
    const char* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(text));
    return QString::fromUtf8(data, int(qstrnlen(data, uint(ASN1_STRING_length(text)))));
}

// Takes the index straight from an X509_NAME lookup, whose negative "not found" result becomes an
// empty text.
QString entryText(const X509_NAME* name, int index)
{
    if (index < 0)
        return QString();
    return asnText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
}

ASN1_OBJECT* numericObject(const QString& oid)
{
    return OBJ_txt2obj(oid.toLatin1().constData(), 1);
}

QString objectText(const ASN1_OBJECT* object)
{
    const QByteArray text = QOpenSSL::ASNOBJECT_stringToASNBuffer(object);
    return QString::fromUtf8(text.constData(), int(qstrnlen(text.constData(), uint(text.size()))));
}

// Gives the typed encoder the untyped signature that the generic BIO and PEM writers call.
int i2dAttributeCertificate(const void* ac, unsigned char** out)
{
    return i2d_X509AC(static_cast<const X509AC*>(ac), out);
}

// Both the choice and the order of what ASNGetStrings reports: an attribute type not in this table
// is not reported.
const int reportedNids[] = {NID_commonName,          NID_organizationalUnitName,
                            NID_organizationName,    NID_localityName,
                            NID_stateOrProvinceName, NID_countryName,
                            NID_pkcs9_emailAddress,  NID_telephoneNumber,
                            NID_domainComponent,     NID_ms_upn};

bool allDigits(const char* text, int count)
{
    for (int i = 0; i < count; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// Does no checking of its own; the characters must have passed allDigits. "2024" builds up as 2,
// 20, 202, 2024.
int number(const char* text, int count)
{
    int value = 0;
    for (int i = 0; i < count; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}
} // namespace

int QOpenSSL::initialize()
{
    LogScope scope(logCategory, "initialize", className);
    // With NO_LOAD_CONFIG the machine's OpenSSL configuration file is not read, so its settings do
    // not reach the program.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                            OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG,
                        nullptr);
    // The program reads PKCS#12 files of older software (RC2-40 bags): the legacy
    // algorithms sit beside the default ones in the program's own context. Loaded
    // once; let go at exit before the library's own clean-up.
    static const struct Providers
    {
        // Loading any provider by hand switches off OpenSSL's automatic use of the default one, so
        // "default" has to be loaded explicitly beside "legacy". As a function-local static, this
        // runs on the first call of initialize only.
        Providers()
            : standard(OSSL_PROVIDER_load(nullptr, "default")), legacy(OSSL_PROVIDER_load(nullptr, "legacy"))
        {
        }
        ~Providers()
        {
            OSSL_PROVIDER_unload(legacy);
            OSSL_PROVIDER_unload(standard);
        }
        OSSL_PROVIDER* standard;
        OSSL_PROVIDER* legacy;
    } providers;
    (void)providers;
    scope.result = 0;
    return 0;
}

void QOpenSSL::printInformation()
{
    LogScope scope(logCategory, "printInformation", className);
    if (logLevel() > LOG_DEBUG)
        return;
    LogLine(LOG_DEBUG) << "Print OpenSSL and SSLeay information";
    // The OPENSSL_ macros on these lines are fixed when the program is built, while the
    // OpenSSL_version calls further down ask the library loaded at run time. Comparing the two
    // shows when they differ.
    LogLine(LOG_DEBUG) << "OpenSSL version number: " << qulonglong(OPENSSL_VERSION_NUMBER);
    LogLine(LOG_DEBUG) << "OpenSSL version text: " << OPENSSL_VERSION_TEXT;
    LogLine(LOG_DEBUG) << "OpenSSL version ptext: " << OPENSSL_FULL_VERSION_STR;
    LogLine(LOG_DEBUG) << "SHLIB version history: "
                       << "";
    LogLine(LOG_DEBUG) << "SHLIB version number: " << OPENSSL_SHLIB_VERSION;
    LogLine(LOG_DEBUG) << "SSLeay version: " << OpenSSL_version(OPENSSL_VERSION);
    LogLine(LOG_DEBUG) << "SSLeay: " << OpenSSL_version(OPENSSL_CFLAGS);
    LogLine(LOG_DEBUG) << "SSLeay: " << OpenSSL_version(OPENSSL_BUILT_ON);
    LogLine(LOG_DEBUG) << "SSLeay: " << OpenSSL_version(OPENSSL_PLATFORM);
    LogLine(LOG_DEBUG) << "SSLeay: " << OpenSSL_version(OPENSSL_DIR);
}

// Releases nothing: the providers stay loaded until the static holder in initialize is destroyed
// at exit.
int QOpenSSL::finalize()
{
    LogScope scope(logCategory, "finalize", className);
    scope.result = 0;
    return 0;
}

// Gives the bare magnitude, big-endian and without DER tag, length or sign. The value zero has no
// bits and so gives an empty array, the same as null.
QByteArray QOpenSSL::ASNIntegerToBuffer(const ASN1_INTEGER* value)
{
    LogScope scope(logCategory, "ASNIntegerToBuffer", className);
    if (value == nullptr)
        return QByteArray();
    BIGNUM* bn = ASN1_INTEGER_to_BN(value, nullptr);
    if (bn == nullptr)
        return QByteArray();
    // Rounds the bits up to whole bytes: 256 needs 9 bits, (9 + 7) / 8 = 2, so the result is 01
    // 00. BN_bn2bin writes exactly this many bytes.
    QByteArray bytes((BN_num_bits(bn) + 7) / 8, '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    // ASN1_INTEGER_to_BN allocated a new number because it was given none to fill, so it is freed
    // here.
    BN_free(bn);
    return bytes;
}

QByteArray QOpenSSL::BNToBuffer(const BIGNUM* value)
{
    LogScope scope(logCategory, "BNToBuffer", className);
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "Converter BIGNUM to buffer.";
    if (value == nullptr)
    {
        if (logLevel() <= LOG_DEBUG)
            LogLine(LOG_DEBUG) << "BIGNUM is NULL.";
        return QByteArray();
    }
    QByteArray bytes((BN_num_bits(value) + 7) / 8, '\0');
    BN_bn2bin(value, reinterpret_cast<unsigned char*>(bytes.data()));
    return bytes;
}

// Like its siblings that go through derOf, this keeps the DER tag and length before the content:
// the two octets 41 42 come out as 04 02 41 42.
QByteArray QOpenSSL::ASNOctect_stringToASNBuffer(const ASN1_OCTET_STRING* value)
{
    LogScope scope(logCategory, "ASNOctect_stringToASNBuffer", className);
    return derOf(value, i2d_ASN1_OCTET_STRING);
}

QByteArray QOpenSSL::ASNUTF8_stringToASNBuffer(const ASN1_UTF8STRING* value)
{
    LogScope scope(logCategory, "ASNUTF8_stringToASNBuffer", className);
    return derOf(value, i2d_ASN1_UTF8STRING);
}

QByteArray QOpenSSL::ASNIA5_stringToASNBuffer(const ASN1_IA5STRING* value)
{
    LogScope scope(logCategory, "ASNIA5_stringToASNBuffer", className);
    return derOf(value, i2d_ASN1_IA5STRING);
}

QByteArray QOpenSSL::ASNPrintable_stringToASNBuffer(const ASN1_PRINTABLESTRING* value)
{
    LogScope scope(logCategory, "ASNPrintable_stringToASNBuffer", className);
    return derOf(value, i2d_ASN1_PRINTABLESTRING);
}

// Differs from ASNIntegerToBuffer in keeping the DER header and the sign: the value 5 gives 02 01
// 05 here and only 05 there.
QByteArray QOpenSSL::ASNIntegerToASNBuffer(const ASN1_INTEGER* value)
{
    LogScope scope(logCategory, "ASNIntegerToASNBuffer", className);
    return derOf(value, i2d_ASN1_INTEGER);
}

QByteArray QOpenSSL::X509NameToASNBuffer(const X509_NAME* name)
{
    LogScope scope(logCategory, "X509NameToASNBuffer", className);
    return derOf(name, i2d_X509_NAME);
}

QByteArray QOpenSSL::ASNOBJECT_stringToASNBuffer(const ASN1_OBJECT* object)
{
    LogScope scope(logCategory, "ASNOBJECT_stringToASNBuffer", className);
    if (object == nullptr)
        return QByteArray();
    char text[128] = {};
    const int length = OBJ_obj2txt(text, sizeof text, object, 1);
    if (length <= 0)
        return QByteArray();
    // OBJ_obj2txt returns the length the full text would need, which can exceed the buffer, so the
    // text really stored is measured instead; a longer identifier is cut to 127 characters.
    return QByteArray(text, int(qstrnlen(text, sizeof text - 1)));
}

// Returns the first matching entry only; ASNGetStringItems gives them all. A missing entry and an
// empty one both give an empty text.
QString QOpenSSL::ASNGetStringItem(const X509_NAME* name, int nid)
{
    LogScope scope(logCategory, "ASNGetStringItem", className);
    if (name == nullptr)
        return QString();
    return entryText(name, X509_NAME_get_index_by_NID(name, nid, -1));
}

// The identifier must be in dotted form; a text that does not parse gives the same empty result as
// an absent entry.
QString QOpenSSL::ASNGetStringItem(const X509_NAME* name, const QString& oid)
{
    LogScope scope(logCategory, "ASNGetStringItem", className);
    if (name == nullptr)
        return QString();
    ASN1_OBJECT* object = numericObject(oid);
    if (object == nullptr)
        return QString();
    const QString text = entryText(name, X509_NAME_get_index_by_OBJ(name, object, -1));
    ASN1_OBJECT_free(object);
    return text;
}

QVector<QString> QOpenSSL::ASNGetStringItems(const X509_NAME* name, int nid)
{
    LogScope scope(logCategory, "ASNGetStringItems", className);
    QVector<QString> texts;
    if (name == nullptr)
        return texts;
    // The search starts after the index it is given, so -1 covers the first entry and passing i
    // back moves on to the next match. Two organizational units thus give two texts, in the name's
    // own order.
    for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(name, nid, i))
        texts.append(entryText(name, i));
    return texts;
}

QVector<QString> QOpenSSL::ASNGetStringItems(const X509_NAME* name, const QString& oid)
{
    LogScope scope(logCategory, "ASNGetStringItems", className);
    QVector<QString> texts;
    if (name == nullptr)
        return texts;
    ASN1_OBJECT* object = numericObject(oid);
    if (object == nullptr)
        return texts;
    for (int i = X509_NAME_get_index_by_OBJ(name, object, -1); i >= 0;
         i = X509_NAME_get_index_by_OBJ(name, object, i))
        texts.append(entryText(name, i));
    // The object is needed for every search of the loop, so it is freed only after the last one.
    ASN1_OBJECT_free(object);
    return texts;
}

// Appends to two parallel arrays, where keys[n] belongs to values[n]. A key is the NID as decimal
// text, so a common name is filed under "13". Entries are grouped in the order of reportedNids,
// not in the order of the name, and what the arrays already hold is kept.
int QOpenSSL::ASNGetStrings(const X509_NAME* name, QVector<QString>& keys, QVector<QString>& values)
{
    LogScope scope(logCategory, "ASNGetStrings", className);
    if (name == nullptr)
        return 0;
    for (const int nid : reportedNids)
    {
        for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
             i = X509_NAME_get_index_by_NID(name, nid, i))
        {
            keys.append(QString::number(nid));
            values.append(entryText(name, i));
        }
    }
    return 0;
}

// Appends at most one pair for a name, except for a directory name, which adds one pair for each
// reported entry. Keys are the GeneralName choice numbers as text, such as "2" for DNS; an
// other-name uses its own identifier instead. The result is 0 even when nothing was added.
int QOpenSSL::get_GeneralName(const GENERAL_NAME* name, QVector<QString>& keys, QVector<QString>& values)
{
    LogScope scope(logCategory, "get_GeneralName", className);
    if (name == nullptr)
        return 0;
    QString key;
    QString value;
    switch (name->type)
    {
    case GEN_OTHERNAME:
    {
        const OTHERNAME* other = name->d.otherName;
        if (other == nullptr)
            break;
        key = objectText(other->type_id);
        // An empty key would make the final step drop the pair, so an other-name without a
        // readable identifier falls back to its choice number.
        if (key.isEmpty())
            key = QStringLiteral("0");
        const ASN1_TYPE* held = other->value;
        // BOOLEAN, NULL and OBJECT values hold no string in the union.
        if (held != nullptr && held->type != V_ASN1_BOOLEAN && held->type != V_ASN1_NULL &&
            held->type != V_ASN1_OBJECT)
            value = asnCText(held->value.asn1_string);
        break;
    }
    case GEN_EMAIL:
        key = QStringLiteral("1");
        value = QObject::tr("%1").arg(asnCText(name->d.rfc822Name));
        break;
    case GEN_DNS:
        key = QStringLiteral("2");
        value = QObject::tr("%1").arg(asnCText(name->d.dNSName));
        break;
    case GEN_X400:
        key = QStringLiteral("3");
        value = QObject::tr("unsupported");
        break;
    case GEN_DIRNAME:
        // Adds its pairs directly, keyed by NID. The local key stays empty, so the common step at
        // the end adds nothing more.
        ASNGetStrings(name->d.directoryName, keys, values);
        break;
    case GEN_EDIPARTY:
        key = QStringLiteral("5");
        value = QObject::tr("unsupported");
        break;
    case GEN_URI:
        key = QStringLiteral("6");
        value = asnCText(name->d.uniformResourceIdentifier);
        break;
    case GEN_IPADD:
    {
        key = QStringLiteral("7");
        const ASN1_OCTET_STRING* address = name->d.iPAddress;
        // A missing address counts as length 0 and ends as "invalid", as does every length other
        // than 4 and 16; the octets are read only after one of those two lengths matched.
        const int length = address ? ASN1_STRING_length(address) : 0;
        const unsigned char* octets = address ? ASN1_STRING_get0_data(address) : nullptr;
        if (length == 4)
        {
            value = QObject::tr("%1.%2.%3.%4").arg(octets[0]).arg(octets[1]).arg(octets[2]).arg(octets[3]);
        }
        else if (length == 16)
        {
            for (int i = 0; i < 16; i += 2)
                value += QObject::tr(":%1 ").arg((octets[i] << 8) | octets[i + 1], 0, 10);
        }
        else
        {
            value = QObject::tr("invalid");
        }
        break;
    }
    case GEN_RID:
        key = QStringLiteral("8");
        value = objectText(name->d.registeredID);
        break;
    default:
        break;
    }
    // Both arrays grow together or not at all, which keeps them parallel. A name with an empty
    // value therefore leaves no trace.
    if (!key.isEmpty() && !value.isEmpty())
    {
        keys.append(key);
        values.append(value);
        if (logLevel() <= LOG_DEBUG)
            LogLine(LOG_DEBUG) << "KEY: " << key << " VALUE: " << value;
    }
    return 0;
}

int QOpenSSL::get_GeneralNames(const GENERAL_NAMES* names, QVector<QString>& keys, QVector<QString>& values)
{
    LogScope scope(logCategory, "get_GeneralNames", className);
    // For a null list OpenSSL reports a count of -1, so the loop does not run and the arrays stay
    // unchanged.
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i)
        get_GeneralName(sk_GENERAL_NAME_value(names, i), keys, values);
    // What follows only logs. It prints the whole values array, including what the caller had put
    // there before the call.
    if (logLevel() > LOG_DEBUG)
        return 0;
    if (!values.isEmpty())
    {
        LogLine(LOG_DEBUG) << "Print GeneralNames:";
        for (const QString& value : values)
            LogLine(LOG_DEBUG) << "Value: " << value;
    }
    else
    {
        LogLine(LOG_DEBUG) << "It there isn't GeneralNames to show";
    }
    return 0;
}

// Reads both ASN.1 time forms and tells them apart by length, not by type tag. Text that is too
// short, has a non-digit where a digit is needed or has a month outside 1 to 12 gives an invalid
// QDateTime, so callers must check isValid.
QDateTime QOpenSSL::ASNGetDateTime(const ASN1_TIME* time, bool* isGmt)
{
    LogScope scope(logCategory, "ASNGetDateTime", className);
    QDateTime result;
    bool gmt = false;
    const char* text = time ? reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)) : nullptr;
    const int length = time ? ASN1_STRING_length(time) : 0;
    if (logLevel() <= LOG_TRACE)
        LogLine(LOG_TRACE) << "Date: "
                           << QString::fromUtf8(text ? text : "",
                                                text ? int(qstrnlen(text, uint(length))) : 0);
    // Every exit goes through here, so isGmt is written on failure as well; result is still
    // invalid unless the last step filled it.
    auto done = [&]()
    {
        if (isGmt != nullptr)
            *isGmt = gmt;
        return result;
    };
    // Ten characters are the shortest usable time, YYMMDDhhmm; the checks also keep the access to
    // the last character below within the text.
    if (text == nullptr || length < 10)
        return done();
    gmt = text[length - 1] == 'Z';
    int year = 0;
    const char* rest = nullptr;
    // The two-digit-year form has at most 13 characters with seconds and Z, as in 240102153000Z; a
    // longer text is read with a four-digit year.
    if (length > 13)
    {
        if (!allDigits(text, 12))
            return done();
        year = number(text, 4);
        rest = text + 4;
    }
    else
    {
        if (!allDigits(text, 10))
            return done();
        const int yy = number(text, 2);
        // The two-digit year turns at 50, as X.509 sets it: 49 becomes 2049 and 50 becomes 1950.
        year = yy < 50 ? 2000 + yy : 1900 + yy;
        rest = text + 2;
    }
    const int month = number(rest, 2);
    if (month < 1 || month > 12)
        return done();
    // From here both forms have the same layout, since rest points just past the year. The day is
    // not checked against the month here; QDate refuses one such as 31 February, which makes the
    // result invalid.
    const int day = number(rest + 2, 2);
    const int hour = number(rest + 4, 2);
    const int minute = number(rest + 6, 2);
    const char* seconds = rest + 8;
    // Seconds are optional. In 2401021530Z they would end at offset 12 while the text has 11
    // characters, so they count as 0; the bounds test comes first so that nothing past the end is
    // read.
    const int second = (seconds + 2 <= text + length && allDigits(seconds, 2)) ? number(seconds, 2) : 0;
    result = QDateTime(QDate(year, month, day), QTime(hour, minute, second, 0), Qt::UTC);
    return done();
}

// Any encoding other than QOPENSSL_DER gives PEM. The writers' results are not looked at: an empty
// array is the sign of failure.
QByteArray QOpenSSL::X509ToBuffer(X509* certificate, int encoding)
{
    LogScope scope(logCategory, "X509ToBuffer", className);
    if (certificate == nullptr)
        return QByteArray();
    MemoryBio bio = memoryBio();
    if (!bio)
        return QByteArray();
    if (encoding == QOPENSSL_DER)
        i2d_X509_bio(bio.get(), certificate);
    else
        PEM_write_bio_X509(bio.get(), certificate);
    return pendingBytes(bio.get());
}

QByteArray QOpenSSL::X509ACToBuffer(X509AC* certificate, int encoding)
{
    LogScope scope(logCategory, "X509ACToBuffer", className);
    if (certificate == nullptr)
        return QByteArray();
    MemoryBio bio = memoryBio();
    if (!bio)
        return QByteArray();
    // The generic writers are used here because the attribute certificate is the program's own
    // ASN.1 type. The null cipher and password arguments leave the PEM text unencrypted.
    if (encoding == QOPENSSL_DER)
        ASN1_i2d_bio(i2dAttributeCertificate, bio.get(), certificate);
    else
        PEM_ASN1_write_bio(i2dAttributeCertificate, "ATTRIBUTE CERTIFICATE", bio.get(), certificate, nullptr,
                           nullptr, 0, nullptr, nullptr);
    return pendingBytes(bio.get());
}

// Copies by encoding to DER and decoding again, so the copy shares no memory with the source and
// carries only what the encoding holds. The caller owns the result and frees it with X509_free;
// null means no input or a failed step. The three copies below work the same way.
X509* QOpenSSL::copyX509(X509* certificate)
{
    LogScope scope(logCategory, "copyX509", className);
    MemoryBio bio = memoryBio();
    if (certificate == nullptr || !bio || i2d_X509_bio(bio.get(), certificate) <= 0)
        return nullptr;
    return d2i_X509_bio(bio.get(), nullptr);
}

X509AC* QOpenSSL::copyX509AC(X509AC* certificate)
{
    LogScope scope(logCategory, "copyX509AC", className);
    MemoryBio bio = memoryBio();
    // Goes through the type's ASN.1 template, which both the encoding here and the decoding below
    // must share.
    if (certificate == nullptr || !bio ||
        ASN1_item_i2d_bio(ASN1_ITEM_rptr(X509AC), bio.get(), certificate) <= 0)
        return nullptr;
    return static_cast<X509AC*>(ASN1_item_d2i_bio(ASN1_ITEM_rptr(X509AC), bio.get(), nullptr));
}

PKCS12* QOpenSSL::copyPKCS12(PKCS12* pkcs12)
{
    LogScope scope(logCategory, "copyPKCS12", className);
    MemoryBio bio = memoryBio();
    if (pkcs12 == nullptr || !bio || i2d_PKCS12_bio(bio.get(), pkcs12) <= 0)
        return nullptr;
    return d2i_PKCS12_bio(bio.get(), nullptr);
}

// Encodes the private key, so a key object that holds only the public half gives null. The decoder
// recognises the key type from the data, and the caller frees the copy with EVP_PKEY_free.
EVP_PKEY* QOpenSSL::copyPKey(EVP_PKEY* key)
{
    LogScope scope(logCategory, "copyPKey", className);
    MemoryBio bio = memoryBio();
    if (key == nullptr || !bio || i2d_PrivateKey_bio(bio.get(), key) <= 0)
        return nullptr;
    return d2i_PrivateKey_bio(bio.get(), nullptr);
}
