// Connections to a card: a counted handle state behind CSCardHandle.
#pragma once

#include <cstdint>

#include <winscard.h>

// Interface of a connection state, with its own reference count. CSCardHandle calls through it
// without knowing whether a live connection or the invalid state answers. The count is changed by
// CSCardHandle, not by the state itself, and the last reference to go deletes the object through
// the virtual destructor.
class CSCardHandleImpl
{
  public:
    // The creator owns the first reference and hands it on with CSCardHandle::Attach, which
    // therefore does not add one.
    CSCardHandleImpl() : mRefCount(1) {}
    // Freeing a state makes no PC/SC call, so a live connection has to be ended with Disconnect
    // before its last reference goes.
    virtual ~CSCardHandleImpl() = default;

    // The raw PC/SC handle value; 0 stands for no connection.
    virtual operator long() const = 0;
    virtual DWORD ActiveProtocol() const = 0;
    virtual bool ConnectionDropped() const = 0;
    virtual bool ConnectionSurvivesPowerDown() const = 0;
    virtual LONG BeginTransaction() = 0;
    virtual LONG EndTransaction(DWORD disposition) = 0;
    virtual LONG Status(LPSTR readerName, LPDWORD nameLength, LPDWORD state, LPDWORD protocol, LPBYTE atr,
                        LPDWORD atrLength) = 0;
    virtual LONG Reconnect(DWORD shareMode, DWORD preferredProtocols, DWORD initialization,
                           LPDWORD activeProtocol) = 0;
    virtual LONG Connect(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD preferredProtocols,
                         LPDWORD activeProtocol) = 0;
    virtual LONG Disconnect(DWORD disposition) = 0;
    virtual LONG Transmit(const SCARD_IO_REQUEST* sendPci, LPCBYTE data, DWORD length,
                          SCARD_IO_REQUEST* recvPci, LPBYTE buffer, LPDWORD bufferLength) = 0;
    // The PCI follows the active protocol.
    virtual LONG Transmit(LPCBYTE data, DWORD length, LPBYTE buffer, LPDWORD bufferLength) = 0;
    virtual LONG Control(DWORD code, LPCVOID in, DWORD inLength, LPVOID out, DWORD outSize,
                         LPDWORD outLength) = 0;

    // Plain count: a handle belongs to one card object and is used under its lock.
    uint32_t mRefCount;
};

// A live connection: every operation goes through the `scard` table.
class CSCardHandleGeneric : public CSCardHandleImpl
{
  public:
    // Still returns the old value after Disconnect, which does not reset mHandle.
    operator long() const override { return mHandle; }
    // The protocol last stored by Connect, Reconnect or Status, not a fresh query of the card.
    DWORD ActiveProtocol() const override { return mActiveProtocol; }
    // Constant for this class: a card that was removed or reset shows up in the result codes of
    // the operations, not here.
    bool ConnectionDropped() const override { return false; }
    bool ConnectionSurvivesPowerDown() const override { return false; }
    LONG BeginTransaction() override;
    LONG EndTransaction(DWORD disposition) override;
    LONG Status(LPSTR readerName, LPDWORD nameLength, LPDWORD state, LPDWORD protocol, LPBYTE atr,
                LPDWORD atrLength) override;
    LONG Reconnect(DWORD shareMode, DWORD preferredProtocols, DWORD initialization,
                   LPDWORD activeProtocol) override;
    LONG Connect(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD preferredProtocols,
                 LPDWORD activeProtocol) override;
    // Ends the PC/SC connection but keeps this object; CSCardHandle::Clear is what gives up the
    // object.
    LONG Disconnect(DWORD disposition) override;
    LONG Transmit(const SCARD_IO_REQUEST* sendPci, LPCBYTE data, DWORD length, SCARD_IO_REQUEST* recvPci,
                  LPBYTE buffer, LPDWORD bufferLength) override;
    // Works only when the stored protocol is exactly T=0 or T=1; with any other value, 0 included,
    // nothing is sent.
    LONG Transmit(LPCBYTE data, DWORD length, LPBYTE buffer, LPDWORD bufferLength) override;
    LONG Control(DWORD code, LPCVOID in, DWORD inLength, LPVOID out, DWORD outSize,
                 LPDWORD outLength) override;

  private:
    // Written by the library through the pointer that Connect passes, and 0 until then.
    SCARDHANDLE mHandle = 0;
    // Chooses the PCI for the short Transmit. 0 means that no protocol has been stored yet.
    DWORD mActiveProtocol = 0;
};

// No connection: every operation fails with SCARD_E_CANCELLED.
class CSCardHandleInvalid : public CSCardHandleImpl
{
  public:
    // The one instance shared by every handle without a state of its own.
    static CSCardHandleInvalid& Instance();

    operator long() const override { return 0; }
    DWORD ActiveProtocol() const override { return 0; }
    // The one answer that sets this state apart from a live one without trying an operation.
    bool ConnectionDropped() const override { return true; }
    bool ConnectionSurvivesPowerDown() const override { return false; }
    LONG BeginTransaction() override { return SCARD_E_CANCELLED; }
    LONG EndTransaction(DWORD) override { return SCARD_E_CANCELLED; }
    LONG Status(LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD) override { return SCARD_E_CANCELLED; }
    LONG Reconnect(DWORD, DWORD, DWORD, LPDWORD) override { return SCARD_E_CANCELLED; }
    // Connecting does not turn this state into a live one; a handle first needs a
    // CSCardHandleGeneric attached.
    LONG Connect(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPDWORD) override { return SCARD_E_CANCELLED; }
    LONG Disconnect(DWORD) override { return SCARD_E_CANCELLED; }
    LONG Transmit(const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE, LPDWORD) override
    {
        return SCARD_E_CANCELLED;
    }
    LONG Transmit(LPCBYTE, DWORD, LPBYTE, LPDWORD) override { return SCARD_E_CANCELLED; }
    LONG Control(DWORD, LPCVOID, DWORD, LPVOID, DWORD, LPDWORD) override { return SCARD_E_CANCELLED; }
};

// One counted reference to a handle state, or none (then it behaves as the
// shared invalid state).
class CSCardHandle
{
  public:
    CSCardHandle() = default;
    // Shares the state and adds one to its count; copying an empty handle gives another empty
    // handle.
    CSCardHandle(const CSCardHandle& other);
    CSCardHandle& operator=(const CSCardHandle& other);
    ~CSCardHandle();

    // Takes over the caller's reference to the state.
    void Attach(CSCardHandleImpl* state);
    // Gives up this handle's reference and leaves it empty; other handles on the same state keep
    // working.
    void Clear();

    // The reference is valid only while some handle still holds the state, so it should not be
    // kept across Clear or Attach.
    CSCardHandleImpl& State() const;
    operator long() const { return static_cast<long>(State()); }

  private:
    // Null means no state of its own; otherwise this pointer accounts for one unit of the state's
    // mRefCount.
    CSCardHandleImpl* mState = nullptr;
};
