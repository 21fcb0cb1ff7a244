// dunvale-bench-probe: what bench.sh asks pcscd, and the client that keeps a bench's pcscd in use.
//   wait-readers [SECONDS]            until pcscd answers and lists both virtual readers
//   wait-card N present|absent [SECONDS [EVENTS]]
//                                     with EVENTS (a file): present writes there pcscd's count of the
//                                     reader's insertions and removals; absent, when the file holds
//                                     one, also waits until the count moved on (pcscd's poller saw
//                                     the card go), then removes the file
//   hold LOCKFILE [SECONDS]           keeps a PC/SC context and a shared lock on LOCKFILE until SIGTERM
//   list                              readers with their state bits and ATRs
#include "cardemu/bench/PcscBench.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace CardEmu::Bench;

namespace
{

// Reads argument number `at` as whole seconds, or takes `fallback` when the command line is
// shorter: "2" gives 2000 ms. atoi turns text without leading digits into 0.
std::chrono::milliseconds Seconds(int argc, char** argv, int at, int fallback)
{
    return std::chrono::milliseconds(1000L * (at < argc ? std::atoi(argv[at]) : fallback));
}

// The same limit is handed to the connection and anew to each reader lookup, so it bounds the
// single steps, not the whole run.
int WaitReaders(std::chrono::milliseconds wait)
{
    PcscClient pcsc(wait);
    if (!pcsc.Ok())
    {
        std::fprintf(stderr, "probe: pcscd does not answer: %s\n", PcscError(pcsc.EstablishResult()).c_str());
        return 1;
    }
    for (int i = 0; i < kVirtualReaders; ++i)
    {
        std::string name = pcsc.VirtualReader(i, wait);
        if (name.empty())
        {
            std::fprintf(stderr, "probe: pcscd lists no vpcd reader %d\n", i);
            return 1;
        }
        std::printf("%d: %s\n", i, name.c_str());
    }
    return 0;
}

int WaitCard(int reader, bool present, std::chrono::milliseconds wait, const char* eventsFile)
{
    PcscClient pcsc(wait);
    std::string name = pcsc.VirtualReader(reader, wait);
    if (name.empty())
    {
        std::fprintf(stderr, "probe: no virtual reader %d\n", reader);
        return 1;
    }
    // Stays empty when the file is missing or does not start with a number; "absent" then waits
    // only for the reader to show empty, without a count to move past.
    std::optional<unsigned> since;
    if (!present && eventsFile != nullptr)
        if (FILE* f = std::fopen(eventsFile, "r"))
        {
            unsigned n = 0;
            if (std::fscanf(f, "%u", &n) == 1)
                since = n;
            std::fclose(f);
        }
    std::optional<unsigned> events = pcsc.WaitForCardEvents(name, present, since, wait);
    if (!events)
    {
        // Names the state the reader was stuck in, the opposite of the one asked for. With a count
        // at hand the message blames the poller, since an empty reader alone was not enough.
        std::fprintf(stderr, "probe: %s: card still %s\n", name.c_str(),
                     present ? "absent"
                     : since ? "present to pcscd's poller"
                             : "present");
        return 1;
    }
    if (eventsFile == nullptr)
        return 0;
    // A file that was never written is as good as a removed one, hence ENOENT counts as success.
    if (!present)
        return std::remove(eventsFile) == 0 || errno == ENOENT ? 0 : 1;
    FILE* f = std::fopen(eventsFile, "w");
    // fprintf may only fill the buffer, so a full disk can first show in fclose; both results
    // decide whether the count counts as written.
    bool written = f != nullptr && std::fprintf(f, "%u\n", *events) > 0;
    if (f != nullptr && std::fclose(f) != 0)
        written = false;
    if (!written)
        std::perror(eventsFile);
    return written ? 0 : 1;
}

int Hold(const char* lockFile, std::chrono::milliseconds most)
{
    // The descriptor stays open to the end of the process, and the shared lock with it. Several
    // holders can have it at once, while a caller wanting LOCK_EX has to wait for them all.
    int fd = open(lockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || flock(fd, LOCK_SH) != 0)
    {
        std::perror(lockFile);
        return 1;
    }
    // open's mode is cut by the umask; this restores read and write for other users, who may need
    // to lock the same file.
    fchmod(fd, 0666);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocked before the connection is made: a SIGTERM that comes during connecting stays pending
    // and ends the wait below at once, in place of killing the process midway. sigtimedwait also
    // needs its signals blocked.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    PcscClient pcsc(std::chrono::seconds(30));
    if (!pcsc.Ok())
    {
        std::fprintf(stderr, "probe: pcscd does not answer: %s\n", PcscError(pcsc.EstablishResult()).c_str());
        return 1;
    }
    // Printed only once lock and context are both held, and flushed because a piped stdout would
    // keep the line in its buffer.
    std::printf("holding\n");
    std::fflush(stdout);
    timespec limit{static_cast<time_t>(most.count() / 1000), 0};
    // A signal and the time limit end the hold alike, with status 0.
    sigtimedwait(&set, nullptr, &limit);
    return 0;
}

int List()
{
    PcscClient pcsc;
    if (!pcsc.Ok())
    {
        std::fprintf(stderr, "probe: pcscd does not answer: %s\n", PcscError(pcsc.EstablishResult()).c_str());
        return 1;
    }
    for (const auto& name : pcsc.Readers())
    {
        DWORD state = 0;
        CardEmu::Bytes atr;
        pcsc.ReaderState(name, state, atr);
        std::printf("%s: state 0x%04lX%s%s\n", name.c_str(), static_cast<unsigned long>(state),
                    atr.empty() ? "" : " ATR ", CardEmu::ToHex(atr).c_str());
    }
    return 0;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: dunvale-bench-probe wait-readers [S] | wait-card N present|absent [S [EVENTS]] | "
                 "hold LOCKFILE [S] | list\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // Exit status is 0 for success, 1 for a wait or connection that failed and 2 for wrong usage;
    // a known word with too few arguments falls through to Usage.
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "wait-readers")
        return WaitReaders(Seconds(argc, argv, 2, 30));
    if (what == "wait-card" && argc > 3)
    {
        std::string state = argv[3];
        if (state != "present" && state != "absent")
            return Usage();
        return WaitCard(std::atoi(argv[2]), state == "present", Seconds(argc, argv, 4, 20),
                        argc > 5 ? argv[5] : nullptr);
    }
    if (what == "hold" && argc > 2)
        return Hold(argv[2], Seconds(argc, argv, 3, 4 * 3600));
    if (what == "list")
        return List();
    return Usage();
}
