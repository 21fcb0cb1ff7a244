// zedka-shot: zedka's own start-up and window, pictured and dumped.
//   zedka-shot --out DIR [--dump] [--pages tokens,objects,ids,about] [--lib FILE]
// Picture mode (no --act, no --dialog): once the token tree has been read, a picture
// of each page asked for and a dump of the window's texts, button places, side menus,
// list pages, token lines and status line, then the end.
// Driver mode: --act SLOT runs a slot of the window as its side-menu item or page
// button would, --dialog CLASS opens that dialog over the window; every dialog that
// then waits for the user is a turn, pictured, dumped and answered by the next --step
// (or line of --script); the dump says what happened and the exit code how it ended.
// With --watch S it takes no pictures: it prints the dump on standard output after
// the first reading of the tokens, then a line for each change of a token line or of
// the status line, led by the milliseconds since start, and the dump again after S
// seconds or at SIGTERM (exit 0).
// With --check the run ends with 1 when a turn or a page has a CUT or CONTRAST line; --whole
// VIEW[,VIEW] adds the rule that those views show each of their top-level rows whole.
#include "Configuration.h"
#include "DialogDriver.h"
#include "DialogDump.h"
#include "Features.h"
#include "FileDialogs.h"
#include "GuiUtilities.h"
#include "MainWindow.h"
#include "PageDump.h"
#include "QKelmoMenuWidget.h"
#include "QWaitDialog.h"
#include "ShotDialogs.h"
#include "WindowDump.h"
#include "ZedkaRun.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QTextStream>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
// Filled once by parseOptions and const from then on. It lives in main until the run is over,
// which lets the hook lambdas hold references to it.
struct Options
{
    QString out = QStringLiteral(".");
    bool dump = false;
    QStringList pages = {QStringLiteral("tokens"), QStringLiteral("objects"), QStringLiteral("ids"),
                         QStringLiteral("about")};
    QString lib;
    // Below zero there is no watch. 0 already counts as one: the dump is printed and the run ends
    // as soon as the event loop reaches the timer.
    int watchSeconds = -1;
    QString token;
    QString show;
    QString select;
    QString act;
    QString dialog;
    QStringList args;
    // The --step values in their order, then the steps of the scripts, wherever --script stood on
    // the command line.
    QVector<DialogDriver::Step> steps;
    QStringList files;
    // KEY and VALUE pairs in the order given; they are inserted one after the other, so the last
    // pair with a key wins.
    QVector<QPair<QString, QString>> sets;
    QString log;
    // Seconds for the watchdog. In watch mode they come on top of watchSeconds.
    int timeout = 120;
    bool check = false;

    // parseOptions refuses --act together with --dialog, so at most one of the two is set.
    bool driving() const { return !act.isEmpty() || !dialog.isEmpty(); }
};

// The order of the BUTTON lines in the dump; a button that is missing or not visible gets no line.
const char* const buttonOrder[] = {"tokensRadioButton",  "digitalIDsRadioButton",  "selfEnrollRadioButton",
                                   "renewalRadioButton", "preferencesRadioButton", "tasksRadioButton",
                                   "helpRadioButton"};
const char* const aboutLabels[] = {"label", "label_2", "label_3", "label_4"};
// The keys --show accepts. --pages is not held against this list: there showPage decides, and it
// also takes "tasks" and "help".
const char* const pageKeys[] = {"tokens", "objects", "acerts", "ids", "prefs", "vendor", "about"};

// Ends the process with 2. parseOptions relies on it not returning: the code after each call takes
// the value for valid.
[[noreturn]] void usage(const QString& why)
{
    std::fprintf(stderr, "zedka-shot: %s\n", qPrintable(why));
    std::exit(2);
}

bool knownPage(const QString& page)
{
    for (const char* key : pageKeys)
        if (page == QLatin1String(key))
            return true;
    return false;
}

