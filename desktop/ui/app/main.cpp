// zedka: the desktop token manager.
#include "BuildVersion.h"
#include "DisplayCheck.h"
#include "ZedkaRun.h"

#include <cstdio>
#include <cstring>

namespace
{
const char usage[] =
    "Usage: zedka [-h | --help | --version]\n"
    "The token manager: lists the smart cards and tokens in the readers, their certificates,\n"
    "keys and digital IDs; changes and unlocks PINs; registers the token library in Firefox.\n"
    "\n"
    "Configuration: /etc/morvane/configuration.ini over /usr/share/morvane/configuration.ini.\n"
    "Log: a file named after the day in the Documents folder, else in ~/.local/state/morvane,\n"
    "else in $TMPDIR/morvane-UID; with none of them, no log.\n"
    "See zedka(1).\n";
} // namespace

int main(int argc, char** argv)
{
    // Answered before the toolkit starts: these need no display.
    for (int i = 1; i < argc; ++i)
    {
        // The options are compared exactly and in order, and the first one known decides, wherever
        // it stands: "zedka x --version --help" prints the version and no usage text. Other
        // arguments are passed over here and go on to runZedka.
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
        {
            std::fputs(usage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0)
        {
            std::printf("zedka %s\n", buildVersion());
            return 0;
        }
    }
    // Without this the toolkit aborts the process when it finds no display.
    const std::string noDisplay = missingDisplayReason(argc, argv);
    // An empty string means that startup can go on. Otherwise the reason goes to stderr with exit
    // status 1, which keeps stdout for the answers above.
    if (!noDisplay.empty())
    {
        std::fprintf(stderr, "zedka: %s\n", noDisplay.c_str());
        return 1;
    }
    endPlatformFailuresWithALine();
    // Its return value becomes the exit status of the process.
    return runZedka(argc, argv, ZedkaRunHooks());
}
