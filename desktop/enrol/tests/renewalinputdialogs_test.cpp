// The renewal's input dialogs, typed into as a user would under the dialog driver:
// the passphrase and e-mail checks, the PKCS#12 folder and password, the PKCS#12 file.
#include "InputDialogFixture.h"
#include "QDefineEmail.h"
#include "QDefinePassphrase.h"
#include "QImportP12FileDialog.h"
#include "SelectFolderST.h"

#include <QCoreApplication>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
// The balloon is compared word for word, line break included, so a changed wording or break in the
// dialog fails the cases below. The rows try 5 and 11 characters as refused and 6 as accepted.
const QString lengthText = QStringLiteral("Passphrase must have length between\n6 and 10 characters.");
const QString charactersText = QStringLiteral("Passphrase must contains only letters and/or numbers.");
const QString differentText = QStringLiteral("Passphrase not equal to confirmed Passphrase.");

class PassphraseDialogTest : public InputDialogFixture
{
};

// Each row opens its own dialog, plays its steps and reads the dump of the turn after them. A
// field's icon tells about that field, while the balloon can carry several messages at once,
// joined by line breaks. For "ab-c" both the length and the character rule fail, and the length
// message comes first.
TEST_F(PassphraseDialogTest, EachFieldShowsItsRulesAndConfirmWaitsForTwoEqualValidCopies)
{
    const struct
    {
        const char* name;
        // One string is one turn of the driver; actions within a string are separated by
        // semicolons and happen in the same turn, so nothing is dumped between them.
        QStringList steps;
        const char* newIcon;
        const char* confirmIcon;
        QString balloon; // empty: hidden
        // Whether Confirm can be pressed after the steps. It takes two valid and equal copies:
        // "abc-12" typed twice is equal but still leaves the button disabled.
        bool confirm;
    } cases[] = {
        {"five letters", {"QDefinePassphrase: type newPassword=abcde"}, "cross", "cross", lengthText, false},
        {"six letters and digits twice",
         {"QDefinePassphrase: type newPassword=abc123; type confirmPassword=abc123"},
         "tick",
         "tick",
         QString(),
         true},
        {"a hyphen",
         {"QDefinePassphrase: type newPassword=abc-12; type confirmPassword=abc-12"},
         "cross",
         "cross",
         charactersText,
         false},
        {"an accented letter",
         {QString::fromUtf8("QDefinePassphrase: type newPassword=abcdé1; type confirmPassword=abcdé1")},
         "cross",
         "cross",
         charactersText,
         false},
        {"eleven characters",
         {"QDefinePassphrase: type newPassword=abcdefghijk; type confirmPassword=abcdefghijk"},
         "cross",
         "cross",
         lengthText,
         false},
        {"both rules, the length first",
         {"QDefinePassphrase: type newPassword=ab-c"},
         "cross",
         "cross",
         lengthText + QLatin1Char('\n') + charactersText,
         false},
        {"the confirmation first",
         {"QDefinePassphrase: type confirmPassword=abc123"},
         "cross",
         "cross",
         differentText,
         false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The lookups below count turns from 1 for every row, so what an earlier row's dialog
        // dumped must not be mixed in.
        freshDump();
        QDefinePassphrase dialog(QStringLiteral("Personal A3"), &window);
        // No row presses a button, so once the steps run out the driver escapes. The result is
        // therefore Rejected even in the row where Confirm is enabled.
        EXPECT_EQ(drive(dialog, c.steps), QDialog::Rejected);
        // A turn is dumped before its step is played, so the effect of step n shows in turn n + 1.
        // One step gives last = 2: turn 1 is the untouched dialog, turn 2 the one to check.
        const int last = c.steps.size() + 1;
        // A wrong number of turns would make the lookups below read another state than the one
        // meant, so the case stops here.
        ASSERT_EQ(turns, last);
        EXPECT_EQ(icon(last, "newPasswordStatus"), QLatin1String(c.newIcon));
        EXPECT_EQ(icon(last, "confirmPasswordStatus"), QLatin1String(c.confirmIcon));
        // A hidden balloon is dumped as the word "hidden", not as an empty text, hence the
        // translation of the empty column.
        EXPECT_EQ(balloon(last), c.balloon.isEmpty() ? QStringLiteral("hidden") : c.balloon);
        EXPECT_EQ(state(last, "okButton"), c.confirm ? QLatin1String("enabled") : QLatin1String("disabled"));
        EXPECT_EQ(value(last, "productName"), QLatin1String("Personal A3"));
    }
}

// Typing appends to what a field holds. The steps make the first field "abc123", then "abc1234",
// while the confirmation stays "abc123" until the last step adds its own 4. Turn 3 is the odd
// state: the copies differ and Confirm is off, yet the confirmation keeps its old tick.
TEST_F(PassphraseDialogTest, ChangingTheFirstFieldKeepsTheConfirmationTickUntilItIsEditedOrFocused)
{
    QDefinePassphrase dialog(QStringLiteral("Personal A3"), &window);
    // Step 3 types an empty text: it changes no character and only moves the focus to the
    // confirmation, which is what turn 4 looks at. Step 4 completes the confirmation and presses
    // Confirm in the same turn.
    const int result =
        drive(dialog, {"QDefinePassphrase: type newPassword=abc123; type confirmPassword=abc123",
                       "QDefinePassphrase: type newPassword=4", "QDefinePassphrase: type confirmPassword=",
                       "QDefinePassphrase: type confirmPassword=4; press okButton"});
    EXPECT_EQ(state(2, "okButton"), QLatin1String("enabled"));
    // The button follows the mismatch at once, although both icons still show a tick. The icons
    // alone do not tell whether the dialog can be confirmed.
    EXPECT_EQ(state(3, "okButton"), QLatin1String("disabled"));
    EXPECT_EQ(icon(3, "newPasswordStatus"), QLatin1String("tick"));
    EXPECT_EQ(icon(3, "confirmPasswordStatus"), QLatin1String("tick"));
    // The focus alone checks the confirmation again.
    EXPECT_EQ(icon(4, "confirmPasswordStatus"), QLatin1String("cross"));
    EXPECT_EQ(balloon(4), differentText);
    EXPECT_EQ(result, QDialog::Accepted);
    EXPECT_EQ(dialog.getPassphrase(), QLatin1String("abc1234"));
    // The driver's dump records the dialog's result code as a number; 1 is QDialog::Accepted.
    EXPECT_TRUE(dump->lines().contains(QStringLiteral("RESULT\tQDefinePassphrase\t1")));
}

class EmailDialogTest : public InputDialogFixture
{
};

const QString emailText = QStringLiteral("Please confirm if the email is correct.");

// The rows sit on both sides of the rule. "a@bcd" has just enough, "a@bc" is one character short
// after the at, "@bcd" has nothing before it and "abcd.example.org" has no at. The press on
// Confirm comes in a turn of its own, so turn 2 shows the entry as typed and still unconfirmed.
TEST_F(EmailDialogTest, AnEntryMustHoldSomethingAnAtAndThreeCharactersAfterIt)
{
    const struct
    {
        const char* typed;
        bool accepted;
    } cases[] = {{"a@bcd", true},
                 {"a@bc", false},
                 {"@bcd", false},
                 {"abcd.example.org", false},
                 {"  ana@example.org  ", true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.typed);
        freshDump();
        QDefineEmail dialog(QStringLiteral("ana@example.org"), QStringLiteral("Personal A3"), &window);
        const QString typed = QString::fromLatin1(c.typed);
        const int result =
            drive(dialog, {"QDefineEmail: type newEmail=" + typed, "QDefineEmail: press okButton"});
        // Turn 2 is dumped after the typing and before the press, so it can be read for refused
        // and accepted entries alike.
        EXPECT_EQ(state(2, "okButton"), c.accepted ? QLatin1String("enabled") : QLatin1String("disabled"));
        EXPECT_EQ(balloon(2), c.accepted ? QStringLiteral("hidden") : emailText);
        // A first refused entry leaves the status hidden; an accepted one shows the tick.
        EXPECT_EQ(widget(2, "newEmailStatus").value(0),
                  c.accepted ? QLatin1String("shown") : QLatin1String("hidden"));
        if (c.accepted)
        {
            EXPECT_EQ(icon(2, "newEmailStatus"), QLatin1String("tick"));
            EXPECT_EQ(result, QDialog::Accepted);
            // Blanks around an address stay: the caller gets what was typed.
            EXPECT_EQ(dialog.getEmail(), typed);
        }
        else
        {
            // The press on a disabled Confirm does nothing; the driver escapes the next turn.
            EXPECT_EQ(result, QDialog::Rejected);
        }
        // Turn 1 is the dialog before any typing: the present address is there to compare with,
        // but cannot be edited.
        EXPECT_EQ(value(1, "currentEmail"), QLatin1String("ana@example.org"));
        EXPECT_EQ(state(1, "currentEmail"), QLatin1String("readonly"));
        EXPECT_EQ(state(1, "productName"), QLatin1String("disabled"));
    }
}

// An empty field is a valid answer here. Accepted therefore does not mean that an address was
// entered: a caller has to look at getEmail() as well, which is empty in both halves of this case.
TEST_F(EmailDialogTest, AnEmptyFieldConfirmsWithNothingAndEscapeGivesZero)
{
    {
        QDefineEmail dialog(QStringLiteral("ana@example.org"), QStringLiteral("Personal A3"), &window);
        // Without steps the driver escapes in the first turn, so turn 1 is the only one there is
        // to read.
        EXPECT_EQ(drive(dialog, {}), QDialog::Rejected);
        EXPECT_EQ(state(1, "okButton"), QLatin1String("enabled"));
        EXPECT_EQ(widget(1, "newEmailStatus").value(0), QLatin1String("hidden"));
        EXPECT_EQ(balloon(1), QLatin1String("hidden"));
        EXPECT_TRUE(dump->lines().contains(QStringLiteral("FOCUS\t1\tnewEmail")));
        EXPECT_TRUE(dialog.getEmail().isEmpty());
    }
    // The second dialog starts its own dump, once the first has gone out of scope with the block
    // above.
    freshDump();
    QDefineEmail dialog(QStringLiteral("ana@example.org"), QStringLiteral("Personal A3"), &window);
    EXPECT_EQ(drive(dialog, {"QDefineEmail: press okButton"}), QDialog::Accepted);
    EXPECT_TRUE(dialog.getEmail().isEmpty());
}

// Typed key by key, deletions too, with the dialog shown but not run.
TEST_F(EmailDialogTest, TheStatusStaysHiddenUntilAnAcceptedEntryHasShownItsTick)
{
    QDefineEmail dialog(QStringLiteral("ana@example.org"), QStringLiteral("Personal A3"), &window);
    dialog.show();
    auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("newEmail"));
    auto* status = dialog.findChild<QLabel*>(QStringLiteral("newEmailStatus"));
    auto* ok = dialog.findChild<QPushButton*>(QStringLiteral("okButton"));
    QZedkaBalloonTip* tip = balloonOf(&dialog);
    // The widgets are found by object name, and findChild gives null for a name that does not
    // exist. The test stops here rather than use a null pointer below.
    ASSERT_TRUE(edit != nullptr && status != nullptr && ok != nullptr && tip != nullptr);

    // Four characters, still one short of the rule. The balloon complains and Confirm is off, but
    // no cross appears, since no tick has been shown yet.
    QTest::keyClicks(edit, QStringLiteral("a@bc"));
    EXPECT_FALSE(status->isVisibleTo(&dialog));
    EXPECT_TRUE(tip->isVisibleTo(&dialog));
    EXPECT_EQ(tip->text(), emailText);
    EXPECT_FALSE(ok->isEnabled());

    // The entry is now "a@bcd", the shortest form accepted; the tick appears for the first time
    // and the balloon goes.
    QTest::keyClick(edit, Qt::Key_D);
    EXPECT_TRUE(status->isVisibleTo(&dialog));
    EXPECT_EQ(icon(status), QLatin1String("tick"));
    EXPECT_FALSE(tip->isVisibleTo(&dialog));
    EXPECT_TRUE(ok->isEnabled());

    // The text is "a@bc" again, just as before the last letter, but this time the cross is
    // visible. The status depends on what was shown earlier and not on the text alone.
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_TRUE(status->isVisibleTo(&dialog));
    EXPECT_EQ(icon(status), QLatin1String("cross"));
    EXPECT_TRUE(tip->isVisibleTo(&dialog));
    EXPECT_FALSE(ok->isEnabled());

    // Emptied: Confirm comes back and the status hides.
    for (int i = 0; i < 4; ++i)
        QTest::keyClick(edit, Qt::Key_Backspace);
    // Four deletions take away the whole of "a@bc". An emptied field is treated like an untouched
    // one, not as a refused entry.
    EXPECT_TRUE(edit->text().isEmpty());
    EXPECT_FALSE(status->isVisibleTo(&dialog));
    EXPECT_FALSE(tip->isVisibleTo(&dialog));
    EXPECT_TRUE(ok->isEnabled());
}

