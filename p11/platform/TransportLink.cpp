#include "TransportLink.h"

#include <mutex>

#include "SCardStatic.h"

namespace
{
std::mutex& DefaultLinkMutex()
{
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}

// Never destroyed: transports made during unload may still ask for it.
std::shared_ptr<CTransportLink>& DefaultLinkSlot()
{
    static auto* const slot = new std::shared_ptr<CTransportLink>(std::make_shared<CPcscTransportLink>());
    return *slot;
}
} // namespace

std::shared_ptr<CTransportLink> CTransportLink::Default()
{
    std::lock_guard<std::mutex> lock(DefaultLinkMutex());
    return DefaultLinkSlot();
}

std::shared_ptr<CTransportLink> CTransportLink::ReplaceDefault(std::shared_ptr<CTransportLink> link)
{
    if (!link)
        link = std::make_shared<CPcscTransportLink>();
    std::lock_guard<std::mutex> lock(DefaultLinkMutex());
    DefaultLinkSlot().swap(link);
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
    CSCardStatic::ReleaseContext(context);
    return rv;
}
