// The 60-byte statement by which the library makes itself known to the maker's
// applets (PUT DATA at every connection). A machine setting, with the project's
// default when the setting is absent or malformed. It is a credential of sorts:
// never write it to a log.
#pragma once

#include "BinString.h"

namespace Prynn23Card
{
extern const char* const HostStatementKeyPath;
extern const char* const HostStatementValue;
const size_t HostStatementLength = 60;

CBinString GetHostStatement();
} // namespace Prynn23Card
