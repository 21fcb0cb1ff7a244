// What the card token tests share: bytes of the emulator from the library's
// strings, and the blank-padded text fields of the token information.
#pragma once

#include <string>

#include "BinString.h"
#include "cardemu/Bytes.h"
#include "pkcs11.h"

namespace tokentest
{
inline CardEmu::Bytes ToBytes(const CBinString& s)
{
    const unsigned char* p = s;
    return CardEmu::Bytes(p, p + s.Length());
}

// The field without its blank padding.
inline std::string Field(const CK_UTF8CHAR* text, size_t n)
{
    std::string s(reinterpret_cast<const char*>(text), n);
    return s.substr(0, s.find_last_not_of(' ') + 1);
}
} // namespace tokentest
