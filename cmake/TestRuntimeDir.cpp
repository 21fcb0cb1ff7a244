// Linked into every test program: each test process gets a runtime directory of its own, as a
// user's session has one (also standing in for the account's /run/user/UID), and, unless the environment names one, a DUNVALE_HOME of its own. The
// token library keeps its notes between processes in both (a PIN changed elsewhere), and its
// registry in the second; tests of one run, or of two runs on one machine, that use the same
// emulated card would otherwise read each other's notes through the runtime directory or the
// account's home. Children inherit them; they go when the process that made them ends.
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
