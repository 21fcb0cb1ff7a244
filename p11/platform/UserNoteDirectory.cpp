#include "UserNoteDirectory.h"

#include "UserHome.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
enum class Kind
{
    Runtime,
    Home,
    Temporary
};

// A place for the notes: its directory, and the directory above it that must be the user's for it
// to count (empty: none to check).
struct Place
{
    Kind kind;
    std::string directory;
    std::string owner;
};

std::string Uid(uid_t uid)
{
    return std::to_string(static_cast<unsigned long>(uid));
}

// Why the place cannot hold this user's notes; empty when it can (a directory missing yet is made
// when a note is first left).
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
void Tell(const Place& place, const std::string& why)
{
    static std::mutex lock;
    static std::set<std::string> told;
    const std::string line = "dunvalep11: notes not kept in " + place.directory + ": " + why;
    std::lock_guard<std::mutex> guard(lock);
    if (told.insert(line).second)
        std::fprintf(stderr, "%s\n", line.c_str());
}

// In this order: the runtime directory, the module's folder in the user's home (where the
// registry is), and the temporary folder for a user whose home cannot hold them.
std::vector<Place> Places()
{
    std::vector<Place> places;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        places.push_back({Kind::Runtime, std::string(runtime) + "/dunvale", runtime});
    const std::string home = UserHome::Module();
    if (!home.empty() && home[0] == '/')
        places.push_back({Kind::Home, home + "/.morvane/pin-notes", home});
    places.push_back({Kind::Temporary, UserHome::OnMachine("/tmp/dunvale-" + Uid(geteuid())), std::string()});
    return places;
}

// The place's directory, made when missing (with the module's folder above it in the home); why
// it cannot be used, empty when it can.
std::string Ready(const Place& place)
{
    std::string why = Refusal(place);
    if (!why.empty())
        return why;
    int made = mkdir(place.directory.c_str(), 0700) == 0 ? 0 : errno;
    if (made == ENOENT)
    {
        // The folder above failing says why (a read-only home), not the missing folder it leaves.
        const std::string::size_type slash = place.directory.rfind('/');
        if (slash != std::string::npos && slash > 0 &&
            mkdir(place.directory.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST)
            made = errno;
        else
            made = mkdir(place.directory.c_str(), 0700) == 0 ? 0 : errno;
    }
    if (UserNoteDirectory::IsPrivate(place.directory))
        return std::string();
    why = Refusal(place);
    return why.empty() ? std::string("it cannot be made (") + std::strerror(made) + ")" : why;
}

// Whether the place's directory, missing yet, could be made: the nearest folder above it that is
// there takes new entries.
bool CanBeMade(const std::string& directory)
{
    std::string path = directory;
    for (;;)
    {
        const std::string::size_type slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return false;
        path.resize(slash);
        struct stat st;
        if (stat(path.c_str(), &st) == 0)
            return S_ISDIR(st.st_mode) && faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
        if (errno != ENOENT)
            return false;
    }
}

bool Take(const Place& place, const std::function<bool(const std::string&)>& make)
{
    const std::string why = Ready(place);
    if (!why.empty())
    {
        Tell(place, why);
        return false;
    }
    errno = 0;
    if (make(place.directory))
        return true;
    Tell(place, std::string("its files cannot be made (") + std::strerror(errno) + ")");
    return false;
}

} // namespace

namespace UserNoteDirectory
{
std::vector<std::string> Existing()
{
    std::vector<std::string> existing;
    bool homeServes = false;
    for (const Place& place : Places())
    {
        // Notes go to /tmp only for a home that cannot hold them: where the home serves, /tmp is
        // not looked at, and another user's folder there is no concern of this session's.
        if (place.kind == Kind::Temporary && homeServes)
            break;
        const std::string why = Refusal(place);
        if (!why.empty())
        {
            Tell(place, why);
            continue;
        }
        const bool there = IsPrivate(place.directory);
        if (there)
            existing.push_back(place.directory);
        if (place.kind == Kind::Home && (there || CanBeMade(place.directory)))
            homeServes = true;
    }
    return existing;
}

std::vector<std::string> AllPlaces()
{
    std::vector<std::string> all;
    for (const Place& place : Places())
        all.push_back(place.directory);
    return all;
}

bool InEveryPlace(const std::function<bool(const std::string& directory)>& make)
{
    bool took = false;
    bool homeTook = false;
    for (const Place& place : Places())
    {
        if (place.kind == Kind::Temporary && homeTook)
            break;
        if (Take(place, make))
        {
            took = true;
            homeTook = homeTook || place.kind == Kind::Home;
        }
    }
    return took;
}

bool InFirstPlace(const std::function<bool(const std::string& directory)>& make)
{
    for (const Place& place : Places())
        if (Take(place, make))
            return true;
    return false;
}

bool IsPrivate(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

} // namespace UserNoteDirectory