// The file name handed to the dialog. The user picks only a folder; the dialog joins the two for
// its path field and looks for an entry of this name in the folder.
const QString p12Name = QStringLiteral("Ana_Souza_7.p12");
const QString existsText = QStringLiteral("The chosen folder already contains a file with the chosen name.");
const QString passwordLengthText = QStringLiteral("Password must have length between\n4 and 18 characters.");
const QString passwordDifferentText = QStringLiteral("Password not equal to confirmed Password.");

// The message quotes the path as the chooser gave it, without a slash added. It also serves for a
// path that is a plain file or does not exist, not only for a folder without write permission.
QString permissionsText(const QString& folder)
{
    return QStringLiteral("You don't have permissions to write in path\n'%1'").arg(folder);
}

// Every case gets a temporary folder of its own with an empty, writable subfolder `good`, which
// the dialog accepts. Paths that should be refused are made by the cases themselves.
class FolderDialogTest : public InputDialogFixture
{
  protected:
    void SetUp() override
    {
        InputDialogFixture::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so the cases can rely on both
        // folders being there.
        ASSERT_TRUE(files.isValid());
        good = files.filePath(QStringLiteral("good"));
        ASSERT_TRUE(QDir().mkpath(good));
    }
    // The chooser answers `folder` twice: each time the box, then the chooser again;
    // the third time it is cancelled and the dialog is left without a folder.
    void expectRefusedTwice(const QString& folder, const QString& box)
    {
        SelectFolderST dialog(p12Name, &window);
        // One of the two answers is queued here, the other comes with the choose step below. With
        // both used up, the third chooser comes back cancelled, which ends the asking.
        FileDialogs::setNextFileName(folder);
        // The boxes open while the button press is still being handled. Turn 1 is the dialog,
        // turns 2 and 3 are the two boxes and turn 4 is the dialog again, where the driver has no
        // step left and escapes.
        EXPECT_EQ(drive(dialog, {"SelectFolderST: choose fileButton=" + folder,
                                 "QMessageDialog: press okButton", "QMessageDialog: press okButton"}),
                  QDialog::Rejected);
        EXPECT_EQ(boxTexts(), QStringList({box, box}));
        EXPECT_EQ(turns, 4);
        EXPECT_EQ(value(4, "fileEdit"), QString());
        EXPECT_EQ(state(4, "okButton"), QLatin1String("disabled"));
        EXPECT_EQ(dialog.getFolderPath(), QString());
        EXPECT_EQ(FileDialogs::lastCaption(), QLatin1String("Select SoftToken Folder"));
        // This is where the last chooser opened: still in the program's own folder, so a refused
        // folder does not become the next starting point.
        EXPECT_EQ(FileDialogs::lastFolder(), QCoreApplication::applicationDirPath());
    }

