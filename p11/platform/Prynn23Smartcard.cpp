#include "Prynn23Smartcard.h"

#include <winscard.h>

#include "PinEncryption.h"
#include "Regwrapper.h"

namespace Prynn23Card
{
namespace
{
const DWORD ReaderStateTimeout = 10000;

std::atomic<ProtectedPathDetector> gProtectedPathDetector{nullptr};

// Lock serials are the process's: one names a lock of one card alone, and the registry file is
// looked at once in it.
std::atomic<uint64_t> gLocksTaken{0};

const CBinString& ReaderNameFailure()
{
    static const CBinString text("Prynn23::CPrynn23Smarcard::GetReaderName ! EXCEPTION !");
    return text;
}

// A private copy, so that no caller's buffer is shared with the card object.
CBinString Own(const CBinString& s)
{
    return CBinString(static_cast<const unsigned char*>(s), s.Length());
}

CIntrusivePtr<CTransportAPDU> TransportFor(CPrynn23SmartcardDelegate* delegate, unsigned long index)
{
    return CIntrusivePtr<CTransportAPDU>(
        new CTransportAPDU(delegate ? delegate->GetReaderName(index) : CBinString()));
}
} // namespace

void CPrynn23Smartcard::SetProtectedPathDetector(ProtectedPathDetector detector)
{
    gProtectedPathDetector = detector;
}

CPrynn23Smartcard::CPrynn23Smartcard(CPrynn23SmartcardDelegate* delegate, unsigned long readerIndex)
    : CPrynn23Smartcard(delegate, readerIndex, TransportFor(delegate, readerIndex))
{
}

CPrynn23Smartcard::CPrynn23Smartcard(CPrynn23SmartcardDelegate* delegate, unsigned long readerIndex,
                                     CIntrusivePtr<CTransportAPDU> transport)
    : mTransport(transport), mAuthenticator(nullptr), mSessionId(0), mReaderIndex(readerIndex),
      mDelegate(delegate), mLocked(false), mPinCached(false), mPadLength(0), mPadByte(0), mPinRef(0),
      mHeld(0), mLockDepth(0), mPostPending(false),
      // A transaction refused for another program's reset of the card is taken up again.
      mHold(
          CardMutex(),
          [this](bool wait) { return mTransport->BeginTransaction(wait) && !TakeUpAfterReset(wait); },
          [this] { return mTransport->EndTransaction(); }, CCardHold::KeepTimeFromEnvironment(),
          [this] { return mTransport->InTransaction(); })
{
}

CPrynn23Smartcard::~CPrynn23Smartcard()
{
    DropCachedPIN();
    // Whoever still holds the capabilities gets no answer from a card that is gone.
    if (mCapabilities)
        mCapabilities->AttachCommands(nullptr);
}

template <class Op> TarskCard::RV CPrynn23Smartcard::Command(Op op)
{
    Guard guard(CardMutex());
    return mCommands ? op(*mCommands) : RV_NOT_SUPPORTED;
}

template <class Op> bool CPrynn23Smartcard::Query(Op op)
{
    Guard guard(CardMutex());
    return mCommands && op(*mCommands);
}

void CPrynn23Smartcard::HoldCard()
{
    CardMutex().lock();
    ++mHeld;
}

void CPrynn23Smartcard::ReleaseCard()
{
    // try_lock of a recursive mutex succeeds for the thread that holds it; a
    // thread that holds no level of ours has nothing to release.
    if (!CardMutex().try_lock())
        return;
    if (mHeld > 0)
    {
        --mHeld;
        CardMutex().unlock();
    }
    CardMutex().unlock();
}

// Identity and reader questions.

void CPrynn23Smartcard::SetSmartcardDelegate(CPrynn23SmartcardDelegate* delegate, unsigned long readerIndex)
{
    Guard guard(CardMutex());
    mDelegate = delegate;
    mReaderIndex = readerIndex;
}

const CBinString& CPrynn23Smartcard::GetReaderName()
{
    Guard guard(CardMutex());
    if (!mTransport)
        return ReaderNameFailure();
    if (mDelegate)
    {
        const CBinString name = mDelegate->GetReaderName(mReaderIndex);
        if (name != mTransport->GetReaderName())
            mTransport->SetReaderName(Own(name));
    }
    return mTransport->GetReaderName();
}

TarskCard::RV CPrynn23Smartcard::GetReaderManufacturer(CBinString& text)
{
    text = GetReaderName();
    return 0;
}

// Without a manager nothing is known of the reader: the connection will tell.
bool CPrynn23Smartcard::IsReaderUnavailable()
{
    Guard guard(CardMutex());
    return mDelegate && mDelegate->IsReaderUnavailable(mReaderIndex);
}

bool CPrynn23Smartcard::IsCardAbsent()
{
    Guard guard(CardMutex());
    return mDelegate && mDelegate->IsCardAbsent(mReaderIndex);
}

bool CPrynn23Smartcard::IsReaderPresent()
{
    Guard guard(CardMutex());
    return mTransport && mTransport->IsReaderPresent();
}

bool CPrynn23Smartcard::WasDisconnected()
{
    Guard guard(CardMutex());
    // Another token on the card a reset left in the reader: told as a card change, and the
    // connection taken up again serves the new recognition.
    const bool tokenChanged = mTokenChanged;
    mTokenChanged = false;
    if (!tokenChanged && (!mDelegate || !mDelegate->WasDisconnected(mReaderIndex)))
        return false;
    // Whatever comes next in the reader is another card as far as we know.
    mHold.End();
    DropCachedPIN();
    Invalidate(GetReaderName());
    if (!tokenChanged)
        mTransport->DisconnectButLeaveCard();
    return true;
}

void CPrynn23Smartcard::PostModificationEvent()
{
    Guard guard(CardMutex());
    if (mTransport->HasChannelOpen() || !mDelegate)
        return;
    mDelegate->PostModificationEvent(mReaderIndex);
}

bool CPrynn23Smartcard::IsCardHandleStale(bool wait)
{
    Guard guard(CardMutex());
    if (BeginWaiting(wait))
    {
        if (mDelegate)
            mDelegate->ForceDisconnect(mReaderIndex);
        return true;
    }
    mTransport->EndTransaction();
    return false;
}

CIntrusivePtr<CTransportAPDU> CPrynn23Smartcard::GetTransport()
{
    Guard guard(CardMutex());
    return mTransport;
}

CIntrusivePtr<CCardCapabilities> CPrynn23Smartcard::GetCapabilities()
{
    Guard guard(CardMutex());
    return mCapabilities;
}

CIntrusivePtr<CCardCommands> CPrynn23Smartcard::GetCommands()
{
    Guard guard(CardMutex());
    return mCommands;
}

// Connection.

TarskCard::RV CPrynn23Smartcard::RequestCard(unsigned long protocols, bool wait)
{
    Guard guard(CardMutex());
    const bool reported = WasDisconnected();

    if (mTransport->IsConnected())
    {
        DWORD state = 0;
        DWORD protocol = 0;
        unsigned char atr[MAX_ATR_SIZE];
        DWORD atrLength = sizeof atr;
        if (mTransport->CheckStatus(state, protocol, atr, atrLength) == 0)
            return TarskCard::RV_ALREADY_CONNECTED;
        if (mTransport->IsConnected())
        {
            mHold.End();
            DropCachedPIN();
            if (!reported)
                Invalidate(GetReaderName());
            NameHoldReader();
            RV rv = mHold.AsWaiter([&] { return mTransport->Reconnect(protocols); });
            if (rv != 0)
                return rv;
            atrLength = sizeof atr;
            rv = mTransport->CheckStatus(state, protocol, atr, atrLength);
            if (rv != 0)
                return rv;
            Recognize(CBinString(atr, atrLength), wait);
            return 0;
        }
    }

    CBinString name = Own(GetReaderName());
    // The reader monitor follows the reader's state with pcscd: a card it knows is not asked for
    // again. Only when it knows of none does pcscd tell.
    CBinString atr;
    if (!mDelegate || !mDelegate->GetATR(mReaderIndex, atr))
    {
        SCARD_READERSTATE reader = {};
        reader.szReader = name.c_str();
        reader.dwCurrentState = SCARD_STATE_UNAWARE;
        if (mTransport->GetStatusChange(ReaderStateTimeout, &reader, 1, wait))
            return TarskCard::RV_PCSC_ERROR;
        if (reader.dwEventState & SCARD_STATE_EMPTY)
            return TarskCard::RV_NO_CARD;
        atr = CBinString(reader.rgbAtr, reader.cbAtr <= MAX_ATR_SIZE ? reader.cbAtr : MAX_ATR_SIZE);
    }
    mHold.End();
    DropCachedPIN();
    if (!reported)
        Invalidate(name);
    // pcscd holds the connection back while another process has a transaction.
    NameHoldReader();
    const RV rv = mHold.AsWaiter([&] { return mTransport->Connect(protocols); });
    if (rv != 0)
        return rv;
    Recognize(atr, wait);
    return 0;
}

void CPrynn23Smartcard::Recognize(const CBinString& atr, bool wait)
{
    // The maker's applets hear the host statement once one of them is selected (the recognisers'
    // applet selection); before that no application would take it.
    mFreshAID = CBinString();
    CBinString historicalBytes;
    if (!mDelegate || !mDelegate->GetATRHist(atr, mReaderIndex, historicalBytes))
        historicalBytes = CBinString();

    if (mCapabilities)
        mCapabilities->AttachCommands(nullptr);

    mCapabilities = CCardCapabilities::Create(historicalBytes, mTransport);
    mCommands = CCardCommands::Create(this, mTransport, mCapabilities);
    if (mCapabilities)
        mCapabilities = mCapabilities->Detect(this, wait);
    // A card type without a command set of its own keeps the one it has.
    if (!mCommands || mCommands->IsBetterImplementationAvailable(mCapabilities))
    {
        CIntrusivePtr<CCardCommands> better = CCardCommands::Create(this, mTransport, mCapabilities);
        if (better)
            mCommands = better;
    }
    if (mCapabilities)
        mCapabilities->AttachCommands(mCommands.get());
}

void CPrynn23Smartcard::DisconnectButLeaveCard()
{
    Guard guard(CardMutex());
    mHold.End();
    mTransport->DisconnectButLeaveCard();
}

void CPrynn23Smartcard::DisconnectAndResetCard()
{
    Guard guard(CardMutex());
    mHold.End();
    mTransport->DisconnectAndResetCard();
}

void CPrynn23Smartcard::DisconnectAndUnpowerCard()
{
    Guard guard(CardMutex());
    mHold.End();
    mTransport->DisconnectAndUnpowerCard();
}

void CPrynn23Smartcard::NameHoldReader()
{
    const CBinString& name = GetReaderName();
    mHold.SetReader(
        std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(name)), name.Length()));
}