// Shows a page as its button or side-menu item would; "help" only fills the Help menu.
bool showPage(MainWindow& window, const QString& page)
{
    if (page == QLatin1String("tokens"))
        window.on_tokensRadioButton_clicked();
    else if (page == QLatin1String("objects"))
        window.onMenu_Token_ListTokenObjects();
    else if (page == QLatin1String("acerts"))
        window.onMenu_Token_ListTokenAttrCerts();
    else if (page == QLatin1String("ids"))
        window.on_digitalIDsRadioButton_clicked();
    else if (page == QLatin1String("prefs"))
        window.on_preferencesRadioButton_clicked();
    else if (page == QLatin1String("tasks"))
        window.on_tasksRadioButton_clicked();
    else if (page == QLatin1String("help"))
        window.updateHelpMenu();
    else if (page == QLatin1String("vendor"))
    {
        // The Help menu is filled before the page opens, with the same call that "help" makes
        // alone.
        window.updateHelpMenu();
        window.onMenu_Help_AboutVendor();
    }
    else if (page == QLatin1String("about"))
    {
        window.updateHelpMenu();
        window.onMenu_Help_AboutMorvane();
    }
    else
        return false;
    // Reached by each known page, so callers may picture and dump the window right after a true
    // result; an unknown key has returned before this.
    DialogDump::settle(window);
    return true;
}

// Finds a widget by object name at any depth below the window. The result is null when no child
// has both this name and the type T, so callers that use it directly depend on the names in the
// window's form.
template <typename T> T* child(MainWindow& window, const char* name)
{
    return window.findChild<T*>(QString::fromLatin1(name));
}

// The key of the page the window shows now, as --show names it.
QString shownPage(MainWindow& window)
{
    // The way back from showPage: it goes by what is on screen, since an action may have moved the
    // window to a page other than the one asked for.
    switch (child<QStackedWidget>(window, "mainStackedWidget")->currentIndex())
    {
    // Objects and attribute certificates share stack page 1. Only the side menu tells them apart:
    // an item with id 27 in it means "acerts".
    case 1:
        return findListItemById(child<QListWidget>(window, "menuListWidget"), 27) != nullptr
                   ? QStringLiteral("acerts")
                   : QStringLiteral("objects");
    case 2:
        return QStringLiteral("ids");
    case 3:
        return QStringLiteral("vendor");
    case 4:
        return QStringLiteral("about");
    case 5:
        return QStringLiteral("prefs");
    // Index 0 and each index without a case of its own count as the token page.
    default:
        return QStringLiteral("tokens");
    }
}

QString windowLine(MainWindow& window)
{
    return DialogDump::line({QStringLiteral("WINDOW"), window.windowTitle(),
                             QStringLiteral("%1x%2").arg(window.width()).arg(window.height())});
}

// A label the window does not have is left out rather than written as an empty line. The text area
// is dumped as plain text, without its markup.
QStringList textLines(MainWindow& window)
{
    QStringList lines;
    for (const char* name : aboutLabels)
        if (auto* label = child<QLabel>(window, name))
            lines << DialogDump::line({QStringLiteral("TEXT"), QString::fromLatin1(name), label->text()});
    if (auto* area = child<QTextBrowser>(window, "aboutArea"))
        lines << DialogDump::line({QStringLiteral("TEXT"), QStringLiteral("aboutArea"), area->toPlainText()});
    return lines;
}

// PAGE, then (when checked) its CUT and CONTRAST lines, the page's MENU lines and its list or
// About texts.
QStringList pageLines(MainWindow& window, const QString& page, bool checked)
{
    // The order is fixed: PAGE first, the readability lines right below it, then the menu and list
    // rows, so a reader can tie each line to the PAGE above it.
    QStringList lines;
    lines << DialogDump::line(
        {QStringLiteral("PAGE"), page,
         QString::number(child<QStackedWidget>(window, "mainStackedWidget")->currentIndex()),
         child<QLabel>(window, "mainAreaLabel")->text()});
    if (checked)
        lines << DialogDump::readabilityLines(&window, page);
    QStringList more = menuLines(window, page);
    if (page == QLatin1String("objects") || page == QLatin1String("acerts"))
        more << objectLines(window);
    else if (page == QLatin1String("ids"))
        more << digitalIDLines(window);
    // The helpers return fields joined by tabs. Each line is split again so that DialogDump::line
    // gets single fields, as for PAGE: "a", tab, "b" becomes the two fields a and b. qAsConst
    // keeps the loop from detaching the list.
    for (const QString& line : qAsConst(more))
        lines << DialogDump::line(line.split(QLatin1Char('\t')));
    return lines;
}

