// The token manager's objects, attributes and key look-up.
#include "QPKCSManager.h"

#include "Log.h"
#include "ResultCodes.h"
#include "dunvale_vendor.h"

#include <openssl/sha.h>

#include <climits>
#include <cstring>
#include <vector>

namespace
{
const int logCategory = 8;
const char* const className = "QPKCSManager";

// Decides what getAttributeValue puts into its QVariant: a number, a bool or the raw bytes. For
// Other the variant is left as the caller passed it, although the read succeeds.
enum class ValueKind
{
    ULong,
    Bool,
    Bytes,
    Other
};

// A type must be listed here before its value reaches callers of the QVariant overload of
// getAttributeValue. Some numbers and flags, such as CKA_KEY_TYPE and CKA_LOCAL, are listed as
// Bytes, so callers receive their raw bytes.
ValueKind valueKind(CK_ATTRIBUTE_TYPE type)
{
    switch (type)
    {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_CRED_TRIES_REMAINING:
    case CKA_CRED_MAX_TRIES:
    case CKA_CRED_AUTH_TIMEOUT:
        return ValueKind::ULong;
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_TRUSTED:
    case CKA_SENSITIVE:
    case CKA_ENCRYPT:
    case CKA_DECRYPT:
    case CKA_WRAP:
    case CKA_UNWRAP:
    case CKA_SIGN:
    case CKA_SIGN_RECOVER:
    case CKA_VERIFY:
    case CKA_VERIFY_RECOVER:
    case CKA_DERIVE:
    case CKA_EXTRACTABLE:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_MODIFIABLE:
    case CKA_ALWAYS_AUTHENTICATE:
    case CKA_WRAP_WITH_TRUSTED:
        return ValueKind::Bool;
    case CKA_LABEL:
    case CKA_APPLICATION:
    case CKA_VALUE:
    case CKA_OBJECT_ID:
    case CKA_ISSUER:
    case CKA_SERIAL_NUMBER:
    case CKA_AC_ISSUER:
    case CKA_OWNER:
    case CKA_ATTR_TYPES:
    case CKA_CERTIFICATE_CATEGORY:
    case CKA_JAVA_MIDP_SECURITY_DOMAIN:
    case CKA_URL:
    case CKA_HASH_OF_SUBJECT_PUBLIC_KEY:
    case CKA_HASH_OF_ISSUER_PUBLIC_KEY:
    case CKA_CHECK_VALUE:
    case CKA_KEY_TYPE:
    case CKA_SUBJECT:
    case CKA_ID:
    case CKA_START_DATE:
    case CKA_END_DATE:
    case CKA_MODULUS:
    case CKA_PUBLIC_EXPONENT:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
    case CKA_PRIME:
    case CKA_SUBPRIME:
    case CKA_BASE:
    case CKA_PRIME_BITS:
    case CKA_SUBPRIME_BITS:
    case CKA_VALUE_BITS:
    case CKA_VALUE_LEN:
    case CKA_LOCAL:
    case CKA_KEY_GEN_MECHANISM:
    case CKA_EC_PARAMS:
    case CKA_EC_POINT:
    case CKA_SECONDARY_AUTH:
    case CKA_AUTH_PIN_FLAGS:
    case CKA_HW_FEATURE_TYPE:
    case CKA_RESET_ON_INIT:
    case CKA_HAS_RESET:
    case CKA_PIXEL_X:
    case CKA_PIXEL_Y:
    case CKA_RESOLUTION:
    case CKA_CHAR_ROWS:
    case CKA_CHAR_COLUMNS:
    case CKA_COLOR:
    case CKA_BITS_PER_PIXEL:
    case CKA_CHAR_SETS:
    case CKA_ENCODING_METHODS:
    case CKA_MIME_TYPES:
    case CKA_MECHANISM_TYPE:
    case CKA_REQUIRED_CMS_ATTRIBUTES:
    case CKA_DEFAULT_CMS_ATTRIBUTES:
    case CKA_SUPPORTED_CMS_ATTRIBUTES:
    case CKA_WRAP_TEMPLATE:
    case CKA_UNWRAP_TEMPLATE:
    case CKA_ALLOWED_MECHANISMS:
    case CKA_CRED_LAST_CHANGE:
    case CKA_CONTAINER_NAME:
        return ValueKind::Bytes;
    default:
        return ValueKind::Other;
    }
}

void logAttributeError(CK_ATTRIBUTE_TYPE type, quint32 rv)
{
    if (logLevel() <= LOG_ERROR)
        LogLine(LOG_ERROR) << QStringLiteral("Error looking attribute '0x%1'.Error 0x%2.")
                                  .arg(resultCodeText(quint32(type)), resultCodeText(rv));
}

// The text is built by the caller before the level is tested, so formatting costs the same with
// debug output off.
void logDebug(const QString& text)
{
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << text;
}

// A length the library reported that this process can hold.
bool holdable(CK_ULONG length)
{
    // QByteArray sizes are passed as int here. CK_UNAVAILABLE_INFORMATION has all bits set, so a
    // refused attribute fails this test as well.
    return length <= CK_ULONG(INT_MAX);
}

// Reads attributes whose lengths a first call asked for into buffers of those
// lengths: the library's result, or CKR_BUFFER_TOO_SMALL for a value that grew
// between the calls.
quint32 readSized(QPKCS& pkcs, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                  std::vector<CK_ATTRIBUTE>& attributes, std::vector<QByteArray>& values)
{
    values.clear();
    values.reserve(attributes.size());
    // Keeps the requested lengths, because the second call overwrites ulValueLen with the actual
    // ones.
    std::vector<CK_ULONG> sized;
    for (CK_ATTRIBUTE& a : attributes)
    {
        if (!holdable(a.ulValueLen))
            return CKR_HOST_MEMORY;
        sized.push_back(a.ulValueLen);
        values.emplace_back(int(a.ulValueLen), '\0');
        // The attributes point into values from here on, so the caller must keep values alive for
        // as long as it uses the attributes, for instance as a search template.
        a.pValue = values.back().data();
    }
    const quint32 rv =
        pkcs.C_GetAttributeValue(session, object, attributes.data(), CK_ULONG(attributes.size()));
    if (rv != 0)
        return rv;
    for (size_t i = 0; i < attributes.size(); ++i)
    {
        // Checked before the resize, which would otherwise pad the missing part of a longer value
        // with bytes the token did not give.
        if (attributes[i].ulValueLen > sized[i])
            return CKR_BUFFER_TOO_SMALL;
        values[i].resize(int(attributes[i].ulValueLen));
    }
    return 0;
}
} // namespace