bool CPrynn23Smartcard::BeginWaiting(bool wait)
{
    NameHoldReader();
    return mHold.Begin(wait);
}

TarskCard::RV CPrynn23Smartcard::BeginTransaction(bool wait)
{
    HoldCard();
    if (BeginWaiting(wait))
    {
        ReleaseCard();
        return TarskCard::RV_PCSC_ERROR;
    }
    return 0;
}

TarskCard::RV CPrynn23Smartcard::EndTransaction()
{
    Guard guard(CardMutex());
    const bool failed = mTransport->EndTransaction();
    ReleaseCard();
    return failed ? TarskCard::RV_PCSC_ERROR : 0;
}

bool CPrynn23Smartcard::OpenChannel()
{
    Guard guard(CardMutex());
    return mTransport->OpenChannel();
}

bool CPrynn23Smartcard::CloseChannel()
{
    Guard guard(CardMutex());
    return mTransport->CloseChannel();
}

// The card lock.

bool CPrynn23Smartcard::HasProtectedPath()
{
    const ProtectedPathDetector detector = gProtectedPathDetector;
    return detector && detector(mTransport, mCapabilities);
}

TarskCard::RV CPrynn23Smartcard::LockCardAccess(bool wait, bool skipPinVerification,
                                                TarskCard::CCredentialAuthenticator* authenticator)
{
    HoldCard();
    // A lock inside a held one (the same thread: the card mutex keeps others
    // out) only counts: selecting and verifying again would end the outer
    // login, and the outer lock's authenticator stays.
    if (mLockDepth > 0)
    {
        ++mLockDepth;
        return 0;
    }
    mAuthenticator = authenticator;
    // A transaction kept since the last unlock: no other process reached the card since, and the
    // lock goes on as the same one for what the card was read under.
    NameHoldReader();
    uint64_t keptSerial = 0;
    switch (mHold.Open(wait, keptSerial))
    {
    case CCardHold::Start::Kept:
        mLockSerial = keptSerial;
        break;
    case CCardHold::Start::Begun:
        mLockSerial = ++gLocksTaken;
        break;
    case CCardHold::Start::Failed:
        if (mDelegate)
            mDelegate->ForceDisconnect(mReaderIndex);
        ReleaseCard();
        return TarskCard::RV_PCSC_ERROR;
    }
    mLocked = true;
    mSentAtLock = mTransport->CommandsSent();
    // No other process reaches the card in the lock: what the user changes in the registry
    // meanwhile is read at the next lock, not at each of the burst's looks at the reader's keys.
    Regwrapper::SetFileLookSpan(mLockSerial);

    RV result = 0;
    const bool loginOutlivesLock = HasProtectedPath() || mTransport->HasChannelOpen();
    const auto selectApplication = [&]
    {
        if (loginOutlivesLock)
        {
            // A PIN the pad took is kept only while the applet stays selected; the application's
            // files are found again below it, wherever the last lock left the card.
            if (mTransport->ConnectionDropped() && !mAppletAID.IsEmpty() && mCommands)
                mCommands->SelectAID(mAppletAID);
            else if (!mAppletAID.IsEmpty() && mCommands)
                mCommands->SelectApplicationFiles();
        }
        else if (!mAppletAID.IsEmpty() && mCommands)
            mCommands->SelectAID(mAppletAID);
    };
    selectApplication();
    // The first lock with a token to compare after a reset: a card that shows another token is
    // taken out and the new one recognised, as for any card change.
    if (mTokenUnchecked && authenticator)
    {
        mTokenUnchecked = false;
        if (!authenticator->SameTokenAfterReset())
        {
            DropCachedPIN();
            mRestoreLogin = false;
            mHold.Close(0, false, true);
            mLocked = false;
            mLockSerial = 0;
            Regwrapper::SetFileLookSpan(0);
            mTokenChanged = true;
            ReleaseCard();
            return TarskCard::RV_PCSC_ERROR;
        }
        selectApplication();
    }
    // A login that ended (its time-out) took the PIN kept for it along: nothing goes to the card for
    // it again, and a channel's verified state ends with it.
    if (!skipPinVerification && authenticator && mPinCached && !authenticator->RememberedPinWanted(mPinRef))
    {
        DropCachedPIN();
        if (loginOutlivesLock && !mAppletAID.IsEmpty() && mCommands)
            mCommands->SelectAID(mAppletAID);
    }
    // What a reset ended on the card is verified again (the PIN kept, after the same checks as at
    // any lock), or the login is given up.
    const bool restoreLogin = mRestoreLogin && !skipPinVerification && authenticator;
    if (restoreLogin)
        mRestoreLogin = false;
    // A PIN another process changed would cost a try of the new one at every re-verification, and
    // a channel's verified state would outlive it: nothing is sent, the card forgets the login.
    // Asked at every lock that relies on the login: a burst may have begun with one that did not.
    // Within a burst it sends nothing (the PIN entry read under the burst's first lock counts).
    if (!skipPinVerification && authenticator && !authenticator->LoginStillHolds())
    {
        DropCachedPIN();
        if (loginOutlivesLock && !mAppletAID.IsEmpty() && mCommands)
            mCommands->SelectAID(mAppletAID);
        result = TarskCard::RV_PIN_CHANGED;
    }
    else if ((!loginOutlivesLock || restoreLogin) && !skipPinVerification && mPinCached)
    {
        // The plaintext lives only in this string, which wipes its buffer when it goes.
        CBinString pin;
        if (!DecryptPIN(CacheBinding(), mEncryptedPIN, pin))
            result = TarskCard::RV_PIN_UNDECRYPTABLE;
        else if (authenticator)
        {
            // A try gone since the last accepted VERIFY holds the PIN back (processes that share no
            // note spend one try in all): the login ends as after a change this process saw.
            result = authenticator->RememberedPinSendable(mPinRef);
            if (result == 0)
                result = authenticator->AuthenticateCredential(mPinRef, pin.Length(),
                                                               static_cast<const unsigned char*>(pin));
        }
        else
            result = VerifyPIN(mPinRef, mPadLength, pin, mPadByte, true);
        // A PIN that no longer verifies (changed elsewhere) must not cost another try at the next lock,
        // nor the login stand on it.
        if (result != 0)
        {
            DropCachedPIN();
            if (authenticator)
                authenticator->RememberedPinRefused(mPinRef, result);
        }
    }
    else if (restoreLogin && authenticator->LoginEndedByReset())
        result = TarskCard::RV_PIN_CHANGED;

    if (result != 0)
    {
        mHold.Close(0, false, true);
        mLocked = false;
        mLockSerial = 0;
        Regwrapper::SetFileLookSpan(0);
        ReleaseCard();
        return result;
    }
    mLockDepth = 1;
    return 0;
}

