// The dump's CUT and CONTRAST lines: each case one small window with one widget in it, and
// whether a user could read that widget's text.
#include "ColumnFit.h"
#include "DialogDump.h"
#include "QWaitDialog.h"
#include "QZedkaBalloonTip.h"

#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QTextEdit>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>

namespace readability_test
{
struct Case
{
    const char* name;
    // Makes the widget named "probe" inside `frame`, whose background is red.
    std::function<void(QFrame* frame)> make;
    const char* expected; // the kind of the line the dump gives ("CUT", "CONTRAST"), or "" for none
};

QLabel* label(QFrame* frame, const QString& text, const char* colour)
{
    auto* widget = new QLabel(text, frame);
    widget->setObjectName(QStringLiteral("probe"));
    widget->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(colour)));
    frame->layout()->addWidget(widget);
    return widget;
}

int textWidth(const QWidget* widget, const QString& text)
{
    return QFontMetrics(widget->font()).horizontalAdvance(text);
}

// A two-column tree, its header hidden; the second column takes the rest of the view unless
// `roomLeft`, when it is 20 pixels wide and the view's right part stays free.
QTreeWidget* tree(QFrame* frame, const QString& text, int columnWidth, bool roomLeft = false)
{
    auto* widget = new QTreeWidget(frame);
    widget->setObjectName(QStringLiteral("probe"));
    widget->setColumnCount(2);
    widget->setRootIsDecorated(false);
    widget->setHeaderHidden(true);
    widget->header()->setStretchLastSection(!roomLeft);
    if (roomLeft)
        widget->setColumnWidth(1, 20);
    widget->setColumnWidth(0, columnWidth);
    widget->setStyleSheet(QStringLiteral("background: white; color: black;"));
    auto* item = new QTreeWidgetItem(widget, {text, QString()});
    (void)item;
    frame->layout()->addWidget(widget);
    return widget;
}

// A read-only text box holding an ATR, styled by `css`.
void textBox(QFrame* frame, const char* css)
{
    auto* box = new QTextEdit(frame);
    box->setObjectName(QStringLiteral("probe"));
    box->setReadOnly(true);
    box->setPlainText(QStringLiteral("3B DC 18 FF 81 91 FE 1F"));
    box->setStyleSheet(QString::fromLatin1(css));
    frame->layout()->addWidget(box);
}

const QString longText = QStringLiteral("Copy to clipboard");

// Two rows whose first cells differ only in their last characters, each with its tool tip.
QTreeWidget* twins(QFrame* frame, int columnWidth)
{
    const QString first = QStringLiteral("Maria Eduarda Albuquerque QES A3");
    const QString second = QStringLiteral("Maria Eduarda Albuquerque QES A4");
    QTreeWidget* widget = tree(frame, first, columnWidth);
    widget->topLevelItem(0)->setToolTip(0, first);
    auto* item = new QTreeWidgetItem(widget, {second, QString()});
    item->setToolTip(0, second);
    return widget;
}

// Ten one-line rows in a view `height` pixels high: the rows below its edge are scrolled out.
QTreeWidget* rows(QFrame* frame, int height)
{
    QTreeWidget* widget = tree(frame, QStringLiteral("Version:"), 200);
    for (const char* text :
         {"Serial Number:", "Owner Information", "Issuer Information", "Usage",
          "Issuing date:", "Expiration date:", "SHA1 Fingerprint:", "MD5 Fingerprint:", "Public Key:"})
        new QTreeWidgetItem(widget, {QString::fromLatin1(text), QString()});
    widget->setFixedHeight(height);
    return widget;
}

// The validation balloon over the red frame, its text in `text` on `back`.
void balloon(QFrame* frame, const char* back, const char* text)
{
    auto* widget = new QZedkaBalloonTip(frame);
    widget->setObjectName(QStringLiteral("probe"));
    QFont font = QApplication::font();
    font.setPixelSize(12);
    widget->configure(10, QColor(QLatin1String(back)), Qt::white, QColor(QLatin1String(text)), font);
    widget->play(QStringLiteral("The PINs do not match"), QPoint(140, 20), 1);
}

// Two rows, the second drawn dark: the first row's cell reads on its own white, whatever the
// scale (at 1.5 the device pixels on the rows' border are shared by both).
QTreeWidget* aboveADarkRow(QFrame* frame)
{
    QTreeWidget* widget = tree(frame, QStringLiteral("2036-12-14 04:15:15"), 201);
    auto* dark = new QTreeWidgetItem(widget, {QStringLiteral("2027-01-06 04:15:17"), QString()});
    for (int column = 0; column < 2; ++column)
    {
        dark->setBackground(column, QColor(QStringLiteral("#3a3a3a")));
        dark->setForeground(column, Qt::white);
        // Odd heights: the rows' border falls inside a device pixel at 1.5.
        widget->topLevelItem(0)->setSizeHint(column, QSize(0, 21));
        dark->setSizeHint(column, QSize(0, 21));
    }
    return widget;
}

