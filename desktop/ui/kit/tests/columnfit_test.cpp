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
    QVector<bool> whole = {};
    QVector<int> least = {};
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
        // The kept columns first, whole; the others share the rest.
        {"kept: short room goes to the others",
         {300, 300, 150, 100, 250},
         700,
         {100, 100, 150, 100, 250},
         {false, false, true, false, true}},
        {"kept: room to spare to the widest other",
         {100, 300, 150},
         700,
         {100, 450, 150},
         {false, false, true}},
        {"kept: wider than the room, it takes it all", {100, 300}, 250, {0, 250}, {false, true}},
        {"kept: wrapped to share when the others need their widest word",
         {300, 300, 150, 250},
         500,
         {100, 100, 140, 160},
         {false, false, true, true},
         {100, 100, 80, 100}},
        {"kept: whole, the others above their widest word",
         {300, 300, 150, 250},
         700,
         {150, 150, 150, 250},
         {false, false, true, true},
         {100, 100, 80, 100}},
    };
    for (const ShareCase& c : cases)
        EXPECT_EQ(ColumnFit::share(c.wanted, c.room, c.whole, c.least), c.widths) << c.name;
}

TEST(ColumnFitTest, AFittedTreeShowsEveryCellWholeWhenTheRoomAllows)
{
    QTreeWidget tree;
    tree.setColumnCount(3);
    tree.setHeaderLabels(
        {QStringLiteral("Issued to"), QStringLiteral("Expiration Date"), QStringLiteral("Token")});
    tree.resize(1200, 200);
    tree.setColumnWidth(0, 40);
    tree.setColumnWidth(1, 40);
    ColumnFit::install(&tree);
    tree.show();
    new QTreeWidgetItem(&tree, {QStringLiteral("Ana Maria Souza Pereira Cavalcanti"),
                                QStringLiteral("2027-01-05 14:06:16"),
                                QStringLiteral("Maria Eduarda Albuquerque QES A3")});
    QApplication::processEvents();
    const QFontMetrics metrics(tree.font());
    int total = 0;
    for (int column = 0; column < 3; ++column)
    {
        EXPECT_GE(tree.columnWidth(column), metrics.horizontalAdvance(tree.topLevelItem(0)->text(column)))
            << column;
        total += tree.columnWidth(column);
    }
    // The room left is given to a column, none lies unused.
    EXPECT_EQ(total, tree.viewport()->width());
}
} // namespace

namespace columnfit_test
{
// Two tokens' rows in a view too narrow for all: the date and token columns stay whole, the name
// wraps, and each row is as tall as the delegate lays its wrapped name out.
TEST(ColumnFitTest, KeptColumnsStayWholeAndWrappedRowsShowWhole)
{
    QTreeWidget tree;
    tree.setColumnCount(3);
    tree.setRootIsDecorated(false);
    tree.setHeaderLabels(
        {QStringLiteral("Issued to"), QStringLiteral("Expiration Date"), QStringLiteral("Token")});
    const QFontMetrics metrics(tree.font());
    const QString name = QStringLiteral("Ana Maria Souza Pereira Cavalcanti de Albuquerque e Mello");
    const QStringList tokens{QStringLiteral("Maria Eduarda Albuquerque QES A3"),
                             QStringLiteral("Maria Eduarda Albuquerque QES A4")};
    const QString date = QStringLiteral("2027-01-05 14:06:16");
    tree.resize(metrics.horizontalAdvance(date + tokens[0]) + metrics.horizontalAdvance(name) / 3 + 60, 300);
    ColumnFit::install(&tree, {1, 2});
    tree.show();
    for (const QString& token : tokens)
        new QTreeWidgetItem(&tree, {name, date, token});
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_TRUE(tree.wordWrap());
    for (int row = 0; row < 2; ++row)
    {
        QTreeWidgetItem* item = tree.topLevelItem(row);
        for (int column : {1, 2})
            EXPECT_GE(tree.columnWidth(column), metrics.horizontalAdvance(item->text(column)) + 8)
                << row << "," << column;
        // The name wraps, and its row holds every line the delegate draws.
        const QModelIndex index = tree.model()->index(row, 0);
        EXPECT_LT(tree.columnWidth(0), metrics.horizontalAdvance(name));
        const int needed = ColumnFit::cellHeight(&tree, index, tree.columnWidth(0));
        EXPECT_GT(needed, 2 * metrics.height()) << row;
        EXPECT_GE(tree.visualItemRect(item).height(), needed) << row;
    }
}
} // namespace columnfit_test
