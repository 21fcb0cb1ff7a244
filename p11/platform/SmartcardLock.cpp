/*
 * Holds the card lock for a scope and, for a modifying caller, brackets it with EnterUpdate and
 * LeaveUpdate. The first Unlock clears mHeld, so the destructor's call after an explicit one does
 * nothing.
 */
#include "SmartcardLock.h"

namespace TarskCard
{
namespace
{
// No card to lock: not a transport failure, but not held either.
const RV NoCard = 2;
} // namespace

CSmartcardLock::CSmartcardLock(CSmartcard* card, bool postModification, bool wait, bool skipPinVerification,
                               CCredentialAuthenticator* authenticator)
    : mCard(card), mPostModification(postModification), mHeld(false), mResult(NoCard)
{
    if (!mCard)
        return;
    mResult = mCard->LockCardAccess(wait, skipPinVerification, authenticator);
    mHeld = mResult == 0;
    if (mHeld && mPostModification)
        mCard->EnterUpdate();
}

CSmartcardLock::~CSmartcardLock()
{
    Unlock(true);
}

void CSmartcardLock::Unlock(bool postModification)
{
    if (!mHeld)
        return;
    mHeld = false;
    // The update ends while the card lock is still held.
    if (mPostModification)
        mCard->LeaveUpdate();
    mCard->UnlockCardAccess(postModification && mPostModification);
}
} // namespace TarskCard