// A row whose first cell wraps onto five lines beside a one-line cell: both read on the row's
// own background.
QTreeWidget* wrappedRow(QFrame* frame, const char* css)
{
    auto* widget = new QTreeWidget(frame);
    widget->setObjectName(QStringLiteral("probe"));
    widget->setColumnCount(2);
    widget->setRootIsDecorated(false);
    widget->setHeaderHidden(true);
    widget->setFocusPolicy(Qt::NoFocus);
    widget->setStyleSheet(QString::fromLatin1(css));
    new QTreeWidgetItem(widget, {QStringLiteral("Ana Maria Souza Pereira Cavalcanti de Albuquerque e Mello "
                                                "Certificates for Qualified Signatures"),
                                 QStringLiteral("2027-01-06")});
    widget->setCurrentItem(nullptr);
    widget->header()->setStretchLastSection(false);
    frame->layout()->addWidget(widget);
    ColumnFit::install(widget, {1});
    return widget;
}

const Case cases[] = {
    {"a label narrower than its text is cut",
     [](QFrame* f) { label(f, longText, "white")->setFixedWidth(40); }, "CUT"},
    {"a label as wide as its text is whole",
     [](QFrame* f)
     {
         QLabel* l = label(f, longText, "white");
         l->setFixedWidth(textWidth(l, longText) + 4);
     },
     ""},
    {"a cut label whose tool tip holds the text is readable",
     [](QFrame* f)
     {
         QLabel* l = label(f, longText, "white");
         l->setFixedWidth(40);
         l->setToolTip(longText);
     },
     ""},
    {"a word-wrapped label too low for its lines is cut",
     [](QFrame* f)
     {
         QLabel* l = label(f, QStringLiteral("one two three four five six seven eight nine ten"), "white");
         l->setWordWrap(true);
         l->setFixedSize(60, 16);
     },
     "CUT"},
    {"a button narrower than its text is cut",
     [](QFrame* f)
     {
         auto* b = new QPushButton(QStringLiteral("Cancel"), f);
         b->setObjectName(QStringLiteral("probe"));
         b->setFixedWidth(24);
         f->layout()->addWidget(b);
     },
     "CUT"},
    {"dark grey on red is under 4.5:1",
     [](QFrame* f) { label(f, QStringLiteral("2 tries left"), "#333333"); }, "CONTRAST"},
    {"white on red is readable", [](QFrame* f) { label(f, QStringLiteral("2 tries left"), "white"); }, ""},
    {"a disabled label may be dim",
     [](QFrame* f) { label(f, QStringLiteral("2 tries left"), "#333333")->setEnabled(false); }, ""},
    {"normal light grey on white is under 4.5:1",
     [](QFrame* f)
     {
         QLabel* l = label(f, QStringLiteral("Title"), "#949494");
         l->setStyleSheet(QStringLiteral("color: #949494; background: white; font-size: 12px;"));
     },
     "CONTRAST"},
    {"bold 14 pt light grey on white passes at 3:1",
     [](QFrame* f)
     {
         QLabel* l = label(f, QStringLiteral("Title"), "#949494");
         l->setStyleSheet(
             QStringLiteral("color: #949494; background: white; font-size: 14pt; font-weight: bold;"));
     },
     ""},
    {"an elided tree cell is cut", [](QFrame* f) { tree(f, longText, 30); }, "CUT"},
    {"an elided tree cell whose tool tip holds the text is readable",
     [](QFrame* f) { tree(f, longText, 30)->topLevelItem(0)->setToolTip(0, longText); }, ""},
    {"an elided tree cell is cut though its tool tip holds the text when the view has room for it",
     [](QFrame* f) { tree(f, longText, 30, true)->topLevelItem(0)->setToolTip(0, longText); }, "CUT"},
    {"a cell the program shortened is cut though its tool tip holds the text",
     [](QFrame* f)
     {
         QTreeWidget* t = tree(f, QStringLiteral("Copy to..."), 200);
         t->topLevelItem(0)->setToolTip(0, longText);
     },
     "CUT"},
    {"a cell scrolled out of sight is cut", [](QFrame* f) { tree(f, longText, 600); }, "CUT"},
    {"a label the program shortened is cut though its tool tip holds the text",
     [](QFrame* f) { label(f, QStringLiteral("Copy to..."), "white")->setToolTip(longText); }, "CUT"},
    {"a wait text ending in dots is whole", [](QFrame* f) { label(f, QStringLiteral("Login..."), "white"); },
     ""},
    {"a header section narrower than its text is cut",
     [](QFrame* f)
     {
         QTreeWidget* t = tree(f, QStringLiteral("x"), 30);
         t->setHeaderHidden(false);
         t->setHeaderLabels({QStringLiteral("Certificate Store"), QString()});
     },
     "CUT"},
    {"a header section as wide as its text is whole",
     [](QFrame* f)
     {
         QTreeWidget* t = tree(f, QStringLiteral("x"), 160);
         t->setHeaderHidden(false);
         t->setHeaderLabels({QStringLiteral("Certificate Store"), QString()});
     },
     ""},
    {"dark grey in a read-only text box on red is under 4.5:1",
     [](QFrame* f) { textBox(f, "background: transparent; border: none; color: #333333;"); }, "CONTRAST"},
    {"black in a read-only text box on white is readable",
     [](QFrame* f) { textBox(f, "background: white; border: none; color: black;"); }, ""},
    {"two cells elided to the same text are cut though their tool tips hold them",
     [](QFrame* f) { twins(f, 90); }, "CUT"},
    {"two cells elided to different texts are readable by their tool tips",
     [](QFrame* f)
     {
         QTreeWidgetItem* other = twins(f, 90)->topLevelItem(1);
         other->setText(0, QStringLiteral("Ana Maria Souza Pereira"));
         other->setToolTip(0, other->text(0));
     },
     ""},
    {"a balloon's text close to its fill is under 4.5:1", [](QFrame* f) { balloon(f, "#b13c35", "#e0605a"); },
     "CONTRAST"},
    {"a balloon's white text on its dark red is readable", [](QFrame* f) { balloon(f, "#b13c35", "white"); },
     ""},
    {"cells above and in a dark row read on their own backgrounds", [](QFrame* f) { aboveADarkRow(f); }, ""},
    {"a five-line wrapped row reads on its own background",
     [](QFrame* f) { wrappedRow(f, "background: #dcdfe3; color: #0b5e73;"); }, ""},
    {"a faint five-line wrapped row is under 4.5:1",
     [](QFrame* f) { wrappedRow(f, "background: #dcdfe3; color: #9aa2a8;"); }, "CONTRAST"},
    {"a list scrolled over its last rows, many whole ones in sight, is readable",
     [](QFrame* f) { rows(f, 150); }, ""},
    {"a list squeezed to two and a half rows is cut", [](QFrame* f) { rows(f, 2 * 18 + 12); }, "CUT"},
    {"a tree cell as wide as its text is whole",
     [](QFrame* f)
     {
         QTreeWidget* t = tree(f, longText, 30);
         t->setColumnWidth(0, textWidth(t, longText) + 40);
     },
     ""},
};

