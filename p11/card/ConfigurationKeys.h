// The machine keys that hold card models and card profiles: the current
// product key first, then the one an older installation left behind.
#pragma once

#include <string>
#include <vector>

#include "Regwrapper.h"

namespace CardConfiguration
{
inline const char* const CardsKey = "Software\\Dunvale\\Morvane\\2.0\\Cards";
inline const char* const CardsKeyOld = "Software\\Dunvale\\Morvane\\1.0.9\\Cards";
inline const char* const ProfilesKey = "Software\\Dunvale\\Morvane\\2.0\\Profiles";
inline const char* const ProfilesKeyOld = "Software\\Dunvale\\Morvane\\1.0.9\\Profiles";

// Subkey names are kept in 64-byte fields, with their terminating zero.
constexpr Regwrapper::DWORD NameField = 64;

// Opens `key` for reading, else `fallBack`; null when neither opens.
inline Regwrapper::HKEY OpenForReading(const std::string& key, const std::string& fallBack)
{
    Regwrapper::HKEY handle = nullptr;
    if (Regwrapper::OpenKey(HKEY_LOCAL_MACHINE, key.c_str(), Regwrapper::REG_ACCESS_READ, &handle) ==
        Regwrapper::ERROR_SUCCESS)
        return handle;
    if (Regwrapper::OpenKey(HKEY_LOCAL_MACHINE, fallBack.c_str(), Regwrapper::REG_ACCESS_READ, &handle) ==
        Regwrapper::ERROR_SUCCESS)
        return handle;
    return nullptr;
}

// The names of the key's direct subkeys in registry order; a name that does
// not fit its field is left out.
inline std::vector<std::string> SubKeyNames(Regwrapper::HKEY key)
{
    std::vector<std::string> names;
    for (Regwrapper::DWORD index = 0;; ++index)
    {
        char name[NameField];
        Regwrapper::DWORD length = NameField;
        const Regwrapper::LONG rc = Regwrapper::EnumKey(key, index, name, &length);
        if (rc == Regwrapper::ERROR_MORE_DATA)
            continue;
        if (rc != Regwrapper::ERROR_SUCCESS)
            break;
        names.emplace_back(name, length);
    }
    return names;
}
} // namespace CardConfiguration
