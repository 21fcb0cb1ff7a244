// The main window's frame: start-up failures, page buttons, tray and status
// line, About pages, the side menu, the worker job starter and the slot-event cycle.
#include "BuildVersion.h"
#include "Features.h"
#include "MainWindowFixture.h"
#include "QKelmoMenuWidget.h"
#include "QMessageDialog.h"
#include "QWaitDialog.h"
#include "QZedkaThread.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTreeWidget>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QRadioButton>
#include <QShortcut>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QThread>
#include <QTimer>

namespace
{
// One failing start: the kind of path for each of the two libraries, an optional result for
// C_Initialize, and the message that must appear. pathFor() turns the kinds into paths.
struct StartupRow
{
    const char* name;
    const char* p11;      // "fake", "text", "missing", "empty"
    const char* jc;       // the same kinds
    // Written as hexadecimal text without a prefix; "6" becomes 6 and shows up in the message as
    // 0x6.
    const char* failInit; // C_Initialize result, or null
    const char* expected; // regular expression on standard error
};

// GoogleTest finds this by argument lookup and prints the row's name instead of the bytes of the
// struct.
void PrintTo(const StartupRow& row, std::ostream* os)
{
    *os << row.name;
}

class StartupFailureTest : public MainWindowFixture, public ::testing::WithParamInterface<StartupRow>
{
  protected:
    // "empty" has no branch of its own: it reaches the end and gives an empty string, as would a
    // misspelt kind.
    QString pathFor(const char* kind, const QString& good)
    {
        const std::string k(kind);
        if (k == "fake")
            return good;
        // The rows with this path expect "Invalid" where those with a path that does not exist
        // expect "Missing".
        if (k == "text")
            return QStringLiteral(FAKEP11_TEXT_PATH);
        if (k == "missing")
            return QStringLiteral("/nonexistent/libmissing.so");
        return QString();
    }
};

TEST_P(StartupFailureTest, OneBoxThenExitOne)
{
    // In this style the child process starts the test program afresh and runs this test up to the
    // EXPECT_EXIT, instead of carrying on from a fork. The settings made above that line are
    // therefore made in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const StartupRow& row = GetParam();
    set("System/PKC11LibPath", pathFor(row.p11, fake.path()));
    set("System/JAVACARDLibPath", pathFor(row.jc, jc.path()));
    // A null entry leaves the fake's own answer in place, so the start fails over a path and not
    // over the call.
    if (row.failInit != nullptr)
        fake.SetResult("C_Initialize", CK_RV(std::stoul(row.failInit, nullptr, 16)));
    // The window is opened in the child alone, since the start ends the process. The exit code
    // must be 1 and the pattern must be found somewhere in what the child wrote to standard error.
    EXPECT_EXIT(open(), ::testing::ExitedWithCode(1), row.expected);
}

// Each row spoils one library and leaves the other good, so the message can be pinned to one
// cause. In the two empty rows the bracket follows the full stop at once, which proves that no
// path line is added. Rows whose path depends on the build stop after "Library: ".
INSTANTIATE_TEST_SUITE_P(
    Rows, StartupFailureTest,
    ::testing::Values(
        StartupRow{
            "p11_empty", "empty", "fake", nullptr,
            "MODAL title=\\[Critical Error\\] text=\\[Failed to load software\\. Missing PKCS11 component "
            "\\(0x0\\)\\.\\]"},
        StartupRow{
            "p11_missing", "missing", "fake", nullptr,
            "text=\\[Failed to load software\\. Missing PKCS11 component \\(0x80001002\\)\\.\r\n\r\nPKCS11 "
            "Library: /nonexistent/libmissing\\.so\\]"},
        StartupRow{
            "p11_invalid", "text", "fake", nullptr,
            "text=\\[Failed to load software\\. Invalid PKCS11 component \\(0x80001001\\)\\.\r\n\r\nPKCS11 "
            "Library: "},
        StartupRow{"p11_failed", "fake", "fake", "6",
                   "text=\\[Failed to load software\\. PKCS11 component failed \\(0x6\\)\\.\r\n\r\nPKCS11 "
                   "Library: "},
        StartupRow{"jc_empty", "fake", "empty", nullptr,
                   "text=\\[Failed to load software\\. Missing Java Card component \\(0x0\\)\\.\\]"},
        StartupRow{
            "jc_missing", "fake", "missing", nullptr,
            "text=\\[Failed to load software\\. Missing Java Card component \\(0x80001002\\)\\.\r\n\r\nJava "
            "Card Library: /nonexistent/libmissing\\.so\\]"},
        StartupRow{
            "jc_invalid", "fake", "text", nullptr,
            "text=\\[Failed to load software\\. Invalid Java Card component \\(0x80001001\\)\\.\r\n\r\nJava "
            "Card Library: "}));

// A set of switched-on menu keys with the layout it must give. Keys left out of `on` are still
// written, in a spelling that must not count.
struct ButtonRow
{
    const char* name;
    QStringList on;
    bool rightToLeft;
    // Expected position per visible button; hidden buttons are absent.
    QMap<QString, QPoint> positions;
};

void PrintTo(const ButtonRow& row, std::ostream* os)
{
    *os << row.name;
}

// Adds nothing to the fixture but the parameter type, as a parameterised suite needs a class of
// its own.
class PageButtonTest : public MainWindowFixture, public ::testing::WithParamInterface<ButtonRow>
{
};

// A button from this list that a row's positions leave out is expected to be hidden.
const QStringList allButtons = {"tokensRadioButton",  "digitalIDsRadioButton",  "selfEnrollRadioButton",
                                "renewalRadioButton", "preferencesRadioButton", "tasksRadioButton",
                                "helpRadioButton"};
const QStringList allKeys = {"Menus/TokenMenu",   "Menus/DigitalIDsMenu",  "Menus/SelfEnrollMenu",
                             "Menus/RenewalMenu", "Menus/PreferencesMenu", "Menus/TasksMenu",
                             "Menus/HelpMenu"};

TEST_P(PageButtonTest, VisibleButtonsTakeTheLastSlots)
{
    const ButtonRow& row = GetParam();
    // Keys that are not in the row get "On" and not an empty value, so the rows also check that
    // the capital spelling does not switch a button on. The last row has it for all seven.
    for (int i = 0; i < allKeys.size(); ++i)
        set(allKeys[i].toLatin1().constData(),
            row.on.contains(allKeys[i]) ? QStringLiteral("on") : QStringLiteral("On"));
    // The direction belongs to the whole application and must be in force while the window is
    // built. It is put back right after open(), so that later tests do not start mirrored.
    if (row.rightToLeft)
        qApp->setLayoutDirection(Qt::RightToLeft);
    MainWindow& w = open();
    qApp->setLayoutDirection(Qt::LeftToRight);
    w.show();
    int shortcuts = 0;
    // Each match adds one. The total must equal the number of visible buttons, so a hidden button
    // must not leave its shortcut behind: "token_and_help" expects two.
    for (QShortcut* s : w.findChildren<QShortcut*>())
        shortcuts += s->key().toString().startsWith(QLatin1String("Alt+"));
    EXPECT_EQ(shortcuts, row.positions.size());
    for (const QString& name : allButtons)
    {
        auto* button = child<QRadioButton>(name.toLatin1().constData());
        const bool shown = row.positions.contains(name);
        EXPECT_EQ(button->isVisible(), shown) << name.toStdString();
        // A hidden button has no place in the row to compare with.
        if (!shown)
            continue;
        EXPECT_EQ(button->pos(), row.positions.value(name)) << name.toStdString();
        EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
    }
    if (row.positions.contains("tokensRadioButton"))
    {
        EXPECT_EQ(child<QRadioButton>("tokensRadioButton")->toolTip(), QStringLiteral("Tokens ... (Alt+T)"));
    }
}

// The buttons fill the seven places from the end: with two on, the tokens button moves from x 220
// to 611, the sixth place, and help stays at 692. With five on, the first one starts at the third
// place, 367. Mirrored, x becomes 692 minus x and y stays: 220 gives 472, and 692 gives 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, PageButtonTest,
    ::testing::Values(ButtonRow{"all",
                                allKeys,
                                false,
                                {{"tokensRadioButton", {220, 80}},
                                 {"digitalIDsRadioButton", {290, 90}},
                                 {"selfEnrollRadioButton", {367, 92}},
                                 {"renewalRadioButton", {450, 95}},
                                 {"preferencesRadioButton", {529, 101}},
                                 {"tasksRadioButton", {611, 110}},
                                 {"helpRadioButton", {692, 119}}}},
                      ButtonRow{"token_and_help",
                                {"Menus/TokenMenu", "Menus/HelpMenu"},
                                false,
                                {{"tokensRadioButton", {611, 110}}, {"helpRadioButton", {692, 119}}}},
                      ButtonRow{"five",
                                {"Menus/TokenMenu", "Menus/DigitalIDsMenu", "Menus/PreferencesMenu",
                                 "Menus/TasksMenu", "Menus/HelpMenu"},
                                false,
                                {{"tokensRadioButton", {367, 92}},
                                 {"digitalIDsRadioButton", {450, 95}},
                                 {"preferencesRadioButton", {529, 101}},
                                 {"tasksRadioButton", {611, 110}},
                                 {"helpRadioButton", {692, 119}}}},
                      ButtonRow{"right_to_left",
                                allKeys,
                                true,
                                {{"tokensRadioButton", {472, 80}},
                                 {"digitalIDsRadioButton", {402, 90}},
                                 {"selfEnrollRadioButton", {325, 92}},
                                 {"renewalRadioButton", {242, 95}},
                                 {"preferencesRadioButton", {163, 101}},
                                 {"tasksRadioButton", {81, 110}},
                                 {"helpRadioButton", {0, 119}}}},
                      ButtonRow{"capital_on_is_off", {}, false, {}}));

