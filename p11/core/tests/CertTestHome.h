// A home directory of a test's own: HOME names it (the certificate store
// follows HOME alone) and DUNVALE_HOME is unset, so the registry lives there
// too. Removed, and the old environment restored, afterwards.
#pragma once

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
