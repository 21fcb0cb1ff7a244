// The attribute-certificate object: reading, writing and the getters the view dialog uses.
#include "QACertificate.h"

#include "GuiUtilities.h"
#include "QCertificate.h"
#include "Log.h"
#include "QOpenSSL.h"
#include "ResultCodes.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QFile>

#include <openssl/err.h>
#include <openssl/pem.h>

namespace
{
const int logCategory = 2;
const char* const className = "QACertificate";

// A loop, not an if: safe as the body of an if that has an else.
#define AC_LOG(level)                                                                                        \
    for (bool pending_ = logLevel() <= (level); pending_; pending_ = false)                                  \
    LogLine(level)

// Keys of the result lists made here.
const QString keyValueIndex = QStringLiteral("10001");
const QString keyService = QStringLiteral("10002");
const QString keyAuthInfo = QStringLiteral("10003");
const QString keyIdent = QStringLiteral("10004");
const QString keyPolicyAuthority = QStringLiteral("10005");
const QString keyIetfValue = QStringLiteral("10006");
const int unknownAttributeNid = 10008;

// Gives d2i_X509AC the void-pointer signature that PEM_ASN1_read_bio expects of its decoder.
void* d2iAc(void** ac, const unsigned char** in, long length)
{
    return d2i_X509AC(reinterpret_cast<X509AC**>(ac), in, length);
}

QString dottedText(const ASN1_OBJECT* object)
{
    char text[128];
    // The last argument asks for the numeric form even when OpenSSL knows a name. OBJ_obj2txt
    // returns the length the full text needs, not what was stored, so for a 200-character OID the
    // result is limited to the 127 characters that fit.
    const int length = OBJ_obj2txt(text, sizeof text, object, 1);
    return length > 0 ? QString::fromLatin1(text, qMin(length, int(sizeof text) - 1)) : QString();
}

// UTF-8 text of the bytes up to the first zero octet or their end.
QString textUpToZero(const unsigned char* data, int length)
{
    const char* text = reinterpret_cast<const char*>(data);
    // qstrnlen stops at length, so the octets need no terminator. A null pointer or a negative
    // length gives an empty text.
    return QString::fromUtf8(text, data != nullptr ? int(qstrnlen(text, uint(qMax(length, 0)))) : 0);
}

// Reports the newest entry of OpenSSL's error queue and then empties the queue, so that an old
// failure is not blamed for a later one. firstOpenSslError() takes the oldest entry instead and
// leaves the queue alone.
QString latestOpenSslError()
{
    char text[256];
    ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
    ERR_clear_error();
    return QString::fromLatin1(text);
}

// Value index of an attribute decoded with item, or null when it is no SEQUENCE or does not decode.
void* decodeValue(X509_ATTRIBUTE* attribute, int index, const ASN1_ITEM* item)
{
    auto* sequence = static_cast<ASN1_STRING*>(X509AC_attr_get0_data(attribute, index, V_ASN1_SEQUENCE));
    if (sequence == nullptr)
        return nullptr;
    // The decoder moves the pointer it is given, so it gets a copy and the string keeps its own.
    // The decoded value belongs to the caller, which frees it with the function of its type.
    const unsigned char* p = sequence->data;
    return ASN1_item_d2i(nullptr, &p, sequence->length, item);
}

// The content octets of a primitive element; false for a constructed or broken one.
bool primitiveContent(const ASN1_OCTET_STRING* value, QByteArray& content)
{
    if (value == nullptr)
        return false;
    const unsigned char* p = value->data;
    long length = 0;
    int tag = 0, cls = 0;
    // ASN1_get_object moves p past the tag and length, and sets 0x80 in its result when the header
    // is broken or the length runs past the input. For 0C 03 61 62 63 it leaves p at 61 and a
    // length of 3, so content becomes "abc". A SEQUENCE (tag 30) has the constructed bit set and
    // is refused, with content left unchanged.
    const int flags = ASN1_get_object(&p, &length, &tag, &cls, value->length);
    if ((flags & 0x80) != 0 || (flags & V_ASN1_CONSTRUCTED) != 0)
        return false;
    content = QByteArray(reinterpret_cast<const char*>(p), int(length));
    return true;
}

void freeStack(STACK_OF(X509) * stack)
{
    sk_X509_pop_free(stack, X509_free);
}
} // namespace

QACertificate::QACertificate() = default;

