// Linked into every test program: each test process gets a runtime directory of its own, as a
// user's session has one. The token library keeps its notes between processes there (a PIN
// changed elsewhere); tests of one run, or of two runs on one machine, that use the same emulated
// card would otherwise read each other's notes. Children inherit it; it goes when the process
// that made it ends.
#include <cstdlib>
#include <filesystem>
#include <string>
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
