/*
 * Builds the main window of a smart-card token application and runs its token work. The
 * constructor loads the PKCS#11 and Java Card libraries, ending the process if either fails, then
 * fills the pages and starts two threads. On one lives a worker object: startWorkerJob() queues an
 * operation to it by name and waits in a dialog, while its signals return through
 * connectWorkerRelay(). runJobOn() repeats a job after a new login when the relay has set
 * jobLostLogin for jobSession. The other thread waits for slot changes and reports by finishing.
 * The destructor's order of stopping these matters.
 */
#include "MainWindow.h"

#include "BuildVersion.h"
#include "ColumnFit.h"
#include "Configuration.h"
#include "Features.h"
#include "GuiUtilities.h"
#include "Log.h"
#include "MainWindowForm.h"
#include "QMessageDialog.h"
#include "SmartCardService.h"
#include "QOSManager.h"
#include "QSystemCertificate.h"
#include "QWaitDialog.h"
#include "QZedkaThread.h"
#include "ResultCodes.h"
#include "token/QLoginDialog.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QShortcut>
#include <QTextBrowser>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace
{
const int logCategory = 9;
const char* const className = "MainWindow";

// The log level is a lower bound: a line is written when its own level is equal to or above the
// configured one.
void logAt(int level, const QString& text)
{
    if (logLevel() <= level)
        LogLine(level) << text;
}

// Gives bare digits without prefix or padding, 0 as "0" and 255 as "ff"; the message texts bring
// their own 0x.
QString hex(quint32 code)
{
    return QString::number(code, 16);
}

// Ends start-up: the reason on standard error, one box, then the process, with 1. The box is a
// sub-window: over a window not yet shown it would never show, and exec() would never return.
[[noreturn]] void failStartup(const QString& text, QWidget* parent)
{
    std::fprintf(stderr, "zedka: %s\n", qPrintable(text));
    std::fflush(stderr);
    criticalErrorBox(text, parent != nullptr && parent->isVisible() ? parent : nullptr);
    // exit() does not unwind the stack, so neither the callers' local objects nor the half-built
    // window are destroyed.
    std::exit(1);
}

// One entry of the page bar. The label is only marked for translation here and goes through tr()
// where it is used.
struct PageButton
{
    // A pointer to a member, so that the table can be constant and be applied to the window's form
    // later.
    QRadioButton* Ui::MainWindow::*button;
    const char* key;
    const char* label;
    const char* shortcut;
    const char* slot; // null: the workflow is not part of this window yet
};

// The order here is the order of the buttons on screen. The number of entries is tied to
// buttonSlots and to the sevens in placePageButtons(), so a new page means changing all three.
const PageButton pageButtons[] = {
    {&Ui::MainWindow::tokensRadioButton, "Menus/TokenMenu", QT_TRANSLATE_NOOP("MainWindow", "Tokens"),
     "Alt+T", "on_tokensRadioButton_clicked()"},
    {&Ui::MainWindow::digitalIDsRadioButton, "Menus/DigitalIDsMenu",
     QT_TRANSLATE_NOOP("MainWindow", "Digital IDs"), "Alt+D", "on_digitalIDsRadioButton_clicked()"},
    {&Ui::MainWindow::selfEnrollRadioButton, "Menus/SelfEnrollMenu",
     QT_TRANSLATE_NOOP("MainWindow", "Self enrollment"), "Alt+C", "on_selfEnrollRadioButton_clicked()"},
    {&Ui::MainWindow::renewalRadioButton, "Menus/RenewalMenu", QT_TRANSLATE_NOOP("MainWindow", "Renewal"),
     "Alt+R", "on_renewalRadioButton_clicked()"},
    {&Ui::MainWindow::preferencesRadioButton, "Menus/PreferencesMenu",
     QT_TRANSLATE_NOOP("MainWindow", "Preferences"), "Alt+I", "on_preferencesRadioButton_clicked()"},
    {&Ui::MainWindow::tasksRadioButton, "Menus/TasksMenu", QT_TRANSLATE_NOOP("MainWindow", "Tasks"), "Alt+S",
     "on_tasksRadioButton_clicked()"},
    {&Ui::MainWindow::helpRadioButton, "Menus/HelpMenu", QT_TRANSLATE_NOOP("MainWindow", "Help"), "Alt+H",
     "on_helpRadioButton_clicked()"},
};

// Positions from left to right. With fewer than seven visible buttons the leftmost ones stay
// unused.
const QPoint buttonSlots[] = {{220, 80}, {290, 90}, {367, 92}, {450, 95}, {529, 101}, {611, 110}, {692, 119}};

// Only the exact text "on" switches a feature on; any other value counts as off.
bool isOn(const char* key)
{
    return readSetting(QString::fromLatin1(key)) == QLatin1String("on");
}
} // namespace