// Deep copy through open(), whose call of destroy() finds the null pointers set by the member
// initialisers. Copying an empty object leaves this one empty too.
QACertificate::QACertificate(const QACertificate& other)
{
    if (other.pX509AC != nullptr)
        open(other.pX509AC, other.pCAStack);
}

QACertificate::~QACertificate()
{
    AC_LOG(LOG_TRACE) << "QACertificate::~QACertificate().";
    destroy();
}

// Both objects own separate copies afterwards. The result code of open() cannot be passed on from
// here; if the copy fails, this object ends up empty, and isEmpty() is the way to tell.
QACertificate& QACertificate::operator=(const QACertificate& other)
{
    LogScope scope(logCategory, "operator=", className);
    if (this == &other)
        return *this;
    if (other.pX509AC == nullptr)
        destroy();
    else
        open(other.pX509AC, other.pCAStack);
    return *this;
}

// Nulling the pointers keeps a later call, such as the destructor's, from freeing the same objects
// twice. The null certificate pointer is also what isEmpty() tests.
quint32 QACertificate::destroy()
{
    X509AC_free(pX509AC);
    pX509AC = nullptr;
    freeStack(pCAStack);
    pCAStack = nullptr;
    return 0;
}

bool QACertificate::isEmpty() const
{
    return pX509AC == nullptr;
}

// The old content, CA stack included, is dropped first, so a failed read leaves the object empty.
// Parsing happens for QOPENSSL_DER alone; another format value ends in ZEDKA_INVALID_FORMAT.
quint32 QACertificate::open(const QByteArray& data, int format)
{
    LogScope scope(logCategory, "open", className);
    destroy();
    if (data.isEmpty())
        return ZEDKA_INVALID_FORMAT;
    if (format == QOPENSSL_DER)
    {
        BIO* bio = BIO_new_mem_buf(data.constData(), data.size());
        if (bio != nullptr)
        {
            // The first byte tells binary from text: 0x30 is the SEQUENCE tag that opens a DER
            // certificate, while PEM text normally starts with '-' (0x2D). PEM data is therefore
            // read under QOPENSSL_DER as well.
            if (static_cast<unsigned char>(data.at(0)) == 0x30)
                pX509AC = static_cast<X509AC*>(ASN1_item_d2i_bio(ASN1_ITEM_rptr(X509AC), bio, nullptr));
            else
                pX509AC = static_cast<X509AC*>(
                    PEM_ASN1_read_bio(d2iAc, "ATTRIBUTE CERTIFICATE", bio, nullptr, nullptr, nullptr));
            BIO_free(bio);
        }
        // Refused input leaves entries in OpenSSL's error queue. Cleared here, they cannot turn up
        // in the message of a later latestOpenSslError().
        ERR_clear_error();
    }
    return pX509AC != nullptr ? quint32(ZEDKA_OK) : quint32(ZEDKA_INVALID_FORMAT);
}

quint32 QACertificate::open(X509AC* attributeCertificate, STACK_OF(X509) * caStack)
{
    LogScope scope(logCategory, "open", className);
    // Copies first: the source may be this object's own content.
    X509AC* copy = QOpenSSL::copyX509AC(attributeCertificate);
    // Stays null when no CA stack is given or the certificate could not be copied, so the early
    // return further down has nothing to free.
    STACK_OF(X509)* stack = nullptr;
    if (copy != nullptr && caStack != nullptr)
    {
        stack = sk_X509_new_null();
        for (int i = 0; stack != nullptr && i < sk_X509_num(caStack); ++i)
        {
            // A CA that cannot be copied is left out without failing the call. A successful push
            // hands the copy to the stack; after a failed one it still has to be freed here.
            X509* ca = QOpenSSL::copyX509(sk_X509_value(caStack, i));
            if (ca != nullptr && !sk_X509_push(stack, ca))
                X509_free(ca);
        }
    }
    destroy();
    if (copy == nullptr)
        return ZEDKA_ITEM_MISSING;
    pX509AC = copy;
    pCAStack = stack;
    return 0;
}

quint32 QACertificate::open(const QString& fileName)
{
    LogScope scope(logCategory, "open", className);
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
    {
        // An unreadable file empties the object just as unparsable data does, so the earlier
        // certificate cannot be taken for the new one.
        destroy();
        return ZEDKA_FILE_ACCESS_FAILED;
    }
    const QByteArray contents = file.readAll();
    file.close();
    AC_LOG(LOG_DEBUG) << "Data Attribute certificate: " << QString::fromLatin1(contents.toBase64());
    const int format = fileName.toLower().indexOf(QLatin1String(".p7b")) > 0 ? QOPENSSL_PEM : QOPENSSL_DER;
    return open(contents, format);
}

