// The PKCS#11 token slot of one card reader: the frame reaches a card only
// through it. It turns the card in the reader into a token (recognition and
// token information) over the reader's PKCS#15 application, and follows the
// card's events as a listener of the card object.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "BinString.h"
#include "CardMech.h"
#include "Slot.h"
#include "Smartcard.h"

class CAuthenticationObjectEntry;
class CCardCapabilities;
class CCapiStoreTokenSlot;
namespace TarskCard
{
class CSmartcardLock;
}
class CEFDF;
class CEFCertificatesDF;
class CEFPrivateKeysDF;
class CEFPublicKeysDF;
class CRsaPuK;
class CEntry;
class CP15Application;
class CPapCredentialManager;
namespace Prynn23Card
{
class CPrynn23Smartcard;
}

class CCardTokenSlot : public CTokenSlot, public CardMech::CKeyMaker, public TarskCard::CSmartcardListener
{
  public:
    // The token state, one value per slot.
    enum ETokenState
    {
        Absent = 0,      // no card, or the card was invalidated
        Present = 1,     // a card is in the reader; it must be (re)recognised
        Recognised = 2,  // the capabilities took the card (a blank card stays here)
        Initialised = 3, // token information and authentication objects loaded
        Operational = 4  // the first use after recognition refreshed the token
    };

    // The application stays the caller's; exclusive goes with every card lock.
    CCardTokenSlot(CP15Application* application, bool exclusive);
    ~CCardTokenSlot() override;

    CK_RV GetSlotInfo(CK_SLOT_INFO* info) override;
    CK_RV GetTokenInfo(CK_TOKEN_INFO* info) override;
    bool IsTokenPresent() override;
    bool IsTokenRecognized(bool& recognisedAnew) override;
    bool IsTokenConnectedAndRecognized(bool& recognisedAnew) override;
    bool IsTokenInitialized() override;
    bool IsTokenOperational() override;
    bool IsTokenTakenOut() override;
    CK_RV TakeLostLogin() override;
    // The note of this user's processes moved since the login read it.
    void NoticeEndedLogin() override;
    // The private objects leave memory and are read from the card again at the next search that may
    // see them, whoever ended the login (a logout, its time-out, a lock that dropped it).
    void UnloadAllPrivateTokenObjects() override;
    bool IsSlotUnavailable();

    CK_RV InitToken(CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label32) override;
    CK_RV LoginSO(CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) override;
    CK_RV LoginUser(CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) override;
    void SetCurrentUser(CK_USER_TYPE userType) override;
    CK_RV Logout() override;
    CK_RV InitPIN(CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) override;
    CK_RV SetSOPIN(CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin, CK_ULONG newLen) override;
    CK_RV SetUserPIN(CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                     CK_ULONG newLen) override;
    CK_RV SetSelectedPIN(CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                         CK_ULONG newLen) override;
    CK_RV SeedRandom(CK_BYTE_PTR data, CK_ULONG len) override;
    CK_RV GenerateRandom(CK_BYTE_PTR data, CK_ULONG len) override;
    bool HasProtectedAuthenticationPath() override;
    // Read and reset: the status word the card's transport kept.
    CK_ULONG GetDeviceError() override;
    // The other slot's credential manager takes this slot's current user and
    // the state of each credential; false for a null slot, another kind of
    // slot, or a credential not copied.
    bool CopySlotCredentials(CTokenSlot* other) override;
    // Null when none could be acquired.
    CPapCredentialManager* GetCredMan() const { return m_credentialManager; }
    // The credential manager forgets every credential and login; false without one.
    bool ClearAuthenticationInfo();

