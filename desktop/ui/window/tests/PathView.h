// The certification path of a certificate viewer as a user sees it once the dialog is shown.
#pragma once

#include "ColumnFit.h"

#include <QApplication>
#include <QHeaderView>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace pathview
{
// The cell's whole text is drawn: on one line, or wrapped at spaces in a row tall enough.
inline bool shownWhole(QTreeWidget* view, QTreeWidgetItem* item, int column)
{
    const QFontMetrics metrics(item->font(column));
    const int width = view->columnWidth(column);
    const QString text = item->text(column);
    if (metrics.horizontalAdvance(text) + 8 <= width)
        return true;
    if (!view->wordWrap())
        return false;
    for (const QString& word : text.split(QLatin1Char(' ')))
        if (metrics.horizontalAdvance(word) + 8 > width)
            return false;
    const QModelIndex index = view->model()->index(view->indexOfTopLevelItem(item), column);
    return view->visualItemRect(item).height() >= ColumnFit::cellHeight(view, index, width);
}

// Shows the dialog and lets its path and its information fit their columns and their heights
// (queued steps, each answering the one before), until rounds change nothing.
inline QTreeWidget* shownPath(QWidget* dialog)
{
    dialog->show();
    auto* path = dialog->findChild<QTreeWidget*>(QStringLiteral("rootCertficatesTreeWidget"));
    EXPECT_NE(path, nullptr);
    if (path == nullptr)
        return nullptr;
    QString last;
    // A fit queued in one round is laid out in the next: three rounds alike end it.
    int alike = 0;
    for (int round = 0; round < 100 && alike < 3; ++round)
    {
        QApplication::processEvents();
        QString now = QString::number(path->height());
        // The information keeps its first rows whole once their columns wrap them: it settles last.
        if (auto* information =
                dialog->findChild<QTreeWidget*>(QStringLiteral("generalInformationTreeWidget")))
            now += QLatin1Char('/') + QString::number(information->height());
        for (int column = 0; column < path->columnCount(); ++column)
            now += QLatin1Char(',') + QString::number(path->columnWidth(column));
        alike = now == last ? alike + 1 : 0;
        last = now;
    }
    return path;
}

// Every link of the path in sight under the column headers, its names whole: nothing to scroll.
inline void expectEveryLinkShown(QWidget* dialog, const QStringList& headers)
{
    QTreeWidget* path = shownPath(dialog);
    ASSERT_NE(path, nullptr);
    EXPECT_TRUE(path->header()->isVisible());
    for (int column = 0; column < headers.size(); ++column)
        EXPECT_EQ(path->headerItem()->text(column), headers[column]);
    const QRect sight = path->viewport()->rect();
    for (int row = 0; row < path->topLevelItemCount(); ++row)
    {
        QTreeWidgetItem* item = path->topLevelItem(row);
        const QRect rect = path->visualItemRect(item);
        EXPECT_TRUE(sight.contains(rect)) << "row " << row << " at " << rect.y() << ".." << rect.bottom()
                                          << " in a viewport " << sight.height() << " px high";
        for (int column = 0; column < path->columnCount(); ++column)
            EXPECT_TRUE(shownWhole(path, item, column))
                << item->text(column).toStdString() << " in " << path->columnWidth(column) << " px";
    }
}
} // namespace pathview