// Runs a whole search, one handle per step, and appends the matches without clearing the list. A
// search that cannot start returns 1 and not the library's code. When a later step fails, its code
// is returned and the handles found until then stay in the list.
quint32 QPKCSManager::findObjects(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG count,
                                  QVector<CK_OBJECT_HANDLE>* objects)
{
    LogScope scope(logCategory, "findObjects", className);
    if (C_FindObjectsInit(session, attributes, count) != 0)
        return 1;
    quint32 rv = 0;
    for (;;)
    {
        CK_OBJECT_HANDLE handle = 0;
        CK_ULONG found = 0;
        rv = C_FindObjects(session, &handle, 1, &found);
        if (rv != 0 || found == 0)
            break;
        objects->append(handle);
    }
    // A failed step still ends the search, so the session is free again.
    C_FindObjectsFinal(session);
    return rv;
}

// Continues a search the caller has already started with C_FindObjectsInit, and ends it after this
// one batch. Matches beyond maxCount are therefore not available from a second call.
quint32 QPKCSManager::findObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG maxCount,
                                  CK_ULONG* count)
{
    LogScope scope(logCategory, "findObjects", className);
    const quint32 rv = C_FindObjects(session, objects, maxCount, count);
    C_FindObjectsFinal(session);
    return rv;
}

// Finds the token objects of one class, leaving out session objects.
quint32 QPKCSManager::findObjectsByClass(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                                         bool publicOnly, QVector<CK_OBJECT_HANDLE>* objects)
{
    LogScope scope(logCategory, "findObjectsByClass", className);
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE attributes[] = {{CKA_TOKEN, &yes, sizeof yes},
                                 {CKA_CLASS, &objectClass, sizeof objectClass},
                                 {CKA_PRIVATE, &no, sizeof no}};
    // CKA_PRIVATE stands last so that a count of 2 drops that condition: the search then matches
    // public and private objects alike. With 3 only objects with CKA_PRIVATE false match.
    return findObjects(session, attributes, publicOnly ? 3 : 2, objects);
}

