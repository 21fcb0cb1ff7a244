// Win32-style access to the registry file that the token library and the
// desktop program share (REGEDIT4 text, one in-memory copy per process).
#pragma once

#include <cstdint>

namespace Regwrapper
{
typedef char TCHAR;
typedef int32_t LONG;
typedef uint32_t DWORD;

struct KeyHandle;
typedef KeyHandle* HKEY;

// Result codes, Win32 numbering.
enum : LONG
{
    ERROR_SUCCESS = 0,
    ERROR_INVALID_FUNCTION = 1,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_MORE_DATA = 234,
    ERROR_NO_MORE_ITEMS = 259,
    ERROR_REGISTRY_MUTEX = 416,
    ERROR_REGISTRY_CORRUPT = 1015,
    ERROR_REGISTRY_IO_FAILED = 1016,
    ERROR_NOT_REGISTRY_FILE = 1017,
    ERROR_KEY_HAS_CHILDREN = 1020,
};

// Value types.
enum : DWORD
{
    REG_SZ = 1,
    REG_BINARY = 3,
    REG_DWORD = 4,
};

// CreateKey dispositions.
enum : DWORD
{
    REG_CREATED_NEW_KEY = 1,
    REG_OPENED_EXISTING_KEY = 2,
};

// The library's own access bits: a handle reads with all of REG_ACCESS_READ and
// writes with all of REG_ACCESS_WRITE; REG_ACCESS_ALL is what read-write callers pass.
enum : DWORD
{
    REG_ACCESS_READ = 0x11C,
    REG_ACCESS_WRITE = 0x222,
    REG_ACCESS_ALL = 0x1033F,
};

LONG OpenKey(HKEY parent, const TCHAR* subKey, DWORD mask, HKEY* handle);
LONG CreateKey(HKEY parent, const TCHAR* subKey, DWORD mask, HKEY* handle, DWORD* disposition);
LONG CloseKey(HKEY handle);
LONG QueryValue(HKEY handle, const TCHAR* name, DWORD* type, unsigned char* data, DWORD* length);
LONG SetValue(HKEY handle, const TCHAR* name, DWORD type, const unsigned char* data, DWORD length);
LONG EnumKey(HKEY handle, DWORD index, TCHAR* name, DWORD* length);
// The index-th value name of the key, in file order; the default value has the empty name.
LONG EnumValue(HKEY handle, DWORD index, TCHAR* name, DWORD* length, DWORD* type = nullptr);
LONG DeleteKey(HKEY parent, const TCHAR* subKey, DWORD mask);
LONG DeleteKeyTree(HKEY parent, const TCHAR* subKey, DWORD mask);
LONG DeleteValue(HKEY handle, const TCHAR* name);
// Writes a changed registry back and lets go of the process's reference. When the
// write-back fails the copy stays in memory, still changed, and 1016 is returned.
LONG Discard();

// A span of calls that need not see what others write to the file meanwhile (a card lock the token
// library holds: one lock for a burst of calls, in the thread that holds it): the file is looked at
// once in a span, at its first open, and a later open of the same span trusts that look. Set for the
// calling thread; span 0 (outside any) looks at every open. Span numbers are never used twice.
void SetFileLookSpan(unsigned long long span);

#ifdef DUNVALE_REGISTRY_TESTING
namespace Testing
{
// Test builds only: where the system copies ("/usr/share/morvane", "/etc/morvane")
// and the temporary fall-backs ("/tmp") are looked for.
void SetLocationRoots(const char* sysconfPrefix, const char* tmpDir);
// How long a write-back waits for another process's lock on the file; answers
// the wait it replaces.
unsigned SetLockWait(unsigned milliseconds);
// Drops the in-memory registry and every handle without writing anything.
void Forget();
} // namespace Testing
#endif
} // namespace Regwrapper

#define DUNVALE_PREDEFINED_HKEY(v) (reinterpret_cast<Regwrapper::HKEY>(static_cast<uintptr_t>(v)))
#define HKEY_CLASSES_ROOT DUNVALE_PREDEFINED_HKEY(0x80000000u)
#define HKEY_CURRENT_USER DUNVALE_PREDEFINED_HKEY(0x80000001u)
#define HKEY_LOCAL_MACHINE DUNVALE_PREDEFINED_HKEY(0x80000002u)
