// Byte buffers and hexadecimal text for the card emulator.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace CardEmu
{

using Bytes = std::vector<std::uint8_t>;

// Accepts upper or lower case; blanks, colons and dashes between digit pairs are ignored.
// Throws std::invalid_argument on any other character or an odd digit count.
Bytes FromHex(std::string_view text);

// Upper-case pairs; `separator` goes between pairs when not '\0'.
std::string ToHex(const Bytes& bytes, char separator = ' ');

// A word of a state file: the bytes in hex, "-" for none; and the same read back (false when the
// next word is missing or no hex).
std::string StateHex(const Bytes& bytes);
bool ReadStateHex(std::istream& in, Bytes& out);

inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace CardEmu
