// The dialog driver: turns and steps over a dialog made for it, the dump's lines,
// the file choosers' answers and the watchdog.
#include "ChildProcess.h"
#include "DialogDriver.h"
#include "DialogDump.h"
#include "FileDialogs.h"
#include "Log.h"
#include "QBaseDialog.h"
#include "QWaitDialog.h"
#include "QZedkaBalloonTip.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <unistd.h>

// Every kind of widget the dump knows, a password field, a button that opens a second
// dialog, one that runs a wait dialog whose text changes, and the three choosers.
class DriverTestDialog : public QBaseDialog
{
    Q_OBJECT

  public:
    // Builds the widgets in a fixed order, which is also the order of their lines in the dump. A
    // step finds a widget by its object name, so renaming one breaks the scripts and expected
    // lines below.
    explicit DriverTestDialog(QWidget* parent, int depth = 0) : QBaseDialog(parent), depth(depth)
    {
        auto* columns = new QHBoxLayout(this);
        auto* left = new QVBoxLayout();
        auto* right = new QVBoxLayout();
        columns->addLayout(left);
        columns->addLayout(right);
        // The lambda below captures this pointer by reference, so setting it to the right column
        // later sends the following widgets there without a second helper.
        QVBoxLayout* layout = left;
        // Returns the widget with its own type, so a call can be stored in a typed member or
        // chained straight into a setter.
        auto add = [&](auto* widget, const char* name)
        {
            widget->setObjectName(QString::fromLatin1(name));
            layout->addWidget(widget);
            return widget;
        };
        // The text holds a tab, a line end and a backslash, the characters the dump has to escape;
        // it must come out as one field on one line.
        add(new QLabel(QStringLiteral("Name\tand\nmore \\ text"), this), "titleLabel");
        nameEdit = add(new QLineEdit(this), "nameEdit");
        pinEdit = add(new QLineEdit(this), "pinEdit");
        // The echo mode sets this field apart from nameEdit in the dump: empty it shows an empty
        // value, filled it shows <password> and not the text.
        pinEdit->setEchoMode(QLineEdit::Password);
        auto* readOnly = add(new QLineEdit(QStringLiteral("fixed"), this), "fixedEdit");
        readOnly->setReadOnly(true);
        notesText = add(new QPlainTextEdit(this), "notesText");
        agreeCheck = add(new QCheckBox(QStringLiteral("I agree"), this), "agreeCheck");
        add(new QRadioButton(QStringLiteral("One"), this), "oneRadio")->setChecked(true);
        twoRadio = add(new QRadioButton(QStringLiteral("Two"), this), "twoRadio");
        kindCombo = add(new QComboBox(this), "kindCombo");
        // One item carries a number and the other a string as its data. The dump writes the number
        // 16 as 0x10 and the string as it is, so both forms are covered.
        kindCombo->addItem(QStringLiteral("RSA"), 0x10);
        kindCombo->addItem(QStringLiteral("EC"), QStringLiteral("curve"));
        layout = right;
        certTree = add(new QTreeWidget(this), "certTree");
        // Two columns and one nested row: the dump numbers rows by their path, so Root CA is 0,
        // Alice under it 0.0 and Bob 1.
        certTree->setColumnCount(2);
        auto* root = new QTreeWidgetItem(certTree, {QStringLiteral("Root CA"), QStringLiteral("2030")});
        new QTreeWidgetItem(root, {QStringLiteral("Alice"), QStringLiteral("2027")});
        new QTreeWidgetItem(certTree, {QStringLiteral("Bob"), QStringLiteral("2028")});
        certTree->setContextMenuPolicy(Qt::CustomContextMenu);
        // exec() blocks in the menu's own event loop until an entry is taken or the menu closes,
        // so the driver has to act inside that loop. A closed menu gives a null action, recorded
        // as "none". The recorded text keeps the mnemonic's ampersand, while a step names the
        // entry without it.
        connect(certTree, &QWidget::customContextMenuRequested, this,
                [this](const QPoint& pos)
                {
                    QMenu menu(this);
                    menu.addAction(QStringLiteral("&Copy"));
                    menu.addAction(QStringLiteral("Delete"));
                    QAction* chosen = menu.exec(certTree->viewport()->mapToGlobal(pos));
                    menuChoice = chosen != nullptr ? chosen->text() : QStringLiteral("none");
                });
        connect(certTree, &QTreeWidget::itemDoubleClicked, this,
                [this](QTreeWidgetItem* item, int) { doubleClicked = item->text(0); });
        connect(certTree, &QTreeWidget::itemExpanded, this,
                [this](QTreeWidgetItem* item) { expanded = item->text(0); });
        fileList = add(new QListWidget(this), "fileList");
        fileList->addItems({QStringLiteral("a.pem"), QStringLiteral("b.der")});
        // The index is set after both pages exist, because a stacked widget ignores an index it
        // has no page for. The dump gives the current index as the widget's value, here 1.
        auto* stack = add(new QStackedWidget(this), "pagesStack");
        stack->addWidget(new QWidget(stack));
        stack->addWidget(new QWidget(stack));
        stack->setCurrentIndex(1);
        // hide() returns nothing, so no pointer is kept. The button is there to show that hidden
        // widgets are dumped too, with the word hidden in place of shown.
        add(new QPushButton(QStringLiteral("Hidden"), this), "hiddenButton")->hide();
        add(new QPushButton(QStringLiteral("Off"), this), "offButton")->setEnabled(false);
        // The chained setEnabled() above returns nothing, so the button is looked up by its name
        // again. The counter would show a click that got through although the button is disabled.
        connect(findChild<QPushButton*>(QStringLiteral("offButton")), &QPushButton::clicked, this,
                [this] { offClicks++; });
        auto* more = add(new QPushButton(QStringLiteral("More"), this), "moreButton");
        // The inner dialog runs its own modal loop inside this click, so the press does not return
        // until that dialog has ended; the steps that follow are taken by the inner one meanwhile.
        // The member is reached through this-> because the bare name would mean the constructor's
        // parameter, which the lambda does not capture.
        connect(more, &QPushButton::clicked, this,
                [this]
                {
                    DriverTestDialog inner(this, this->depth + 1);
                    innerResult = inner.exec();
                });
        auto* job = add(new QPushButton(QStringLiteral("Job"), this), "jobButton");
        // A job of about 150 ms whose text changes at 50 ms. startExec() returns once the second
        // timer has closed the overlay, and the field is filled after that, so a turn that dumps
        // "job done" is known to have waited for the whole job. Both timers have the overlay as
        // their context and go with it.
        connect(job, &QPushButton::clicked, this,
                [this]
                {
                    auto* wait = new QWaitDialog(QStringLiteral("Working"), this, 1.0);
                    QTimer::singleShot(50, wait, [wait] { wait->setMessage(QStringLiteral(" 50%")); });
                    QTimer::singleShot(150, wait, [wait] { wait->close(); });
                    wait->startExec();
                    delete wait;
                    nameEdit->setText(QStringLiteral("job done"));
                });
        // A long job whose overlay the user can cancel, as Verify's.
        auto* longJob = add(new QPushButton(QStringLiteral("Long"), this), "longJobButton");
        // Ends in one of two ways, and the text left in nameEdit tells them apart: the cancel
        // request sets the flag and closes the overlay, while the timer closes it after 30 seconds
        // with the flag still false. The flag and the overlay may be captured by reference because
        // the connection lives no longer than the overlay.
        connect(longJob, &QPushButton::clicked, this,
                [this]
                {
                    QWaitDialog wait(QStringLiteral("Working long"), this, 1.0);
                    wait.setCancelable(true);
                    bool cancelled = false;
                    connect(&wait, &QWaitDialog::cancelRequested, &wait,
                            [&]
                            {
                                cancelled = true;
                                wait.close();
                            });
                    // Bounds the job when no cancel comes. With the overlay as context, the timer
                    // is dropped when the job was cancelled earlier, so it can't reach a destroyed
                    // dialog.
                    QTimer::singleShot(30000, &wait, &QWaitDialog::close);
                    wait.startExec();
                    nameEdit->setText(cancelled ? QStringLiteral("job cancelled")
                                                : QStringLiteral("job ran out"));
                });
        // A question over a wait overlay that stays shown, as the enrolment workflows ask.
        auto* ask = add(new QPushButton(QStringLiteral("Ask"), this), "askButton");
        // startShow() returns at once, unlike startExec() in the jobs above, so the overlay is
        // still visible while the inner dialog runs. It is closed after the inner dialog has
        // ended; closing it earlier would take away the case this button is for.
        connect(ask, &QPushButton::clicked, this,
                [this]
                {
                    QWaitDialog wait(QStringLiteral("Busy"), this, 1.0);
                    wait.startShow();
                    DriverTestDialog inner(this, this->depth + 1);
                    innerResult = inner.exec();
                    wait.close();
                });
        auto* open = add(new QPushButton(QStringLiteral("Open"), this), "openButton");
        // The caption, folder and filter are fixed so that a test can read them back from
        // FileDialogs after the call. Whatever the chooser returns is appended, an empty string
        // for a cancelled one included.
        connect(open, &QPushButton::clicked, this,
                [this]
                {
                    opened << FileDialogs::getOpenFileName(this, QStringLiteral("Open"),
                                                           QStringLiteral("/start"),
                                                           QStringLiteral("Certificates (*.pem *.der)"));
                });
        auto* save = add(new QPushButton(QStringLiteral("Save"), this), "saveButton");
        // The chooser writes the filter it settled on through the pointer. The two filters have
        // different suffixes, so the suffix of the answered name shows in savedFilter.
        connect(save, &QPushButton::clicked, this,
                [this]
                {
                    QString filter;
                    opened << FileDialogs::getSaveFileName(
                        this, QStringLiteral("Save"), QStringLiteral("/out"),
                        QStringLiteral("PEM (*.pem);;DER (*.der *.cer)"), &filter);
                    savedFilter = filter;
                });
        auto* folder = add(new QPushButton(QStringLiteral("Folder"), this), "folderButton");
        // Takes its answer from the same queue as the two file choosers, and appends to the same
        // list, so the list shows the order in which the answers were used.
        connect(folder, &QPushButton::clicked, this,
                [this] {
                    opened << FileDialogs::getExistingDirectory(this, QStringLiteral("CA folder"),
                                                                QStringLiteral("/desk"));
                });
        auto* ok = add(new QPushButton(QStringLiteral("OK"), this), "okButton");
        connect(ok, &QPushButton::clicked, this, &QDialog::accept);
        // Made without the helper, since the balloon has a fixed position and belongs in neither
        // column. It gets a name and the dialog as parent, and the dump reports it on a BALLOON
        // line.
        balloon = new QZedkaBalloonTip(this);
        balloon->setObjectName(QStringLiteral("balloon"));
        balloon->play(QStringLiteral("Too short"), QPoint(10, 10), 0);
        // textEdited comes from input by the user and not from setText(), so the counter leaves
        // out the texts that the tests and the jobs set themselves.
        connect(nameEdit, &QLineEdit::textEdited, this, [this] { ++edits; });
    }

