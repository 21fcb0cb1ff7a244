/*
 * Converts, escapes and splits narrow text one char at a time, without decoding multibyte
 * sequences. The tstring functions return new strings and leave their arguments alone; the two C
 * functions return heap copies that the caller owns.
 */
#include "TextHelpers.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace dunvale
{

std::string ttostring(const tstring& s)
{
    return s;
}

tstring stringtot(const std::string& s)
{
    return s;
}

std::string wtostring(const std::wstring& w)
{
    std::string out;
    out.reserve(w.size());
    // Characters above 0xFF lose their high bits: U+20AC becomes the byte AC.
    for (wchar_t c : w)
        out.push_back(static_cast<char>(static_cast<unsigned char>(c & 0xFF)));
    return out;
}

tstring wtotstring(const std::wstring& w)
{
    return wtostring(w);
}

std::wstring ttowstring(const tstring& s)
{
    std::wstring out;
    out.reserve(s.size());
    // Byte E9 becomes -23, whose low 8 bits are still E9, so wtostring restores the original byte.
    for (char c : s)
        out.push_back(static_cast<wchar_t>(static_cast<signed char>(c)));
    return out;
}

tstring ttolower(const tstring& s)
{
    tstring out(s);
    // tolower is defined only for unsigned char values and EOF, so a negative char must be cast
    // first.
    for (char& c : out)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

tstring escape(const tstring& s)
{
    tstring out;
    out.reserve(s.size());
    for (char c : s)
    {
        if (c == '"' || c == '=')
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

tstring unescape(const tstring& s)
{
    tstring out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i)
    {
        if (s[i] == '\\')
        {
            // A backslash at the very end has nothing to protect and is dropped. Two in a row give
            // one.
            if (++i == s.size())
                break;
        }
        out.push_back(s[i]);
    }
    return out;
}

tstring::size_type find_first_non_escaped_of(const tstring& s, tstring::value_type c)
{
    for (size_t i = 0; i < s.size(); ++i)
    {
        // Steps over the escaped character as well: in a\=b=c the search for '=' returns 4, not 2.
        // A search for the backslash itself finds nothing.
        if (s[i] == '\\')
            ++i;
        else if (s[i] == c)
            return i;
    }
    return tstring::npos;
}

std::vector<tstring> Tokenise(const tstring& s, const tstring& delims)
{
    std::vector<tstring> tokens;
    // Skipping leading delimiters first means ",a,,b" yields "a" and "b", and text made only of
    // delimiters yields no token.
    size_t begin = s.find_first_not_of(delims);
    while (begin != tstring::npos)
    {
        const size_t end = s.find_first_of(delims, begin);
        tokens.push_back(s.substr(begin, end == tstring::npos ? tstring::npos : end - begin));
        begin = end == tstring::npos ? end : s.find_first_not_of(delims, end);
    }
    return tokens;
}

} // namespace dunvale

char* tchar2utf8(const char* text)
{
    if (!text)
        return nullptr;
    char* copy = strdup(text);
    if (!copy)
        return nullptr;
    // Byte E9 turns into 69, the letter i, so text beyond ASCII changes without any error.
    for (char* p = copy; *p; ++p)
        *p = static_cast<char>(*p & 0x7F);
    return copy;
}

char* utf8totchar(const char* text)
{
    if (!text)
        return nullptr;
    const size_t length = strlen(text);
    // The check comes before the allocation, so a refusal leaves nothing to free. Null can also
    // mean that memory ran out.
    for (size_t i = 0; i < length; ++i)
    {
        if (static_cast<unsigned char>(text[i]) >= 0x80)
            return nullptr;
    }
    // The extra zeroed byte is the terminator, which memcpy does not copy.
    char* copy = static_cast<char*>(calloc(length + 1, 1));
    if (copy)
        memcpy(copy, text, length);
    return copy;
}
