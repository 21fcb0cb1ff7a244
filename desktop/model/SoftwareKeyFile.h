// The PKCS #12 file that keeps a key made in software: its name from the holder's
// common name, and a file that is the user's own and new.
#pragma once

#include <QByteArray>
#include <QString>

namespace SoftwareKeyFile
{
// Every character of the common name that is not a word character (a letter, digit or
// mark of any script, or "_") becomes "_", and ".p12" follows.
QString fileName(const QString& commonName);

enum class Written
{
    Yes,
    NotCreated, // the name is taken (a file, a link, dangling or not) or the folder refuses
    NotWritten, // created, but the bytes did not all reach the disk; it is gone again
};

// Creates path as a new owner-only file, never through a link and never over an entry
// that is there, and writes bytes whole. What fails leaves nothing of ours at the path;
// reason gets the system's text.
Written writeNew(const QString& path, const QByteArray& bytes, QString* reason);

// Puts bytes in the place of the owner-only file at path, in a folder that is the user's
// own (made 0700 when missing): written whole under a new name, then renamed over the
// old one, so a run cut short leaves the old file. False when any step fails.
bool replaceWhole(const QString& path, const QByteArray& bytes);
} // namespace SoftwareKeyFile
