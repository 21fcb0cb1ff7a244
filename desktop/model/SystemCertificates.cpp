/*
 * Serves certificate listings from the token manager's cache. One function appends what the
 * manager enumerates to the caller's list; the other looks a record up by identifier and has its
 * CA certificates collected, holding the cache lock across both steps.
 */
#include "SystemCertificates.h"

#include "Log.h"
#include "QPKCSManager.h"
#include "QSystemCertificate.h"
#include "ResultCodes.h"

namespace
{
const int logCategory = 7;
const char* const className = "SystemCertificates";
} // namespace

quint32 SystemCertificates::enumerateSystemCertificates(QList<QSystemCertificate*>* list,
                                                        QPKCSManager* manager)
{
    LogScope scope(logCategory, "enumerateSystemCertificates", className);
    QVector<QSystemCertificate*> copies;
    const quint32 rv = manager->enumerateCertificates(&copies);
    // Entries already in the list stay, and copies delivered before a failure are handed over
    // along with the error code.
    for (QSystemCertificate* copy : copies)
        list->append(copy);
    scope.result = int(rv);
    return rv;
}

quint32 SystemCertificates::enumerateSystemCACertificates(const QByteArray& identifier,
                                                          QVector<QSystemCertificate*>& list,
                                                          QPKCSManager* manager)
{
    LogScope scope(logCategory, "enumerateSystemCACertificates", className);
    // The record found stays in the cache until its chain is collected.
    auto lock = manager->lockCertificateCache();
    QSystemCertificate* record = manager->findCertificate(identifier);
    if (record == nullptr)
    {
        scope.result = int(ZEDKA_ITEM_MISSING);
        return ZEDKA_ITEM_MISSING;
    }
    // A record with an empty certificate has no chain to look for: the result is still 0 and the
    // list stays as it was.
    if (!record->certificate->isEmpty())
        manager->findCACertificate(record, list);
    scope.result = 0;
    return 0;
}