using WindowTest = MainWindowFixture;

TEST_F(WindowTest, FrameAndTokensPageAfterStartUp)
{
    // An empty reader: with none the status line would say so for as long as it lasts.
    fake.AddSlot(1, 0, "Reader", nullptr);
    MainWindow& w = open();
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Morvane IC"));
    EXPECT_EQ(w.size(), QSize(800, 600));
    EXPECT_EQ(w.minimumSize(), QSize(800, 600));
    EXPECT_EQ(w.maximumSize(), QSize(800, 600));
    EXPECT_EQ(child<QStackedWidget>("mainStackedWidget")->currentIndex(), 0);
    EXPECT_EQ(child<QLabel>("mainAreaLabel")->text(), QStringLiteral("Tokens"));
    EXPECT_EQ(child<QLabel>("currentMenuLabel")->text(), QStringLiteral("Token"));
    EXPECT_TRUE(child<QRadioButton>("tokensRadioButton")->isChecked());
    // The window is not shown yet, so isVisible() would be false for any child; isVisibleTo() asks
    // whether it would appear along with the window.
    EXPECT_FALSE(child<QRadioButton>("objectRadioButton")->isVisibleTo(&w));
    EXPECT_FALSE(child<QLabel>("mainStatusLabel")->isVisibleTo(&w));
    auto* tree = child<QTreeWidget>("tokensTreeWidget");
    EXPECT_EQ(tree->headerItem()->text(0), QStringLiteral("Token Name"));
    // The names take what the status leaves, never less than the 380 pixels they start with.
    w.show();
    // A few rounds of events let the layout and the header settle before the width is read.
    for (int round = 0; round < 5; ++round)
        QApplication::processEvents();
    EXPECT_GE(tree->columnWidth(0), 380);
    EXPECT_EQ(child<QTreeWidget>("digitalIDsTreeWidget")->columnCount(), 5);
    EXPECT_EQ(w.trayIconObject(), nullptr);
    ASSERT_NE(w.workerObject(), nullptr);
    // The worker belongs to the second thread, so queued calls to it run there and not in the
    // window's thread.
    EXPECT_EQ(w.workerObject()->thread(), w.workerThreadObject());
    EXPECT_TRUE(w.workerThreadObject()->isRunning());
}

