/*
 * Checks the GUI helpers with fixed inputs and exact expected results, from byte and text
 * formatting to lookups and insertions in trees and lists, detail rows, layout direction and the
 * error box. Tables of cases feed the parameterized tests, and the name in each row becomes part
 * of the test name. Tests that look at log output start the log in a temporary folder, call the
 * helper and then read the file back, in that order. The logger and the layout direction belong to
 * the whole process, so the fixtures reset them after each test. The widget tests need a running
 * QApplication.
 */
#include "GuiUtilities.h"
#include "Log.h"

#include <QApplication>
#include <QFile>
#include <QHeaderView>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace
{
// Takes int so that values such as 0xFF can stand in a braced list; the same list of char would be
// a narrowing error where char is signed. The cast keeps the low eight bits.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        b.append(char(v));
    return b;
}

// The log, to a file, for the cases that check what the helpers log.
class LoggedTest : public ::testing::Test
{
  protected:
    // The assertion leaves only this helper when it fails; the calling test runs on and reports
    // its own failures as well.
    void startLog(int level)
    {
        ASSERT_EQ(startLogging(LOG_MODE_EXTENSIVE, LOG_TYPE_FILE, level, dir.filePath("log.txt")), 0u);
    }
    // Reads the whole file again at each call while the logger still has it open, so a test sees
    // what has reached the file by then.
    QString logText()
    {
        QFile file(dir.filePath("log.txt"));
        file.open(QIODevice::ReadOnly);
        return QString::fromLatin1(file.readAll());
    }
    // Runs before the fixture's members are destroyed, so the log file is closed before its folder
    // is removed. Type and level are process-wide and would otherwise carry over into the next
    // test.
    void TearDown() override
    {
        stopLogging();
        setLogType(LOG_TYPE_OFF);
        setLogLevel(LOG_INFO);
    }
    // Each test gets a new fixture object and so an empty folder, which is deleted with its
    // contents when the fixture goes.
    QTemporaryDir dir;
};

// One row: the two values to compare, the mask, the expected verdict and a fragment of the
// expected log line.
struct AtrCase
{
    const char* name;
    QByteArray atr;
    QByteArray mask;
    QByteArray model;
    bool matches;
    const char* logged; // nullptr: no line
};

// WithParamInterface adds only the parameter access. TestWithParam would bring in a second
// ::testing::Test base beside the one from LoggedTest.
class MatchAtrTest : public LoggedTest, public ::testing::WithParamInterface<AtrCase>
{
};

TEST_P(MatchAtrTest, MatchesUnderTheMask)
{
    startLog(LOG_TRACE);
    EXPECT_EQ(matchAtr(GetParam().atr, GetParam().mask, GetParam().model), GetParam().matches);
    // Swapping the two values must not change the verdict, since the mask applies to both sides
    // alike.
    EXPECT_EQ(matchAtr(GetParam().model, GetParam().mask, GetParam().atr), GetParam().matches) << "symmetric";
    const QString log = logText();
    if (GetParam().logged)
    {
        // Both calls above have logged by now, so the text is searched for the level prefix and
        // the verdict instead of being compared as a whole.
        EXPECT_TRUE(log.contains(QStringLiteral("[TRACE] [ ")) && log.contains(GetParam().logged))
            << qPrintable(log);
    }
    else
    {
        EXPECT_TRUE(log.isEmpty()) << qPrintable(log);
    }
}

// The mask is applied byte by byte before comparing: 0x50 and 0x51 under 0xF0 both give 0x50 and
// match, while under 0xFF they stay different. A log line is expected only where mask and both
// values have the same length; the other rows compare the values as they are and log nothing.
const AtrCase atrCases[] = {
    {"EqualWithEmptyMask", bytes({0x3B, 0x02, 0x14, 0x50}), QByteArray(), bytes({0x3B, 0x02, 0x14, 0x50}),
     true, nullptr},
    {"UnequalMaskOfOtherLength", bytes({0x3B, 0x02, 0x14, 0x50}), bytes({0xFF, 0xFF}),
     bytes({0x3B, 0x02, 0x14, 0x51}), false, nullptr},
    {"LowNibbleMasked", bytes({0x3B, 0x02, 0x14, 0x50}), bytes({0xFF, 0xFF, 0xFF, 0xF0}),
     bytes({0x3B, 0x02, 0x14, 0x51}), true, "It was matched. \n"},
    {"FullMaskDiffers", bytes({0x3B, 0x02, 0x14, 0x50}), bytes({0xFF, 0xFF, 0xFF, 0xFF}),
     bytes({0x3B, 0x02, 0x14, 0x51}), false, "It was not matched. \n"},
    {"LengthsDiffer", bytes({0x3B, 0x02}), bytes({0xFF, 0xFF, 0xFF}), bytes({0x3B, 0x02, 0x14}), false,
     nullptr},
};