class ReadabilityTest : public testing::TestWithParam<Case>
{
};

TEST_P(ReadabilityTest, TheDumpSaysWhatAUserCannotRead)
{
    const Case& c = GetParam();
    QWidget window;
    window.setObjectName(QStringLiteral("window"));
    auto* layout = new QVBoxLayout(&window);
    auto* frame = new QFrame(&window);
    frame->setObjectName(QStringLiteral("frame"));
    frame->setStyleSheet(QStringLiteral("QFrame#frame { background-color: #b13c35; }"));
    auto* inner = new QVBoxLayout(frame);
    inner->setContentsMargins(10, 10, 10, 10);
    layout->addWidget(frame);
    c.make(frame);
    window.resize(300, 200);
    window.show();
    QApplication::processEvents();
    const QStringList lines = DialogDump::readabilityLines(&window, QStringLiteral("1"));
    const QString expected = QString::fromLatin1(c.expected);
    if (expected.isEmpty())
        EXPECT_TRUE(lines.isEmpty()) << lines.join(QLatin1Char('\n')).toStdString();
    else
    {
        ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
        // A header's sections are named after their view.
        EXPECT_TRUE(lines[0].startsWith(expected + QStringLiteral("\t1\tprobe\t")) ||
                    lines[0].startsWith(expected + QStringLiteral("\t1\tprobe/header\t")))
            << lines[0].toStdString();
    }
}

// A window taller than the screen hides its bottom edge, and the buttons there.
TEST(ScreenFitReadability, AWindowTallerThanTheScreenIsCut)
{
    for (const bool planted : {false, true})
    {
        QWidget window;
        window.setObjectName(QStringLiteral("window"));
        const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
        window.setGeometry(room.x() + 10, room.y() + 10, 300, planted ? room.height() + 50 : 200);
        window.show();
        QApplication::processEvents();
        const QStringList lines = DialogDump::readabilityLines(&window, QStringLiteral("1"));
        if (planted)
        {
            ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
            EXPECT_TRUE(lines[0].startsWith(QStringLiteral("CUT\t1\twindow\t"))) << lines[0].toStdString();
        }
        else
            EXPECT_TRUE(lines.isEmpty()) << lines.join(QLatin1Char('\n')).toStdString();
    }
}