TEST_F(WindowTest, StatusLineWithoutTray)
{
    // An empty reader: with none the status line would say so for as long as it lasts.
    fake.AddSlot(1, 0, "Reader", nullptr);
    MainWindow& w = open();
    w.updateMainStatus(QStringLiteral("Done."));
    auto* label = child<QLabel>("mainStatusLabel");
    EXPECT_TRUE(label->isVisibleTo(&w));
    EXPECT_EQ(label->text(), QStringLiteral("Done."));
    EXPECT_EQ(w.trayIconObject(), nullptr);
    // The id is not 0 while the line waits to be cleared. The test needs it to build a matching
    // event.
    ASSERT_NE(w.statusTimerId(), 0);
    // Sending the timer's event by hand takes the same path as a real expiry without waiting for
    // it.
    QTimerEvent expiry(w.statusTimerId());
    QCoreApplication::sendEvent(&w, &expiry);
    EXPECT_FALSE(label->isVisibleTo(&w));
    EXPECT_EQ(w.statusTimerId(), 0);
}

TEST_F(WindowTest, TrayIconShownByAMessageAndHiddenWithTheStatusLine)
{
    // An empty reader: with none the status line would say so for as long as it lasts.
    fake.AddSlot(1, 0, "Reader", nullptr);
    set("System/TrayIcon", "on");
    MainWindow& w = open();
    QSystemTrayIcon* tray = w.trayIconObject();
    ASSERT_NE(tray, nullptr);
    // With the setting on, the icon exists from the start but stays hidden until there is a
    // message.
    EXPECT_FALSE(tray->isVisible());
    ASSERT_NE(tray->contextMenu(), nullptr);
    QStringList actions;
    for (QAction* a : tray->contextMenu()->actions())
        actions << a->text();
    // The empty text is the separator between the two entries.
    EXPECT_EQ(actions, (QStringList{"&Open", "", "&Quit"}));
    QElapsedTimer clock;
    // Started before the message, so the measured time cannot come out shorter than the timer
    // really ran.
    clock.start();
    w.updateMainStatus(QStringLiteral("Token initialized successfully."));
    EXPECT_TRUE(tray->isVisible());
    // The upper limit is wide, for slow machines; the check on the elapsed time below is the
    // strict one.
    QTRY_VERIFY_WITH_TIMEOUT(!tray->isVisible(), 15000);
    // A coarse 4,500 ms timer may fire up to 5 % early.
    EXPECT_GE(clock.elapsed(), 4275);
    EXPECT_FALSE(child<QLabel>("mainStatusLabel")->isVisibleTo(&w));

    // Closing drops the tray objects; a second close and a later message leave them alone.
    w.close();
    EXPECT_EQ(w.trayIconObject(), nullptr);
    w.close();
    w.updateMainStatus(QStringLiteral("After close."));
    // The line in the window must go on working after the tray objects have gone.
    EXPECT_EQ(child<QLabel>("mainStatusLabel")->text(), QStringLiteral("After close."));
}

