// Binding of the credential manager: a function table handed in through the
// C_Initialize arguments, or taken from the outside library libdunvalecmgr, or,
// when that library is not installed, the built-in manager's table.
#ifndef DUNVALE_CREDMANBINDING_H
#define DUNVALE_CREDMANBINDING_H

#include "pkcs11.h"

#include <cstdint>

extern "C"
{
    // Every entry is one 64-bit word.
    struct T_CMI_FUNCTION_LIST
    {
        uint64_t version; // 0: unusable
        unsigned long (*AcquireContext)(unsigned long type, void* callbacks, unsigned long* context);
        unsigned long (*ReleaseContext)(unsigned long context);
        unsigned long (*EnrolCredentials)(unsigned long context, unsigned long* credentialIds,
                                          unsigned long count, unsigned char* label);
        unsigned long (*AuthenticateCredentials)(unsigned long context, void* rows, unsigned long rowCount,
                                                 unsigned char* label);
    };

    // Stores the table's address through its argument; what it returns is not used.
    typedef unsigned long (*T_CMI_GET_FUNCTION_LIST)(T_CMI_FUNCTION_LIST** table);

    // The typed list that pReserved of CK_C_INITIALIZE_ARGS may point to.
    struct T_CMI_INIT_ENTRY
    {
        uint64_t type;
        uint64_t value;
        uint64_t unused;
    };
    struct T_CMI_INIT_LIST
    {
        T_CMI_INIT_ENTRY* entries;
        uint64_t count;
    };
}

// Entry type whose value is a T_CMI_GET_FUNCTION_LIST.
constexpr uint64_t CMI_ENTRY_GET_FUNCTION_LIST = 0x80000011;
constexpr const char* CMI_LIBRARY_NAME = "libdunvalecmgr.so.3.5";

// False when pReserved of the arguments is given but cannot be read as the typed
// list (an address in the null page, misaligned or unmapped), or names a getter
// in the null page. Looks at the list on every call, bound or not.
bool CredManArgumentsReadable(CK_C_INITIALIZE_ARGS_PTR args);
// Binds the credential manager once per process; true when a usable table is
// bound. A failed binding forgets the getter it tried, so that a later
// C_Initialize with other arguments starts afresh.
bool LoadCredMan(CK_C_INITIALIZE_ARGS_PTR args);
// The bound table, or null.
const T_CMI_FUNCTION_LIST* BoundCredManFunctions();

// The built-in manager (with the authentication layer).
namespace InternalCredentialManager
{
extern T_CMI_FUNCTION_LIST functions;
}
// Set while the table came from a function-list getter (the authentication layer reads it).
extern bool CredentialManagerBoundByGetter;

#endif
