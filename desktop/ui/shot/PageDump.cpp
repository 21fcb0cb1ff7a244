/*
 * Turns the rows of the main window's object, digital ID and menu widgets into tab-separated
 * lines, one per item in the widget's own order. Each function looks its widget up by object name
 * on every call and reads what the items hold at that moment, so the page has to be filled first.
 * Handles, classes and menu ids come from the items' user-role data, the other fields from their
 * texts, flags and drawn colour.
 */
#include "PageDump.h"

#include "DialogDump.h"
#include "MainWindow.h"

#include <QListWidget>
#include <QTreeWidget>

namespace
{
// Lower-case digits without padding: 255 gives 0xff and 0 gives 0x0.
QString hex(quint32 value)
{
    return QStringLiteral("0x") + QString::number(value, 16);
}

QTreeWidget* tree(MainWindow& window, const char* name)
{
    return window.findChild<QTreeWidget*>(QString::fromLatin1(name));
}
} // namespace

QStringList objectLines(MainWindow& window)
{
    QStringList lines;
    QTreeWidget* objects = tree(window, "objectsTreeWidget");
    // The null test is part of the loop condition, so a window without this widget gives an empty
    // list.
    for (int i = 0; objects != nullptr && i < objects->topLevelItemCount(); ++i)
    {
        const QTreeWidgetItem* item = objects->topLevelItem(i);
        lines << QStringList{QStringLiteral("OBJECT"),
                             hex(item->data(0, Qt::UserRole).toUInt()),
                             hex(item->data(1, Qt::UserRole).toUInt()),
                             item->text(0),
                             item->text(1),
                             item->text(2)}
                     .join(QLatin1Char('\t'));
    }
    return lines;
}

QStringList digitalIDLines(MainWindow& window)
{
    QStringList lines;
    QTreeWidget* ids = tree(window, "digitalIDsTreeWidget");
    for (int i = 0; ids != nullptr && i < ids->topLevelItemCount(); ++i)
    {
        QStringList fields{QStringLiteral("DIGITALID")};
        for (int column = 0; column < 5; ++column)
            fields << ids->topLevelItem(i)->text(column);
        lines << fields.join(QLatin1Char('\t'));
    }
    return lines;
}

QStringList menuLines(MainWindow& window, const QString& page)
{
    QStringList lines;
    auto* menu = window.findChild<QListWidget*>(QStringLiteral("menuListWidget"));
    for (int i = 0; menu != nullptr && i < menu->count(); ++i)
    {
        const QListWidgetItem* item = menu->item(i);
        // The page name is the caller's and only labels the line.
        lines << QStringList{QStringLiteral("MENU"),
                             page,
                             QString::number(item->data(Qt::UserRole).toInt()),
                             item->text(),
                             (item->flags() & Qt::ItemIsEnabled) ? QStringLiteral("enabled")
                                                                 : QStringLiteral("disabled"),
                             DialogDump::itemTextColour(menu, menu->item(i))}
                     .join(QLatin1Char('\t'));
    }
    return lines;
}