TEST_F(WindowTest, AboutMorvaneNamesTheBuildsVersionOnce)
{
    // The build's version, not the configuration's product version with a number built in.
    set("Product/PROD_VERSION", "3.5.0 (note)");
    MainWindow& w = open();
    child<QRadioButton>("helpRadioButton")->click();
    EXPECT_EQ(child<QStackedWidget>("mainStackedWidget")->currentIndex(), 4);
    EXPECT_EQ(child<QLabel>("mainAreaLabel")->text(), QStringLiteral("About Morvane"));
    const QString version = QString::fromLatin1(buildVersion());
    // Either form of the version is accepted, so the test holds for a build with a git suffix and
    // for one without.
    ASSERT_TRUE(version.startsWith(QStringLiteral("3.0+git")) || version == QStringLiteral("3.0"))
        << qPrintable(version);
    EXPECT_EQ(child<QLabel>("label")->text(), QStringLiteral("Morvane Token Control\nVersion ") + version);
    const QString second = child<QLabel>("label_2")->text();
    EXPECT_TRUE(second.contains(QStringLiteral(" version ") + version + QStringLiteral("\n")))
        << second.toStdString();
    EXPECT_FALSE(second.contains(QStringLiteral("3.5.0"))) << second.toStdString();
    // Showing the page again must give the same texts. If the version were appended to what the
    // labels hold, it would appear twice from here on.
    w.showAboutMorvane();
    EXPECT_EQ(child<QLabel>("label")->text(), QStringLiteral("Morvane Token Control\nVersion ") + version);
    EXPECT_EQ(child<QLabel>("label_2")->text(), second);
}

