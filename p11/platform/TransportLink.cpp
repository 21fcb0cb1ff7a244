/*
 * Keeps one process-wide default link for new transports and passes the PC/SC link's calls on to
 * CSCardStatic. Default, ReplaceDefault and ReleaseDefault take the mutex before touching the
 * slot, because DefaultLinkSlot hands out a bare reference. Transports share ownership of what
 * they get, so swapping the slot leaves their link alive.
 */
#include "TransportLink.h"

#include <mutex>
#include <new>

#include "SCardStatic.h"

namespace
{
// Both live in the library's own storage and are never destroyed: transports
// made during unload may still ask for the link. Only the link itself is let
// go at unload (ReleaseDefault), so an unloaded library leaves nothing behind.
std::mutex& DefaultLinkMutex()
{
    alignas(std::mutex) static unsigned char storage[sizeof(std::mutex)];
    // The initialiser runs once even when threads race here; only the pointer is static, so no
    // destructor is registered for the mutex.
    static std::mutex* const mutex = new (storage) std::mutex;
    return *mutex;
}

std::shared_ptr<CTransportLink>& DefaultLinkSlot()
{
    typedef std::shared_ptr<CTransportLink> Slot;
    alignas(Slot) static unsigned char storage[sizeof(Slot)];
    static Slot* const slot = new (storage) Slot(std::make_shared<CPcscTransportLink>());
    return *slot;
}
} // namespace

std::shared_ptr<CTransportLink> CTransportLink::Default()
{
    std::lock_guard<std::mutex> lock(DefaultLinkMutex());
    std::shared_ptr<CTransportLink>& slot = DefaultLinkSlot();
    // Empty only after ReleaseDefault: the slot starts filled and ReplaceDefault never stores
    // null.
    if (!slot)
        slot = std::make_shared<CPcscTransportLink>();
    return slot;
}

void CTransportLink::ReleaseDefault()
{
    // Declared outside the locked block, so a link that loses its last owner here is destroyed
    // after the mutex is free.
    std::shared_ptr<CTransportLink> released;
    {
        std::lock_guard<std::mutex> lock(DefaultLinkMutex());
        DefaultLinkSlot().swap(released);
    }
}

std::shared_ptr<CTransportLink> CTransportLink::ReplaceDefault(std::shared_ptr<CTransportLink> link)
{
    if (!link)
        link = std::make_shared<CPcscTransportLink>();
    std::lock_guard<std::mutex> lock(DefaultLinkMutex());
    DefaultLinkSlot().swap(link);
    // After the swap this is the previous default, null if ReleaseDefault had emptied the slot.
    return link;
}

LONG CPcscTransportLink::EstablishContext(DWORD scope, CSCardContext& context)
{
    return CSCardStatic::EstablishContext(scope, nullptr, nullptr, context);
}

LONG CPcscTransportLink::ReleaseContext(CSCardContext& context)
{
    return CSCardStatic::ReleaseContext(context);
}

LONG CPcscTransportLink::Connect(CSCardContext& context, const char* reader, DWORD shareMode, DWORD protocols,
                                 CSCardHandle& handle, DWORD* activeProtocol)
{
    return CSCardStatic::Connect(context, reader, shareMode, protocols, handle, activeProtocol);
}

LONG CPcscTransportLink::GetStatusChange(DWORD timeout, SCARD_READERSTATE* states, DWORD count)
{
    CSCardContext context;
    LONG rv = CSCardStatic::EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, context);
    if (rv != SCARD_S_SUCCESS)
        return rv;
    rv = CSCardStatic::GetStatusChange(context, timeout, states, count);
    // The release result is dropped; the caller gets that of the wait.
    CSCardStatic::ReleaseContext(context);
    return rv;
}
