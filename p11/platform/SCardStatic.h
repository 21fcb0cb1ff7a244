// The static front through which the token library makes its PC/SC calls.
// Every function returns the PC/SC result unchanged.
#pragma once

#include <winscard.h>

#include "SCardContext.h"
#include "SCardHandle.h"

// Holds no data: the bound library lives in the `scard` table and its companions, and each
// connection in the CSCardHandle passed in. Calls on different handles therefore share only the
// table.
class CSCardStatic
{
  public:
    // Must run before the first connection, since the table entries are null until then. Returns
    // the library handle or the SCardLinkedLibrary marker.
    static void* Initialize();
    // A dynamically loaded library is freed here, so no call may still be running in it.
    static void Finalize();

    static LONG EstablishContext(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, CSCardContext& context);
    static LONG ReleaseContext(CSCardContext& context);
    static LONG GetStatusChange(CSCardContext& context, DWORD timeout, SCARD_READERSTATE* states,
                                DWORD count);
    static LONG Cancel(CSCardContext& context);
    static LONG ListReaders(CSCardContext& context, LPCSTR groups, LPSTR buffer, LPDWORD length);
    static LONG AutoListReaders(CSCardContext& context, LPSTR* buffer, LPDWORD length);
    static LONG FreeMemory(CSCardContext& context, LPCVOID memory);

    // Replaces whatever state the handle had, whether or not the connection succeeds.
    static LONG Connect(CSCardContext& context, LPCSTR reader, DWORD shareMode, DWORD protocols,
                        CSCardHandle& handle, LPDWORD activeProtocol);
    // From now on the handle behaves as one without a connection.
    static void Clear(CSCardHandle& handle);

    static LONG BeginTransaction(CSCardHandle& handle);
    static LONG EndTransaction(CSCardHandle& handle, DWORD disposition);
    static LONG Status(CSCardHandle& handle, LPSTR readerName, LPDWORD nameLength, LPDWORD state,
                       LPDWORD protocol, LPBYTE atr, LPDWORD atrLength);
    static LONG Reconnect(CSCardHandle& handle, DWORD shareMode, DWORD preferredProtocols,
                          DWORD initialization, LPDWORD activeProtocol);
    // Ends the connection but leaves the handle's state in place; Clear follows when the handle is
    // to count as dropped.
    static LONG Disconnect(CSCardHandle& handle, DWORD disposition);
    static LONG Transmit(CSCardHandle& handle, const SCARD_IO_REQUEST* sendPci, LPCBYTE data, DWORD length,
                         SCARD_IO_REQUEST* recvPci, LPBYTE buffer, LPDWORD bufferLength);
    // For callers that do not choose a PCI; returns SCARD_E_PROTO_MISMATCH when no T=0 or T=1
    // protocol is stored.
    static LONG Transmit(CSCardHandle& handle, LPCBYTE data, DWORD length, LPBYTE buffer,
                         LPDWORD bufferLength);
    static LONG Control(CSCardHandle& handle, DWORD code, LPCVOID in, DWORD inLength, LPVOID out,
                        DWORD outSize, LPDWORD outLength);
    static DWORD ActiveProtocol(const CSCardHandle& handle);
    static bool ConnectionSurvivesPowerDown(const CSCardHandle& handle);
    // True only for a handle without a state, not for a card that has just been pulled out.
    static bool ConnectionDropped(const CSCardHandle& handle);
};
