/*
 * Looks up a fixed-length binary value in the machine registry on each call and falls back to a
 * compiled-in hexadecimal default, without telling the caller which was used.
 */
#include "HostStatement.h"

#include "RegHelpers.h"
#include "Regwrapper.h"

namespace Prynn23Card
{
const char* const HostStatementKeyPath = "Software\\Dunvale\\Morvane\\2.0";
const char* const HostStatementValue = "HostStatement";

CBinString ReadStatementSetting(const char* valueName, size_t length, const char* builtInHex)
{
    Regwrapper::HKEY key = nullptr;
    if (Regwrapper::OpenKey(HKEY_LOCAL_MACHINE, HostStatementKeyPath, Regwrapper::REG_ACCESS_READ, &key) ==
        Regwrapper::ERROR_SUCCESS)
    {
        CBinString value;
        const bool found = RegQueryBinary(key, valueName, value);
        Regwrapper::CloseKey(key);
        // The key is already closed here, whatever the outcome; 59 bytes where 60 are asked for
        // count as absent.
        if (found && value.Length() == length)
            return value;
    }
    return HexToBin(CBinString(builtInHex));
}

CBinString GetHostStatement()
{
    return ReadStatementSetting(HostStatementValue, HostStatementLength, DUNVALE_HOST_STATEMENT);
}
} // namespace Prynn23Card
