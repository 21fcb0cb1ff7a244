// The token manager's writes: certificate, digital-ID and attribute-certificate
// objects, attribute changes and deletions. After every success the slot's part
// of the certificate cache is read again.
#include "Log.h"
#include "QACertificate.h"
#include "QCertificate.h"
#include "QDigitalID.h"
#include "QPKCSManager.h"
#include "ResultCodes.h"

#include <vector>

namespace
{
const int logCategory = 8;
const char* const className = "QPKCSManager";
const int tokenChanged = 0x40;
const int sha1 = 1;
const int shortestKey = 768;
const int longestKey = 2048;

void logAt(int level, const QString& text)
{
    if (logLevel() <= level)
        LogLine(level) << text;
}

// One attribute over bytes that outlive the call.
CK_ATTRIBUTE bytesAttribute(CK_ATTRIBUTE_TYPE type, QByteArray& value)
{
    // The attribute borrows the array's buffer and records its present size. Resizing or
    // reassigning the array before the PKCS#11 call leaves the attribute stale; the non-const
    // reference keeps temporaries from being passed.
    return CK_ATTRIBUTE{type, value.data(), CK_ULONG(value.size())};
}

QByteArray upToNul(const QByteArray& bytes)
{
    // "Anna\0\0" gives "Anna". A leading NUL gives an empty array, which sends
    // importAttrCertificate on to its next source for a label.
    const int end = bytes.indexOf('\0');
    return end < 0 ? bytes : bytes.left(end);
}

// The label a certificate or digital ID gets when the caller gives none.
QString certificateLabel(QCertificate* certificate, const QString& label)
{
    if (!label.isEmpty())
        return label;
    // Both values go in with one arg call, so a percent sequence inside the subject label is not
    // taken for a placeholder. Anna and Root give "Anna - Root".
    return QStringLiteral("%1 - %2").arg(certificate->subjectLabel(), certificate->issuerCommonName());
}
} // namespace

// Returns 0, ZEDKA_ALREADY_PRESENT, or the error from creating this certificate or one of its
// parents. object may be null and is written only when this call creates the certificate;
// importDigitalID depends on that to know what it may remove again.
quint32 QPKCSManager::importCertificate(CK_SESSION_HANDLE session, QCertificate* certificate,
                                        const QString& label, bool importCA, bool updateCache,
                                        CK_OBJECT_HANDLE* object)
{
    LogScope scope(logCategory, "importCertificate", className);
    logAt(LOG_DEBUG, QStringLiteral("Import certificate."));
    if (importCA)
    {
        logAt(LOG_DEBUG, QStringLiteral("Importing CA certificate."));
        QCertificate parent = certificate->parent();
        if (!parent.isEmpty())
        {
            logAt(LOG_DEBUG, QStringLiteral("Has found CA certificate in CA certificate."));
            // The call does the same for the parent's own parent, so issuers are stored from the
            // top of the chain down. The empty label gives them a composed one, and updateCache is
            // false so that the cache is not reread at each level.
            const quint32 rv = importCertificate(session, &parent, QString(), true, false, nullptr);
            if (rv != 0 && rv != ZEDKA_ALREADY_PRESENT)
                return rv;
        }
    }
    // What is already there stays as it is: its iD pairs it with its keys.
    CK_OBJECT_HANDLE existing = 0;
    // findCertificate returns 0 on a match, so success here is the duplicate case, and object
    // stays unwritten.
    if (findCertificate(certificate->digest(sha1), session, &existing, CKO_CERTIFICATE) == 0)
        return ZEDKA_ALREADY_PRESENT;
    QByteArray labelBytes = certificateLabel(certificate, label).toUtf8();
    // importDigitalID takes the private key's iD and subject from the same two calls, and
    // deleteCertificate finds objects that belong together by these values. Changing them in one
    // place breaks the pairing.
    QByteArray id = certificate->PKCS11ID();
    QByteArray subject = certificate->subjectData();

    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CK_BBOOL yes = CK_TRUE;
    CK_CERTIFICATE_TYPE certificateType = CKC_X_509;
    QByteArray value = certificate->data();
    QByteArray issuer = certificate->issuerData();
    QByteArray serial = certificate->serialNumber();
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                 {CKA_TOKEN, &yes, sizeof yes},
                                 {CKA_CERTIFICATE_TYPE, &certificateType, sizeof certificateType},
                                 bytesAttribute(CKA_LABEL, labelBytes),
                                 bytesAttribute(CKA_ID, id),
                                 bytesAttribute(CKA_VALUE, value),
                                 bytesAttribute(CKA_SUBJECT, subject),
                                 bytesAttribute(CKA_ISSUER, issuer),
                                 bytesAttribute(CKA_SERIAL_NUMBER, serial)};
    CK_OBJECT_HANDLE created = 0;
    const quint32 rv = C_CreateObject(session, attributes, 9, &created);
    if (rv == 0)
    {
        if (object != nullptr)
            *object = created;
        if (updateCache)
            cacheCertificates(sessionSlotID(session), tokenChanged);
    }
    return rv;
}