// The generator returns the row's name, which googletest requires to be unique in the table and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Atrs, MatchAtrTest, ::testing::ValuesIn(atrCases),
                         [](const ::testing::TestParamInfo<AtrCase>& info) { return info.param.name; });

TEST_F(LoggedTest, MatchAtrLogsNothingAboveTrace)
{
    startLog(LOG_DEBUG);
    // The mask has full length, so at trace level this match would be logged. The second bytes
    // 0x10 and 0x20 both become 0 under mask 0x00; with the threshold at debug the verdict is the
    // same and the file stays empty.
    EXPECT_TRUE(matchAtr(bytes({0x3B, 0x10}), bytes({0xFF, 0x00}), bytes({0x3B, 0x20})));
    EXPECT_TRUE(logText().isEmpty());
}

// The field is a QByteArray because it carries its own length and may hold zero bytes; the
// expected text is an ordinary UTF-8 string.
struct FixedCase
{
    const char* name;
    QByteArray field;
    const char* text;
};

class FromFixedUtf8Test : public ::testing::TestWithParam<FixedCase>
{
};

TEST_P(FromFixedUtf8Test, TrimsThePadding)
{
    const QByteArray& field = GetParam().field;
    // Pointer and length go in separately, as for a fixed-width field in a C structure that has no
    // terminator.
    EXPECT_EQ(fromFixedUtf8(field.constData(), field.size()), QString::fromUtf8(GetParam().text));
}

// The length 10 in the "serial" row is needed: without it QByteArray would stop at the first zero
// and hold six bytes. The row ending in "xy" loses its two leading blanks but keeps the two inside
// the text. In the last row the bytes C3 A3 decode to a single character.
const FixedCase fixedCases[] = {
    {"BlankPaddedLabel", QByteArray("My Token").leftJustified(32, ' '), "My Token"},
    {"AllBlanks", QByteArray(32, ' '), ""},
    {"AllZeros", QByteArray(16, '\0'), ""},
    {"ZeroLength", QByteArray(), ""},
    {"TrailingZerosAfterText", QByteArray("serial\0\0\0\0", 10), "serial"},
    {"LastByteNotZeroTakesAll", QByteArray("  abcdefghij  xy"), "abcdefghij  xy"},
    {"Utf8Decoded", QByteArray("Jo\xC3\xA3o   "), "Jo\xC3\xA3o"},
};

INSTANTIATE_TEST_SUITE_P(Fields, FromFixedUtf8Test, ::testing::ValuesIn(fixedCases),
                         [](const ::testing::TestParamInfo<FixedCase>& info) { return info.param.name; });

TEST(FromFixedUtf8, ReadsNoByteBeforeOrAfterTheField)
{
    const char memory[] = "XXblank   YY";
    // The eight bytes from offset 2 are "blank" and three blanks. Reading one byte too many on
    // either side would bring an X or a Y into the result.
    EXPECT_EQ(fromFixedUtf8(memory + 2, 8), QStringLiteral("blank"));
    // The Z sits at index 15, just past the 15 bytes passed below, and there is no terminating
    // zero, so the helper must stop by length alone.
    const unsigned char label[16] = {'T', 'o', 'k', 'e', 'n', ' ', ' ', ' ',
                                     ' ', ' ', ' ', ' ', ' ', ' ', ' ', 'Z'};
    EXPECT_EQ(fromFixedUtf8(label, 15), QStringLiteral("Token"));
}

