#include "DisplayCheck.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace
{
std::string environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// The platform list the toolkit will try, in its order: "-platform NAME" on the command line, else
// QT_QPA_PLATFORM (a ';'-separated list), else the build's default, xcb. Options after ':' dropped.
std::vector<std::string> platformCandidates(int argc, char** argv)
{
    std::string spec = environmentValue("QT_QPA_PLATFORM");
    for (int i = 1; i + 1 < argc; ++i)
    {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            spec = argv[i + 1];
    }
    std::vector<std::string> names;
    std::istringstream parts(spec);
    std::string part;
    while (std::getline(parts, part, ';'))
    {
        part = part.substr(0, part.find(':'));
        if (!part.empty())
            names.push_back(part);
    }
    if (names.empty())
        names.push_back("xcb");
    return names;
}

std::string xcbProblem()
{
    const std::string display = environmentValue("DISPLAY");
    if (display.empty())
        return "DISPLAY is not set";
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    const bool failed = xcb_connection_has_error(connection) != 0;
    xcb_disconnect(connection);
    if (failed)
        return "cannot connect to the X display " + display;
    return std::string();
}
} // namespace

std::string missingDisplayReason(int argc, char** argv)
{
    std::string problems;
    for (const std::string& name : platformCandidates(argc, argv))
    {
        std::string problem;
        if (name == "xcb")
            problem = xcbProblem();
        else if (name.rfind("wayland", 0) == 0)
        {
            if (environmentValue("WAYLAND_DISPLAY").empty())
                problem = "WAYLAND_DISPLAY is not set";
        }
        // Any other platform (offscreen, vnc, eglfs, ...) finds its own output.
        if (problem.empty())
            return std::string();
        problems += (problems.empty() ? "" : "; ") + problem;
    }
    return "no display to show the window on (" + problems +
           "); run it in a desktop session, or set QT_QPA_PLATFORM=offscreen";
}
