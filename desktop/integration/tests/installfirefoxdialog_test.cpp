// The Firefox installer dialog over real widgets, its boxes answered through the
// message dialog's queue, in a HOME of its own.
#include "FirefoxInstaller.h"
#include "FirefoxTestFiles.h"
#include "InstallFireFox.h"
#include "QInstallFirefoxDialog.h"
#include "QMessageDialog.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Works the installer dialog with real mouse events and checks its buttons, its message boxes and
// the profile's pkcs11.txt. SetUp provides a temporary HOME and a small script file that counts as
// the browser; the browser path, the list of shown boxes and the NSS override are shared between
// tests, so they are reset around each one. A test queues an answer with setNextAnswer before the
// click that opens a box, and boxes() then returns what was shown. LockHolder plays a running
// Firefox from a second process.
class InstallFirefoxDialogTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        qputenv("HOME", QFile::encodeName(home.path()));
        qunsetenv("XDG_CONFIG_HOME");
        writeBytes(home.filePath("firefox"), "#!/bin/sh\n");
        InstallFireFox::setBrowserPathForTests(home.filePath("firefox"));
        QMessageDialog::clearShownBoxes();
    }
    void TearDown() override
    {
        InstallFireFox::setBrowserPathForTests(QString());
        FirefoxInstaller::setNssLibrariesForTests({});
    }

    void profileWithPkcs11Txt()
    {
        writeBytes(home.path() + "/.mozilla/firefox/profiles.ini", "[Profile0]\nIsRelative=1\nPath=p\n");
        // Just enough for the text road: one internal entry with an empty library, closed by an
        // empty line, so no NSS tool has to run.
        writeBytes(pkcs11Txt(), "library=\nname=NSS Internal PKCS #11 Module\n\n");
    }
    QString pkcs11Txt() const { return home.path() + "/.mozilla/firefox/p/pkcs11.txt"; }

    template <typename T> T* child(QWidget& dialog, const char* name)
    {
        T* widget = dialog.findChild<T*>(QLatin1String(name));
        // EXPECT and not ASSERT, because gtest's ASSERT macros need a function returning void. The
        // widget's name goes into the message, since a null result is handed on to the caller.
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    QPoint rowCentre(QTreeWidget* tree, int row)
    {
        // The rectangle is in viewport coordinates, which is why the clicks are sent to
        // tree->viewport() and not to the tree.
        return tree->visualItemRect(tree->topLevelItem(row)).center();
    }

    QStringList boxes()
    {
        QStringList out;
        for (const QMessageDialog::ShownBox& box : QMessageDialog::shownBoxes())
            out << QString::number(box.kind) + " " + box.text;
        return out;
    }

    QTemporaryDir home;
};

TEST_F(InstallFirefoxDialogTest, WithoutABrowserOnlyTheNoticeShows)
{
    InstallFireFox::setBrowserPathForTests(home.filePath("no-firefox"));
    QInstallFirefoxDialog dialog(nullptr);
    // show() returns at once, where exec() would hold the test in the dialog's own event loop.
    dialog.show();
    EXPECT_TRUE(child<QLabel>(dialog, "msgInformation")->isHidden());
    EXPECT_EQ(child<QStackedWidget>(dialog, "stackedWidget")->currentIndex(), 0);
    EXPECT_EQ(child<QTreeWidget>(dialog, "treeWidget")->topLevelItemCount(), 0);
    EXPECT_FALSE(child<QPushButton>(dialog, "installButton")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(dialog, "uninstallButton")->isEnabled());
    EXPECT_TRUE(child<QLabel>(dialog, "statusLabel")->text().startsWith("Unable to find any Firefox"));
    QTest::mouseClick(child<QPushButton>(dialog, "cancelButton"), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), int(QDialog::Rejected));
    EXPECT_FALSE(dialog.isVisible());
}

