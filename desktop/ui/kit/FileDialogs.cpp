/*
 * Every chooser here first offers its request to a queue of prepared answers and opens the
 * QFileDialog only when that queue declines. The queue, the answers-only switch, the count and the
 * details of the last request are file-level state shared by the three choosers, so an answer goes
 * to whichever chooser asks next, whatever its kind. Tests fill the queue before triggering the
 * action, then read back what was asked.
 */
#include "FileDialogs.h"

#include <QFileDialog>
#include <QRegularExpression>
#include <QStringList>

namespace
{
QStringList pendingNames;
bool answersOnly = false;
int answered = 0;
QString caption;
QString filter;
QString folder;

// True means `name` holds the answer and no dialog may open. The request is recorded before the
// queue is looked at, so lastCaption and its siblings also describe choosers that went on to show
// a real dialog.
bool takePending(const QString& askedCaption, const QString& askedFolder, const QString& askedFilter,
                 QString& name)
{
    caption = askedCaption;
    filter = askedFilter;
    folder = askedFolder;
    if (pendingNames.isEmpty())
    {
        if (!answersOnly)
            return false;
        // A null name is what QFileDialog returns on cancel. The count stays as it was, since
        // nothing came from the queue.
        name.clear();
        return true;
    }
    name = pendingNames.takeFirst();
    ++answered;
    return true;
}

// The filter ("Text File (*.txt *.text)") whose patterns match the name, else the first.
QString filterForName(const QString& filters, const QString& name)
{
    const QStringList list = filters.split(QStringLiteral(";;"), Qt::SkipEmptyParts);
    if (list.isEmpty())
        return QString();
    // A name ending in a slash leaves this empty; every entry is then skipped and the first filter
    // is returned.
    const QString fileName = name.section(QLatin1Char('/'), -1);
    const QRegularExpression patterns(QStringLiteral("\\(([^)]*)\\)"));
    for (const QString& entry : list)
    {
        const QRegularExpressionMatch match = patterns.match(entry);
        if (!match.hasMatch() || fileName.isEmpty())
            continue;
        for (const QString& pattern : match.captured(1).split(QLatin1Char(' '), Qt::SkipEmptyParts))
        {
            const QRegularExpression wildcard(QRegularExpression::wildcardToRegularExpression(pattern),
                                              QRegularExpression::CaseInsensitiveOption);
            // Catch-all patterns are passed over so that a specific filter wins even when listed
            // later: with "All (*);;Text (*.txt *.text)", "/tmp/a.TEXT" yields the Text entry,
            // while "a.bin" matches nothing and falls back to All.
            if (pattern != QLatin1String("*") && pattern != QLatin1String("*.*") &&
                wildcard.match(fileName).hasMatch())
                return entry;
        }
    }
    return list.first();
}
} // namespace

namespace FileDialogs
{
QString getSaveFileName(QWidget* parent, const QString& askedCaption, const QString& askedFolder,
                        const QString& askedFilter, QString* selectedFilter)
{
    QString name;
    if (takePending(askedCaption, askedFolder, askedFilter, name))
    {
        // No dialog is there to report a choice, so it is derived from the name; a cancelled
        // answer gets the first filter.
        if (selectedFilter != nullptr)
            *selectedFilter = filterForName(askedFilter, name);
        return name;
    }
    return QFileDialog::getSaveFileName(parent, askedCaption, askedFolder, askedFilter, selectedFilter);
}

QString getOpenFileName(QWidget* parent, const QString& askedCaption, const QString& askedFolder,
                        const QString& askedFilter)
{
    QString name;
    if (takePending(askedCaption, askedFolder, askedFilter, name))
        return name;
    return QFileDialog::getOpenFileName(parent, askedCaption, askedFolder, askedFilter);
}

QString getExistingDirectory(QWidget* parent, const QString& askedCaption, const QString& askedFolder)
{
    QString name;
    // A folder request has no filter, so lastFilter is empty after it.
    if (takePending(askedCaption, askedFolder, QString(), name))
        return name;
    return QFileDialog::getExistingDirectory(parent, askedCaption, askedFolder, QFileDialog::ShowDirsOnly);
}

void setNextFileName(const QString& name)
{
    pendingNames.append(name);
}

void setFirstFileName(const QString& name)
{
    pendingNames.prepend(name);
}

void dropFirstFileName()
{
    // This removes whatever stands first, so call it only while the answer put in front is still
    // unused; otherwise the next queued answer goes instead.
    if (!pendingNames.isEmpty())
        pendingNames.removeFirst();
}

void setAnswersOnly(bool on)
{
    answersOnly = on;
}

void clearAnswers()
{
    pendingNames.clear();
    answersOnly = false;
    answered = 0;
}

int answeredCount()
{
    return answered;
}

QString lastCaption()
{
    return caption;
}

QString lastFilter()
{
    return filter;
}

QString lastFolder()
{
    return folder;
}
} // namespace FileDialogs
