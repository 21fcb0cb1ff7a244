/*
 * Carries commands to a card over a PC/SC connection and turns the answers into result codes.
 * Signal, Receive, Transmit and Exchange build the shapes of a short APDU, SendExpectingStatus and
 * SendExpectingData interpret the answer, and SendCard is the one place where a command goes out.
 * The channel variants first add the open logical channel to the class byte. Transaction depth,
 * kept answers, learnt selections and an owed return to the master file are shared state, which
 * Connect and Reconnect reset. BeginTransaction, EndTransaction, SendCard and GetStatusChange
 * return true on failure.
 */
#include "TransportAPDU.h"

#include <cstdio>
#include <string>

#include "JavaCardLibrary.h"
#include "OSLayer.h"
#include "PcscForkGate.h"
#include "Regwrapper.h"
#include "SCardStatic.h"
#include "SCardTable.h"

using namespace TarskCard;

namespace
{
// Short APDUs only: Lc and Le are one byte each.
const size_t kMaxData = 255;
// Room for an answer without a usable expected length, and for the GET
// RESPONSE that follows 61 00.
const DWORD kDefaultRoom = 1024;
const DWORD kGetResponseAllRoom = 8194;
// A card that keeps announcing more data is cut off here, not followed into
// exhausting memory.
const size_t kMaxChainedResponse = 65536;

// INS 70 is MANAGE CHANNEL. Closing sets P1 to 80 and names the channel in P2, so the channel
// number can simply be added to the constant.
const unsigned int kManageChannelOpen = 0x00700000;
const unsigned int kManageChannelClose = 0x00708000;
// Channels above 3 need the further interindustry class bytes, which adding
// the number to CLA cannot make.
const unsigned char kMaxChannel = 3;

const unsigned int kGetDataCardInfo = 0x00CA0101;
const unsigned int kGetDataChipId = 0x00CA0103;
const size_t kCardInfoLength = 10;
const size_t kChipIdLength = 4;
const unsigned long kHostChallengeLength = 8;
const unsigned char kDefaultKeyVersion = 0;
const unsigned long kBuiltCommandRoom = 256;

CBinString HeaderBytes(unsigned int header)
{
    return ULongToBin(header);
}

// The answer must hold at least two bytes, which SendOnce checks before it returns RV_OK. The
// status word is the last two, so 01 02 90 00 gives 0x9000.
uint16_t StatusWordOf(const CBinString& answer)
{
    const unsigned char* p = answer;
    const size_t n = answer.Length();
    return static_cast<uint16_t>(p[n - 2] << 8 | p[n - 1]);
}

CBinString WithoutStatusWord(const CBinString& answer)
{
    return CBinString(static_cast<const unsigned char*>(answer), answer.Length() - 2);
}

// A command the support library built: CLA INS P1 P2 Lc data, with Lc true to
// the data. False for anything else, so nothing past its end is read.
bool SplitBuiltCommand(const unsigned char* command, uint64_t length, unsigned int& header, CBinString& data)
{
    // Five bytes are the shortest form, with Lc 00. A 13-byte command must carry Lc 8, as 13 - 5 =
    // 8.
    if (length < 5 || length > kBuiltCommandRoom || command[4] != length - 5)
        return false;
    header = static_cast<unsigned int>(command[0]) << 24 | static_cast<unsigned int>(command[1]) << 16 |
             static_cast<unsigned int>(command[2]) << 8 | command[3];
    data = CBinString(command + 5, static_cast<size_t>(length - 5));
    return true;
}

// The support library's answers to a channel it cannot build: no keys for the card, and keys
// the card does not prove to hold.
const long kNoKeys = static_cast<long>(0x80002007L);
const long kWrongKeys = static_cast<long>(0x80002008L);
const unsigned kChannelKeyLength = 16;
const char* const kKeyPlace = "HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\JavaCard";
const char* const kKeyPath = "Software\\Dunvale\\Morvane\\2.0\\JavaCard";

// Which of the machine's channel keys are missing or malformed: names and sizes only, never a value.
std::string ChannelKeyProblems()
{
    std::string problems;
    Regwrapper::HKEY key = nullptr;
    const bool opened = Regwrapper::OpenKey(HKEY_LOCAL_MACHINE, kKeyPath, Regwrapper::REG_ACCESS_READ,
                                            &key) == Regwrapper::ERROR_SUCCESS;
    for (const char* name : {"EncKey", "MacKey", "DekKey"})
    {
        Regwrapper::DWORD type = 0, length = 0;
        const bool found =
            opened && Regwrapper::QueryValue(key, name, &type, nullptr, &length) == Regwrapper::ERROR_SUCCESS;
        const char* problem = !found                           ? "missing or unreadable"
                              : type != Regwrapper::REG_BINARY ? "not binary"
                              : length != kChannelKeyLength    ? "not 16 bytes"
                                                               : nullptr;
        if (problem == nullptr)
            continue;
        if (!problems.empty())
            problems += ", ";
        problems += std::string(name) + " " + problem;
    }
    if (opened)
        Regwrapper::CloseKey(key);
    // Read afresh at the next failure: a user who mends the keys sees the mended state.
    Regwrapper::Discard();
    // An empty list means that the three values are present, binary and 16 bytes long, yet the
    // library found no keys it could use.
    return (problems.empty() ? std::string("EncKey, MacKey, DekKey not usable for this card") : problems) +
           " under " + kKeyPlace;
}
} // namespace

