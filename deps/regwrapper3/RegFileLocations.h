// Where the registry file is read from and written to.
#pragma once

#include "Regwrapper.h"

#include <string>

namespace RegFileLocations
{
// Reads the process's registry text: the user's file (refreshed from the system
// copy first), else the temporary fall-backs when there is no home directory, else
// a system copy, else a new empty registry at the first writable location.
// 0, or 1016 when no text can be had.
Regwrapper::LONG LoadRegistryFile(std::string& text);

// Replaces the registry at the first writable location with text, atomically.
// 0, or 1016 when no location can be used or the write fails (the old file stays).
Regwrapper::LONG WriteRegistryFile(const std::string& text);
} // namespace RegFileLocations