quint32 QACertificate::save(QByteArray& out, int format)
{
    LogScope scope(logCategory, "save", className);
    // Appends, so bytes already in out stay in front; data() and the save to a file therefore pass
    // a fresh array. A format other than QOPENSSL_DER gives PEM.
    out.append(QOpenSSL::X509ACToBuffer(pX509AC, format == QOPENSSL_DER ? QOPENSSL_DER : QOPENSSL_PEM));
    return 0;
}

quint32 QACertificate::save(const QString& fileName, int format)
{
    LogScope scope(logCategory, "save", className);
    QByteArray bytes;
    save(bytes, format);
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return ZEDKA_FILE_ACCESS_FAILED;
    const bool written = file.write(bytes) == bytes.size();
    file.close();
    return written ? quint32(ZEDKA_OK) : quint32(ZEDKA_FILE_ACCESS_FAILED);
}

QByteArray QACertificate::data()
{
    LogScope scope(logCategory, "data", className);
    QByteArray out;
    save(out, QOPENSSL_DER);
    return out;
}

QByteArray QACertificate::digest(int algorithm)
{
    LogScope scope(logCategory, "digest", className);
    // The hash covers the whole DER encoding, signature included: 20 bytes of SHA-1 for algorithm
    // 1, 16 bytes of MD5 for any other value.
    return QCryptographicHash::hash(data(),
                                    algorithm == 1 ? QCryptographicHash::Sha1 : QCryptographicHash::Md5);
}

QString QACertificate::getVersion()
{
    LogScope scope(logCategory, "getVersion", className);
    if (pX509AC == nullptr)
        return QString();
    return QStringLiteral("V%1").arg(X509AC_get_version(pX509AC));
}

QByteArray QACertificate::getSerialNumber()
{
    LogScope scope(logCategory, "getSerialNumber", className);
    return QOpenSSL::ASNIntegerToBuffer(X509AC_get_serial_number(pX509AC));
}

QDateTime QACertificate::getNotBefore()
{
    LogScope scope(logCategory, "getNotBefore", className);
    // An empty object gives an invalid QDateTime, here and in getNotAfter().
    if (pX509AC == nullptr)
        return QDateTime();
    return QOpenSSL::ASNGetDateTime(pX509AC->info->validity->notBefore).toUTC();
}

QDateTime QACertificate::getNotAfter()
{
    LogScope scope(logCategory, "getNotAfter", className);
    if (pX509AC == nullptr)
        return QDateTime();
    return QOpenSSL::ASNGetDateTime(pX509AC->info->validity->notAfter).toUTC();
}

// The type says which member of d may be read: 0 for v1Form, which is itself a list of names, and
// 1 for v2Form, which wraps such a list. The return value is 0 in every case, so a caller has to
// look at the lists to learn whether an issuer was found.
int QACertificate::getIssuer(QVector<QString>& keys, QVector<QString>& values)
{
    LogScope scope(logCategory, "getIssuer", className);
    if (pX509AC == nullptr || pX509AC->info->issuer == nullptr)
        return 0;
    const X509AC_ISSUER* issuer = pX509AC->info->issuer;
    if (issuer->type == 1 && issuer->d.v2Form != nullptr)
        QOpenSSL::get_GeneralNames(issuer->d.v2Form->issuer, keys, values);
    else if (issuer->type == 0)
        QOpenSSL::get_GeneralNames(issuer->d.v1Form, keys, values);
    return 0;
}

int QACertificate::getHolder(QVector<QString>& keys, QVector<QString>& values)
{
    LogScope scope(logCategory, "getHolder", className);
    if (pX509AC == nullptr || pX509AC->info->holder == nullptr)
        return 0;
    if (pX509AC->info->holder->entity != nullptr)
        QOpenSSL::get_GeneralNames(pX509AC->info->holder->entity, keys, values);
    // A holder given as its base certificate is named by that certificate's issuer and serial.
    const X509AC_ISSUER_SERIAL* base = X509AC_get_holder_baseCertID(pX509AC);
    // The list belongs to the caller and must be empty on entry: entries left from another call
    // would pass for entity names and hide the base certificate. The serial is added as one more
    // key and value, so that it can be shown like a part of the name.
    if (keys.isEmpty() && base != nullptr)
    {
        QOpenSSL::get_GeneralNames(base->issuer, keys, values);
        keys << QString::number(NID_serialNumber);
        values << toHexColonString(QOpenSSL::ASNIntegerToBuffer(base->serial));
    }
    return 0;
}

