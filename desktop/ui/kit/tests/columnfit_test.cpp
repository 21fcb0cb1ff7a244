// Columns as wide as what they hold: the sharing rule as numbers, and a tree view fitted.
#include "ColumnFit.h"

#include <QApplication>
#include <QHeaderView>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace
{
struct ShareCase
{
    const char* name;
    QVector<int> wanted;
    int room;
    QVector<int> widths;
};

TEST(ColumnFitTest, ColumnsTakeWhatTheyHoldAndTheWidestTheRest)
{
    const ShareCase cases[] = {
        {"room to spare goes to the widest", {100, 300, 50}, 600, {100, 450, 50}},
        {"exactly the room", {100, 300, 50}, 450, {100, 300, 50}},
        {"short: the narrow ones stay whole", {100, 300, 250}, 500, {100, 200, 200}},
        {"short: only the widest narrowed", {100, 300, 50}, 400, {100, 250, 50}},
        {"short: no pixel lost", {300, 300, 300}, 601, {201, 200, 200}},
        {"no columns", {}, 400, {}},
    };
    for (const ShareCase& c : cases)
        EXPECT_EQ(ColumnFit::share(c.wanted, c.room), c.widths) << c.name;
}

TEST(ColumnFitTest, AFittedTreeShowsEveryCellWholeWhenTheRoomAllows)
{
    QTreeWidget tree;
    tree.setColumnCount(3);
    tree.setHeaderLabels({QStringLiteral("Issued to"), QStringLiteral("Expiration Date"), QStringLiteral("Token")});
    tree.resize(1200, 200);
    tree.setColumnWidth(0, 40);
    tree.setColumnWidth(1, 40);
    ColumnFit::install(&tree);
    tree.show();
    new QTreeWidgetItem(&tree, {QStringLiteral("Ana Maria Souza Pereira Cavalcanti"), QStringLiteral("2027-01-05 14:06:16"),
                                QStringLiteral("Maria Eduarda Albuquerque QES A3")});
    QApplication::processEvents();
    const QFontMetrics metrics(tree.font());
    int total = 0;
    for (int column = 0; column < 3; ++column)
    {
        EXPECT_GE(tree.columnWidth(column),
                  metrics.horizontalAdvance(tree.topLevelItem(0)->text(column)))
            << column;
        total += tree.columnWidth(column);
    }
    // The room left is given to a column, none lies unused.
    EXPECT_EQ(total, tree.viewport()->width());
}
} // namespace
