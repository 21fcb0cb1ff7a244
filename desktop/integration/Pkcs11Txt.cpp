/*
 * Reads NSS's module list into sections and writes sections back as text. A section is a map
 * ordered without regard to case, so its keys come out sorted rather than in file order, while the
 * sections keep their order. Callers read the list, change it and write it whole.
 */
#include "Pkcs11Txt.h"

#include <QFile>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// "Name" and "name" are neither less than the other, so the map takes them as one key. The bytes
// go through unsigned char because tolower is undefined for negative values.
bool NoCaseLess(const QByteArray& a, const QByteArray& b)
{
    const int n = qMin(a.size(), b.size());
    for (int i = 0; i < n; ++i)
    {
        const unsigned char x = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(a[i])));
        const unsigned char y = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(b[i])));
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

// strchr also finds the set's own terminating zero, so a zero byte in the text needs the extra
// test to be kept.
QByteArray TrimString(const QByteArray& text, const char* set)
{
    int begin = 0;
    int end = text.size();
    while (begin < end && std::strchr(set, text[begin]) && text[begin] != '\0')
        ++begin;
    while (end > begin && std::strchr(set, text[end - 1]) && text[end - 1] != '\0')
        --end;
    return text.mid(begin, end - begin);
}

bool Pkcs11TxtSection::Find(const QByteArray& key, QByteArray& value) const
{
    const auto it = map.find(key);
    if (it == map.end())
        return false;
    value = it->second;
    return true;
}

void Pkcs11TxtSection::Set(const QByteArray& key, const QByteArray& value)
{
    map[key] = value;
}

// Clears `sections` first. On a line without '=' it returns false with the sections before it
// still in the list, so use the list only on true.
bool ReadPkcs11Txt(const QByteArray& path, Pkcs11TxtSections& sections)
{
    sections.clear();
    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return false;

    Pkcs11TxtSection current;
    int pos = 0;
    while (pos < text.size())
    {
        int eol = text.indexOf('\n', pos);
        if (eol < 0)
            eol = text.size();
        QByteArray line = text.mid(pos, eol - pos);
        pos = eol + 1;
        while (!line.isEmpty() && (line.endsWith('\r') || line.endsWith('\n')))
            line.chop(1);
        // Each empty line closes a section, so two in a row add an empty one.
        if (line.isEmpty())
        {
            sections.append(current);
            current = Pkcs11TxtSection();
            continue;
        }
        const int eq = line.indexOf('=');
        if (eq < 0)
            return false;
        static const char blanks[] = " \t\r\n";
        current.Set(TrimString(line.left(eq), blanks), TrimString(line.mid(eq + 1), blanks));
    }
    // The last section may lack its closing empty line.
    if (!current.isEmpty())
        sections.append(current);
    return true;
}

namespace
{
// write may take only part of the bytes, so the loop goes on from where it stopped; an interrupted
// call is repeated.
bool writeAll(int fd, const QByteArray& bytes)
{
    const char* p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0)
    {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}
} // namespace

bool WritePkcs11Txt(const QByteArray& path, const Pkcs11TxtSections& sections)
{
    QByteArray text;
    for (const Pkcs11TxtSection& section : sections)
    {
        for (const auto& entry : section.entries())
            text += entry.first + '=' + entry.second + '\n';
        text += '\n';
    }

    // Firefox may read the file at any time: it sees the old list or the new one.
    const QByteArray temporary = path + ".zedka-new";
    // The temporary file lies in the same folder because rename cannot cross file systems.
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The mode given to open applies only to a new file, so fchmod covers a leftover one. fsync
    // comes before the rename, so that the new name does not reach the disk ahead of its contents.
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    // close stands first so that it runs even after a failure.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.constData(), path.constData()) == 0;
    if (!ok)
        ::unlink(temporary.constData());
    return ok;
}
