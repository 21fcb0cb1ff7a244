// An unknown Java Card registered in a running window, over the real token library
// and Java Card support library, through pcscd: the card without the applet that no
// registry knows, the bench's registry with its known card, and the card staying in.
#include "PutOnlyData.h"
#include "QMessageDialog.h"
#include "QueryUnknown.h"
#include "WindowDump.h"
#include "WindowPcscFixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdlib>

namespace
{
// Runs the main window over an emulated Java Card that has no applet and no registry entry, with a
// timer playing the user in the dialogs. The set-up lets the bench script write a registry into a
// temporary home and points the environment there before a test opens the window. One test
// registers the card from the known card's entry, waits until the token list shows it as blank and
// then initializes it; the other cancels and checks that the registry and the list line stay as
// they were. The card goes in before the window opens and is not taken out in between.
const CK_SLOT_ID slot0 = 0xcd01;

// These options match the --no-applet and --unregistered arguments given to the bench script in
// SetUp(), so the card in the reader is the one that the registry was made for.
std::shared_ptr<CardEmu::Card> unregisteredCard()
{
    CardEmu::Jc2Options options;
    options.noApplet = true;
    options.unregistered = true;
    return CardEmu::MakeJc2Card(CardEmu::FromHex(DUNVALE_APPLET_STATEMENT),
                                CardEmu::FromHex(DUNVALE_HOST_STATEMENT), options);
}

class UnknownCardPcsc : public WindowPcsc
{
  protected:
    void SetUp() override
    {
        WindowPcsc::SetUp();
        // A fatal failure in the base's SetUp() returns from that function only, so this one has
        // to stop by itself.
        if (HasFatalFailure())
            return;
        // The registry a user of the bench gets with this card.
        ASSERT_TRUE(home.isValid());
        QProcess bench;
        bench.start(QStringLiteral(DUNVALE_BENCH_SH),
                    {QStringLiteral("--dir"), QStringLiteral(DUNVALE_BENCH_DIR), QStringLiteral("registry"),
                     home.path(), QStringLiteral("--jc2"), QStringLiteral("--no-applet"),
                     QStringLiteral("--unregistered")});
        ASSERT_TRUE(bench.waitForFinished(60000));
        ASSERT_EQ(bench.exitCode(), 0) << bench.readAllStandardError().toStdString();
        // A child process cannot change its parent's environment. The script prints the export
        // line, and the test checks it and sets the same variable itself.
        ASSERT_TRUE(
            bench.readAllStandardOutput().contains("export DUNVALE_HOME=" + home.path().toLocal8Bit()));
        setenv("DUNVALE_HOME", qPrintable(home.path()), 1);
        QMessageDialog::clearShownBoxes();
    }
    QByteArray registryText() const
    {
        QFile file(home.filePath(QStringLiteral(".morvane/registry")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Waits until the window's line of slot 0 ends with `tail`; the line last seen.
    QString waitForLine(const QString& tail)
    {
        // Each round reads the line before it waits, so a line that is already right returns at
        // once. The wait for a refresh ends after 500 ms, which bounds the delay if no signal
        // comes. After 60 seconds the last line is returned as it is, so the caller has to check
        // it.
        QElapsedTimer clock;
        clock.start();
        QString line;
        while (clock.elapsed() < 60000)
        {
            line = tokenLines(*window).value(0);
            if (line.endsWith(tail))
                break;
            QSignalSpy passes(window.get(), &MainWindow::tokensRefreshed);
            passes.wait(500);
        }
        return line;
    }
    // Registers the card from the known card as a user does: the template picked, the name
    // typed, the box answered.
    void registerAs(const QString& name)
    {
        // The menu call below returns only when its dialogs are closed, so the timer that answers
        // them must run before it. The callback uses this function's locals by reference; the
        // timer is one of them and ends with the function.
        QTimer poll;
        QElapsedTimer clock;
        clock.start();
        QObject::connect(&poll, &QTimer::timeout, window.get(),
                         [&]
                         {
                             if (clock.elapsed() > 60000)
                             {
                                 poll.stop();
                                 ADD_FAILURE() << "the dialogs did not go as a user takes them";
                                 // Rejecting the open dialogs lets the menu call return, so the
                                 // test fails instead of hanging.
                                 for (QDialog* open : window->findChildren<QDialog*>())
                                     open->reject();
                                 return;
                             }
                             // The name dialog opens while the registration dialog is still there,
                             // so it is looked for first.
                             if (auto* names = window->findChild<PutOnlyData*>(); names && names->isVisible())
                             {
                                 names->findChild<QLineEdit*>(QStringLiteral("lineEdit"))->setText(name);
                                 names->findChild<QPushButton*>(QStringLiteral("okButton"))->click();
                                 return;
                             }
                             // A filled shownKey marks the registration dialog as already handled.
                             // Without it a later tick, 5 ms on, would press OK again.
                             auto* d = window->findChild<QueryUnknown*>();
                             if (d == nullptr || !d->isVisible() || !shownKey.isEmpty())
                                 return;
                             shownKey = d->findChild<QLineEdit*>(QStringLiteral("CPLCToken"))->text();
                             d->findChild<QCheckBox*>(QStringLiteral("checkBox"))->setChecked(true);
                             auto* combo = d->findChild<QComboBox*>(QStringLiteral("comboBox"));
                             combo->setCurrentIndex(combo->findText(QStringLiteral("Emulated Java Card v2")));
                             // The click is queued so that this callback can return first. A
                             // direct click would run the name dialog inside the callback, where
                             // the same timer does not fire again, and nobody would type the name.
                             QMetaObject::invokeMethod(d->findChild<QPushButton*>(QStringLiteral("okButton")),
                                                       "click", Qt::QueuedConnection);
                         });
        poll.start(5);
        QMessageDialog::setNextAnswer(QDialog::Accepted);
        // The dialogs are overlays of the window: they show only with it.
        window->show();
        window->onMenu_Token_QueryUnknownToken();
    }

    QTemporaryDir home;
    QString shownKey;
};

TEST_F(UnknownCardPcsc, RegisteredInTheWindowTheCardBecomesABlankTokenWithoutLeavingTheReader)
{
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, unregisteredCard()));
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(tokenLines(*window).value(0).startsWith(QStringLiteral("TOKEN\t0xcd01\t")));
    EXPECT_TRUE(tokenLines(*window).value(0).endsWith(QStringLiteral("\tUnknown Token\tuninitialized")))
        << tokenLines(*window).value(0).toStdString();
    CK_TOKEN_INFO info;
    ASSERT_EQ(window->tokenManager()->getTokenInfo(slot0, &info), 0u);
    // A PKCS#11 label is a fixed field filled up with blanks and has no terminating zero, so it is
    // compared at its full size.
    EXPECT_EQ(field(info.label, sizeof info.label), padded("Unknown Token", sizeof info.label));

    registerAs(QStringLiteral("My Card"));
    // The card's own key, not the known card's: a chip identifier of its own.
    EXPECT_EQ(shownKey, QStringLiteral("c0ffee99000019630200000d0000"));
    const auto boxes = QMessageDialog::shownBoxes();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral(
        "The registry settings for 'My Card' have successfully been copied from the settings for "
        "'Emulated Java Card v2'.")))
        << boxes[0].text.toStdString();
    const QByteArray registry = registryText();
    // The new entry's key is named after the card key that the dialog showed, and the written file
    // ends its lines with a carriage return and a line feed.
    EXPECT_TRUE(registry.contains("\\Java Card\\Cards\\c0ffee99000019630200000d0000]\r\n"));
    EXPECT_TRUE(registry.contains("\"Name\"=\"My Card\""));

