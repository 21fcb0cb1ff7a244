#include "UserNoteDirectory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// A place for the notes: its directory, and the directory above it that must be the user's for it
// to count (empty: none to check).
struct Place
{
    std::string directory;
    std::string owner;
};

std::string Uid(uid_t uid)
{
    return std::to_string(static_cast<unsigned long>(uid));
}

// Why the place cannot hold this user's notes; empty when it can (a directory missing yet is made
// at the first renewal).
std::string Refusal(const Place& place)
{
    struct stat st;
    if (!place.owner.empty())
    {
        if (stat(place.owner.c_str(), &st) != 0)
            return place.owner + " cannot be used (" + std::strerror(errno) + ")";
        if (!S_ISDIR(st.st_mode))
            return place.owner + " is not a directory";
        if (st.st_uid != geteuid())
            return place.owner + " belongs to uid " + Uid(st.st_uid);
    }
    if (lstat(place.directory.c_str(), &st) != 0)
        return errno == ENOENT ? std::string() : std::string(std::strerror(errno));
    if (S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode))
        return "it is not a directory";
    if (st.st_uid != geteuid())
        return "it belongs to uid " + Uid(st.st_uid);
    if ((st.st_mode & 077) != 0)
    {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("others may enter it (mode ") + mode + ")";
    }
    return std::string();
}

// Said once a process for each place and reason: the notes are read at every card lock.
void TellRefused(const Place& place, const std::string& why)
{
    static std::mutex lock;
    static std::set<std::string> told;
    const std::string line = "dunvalep11: PIN change notes not kept in " + place.directory + ": " + why;
    std::lock_guard<std::mutex> guard(lock);
    if (told.insert(line).second)
        std::fprintf(stderr, "%s\n", line.c_str());
}

// In this order: the runtime directory, the module's folder in the user's home (where the
// registry is), and the temporary folder for a user who has neither.
std::vector<Place> Places()
{
    std::vector<Place> places;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        places.push_back({std::string(runtime) + "/dunvale", runtime});
    const char* home = std::getenv("DUNVALE_HOME");
    if (!home || !*home)
        home = std::getenv("HOME");
    if (home && home[0] == '/')
        places.push_back({std::string(home) + "/.morvane/pin-notes", home});
    places.push_back({"/tmp/dunvale-" + Uid(geteuid()), std::string()});
    return places;
}

} // namespace

namespace UserNoteDirectory
{
std::string Usable()
{
    for (const Place& place : Places())
    {
        const std::string why = Refusal(place);
        if (why.empty())
            return place.directory;
        TellRefused(place, why);
    }
    return std::string();
}

bool IsPrivate(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

// The directory made when missing (with the module's folder above it in the home); true when it is
// this user's alone then.
bool Make(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno == ENOENT)
    {
        const std::string::size_type slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0)
            mkdir(path.substr(0, slash).c_str(), 0700);
        mkdir(path.c_str(), 0700);
    }
    return IsPrivate(path);
}

} // namespace UserNoteDirectory