    // 0 for a dialog a test makes, and one more for each dialog opened from within another.
    int depth;
    // The widgets are children of the dialog, which deletes them; these pointers must not be used
    // after it is gone.
    QLineEdit* nameEdit;
    QLineEdit* pinEdit;
    QPlainTextEdit* notesText;
    QCheckBox* agreeCheck;
    QRadioButton* twoRadio;
    QComboBox* kindCombo;
    QTreeWidget* certTree;
    QListWidget* fileList;
    QZedkaBalloonTip* balloon;
    int edits = 0;
    int offClicks = 0;
    // Starts at -1, which is neither Rejected (0) nor Accepted (1), so a test can tell an inner
    // dialog that never ran from one that was cancelled.
    int innerResult = -1;
    QString menuChoice;
    QString doubleClicked;
    QString expanded;
    // Results of the three choosers together, in the order of the clicks; an empty entry stands
    // for a chooser that had no answer.
    QStringList opened;
    QString savedFilter;
};

// A second class, so that a step for the wrong dialog shows.
class OtherTestDialog : public QBaseDialog
{
    Q_OBJECT

  public:
    explicit OtherTestDialog(QWidget* parent) : QBaseDialog(parent) {}
};

// A dialog that keeps itself open through Escape.
class StubbornTestDialog : public QBaseDialog
{
    Q_OBJECT

  public:
    explicit StubbornTestDialog(QWidget* parent) : QBaseDialog(parent) {}

  protected:
    // Swallows the key press, so the step from Escape to reject() in QDialog's own handler is
    // never reached. A direct call of reject() or done() still ends the dialog, which is how a run
    // over it can finish.
    void keyPressEvent(QKeyEvent*) override {}
};

namespace
{
// Owns what a run needs: a window to show dialogs over, a dump and a folder for pictures. The dump
// lasts for the whole test, so several runs in one test add to the same lines.
class DialogDriverTest : public ::testing::Test
{
  protected:
    // The window has to be shown before a dialog opens over it, and its 800x600 is the size the
    // TURN lines are expected to name. The choosers' answers are static state shared between
    // tests, so they are cleared here and again in TearDown.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        window.resize(800, 600);
        window.show();
        FileDialogs::clearAnswers();
        FileDialogs::setAnswersOnly(true);
    }
    void TearDown() override { FileDialogs::clearAnswers(); }

    // A text that does not parse fails the test but still adds its step, so the steps keep the
    // numbers of their texts.
    QVector<DialogDriver::Step> steps(const QStringList& texts)
    {
        QVector<DialogDriver::Step> list;
        for (const QString& text : texts)
        {
            DialogDriver::Step step;
            QString why;
            EXPECT_TRUE(DialogDriver::parseStep(text, step, &why)) << qPrintable(why);
            list << step;
        }
        return list;
    }