// The order of the steps counts: both libraries are initialised before the worker and the slot
// thread receive their managers, and the trees have their columns before showTokens() is called at
// the end.
MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), form(new Ui::MainWindow)
{
    LogScope scope(logCategory, "MainWindow", className);
    form->setupUi(this);
    // These show token labels, reader names, server and file texts: plain text, never markup.
    for (QLabel* outside : {form->mainStatusLabel, form->mainAreaLabel, form->label_2})
        outside->setTextFormat(Qt::PlainText);
    setWindowIcon(QIcon(themeFilePath(QStringLiteral("common/MorvaneZedka.png"))));
    form->mainStatusIcon->setPixmap(
        QPixmap(themeFilePath(QStringLiteral("common/icon_information_dark.png"))));
    // The leading semicolon closes the last declaration of the existing style, and being last,
    // this colour wins over an earlier one in the same list.
    form->mainStatusLabel->setStyleSheet(
        form->mainStatusLabel->styleSheet() +
        QStringLiteral(";color:%1;").arg(readSetting("Theme/STATUS_FONTCOLOR")));

    // Arguments of queued calls between threads are copied through Qt's type registry, which finds
    // them by name. The text has to match the name used in the signal or slot signature.
    qRegisterMetaType<CK_OBJECT_HANDLE>("CK_OBJECT_HANDLE");
    qRegisterMetaType<QSystemCertificate*>("QSystemCertificate*");
    qRegisterMetaType<QSystemACertificate*>("QSystemACertificate*");
    qRegisterMetaType<QDigitalID>("QDigitalID");

    // 0 stands for no timer running; startTimer() returns 0 only when it fails.
    statusTimer = 0;
    rememberedSlot = 0;
    refreshPending = true;
    form->mainStatusIcon->hide();
    form->mainStatusLabel->hide();

    const QString p11Path = readSetting(QStringLiteral("System/PKC11LibPath"));
    logAt(LOG_DEBUG, QStringLiteral("PKCS#11 Path = ") + p11Path);
    if (p11Path.isEmpty())
        failStartup(tr("Failed to load software. Missing PKCS11 component (0x%1).").arg(hex(0)), this);
    const quint32 p11Result = pkcsManager.initialize(p11Path);
    if (p11Result != 0)
    {
        QString text;
        if (p11Result == ZEDKA_COMPONENT_MISSING)
            text = tr("Failed to load software. Missing PKCS11 component (0x%1).");
        else if (p11Result == ZEDKA_LIBRARY_NOT_LOADED)
            text = tr("Failed to load software. Invalid PKCS11 component (0x%1).");
        else
            text = tr("Failed to load software. PKCS11 component failed (0x%1).");
        // The code is filled in before the path is added, so a path that happens to contain a
        // percent sign and a digit is not taken for a place marker.
        failStartup(text.arg(hex(p11Result)) + QStringLiteral("\r\n\r\n") +
                        tr("PKCS11 Library: %1").arg(p11Path),
                    nullptr);
    }

    const QString jcPath = readSetting(QStringLiteral("System/JAVACARDLibPath"));
    logAt(LOG_DEBUG, QStringLiteral("JavaCard Path = ") + jcPath);
    // A failed PKCS#11 start has already ended the process, so p11Result is 0 here and the box
    // shows 0x0.
    if (jcPath.isEmpty())
        failStartup(tr("Failed to load software. Missing Java Card component (0x%1).").arg(hex(p11Result)),
                    this);
    const quint32 jcResult = javaCardManager.initialize(jcPath);
    if (jcResult != 0)
    {
        QString text;
        if (jcResult == ZEDKA_COMPONENT_MISSING)
            text = tr("Failed to load software. Missing Java Card component (0x%1).").arg(hex(jcResult)) +
                   QStringLiteral("\r\n\r\n") + tr("Java Card Library: %1").arg(jcPath);
        else if (jcResult == ZEDKA_LIBRARY_NOT_LOADED)
            text = tr("Failed to load software. Invalid Java Card component (0x%1).").arg(hex(jcResult)) +
                   QStringLiteral("\r\n\r\nJava Card Library: %1").arg(jcPath);
        else
            text = tr("Failed to load software. Java Card component failed (0x%1).").arg(hex(jcResult)) +
                   QStringLiteral("\r\n\r\nJava Card Library: %1").arg(jcPath);
        failStartup(text, nullptr);
    }

    // The text fields of CK_INFO have a fixed width and no terminating zero, which is why their
    // size is passed along when they are turned into strings.
    CK_INFO info{};
    pkcsManager.getInfo(&info);
    if (logLevel() <= LOG_INFO)
        LogLine(LOG_INFO) << QStringLiteral(
                                 "Cryptoky Version = %1.%2 Library Description = %3 Library Version = "
                                 "%4.%5 Manufacturer ID = %6")
                                 .arg(info.cryptokiVersion.major)
                                 .arg(info.cryptokiVersion.minor)
                                 .arg(QString::fromLatin1(
                                     reinterpret_cast<const char*>(info.libraryDescription),
                                     int(sizeof(info.libraryDescription))))
                                 .arg(info.libraryVersion.major)
                                 .arg(info.libraryVersion.minor)
                                 .arg(QString::fromLatin1(reinterpret_cast<const char*>(info.manufacturerID),
                                                          int(sizeof(info.manufacturerID))));

    offerServerRequestCancel();
    currentTokenItem = nullptr;
    mainSession = 0;
    currentObjectItem = nullptr;
    currentDigitalIDItem = nullptr;
    vendorLogo = false;
    form->objectRadioButton->hide();

    // A page that is switched off loses its shortcut together with its button; otherwise the key
    // would still open the hidden page.
    for (const PageButton& b : pageButtons)
    {
        QRadioButton* button = form->*(b.button);
        if (!isOn(b.key))
        {
            button->hide();
            continue;
        }
        auto* shortcut = new QShortcut(keySequenceFromText(QString::fromLatin1(b.shortcut)), this);
        shortcut->setContext(Qt::WindowShortcut);
        pageShortcuts.append(shortcut);
        // The "1" is the prefix that Qt's SLOT() macro puts before a signature. The macro needs a
        // literal, and the slot's name comes from the table here.
        if (b.slot != nullptr)
            connect(shortcut, SIGNAL(activated()), this, QByteArray("1").append(b.slot).constData());
        button->setToolTip(tr(b.label) + QStringLiteral(" ... (") + shortcutText(shortcut) +
                           QLatin1Char(')'));
    }
    placePageButtons();

    form->tokensTreeWidget->setColumnCount(2);
    form->tokensTreeWidget->setColumnWidth(0, 380);
    form->tokensTreeWidget->setColumnWidth(1, 120);
    form->tokensTreeWidget->setHeaderLabels({tr("Token Name"), tr("Status")});
    form->objectsTreeWidget->setIconSize(QSize(24, 12));
    form->objectsTreeWidget->setColumnCount(3);
    form->objectsTreeWidget->setColumnWidth(0, 175);
    form->objectsTreeWidget->setColumnWidth(1, 250);
    form->objectsTreeWidget->setColumnWidth(2, 50);
    form->objectsTreeWidget->setHeaderLabels({tr("Type"), tr("Label"), tr("Private")});
    form->digitalIDsTreeWidget->setIconSize(QSize(24, 12));
    form->digitalIDsTreeWidget->setColumnCount(5);
    const int idWidths[] = {100, 100, 125, 75, 50};
    for (int i = 0; i < 5; ++i)
        form->digitalIDsTreeWidget->setColumnWidth(i, idWidths[i]);
    form->digitalIDsTreeWidget->setHeaderLabels(
        {tr("Issued to"), tr("Issued by"), tr("Expiration Date"), tr("Label"), tr("Token")});
    for (QTreeWidget* tree : {form->tokensTreeWidget, form->objectsTreeWidget, form->digitalIDsTreeWidget})
        applyRightToLeftLayout(tree);
    // The widths above are where the pages start; the rows' texts then set them.
    // The type and the private flag are short; labels wrap at spaces, so that two that differ only
    // at their ends (two CA certificates, G3 and G5) never read the same.
    ColumnFit::install(form->objectsTreeWidget, {0, 2});
    // The expiry and the token tell two digital IDs apart: kept whole, the names wrap.
    ColumnFit::install(form->digitalIDsTreeWidget, {2, 4});
    // A reader's name (up to 64 characters) can differ from the next one's only in its last digits:
    // the status is kept whole, the names wrap.
    ColumnFit::install(form->tokensTreeWidget, {1});

    form->tokensRadioButton->setChecked(true);
    QTextOption aboutOption = form->aboutArea->document()->defaultTextOption();
    aboutOption.setAlignment(QApplication::layoutDirection() == Qt::RightToLeft ? Qt::AlignRight
                                                                                : Qt::AlignLeft);
    form->aboutArea->document()->setDefaultTextOption(aboutOption);
    // Passed by reference: loadVendorAbout() may put the vendor's logo in its place, so the pixmap
    // is set only afterwards.
    QString logoPath = themeFilePath(QStringLiteral("common/logo"));
    if (isOn("Actions/AboutVendorAction"))
        loadVendorAbout(logoPath);
    form->logoLabel->setPixmap(QPixmap(logoPath));
    form->aboutMorvaneLogoLabel->setPixmap(QPixmap(themeFilePath(QStringLiteral("common/about_logo.png"))));

    // Null means there is no tray icon. The status methods and closeEvent() test for it, so both
    // pointers need a value even when the setting is off.
    trayIcon = nullptr;
    trayMenu = nullptr;
    if (isOn("System/TrayIcon"))
        createTrayIcon();

    // Neither the thread nor the worker gets a parent: moveToThread() refuses an object that has
    // one. The destructor therefore deletes both by hand.
    workerThread = new QThread();
    worker = new PKCS11Features(&pkcsManager, &javaCardManager);
    worker->moveToThread(workerThread);
    workerThread->start(QThread::InheritPriority);
    connectWorkerRelay(worker);
    // By name: the initialise action is a slot of the actions' code.
    if (metaObject()->indexOfSlot("onMenu_Token_InitializeToken()") >= 0)
        connect(worker, SIGNAL(signal_initializeToken()), this, SLOT(onMenu_Token_InitializeToken()));

    // Each run of this thread ends by emitting finished(), which calls slotChanged(). To hear of
    // further changes it has to be started again, through restartSlotEventThread().
    slotEventThread = new QZedkaThread(&pkcsManager, WAIT_FOR_SLOT_CHANGE);
    connect(slotEventThread, &QThread::finished, this, &MainWindow::slotChanged);
    slotEventThread->start(QThread::InheritPriority);
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "Thread ID = " << QThread::currentThreadId();

    // setChecked() above emits no clicked(), so the page's slot is called directly.
    on_tokensRadioButton_clicked();
    showTokens();
}