bool QACertificate::getHolderBaseCertificate(QVector<QString>& issuerKeys, QVector<QString>& issuerValues,
                                             QString& serial)
{
    if (pX509AC == nullptr || pX509AC->info->holder == nullptr)
        return false;
    // Local lists, so that what the caller's lists already hold cannot affect the test below. An
    // entity that yields a name takes precedence over the base certificate, as in getHolder().
    // When the answer is false, the three outputs are untouched.
    QVector<QString> entityKeys, entityValues;
    if (pX509AC->info->holder->entity != nullptr)
        QOpenSSL::get_GeneralNames(pX509AC->info->holder->entity, entityKeys, entityValues);
    const X509AC_ISSUER_SERIAL* base = X509AC_get_holder_baseCertID(pX509AC);
    if (!entityKeys.isEmpty() || base == nullptr)
        return false;
    QOpenSSL::get_GeneralNames(base->issuer, issuerKeys, issuerValues);
    serial = toHexColonString(QOpenSSL::ASNIntegerToBuffer(base->serial));
    return true;
}

// Serial and issuer must both match, because a serial number is unique only within one issuer. The
// candidate's issuer has to equal one of the directory names in the list; other kinds of name are
// passed over. A null list has the count -1, so the loop does not run and the answer is false.
bool QACertificate::isHolderCertificate(X509* candidate)
{
    if (pX509AC == nullptr || candidate == nullptr)
        return false;
    const X509AC_ISSUER_SERIAL* base = X509AC_get_holder_baseCertID(pX509AC);
    if (base == nullptr || base->serial == nullptr ||
        ASN1_INTEGER_cmp(X509_get0_serialNumber(candidate), base->serial) != 0)
        return false;
    for (int i = 0; i < sk_GENERAL_NAME_num(base->issuer); ++i)
    {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(base->issuer, i);
        if (name->type == GEN_DIRNAME &&
            X509_NAME_cmp(name->d.directoryName, X509_get_issuer_name(candidate)) == 0)
            return true;
    }
    return false;
}

// The cases without a name stay distinct: an empty object gives a null string, a holder without an
// entity an empty one, and an entity that yields no value the "Invalid entity name" text. Of
// several names the first is returned.
QString QACertificate::getHolder_entityName()
{
    LogScope scope(logCategory, "getHolder_entityName", className);
    if (pX509AC == nullptr)
        return QString();
    const X509AC_HOLDER* holder = pX509AC->info->holder;
    if (holder == nullptr || holder->entity == nullptr)
        return QLatin1String("");
    QVector<QString> keys, values;
    QOpenSSL::get_GeneralNames(holder->entity, keys, values);
    if (values.isEmpty())
        return QApplication::tr("Invalid entity name");
    return values.first();
}

// The result is built from the serial alone, so it identifies a certificate only together with its
// issuer, which getHolderBaseCertificate() supplies.
QString QACertificate::getHolder_baseCertificateID()
{
    LogScope scope(logCategory, "getHolder_baseCertificateID", className);
    if (pX509AC == nullptr)
        return QString();
    const X509AC_ISSUER_SERIAL* base = X509AC_get_holder_baseCertID(pX509AC);
    if (base == nullptr)
        return QLatin1String("");
    // For their log lines only.
    QVector<QString> keys, values;
    QOpenSSL::get_GeneralNames(base->issuer, keys, values);
    return toHexColonString(QOpenSSL::ASNIntegerToASNBuffer(base->serial));
}

// Takes the first text that is not empty: the entity name, then the base certificate's serial,
// then "User". The "Invalid entity name" text counts as a name and ends the search. An empty
// object returns before the fallbacks and so gives an empty label, not "User".
QByteArray QACertificate::getHolderLabel()
{
    LogScope scope(logCategory, "getHolderLabel", className);
    if (pX509AC == nullptr)
        return QByteArray();
    QString label = getHolder_entityName();
    if (label.isEmpty())
        label = getHolder_baseCertificateID();
    if (label.isEmpty())
        label = QStringLiteral("User");
    return label.toLatin1();
}