// The same search without a class. The private condition is again last, so a count of 1 leaves
// just CKA_TOKEN.
quint32 QPKCSManager::findObjectsByAccess(CK_SESSION_HANDLE session, bool publicOnly,
                                          QVector<CK_OBJECT_HANDLE>* objects)
{
    LogScope scope(logCategory, "findObjectsByAccess", className);
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE attributes[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_PRIVATE, &no, sizeof no}};
    return findObjects(session, attributes, publicOnly ? 2 : 1, objects);
}

quint32 QPKCSManager::getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                        CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    LogScope scope(logCategory, "getAttributeValue", className);
    return C_GetAttributeValue(session, object, attributes, count);
}

// Reads one attribute in two calls, length then value, and converts it by valueKind. On an error
// the code is returned and the variant is not touched.
quint32 QPKCSManager::getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                        CK_ATTRIBUTE_TYPE type, QVariant* value)
{
    LogScope scope(logCategory, "getAttributeValue", className);
    CK_ATTRIBUTE attribute = {type, nullptr, 0};
    quint32 rv = C_GetAttributeValue(session, object, &attribute, 1);
    if (rv == 0 && !holdable(attribute.ulValueLen))
        rv = CKR_HOST_MEMORY;
    if (rv != 0)
    {
        logAttributeError(type, rv);
        return rv;
    }
    // An empty attribute gives an empty byte array whatever its kind, so a caller expecting a
    // number or a bool has to allow for that.
    if (attribute.ulValueLen == 0)
    {
        *value = QByteArray();
        return 0;
    }
    std::vector<CK_ATTRIBUTE> attributes{attribute};
    std::vector<QByteArray> values;
    rv = readSized(*this, session, object, attributes, values);
    if (rv != 0)
    {
        if (logLevel() <= LOG_ERROR)
            LogLine(LOG_ERROR) << QStringLiteral("Error looking attribute '%1'").arg(type);
        return rv;
    }
    const QByteArray& bytes = values[0];
    switch (valueKind(type))
    {
    case ValueKind::ULong:
    {
        // Only a whole CK_ULONG is one: anything else would be read past its end.
        if (bytes.size() != int(sizeof(CK_ULONG)))
        {
            logAttributeError(type, CKR_ATTRIBUTE_VALUE_INVALID);
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        // Copied by memcpy because the byte buffer promises no alignment for a CK_ULONG. The mask
        // on the next line keeps the low 32 bits, so 0x100000002 would be stored as 2.
        CK_ULONG number = 0;
        std::memcpy(&number, bytes.constData(), sizeof number);
        *value = QVariant::fromValue(ulong(number & 0xFFFFFFFFUL));
        break;
    }
    case ValueKind::Bool:
        *value = QVariant(bytes.at(0) != 0);
        break;
    case ValueKind::Bytes:
        *value = bytes;
        break;
    case ValueKind::Other:
        break;
    }
    return 0;
}

quint32 QPKCSManager::getObjectHandle(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes,
                                      CK_OBJECT_HANDLE* object)
{
    LogScope scope(logCategory, "getObjectHandle", className);
    CK_ULONG count = 0;
    quint32 rv = C_FindObjectsInit(session, attributes, 0);
    if (rv == 0)
    {
        rv = C_FindObjects(session, object, 1, &count);
        C_FindObjectsFinal(session);
    }
    if (rv == 0 && count == 1)
        return 0;
    // A failure, finding nothing included, closes the caller's session here, so the caller must
    // not go on using or closing it.
    closeSession(session);
    return 1;
}

// Reads one attribute from the first match in the order the library lists them; further matches
// are ignored.
quint32 QPKCSManager::getAttributeForFirstObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes,
                                                 CK_ULONG count, CK_ATTRIBUTE_TYPE type, QVariant* value)
{
    LogScope scope(logCategory, "getAttributeForFirstObject", className);
    QVector<CK_OBJECT_HANDLE> objects;
    const quint32 found = findObjects(session, attributes, count, &objects);
    if (found != 0 && logLevel() <= LOG_ERROR)
        LogLine(LOG_ERROR) << QStringLiteral("Error finding object (0x%1)").arg(resultCodeText(found));
    // Tested before the search result, so a search that failed without any match is also reported
    // as ZEDKA_NO_MATCHING_OBJECT. The library's code is returned only when handles were found
    // before the failing step.
    if (objects.isEmpty())
        return ZEDKA_NO_MATCHING_OBJECT;
    if (found != 0)
        return found;
    const quint32 rv = getAttributeValue(session, objects.first(), type, value);
    if (rv != 0)
    {
        if (logLevel() <= LOG_ERROR)
            LogLine(LOG_ERROR) << QStringLiteral("Error getting attribute (0x%1)").arg(resultCodeText(rv));
        return rv;
    }
    return 0;
}

