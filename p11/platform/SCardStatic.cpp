/*
 * Passes PC/SC requests on to the context or handle object they concern and hands back its result.
 * Initialize fills the function table that the handle operations call through, so it comes before
 * them, and Finalize comes after the last one. Connect gives a handle a live state; the operations
 * after it go through State(), which picks that state or the shared invalid one. An empty handle
 * therefore yields SCARD_E_CANCELLED instead of a null access.
 */
#include "SCardStatic.h"

#include "SCardTable.h"

void* CSCardStatic::Initialize()
{
    // The result can be the SCardLinkedLibrary marker, which is no real library handle and must
    // not be passed to the loader's functions.
    return DetectSCRM();
}

void CSCardStatic::Finalize()
{
    // Does nothing unless Initialize has run since the last Finalize, so a repeated call is
    // harmless.
    DropSCRM();
}

LONG CSCardStatic::EstablishContext(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, CSCardContext& context)
{
    return context.Establish(scope, reserved1, reserved2);
}

LONG CSCardStatic::ReleaseContext(CSCardContext& context)
{
    return context.Release();
}

LONG CSCardStatic::GetStatusChange(CSCardContext& context, DWORD timeout, SCARD_READERSTATE* states,
                                   DWORD count)
{
    return context.GetStatusChange(timeout, states, count);
}

LONG CSCardStatic::Cancel(CSCardContext& context)
{
    return context.Cancel();
}

LONG CSCardStatic::ListReaders(CSCardContext& context, LPCSTR groups, LPSTR buffer, LPDWORD length)
{
    return context.ListReaders(groups, buffer, length);
}

LONG CSCardStatic::AutoListReaders(CSCardContext& context, LPSTR* buffer, LPDWORD length)
{
    return context.AutoListReaders(buffer, length);
}

LONG CSCardStatic::FreeMemory(CSCardContext& context, LPCVOID memory)
{
    return context.FreeMemory(memory);
}

LONG CSCardStatic::Connect(CSCardContext& context, LPCSTR reader, DWORD shareMode, DWORD protocols,
                           CSCardHandle& handle, LPDWORD activeProtocol)
{
    // Attach takes over the reference the new object starts with, and gives up the handle's former
    // state even if the connection then fails. The old connection is not ended by this, so
    // Disconnect belongs before a second Connect.
    handle.Attach(new CSCardHandleGeneric);
    // State() is now the new object. After a failure it stays attached with a raw handle of 0, and
    // ConnectionDropped still answers false, so callers must go by the returned code.
    return handle.State().Connect(context.Value(), reader, shareMode, protocols, activeProtocol);
}

void CSCardStatic::Clear(CSCardHandle& handle)
{
    // Makes no PC/SC call; an open connection has to be ended with Disconnect first.
    handle.Clear();
}

LONG CSCardStatic::BeginTransaction(CSCardHandle& handle)
{
    return handle.State().BeginTransaction();
}

LONG CSCardStatic::EndTransaction(CSCardHandle& handle, DWORD disposition)
{
    return handle.State().EndTransaction(disposition);
}

LONG CSCardStatic::Status(CSCardHandle& handle, LPSTR readerName, LPDWORD nameLength, LPDWORD state,
                          LPDWORD protocol, LPBYTE atr, LPDWORD atrLength)
{
    return handle.State().Status(readerName, nameLength, state, protocol, atr, atrLength);
}

LONG CSCardStatic::Reconnect(CSCardHandle& handle, DWORD shareMode, DWORD preferredProtocols,
                             DWORD initialization, LPDWORD activeProtocol)
{
    return handle.State().Reconnect(shareMode, preferredProtocols, initialization, activeProtocol);
}

LONG CSCardStatic::Disconnect(CSCardHandle& handle, DWORD disposition)
{
    // The state stays attached, so ConnectionDropped does not turn true until Clear is called.
    return handle.State().Disconnect(disposition);
}

LONG CSCardStatic::Transmit(CSCardHandle& handle, const SCARD_IO_REQUEST* sendPci, LPCBYTE data, DWORD length,
                            SCARD_IO_REQUEST* recvPci, LPBYTE buffer, LPDWORD bufferLength)
{
    return handle.State().Transmit(sendPci, data, length, recvPci, buffer, bufferLength);
}

LONG CSCardStatic::Transmit(CSCardHandle& handle, LPCBYTE data, DWORD length, LPBYTE buffer,
                            LPDWORD bufferLength)
{
    // The state picks the PCI from the protocol it stored, so this form needs an earlier Connect,
    // Reconnect or Status that reported T=0 or T=1.
    return handle.State().Transmit(data, length, buffer, bufferLength);
}

LONG CSCardStatic::Control(CSCardHandle& handle, DWORD code, LPCVOID in, DWORD inLength, LPVOID out,
                           DWORD outSize, LPDWORD outLength)
{
    return handle.State().Control(code, in, inLength, out, outSize, outLength);
}

DWORD CSCardStatic::ActiveProtocol(const CSCardHandle& handle)
{
    // Gives 0 for an empty handle, the same value as for a connection whose protocol is not stored
    // yet.
    return handle.State().ActiveProtocol();
}

bool CSCardStatic::ConnectionSurvivesPowerDown(const CSCardHandle& handle)
{
    return handle.State().ConnectionSurvivesPowerDown();
}

bool CSCardStatic::ConnectionDropped(const CSCardHandle& handle)
{
    return handle.State().ConnectionDropped();
}
