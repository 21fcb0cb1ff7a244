// A private registry file for the token library of a test program.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace moduletest
{
// The library's registry for this process: a fresh file in a directory of its
// own, naming the PC/SC library the library binds (scrambled, as it reads it), or
// none, which binds pcsc-lite. Call before the library first reads its registry.
inline bool UsePrivateRegistry(const char* scardLibrary)
{
    char pattern[] = "/tmp/dvmodule-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir)
        return false;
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
