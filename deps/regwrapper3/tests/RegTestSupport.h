// Shared fixture of the registry tests: every test gets its own home, system
// and temporary directories and an environment that names only what it sets.
#pragma once

#include "Regwrapper.h"
#include "UserHome.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace regtest
{
namespace fs = std::filesystem;
using namespace Regwrapper;
// Spelled out below where PC/SC's types of the same names may be in scope too.

// The fixtures are written with LF; files the library writes use CR LF.
inline std::string Crlf(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

inline std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& path, const std::string& content, mode_t mode = 0600)
{
    fs::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    chmod(path.c_str(), mode);
}

inline mode_t ModeOf(const fs::path& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline std::string EffectiveUser()
{
    passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

struct Value
{
    Regwrapper::LONG rc = -1;
    Regwrapper::DWORD type = 0;
    std::string bytes; // as QueryValue copies them (a string with its zero)
};

// Opens root\key for reading and reads one value with a size query first.
inline Value Read(Regwrapper::HKEY root, const char* key, const char* name)
{
    Value v;
    Regwrapper::HKEY h = nullptr;
    v.rc = OpenKey(root, key, REG_ACCESS_READ, &h);
    if (v.rc != ERROR_SUCCESS)
        return v;
    Regwrapper::DWORD length = 0;
    v.rc = QueryValue(h, name, &v.type, nullptr, &length);
    if (v.rc == ERROR_SUCCESS)
    {
        v.bytes.assign(length, '\0');
        v.rc = QueryValue(h, name, &v.type, reinterpret_cast<unsigned char*>(v.bytes.data()), &length);
        v.bytes.resize(length);
    }
    CloseKey(h);
    return v;
}

inline std::string Sz(const std::string& text)
{
    return text + std::string(1, '\0');
}

// Creates root\key and sets a string value in it.
inline Regwrapper::LONG WriteString(Regwrapper::HKEY root, const char* key, const char* name,
                                    const std::string& text)
{
    Regwrapper::HKEY h = nullptr;
    Regwrapper::LONG rc = CreateKey(root, key, REG_ACCESS_ALL, &h, nullptr);
    if (rc != ERROR_SUCCESS)
        return rc;
    rc = SetValue(h, name, REG_SZ, reinterpret_cast<const unsigned char*>(text.c_str()),
                  static_cast<Regwrapper::DWORD>(text.size() + 1));
    Regwrapper::LONG closed = CloseKey(h);
    return rc != ERROR_SUCCESS ? rc : closed;
}

class RegistryTest : public ::testing::Test
{
  public:
    void SetUp() override
    {
        char pattern[] = "/tmp/regwrapper-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        home = root / "home";
        sysconf = root / "sys";
        tmp = root / "tmp";
        fs::create_directories(home);
        fs::create_directories(sysconf);
        fs::create_directories(tmp);
        for (const char* name : kEnvironment)
        {
            const char* value = getenv(name);
            saved.emplace_back(name, value ? value : "", value != nullptr);
            unsetenv(name);
        }
        setenv("DUNVALE_HOME", home.c_str(), 1);
        Testing::SetLocationRoots(sysconf.c_str(), tmp.c_str());
        // The account running the tests has a home: a test gives one when it wants it.
        UserHome::Testing::SetDatabaseHome("");
    }

    void TearDown() override
    {
        Testing::Forget();
        UserHome::Testing::SetDatabaseHome(nullptr);
        for (auto& [name, value, set] : saved)
        {
            if (set)
                setenv(name.c_str(), value.c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    fs::path UserDir() const { return home / ".morvane"; }
    fs::path UserFile() const { return UserDir() / "registry"; }
    fs::path SystemFile() const { return sysconf / "usr/share/morvane/registry"; }
    fs::path EtcFile() const { return sysconf / "etc/morvane/registry"; }
    fs::path TmpUserDir() const { return tmp / ("tmpregistry-" + EffectiveUser()); }
    fs::path TmpNobodyDir() const { return tmp / "tmpregistry-nobody"; }

    void WriteUserRegistry(const std::string& text)
    {
        fs::create_directories(UserDir());
        chmod(UserDir().c_str(), 0700);
        WriteFile(UserFile(), text);
    }

    // No home at all: the temporary fall-backs and the system copies remain.
    void NoHome()
    {
        for (const char* name : kEnvironment)
            unsetenv(name);
    }

    static constexpr const char* kEnvironment[] = {"DUNVALE_HOME", "HOME", "HOMEDRIVE", "HOMEPATH", "USER"};
    fs::path root, home, sysconf, tmp;
    std::vector<std::tuple<std::string, std::string, bool>> saved;
};

// Lowers the file-size limit for as long as it lives; writes past it fail with
// EFBIG instead of raising SIGXFSZ. Works for root too.
class FileSizeLimit
{
  public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        m_handler = signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_saved;
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        signal(SIGXFSZ, m_handler);
    }

  private:
    rlimit m_saved;
    void (*m_handler)(int);
};

inline std::vector<std::string> DirectoryEntries(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    return names;
}

// Turns a table row's name into a test name.
template <class Row> std::string RowName(const ::testing::TestParamInfo<Row>& info)
{
    return info.param.name;
}
} // namespace regtest
