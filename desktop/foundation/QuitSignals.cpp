/*
 * Carries a signal out of its handler into the event loop: the handler writes a byte to one end of
 * a socket pair, and a notifier on the other end calls exit.
 */
#include "QuitSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
int signalPipe[2] = {-1, -1};

extern "C" void onTerminationSignal(int)
{
    const char byte = 1;
    // Only async-signal-safe calls here; the event loop does the rest.
    [[maybe_unused]] ssize_t written = ::write(signalPipe[1], &byte, 1);
}
} // namespace

// Needs the application object to exist, as it becomes the notifier's parent; a repeated call
// changes nothing.
void quitOnTerminationSignals()
{
    if (signalPipe[0] >= 0)
        return;
    // Non-blocking, so a full buffer cannot hang the handler and the draining read ends once
    // empty.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     []
                     {
                         char buffer[16];
                         while (::read(signalPipe[0], buffer, sizeof buffer) > 0)
                         {
                         }
                         QCoreApplication::exit(0);
                     });
    // Installed last, when the handler already has a descriptor to write to.
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}
