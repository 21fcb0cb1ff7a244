/*
 * Writes the token list and the status label as text lines, and reports their changes with a time.
 * WindowWatch takes a snapshot when it is built, and signals of the token tree's model or of the
 * window then schedule one comparison per batch. The comparison writes the lines that differ from
 * the snapshot and makes the new state the next snapshot.
 */
#include "WindowDump.h"

#include "MainWindow.h"

#include <QLabel>
#include <QTimer>
#include <QTreeWidget>

namespace
{
QTreeWidget* tokenTree(MainWindow& window)
{
    return window.findChild<QTreeWidget*>(QStringLiteral("tokensTreeWidget"));
}

quint32 slotOf(const QTreeWidgetItem* item)
{
    return item->data(0, Qt::UserRole).toUInt();
}

// Keyed by slot, so a token that only moves to another row does not count as changed.
QMap<quint32, QString> tokensBySlot(MainWindow& window)
{
    QMap<quint32, QString> lines;
    QTreeWidget* tree = tokenTree(window);
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        lines.insert(slotOf(tree->topLevelItem(i)), tokenLine(tree->topLevelItem(i)));
    return lines;
}
} // namespace

QString tokenLine(const QTreeWidgetItem* item)
{
    // Slot 3 with the value 0x40d starts "TOKEN", 0x3, 0x0000040d. Both texts go in with one arg
    // call, so a "%4" inside the first is not replaced by the second.
    return QStringLiteral("TOKEN\t0x%1\t0x%2\t%3\t%4")
        .arg(slotOf(item), 0, 16)
        .arg(item->data(1, Qt::UserRole).toUInt(), 8, 16, QLatin1Char('0'))
        .arg(item->text(0), item->text(1));
}

QStringList tokenLines(MainWindow& window)
{
    QStringList lines;
    QTreeWidget* tree = tokenTree(window);
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        lines << tokenLine(tree->topLevelItem(i));
    return lines;
}

QString statusLine(MainWindow& window)
{
    auto* label = window.findChild<QLabel*>(QStringLiteral("mainStatusLabel"));
    // isVisibleTo also works before the window itself is shown, when isVisible would be false.
    return QStringLiteral("STATUS\t%1\t%2")
        .arg(label->isVisibleTo(&window) ? QStringLiteral("shown") : QStringLiteral("hidden"), label->text());
}

WindowWatch::WindowWatch(MainWindow& window, const QElapsedTimer& clock,
                         std::function<void(const QString&)> write)
    : QObject(&window), window(window), clock(clock), write(std::move(write)), tokens(tokensBySlot(window)),
      status(statusLine(window))
{
    QAbstractItemModel* model = tokenTree(window)->model();
    connect(model, &QAbstractItemModel::dataChanged, this, &WindowWatch::schedule);
    connect(model, &QAbstractItemModel::rowsInserted, this, &WindowWatch::schedule);
    connect(model, &QAbstractItemModel::rowsRemoved, this, &WindowWatch::schedule);
    connect(model, &QAbstractItemModel::modelReset, this, &WindowWatch::schedule);
    connect(&window, &MainWindow::mainStatusChanged, this, &WindowWatch::schedule);
}

// A handler changes a line in several steps: the lines are compared once it has returned.
void WindowWatch::schedule()
{
    if (scheduled)
        return;
    scheduled = true;
    changedAt = clock.elapsed();
    // A zero timer fires once control is back in the event loop.
    QTimer::singleShot(0, this, &WindowWatch::compare);
}

void WindowWatch::compare()
{
    scheduled = false;
    // The time of the batch's first change, not of the comparison.
    const QString prefix = QStringLiteral("%1\t").arg(changedAt);
    const QString nowStatus = statusLine(window);
    if (nowStatus != status)
        write(prefix + nowStatus);
    status = nowStatus;
    const QMap<quint32, QString> now = tokensBySlot(window);
    // An unknown slot gives an empty string, which no token line equals, so new tokens are written
    // too.
    for (auto it = now.cbegin(); it != now.cend(); ++it)
        if (tokens.value(it.key()) != it.value())
            write(prefix + it.value());
    for (auto it = tokens.cbegin(); it != tokens.cend(); ++it)
        if (!now.contains(it.key()))
            write(prefix + QStringLiteral("TOKEN\t0x%1\tremoved").arg(it.key(), 0, 16));
    tokens = now;
}
