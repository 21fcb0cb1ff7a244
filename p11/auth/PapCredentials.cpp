/*
 * Owns the added credentials in one array and files each new ID under its owner and in either the
 * fingerprint or the PIN list. Lookups scan the array from the front, so the earliest match wins.
 * Clear deletes the credentials and zeroes the counts, which is enough to empty the ID lists.
 */
#include "PapCredentials.h"

bool CPapCredentials::AddCredential(CPapCredential* credential)
{
    if (!credential)
        return false;
    const uint64_t owner = credential->GetOwner();
    // Every ID list has room for MaxCredentials entries and gains at most one per credential, so
    // this one count check guards them all.
    if (mCount >= MaxCredentials || owner >= Owners)
    {
        delete credential;
        return false;
    }
    const uint64_t id = credential->GetID();
    mOwnerIds[owner][mOwnerCount[owner]++] = id;
    if (credential->HasAuthenticationObjectType(CMI_AUTH_FINGERPRINT))
        mFingerprintIds[mFingerprintCount++] = id;
    else
        mPinIds[mPinCount++] = id;
    mCredentials[mCount++] = credential;
    return true;
}

CPapCredential* CPapCredentials::GetCredential(uint64_t id) const
{
    for (unsigned long i = 0; i < mCount; ++i)
        if (mCredentials[i]->HasID(id))
            return mCredentials[i];
    return nullptr;
}

CPapCredential* CPapCredentials::GetCredentialWithKID(unsigned char keyRef) const
{
    for (unsigned long i = 0; i < mCount; ++i)
        if (mCredentials[i]->GetKeyReference() == keyRef)
            return mCredentials[i];
    return nullptr;
}

// ids points into this object, so Clear followed by new additions changes what an earlier caller
// reads through it.
bool CPapCredentials::GetCredentialIDs(unsigned long owner, const uint64_t*& ids, unsigned long& count) const
{
    if (owner >= Owners)
        return false;
    ids = mOwnerIds[owner];
    count = mOwnerCount[owner];
    return true;
}

void CPapCredentials::Clear()
{
    for (unsigned long i = 0; i < mCount; ++i)
    {
        delete mCredentials[i];
        mCredentials[i] = nullptr;
    }
    mCount = 0;
    for (unsigned long& c : mOwnerCount)
        c = 0;
    mFingerprintCount = 0;
    mPinCount = 0;
}