TEST(HexColonString, UpperCasePairsJoinedByColons)
{
    const unsigned char zero[] = {0x00};
    EXPECT_EQ(bytesToHexColonString(zero, 1), QStringLiteral("00"));
    // 0x0A shows that the leading zero of a pair is kept, and two bytes give one colon with none
    // at the end.
    const unsigned char two[] = {0x0A, 0xFF};
    EXPECT_EQ(bytesToHexColonString(two, 2), QStringLiteral("0A:FF"));
    // Zero and negative lengths both yield an empty string. QString() compares equal to an empty
    // string as well as to a null one, so either passes.
    EXPECT_EQ(bytesToHexColonString(two, 0), QString());
    EXPECT_EQ(bytesToHexColonString(two, -1), QString());
    EXPECT_EQ(toHexColonString(bytes({0x02, 0x01, 0x05})), QStringLiteral("02:01:05"));
    EXPECT_EQ(toHexColonString(bytes({0xab, 0xcd, 0xef})), QStringLiteral("AB:CD:EF"));
    EXPECT_EQ(toHexColonString(QByteArray()), QString());
}

TEST(ToPrintableChar, KeepsVisibleAsciiAndDelete)
{
    // The kept range includes its upper end 0x7F, the delete control character, although it has no
    // visible shape.
    for (ushort c = 0x21; c <= 0x7F; ++c)
        EXPECT_EQ(toPrintableChar(QChar(c)), QChar(c)) << c;
    // The blank 0x20 becomes a dot like the controls, and so does everything from 0x80 up,
    // including letters such as U+00E9.
    for (ushort c : {0x00, 0x09, 0x0A, 0x20, 0x80, 0xE9, 0x20AC})
        EXPECT_EQ(toPrintableChar(QChar(c)), QLatin1Char('.')) << c;
}

TEST(MinInt, SmallerOrFirst)
{
    EXPECT_EQ(minInt(3, 7), 3);
    EXPECT_EQ(minInt(7, 3), 3);
    EXPECT_EQ(minInt(-1, 0), -1);
    EXPECT_EQ(minInt(5, 5), 5);
}

// The identifier lives in column 0 under Qt::UserRole, where the lookup and the insertion find it.
// The item has no owner until it is added to a tree or a parent item, which then deletes it.
QTreeWidgetItem* itemWithId(const QString& text, int id)
{
    auto* item = new QTreeWidgetItem(QStringList{text});
    item->setData(0, Qt::UserRole, id);
    return item;
}

// Reads the identifiers as signed int, so one with the top bit set comes back negative, just as
// the expected lists write it.
QList<int> topLevelIds(QTreeWidget& tree)
{
    QList<int> ids;
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        ids << tree.topLevelItem(i)->data(0, Qt::UserRole).toInt();
    return ids;
}

TEST(FindTreeItemById, PreOrderFirstMatchAtAnyDepth)
{
    QTreeWidget tree;
    QTreeWidgetItem* reader = itemWithId("reader", 1);
    QTreeWidgetItem* token = itemWithId("token", 7);
    reader->addChild(token);
    token->addChild(itemWithId("object", 9));
    tree.addTopLevelItem(reader);
    QTreeWidgetItem* second = itemWithId("second 9", 9);
    tree.addTopLevelItem(second);
    QTreeWidgetItem* noId = new QTreeWidgetItem(QStringList{"no id"});
    tree.addTopLevelItem(noId);

    EXPECT_EQ(findTreeItemById(&tree, 7), token);
    // Identifier 9 occurs twice: three levels down under "reader" and at the top level as "second
    // 9". Going depth first reaches the nested one first; a search level by level would return the
    // other.
    EXPECT_EQ(findTreeItemById(&tree, 9), token->child(0));
    // An item without data under the role gives an invalid QVariant, whose toInt() is 0, so a
    // search for 0 finds it.
    EXPECT_EQ(findTreeItemById(&tree, 0), noId) << "a missing identifier reads as 0";
    EXPECT_EQ(findTreeItemById(&tree, 4), nullptr);
}