    // Runs the dialog modally under the driver; the dialog's exec result.
    int drive(QDialog& dialog, const QStringList& texts)
    {
        // The driver is started before exec(), because exec() does not return until the dialog has
        // ended and the driver acts from within that loop.
        DialogDriver driver(dump, dir.path());
        driver.setSteps(steps(texts));
        driver.start();
        // A step that never comes must not hang the run.
        QTimer guard;
        guard.setSingleShot(true);
        // Ends the dialog as a cancel would, so exec() returns 0 and the checks after it report
        // what went wrong. The dialog is the receiver, so the connection goes when the dialog
        // does.
        QObject::connect(&guard, &QTimer::timeout, &dialog, &QDialog::reject);
        guard.start(60000);
        const int result = dialog.exec();
        driver.stop();
        // The driver is local to this call, so its verdict and the number of steps it did not use
        // are copied out for the test to check.
        failed = driver.failed();
        left = driver.stepsLeft();
        return result;
    }

    // Compares whole lines, so the expected text must hold every field with real tabs between
    // them.
    bool has(const QString& line) const { return dump.lines().contains(line); }
    // Matches by plain prefix: "TURN\t2" would also find turn 20, so end the prefix with a tab
    // where that matters.
    QStringList starting(const QString& prefix) const
    {
        QStringList found;
        for (const QString& line : dump.lines())
            if (line.startsWith(prefix))
                found << line;
        return found;
    }

    QTemporaryDir dir;
    QWidget window;
    DumpFile dump;
    bool failed = false;
    // Steps the last run did not use; 0 means the script was used up.
    int left = 0;
};

// The last case is the telling one: a backslash followed by the letter n must come out with its
// backslash doubled, otherwise it could not be told from an escaped line end.
TEST(DialogDumpTest, EscapesBackslashesLineEndsAndTabs)
{
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {{"plain", "plain"},         {"a\\b", "a\\\\b"},          {"one\ntwo", "one\\ntwo"},
                 {"cr\rlf\n", "cr\\rlf\\n"}, {"tab\there", "tab\\there"}, {"\\n", "\\\\n"}};
    for (const auto& c : cases)
        EXPECT_EQ(DialogDump::escape(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;
    // The tab inside the second field is escaped while the separators stay real tabs, so splitting
    // a line at tabs gives back its fields. The empty last field still has its separator in front
    // of it.
    EXPECT_EQ(DialogDump::line({"A", "b\tc", ""}), QStringLiteral("A\tb\\tc\t"));
}

// A row that parses is checked for its number of actions, one that does not for its exact message.
// The messages give the action's number and what is wrong with it but not the text typed, since a
// step may hold a PIN.
TEST(DialogDriverParseTest, StepsParseOrNameWhatIsWrongWithoutTheirText)
{
    const struct
    {
        const char* text;
        bool ok;
        int actions;
        const char* error;
    } cases[] = {
        {"QLoginDialog", true, 0, ""},
        {"QLoginDialog: press okButton", true, 1, ""},
        {"QLoginDialog: type pinEdit=12 34; press okButton", true, 2, ""},
        {"QLoginDialog: type pinEdit=a\\;b; key pinEdit=Return", true, 2, ""},
        {"QLoginDialog: wait 250", true, 1, ""},
        {"QLoginDialog: pick kindCombo=EC; choose openButton=/tmp/x.pem", true, 2, ""},
        {": press okButton", false, 0, "no dialog class"},
        {"QLoginDialog: push okButton", false, 0, "action 1: unknown verb"},
        {"QLoginDialog: press", false, 0, "action 1: press needs a widget"},
        {"QLoginDialog: type pinEdit", false, 0, "action 1: type needs WIDGET=VALUE"},
        {"QLoginDialog: press okButton; key pinEdit=Enter", false, 0, "action 2: unknown key"},
        {"QLoginDialog: wait soon", false, 0, "action 1: wait needs milliseconds"},
    };
    for (const auto& c : cases)
    {
        DialogDriver::Step step;
        QString why;
        EXPECT_EQ(DialogDriver::parseStep(QString::fromLatin1(c.text), step, &why), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(step.actions.size(), c.actions) << c.text;
        else
            EXPECT_EQ(why, QString::fromLatin1(c.error)) << c.text;
    }
    // An escaped semicolon belongs to the value and does not end the action. The blank before the
    // real separator is part of the value too, which gives "a;b " with four characters, while the
    // blank in front of the next verb is dropped. The error pointer may be null.
    DialogDriver::Step step;
    ASSERT_TRUE(DialogDriver::parseStep(QStringLiteral("D: type pinEdit=a\\;b ; press ok"), step, nullptr));
    EXPECT_EQ(step.actions[0].value, QStringLiteral("a;b "));
    EXPECT_EQ(step.actions[1].widget, QStringLiteral("ok"));
}

// A hash starts a comment only as the first character after any indentation, so the value #1234
// survives, and the carriage return at the end of its line does not become part of it. A line with
// just a class name is a step without actions.
TEST(DialogDriverParseTest, ScriptsSkipCommentsAndEmptyLinesAndNameTheLine)
{
    QVector<DialogDriver::Step> list;
    QString why;
    ASSERT_TRUE(DialogDriver::parseScript(
        QStringLiteral(
            "# the login\n\nQLoginDialog: type pinEdit=#1234\r\n   # indented comment\nQMessageDialog\n"),
        list, &why));
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].actions[0].value, QStringLiteral("#1234"));
    EXPECT_EQ(list[1].dialogClass, QStringLiteral("QMessageDialog"));
    list.clear();
    EXPECT_FALSE(
        DialogDriver::parseScript(QStringLiteral("# x\nD: press ok\nD: tipe secret=hunter2\n"), list, &why));
    // Comment lines count, so the bad line is number 3 although it is the second step.
    EXPECT_EQ(why, QStringLiteral("script line 3: action 1: unknown verb"));
    EXPECT_FALSE(why.contains(QStringLiteral("hunter2")));
}

TEST_F(DialogDriverTest, EveryVerbActsAsTheUserWould)
{
    DriverTestDialog dialog(&window);
    // One step holds all the actions, so the whole list runs in turn 1. The press of okButton has
    // to come last, because it ends the dialog that the others act on.
    const int result =
        drive(dialog, {QString::fromUtf8("DriverTestDialog: type nameEdit=Zoë 😀; clear notesText; "
                                         "type notesText=x; check agreeCheck; check twoRadio; "
                                         "uncheck agreeCheck; check agreeCheck; pick kindCombo=EC; "
                                         "pick fileList=b.der; pick certTree=Alice; "
                                         "dblclick certTree=Bob; expand certTree=Root CA; "
                                         "menu certTree=Copy; press offButton; wait 30; "
                                         "choose openButton=/picked/a.pem; press folderButton; "
                                         "press okButton")});
    EXPECT_EQ(result, QDialog::Accepted);
    EXPECT_FALSE(failed);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(dialog.nameEdit->text(), QString::fromUtf8("Zoë 😀"));
    // Five characters are typed: Z, o, ë, the space and the emoji. The emoji takes two UTF-16
    // units in a QString, so typing unit by unit would give 6.
    EXPECT_EQ(dialog.edits, 5) << "one textEdited per character";
    EXPECT_EQ(dialog.notesText->toPlainText(), QStringLiteral("x"));
    EXPECT_TRUE(dialog.agreeCheck->isChecked());
    EXPECT_TRUE(dialog.twoRadio->isChecked());
    EXPECT_EQ(dialog.kindCombo->currentText(), QStringLiteral("EC"));
    EXPECT_EQ(dialog.fileList->currentItem()->text(), QStringLiteral("b.der"));
    EXPECT_EQ(dialog.doubleClicked, QStringLiteral("Bob"));
    EXPECT_EQ(dialog.expanded, QStringLiteral("Root CA"));
    // The step says Copy and the action's text is &Copy, so the driver has to leave the mnemonic
    // out when it compares.
    EXPECT_EQ(dialog.menuChoice, QStringLiteral("&Copy"));
    EXPECT_EQ(dialog.offClicks, 0) << "a disabled button ignores the click";
    // The chooser the click opened answered the path; the next one had no answer left.
    EXPECT_EQ(dialog.opened, QStringList({QStringLiteral("/picked/a.pem"), QString()}));
    // The folder chooser came last, so its start folder is the one remembered, although it
    // returned nothing.
    EXPECT_EQ(FileDialogs::lastFolder(), QStringLiteral("/desk"));
    EXPECT_TRUE(has(QStringLiteral("TURN\t1\tDriverTestDialog\t800x600")));
    EXPECT_TRUE(has(QStringLiteral("RESULT\tDriverTestDialog\t1")));
    // A picture's name is made of the turn number and the dialog's class.
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("dialog-1-DriverTestDialog.png"))));
}

