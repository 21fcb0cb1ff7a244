#include "RegFileLocations.h"

#include "RegFormat.h"
#include "RegMerge.h"
#include "UserHome.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef DUNVALE_SYSCONF_PREFIX
#define DUNVALE_SYSCONF_PREFIX ""
#endif
#ifndef DUNVALE_REGISTRY_TMP_DIR
#define DUNVALE_REGISTRY_TMP_DIR "/tmp"
#endif

using Regwrapper::ERROR_REGISTRY_IO_FAILED;
using Regwrapper::ERROR_SUCCESS;
using Regwrapper::LONG;

namespace
{
const char kFileName[] = "registry";
const char kLockName[] = "registry.lock";
// A registry is a few kilobytes; anything near this is not one.
const size_t kMaxFileSize = 64u << 20;

#ifdef DUNVALE_REGISTRY_TESTING
std::string& SysconfPrefix()
{
    static std::string prefix = DUNVALE_SYSCONF_PREFIX;
    return prefix;
}

std::string& TmpDir()
{
    static std::string dir = DUNVALE_REGISTRY_TMP_DIR;
    return dir;
}
#else
std::string SysconfPrefix()
{
    return DUNVALE_SYSCONF_PREFIX;
}

std::string TmpDir()
{
    return UserHome::OnMachine(DUNVALE_REGISTRY_TMP_DIR);
}
#endif

// A folder of the machine's own ("/usr/share/morvane", "/etc/morvane") below the prefix, moved
// with the others for a test run; the tests' build moves it itself.
std::string MachineDir(const char* path)
{
#ifdef DUNVALE_REGISTRY_TESTING
    return SysconfPrefix() + path;
#else
    return UserHome::OnMachine(SysconfPrefix() + path);
#endif
}

// Another writer holds the lock for one read and one write of a small file; a
// lock held longer than this belongs to a process that is stuck.
std::chrono::milliseconds& LockWait()
{
    static std::chrono::milliseconds wait(5000);
    return wait;
}

class Fd
{
  public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    int Release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset(int fd = -1)
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = fd;
    }

  private:
    int m_fd;
};

// A location is a directory that holds a file named "registry". Temporary
// locations sit in a directory every local user can write to, so they are used
// only when they are ours alone.
struct Location
{
    std::string dir;
    bool temporary;
};

bool FitsPathLimit(const std::string& dir)
{
    return dir.size() + 1 + sizeof kFileName - 1 <= RegFormat::kMaxPath;
}

std::string HomeDirectory()
{
    std::string home = UserHome::Module();
    if (home.empty())
        return "";
    home += "/.morvane";
    return FitsPathLimit(home) ? home : "";
}

// From the effective uid: $USER is whatever the caller's environment says.
std::string EffectiveUserName()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 1024 ? static_cast<size_t>(size) : 16384);
    passwd entry;
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
        return "";
    std::string name = found->pw_name;
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return "";
    return name;
}

std::vector<Location> TemporaryLocations()
{
    std::vector<Location> locations;
    std::string user = EffectiveUserName();
    if (!user.empty())
        locations.push_back({TmpDir() + "/tmpregistry-" + user, true});
    locations.push_back({TmpDir() + "/tmpregistry-nobody", true});
    std::vector<Location> usable;
    for (auto& l : locations)
        if (FitsPathLimit(l.dir))
            usable.push_back(l);
    return usable;
}

std::vector<Location> WriteLocations()
{
    std::vector<Location> locations;
    std::string home = HomeDirectory();
    if (!home.empty())
        locations.push_back({home, false});
    for (auto& l : TemporaryLocations())
        locations.push_back(l);
    return locations;
}

