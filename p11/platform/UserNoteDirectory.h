// Where the module's processes of one user leave each other notes (the PIN change notes, the
// turns at a reader). The places, in order: $XDG_RUNTIME_DIR/dunvale; ~/.morvane/pin-notes in the
// account's home (UserHome::Module: DUNVALE_HOME, HOME, else the password database's);
// /tmp/dunvale-UID, only for a user whose home cannot hold them (and only then looked at). A place
// is used only when it is a real directory of this user that no one else may enter (0700), below a
// runtime directory or home of this user's, and only once its file was made there: a place refused
// or failing is said once on standard error with the reason, and the next is tried.
//
// One user's processes run with and without a runtime directory (a desktop session beside cron,
// ssh, su): a note goes to every place that takes it and is read from every place, so that they
// all see it; the home (or /tmp, where the home cannot serve) is the place they share.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace UserNoteDirectory
{
// Every place that holds notes now (refused ones passed over): where the notes are read.
std::vector<std::string> Existing();
// Every place's directory, whether it holds notes or not: where a note could appear.
std::vector<std::string> AllPlaces();
// make(directory) in the runtime directory's place and the home's, and in /tmp's when the home's
// did not take it; make answers false with errno set when it failed. True when a place took it.
bool InEveryPlace(const std::function<bool(const std::string& directory)>& make);
// make(directory) in the first place that takes it.
bool InFirstPlace(const std::function<bool(const std::string& directory)>& make);
// A real directory of this user's that no one else may enter.
bool IsPrivate(const std::string& path);
} // namespace UserNoteDirectory
