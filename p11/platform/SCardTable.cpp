/*
 * Binds the PC/SC functions at run time into the global table `scard`, which the rest of the
 * library calls through. LoadSCard takes the library name from the registry or the default, loads
 * it and binds each entry by name; if loading fails, it falls back to the functions linked into
 * the program. gLibrary records which of the two is in use, and unloading depends on it.
 * DetectSCRM and DropSCRM bracket this, and nothing here locks, so they must not run while other
 * threads use the table.
 */
#include "SCardTable.h"

#include <cstring>

#include "OSLayer.h"
#include "RegHelpers.h"
#include "Regwrapper.h"

extern "C"
{
    // Starts with null entries, which is what callers test for before a library is bound.
    SCardFunctionTable scard = {};
}

// HookupSCard picks these by index, so a name moved here must move there and in SCardFunctionTable
// as well.
const char* const SCardFunctionNames[18] = {
    "SCardAccessStartedEvent",
    "SCardReleaseStartedEvent",
    "SCardBeginTransaction",
    "SCardCancel",
    "SCardConnect",
    "SCardControl",
    "SCardDisconnect",
    "SCardEndTransaction",
    "SCardEstablishContext",
    "SCardFreeMemory",
    "SCardGetStatusChange",
    "SCardListReaders",
    "SCardReconnect",
    "SCardReleaseContext",
    "SCardStatus",
    "SCardTransmit",
    "SCardIsValidContext",
    "SCardGetAttrib",
};

const char* const SCardDefaultLibraryName = "libpcsclite.so";
const char* const SCardNameKeyPath = "Software\\Dunvale\\Morvane\\2.0";
const char* const SCardNameValue = "SCardName";

namespace
{
void* gLibrary = nullptr;
// A flag, not a count: after two DetectSCRM calls a single DropSCRM unloads.
bool gDetected = false;

// Reads the stored (scrambled) library name; false when there is none.
bool ReadSCardNameSetting(CBinString& value)
{
    Regwrapper::HKEY key = nullptr;
    if (Regwrapper::OpenKey(HKEY_LOCAL_MACHINE, SCardNameKeyPath, Regwrapper::REG_ACCESS_READ, &key) !=
        Regwrapper::ERROR_SUCCESS)
        return false;
    // The result is kept so that the key is closed whether or not the value was found.
    const bool found = RegQueryBinary(key, SCardNameValue, value);
    Regwrapper::CloseKey(key);
    return found;
}

template <typename Fn> void Bind(Fn& entry, void* library, const char* name)
{
    // Stores the looked-up address without a test; users of the table check an entry for null
    // before calling it.
    entry = reinterpret_cast<Fn>(OSGetProcAddress(library, name));
}
} // namespace

CBinString SCardNameKey()
{
    return HexToBin(CBinString(DUNVALE_SCARDNAME_KEY));
}

CBinString ScrambleSCardName(const CBinString& value)
{
    const CBinString key = SCardNameKey();
    CBinString out(static_cast<const unsigned char*>(value), value.Length());
    // Gives a writable pointer to the copy, so the caller's value is not changed.
    unsigned char* bytes = out.SetLength(value.Length());
    // An empty key would make the modulo below divide by zero; the copy is returned unchanged
    // instead.
    if (bytes == nullptr || key.Length() == 0)
        return out;
    const unsigned char* k = key;
    // The key repeats over the value: with a 10-byte key, byte 12 is combined with k[2]. Applying
    // it twice restores the input.
    for (size_t i = 0; i < value.Length(); ++i)
        bytes[i] ^= k[i % key.Length()];
    return out;
}

void* LoadSCard()
{
    CBinString fileName(SCardDefaultLibraryName);
    CBinString stored;
    // A missing or empty setting keeps the default name. The stored value is scrambled, and the
    // same XOR turns it back into a file name.
    if (ReadSCardNameSetting(stored) && stored.Length() != 0)
        fileName = ScrambleSCardName(stored);

    void* library = nullptr;
    // Only a failed load leads to the linked functions; a library that loads but lacks some of
    // them is still used.
    if (OSLoadLibrary(fileName.c_str(), &library) == 0 && library != nullptr)
    {
        gLibrary = library;
        HookupSCard(library);
    }
    else
    {
        // A marker instead of a handle, so that UnloadSCard knows there is nothing to free.
        gLibrary = SCardLinkedLibrary;
        HookupStaticSCard();
    }
    return gLibrary;
}