QByteArray QACertificate::getFriendlyName()
{
    LogScope scope(logCategory, "getFriendlyName", className);
    QByteArray result;
    const STACK_OF(X509_EXTENSION)* extensions = pX509AC != nullptr ? pX509AC->info->extensions : nullptr;
    // Stops at the first matching extension that yields content, in the certificate's order. The
    // count of a null stack is -1, so an empty object or one without extensions skips the loop. A
    // value that primitiveContent() refuses leaves result empty and the search goes on.
    for (int i = 0; result.isEmpty() && i < sk_X509_EXTENSION_num(extensions); ++i)
    {
        X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions, i);
        const ASN1_OBJECT* type = X509_EXTENSION_get_object(extension);
        if (dottedText(type) == QLatin1String("2.16.76.2.3.6.4"))
            primitiveContent(X509_EXTENSION_get_data(extension), result);
        else if (OBJ_obj2nid(type) == NID_friendlyName)
        {
            if (primitiveContent(X509_EXTENSION_get_data(extension), result))
                AC_LOG(LOG_DEBUG) << "Friendly Name = " << QString::fromUtf8(result);
            else
                AC_LOG(LOG_DEBUG) << "Friendly Name not recognize.";
        }
    }
    return result;
}

int QACertificate::getAttributesCount()
{
    LogScope scope(logCategory, "getAttributesCount", className);
    // A negative count becomes 0, so the result can bound a loop directly. getExtensionsCount()
    // differs: it gives -1 when there is no list.
    return pX509AC != nullptr ? qMax(X509AC_get_attr_count(pX509AC), 0) : 0;
}

X509_ATTRIBUTE* QACertificate::getAttribute(int index)
{
    LogScope scope(logCategory, "getAttribute", className);
    return X509AC_get_attr(pX509AC, index);
}

int QACertificate::getAttributeNID(int index)
{
    LogScope scope(logCategory, "getAttributeNID", className);
    X509_ATTRIBUTE* attribute = X509AC_get_attr(pX509AC, index);
    if (attribute == nullptr)
        return 0;
    int nid = OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attribute));
    // The result 0 is kept for a missing attribute. NID_undef is also 0 and means an OID that
    // OpenSSL does not know, so it is replaced by 10008 to keep the two cases apart.
    if (nid == NID_undef)
        nid = unknownAttributeNid;
    AC_LOG(LOG_DEBUG) << "NID: " << nid;
    return nid;
}

int QACertificate::getAttributeValueCount(int index)
{
    LogScope scope(logCategory, "getAttributeValueCount", className);
    X509_ATTRIBUTE* attribute = X509AC_get_attr(pX509AC, index);
    return attribute != nullptr ? X509_ATTRIBUTE_count(attribute) : 0;
}

namespace
{
// chargingIdentity and group: IetfAttrSyntax in the first value.
void ietfTexts(X509_ATTRIBUTE* attribute, bool group, QVector<QString>& itemKeys,
               QVector<QString>& itemValues, QVector<QString>& nameKeys, QVector<QString>& nameValues)
{
    // The decoded value is owned here and freed at the end; by then the texts have been copied
    // into QStrings. itemKeys and itemValues grow in step, so equal positions belong together.
    auto* syntax = static_cast<IetfAttrSyntax*>(decodeValue(attribute, 0, ASN1_ITEM_rptr(IetfAttrSyntax)));
    if (syntax == nullptr)
    {
        AC_LOG(LOG_DEBUG)
            << (group ? "Not possible to parse attribute. NID_id_aca_group. ietfattrsyntax is NULL."
                      : "chargingIdentity, Not possible to parse attribute.");
        return;
    }
    if (syntax->policyAuthority != nullptr)
    {
        itemKeys.append(keyPolicyAuthority);
        itemValues.append(group ? QString() : QApplication::tr("Present"));
        QOpenSSL::get_GeneralNames(syntax->policyAuthority, nameKeys, nameValues);
    }
    else
    {
        AC_LOG(LOG_DEBUG) << (group ? "aca_group. Policy Authority information isn't present."
                                    : "chargingIdentity.ietfattrsyntax->policyAuthority. Not Present.");
    }
    for (int j = 0; j < sk_IetfAttrSyntaxV_num(syntax->values); ++j)
    {
        const IetfAttrSyntaxV* value = sk_IetfAttrSyntaxV_value(syntax->values, j);
        QString text;
        // The type selects the member of value that may be read: 1 an OID, 2 a UTF-8 string,
        // anything else octets. The string is converted by its length and keeps a zero byte inside
        // it; the octets end at the first zero, so 61 62 00 63 becomes "ab".
        switch (value->type)
        {
        case 1:
            AC_LOG(LOG_DEBUG) << "Type of info is V_ASN1_INTEGER.";
            text = dottedText(value->value.oid);
            break;
        case 2:
            AC_LOG(LOG_DEBUG) << "Type of info is V_ASN1_UTF8STRING.";
            text = QString::fromUtf8(reinterpret_cast<const char*>(value->value.string->data),
                                     value->value.string->length);
            break;
        default:
            AC_LOG(LOG_DEBUG) << "Type of info is V_ASN1_OCTET_STRING.";
            text = textUpToZero(value->value.octets->data, value->value.octets->length);
            break;
        }
        itemKeys.append(keyIetfValue);
        itemValues.append(text);
    }
    IetfAttrSyntax_free(syntax);
}
} // namespace

