// How a card family checks and manages its credentials: state, PIN entry on a
// device, fingerprints and challenge/response. The credentials call it.
#pragma once

#include <cstdint>

#include "AuthenticationDevice.h"
#include "BinString.h"
#include "CardRegistry.h"
#include "IntrusivePtr.h"
#include "Prynn23Smartcard.h"
#include "TransportAPDU.h"

// The credential state record that GetStatus fills (the card families define it).
struct CredentialStatus;

// Reference-counted base that gives the credentials one interface whatever the card family: a
// family derives from it, implements the pure virtuals below and is made through the factory base.
// Each operation but EnrollMergeCount answers with a Result, from which the caller reads how the
// command went, and data comes back through the reference parameters. The key reference is passed
// to each call that concerns a credential, so one object can serve several.
class CCardAuthentication : public CRefCounted, public CCardObjectFactories<CCardAuthentication>
{
  public:
    typedef CIntrusivePtr<CTransportRetVal> Result;
    typedef CIntrusivePtr<CAuthenticationDevice> Device;

    // The method mask starts at 0, so a family that does not set it reports no authentication
    // method through GetMethods.
    explicit CCardAuthentication(Prynn23Card::CPrynn23Smartcard* card) : mCard(card), mMethods(0) {}

    Prynn23Card::CPrynn23Smartcard* GetCard() const { return mCard; }
    // The authentication methods of the card, as its family sets them.
    uint64_t GetMethods() const { return mMethods; }

    virtual Result GetStatus(unsigned char keyRef, CredentialStatus& status) = 0;
    virtual Result Expire(unsigned char keyRef) = 0;
    virtual Result UnExpire(unsigned char keyRef) = 0;
    virtual Result DisableChange(unsigned char keyRef) = 0;
    virtual Result InitPin(Device device, unsigned char keyRef, unsigned char length, char padByte) = 0;
    // The old and the new PIN each have their own pad byte, while the one length serves both.
    virtual Result ChangePin(Device device, unsigned char keyRef, unsigned char length, char oldPad,
                             char newPad) = 0;
    virtual Result VerifyPin(Device device, unsigned char keyRef, unsigned char length, char padByte) = 0;
    // The caller supplies the PIN bytes here, unlike in the overload above; pinLength counts those
    // bytes and is separate from length.
    virtual Result VerifyPin(Device device, unsigned char keyRef, unsigned char length, char padByte,
                             const unsigned char* pin, unsigned long pinLength) = 0;
    virtual Result GetPublicTemplate(unsigned char keyRef, CBinString& out) = 0;
    virtual unsigned long EnrollMergeCount() = 0;
    virtual Result EnrollFingerprintInit(Device device, unsigned char keyRef) = 0;
    virtual Result EnrollFingerprintUpdate(Device device, unsigned char keyRef) = 0;
    virtual Result EnrollFingerprintFinal(Device device, unsigned char keyRef) = 0;
    virtual Result VerifyFingerprint(Device device, unsigned char keyRef) = 0;
    virtual Result EnrollFingerprint(Device device, unsigned char keyRef, const unsigned char* templ,
                                     unsigned long length) = 0;
    virtual Result VerifyFingerprint(Device device, unsigned char keyRef, const unsigned char* templ,
                                     unsigned long length) = 0;
    virtual Result GetChallenge(unsigned char keyRef, CBinString& out) = 0;
    virtual Result GetWitnessChallenge(unsigned char keyRef, CBinString& out) = 0;
    virtual Result VerifyResponse(unsigned char keyRef, const unsigned char* response,
                                  unsigned long length) = 0;

  protected:
    // A plain pointer, neither counted nor deleted here: the card must outlive this object.
    Prynn23Card::CPrynn23Smartcard* mCard;
    uint64_t mMethods;
};