// Joins a worker's signals to the window. Each connection has the window as its receiver, so a
// signal from the worker's thread is queued and its box opens in the window's own thread.
void MainWindow::connectWorkerRelay(Features* target)
{
    // A box of the run ends with what the run says about starting again; the worker may be gone
    // by the time a queued box is shown.
    const QPointer<Features> worker(target);
    // The note is read when the box is about to be shown, not when the signal was sent. Without a
    // worker or a note the text stays as it is.
    const auto withNote = [worker](const QString& text)
    {
        return worker.isNull() || worker->restartNote().isEmpty()
                   ? text
                   : text + QLatin1Char(' ') + worker->restartNote();
    };
    connect(target, &Features::messageError, this,
            [this, withNote](QString error) { replyError(withNote(error)); });
    connect(target, &Features::closeWaitDialog, this, &MainWindow::closeWaitDialog);
    connect(target, &Features::updateMainStatus, this, &MainWindow::updateMainStatusSlot);
    // Other codes are shown in hexadecimal inside the message. A lost login takes one of two ways:
    // if the session belongs to the running job, only jobLostLogin is set and runJobOn() asks for
    // the PIN and repeats the job. Without such a job there is nothing to repeat, so the user just
    // gets the advice.
    connect(target, &Features::messageDialogQuint32, this,
            [this, worker, withNote](QString msg, uint arg)
            {
                if (arg != CKR_USER_NOT_LOGGED_IN || worker.isNull())
                {
                    replyError(withNote(msg.arg(arg, 0, 16)));
                    return;
                }
                // A lost login is no failure of the operation: the PIN is asked for again.
                const CK_SESSION_HANDLE session = worker->getSession();
                loginEnded(session);
                if (jobSession != 0 && session == jobSession)
                    jobLostLogin = true;
                else
                    replyError(withNote(QLoginDialog::loginEndedAdvice()));
            });
    connect(target, &Features::messageDialogString, this, &MainWindow::messageDialogString);
    connect(target, &Features::messageInformation, this, &MainWindow::showInformation);
    connect(target, &Features::showDigitalIDs, this, &MainWindow::showDigitalIDs);
}

