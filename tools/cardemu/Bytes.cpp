/*
 * Turns byte buffers into hexadecimal text and back. FromHex gathers two digits per byte through
 * Nibble and throws on bad text, while ToHex writes the pairs. The state-file functions wrap both
 * for a stream of blank-separated words and report bad input as false instead of throwing.
 */
#include "cardemu/Bytes.h"

#include <stdexcept>

namespace CardEmu
{

namespace
{
int Nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

Bytes FromHex(std::string_view text)
{
    Bytes out;
    // First digit of a pair while it waits for its second, or -1 between bytes: "4F" keeps 4 here,
    // then stores 4 << 4 | 15.
    int high = -1;
    for (char c : text)
    {
        if (c == ' ' || c == ':' || c == '-' || c == '\t')
        {
            if (high >= 0)
                throw std::invalid_argument("hex: separator inside a byte");
            continue;
        }
        int n = Nibble(c);
        if (n < 0)
            throw std::invalid_argument(std::string("hex: unexpected character '") + c + "'");
        if (high < 0)
        {
            high = n;
        }
        else
        {
            out.push_back(static_cast<std::uint8_t>(high << 4 | n));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("hex: odd number of digits");
    return out;
}

std::string ToHex(const Bytes& bytes, char separator)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        if (i != 0 && separator != '\0')
            out.push_back(separator);
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

std::string StateHex(const Bytes& bytes)
{
    // An empty word would vanish in a blank-separated stream and shift the words after it.
    return bytes.empty() ? "-" : ToHex(bytes, '\0');
}

bool ReadStateHex(std::istream& in, Bytes& out)
{
    std::string word;
    if (!(in >> word))
        return false;
    try
    {
        out = word == "-" ? Bytes{} : FromHex(word);
    }
    catch (const std::exception&)
    {
        // FromHex threw before the assignment, so `out` keeps its old value.
        return false;
    }
    return true;
}

} // namespace CardEmu
