// ISO 7816-4 commands to the card in one reader: short APDUs of the four
// cases, the T=0 answers (GET RESPONSE after 61xx, one resend after 6Cxx),
// logical channels in the class byte and single commands under a one-time
// secure channel. Every outcome becomes a TarskCard::RV; the PC/SC code and the
// status word behind it stay in the last result.
#pragma once

#include <winscard.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "BinString.h"
#include "IntrusivePtr.h"
#include "KeptAnswers.h"
#include "SCardContext.h"
#include "SCardHandle.h"
#include "TransportLink.h"
#include "TransportRetVal.h"

class CTransportAPDU : public CAtomicRefCounted
{
  public:
    explicit CTransportAPDU(const CBinString& readerName);
    CTransportAPDU(const CBinString& readerName, std::shared_ptr<CTransportLink> link);
    CTransportAPDU(const CTransportAPDU&) = delete;
    CTransportAPDU& operator=(const CTransportAPDU&) = delete;
    // Leaves the card as it is and lets go of the connection and the context.
    ~CTransportAPDU() override;

    const CBinString& GetReaderName() const { return mReaderName; }
    void SetReaderName(const CBinString& name) { mReaderName = name; }
    // Only the PIN dialogs show it; empty when none.
    const CBinString& GetCardLabel() const { return mCardLabel; }
    void SetCardLabel(const CBinString& label) { mCardLabel = label; }

    bool IsReaderPresent() const { return true; }
    bool IsConnected() const;
    bool ConnectionSurvivesPowerDown() const;
    bool ConnectionDropped() const;
    bool HasChannelOpen() const { return mChannel != 0; }
    unsigned char GetChannel() const { return mChannel; }
    // SCARD_PROTOCOL_T0 or SCARD_PROTOCOL_T1; 0 when not connected.
    DWORD GetActiveProtocol() const { return mProtocol; }
    // For reader control (PIN pads); the transport keeps owning it. Whoever takes it may change
    // what the card would answer.
    CSCardHandle& GetCardHandle()
    {
        mKept.Forget();
        PayOwedReturn();
        return mHandle;
    }
    // For questions to the reader alone (its features), which leave the card as it is.
    CSCardHandle& GetReaderHandle() { return mHandle; }

    // The result object of the last command, shared for the transport's lifetime.
    CIntrusivePtr<CTransportRetVal> GetLastResult() const { return mLastResult; }
    // The status word a PIN change or enrolment left for the session's device
    // error. Reading it sets it back to 0.
    void SetDeviceError(uint16_t statusWord) { mDeviceError = statusWord; }
    uint16_t GetDeviceError();

    // 0 when connected with one of the protocols asked for, else 1.
    TarskCard::RV Connect(DWORD protocols);
    // Shared, leaving the card; forgets the logical channel.
    TarskCard::RV Reconnect(DWORD protocols);
    // After the last PC/SC call found the card reset by someone else (another program, or pcscd
    // for a process that died holding the card): the connection taken up again, leaving the card
    // as it is now. False for any other failure, or when the reconnection fails.
    bool ReconnectAfterReset();
    // atrLength: room of atr on entry, its length on return. A handle the
    // resource manager no longer knows is dropped.
    TarskCard::RV CheckStatus(DWORD& state, DWORD& protocol, unsigned char* atr, DWORD& atrLength);
    // True when they failed.
    bool BeginTransaction(bool wait);
    bool EndTransaction();
    bool SendCard(DWORD length, const unsigned char* data, DWORD room, DWORD& outLength,
                  unsigned char* buffer);
    // Reader states on a context of its own; true when it failed.
    bool GetStatusChange(DWORD timeout, SCARD_READERSTATE* states, DWORD count, bool wait);

    void DisconnectButLeaveCard();
    void DisconnectAndResetCard();
    void DisconnectAndUnpowerCard();

    // header is CLA INS P1 P2, most significant byte first. Data of 256 bytes or
    // more is refused (10) before anything is sent; empty data sends case 1
    // (Transmit) or case 2 (Exchange). The expected length of Receive and
    // Exchange is the length of data/response on entry: 1 to 254 ask for that
    // many bytes, anything else for as many as the card has. On a failure the
    // response is empty.
    TarskCard::RV Signal(unsigned int header);
    TarskCard::RV Receive(unsigned int header, CBinString& data);
    TarskCard::RV Transmit(unsigned int header, const CBinString& data);
    TarskCard::RV Exchange(unsigned int header, const CBinString& data, CBinString& response);
    // The same on the open logical channel (its number added to CLA).
    TarskCard::RV SignalChannel(unsigned int header);
    TarskCard::RV ReceiveChannel(unsigned int header, CBinString& data);
    TarskCard::RV TransmitChannel(unsigned int header, const CBinString& data);
    TarskCard::RV ExchangeChannel(unsigned int header, const CBinString& data, CBinString& response);