MainWindow::~MainWindow()
{
    logAt(LOG_INFO, QStringLiteral("Morvane IC will close!"));
    // quit() ends the thread's event loop, but an operation already running finishes first, and
    // wait() blocks until then. Only after that may the worker be deleted from this thread.
    workerThread->quit();
    workerThread->wait();
    delete worker;
    worker = nullptr;
    delete workerThread;
    workerThread = nullptr;
    endEnrolmentRuns();
    // Done before waiting for the slot thread: by the PKCS#11 standard C_Finalize releases a
    // thread blocked in a wait for a slot event. In the other order the wait below might not end
    // until a reader or token changed.
    pkcsManager.finalize();
    slotEventThread->wait();
    delete slotEventThread;
    slotEventThread = nullptr;
    resetShortcuts();
    // The list holds plain pointers that the window owns, so emptying it alone would leak the
    // objects.
    qDeleteAll(digitalIDs);
    digitalIDs.clear();
    // These shortcuts are also children of the window. Deleting one takes it out of its parent's
    // list, so it is not freed a second time later.
    qDeleteAll(pageShortcuts);
    pageShortcuts.clear();
    logAt(LOG_INFO, QStringLiteral("Delete UI"));
    delete form;
}

// Puts the enabled buttons at the right end of the row. In a right-to-left layout the labels are
// mirrored as well, and mirroring them twice would bring them back to where they began, so this is
// meant to run once per window.
void MainWindow::placePageButtons()
{
    QPoint positions[7];
    for (int i = 0; i < 7; ++i)
        positions[i] = buttonSlots[i];
    if (layoutDirection() == Qt::RightToLeft)
    {
        for (QWidget* w : std::initializer_list<QWidget*>{form->mainStatusLabel, form->mainStatusIcon,
                                                          form->mainAreaLabel, form->currentMenuLabel})
            w->move(756 - w->x() - w->width(), w->y());
        // Reflects the positions: x 220 becomes 472 and 692 becomes 0, so the first button ends up
        // on the right.
        for (QPoint& p : positions)
            p.setX(692 - p.x());
    }
    QVector<QRadioButton*> visible;
    for (const PageButton& b : pageButtons)
        if (isOn(b.key))
            visible.append(form->*(b.button));
    const int n = visible.size();
    for (int i = 0; i < n; ++i)
    {
        // With five visible buttons, 7 - 5 + 0 gives position 2 for the first, at x 367, and the
        // last takes position 6, at x 692.
        visible[i]->move(positions[7 - n + i]);
        visible[i]->setFocusPolicy(Qt::NoFocus);
    }
}