    // The same card, still in the reader, now has a model: the token as delivered.
    const QString line = waitForLine(QStringLiteral("\tBlank Token\tuninitialized"));
    EXPECT_TRUE(line.endsWith(QStringLiteral("\tBlank Token\tuninitialized"))) << line.toStdString();
    ASSERT_EQ(window->tokenManager()->getTokenInfo(slot0, &info), 0u);
    // Registration alone does not initialize the token: the flag stays clear until initToken()
    // below.
    EXPECT_EQ(info.flags & CKF_TOKEN_INITIALIZED, 0u);

    ASSERT_EQ(window->tokenManager()->initToken(slot0, QStringLiteral("87654321"), QStringLiteral("Fresh")),
              0u);
    ASSERT_EQ(window->tokenManager()->getTokenInfo(slot0, &info), 0u);
    EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);
    EXPECT_EQ(field(info.label, sizeof info.label), padded("Fresh", sizeof info.label));
}

TEST_F(UnknownCardPcsc, WithoutRegistrationTheCardStaysUnknown)
{
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, unregisteredCard()));
    ASSERT_NO_FATAL_FAILURE(open());
    QTimer poll;
    // The timer is not stopped after the click. It runs until the test ends and would cancel a
    // second dialog too.
    QObject::connect(&poll, &QTimer::timeout, window.get(),
                     [&]
                     {
                         auto* d = window->findChild<QueryUnknown*>();
                         if (d != nullptr && d->isVisible())
                             d->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
                     });
    poll.start(5);
    const QByteArray before = registryText();
    window->show();
    window->onMenu_Token_QueryUnknownToken();
    EXPECT_TRUE(QMessageDialog::shownBoxes().isEmpty());
    EXPECT_EQ(registryText(), before);
    window->showTokens();
    // Waits for a refresh that ends after the cancelling, so the line checked next is not one left
    // over from before.
    QSignalSpy passes(window.get(), &MainWindow::tokensRefreshed);
    ASSERT_TRUE(passes.wait(60000));
    EXPECT_TRUE(tokenLines(*window).value(0).endsWith(QStringLiteral("\tUnknown Token\tuninitialized")))
        << tokenLines(*window).value(0).toStdString();
}
} // namespace
