/*
 * The public registry functions, each handing its arguments unchanged to the RegFile function of
 * the same name and returning that result as it is. Nothing is checked, locked or stored here, so
 * a change of behaviour belongs in RegFile, and a changed signature has to be changed in both
 * places.
 */
#include "Regwrapper.h"

#include "RegFile.h"

namespace Regwrapper
{
LONG OpenKey(HKEY parent, const TCHAR* subKey, DWORD mask, HKEY* handle)
{
    return RegFile::OpenKey(parent, subKey, mask, handle);
}

LONG CreateKey(HKEY parent, const TCHAR* subKey, DWORD mask, HKEY* handle, DWORD* disposition)
{
    return RegFile::CreateKey(parent, subKey, mask, handle, disposition);
}

LONG CloseKey(HKEY handle)
{
    return RegFile::CloseKey(handle);
}

LONG QueryValue(HKEY handle, const TCHAR* name, DWORD* type, unsigned char* data, DWORD* length)
{
    return RegFile::QueryValue(handle, name, type, data, length);
}

LONG SetValue(HKEY handle, const TCHAR* name, DWORD type, const unsigned char* data, DWORD length)
{
    return RegFile::SetValue(handle, name, type, data, length);
}

LONG EnumKey(HKEY handle, DWORD index, TCHAR* name, DWORD* length)
{
    return RegFile::EnumKey(handle, index, name, length);
}

// The default for type stands in the header's declaration and must not be repeated here.
LONG EnumValue(HKEY handle, DWORD index, TCHAR* name, DWORD* length, DWORD* type)
{
    return RegFile::EnumValue(handle, index, name, length, type);
}

LONG DeleteKey(HKEY parent, const TCHAR* subKey, DWORD mask)
{
    return RegFile::DeleteKey(parent, subKey, mask);
}

LONG DeleteKeyTree(HKEY parent, const TCHAR* subKey, DWORD mask)
{
    return RegFile::DeleteKeyTree(parent, subKey, mask);
}

LONG DeleteValue(HKEY handle, const TCHAR* name)
{
    return RegFile::DeleteValue(handle, name);
}

LONG Discard()
{
    return RegFile::Discard();
}

void SetFileLookSpan(unsigned long long span)
{
    RegFile::SetFileLookSpan(span);
}

#ifdef DUNVALE_REGISTRY_TESTING
// Declared under the same macro in the header, so this definition must stay inside the condition
// too.
void Testing::Forget()
{
    RegFile::Forget();
}
#endif
} // namespace Regwrapper
