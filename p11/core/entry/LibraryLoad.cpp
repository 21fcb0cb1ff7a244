// What happens when the library is loaded into a process and unloaded from it.
#include "LibraryLoad.h"

#include "CallFrame.h"
#include "OSLayer.h"
#include "Pkcs11Api.h"
#include "Registrars.h"
#include "Regwrapper.h"
#include "TransportLink.h"

#include <atomic>

extern "C" void* __dso_handle;
extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso);

namespace
{
bool unloaded = false;

void UnloadAtExit(void*)
{
    my_fini();
}
} // namespace

void UnloadBeforeLaterStaticDestructors()
{
    static std::atomic<bool> registered{false};
    if (!registered.exchange(true))
        __cxa_atexit(UnloadAtExit, nullptr, &__dso_handle);
}

void Initialize()
{
    CreateLibraryMutexes();
    RegisterEveryone();
}

// The lowest priority number runs first: before every other static initialiser
// of the library, so the registries are filled before anything could use them.
__attribute__((constructor(101))) void my_init()
{
    Initialize();
    PKCS11SwitchFoolTheLinker();
}

// A plain destructor function runs on dlclose before the destructors of the
// library's static objects. At process exit the C library runs those first, so
// an initialised library also runs this routine from an exit handler
// (UnloadBeforeLaterStaticDestructors); the second call does nothing.
__attribute__((destructor)) void my_fini()
{
    if (unloaded)
        return;
    unloaded = true;
    // The PC/SC library is still loaded here (linked, or loaded by this library and dropped only
    // after the contexts): an unload without C_Finalize hands its contexts back to pcscd, whose
    // clients are limited, rather than leaving their sockets open for the process's life.
    pkcs11api::C_ForcedFinalize();
    OSLibraryTerminating = 1;
    DeregisterEveryone();
    CTransportLink::ReleaseDefault();
    DestroyLibraryMutexes();
    Regwrapper::Discard();
}