    QTemporaryDir files;
    QString good;
};

// Anything that bears the name counts, whether it can be read or not. The dangling link matters
// most: QFile::exists follows links and answers false for it, so a check built on that alone would
// let the folder through.
TEST_F(FolderDialogTest, AFolderWithAnyEntryOfTheNameIsRefusedAndTheChooserAsksAgain)
{
    const struct
    {
        const char* name;
        // Creates `entry`, the full path of the name inside the folder to be chosen; `elsewhere`
        // is a second folder for link targets. False means the entry could not be set up, and the
        // row stops before a dialog is opened.
        std::function<bool(const QString& entry, const QString& elsewhere)> make;
    } cases[] = {
        {"a file",
         [](const QString& entry, const QString&)
         {
             QFile file(entry);
             return file.open(QIODevice::WriteOnly) && file.write("kept") == 4;
         }},
        {"a dangling link",
         [](const QString& entry, const QString& elsewhere)
         {
             // symlink() does not look at its target, so the link is made although "missing" never
             // exists.
             return ::symlink(QFile::encodeName(elsewhere + "/missing").constData(),
                              QFile::encodeName(entry).constData()) == 0;
         }},
        {"a link to a file elsewhere",
         [](const QString& entry, const QString& elsewhere)
         {
             QFile file(elsewhere + "/target");
             return file.open(QIODevice::WriteOnly) && file.write("kept") == 4 &&
                    ::symlink(QFile::encodeName(file.fileName()).constData(),
                              QFile::encodeName(entry).constData()) == 0;
         }},
        {"another user's file",
         [](const QString& entry, const QString&)
         {
             QFile file(entry);
             if (!file.open(QIODevice::WriteOnly) || file.write("kept") != 4)
                 return false;
             file.close();
             // Only root can give a file away; others still show an entry of the name.
             return geteuid() != 0 || (::chown(QFile::encodeName(entry).constData(), 4242, 4242) == 0 &&
                                       ::chmod(QFile::encodeName(entry).constData(), 0600) == 0);
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        freshDump();
        // expectRefusedTwice wants exactly two boxes, so those of the previous row have to be
        // cleared first.
        QMessageDialog::clearShownBoxes();
        // Every row creates an entry of the same name, so each needs a new folder.
        QTemporaryDir folder;
        QTemporaryDir elsewhere;
        const QString entry = folder.filePath(p12Name);
        ASSERT_TRUE(c.make(entry, elsewhere.path()));
        struct stat before
        {
        };
        // lstat looks at the entry itself. stat would follow the link and fail on the dangling
        // one, and for the other link it would describe the target instead.
        ASSERT_EQ(::lstat(QFile::encodeName(entry).constData(), &before), 0);
        expectRefusedTwice(folder.path(), existsText);
        struct stat after
        {
        };
        ASSERT_EQ(::lstat(QFile::encodeName(entry).constData(), &after), 0);
        // The refusal must leave the entry untouched. A replaced entry would show in the inode or
        // owner, a rewritten one in the size or the time of change.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(after.st_uid, before.st_uid);
    }
}

// Two paths that cannot take a file, an existing plain file and a name that does not exist, get
// the same message about permissions.
TEST_F(FolderDialogTest, APathThatIsNoFolderIsRefusedAndTheChooserAsksAgain)
{
    const QString plain = files.filePath(QStringLiteral("plain"));
    QFile file(plain);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    expectRefusedTwice(plain, permissionsText(plain));
    freshDump();
    QMessageDialog::clearShownBoxes();
    expectRefusedTwice(files.filePath(QStringLiteral("missing")),
                       permissionsText(files.filePath(QStringLiteral("missing"))));
}

// Root may write anywhere but on a read-only file system: a bind mount of its own,
// in a mount namespace of a child run of this very case.
TEST_F(FolderDialogTest, AFolderOnAReadOnlyMountIsRefusedAndTheChooserAsksAgain)
{
    // The case plays two roles. Without the variable it is the parent, which prepares the mount
    // and starts itself again; with it, it is the child and does the real check on the folder
    // named there.
    const QString inChild = qEnvironmentVariable("SELECTFOLDER_READONLY_FOLDER");
    if (!inChild.isEmpty())
    {
        // Proves that the mount works before the dialog is judged. On a writable folder the
        // refusal expected below would have nothing to do with the mount.
        QFile probe(inChild + QStringLiteral("/probe"));
        ASSERT_FALSE(probe.open(QIODevice::WriteOnly)) << "the mount is writable";
        expectRefusedTwice(inChild, permissionsText(inChild));
        // The child must end here; going on would start another child from within it.
        return;
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "a read-only bind mount needs root";
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty())
        GTEST_SKIP() << "no unshare program";
    const QString folder = files.filePath(QStringLiteral("readonly"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SELECTFOLDER_READONLY_FOLDER"), folder);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess child;
    child.setProcessEnvironment(env);
    // Error output is merged in, so that a failing mount's message is part of the text shown with
    // a skip or a failure.
    child.setProcessChannelMode(QProcess::MergedChannels);
    // In the script "$0" is this test program and "$1" the folder. The folder is first bound onto
    // itself, then that mount is made read-only; if either fails, the shell leaves with 77. exec
    // replaces the shell, so later exit codes are the test program's own. Private propagation
    // keeps the mount out of the parent's namespace.
    child.start(
        unshare,
        {QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
         QStringLiteral("sh"), QStringLiteral("-c"),
         QStringLiteral(
             "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" \"$1\" || exit 77; "
             "exec \"$0\" "
             "--gtest_filter=FolderDialogTest.AFolderOnAReadOnlyMountIsRefusedAndTheChooserAsksAgain"),
         QCoreApplication::applicationFilePath(), folder});
    ASSERT_TRUE(child.waitForStarted());
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    if (child.exitStatus() == QProcess::NormalExit && child.exitCode() == 77)
        GTEST_SKIP() << "no mount namespace with a bind mount here: " << qPrintable(output);
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << qPrintable(output);
    // Exit code 0 is not enough: a child that skipped the case, or whose filter matched no case,
    // ends with 0 too. Only the OK line shows that the check ran and passed.
    EXPECT_TRUE(output.contains(QLatin1String("[       OK ] FolderDialogTest.AFolderOnAReadOnlyMount")))
        << qPrintable(output);
}

// The rows walk along both limits: 3 and 19 characters are refused, 4 and 18 accepted. The
// confirmation is held to the length rule as well, so "abc" against "abcd" gives both messages,
// the length first.
TEST_F(FolderDialogTest, ThePasswordTakesFourToEighteenCharactersAndTheSameConfirmation)
{
    const struct
    {
        // The rows with bytes beyond ASCII are UTF-8. "ab" and one such character are three
        // characters and refused, although QString::size() would give 4 for them.
        const char* password;
        const char* confirmation;
        const char* newIcon;
        const char* confirmIcon;
        QString balloon; // empty: hidden
    } cases[] = {
        {"abc", "abc", "cross", "cross", passwordLengthText},
        {"abcd", "abcd", "tick", "tick", QString()},
        {"abcdefghijklmnopqr", "abcdefghijklmnopqr", "tick", "tick", QString()},
        {"abcdefghijklmnopqrs", "abcdefghijklmnopqrs", "cross", "cross", passwordLengthText},
        {"abcd", "abce", "tick", "cross", passwordDifferentText},
        {"abcd", "abc", "tick", "cross", passwordLengthText + QLatin1Char('\n') + passwordDifferentText},
        // A character beyond the BMP is one character, not two UTF-16 units.
        {"ab\xF0\x9F\x94\x91", "ab\xF0\x9F\x94\x91", "cross", "cross", passwordLengthText},
        {"abc\xF0\x9F\x94\x91", "abc\xF0\x9F\x94\x91", "tick", "tick", QString()},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.password + std::string(" / ") + c.confirmation);
        freshDump();
        const bool fine = c.balloon.isEmpty();
        SelectFolderST dialog(p12Name, &window);
        // A good folder is chosen in the same turn, so in turn 2 only the two passwords decide
        // whether OK is enabled.
        const int result = drive(dialog, {"SelectFolderST: choose fileButton=" + good +
                                              "; type newPassword=" + QString::fromUtf8(c.password) +
                                              "; type confirmPassword=" + QString::fromUtf8(c.confirmation),
                                          "SelectFolderST: press okButton"});
        EXPECT_EQ(icon(2, "newPasswordStatus"), QLatin1String(c.newIcon));
        EXPECT_EQ(icon(2, "confirmPasswordStatus"), QLatin1String(c.confirmIcon));
        EXPECT_EQ(balloon(2), fine ? QStringLiteral("hidden") : c.balloon);
        EXPECT_EQ(state(2, "okButton"), fine ? QLatin1String("enabled") : QLatin1String("disabled"));
        EXPECT_EQ(result, fine ? QDialog::Accepted : QDialog::Rejected);
        EXPECT_EQ(value(2, "fileEdit"), good + QLatin1Char('/') + p12Name);
        // The dump carries a placeholder instead of the password, so the text itself has to be
        // checked through getPassword().
        EXPECT_EQ(value(2, "newPassword"), QLatin1String("<password>"));
        // The path field shows folder and file name, but getFolderPath() gives the folder alone,
        // with a slash at its end.
        EXPECT_EQ(dialog.getFolderPath(), good + QLatin1Char('/'));
        // Also holds for the refused rows: the getter returns what was typed, so a caller has to
        // check the result before using it.
        EXPECT_EQ(dialog.getPassword(), QString::fromUtf8(c.password));
    }
}

// Both conditions for OK are met one after the other. In turn 2 the passwords are fine but the
// typed path was ignored, so OK stays off; in turn 3 the chosen folder switches it on; in turn 4
// typing over the path has changed nothing.
TEST_F(FolderDialogTest, OnlyAnAcceptedFolderEnablesOkAndThePathFieldTakesNoTyping)
{
    SelectFolderST dialog(p12Name, &window);
    const int result =
        drive(dialog, {"SelectFolderST: type fileEdit=/tmp/x; type newPassword=p12pass9; "
                       "type confirmPassword=p12pass9",
                       "SelectFolderST: choose fileButton=" + good, "SelectFolderST: type fileEdit=/tmp/x",
                       "SelectFolderST: press okButton"});
    EXPECT_EQ(value(2, "fileEdit"), QString());
    EXPECT_EQ(icon(2, "confirmPasswordStatus"), QLatin1String("tick"));
    EXPECT_EQ(state(2, "okButton"), QLatin1String("disabled"));
    EXPECT_EQ(value(3, "fileEdit"), good + QLatin1Char('/') + p12Name);
    EXPECT_EQ(state(3, "okButton"), QLatin1String("enabled"));
    EXPECT_EQ(value(4, "fileEdit"), good + QLatin1Char('/') + p12Name);
    EXPECT_EQ(result, QDialog::Accepted);
    EXPECT_EQ(dialog.getFolderPath(), good + QLatin1Char('/'));
    // The dialog only names the place; accepting it creates no file.
    EXPECT_FALSE(QFile::exists(good + QLatin1Char('/') + p12Name));
}

// Choosing with an empty value stands for a cancelled chooser. Here this drops the folder chosen
// before and disables OK again, unlike the PKCS#12 file dialog further down, which keeps its file.
TEST_F(FolderDialogTest, ACancelledChooserLeavesNoFolderEvenAfterOneWasChosen)
{
    SelectFolderST dialog(p12Name, &window);
    const int result =
        drive(dialog, {"SelectFolderST: type newPassword=p12pass9; type confirmPassword=p12pass9; "
                       "choose fileButton=" +
                           good,
                       "SelectFolderST: choose fileButton=", "SelectFolderST: press cancelButton"});
    EXPECT_EQ(state(2, "okButton"), QLatin1String("enabled"));
    EXPECT_EQ(value(3, "fileEdit"), QString());
    EXPECT_EQ(state(3, "okButton"), QLatin1String("disabled"));
    EXPECT_EQ(result, QDialog::Rejected);
    EXPECT_EQ(dialog.getFolderPath(), QString());
    EXPECT_TRUE(boxTexts().isEmpty());
}

// The starting folder of the file choosers is a global that the dialog changes. It is pointed at a
// temporary folder for the case and put back afterwards, so that no later case starts in a folder
// already deleted.
class P12FileDialogTest : public InputDialogFixture
{
  protected:
    void SetUp() override
    {
        InputDialogFixture::SetUp();
        ASSERT_TRUE(files.isValid());
        keptFolder = defaultFileDialogFolder;
        defaultFileDialogFolder = files.path();
    }
    void TearDown() override
    {
        defaultFileDialogFolder = keptFolder;
        InputDialogFixture::TearDown();
    }
    QTemporaryDir files;
    QString keptFolder;
};

// Six steps switch each condition on and off. A password alone (turn 2) and a file alone (turn 3)
// leave OK disabled, a single character is password enough (turn 4), and clearing it disables OK
// again (turn 5). Step 5 then cancels a second chooser and types into the path field, neither of
// which may change the file.
TEST_F(P12FileDialogTest, OkWantsAChosenFileAndAPasswordAndACancelledChooserKeepsTheFile)
{
    const QString ids = files.filePath(QStringLiteral("ids"));
    ASSERT_TRUE(QDir().mkpath(ids));
    // Only the folder is created, never this file: the dialog takes the chosen path without
    // opening it.
    const QString chosen = ids + QStringLiteral("/ana.p12");
    QImportP12FileDialog dialog(&window);
    const int result = drive(dialog, {"QImportP12FileDialog: type passwordEdit=x",
                                      "QImportP12FileDialog: clear passwordEdit; choose fileButton=" + chosen,
                                      "QImportP12FileDialog: type passwordEdit=p",
                                      "QImportP12FileDialog: clear passwordEdit",
                                      "QImportP12FileDialog: type passwordEdit=p12pass; choose fileButton=; "
                                      "type fileEdit=/elsewhere/b.p12",
                                      "QImportP12FileDialog: press okButton"});
    EXPECT_EQ(state(2, "okButton"), QLatin1String("disabled"));
    EXPECT_EQ(state(3, "okButton"), QLatin1String("disabled"));
    EXPECT_EQ(value(3, "fileEdit"), chosen);
    EXPECT_EQ(state(4, "okButton"), QLatin1String("enabled"));
    EXPECT_EQ(state(5, "okButton"), QLatin1String("disabled"));
    // The second chooser opened where the first file was; cancelled, it changed nothing.
    EXPECT_EQ(FileDialogs::lastFolder(), ids);
    // Choosing a file moves the program's global folder to where that file is.
    EXPECT_EQ(defaultFileDialogFolder, ids);
    EXPECT_EQ(FileDialogs::lastCaption(), QLatin1String("Select a Digital ID file"));
    EXPECT_EQ(FileDialogs::lastFilter(), QLatin1String("Digital ID Files (*.pfx *.p12);;All Files(*.*)"));
    EXPECT_EQ(state(6, "okButton"), QLatin1String("enabled"));
    EXPECT_EQ(result, QDialog::Accepted);
    EXPECT_EQ(dialog.getFilePath(), chosen);
    EXPECT_EQ(dialog.getPassword(), QLatin1String("p12pass"));
    // The dump's entry for the focus in turn 1: the dialog opens with the focus on the button that
    // chooses the file.
    EXPECT_EQ(line({QStringLiteral("FOCUS"), QStringLiteral("1")}),
              QStringList({QStringLiteral("fileButton")}));
}

// The dialog has no file yet, so its chooser opens in the global folder, which SetUp pointed at
// `files`.
TEST_F(P12FileDialogTest, TheFirstChooserStartsInTheProgramsLastFolder)
{
    QImportP12FileDialog dialog(&window);
    drive(dialog, {"QImportP12FileDialog: choose fileButton=" + files.filePath(QStringLiteral("x.pfx"))});
    EXPECT_EQ(value(2, "fileEdit"), files.filePath(QStringLiteral("x.pfx")));
    EXPECT_EQ(FileDialogs::lastFolder(), files.path());
}
} // namespace
