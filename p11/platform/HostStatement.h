// The 60-byte statement by which the library makes itself known to the maker's
// applets (PUT DATA once one of them is selected). A machine setting, with the project's
// default when the setting is absent or malformed. It is a credential of sorts:
// never write it to a log.
#pragma once

#include "BinString.h"

namespace Prynn23Card
{
extern const char* const HostStatementKeyPath;
extern const char* const HostStatementValue;
const size_t HostStatementLength = 60;
// PUT DATA of the host statement.
const unsigned int PutDataHostStatement = 0x00DA0100;

CBinString GetHostStatement();

// A binary machine setting under HostStatementKeyPath of exactly `length`
// bytes, else the built-in value (hexadecimal text).
CBinString ReadStatementSetting(const char* valueName, size_t length, const char* builtInHex);
} // namespace Prynn23Card