// Two steps make two turns over the same dialog, as the first one leaves it open. Space on the OK
// button clicks it and so accepts the dialog.
TEST_F(DialogDriverTest, ClearAndKeysWorkOnALineEdit)
{
    DriverTestDialog dialog(&window);
    dialog.nameEdit->setText(QStringLiteral("old"));
    drive(dialog, {QStringLiteral("DriverTestDialog: clear nameEdit; type nameEdit=new; key nameEdit=Tab"),
                   QStringLiteral("DriverTestDialog: key okButton=Space")});
    EXPECT_EQ(dialog.nameEdit->text(), QStringLiteral("new"));
    // Clearing "old" is one edit and the letters n, e and w are three more; the setText() before
    // the run does not count.
    EXPECT_EQ(dialog.edits, 4);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // Tab took the focus on to the next field; the second turn says where it is.
    EXPECT_TRUE(has(QStringLiteral("FOCUS\t2\tpinEdit")));
}

// With no steps the dialog gets one turn, is dumped and then escaped, which is why ESCAPED and a
// RESULT of 0 are among the expected lines.
TEST_F(DialogDriverTest, TheDumpNamesEveryWidgetKindRowAndItem)
{
    DriverTestDialog dialog(&window);
    drive(dialog, {});
    // Alice's row is expected although nothing in this run expands Root CA, so the dump goes
    // through the tree's items and not through the visible rows. The hidden and the disabled
    // button have their lines as well.
    const char* const expected[] = {
        "WIDGET\t1\ttitleLabel\tlabel\tshown\tenabled\tName\\tand\\nmore \\\\ text",
        "WIDGET\t1\tnameEdit\tedit\tshown\tenabled\t",
        "WIDGET\t1\tpinEdit\tedit\tshown\tenabled\t",
        "WIDGET\t1\tfixedEdit\tedit\tshown\treadonly\tfixed",
        "WIDGET\t1\tnotesText\ttext\tshown\tenabled\t",
        "WIDGET\t1\tagreeCheck\tcheck\tshown\tenabled\t[ ] I agree",
        "WIDGET\t1\toneRadio\tradio\tshown\tenabled\t[x] One",
        "WIDGET\t1\tkindCombo\tcombo\tshown\tenabled\tRSA",
        "ITEM\t1\tkindCombo\t0\tRSA\t0x10",
        "ITEM\t1\tkindCombo\t1\tEC\tcurve",
        "WIDGET\t1\tcertTree\ttree\tshown\tenabled\t",
        "ROW\t1\tcertTree\t0\tRoot CA\t2030",
        "ROW\t1\tcertTree\t0.0\tAlice\t2027",
        "ROW\t1\tcertTree\t1\tBob\t2028",
        "WIDGET\t1\tfileList\tlist\tshown\tenabled\t",
        "ROW\t1\tfileList\t1\tb.der",
        "WIDGET\t1\tpagesStack\tstack\tshown\tenabled\t1",
        "WIDGET\t1\thiddenButton\tbutton\thidden\tenabled\tHidden",
        "WIDGET\t1\toffButton\tbutton\tshown\tdisabled\tOff",
        "BALLOON\t1\tshown\tToo short",
        "ESCAPED\t1",
        "RESULT\tDriverTestDialog\t0",
    };
    for (const char* line : expected)
        EXPECT_TRUE(has(QString::fromUtf8(line))) << line;
    // The lines come in the dialog's creation order.
    const QStringList lines = dump.lines();
    // indexOf() gives -1 for a missing line, which would satisfy this comparison; the loop above
    // has already checked that the nameEdit line is there.
    EXPECT_LT(lines.indexOf("WIDGET\t1\tnameEdit\tedit\tshown\tenabled\t"),
              lines.indexOf("WIDGET\t1\tokButton\tbutton\tshown\tenabled\tOK"));
}

