#include "StaticKeyStore.h"

#include <string>

#include "CardEntry.h"
#include "Regwrapper.h"

namespace JcKeys
{
const char* const kJavaCardKeyPath = "Software\\Dunvale\\Morvane\\2.0\\JavaCard";
const char* const kCardsSubKey = "Cards";

namespace
{
std::optional<Scp02::StaticKeys> ReadKeySet(const std::string& path)
{
    Regwrapper::HKEY key = nullptr;
    if (Regwrapper::OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), Regwrapper::REG_ACCESS_READ, &key) !=
        Regwrapper::ERROR_SUCCESS)
        return std::nullopt;
    auto keys = JcEntry::ReadKeys(key, "EncKey", "MacKey", "DekKey");
    Regwrapper::CloseKey(key);
    return keys;
}
} // namespace

std::optional<Scp02::StaticKeys> FindStaticKeys(const Scp02::Bytes& cardKey)
{
    const std::string machine = kJavaCardKeyPath;
    auto keys = ReadKeySet(machine + "\\" + kCardsSubKey + "\\" + JcEntry::KeyName(cardKey));
    if (!keys)
        keys = ReadKeySet(machine);
    // Keys are asked for once per channel: no copy of the registry stays
    // behind in this library, which may be unloaded at any time.
    Regwrapper::Discard();
    if (!keys)
        keys = JcEntry::Keys(cardKey);
    return keys;
}
} // namespace JcKeys
