// The credential manager of one card token slot: the card's credentials,
// grouped into authentication scenarios for the security officer and the user,
// the login state the token asks about, and login, PIN change and PIN setting.
// It is also the card lock's authenticator. Every manager is registered in one
// process-wide table, through which the credential-manager interface finds the
// manager of a context.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

#include "Authentication.h"
#include "CardAuthentication.h"
#include "CredentialAuthenticator.h"
#include "CredentialCodes.h"
#include "PapCredentials.h"

class CAuthenticationObjectEntry;
class CP15Layout;

// One set of alternative scenarios; a row is passed when every credential in it is authenticated.
class CP11AuthenticationScenarios
{
  public:
    static constexpr unsigned long MaxRows = 8;
    static constexpr unsigned long MaxIds = 32;

    CP11AuthenticationScenarios() = default;
    virtual ~CP11AuthenticationScenarios();
    CP11AuthenticationScenarios(const CP11AuthenticationScenarios&) = delete;
    CP11AuthenticationScenarios& operator=(const CP11AuthenticationScenarios&) = delete;

    // A row equal to the row count opens a new row.
    bool AddScenarioID(unsigned long row, uint64_t id);
    void Clear();
    T_CMI_SCENARIO* Rows() const { return mRows; }
    unsigned long RowCount() const { return mRowCount; }

  private:
    T_CMI_SCENARIO* mRows = nullptr;
    unsigned long mRowCount = 0;
};

class CPapCredentialManager : public TarskCard::CCredentialAuthenticator
{
  public:
    static constexpr unsigned long MaxManagers = 16400;
    // Makes the PIN-entry device of a card's reader (the registered device kinds); null: no device.
    typedef CredentialDevice (*DeviceFactory)(CIntrusivePtr<CTransportAPDU> transport,
                                              CIntrusivePtr<CCardCapabilities> capabilities);
    static DeviceFactory deviceFactory;

    // Registered managers only: the first whose context is this one.
    static CPapCredentialManager* Get(unsigned long context);
    static CK_RV Acquire(CPapCredentialManager** out);
    static CK_RV Destroy(CPapCredentialManager* manager);

    TarskCard::RV AuthenticateCredential(unsigned char keyRef, unsigned long length,
                                         const void* pin) override;
    // While the user is logged in: the card's record of the user PIN's last change still reads as
    // it did at the login (or at this process's own change). Otherwise the login is dropped.
    bool LoginStillHolds() override;
    // The user's login ended in a way this process saw without the card (a note of a change):
    // dropped as LoginStillHolds drops it.
    void EndUserLogin();
    // The PIN kept for a credential is sent again only while the credential's login lasts: its
    // time-out ends both.
    bool RememberedPinWanted(unsigned char keyRef) override;
    TarskCard::RV RememberedPinSendable(unsigned char keyRef) override;

    // Reads, inside the caller's lock, what the card records of the user PIN's last change (empty
    // for none); false when the card cannot be read.
    typedef std::function<bool(CBinString& record)> PinChangeReader;
    void SetPinChangeReader(PinChangeReader reader) { mPinChangeReader = std::move(reader); }
    // The record as the card holds it now that this process verified or set the user PIN.
    void NotePinChange(const CBinString& record);
    // Drops the login of the credential's owner; a user PIN the card refused is told to the
    // other processes (teller), which then send theirs no more: one try spent in all.
    void RememberedPinRefused(unsigned char keyRef, TarskCard::RV result) override;
    void SetPinRefusedTeller(std::function<void()> teller) { mPinRefusedTeller = std::move(teller); }
    // A user PIN the card shows blocked (by another process or program) ends the login that stood
    // on it; the call answers CKR_PIN_LOCKED. Run after the credentials' state was read.
    void EndLoginOnBlockedPin();
    // Whether the card, read inside the caller's lock after a reset, still shows the token the
    // slot read; none set: taken for the same.
    bool SameTokenAfterReset() override { return !mTokenChecker || mTokenChecker(); }
    void SetTokenChecker(std::function<bool()> checker) { mTokenChecker = std::move(checker); }
    bool LoginEndedByReset() override;
    // Once after a lock dropped the login: what the call that needed it answers (CKR_PIN_LOCKED
    // for a PIN the card found blocked, else CKR_USER_NOT_LOGGED_IN); CKR_OK when none was lost.
    CK_RV TakeLostLogin();
    bool HasLostLogin() const { return mLoginLost != CKR_OK; }

    CK_RV AcquireContext();
    CK_RV ReleaseContext();
    unsigned long GetContext() const { return mContext; }