bool CPrynn23Smartcard::TakeUpAfterReset(bool wait)
{
    // The same card in the same reader: pcscd tells a card that left by another answer. Whatever
    // the card had selected, opened or verified for this process is gone with the reset.
    const bool channel = mTransport->HasChannelOpen();
    // Another reset may come between the reconnection and the transaction: a few are taken up.
    bool taken = false;
    for (int attempt = 0; attempt < 3 && !taken; ++attempt)
    {
        if (!mTransport->ReconnectAfterReset())
            return false;
        taken = !mTransport->BeginTransaction(wait);
    }
    if (!taken)
        return false;
    mFreshAID = CBinString();
    if (channel && !(mCapabilities && mCapabilities->ReopenApplicationChannel(this, wait)))
    {
        mTransport->EndTransaction();
        return false;
    }
    mTokenUnchecked = true;
    mRestoreLogin = true;
    return true;
}

TarskCard::RV CPrynn23Smartcard::UnlockCardAccess(bool postModification)
{
    Guard guard(CardMutex());
    if (mLockDepth > 1)
    {
        // The outer lock still holds the card: nothing goes to the card yet,
        // a modification is posted when the outermost lock ends.
        --mLockDepth;
        mPostPending = mPostPending || postModification;
        ReleaseCard();
        return 0;
    }
    mLockDepth = 0;
    const uint64_t serial = mLockSerial;
    mLockSerial = 0;
    postModification = postModification || mPostPending;
    mPostPending = false;
    mAuthenticator = nullptr;
    if (!HasProtectedPath() && !mTransport->HasChannelOpen() && mPinCached && !mAppletAID.IsEmpty() &&
        mCommands)
        mCommands->SelectAID(mAppletAID);
    const bool closed =
        mHold.Close(serial, mTransport->IsConnected(), mTransport->CommandsSent() != mSentAtLock);
    Regwrapper::SetFileLookSpan(0);
    if (!closed)
    {
        ReleaseCard();
        return TarskCard::RV_PCSC_ERROR;
    }
    mLocked = false;
    if (postModification && mDelegate)
        mDelegate->PostModificationEvent(mReaderIndex);
    ReleaseCard();
    return 0;
}