    // MANAGE CHANNEL; true when a channel was opened.
    bool OpenChannel();
    // Forgets the channel whatever the card answers; always true.
    bool CloseChannel();

    // What the card named to select in place of an application after the statement exchange:
    // the answer is the same on every channel of the card, so it is asked once per connection.
    void LearnSelection(const CBinString& aid, const CBinString& next);
    bool LearntSelection(const CBinString& aid, CBinString& next) const;
    void ForgetSelection(const CBinString& aid);
    // Whether a transaction begun through it is under way (begins and ends counted).
    bool InTransaction() const { return mDepth > 0; }
    // Counts the commands that went to the card since the transport was made.
    uint64_t CommandsSent() const { return mCommandsSent; }

    // A return to the master file owed by a read in a folder: within a transaction, the commands
    // sent between HoldReturn and EndHold are held, answered 90 00, and reach the card before the
    // next other command or the transaction's end; a read in the same folder drops them
    // (ResumeInFolder: true) and finds that folder still the current one. Outside a transaction
    // nothing is held (another process could select in between). Connecting again forgets them.
    void HoldReturn(unsigned short folder);
    void EndHold() { mHolding = false; }
    bool ResumeInFolder(unsigned short folder);

    // One case-3 command under a secure channel opened for it alone through the
    // Java Card support library: 21 without the library, 3 when it lacks a
    // secure-messaging entry, RV_SECURE_CHANNEL when the channel does not open
    // or wrapping fails (the command unsent), 1 when the card goes; else the
    // wrapped command's result.
    TarskCard::RV SecureTransmitChannel(unsigned int header, const CBinString& data);

  private:
    unsigned int OnChannel(unsigned int header) const;
    void PayOwedReturn();
    void ForgetOwedReturn();
    void Disconnect(DWORD disposition);
    void RenewConnectionAfterFork();
    // Sends a command that expects no data back (cases 1 and 3).
    TarskCard::RV SendExpectingStatus(const CBinString& command);
    // Sends a command with an expected length (cases 2 and 4): leLast says
    // whether the command ends with its Le byte.
    TarskCard::RV SendExpectingData(CBinString command, bool leLast, DWORD room, CBinString& response);
    // One exchange of step 2: 0 with the answer (data and status word) in
    // `answer`, or the failure.
    TarskCard::RV SendOnce(const CBinString& command, DWORD room, CBinString& answer);
    // The secure channel's commands, with the support library loaded and complete.
    TarskCard::RV SecureTransmitLoaded(unsigned int header, const CBinString& data);
    // The result of a channel that did not open: RV_SECURE_CHANNEL, or the PC/SC failure.
    TarskCard::RV ChannelNotOpened(TarskCard::RV rv);
    // A channel the support library would not build: one line on stderr naming the keys at fault.
    TarskCard::RV LibraryRefused(long result);

    std::shared_ptr<CTransportLink> mLink;
    CSCardContext mContext;
    CSCardHandle mHandle;
    DWORD mProtocol;
    unsigned char mChannel;
    CIntrusivePtr<CTransportRetVal> mLastResult;
    CBinString mReaderName;
    CBinString mCardLabel;
    uint16_t mDeviceError;
    // The protocols of the last Connect, for a reconnection after the
    // resource manager came back.
    DWORD mProtocolsAsked;
    // Answers to queries asked again within one PKCS#11 call.
    CKeptAnswers mKept;
    // Application name and what the card named for it, of this connection.
    std::vector<std::pair<CBinString, CBinString>> mLearntSelections;
    uint64_t mCommandsSent = 0;
    bool mInTransaction = false;
    unsigned mDepth = 0;
    // The process's forks when the connection was made.
    unsigned long mForksAtConnect = 0;
    bool mHolding = false;
    unsigned short mOwedFolder = 0;
    std::vector<CBinString> mOwed;
};
