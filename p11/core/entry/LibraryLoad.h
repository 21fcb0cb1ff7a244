// Load and unload of the token library and the names exported for them.
#ifndef DUNVALE_LIBRARYLOAD_H
#define DUNVALE_LIBRARYLOAD_H

#define DUNVALE_EXPORT __attribute__((visibility("default")))

// At process exit the C library destroys static objects before it runs
// my_fini; from the first C_Initialize on, my_fini runs first, while the
// objects that the initialisation made or used are still there. Once per image.
void UnloadBeforeLaterStaticDestructors();

extern "C"
{
    // Makes the initialisation mutex (and the library's other process-wide mutex),
    // then RegisterEveryone (Registrars.h).
    DUNVALE_EXPORT void Initialize();
    // Run by the dynamic loader: my_init before every other static initialiser of
    // the library, my_fini before their destructors when the library is unloaded.
    DUNVALE_EXPORT void my_init();
    DUNVALE_EXPORT void my_fini();
    // Empty; calling it keeps the object with the entry points in every link.
    DUNVALE_EXPORT void PKCS11SwitchFoolTheLinker();
}

#endif