TEST_F(InstallFirefoxDialogTest, AClickEnablesTheButtonsAndEachReportsItsOutcome)
{
    profileWithPkcs11Txt();
    QInstallFirefoxDialog dialog(nullptr);
    dialog.show();
    auto* tree = child<QTreeWidget>(dialog, "treeWidget");
    auto* install = child<QPushButton>(dialog, "installButton");
    auto* uninstall = child<QPushButton>(dialog, "uninstallButton");
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    EXPECT_EQ(tree->topLevelItem(0)->text(0), QString("Firefox"));
    EXPECT_TRUE(tree->isHeaderHidden());
    EXPECT_FALSE(child<QLabel>(dialog, "msgInformation")->isHidden());
    EXPECT_EQ(child<QStackedWidget>(dialog, "stackedWidget")->currentIndex(), 1);
    EXPECT_FALSE(install->isEnabled());
    EXPECT_FALSE(uninstall->isEnabled());

    // An invalid index changes nothing.
    emit tree->clicked(QModelIndex());
    emit tree->doubleClicked(QModelIndex());
    EXPECT_FALSE(install->isEnabled());
    EXPECT_TRUE(boxes().isEmpty());

    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, rowCentre(tree, 0));
    ASSERT_TRUE(install->isEnabled());
    ASSERT_TRUE(uninstall->isEnabled());

    // Queued before the click, because the box opens and closes while mouseClick is still running.
    QMessageDialog::setNextAnswer(0);
    QTest::mouseClick(install, Qt::LeftButton);
    EXPECT_TRUE(
        readBytes(pkcs11Txt()).endsWith("library=libdunvalep11.so\nname=Morvane PKCS #11 Library\n\n"));
    QMessageDialog::setNextAnswer(0);
    QTest::mouseClick(uninstall, Qt::LeftButton);
    EXPECT_FALSE(readBytes(pkcs11Txt()).contains("dunvale"));

    // Without a profile both roads fail.
    QFile::remove(home.path() + "/.mozilla/firefox/profiles.ini");
    QMessageDialog::setNextAnswer(0);
    QTest::mouseClick(install, Qt::LeftButton);
    QMessageDialog::setNextAnswer(0);
    QTest::mouseClick(uninstall, Qt::LeftButton);

    // One box for each of the four clicks, in their order. The hint to start Firefox first belongs
    // to the install alone.
    EXPECT_EQ(boxes(), QStringList({"0 Success. Morvane has been successfully installed in Firefox",
                                    "0 Success. Morvane has been successfully uninstalled from Firefox",
                                    "2 Failure. Morvane failed to install in Firefox (0x80001017) Firefox has no "
                                    "profile yet: start Firefox once, close it and install again.",
                                    "2 Failure. Morvane failed to uninstall from Firefox"}));
    EXPECT_TRUE(dialog.isVisible());
}

// A process of its own holding a write lock on `path`, as a running Firefox holds .parentlock.
class LockHolder
{
  public:
    // Returns once the child has answered through the pipe, so locked is settled before the test
    // goes on. The lock needs a second process because these locks belong to a process and do not
    // conflict within it.
    explicit LockHolder(const QString& path)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        // Encoded before the fork, so the child has its bytes ready and makes nothing but plain
        // system calls.
        const QByteArray name = QFile::encodeName(path);
        pid = fork();
        if (pid == 0)
        {
            const int fd = ::open(name.constData(), O_RDWR);
            // Zeroed start and length mean the whole file, to its end.
            struct flock lock
            {
            };
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            const char answer = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
            if (write(ready[1], &answer, 1) != 1)
                _exit(1);
            // The kernel drops the lock when its process ends, so the child has to stay alive
            // until the destructor kills it.
            for (;;)
                pause();
        }
        // With the parent's write end closed, a child that dies without answering makes the read
        // below return 0 instead of waiting forever.
        close(ready[1]);
        char answer = 'n';
        locked = pid > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y';
        close(ready[0]);
    }
    ~LockHolder()
    {
        // Needed before the kill: a pid of -1 would send the signal to every process the user may
        // signal.
        if (pid <= 0)
            return;
        kill(pid, SIGKILL);
        // Waits until the child is really gone, so the lock is free when the next step looks and
        // no zombie remains.
        waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;
    bool locked = false;
};

