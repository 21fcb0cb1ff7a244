// The steps of start-up that main runs between the log and the main window, and
// the start-up summary file.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QApplication;
class QTranslator;

// Keeps the process out of core files and debuggers of the same user for its whole life:
// it holds PINs, passwords and keys. True when the process is non-dumpable afterwards.
bool keepSecretsOutOfCoreFiles();

// Writes the six-line start-up summary into the user's runtime folder, else under a fresh
// name in the temporary folder; 0, or 0x80001004 when no file could be written.
quint32 writeStarterLog();
// The path writeStarterLog last wrote (empty before the first success).
QString starterLogPath();

// The folders the log file may go into, in the order they are tried: the configured one; the
// user's state folder ($XDG_STATE_HOME, else ~/.local/state) with "morvane/"; a folder of the
// user's own in the temporary folder ($TMPDIR, else /tmp; none when that is missing) named
// "morvane-UID/".
QStringList logFolders(const QString& configured);

// Where the file log started: its file, or nothing when no folder took it and the log is off.
struct FileLogStart
{
    quint32 code = 0;   // 0, or the log's own refusal (a file too big) that ends start-up
    QString path;       // the file written; empty: the log is off
    QStringList passed; // the folders that could not be made or written, in order
};

// Starts the file log named fileName in the first of logFolders(configured) that can be made
// (with its parents) and written; in the temporary folder, only in a folder no one else may
// enter. With none, the log is off and start-up goes on.
FileLogStart startFileLog(int mode, int level, const QString& configured, const QString& fileName);

// Without XDG_RUNTIME_DIR, or with one it refuses, the toolkit makes $TMPDIR/runtime-USER when
// the application starts and leaves it behind for good. Made before the application object: what this run
// made is removed, while it is empty, by sweep() and when the object goes.
class ToolkitRuntimeFolder
{
  public:
    ToolkitRuntimeFolder();
    ~ToolkitRuntimeFolder();
    ToolkitRuntimeFolder(const ToolkitRuntimeFolder&) = delete;
    ToolkitRuntimeFolder& operator=(const ToolkitRuntimeFolder&) = delete;
    void sweep();

  private:
    QByteArray folder; // empty: none of ours to remove
};

// The application style sheet with the theme folder, theme values and reading direction filled in.
QString themedStyleSheet(const QString& direction);

// Fonts, translation, style sheet and layout direction, from the loaded configuration.
void applyLookAndFeel(QApplication& application, QTranslator& translator);
