// The REGEDIT4 text: lines, key path order and the value line formats.
#pragma once

#include "Regwrapper.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace RegFormat
{
using Regwrapper::LONG;

constexpr size_t kMaxPath = 259;
constexpr std::string_view kHeader = "REGEDIT4";
constexpr std::string_view kEmptyRegistry = "REGEDIT4\r\n\r\n";

// Case is folded for ASCII letters only, so UTF-8 names compare byte for byte.
int ComparePath(std::string_view a, std::string_view b);
bool EqualNoCase(std::string_view a, std::string_view b);
bool BeginsWithNoCase(std::string_view text, std::string_view prefix);

// The line that starts at pos; it ends at LF, and one CR right before the LF is
// dropped. pos moves to the start of the next line.
std::string_view NextLine(std::string_view text, size_t& pos);

enum class ValueKind
{
    Other, // not a value of this library: skipped by lookups, written back as it is
    String,
    Dword,
    Binary
};

struct ValueLine
{
    ValueKind kind = ValueKind::Other;
    std::string_view name; // empty for the default value
    std::string_view rest; // from the equals sign on
};

// 0, or 1015 for "@" without "=", a quoted name without its closing quote, or a
// name not followed by "=".
LONG SplitValueLine(std::string_view line, ValueLine& out);

// Each gives 0, or 1 when the text cannot be read in its type.
LONG ReadString(std::string_view rest, std::string& text);
LONG ReadDword(std::string_view rest, uint32_t& value);
LONG ReadBinary(std::string_view rest, std::string& bytes);

std::string FormatString(std::string_view name, std::string_view text);
std::string FormatDword(std::string_view name, uint32_t value);
std::string FormatBinary(std::string_view name, const unsigned char* data, size_t length);

// The writer escapes nothing, so these are the texts it can write without
// changing what a reader sees.
bool IsWritableValueName(std::string_view name);
bool IsWritableStringData(std::string_view text);
bool IsWritableSubKey(std::string_view subKey);

// The "ProductVersion" line of a registry text, from its first quote to the end of
// the line; false when the text has none.
bool ProductVersionLine(std::string_view text, std::string_view& line);
} // namespace RegFormat
