/*
 * Forwards PC/SC calls through the `scard` function table and holds the context value they share.
 * A missing table entry gives SCARD_E_SERVICE_STOPPED, so callers handle an absent PC/SC library
 * like any other failed call. Establish comes first and Release last; copies made in between carry
 * the same value, which goes stale in them once one object releases it. No method here locks the
 * object's mutex.
 */
#include "SCardContext.h"

#include "OSLayer.h"
#include "PcscForkGate.h"
#include "SCardTable.h"

CSCardContext::CSCardContext() : mContext(0), mMutex(nullptr)
{
    OSCreateMutex(&mMutex);
}

CSCardContext::CSCardContext(const CSCardContext& other) : mContext(other.mContext), mMutex(nullptr)
{
    OSCreateMutex(&mMutex);
}

CSCardContext& CSCardContext::operator=(const CSCardContext& other)
{
    // Only the value is taken over: each object destroys its own mutex, so sharing the pointer
    // would destroy it twice.
    mContext = other.mContext;
    return *this;
}

CSCardContext::~CSCardContext()
{
    if (mMutex != nullptr)
        OSDestroyMutex(mMutex);
}

LONG CSCardContext::Establish(DWORD scope, LPCVOID reserved1, LPCVOID reserved2)
{
    if (scard.SCardEstablishContext == nullptr)
        return SCARD_E_SERVICE_STOPPED;
    SCARDCONTEXT context = 0;
    CPcscCall call;
    const LONG rv = scard.SCardEstablishContext(scope, reserved1, reserved2, &context);
    // Overwrites any earlier value without releasing it, so a held context needs Release first.
    mContext = rv == SCARD_S_SUCCESS ? context : 0;
    return rv;
}

LONG CSCardContext::Release()
{
    if (mContext == 0)
        return SCARD_S_SUCCESS;
    const SCARDCONTEXT context = mContext;
    // Cleared before any exit below, so a second Release does nothing, even after a failed one.
    mContext = 0;
    // While the token library is being unloaded the PC/SC library may be gone.
    if (OSLibraryTerminating)
        return SCARD_S_SUCCESS;
    if (scard.SCardReleaseContext == nullptr)
        return SCARD_E_SERVICE_STOPPED;
    CPcscCall call;
    return scard.SCardReleaseContext(context);
}

LONG CSCardContext::GetStatusChange(DWORD timeout, SCARD_READERSTATE* states, DWORD count)
{
    if (count == 0)
        return SCARD_E_INVALID_VALUE;
    if (scard.SCardGetStatusChange == nullptr)
        return SCARD_E_SERVICE_STOPPED;
    CPcscCall call(mContext);
    return scard.SCardGetStatusChange(mContext, timeout, states, count);
}

LONG CSCardContext::Cancel()
{
    if (scard.SCardCancel == nullptr)
        return SCARD_E_SERVICE_STOPPED;
    CPcscCall call;
    return scard.SCardCancel(mContext);
}

LONG CSCardContext::ListReaders(LPCSTR groups, LPSTR buffer, LPDWORD length)
{
    if (scard.SCardListReaders == nullptr)
        return SCARD_E_SERVICE_STOPPED;
    CPcscCall call;
    return scard.SCardListReaders(mContext, groups, buffer, length);
}

LONG CSCardContext::AutoListReaders(LPSTR* buffer, LPDWORD length)
{
    *length = SCARD_AUTOALLOCATE;
    // With SCARD_AUTOALLOCATE, PC/SC takes the buffer argument as the address of a pointer to
    // fill, hence the cast.
    return ListReaders(nullptr, reinterpret_cast<LPSTR>(buffer), length);
}

LONG CSCardContext::FreeMemory(LPCVOID memory)
{
    if (scard.SCardFreeMemory == nullptr)
        return SCARD_E_SERVICE_STOPPED;
    CPcscCall call;
    return scard.SCardFreeMemory(mContext, memory);
}
