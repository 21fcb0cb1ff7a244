// zedka-shot: zedka's own start-up and window; once the token tree has been read,
// a picture of each page asked for and a dump of the window's texts, button
// places, side menus, list pages, token lines and status line, then the end.
//   zedka-shot --out DIR [--dump] [--pages tokens,objects,ids,about] [--lib FILE]
// With --watch S it takes no pictures: it prints the dump on standard output
// after the first reading of the tokens, then a line for each change of a token
// line or of the status line, led by the milliseconds since start, and the dump
// again after S seconds or at SIGTERM (exit 0).
#include "Configuration.h"
#include "MainWindow.h"
#include "PageDump.h"
#include "WindowDump.h"
#include "ZedkaRun.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
struct Options
{
    QString out = QStringLiteral(".");
    bool dump = false;
    QStringList pages = {QStringLiteral("tokens"), QStringLiteral("objects"), QStringLiteral("ids"),
                         QStringLiteral("about")};
    QString lib;
    // Negative means pictures; zero or more means watching for that many seconds. atoi turns text
    // that is not a number into 0, so such a value still selects watching.
    int watchSeconds = -1;
};

const char* const buttonOrder[] = {"tokensRadioButton",  "digitalIDsRadioButton",  "selfEnrollRadioButton",
                                   "renewalRadioButton", "preferencesRadioButton", "tasksRadioButton",
                                   "helpRadioButton"};
const char* const aboutLabels[] = {"label", "label_2", "label_3", "label_4"};

QString oneLine(QString text)
{
    // Backslashes go first; otherwise the one added for a line break would itself be doubled. Tabs
    // are left alone, so lines already built from tab-separated fields keep their columns.
    return text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('\n'), QStringLiteral("\\n"));
}

// Calls the window's own handlers instead of simulating clicks. Returns false for an unknown name
// and leaves the window as it was.
bool showPage(MainWindow& window, const QString& page)
{
    if (page == QLatin1String("tokens"))
        window.on_tokensRadioButton_clicked();
    else if (page == QLatin1String("objects"))
        window.onMenu_Token_ListTokenObjects();
    else if (page == QLatin1String("ids"))
        window.on_digitalIDsRadioButton_clicked();
    else if (page == QLatin1String("about"))
    {
        window.updateHelpMenu();
        window.onMenu_Help_AboutMorvane();
    }
    else
        return false;
    // Lets the events queued by the page change run before the caller takes its picture and reads
    // the texts.
    QCoreApplication::processEvents();
    return true;
}

QString windowLine(MainWindow& window)
{
    return QStringLiteral("WINDOW\t%1\t%2x%3")
        .arg(window.windowTitle())
        .arg(window.width())
        .arg(window.height());
}

// The lines that follow the tokens and the status line.
void dumpState(MainWindow& window, QTextStream& dump)
{
    for (const QString& line : tokenLines(window))
        dump << oneLine(line) << '\n';
    dump << oneLine(statusLine(window)) << '\n';
}

void printLine(const QString& line)
{
    std::fprintf(stdout, "%s\n", oneLine(line).toUtf8().constData());
    // Standard output is buffered in blocks when it goes to a pipe or file; the flush lets a
    // reader see each change as it happens.
    std::fflush(stdout);
}

void printDump(MainWindow& window)
{
    QString text;
    QTextStream dump(&text);
    dump << windowLine(window) << '\n';
    dumpState(window, dump);
    dump.flush();
    // Not sent through printLine, because oneLine would escape the line breaks between the
    // entries.
    std::fprintf(stdout, "%s", text.toUtf8().constData());
    std::fflush(stdout);
}