bool CPrynn23Smartcard::IsCardAccessLocked()
{
    return mLocked;
}

void CPrynn23Smartcard::ReleaseKeptTransaction()
{
    Guard guard(CardMutex());
    mHold.End();
}

// PINs.

void CPrynn23Smartcard::DropCachedPIN()
{
    mPinCached = false;
    mEncryptedPIN = CBinString();
}

CBinString CPrynn23Smartcard::CacheBinding() const
{
    const unsigned char binding[] = {mPinRef, mPadLength, static_cast<unsigned char>(mPadByte)};
    return CBinString(binding, sizeof binding);
}

bool CPrynn23Smartcard::CachePIN(unsigned char keyRef, unsigned char padLength, const CBinString& pin,
                                 char padByte)
{
    Guard guard(CardMutex());
    DropCachedPIN();
    mPinRef = keyRef;
    mPadLength = padLength;
    mPadByte = padByte;
    mPinCached = EncryptPIN(CacheBinding(), pin, mEncryptedPIN);
    return mPinCached;
}

bool CPrynn23Smartcard::IsPINCached()
{
    Guard guard(CardMutex());
    return mPinCached;
}

bool CPrynn23Smartcard::GetCachedPIN(unsigned char keyRef, CBinString& pin, char& padByte)
{
    Guard guard(CardMutex());
    if (!mPinCached || mPinRef != keyRef || !DecryptPIN(CacheBinding(), mEncryptedPIN, pin))
        return false;
    padByte = mPadByte;
    return true;
}