// Searches the token itself, unlike the overload that looks in the cache. It reads the CKA_VALUE
// of each object of the class and hashes it in software, so the digest must be the 20 raw SHA-1
// bytes, not hex. The handle is 0 and the result 1 when nothing matches.
quint32 QPKCSManager::findCertificate(const QByteArray& digest, CK_SESSION_HANDLE session,
                                      CK_OBJECT_HANDLE* object, CK_OBJECT_CLASS objectClass)
{
    LogScope scope(logCategory, "findCertificate", className);
    *object = 0;
    CK_ATTRIBUTE attribute = {CKA_CLASS, &objectClass, sizeof objectClass};
    const quint32 rv = C_FindObjectsInit(session, &attribute, 1);
    if (rv != 0)
    {
        if (logLevel() <= LOG_ERROR)
            LogLine(LOG_ERROR)
                << QStringLiteral("Error trying to find certificate (0x%1)").arg(resultCodeText(rv));
        return 1;
    }
    for (;;)
    {
        CK_OBJECT_HANDLE handle = 0;
        CK_ULONG found = 0;
        if (C_FindObjects(session, &handle, 1, &found) != 0 || found == 0)
            break;
        QVariant value;
        // An object whose value cannot be read is passed over, so it does not hide a match further
        // on.
        if (getAttributeValue(session, handle, CKA_VALUE, &value) != 0)
            continue;
        const QByteArray bytes = value.toByteArray();
        unsigned char sha1[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(bytes.constData()), size_t(bytes.size()), sha1);
        if (digest == QByteArray(reinterpret_cast<const char*>(sha1), sizeof sha1))
        {
            *object = handle;
            // Leaves the loop and does not return, so that C_FindObjectsFinal below still ends the
            // search and frees the session for the next one.
            break;
        }
    }
    C_FindObjectsFinal(session);
    return *object != 0 ? 0 : 1;
}

// Goes from a key to its certificate by copying the key's CKA_ID and CKA_SUBJECT into a search for
// certificates. Both must match when the key has a subject. The first match is returned, or 0 when
// there is none or the key's attributes cannot be read.
CK_OBJECT_HANDLE QPKCSManager::findKeyCerificate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key)
{
    LogScope scope(logCategory, "findKeyCerificate", className);
    std::vector<CK_ATTRIBUTE> attributes = {{CKA_ID, nullptr, 0}, {CKA_SUBJECT, nullptr, 0}};
    if (C_GetAttributeValue(session, key, attributes.data(), 2) != 0)
        return 0;
    // An empty subject as a search condition would match only certificates whose subject is empty
    // too, so it is dropped and the ID decides alone. pop_back removes the right entry only
    // because the subject is last in the list.
    if (attributes[1].ulValueLen == 0)
        attributes.pop_back();
    std::vector<QByteArray> values;
    if (readSized(*this, session, key, attributes, values) != 0)
        return 0;
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    std::vector<CK_ATTRIBUTE> search = {{CKA_CLASS, &certificateClass, sizeof certificateClass}};
    // Copies the attribute entries but not their data: the pointers still lead into values, which
    // must live until the search is done.
    search.insert(search.end(), attributes.begin(), attributes.end());
    QVector<CK_OBJECT_HANDLE> objects;
    findObjects(session, search.data(), CK_ULONG(search.size()), &objects);
    // value(0, 0) gives the first handle, or 0 for an empty list; 0 is the invalid handle in PKCS
    // #11.
    return objects.value(0, 0);
}

