#include "JavaCardLibrary.h"

#include <mutex>
#include <type_traits>

#include "OSLayer.h"

namespace jclib
{
JC_IsAJavaCard_t JC_IsAJavaCard = nullptr;
JC_GetCardModelString_t JC_GetCardModelString = nullptr;
JC_InitCardApp_t JC_InitCardApp = nullptr;
JC_ReinstallCardApp_t JC_ReinstallCardApp = nullptr;
JC_AcquireSecureChannelContextEx1_t JC_AcquireSecureChannelContextEx1 = nullptr;
JC_ConstructInitUpdate_t JC_ConstructInitUpdate = nullptr;
JC_ConstructExtAuth_t JC_ConstructExtAuth = nullptr;
JC_Wrap_t JC_Wrap = nullptr;

const char* const JavaCardLibraryFileName = "libdunvalejc.so.3.5";

namespace
{
// Slots (two readers) may run in threads of their own when the application
// asked for no locking: one thread's Unload must not close the library under
// another's call. The entries change only when the first use begins and the
// last one ends, both under this mutex.
struct Binding
{
    std::mutex mutex;
    OSLIBRARY library = nullptr;
    unsigned long uses = 0;
    bool kept = false;
};

// Constant-initialised and never destroyed: the finaliser below may run after
// the library's static objects are gone (at process exit).
static_assert(std::is_trivially_destructible<Binding>::value, "the binding must outlive static destruction");
Binding gBinding;

Binding& TheBinding()
{
    return gBinding;
}

template <typename Fn> void Resolve(Fn& entry, OSLIBRARY library, const char* name)
{
    entry = reinterpret_cast<Fn>(OSGetProcAddress(library, name));
}

void Close(Binding& b)
{
    JC_IsAJavaCard = nullptr;
    JC_GetCardModelString = nullptr;
    JC_InitCardApp = nullptr;
    JC_ReinstallCardApp = nullptr;
    JC_AcquireSecureChannelContextEx1 = nullptr;
    JC_ConstructInitUpdate = nullptr;
    JC_ConstructExtAuth = nullptr;
    JC_Wrap = nullptr;
    if (b.library != nullptr)
        OSFreeLibrary(b.library);
    b.library = nullptr;
    b.uses = 0;
    b.kept = false;
}

// Runs when the token library is unloaded, and at the exit of a program that
// has the binding compiled in.
__attribute__((destructor)) void UnloadAtExit()
{
    FinalizeJavaCardHandlingLibrary();
}
} // namespace

bool LoadJavaCardHandlingLibrary()
{
    Binding& b = TheBinding();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (b.library == nullptr)
    {
        if (OSLoadLibrary(JavaCardLibraryFileName, &b.library) != CKR_OK || b.library == nullptr)
        {
            b.library = nullptr;
            return false;
        }
        Resolve(JC_IsAJavaCard, b.library, "JC_IsAJavaCard");
        Resolve(JC_GetCardModelString, b.library, "JC_GetCardModelString");
        Resolve(JC_InitCardApp, b.library, "JC_InitCardApp");
        Resolve(JC_ReinstallCardApp, b.library, "JC_ReinstallCardApp");
        Resolve(JC_AcquireSecureChannelContextEx1, b.library, "JC_AcquireSecureChannelContextEx1");
        Resolve(JC_ConstructInitUpdate, b.library, "JC_ConstructInitUpdate");
        Resolve(JC_ConstructExtAuth, b.library, "JC_ConstructExtAuth");
        Resolve(JC_Wrap, b.library, "JC_Wrap");
        if (JC_IsAJavaCard == nullptr || JC_GetCardModelString == nullptr || JC_InitCardApp == nullptr ||
            JC_ReinstallCardApp == nullptr)
        {
            Close(b);
            return false;
        }
    }
    ++b.uses;
    return true;
}

void UnloadJavaCardHandlingLibrary()
{
    Binding& b = TheBinding();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (b.uses > 0)
        --b.uses;
    if (b.uses == 0 && !b.kept)
        Close(b);
}

void KeepJavaCardHandlingLibrary()
{
    Binding& b = TheBinding();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (b.library != nullptr)
        b.kept = true;
}

void FinalizeJavaCardHandlingLibrary()
{
    Binding& b = TheBinding();
    std::lock_guard<std::mutex> lock(b.mutex);
    Close(b);
}
} // namespace jclib