CBinString CPrynn23Smartcard::GetEncryptedPIN()
{
    Guard guard(CardMutex());
    return mEncryptedPIN;
}

TarskCard::RV CPrynn23Smartcard::VerifyPIN(unsigned char keyRef, unsigned char padLength,
                                           const CBinString& pin, char padByte, bool cache)
{
    Guard guard(CardMutex());
    DropCachedPIN();
    if (!mCommands)
        return RV_NOT_SUPPORTED;
    const RV rv = mCommands->VerifyPIN(keyRef, padLength, pin, padByte);
    if (rv == 0 && cache)
        return CachePIN(keyRef, padLength, pin, padByte) ? 0 : TarskCard::RV_PIN_NOT_KEPT;
    return rv;
}

TarskCard::RV CPrynn23Smartcard::ChangePIN(unsigned char keyRef, unsigned char padLength,
                                           const CBinString& oldPin, char oldPad, const CBinString& newPin,
                                           char newPad, bool cache, bool option)
{
    Guard guard(CardMutex());
    DropCachedPIN();
    if (!mCommands)
        return RV_NOT_SUPPORTED;
    const RV rv = mCommands->ChangePIN(keyRef, padLength, oldPin, oldPad, newPin, newPad, option);
    if (rv == 0 && cache)
        return CachePIN(keyRef, padLength, newPin, newPad) ? 0 : TarskCard::RV_PIN_NOT_KEPT;
    return rv;
}