    void LoadTokenObjects(CK_OBJECT_CLASS objectClass, bool includePrivate) override;
    // At a session's opening and at login: when a directory of a loaded family differs from the
    // card's (another process, or another slot of this one, wrote it), its objects follow the
    // card: unchanged entries keep their objects and handles, new entries become objects, and
    // objects whose entries are gone are dropped. Nothing loaded, nothing sent.
    void FollowTokenChanges() override;
    // When a family the template's class names (every one without a class) is loaded: one card
    // lock for its stamp, what follows from it, and the work's own reads of the card.
    CK_RV WithTokenFollowed(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                            const std::function<CK_RV()>& work) override;
    // Whether the flags are CKF_LOGIN_REQUIRED alone; with CKF_RNG always set
    // this is false, so public objects are found without a login.
    bool IsLoginRequired() override;
    bool HasTokenLoginTimedOut() override;
    bool IsTokenLoggedIn() override;
    CK_RV NewObject(CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType,
                    const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                    std::unique_ptr<CPkcs11Object>& object) override;
    CK_RV NewKeyPair(CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType, const CK_ATTRIBUTE* pPublicTemplate,
                     CK_ULONG ulPublicCount, std::unique_ptr<CPkcs11Object>& publicKey,
                     const CK_ATTRIBUTE* pPrivateTemplate, CK_ULONG ulPrivateCount,
                     std::unique_ptr<CPkcs11Object>& privateKey) override;
    CK_RV NewPrivateKey(CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType, const CK_ATTRIBUTE* pTemplate,
                        CK_ULONG ulCount, std::unique_ptr<CPkcs11Object>& object) override;
    CK_RV DestroyTokenObject(CPkcs11Object* object) override;

    // Key storage for the on-card mechanisms, each under a lock for update.
    CK_RV ImportPublicKey(CPkcs11Object* publicKey) override;
    CK_RV UnwrapPrivateKey(const CBinString& wrapped, CPkcs11Object* privateKey) override;

    // The card told us that its state is no longer valid.
    void Invalidate(const CBinString& reason) override;

    // Reads the card's PKCS#15 token information under a card lock of its
    // own; false leaves the token recognised but not initialised.
    bool LoadTokenInfo();
    void RefreshSlotInfo();
    void RefreshFreeSpaceTokenInfo();

    int GetTokenState() const { return m_state; }
    unsigned long long GetReaderIdentity() const { return m_readerIdentity; }
    CP15Application* GetApplication() const { return m_application; }
    Prynn23Card::CPrynn23Smartcard* GetSmartcard() const { return m_card; }
    TarskCard::CCredentialAuthenticator* GetAuthenticator() const { return m_authenticator; }
    const CBinString& GetLastChangeStamp() const { return m_lastChangeStamp; }
    // The PIN length limits of the user and the SO as the authentication objects gave them.
    void GetPinLimits(unsigned long long& userMin, unsigned long long& userMax, unsigned long long& soMin,
                      unsigned long long& soMax) const
    {
        userMin = m_userPinMinLength;
        userMax = m_userPinMaxLength;
        soMin = m_soPinMinLength;
        soMax = m_soPinMaxLength;
    }
    unsigned char GetSoPinReference() const { return m_soPinReference; }

    // The token cache stamp: the SO PIN's last change on the card against the
    // one this user saw last, kept in the user's registry per token serial.
    CBinString GetRegLastChange();
    void SetRegLastChange(const CBinString& stamp);
    CBinString GetCardLastChange();
    // Dates the SO PIN's entry now, so that every process resynchronises.
    void SetCardLastChange();

    // Fill one certificate object from its entry, through the certificate cache.
    CK_RV LoadCertificate(CCapiStoreTokenSlot& cache, CEntry* entry, CPkcs11Object& certificate);
    CK_RV LoadAttributeCertificate(CCapiStoreTokenSlot& cache, CEntry* entry, CPkcs11Object& certificate);

    // Where a token private key came from decides its protective attributes;
    // a card that wraps keys itself leaves some of them to the template, when the
    // template says (templateSetsExtractable).
    enum class KeyOrigin
    {
        Generated,
        Imported,
        ForUnwrap
    };
    static CK_RV SetProtectiveAttributes(CPkcs11Object& key, KeyOrigin origin, bool cardWraps,
                                         bool templateSetsExtractable = true);

    // Bits of the loaded and private-loaded class sets.
    enum : unsigned short
    {
        DataObjectsLoaded = 0x1,
        CertificatesLoaded = 0x2,
        PublicKeysLoaded = 0x4,
        PrivateKeysLoaded = 0x8,
        LogonCertificateLoaded = 0x10,
        AuthenticationObjectsLoaded = 0x20,
        TokenProfileLoaded = 0x40,
        SecretKeysLoaded = 0x100
    };
    unsigned short GetLoadedClasses() const { return m_loadedClasses; }
    unsigned short GetPrivateLoadedClasses() const { return m_privateLoadedClasses; }

