#include "DisplayCheck.h"

#include <QGuiApplication>
#include <QString>

#include <xcb/xcb.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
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
// Qt's wayland platform aborts when the compositor's socket does not answer: tried first here.
std::string waylandProblem()
{
    const std::string display = environmentValue("WAYLAND_DISPLAY");
    if (display.empty())
        return "WAYLAND_DISPLAY is not set";
    std::string path = display;
    if (display[0] != '/')
    {
        const std::string runtime = environmentValue("XDG_RUNTIME_DIR");
        if (runtime.empty())
            return "XDG_RUNTIME_DIR is not set";
        path = runtime + "/" + display;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return "the Wayland display's path is too long";
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected =
        socket >= 0 && ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (socket >= 0)
        ::close(socket);
    if (!connected)
        return "cannot connect to the Wayland display " + display;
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
            problem = waylandProblem();
        // Any other platform (offscreen, vnc, eglfs, ...) finds its own output, or the toolkit's
        // fatal message says why not (main ends that with a line of its own).
        if (problem.empty())
            return std::string();
        problems += (problems.empty() ? "" : "; ") + problem;
    }
    return "no display to show the window on (" + problems +
           "); run it in a desktop session, or set QT_QPA_PLATFORM=offscreen";
}

namespace
{
QtMessageHandler toolkitHandler = nullptr;

void platformFailureHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // A platform that opened has its name and its screens: later fatal messages are the toolkit's
    // own business. (A platform can fail after it has its name, when it first looks for screens.)
    if (type == QtFatalMsg &&
        (QGuiApplication::platformName().isEmpty() || QGuiApplication::primaryScreen() == nullptr))
    {
        std::fprintf(stderr,
                     "%s\nzedka: the window system could not be opened (platform \"%s\"); run it in a "
                     "desktop session, or set QT_QPA_PLATFORM=offscreen\n",
                     message.toLocal8Bit().constData(), qgetenv("QT_QPA_PLATFORM").constData());
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (toolkitHandler != nullptr)
        toolkitHandler(type, context, message);
}
} // namespace

void endPlatformFailuresWithALine()
{
    toolkitHandler = qInstallMessageHandler(platformFailureHandler);
}
