// The card in one reader as the token layers see it: it owns the reader's APDU
// transport, connects to the card and recognises it, keeps the card lock as one
// PC/SC transaction, and sends every card command through the command set of
// the recognised card family.
//
// A login on the card lasts one lock of one process: locking selects the
// remembered applet again and verifies the PIN kept (encrypted) for this
// process; unlocking selects the applet again, which ends the verified state.
// The lock's authenticator first looks whether the card shows the PIN changed
// since (another process): then no PIN is sent and the lock fails.
// Within the process one recursive mutex per card object makes the threads
// take turns: it is held from LockCardAccess to UnlockCardAccess and around
// every single operation. A lock taken inside a held one only counts, so the
// outer login lasts until the outermost unlock.
//
// A card that another program reset (pcscd resets it for a process that died
// holding it) never left the reader: the connection is taken up again, the
// application's channel opened again, and the first lock with an authenticator
// asks it whether the card still shows the same token; the login is verified
// again with the PIN kept, or dropped when none is kept.
//
// The outermost unlock may keep the PC/SC transaction for the next lock (the
// card hold): what guards a lock against other processes is then read once for
// a burst of calls, and the hold takes turns with the other processes.
#pragma once

#include <atomic>
#include <mutex>

#include "BinString.h"
#include "CardCapabilities.h"
#include "CardHold.h"
#include "CardCommands.h"
#include "TransportRetVal.h"
#include "IntrusivePtr.h"
#include "Prynn23SmartcardDelegate.h"
#include "Smartcard.h"
#include "TransportAPDU.h"

namespace Prynn23Card
{
using TarskCard::RV_NOT_SUPPORTED;

// Whether the reader has a protected authentication path (a PIN pad); the
// authentication layer installs its detector when it registers.
typedef bool (*ProtectedPathDetector)(const CIntrusivePtr<CTransportAPDU>& transport,
                                      const CIntrusivePtr<CCardCapabilities>& capabilities);

class CPrynn23Smartcard : public TarskCard::CSmartcard
{
  public:
    typedef TarskCard::RV RV;
    typedef TarskCard::BlockPath BlockPath;

    static void SetProtectedPathDetector(ProtectedPathDetector detector);

    // The transport is made for the delegate's name of the reader.
    CPrynn23Smartcard(CPrynn23SmartcardDelegate* delegate, unsigned long readerIndex);
    // With a transport of the caller's (another way to the card).
    CPrynn23Smartcard(CPrynn23SmartcardDelegate* delegate, unsigned long readerIndex,
                      CIntrusivePtr<CTransportAPDU> transport);
    ~CPrynn23Smartcard() override;

    // Identity and reader questions.
    void SetSmartcardDelegate(CPrynn23SmartcardDelegate* delegate, unsigned long readerIndex);
    CPrynn23SmartcardDelegate* GetSmartcardDelegate() const { return mDelegate; }
    unsigned long GetReaderIndex() const { return mReaderIndex; }
    void SetSessionId(unsigned long sessionId) { mSessionId = sessionId; }
    unsigned long GetSessionId() const { return mSessionId; }
    const CBinString& GetReaderName();
    RV GetReaderManufacturer(CBinString& text) override;
    bool IsReaderUnavailable();
    bool IsCardAbsent();
    bool IsReaderPresent();
    // Asks the card manager; a card gone is disconnected and its listeners told. Also true once
    // after a lock found another token on a card reset by another program.
    bool WasDisconnected();
    void PostModificationEvent();
    // A connection that another program's reset of the card ended is taken up again: not stale.
    bool IsCardHandleStale(bool wait);
    // Taken up again after a reset, and no lock has compared the token the card shows since.
    bool IsTokenUnchecked()
    {
        Guard guard(CardMutex());
        return mTokenUnchecked;
    }

    CIntrusivePtr<CTransportAPDU> GetTransport();
    // None before recognition, and when no recogniser took the card.
    CIntrusivePtr<CCardCapabilities> GetCapabilities();
    CIntrusivePtr<CCardCommands> GetCommands();

