#include "CredManBinding.h"

#include "OSLayer.h"

#include <array>
#include <fcntl.h>
#include <unistd.h>

namespace
{
T_CMI_GET_FUNCTION_LIST getter = nullptr;
T_CMI_FUNCTION_LIST* table = nullptr;
// The outside library stays loaded for the life of the process once loaded.
OSLIBRARY library = nullptr;

// Below this address nothing can be mapped: a pointer there is no list and no
// function.
constexpr uintptr_t NullPageEnd = 0x10000;
constexpr uint64_t MostEntries = 8;

// The application's pointer may point anywhere: the kernel copies the bytes
// through a pipe, so an unreadable address gives an error instead of a crash.
bool CopyFromCaller(const void* address, void* copy, size_t length)
{
    const auto at = reinterpret_cast<uintptr_t>(address);
    if (at < NullPageEnd || at % alignof(uint64_t) != 0)
        return false;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    const bool copied = write(ends[1], address, length) == static_cast<ssize_t>(length) &&
                        read(ends[0], copy, length) == static_cast<ssize_t>(length);
    close(ends[0]);
    close(ends[1]);
    return copied;
}

// The entries of the typed list in pReserved, none when there is no list or its
// count is outside 1 to 8; false when the list cannot be read.
bool ReadInitEntries(CK_C_INITIALIZE_ARGS_PTR args, std::array<T_CMI_INIT_ENTRY, MostEntries>& entries,
                     uint64_t& count)
{
    count = 0;
    if (!args || !args->pReserved)
        return true;
    T_CMI_INIT_LIST list{};
    if (!CopyFromCaller(args->pReserved, &list, sizeof list))
        return false;
    if (list.count < 1 || list.count > MostEntries)
        return true;
    if (!CopyFromCaller(list.entries, entries.data(), list.count * sizeof(T_CMI_INIT_ENTRY)))
        return false;
    count = list.count;
    return true;
}

// The first entry that carries a getter, or null.
const T_CMI_INIT_ENTRY* GetterEntry(const std::array<T_CMI_INIT_ENTRY, MostEntries>& entries, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i)
        if (entries[i].type == CMI_ENTRY_GET_FUNCTION_LIST)
            return &entries[i];
    return nullptr;
}

// The getter of the list in the arguments; found tells whether the list named
// one. An unreadable list counts as one that names no usable getter.
T_CMI_GET_FUNCTION_LIST GetterFromArguments(CK_C_INITIALIZE_ARGS_PTR args, bool& found)
{
    std::array<T_CMI_INIT_ENTRY, MostEntries> entries;
    uint64_t count = 0;
    found = true;
    if (!ReadInitEntries(args, entries, count))
        return nullptr;
    const T_CMI_INIT_ENTRY* entry = GetterEntry(entries, count);
    found = entry != nullptr;
    return entry ? reinterpret_cast<T_CMI_GET_FUNCTION_LIST>(entry->value) : nullptr;
}

bool Fail()
{
    getter = nullptr;
    table = nullptr;
    CredentialManagerBoundByGetter = false;
    return false;
}

} // namespace

bool CredManArgumentsReadable(CK_C_INITIALIZE_ARGS_PTR args)
{
    std::array<T_CMI_INIT_ENTRY, MostEntries> entries;
    uint64_t count = 0;
    if (!ReadInitEntries(args, entries, count))
        return false;
    // A null getter is the binding's own failure; one in the null page is no function.
    const T_CMI_INIT_ENTRY* entry = GetterEntry(entries, count);
    return !entry || entry->value == 0 || entry->value >= NullPageEnd;
}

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
            // Fingerprints are then entered through the outside manager.
            CredentialManagerBoundByGetter = true;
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