// Fills the vendor's page from the vendor folder; each part that is missing there is hidden or
// left at its default. The page in the set language is tried first and about_en.html second.
// logoPath changes only if the vendor has a logo, and vendorLogo then records it for clicks on the
// logo.
void MainWindow::loadVendorAbout(QString& logoPath)
{
    const QString vendor = vendorDirectory();
    QString aboutFile =
        QStringLiteral("%1/about_%2.html").arg(vendor, readSetting(QStringLiteral("Product/Language")));
    if (!QFile::exists(aboutFile))
        aboutFile = QStringLiteral("%1/about_en.html").arg(vendor);
    form->aboutArea->setOpenExternalLinks(true);
    QFile file(aboutFile);
    if (file.exists() && file.open(QIODevice::ReadOnly))
    {
        // Relative references in the page resolve against the vendor folder; the
        // process's working folder stays where it was.
        form->aboutArea->setSearchPaths({vendor});
        form->aboutArea->setHtml(QString::fromUtf8(file.readAll()));
    }
    else
        form->aboutArea->hide();
    const QString aboutLogo = QStringLiteral("%1/about_logo.png").arg(vendor);
    if (QFile::exists(aboutLogo))
        form->aboutLogoLabel->setPixmap(QPixmap(aboutLogo));
    else
        form->aboutLogoLabel->hide();
    const QString vendorLogoFile = QStringLiteral("%1/logo.png").arg(vendor);
    if (QFile::exists(vendorLogoFile))
    {
        logoPath = vendorLogoFile;
        vendorLogo = true;
    }
}

// The icon is created but not shown; showStatusLine() makes it visible with the first status text.
void MainWindow::createTrayIcon()
{
    auto* open = new QAction(tr("&Open"), this);
    connect(open, &QAction::triggered, this, &MainWindow::activate);
    trayActions.append(open);
    auto* quit = new QAction(tr("&Quit"), this);
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit);
    trayActions.append(quit);
    trayMenu = new QMenu(this);
    trayMenu->addAction(open);
    trayMenu->addSeparator();
    trayMenu->addAction(quit);
    trayIcon = new QSystemTrayIcon(this);
    trayIcon->setContextMenu(trayMenu);
    connect(trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::trayIconClicked);
    trayIcon->setIcon(QIcon(themeFilePath(QStringLiteral("common/MorvaneZedka.png"))));
}

// Shared by passing and lasting texts. It starts no timer: how long the text stays is up to the
// caller.
void MainWindow::showStatusLine(const QString& text)
{
    logAt(LOG_INFO, text);
    form->mainStatusIcon->show();
    form->mainStatusLabel->show();
    form->mainStatusLabel->setText(text);
    if (trayIcon != nullptr)
    {
        trayIcon->setVisible(true);
        trayIcon->showMessage(QOSManager::getStringInRegistry("ProductName"), text,
                              QSystemTrayIcon::Information, 10000);
    }
}

void MainWindow::updateMainStatus(const QString& text)
{
    // The earlier message's timer is stopped so that it cannot cut the new one short: with
    // messages at 0 and 3 seconds, the second stays until about 7.5 seconds.
    if (statusTimer != 0)
        killTimer(statusTimer);
    showStatusLine(text);
    statusTimer = startTimer(4500, Qt::CoarseTimer);
    emit mainStatusChanged();
}

