// The password question: OK only with something typed, the text readable after
// either button, and the password in no log, dump or output.
#include "CertificatePassword.h"
#include "ChildProcess.h"
#include "InputDialogFixture.h"
#include "LogCapture.h"

#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>

namespace
{
class CertificatePasswordTest : public InputDialogFixture
{
};

// The field's length goes 1, 2, 1, 0 over the four keys. The button must follow whether there is
// text, not merely whether a key was pressed, so it stays enabled at the third step and is
// disabled at the last.
TEST_F(CertificatePasswordTest, OkIsEnabledExactlyWhileTheFieldHoldsText)
{
    CertificatePassword dialog(&window);
    dialog.show();
    auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("lineEdit"));
    auto* ok = dialog.findChild<QPushButton*>(QStringLiteral("okButton"));
    // Stops the test here if a widget was renamed, before the null pointer would be used.
    ASSERT_TRUE(edit != nullptr && ok != nullptr);
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(ok->isEnabled());
    QTest::keyClick(edit, Qt::Key_X);
    EXPECT_TRUE(ok->isEnabled());
    QTest::keyClick(edit, Qt::Key_Y);
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_TRUE(ok->isEnabled());
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_FALSE(ok->isEnabled());
    EXPECT_TRUE(dialog.getPassword().isEmpty());
}

TEST_F(CertificatePasswordTest, EitherButtonEndsTheRunAndLeavesTheTextReadable)
{
    // The result is what running the dialog returns: 1 for OK and 0 for Cancel.
    const struct
    {
        const char* button;
        int result;
    } cases[] = {{"okButton", 1}, {"cancelButton", 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.button);
        // Both cases read turns 1 and 2 below, so each needs a dump of its own.
        freshDump();
        CertificatePassword dialog(&window);
        const QString press = QStringLiteral("CertificatePassword: press ") + QLatin1String(c.button);
        EXPECT_EQ(drive(dialog, {QStringLiteral("CertificatePassword: type lineEdit=p4ss w0rd"), press}),
                  c.result);
        // Each turn's dump is taken before its step runs.
        EXPECT_EQ(state(1, "okButton"), QLatin1String("disabled"));
        // An empty field is dumped as empty; the placeholder appears only once something has been
        // typed.
        EXPECT_EQ(value(1, "lineEdit"), QString());
        // The second turn is dumped after the typing and before the button press, so it shows the
        // button enabled and the password masked.
        EXPECT_EQ(state(2, "okButton"), QLatin1String("enabled"));
        EXPECT_EQ(value(2, "lineEdit"), QLatin1String("<password>"));
        EXPECT_TRUE(dump->lines().contains(QStringLiteral("FOCUS\t1\tlineEdit")));
        // The typed text must be returned after Cancel as well, so a caller has to look at the
        // result and not at the text.
        EXPECT_EQ(dialog.getPassword(), QLatin1String("p4ss w0rd"));
    }
}

TEST_F(CertificatePasswordTest, TheLogHoldsTheOpenButtonAndDestroyLinesButNeverThePassword)
{
    const QString log = debugLogOf(theme.filePath(QStringLiteral("trace.log")),
                                   [&]
                                   {
                                       // The dialog lives inside the function being logged, so its
                                       // destructor line is written before the log is returned.
                                       CertificatePassword dialog(&window);
                                       drive(dialog, {"CertificatePassword: type lineEdit=Sesame-4711; "
                                                      "press okButton"});
                                   });
    const int open = log.indexOf(QLatin1String("'CertificatePassword' dialog is open."));
    const int button = log.indexOf(QLatin1String("Button 'Ok' was pressed."));
    const int destroyed = log.indexOf(QLatin1String("~CertificatePassword()"));
    // indexOf() gives -1 for a missing line. Checking the first position against 0 and each later
    // one against its predecessor thus proves both presence and order.
    EXPECT_GE(open, 0) << qPrintable(log);
    EXPECT_GT(button, open);
    EXPECT_GT(destroyed, button);
    // Looking for just the first part of the password also catches a log that holds it cut short.
    EXPECT_FALSE(log.contains(QLatin1String("Sesame"))) << qPrintable(log);
    EXPECT_FALSE(dump->lines().join(QLatin1Char('\n')).contains(QLatin1String("Sesame")));
}

// As a user of the driver meets it: zedka-shot over the fake module's token.
TEST(CertificatePasswordShotTest, TheShotReportsThePasswordOnlyAsAPlaceholder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcessEnvironment env = childEnvironment(false);
    env.insert(QStringLiteral("DEBUG_KELMO_DEV"), QStringLiteral("1"));
    env.insert(QStringLiteral("FAKEP11_SLOTS"), QStringLiteral("0x1:present:Fake Token"));
    // Home and configuration directories point into the temporary directory, so the settings of
    // whoever runs the test neither affect it nor get changed.
    env.insert(QStringLiteral("HOME"), dir.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    QProcess process;
    process.setProcessEnvironment(env);
    // The relative log name passed below is resolved against this directory, where the test later
    // opens it.
    process.setWorkingDirectory(dir.path());
    process.start(QStringLiteral(ZEDKA_SHOT),
                  {"--out", dir.filePath("out"), "--lib", FAKEP11_PATH, "--dialog", "CertificatePassword",
                   "--script", "-", "--log", "trace.log"});
    ASSERT_TRUE(process.waitForStarted());
    process.write("CertificatePassword\nCertificatePassword: type lineEdit=SECRET; press okButton\n");
    // Closing the channel marks the end of the script that the program reads from its standard
    // input.
    process.closeWriteChannel();
    const ChildResult result = finishChild(process);
    // Checked before the exit code, so a build whose libraries cannot be loaded is skipped and not
    // reported as a failure.
    if (result.err.contains(QLatin1String("Failed to load software.")))
        GTEST_SKIP() << "the libraries are not where this build looks: " ZEDKA_BUILT_LIB_PATH;
    EXPECT_EQ(result.exitCode, 0) << qPrintable(result.err);
    QFile dumpFile(dir.filePath(QStringLiteral("out/dump.txt")));
    ASSERT_TRUE(dumpFile.open(QIODevice::ReadOnly));
    const QString dumped = QString::fromUtf8(dumpFile.readAll());
    // Split into lines so that a whole line has to match; a longer line merely containing the
    // expected text does not count.
    const QStringList lines = dumped.split(QLatin1Char('\n'));
    for (const char* line : {"RESULT\tCertificatePassword\t1", "VALUE\tgetPassword\t<password>"})
        EXPECT_TRUE(lines.contains(QString::fromUtf8(line))) << line << "\n" << qPrintable(dumped);
    QFile trace(dir.filePath(QStringLiteral("trace.log")));
    ASSERT_TRUE(trace.open(QIODevice::ReadOnly));
    const QByteArray logged = trace.readAll();
    // Shows that the log was really written, as an empty one would pass the search for the
    // password below.
    EXPECT_TRUE(logged.contains("'CertificatePassword' dialog is open."));
    // Covers every output gathered here: the dump, the log, standard output and standard error.
    for (const QByteArray& seen : {dumped.toUtf8(), logged, result.out.toUtf8(), result.err.toUtf8()})
        EXPECT_FALSE(seen.contains("SECRET"));
}
} // namespace
