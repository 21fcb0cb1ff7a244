// The token certificate cache: one record per X.509 certificate object of every
// present token, kept in slot order and refreshed per slot from slot events and
// after the manager's own object changes.
#include "GuiUtilities.h"
#include "Log.h"
#include "QPKCSManager.h"
#include "QSystemCertificate.h"
#include "ResultCodes.h"

#include <cstring>
#include <memory>

namespace
{
const int logCategory = 8;
const char* const className = "QPKCSManager";
// Bits of one mask, tested with &, so a single status may carry several of them at once.
const int statusInserted = 0x10;
const int statusRemoved = 0x20;
const int statusChanged = 0x40;
const int formatCertificates = 16;
const int sha1 = 1;

using Lock = std::lock_guard<std::recursive_mutex>;

// Cuts the label at its first NUL, so a value padded as "abc\0\0" reads "abc"; a value with no NUL
// is decoded whole.
QString labelText(const QByteArray& bytes)
{
    const int end = bytes.indexOf('\0');
    return QString::fromUtf8(end < 0 ? bytes : bytes.left(end));
}
} // namespace

// Rebuilds one slot's records in two stages: the token is read into private records without the
// lock, then the cache is changed under it. A removal reads nothing and only drops records, and a
// status with none of the three bits changes nothing. Certificates that cannot be read or parsed
// are left out, and the result is 0 even then. A null tokenInfo makes the function fetch it
// itself.
quint32 QPKCSManager::cacheCertificates(CK_SLOT_ID slotID, int status, CK_TOKEN_INFO* tokenInfo)
{
    LogScope scope(logCategory, "cacheCertificates", className);
    // Read before the cache is touched, so readers never see the slot half done.
    std::vector<std::unique_ptr<QSystemCertificate>> read;
    const bool readToken = (status & (statusInserted | statusChanged)) != 0;
    CK_SESSION_HANDLE session = 0;
    if (readToken && openSession(slotID, &session) == 0)
    {
        QVector<CK_OBJECT_HANDLE> handles;
        findObjectsByClass(session, CKO_CERTIFICATE, true, &handles);
        bool haveTokenInfo = tokenInfo != nullptr;
        CK_TOKEN_INFO info{};
        if (haveTokenInfo)
            info = *tokenInfo;
        for (CK_OBJECT_HANDLE handle : handles)
        {
            QVariant value;
            if (getAttributeValue(session, handle, CKA_VALUE, &value) != 0)
                continue;
            auto record = std::make_unique<QSystemCertificate>();
            if (record->certificate->open(value.toByteArray(), formatCertificates) != 0)
                continue;
            QVariant label;
            if (getAttributeValue(session, handle, CKA_LABEL, &label) == 0)
                record->label = labelText(label.toByteArray());
            record->slotID = slotID;
            record->digest = record->certificate->digest(sha1);
            // Fetched once, at the first certificate that parses, and shared by those after it. A
            // failed fetch also sets haveTokenInfo, so it is not retried for each certificate; the
            // records then carry a zeroed label and all flag bits set.
            if (!haveTokenInfo)
            {
                if (getTokenInfo(slotID, &info) != 0)
                {
                    info = CK_TOKEN_INFO{};
                    info.flags = 0xFFFFFFFF;
                }
                haveTokenInfo = true;
            }
            // The label in CK_TOKEN_INFO is a fixed-width field with no terminator, so its size
            // has to be passed along.
            record->tokenLabel = fromFixedUtf8(info.label, int(sizeof info.label));
            record->tokenFlags = info.flags;
            read.push_back(std::move(record));
        }
        closeSession(session);
    }

    Lock lock(cacheMutex);
    // An insertion replaces what the slot had: the same token read twice is not listed twice.
    if (status & (statusInserted | statusRemoved | statusChanged))
    {
        // Runs backwards because remove(i) shifts the later records down, and those have been
        // checked already. With slots 1, 2, 2, 3 and slotID 2, indexes 2 and 1 go and 1, 3 remain.
        for (int i = certificateCache.size() - 1; i >= 0; --i)
        {
            if (certificateCache.at(i)->slotID == slotID)
            {
                delete certificateCache.at(i);
                certificateCache.remove(i);
            }
        }
    }
    // Finds the end of the lower slots, which keeps the cache in slot order: with 1, 3 left and
    // slotID 2, the new records go in from index 1.
    int at = 0;
    while (at < certificateCache.size() && certificateCache.at(at)->slotID <= slotID)
        ++at;
    // release() hands ownership to the cache, which holds plain pointers and deletes them itself
    // in the loop above.
    for (auto& record : read)
        certificateCache.insert(at++, record.release());
    return 0;
}

// Appends to the list without clearing it. Callers get duplicates because a later refresh of a
// slot deletes the cache's own records.
quint32 QPKCSManager::enumerateCertificates(QVector<QSystemCertificate*>* list)
{
    LogScope scope(logCategory, "enumerateCertificates", className);
    Lock lock(cacheMutex);
    for (const QSystemCertificate* record : certificateCache)
        list->append(record->duplicate());
    return 0;
}

// Returns the cache's own record, or null when no digest matches. The caller must not delete it,
// and it lives only until its slot is next refreshed.
QSystemCertificate* QPKCSManager::findCertificate(const QByteArray& sha1Digest)
{
    LogScope scope(logCategory, "findCertificate", className);
    Lock lock(cacheMutex);
    for (QSystemCertificate* record : certificateCache)
        if (record->digest == sha1Digest)
            return record;
    return nullptr;
}

void QPKCSManager::findCACertificate(QSystemCertificate* record, QVector<QSystemCertificate*>& chain)
{
    LogScope scope(logCategory, "findCACertificate", className);
    if (record == nullptr || record->certificate == nullptr)
        return;
    Lock lock(cacheMutex);
    // Each link searches the whole cache, so the order of the records does not
    // matter; a record already in the chain (or the start itself) ends a loop of
    // cross-signed certificates.
    auto listed = [&](const QSystemCertificate* candidate)
    {
        if (candidate->digest == record->digest)
            return true;
        for (const QSystemCertificate* link : chain)
            if (link == candidate || (link != nullptr && link->digest == candidate->digest))
                return true;
        return false;
    };
    QSystemCertificate* current = record;
    for (;;)
    {
        QSystemCertificate* issuer = nullptr;
        for (QSystemCertificate* candidate : certificateCache)
        {
            if (candidate->digest == current->digest || listed(candidate) ||
                candidate->certificate == nullptr)
                continue;
            // A false or zero result is what counts as a match here, so the negation is intended
            // to select the issuer.
            if (!current->certificate->isCACertificate(*candidate->certificate))
            {
                issuer = candidate;
                break;
            }
        }
        if (issuer == nullptr || addUniqueCertificate(chain, issuer) != 0)
            return;
        current = issuer;
    }
}

// Adds only the direct issuer of an attribute certificate and does not climb further; the overload
// above does that for an X.509 record.
void QPKCSManager::findCACertificate(QSystemACertificate* record, QVector<QSystemCertificate*>& chain)
{
    LogScope scope(logCategory, "findCACertificate", className);
    if (record == nullptr || record->attributeCertificate == nullptr)
        return;
    Lock lock(cacheMutex);
    for (QSystemCertificate* candidate : certificateCache)
    {
        if (candidate->digest == record->digest || candidate->certificate == nullptr)
            continue;
        if (!record->attributeCertificate->isCACertificate(candidate->certificate->getX509()))
        {
            addUniqueCertificate(chain, candidate);
            return;
        }
    }
}