TEST_F(WindowTest, HelpMenuItemsBulletsAndHeight)
{
    set("Actions/AboutVendorAction", "on");
    MainWindow& w = open();
    // The menu is built from the settings as they are at this call, so a changed setting takes
    // effect at the next one.
    w.updateHelpMenu();
    auto* menu = child<QKelmoMenuWidget>("menuListWidget");
    ASSERT_EQ(menu->count(), 3);
    // The number stored in an item tells which action it stands for, whatever its row: 17 is the
    // vendor page, 18 the Morvane page and 16 the version info.
    EXPECT_EQ(menu->item(0)->data(Qt::UserRole).toInt(), 17);
    EXPECT_EQ(menu->item(1)->data(Qt::UserRole).toInt(), 18);
    EXPECT_EQ(menu->item(2)->data(Qt::UserRole).toInt(), 16);
    EXPECT_EQ(menu->item(2)->toolTip(), QStringLiteral("Version Info ... (Ctrl+V)"));
    EXPECT_EQ(menu->item(1)->toolTip(), QStringLiteral("About Morvane"));
    // 28 pixels for each item and 30 more: 114 for the three here.
    EXPECT_EQ(menu->height(), 3 * 28 + 30);
    w.showAboutMorvane();
    EXPECT_EQ(menu->selectedItem(), menu->item(1));
    w.showAboutVendor();
    EXPECT_EQ(menu->selectedItem(), menu->item(0));
    EXPECT_EQ(child<QStackedWidget>("mainStackedWidget")->currentIndex(), 3);

    // A click on an item runs its page; a disabled one runs nothing.
    w.on_menuListWidget_clicked(menu->model()->index(1, 0));
    EXPECT_EQ(child<QStackedWidget>("mainStackedWidget")->currentIndex(), 4);
    // Item 0 would lead to page 3, so staying on page 4 proves that the click did nothing.
    menu->item(0)->setFlags(Qt::NoItemFlags);
    w.on_menuListWidget_clicked(menu->model()->index(0, 0));
    EXPECT_EQ(child<QStackedWidget>("mainStackedWidget")->currentIndex(), 4);
    // An invalid index, as from a click below the last item, must simply be ignored.
    w.on_menuListWidget_clicked(QModelIndex());

    set("Actions/VersionInfoAction", "off");
    set("Actions/AboutVendorAction", "yes");
    w.updateHelpMenu();
    // "off" and "yes" both leave an item out, so one remains, the Morvane page.
    ASSERT_EQ(menu->count(), 1);
    EXPECT_EQ(menu->item(0)->data(Qt::UserRole).toInt(), 18);
}

TEST_F(WindowTest, LogoClickIsTestedInWindowCoordinates)
{
    MainWindow& w = open();
    w.show();
    auto* logo = child<QLabel>("logoLabel");
    auto* stack = child<QStackedWidget>("mainStackedWidget");
    // Inside the logo's rectangle as its parent frame counts it, outside the logo itself.
    const QPoint beside = logo->geometry().topLeft() + QPoint(2, 2);
    // Makes sure that the point tells the two coordinate systems apart. If it lay inside the logo
    // in window coordinates too, the next click would rightly open the page and prove nothing.
    ASSERT_FALSE(QRect(logo->mapTo(&w, QPoint(0, 0)), logo->size()).contains(beside));
    QTest::mouseClick(&w, Qt::LeftButton, Qt::NoModifier, beside);
    EXPECT_EQ(stack->currentIndex(), 0);
    // The point is inside the logo and is translated to the window, which receives the click.
    QTest::mouseClick(&w, Qt::LeftButton, Qt::NoModifier, logo->mapTo(&w, QPoint(3, 3)));
    EXPECT_EQ(stack->currentIndex(), 4);
    EXPECT_TRUE(child<QRadioButton>("helpRadioButton")->isChecked());
    EXPECT_EQ(child<QKelmoMenuWidget>("menuListWidget")->selectedItem()->data(Qt::UserRole).toInt(), 18);
}