// The size and duplicate checks come first because they write nothing. The certificate then goes
// in ahead of the key, and a failed key creation takes a newly made certificate out again.
quint32 QPKCSManager::importDigitalID(CK_SESSION_HANDLE session, QDigitalID* digitalID, const QString& label,
                                      bool importCA)
{
    LogScope scope(logCategory, "importDigitalID", className);
    QCertificate certificate = digitalID->certificate();
    QPrivateKey key = digitalID->privateKey();
    // size counts whole bytes times eight, so a 761-bit key reports 768 and passes, both bounds
    // being inclusive. An empty key reports 0 and is refused as too short.
    const int bits = key.size();
    if (bits < shortestKey)
        return ZEDKA_KEY_TOO_SHORT;
    if (bits > longestKey)
        return ZEDKA_KEY_TOO_LONG;

    // A key already on the token refuses the import before anything is written,
    // and the objects there keep their label, iD and subject.
    QByteArray modulus = certificate.modulus();
    QByteArray exponent = certificate.publicExponent();
    // The search names no object class, so a public or a private key with this modulus and
    // exponent is enough to refuse the import.
    CK_ATTRIBUTE search[] = {bytesAttribute(CKA_MODULUS, modulus),
                             bytesAttribute(CKA_PUBLIC_EXPONENT, exponent)};
    QVector<CK_OBJECT_HANDLE> found;
    if (findObjects(session, search, 2, &found) == 0 && !found.isEmpty())
        return ZEDKA_DIGITAL_ID_KEY_ON_TOKEN;

    // Zero means nothing was created. importCertificate leaves the handle alone when the
    // certificate is already present, so the cleanup at the end skips an object that was there
    // before.
    CK_OBJECT_HANDLE certificateHandle = 0;
    quint32 rv = importCertificate(session, &certificate, label, importCA, false, &certificateHandle);
    if (rv != 0 && rv != ZEDKA_ALREADY_PRESENT)
        return rv;

    QByteArray labelBytes = certificateLabel(&certificate, label).toUtf8();
    QByteArray id = certificate.PKCS11ID();
    QByteArray subject = certificate.subjectData();

    CK_OBJECT_CLASS objectClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    QByteArray prime1 = key.prime1();
    QByteArray prime2 = key.prime2();
    QByteArray privateExponent = key.privateExponent();
    QByteArray exponent1 = key.privateExponent1();
    QByteArray exponent2 = key.privateExponent2();
    QByteArray coefficient = key.coeffecient();
    // CKA_SENSITIVE with CKA_EXTRACTABLE off keeps the private values from being read in plain
    // text or wrapped for export, and CKA_PRIVATE hides the object until login. Adding or dropping
    // an entry changes the count of 21 passed below.
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                 {CKA_TOKEN, &yes, sizeof yes},
                                 {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                 bytesAttribute(CKA_LABEL, labelBytes),
                                 bytesAttribute(CKA_ID, id),
                                 bytesAttribute(CKA_SUBJECT, subject),
                                 bytesAttribute(CKA_PUBLIC_EXPONENT, exponent),
                                 bytesAttribute(CKA_MODULUS, modulus),
                                 bytesAttribute(CKA_PRIME_1, prime1),
                                 bytesAttribute(CKA_PRIME_2, prime2),
                                 bytesAttribute(CKA_PRIVATE_EXPONENT, privateExponent),
                                 bytesAttribute(CKA_EXPONENT_1, exponent1),
                                 bytesAttribute(CKA_EXPONENT_2, exponent2),
                                 bytesAttribute(CKA_COEFFICIENT, coefficient),
                                 {CKA_SIGN_RECOVER, &yes, sizeof yes},
                                 {CKA_SENSITIVE, &yes, sizeof yes},
                                 {CKA_DECRYPT, &yes, sizeof yes},
                                 {CKA_SIGN, &yes, sizeof yes},
                                 {CKA_UNWRAP, &yes, sizeof yes},
                                 {CKA_PRIVATE, &yes, sizeof yes},
                                 {CKA_EXTRACTABLE, &no, sizeof no}};
    CK_OBJECT_HANDLE keyHandle = 0;
    rv = C_CreateObject(session, attributes, 21, &keyHandle);
    // The key's secret parts leave memory with the call.
    for (QByteArray* secret : {&prime1, &prime2, &privateExponent, &exponent1, &exponent2, &coefficient})
        secret->fill('\0');
    if (rv == 0)
    {
        cacheCertificates(sessionSlotID(session), tokenChanged);
        return 0;
    }
    logAt(LOG_ERROR, QStringLiteral("Error when importing a Digital ID = %1").arg(rv, 0, 16));
    // No certificate this import made stays behind without its key.
    if (certificateHandle != 0)
        C_DestroyObject(session, certificateHandle);
    // The caller gets the key creation's error, not the outcome of the removal. CA certificates
    // stored on the way are not taken back.
    return rv;
}