// Goes through the pages in the order asked and carries on after a failure. With tokens, foo and
// ids it writes two pictures, reports foo and returns 1. The dump is collected in any case but
// written only with --dump.
int shoot(MainWindow& window, const Options& options)
{
    QDir().mkpath(options.out);
    QString dumpText;
    QTextStream dump(&dumpText);
    dump << windowLine(window) << '\n';
    // Both are used below without a null test, so the window must have children with these names
    // and types.
    auto* stack = window.findChild<QStackedWidget*>(QStringLiteral("mainStackedWidget"));
    auto* area = window.findChild<QLabel*>(QStringLiteral("mainAreaLabel"));
    int failures = 0;
    for (const QString& page : options.pages)
    {
        if (!showPage(window, page))
        {
            std::fprintf(stderr, "zedka-shot: unknown page %s\n", qPrintable(page));
            ++failures;
            continue;
        }
        const QString file = QDir(options.out).filePath(QStringLiteral("main-%1.png").arg(page));
        if (!window.grab().save(file, "PNG"))
        {
            std::fprintf(stderr, "zedka-shot: cannot write %s\n", qPrintable(file));
            ++failures;
        }
        dump << "PAGE\t" << page << '\t' << stack->currentIndex() << '\t' << oneLine(area->text()) << '\n';
        // Read while the page is still showing; the next turn of the loop switches to another one.
        QStringList pageLines = menuLines(window, page);
        if (page == QLatin1String("objects"))
            pageLines << objectLines(window);
        else if (page == QLatin1String("ids"))
            pageLines << digitalIDLines(window);
        for (const QString& line : qAsConst(pageLines))
            dump << oneLine(line) << '\n';
    }
    for (const char* name : buttonOrder)
    {
        auto* button = window.findChild<QRadioButton*>(QString::fromLatin1(name));
        // Visibility and places are those left by the last page shown. x and y are relative to the
        // button's parent widget, not to the window.
        if (button != nullptr && button->isVisible())
            dump << "BUTTON\t" << name << '\t' << button->x() << ',' << button->y() << '\n';
    }
    // findChild also finds hidden labels, so these texts are written even if the about page was
    // not asked for.
    for (const char* name : aboutLabels)
        if (auto* label = window.findChild<QLabel*>(QString::fromLatin1(name)))
            dump << "TEXT\t" << name << '\t' << oneLine(label->text()) << '\n';
    dumpState(window, dump);
    dump.flush();
    if (options.dump)
    {
        QFile file(QDir(options.out).filePath(QStringLiteral("dump.txt")));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(dumpText.toUtf8()) < 0)
        {
            std::fprintf(stderr, "zedka-shot: cannot write %s\n", qPrintable(file.fileName()));
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
} // namespace

// Reads the options, hangs its work on the two hooks and leaves start-up and the event loop to
// runZedka. Options not known here are passed over without a message, and runZedka gets the whole
// command line.
int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        // An option that needs a value is ignored when it comes last, so a final --out keeps the
        // current folder. The value is taken whatever it looks like: after --out, --dump is a
        // folder name.
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--out") == 0 && hasValue)
            options.out = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(argv[i], "--dump") == 0)
            options.dump = true;
        else if (std::strcmp(argv[i], "--pages") == 0 && hasValue)
            options.pages = QString::fromLocal8Bit(argv[++i]).split(QLatin1Char(','), Qt::SkipEmptyParts);
        else if (std::strcmp(argv[i], "--lib") == 0 && hasValue)
            options.lib = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(argv[i], "--watch") == 0 && hasValue)
            options.watchSeconds = std::atoi(argv[++i]);
    }
    // Started before runZedka, so the times of the watch lines include start-up.
    QElapsedTimer clock;
    clock.start();
    int shotResult = 0;
    ZedkaRunHooks hooks;
    hooks.afterConfiguration = [&options]
    {
        // This hook runs before the window is made, so the library given by --lib replaces the
        // configured path in time.
        if (!options.lib.isEmpty() && configurationSettings != nullptr)
            configurationSettings->insert(QStringLiteral("System/PKC11LibPath"), options.lib);
    };
    hooks.afterShow = [&options, &shotResult, &clock](MainWindow& window)
    {
        // The constructor started the tree's first reading; it ends in the event loop.
        auto* first = new QObject(&window);
        // first serves only as the connection's context: once it is deleted the connection is
        // gone, and later refreshes do not start the work again.
        QObject::connect(&window, &MainWindow::tokensRefreshed, first,
                         [first, &window, &options, &shotResult, &clock]
                         {
                             // Deleted later rather than at once, because this function is still
                             // running on a connection that belongs to it.
                             first->deleteLater();
                             if (options.watchSeconds < 0)
                             {
                                 shotResult = shoot(window, options);
                                 QCoreApplication::exit(shotResult);
                                 return;
                             }
                             printDump(window);
                             // Made after the first dump, so the change lines follow the state
                             // they start from.
                             new WindowWatch(window, clock, printLine);
                             // The closing dump hangs on aboutToQuit, so it does not matter what
                             // ends the loop; the timer below only has to exit.
                             QObject::connect(qApp, &QCoreApplication::aboutToQuit, &window,
                                              [&window] { printDump(window); });
                             QTimer::singleShot(options.watchSeconds * 1000, qApp,
                                                [] { QCoreApplication::exit(0); });
                         });
    };
    const int code = runZedka(argc, argv, hooks);
    // An error code from the run itself comes first; otherwise the result of the pictures decides,
    // which stays 0 when watching.
    return code != 0 ? code : shotResult;
}