TEST_F(InstallFirefoxDialogTest, WhileFirefoxRunsTheResultSaysToRestartIt)
{
    profileWithPkcs11Txt();
    const QString profile = home.path() + "/.mozilla/firefox/p/";
    const QString installed = "0 Success. Morvane has been successfully installed in Firefox";
    const QString uninstalled = "0 Success. Morvane has been successfully uninstalled from Firefox";
    const QString restart = " Firefox is running: the change takes effect after you restart Firefox.";
    QInstallFirefoxDialog dialog(nullptr);
    dialog.show();
    auto* tree = child<QTreeWidget>(dialog, "treeWidget");
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, rowCentre(tree, 0));
    // Installs and uninstalls in one round and returns just that round's two boxes. The file is
    // back without our entry afterwards, so rounds can follow one another.
    auto both = [&]
    {
        QMessageDialog::clearShownBoxes();
        QMessageDialog::setNextAnswer(0);
        QTest::mouseClick(child<QPushButton>(dialog, "installButton"), Qt::LeftButton);
        QMessageDialog::setNextAnswer(0);
        QTest::mouseClick(child<QPushButton>(dialog, "uninstallButton"), Qt::LeftButton);
        return boxes();
    };

    // Firefox closed: its .parentlock stays behind, unlocked.
    writeBytes(profile + ".parentlock", "");
    EXPECT_EQ(both(), QStringList({installed, uninstalled}));
    {
        // The block's end destroys the holder and with it the lock, so the link cases below start
        // with .parentlock unlocked again.
        LockHolder firefox(profile + ".parentlock");
        ASSERT_TRUE(firefox.locked);
        EXPECT_EQ(both(), QStringList({installed + restart, uninstalled + restart}));
    }
    // The lock link names the holder's address and process: it points nowhere. Left behind by a
    // Firefox that ended without removing it, it names a process that is gone.
    const pid_t gone = fork();
    ASSERT_NE(gone, -1);
    if (gone == 0)
        _exit(0);
    // Reaping the child frees its number; until then the ended process would still be listed under
    // it.
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    // A target reads address, colon, plus sign, process number. This test's own number is alive
    // and counts as running, the reaped child's does not. A target without a clean number, such as
    // +1x or somewhere, cannot be checked and is taken as running, so the user gets the hint
    // rather than miss it.
    const struct
    {
        QByteArray target;
        bool running;
    } links[] = {
        {"127.0.0.1:+" + QByteArray::number(getpid()), true},
        {"127.0.1.1:+" + QByteArray::number(gone), false},
        {"127.0.0.1:+1x", true},
        {"somewhere", true},
    };
    for (const auto& link : links)
    {
        // QFile::link does not replace an existing name, so the link of the previous round has to
        // go first.
        QFile::remove(profile + "lock");
        ASSERT_TRUE(QFile::link(QString::fromLatin1(link.target), profile + "lock"));
        const QString hint = link.running ? restart : QString();
        EXPECT_EQ(both(), QStringList({installed + hint, uninstalled + hint})) << link.target.constData();
    }
}

TEST_F(InstallFirefoxDialogTest, ADoubleClickInstallsAtOnce)
{
    profileWithPkcs11Txt();
    QInstallFirefoxDialog dialog(nullptr);
    dialog.show();
    auto* tree = child<QTreeWidget>(dialog, "treeWidget");
    QMessageDialog::setNextAnswer(0);
    // A real double click: the first click's press and release, then the double click.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, rowCentre(tree, 0));
    // The first click just selects the row: no box yet, and the queued answer is still waiting for
    // the double click.
    EXPECT_TRUE(boxes().isEmpty());
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, rowCentre(tree, 0));
    EXPECT_TRUE(child<QPushButton>(dialog, "installButton")->isEnabled());
    // Again: found in the file, nothing written, success again.
    QMessageDialog::setNextAnswer(0);
    QTest::mouseClick(child<QPushButton>(dialog, "installButton"), Qt::LeftButton);
    EXPECT_EQ(boxes(), QStringList({"0 Success. Morvane has been successfully installed in Firefox",
                                    "0 Success. Morvane has been successfully installed in Firefox"}));
    // Two successes but one entry: the second install recognised the first one's work.
    EXPECT_EQ(readBytes(pkcs11Txt()).count("libdunvalep11.so"), 1);
}
} // namespace
