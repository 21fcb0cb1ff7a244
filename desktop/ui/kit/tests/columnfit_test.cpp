// Columns as wide as what they hold: the sharing rule as numbers, and a tree view fitted.
#include "ColumnFit.h"

#include <QApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <QTextLayout>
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

// A name without a space (hyphenated, or one run of letters) in a view too narrow for it: no column
// goes past the view's edge (a horizontal scroll bar), the kept ones stay whole, and the name breaks
// so that each of its lines fits its column, in a row as tall as those lines.
class NameRunTest : public ::testing::TestWithParam<const char*>
{
};

TEST_P(NameRunTest, ANameWithoutSpacesBreaksAnywhereAndNoColumnHides)
{
    QTreeWidget tree;
    tree.setColumnCount(4);
    tree.setRootIsDecorated(false);
    tree.setHeaderLabels({QStringLiteral("Issued to"), QStringLiteral("Issued by"),
                          QStringLiteral("Expiration Date"), QStringLiteral("Token")});
    const QFontMetrics metrics(tree.font());
    const QString name = QString::fromLatin1(GetParam());
    const QString date = QStringLiteral("2036-12-15 05:50:11");
    const QString token = QStringLiteral("Maria Eduarda Albuquerque QES A3");
    tree.resize(metrics.horizontalAdvance(date + token) + metrics.horizontalAdvance(name) * 3 / 4, 400);
    ColumnFit::install(&tree, {2, 3});
    tree.show();
    new QTreeWidgetItem(&tree, {name, name, date, token});
    for (int i = 0; i < 3; ++i)
        QApplication::processEvents();
    EXPECT_LE(tree.header()->length(), tree.viewport()->width());
    EXPECT_FALSE(tree.horizontalScrollBar()->isVisible());
    QTreeWidgetItem* item = tree.topLevelItem(0);
    for (int column : {2, 3})
        EXPECT_GE(tree.columnWidth(column), metrics.horizontalAdvance(item->text(column)) + 8) << column;
    for (int column : {0, 1})
    {
        EXPECT_LT(tree.columnWidth(column), metrics.horizontalAdvance(name)) << column;
        const int room = tree.columnWidth(column) - 16;
        QTextLayout layout(ColumnFit::breakableText(name, metrics, room), tree.font());
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        int lines = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine(), ++lines)
        {
            line.setLineWidth(room);
            EXPECT_LE(line.naturalTextWidth(), room) << column << ": " << lines;
        }
        layout.endLayout();
        EXPECT_GT(lines, 1) << column;
        const int needed =
            ColumnFit::cellHeight(&tree, tree.model()->index(0, column), tree.columnWidth(column));
        EXPECT_GE(tree.visualItemRect(item).height(), needed) << column;
    }
    // Only what is drawn gets break points: the text stays the name.
    EXPECT_EQ(item->text(0), name);
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameRunTest,
    ::testing::Values("Morvane-Root-Certification-Authority-for-Natural-Persons-G3-Qual",
                      "MorvaneRootCertificationAuthorityForNaturalPersonsG3QualifiedSig"));
} // namespace columnfit_test
