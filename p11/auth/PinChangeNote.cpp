#include "PinChangeNote.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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
} // namespace

std::string PinChangeNote::Directory()
{
    return UserNoteDirectory::Usable();
}

CBinString PinChangeNote::Read(const CBinString& serial)
{
    const std::string directory = UserNoteDirectory::Usable();
    if (directory.empty() || !UserNoteDirectory::IsPrivate(directory))
        return CBinString();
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

bool PinChangeNote::Renew(const CBinString& serial)
{
    const std::string directory = UserNoteDirectory::Usable();
    if (directory.empty() || !UserNoteDirectory::Make(directory))
        return false;
    unsigned char random[NoteBytes];
    if (OSGenerateRandom(random, sizeof random) != CKR_OK)
        return false;
    CBinString note = BinToHex(CBinString(random, sizeof random), "%.2x");
    // Written aside and renamed in place: a reader finds the old note or the new one, never a part.
    const std::string path = directory + "/" + FileName(serial);
    std::string temporary = path + ".XXXXXX";
    const int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t length = static_cast<ssize_t>(note.Length());
    const bool written = write(fd, static_cast<const unsigned char*>(note), note.Length()) == length;
    const bool closed = close(fd) == 0;
    if (!written || !closed || rename(temporary.c_str(), path.c_str()) != 0)
    {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}
