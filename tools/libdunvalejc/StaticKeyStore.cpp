#include "StaticKeyStore.h"

#include <string>

#include "Regwrapper.h"
#include "RegHelpers.h"

namespace JcKeys
{
const char* const kJavaCardKeyPath = "Software\\Dunvale\\Morvane\\2.0\\JavaCard";
const char* const kCardsSubKey = "Cards";

namespace
{
bool ReadKey(Regwrapper::HKEY key, const char* name, Scp02::Bytes& value)
{
    Regwrapper::DWORD type = 0;
    std::string bytes;
    if (Regwrapper::QueryValueBytes(key, name, &type, bytes) != Regwrapper::ERROR_SUCCESS ||
        type != Regwrapper::REG_BINARY || bytes.size() != Scp02::kKeyLength)
        return false;
    value.assign(bytes.begin(), bytes.end());
    return true;
}

std::optional<Scp02::StaticKeys> ReadKeySet(const std::string& path)
{
    Regwrapper::HKEY key = nullptr;
    if (Regwrapper::OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), Regwrapper::REG_ACCESS_READ, &key) !=
        Regwrapper::ERROR_SUCCESS)
        return std::nullopt;
    Scp02::StaticKeys keys;
    const bool complete = ReadKey(key, "EncKey", keys.enc) && ReadKey(key, "MacKey", keys.mac) &&
                          ReadKey(key, "DekKey", keys.dek);
    Regwrapper::CloseKey(key);
    if (!complete)
        return std::nullopt;
    return keys;
}

std::string Hex(const Scp02::Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t b : bytes)
    {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0F]);
    }
    return text;
}
} // namespace

std::optional<Scp02::StaticKeys> FindStaticKeys(const Scp02::Bytes& cardKey)
{
    const std::string machine = kJavaCardKeyPath;
    auto keys = ReadKeySet(machine + "\\" + kCardsSubKey + "\\" + Hex(cardKey));
    if (!keys)
        keys = ReadKeySet(machine);
    // Keys are asked for once per channel: no copy of the registry stays
    // behind in this library, which may be unloaded at any time.
    Regwrapper::Discard();
    return keys;
}
} // namespace JcKeys
