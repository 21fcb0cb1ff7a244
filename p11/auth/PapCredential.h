// Credentials: the ways of proving who is at the card (PIN, PIN with
// challenge/response, false PIN, authentication key, fingerprint). Each keeps
// its state block, refreshed from the card, and reaches the card through the
// card object, the card family's authentication object and the reader's
// PIN-entry device.
#pragma once

#include <atomic>
#include <cstdint>

#include "AuthenticationDevice.h"
#include "AuthenticationObjectEntry.h"
#include "BinString.h"
#include "CardAuthentication.h"
#include "CredentialCodes.h"
#include "IntrusivePtr.h"
#include "Prynn23Smartcard.h"
#include "pkcs11.h"

// What a credential needs of the reader's PIN-entry device: the device itself
// (handed to the card family) with its type word and its capability mask
// (1 PIN entry, 16 fingerprint capture).
struct CredentialDevice
{
    CIntrusivePtr<CAuthenticationDevice> device;
    uint64_t type = CMI_DEVICE_HOST;
    uint64_t capabilities = 0;
};

// The callbacks an outside credential manager calls to enter a credential on its protected path.
typedef unsigned long (*T_CMI_ENROL_CALLBACK)(unsigned long context, unsigned long credentialId,
                                              unsigned long finger);
typedef unsigned long (*T_CMI_AUTHENTICATE_CALLBACK)(unsigned long context, unsigned long credentialId);
// Set by the credential-manager interface; 0 until then.
extern T_CMI_ENROL_CALLBACK CredentialEnrolCallback;
extern T_CMI_AUTHENTICATE_CALLBACK CredentialAuthenticateCallback;
// Set when an outside credential manager was bound through a function-list getter.
extern bool CredentialManagerBoundByGetter;

class CPapCredential
{
  public:
    typedef CIntrusivePtr<CCardAuthentication> Authentication;

    CPapCredential(Prynn23Card::CPrynn23Smartcard* card, Authentication authentication,
                   const CredentialDevice& device, CAuthenticationObjectEntry* entry, uint64_t owner,
                   uint64_t authType, uint64_t typeBits);
    virtual ~CPapCredential();
    CPapCredential(const CPapCredential&) = delete;
    CPapCredential& operator=(const CPapCredential&) = delete;

    virtual bool RefreshCredentialInfo();
    virtual bool IsInitialized();
    virtual bool CountLow();
    virtual uint64_t TriesRemaining();
    virtual bool FinalTry();
    virtual bool IsLocked();
    virtual bool DisableWrite();
    virtual bool IsWritable();
    virtual bool IsUnlockable();
    virtual bool IsDisabled();
    virtual bool IsDisableAllowed();
    virtual bool HasProtectedAuthenticationPath();
    virtual bool Expire();
    virtual CK_RV UnExpire();
    virtual bool IsExpired();
    virtual bool HasAuthenticationTimedOut();
    virtual bool IsAuthenticated();
    virtual void DropAuthentication();
    virtual CBinString GetLabel();
    virtual CBinString GetLastChange();
    virtual void GetCredentialInfo(T_CMI_CREDENTIAL* out);
    virtual unsigned long GetChallenge(CBinString& out) = 0;
    virtual unsigned long GetWitnessChallenge(CBinString& out) = 0;
    virtual unsigned long VerifyResponse(CBinString response) = 0;
    virtual unsigned long GetPublicTemplate(void* buffer, unsigned long* length) = 0;
    virtual unsigned long Enroll(unsigned long mode) = 0;
    virtual unsigned long Enroll(unsigned long mode, unsigned long length, void* data) = 0;
    virtual unsigned long Authenticate() = 0;
    virtual unsigned long Authenticate(unsigned long length, void* data) = 0;
    virtual unsigned long Change() = 0;
    virtual unsigned long Change(unsigned long oldLength, void* oldValue, unsigned long newLength,
                                 void* newValue) = 0;
    virtual bool HasAuthenticationTimeoutAttribute();
    virtual uint64_t GetAuthenticationTimeout();
    virtual CK_RV SetAuthenticationTimeout(unsigned long seconds);
    virtual bool HasPinPolicy();
    virtual CK_RV SetPolicyParameter(unsigned long attribute, void* value, unsigned long length);
    virtual CK_RV GetPolicyParameter(unsigned long attribute, CBinString& value);