// index picks the attribute and nid the way it is decoded. The two are not compared, so nid should
// be what getAttributeNID() gave for the same index. A type without a case here adds nothing to
// the lists, and 0 is returned whatever happened.
int QACertificate::getAttributes(QVector<QString>& itemKeys, QVector<QString>& itemValues,
                                 QVector<QString>& nameKeys, QVector<QString>& nameValues, int index, int nid)
{
    LogScope scope(logCategory, "getAttributes", className);
    AC_LOG(LOG_DEBUG) << "NID = " << nid;
    // OBJ_nid2ln returns null for a number it does not know, such as the 10008 from
    // getAttributeNID(), hence the check before the name is streamed.
    AC_LOG(LOG_DEBUG) << "Name = " << (OBJ_nid2ln(nid) != nullptr ? OBJ_nid2ln(nid) : "");
    X509_ATTRIBUTE* attribute = X509AC_get_attr(pX509AC, index);
    if (attribute == nullptr)
        return 0;
    const int count = X509_ATTRIBUTE_count(attribute);
    switch (nid)
    {
    case NID_id_aca_authenticationInfo:
        for (int k = 0; k < count; ++k)
        {
            auto* info = static_cast<SvceAuthInfo*>(decodeValue(attribute, k, ASN1_ITEM_rptr(SvceAuthInfo)));
            if (info == nullptr)
            {
                AC_LOG(LOG_DEBUG) << "Not possible to parse attribute.";
                continue;
            }
            // Written after decoding has succeeded: of three values with a broken second one, the
            // index entries read 0 and 2.
            itemKeys.append(keyValueIndex);
            itemValues.append(QString::number(k));
            QOpenSSL::get_GeneralName(info->ident, nameKeys, nameValues);
            // Marks where the names of ident end and those of service begin, since both go into
            // the same flat list.
            nameKeys.append(keyService);
            nameValues.append(QApplication::tr(""));
            QOpenSSL::get_GeneralName(info->service, nameKeys, nameValues);
            // Only the presence of authInfo is reported; its octets reach neither the lists nor
            // the log.
            if (info->authInfo != nullptr)
            {
                itemKeys.append(keyAuthInfo);
                itemValues.append(QApplication::tr("Present"));
            }
            else
            {
                AC_LOG(LOG_DEBUG) << "svceauth->authInfo. Not Present.";
            }
            SvceAuthInfo_free(info);
        }
        break;
    case NID_id_aca_accessIdentity:
        for (int k = 0; k < count; ++k)
        {
            // Here the index entry comes before decoding, unlike in the case above, so a value
            // that cannot be decoded still appears by its number, without names.
            itemKeys.append(keyValueIndex);
            itemValues.append(QString::number(k));
            auto* info = static_cast<SvceAuthInfo*>(decodeValue(attribute, k, ASN1_ITEM_rptr(SvceAuthInfo)));
            if (info == nullptr)
            {
                AC_LOG(LOG_DEBUG) << "Not possible to parse attribute.";
                continue;
            }
            // For this type ident is entered as present without its names being read; the service
            // names follow a marker of their own.
            nameKeys.append(keyIdent);
            nameValues.append(QApplication::tr("Present"));
            nameKeys.append(keyService);
            nameValues.append(QApplication::tr("Present"));
            QOpenSSL::get_GeneralName(info->service, nameKeys, nameValues);
            if (info->authInfo != nullptr)
                AC_LOG(LOG_DEBUG) << "Present...is an error! it should not be present.";
            else
                AC_LOG(LOG_DEBUG)
                    << "Identity Access.svceauth->authInfo. Not Present...it should be not present.";
            SvceAuthInfo_free(info);
        }
        break;
    case NID_id_aca_chargingIdentity:
    case NID_id_aca_group:
        // Both types share one syntax. The flag changes the log texts and the value entered for
        // the policy authority.
        ietfTexts(attribute, nid == NID_id_aca_group, itemKeys, itemValues, nameKeys, nameValues);
        break;
    default:
        break;
    }
    return 0;
}

