// The tray on a real X display (each case runs under an Xvfb of its own): without a
// tray a message reaches the status line only, as with the tray off; with a tray
// (trayer, started here) it also pops up Qt's balloon with the product name and the text.
#include "MainWindowFixture.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>

namespace
{
class TrayXvfbTest : public MainWindowFixture
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "needs a real X display";
        MainWindowFixture::SetUp();
        // The product name in the balloon's title comes from the user's registry.
        ASSERT_TRUE(home.isValid());
        ASSERT_TRUE(QDir().mkpath(home.filePath(".morvane")));
        QFile file(home.filePath(".morvane/registry"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software]\n\n[HKEY_LOCAL_MACHINE\\Software\\Dunvale]\n\n"
                   "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane]\n\n"
                   "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0]\n\"ProductName\"=\"Morvane\"\n");
        file.close();
        setenv("DUNVALE_HOME", qPrintable(home.path()), 1);
    }
    void TearDown() override
    {
        MainWindowFixture::TearDown();
        if (trayer.state() != QProcess::NotRunning)
        {
            trayer.terminate();
            trayer.waitForFinished(60000);
        }
        unsetenv("DUNVALE_HOME");
    }

    static QList<QWidget*> balloons()
    {
        QList<QWidget*> found;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qstrcmp(w->metaObject()->className(), "QBalloonTip") == 0 && w->isVisible())
                found << w;
        return found;
    }

    QTemporaryDir home;
    QProcess trayer;
};

TEST_F(TrayXvfbTest, WithoutATrayAMessageShowsInTheStatusLineOnly)
{
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    for (const char* tray : {"on", "off"})
    {
        SCOPED_TRACE(tray);
        set("System/TrayIcon", tray);
        MainWindow& w = open();
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        const QString text = QStringLiteral("Token initialized successfully.");
        w.updateMainStatus(text);
        QCoreApplication::processEvents();
        auto* label = child<QLabel>("mainStatusLabel");
        EXPECT_TRUE(label->isVisible());
        EXPECT_EQ(label->text(), text);
        // The balloon would be up by now: showing a message makes it at once.
        EXPECT_TRUE(balloons().isEmpty());
        window.reset();
    }
}

TEST_F(TrayXvfbTest, WithATrayTheBalloonReadsTheProductAndTheMessage)
{
    trayer.setProgram(QStringLiteral("trayer"));
    trayer.setArguments({"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"});
    trayer.setProcessChannelMode(QProcess::ForwardedChannels);
    trayer.start();
    ASSERT_TRUE(trayer.waitForStarted(60000)) << qPrintable(trayer.errorString());
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 60000);

    set("System/TrayIcon", "on");
    MainWindow& w = open();
    const QString text = QStringLiteral("Token initialized successfully.");
    w.updateMainStatus(text);
    EXPECT_EQ(child<QLabel>("mainStatusLabel")->text(), text);
    QTRY_COMPARE_WITH_TIMEOUT(balloons().size(), 1, 60000);
    QStringList texts;
    for (QLabel* label : balloons().first()->findChildren<QLabel*>())
        if (!label->text().isEmpty())
            texts << label->text();
    EXPECT_EQ(texts, (QStringList{"Morvane", text}));
}
} // namespace