// Keeps a reason on the status line for as long as the token tree is empty. The text depends on
// whether the smart-card service runs, and with at least one row there is no reason to show.
void MainWindow::updateLastingStatus()
{
    QString reason;
    if (form->tokensTreeWidget->topLevelItemCount() == 0)
        reason = smartCardServiceRunning()
                     ? tr("No smart-card reader is connected: connect one and its tokens appear.")
                     : tr("The smart-card service (pcscd) is not running: no reader or token can be shown. "
                          "Start it and the readers appear.");
    // Without this, each refresh with the same outcome would log the text and raise the tray
    // message again.
    if (reason == lastingStatus)
        return;
    // Stored before the timer is looked at, because timerEvent() reads it when the passing message
    // ends.
    lastingStatus = reason;
    // A passing message being shown keeps its time; the reason follows it.
    if (statusTimer != 0)
        return;
    if (reason.isEmpty())
    {
        form->mainStatusIcon->hide();
        form->mainStatusLabel->hide();
    }
    else
        showStatusLine(reason);
    emit mainStatusChanged();
}

void MainWindow::activate()
{
    showNormal();
    raise();
    activateWindow();
}

// Trigger is a plain click. Other reasons are ignored, among them the request for the context
// menu, which the icon opens by itself.
void MainWindow::trayIconClicked(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::Trigger)
        activate();
}

void MainWindow::mousePressEvent(QMouseEvent* event)
{
    // The logo's rectangle in the window's own coordinates, like the click.
    const QRect logo(form->logoLabel->mapTo(this, QPoint(0, 0)), form->logoLabel->size());
    if (!logo.contains(event->pos()))
        return;
    // The About methods look up their menu entry by id, so updateHelpMenu() is called before them.
    form->helpRadioButton->setChecked(true);
    updateHelpMenu();
    if (vendorLogo && isOn("Actions/AboutVendorAction"))
        onMenu_Help_AboutVendor();
    else
        onMenu_Help_AboutMorvane();
}

// Removes the tray icon with the window. The pointers are set to null because a status text may
// still arrive afterwards, and showStatusLine() and timerEvent() test trayIcon before using it.
void MainWindow::closeEvent(QCloseEvent* event)
{
    if (trayIcon != nullptr)
    {
        logAt(LOG_DEBUG, QStringLiteral("Deleting the tray icon."));
        qDeleteAll(trayActions);
        trayActions.clear();
        delete trayMenu;
        trayMenu = nullptr;
        delete trayIcon;
        trayIcon = nullptr;
    }
    event->accept();
}

// Serves two timers, told apart by their ids. A Qt timer repeats until it is killed, so killing it
// on its first event makes it fire once.
void MainWindow::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == statusTimer && statusTimer != 0)
    {
        killTimer(statusTimer);
        statusTimer = 0;
        // Only the label changes: going through showStatusLine() would log the lasting reason and
        // send it to the tray a second time.
        if (!lastingStatus.isEmpty())
            form->mainStatusLabel->setText(lastingStatus);
        else
        {
            form->mainStatusIcon->hide();
            form->mainStatusLabel->hide();
            if (trayIcon != nullptr)
                trayIcon->hide();
        }
        emit mainStatusChanged();
    }
    else if (event->timerId() == refreshTimer && refreshTimer != 0)
    {
        killTimer(refreshTimer);
        // Reset before the call, so that the id of a timer started during the refresh would not be
        // overwritten.
        refreshTimer = 0;
        refreshTokens();
    }
    resizeMenu();
}

// Allows 28 pixels for each entry and 30 more: five entries give a height of 170, an empty list
// 30.
void MainWindow::resizeMenu()
{
    form->menuListWidget->resize(form->menuListWidget->width(), 28 * form->menuListWidget->count() + 30);
}

void MainWindow::restartSlotEventThread()
{
    if (slotEventThread != nullptr && !slotEventThread->isRunning())
        slotEventThread->start(QThread::InheritPriority);
}

// An empty key adds the entry unconditionally, otherwise its setting has to be "on". The tooltip
// takes its key text from menuShortcuts, so the shortcut for this id must be registered before the
// entry is added.
void MainWindow::addMenuItem(const QString& text, int id, const QString& key)
{
    if (!key.isEmpty() && readSetting(key) != QLatin1String("on"))
        return;
    auto* item = new QListWidgetItem(text);
    QString tip = text;
    if (QShortcut* shortcut = menuShortcuts.value(id, nullptr))
        tip += QStringLiteral(" ... (") + shortcutText(shortcut) + QLatin1Char(')');
    item->setToolTip(tip);
    form->menuListWidget->addItem(item);
    // The id travels with the entry because settings can leave entries out, which shifts the rows
    // of those that follow.
    item->setData(Qt::UserRole, id);
}