CTransportAPDU::CTransportAPDU(const CBinString& readerName)
    : CTransportAPDU(readerName, CTransportLink::Default())
{
}

CTransportAPDU::CTransportAPDU(const CBinString& readerName, std::shared_ptr<CTransportLink> link)
    : mLink(std::move(link)), mProtocol(0), mChannel(0), mLastResult(new CTransportRetVal),
      mReaderName(readerName), mDeviceError(0), mProtocolsAsked(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
{
}

CTransportAPDU::~CTransportAPDU()
{
    // Disconnect releases the context itself; without a connection there may still be a context
    // left to release.
    if (IsConnected())
        DisconnectButLeaveCard();
    else if (mContext.IsEstablished())
        mLink->ReleaseContext(mContext);
}

bool CTransportAPDU::IsConnected() const
{
    return static_cast<long>(mHandle) != 0;
}

bool CTransportAPDU::ConnectionSurvivesPowerDown() const
{
    return CSCardStatic::ConnectionSurvivesPowerDown(mHandle);
}

bool CTransportAPDU::ConnectionDropped() const
{
    return CSCardStatic::ConnectionDropped(mHandle);
}

uint16_t CTransportAPDU::GetDeviceError()
{
    const uint16_t error = mDeviceError;
    mDeviceError = 0;
    return error;
}

RV CTransportAPDU::Connect(DWORD protocols)
{
    // Whatever was queued, kept or learnt belongs to the earlier connection and says nothing about
    // the card found now.
    ForgetOwedReturn();
    mInTransaction = false;
    mDepth = 0;
    mKept.Forget();
    mLearntSelections.clear();
    mProtocol = 0;
    mChannel = 0;
    mProtocolsAsked = protocols;
    if (mContext.IsEstablished())
        mLink->ReleaseContext(mContext);
    if (mLastResult->IS_PCSC_ERROR(mLink->EstablishContext(SCARD_SCOPE_SYSTEM, mContext)))
        return RV_PCSC_ERROR;
    DWORD active = 0;
    const LONG rv =
        mLink->Connect(mContext, mReaderName.c_str(), SCARD_SHARE_SHARED, protocols, mHandle, &active);
    if (mLastResult->IS_PCSC_ERROR(rv))
    {
        // The handle is cleared so that IsConnected does not take a failed attempt for a
        // connection.
        CSCardStatic::Clear(mHandle);
        mLink->ReleaseContext(mContext);
        return RV_PCSC_ERROR;
    }
    mLastResult->CardReached();
    mProtocol = active;
    mForksAtConnect = PcscForks();
    return (active & protocols) != 0 ? RV_OK : RV_PCSC_ERROR;
}

// A child forked since the connection was made holds its pcscd socket, and pcscd keeps a
// transaction begun on it after this process dies for as long as the child lives. A connection in
// a context of its own takes its place; the card sees nothing of it (the old one leaves it as it
// is), so what was selected, verified or learnt of it stays true.
void CTransportAPDU::RenewConnectionAfterFork()
{
    // A card reset or taken out meanwhile is told on the old connection, as before any fork.
    char name[MAX_READERNAME] = {};
    DWORD nameLength = sizeof name, state = 0, protocol = 0, atrLength = MAX_ATR_SIZE;
    unsigned char atr[MAX_ATR_SIZE];
    const LONG status = CSCardStatic::Status(mHandle, name, &nameLength, &state, &protocol, atr, &atrLength);
    // A sharing violation means that another program has the card at the moment, which does not
    // stand in the way of a new connection; other failures do.
    if (status != SCARD_S_SUCCESS && status != SCARD_E_SHARING_VIOLATION)
        return;
    // The replacement is built in local variables before the old connection is touched, so that a
    // failure below leaves the old one in use.
    CSCardContext context;
    if (mLink->EstablishContext(SCARD_SCOPE_SYSTEM, context) != SCARD_S_SUCCESS)
        return;
    CSCardHandle handle;
    DWORD active = 0;
    // A different protocol would not match mProtocol, which stays as it is and decides how
    // commands are framed; 0 names no protocol and is accepted.
    if (mLink->Connect(context, mReaderName.c_str(), SCARD_SHARE_SHARED, mProtocolsAsked, handle, &active) !=
            SCARD_S_SUCCESS ||
        (active != 0 && active != mProtocol))
    {
        CSCardStatic::Clear(handle);
        mLink->ReleaseContext(context);
        return;
    }
    CSCardStatic::Disconnect(mHandle, SCARD_LEAVE_CARD);
    mLink->ReleaseContext(mContext);
    mHandle = handle;
    mContext = context;
    mForksAtConnect = PcscForks();
}

RV CTransportAPDU::Reconnect(DWORD protocols)
{
    // The card may have been reset since the last command, so the channel number and what was
    // remembered of the card are dropped before the attempt, whatever its outcome.
    ForgetOwedReturn();
    mInTransaction = false;
    mDepth = 0;
    mKept.Forget();
    mLearntSelections.clear();
    mChannel = 0;
    DWORD active = 0;
    const LONG rv =
        CSCardStatic::Reconnect(mHandle, SCARD_SHARE_SHARED, protocols, SCARD_LEAVE_CARD, &active);
    if (mLastResult->IS_PCSC_ERROR(rv))
        return RV_PCSC_ERROR;
    mLastResult->CardReached();
    // Without a reported protocol the earlier one is kept.
    if (active == 0)
        return RV_OK;
    mProtocol = active;
    return (active & protocols) != 0 ? RV_OK : RV_PCSC_ERROR;
}

bool CTransportAPDU::ReconnectAfterReset()
{
    // Only a reset reported by the last PC/SC result is handled here; a removed card or a stopped
    // service is left to the caller.
    if (!IsConnected() || mLastResult->GetPcscCode() != static_cast<unsigned long>(SCARD_W_RESET_CARD))
        return false;
    return Reconnect(mProtocolsAsked) == RV_OK;
}

RV CTransportAPDU::CheckStatus(DWORD& state, DWORD& protocol, unsigned char* atr, DWORD& atrLength)
{
    char name[MAX_READERNAME] = {};
    DWORD nameLength = sizeof name;
    const LONG rv = CSCardStatic::Status(mHandle, name, &nameLength, &state, &protocol, atr, &atrLength);
    if (!mLastResult->IS_PCSC_ERROR(rv))
        return RV_OK;
    // After these codes the handle is of no more use, so IsConnected must turn false; after
    // another error the connection is kept.
    if (rv == SCARD_E_INVALID_HANDLE || rv == SCARD_E_READER_UNAVAILABLE || rv == SCARD_E_SERVICE_STOPPED)
        CSCardStatic::Clear(mHandle);
    return RV_PCSC_ERROR;
}

bool CTransportAPDU::BeginTransaction(bool wait)
{
    // The connection is swapped only at depth 0, since a transaction already begun would be lost
    // with the old handle.
    if (mDepth == 0 && IsConnected() && mForksAtConnect != PcscForks())
        RenewConnectionAfterFork();
    LONG rv = CSCardStatic::BeginTransaction(mHandle);
    // A stopped service has lost the context too, so a full Connect is needed before the one
    // retry. That Connect also sets mDepth back to 0, and the increment below then counts the new
    // transaction.
    if ((rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED) && WaitForSCRM(wait ? OS_INFINITE : 0) &&
        Connect(mProtocolsAsked) == RV_OK)
        rv = CSCardStatic::BeginTransaction(mHandle);
    const bool failed = mLastResult->IS_PCSC_ERROR(rv);
    // A failed nested begin leaves an outer transaction marked as running.
    mInTransaction = mInTransaction || !failed;
    mDepth += failed ? 0 : 1;
    return failed;
}

bool CTransportAPDU::EndTransaction()
{
    // Others find the card at the master file, as every transaction leaves it.
    PayOwedReturn();
    mInTransaction = false;
    mDepth -= mDepth > 0 ? 1 : 0;
    return mLastResult->IS_PCSC_ERROR(CSCardStatic::EndTransaction(mHandle, SCARD_LEAVE_CARD));
}

void CTransportAPDU::HoldReturn(unsigned short folder)
{
    // An earlier owed return is sent first, since just one folder can be remembered.
    PayOwedReturn();
    if (!mInTransaction || folder == 0)
        return;
    // From here on SendCard queues commands and answers 90 00 itself, while the card stays in the
    // folder.
    mHolding = true;
    mOwedFolder = folder;
}

bool CTransportAPDU::ResumeInFolder(unsigned short folder)
{
    // The folder is still current only if nothing was sent since. SendCard pays the return before
    // it sends another command, so a queue that still has entries shows that the card has not
    // moved.
    if (mOwed.empty() || folder == 0 || folder != mOwedFolder || !mInTransaction)
        return false;
    ForgetOwedReturn();
    return true;
}

void CTransportAPDU::PayOwedReturn()
{
    // mHolding is cleared and the queue emptied before anything is sent, because SendCard would
    // otherwise queue these commands again or call back here without end.
    mHolding = false;
    std::vector<CBinString> owed;
    owed.swap(mOwed);
    mOwedFolder = 0;
    unsigned char answer[2];
    for (const CBinString& command : owed)
    {
        DWORD got = sizeof answer;
        SendCard(static_cast<DWORD>(command.Length()), command, sizeof answer, got, answer);
    }
}

void CTransportAPDU::ForgetOwedReturn()
{
    mHolding = false;
    mOwed.clear();
    mOwedFolder = 0;
}

bool CTransportAPDU::SendCard(DWORD length, const unsigned char* data, DWORD room, DWORD& outLength,
                              unsigned char* buffer)
{
    // Two bytes are the least that can hold the status word made up here.
    if (mHolding && room >= 2)
    {
        mOwed.emplace_back(data, length);
        buffer[0] = 0x90;
        buffer[1] = 0x00;
        outLength = 2;
        return mLastResult->IS_PCSC_ERROR(SCARD_S_SUCCESS);
    }
    // The owed commands go out before this one, so that the card gets them in the order they were
    // asked for.
    if (!mOwed.empty())
        PayOwedReturn();
    size_t recalled = 0;
    // A recalled answer costs no exchange with the card and does not count in mCommandsSent.
    if (mKept.Recall(data, length, room, buffer, recalled))
    {
        outLength = static_cast<DWORD>(recalled);
        return mLastResult->IS_PCSC_ERROR(SCARD_S_SUCCESS);
    }
    ++mCommandsSent;
    const SCARD_IO_REQUEST* pci = mProtocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    // PC/SC may write to the receive header, so it gets a copy and the shared constant stays as it
    // is.
    SCARD_IO_REQUEST received = *pci;
    outLength = room;
    const bool failed = mLastResult->IS_PCSC_ERROR(
        CSCardStatic::Transmit(mHandle, pci, data, length, &received, buffer, &outLength));
    // A card always answers with at least its status word. A reader whose card just left can pass
    // the command on and bring back nothing, before pcscd sees the card gone.
    if (!failed && outLength >= 2)
        mLastResult->CardReached();
    else if (!failed)
        mLastResult->CardSilent();
    // mKept hears of failed commands as well, with a length of 0 in place of an answer.
    mKept.Note(data, length, buffer, failed || outLength > room ? 0 : outLength);
    return failed;
}

bool CTransportAPDU::GetStatusChange(DWORD timeout, SCARD_READERSTATE* states, DWORD count, bool wait)
{
    for (DWORD i = 0; i < count; ++i)
    {
        states[i].pvUserData = nullptr;
        states[i].cbAtr = 0;
    }
    LONG rv = mLink->GetStatusChange(timeout, states, count);
    switch (rv)
    {
    // These codes can come from a service that is stopped or restarting, so it is waited for and
    // the query repeated once. A timeout is not among them and goes straight back to the caller.
    case SCARD_E_INVALID_HANDLE:
    case SCARD_E_UNKNOWN_READER:
    case SCARD_E_SYSTEM_CANCELLED:
    case SCARD_E_NO_SERVICE:
    case SCARD_E_SERVICE_STOPPED:
    case SCARD_E_NO_READERS_AVAILABLE:
        if (WaitForSCRM(wait ? OS_INFINITE : 0))
            rv = mLink->GetStatusChange(timeout, states, count);
        break;
    default:
        break;
    }
    return mLastResult->IS_PCSC_ERROR(rv);
}

void CTransportAPDU::LearnSelection(const CBinString& aid, const CBinString& next)
{
    // Replacing instead of adding keeps one entry per aid, which lets ForgetSelection stop at the
    // first match.
    ForgetSelection(aid);
    mLearntSelections.emplace_back(aid, next);
}

bool CTransportAPDU::LearntSelection(const CBinString& aid, CBinString& next) const
{
    for (const auto& learnt : mLearntSelections)
    {
        if (learnt.first == aid)
        {
            next = learnt.second;
            return true;
        }
    }
    return false;
}

void CTransportAPDU::ForgetSelection(const CBinString& aid)
{
    for (auto it = mLearntSelections.begin(); it != mLearntSelections.end(); ++it)
    {
        if (it->first == aid)
        {
            mLearntSelections.erase(it);
            return;
        }
    }
}

void CTransportAPDU::Disconnect(DWORD disposition)
{
    ForgetOwedReturn();
    mKept.Forget();
    mLearntSelections.clear();
    if (!IsConnected())
        return;
    // The channel is closed inside a transaction so that no other program's command comes between.
    // If none can be begun, the close is tried all the same.
    const bool began = !BeginTransaction(false);
    if (HasChannelOpen())
        CloseChannel();
    if (began)
        EndTransaction();

    // The member is cleared first, so the object counts as unconnected whatever the disconnect
    // answers.
    CSCardHandle connection = mHandle;
    CSCardStatic::Clear(mHandle);
    mDepth = 0;
    mProtocol = 0;
    mChannel = 0;
    // A card reset by someone else has already let go of this connection.
    if (!(disposition == SCARD_LEAVE_CARD &&
          mLastResult->GetPcscCode() == static_cast<unsigned long>(SCARD_W_RESET_CARD)))
        mLastResult->IS_PCSC_ERROR(CSCardStatic::Disconnect(connection, disposition));
    if (mContext.IsEstablished())
        mLink->ReleaseContext(mContext);
}

void CTransportAPDU::DisconnectButLeaveCard()
{
    Disconnect(SCARD_LEAVE_CARD);
}

void CTransportAPDU::DisconnectAndResetCard()
{
    Disconnect(SCARD_RESET_CARD);
}

void CTransportAPDU::DisconnectAndUnpowerCard()
{
    Disconnect(SCARD_UNPOWER_CARD);
}

RV CTransportAPDU::SendOnce(const CBinString& command, DWORD room, CBinString& answer)
{
    unsigned char* buffer = answer.SetLength(room);
    if (buffer == nullptr)
        return RV_CARD_ERROR;
    DWORD got = room;
    const bool failed = SendCard(static_cast<DWORD>(command.Length()), command, room, got, buffer);
    // Two bytes that came back despite the failure are still the card's status.
    if (failed && got != 2)
    {
        answer.Clear();
        return RV_PCSC_ERROR;
    }
    // Fewer than two bytes hold no status word, and a count above room would reach past what the
    // buffer was given.
    if (got < 2 || got > room)
    {
        answer.Clear();
        return RV_BAD_RESPONSE;
    }
    answer.SetLength(got);
    return RV_OK;
}

RV CTransportAPDU::SendExpectingStatus(const CBinString& command)
{
    unsigned char answer[2] = {};
    DWORD got = sizeof answer;
    if (SendCard(static_cast<DWORD>(command.Length()), command, sizeof answer, got, answer))
        return RV_PCSC_ERROR;
    if (got != 2)
        return RV_BAD_RESPONSE;
    RV rv = RV_OK;
    mLastResult->IS_CARD_ERROR(static_cast<uint16_t>(answer[0] << 8 | answer[1]), rv);
    return rv;
}

RV CTransportAPDU::SendExpectingData(CBinString command, bool leLast, DWORD room, CBinString& response)
{
    response.Clear();
    CBinString answer;
    RV rv = SendOnce(command, room, answer);
    if (rv != RV_OK)
        return rv;
    uint16_t sw = StatusWordOf(answer);

    // 6C xx reports a wrong Le, and the command is sent again with xx in its place. For 6C 10 that
    // is Le 10 hex, with room for 16 + 2 = 18 bytes.
    if (CTransportRetVal::getSW1(sw) == 0x6C)
    {
        const unsigned char le = CTransportRetVal::getSW2(sw);
        // An Le already at the end is replaced; a T=0 command with data was built without one, so
        // there it is just appended.
        if (leLast)
            command.SetLength(command.Length() - 1);
        command += UCharToBin(le);
        // The card names the length it will send; the answer must fit even
        // when it is more than the caller expected.
        const DWORD needed = (le == 0 ? 256 : le) + 2;
        rv = SendOnce(command, needed > room ? needed : room, answer);
        if (rv != RV_OK)
            return rv;
        sw = StatusWordOf(answer);
    }

    CBinString data = WithoutStatusWord(answer);
    // 61 xx announces more bytes to be fetched with GET RESPONSE: 61 20 asks for 32 and makes room
    // for 34. The pieces are joined until another status word comes.
    while (mProtocol == SCARD_PROTOCOL_T0 && CTransportRetVal::getSW1(sw) == 0x61)
    {
        if (data.Length() > kMaxChainedResponse)
        {
            mLastResult->SetStatusWord(sw);
            return RV_CARD_ERROR;
        }
        const unsigned char le = CTransportRetVal::getSW2(sw);
        // GET RESPONSE must go to the channel on which the answer is waiting, so mChannel is its
        // class byte.
        const unsigned char getResponse[] = {mChannel, 0xC0, 0x00, 0x00, le};
        rv = SendOnce(CBinString(getResponse, sizeof getResponse), le == 0 ? kGetResponseAllRoom : le + 2u,
                      answer);
        if (rv != RV_OK)
            return rv;
        data += WithoutStatusWord(answer);
        sw = StatusWordOf(answer);
    }

    mLastResult->IS_CARD_ERROR(sw, rv);
    // After a card error response stays empty, so that partial data cannot pass for an answer.
    if (rv == RV_OK)
        response = data;
    return rv;
}

RV CTransportAPDU::Signal(unsigned int header)
{
    return SendExpectingStatus(HeaderBytes(header));
}

RV CTransportAPDU::Receive(unsigned int header, CBinString& data)
{
    // The caller states the expected length by the size of data on entry. Ten bytes give Le 0A and
    // room 12; 0 or more than 254 gives Le 00, which asks for up to 256 bytes.
    const size_t expected = data.Length();
    const bool sized = expected >= 1 && expected <= 254;
    const unsigned char le = sized ? static_cast<unsigned char>(expected) : 0;
    return SendExpectingData(HeaderBytes(header) + UCharToBin(le), true,
                             sized ? static_cast<DWORD>(expected + 2) : kDefaultRoom, data);
}

RV CTransportAPDU::Transmit(unsigned int header, const CBinString& data)
{
    // Lc is a single byte, and a greater length would be cut by the cast below.
    if (data.Length() > kMaxData)
        return RV_INPUT_TOO_LONG;
    // A final piece without data (a PIN set to nothing, the last block of a
    // cipher run) still has to reach the card.
    if (data.Length() == 0)
        return Signal(header);
    return SendExpectingStatus(HeaderBytes(header) + UCharToBin(static_cast<unsigned char>(data.Length())) +
                               data);
}

RV CTransportAPDU::Exchange(unsigned int header, const CBinString& data, CBinString& response)
{
    if (data.Length() > kMaxData)
    {
        response.Clear();
        return RV_INPUT_TOO_LONG;
    }
    if (data.Length() == 0)
        return Receive(header, response);
    const CBinString command =
        HeaderBytes(header) + UCharToBin(static_cast<unsigned char>(data.Length())) + data;
    // T=0 carries no Le with data: the card announces its answer with 61xx.
    if (mProtocol == SCARD_PROTOCOL_T0)
        return SendExpectingData(command, false, kDefaultRoom, response);
    // As in Receive, the size on entry is the expected length; SendExpectingData then clears
    // response for the answer, so it has to be read before that.
    const size_t expected = response.Length();
    const bool sized = expected >= 1 && expected <= 254;
    const unsigned char le = sized ? static_cast<unsigned char>(expected) : 0;
    return SendExpectingData(command + UCharToBin(le), true,
                             sized ? static_cast<DWORD>(expected + 2) : kDefaultRoom, response);
}

unsigned int CTransportAPDU::OnChannel(unsigned int header) const
{
    // The class byte is the topmost: 0x00CA0101 on channel 2 becomes 0x02CA0101. On channel 0 the
    // header is unchanged.
    return header + (static_cast<unsigned int>(mChannel) << 24);
}

RV CTransportAPDU::SignalChannel(unsigned int header)
{
    return Signal(OnChannel(header));
}

RV CTransportAPDU::ReceiveChannel(unsigned int header, CBinString& data)
{
    return Receive(OnChannel(header), data);
}

RV CTransportAPDU::TransmitChannel(unsigned int header, const CBinString& data)
{
    return Transmit(OnChannel(header), data);
}

RV CTransportAPDU::ExchangeChannel(unsigned int header, const CBinString& data, CBinString& response)
{
    return Exchange(OnChannel(header), data, response);
}

bool CTransportAPDU::OpenChannel()
{
    CBinString number;
    number.SetLength(1);
    if (Receive(kManageChannelOpen, number) != RV_OK || number.Length() != 1)
        return false;
    const unsigned char channel = static_cast<const unsigned char*>(number)[0];
    // 0 is the basic channel, which is open anyway and cannot be a newly opened one.
    if (channel == 0)
        return false;
    if (channel > kMaxChannel)
    {
        // The card has this channel open although it cannot be used here, so it is closed again.
        Signal(kManageChannelClose + channel);
        return false;
    }
    mChannel = channel;
    return true;
}

bool CTransportAPDU::CloseChannel()
{
    if (mChannel != 0)
    {
        // The command goes out with class 00, on the basic channel; channel 2 is closed by
        // 0x00708002.
        Signal(kManageChannelClose + mChannel);
        // The number is dropped whatever the card answered, so later commands go out on the basic
        // channel.
        mChannel = 0;
    }
    return true;
}

RV CTransportAPDU::SecureTransmitChannel(unsigned int header, const CBinString& data)
{
    if (data.Length() > kMaxData)
        return RV_INPUT_TOO_LONG;
    // After a successful load both ways out unload the library again; when the command succeeded,
    // KeepJavaCardHandlingLibrary is called before that.
    if (!jclib::LoadJavaCardHandlingLibrary())
        return RV_NO_JAVACARD_LIBRARY;
    // The four entry points are checked before the card is sent anything, so that a channel is not
    // begun and then abandoned halfway.
    if (jclib::JC_AcquireSecureChannelContextEx1 == nullptr || jclib::JC_ConstructInitUpdate == nullptr ||
        jclib::JC_ConstructExtAuth == nullptr || jclib::JC_Wrap == nullptr)
    {
        jclib::UnloadJavaCardHandlingLibrary();
        return RV_SM_ENTRY_MISSING;
    }
    const RV rv = SecureTransmitLoaded(header, data);
    if (rv == RV_OK)
        jclib::KeepJavaCardHandlingLibrary();
    jclib::UnloadJavaCardHandlingLibrary();
    return rv;
}

// Opens a secure channel and sends one command through it. The card's identity data goes to the
// support library, which builds INITIALIZE UPDATE; the card's answer goes back to the library,
// which builds EXTERNAL AUTHENTICATE; then the library wraps the real command. The order is fixed,
// because the later steps build on the card's answer and on the library's context.
RV CTransportAPDU::SecureTransmitLoaded(unsigned int header, const CBinString& data)
{
    CBinString cardInfo;
    cardInfo.SetLength(kCardInfoLength);
    RV rv = ReceiveChannel(kGetDataCardInfo, cardInfo);
    if (rv != RV_OK)
        return ChannelNotOpened(rv);
    CBinString chipId;
    chipId.SetLength(kChipIdLength);
    rv = ReceiveChannel(kGetDataChipId, chipId);
    if (rv != RV_OK)
        return ChannelNotOpened(rv);
    // The library takes both in one block, chip id first: 4 + 10 = 14 bytes when the card sends
    // the lengths asked for.
    const CBinString cardData = chipId + cardInfo;

    // Both library calls below must get the same challenge, as the proof in the card's answer is
    // computed over it.
    unsigned char challenge[kHostChallengeLength] = {};
    if (OSGenerateRandom(challenge, sizeof challenge) != CKR_OK)
        return ChannelNotOpened(RV_SECURE_CHANNEL);

    uint64_t context = 0;
    jclib::JC_AcquireSecureChannelContextEx1(&context);

    unsigned char built[kBuiltCommandRoom] = {};
    uint64_t builtLength = 0;
    unsigned int builtHeader = 0;
    CBinString builtData;
    long result =
        jclib::JC_ConstructInitUpdate(context, kDefaultKeyVersion, kHostChallengeLength, challenge,
                                      sizeof built, &builtLength, built, cardData.Length(), cardData);
    if (result != 0)
        return LibraryRefused(result);
    if (!SplitBuiltCommand(built, builtLength, builtHeader, builtData))
        return ChannelNotOpened(RV_SECURE_CHANNEL);
    CBinString answer;
    // The built command is sent in parts, so that ExchangeChannel can add the channel number and
    // the Le that the protocol calls for.
    rv = ExchangeChannel(builtHeader, builtData, answer);
    if (rv != RV_OK)
        return ChannelNotOpened(rv);

    result = jclib::JC_ConstructExtAuth(context, kDefaultKeyVersion, kHostChallengeLength, challenge,
                                        answer.Length(), answer, sizeof built, &builtLength, built);
    if (result != 0)
        return LibraryRefused(result);
    if (!SplitBuiltCommand(built, builtLength, builtHeader, builtData))
        return ChannelNotOpened(RV_SECURE_CHANNEL);
    rv = TransmitChannel(builtHeader, builtData);
    if (rv != RV_OK)
        return ChannelNotOpened(rv);

    // The plain command carries Lc even when data is empty. Its header has no channel number; that
    // is added to the wrapped header when it is sent.
    const CBinString plain =
        HeaderBytes(header) + UCharToBin(static_cast<unsigned char>(data.Length())) + data;
    result = jclib::JC_Wrap(context, plain.Length(), plain, sizeof built, &builtLength, built);
    if (result != 0 || !SplitBuiltCommand(built, builtLength, builtHeader, builtData))
        return ChannelNotOpened(RV_SECURE_CHANNEL);
    // This status is the command's own, so it is returned as it is instead of going through
    // ChannelNotOpened.
    return TransmitChannel(builtHeader, builtData);
}

RV CTransportAPDU::ChannelNotOpened(RV rv)
{
    // A card that went away stays a PC/SC failure; anything else ends a channel that the command
    // never travelled, and the channel's own 9000s must not read as its answer.
    if (rv == RV_PCSC_ERROR || rv == RV_NO_CARD)
        return rv;
    mLastResult->SetStatusWord(0);
    return RV_SECURE_CHANNEL;
}

RV CTransportAPDU::LibraryRefused(long result)
{
    std::string line =
        "dunvalep11: no secure channel with the card in \"" + std::string(mReaderName.c_str()) + "\": ";
    if (result == kNoKeys)
        line += "no usable channel keys (" + ChannelKeyProblems() + ")";
    else if (result == kWrongKeys)
        line += "the card does not hold the channel keys EncKey, MacKey, DekKey of " + std::string(kKeyPlace);
    else
    {
        char code[32];
        std::snprintf(code, sizeof code, "0x%lx", static_cast<unsigned long>(result));
        line += "the Java Card support library failed (" + std::string(code) + ")";
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    return ChannelNotOpened(RV_SECURE_CHANNEL);
}