// The label parameter is unnamed and ignored. The label comes from the friendly name, the holder's
// entity name or its base certificate ID, whichever is first not empty, and finally from a
// translated "User".
quint32 QPKCSManager::importAttrCertificate(CK_SESSION_HANDLE session, QACertificate* attributeCertificate,
                                            const QString&, bool updateCache, CK_OBJECT_HANDLE* object)
{
    LogScope scope(logCategory, "importAttrCertificate", className);
    QString label = QString::fromUtf8(upToNul(attributeCertificate->getFriendlyName()));
    if (label.isEmpty())
        label = attributeCertificate->getHolder_entityName();
    if (label.isEmpty())
        label = attributeCertificate->getHolder_baseCertificateID();
    if (label.isEmpty())
        label = tr("User");
    QByteArray labelBytes = label.toLocal8Bit();
    QByteArray owner = upToNul(attributeCertificate->getHolderLabel());

    CK_OBJECT_HANDLE existing = 0;
    if (findCertificate(attributeCertificate->digest(sha1), session, &existing, CKO_CERTIFICATE) == 0)
        return ZEDKA_ALREADY_PRESENT;
    logAt(LOG_DEBUG, QStringLiteral("Session = %1").arg(session));

    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CK_BBOOL yes = CK_TRUE;
    CK_CERTIFICATE_TYPE certificateType = CKC_X_509_ATTR_CERT;
    QByteArray value = attributeCertificate->data();
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                 {CKA_TOKEN, &yes, sizeof yes},
                                 {CKA_CERTIFICATE_TYPE, &certificateType, sizeof certificateType},
                                 bytesAttribute(CKA_OWNER, owner),
                                 bytesAttribute(CKA_LABEL, labelBytes),
                                 bytesAttribute(CKA_VALUE, value)};
    CK_OBJECT_HANDLE created = 0;
    const quint32 rv = C_CreateObject(session, attributes, 6, &created);
    if (rv == 0 && object != nullptr)
        *object = created;
    // The else branch also runs after a successful creation with updateCache false. The warning
    // then shows 0x0: the object exists and the cache was left alone on request.
    if (rv == 0 && updateCache)
        cacheCertificates(sessionSlotID(session), tokenChanged);
    else
        logAt(
            LOG_WARN,
            QStringLiteral("Error trying 'C_CreateObject' (0x%1). Or cache was not updated!").arg(rv, 0, 16));
    return rv;
}