TEST(FindListItemById, FirstRowWithTheId)
{
    QListWidget list;
    for (int id : {3, 5, 5})
    {
        // Passing the list to the constructor appends the row at once and makes the list its
        // owner.
        auto* item = new QListWidgetItem(QString::number(id), &list);
        item->setData(Qt::UserRole, id);
    }
    // Rows 1 and 2 both carry 5; the earlier one wins.
    EXPECT_EQ(findListItemById(&list, 5), list.item(1));
    EXPECT_EQ(findListItemById(&list, 4), nullptr);
}

struct InsertCase
{
    const char* name;
    int id;
    QList<int> expected;
    // Needed beside the expected order: with two equal identifiers the list reads 1, 3, 3, 7
    // wherever the new item went, and only index 2 proves that it follows the old one.
    int position;
};

class InsertTreeItemTest : public ::testing::TestWithParam<InsertCase>
{
};

TEST_P(InsertTreeItemTest, KeepsTopLevelOrderAsUnsigned)
{
    QTreeWidget tree;
    // The starting items are already in ascending order, which the insertion relies on to find its
    // place.
    for (int id : {1, 3, 7})
        tree.addTopLevelItem(itemWithId(QString::number(id), id));
    QTreeWidgetItem* item = itemWithId("new", GetParam().id);
    insertTreeItemById(&tree, item);
    EXPECT_EQ(topLevelIds(tree), GetParam().expected);
    EXPECT_EQ(tree.indexOfTopLevelItem(item), GetParam().position);
}

// Order is by unsigned value: -1 is 0xFFFFFFFF and goes last, though a signed comparison would put
// it before 1. 0x8000CD01 has its top bit set and is negative as int, so it too must land after 7.
INSTANTIATE_TEST_SUITE_P(
    Ids, InsertTreeItemTest,
    ::testing::Values(InsertCase{"Between", 5, {1, 3, 5, 7}, 2},
                      InsertCase{"EqualGoesAfter", 3, {1, 3, 3, 7}, 2},
                      InsertCase{"First", 0, {0, 1, 3, 7}, 0},
                      InsertCase{"MinusOneIsLargest", -1, {1, 3, 7, -1}, 3},
                      InsertCase{"SlotIdsAsUnsigned", int(0x8000CD01u), {1, 3, 7, int(0x8000CD01u)}, 3}),
    [](const ::testing::TestParamInfo<InsertCase>& info) { return info.param.name; });

struct ExtensionCase
{
    const char* name;
    const char* file;
    const char* extension;
    const char* expected;
};

class AppendFileExtensionTest : public ::testing::TestWithParam<ExtensionCase>
{
};

TEST_P(AppendFileExtensionTest, CompletesOnlyWhenMissing)
{
    EXPECT_EQ(
        appendFileExtension(QString::fromUtf8(GetParam().file), QString::fromUtf8(GetParam().extension)),
        QString::fromUtf8(GetParam().expected));
}

// The extension counts as present in either letter case and also before the end, so "a.cer.backup"
// gains nothing. An empty name stays empty, so a caller can still recognise a cancelled dialog.
INSTANTIATE_TEST_SUITE_P(
    Names, AppendFileExtensionTest,
    ::testing::Values(ExtensionCase{"Appended", "/home/u/cert", ".cer", "/home/u/cert.cer"},
                      ExtensionCase{"OtherCaseKept", "/home/u/CERT.CER", ".cer", "/home/u/CERT.CER"},
                      ExtensionCase{"ContainedBeforeEndKept", "/home/u/a.cer.backup", ".cer",
                                    "/home/u/a.cer.backup"},
                      ExtensionCase{"CallerCaseAppended", "dump", ".TXT", "dump.TXT"},
                      ExtensionCase{"CancelledIsEmpty", "", ".cer", ""},
                      ExtensionCase{"EmptyExtensionKeeps", "name", "", "name"}),
    [](const ::testing::TestParamInfo<ExtensionCase>& info) { return info.param.name; });

TEST(ElideText, CutsAtNAndAddsDots)
{
    EXPECT_EQ(elideText(QStringLiteral("abcd"), 5), QStringLiteral("abcd"));
    // Dots appear as soon as the length reaches the limit: five characters with limit 5 are all
    // kept and still get dots, while four stay unchanged.
    EXPECT_EQ(elideText(QStringLiteral("abcde"), 5), QStringLiteral("abcde..."));
    EXPECT_EQ(elideText(QStringLiteral("abcdef"), 5), QStringLiteral("abcde..."));
    EXPECT_EQ(elideText(QString(), 5), QString());
}

