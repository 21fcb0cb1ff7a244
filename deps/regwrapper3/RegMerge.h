// A new system copy carried into a user's registry text, keeping all the user has.
#pragma once

#include <string>

namespace RegMerge
{
enum class Result
{
    Merged,
    UserUnreadable,   // the user's text does not read whole: nothing can be placed in it
    SystemUnreadable, // nor can anything be taken from the system copy
};

// The user's text with every key and value of the system copy that it lacks (values by name,
// without regard to type or case) added at its place: a value at the end of its key, a key
// before the first that sorts after it. The user's "ProductVersion" line becomes the system
// copy's; every other byte of the user's text stays as it is, and added lines end with CR LF.
// A text reads whole when it starts with "REGEDIT4", has a version line, and has no line the
// reader refuses (a key line without "]", a value name that does not close or is not followed
// by "=").
Result MergeSystemCopy(const std::string& user, const std::string& system, std::string& merged);
// The upper text with every key and value of the lower that it lacks, added as above; neither
// needs a version line, and the upper's stays.
Result MergeLayers(const std::string& upper, const std::string& lower, std::string& merged);
} // namespace RegMerge