quint32 QPKCSManager::setAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                        CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    LogScope scope(logCategory, "setAttributeValue", className);
    const quint32 rv = C_SetAttributeValue(session, object, attributes, count);
    if (rv == CKR_HOST_MEMORY)
        return CKR_DEVICE_MEMORY;
    if (rv != 0)
    {
        logAt(LOG_ERROR, QStringLiteral("Set Attribute Value Error = (0x%1)").arg(rv, 0, 16));
        return rv;
    }
    // One label or value among the changes is enough for one reread, hence the break. The
    // attributes CKA_ID, CKA_LABEL trigger it at index 1, while CKA_ID alone leaves the cache as
    // it is.
    for (CK_ULONG i = 0; i < count; ++i)
        if (attributes[i].type == CKA_LABEL || attributes[i].type == CKA_VALUE)
        {
            cacheCertificates(sessionSlotID(session), tokenChanged);
            break;
        }
    return 0;
}

quint32 QPKCSManager::destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    LogScope scope(logCategory, "destroyObject", className);
    const quint32 rv = C_DestroyObject(session, object);
    if (rv == 0)
        cacheCertificates(sessionSlotID(session), tokenChanged);
    return rv;
}

// Deletes the certificate together with the objects that share its iD and subject, such as its
// keys, unless another certificate shares them too.
quint32 QPKCSManager::deleteCertificate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate)
{
    LogScope scope(logCategory, "deleteCertificate", className);
    QVector<CK_OBJECT_HANDLE> objects;
    // Null buffers ask PKCS#11 for the lengths alone; a second call then fetches the bytes.
    CK_ATTRIBUTE lengths[] = {{CKA_ID, nullptr, 0}, {CKA_SUBJECT, nullptr, 0}};
    // When the lengths cannot be read or the iD is empty, the search is skipped and the
    // certificate goes alone. An empty iD says nothing about which objects belong together.
    if (C_GetAttributeValue(session, certificate, lengths, 2) == 0 && lengths[0].ulValueLen != 0 &&
        lengths[0].ulValueLen != CK_UNAVAILABLE_INFORMATION)
    {
        const bool withSubject =
            lengths[1].ulValueLen != 0 && lengths[1].ulValueLen != CK_UNAVAILABLE_INFORMATION;
        QByteArray id(int(lengths[0].ulValueLen), '\0');
        QByteArray subject(withSubject ? int(lengths[1].ulValueLen) : 0, '\0');
        CK_ATTRIBUTE values[] = {bytesAttribute(CKA_ID, id), bytesAttribute(CKA_SUBJECT, subject)};
        // A missing subject is left out through the count, which works because it is the last
        // entry in both arrays.
        const CK_ULONG count = withSubject ? 2 : 1;
        if (C_GetAttributeValue(session, certificate, values, count) == 0)
        {
            // Trimmed to the lengths the token reported with the bytes. The search attributes are
            // built afresh afterwards, because resizing can change both buffer and size.
            id.resize(int(values[0].ulValueLen));
            subject.resize(withSubject ? int(values[1].ulValueLen) : 0);
            CK_ATTRIBUTE search[] = {bytesAttribute(CKA_ID, id), bytesAttribute(CKA_SUBJECT, subject)};
            findObjects(session, search, count, &objects);
        }
    }
    if (objects.size() > 1)
    {
        // One certificate with a private and a public key makes three objects and a count of 1, so
        // all three go. Two certificates with that pair make four objects and a count of 2, so
        // only the given handle goes.
        int certificates = 0;
        for (CK_OBJECT_HANDLE handle : objects)
        {
            CK_OBJECT_CLASS objectClass = 0;
            CK_ATTRIBUTE attribute = {CKA_CLASS, &objectClass, sizeof objectClass};
            if (C_GetAttributeValue(session, handle, &attribute, 1) == 0 && objectClass == CKO_CERTIFICATE)
                ++certificates;
        }
        // A key pair shared by several certificates stays for the others.
        if (certificates > 1)
            objects = {certificate};
    }
    // Covers a certificate without a usable iD and a search that found nothing.
    if (objects.isEmpty())
        objects = {certificate};
    // A failure does not stop the loop, and the last nonzero code is returned: results 0, 5, 0
    // give 5.
    quint32 result = 0;
    for (CK_OBJECT_HANDLE handle : objects)
    {
        const quint32 rv = C_DestroyObject(session, handle);
        if (rv != 0)
            result = rv;
    }
    if (result == 0)
        cacheCertificates(sessionSlotID(session), tokenChanged);
    return result;
}
