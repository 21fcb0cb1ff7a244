// A file's name taken after the folder was checked, the ways a writer of a new key file
// must refuse: a file, another user's file, a link to a file elsewhere, a dangling link;
// and a disk that fills up while it writes.
#pragma once

#include "OpensslTool.h"

#include <QFile>
#include <QFileInfo>
#include <QString>

#include <csignal>
#include <ostream>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

enum class TakenBy
{
    File,
    OtherUsersFile,
    LinkToFile,
    DanglingLink,
};

inline const char* takenName(TakenBy by)
{
    switch (by)
    {
    case TakenBy::File:
        return "file";
    case TakenBy::OtherUsersFile:
        return "other_users_file";
    case TakenBy::LinkToFile:
        return "link_to_a_file";
    case TakenBy::DanglingLink:
        return "dangling_link";
    }
    return "";
}

inline QByteArray takenContents()
{
    return QByteArrayLiteral("earlier contents, not ours to change");
}

inline void PrintTo(TakenBy by, std::ostream* os)
{
    *os << takenName(by);
}

// Takes path; a link points at target, which lies outside the folder. Returns why it
// cannot be made here (the test is then skipped), or an empty text.
inline QString takeName(TakenBy by, const QString& path, const QString& target)
{
    switch (by)
    {
    case TakenBy::File:
        EXPECT_TRUE(writeBytes(path, takenContents()));
        break;
    case TakenBy::OtherUsersFile:
        if (::geteuid() != 0)
            return QStringLiteral("a file of another user needs root to make");
        EXPECT_TRUE(writeBytes(path, takenContents()));
        EXPECT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        break;
    case TakenBy::LinkToFile:
        EXPECT_TRUE(writeBytes(target, takenContents()));
        EXPECT_TRUE(QFile::link(target, path));
        break;
    case TakenBy::DanglingLink:
        EXPECT_TRUE(QFile::link(target, path));
        break;
    }
    return QString();
}

// Nothing was written at the name nor through it.
inline void expectUntouched(TakenBy by, const QString& path, const QString& target)
{
    switch (by)
    {
    case TakenBy::File:
    case TakenBy::OtherUsersFile:
        EXPECT_EQ(fileBytes(path), takenContents());
        break;
    case TakenBy::LinkToFile:
        EXPECT_TRUE(QFileInfo(path).isSymLink());
        EXPECT_EQ(fileBytes(target), takenContents());
        break;
    case TakenBy::DanglingLink:
        EXPECT_TRUE(QFileInfo(path).isSymLink());
        EXPECT_FALSE(QFileInfo::exists(target));
        break;
    }
}

// A file size limit stands in for a full disk while this lives: a write stops part way.
class FullDisk
{
  public:
    explicit FullDisk(rlim_t bytes)
    {
        ok = ::getrlimit(RLIMIT_FSIZE, &before) == 0;
        handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = before;
        small.rlim_cur = bytes;
        ok = ok && ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FullDisk()
    {
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, handler);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;
    bool ok = false;

  private:
    struct rlimit before = {};
    void (*handler)(int) = nullptr;
};
