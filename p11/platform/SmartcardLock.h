// The card lock as a scope: taken when made, released by Unlock or at the end
// of the scope.
#pragma once

#include "Smartcard.h"

namespace TarskCard
{
class CSmartcardLock
{
  public:
    CSmartcardLock(CSmartcard* card, bool postModification, bool wait, bool skipPinVerification,
                   CCredentialAuthenticator* authenticator);
    ~CSmartcardLock();
    CSmartcardLock(const CSmartcardLock&) = delete;
    CSmartcardLock& operator=(const CSmartcardLock&) = delete;

    bool OK() const { return mHeld; }
    // What LockCardAccess answered (a failed PIN re-verification, for one).
    RV Result() const { return mResult; }
    // A modification is posted only when both this and the constructor asked for it.
    void Unlock(bool postModification);

  private:
    CSmartcard* mCard;
    bool mPostModification;
    bool mHeld;
    RV mResult;
};
} // namespace TarskCard
