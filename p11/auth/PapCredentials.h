// The credentials of one card, in registration order, with their IDs listed by
// owner and by kind (fingerprints apart from PINs, false PINs and keys).
#pragma once

#include <cstdint>

#include "PapCredential.h"

class CPapCredentials
{
  public:
    static constexpr unsigned long MaxCredentials = 32;
    static constexpr unsigned long Owners = 3;

    CPapCredentials() = default;
    ~CPapCredentials() { Clear(); }
    CPapCredentials(const CPapCredentials&) = delete;
    CPapCredentials& operator=(const CPapCredentials&) = delete;

    // Takes the credential; a refused one is destroyed.
    bool AddCredential(CPapCredential* credential);
    CPapCredential* GetCredential(uint64_t id) const;
    CPapCredential* GetCredentialWithKID(unsigned char keyRef) const;
    bool GetCredentialIDs(unsigned long owner, const uint64_t*& ids, unsigned long& count) const;
    void Clear();

    unsigned long GetCount() const { return mCount; }
    // By registration order; null outside.
    CPapCredential* At(unsigned long index) const { return index < mCount ? mCredentials[index] : nullptr; }
    const uint64_t* FingerprintIDs() const { return mFingerprintIds; }
    unsigned long FingerprintCount() const { return mFingerprintCount; }
    const uint64_t* PinIDs() const { return mPinIds; }
    unsigned long PinCount() const { return mPinCount; }

  private:
    CPapCredential* mCredentials[MaxCredentials] = {};
    unsigned long mCount = 0;
    uint64_t mOwnerIds[Owners][MaxCredentials] = {};
    unsigned long mOwnerCount[Owners] = {};
    uint64_t mFingerprintIds[MaxCredentials] = {};
    unsigned long mFingerprintCount = 0;
    uint64_t mPinIds[MaxCredentials] = {};
    unsigned long mPinCount = 0;
};
