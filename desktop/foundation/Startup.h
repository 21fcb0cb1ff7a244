// The steps of start-up that main runs between the log and the main window, and
// the start-up summary file.
#pragma once

#include <QByteArray>
#include <QString>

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

// The folder the log file goes into, made with its parents when missing; where it cannot be
// made or written, the user's state folder ($XDG_STATE_HOME, else ~/.local/state) with
// "morvane/". Empty when neither can be used.
QString makeLogFolder(const QString& folder);

// Without XDG_RUNTIME_DIR the toolkit makes $TMPDIR/runtime-USER when the application starts
// and leaves it behind for good. Made before the application object: what this run made is
// removed, while it is empty, by sweep() and when the object goes.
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