// The secret is typed into a password field, then a later step fails on purpose, so that the
// driver also writes an error while the field is filled. The dump, the log and the captured
// standard error are then searched for it.
TEST_F(DialogDriverTest, NoSecretTypedIntoAPasswordFieldReachesDumpOutputOrLog)
{
    const QString secret = QStringLiteral("Sesame-4711");
    const QString logPath = dir.filePath(QStringLiteral("trace.log"));
    ASSERT_EQ(startLogging(4, 1, 0, logPath), 0u);
    // What the driver writes to standard error goes to a file for the time of the run.
    const QString errPath = dir.filePath(QStringLiteral("stderr.txt"));
    // Flushed before descriptor 2 is redirected, so that text buffered earlier still goes to the
    // old place and not into the file.
    fflush(stderr);
    // Keeps a second descriptor for the real standard error, the only way back to it after dup2()
    // has replaced descriptor 2.
    const int savedErr = dup(2);
    FILE* err = fopen(QFile::encodeName(errPath).constData(), "w");
    ASSERT_NE(err, nullptr);
    dup2(fileno(err), 2);
    {
        DumpFile file;
        ASSERT_TRUE(file.open(dir.filePath(QStringLiteral("dump.txt"))));
        DriverTestDialog dialog(&window);
        DialogDriver driver(file, dir.path());
        // Turn 1 types the secret and opens an inner dialog, turn 2 accepts the inner one, and
        // turn 3 is back at the outer one with a widget that does not exist.
        driver.setSteps(steps({"DriverTestDialog: type pinEdit=" + secret + "; press moreButton",
                               "DriverTestDialog: press okButton", "DriverTestDialog: press nowhereButton"}));
        driver.start();
        dialog.exec();
        driver.stop();
        EXPECT_EQ(dialog.pinEdit->text(), secret);
        EXPECT_TRUE(driver.failed());
        // Turn 2 dumps the inner dialog, whose own PIN field is empty. The filled field comes up
        // again in turn 3.
        EXPECT_TRUE(file.lines().contains(QStringLiteral("WIDGET\t2\tpinEdit\tedit\tshown\tenabled\t")));
        EXPECT_TRUE(file.lines().contains(QStringLiteral("NOWIDGET\t3\tnowhereButton")));
    }
    // Flushed while descriptor 2 still points to the file, so the driver's last words land there
    // and are searched with the rest. Then the saved descriptor is put back and closed.
    fflush(stderr);
    dup2(savedErr, 2);
    close(savedErr);
    fclose(err);
    stopLogging();
    for (const QString& path : {dir.filePath(QStringLiteral("dump.txt")), logPath, errPath})
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << qPrintable(path);
        const QByteArray bytes = file.readAll();
        EXPECT_FALSE(bytes.contains(secret.toUtf8())) << qPrintable(path);
        // Shows that the redirection did catch the driver's message; without this, an empty file
        // would pass the search for the secret.
        if (path == errPath)
        {
            EXPECT_TRUE(bytes.contains("step 3: press nowhereButton")) << bytes.constData();
        }
    }
    QFile dumped(dir.filePath(QStringLiteral("dump.txt")));
    ASSERT_TRUE(dumped.open(QIODevice::ReadOnly));
    // The field held the secret at turn 3, so this line proves that a mask was written and not
    // merely that the field was empty.
    EXPECT_TRUE(dumped.readAll().contains("WIDGET\t3\tpinEdit\tedit\tshown\tenabled\t<password>"));
}

// Three dialogs of one class are open at once, so the class name can't tell them apart: a step
// goes to whichever is on top at its turn. Step 4 has no actions and leaves its dialog open,
// unlike a turn with no step left, which escapes it.
TEST_F(DialogDriverTest, NestedDialogsTakeTheFollowingStepsAndTheOuterOneGoesOn)
{
    DriverTestDialog dialog(&window);
    drive(dialog, {"DriverTestDialog: type nameEdit=a; press moreButton", // outer
                   "DriverTestDialog: press moreButton",                  // inner
                   "DriverTestDialog: press okButton",                    // innermost
                   "DriverTestDialog",                                    // inner, still open
                   "DriverTestDialog: press okButton",                    // inner again
                   "DriverTestDialog: type nameEdit=b; press okButton"}); // outer again
    EXPECT_FALSE(failed);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.innerResult, QDialog::Accepted);
    // Typing adds to what the field holds: "a" from turn 1 is still there when turn 6 types "b".
    EXPECT_EQ(dialog.nameEdit->text(), QStringLiteral("ab"));
    const QStringList turns = starting(QStringLiteral("TURN\t"));
    ASSERT_EQ(turns.size(), 6);
    for (int k = 1; k <= 6; ++k)
        EXPECT_TRUE(turns[k - 1].startsWith(QStringLiteral("TURN\t%1\tDriverTestDialog\t").arg(k)));
    // Each turn dumps its own dialog: the outer one's text shows again at turn 6 only.
    EXPECT_TRUE(has(QStringLiteral("WIDGET\t6\tnameEdit\tedit\tshown\tenabled\ta")));
    // The inner dialog of turn 2 has an empty field of its own, so the "a" typed into the outer
    // one does not show there.
    EXPECT_TRUE(has(QStringLiteral("WIDGET\t2\tnameEdit\tedit\tshown\tenabled\t")));
    // One RESULT line for each of the three dialogs, although there were six turns.
    EXPECT_EQ(starting(QStringLiteral("RESULT\t")).size(), 3);
    EXPECT_TRUE(starting(QStringLiteral("ESCAPED\t")).isEmpty());
}

TEST_F(DialogDriverTest, AStepForAnotherClassIsAMismatchAndEveryDialogIsEscaped)
{
    DriverTestDialog dialog(&window);
    const int result = drive(dialog, {"OtherTestDialog: press okButton", "DriverTestDialog: press okButton"});
    EXPECT_EQ(result, QDialog::Rejected);
    EXPECT_TRUE(failed);
    // The step that did not fit is not used up, and the one after it is not tried, although its
    // class would have matched; both still count as left.
    EXPECT_EQ(left, 2);
    EXPECT_TRUE(has(QStringLiteral("MISMATCH\t1\tOtherTestDialog\tDriverTestDialog")));
    EXPECT_TRUE(has(QStringLiteral("RESULT\tDriverTestDialog\t0")));
}

// The actions before the unknown widget have taken effect and stay, so the field keeps its "x".
// The press of okButton after it is not reached, or the result would be Accepted.
TEST_F(DialogDriverTest, AnUnknownWidgetIsNamedAndTheDialogEscaped)
{
    DriverTestDialog dialog(&window);
    const int result =
        drive(dialog, {"DriverTestDialog: type nameEdit=x; press applyButton; press okButton"});
    EXPECT_EQ(result, QDialog::Rejected);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(has(QStringLiteral("NOWIDGET\t1\tapplyButton")));
    EXPECT_EQ(dialog.nameEdit->text(), QStringLiteral("x"));
    // A row that is not there, and a button verb on a field, count the same.
    DriverTestDialog second(&window);
    // A new driver counts its turns from 1 again, so the line says turn 1 although the dump
    // already holds an earlier run. It names the widget and not the row that was looked for.
    drive(second, {"DriverTestDialog: pick fileList=c.crt"});
    EXPECT_TRUE(has(QStringLiteral("NOWIDGET\t1\tfileList")));
    DriverTestDialog third(&window);
    drive(third, {"DriverTestDialog: press nameEdit"});
    EXPECT_TRUE(has(QStringLiteral("NOWIDGET\t1\tnameEdit")));
}

// Running out of steps is a normal end and not a failure: the dialog is still pictured and dumped
// before it is escaped.
TEST_F(DialogDriverTest, ATurnWithoutStepIsPicturedDumpedAndEscaped)
{
    DriverTestDialog dialog(&window);
    EXPECT_EQ(drive(dialog, {}), QDialog::Rejected);
    EXPECT_FALSE(failed);
    EXPECT_TRUE(has(QStringLiteral("TURN\t1\tDriverTestDialog\t800x600")));
    EXPECT_TRUE(has(QStringLiteral("ESCAPED\t1")));
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("dialog-1-DriverTestDialog.png"))));
}