    bool HasID(uint64_t id) const { return mInfo.credentialId == id; }
    uint64_t GetID() const { return mInfo.credentialId; }
    bool HasAuthenticationObjectType(uint64_t type) const { return mAuthType == type; }
    uint64_t GetAuthenticationObjectType() const { return mAuthType; }
    uint64_t GetOwner() const { return mOwner; }
    // 17..26 (a finger) become 16; a PIN stays 1.
    uint64_t GeneralizeCredentialType();
    bool CopyStateTo(CPapCredential* other) const;
    unsigned char GetKeyReference() const;
    CAuthenticationObjectEntry* GetEntry() const { return mEntry; }
    Prynn23Card::CPrynn23Smartcard* GetCard() const { return mCard; }

  protected:
    // The result of the card command that gave rv: the card's last status word only when the
    // card answered that command; else its PC/SC failure or no answer at all (a command that
    // never went out, such as one whose secure channel did not open), never success.
    CIntrusivePtr<CTransportRetVal> LastCardResult(TarskCard::RV rv) const;
    unsigned long Map(const CIntrusivePtr<CTransportRetVal>& result, unsigned char op);
    // UpdateEntry after a value was set: the entry's initialised flag and last change.
    unsigned long UpdateEntry();
    bool CardIsReadOnly() const;
    // The base refresh, steps shared by the authentication key (initialised flag of its own).
    bool ReadStatus(struct CredentialStatus& status, bool initialized);

    Prynn23Card::CPrynn23Smartcard* mCard;
    Authentication mAuthentication;
    CIntrusivePtr<CAuthenticationDevice> mDevice;
    CAuthenticationObjectEntry* mEntry;
    uint64_t mOwner;
    uint64_t mAuthType;
    // Atomic: a slot that shows the same card copies it from another thread.
    std::atomic<bool> mAuthenticated{false};
    T_CMI_CREDENTIAL mInfo;
};

class CPapCredentialPin : public CPapCredential
{
  public:
    // Seconds after a login that a PIN counts as entered; all ones: never timed out.
    static std::atomic<uint64_t> ulAuthenticationTimeout;

    CPapCredentialPin(Prynn23Card::CPrynn23Smartcard* card, Authentication authentication,
                      const CredentialDevice& device, CAuthenticationObjectEntry* entry, uint64_t owner,
                      uint64_t id);

    CK_RV UnExpire() override;
    bool HasAuthenticationTimedOut() override;
    CBinString GetLabel() override;
    CBinString GetLastChange() override;
    unsigned long GetChallenge(CBinString& out) override;
    unsigned long GetWitnessChallenge(CBinString& out) override;
    unsigned long VerifyResponse(CBinString response) override;
    unsigned long GetPublicTemplate(void* buffer, unsigned long* length) override;
    unsigned long Enroll(unsigned long mode) override;
    unsigned long Enroll(unsigned long mode, unsigned long length, void* data) override;
    unsigned long Authenticate() override;
    unsigned long Authenticate(unsigned long length, void* data) override;
    unsigned long Change() override;
    unsigned long Change(unsigned long oldLength, void* oldValue, unsigned long newLength,
                         void* newValue) override;
    bool HasAuthenticationTimeoutAttribute() override;
    uint64_t GetAuthenticationTimeout() override;
    CK_RV SetAuthenticationTimeout(unsigned long seconds) override;
    bool HasPinPolicy() override;
    CK_RV GetPolicyParameter(unsigned long attribute, CBinString& value) override;
    virtual void SetAuthenticationStartTime(unsigned long result);

  protected:
    // A change on the protected path; the result before the entry is updated.
    unsigned long ChangeOnDevice();
    // After the card took a new value: the entry records it where it can; CKR_OK.
    unsigned long AfterValueSet();

    unsigned char mStoredLength;
    unsigned char mPadChar;
    uint64_t mStartTime = 0;
};

class CPapCredentialPinWithCR : public CPapCredentialPin
{
  public:
    CPapCredentialPinWithCR(Prynn23Card::CPrynn23Smartcard* card, Authentication authentication,
                            const CredentialDevice& device, CAuthenticationObjectEntry* entry, uint64_t owner,
                            uint64_t id);
    ~CPapCredentialPinWithCR() override;

    unsigned long GetChallenge(CBinString& out) override;
    unsigned long VerifyResponse(CBinString response) override;