bool OursAlone(int fd, mode_t type)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != type)
        return false;
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The location's directory, made 0700 when create is set and it is missing.
int OpenLocationDir(const Location& location, bool create)
{
    if (create && mkdir(location.dir.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (location.temporary ? O_NOFOLLOW : 0);
    int fd = open(location.dir.c_str(), flags);
    if (fd < 0)
        return -1;
    if (location.temporary && !OursAlone(fd, S_IFDIR))
    {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// A file of the location (the registry, its lock file), opened with flags (a
// new one with mode 0600); only a regular file, and in a temporary location only
// one of our own. errno is ENOENT when there is none.
int OpenFileAt(int dir, const Location& location, const char* name, int flags)
{
    flags |= O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (location.temporary ? O_NOFOLLOW : 0);
    int fd = openat(dir, name, flags, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    bool usable = location.temporary ? OursAlone(fd, S_IFREG) : (fstat(fd, &st) == 0 && S_ISREG(st.st_mode));
    if (!usable)
    {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

int OpenRegistryAt(int dir, const Location& location, int flags)
{
    return OpenFileAt(dir, location, kFileName, flags);
}

bool ReadAll(int fd, std::string& text)
{
    std::string out;
    char buffer[16384];
    for (;;)
    {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
        if (out.size() > kMaxFileSize)
            return false;
    }
    text.swap(out);
    return true;
}

// Which file a path named and how it stood: a file replaced (renamed over, as every
// writer here does) or written in place reads as another.
struct FileStamp
{
    bool present = false;
    struct stat st = {};
};

bool SameStamp(const FileStamp& a, const FileStamp& b)
{
    if (a.present != b.present)
        return false;
    return !a.present ||
           (a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino && a.st.st_size == b.st.st_size &&
            a.st.st_mtim.tv_sec == b.st.st_mtim.tv_sec && a.st.st_mtim.tv_nsec == b.st.st_mtim.tv_nsec &&
            a.st.st_ctim.tv_sec == b.st.st_ctim.tv_sec && a.st.st_ctim.tv_nsec == b.st.st_ctim.tv_nsec);
}

// A file changed in place within the file system's timestamp step of an earlier change
// keeps its times: only a file older than that step, and so a while untouched, is
// followed by its stamp.
bool SettledStamp(const FileStamp& stamp)
{
    timespec now{};
    if (!stamp.present)
        return true;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    return stamp.st.st_mtim.tv_sec < now.tv_sec - 2;
}

// False when the path cannot be looked at (other than by its absence).
bool StampAt(const std::string& path, FileStamp& stamp)
{
    stamp.present = stat(path.c_str(), &stamp.st) == 0;
    return stamp.present || errno == ENOENT;
}

// What the last load read from the user's file, and the system copy it was refreshed
// from; valid only for a load from the user's file. Under the registry lock.
struct LoadedStamps
{
    bool valid = false;
    std::string home;
    FileStamp file;
    FileStamp system;
};

LoadedStamps& Loaded()
{
    static LoadedStamps loaded;
    return loaded;
}

std::string SystemCopyDir()
{
    return MachineDir("/usr/share/morvane");
}

// 0 with the text, 2 when the location has no usable file, 1016 when reading fails.
// The stamp, when asked for, is of the file read.
LONG ReadLocation(const Location& location, std::string& text, FileStamp* stamp = nullptr)
{
    Fd dir(OpenLocationDir(location, false));
    if (!dir.Valid())
        return Regwrapper::ERROR_FILE_NOT_FOUND;
    Fd file(OpenRegistryAt(dir.Get(), location, O_RDONLY));
    if (!file.Valid())
        return Regwrapper::ERROR_FILE_NOT_FOUND;
    if (stamp)
        stamp->present = fstat(file.Get(), &stamp->st) == 0;
    return ReadAll(file.Get(), text) ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size())
    {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A reader sees the old file or the new one, never a part: the text goes to a
// new file in the same directory, reaches the disk, and is renamed over the old.
LONG ReplaceAtomically(int dir, const std::string& text)
{
    static unsigned counter = 0;
    char name[64];
    Fd file;
    for (int attempt = 0; attempt < 100 && !file.Valid(); ++attempt)
    {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        std::snprintf(name, sizeof name, ".%s-%x-%x-%lx", kFileName, static_cast<unsigned>(getpid()),
                      ++counter, static_cast<unsigned long>(now.tv_nsec));
        file.Reset(openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.Valid() && errno != EEXIST)
            return ERROR_REGISTRY_IO_FAILED;
    }
    if (!file.Valid())
        return ERROR_REGISTRY_IO_FAILED;
    bool ok = WriteAll(file.Get(), text) && fsync(file.Get()) == 0;
    ok = close(file.Release()) == 0 && ok;
    if (ok && renameat(dir, name, dir, kFileName) == 0)
    {
        fsync(dir);
        return ERROR_SUCCESS;
    }
    unlinkat(dir, name, 0);
    return ERROR_REGISTRY_IO_FAILED;
}

// The first location whose directory can be had and whose file, when there is
// one, opens for reading and writing. dir is left open on it; existing is -1 when
// the location has no file yet.
bool FirstWritableLocation(Fd& dir, Fd& existing, Location* found = nullptr)
{
    for (const Location& location : WriteLocations())
    {
        dir.Reset(OpenLocationDir(location, true));
        if (!dir.Valid())
            continue;
        int fd = OpenRegistryAt(dir.Get(), location, O_RDWR);
        int error = errno;
        existing.Reset(fd);
        if (existing.Valid() || error == ENOENT)
        {
            if (found)
                *found = location;
            return true;
        }
    }
    dir.Reset();
    return false;
}

// The lock file beside the registry, locked exclusively; -1 when it cannot be
// had within the wait. The lock goes with the descriptor.
int LockBeside(int dir, const Location& location)
{
    Fd lock(OpenFileAt(dir, location, kLockName, O_RDWR | O_CREAT));
    if (!lock.Valid())
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + LockWait();
    while (flock(lock.Get(), LOCK_EX | LOCK_NB) != 0)
    {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline)
            return -1;
        const timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return lock.Release();
}

// Under the lock beside the location's registry, so that writers of other processes take turns:
// compose sees the file as it is now (null when there is none) and answers the text to put in
// its place, or nothing to leave it. 0, or 1016 when the lock is not had or the file cannot be
// read or replaced (the old file stays).
LONG ReplaceLocked(int dir, const Location& location,
                   const std::function<std::optional<std::string>(const std::string* current)>& compose)
{
    Fd lock(LockBeside(dir, location));
    if (!lock.Valid())
        return ERROR_REGISTRY_IO_FAILED;
    // Opened only now: another writer may have replaced the file until the lock was had.
    Fd existing(OpenRegistryAt(dir, location, O_RDONLY));
    const int error = errno;
    std::string current;
    if (existing.Valid() ? !ReadAll(existing.Get(), current) : error != ENOENT)
        return ERROR_REGISTRY_IO_FAILED;
    const std::optional<std::string> text = compose(existing.Valid() ? &current : nullptr);
    return text ? ReplaceAtomically(dir, *text) : ERROR_SUCCESS;
}

// What the user's file becomes for this system copy: the copy when there is no file yet; when
// the two name other versions, the file with what the copy adds (a release must not cost the
// user the keys, readers and cards recorded there), or the copy in place of a file that does
// not read whole. Nothing when the file stays.
std::optional<std::string> Refreshed(const std::string* user, const std::string& system)
{
    if (!user)
        return system;
    std::string_view userLine, systemLine;
    if (!RegFormat::ProductVersionLine(*user, userLine) ||
        !RegFormat::ProductVersionLine(system, systemLine) || userLine == systemLine)
        return std::nullopt;
    std::string merged;
    switch (RegMerge::MergeSystemCopy(*user, system, merged))
    {
    case RegMerge::Result::Merged:
        return merged;
    case RegMerge::Result::UserUnreadable:
        return system;
    case RegMerge::Result::SystemUnreadable:
        break;
    }
    return std::nullopt;
}

// The system copy's stamp is left absent when there is none, and unknown (false) when it cannot
// be told, or when the user's file could not be brought up to it now (so the next load tries
// again).
bool RefreshFromSystemCopy(const std::string& home, FileStamp& systemStamp)
{
    std::string system;
    const LONG rc = ReadLocation({SystemCopyDir(), false}, system, &systemStamp);
    if (rc != ERROR_SUCCESS)
        return rc == Regwrapper::ERROR_FILE_NOT_FOUND;
    if (!systemStamp.present)
        return false;
    Location location{home, false};
    Fd dir(OpenLocationDir(location, true));
    if (!dir.Valid())
        return true;
    // A look without the lock first: nearly every load finds the file up to date.
    Fd file(OpenRegistryAt(dir.Get(), location, O_RDONLY));
    const int error = errno;
    std::string user;
    if (file.Valid() ? !ReadAll(file.Get(), user) || !Refreshed(&user, system) : error != ENOENT)
        return true;
    return ReplaceLocked(dir.Get(), location,
                         [&](const std::string* current)
                         { return Refreshed(current, system); }) == ERROR_SUCCESS;
}

// An account without a home (a service) has the administrator's file, /etc/morvane/registry, for
// its settings and keys, and its own file in /tmp for what it writes. They are read in layers, the
// first winning for each value: the machine's file, the account's, then the shipped copy for what
// neither has. So keys put in /etc/morvane are found whatever an earlier run left in /tmp, and a
// packaged system's shipped copy does not hide them. Reading makes no file in /tmp (an empty one
// would stand in front for good); the first write does.
LONG LoadWithoutHome(std::string& text)
{
    std::vector<Location> layers{{MachineDir("/etc/morvane"), false}};
    for (const Location& location : TemporaryLocations())
        layers.push_back(location);
    layers.push_back({SystemCopyDir(), false});
    bool ownRead = false;
    bool found = false;
    for (const Location& layer : layers)
    {
        // Only the first of the account's own files counts, as for writing.
        if (layer.temporary && ownRead)
            continue;
        std::string read;
        const LONG rc = ReadLocation(layer, read);
        if (rc == Regwrapper::ERROR_FILE_NOT_FOUND)
            continue;
        if (rc != ERROR_SUCCESS)
            return rc;
        ownRead = ownRead || layer.temporary;
        std::string merged;
        // A layer that does not read whole adds nothing.
        if (!found)
            text.swap(read);
        else if (RegMerge::MergeLayers(text, read, merged) == RegMerge::Result::Merged)
            text.swap(merged);
        found = true;
    }
    if (!found)
        text = RegFormat::kEmptyRegistry;
    return ERROR_SUCCESS;
}
} // namespace

namespace RegFileLocations
{
LONG LoadRegistryFile(std::string& text)
{
    LoadedStamps& loaded = Loaded();
    loaded.valid = false;
    std::string home = HomeDirectory();
    if (home.empty())
        return LoadWithoutHome(text);
    std::vector<Location> sources;
    FileStamp system;
    bool systemKnown = RefreshFromSystemCopy(home, system);
    sources.push_back({home, false});
    sources.push_back({SystemCopyDir(), false});
    sources.push_back({MachineDir("/etc/morvane"), false});
    for (size_t i = 0; i < sources.size(); ++i)
    {
        FileStamp file;
        LONG rc = ReadLocation(sources[i], text, &file);
        if (rc == Regwrapper::ERROR_FILE_NOT_FOUND)
            continue;
        // Only the user's own file is followed by its stamp; any other source is read
        // again each time (a user's file may appear in front of it).
        if (rc == ERROR_SUCCESS && i == 0 && systemKnown && file.present && SettledStamp(file) &&
            SettledStamp(system))
            loaded = LoadedStamps{true, home, file, system};
        return rc;
    }

    Fd dir, existing;
    if (!FirstWritableLocation(dir, existing))
        return ERROR_REGISTRY_IO_FAILED;
    if (existing.Valid())
        return ReadAll(existing.Get(), text) ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
    std::string empty(RegFormat::kEmptyRegistry);
    LONG rc = ReplaceAtomically(dir.Get(), empty);
    if (rc == ERROR_SUCCESS)
        text.swap(empty);
    return rc;
}

bool LoadedFileUnchanged()
{
    const LoadedStamps& loaded = Loaded();
    if (!loaded.valid || HomeDirectory() != loaded.home)
        return false;
    FileStamp system, file;
    return StampAt(SystemCopyDir() + "/" + kFileName, system) && SameStamp(system, loaded.system) &&
           StampAt(loaded.home + "/" + kFileName, file) && SameStamp(file, loaded.file);
}

LONG WriteRegistryFile(const std::function<std::string(const std::string* current)>& compose)
{
    Fd dir, existing;
    Location location;
    if (!FirstWritableLocation(dir, existing, &location))
        return ERROR_REGISTRY_IO_FAILED;
    return ReplaceLocked(dir.Get(), location,
                         [&](const std::string* current)
                         { return std::optional<std::string>(compose(current)); });
}
} // namespace RegFileLocations

#ifdef DUNVALE_REGISTRY_TESTING
void Regwrapper::Testing::SetLocationRoots(const char* sysconfPrefix, const char* tmpDir)
{
    SysconfPrefix() = sysconfPrefix ? sysconfPrefix : "";
    TmpDir() = tmpDir ? tmpDir : "";
}

unsigned Regwrapper::Testing::SetLockWait(unsigned milliseconds)
{
    const auto before = LockWait().count();
    LockWait() = std::chrono::milliseconds(milliseconds);
    return static_cast<unsigned>(before);
}
#endif