// Escape that does not close the dialog ends the run at the next turn, not at the time-out.
TEST_F(DialogDriverTest, ADialogThatStaysThroughEscapeStopsTheRun)
{
    // Turn 1 sends Escape, which this dialog ignores. When the driver finds it still open it
    // writes STUCK with the number 2 in place of a second TURN line, takes no picture and ends the
    // dialog.
    StubbornTestDialog dialog(&window);
    EXPECT_EQ(drive(dialog, {}), QDialog::Rejected);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(has(QStringLiteral("ESCAPED\t1")));
    EXPECT_TRUE(has(QStringLiteral("STUCK\t2\tStubbornTestDialog")));
    EXPECT_TRUE(starting(QStringLiteral("TURN\t2")).isEmpty());
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("dialog-2-StubbornTestDialog.png"))));
}

TEST_F(DialogDriverTest, AWaitDialogHoldsTheNextTurnUntilItsJobEnds)
{
    DriverTestDialog dialog(&window);
    drive(dialog, {"DriverTestDialog: press jobButton", "DriverTestDialog: press okButton"});
    EXPECT_FALSE(failed);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    const QStringList lines = dump.lines();
    const int shown = lines.indexOf(QStringLiteral("WAIT\tWorking"));
    const int changed = lines.indexOf(QStringLiteral("WAIT\tWorking 50%"));
    const int second = lines.indexOf(QStringLiteral("TURN\t2\tDriverTestDialog\t800x600"));
    // indexOf() gives -1 for a missing line. Since the first index must be at least 0 and the
    // others follow it in rising order, all three lines are proved present as well as in order.
    ASSERT_GE(shown, 0);
    ASSERT_GT(changed, shown);
    EXPECT_GT(second, changed);
    EXPECT_TRUE(lines.contains(QStringLiteral("WIDGET\t2\tnameEdit\tedit\tshown\tenabled\tjob done")));
}

// A step for QWaitDialog runs on the overlay while its job goes on: no turn, the job cancelled.
TEST_F(DialogDriverTest, AWaitStepPressesTheOverlaysCancel)
{
    // The field's text tells a cancelled job from one that ran its 30 seconds, so it proves the
    // press reached the overlay. The dialog's next turn is number 2 although it uses the third
    // step: a step for the overlay takes no turn number.
    DriverTestDialog dialog(&window);
    drive(dialog, {"DriverTestDialog: press longJobButton", "QWaitDialog: press cancelButton",
                   "DriverTestDialog: press okButton"});
    EXPECT_FALSE(failed);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    const QStringList lines = dump.lines();
    const int shown = lines.indexOf(QStringLiteral("WAIT\tWorking long"));
    // The number in the line is left open; the test needs to know that the step ran and where it
    // stands between the other two lines.
    const int step = lines.indexOf(QRegularExpression(QStringLiteral("^WAITSTEP\t\\d+$")));
    const int second = lines.indexOf(QStringLiteral("TURN\t2\tDriverTestDialog\t800x600"));
    ASSERT_GE(shown, 0);
    EXPECT_GT(step, shown);
    EXPECT_GT(second, step);
    EXPECT_TRUE(lines.contains(QStringLiteral("WIDGET\t2\tnameEdit\tedit\tshown\tenabled\tjob cancelled")));
}

TEST_F(DialogDriverTest, ADialogShownOverAVisibleWaitDialogHasItsTurn)
{
    // The overlay stays visible during the whole inner dialog, so a driver that held back for any
    // visible overlay would never reach turn 2. The second step accepts the inner dialog and the
    // third the outer one.
    DriverTestDialog dialog(&window);
    drive(dialog, {"DriverTestDialog: press askButton", "DriverTestDialog: press okButton",
                   "DriverTestDialog: press okButton"});
    EXPECT_FALSE(failed);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(dialog.innerResult, QDialog::Accepted);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    const QStringList lines = dump.lines();
    const int wait = lines.indexOf(QStringLiteral("WAIT\tBusy"));
    const int inner = lines.indexOf(QStringLiteral("TURN\t2\tDriverTestDialog\t800x600"));
    ASSERT_GE(wait, 0);
    EXPECT_GT(inner, wait);
    EXPECT_FALSE(lines.contains(QStringLiteral("ESCAPED\t2")));
}

TEST_F(DialogDriverTest, ChoosersTakeQueuedAnswersInOrderAndCancelWhenNoneIsLeft)
{
    DriverTestDialog dialog(&window);
    // Two answers are queued for four chooser calls. The choose verb puts its own answer ahead of
    // them for the save chooser, the open chooser takes the first queued one, the folder chooser
    // the second, and the last open gets an empty string.
    FileDialogs::setNextFileName(QStringLiteral("/queued/one.der"));
    FileDialogs::setNextFileName(QStringLiteral("/queued/folder"));
    drive(dialog,
          {"DriverTestDialog: choose saveButton=/chosen/out.cer; press openButton; press folderButton; "
           "press openButton; press okButton"});
    EXPECT_EQ(dialog.opened,
              QStringList({"/chosen/out.cer", "/queued/one.der", "/queued/folder", QString()}));
    // The suffix .cer belongs to the second filter, so that one is reported and not the first.
    EXPECT_EQ(dialog.savedFilter, QStringLiteral("DER (*.der *.cer)"));
    // These describe the last chooser call, the one that had no answer, so the arguments are
    // recorded before it is known whether there is one.
    EXPECT_EQ(FileDialogs::lastCaption(), QStringLiteral("Open"));
    EXPECT_EQ(FileDialogs::lastFilter(), QStringLiteral("Certificates (*.pem *.der)"));
    EXPECT_EQ(FileDialogs::lastFolder(), QStringLiteral("/start"));
}

// The suffix is compared without regard to case, so .CER finds the DER filter. An unknown suffix
// reports the first filter, even with All (*) in the list, and so does an empty name.
TEST(FileDialogsTest, SaveReportsTheFilterOfTheSuffixElseTheFirst)
{
    FileDialogs::clearAnswers();
    const struct
    {
        const char* name;
        const char* filter;
    } cases[] = {{"/x/a.pem", "PEM (*.pem)"},
                 {"/x/a.CER", "DER (*.der *.cer)"},
                 {"/x/a.txt", "PEM (*.pem)"},
                 {"", "PEM (*.pem)"}};
    for (const auto& c : cases)
    {
        FileDialogs::setNextFileName(QString::fromLatin1(c.name));
        QString filter;
        EXPECT_EQ(FileDialogs::getSaveFileName(nullptr, "Save", "/f",
                                               "PEM (*.pem);;DER (*.der *.cer);;All (*)", &filter),
                  QString::fromLatin1(c.name));
        EXPECT_EQ(filter, QString::fromLatin1(c.filter)) << c.name;
    }
    // The first answer is ahead of the queued ones, and goes when no chooser took it.
    FileDialogs::setNextFileName("/queued");
    // An answer put first and dropped again must leave the queue as it was: the next chooser gets
    // /queued and not /first.
    FileDialogs::setFirstFileName("/first");
    FileDialogs::dropFirstFileName();
    EXPECT_EQ(FileDialogs::getExistingDirectory(nullptr, "Folder", "/desk"), QStringLiteral("/queued"));
    EXPECT_EQ(FileDialogs::lastFolder(), QStringLiteral("/desk"));
    // The answers are static and this test has no fixture to clear them, so it does so itself
    // before it ends.
    FileDialogs::clearAnswers();
}