  private:
    CBinString mChallenge;
    bool mChallengePending = false;
};

class CPapCredentialAuthKey : public CPapCredential
{
  public:
    CPapCredentialAuthKey(Prynn23Card::CPrynn23Smartcard* card, Authentication authentication,
                          const CredentialDevice& device, CAuthenticationObjectEntry* entry, uint64_t owner,
                          uint64_t id);

    bool RefreshCredentialInfo() override;
    bool IsInitialized() override;
    unsigned long GetChallenge(CBinString& out) override;
    unsigned long GetWitnessChallenge(CBinString& out) override;
    unsigned long VerifyResponse(CBinString response) override;
    unsigned long GetPublicTemplate(void* buffer, unsigned long* length) override;
    unsigned long Enroll(unsigned long mode) override;
    unsigned long Enroll(unsigned long mode, unsigned long length, void* data) override;
    unsigned long Authenticate() override;
    unsigned long Authenticate(unsigned long length, void* data) override;
    unsigned long Change() override;
    unsigned long Change(unsigned long oldLength, void* oldValue, unsigned long newLength,
                         void* newValue) override;

  protected:
    bool RefreshKey();

    bool mInitialized = false;
};

class CPapCredentialFalsePin : public CPapCredentialAuthKey
{
  public:
    CPapCredentialFalsePin(Prynn23Card::CPrynn23Smartcard* card, Authentication authentication,
                           const CredentialDevice& device, CAuthenticationObjectEntry* entry, uint64_t owner,
                           uint64_t id);
    ~CPapCredentialFalsePin() override;

    bool RefreshCredentialInfo() override;
    unsigned long GetChallenge(CBinString& out) override;
    unsigned long GetWitnessChallenge(CBinString& out) override;
    unsigned long VerifyResponse(CBinString response) override;
    unsigned long Enroll(unsigned long mode, unsigned long length, void* data) override;
    unsigned long Authenticate(unsigned long length, void* data) override;
    unsigned long Change(unsigned long oldLength, void* oldValue, unsigned long newLength,
                         void* newValue) override;

  private:
    unsigned char mStoredLength;
    unsigned char mPadChar;
    CBinString mChallenge;
    bool mChallengePending = false;
};

class CPapCredentialBio : public CPapCredential
{
  public:
    CPapCredentialBio(Prynn23Card::CPrynn23Smartcard* card, Authentication authentication,
                      const CredentialDevice& device, CAuthenticationObjectEntry* entry, uint64_t owner);
    CBinString GetLastChange() override;
};

class CPapCredentialFingerprint : public CPapCredentialBio
{
  public:
    CPapCredentialFingerprint(Prynn23Card::CPrynn23Smartcard* card, Authentication authentication,
                              const CredentialDevice& device, CAuthenticationObjectEntry* entry,
                              uint64_t owner, uint64_t id);

    bool RefreshCredentialInfo() override;
    bool HasProtectedAuthenticationPath() override;
    unsigned long GetChallenge(CBinString& out) override;
    unsigned long GetWitnessChallenge(CBinString& out) override;
    unsigned long VerifyResponse(CBinString response) override;
    unsigned long GetPublicTemplate(void* buffer, unsigned long* length) override;
    unsigned long Enroll(unsigned long finger) override;
    unsigned long Enroll(unsigned long finger, unsigned long length, void* data) override;
    unsigned long Authenticate() override;
    unsigned long Authenticate(unsigned long length, void* data) override;
    unsigned long Change() override;
    unsigned long Change(unsigned long oldLength, void* oldValue, unsigned long newLength,
                         void* newValue) override;

  private:
    // Writes the finger into the entry's template; false for bits outside the finger table.
    bool SetFinger(unsigned long finger);
    unsigned long LockAfterEnrol(unsigned long result);

    unsigned char mCapturesLeft = 0;
};

// The card's PIN-policy parameter behind a credential attribute; 0xFF for none.
unsigned char PolicyAttribute2ParameterID(unsigned long attribute);
// Hand and finger of a template to the type bits and back.
bool MapFingerprint(const asn1::pkcs15::FingerPrint& print, unsigned long& bits, unsigned long defaultBits);
bool MapFingerprint(unsigned long bits, asn1::pkcs15::FingerPrint& print);
// The registry's switch that locks a fingerprint once it is enrolled.
bool IsLockAfterFingerprintEnrolSet();
