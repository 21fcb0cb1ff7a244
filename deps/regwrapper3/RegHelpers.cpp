/*
 * Typed helpers over the registry calls, giving true only when the call succeeds and, for reads,
 * the stored type fits. Reads go through QueryValueBytes, which fetches type and bytes in one
 * call, so no buffer size has to be asked for first.
 */
#include "RegHelpers.h"

#include "RegFile.h"

#include <cstring>

Regwrapper::LONG Regwrapper::QueryValueBytes(HKEY handle, const TCHAR* name, DWORD* type, std::string& bytes)
{
    return RegFile::QueryValueBytes(handle, name, type, bytes);
}

bool RegQueryInteger(Regwrapper::HKEY key, const char* name, unsigned& value)
{
    Regwrapper::DWORD type = 0;
    std::string bytes;
    if (Regwrapper::QueryValueBytes(key, name, &type, bytes) != Regwrapper::ERROR_SUCCESS ||
        type != Regwrapper::REG_DWORD || bytes.size() != sizeof value)
        return false;
    // Type and size were checked above, so the copy fills value exactly; on failure the caller's
    // value is left as it was.
    std::memcpy(&value, bytes.data(), sizeof value);
    return true;
}

bool RegSetString(Regwrapper::HKEY key, const char* name, const unsigned char* text)
{
    if (!text)
        return false;
    // The stored length counts the terminating zero: "abc" is passed as 4 bytes.
    size_t length = std::strlen(reinterpret_cast<const char*>(text)) + 1;
    return Regwrapper::SetValue(key, name, Regwrapper::REG_SZ, text,
                                static_cast<Regwrapper::DWORD>(length)) == Regwrapper::ERROR_SUCCESS;
}

bool RegSetInteger(Regwrapper::HKEY key, const char* name, unsigned value)
{
    return Regwrapper::SetValue(key, name, Regwrapper::REG_DWORD,
                                reinterpret_cast<const unsigned char*>(&value),
                                sizeof value) == Regwrapper::ERROR_SUCCESS;
}

bool RegMachineFlag(const char* name)
{
    Regwrapper::HKEY key = nullptr;
    if (Regwrapper::OpenKey(HKEY_LOCAL_MACHINE, "Software\\Dunvale\\Morvane\\2.0",
                            Regwrapper::REG_ACCESS_READ, &key) != Regwrapper::ERROR_SUCCESS)
        return false;
    unsigned value = 0;
    const bool present = RegQueryInteger(key, name, value);
    // The handle is closed before the result is judged, so both outcomes release it.
    Regwrapper::CloseKey(key);
    return present && value != 0;
}