TEST(WatchdogTest, EndsTheProcessWithOneOverABlockedGuiThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs the test again from the start: the file's name comes from the parent's pid.
    const QString path = QDir::temp().filePath(QStringLiteral("zedka-watchdog-%1.txt").arg(getpid()));
    // The sleep blocks the child's main thread, so no event loop runs there and the watchdog has
    // to end the process by other means after its one second. The child must leave with code 1 and
    // TIMEOUT on standard error.
    EXPECT_EXIT(
        {
            DumpFile dump;
            dump.open(QDir::temp().filePath(QStringLiteral("zedka-watchdog-%1.txt").arg(getppid())));
            dump.write({QStringLiteral("TURN"), QStringLiteral("1"), QStringLiteral("Blocked"), "1x1"});
            Watchdog dog(dump, 1);
            std::this_thread::sleep_for(std::chrono::seconds(120));
        },
        ::testing::ExitedWithCode(1), "TIMEOUT");
    // The TURN line was written before the block and TIMEOUT by the watchdog, so both must have
    // reached the disk although the child never got as far as closing its dump.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("TURN\t1\tBlocked\t1x1\nTIMEOUT\n"));
    file.remove();

    // Disarmed in time, it does nothing.
    DumpFile quiet;
    bool fired = false;
    {
        // The callback records whether the watchdog went off. The watchdog is disarmed at once,
        // long before its 60 seconds, so neither the flag nor the dump may change by the end of
        // the scope.
        Watchdog dog(quiet, 60, [&fired] { fired = true; });
        dog.disarm();
    }
    EXPECT_FALSE(fired);
    EXPECT_TRUE(quiet.lines().isEmpty());
}

// zedka-shot over the fake module's one token: the act and the dialog as a user meets them.
class DialogDriverShotTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    // Runs the program once in the test's folder and reads back its dump. Each call replaces the
    // lines of the one before, so a test has to check them before it calls again.
    ChildResult shot(QStringList args, const QByteArray& input = QByteArray())
    {
        QProcessEnvironment env = childEnvironment(false);
        env.insert("DEBUG_KELMO_DEV", "1");
        // One slot, 0x1, with a token in it labelled "Fake Token". The tests below rely on both
        // the number and the label.
        env.insert("FAKEP11_SLOTS", "0x1:present:Fake Token");
        QProcess process;
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(dir.path());
        process.start(ZEDKA_SHOT, QStringList{"--out", dir.filePath("out"), "--lib", FAKEP11_PATH} + args);
        EXPECT_TRUE(process.waitForStarted());
        process.write(input);
        // Closes standard input after the data, so that a script read from it comes to an end;
        // without this the child could wait for more.
        process.closeWriteChannel();
        ChildResult result = finishChild(process);
        // The flag is set and never cleared within a test, so a check after the first call is
        // enough. Tests that need the libraries have to look at it before they judge the result.
        if (result.err.contains("Failed to load software."))
            skipped = true;
        QFile file(dir.filePath("out/dump.txt"));
        // A dump that can't be opened gives an empty list, which the tests take as a sign that the
        // program ended before writing one.
        lines =
            file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split('\n') : QStringList();
        return result;
    }
    QStringList starting(const QString& prefix) const
    {
        QStringList found;
        for (const QString& line : lines)
            if (line.startsWith(prefix))
                found << line;
        return found;
    }

    QTemporaryDir dir;
    QStringList lines;
    bool skipped = false;
};

struct ActRow
{
    const char* name;
    // Added after the --out and --lib options that every run gets.
    QStringList args;
    int exitCode;
    // Compared with the whole first line of the dump.
    const char* act;
    const char* page; // the PAGE line's start, or null when none is asked for
};

// gtest finds this through the namespace of ActRow and uses it to print a parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const ActRow& row, std::ostream* os)
{
    *os << row.name;
}

// The base is a plain fixture, so the parameter interface is added beside it to make GetParam()
// available.
class DialogDriverActTest : public DialogDriverShotTest, public ::testing::WithParamInterface<ActRow>
{
};

TEST_P(DialogDriverActTest, TheActRunsAsItsItemOrButtonWould)
{
    const ActRow& row = GetParam();
    const ChildResult result = shot(row.args);
    // Checked before anything else, since without the libraries neither the exit code nor the dump
    // says anything about the act.
    if (skipped)
        GTEST_SKIP() << "the libraries are not where this build looks: " ZEDKA_BUILT_LIB_PATH;
    EXPECT_EQ(result.exitCode, row.exitCode) << qPrintable(result.err);
    ASSERT_FALSE(lines.isEmpty()) << qPrintable(result.err);
    EXPECT_EQ(lines.first(), QString::fromUtf8(row.act));
    if (row.page != nullptr)
    {
        // value(0) gives an empty string when there is no PAGE line, so a missing one fails the
        // comparison and does not read past the list.
        EXPECT_EQ(starting("PAGE\t").value(0), QString::fromUtf8(row.page));
    }
    // An END line is expected once after a run that ended with 0, and not at all after one that
    // ended with 1.
    EXPECT_EQ(starting("END\t").size(), row.exitCode == 0 ? 1 : 0);
    EXPECT_TRUE(lines.contains("WAITS\t0"));
    EXPECT_TRUE(lines.contains("RUNS\t0"));
}

// An act counts as absent both when a setting switches its menu entry off and when the page that
// has it is not the one shown. A slot called without a menu entry is "direct", with a dash for its
// text. The disabled and the absent acts end with 1 and leave the shown page as it was.
INSTANTIATE_TEST_SUITE_P(
    Rows, DialogDriverActTest,
    ::testing::Values(ActRow{"enabled",
                             {"--act", "onMenu_Token_ListTokenObjects"},
                             0,
                             "ACT\tonMenu_Token_ListTokenObjects\tList Token Objects\tenabled",
                             "PAGE\tobjects\t1\tToken 'Fake Token' Objects"},
                      ActRow{"disabled",
                             {"--act", "onMenu_Token_InitializeToken"},
                             1,
                             "ACT\tonMenu_Token_InitializeToken\tInitialize Token\tdisabled",
                             "PAGE\ttokens\t0\tTokens"},
                      ActRow{"absent",
                             {"--set", "Actions/WipeTokenAction=off", "--act", "onMenu_Token_WipeToken"},
                             1,
                             "ACT\tonMenu_Token_WipeToken\t-\tabsent",
                             "PAGE\ttokens\t0\tTokens"},
                      ActRow{"not_on_the_shown_page",
                             {"--show", "ids", "--act", "onMenu_Token_ListTokenObjects"},
                             1,
                             "ACT\tonMenu_Token_ListTokenObjects\t-\tabsent",
                             "PAGE\tids\t2\tDigital IDs"},
                      ActRow{"page_button",
                             {"--act", "on_helpRadioButton_clicked"},
                             0,
                             "ACT\ton_helpRadioButton_clicked\t-\tdirect",
                             "PAGE\tvendor\t3\tAbout"}));