int QACertificate::getAttributeValuesText(QVector<QString>& keys, QVector<QString>& values,
                                          X509_ATTRIBUTE* attribute, int valueIndex)
{
    LogScope scope(logCategory, "getAttributeValuesText", className);
    AC_LOG(LOG_DEBUG) << "Number of HolderData values: "
                      << (attribute != nullptr ? X509_ATTRIBUTE_count(attribute) : 0);
    ASN1_TYPE* value = X509AC_attr_get0_type(attribute, valueIndex);
    unsigned char* der = nullptr;
    // With a null der, i2d_ASN1_TYPE allocates the buffer itself, so it is released with
    // OPENSSL_free. Working on this fresh encoding keeps the attribute's own bytes unchanged when
    // the tag is overwritten below.
    const int length = value != nullptr ? i2d_ASN1_TYPE(value, &der) : 0;
    GENERAL_NAMES* names = nullptr;
    if (length > 0)
    {
        // Whatever tag the value carried, it is read as a SEQUENCE of names.
        der[0] = 0x30;
        // The decoder moves p, while der keeps the start of the buffer for the release. Only the
        // tag octet changes and the length octets still fit: A0 05 becomes 30 05. The decoded
        // names hold their own data, so der can go before they are read.
        const unsigned char* p = der;
        names = d2i_GENERAL_NAMES(nullptr, &p, length);
    }
    OPENSSL_free(der);
    // A missing value, a failed encoding and a failed decoding all end here, with the lists
    // unchanged. The 0 returned is the same as on success.
    if (names == nullptr)
    {
        AC_LOG(LOG_FATAL) << "Error in initalization of the variables = " << latestOpenSslError();
        AC_LOG(LOG_DEBUG) << "Not possible to parse attribute.";
        return 0;
    }
    QOpenSSL::get_GeneralNames(names, keys, values);
    GENERAL_NAMES_free(names);
    return 0;
}

// The role name goes into one pair of lists and the names of the optional authority into the
// other, so that a caller can show them apart. A value that does not decode leaves all four lists
// as they were, and the return value does not tell this from success.
int QACertificate::getRole(QVector<QString>& nameKeys, QVector<QString>& nameValues,
                           QVector<QString>& authorityKeys, QVector<QString>& authorityValues,
                           X509_ATTRIBUTE* attribute, int valueIndex)
{
    LogScope scope(logCategory, "getRole", className);
    auto* role = static_cast<RoleSyntax*>(decodeValue(attribute, valueIndex, ASN1_ITEM_rptr(RoleSyntax)));
    if (role == nullptr)
    {
        AC_LOG(LOG_FATAL) << "Error in initalization of the variables = " << latestOpenSslError();
        AC_LOG(LOG_DEBUG) << "Not possible to parse attribute.";
        return 0;
    }
    QOpenSSL::get_GeneralName(role->roleName, nameKeys, nameValues);
    AC_LOG(LOG_DEBUG) << "Last Role = " << (nameValues.isEmpty() ? QString() : nameValues.last());
    if (role->roleAuthority != nullptr)
        QOpenSSL::get_GeneralNames(role->roleAuthority, authorityKeys, authorityValues);
    else
        AC_LOG(LOG_DEBUG) << "Role Authotrity isn't present.";
    RoleSyntax_free(role);
    return 0;
}

int QACertificate::getExtensionsCount()
{
    LogScope scope(logCategory, "getExtensionsCount", className);
    // getExtension() relies on the -1: no index is both at least 0 and below -1, so its range
    // check fails before the null pointer would be followed.
    if (pX509AC == nullptr || pX509AC->info->extensions == nullptr)
        return -1;
    return sk_X509_EXTENSION_num(pX509AC->info->extensions);
}

