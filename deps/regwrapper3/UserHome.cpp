#include "UserHome.h"

#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

#ifdef DUNVALE_REGISTRY_TESTING
bool& DatabaseHomeSet()
{
    static bool set = false;
    return set;
}

std::string& DatabaseHomeGiven()
{
    static std::string home;
    return home;
}
#endif

bool DatabaseHomeGivenByTest()
{
#ifdef DUNVALE_REGISTRY_TESTING
    return DatabaseHomeSet();
#else
    return false;
#endif
}

std::string DatabaseHome()
{
#ifdef DUNVALE_REGISTRY_TESTING
    if (DatabaseHomeSet())
        return DatabaseHomeGiven();
#endif
    // Asked once for each user: the notes look for their places at every card lock.
    static std::mutex lock;
    static bool known = false;
    static uid_t knownUid = 0;
    static std::string knownHome;
    const uid_t uid = geteuid();
    std::lock_guard<std::mutex> guard(lock);
    if (known && knownUid == uid)
        return knownHome;
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 1024 ? static_cast<size_t>(size) : 16384);
    passwd entry;
    passwd* found = nullptr;
    const int failed = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    // A failing look-up (a directory service down) is asked again next time.
    if (failed != 0)
        return "";
    known = true;
    knownUid = uid;
    knownHome = found && found->pw_dir ? found->pw_dir : "";
    return knownHome;
}
} // namespace

namespace UserHome
{
std::string Account()
{
    const std::string home = Env("HOME");
    if (!home.empty())
        return home;
    if (std::getenv("HOMEDRIVE") && std::getenv("HOMEPATH"))
        return Env("HOMEDRIVE") + Env("HOMEPATH");
    // A system account's home ("/", "/nonexistent", a folder of root's) holds nothing of its own:
    // such an account keeps its files where it has no home.
    const std::string database = DatabaseHome();
    if (database.size() < 2 || database[0] != '/')
        return "";
    const std::string moved = DatabaseHomeGivenByTest() ? database : OnMachine(database);
    struct stat st;
    if (stat(moved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return "";
    return moved;
}

std::string Module()
{
    const std::string given = Env("DUNVALE_HOME");
    return given.empty() ? Account() : given;
}

std::string OnMachine(const std::string& path)
{
    // Ignored where the environment is not the caller's to trust (a set-user-id program).
    const char* root = secure_getenv("DUNVALE_TEST_ROOT");
    if (!root || root[0] != '/' || path.empty() || path[0] != '/')
        return path;
    return root + path;
}

#ifdef DUNVALE_REGISTRY_TESTING
void Testing::SetDatabaseHome(const char* home)
{
    DatabaseHomeSet() = home != nullptr;
    DatabaseHomeGiven() = home ? home : "";
}
#endif
} // namespace UserHome