TarskCard::RV CPrynn23Smartcard::SetPIN(unsigned char keyRef, unsigned char padLength, const CBinString& puk,
                                        char pukPad, unsigned char pinRefToSet, const CBinString& newPin,
                                        char newPad, bool cache)
{
    Guard guard(CardMutex());
    DropCachedPIN();
    if (!mCommands)
        return RV_NOT_SUPPORTED;
    const RV rv = mCommands->SetPIN(keyRef, padLength, puk, pukPad, pinRefToSet, newPin, newPad, cache);
    if (rv == 0 && cache)
        return CachePIN(pinRefToSet, padLength, newPin, newPad) ? 0 : TarskCard::RV_PIN_NOT_KEPT;
    return rv;
}

// Selection and files.

TarskCard::RV CPrynn23Smartcard::SelectAID(const CBinString& aid, unsigned short fid)
{
    Guard guard(CardMutex());
    DropCachedPIN();
    mAppletAID = Own(aid);
    const bool fresh = !mFreshAID.IsEmpty() && mFreshAID == aid && mTransport->CommandsSent() == mFreshAt;
    mFreshAID = CBinString();
    if (fresh)
        return 0;
    if (fid != 0 && SelectFID(fid) == 0)
        return 0;
    return Command([&](CCardCommands& c) { return c.SelectAID(aid); });
}

void CPrynn23Smartcard::NoteApplicationSelected(const CBinString& aid)
{
    Guard guard(CardMutex());
    mFreshAID = Own(aid);
    mFreshAt = mTransport->CommandsSent();
}

TarskCard::RV CPrynn23Smartcard::SelectMF()
{
    return Command([&](CCardCommands& c) { return c.SelectMF(); });
}

bool CPrynn23Smartcard::ResumeInFolder(unsigned short folder)
{
    Guard guard(CardMutex());
    return mCommands && mTransport->ResumeInFolder(folder);
}

TarskCard::RV CPrynn23Smartcard::SelectMFFromFolder(unsigned short folder)
{
    Guard guard(CardMutex());
    if (!mCommands)
        return RV_NOT_SUPPORTED;
    mTransport->HoldReturn(folder);
    const RV rv = mCommands->SelectMF();
    mTransport->EndHold();
    return rv;
}

TarskCard::RV CPrynn23Smartcard::SelectFID(unsigned short fid)
{
    return Command([&](CCardCommands& c) { return c.SelectFID(fid); });
}

TarskCard::RV CPrynn23Smartcard::SelectEF(unsigned short fid, unsigned long& size)
{
    return Command([&](CCardCommands& c) { return c.SelectEF(fid, size); });
}

TarskCard::RV CPrynn23Smartcard::SelectEF(const BlockPath& path, unsigned long& size)
{
    Guard guard(CardMutex());
    if (path.count == 0)
        return TarskCard::RV_FILE_NOT_FOUND;
    for (uint32_t i = 0; i < path.count; ++i)
    {
        if (i == 0 && path.fids[0] == BlockPath::CurrentDF)
            continue;
        const RV rv = SelectEF(path.fids[i], size);
        if (rv != 0)
        {
            if (path.count > 1)
                SelectMF();
            return rv;
        }
    }
    return 0;
}

TarskCard::RV CPrynn23Smartcard::ReadBinary(const BlockPath& path, CBinString& data, bool selected)
{
    return Command([&](CCardCommands& c) { return c.ReadBinary(path, data, selected); });
}

TarskCard::RV CPrynn23Smartcard::UpdateBinary(const BlockPath& path, const CBinString& data, bool selected)
{
    return Command([&](CCardCommands& c) { return c.UpdateBinary(path, data, selected); });
}

TarskCard::RV CPrynn23Smartcard::ReadCounter(const BlockPath& path, unsigned long& value)
{
    return Command([&](CCardCommands& c) { return c.ReadCounter(path, value); });
}

TarskCard::RV CPrynn23Smartcard::DecreaseCounter(const BlockPath& path)
{
    return Command([&](CCardCommands& c) { return c.DecreaseCounter(path); });
}

// The command front.

TarskCard::RV CPrynn23Smartcard::GetChallenge(CBinString& out)
{
    return Command([&](CCardCommands& c) { return c.GetChallenge(out); });
}

TarskCard::RV CPrynn23Smartcard::InstallPIN(unsigned char keyRef, unsigned char padLength,
                                            const CBinString& header, const CBinString& pin, char padByte)
{
    return Command([&](CCardCommands& c) { return c.InstallPIN(keyRef, padLength, header, pin, padByte); });
}

TarskCard::RV CPrynn23Smartcard::InstallKey(unsigned char keyRef, const CBinString& key)
{
    return Command([&](CCardCommands& c) { return c.InstallKey(keyRef, key); });
}

