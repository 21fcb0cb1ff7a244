// Where the registry file is read from and written to.
#pragma once

#include "Regwrapper.h"

#include <functional>
#include <string>

namespace RegFileLocations
{
// Reads the process's registry text: the user's file (refreshed from the system
// copy first), else the temporary fall-backs when there is no home directory, else
// a system copy, else a new empty registry at the first writable location.
// 0, or 1016 when no text can be had.
Regwrapper::LONG LoadRegistryFile(std::string& text);

// True when the last LoadRegistryFile read the user's file and loading again would read
// the same file, unchanged, with the system copy as it stood then: two looks at the
// files instead of a reading.
bool LoadedFileUnchanged();

// Replaces the registry at the first writable location, atomically, with the text
// that compose makes from the file there now (null when there is none yet). Holds
// an exclusive lock on the lock file beside it meanwhile, so writers of other
// processes take turns; the lock is waited for only a bounded time. 0, or 1016
// when no location can be used, the lock is not had, or the write fails (the old
// file stays).
Regwrapper::LONG WriteRegistryFile(const std::function<std::string(const std::string* current)>& compose);
} // namespace RegFileLocations
