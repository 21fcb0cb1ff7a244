// Run-time binding of the PC/SC library: the exported function table `scard`
// and the free functions that fill and empty it.
#pragma once

#include <winscard.h>

#include <cstdint>

#include "BinString.h"

extern "C"
{

    // pcsc-lite has no started-event functions; a PC/SC library named in the
    // registry may have them, so they are bound by name only.
    typedef void* (*SCardAccessStartedEventFn)(void);
    typedef void (*SCardReleaseStartedEventFn)(void);

    // The order of the entries is part of the exported interface.
    struct SCardFunctionTable
    {
        SCardAccessStartedEventFn SCardAccessStartedEvent;
        SCardReleaseStartedEventFn SCardReleaseStartedEvent;
        decltype(&::SCardBeginTransaction) SCardBeginTransaction;
        decltype(&::SCardCancel) SCardCancel;
        decltype(&::SCardConnect) SCardConnect;
        decltype(&::SCardControl) SCardControl;
        decltype(&::SCardDisconnect) SCardDisconnect;
        decltype(&::SCardEndTransaction) SCardEndTransaction;
        decltype(&::SCardEstablishContext) SCardEstablishContext;
        decltype(&::SCardFreeMemory) SCardFreeMemory;
        decltype(&::SCardGetStatusChange) SCardGetStatusChange;
        decltype(&::SCardListReaders) SCardListReaders;
        decltype(&::SCardReconnect) SCardReconnect;
        decltype(&::SCardReleaseContext) SCardReleaseContext;
        decltype(&::SCardStatus) SCardStatus;
        decltype(&::SCardTransmit) SCardTransmit;
        decltype(&::SCardIsValidContext) SCardIsValidContext;
        decltype(&::SCardGetAttrib) SCardGetAttrib;
    };

    __attribute__((visibility("default"))) extern SCardFunctionTable scard;

} // extern "C"

// The names of the table's entries, in table order.
extern const char* const SCardFunctionNames[18];

// Kept library handle while the linked pcsc-lite functions are in use.
void* const SCardLinkedLibrary = reinterpret_cast<void*>(~static_cast<uintptr_t>(0));

// The default file name of the PC/SC library.
extern const char* const SCardDefaultLibraryName;

// Registry place of the scrambled library name setting.
extern const char* const SCardNameKeyPath;
extern const char* const SCardNameValue;

void* LoadSCard();
void HookupSCard(void* library);
void HookupStaticSCard();
void UnloadSCard();
bool SCardLoaded();
void* getPKCSLibrary();
void* DetectSCRM();
void DropSCRM();
bool WaitForSCRM(unsigned long milliseconds);

// The 10-byte key of the "SCardName" setting (a build setting, see CMake
// DUNVALE_SCARDNAME_KEY). Scrambling and unscrambling are the same XOR.
CBinString SCardNameKey();
CBinString ScrambleSCardName(const CBinString& value);