quint32 QACertificate::getExtension(QVector<QString>& names, QVector<QString>& values, int index)
{
    LogScope scope(logCategory, "getExtension", className);
    X509_EXTENSION* extension = index >= 0 && index < getExtensionsCount()
                                    ? sk_X509_EXTENSION_value(pX509AC->info->extensions, index)
                                    : nullptr;
    QByteArray content;
    // Constructed values are refused as well: basicConstraints, being a SEQUENCE, ends in
    // ZEDKA_ITEM_MISSING although the extension is there. Nothing has been appended by then, so
    // names and values stay paired.
    if (extension == nullptr || !primitiveContent(X509_EXTENSION_get_data(extension), content))
        return ZEDKA_ITEM_MISSING;
    const ASN1_OBJECT* type = X509_EXTENSION_get_object(extension);
    const int nid = OBJ_obj2nid(type);
    const QString oid = dottedText(type);
    const char* longName = nid != NID_undef ? OBJ_nid2ln(nid) : nullptr;
    const QString name = longName != nullptr ? QString::fromLatin1(longName) : QStringLiteral("undefined");
    // An extension without a long name in OpenSSL is listed by its dotted OID; the word
    // "undefined" goes to the log alone.
    names.append(name == QLatin1String("undefined") ? oid : name);
    values.append(textUpToZero(reinterpret_cast<const unsigned char*>(content.constData()), content.size()));
    AC_LOG(LOG_DEBUG) << "Extension name: " << name;
    AC_LOG(LOG_DEBUG) << "Extension ID: " << nid;
    AC_LOG(LOG_DEBUG) << "OID: " << oid;
    return 0;
}

QByteArray QACertificate::getIssuerUniqueID()
{
    return QByteArray();
}

QByteArray QACertificate::getSignature()
{
    return QByteArray();
}

QString QACertificate::getSignatureAlgorithm()
{
    LogScope scope(logCategory, "getSignatureAlgorithm", className);
    if (pX509AC == nullptr)
        return QString();
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr)
        return QString();
    // Prints more than the algorithm: its line is followed by a hex dump of the signature, and
    // both end up in the result.
    X509_signature_print(bio, pX509AC->algor, pX509AC->signature);
    char* text = nullptr;
    // The text lies in the BIO's own memory without a terminator, so it is copied by its length
    // before BIO_free releases it.
    const long length = BIO_get_mem_data(bio, &text);
    const QString result = QString::fromLatin1(text, int(length));
    BIO_free(bio);
    return result;
}

bool QACertificate::isCACertificate(X509* candidate)
{
    LogScope scope(logCategory, "isCACertificate", className);
    if (pX509AC == nullptr)
        AC_LOG(LOG_DEBUG) << "pX509 is NULL";
    if (candidate == nullptr)
        return true;
    EVP_PKEY* key = X509_get_pubkey(candidate);
    int verified = 0;
    // Checks the signature over the DER encoding of info with the candidate's public key.
    // ASN1_item_verify gives 1 for a match, 0 for a mismatch and a negative number on an error.
    // verified starts at 0, so a missing key or an empty object counts as no match.
    if (key != nullptr && pX509AC != nullptr)
        verified = ASN1_item_verify(ASN1_ITEM_rptr(X509AC_INFO), pX509AC->algor, pX509AC->signature,
                                    pX509AC->info, key);
    // X509_get_pubkey hands out a counted reference, which is released here, ahead of both
    // returns.
    EVP_PKEY_free(key);
    if (verified == 1)
        return false;
    AC_LOG(LOG_FATAL) << "Certificate is not CA " << latestOpenSslError();
    return true;
}

quint32 QACertificate::addCACertificate(X509* ca)
{
    LogScope scope(logCategory, "addCACertificate", className);
    X509* copy = QOpenSSL::copyX509(ca);
    if (copy == nullptr)
        return 0;
    // The stack is made on first use, so getCAStack() can return null until a CA has been added.
    if (pCAStack == nullptr)
        pCAStack = sk_X509_new_null();
    // Inserted at the front: adding A and then B gives the order B, A, whereas open() keeps the
    // order of its source. A successful insertion hands the copy to the stack; otherwise it is
    // freed here.
    if (pCAStack == nullptr || !sk_X509_insert(pCAStack, copy, 0))
        X509_free(copy);
    return 0;
}

// QCertificate's getter is not const, though it changes nothing.
bool QACertificate::isCACertificate(const QCertificate& candidate)
{
    return isCACertificate(const_cast<QCertificate&>(candidate).getX509());
}

quint32 QACertificate::addCACertificate(const QCertificate& ca)
{
    return addCACertificate(const_cast<QCertificate&>(ca).getX509());
}
