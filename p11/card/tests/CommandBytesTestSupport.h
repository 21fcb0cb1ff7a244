// What the command sets' APDU tables share: bytes written in hexadecimal,
// with blanks where they help the reader.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "TransportTestSupport.h"

namespace cardtest
{
using transporttest::Hex;

inline CBinString H(const std::string& hex)
{
    return transporttest::Bin(hex);
}

inline std::string NoBlanks(std::string s)
{
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    return s;
}

// hexByte n times over.
inline std::string Repeat(const std::string& hexByte, std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += hexByte;
    return s;
}

// n bytes of b.
inline CBinString Fill(std::size_t n, unsigned char b)
{
    CBinString s;
    s.Pad(n, b);
    return s;
}
} // namespace cardtest
