// Test helper: the bytes of either byte-string copy as upper-case hexadecimal.
#ifndef DV_TESTS_HEXTEXT_H
#define DV_TESTS_HEXTEXT_H

#include <cstdio>
#include <string>

template <class S> std::string Hex(const S& s)
{
    std::string out;
    const unsigned char* p = s;
    char two[3];
    for (size_t i = 0; i < s.Length(); ++i)
    {
        snprintf(two, sizeof two, "%02X", p[i]);
        out += two;
    }
    return out;
}

#endif
