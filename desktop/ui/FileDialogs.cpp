/*
 * Asks for file names through Qt's dialogs, unless a name is waiting in a queue. Saving and
 * opening share that queue, so the next request of either sort takes the oldest name. The state is
 * global to the program and has no lock.
 */
#include "FileDialogs.h"

#include <QFileDialog>
#include <QStringList>

namespace
{
QStringList pendingNames;
QString caption;
QString filter;

bool takePending(const QString& askedCaption, const QString& askedFilter, QString& name)
{
    // Recorded before the queue is looked at, so lastCaption and lastFilter also answer for a
    // dialog that is really shown.
    caption = askedCaption;
    filter = askedFilter;
    if (pendingNames.isEmpty())
        return false;
    name = pendingNames.takeFirst();
    return true;
}
} // namespace

namespace FileDialogs
{
QString getSaveFileName(QWidget* parent, const QString& askedCaption, const QString& folder,
                        const QString& askedFilter)
{
    QString name;
    if (takePending(askedCaption, askedFilter, name))
        return name;
    return QFileDialog::getSaveFileName(parent, askedCaption, folder, askedFilter);
}

QString getOpenFileName(QWidget* parent, const QString& askedCaption, const QString& folder,
                        const QString& askedFilter)
{
    QString name;
    if (takePending(askedCaption, askedFilter, name))
        return name;
    return QFileDialog::getOpenFileName(parent, askedCaption, folder, askedFilter);
}

void setNextFileName(const QString& name)
{
    pendingNames.append(name);
}

QString lastCaption()
{
    return caption;
}

QString lastFilter()
{
    return filter;
}
} // namespace FileDialogs
