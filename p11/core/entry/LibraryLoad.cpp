// What happens when the library is loaded into a process and unloaded from it.
#include "LibraryLoad.h"

#include "CallFrame.h"
#include "OSLayer.h"
#include "Pkcs11Api.h"
#include "Registrars.h"
#include "Regwrapper.h"
#include "TransportLink.h"

namespace
{
bool unloaded = false;
} // namespace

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
// library's static objects. At process exit the C library runs those first;
// nothing that this routine reaches may therefore depend on a static object
// with a destructor.
__attribute__((destructor)) void my_fini()
{
    if (unloaded)
        return;
    unloaded = true;
    OSLibraryTerminating = 1;
    pkcs11api::C_ForcedFinalize();
    DeregisterEveryone();
    CTransportLink::ReleaseDefault();
    DestroyLibraryMutexes();
    Regwrapper::Discard();
}