// A dialog drawn over its window (an overlay, no window of its own) that the screen cannot hold
// is reported by its own name.
TEST(ScreenFitReadability, AnOverlayDialogLargerThanTheScreenIsCutByName)
{
    for (const bool planted : {false, true})
    {
        QWidget window;
        window.setObjectName(QStringLiteral("window"));
        const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
        window.setGeometry(room.x() + 10, room.y() + 10, 400, 300);
        QDialog overlay(&window, Qt::Widget);
        overlay.setObjectName(QStringLiteral("overlay"));
        overlay.setGeometry(0, 0, 300, planted ? room.height() + 50 : 200);
        window.show();
        overlay.show();
        QApplication::processEvents();
        const QStringList lines = DialogDump::readabilityLines(&overlay, QStringLiteral("1"));
        if (planted)
        {
            ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
            EXPECT_TRUE(lines[0].startsWith(QStringLiteral("CUT\t1\toverlay\t"))) << lines[0].toStdString();
        }
        else
            EXPECT_TRUE(lines.isEmpty()) << lines.join(QLatin1Char('\n')).toStdString();
    }
}

// The wait overlay is measured as what it is, a dialog of its own: its message reads on its
// background, and a message drawn white on it is caught.
TEST(WaitOverlayReadability, TheMessageReadsOnTheOverlayAndAWhiteOneIsCaught)
{
    for (const bool planted : {false, true})
    {
        QWidget window;
        window.resize(800, 600);
        window.show();
        QWaitDialog wait(
            QStringLiteral("Initializing the token: its files are written and its keys made. This may "
                           "take up to 90 seconds."),
            &window, 1.0);
        if (planted)
            wait.findChild<QLabel*>(QStringLiteral("waitMessage"))
                ->setStyleSheet(QStringLiteral("color: white; font-size: 12px;"));
        wait.startShow();
        QApplication::processEvents();
        const QStringList lines = DialogDump::readabilityLines(&wait, QStringLiteral("w1"));
        if (planted)
        {
            ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
            EXPECT_TRUE(lines[0].startsWith(QStringLiteral("CONTRAST\tw1\twaitMessage\t")))
                << lines[0].toStdString();
        }
        else
            EXPECT_TRUE(lines.isEmpty()) << lines.join(QLatin1Char('\n')).toStdString();
    }
}

// Rows in the warning red that wrap onto several lines, the list scrolled a pixel at a time so that
// its top row is cut at every height (a whole row below it: the list is not squeezed): a strip of
// a line is not what a user reads, and at each scale a different strip of it is drawn. Each row is judged by
// the lines it shows whole, the same at every scale; a faint red is still caught in the rows below.
TEST(ScrolledRowReadability, ARowCutByTheViewIsJudgedByItsWholeLines)
{
    for (const char* colour : {"#b00000", "#e89090"})
    {
        SCOPED_TRACE(colour);
        const bool faint = colour[1] == 'e';
        QWidget window;
        window.setObjectName(QStringLiteral("window"));
        auto* layout = new QVBoxLayout(&window);
        auto* view = new QTreeWidget(&window);
        view->setObjectName(QStringLiteral("probe"));
        view->setColumnCount(2);
        view->setRootIsDecorated(false);
        view->setHeaderHidden(true);
        view->setFocusPolicy(Qt::NoFocus);
        view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        view->setStyleSheet(QStringLiteral("QTreeWidget { background: #dbdee3; border: none; }"));
        for (int row = 0; row < 8; ++row)
        {
            auto* item = new QTreeWidgetItem(
                view, {QStringLiteral("Ana Maria Souza Pereira Cavalcanti"), QStringLiteral("2026-12-23")});
            for (int column = 0; column < 2; ++column)
                item->setForeground(column, QColor(QLatin1String(colour)));
        }
        layout->addWidget(view);
        ColumnFit::install(view, {1});
        window.resize(260, 270);
        window.show();
        QApplication::processEvents();
        QApplication::processEvents();
        const int rowHeight = view->visualItemRect(view->topLevelItem(0)).height();
        ASSERT_GT(rowHeight, QFontMetrics(view->font()).height() * 3 / 2) << "the names wrap";
        for (int offset = 0; offset <= rowHeight; ++offset)
        {
            view->verticalScrollBar()->setValue(offset);
            QApplication::processEvents();
            const QStringList lines = DialogDump::readabilityLines(&window, QStringLiteral("1"));
            if (faint)
                EXPECT_FALSE(lines.filter(QRegularExpression(QStringLiteral("^CONTRAST\\t"))).isEmpty())
                    << "scrolled by " << offset;
            else
                EXPECT_TRUE(lines.isEmpty())
                    << "scrolled by " << offset << ": " << lines.join(QLatin1Char('\n')).toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Widgets, ReadabilityTest, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info)
                         {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });
} // namespace readability_test
