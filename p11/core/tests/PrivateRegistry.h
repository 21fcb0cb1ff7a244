// A private registry file for the token library of a test program.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace moduletest
{
// The directory of this program's registry; it goes when the program that
// made it ends (not a child of it), after the library has written back what it
// kept.
struct PrivateRegistryPlace
{
    std::string directory;
    std::string scardLibrary;
    pid_t owner = 0;
};

inline PrivateRegistryPlace& PrivateRegistry()
{
    static PrivateRegistryPlace* place = new PrivateRegistryPlace;
    return *place;
}

__attribute__((destructor(101))) inline void RemovePrivateRegistry()
{
    std::error_code ignored;
    if (!PrivateRegistry().directory.empty() && PrivateRegistry().owner == getpid())
        std::filesystem::remove_all(PrivateRegistry().directory, ignored);
}

// The library's registry for this process: a fresh file in a directory of its
// own, naming the PC/SC library the library binds (scrambled, as it reads it), or
// none, which binds pcsc-lite. Call before the library first reads its registry.
// Several test files of one program ask for it at start-up: they share the first one, and
// a program whose files want different PC/SC libraries is a build mistake, not a test result.
inline bool UsePrivateRegistry(const char* scardLibrary)
{
    PrivateRegistryPlace& place = PrivateRegistry();
    if (!place.directory.empty() && place.owner == getpid())
    {
        if (place.scardLibrary != (scardLibrary ? scardLibrary : ""))
        {
            std::fprintf(stderr, "test files of one program want different private registries\n");
            std::abort();
        }
        return setenv("DUNVALE_HOME", place.directory.c_str(), 1) == 0;
    }
    char pattern[] = "/tmp/dvmodule-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir)
        return false;
    place.directory = dir;
    place.scardLibrary = scardLibrary ? scardLibrary : "";
    place.owner = getpid();
    const std::string home = std::string(dir) + "/.morvane";
    if (mkdir(home.c_str(), 0700) != 0)
        return false;
    std::string text = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0]\r\n"
                       "\"ProductVersion\"=\"3.0.0\"\r\n";
    if (scardLibrary)
    {
        const std::string keyHex = DUNVALE_SCARDNAME_KEY;
        const std::string name = scardLibrary;
        std::string line = "\"SCardName\"=hex:";
        static const char digits[] = "0123456789abcdef";
        for (size_t i = 0; i < name.size(); ++i)
        {
            const size_t k = i % (keyHex.size() / 2);
            const unsigned char key =
                static_cast<unsigned char>(std::stoul(keyHex.substr(2 * k, 2), nullptr, 16));
            const unsigned char b = static_cast<unsigned char>(name[i]) ^ key;
            if (i)
                line += ',';
            line += digits[b >> 4];
            line += digits[b & 0x0F];
        }
        text += line + "\r\n";
    }
    text += "\r\n";
    std::ofstream file(home + "/registry", std::ios::binary);
    file << text;
    return file.good() && setenv("DUNVALE_HOME", dir, 1) == 0;
}

} // namespace moduletest