  protected:
    // The authentication objects and the flags that the user and SO scenarios
    // decide, filled with the token's authentication.
    virtual bool LoadAuthenticationInfo();
    // The last LoadAuthenticationInfo held the card and still found no usable credentials.
    bool m_authenticationUnreadable = false;
    virtual void RefreshAuthenticationTokenInfo();
    // The card's mechanism prototypes in table order, those the card's
    // capabilities allow; the RSA key range from the card's status when it has one.
    virtual void LoadMechanismList();
    // The AODF's user PIN entry gets the current time as its last change, and
    // the AODF is written again; the callers go on whatever it answers.
    CK_RV UpdateLastChangePinDate();
    // Inside a card lock: the user PIN's last-change record as the card holds it now (empty for
    // none), read through the change stamp's read of the AODF; false when it cannot be read.
    // note: the part of it that this user's processes keep, for a check without the card.
    bool ReadUserPinChange(CBinString& record, CBinString* note = nullptr);
    // Inside the first card lock after a reset: the token information still reads as at the
    // recognition (its serial number, and the manufacturer and label a formatting writes anew).
    bool ShowsSameToken();
    // Inside the lock of a user PIN changed or set: the card's date, the note of this user's
    // processes, and what this process reads from then on as no change to its login.
    void TellPinChanged();
    // A user PIN the card answered blocked to this process is told to the others.
    void TellIfPinBlocked(unsigned long user, CK_RV result);

  private:
    // Object loading: one pass per class family, public entries once and
    // private ones once after a login or an explicit request.
    bool IsUserAuthenticated() const;
    bool NotFullyVisited(unsigned short bit, bool includePrivate) const;
    bool ShouldLoad(unsigned short bit, CEntry* entry, bool includePrivate) const;
    void EndPass(unsigned short bit, bool includePrivate);
    // Marks the object as the card's, with its directory entry and key reference, and adds it.
    void AddCardObject(std::unique_ptr<CPkcs11Object> object, CEntry* entry, unsigned char keyRef);
    // The card lock of a family's pass; null when the family is loaded or the lock not obtained.
    std::unique_ptr<TarskCard::CSmartcardLock> PassLock(unsigned short bit, bool includePrivate);
    // The directory's entries a pass takes, one by one.
    template <class Load>
    void ForEachEntryToLoad(CEFDF& directory, unsigned short bit, bool includePrivate, Load load);
    // Whether a card object of the token was made from the entry.
    bool HasObjectFor(const CEntry& entry) const;
    // The second private-key and certificate directories, which are only read: kept, so that
    // their entries keep their handles from one pass to the next.
    CEFPrivateKeysDF& SecondPrivateKeysDF();
    // Inside the card lock of an operation with a card key: CKR_OK while the key's entry is on
    // the card as loaded and alone at its key reference, else CKR_KEY_HANDLE_INVALID.
    CK_RV KeyEntryStillThere(const CPkcs11Object& key);
    CEFCertificatesDF& SecondCertificatesDF();
    void LoadTokenDataObjects(bool includePrivate);
    // One pass over both certificate directories for the entries of one kind; false when the
    // directories could not be read. A certificate whose value the card would not give is listed
    // with its entry's attributes and reads its value when asked for it.
    template <class Certificate>
    bool LoadCertificatePass(int entryType, bool includePrivate, bool attributeCertificate);
    // valueUnread, when given, is set when the failure was the card's value. With unchanged (a
    // listing), a public certificate whose entry names subject, issuer and serial number is not read:
    // its value comes from the cache when this user read it from the card under that very stamp
    // (unchanged non-empty), else valueUnread is set and the value is read when asked for.
    CK_RV LoadCertificateThroughCache(CCapiStoreTokenSlot& cache, CEntry* entry, CPkcs11Object& certificate,
                                      bool attributeCertificate, bool* valueUnread = nullptr,
                                      const CBinString* unchanged = nullptr);
    // A public certificate's value as read from the card goes into the cache, and the user's
    // registry notes under which stamp it was the entry's value.
    // What names a directory entry in the user's registry: the SHA-1 text of its encoding.
    static CBinString EntryKey(CEntry& entry);
    // entryKey names the directory entry (EntryKey).
    void RememberValue(const CBinString& entryKey, CPkcs11Object& certificate, const CBinString& stamp);
    // What a note of a value begins with: the stamp it was read under and the card it was read from.
    CBinString NotePrefix(const CBinString& stamp) const;
    // Once the card left the reader (or was reset), the values noted for the token are not taken
    // from the cache again until they were read from the card.
    void ForgetRememberedValues();
    // The value this user read for the entry under stamp, from the cache; empty when none.
    CBinString RememberedValue(CCapiStoreTokenSlot& cache, const CBinString& entryKey,
                               CPkcs11Object& certificate, const CBinString& stamp);
    void ReadValueWhenAsked(CPkcs11Object& certificate, CEntry& entry, bool attributeCertificate);
    void LoadTokenAttributeCertificateObjects(bool includePrivate);
    void LoadTokenCertificateObjects(bool includePrivate);
    void LoadTokenPublicKeyObjects(bool includePrivate);
    void LoadTokenPrivateKeyObjects(bool includePrivate);
    void LoadTokenSecretKeyObjects(bool includePrivate);
    void LoadTokenLogonCertObjects();
    void LoadTokenAuthenticationObjects();
    void LoadTokenProfileObjects();
    void LoadTokenDigitalIDObjects(bool includePrivate);

