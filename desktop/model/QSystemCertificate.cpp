/*
 * Builds, copies and compares the heap-allocated certificate records that lists hold by raw
 * pointer. Both record classes allocate blank certificate objects in their constructors and delete
 * them in their destructors, so duplicate() fills objects the copy already has.
 * addUniqueCertificate compares DER bytes to decide whether a pointer joins the list.
 */
#include "QSystemCertificate.h"

#include "Log.h"
#include "ResultCodes.h"

#include <QVector>

namespace
{
const int logCategory = 4;
const char* const className = "QSystemCertificate";
} // namespace

QSystemCertificate::QSystemCertificate() : certificate(new QCertificate) {}

QSystemCertificate::~QSystemCertificate()
{
    delete certificate;
}

QSystemCertificate* QSystemCertificate::duplicate() const
{
    LogScope scope(logCategory, "duplicate", className);
    auto* copy = new QSystemCertificate;
    // The constructor has given the copy its own certificate, so the contents are assigned;
    // sharing the pointer would delete it twice. Without a source certificate the copy keeps its
    // blank one.
    if (certificate != nullptr)
        *copy->certificate = *certificate;
    copy->digest = digest;
    copy->label = label;
    copy->tokenLabel = tokenLabel;
    copy->tokenFlags = tokenFlags;
    copy->slotID = slotID;
    return copy;
}

QByteArray QSystemCertificate::getSystemStore() const
{
    return systemStore.isEmpty() ? QByteArray() : systemStore;
}

QStringList QSystemCertificate::listColumns() const
{
    // Three empty strings keep the column count the same for a record without a certificate.
    if (certificate == nullptr)
        return {QString(), QString(), QString()};
    return {certificate->subjectLabel(), certificate->issuerCommonName(),
            certificate->expirationDate().toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))};
}

QSystemACertificate::QSystemACertificate()
    : certificate(new QCertificate), attributeCertificate(new QACertificate)
{
}

QSystemACertificate::~QSystemACertificate()
{
    delete certificate;
    delete attributeCertificate;
}

QSystemACertificate* QSystemACertificate::duplicate() const
{
    LogScope scope(logCategory, "duplicate", "QSystemACertificate");
    auto* copy = new QSystemACertificate;
    if (certificate != nullptr)
        *copy->certificate = *certificate;
    if (attributeCertificate != nullptr)
        *copy->attributeCertificate = *attributeCertificate;
    copy->digest = digest;
    return copy;
}

quint32 addUniqueCertificate(QVector<QSystemCertificate*>& list, QSystemCertificate* record)
{
    LogScope scope(logCategory, "addUniqueCertificate", "");
    if (record != nullptr && record->certificate != nullptr)
    {
        const QByteArray der = record->certificate->data();
        for (QSystemCertificate* listed : list)
            if (listed != nullptr && listed->certificate != nullptr && listed->certificate->data() == der)
                return ZEDKA_ALREADY_PRESENT;
    }
    // The pointer itself is stored. After ZEDKA_ALREADY_PRESENT the list does not hold it, so
    // freeing it stays with the caller.
    list.append(record);
    return 0;
}