    bool SwitchCard(Prynn23Card::CPrynn23Smartcard* card);
    bool AddCredential(unsigned long owner, CAuthenticationObjectEntry* entry);
    CPapCredentials& GetCredentials() { return mCredentials; }
    unsigned long GetNumCredentials() const { return mCredentials.GetCount(); }
    CPapCredential* GetCredential(uint64_t id) const { return mCredentials.GetCredential(id); }
    CPapCredential* GetCredentialWithKID(unsigned char keyRef) const
    {
        return mCredentials.GetCredentialWithKID(keyRef);
    }
    bool EnumBioCredentials(unsigned long owner, unsigned long& cursor, CPapCredential*& out) const;
    bool EnumPinCredentials(unsigned long owner, unsigned long& cursor, CPapCredential*& out) const;
    bool GetScenarios(unsigned long owner, T_CMI_SCENARIO*& rows, unsigned long& count) const;
    bool ReloadScenarios();
    bool AddScenarioCredential(unsigned long owner, unsigned long row, unsigned char keyRef);
    bool ReloadLayout(CP15Layout& layout);
    // Owned by the caller; null for an index outside the credentials.
    CPkcs11Object* NewAuthentication(int index, bool exclusive);
    bool RefreshCredentialInfo();
    void PinCredentialMinMaxRange(unsigned long& min, unsigned long& max) const;
    bool CopyCredentials(CPapCredentialManager* other) const;
    void Clear();

    void SetCurrentUser(unsigned long user) { mCurrentUser = user; }
    unsigned long GetUser() const { return mCurrentUser; }
    CK_RV Authenticate(Prynn23Card::CPrynn23Smartcard* card, const CBinString& label, unsigned long owner,
                       unsigned char* pin, unsigned long pinLength);
    CK_RV Enroll(Prynn23Card::CPrynn23Smartcard* card, const CBinString& label, unsigned long owner,
                 unsigned char* pin, unsigned long pinLength);
    CK_RV Change(Prynn23Card::CPrynn23Smartcard* card, const CBinString& label, unsigned long owner,
                 unsigned char* oldPin, unsigned long oldLength, unsigned char* newPin,
                 unsigned long newLength);
    void DropAuthentication(unsigned long owner);
    bool IsAuthenticated(unsigned long owner) const;
    bool HasAuthenticationTimedOut(unsigned long owner) const;

    bool ScenariosInitialized(unsigned long owner) const;
    bool ScenariosExpired(unsigned long owner) const;
    bool ScenariosFinalTry(unsigned long owner) const;
    bool ScenariosLocked(unsigned long owner) const;
    bool ScenariosCountLow(unsigned long owner) const;
    bool ScenariosBiometricsPresent(unsigned long owner) const;
    bool ScenariosBiometricsNotWritable(unsigned long owner) const;
    bool ScenariosBiometricsPap(unsigned long owner) const;
    bool ScenariosPinPresent(unsigned long owner) const;
    bool ScenariosPinPap(unsigned long owner) const;
    bool ScenariosPinLocked(unsigned long owner) const;

    bool PinPadsEnabled() const { return mPinPadsEnabled; }
    const unsigned char* KeyReferenceMap() const { return mKeyRefMap; }

  private:
    CPapCredentialManager();
    ~CPapCredentialManager() override;

    // True when some non-empty row of the owner has the state in every credential.
    bool SomeRowHasAll(unsigned long owner, bool (CPapCredential::*state)()) const;
    // True when the owner has rows and every row is empty or holds a credential with the state.
    bool EveryRowHas(unsigned long owner, bool (CPapCredential::*state)()) const;
    CPapCredential* FirstPin(unsigned long owner) const;
    // The label as the credential-manager interface takes it: 32 bytes, blank padded.
    static void Label32(const CBinString& label, unsigned char out[32]);
    void KeepStatusWord(Prynn23Card::CPrynn23Smartcard* card);

    unsigned long mContext = 0;
    Prynn23Card::CPrynn23Smartcard* mCard = nullptr;
    CredentialDevice mDevice;
    CIntrusivePtr<CCardAuthentication> mAuthentication;
    CPapCredentials mCredentials;
    CP11AuthenticationScenarios mScenarios[2];
    unsigned char mKeyRefMap[13] = {};
    // Atomic: a slot that shows the same card copies it from another thread.
    std::atomic<unsigned long> mCurrentUser{0};
    bool mPinPadsEnabled = true;
    PinChangeReader mPinChangeReader;
    std::function<void()> mPinRefusedTeller;
    std::function<bool()> mTokenChecker;
    // The user PIN's last-change record the login stands on; unknown before a login.
    CBinString mPinChange;
    bool mPinChangeKnown = false;
    CK_RV mLoginLost = CKR_OK;
};

CK_RV AcquireCredMan(CPapCredentialManager** out);
CK_RV ReleaseCredMan(CPapCredentialManager* manager);
