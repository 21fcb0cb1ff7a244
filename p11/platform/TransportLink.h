// What a transport asks of the resource manager before it has a card handle:
// contexts, connecting, and reader states. Everything after Connect goes
// through the handle state the link attached (CSCardHandleImpl), so a link
// that serves cards of its own (the card emulator in process, a recorder, a
// replay) attaches its own handle states and the transport does not notice.
#pragma once

#include <winscard.h>

#include <memory>

#include "SCardContext.h"
#include "SCardHandle.h"

class CTransportLink
{
  public:
    virtual ~CTransportLink() = default;

    virtual LONG EstablishContext(DWORD scope, CSCardContext& context) = 0;
    virtual LONG ReleaseContext(CSCardContext& context) = 0;
    // Leaves a handle state in `handle` whatever the result.
    virtual LONG Connect(CSCardContext& context, const char* reader, DWORD shareMode, DWORD protocols,
                         CSCardHandle& handle, DWORD* activeProtocol) = 0;
    // SCardGetStatusChange on a context of its own, made and released around the call.
    virtual LONG GetStatusChange(DWORD timeout, SCARD_READERSTATE* states, DWORD count) = 0;

    // The link new transports get: the PC/SC resource manager through the
    // `scard` table, unless a test put another in its place.
    static std::shared_ptr<CTransportLink> Default();
    // Test seam: makes `link` the default and answers the previous one; null
    // brings back the PC/SC link.
    static std::shared_ptr<CTransportLink> ReplaceDefault(std::shared_ptr<CTransportLink> link);
    // At unload: lets go of the default link (transports keep their own); a
    // later Default makes a new one.
    static void ReleaseDefault();
};

// The resource manager through CSCardStatic and the `scard` table.
class CPcscTransportLink : public CTransportLink
{
  public:
    LONG EstablishContext(DWORD scope, CSCardContext& context) override;
    LONG ReleaseContext(CSCardContext& context) override;
    LONG Connect(CSCardContext& context, const char* reader, DWORD shareMode, DWORD protocols,
                 CSCardHandle& handle, DWORD* activeProtocol) override;
    LONG GetStatusChange(DWORD timeout, SCARD_READERSTATE* states, DWORD count) override;
};
