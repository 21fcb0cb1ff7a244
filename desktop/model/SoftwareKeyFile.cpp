/*
 * Names and writes PKCS #12 files through POSIX calls, so that existing entries and links are not
 * written through. writeNew creates, fills and flushes a file and removes it on failure;
 * replaceWhole builds on it, writing a ".new" file beside the target and renaming that into place.
 */
#include "SoftwareKeyFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SoftwareKeyFile
{
QString fileName(const QString& commonName)
{
    // Per UTF-16 unit, as the name was always made: a character outside the basic plane
    // gives two "_".
    QString name = commonName;
    // "A. B-1" gives "A__B_1.p12"; "/" and "." become "_" too, so the name cannot point into
    // another folder.
    for (QChar& c : name)
        if (!c.isLetterOrNumber() && !c.isMark() && c != QLatin1Char('_'))
            c = QLatin1Char('_');
    return name + QStringLiteral(".p12");
}

Written writeNew(const QString& path, const QByteArray& bytes, QString* reason)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        return Written::NotCreated;
    }
    struct stat created = {};
    bool written = ::fstat(fd, &created) == 0;
    const char* data = bytes.constData();
    qint64 left = bytes.size();
    while (written && left > 0)
    {
        // A write may take fewer bytes than asked: if 600 of 1000 go out, the next pass sends the
        // other 400.
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        if (written)
        {
            data += n;
            left -= n;
        }
    }
    // A full disk may only show at the flush or the close.
    written = written && ::fsync(fd) == 0;
    if (!written)
        *reason = QString::fromLocal8Bit(std::strerror(errno));
    // The close error counts only when everything before it worked, so an earlier reason is not
    // overwritten.
    if (::close(fd) != 0 && written)
    {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        written = false;
    }
    if (written)
        return Written::Yes;
    // Only the file made here goes, not one put in its place meanwhile.
    struct stat now = {};
    if (::lstat(name.constData(), &now) == 0 && now.st_dev == created.st_dev && now.st_ino == created.st_ino)
        ::unlink(name.constData());
    return Written::NotWritten;
}

bool replaceWhole(const QString& path, const QByteArray& bytes)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder) ||
        !QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return false;
    const QString fresh = path + QStringLiteral(".new");
    // A ".new" file left by an interrupted run would make the exclusive create in writeNew fail.
    QFile::remove(fresh);
    QString reason;
    if (writeNew(fresh, bytes, &reason) != Written::Yes)
        return false;
    // rename() replaces an existing target in one step, and both names lie in the same folder.
    if (std::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(path).constData()) != 0)
    {
        QFile::remove(fresh);
        return false;
    }
    return true;
}
} // namespace SoftwareKeyFile
