#include "PinChangeNote.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "OSLayer.h"
#include "UserNoteDirectory.h"

namespace
{
// Enough to tell two cards apart; a longer serial is cut, which at worst makes two cards share
// a note (their processes then log in again once too often, no try is spent).
const size_t MaxSerialBytes = 32;
const size_t NoteBytes = 16;

std::string FileName(const CBinString& serial)
{
    const CBinString cut = serial.Length() > MaxSerialBytes ? serial.SubStr(0, MaxSerialBytes) : serial;
    CBinString hex = BinToHex(cut, "%.2x");
    return "pin-" + std::string(hex.c_str());
}

// The card's note in one place; empty when there is none.
CBinString ReadIn(const std::string& directory, const CBinString& serial)
{
    const std::string path = directory + "/" + FileName(serial);
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return CBinString();
    unsigned char buffer[2 * NoteBytes];
    struct stat st;
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid())
        n = read(fd, buffer, sizeof buffer);
    close(fd);
    return n > 0 ? CBinString(buffer, static_cast<size_t>(n)) : CBinString();
}

// How a place's note stood: a renewal renames a new file over it, which changes at least its inode
// and change time; a place without one stands as "absent".
struct Stamp
{
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const Stamp& o) const
    {
        return present == o.present && device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

// One look at each place's note, present or not.
std::vector<Stamp> StampsOf(const std::vector<std::string>& places, const std::string& name)
{
    std::vector<Stamp> stamps;
    for (const std::string& place : places)
    {
        struct stat st;
        Stamp stamp;
        if (lstat((place + "/" + name).c_str(), &st) == 0)
        {
            stamp.present = true;
            stamp.device = st.st_dev;
            stamp.inode = st.st_ino;
            stamp.size = st.st_size;
            stamp.modified = st.st_mtim;
            stamp.changed = st.st_ctim;
        }
        stamps.push_back(stamp);
    }
    return stamps;
}

// The last read, for the reads that follow: the notes may lie in a home that a network file system
// answers in milliseconds a call. The same lock takes it as it is (none but this process renews a
// note while it holds the card); a later one looks at each place's note once and reads them all
// again only when one of them moved.
struct LastRead
{
    std::mutex lock;
    uint64_t cardLock = 0;
    bool valid = false;
    CBinString serial;
    std::vector<std::string> places;
    std::vector<Stamp> stamps;
    CBinString notes;
};

LastRead& Last()
{
    static LastRead last;
    return last;
}

// Written aside and renamed in place: a reader finds the old note or the new one, never a part.
bool WriteIn(const std::string& directory, const CBinString& serial, const CBinString& note)
{
    const std::string path = directory + "/" + FileName(serial);
    std::string temporary = path + ".XXXXXX";
    const int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t length = static_cast<ssize_t>(note.Length());
    errno = 0;
    int error = write(fd, static_cast<const unsigned char*>(note), note.Length()) == length ? 0
                : errno                                                                     ? errno
                                                                                            : ENOSPC;
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error == 0)
        return true;
    unlink(temporary.c_str());
    errno = error;
    return false;
}
} // namespace

CBinString PinChangeNote::Read(const CBinString& serial, uint64_t lock)
{
    LastRead& last = Last();
    {
        std::lock_guard<std::mutex> guard(last.lock);
        if (last.valid && serial == last.serial && lock != 0 && lock == last.cardLock)
            return last.notes;
    }
    const std::vector<std::string> places = UserNoteDirectory::AllPlaces();
    // Taken before the read: a note renewed meanwhile is read again next time.
    const std::vector<Stamp> stamps = StampsOf(places, FileName(serial));
    {
        std::lock_guard<std::mutex> guard(last.lock);
        if (last.valid && serial == last.serial && places == last.places && stamps == last.stamps)
        {
            last.cardLock = lock;
            return last.notes;
        }
    }
    // Each place's note under its name: a note that moves from one place to another reads as a
    // change, which costs a login, never a try.
    CBinString notes;
    for (const std::string& directory : UserNoteDirectory::Existing())
    {
        const CBinString note = ReadIn(directory, serial);
        if (note.IsEmpty())
            continue;
        notes += CBinString((directory + "=").c_str());
        notes += note;
        notes += CBinString(";");
    }
    std::lock_guard<std::mutex> guard(last.lock);
    last.valid = true;
    last.cardLock = lock;
    last.serial = serial;
    last.places = places;
    last.stamps = stamps;
    last.notes = notes;
    return notes;
}

bool PinChangeNote::Renew(const CBinString& serial)
{
    unsigned char random[NoteBytes];
    if (OSGenerateRandom(random, sizeof random) != CKR_OK)
        return false;
    const CBinString note = BinToHex(CBinString(random, sizeof random), "%.2x");
    const bool written = UserNoteDirectory::InEveryPlace([&](const std::string& directory)
                                                         { return WriteIn(directory, serial, note); });
    LastRead& last = Last();
    std::lock_guard<std::mutex> guard(last.lock);
    last.valid = false;
    return written;
}
