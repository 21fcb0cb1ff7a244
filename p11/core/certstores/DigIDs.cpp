/*
 * Keeps a token's list of certificates as registry values under the current user, one value name
 * per certificate. The constructor opens or creates the token's key, and the registry methods
 * share that handle until the destructor closes it. Additions are written at once, but removals
 * wait in memory for the destructor, so enumeration and lookup still report a queued name.
 */
#include "DigIDs.h"

#include "CapiStoreTokenSlot.h"
#include "CryptoAPI.h"
#include "RegHelpers.h"

#include <string>

namespace
{
const char* const TokensKey = "Software\\Dunvale\\Morvane\\2.0\\Cache\\Tokens\\";
// Value names are SHA-1 texts, but a longer name must not end the walk.
constexpr Regwrapper::DWORD MaxNameLength = 16383;

std::string Text(const CBinString& bytes)
{
    return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(bytes)),
                       bytes.Length());
}
} // namespace

CDigIDs::CDigIDs(const CBinString& serial)
{
    // Serial 1234 gives a path ending in Tokens\1234\DigIDs, so each serial has its own list.
    const std::string path = std::string(TokensKey) + Text(serial) + "\\DigIDs";
    Regwrapper::DWORD disposition = 0;
    if (Regwrapper::CreateKey(HKEY_CURRENT_USER, path.c_str(), Regwrapper::REG_ACCESS_ALL, &m_key,
                              &disposition) != Regwrapper::ERROR_SUCCESS)
        m_key = nullptr;
}

CDigIDs::~CDigIDs()
{
    if (!m_key)
        return;
    for (const CBinString& removal : m_removals)
    {
        CBinString name;
        // Deleting a value can shift later indices, so the walk ends there and the next removal
        // starts again at 0.
        for (unsigned index = 0; EnumDigIDs(index, name); ++index)
        {
            if (name == removal)
            {
                Regwrapper::DeleteValue(m_key, Text(name).c_str());
                break;
            }
        }
    }
    Regwrapper::CloseKey(m_key);
}

bool CDigIDs::AddDigIDByCertValue(const CBinString& der)
{
    return m_key && RegSetInteger(m_key, Text(CryptoAPI::CertKey(der)).c_str(), 1);
}

bool CDigIDs::GetDigIDCertValue(const CBinString& name, CBinString& der)
{
    // Works without the registry key, and does not check that the name is registered.
    return DirectAccessCachedCert(name, der);
}

void CDigIDs::RemoveDigID(const CBinString& name)
{
    if (m_removals.size() < MaxRemovals)
        m_removals.push_back(name);
}

bool CDigIDs::EnumDigIDs(unsigned index, CBinString& name)
{
    if (!m_key)
        return false;
    std::vector<char> buffer(MaxNameLength + 1);
    Regwrapper::DWORD length = MaxNameLength + 1;
    if (Regwrapper::EnumValue(m_key, index, buffer.data(), &length) != Regwrapper::ERROR_SUCCESS)
        return false;
    // The length went in as the buffer's size and now counts the name's characters.
    name = CBinString(reinterpret_cast<const unsigned char*>(buffer.data()), length);
    return true;
}

bool CDigIDs::FindDigID(const CBinString& name)
{
    CBinString registered;
    for (unsigned index = 0; EnumDigIDs(index, registered); ++index)
        if (registered == name)
            return true;
    return false;
}