void MainWindow::resetShortcuts()
{
    // qDeleteAll() frees the shortcuts but leaves their pointers in the map, where addMenuItem()
    // would find them; hence the clear().
    qDeleteAll(menuShortcuts);
    menuShortcuts.clear();
}

void MainWindow::onMenu_ACertificate_Verify() {}

void MainWindow::onMenu_Help_AboutVendor()
{
    LogScope scope(logCategory, "onMenu_Help_AboutVendor", className);
    showAboutVendor();
}

void MainWindow::onMenu_Help_AboutMorvane()
{
    LogScope scope(logCategory, "onMenu_Help_AboutMorvane", className);
    showAboutMorvane();
}

void MainWindow::showAboutVendor()
{
    form->menuListWidget->setSelectedItem(findListItemById(form->menuListWidget, 17));
    form->mainStackedWidget->setCurrentIndex(3);
    form->mainAreaLabel->setText(tr("About"));
}

void MainWindow::showAboutMorvane()
{
    form->menuListWidget->setSelectedItem(findListItemById(form->menuListWidget, 18));
    form->mainStackedWidget->setCurrentIndex(4);
    // The build's own version, the one the packages and `zedka --version` carry.
    const QString version = QString::fromLatin1(buildVersion());
    // The place markers are replaced in the labels themselves. On a second visit no marker is
    // left, so the texts stay as the first visit made them.
    form->label->setText(form->label->text().replace(QStringLiteral("%1"), version));
    QString text = form->label_2->text();
    text.replace(QStringLiteral("%1"), QOSManager::getStringInRegistry("ProductName"));
    text.replace(QStringLiteral("%2"), version);
    form->label_2->setText(text);
    form->mainAreaLabel->setText(tr("About Morvane"));
}

// Runs one named operation on the worker while a wait dialog is open. False means only that the
// operation does not exist; true says nothing about its success or about a refused login, as the
// result of runJobOn() is not passed on.
bool MainWindow::startWorkerJob(Features* target, const char* operation, const QString& waitText,
                                QGenericArgument a0, QGenericArgument a1, QGenericArgument a2,
                                QGenericArgument a3)
{
    // Rebuilds the signature from the argument types: an operation "run" with a QString and an int
    // becomes "run(QString,int)". It is checked first because a failed invokeMethod() would queue
    // nothing, and the dialog would wait for a job that never began.
    QByteArray signature(operation);
    signature.append('(');
    bool first = true;
    for (const QGenericArgument& a : {a0, a1, a2, a3})
    {
        // An argument the caller left out has no name, so the first such one ends the list.
        if (a.name() == nullptr)
            break;
        if (!first)
            signature.append(',');
        signature.append(a.name());
        first = false;
    }
    signature.append(')');
    if (target == nullptr ||
        target->metaObject()->indexOfMethod(QMetaObject::normalizedSignature(signature.constData())) < 0)
    {
        if (logLevel() <= LOG_ERROR)
            LogLine(LOG_ERROR)
                << QStringLiteral("The worker has no operation %1.").arg(QString::fromLatin1(signature));
        return false;
    }
    // The arguments are the caller's, alive for this whole call.
    const QPointer<Features> job(target);
    // The body captures by reference, which holds because runJobOn() returns only after the last
    // run. The target is looked at again in each run, since event loops run in between and it may
    // have been deleted.
    runJobOn(target->getSession(),
             [&]
             {
                 if (job.isNull())
                     return;
                 job->setSession(jobSession);
                 // The dialog first: its constructor runs pending events, which must not
                 // see the job already started.
                 replaceWaitDialog(new QWaitDialog(waitText, this, 1.0));
                 // A guarded pointer: closeWaitDialog() may close and delete this dialog while
                 // startExec() is still waiting.
                 QPointer<QWaitDialog> wait = currentWaitDialog;
                 QMetaObject::invokeMethod(target, operation, Qt::QueuedConnection, a0, a1, a2, a3);
                 wait->startExec();
                 // The job has ended: its dialog goes with it, whoever closed it.
                 if (wait != nullptr)
                 {
                     // Another dialog may have taken its place meanwhile, and that one must stay
                     // the current one.
                     if (currentWaitDialog == wait)
                         currentWaitDialog = nullptr;
                     wait->deleteLater();
                 }
             });
    return true;
}