// The lines that follow the tokens and the status line.
void writeState(MainWindow& window, DumpFile& dump)
{
    for (const QString& line : tokenLines(window))
        dump.write(line.split(QLatin1Char('\t')));
    dump.write(statusLine(window).split(QLatin1Char('\t')));
}

// The write function given to WindowWatch. It flushes after each line because stdout is
// block-buffered when it goes to a pipe, and a reader there would otherwise see changes late.
void printLine(const QString& line)
{
    std::fprintf(stdout, "%s\n", DialogDump::line(line.split(QLatin1Char('\t'))).toUtf8().constData());
    std::fflush(stdout);
}

void printDump(MainWindow& window)
{
    // No file is opened for this one: it only gathers the lines, so that writeState can serve both
    // dump.txt and standard output.
    DumpFile dump;
    dump.writeLine(windowLine(window));
    writeState(window, dump);
    for (const QString& line : dump.lines())
        std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// The file is named by the page key, so a page pictured twice in one run leaves only the later
// picture. A failure is reported here; the caller only has to turn false into its result.
bool picture(MainWindow& window, const Options& options, const QString& page)
{
    const QString file = QDir(options.out).filePath(QStringLiteral("main-%1.png").arg(page));
    if (window.grab().save(file, "PNG"))
        return true;
    std::fprintf(stderr, "zedka-shot: cannot write main-%s.png\n", qPrintable(page));
    return false;
}

// A bad page does not stop the run. With --pages tokens,foo,ids the pages tokens and ids are still
// pictured and dumped, foo is reported on stderr, and the result is 1.
int shoot(MainWindow& window, const Options& options, DumpFile& dump)
{
    dump.writeLine(windowLine(window));
    int failures = 0;
    for (const QString& page : options.pages)
    {
        if (!showPage(window, page))
        {
            std::fprintf(stderr, "zedka-shot: unknown page %s\n", qPrintable(page));
            ++failures;
            continue;
        }
        if (!picture(window, options, page))
            ++failures;
        // Written even when the picture could not be saved, so the dump stays complete.
        for (const QString& line : pageLines(window, page, options.check))
            dump.writeLine(line);
    }
    for (const char* name : buttonOrder)
    {
        // isVisible() is also false when a parent is hidden. The position written is relative to
        // the button's parent widget, not to the screen.
        auto* button = child<QRadioButton>(window, name);
        if (button != nullptr && button->isVisible())
            dump.write({QStringLiteral("BUTTON"), QString::fromLatin1(name),
                        QStringLiteral("%1,%2").arg(button->x()).arg(button->y())});
    }
    // The About texts come once per run, after the pages and whichever pages were asked for; drive
    // writes them only when an About page is showing.
    for (const QString& line : textLines(window))
        dump.writeLine(line);
    writeState(window, dump);
    return failures == 0 ? 0 : 1;
}

// --token, --show and --select, in this order; false when a line or row is missing.
bool prepare(MainWindow& window, const Options& options)
{
    auto* tokens = child<QTreeWidget>(window, "tokensTreeWidget");
    QTreeWidgetItem* token = nullptr;
    if (!options.token.isEmpty())
    {
        bool number = false;
        // Base 0 lets the prefix choose: "10" is slot 10, "0x10" is slot 16 and "010" is slot 8.
        // Text that is no number ends in the same message as a slot without a line.
        const uint slot = options.token.toUInt(&number, 0);
        token = number ? findTreeItemById(tokens, int(slot)) : nullptr;
        if (token == nullptr)
        {
            std::fprintf(stderr, "zedka-shot: no token line for --token\n");
            return false;
        }
    }
    else
    {
        // Without --token the first top-level row with "operational" in column 1 is taken, or the
        // very first row when there is none. An empty tree is no error here: nothing gets
        // selected.
        for (int i = 0; i < tokens->topLevelItemCount() && token == nullptr; ++i)
            if (tokens->topLevelItem(i)->text(1) == QLatin1String("operational"))
                token = tokens->topLevelItem(i);
        if (token == nullptr && tokens->topLevelItemCount() > 0)
            token = tokens->topLevelItem(0);
    }
    // Made current before --show opens its page, so that a page which works on the current token
    // finds this one.
    if (token != nullptr)
        tokens->setCurrentItem(token);
    // The result can be ignored: parseOptions let through only keys of pageKeys, and showPage
    // handles each of them.
    if (!options.show.isEmpty())
        showPage(window, options.show);
    if (!options.select.isEmpty())
    {
        // Indexed by the stack page: 0 for tokens, 1 for objects or attribute certificates, 2 for
        // IDs.
        static const char* const trees[] = {"tokensTreeWidget", "objectsTreeWidget", "digitalIDsTreeWidget"};
        const int index = child<QStackedWidget>(window, "mainStackedWidget")->currentIndex();
        QTreeWidget* tree = index >= 0 && index <= 2 ? child<QTreeWidget>(window, trees[index]) : nullptr;
        // The first row in tree order wins, child rows included. One column must equal the
        // --select text in full, with the same case; part of a text does not match.
        QTreeWidgetItem* found = nullptr;
        for (QTreeWidgetItemIterator it(tree); tree != nullptr && *it != nullptr && found == nullptr; ++it)
            for (int c = 0; c < tree->columnCount(); ++c)
                if ((*it)->text(c) == options.select)
                    found = *it;
        if (found == nullptr)
        {
            std::fprintf(stderr, "zedka-shot: no row of the shown page matches --select\n");
            return false;
        }
        tree->setCurrentItem(found);
    }
    // Lets events queued by the new selection or page run before the act, dialog or picture that
    // follows.
    QCoreApplication::processEvents();
    return true;
}

// The side-menu row of the act's slot: on the --show page when one is named, else its first.
const MainWindow::SideMenuEntry* menuEntry(const Options& options, QVector<MainWindow::SideMenuEntry>& rows)
{
    // The returned pointer points into this vector. The caller owns it for that reason and must
    // keep it unchanged while using the row.
    rows = MainWindow::sideMenuEntries();
    QString page = options.show;
    // Both About pages are opened from the Help menu, whose rows carry the page "help".
    if (page == QLatin1String("vendor") || page == QLatin1String("about"))
        page = QStringLiteral("help");
    const MainWindow::SideMenuEntry* first = nullptr;
    // A slot can have rows on several pages. If it has one on "tokens" and one on "objects",
    // --show objects picks the second; without --show, or with a page that has no such row, the
    // first is returned.
    for (const MainWindow::SideMenuEntry& row : rows)
    {
        if (options.act != QLatin1String(row.slot))
            continue;
        if (first == nullptr)
            first = &row;
        if (page == QLatin1String(row.page))
            return &row;
    }
    return first;
}

// Runs the act as a user would; false when its item was absent or disabled.
bool act(MainWindow& window, const Options& options, DumpFile& dump)
{
    QVector<MainWindow::SideMenuEntry> rows;
    const MainWindow::SideMenuEntry* row = menuEntry(options, rows);
    // The slot is on no side menu, so there is no item to click. parseOptions has checked that it
    // is a public slot without arguments. The direct connection runs it inside this call, so act
    // returns only after the slot has, with any modal dialog it ran.
    if (row == nullptr)
    {
        dump.write({QStringLiteral("ACT"), options.act, QStringLiteral("-"), QStringLiteral("direct")});
        QMetaObject::invokeMethod(&window, options.act.toLatin1().constData(), Qt::DirectConnection);
        return true;
    }
    // With --show the window stays on the page prepare opened. If the slot's row belongs to
    // another page, the item is then looked up in the present menu and may come out as "absent".
    if (options.show.isEmpty())
        showPage(window, QString::fromLatin1(row->page));
    auto* menu = child<QKelmoMenuWidget>(window, "menuListWidget");
    QListWidgetItem* item = findListItemById(menu, row->id);
    if (item == nullptr)
    {
        dump.write({QStringLiteral("ACT"), options.act, QStringLiteral("-"), QStringLiteral("absent")});
        return false;
    }
    if (!(item->flags() & Qt::ItemIsEnabled))
    {
        dump.write({QStringLiteral("ACT"), options.act, item->text(), QStringLiteral("disabled")});
        return false;
    }
    // Written before the click: the slot may run a dialog while the events are being sent, and the
    // driver's lines for it belong below this one.
    dump.write({QStringLiteral("ACT"), options.act, item->text(), QStringLiteral("enabled")});
    // The item must be in view first, because visualItemRect gives its place in viewport
    // coordinates and the click goes to that point.
    menu->scrollToItem(item);
    const QPoint at = menu->visualItemRect(item).center();
    QWidget* viewport = menu->viewport();
    // Item views take their mouse input through the viewport, so both events go there. sendEvent
    // delivers at once instead of queueing. The release names the left button as the cause but
    // NoButton as the state, since nothing is held down any more.
    QMouseEvent press(QEvent::MouseButtonPress, at, viewport->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(viewport, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, viewport->mapToGlobal(at), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &release);
    return true;
}

int openDialog(MainWindow& window, const Options& options, DumpFile& dump)
{
    // Not null, and args has the right length: parseOptions ended the run for an unknown class or
    // a wrong number of --arg.
    const ShotDialog* row = shotDialog(options.dialog);
    QString error;
    QDialog* dialog = row->make(window, options.args, error);
    // The 2 is told apart from the 0 and 1 of act: drive leaves at once on it, without a picture
    // or the closing lines.
    if (dialog == nullptr)
    {
        std::fprintf(stderr, "zedka-shot: %s\n", qPrintable(error));
        return 2;
    }
    // Blocks until the dialog is closed; the driver, started before, answers it from within this
    // nested event loop.
    dialog->exec();
    // The values are read after the dialog has closed but before it is deleted. For a secret
    // getter read() is not called at all; a fixed text goes into the dump.
    for (const ShotGetter& getter : row->getters)
        dump.write({QStringLiteral("VALUE"), QString::fromLatin1(getter.name),
                    getter.secret ? QStringLiteral("<password>") : getter.read(dialog)});
    delete dialog;
    return 0;
}

int drive(MainWindow& window, const Options& options, DumpFile& dump)
{
    QElapsedTimer clock;
    clock.start();
    auto* status = child<QLabel>(window, "mainStatusLabel");
    // Serves only as the context of the connection below: deleting it ends the status log, while
    // the label and the window live on.
    auto* statusWatch = new QObject(&window);
    QObject::connect(&window, &MainWindow::mainStatusChanged, statusWatch,
                     [status, &dump]
                     {
                         // isVisibleTo asks whether the label would show if its window did, so a
                         // status text set while the label is hidden is not logged.
                         if (status->isVisibleTo(status->window()))
                             dump.write({QStringLiteral("STATUSLOG"), status->text()});
                     });
    FileDialogs::setAnswersOnly(true);
    for (const QString& file : options.files)
        FileDialogs::setNextFileName(file);

    // Set up and started before the action, which may not return until its dialogs have been
    // answered.
    DialogDriver driver(dump, options.out);
    driver.setSteps(options.steps);
    driver.setWorker(window.workerObject());
    driver.setReadabilityChecked(options.check);
    driver.start();
    int result = 0;
    if (!options.act.isEmpty())
        result = act(window, options, dump) ? 0 : 1;
    else
        result = openDialog(window, options, dump);
    // Only openDialog gives 2, when the dialog could not be made; there is then nothing to wait
    // for or to picture.
    if (result == 2)
        return 2;
    // Runs still going, and a reading of the token lines the action asked for (a refill).
    while (window.liveRuns() != 0 || window.refreshTimerId() != 0)
    {
        // A nested event loop of 50 ms per round: signals and timers are still delivered, so the
        // runs can finish, and the outer loop does not spin.
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // Only now, because a run that was still going could bring up another dialog that needs an
    // answer.
    driver.stop();
    delete statusWatch;
    // END is written only when the action itself went well. Its number is the milliseconds since
    // drive began, the waiting for runs included, not the time since the program started.
    if (result == 0)
        dump.write({QStringLiteral("END"), options.act.isEmpty() ? options.dialog : options.act,
                    QString::number(clock.elapsed())});
    // processEvents does not carry out deleteLater requests by itself. They are flushed here so
    // that dialogs already given up are not counted in the WAITS line.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();

    // The page as the action left it, which need not be the one --show named.
    const QString page = shownPage(window);
    if (!picture(window, options, page))
        result = 1;
    for (const QString& line : pageLines(window, page, options.check))
        dump.writeLine(line);
    if (page == QLatin1String("vendor") || page == QLatin1String("about"))
        for (const QString& line : textLines(window))
            dump.writeLine(line);
    writeState(window, dump);
    // An empty clipboard gets no line, so a missing CLIPBOARD line means there was no text.
    const QString clipboard = QGuiApplication::clipboard()->text();
    if (!clipboard.isEmpty())
        dump.write({QStringLiteral("CLIPBOARD"), clipboard});
    dump.write({QStringLiteral("WAITS"), QString::number(window.findChildren<QWaitDialog*>().size())});
    dump.write({QStringLiteral("RUNS"), QString::number(window.liveRuns())});

    // A failed turn or unused steps make the result 1 even when the action succeeded, so a script
    // that expects more dialogs than came up does not pass.
    if (driver.failed())
        result = 1;
    if (driver.stepsLeft() > 0)
    {
        std::fprintf(stderr, "zedka-shot: %d step(s) not used\n", driver.stepsLeft());
        result = 1;
    }
    return result;
}

// An empty path stays empty, as absoluteFilePath would turn it into the current directory. Paths
// are resolved while the options are parsed, so a later change of the working directory does not
// move them.
QString absolute(const QString& path)
{
    return path.isEmpty() ? path : QDir::current().absoluteFilePath(path);
}

// "-" reads standard input. An unreadable file and an empty one both give an empty string; only
// `ok` tells them apart.
QString readAll(const QString& name, bool* ok)
{
    QFile file;
    const bool opened = name == QLatin1String("-") ? file.open(stdin, QIODevice::ReadOnly)
                                                   : (file.setFileName(name), file.open(QIODevice::ReadOnly));
    *ok = opened;
    return opened ? QString::fromUtf8(file.readAll()) : QString();
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    // Kept apart during the loop and appended after it, which puts script steps behind all --step
    // ones.
    QVector<DialogDriver::Step> scriptSteps;
    int stepNumber = 0;
    for (int i = 1; i < argc; ++i)
    {
        const QString option = QString::fromLocal8Bit(argv[i]);
        if (option == QLatin1String("--dump"))
        {
            options.dump = true;
            continue;
        }
        if (option == QLatin1String("--check"))
        {
            options.check = true;
            continue;
        }
        // The options without a value have been dealt with above; whatever is left takes the next
        // argument as it stands, even one with leading dashes: "--out --dump" names a directory
        // "--dump".
        if (i + 1 >= argc)
            usage(QStringLiteral("%1 needs a value").arg(option));
        const QString value = QString::fromLocal8Bit(argv[++i]);
        if (option == QLatin1String("--out"))
            options.out = value;
        else if (option == QLatin1String("--pages"))
            options.pages = value.split(QLatin1Char(','), Qt::SkipEmptyParts);
        else if (option == QLatin1String("--lib"))
            options.lib = value;
        else if (option == QLatin1String("--watch"))
            options.watchSeconds = value.toInt();
        else if (option == QLatin1String("--token"))
            options.token = value;
        else if (option == QLatin1String("--show"))
        {
            if (!knownPage(value))
                usage(QStringLiteral("unknown page for --show"));
            options.show = value;
        }
        else if (option == QLatin1String("--select"))
            options.select = value;
        else if (option == QLatin1String("--act"))
        {
            // The "()" limits the search to slots without arguments. indexOfSlot also searches the
            // base classes, so a public slot of QWidget such as "close" is accepted, while
            // protected and private ones are refused.
            const int index = MainWindow::staticMetaObject.indexOfSlot(value.toLatin1() + "()");
            if (index < 0 || MainWindow::staticMetaObject.method(index).access() != QMetaMethod::Public)
                usage(QStringLiteral("unknown slot for --act"));
            options.act = value;
        }
        else if (option == QLatin1String("--dialog"))
        {
            if (shotDialog(value) == nullptr)
                usage(QStringLiteral("unknown class for --dialog"));
            options.dialog = value;
        }
        else if (option == QLatin1String("--arg"))
            options.args << value;
        else if (option == QLatin1String("--whole"))
            DialogDump::keepRowsWhole(value.split(QLatin1Char(','), Qt::SkipEmptyParts));
        else if (option == QLatin1String("--step"))
        {
            DialogDriver::Step step;
            QString why;
            // Counts from 1, so that the message can point to the step by its place among the
            // --step options.
            ++stepNumber;
            if (!DialogDriver::parseStep(value, step, &why))
                usage(QStringLiteral("--step %1 does not parse (%2)").arg(stepNumber).arg(why));
            options.steps << step;
        }
        else if (option == QLatin1String("--script"))
        {
            bool ok = false;
            const QString text = readAll(value, &ok);
            if (!ok)
                usage(QStringLiteral("cannot read the script"));
            QString why;
            if (!DialogDriver::parseScript(text, scriptSteps, &why))
                usage(why);
        }
        else if (option == QLatin1String("--file"))
            options.files << absolute(value);
        else if (option == QLatin1String("--set"))
        {
            // The first "=" divides: "A=b=c" sets A to "b=c", and "A=" sets A to an empty value.
            // The test refuses both a missing "=" (-1) and an empty key (0).
            const int equals = value.indexOf(QLatin1Char('='));
            if (equals <= 0)
                usage(QStringLiteral("--set needs KEY=VALUE"));
            options.sets.append({value.left(equals), value.mid(equals + 1)});
        }
        else if (option == QLatin1String("--log"))
            options.log = absolute(value);
        else if (option == QLatin1String("--timeout"))
        {
            bool number = false;
            options.timeout = value.toInt(&number);
            if (!number || options.timeout <= 0)
                usage(QStringLiteral("--timeout needs seconds"));
        }
        else
            usage(QStringLiteral("unknown option %1").arg(option));
    }
    options.steps << scriptSteps;
    if (!options.act.isEmpty() && !options.dialog.isEmpty())
        usage(QStringLiteral("--act and --dialog exclude each other"));
    // Checked after the loop because --arg may stand before --dialog.
    if (!options.dialog.isEmpty() && options.args.size() != shotDialog(options.dialog)->arguments)
        usage(QStringLiteral("%1 takes %2 --arg")
                  .arg(options.dialog)
                  .arg(shotDialog(options.dialog)->arguments));
    options.out = absolute(options.out);
    return options;
}
} // namespace

int main(int argc, char** argv)
{
    // First of all, as a usage error ends the process before the output directory or a dump
    // exists.
    const Options options = parseOptions(argc, argv);
    QElapsedTimer clock;
    // The zero point of the milliseconds that lead the lines of a watch.
    clock.start();
    QDir().mkpath(options.out);
    DumpFile dump;
    const bool dumping = options.dump || options.driving();
    // The path is empty in watch mode, and in picture mode without --dump. The dump still gathers
    // its lines then, and the --check pass at the end reads them.
    if (!dump.open(dumping && options.watchSeconds < 0
                       ? QDir(options.out).filePath(QStringLiteral("dump.txt"))
                       : QString()))
    {
        std::fprintf(stderr, "zedka-shot: cannot write dump.txt\n");
        return 1;
    }
    // A watch gets its own length plus the timeout: --watch 30 with the default of 120 gives 150
    // seconds.
    Watchdog watchdog(dump,
                      options.watchSeconds < 0 ? options.timeout : options.watchSeconds + options.timeout);

    int shotResult = 0;
    ZedkaRunHooks hooks;
    hooks.logFile = options.log;
    hooks.afterConfiguration = [&options]
    {
        if (configurationSettings == nullptr)
            return;
        if (!options.lib.isEmpty())
            configurationSettings->insert(QStringLiteral("System/PKC11LibPath"), options.lib);
        // After --lib, so a --set of the same key replaces the library path given there.
        for (const auto& set : options.sets)
            configurationSettings->insert(set.first, set.second);
    };
    // The captures by reference hold because these locals of main outlive runZedka, which runs the
    // hooks.
    hooks.afterShow = [&options, &shotResult, &clock, &dump](MainWindow& window)
    {
        // The constructor started the tree's first reading; it ends in the event loop.
        auto* first = new QObject(&window);
        QObject::connect(&window, &MainWindow::tokensRefreshed, first,
                         [first, &window, &options, &shotResult, &clock, &dump]
                         {
                             // Only the first reading: later ones come inside the run below.
                             QObject::disconnect(&window, &MainWindow::tokensRefreshed, first, nullptr);
                             // Deferred, because this lambda is running on behalf of `first`, the
                             // context of its connection.
                             first->deleteLater();
                             if (options.watchSeconds >= 0)
                             {
                                 // The dump comes before the watch is made, so the change lines
                                 // that follow start from a state the reader has already seen.
                                 printDump(window);
                                 new WindowWatch(window, clock, printLine);
                                 // Bound to the end of the application rather than to the timer,
                                 // so the closing dump is printed for other orderly ways of
                                 // quitting as well.
                                 QObject::connect(qApp, &QCoreApplication::aboutToQuit, &window,
                                                  [&window] { printDump(window); });
                                 QTimer::singleShot(options.watchSeconds * 1000, qApp,
                                                    [] { QCoreApplication::exit(0); });
                                 // The event loop goes on; a watch leaves shotResult at 0.
                                 return;
                             }
                             if (!prepare(window, options))
                                 shotResult = 1;
                             else if (options.driving())
                                 shotResult = drive(window, options, dump);
                             else
                                 shotResult = shoot(window, options, dump);
                             QCoreApplication::exit(shotResult);
                         });
    };
    int argcCopy = argc;
    const int code = runZedka(argcCopy, argv, hooks);
    watchdog.disarm();
    // Runs only when all else went well, so an earlier failure keeps its own code. The tab in the
    // prefix makes the first field match exactly, and each offending line is printed, not just the
    // first.
    if (code == 0 && shotResult == 0 && options.check)
        for (const QString& line : dump.lines())
            if (line.startsWith(QLatin1String("CUT\t")) || line.startsWith(QLatin1String("CONTRAST\t")))
            {
                std::fprintf(stderr, "zedka-shot: %s\n", line.toUtf8().constData());
                shotResult = 1;
            }
    // A code from the run itself comes first; shotResult then still carries a failure found by the
    // check above, after the event loop had ended.
    return code != 0 ? code : shotResult;
}