TarskCard::RV CPrynn23Smartcard::InstallKey(unsigned char keyRef, const CBinString& key,
                                            const CBinString& key2)
{
    return Command([&](CCardCommands& c) { return c.InstallKey(keyRef, key, key2); });
}

TarskCard::RV CPrynn23Smartcard::UpdateKey(unsigned char keyRef, const CBinString& key)
{
    return Command([&](CCardCommands& c) { return c.UpdateKey(keyRef, key); });
}

TarskCard::RV CPrynn23Smartcard::UpdatePIN(unsigned char keyRef, unsigned char padLength,
                                           const CBinString& pin, char padByte, int extra)
{
    return Command([&](CCardCommands& c) { return c.UpdatePIN(keyRef, padLength, pin, padByte, extra); });
}

TarskCard::RV CPrynn23Smartcard::ExpirePIN(unsigned char keyRef)
{
    return Command([&](CCardCommands& c) { return c.ExpirePIN(keyRef); });
}

TarskCard::RV CPrynn23Smartcard::GetPINPolicyParameter(unsigned char keyRef, unsigned char parameter,
                                                       CBinString& out)
{
    return Command([&](CCardCommands& c) { return c.GetPINPolicyParameter(keyRef, parameter, out); });
}

TarskCard::RV CPrynn23Smartcard::SetPINPolicyParameter(unsigned char keyRef, unsigned char parameter,
                                                       const CBinString& value)
{
    return Command([&](CCardCommands& c) { return c.SetPINPolicyParameter(keyRef, parameter, value); });
}

TarskCard::RV CPrynn23Smartcard::ReadPublicKey(unsigned char keyRef, CBinString& out)
{
    return Command([&](CCardCommands& c) { return c.ReadPublicKey(keyRef, out); });
}

TarskCard::RV CPrynn23Smartcard::GeneratePublicKeyPair(unsigned char keyRef, unsigned short bits)
{
    return Command([&](CCardCommands& c) { return c.GeneratePublicKeyPair(keyRef, bits); });
}

TarskCard::RV CPrynn23Smartcard::GeneratePublicKeyPair(unsigned char keyRef, unsigned short bits,
                                                       CBinString& out)
{
    return Command([&](CCardCommands& c) { return c.GeneratePublicKeyPair(keyRef, bits, out); });
}

TarskCard::RV CPrynn23Smartcard::UnwrapSecretKey(unsigned char keyRef, const CBinString& wrapped)
{
    return Command([&](CCardCommands& c) { return c.UnwrapSecretKey(keyRef, wrapped); });
}

TarskCard::RV CPrynn23Smartcard::UnwrapAuthKey(unsigned char keyRef, const CBinString& wrapped)
{
    return Command([&](CCardCommands& c) { return c.UnwrapAuthKey(keyRef, wrapped); });
}

TarskCard::RV CPrynn23Smartcard::WriteCryptoInputBuffer(const CBinString& data)
{
    return Command([&](CCardCommands& c) { return c.WriteCryptoInputBuffer(data); });
}

#define DV_FORWARD_NODATA(Name)                                                                              \
    bool CPrynn23Smartcard::Name(unsigned char keyRef, CBinString& out)                                      \
    {                                                                                                        \
        return Query([&](CCardCommands& c) { return c.Name(keyRef, out); });                                 \
    }
#define DV_FORWARD_INOUT(Name)                                                                               \
    bool CPrynn23Smartcard::Name(unsigned char keyRef, const CBinString& in, CBinString& out)                \
    {                                                                                                        \
        return Query([&](CCardCommands& c) { return c.Name(keyRef, in, out); });                             \
    }
#define DV_FORWARD_INOUT_SALT(Name)                                                                          \
    bool CPrynn23Smartcard::Name(unsigned char keyRef, const CBinString& in, CBinString& out,                \
                                 unsigned long salt)                                                         \
    {                                                                                                        \
        return Query([&](CCardCommands& c) { return c.Name(keyRef, in, out, salt); });                       \
    }
#define DV_FORWARD_VERIFY(Name)                                                                              \
    bool CPrynn23Smartcard::Name(unsigned char keyRef, const CBinString& in, const CBinString& signature)    \
    {                                                                                                        \
        return Query([&](CCardCommands& c) { return c.Name(keyRef, in, signature); });                       \
    }
#define DV_FORWARD_VERIFY_SALT(Name)                                                                         \
    bool CPrynn23Smartcard::Name(unsigned char keyRef, const CBinString& in, const CBinString& signature,    \
                                 unsigned long salt)                                                         \
    {                                                                                                        \
        return Query([&](CCardCommands& c) { return c.Name(keyRef, in, signature, salt); });                 \
    }

