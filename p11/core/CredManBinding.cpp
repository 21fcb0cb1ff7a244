#include "CredManBinding.h"

#include "OSLayer.h"

namespace
{
T_CMI_GET_FUNCTION_LIST getter = nullptr;
T_CMI_FUNCTION_LIST* table = nullptr;
// The outside library stays loaded for the life of the process once loaded.
OSLIBRARY library = nullptr;

// The getter of the first entry of the given type, when the list holds 1 to 8
// entries; found tells whether there was such an entry.
T_CMI_GET_FUNCTION_LIST GetterFromArguments(CK_C_INITIALIZE_ARGS_PTR args, bool& found)
{
    found = false;
    if (!args || !args->pReserved)
        return nullptr;
    const auto* list = static_cast<const T_CMI_INIT_LIST*>(args->pReserved);
    if (list->count < 1 || list->count > 8 || !list->entries)
        return nullptr;
    for (uint64_t i = 0; i < list->count; ++i)
    {
        if (list->entries[i].type == CMI_ENTRY_GET_FUNCTION_LIST)
        {
            found = true;
            return reinterpret_cast<T_CMI_GET_FUNCTION_LIST>(list->entries[i].value);
        }
    }
    return nullptr;
}

bool Fail()
{
    getter = nullptr;
    table = nullptr;
    return false;
}

// The built-in manager knows no credential yet: nothing can be enrolled or
// authenticated through it.
constexpr unsigned long CMI_NOT_SUPPORTED = 0x80100004;
unsigned long nextContext = 1;

unsigned long AcquireContext(unsigned long, void*, unsigned long* context)
{
    if (!context)
        return CKR_ARGUMENTS_BAD;
    *context = nextContext++;
    return CKR_OK;
}

unsigned long ReleaseContext(unsigned long)
{
    return CKR_OK;
}

unsigned long EnrolCredentials(unsigned long, unsigned long*, unsigned long, unsigned char*)
{
    return CMI_NOT_SUPPORTED;
}

unsigned long AuthenticateCredentials(unsigned long, void*, unsigned long, unsigned char*)
{
    return CMI_NOT_SUPPORTED;
}
} // namespace

T_CMI_FUNCTION_LIST InternalCredentialManager::functions = {1, AcquireContext, ReleaseContext,
                                                            EnrolCredentials, AuthenticateCredentials};

bool LoadCredMan(CK_C_INITIALIZE_ARGS_PTR args)
{
    for (;;)
    {
        if (table)
            return table->version != 0 || Fail();
        if (getter)
        {
            getter(&table);
            if (!table)
                return Fail();
            continue;
        }
        bool found = false;
        getter = GetterFromArguments(args, found);
        if (found)
        {
            if (!getter)
                return Fail();
            continue;
        }
        if (library)
        {
            getter =
                reinterpret_cast<T_CMI_GET_FUNCTION_LIST>(OSGetProcAddress(library, "CMI_GetFunctionList"));
            if (!getter)
                return Fail();
            continue;
        }
        if (OSLoadLibrary(CMI_LIBRARY_NAME, &library) == CKR_OK)
            continue;
        library = nullptr;
        table = &InternalCredentialManager::functions;
        return true;
    }
}

const T_CMI_FUNCTION_LIST* BoundCredManFunctions()
{
    return table;
}
