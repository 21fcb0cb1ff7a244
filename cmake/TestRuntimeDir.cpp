// Linked into every test program: each test process gets a runtime directory of its own, as a
// user's session has one (also standing in for the account's /run/user/UID), and, unless the environment names one, a DUNVALE_HOME of its own. The
// token library keeps its notes between processes in both (a PIN changed elsewhere), and its
// registry in the second; tests of one run, or of two runs on one machine, that use the same
// emulated card would otherwise read each other's notes through the runtime directory or the
// account's home. The places the module shares with the whole machine (/tmp/dunvale-UID, the /tmp
// registries, /etc/morvane, the home the password database gives) move below a folder of the
// process's own too (DUNVALE_TEST_ROOT), so that what the module left on the machine changes no
// result. Children inherit them; they go when the process that made them ends.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace
{
struct PrivateRuntimeDir
{
    PrivateRuntimeDir()
    {
        char pattern[] = "/tmp/dvruntime-XXXXXX";
        if (const char* made = mkdtemp(pattern))
        {
            directory = made;
            owner = getpid();
            setenv("XDG_RUNTIME_DIR", made, 1);
            // The turns at a reader go to the account's runtime folder whatever XDG_RUNTIME_DIR
            // says: the test's own stands in for it.
            setenv("DUNVALE_ACCOUNT_RUNTIME", made, 1);
            const char* home = std::getenv("DUNVALE_HOME");
            const std::string own = directory + "/home";
            if ((!home || !*home) && mkdir(own.c_str(), 0700) == 0)
                setenv("DUNVALE_HOME", own.c_str(), 1);
            // Its /tmp is open to all, as the machine's is.
            const std::string machine = directory + "/machine";
            const std::string tmp = machine + "/tmp";
            if (mkdir(machine.c_str(), 0755) == 0 && mkdir(tmp.c_str(), 0700) == 0 &&
                chmod(tmp.c_str(), 01777) == 0)
                setenv("DUNVALE_TEST_ROOT", machine.c_str(), 1);
        }
    }
    ~PrivateRuntimeDir()
    {
        std::error_code ignored;
        if (!directory.empty() && owner == getpid())
            std::filesystem::remove_all(directory, ignored);
    }
    std::string directory;
    pid_t owner = 0;
};

PrivateRuntimeDir privateRuntimeDir;
} // namespace