// The opposite way, from a certificate to its private key, by CKA_ID alone. A token usually lists
// private keys only after a login, so 0 can also mean that the session is not logged in. If
// several keys share the ID, the first is returned.
CK_OBJECT_HANDLE QPKCSManager::findCertificateKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate)
{
    LogScope scope(logCategory, "findCertificateKey", className);
    QVector<CK_OBJECT_HANDLE> objects;
    std::vector<CK_ATTRIBUTE> attributes = {{CKA_ID, nullptr, 0}};
    std::vector<QByteArray> values;
    if (C_GetAttributeValue(session, certificate, attributes.data(), 1) == 0 &&
        readSized(*this, session, certificate, attributes, values) == 0)
    {
        logDebug(QStringLiteral("Attributes were obtained successfully"));
        CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
        // attributes[0] was filled by readSized and points into values, which is why values is
        // declared outside the if block's condition.
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, attributes[0]};
        findObjects(session, search, 2, &objects);
    }
    logDebug(QStringLiteral("Attributes found %1.").arg(objects.size()));
    return objects.value(0, 0);
}

namespace
{
// The one key of `keyClass` with this modulus (Base64), or 0.
CK_OBJECT_HANDLE keyByModulus(QPKCSManager& manager, CK_SESSION_HANDLE session, const QByteArray& base64,
                              CK_OBJECT_CLASS keyClass, const char* word)
{
    // The token compares the modulus byte for byte, so the decoded bytes must have the stored
    // form; an extra leading zero byte prevents a match. The array also has to outlive the search,
    // which only points to it.
    QByteArray modulus = QByteArray::fromBase64(base64);
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE search[] = {{CKA_TOKEN, &yes, sizeof yes},
                             {CKA_MODULUS, modulus.data(), CK_ULONG(modulus.size())},
                             {CKA_CLASS, &keyClass, sizeof keyClass}};
    QVector<CK_OBJECT_HANDLE> objects;
    const quint32 rv = manager.findObjects(session, search, 3, &objects);
    if (rv != 0)
    {
        logDebug(QStringLiteral("An error happen in find objects error = %1").arg(rv));
        return 0;
    }
    if (objects.isEmpty())
    {
        logDebug(QStringLiteral("Could not find a matching %1 key object on the token.").arg(word));
        return 0;
    }
    // Exactly one match is accepted. With two or more keys of the same modulus the result is 0,
    // the same as for none, and only the debug log tells the cases apart.
    if (objects.size() == 1)
    {
        logDebug(QStringLiteral("size %1 objects (label-> mykey) = %2").arg(word).arg(objects.size()));
        return objects.first();
    }
    logDebug(QStringLiteral("Found more than one matching %1 key object on the token.").arg(word));
    return 0;
}
} // namespace

// Takes the modulus as Base64 text, unlike importPublicKey, which takes the raw bytes. Returns 0
// unless exactly one token object matches.
CK_OBJECT_HANDLE QPKCSManager::getPublicKey(CK_SESSION_HANDLE session, const QByteArray& modulus)
{
    LogScope scope(logCategory, "getPublicKey", className);
    return keyByModulus(*this, session, modulus, CKO_PUBLIC_KEY, "public");
}

// The same look-up among private keys, which as a rule needs a logged-in session to see them.
CK_OBJECT_HANDLE QPKCSManager::getPrivateKey(CK_SESSION_HANDLE session, const QByteArray& modulus)
{
    LogScope scope(logCategory, "getPrivateKey", className);
    return keyByModulus(*this, session, modulus, CKO_PRIVATE_KEY, "private");
}

// Creates an RSA public key from a raw modulus and exponent and returns the library's code. The
// template has no CKA_TOKEN, which defaults to false, so the key is a session object and
// disappears with the session.
quint32 QPKCSManager::importPublicKey(CK_SESSION_HANDLE session, const QByteArray& modulus,
                                      const QByteArray& exponent, CK_OBJECT_HANDLE* object)
{
    LogScope scope(logCategory, "importPublicKey", className);
    CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    // Copied because CK_ATTRIBUTE needs non-const pointers and the parameters are const; the
    // copies live until C_CreateObject has returned.
    QByteArray modulusBytes = modulus;
    QByteArray exponentBytes = exponent;
    char label[] = "TEST";
    // The label's length of 4 leaves out the terminating NUL, since PKCS #11 strings carry none.
    // The count of 5 in the call below must follow any change to this list.
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                 {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                 {CKA_MODULUS, modulusBytes.data(), CK_ULONG(modulusBytes.size())},
                                 {CKA_PUBLIC_EXPONENT, exponentBytes.data(), CK_ULONG(exponentBytes.size())},
                                 {CKA_LABEL, label, 4}};
    return C_CreateObject(session, attributes, 5, object);
}

quint32 QPKCSManager::verify_signature()
{
    LogScope scope(logCategory, "verify_signature", className);
    return 0;
}