DV_FORWARD_NODATA(SignRawPKCSNoData)
DV_FORWARD_NODATA(SignSHA1PKCSNoData)
DV_FORWARD_NODATA(SignSHA224PKCSNoData)
DV_FORWARD_NODATA(SignSHA256PKCSNoData)
DV_FORWARD_NODATA(SignSHA384PKCSNoData)
DV_FORWARD_NODATA(SignSHA512PKCSNoData)
DV_FORWARD_NODATA(SignRIPEMD160PKCSNoData)

DV_FORWARD_INOUT(SignRaw)
DV_FORWARD_INOUT(SignPKCS)
DV_FORWARD_INOUT(SignSHA1PKCS)
DV_FORWARD_INOUT(SignSHA224PKCS)
DV_FORWARD_INOUT(SignSHA256PKCS)
DV_FORWARD_INOUT(SignSHA384PKCS)
DV_FORWARD_INOUT(SignSHA512PKCS)
DV_FORWARD_INOUT(SignMD5PKCS)
DV_FORWARD_INOUT(SignRIPEMD160PKCS)
DV_FORWARD_INOUT(SignRIPEMD160ISO9796DINSIG)
DV_FORWARD_INOUT_SALT(SignSHA1PSS)
DV_FORWARD_INOUT_SALT(SignSHA224PSS)
DV_FORWARD_INOUT_SALT(SignSHA256PSS)
DV_FORWARD_INOUT_SALT(SignSHA384PSS)
DV_FORWARD_INOUT_SALT(SignSHA512PSS)

DV_FORWARD_INOUT(RSARawDecrypt)
DV_FORWARD_INOUT(RSADecryptPKCS)
DV_FORWARD_INOUT(RSADecryptOAEP)
DV_FORWARD_INOUT(RSARawEncrypt)
DV_FORWARD_INOUT(RSAEncryptPKCS)
DV_FORWARD_INOUT(RSAEncryptOAEP)

DV_FORWARD_VERIFY(VerifyRawRSA)
DV_FORWARD_VERIFY(VerifySHA1PKCS)
DV_FORWARD_VERIFY(VerifySHA224PKCS)
DV_FORWARD_VERIFY(VerifySHA256PKCS)
DV_FORWARD_VERIFY(VerifySHA384PKCS)
DV_FORWARD_VERIFY(VerifySHA512PKCS)
DV_FORWARD_VERIFY(VerifyMD5PKCS)
DV_FORWARD_VERIFY(VerifyRIPEMD160PKCS)
DV_FORWARD_VERIFY(VerifyRIPEMD160ISO9796DINSIG)
DV_FORWARD_VERIFY_SALT(VerifySHA1PSS)
DV_FORWARD_VERIFY_SALT(VerifySHA224PSS)
DV_FORWARD_VERIFY_SALT(VerifySHA256PSS)
DV_FORWARD_VERIFY_SALT(VerifySHA384PSS)
DV_FORWARD_VERIFY_SALT(VerifySHA512PSS)

#undef DV_FORWARD_NODATA
#undef DV_FORWARD_INOUT
#undef DV_FORWARD_INOUT_SALT
#undef DV_FORWARD_VERIFY
#undef DV_FORWARD_VERIFY_SALT

bool CPrynn23Smartcard::SignPSS(unsigned char keyRef, const CBinString& digest, CBinString& out,
                                unsigned long hashMechanism, unsigned long saltLength)
{
    return Query([&](CCardCommands& c) { return c.SignPSS(keyRef, digest, out, hashMechanism, saltLength); });
}

template <class Op> TarskCard::RV CPrynn23Smartcard::RawDES(Op op)
{
    Guard guard(CardMutex());
    if (!mCapabilities || !mCapabilities->HasRawDESSupport() || !mCommands)
        return RV_NOT_SUPPORTED;
    return op(*mCommands) ? 0 : TarskCard::RV_CARD_ERROR;
}

TarskCard::RV CPrynn23Smartcard::DESDecrypt(unsigned char keyRef, const CBinString& in, CBinString& out,
                                            bool ecb, const CBinString* iv)
{
    return RawDES([&](CCardCommands& c) { return c.DESDecrypt(keyRef, in, out, ecb, iv); });
}

TarskCard::RV CPrynn23Smartcard::DESEncrypt(unsigned char keyRef, const CBinString& in, CBinString& out,
                                            bool ecb, const CBinString* iv)
{
    return RawDES([&](CCardCommands& c) { return c.DESEncrypt(keyRef, in, out, ecb, iv); });
}
} // namespace Prynn23Card