    // Connection. RequestCard: 0 connected and recognised now, 4 already
    // connected, 5 no card, otherwise the failure.
    RV RequestCard(unsigned long protocols, bool wait);
    void DisconnectButLeaveCard();
    void DisconnectAndResetCard();
    void DisconnectAndUnpowerCard();
    // A transaction without the card lock's re-selection and re-verification;
    // every successful BeginTransaction is paired with an EndTransaction.
    RV BeginTransaction(bool wait);
    RV EndTransaction();
    bool OpenChannel();
    bool CloseChannel();

    // The card lock.
    RV LockCardAccess(bool wait, bool skipPinVerification,
                      TarskCard::CCredentialAuthenticator* authenticator) override;
    RV UnlockCardAccess(bool postModification) override;
    bool IsCardAccessLocked() override;
    // Ends a transaction kept after the last unlock now, for work of another connection to the
    // card (another library) or a disconnection.
    void ReleaseKeptTransaction();
    // The authenticator of the card lock held now; none outside a lock.
    TarskCard::CCredentialAuthenticator* GetAuthenticator() const { return mAuthenticator; }
    // Tells one outermost card lock from the next (no other process reaches the card between its
    // commands), of any card of the process; 0 outside a lock.
    uint64_t LockSerial() const { return mLockSerial; }

    // PINs; with cache the PIN is kept for re-verification at the next lock.
    RV VerifyPIN(unsigned char keyRef, unsigned char padLength, const CBinString& pin, char padByte,
                 bool cache);
    RV ChangePIN(unsigned char keyRef, unsigned char padLength, const CBinString& oldPin, char oldPad,
                 const CBinString& newPin, char newPad, bool cache, bool option);
    RV SetPIN(unsigned char keyRef, unsigned char padLength, const CBinString& puk, char pukPad,
              unsigned char pinRefToSet, const CBinString& newPin, char newPad, bool cache);
    bool CachePIN(unsigned char keyRef, unsigned char padLength, const CBinString& pin, char padByte);
    bool IsPINCached();
    // The PIN kept for re-verification, when it is keyRef's: a command that needs the holder's PIN
    // once more (an unblock under the SO PIN) takes it from here. False when none or another is kept.
    bool GetCachedPIN(unsigned char keyRef, CBinString& pin, char& padByte);
    // The cached PIN as kept: nonce, ciphertext and tag (for diagnostics and tests).
    CBinString GetEncryptedPIN();

    // Selection. An application the recogniser has just selected (nothing sent to the card
    // since) is not asked for again.
    RV SelectAID(const CBinString& aid, unsigned short fid);
    void NoteApplicationSelected(const CBinString& aid);
    RV SelectMF() override;
    bool ResumeInFolder(unsigned short folder) override;
    RV SelectMFFromFolder(unsigned short folder) override;
    RV SelectFID(unsigned short fid);
    RV SelectDF(unsigned short fid) { return SelectFID(fid); }
    RV SelectEF(unsigned short fid, unsigned long& size);
    RV SelectEF(const BlockPath& path, unsigned long& size) override;
    RV ReadBinary(const BlockPath& path, CBinString& data, bool selected) override;
    RV UpdateBinary(const BlockPath& path, const CBinString& data, bool selected) override;
    RV ReadCounter(const BlockPath& path, unsigned long& value) override;
    RV DecreaseCounter(const BlockPath& path) override;

    // The command front: the command set's operations of the same names.
    RV GetChallenge(CBinString& out);
    RV InstallPIN(unsigned char keyRef, unsigned char padLength, const CBinString& header,
                  const CBinString& pin, char padByte);
    RV InstallKey(unsigned char keyRef, const CBinString& key);
    RV InstallKey(unsigned char keyRef, const CBinString& key, const CBinString& key2);
    RV UpdateKey(unsigned char keyRef, const CBinString& key);
    RV UpdatePIN(unsigned char keyRef, unsigned char padLength, const CBinString& pin, char padByte,
                 int extra);
    RV ExpirePIN(unsigned char keyRef);
    RV GetPINPolicyParameter(unsigned char keyRef, unsigned char parameter, CBinString& out);
    RV SetPINPolicyParameter(unsigned char keyRef, unsigned char parameter, const CBinString& value);
    RV ReadPublicKey(unsigned char keyRef, CBinString& out);
    RV GeneratePublicKeyPair(unsigned char keyRef, unsigned short bits);
    RV GeneratePublicKeyPair(unsigned char keyRef, unsigned short bits, CBinString& out);
    RV UnwrapSecretKey(unsigned char keyRef, const CBinString& wrapped);
    RV UnwrapAuthKey(unsigned char keyRef, const CBinString& wrapped);
    RV WriteCryptoInputBuffer(const CBinString& data);

