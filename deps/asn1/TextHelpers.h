// Small text helpers. On this platform the text string is the narrow std::string.
#ifndef DV_TEXTHELPERS_H
#define DV_TEXTHELPERS_H

#include <string>
#include <vector>

namespace dunvale
{

typedef std::string tstring;

std::string ttostring(const tstring& s);
tstring stringtot(const std::string& s);
// Each wide character is cut to its low 8 bits.
std::string wtostring(const std::wstring& w);
tstring wtotstring(const std::wstring& w);
// Each byte is widened as a signed char: bytes from 0x80 become negative values.
std::wstring ttowstring(const tstring& s);
tstring ttolower(const tstring& s);

// A backslash before every '"' and '='.
tstring escape(const tstring& s);
// Drops every backslash and takes the character after it literally.
tstring unescape(const tstring& s);
// First c that does not follow a backslash; npos when there is none.
tstring::size_type find_first_non_escaped_of(const tstring& s, tstring::value_type c);
// Tokens between delimiters; runs of delimiters count as one, so no token is empty.
std::vector<tstring> Tokenise(const tstring& s, const tstring& delims);

} // namespace dunvale

extern "C"
{
    // Copy (free with free()) with every byte cut to 7 bits; null for null text.
    char* tchar2utf8(const char* text);
    // Copy (free with free()) of 7-bit text; null when any byte is 0x80 or above,
    // whether it starts a UTF-8 sequence or not, and for null text.
    char* utf8totchar(const char* text);
}

#endif
