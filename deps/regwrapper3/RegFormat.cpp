/*
 * Reads and writes single lines of the REGEDIT4 text and keeps no state between calls. A reader
 * takes lines off with NextLine, has SplitValueLine cut a value line into name, rest and kind, and
 * hands the rest to the Read function of that kind, which counts on the prefix having been
 * matched. The Format functions build the same lines without escaping, so names and data have to
 * pass the IsWritable checks first. Returned views point into the caller's text and last only as
 * long as it does.
 */
#include "RegFormat.h"

#include <cstdio>

namespace RegFormat
{
namespace
{
// Works on unsigned char so that bytes from 0x80 up sort after ASCII whatever the sign of char.
// Folding to lower case also fixes the key order: '_' (0x5F) sorts before the letters.
unsigned char Fold(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool StartsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

const char kDigits[] = "0123456789abcdef";
} // namespace

int ComparePath(std::string_view a, std::string_view b)
{
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i)
    {
        unsigned char x = Fold(a[i]);
        unsigned char y = Fold(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    // The shorter path sorts first, so a key comes before its subkeys. Another key can still fall
    // between them: "A B" sorts before "A\C", as a space (0x20) is below the backslash (0x5C).
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && ComparePath(a, b) == 0;
}

bool BeginsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

std::string_view NextLine(std::string_view text, size_t& pos)
{
    size_t start = pos;
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos)
    {
        // Without a final LF the remainder is the last line and keeps a CR at its end; pos at
        // text.size() is what ends the callers' loops.
        pos = text.size();
        return text.substr(start);
    }
    pos = end + 1;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

LONG SplitValueLine(std::string_view line, ValueLine& out)
{
    out = ValueLine();
    if (line.empty())
        return Regwrapper::ERROR_SUCCESS;
    if (line[0] == '@')
    {
        if (line.size() < 2 || line[1] != '=')
            return Regwrapper::ERROR_REGISTRY_CORRUPT;
        out.name = line.substr(0, 0);
        out.rest = line.substr(1);
    }
    else if (line[0] == '"')
    {
        // The first quote after the opening one closes the name, as nothing is escaped.
        size_t close = line.find('"', 1);
        if (close == std::string_view::npos)
            return Regwrapper::ERROR_REGISTRY_CORRUPT;
        out.name = line.substr(1, close - 1);
        out.rest = line.substr(close + 1);
        if (out.rest.empty() || out.rest[0] != '=')
            return Regwrapper::ERROR_REGISTRY_CORRUPT;
    }
    else
    {
        // Other text succeeds with an empty name, just like the default value, so callers must
        // check the line's first character to tell them apart.
        return Regwrapper::ERROR_SUCCESS;
    }
    // The prefixes match in lower case only; "=DWORD:" stays Other.
    if (StartsWith(out.rest, "=\""))
        out.kind = ValueKind::String;
    else if (StartsWith(out.rest, "=dword:"))
        out.kind = ValueKind::Dword;
    else if (StartsWith(out.rest, "=hex:"))
        out.kind = ValueKind::Binary;
    return Regwrapper::ERROR_SUCCESS;
}

LONG ReadString(std::string_view rest, std::string& text)
{
    // The text runs to the last quote of the line, which must end the line.
    if (rest.size() < 3 || rest.back() != '"')
        return Regwrapper::ERROR_INVALID_FUNCTION;
    // Drops the leading =" and the closing quote, so inner quotes survive: ="a"b" has 6 characters
    // and the 3 kept are a"b.
    text.assign(rest.substr(2, rest.size() - 3));
    return Regwrapper::ERROR_SUCCESS;
}

LONG ReadDword(std::string_view rest, uint32_t& value)
{
    // Needs a rest that starts with the 7 characters "=dword:". At most 8 digits means 32 bits, so
    // the shift below loses nothing; "1f" gives 1 * 16 + 15 = 31.
    std::string_view digits = rest.substr(7);
    if (digits.empty() || digits.size() > 8)
        return Regwrapper::ERROR_INVALID_FUNCTION;
    uint32_t v = 0;
    for (char c : digits)
    {
        int d = HexDigit(c);
        if (d < 0)
            return Regwrapper::ERROR_INVALID_FUNCTION;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    value = v;
    return Regwrapper::ERROR_SUCCESS;
}

// Pairs up hex digits and skips separators wherever they stand, so "0a,ff" gives the bytes 0A FF.
// Backslashes and line breaks count as separators, which lets the rest span continuation lines. An
// odd digit count fails, and bytes changes only on success.
LONG ReadBinary(std::string_view rest, std::string& bytes)
{
    std::string out;
    int high = -1;
    for (char c : rest.substr(5))
    {
        if (c == ' ' || c == '\t' || c == ',' || c == '\\' || c == '\r' || c == '\n')
            continue;
        int d = HexDigit(c);
        if (d < 0)
            return Regwrapper::ERROR_INVALID_FUNCTION;
        if (high < 0)
        {
            high = d;
        }
        else
        {
            out.push_back(static_cast<char>((high << 4) | d));
            high = -1;
        }
    }
    if (high >= 0)
        return Regwrapper::ERROR_INVALID_FUNCTION;
    bytes.swap(out);
    return Regwrapper::ERROR_SUCCESS;
}

std::string FormatString(std::string_view name, std::string_view text)
{
    std::string line;
    if (name.empty())
    {
        line = "@";
    }
    else
    {
        line = "\"";
        line.append(name);
        line += "\"";
    }
    line += "=\"";
    line.append(text);
    line += "\"";
    return line;
}

std::string FormatDword(std::string_view name, uint32_t value)
{
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", value);
    std::string line = "\"";
    line.append(name);
    line += "\"=dword:";
    line += digits;
    return line;
}

std::string FormatBinary(std::string_view name, const unsigned char* data, size_t length)
{
    std::string line = "\"";
    line.append(name);
    line += "\"=hex:";
    // Two digits and a comma for each byte; the first has no comma, so this is one more than
    // needed.
    line.reserve(line.size() + length * 3);
    for (size_t i = 0; i < length; ++i)
    {
        if (i)
            line += ',';
        line += kDigits[data[i] >> 4];
        line += kDigits[data[i] & 0x0F];
    }
    return line;
}

bool IsWritableValueName(std::string_view name)
{
    return name.find_first_of("\r\n\"") == std::string_view::npos;
}

bool IsWritableStringData(std::string_view text)
{
    // Quotes are allowed here, unlike in names, because ReadString runs to the last quote of the
    // line.
    return text.find_first_of("\r\n") == std::string_view::npos;
}

bool IsWritableSubKey(std::string_view subKey)
{
    if (subKey.find_first_of("[]\r\n") != std::string_view::npos)
        return false;
    // One leading backslash is accepted, so "\A" passes as "A" does, while "\\A" still begins with
    // a backslash and fails below.
    if (!subKey.empty() && subKey[0] == '\\')
        subKey.remove_prefix(1);
    if (subKey.empty())
        return true;
    // Every component needs a name: no doubled or trailing backslash.
    return subKey.back() != '\\' && subKey.find("\\\\") == std::string_view::npos && subKey[0] != '\\';
}

bool ProductVersionLine(std::string_view text, std::string_view& line)
{
    size_t pos = 0;
    while (pos < text.size())
    {
        std::string_view l = NextLine(text, pos);
        size_t at = l.find("\"ProductVersion");
        if (at == std::string_view::npos)
            continue;
        // The first line with this opening decides: if the name goes on, or no string follows, the
        // search ends without trying later lines.
        if (!StartsWith(l.substr(at), "\"ProductVersion\"=\""))
            return false;
        line = l.substr(at);
        return true;
    }
    return false;
}
} // namespace RegFormat