    bool SignRawPKCSNoData(unsigned char keyRef, CBinString& out);
    bool SignSHA1PKCSNoData(unsigned char keyRef, CBinString& out);
    bool SignSHA224PKCSNoData(unsigned char keyRef, CBinString& out);
    bool SignSHA256PKCSNoData(unsigned char keyRef, CBinString& out);
    bool SignSHA384PKCSNoData(unsigned char keyRef, CBinString& out);
    bool SignSHA512PKCSNoData(unsigned char keyRef, CBinString& out);
    bool SignRIPEMD160PKCSNoData(unsigned char keyRef, CBinString& out);

    bool SignRaw(unsigned char keyRef, const CBinString& in, CBinString& out);
    bool SignPKCS(unsigned char keyRef, const CBinString& in, CBinString& out);
    bool SignPSS(unsigned char keyRef, const CBinString& digest, CBinString& out, unsigned long hashMechanism,
                 unsigned long saltLength);
    bool SignSHA1PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out);
    bool SignSHA224PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out);
    bool SignSHA256PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out);
    bool SignSHA384PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out);
    bool SignSHA512PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out);
    bool SignMD5PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out);
    bool SignRIPEMD160PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out);
    bool SignRIPEMD160ISO9796DINSIG(unsigned char keyRef, const CBinString& digest, CBinString& out);
    bool SignSHA1PSS(unsigned char keyRef, const CBinString& digest, CBinString& out,
                     unsigned long saltLength);
    bool SignSHA224PSS(unsigned char keyRef, const CBinString& digest, CBinString& out,
                       unsigned long saltLength);
    bool SignSHA256PSS(unsigned char keyRef, const CBinString& digest, CBinString& out,
                       unsigned long saltLength);
    bool SignSHA384PSS(unsigned char keyRef, const CBinString& digest, CBinString& out,
                       unsigned long saltLength);
    bool SignSHA512PSS(unsigned char keyRef, const CBinString& digest, CBinString& out,
                       unsigned long saltLength);

    bool RSARawDecrypt(unsigned char keyRef, const CBinString& in, CBinString& out);
    bool RSADecryptPKCS(unsigned char keyRef, const CBinString& in, CBinString& out);
    bool RSADecryptOAEP(unsigned char keyRef, const CBinString& in, CBinString& out);
    bool RSARawEncrypt(unsigned char keyRef, const CBinString& in, CBinString& out);
    bool RSAEncryptPKCS(unsigned char keyRef, const CBinString& in, CBinString& out);
    bool RSAEncryptOAEP(unsigned char keyRef, const CBinString& in, CBinString& out);

    bool VerifyRawRSA(unsigned char keyRef, const CBinString& data, const CBinString& signature);
    bool VerifySHA1PKCS(unsigned char keyRef, const CBinString& digest, const CBinString& signature);
    bool VerifySHA224PKCS(unsigned char keyRef, const CBinString& digest, const CBinString& signature);
    bool VerifySHA256PKCS(unsigned char keyRef, const CBinString& digest, const CBinString& signature);
    bool VerifySHA384PKCS(unsigned char keyRef, const CBinString& digest, const CBinString& signature);
    bool VerifySHA512PKCS(unsigned char keyRef, const CBinString& digest, const CBinString& signature);
    bool VerifyMD5PKCS(unsigned char keyRef, const CBinString& digest, const CBinString& signature);
    bool VerifyRIPEMD160PKCS(unsigned char keyRef, const CBinString& digest, const CBinString& signature);
    bool VerifyRIPEMD160ISO9796DINSIG(unsigned char keyRef, const CBinString& digest,
                                      const CBinString& signature);
    bool VerifySHA1PSS(unsigned char keyRef, const CBinString& digest, const CBinString& signature,
                       unsigned long saltLength);
    bool VerifySHA224PSS(unsigned char keyRef, const CBinString& digest, const CBinString& signature,
                         unsigned long saltLength);
    bool VerifySHA256PSS(unsigned char keyRef, const CBinString& digest, const CBinString& signature,
                         unsigned long saltLength);
    bool VerifySHA384PSS(unsigned char keyRef, const CBinString& digest, const CBinString& signature,
                         unsigned long saltLength);
    bool VerifySHA512PSS(unsigned char keyRef, const CBinString& digest, const CBinString& signature,
                         unsigned long saltLength);

    // DES with a key on the card: a card-layer result, 0 on success, 23 when
    // the card has no raw DES (the output is then left alone), 2 when the
    // command set fails.
    RV DESDecrypt(unsigned char keyRef, const CBinString& in, CBinString& out, bool ecb,
                  const CBinString* iv);
    RV DESEncrypt(unsigned char keyRef, const CBinString& in, CBinString& out, bool ecb,
                  const CBinString* iv);

  private:
    typedef std::lock_guard<std::recursive_mutex> Guard;

    // One more level of the card mutex for the card lock or a transaction,
    // and its release by the thread that holds it (an unbalanced release is ignored).
    void HoldCard();
    void ReleaseCard();
    void Recognize(const CBinString& atr, bool wait);
    // A transaction begun where the module's other processes see this one wait for it.
    bool BeginWaiting(bool wait);
    void NameHoldReader();
    // After a transaction refused for a reset of the card: reconnected, the transaction taken and
    // the application's channel opened again. False leaves the card as it was taken.
    bool TakeUpAfterReset(bool wait);
    void DropCachedPIN();
    bool HasProtectedPath();
    CBinString CacheBinding() const;
    // An operation of the command set under the card mutex; without a command
    // set: 23 (not supported), or false.
    template <class Op> RV Command(Op op);
    template <class Op> bool Query(Op op);
    // DES with a card key, only on a card that says it does raw DES.
    template <class Op> RV RawDES(Op op);

    CIntrusivePtr<CTransportAPDU> mTransport;
    CIntrusivePtr<CCardCapabilities> mCapabilities;
    CIntrusivePtr<CCardCommands> mCommands;
    TarskCard::CCredentialAuthenticator* mAuthenticator;
    unsigned long mSessionId;
    unsigned long mReaderIndex;
    CPrynn23SmartcardDelegate* mDelegate;
    CBinString mAppletAID;
    std::atomic<bool> mLocked;
    bool mPinCached;
    unsigned char mPadLength;
    char mPadByte;
    unsigned char mPinRef;
    CBinString mEncryptedPIN;
    // Card mutex levels taken by LockCardAccess and BeginTransaction.
    unsigned mHeld;
    // Card locks the holding thread has taken; only the outermost lock and
    // unlock talk to the card. Read and written under the card mutex.
    unsigned mLockDepth;
    // A nested unlock asked for a modification event.
    bool mPostPending;
    // Set when the card was taken up again after a reset: the token it shows is not compared yet,
    // the login not verified again yet. Under the card mutex.
    bool mTokenUnchecked = false;
    bool mRestoreLogin = false;
    // A lock after a reset found another token: WasDisconnected tells it once.
    bool mTokenChanged = false;
    std::atomic<uint64_t> mLockSerial{0};
    // The application the recogniser left selected, and the transport's command count then.
    CBinString mFreshAID;
    uint64_t mFreshAt = 0;
    // The transport's command count when the outermost lock was taken.
    uint64_t mSentAtLock = 0;

    // The transaction kept after the outermost unlock; last, so that it goes first, while the
    // transport it ends the transaction on is still there.
    CCardHold mHold;
};
} // namespace Prynn23Card