    // Object creation on the card (CardTokenSlotCreate.cpp).
    CK_RV SetProtectiveAttributes(CPkcs11Object& key, KeyOrigin origin);
    bool CardSays(bool (CCardCapabilities::*ask)()) const;
    // A card whose family writes nothing: every write road answers CKR_TOKEN_WRITE_PROTECTED before
    // a command goes to the card.
    bool WriteProtected() const;
    // Whether the card left the reader (a command found it gone, or the reader says so).
    bool CardTakenOut() const;
    // Whether the card's answer to the last command had that status word.
    bool LastAnswerIs(unsigned short statusWord) const;
    // After the key file could not read a key: whether the card said it holds none there. Such an
    // entry (a generation cut before its key was made, a pair's half whose key went with the other)
    // names nothing whole and is not listed.
    bool KeyMissing(const CIntrusivePtr<CRsaPuK>& keyFile) const;
    // C_InitPIN's CKR_OK, unless the card left before all of the new PIN's record was written.
    CK_RV WholeOnCard(CK_RV rv) const;
    // The object is the card's from now on: its later changes go to its entry.
    void AttachCardStorage(CPkcs11Object& object);
    // Whether the object's directory entry can be written (CKR_ATTRIBUTE_VALUE_INVALID when a value
    // is too long for its DER element): asked before anything goes to the card, whose value or key
    // would otherwise be written and taken back.
    CK_RV EntryFits(const CPkcs11Object& object) const;
    // A token object made by NewObject goes into its directory, under a lock
    // for update; on failure the caller destroys what it made.
    CK_RV StoreNewObject(CPkcs11Object& object);
    // The directory entries of a generated pair, one or both keys being token objects.
    CK_RV StoreKeyPairEntries(CPkcs11Object& publicKey, CPkcs11Object& privateKey);
    // Inside the lock that wrote the pair's entries: the pair is made there and then, so that no other
    // process finds entries of a key not made yet (which are what a cut leaves). On failure the
    // entries go again.
    CK_RV GenerateWithEntries(CPkcs11Object& publicKey, CPkcs11Object& privateKey);
    CK_RV DestroyUnderLock(CPkcs11Object& object);
    // Inside the first lock for update of a road that writes a new object after the card was
    // recognised: what a generation, import or deletion cut short left goes (entries without their
    // key, keys without an entry; on a card of fixed key references the entries of a key its key
    // file says was never finished). Tried again at the next such update until it is done.
    void RemoveLeftOvers();
    // On cards that choose key references: deletes the card's private key at each reference that
    // a public key's entry names and no private key's entry does. False when a directory cannot be
    // read or a deletion fails for another reason than no such key.
    bool DeletePrivateKeysWithoutEntry();
    // The main key directories and the second private-key form read (second null when the card
    // has none); false when one cannot be read.
    bool ReadKeyDirectories(CEFPrivateKeysDF*& prkdf, CEFPublicKeysDF*& pukdf, CEFPrivateKeysDF*& second);
    // The same once, for a logged-in user, when a key pass finds both key directories read.
    void DeleteLeftPrivateKeysOnceRead();
    // Under a lock for update: the directories a write cut between its pieces left half written
    // (read so, see CEFDF::IsHalfWritten) are written whole from the entries they list.
    void RewriteHalfWrittenDirectories();
    // The key references of the card's key range that no directory names, among those the family's
    // key class counts as the library's; false when a directory could not be read.
    // References below end count too, past the card's key range.
    bool KeyReferencesWithoutEntry(std::vector<unsigned char>& refs, unsigned end = 0);
    // After a generation at keyRef: the pairs a cut generation reserved below it go.
    void RemoveReservedKeysBelow(unsigned char keyRef);
    // The credential of one AODF entry for its user, by role and label; true
    // when the entry needs none.
    bool AddAuthenticationEntry(CAuthenticationObjectEntry* entry, bool bioCard);
    // A null PIN is entered on a device and has no length to check.
    static bool PinLengthFits(CK_UTF8CHAR_PTR pin, CK_ULONG len, unsigned long long min,
                              unsigned long long max);
    // The operation under a card lock of the slot (for update or not; skipPin: one that relies on no
    // login, so no PIN is verified again nor its change looked for); without a credential manager
    // or a lock: CKR_DEVICE_ERROR.
    CK_RV UnderCardLock(bool forUpdate, const std::function<CK_RV()>& operation, bool skipPin = false);
    // Drops the user's login in this library (no card command) and the private objects with it.
    void ForgetLogin(unsigned long user);
    CK_RV Login(unsigned long user, CK_FLAGS mustChange, unsigned long long min, unsigned long long max,
                CK_UTF8CHAR_PTR pin, CK_ULONG len);
    // The role of the authentication object an application marked as selected.
    bool SelectedCredentialRole(CK_ULONG& role);
    // Change in the PKCS#15 application; a user PIN's change is dated.
    CK_RV ChangePin(unsigned long user, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                    CK_ULONG newLen);

