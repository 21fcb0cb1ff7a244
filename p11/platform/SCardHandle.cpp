/*
 * Carries out card operations by forwarding them to the function pointers in `scard`, and counts
 * the references that let several CSCardHandle objects share one connection. A CSCardHandle leads
 * through State() to its own state or to the shared invalid one, so callers need no null test.
 * Connect comes first: it fills mHandle, which the other calls pass on, and the active protocol,
 * which the short Transmit needs. An operation whose table entry is null returns
 * SCARD_E_SERVICE_STOPPED.
 */
#include "SCardHandle.h"

#include <new>

#include "PcscForkGate.h"
#include "SCardTable.h"

LONG CSCardHandleGeneric::BeginTransaction()
{
    if (scard.SCardBeginTransaction == nullptr)
        return SCARD_E_SERVICE_STOPPED;
    // Lives until the function returns, so it spans the library call; the null test above comes
    // before it is made.
    CPcscCall call;
    return scard.SCardBeginTransaction(mHandle);
}

LONG CSCardHandleGeneric::EndTransaction(DWORD disposition)
{
    if (scard.SCardEndTransaction == nullptr)
        return SCARD_E_SERVICE_STOPPED;
    CPcscCall call;
    return scard.SCardEndTransaction(mHandle, disposition);
}

LONG CSCardHandleGeneric::Status(LPSTR readerName, LPDWORD nameLength, LPDWORD state, LPDWORD protocol,
                                 LPBYTE atr, LPDWORD atrLength)
{
    if (scard.SCardStatus == nullptr)
        return SCARD_E_SERVICE_STOPPED;
    CPcscCall call;
    // mActiveProtocol changes only after a successful call with both pointers given. A state of
    // 0x00020054, for example, has the SCARD_SPECIFIC bit 0x0040 set, so the protocol is stored.
    const LONG rv = scard.SCardStatus(mHandle, readerName, nameLength, state, protocol, atr, atrLength);
    // pcsc-lite reports the state as a bit set with an event counter in the
    // upper 16 bits, so the bit is tested rather than compared.
    if (rv == SCARD_S_SUCCESS && state != nullptr && protocol != nullptr && (*state & SCARD_SPECIFIC) != 0)
        mActiveProtocol = *protocol;
    return rv;
}

LONG CSCardHandleGeneric::Reconnect(DWORD shareMode, DWORD preferredProtocols, DWORD initialization,
                                    LPDWORD activeProtocol)
{
    if (scard.SCardReconnect == nullptr)
        return SCARD_E_SERVICE_STOPPED;
    CPcscCall call;
    const LONG rv =
        scard.SCardReconnect(mHandle, shareMode, preferredProtocols, initialization, activeProtocol);
    if (rv == SCARD_S_SUCCESS && activeProtocol != nullptr)
        mActiveProtocol = *activeProtocol;
    return rv;
}

LONG CSCardHandleGeneric::Connect(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode,
                                  DWORD preferredProtocols, LPDWORD activeProtocol)
{
    if (scard.SCardConnect == nullptr)
        return SCARD_E_SERVICE_STOPPED;
    CPcscCall call;
    // A failed call or a null activeProtocol leaves mActiveProtocol as it was, 0 in a new object,
    // and the short Transmit then returns SCARD_E_PROTO_MISMATCH.
    const LONG rv =
        scard.SCardConnect(context, reader, shareMode, preferredProtocols, &mHandle, activeProtocol);
    if (rv == SCARD_S_SUCCESS && activeProtocol != nullptr)
        mActiveProtocol = *activeProtocol;
    return rv;
}

LONG CSCardHandleGeneric::Disconnect(DWORD disposition)
{
    if (scard.SCardDisconnect == nullptr)
        return SCARD_E_SERVICE_STOPPED;
    CPcscCall call;
    return scard.SCardDisconnect(mHandle, disposition);
}

LONG CSCardHandleGeneric::Transmit(const SCARD_IO_REQUEST* sendPci, LPCBYTE data, DWORD length,
                                   SCARD_IO_REQUEST* recvPci, LPBYTE buffer, LPDWORD bufferLength)
{
    if (scard.SCardTransmit == nullptr)
        return SCARD_E_SERVICE_STOPPED;
    CPcscCall call;
    return scard.SCardTransmit(mHandle, sendPci, data, length, recvPci, buffer, bufferLength);
}

LONG CSCardHandleGeneric::Transmit(LPCBYTE data, DWORD length, LPBYTE buffer, LPDWORD bufferLength)
{
    const SCARD_IO_REQUEST* pci = nullptr;
    if (mActiveProtocol == SCARD_PROTOCOL_T0)
        pci = SCARD_PCI_T0;
    else if (mActiveProtocol == SCARD_PROTOCOL_T1)
        pci = SCARD_PCI_T1;
    else
        return SCARD_E_PROTO_MISMATCH;
    // The receive header is writable for the library, so it gets a copy and the constant behind
    // pci stays untouched.
    SCARD_IO_REQUEST received = *pci;
    return Transmit(pci, data, length, &received, buffer, bufferLength);
}

LONG CSCardHandleGeneric::Control(DWORD code, LPCVOID in, DWORD inLength, LPVOID out, DWORD outSize,
                                  LPDWORD outLength)
{
    if (scard.SCardControl == nullptr)
        return SCARD_E_SERVICE_STOPPED;
    CPcscCall call;
    return scard.SCardControl(mHandle, code, in, inLength, out, outSize, outLength);
}

// A handle with a null mState gets here through State() and does not store the pointer, so Clear
// never runs delete on this static storage.
CSCardHandleInvalid& CSCardHandleInvalid::Instance()
{
    // Immutable and never destroyed, so handles in any thread may share it
    // without counting; kept in the library's own storage, so an unloaded
    // library leaves no allocation behind.
    alignas(CSCardHandleInvalid) static unsigned char storage[sizeof(CSCardHandleInvalid)];
    static CSCardHandleInvalid* const instance = new (storage) CSCardHandleInvalid;
    return *instance;
}

CSCardHandle::CSCardHandle(const CSCardHandle& other) : mState(other.mState)
{
    if (mState != nullptr)
        ++mState->mRefCount;
}

CSCardHandle& CSCardHandle::operator=(const CSCardHandle& other)
{
    // Covers self-assignment too. Without it the count would go 1, 2, 1 while Clear set mState,
    // which is then also other.mState, to null: the handle would end empty and the state would
    // stay allocated.
    if (other.mState == mState)
        return *this;
    if (other.mState != nullptr)
        ++other.mState->mRefCount;
    Clear();
    mState = other.mState;
    return *this;
}

CSCardHandle::~CSCardHandle()
{
    Clear();
}

void CSCardHandle::Attach(CSCardHandleImpl* state)
{
    // Without this test Clear could free the very state that is about to be stored.
    if (state == mState)
        return;
    Clear();
    mState = state;
}

void CSCardHandle::Clear()
{
    // The handle is emptied before the count drops, so a second Clear does nothing. With two
    // handles on one state the first Clear takes the count from 2 to 1 and the second deletes it.
    CSCardHandleImpl* state = mState;
    mState = nullptr;
    if (state != nullptr && --state->mRefCount == 0)
        delete state;
}

CSCardHandleImpl& CSCardHandle::State() const
{
    if (mState != nullptr)
        return *mState;
    return CSCardHandleInvalid::Instance();
}