TEST_F(WindowTest, RelaySlotsFormatAndDriveTheWaitDialog)
{
    MainWindow& w = open();
    QMessageDialog::clearShownBoxes();
    // One prepared answer for each of the three boxes below.
    for (int i = 0; i < 3; ++i)
        QMessageDialog::setNextAnswer(0);
    w.messageDialogQuint32(QStringLiteral("Failed (0x%1)."), 0x80001004u);
    w.messageDialogString(QStringLiteral("Files:\n\n%1"), QStringLiteral("b.pem"));
    w.showInformation(QStringLiteral("Fine."));
    const auto boxes = QMessageDialog::shownBoxes();
    ASSERT_EQ(boxes.size(), 3);
    // The number is put in as hexadecimal digits, without a prefix, since the text brings its own
    // 0x.
    EXPECT_EQ(boxes[0].text, QStringLiteral("Failed (0x80001004)."));
    EXPECT_EQ(boxes[0].kind, 2);
    EXPECT_EQ(boxes[1].text, QStringLiteral("Files:\n\nb.pem"));
    EXPECT_EQ(boxes[2].kind, 0);
    QMessageDialog::clearShownBoxes();

    // Without a wait dialog these three calls must do nothing, and above all not create one.
    w.closeWaitDialog();
    w.setMessageAppend(QStringLiteral("x"));
    w.startShow();
    EXPECT_EQ(w.currentWaitDialogObject(), nullptr);
    // A number without a message still gives a dialog, with an empty text.
    w.newWaitDialog(9);
    ASSERT_NE(w.currentWaitDialogObject(), nullptr);
    auto* text = w.currentWaitDialogObject()->findChild<QLabel*>(QStringLiteral("waitMessage"));
    EXPECT_TRUE(text->text().isEmpty());
    w.newWaitDialog(2);
    // The label is looked up again after each new dialog, because the earlier pointer belongs to
    // the dialog before.
    text = w.currentWaitDialogObject()->findChild<QLabel*>(QStringLiteral("waitMessage"));
    EXPECT_EQ(text->text(), QStringLiteral("Verifying if a key pair is in your token..."));
    w.setMessageAppend(QStringLiteral(" 1"));
    EXPECT_EQ(text->text(), QStringLiteral("Verifying if a key pair is in your token... 1"));
    w.newWaitDialog(3);
    text = w.currentWaitDialogObject()->findChild<QLabel*>(QStringLiteral("waitMessage"));
    EXPECT_EQ(text->text(), QStringLiteral("Synchronize attribute certificates..."));
}

TEST_F(WindowTest, JobStarterRefusesAnUnknownOperationAndReturnsWhenTheJobEndsAtOnce)
{
    MainWindow& w = open();
    w.show();
    // The misspelt name is intended: it matches no operation of the worker. The call must return
    // false and open no wait dialog, which would have nobody to close it.
    EXPECT_FALSE(w.startWorkerJob(w.workerObject(), "recyleToken", QStringLiteral("Recycling...")));
    EXPECT_FALSE(
        w.startWorkerJob(w.workerObject(), "deleteObject", QStringLiteral("x"), Q_ARG(QString, "1")));
    EXPECT_EQ(w.currentWaitDialogObject(), nullptr);

    // A slot the module does not know: the worker closes the wait at once.
    w.workerObject()->setSlotID(0x99);
    // If the job never ended, the starter would not return. After 5 seconds the guard closes the
    // wait dialog, and the flag tells that forced end from a normal one.
    QTimer guard;
    guard.setSingleShot(true);
    bool guardFired = false;
    QObject::connect(&guard, &QTimer::timeout,
                     [&]
                     {
                         guardFired = true;
                         w.closeWaitDialog();
                     });
    guard.start(5000);
    EXPECT_TRUE(w.startWorkerJob(w.workerObject(), "recycleToken", QStringLiteral("Recycling...")));
    EXPECT_FALSE(guardFired);
    // The job's wait dialog went with the job.
    EXPECT_EQ(w.currentWaitDialogObject(), nullptr);
    // Objects given to deleteLater() stay until their event is handled. Sending those events now
    // lets the next line see whether a dialog was left behind.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(w.findChildren<QWaitDialog*>().isEmpty());
}

