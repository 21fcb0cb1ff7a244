// Typed reads and writes over an open key, each true for result 0. The byte
// string type (CBinString in the library) is a template argument so that the
// registry does not depend on the byte-string library: it needs a constructor
// from (const unsigned char*, length), Length() and a conversion to
// const unsigned char*.
#pragma once

#include "Regwrapper.h"

#include <string>
#include <type_traits>
#include <utility>

namespace Regwrapper
{
// The value's bytes as QueryValue hands them out, without a string's
// terminating zero, read under one lock.
LONG QueryValueBytes(HKEY handle, const TCHAR* name, DWORD* type, std::string& bytes);
} // namespace Regwrapper

namespace RegHelpersDetail
{
template <class Bytes, class = void> struct IsByteString : std::false_type
{
};
template <class Bytes>
struct IsByteString<Bytes, std::void_t<decltype(std::declval<const Bytes&>().Length())>> : std::true_type
{
};

template <class Bytes>
bool QueryTyped(Regwrapper::HKEY key, const char* name, Regwrapper::DWORD wanted, Bytes& value)
{
    Regwrapper::DWORD type = 0;
    std::string bytes;
    if (Regwrapper::QueryValueBytes(key, name, &type, bytes) != Regwrapper::ERROR_SUCCESS || type != wanted)
        return false;
    value = Bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return true;
}
} // namespace RegHelpersDetail

template <class Bytes, std::enable_if_t<RegHelpersDetail::IsByteString<Bytes>::value, int> = 0>
bool RegQueryString(Regwrapper::HKEY key, const char* name, Bytes& value)
{
    return RegHelpersDetail::QueryTyped(key, name, Regwrapper::REG_SZ, value);
}

template <class Bytes, std::enable_if_t<RegHelpersDetail::IsByteString<Bytes>::value, int> = 0>
bool RegQueryBinary(Regwrapper::HKEY key, const char* name, Bytes& value)
{
    return RegHelpersDetail::QueryTyped(key, name, Regwrapper::REG_BINARY, value);
}

bool RegQueryInteger(Regwrapper::HKEY key, const char* name, unsigned& value);

// A machine setting: a DWORD under HKEY_LOCAL_MACHINE "Software\Dunvale\Morvane\2.0";
// absent, unreadable or 0 is false.
bool RegMachineFlag(const char* name);

bool RegSetString(Regwrapper::HKEY key, const char* name, const unsigned char* text);

template <class Bytes, std::enable_if_t<RegHelpersDetail::IsByteString<Bytes>::value, int> = 0>
bool RegSetString(Regwrapper::HKEY key, const char* name, const Bytes& text)
{
    std::string data(reinterpret_cast<const char*>(static_cast<const unsigned char*>(text)), text.Length());
    data.push_back('\0');
    return Regwrapper::SetValue(key, name, Regwrapper::REG_SZ,
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<Regwrapper::DWORD>(data.size())) == Regwrapper::ERROR_SUCCESS;
}

template <class Bytes, std::enable_if_t<RegHelpersDetail::IsByteString<Bytes>::value, int> = 0>
bool RegSetBinary(Regwrapper::HKEY key, const char* name, const Bytes& bytes)
{
    return Regwrapper::SetValue(key, name, Regwrapper::REG_BINARY, static_cast<const unsigned char*>(bytes),
                                static_cast<Regwrapper::DWORD>(bytes.Length())) == Regwrapper::ERROR_SUCCESS;
}

bool RegSetInteger(Regwrapper::HKEY key, const char* name, unsigned value);
