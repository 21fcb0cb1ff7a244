/*
 * Reads one credential object of a token and keeps its attributes in the members. GetInfo opens a
 * session, finds the object by class and role, reads the required attributes in one call, then the
 * length limits, the timeout and the date of last change, which a token may leave out. Once open,
 * the session is closed on every way out. A group of members is assigned only after its attributes
 * came back with the expected sizes, so a failed read leaves the earlier values or the defaults
 * standing.
 */
#include "Credentials.h"

#include "Log.h"
#include "QPKCSManager.h"

#include <cstring>

namespace
{
const int logCategory = 8;
const char* const className = "Credentials";

// Every value came back exactly as long as its buffer: nothing else is taken.
bool sizesAsAsked(const CK_ATTRIBUTE* attributes, const CK_ULONG* sizes, int count)
{
    // The token library rewrites ulValueLen: a shorter value, or the all-ones length PKCS #11 uses
    // for an attribute it cannot give, fails here.
    for (int i = 0; i < count; ++i)
        if (attributes[i].ulValueLen != sizes[i])
            return false;
    return true;
}

// A search by class and role for one object, always ended; 0 when there is none or the search failed.
CK_OBJECT_HANDLE findCredential(QPKCSManager* manager, CK_SESSION_HANDLE session, CK_ULONG role)
{
    CK_OBJECT_CLASS objectClass = CKO_AUTHENTICATION_OBJECT;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                             {CKA_CRED_ROLE, &role, sizeof role}};
    if (manager->C_FindObjectsInit(session, search, 2) != 0)
        return 0;
    CK_OBJECT_HANDLE handle = 0;
    CK_ULONG found = 0;
    // Asks for one handle at most, so when several objects share the role the first one returned
    // is taken.
    const quint32 rv = manager->C_FindObjects(session, &handle, 1, &found);
    // Ends the search even when it failed: a session holds one active search, and the next
    // C_FindObjectsInit would be refused.
    manager->C_FindObjectsFinal(session);
    return rv == 0 && found == 1 ? handle : 0;
}
} // namespace

Credentials::Credentials(QPKCSManager* manager) : manager(manager) {}

bool Credentials::GetInfo(CK_SLOT_ID slotID, CK_ULONG role)
{
    LogScope scope(logCategory, "GetInfo", className);
    CK_SESSION_HANDLE session = 0;
    if (manager->openSession(slotID, &session) != 0)
        return false;
    const CK_OBJECT_HANDLE object = findCredential(manager, session, role);
    if (object == 0)
    {
        manager->closeSession(session);
        return false;
    }

    CK_BBOOL flags[8] = {};
    CK_ULONG numbers[3] = {};
    CK_ATTRIBUTE main[] = {{CKA_CRED_NOT_WRITABLE, &flags[0], 1},
                           {CKA_CRED_NOT_UNLOCKABLE, &flags[1], 1},
                           {CKA_CRED_COUNT_LOW, &flags[2], 1},
                           {CKA_CRED_FINAL_TRY, &flags[3], 1},
                           {CKA_CRED_LOCKED, &flags[4], 1},
                           {CKA_CRED_EXPIRED, &flags[5], 1},
                           {CKA_CRED_PROTECTED_PATH, &flags[6], 1},
                           {CKA_CRED_INITIALIZED, &flags[7], 1},
                           {CKA_CRED_KIND, &numbers[0], sizeof(CK_ULONG)},
                           {CKA_CRED_MAX_TRIES, &numbers[1], sizeof(CK_ULONG)},
                           {CKA_CRED_TRIES_REMAINING, &numbers[2], sizeof(CK_ULONG)}};
    // In the same order as main. A new attribute needs its size here at the same position, and the
    // count 11 raised in both calls below.
    const CK_ULONG mainSizes[] = {
        1, 1, 1, 1, 1, 1, 1, 1, sizeof(CK_ULONG), sizeof(CK_ULONG), sizeof(CK_ULONG)};
    if (manager->getAttributeValue(session, object, main, 11) != 0 || !sizesAsAsked(main, mainSizes, 11))
    {
        manager->closeSession(session);
        return false;
    }
    notWritable = flags[0];
    notUnlockable = flags[1];
    countLow = flags[2];
    finalTry = flags[3];
    locked = flags[4];
    expired = flags[5];
    protectedAuthenticationPath = flags[6];
    initialized = flags[7];
    credentialKind = numbers[0];
    maxTries = numbers[1];
    triesRemaining = numbers[2];

    CK_ULONG lengths[2] = {};
    CK_ATTRIBUTE limits[] = {{CKA_CRED_MIN_LEN, &lengths[0], sizeof(CK_ULONG)},
                             {CKA_CRED_MAX_LEN, &lengths[1], sizeof(CK_ULONG)}};
    const CK_ULONG limitSizes[] = {sizeof(CK_ULONG), sizeof(CK_ULONG)};
    // Not fatal: a token without these limits still gives a usable credential, and minPinLen and
    // maxPinLen stay as they were.
    if (manager->getAttributeValue(session, object, limits, 2) == 0 && sizesAsAsked(limits, limitSizes, 2))
    {
        minPinLen = lengths[0];
        maxPinLen = lengths[1];
    }

    CK_ULONG seconds = 0;
    CK_ATTRIBUTE timeoutAttribute = {CKA_CRED_AUTH_TIMEOUT, &seconds, sizeof seconds};
    if (manager->getAttributeValue(session, object, &timeoutAttribute, 1) == 0 &&
        timeoutAttribute.ulValueLen == sizeof seconds)
    {
        timeout = seconds;
        // Tells a timeout of 0 that the token reported from one it never gave.
        hasTimeout = true;
    }

    // A null pointer asks only for the length. CK_DATE holds 4 + 2 + 2 = 8 characters, so an empty
    // date, of length 0, skips the second read and lastChange keeps its value.
    CK_ATTRIBUTE dateLength = {CKA_CRED_LAST_CHANGE, nullptr, 0};
    if (manager->getAttributeValue(session, object, &dateLength, 1) == 0 &&
        dateLength.ulValueLen == sizeof(CK_DATE))
    {
        CK_DATE date{};
        CK_ATTRIBUTE dateValue = {CKA_CRED_LAST_CHANGE, &date, sizeof date};
        if (manager->getAttributeValue(session, object, &dateValue, 1) == 0 &&
            dateValue.ulValueLen == sizeof date)
            lastChange = date;
    }
    manager->closeSession(session);
    return true;
}