void HookupSCard(void* library)
{
    Bind(scard.SCardAccessStartedEvent, library, SCardFunctionNames[0]);
    Bind(scard.SCardReleaseStartedEvent, library, SCardFunctionNames[1]);
    Bind(scard.SCardBeginTransaction, library, SCardFunctionNames[2]);
    Bind(scard.SCardCancel, library, SCardFunctionNames[3]);
    Bind(scard.SCardConnect, library, SCardFunctionNames[4]);
    Bind(scard.SCardControl, library, SCardFunctionNames[5]);
    Bind(scard.SCardDisconnect, library, SCardFunctionNames[6]);
    Bind(scard.SCardEndTransaction, library, SCardFunctionNames[7]);
    Bind(scard.SCardEstablishContext, library, SCardFunctionNames[8]);
    Bind(scard.SCardFreeMemory, library, SCardFunctionNames[9]);
    Bind(scard.SCardGetStatusChange, library, SCardFunctionNames[10]);
    Bind(scard.SCardListReaders, library, SCardFunctionNames[11]);
    Bind(scard.SCardReconnect, library, SCardFunctionNames[12]);
    Bind(scard.SCardReleaseContext, library, SCardFunctionNames[13]);
    Bind(scard.SCardStatus, library, SCardFunctionNames[14]);
    Bind(scard.SCardTransmit, library, SCardFunctionNames[15]);
    Bind(scard.SCardIsValidContext, library, SCardFunctionNames[16]);
    Bind(scard.SCardGetAttrib, library, SCardFunctionNames[17]);
}

void HookupStaticSCard()
{
    // Four entries are not assigned here and keep their former value, null at startup: the two
    // started-event functions, SCardIsValidContext and SCardGetAttrib.
    scard.SCardBeginTransaction = &::SCardBeginTransaction;
    scard.SCardCancel = &::SCardCancel;
    scard.SCardConnect = &::SCardConnect;
    scard.SCardControl = &::SCardControl;
    scard.SCardDisconnect = &::SCardDisconnect;
    scard.SCardEndTransaction = &::SCardEndTransaction;
    scard.SCardEstablishContext = &::SCardEstablishContext;
    // Lists made with SCARD_AUTOALLOCATE by the linked library must go back
    // to the same library, or every reader listing leaks.
    scard.SCardFreeMemory = &::SCardFreeMemory;
    scard.SCardGetStatusChange = &::SCardGetStatusChange;
    scard.SCardListReaders = &::SCardListReaders;
    scard.SCardReconnect = &::SCardReconnect;
    scard.SCardReleaseContext = &::SCardReleaseContext;
    scard.SCardStatus = &::SCardStatus;
    scard.SCardTransmit = &::SCardTransmit;
}

void UnloadSCard()
{
    // Linked functions stay valid for the life of the program, so the table and the marker are
    // left in place.
    if (gLibrary == nullptr || gLibrary == SCardLinkedLibrary)
        return;
    OSFreeLibrary(gLibrary);
    gLibrary = nullptr;
    // The addresses point into the freed library; with null entries the wrappers return
    // SCARD_E_SERVICE_STOPPED instead of jumping there.
    scard = SCardFunctionTable{};
}

bool SCardLoaded()
{
    // SCardTransmit stands for the whole table, as both ways of binding assign it. With linked
    // functions this stays true after DropSCRM.
    return scard.SCardTransmit != nullptr;
}

void* getPKCSLibrary()
{
    return gLibrary;
}

void* DetectSCRM()
{
    void* library = LoadSCard();
    gDetected = true;
    return library;
}

void DropSCRM()
{
    if (!gDetected)
        return;
    gDetected = false;
    UnloadSCard();
}

bool WaitForSCRM(unsigned long)
{
    // Returns at once without waiting, whatever time is given.
    return false;
}