// Runs a job and repeats it after a new login for as long as the login gets lost, three runs at
// most. If every run loses it, the user logs in twice and gets the advice after the third. False
// means only that a login did not succeed; giving up after the third run or over a closed session
// still returns true.
bool MainWindow::runJobOn(CK_SESSION_HANDLE session, const std::function<void()>& once)
{
    bool loggedIn = true;
    for (int run = 1;; ++run)
    {
        // Set for the length of the run only. The relay compares against it, so a login lost
        // between runs or after the job is not credited to the job.
        jobSession = session;
        jobLostLogin = false;
        once();
        jobSession = 0;
        if (!jobLostLogin)
            break;
        CK_SESSION_INFO info{};
        if (run == 3 || pkcsManager.getSessionInfo(session, &info) != 0)
        {
            // The job closed its session, or keeps losing the login: the user starts it again.
            replyError(QLoginDialog::loginEndedAdvice());
            break;
        }
        if (!doTokenLogin(session))
        {
            loggedIn = false;
            break;
        }
    }
    jobSession = 0;
    jobLostLogin = false;
    return loggedIn;
}

// Hands runJobOn() to code that may outlive the window. Once the window is gone the job still
// runs, but a single time and without a new login.
WorkerJobRunner MainWindow::jobRunner()
{
    const QPointer<MainWindow> window(this);
    return [window](CK_SESSION_HANDLE session, const std::function<void()>& once)
    {
        if (window.isNull())
        {
            once();
            return true;
        }
        return window->runJobOn(session, once);
    };
}

// One wait dialog per job: the one before is closed and goes when control returns to the loop.
void MainWindow::replaceWaitDialog(QWaitDialog* next)
{
    // The dialog may have its own loop running further up the call stack, so it is closed now but
    // deleted only later. A null next just ends the current dialog.
    if (currentWaitDialog != nullptr)
    {
        currentWaitDialog->close();
        currentWaitDialog->deleteLater();
    }
    currentWaitDialog = next;
}

void MainWindow::updateMainStatusSlot(QString status)
{
    updateMainStatus(status);
}

void MainWindow::replyError(QString error)
{
    QMessageDialog::showError(error, this, nullptr);
}

void MainWindow::showInformation(QString msg)
{
    QMessageDialog::showInformation(msg, this, nullptr);
}

// The code is written in hexadecimal without a prefix: 224 appears as e0.
void MainWindow::messageDialogQuint32(QString msg, uint arg)
{
    QMessageDialog::showError(msg.arg(arg, 0, 16), this, nullptr);
}

void MainWindow::messageDialogString(QString msg, QString arg)
{
    QMessageDialog::showError(msg.arg(arg), this, nullptr);
}

void MainWindow::closeWaitDialog()
{
    logAt(LOG_DEBUG, QStringLiteral("QWaitDialog was closed."));
    replaceWaitDialog(nullptr);
}

// Ids run from 1 to 6 and pick the text at id - 1, so 1 gives the first; any other id opens a
// dialog with an empty text. The table is only marked for translation, and tr() is applied on each
// call.
void MainWindow::newWaitDialog(int id)
{
    closeWaitDialog();
    static const char* const texts[] = {
        QT_TR_NOOP("Connection with Quandel..."),
        QT_TR_NOOP("Verifying if a key pair is in your token..."),
        QT_TR_NOOP("Synchronize attribute certificates..."),
        QT_TR_NOOP("Defining passphrase..."),
        QT_TR_NOOP("Building certificate in Personal Store"),
        QT_TR_NOOP("Exporting Digital ID to a p12 file."),
    };
    const QString text = id >= 1 && id <= 6 ? tr(texts[id - 1]) : QString();
    replaceWaitDialog(new QWaitDialog(text, this, 1.0));
}

// Like the three methods after it, this does nothing when no wait dialog is open, so a message
// that arrives after closing is dropped.
void MainWindow::setMessageWithoutAppend(QString text)
{
    if (currentWaitDialog != nullptr)
        currentWaitDialog->setMessageWithoutAppend(text);
}

void MainWindow::setMessageAppend(QString text)
{
    if (currentWaitDialog != nullptr)
        currentWaitDialog->setMessage(text);
}

void MainWindow::startShow()
{
    if (currentWaitDialog != nullptr)
        currentWaitDialog->startShow();
}

void MainWindow::starExec()
{
    if (currentWaitDialog != nullptr)
        currentWaitDialog->startExec();
}

// The error text is used only for a revoked certificate. The wait dialog is examined after the
// result box call, and it is ended only if it is both visible and the active window at that
// moment.
void MainWindow::isACRevoked(bool isRevoked, QString error)
{
    if (isRevoked)
        QMessageDialog::showError(tr("The certificate is revoked. Quandel error: %1").arg(error), this,
                                  nullptr);
    else
        QMessageDialog::showInformation(tr("The certificate is valid."), this, nullptr);
    // Deleted later: the dialog may be running its own loop under this call.
    if (currentWaitDialog != nullptr && currentWaitDialog->isActiveWindow() && currentWaitDialog->isVisible())
        replaceWaitDialog(nullptr);
}
