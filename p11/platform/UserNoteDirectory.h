// Where the module's processes of one user leave each other notes (the PIN change notes, the
// turns at a reader): $XDG_RUNTIME_DIR/dunvale; when the runtime directory is missing or not this
// user's, or its folder is not this user's alone, ~/.morvane/pin-notes (DUNVALE_HOME for HOME, as
// the registry), and without a home of the user's, /tmp/dunvale-UID. A folder is used only when it
// is a real directory of this user that no one else may enter (0700); the trace (standard error)
// says once why one was passed over.
#pragma once

#include <string>

namespace UserNoteDirectory
{
// The first place that can hold the notes; empty when none can.
std::string Usable();
// A real directory of this user's that no one else may enter.
bool IsPrivate(const std::string& path);
// The directory made when missing (with the module's folder above it in the home); true when it is
// this user's alone then.
bool Make(const std::string& path);
} // namespace UserNoteDirectory