// Outside text shows short and printable: controls, line breaks and bidi overrides as U+FFFD,
// letters of any script and characters beyond the BMP as they are, counted as one each.
TEST(PrintableExcerpt, CutsAtTheLimitAndReplacesWhatDoesNotPrint)
{
    // One character beyond the BMP takes two UTF-16 units, so two of them have a size() of 4 but
    // count as 2 against the limit.
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    // Unlike elideText, a text exactly as long as the limit stays whole: "abc" with limit 3 gets
    // no dots, "abcd" does. The lone surrogate 0xD800 is half a pair and becomes U+FFFD.
    const struct
    {
        QString text;
        int limit;
        QString expected;
    } cases[] = {
        {QStringLiteral("503 Service Unavailable"), 120, QStringLiteral("503 Service Unavailable")},
        {QString(1000000, QLatin1Char('x')), 120, QString(120, QLatin1Char('x')) + QStringLiteral("...")},
        {QStringLiteral("abc"), 3, QStringLiteral("abc")},
        {QStringLiteral("abcd"), 3, QStringLiteral("abc...")},
        {QStringLiteral("a\nb\tc\r\u0007"), 120, QStringLiteral("a\ufffdb\ufffdc\ufffd\ufffd")},
        {QStringLiteral("evil\u202egnp.exe\u2028x"), 120, QStringLiteral("evil\ufffdgnp.exe\ufffdx")},
        {QStringLiteral("S\u00e3o Paulo \u0410\u0411"), 120, QStringLiteral("S\u00e3o Paulo \u0410\u0411")},
        {emoji + emoji + QStringLiteral("z"), 2, emoji + emoji + QStringLiteral("...")},
        {QString(QChar(0xD800)) + QStringLiteral("a"), 120, QStringLiteral("\ufffda")},
        {QString(), 120, QString()},
    };
    // The failure message shows only the first 40 units, because one of the texts is a million
    // characters long.
    for (const auto& c : cases)
        EXPECT_EQ(printableExcerpt(c.text, c.limit), c.expected) << qPrintable(c.text.left(40));
    // Without a limit argument the default outsideTextLimit applies, and the three dots come on
    // top of it.
    EXPECT_EQ(printableExcerpt(QString(500, QLatin1Char('y'))).size(), int(outsideTextLimit) + 3);
}

TEST(AddDetailItem, ToolTipOnlyBeyondTwentyFiveCharacters)
{
    QTreeWidget tree;
    tree.setColumnCount(2);
    // An empty value adds no row at all, so the two rows below become items 0 and 1.
    addDetailItem(&tree, QStringLiteral("Empty:"), QString());
    EXPECT_EQ(tree.topLevelItemCount(), 0);
    // 25 characters are the longest value without a tool tip; from 26 on the tool tip repeats the
    // full text.
    addDetailItem(&tree, QStringLiteral("Exact:"), QString(25, 'x'));
    addDetailItem(&tree, QStringLiteral("Long:"), QString(26, 'y'));
    ASSERT_EQ(tree.topLevelItemCount(), 2);
    EXPECT_EQ(tree.topLevelItem(0)->text(0), QStringLiteral("Exact:"));
    EXPECT_EQ(tree.topLevelItem(0)->text(1), QString(25, 'x'));
    EXPECT_TRUE(tree.topLevelItem(0)->toolTip(1).isEmpty());
    EXPECT_EQ(tree.topLevelItem(1)->toolTip(1), QString(26, 'y'));
}

