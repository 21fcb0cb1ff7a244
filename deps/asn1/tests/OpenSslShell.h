// The openssl command line from the tests: run a command, read the file it wrote.
#pragma once

#include "Asn1TestSupport.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace asn1test
{

// The command's standard output; its error output is dropped.
inline std::string Shell(const std::string& command)
{
    std::string out;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    pclose(pipe);
    return out;
}

inline CBinString ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return CBinString(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

} // namespace asn1test
