// A home directory of a test's own: HOME names it (the certificate store
// follows HOME alone) and DUNVALE_HOME is unset, so the registry lives there
// too. Removed, and the old environment restored, afterwards.
#pragma once

#include "RegHelpers.h"
#include "Regwrapper.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace certtest
{
class CHome
{
  public:
    CHome()
    {
        char dir[] = "/tmp/dunvale-cert-XXXXXX";
        if (mkdtemp(dir))
            m_dir = dir;
        Save("HOME", m_home);
        Save("DUNVALE_HOME", m_dunvaleHome);
        setenv("HOME", m_dir.c_str(), 1);
        unsetenv("DUNVALE_HOME");
    }
    ~CHome()
    {
        Restore("HOME", m_home);
        Restore("DUNVALE_HOME", m_dunvaleHome);
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    CHome(const CHome&) = delete;
    CHome& operator=(const CHome&) = delete;

    const std::string& Dir() const { return m_dir; }
    std::string Morvane() const { return m_dir + "/.morvane"; }

  private:
    static void Save(const char* name, std::optional<std::string>& slot)
    {
        if (const char* value = std::getenv(name))
            slot = value;
    }
    static void Restore(const char* name, const std::optional<std::string>& slot)
    {
        if (slot)
            setenv(name, slot->c_str(), 1);
        else
            unsetenv(name);
    }

    std::string m_dir;
    std::optional<std::string> m_home;
    std::optional<std::string> m_dunvaleHome;
};

// The LastChangeTime the registry keeps for a token serial number; "<none>" without one.
template <class Bytes> Bytes StoredLastChange(const std::string& serial)
{
    const std::string path = "Software\\Dunvale\\Morvane\\2.0\\Cache\\Tokens\\" + serial;
    Regwrapper::HKEY key = nullptr;
    Bytes value("<none>");
    if (Regwrapper::OpenKey(HKEY_CURRENT_USER, path.c_str(), Regwrapper::REG_ACCESS_READ, &key) ==
        Regwrapper::ERROR_SUCCESS)
    {
        RegQueryString(key, "LastChangeTime", value);
        Regwrapper::CloseKey(key);
    }
    return value;
}

inline std::string Hex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < n; ++i)
    {
        if (i)
            text += ' ';
        text += digits[p[i] >> 4];
        text += digits[p[i] & 0x0F];
    }
    return text;
}
} // namespace certtest
