// What the card lock calls to authenticate a credential again by its key
// reference (the credential manager implements it).
#pragma once

#include "TransportRetVal.h"

namespace TarskCard
{
class CCredentialAuthenticator
{
  public:
    // With no PIN bytes the credential is entered by its own means (a PIN pad).
    virtual RV AuthenticateCredential(unsigned char keyRef, unsigned long length, const void* pin) = 0;
    // Asked at every outermost lock that does not skip the PIN, before a remembered PIN goes to the
    // card again or a verified state the channel keeps is relied on: false when the card shows that
    // the PIN of this process's login may have changed since (the login is then dropped).
    virtual bool LoginStillHolds() { return true; }
    // Asked before a PIN kept in memory goes to the card again: false when the login it was kept
    // for has ended (its time-out, a logout); the card lock then forgets it and sends nothing.
    virtual bool RememberedPinWanted(unsigned char /*keyRef*/) { return true; }
    // Asked right before a PIN kept in memory goes to the card again: the PIN's tries left, read
    // without spending one. 0 when it may go; RV_PIN_CHANGED when fewer are left than after an
    // accepted VERIFY (a wrong value went since: the one kept may be it, or be stale), or
    // RV_AUTH_BLOCKED when none are. The login it was kept for then ends, nothing is sent.
    virtual RV RememberedPinSendable(unsigned char /*keyRef*/) { return 0; }
    // The card refused the PIN a lock sent again from memory (result: the lock's failure): the
    // login it stood on is gone.
    virtual void RememberedPinRefused(unsigned char /*keyRef*/, RV /*result*/) {}
    // Asked inside the first lock after another program reset the card (the card never left the
    // reader): false when the card no longer shows the token this process read.
    virtual bool SameTokenAfterReset() { return true; }
    // The reset ended a login the lock cannot verify again (no PIN kept): the login is dropped.
    // True when there was one.
    virtual bool LoginEndedByReset() { return false; }
    virtual ~CCredentialAuthenticator() = default;
};
} // namespace TarskCard