TEST(AddDetailItem, UnderAParentItem)
{
    QTreeWidget tree;
    tree.setColumnCount(2);
    auto* group = new QTreeWidgetItem(QStringList{QStringLiteral("Owner Information")});
    tree.addTopLevelItem(group);
    addDetailItem(group, QStringLiteral("Common Name"), QStringLiteral("Maria da Silva Pereira Santos"));
    addDetailItem(group, QStringLiteral("Country"), QString());
    addDetailItem(group, QStringLiteral("Organization"), QStringLiteral("Dunvale"));
    // The empty country is skipped, which makes the organization child 1. The first value has 29
    // characters and so gets a tool tip.
    ASSERT_EQ(group->childCount(), 2);
    EXPECT_EQ(tree.topLevelItemCount(), 1);
    EXPECT_EQ(group->child(0)->text(1), QStringLiteral("Maria da Silva Pereira Santos"));
    EXPECT_EQ(group->child(0)->toolTip(1), QStringLiteral("Maria da Silva Pereira Santos"));
    EXPECT_EQ(group->child(1)->text(0), QStringLiteral("Organization"));
    EXPECT_TRUE(group->child(1)->toolTip(1).isEmpty());
}

class RightToLeftTest : public ::testing::TestWithParam<Qt::LayoutDirection>
{
  protected:
    // The direction set by a test applies to the whole application and would mirror the widgets of
    // later tests.
    void TearDown() override { QApplication::setLayoutDirection(Qt::LeftToRight); }
};

TEST_P(RightToLeftTest, HeaderAndScrollBarFollowTheApplication)
{
    QApplication::setLayoutDirection(GetParam());
    QTreeWidget tree;
    tree.setColumnCount(2);
    // Setting a direction explicitly turns on WA_SetLayoutDirection, so the check below can tell
    // whether the helper cleared it again.
    tree.setLayoutDirection(Qt::LeftToRight);
    applyRightToLeftLayout(&tree);
    EXPECT_FALSE(tree.header()->sectionsClickable());
    EXPECT_FALSE(tree.header()->stretchLastSection());
    const bool rtl = GetParam() == Qt::RightToLeft;
    EXPECT_EQ(tree.horizontalScrollBar()->invertedAppearance(), rtl);
    EXPECT_EQ(tree.testAttribute(Qt::WA_SetLayoutDirection), !rtl)
        << "right-to-left: the tree follows its parent";
    if (rtl)
    {
        EXPECT_EQ(tree.horizontalScrollBar()->layoutDirection(), Qt::LeftToRight);
    }
}

INSTANTIATE_TEST_SUITE_P(Directions, RightToLeftTest, ::testing::Values(Qt::LeftToRight, Qt::RightToLeft));

TEST_F(LoggedTest, CriticalErrorBoxLogsAndShowsAModalBox)
{
    startLog(LOG_INFO);
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::WindowFlags flags;
    QList<QAbstractButton*> buttons;
    // The call below blocks in the box's own event loop. A timer of 0 ms is queued first and fires
    // inside that loop, when the box is already the active modal widget.
    QTimer::singleShot(0,
                       [&]
                       {
                           auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                           // ASSERT_NE returns from the lambda only, which is possible because the
                           // lambda returns void.
                           ASSERT_NE(box, nullptr);
                           title = box->windowTitle();
                           text = box->text();
                           icon = box->icon();
                           flags = box->windowFlags();
                           // Only the number of buttons is used after the call; the pointers
                           // belong to the box and may dangle once it is gone.
                           buttons = box->buttons();
                           // Ends the box's event loop; without the click criticalErrorBox would
                           // not return.
                           box->button(QMessageBox::Ok)->click();
                       });
    criticalErrorBox(QStringLiteral("Failed to load software. \"x\""), nullptr);
    EXPECT_EQ(title, QStringLiteral("Critical Error"));
    EXPECT_EQ(text, QStringLiteral("Failed to load software. \"x\""));
    EXPECT_EQ(icon, QMessageBox::Critical);
    // Set to the sub-window type alone; a box without parent is still made a window of that type.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::WindowFlags(Qt::SubWindow | Qt::Window));
    EXPECT_FALSE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(buttons.size(), 1);
    EXPECT_TRUE(logText().contains(QStringLiteral("[ERROR] [ ")));
    // The message is logged as a QString, so it stands in quotes and its own quotes are escaped:
    // "x" appears as \"x\".
    EXPECT_TRUE(logText().contains(QStringLiteral("] \"Failed to load software. \\\"x\\\"\" \n")))
        << qPrintable(logText());
}
} // namespace