    unsigned long long m_readerIdentity = 0;
    bool m_exclusive;
    TarskCard::CCredentialAuthenticator* m_authenticator = nullptr;
    unsigned long long m_soPinMinLength = 0;
    unsigned long long m_soPinMaxLength = 0;
    unsigned long long m_userPinMinLength = 0;
    unsigned long long m_userPinMaxLength = 0;
    unsigned short m_loadedClasses = 0;
    unsigned short m_privateLoadedClasses = 0;
    CP15Application* m_application;
    Prynn23Card::CPrynn23Smartcard* m_card;
    int m_state = Absent;
    bool m_leftOversRemoved = false;
    bool m_leftPrivateKeysDeleted = false;
    // The PKCS#11 call whose recognition refreshed the token information; 0 when none.
    uint64_t m_refreshedInCall = 0;
    unsigned char m_soPinReference = 0;
    CBinString m_lastChangeStamp;
    // The serial number the card itself gives (not the token information's), as hexadecimal text,
    // and the capabilities it was read from.
    CBinString m_cardSerial;
    CIntrusivePtr<CCardCapabilities> m_cardSerialOf;
    // The token information as the recognition read it (TokenIdentity); empty when it read none.
    CBinString m_tokenIdentity;
    // The note of this user's processes as the login (or this process's own change) read it; none
    // when it could not be read.
    std::optional<CBinString> m_loginNote;
    CPapCredentialManager* m_credentialManager = nullptr;
    // The change stamp the loaded objects follow: read before the first directory of this card
    // was loaded, and again whenever the objects followed the card. Empty while the card keeps no
    // usable stamp: then every follow reads the directories.
    CBinString m_followedStamp;
    bool m_stampKnown = false;
    // Inside a card lock: the stamp the objects start from, when none is known yet; held: the one
    // of the AODF just read (recognition reads it), else read from the card.
    void StartFollowingStamp(bool held = false);
    std::unique_ptr<CEFPrivateKeysDF> m_secondPrivateKeys;
    std::unique_ptr<CEFCertificatesDF> m_secondCertificates;
};