TEST_F(WindowTest, SlotEventsReachListenersAndTheThreadWaitsAgain)
{
    fake.AddSlot(1, CKF_TOKEN_PRESENT, "Reader", "Fake Token");
    MainWindow& w = open();
    QSignalSpy events(w.tokenManager(), &QPKCSManager::slotsChanged);
    fake.InjectSlotEvent(1);
    ASSERT_TRUE(events.wait(5000));
    EXPECT_EQ(events.at(0).at(0).value<CK_ULONG>(), 1u);
    // The second event is the point of the test: it arrives just if the thread went back to
    // waiting after the first.
    fake.InjectSlotEvent(1);
    ASSERT_TRUE(events.wait(5000));
    EXPECT_EQ(events.count(), 2);
}

TEST_F(WindowTest, FailingWaitsEmitNothingAndDoNotSpin)
{
    fake.AddSlot(1, CKF_TOKEN_PRESENT, "Reader", "Fake Token");
    // Set before the window opens, so that the first wait already fails.
    fake.SetResult("C_WaitForSlotEvent", CKR_DEVICE_ERROR);
    MainWindow& w = open();
    QSignalSpy events(w.tokenManager(), &QPKCSManager::slotsChanged);
    QTest::qWait(2300);
    EXPECT_EQ(events.count(), 0);
    // Between two and four calls in 2.3 seconds: fewer would mean that the thread gave up after
    // the first error, more that it repeats the call without a pause.
    const size_t waits = count("C_WaitForSlotEvent(");
    EXPECT_GE(waits, 2u);
    EXPECT_LE(waits, 4u);
    // Once the module waits again, events come through.
    fake.SetResult("C_WaitForSlotEvent", CKR_OK);
    fake.InjectSlotEvent(1);
    // The limit leaves time for a pause that was already running when the result changed.
    ASSERT_TRUE(events.wait(4000));
}

TEST_F(WindowTest, DestructionWithABlockedWaitEndsTheWorkerBeforeFinalize)
{
    fake.AddSlot(1, CKF_TOKEN_PRESENT, "Reader", "Fake Token");
    MainWindow& w = open();
    // The window may go only once the thread is really blocked inside the module; otherwise the
    // test could pass without the case it is about.
    QTRY_VERIFY_WITH_TIMEOUT(fake.WaitersInside() == 1, 5000);
    // Starts as true, so the test also fails if the worker is never destroyed and the lambda never
    // runs.
    bool finalizedBeforeWorkerGone = true;
    // Connected without a receiver, the lambda runs directly in whichever thread destroys the
    // worker, so the count is taken at that very moment and not later.
    QObject::connect(w.workerObject(), &QObject::destroyed,
                     [&] { finalizedBeforeWorkerGone = count("C_Finalize(") > 0; });
    QElapsedTimer clock;
    clock.start();
    window.reset();
    // A wait that nobody woke would hold the destructor up; 2 seconds is the limit for the whole
    // shutdown.
    EXPECT_LT(clock.elapsed(), 2000);
    EXPECT_FALSE(finalizedBeforeWorkerGone);
    EXPECT_EQ(count("C_Finalize("), 1u);
    // No call may still be inside the module after it was finalized.
    EXPECT_EQ(fake.WaitersInside(), 0u);
}
} // namespace