TEST_F(DialogDriverShotTest, DisabledItemsDrawInAnotherColourAndTheVendorPageHasText)
{
    shot({"--act", "on_helpRadioButton_clicked", "--pages", "tokens"});
    if (skipped)
        GTEST_SKIP() << "the libraries are not where this build looks";
    const QStringList texts = starting("TEXT\taboutArea\t");
    ASSERT_EQ(texts.size(), 1);
    // The prefix is taken off and 10 allowed for, so the page must have at least 11 characters of
    // text.
    EXPECT_GT(texts[0].size(), QStringLiteral("TEXT\taboutArea\t").size() + 10);
    shot({"--act", "onMenu_Token_InitializeToken"});
    QSet<QString> enabled;
    QSet<QString> disabled;
    for (const QString& line : starting("MENU\ttokens\t"))
    {
        // Field 4 is the entry's state and field 5 its colour. The colours are sorted into two
        // sets by state, and these must have no colour in common.
        const QStringList fields = line.split('\t');
        ASSERT_EQ(fields.size(), 6) << qPrintable(line);
        EXPECT_TRUE(QRegularExpression("^#[0-9a-f]{6}$").match(fields[5]).hasMatch()) << qPrintable(line);
        (fields[4] == "enabled" ? enabled : disabled).insert(fields[5]);
    }
    // Both sets must hold something, as an empty one would make the comparison below pass without
    // comparing anything.
    ASSERT_FALSE(enabled.isEmpty());
    ASSERT_FALSE(disabled.isEmpty());
    EXPECT_TRUE((enabled & disabled).isEmpty());
}

TEST_F(DialogDriverShotTest, AScriptFromStandardInputAnswersTheBoxAndItsChooser)
{
    // The message has a real line end, which the BOX line shows escaped. The first step saves and
    // leaves the box open, so the second step finds it again at turn 2 and accepts it. The name
    // given with --file answers the chooser that saveButton opens.
    const ChildResult result =
        shot({"--dialog", "QMessageDialog", "--arg", "Line one\nLine two", "--arg", "2", "--file", "err",
              "--script", "-", "--log", "trace.log"},
             "# save, then close\nQMessageDialog: press saveButton\n\nQMessageDialog: press okButton\n");
    if (skipped)
        GTEST_SKIP() << "the libraries are not where this build looks";
    EXPECT_EQ(result.exitCode, 0) << qPrintable(result.err);
    for (const char* line : {"TURN\t1\tQMessageDialog\t800x600", "BOX\t1\terror\tLine one\\nLine two",
                             "TURN\t2\tQMessageDialog\t800x600", "RESULT\tQMessageDialog\t1"})
        EXPECT_TRUE(lines.contains(QString::fromUtf8(line))) << line;
    EXPECT_TRUE(QFile::exists(dir.filePath("out/dialog-1-QMessageDialog.png")));
    // The answer was "err" without a suffix or a folder, so the file gets .txt and lies in the
    // child's working folder.
    QFile saved(dir.filePath("err.txt"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // The two bytes are the byte order mark of little-endian UTF-16.
    EXPECT_TRUE(saved.readAll().startsWith("\xff\xfe"));
    // The trace log at its most detailed level, into the file named.
    QFile trace(dir.filePath("trace.log"));
    ASSERT_TRUE(trace.open(QIODevice::ReadOnly));
    EXPECT_TRUE(trace.readAll().contains("[TRACE] [ "));
}

TEST_F(DialogDriverShotTest, TokenAndSelectMakeLinesCurrentOrEndWithOne)
{
    // The fake module has no slot 0x7, so no line can be made current and the run ends with 1.
    ChildResult result = shot({"--token", "0x7", "--pages", "tokens"});
    if (skipped)
        GTEST_SKIP() << "the libraries are not where this build looks";
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.contains("zedka-shot: no token line for --token")) << qPrintable(result.err);
    result = shot({"--token", "0x1", "--show", "tokens", "--select", "No Such Row", "--act",
                   "onMenu_Token_ListTokenObjects"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.contains("no row of the shown page matches --select")) << qPrintable(result.err);
    // The slot number is given as 1 here and as 0x1 above; both forms find the same token.
    result = shot({"--token", "1", "--select", "Fake Token", "--act", "onMenu_Token_ListTokenObjects"});
    EXPECT_EQ(result.exitCode, 0) << qPrintable(result.err);
    EXPECT_TRUE(lines.contains("ACT\tonMenu_Token_ListTokenObjects\tList Token Objects\tenabled"));
}

// Exit code 2 is for a command line or script that can't be used, while 1 is for a run that went
// wrong. This test does not look at the skipped flag, so it counts on such errors being reported
// with or without the libraries.
TEST_F(DialogDriverShotTest, UsageErrorsEndWithTwoAndNeverEchoTheScript)
{
    const struct
    {
        QStringList args;
        QByteArray input;
        const char* says;
    } cases[] = {
        {{"--frobnicate", "1"}, {}, "unknown option --frobnicate"},
        {{"--act", "onMenu_Nowhere"}, {}, "unknown slot for --act"},
        {{"--dialog", "QNoSuchDialog"}, {}, "unknown class for --dialog"},
        {{"--dialog", "QMessageDialog", "--arg", "x"}, {}, "QMessageDialog takes 2 --arg"},
        {{"--show", "kitchen"}, {}, "unknown page for --show"},
        {{"--step", "QLoginDialog: tipe pinEdit=Sesame-4711"},
         {},
         "--step 1 does not parse (action 1: unknown verb)"},
        {{"--script", "-"},
         "QLoginDialog: type pinEdit=Sesame-4711; pres okButton\n",
         "script line 1: action 2: unknown verb"},
        {{"--script", "/nonexistent/script"}, {}, "cannot read the script"},
    };
    for (const auto& c : cases)
    {
        const ChildResult result = shot(c.args, c.input);
        EXPECT_EQ(result.exitCode, 2) << c.says;
        EXPECT_TRUE(result.err.contains(QStringLiteral("zedka-shot: ") + c.says)) << qPrintable(result.err);
        // Both output streams are searched. Two of the rows hold the secret, one inside the action
        // that is wrong and one in the action before it, and the message may quote neither.
        EXPECT_FALSE((result.err + result.out).contains("Sesame")) << c.says;
    }
}

TEST_F(DialogDriverShotTest, AStepForAnotherDialogEndsWithOne)
{
    // The box is not the dialog the step was written for, so the step is not run; the box is
    // escaped, which its RESULT of 0 shows, and the program ends with 1.
    const ChildResult result = shot(
        {"--dialog", "QMessageDialog", "--arg", "x", "--arg", "0", "--step", "QLoginDialog: press okButton"});
    if (skipped)
        GTEST_SKIP() << "the libraries are not where this build looks";
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(lines.contains("MISMATCH\t1\tQLoginDialog\tQMessageDialog"));
    EXPECT_TRUE(lines.contains("RESULT\tQMessageDialog\t0"));
}
} // namespace

#include "dialogdriver_test.moc"
