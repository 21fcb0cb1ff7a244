// The library's byte strings next to the emulator's byte vectors: the one way the tests turn
// either into the other, and into and out of hexadecimal text.
#pragma once

#include <string>

#include "BinString.h"
#include "cardemu/Bytes.h"

namespace bytestest
{
using CardEmu::Bytes;

inline Bytes ToBytes(const CBinString& s)
{
    const unsigned char* p = s;
    return Bytes(p, p + s.Length());
}

inline CBinString FromBytes(const Bytes& b)
{
    return CBinString(b.data(), b.size());
}

// Blanks, colons and dashes between the digit pairs are skipped.
inline CBinString Bin(const std::string& hex)
{
    return FromBytes(CardEmu::FromHex(hex));
}

// Upper-case digit pairs without separators.
inline std::string Hex(const Bytes& b)
{
    return CardEmu::ToHex(b, '\0');
}

inline std::string Hex(const CBinString& s)
{
    return Hex(ToBytes(s));
}
} // namespace bytestest
