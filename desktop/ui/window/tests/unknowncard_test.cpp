// Registering an unknown Java Card from a known card's entry, its registry file,
// and the unknown-ATR message, over a registry fixture of the test's own.
#include "Configuration.h"
#include "MainWindowFixture.h"
#include "FileDialogs.h"
#include "Log.h"
#include "PutOnlyData.h"
#include "QMessageDialog.h"
#include "QueryUnknown.h"
#include "QueryUnknownMessage.h"
#include "Regwrapper.h"
#include "UnknownCardRegistry.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Tests the registration of an unknown card, its export as a registry file and the unknown-ATR
// message without a card. Most tests write a registry below a temporary home, open the dialog with
// a fixed card key, press a button and compare the file on disk, the box shown and the dialog's
// result. Answers to the name dialog, the boxes and the file dialog are prepared before the click,
// because the click runs through them before it returns. The last test opens the same dialog from
// the main window over a fake card library.
const char* const cardKey = "0102030405060708090a0b0c0d0e";
const char* const cardsKey = "SOFTWARE\\Dunvale\\Morvane\\2.0\\Java Card\\Cards";

// Gives consecutive bytes the way a registry file lists them: hexRange(0x40, 3) is "40,41,42". The
// last byte must not exceed 0xff, since a larger number would take three digits.
QByteArray hexRange(int from, int count)
{
    QStringList bytes;
    for (int i = 0; i < count; ++i)
        bytes << QStringLiteral("%1").arg(from + i, 2, 16, QLatin1Char('0'));
    return bytes.join(QLatin1Char(',')).toLatin1();
}

// The known card holding every kind of value the registration copies.
QByteArray knownCard(const QByteArray& version = "2.0")
{
    // The byte runs start at different values, so a key copied under the wrong name would show.
    // The numbered values have gaps on purpose of comparison: there is no AppletSignature2 and no
    // AppletPath3.
    return "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Dunvale\\Morvane\\" + version +
           "\\Java Card\\Cards\\aa01]\n"
           "\"AE key\"=hex:" +
           hexRange(0x40, 16) + "\n\"MAC key\"=hex:" + hexRange(0x50, 16) +
           "\n\"KEK key\"=hex:" + hexRange(0x60, 16) + "\n\"Master key\"=hex:" + hexRange(0x70, 16) +
           "\n\"AppletSignature\"=hex:" + hexRange(0, 128) +
           "\n\"AppletSignature1\"=hex:01,02\n\"AppletSignature3\"=hex:33\n"
           "\"Key-set signature\"=hex:0a,0b\n\"CAinst\"=hex:c1,c2,c3\n"
           "\"AppletType\"=dword:00000019\n\"Block size\"=dword:000000f0\n"
           "\"Name\"=\"Known Card\"\n\"AppletPath\"=\"applets\\jc2.cap\"\n\"AppletPath1\"=\"a1\"\n"
           "\"AppletPath2\"=\"a2\"\n\"AppletPath4\"=\"a4\"\n\"UNIXAppletPath\"=\"/usr/lib/x.cap\"\n\n";
}

// A value read back from the registry. The code is that of the last registry call, 0 for success,
// and type and data count only then.
struct Value
{
    long code;
    Regwrapper::DWORD type;
    QByteArray data;
};

class UnknownCardTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        setenv("DUNVALE_HOME", qPrintable(home.path()), 1);
        QDir().mkpath(home.filePath(".morvane"));
        // The settings are a global map that may not exist yet when this test runs first. It is
        // made once and emptied for each test.
        if (configurationSettings == nullptr)
            configurationSettings = new QMap<QString, QString>();
        configurationSettings->clear();
        QMessageDialog::clearShownBoxes();
        FileDialogs::clearAnswers();
        FileDialogs::setAnswersOnly(true);
    }
    void TearDown() override
    {
        // Drops the registry held in memory, so that nothing from this test's home reaches the
        // next test.
        Regwrapper::Discard();
        FileDialogs::setAnswersOnly(false);
        configurationSettings->clear();
        // The export test logs into a file in home. Stopping here covers the case that an
        // assertion ended that test early, before the folder goes.
        stopLogging();
        setLogType(LOG_TYPE_OFF);
        setLogLevel(LOG_INFO);
    }
    QString registryPath() const { return home.filePath(".morvane/registry"); }
    // Holds the body of the clipboard test, which calls it once with a known card and once
    // without.
    void copyTheKey(bool known);
    void writeRegistry(const QByteArray& cards)
    {
        QFile file(registryPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The registry keeps its keys in order: the fixture's blocks are sorted like regedit's.
        QList<QByteArray> blocks{
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Dunvale\\Morvane\\2.0]\n\"ProductName\"=\"Morvane\"\n\n"};
        // Splitting at the opening bracket yields one piece per key and swallows the bracket,
        // which is put back. The piece before the first bracket is empty and skipped, so an empty
        // argument leaves just the product's key. No value in a fixture may contain an opening
        // bracket.
        for (const QByteArray& block : cards.split('['))
            if (!block.isEmpty())
                blocks << "[" + block;
        // Compares the key names up to the closing bracket without regard to case. A parent's name
        // is the beginning of its child's name and so sorts before it.
        std::sort(blocks.begin(), blocks.end(),
                  [](const QByteArray& a, const QByteArray& b)
                  { return a.left(a.indexOf(']')).toLower() < b.left(b.indexOf(']')).toLower(); });
        QByteArray text = "REGEDIT4\n\n";
        for (const QByteArray& block : blocks)
            text += block;
        file.write(text);
    }
    QByteArray registryText() const
    {
        QFile file(registryPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // A value as the file holds it now.
    static Value read(const QString& path, const char* name)
    {
        Regwrapper::HKEY key = nullptr;
        // The result of opening goes straight into code, so a missing key skips the queries and is
        // reported like a missing value.
        Value v{Regwrapper::OpenKey(HKEY_LOCAL_MACHINE, qPrintable(path), Regwrapper::REG_ACCESS_READ, &key),
                0,
                {}};
        if (v.code == 0)
        {
            Regwrapper::DWORD length = 0;
            // The first query has no buffer and asks for the length only; the second fills a
            // buffer of that size. A string's length includes its terminating zero, so "My Card"
            // comes back as 8 bytes.
            v.code = Regwrapper::QueryValue(key, name, &v.type, nullptr, &length);
            v.data.resize(int(length));
            if (v.code == 0)
                v.code = Regwrapper::QueryValue(key, name, &v.type,
                                                reinterpret_cast<unsigned char*>(v.data.data()), &length);
            Regwrapper::CloseKey(key);
        }
        // Without this a later read() could answer from memory instead of from the file.
        Regwrapper::Discard();
        return v;
    }
    static QString cardPath(const char* version = "2.0")
    {
        return QStringLiteral("SOFTWARE\\Dunvale\\Morvane\\%1\\Java Card\\Cards\\%2").arg(version, cardKey);
    }
    // Answers the next name dialog over `parent` with `name`, or cancels it.
    static void answerName(QWidget* parent, const QString& name, bool ok = true)
    {
        // Called before the dialog exists: the timer looks every 5 ms until a name dialog is
        // visible below the parent. The callback works on copies, since this function has long
        // returned by then. If no dialog comes, the timer goes with its parent.
        auto* timer = new QTimer(parent);
        QObject::connect(
            timer, &QTimer::timeout, parent,
            [=]
            {
                PutOnlyData* d = parent->findChild<PutOnlyData*>();
                if (d == nullptr || !d->isVisible())
                    return;
                // Stopped before the click, so one call answers one dialog. The timer is the
                // sender of the running callback, so it is deleted later and not on the spot.
                timer->stop();
                timer->deleteLater();
                d->findChild<QLineEdit*>(QStringLiteral("lineEdit"))->setText(name);
                d->findChild<QPushButton*>(QLatin1String(ok ? "okButton" : "cancelButton"))->click();
            });
        timer->start(5);
    }
    std::unique_ptr<QueryUnknown> openDialog()
    {
        // Shown without a loop of its own, so the test goes on and can press the buttons and read
        // the result afterwards.
        auto d = std::make_unique<QueryUnknown>(nullptr, QString::fromLatin1(cardKey), 0, nullptr);
        d->show();
        return d;
    }
    template <typename T> static T* child(QWidget* w, const char* name)
    {
        T* c = w->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(c, nullptr) << name;
        return c;
    }
    // Checks the box and presses `button` with the name answered as `name`.
    void press(QueryUnknown& d, const char* button, const QString& name, bool ok = true)
    {
        // The OK and save buttons are disabled until the box is checked, and click() does nothing
        // on a disabled button. The answer must be armed before the click, which returns only
        // after the name dialog has closed.
        child<QCheckBox>(&d, "checkBox")->setChecked(true);
        answerName(&d, name, ok);
        child<QPushButton>(&d, button)->click();
    }

    QTemporaryDir home;
};

TEST_F(UnknownCardTest, TemplatesComeFromTheCardListAndSkipNamelessAndRepeatedCards)
{
    // In the first case both lists exist, so the 2.0 list wins and Old Card must not appear. The
    // 1.0.9 list counts only when it stands alone, and legacy then tells so. In the last case bb02
    // repeats the name of aa01 and cc03 has no name, which leaves two of the four keys.
    struct Case
    {
        const char* what;
        QByteArray cards;
        QStringList names;
        bool legacy;
    } cases[] = {
        {"2.0 list",
         knownCard() + knownCard("1.0.9").replace("Known Card", "Old Card"),
         {"Known Card"},
         false},
        {"only 1.0.9", knownCard("1.0.9"), {"Known Card"}, true},
        {"none", "", {}, false},
        {"equal names and a nameless key",
         knownCard() + "[HKEY_LOCAL_MACHINE\\" + QByteArray(cardsKey) +
             "\\bb02]\n\"Name\"=\"Known Card\"\n\"AppletType\"=dword:00000001\n\n[HKEY_LOCAL_MACHINE\\" +
             QByteArray(cardsKey) + "\\cc03]\n\"AppletType\"=dword:00000002\n\n[HKEY_LOCAL_MACHINE\\" +
             QByteArray(cardsKey) + "\\dd04]\n\"Name\"=\"Other\"\n\n",
         {"Known Card", "Other"},
         false},
    };
    for (const Case& c : cases)
    {
        writeRegistry(c.cards);
        const UnknownCardRegistry::Templates t = UnknownCardRegistry::readTemplates();
        EXPECT_EQ(t.names, c.names) << c.what;
        EXPECT_EQ(t.legacy, c.legacy) << c.what;
        if (!t.paths.isEmpty())
        {
            // Where two keys share a name the first one stands for it: aa01 sorts before bb02.
            EXPECT_TRUE(t.paths[0].endsWith(QLatin1String("\\aa01"))) << c.what;
        }

        auto d = openDialog();
        auto* combo = child<QComboBox>(d.get(), "comboBox");
        EXPECT_EQ(combo->count(), c.names.size()) << c.what;
        EXPECT_FALSE(combo->isEnabled());
        // Copying the card key needs no template, so its button works with an empty list and an
        // unchecked box.
        EXPECT_TRUE(child<QPushButton>(d.get(), "copyButton")->isEnabled()) << c.what;
        child<QCheckBox>(d.get(), "checkBox")->setChecked(true);
        EXPECT_TRUE(combo->isEnabled());
        // Registering and saving both copy from a template, so the checked box alone does not
        // enable them when the list is empty.
        EXPECT_EQ(child<QPushButton>(d.get(), "okButton")->isEnabled(), !c.names.isEmpty()) << c.what;
        EXPECT_EQ(child<QPushButton>(d.get(), "saveButton")->isEnabled(), !c.names.isEmpty()) << c.what;
        child<QCheckBox>(d.get(), "checkBox")->setChecked(false);
        EXPECT_FALSE(child<QPushButton>(d.get(), "okButton")->isEnabled());
    }
}

TEST_F(UnknownCardTest, RegistrationCopiesTheTemplateAndKeepsWhatOthersWrote)
{
    // The card already has an entry: its AppletType of 1 must give way to the template's 0x19,
    // while Own, which the template does not have, must survive.
    writeRegistry(knownCard() + "[HKEY_LOCAL_MACHINE\\" + cardPath().toLatin1() +
                  "]\n\"AppletType\"=dword:00000001\n\"Own\"=\"kept\"\n\n");
    auto d = openDialog();
    // Another program writes while the dialog stands open.
    QFile file(registryPath());
    // The line is added behind the dialog's back, after it has read its templates. Writing back
    // the registry as it was at that time would lose the Zeta key.
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Dunvale\\Morvane\\2.0\\Zeta]\n\"Late\"=\"yes\"\n\n");
    file.close();
    QMessageDialog::setNextAnswer(QDialog::Accepted);
    press(*d, "okButton", QStringLiteral("My Card"));
    EXPECT_EQ(d->result(), QDialog::Accepted);
    const auto boxes = QMessageDialog::shownBoxes();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0].text,
              QStringLiteral("The registry settings for 'My Card' have successfully been copied from "
                             "the settings for 'Known Card'.\n\nYou should now be able to initialise "
                             "the token."));

    // The strings are compared with their terminating zero, hence 16 bytes for the 15 characters
    // of the applet path. A dword is stored low byte first, so 0x00000019 reads as 19 00 00 00.
    struct Expect
    {
        const char* name;
        Regwrapper::DWORD type;
        QByteArray data;
    } expected[] = {
        {"AE key", Regwrapper::REG_BINARY, QByteArray::fromHex(hexRange(0x40, 16).replace(",", ""))},
        {"Master key", Regwrapper::REG_BINARY, QByteArray::fromHex(hexRange(0x70, 16).replace(",", ""))},
        {"AppletSignature", Regwrapper::REG_BINARY, QByteArray::fromHex(hexRange(0, 128).replace(",", ""))},
        {"AppletSignature1", Regwrapper::REG_BINARY, QByteArray::fromHex("0102")},
        {"CAinst", Regwrapper::REG_BINARY, QByteArray::fromHex("c1c2c3")},
        {"AppletType", Regwrapper::REG_DWORD, QByteArray::fromHex("19000000")},
        {"Name", Regwrapper::REG_SZ, QByteArray("My Card", 8)},
        {"AppletPath", Regwrapper::REG_SZ, QByteArray("applets\\jc2.cap", 16)},
        {"AppletPath4", Regwrapper::REG_SZ, QByteArray("a4", 3)},
        {"Own", Regwrapper::REG_SZ, QByteArray("kept", 5)},
    };
    for (const Expect& e : expected)
    {
        const Value v = read(cardPath(), e.name);
        EXPECT_EQ(v.code, 0) << e.name;
        EXPECT_EQ(v.type, e.type) << e.name;
        EXPECT_EQ(v.data, e.data) << e.name;
    }
    // The signatures are copied up to the first gap: without an AppletSignature2 the third is left
    // out. The paths differ, as AppletPath4 above arrived although AppletPath3 is missing.
    EXPECT_NE(read(cardPath(), "AppletSignature3").code, 0);
    EXPECT_EQ(read(QStringLiteral("SOFTWARE\\Dunvale\\Morvane\\2.0\\Zeta"), "Late").data,
              QByteArray("yes", 4));
    const QString smartCard =
        QStringLiteral("SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\My Card");
    Regwrapper::HKEY key = nullptr;
    // read() fails for a missing key just as for a missing value. Opening the key first shows that
    // it was made and that only the provider is absent.
    EXPECT_EQ(
        Regwrapper::OpenKey(HKEY_LOCAL_MACHINE, qPrintable(smartCard), Regwrapper::REG_ACCESS_READ, &key), 0);
    Regwrapper::CloseKey(key);
    EXPECT_NE(read(smartCard, "Crypto Provider").code, 0); // no provider known without Rebrand
}

TEST_F(UnknownCardTest, RebrandWritesTheProviderAndOneDotZeroNineListsGetTheEntry)
{
    // Only the old list exists here, so the new entry has to go into that list, beside its
    // template.
    writeRegistry(knownCard("1.0.9"));
    configurationSettings->insert(QStringLiteral("Product/Rebrand"), QStringLiteral("on"));
    auto d = openDialog();
    QMessageDialog::setNextAnswer(QDialog::Accepted);
    press(*d, "okButton", QStringLiteral("Card B"));
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(read(cardPath("1.0.9"), "Name").data, QByteArray("Card B", 7));
    EXPECT_EQ(read(QStringLiteral("SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Card B"),
                   "Crypto Provider")
                  .data,
              QByteArray("Morvane CSP Version 1.0", 24));
}

TEST_F(UnknownCardTest, NamesThatWouldNameAnotherKeyWriteNothing)
{
    // The name becomes the last part of a registry key. A backslash would start a key below it, a
    // bracket or a line break would spoil the key's line in the file, and an empty name would mean
    // the SmartCards key itself.
    for (const char* name : {"", "a\\b", "x]", "[y", "two\nlines", "cr\r"})
    {
        writeRegistry(knownCard());
        const QByteArray before = registryText();
        QMessageDialog::clearShownBoxes();
        auto d = openDialog();
        QMessageDialog::setNextAnswer(QDialog::Accepted);
        press(*d, "okButton", QString::fromLatin1(name));
        EXPECT_EQ(d->result(), QDialog::Rejected) << name;
        EXPECT_EQ(registryText(), before) << name;
        const auto boxes = QMessageDialog::shownBoxes();
        ASSERT_EQ(boxes.size(), 1) << name;
        // The message repeats the name as it was typed, so for the empty name the path ends in its
        // backslash.
        EXPECT_EQ(boxes[0].text,
                  QStringLiteral("Unable to open SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\%1 "
                                 "for writing")
                      .arg(QString::fromLatin1(name)));
        EXPECT_NE(read(cardPath(), "Name").code, 0) << name;
    }
}

TEST_F(UnknownCardTest, CancellingTheNameLeavesTheDialogOpenAndTheRegistryAlone)
{
    writeRegistry(knownCard());
    const QByteArray before = registryText();
    auto d = openDialog();
    for (const char* button : {"okButton", "saveButton"})
    {
        // The name is typed before the cancel button is pressed, so the text must have no effect.
        // Since the dialog stays open, the same one serves for both buttons.
        press(*d, button, QStringLiteral("ignored"), false);
        EXPECT_TRUE(d->isVisible()) << button;
    }
    EXPECT_EQ(registryText(), before);
    // The name is asked for before the file, so cancelling it means that no file dialog comes up.
    EXPECT_EQ(FileDialogs::answeredCount(), 0);
    EXPECT_TRUE(QMessageDialog::shownBoxes().isEmpty());
}

TEST_F(UnknownCardTest, AFailedWriteBackIsReportedAndRejected)
{
    writeRegistry(knownCard());
    const QByteArray before = registryText();
    auto d = openDialog();
    // Another writer holds the registry's lock past the write-back's wait.
    const int lock = open(qPrintable(home.filePath(".morvane/registry.lock")), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    QMessageDialog::setNextAnswer(QDialog::Accepted);
    press(*d, "okButton", QStringLiteral("My Card"));
    // Read while the lock is still held, so the comparison cannot see a write that the release
    // would let through.
    EXPECT_EQ(registryText(), before);
    // Closing the only descriptor gives up the lock, and this comes before the assertions that
    // could end the test.
    close(lock);
    EXPECT_EQ(d->result(), QDialog::Rejected);
    const auto boxes = QMessageDialog::shownBoxes();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0].text, QStringLiteral("Unable to open %1 for writing").arg(cardPath()));
}

TEST_F(UnknownCardTest, TheExportHoldsEveryValueInRegeditFormOwnerOnly)
{
    writeRegistry(knownCard());
    setLogLevel(LOG_TRACE);
    const QString logPath = home.filePath("trace.log");
    // The most detailed log runs along during the export, so that its text can be searched for key
    // bytes afterwards.
    ASSERT_EQ(startLogging(LOG_MODE_EXTENSIVE, LOG_TYPE_FILE, LOG_TRACE, logPath), 0u);
    auto d = openDialog();
    QSignalSpy status(d.get(), &QueryUnknown::updateMainStatus);
    // The chosen name has no suffix, yet the result is read from card.reg below: the export adds
    // it.
    FileDialogs::setNextFileName(home.filePath("out/card"));
    QDir().mkpath(home.filePath("out"));
    press(*d, "saveButton", QStringLiteral("My Card"));
    EXPECT_EQ(d->result(), QDialog::Accepted);
    ASSERT_EQ(status.size(), 1);
    EXPECT_EQ(status[0][0].toString(), QStringLiteral("The registry file has been written successfully"));

    // A line of the file holds at most 80 characters. The value's name and "hex:" take 22 of them,
    // so 19 bytes fit before the comma and the backslash. Continuation lines are indented by two
    // and hold 25 bytes. For 128 bytes that makes 19, four times 25 and a last line of 9.
    QByteArray signature = "\"AppletSignature\"=hex:" + hexRange(0, 19);
    for (int from = 19; from < 128; from += 25)
        signature += ",\\\r\n  " + hexRange(from, qMin(25, 128 - from));
    // The values come in the export's own order, not the template's: Block size stands before
    // AppletType here. The name is the new one, backslashes in values are doubled, and
    // AppletSignature3 and AppletPath4, which follow a gap, are missing. The smart card's key
    // comes last, with empty values.
    const QByteArray expected =
        "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\" + cardPath().toLatin1() +
        "]\r\n\"AE key\"=hex:" + hexRange(0x40, 16) + "\r\n\"MAC key\"=hex:" + hexRange(0x50, 16) +
        "\r\n\"KEK key\"=hex:" + hexRange(0x60, 16) + "\r\n\"Master key\"=hex:" + hexRange(0x70, 16) +
        "\r\n" + signature +
        "\r\n\"AppletSignature1\"=hex:01,02\r\n\"Key-set signature\"=hex:0a,0b\r\n\"CAinst\"=hex:c1,c2,c3\r\n"
        "\"Block size\"=dword:000000f0\r\n\"AppletType\"=dword:00000019\r\n\"Name\"=\"My Card\"\r\n"
        "\"AppletPath\"=\"applets\\\\jc2.cap\"\r\n\"AppletPath1\"=\"a1\"\r\n\"AppletPath2\"=\"a2\"\r\n"
        "\"UNIXAppletPath\"=\"/usr/lib/x.cap\"\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\My Card]\r\n"
        "\"ATR\"=hex:\r\n\"ATRMask\"=hex:\r\n\"Crypto Provider\"=\"\"\r\n";
    QFile out(home.filePath("out/card.reg"));
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_EQ(out.readAll(), expected);
    struct stat st;
    ASSERT_EQ(stat(qPrintable(out.fileName()), &st), 0);
    // The file holds the card's keys, so no one but its owner may read it. The mask removes the
    // bits for the file's type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Logging ends first, so that the file is complete when it is read.
    stopLogging();
    QFile log(logPath);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray logged = log.readAll();
    // Proves that the export was logged at all; in an empty log the searches below would find
    // nothing and pass.
    EXPECT_TRUE(logged.contains("Key Name = ")) << logged.constData();
    // The AE key begins with the bytes 40 and 41, which are looked for with commas, with colons
    // and run together. 00,01,02 is the beginning of the applet signature.
    for (const QByteArray& secret : {QByteArray("40,41,42"), QByteArray("4041"), QByteArray("40:41"),
                                     QByteArray("00,01,02"), QByteArray("REGEDIT4")})
        EXPECT_FALSE(logged.toLower().contains(secret)) << secret.constData();
}

TEST_F(UnknownCardTest, AQuoteInTheNameIsEscapedInTheExport)
{
    writeRegistry(knownCard());
    auto d = openDialog();
    // This name already ends in .reg, and the file is found under it unchanged: no second suffix
    // is added.
    FileDialogs::setNextFileName(home.filePath("quoted.reg"));
    press(*d, "saveButton", QStringLiteral("My \"Big\" Card"));
    EXPECT_EQ(d->result(), QDialog::Accepted);
    QFile out(home.filePath("quoted.reg"));
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    const QByteArray text = out.readAll();
    // In a value a quote gets a backslash in front and a backslash is doubled, or a reader would
    // take the quote for the end of the value.
    EXPECT_TRUE(text.contains("\r\n\"Name\"=\"My \\\"Big\\\" Card\"\r\n")) << text.constData();
    EXPECT_TRUE(text.contains("\"AppletPath\"=\"applets\\\\jc2.cap\"\r\n")) << text.constData();
    // Key names keep their quotes: only the brackets end a key line.
    EXPECT_TRUE(text.contains("\\SmartCards\\My \"Big\" Card]\r\n")) << text.constData();
}

TEST_F(UnknownCardTest, AFailedExportLeavesTheOldFileAlone)
{
    writeRegistry(knownCard());
    QFile old(home.filePath("card.reg"));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old contents");
    old.close();
    // Nothing can be created below a plain file, not even by root, whom a folder without write
    // permission would not stop.
    QFile notAFolder(home.filePath("plain"));
    ASSERT_TRUE(notAFolder.open(QIODevice::WriteOnly));
    notAFolder.close();

    // A file that cannot be made: the box with the path, Rejected.
    auto d = openDialog();
    FileDialogs::setNextFileName(home.filePath("plain/card.reg"));
    QMessageDialog::setNextAnswer(QDialog::Accepted);
    press(*d, "saveButton", QStringLiteral("My Card"));
    EXPECT_EQ(d->result(), QDialog::Rejected);
    auto boxes = QMessageDialog::shownBoxes();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0].text,
              QStringLiteral("Unable to save object. Cannot access file (0x80001004).\r\n\r\n") +
                  home.filePath("plain/card.reg"));

    // The template vanishes while the dialog is open: the old file stays as it was.
    d = openDialog();
    // The dialog still offers the template it read on opening, but the key behind it is gone from
    // the file.
    writeRegistry("");
    QMessageDialog::clearShownBoxes();
    // This time the chosen file exists and could be written. The export must notice the missing
    // template before it touches the target.
    FileDialogs::setNextFileName(home.filePath("card.reg"));
    QMessageDialog::setNextAnswer(QDialog::Accepted);
    press(*d, "saveButton", QStringLiteral("My Card"));
    EXPECT_EQ(d->result(), QDialog::Rejected);
    boxes = QMessageDialog::shownBoxes();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0].text, QStringLiteral("Unable to open %1\\Java Card\\Cards\\aa01 for reading")
                                 .arg(QStringLiteral("SOFTWARE\\Dunvale\\Morvane\\2.0")));
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), QByteArray("old contents"));
    old.close();

    // Cancelled file dialog: nothing written, the dialog stays.
    writeRegistry(knownCard());
    d = openDialog();
    FileDialogs::setNextFileName(QString());
    press(*d, "saveButton", QStringLiteral("My Card"));
    EXPECT_TRUE(d->isVisible());
    // The only match is the file made at the start, so the cancelled export left nothing under
    // another name either.
    EXPECT_EQ(QDir(home.path()).entryList(QStringList() << QStringLiteral("*.reg")), QStringList{"card.reg"});
}

// With no known card configured the key must be reported: copying it works then too.
TEST_F(UnknownCardTest, CopyPutsTheWholeCardKeyOnTheClipboard)
{
    for (const bool known : {true, false})
    {
        SCOPED_TRACE(known ? "a known card configured" : "no known card");
        copyTheKey(known);
    }
}

void UnknownCardTest::copyTheKey(bool known)
{
    writeRegistry(known ? knownCard() : QByteArray());
    auto d = openDialog();
    QSignalSpy status(d.get(), &QueryUnknown::updateMainStatus);
    auto* edit = child<QLineEdit>(d.get(), "CPLCToken");
    EXPECT_EQ(edit->text(), QString::fromLatin1(cardKey));
    EXPECT_TRUE(edit->isReadOnly());
    // Selects just four characters, starting with the fourth. The copy must take the whole key all
    // the same, and the selection then covers the whole field.
    edit->setSelection(3, 4);
    // Emptied first, so that a text left from the round before cannot pass for this copy.
    QApplication::clipboard()->clear();
    child<QPushButton>(d.get(), "copyButton")->click();
    EXPECT_EQ(QApplication::clipboard()->text(), QString::fromLatin1(cardKey));
    EXPECT_EQ(edit->selectedText(), QString::fromLatin1(cardKey));
    ASSERT_EQ(status.size(), 1);
    EXPECT_EQ(status[0][0].toString(), QStringLiteral("The text was copied successfully."));
    EXPECT_TRUE(d->isVisible());
}

TEST(QueryUnknownMessageTest, ShowsTheWholeAtrAndCopiesTheWholeReport)
{
    // This test has no fixture and may run first or alone, so it makes the global settings itself
    // if they are missing.
    if (configurationSettings == nullptr)
        configurationSettings = new QMap<QString, QString>();
    configurationSettings->clear();
    configurationSettings->insert(QStringLiteral("Product/PROD_VERSION"), QStringLiteral("3.0.0"));
    // The lengths lie next to each other around 52, and 0 stands for no ATR at all. An empty
    // vendor address makes the message name the built-in contact, a set one replaces it.
    struct Case
    {
        int length;
        const char* email;
        const char* contact;
    } cases[] = {
        {51, "", "support@dunvale.invalid"},
        {52, "help@example.org", "help@example.org"},
        {53, "", "support@dunvale.invalid"},
        {0, "", "support@dunvale.invalid"},
    };
    const QString csp = QStringLiteral("Morvane Standard Cryptographic Service Provider");
    for (const Case& c : cases)
    {
        if (vendorSettings == nullptr)
            vendorSettings = new QMap<QString, QString>();
        vendorSettings->clear();
        vendorSettings->insert(QStringLiteral("Vendor/Email"), QString::fromLatin1(c.email));
        const QString atr = QString(c.length, QLatin1Char('3'));
        QueryUnknownMessage d(atr, csp, nullptr);
        d.show();
        const QString shown = d.findChild<QTextEdit*>(QStringLiteral("atrNumber"))->toPlainText();
        // The ATR the user reports, whole at any length.
        EXPECT_EQ(shown, atr) << c.length;
        EXPECT_TRUE(d.findChild<QTextEdit*>(QStringLiteral("message"))
                        ->toPlainText()
                        .contains(QStringLiteral("report this ATR and the type of card to %1.")
                                      .arg(QLatin1String(c.contact))))
            << c.length;
        // Pressed twice with the clipboard emptied in between: copying does not close the dialog
        // and works again.
        for (int i = 0; i < 2; ++i)
        {
            QApplication::clipboard()->clear();
            d.findChild<QPushButton*>(QStringLiteral("okButton"))->click();
            EXPECT_EQ(QApplication::clipboard()->text(),
                      QStringLiteral("CSP : %1\nATR :%2\nVERSION : 3.0.0 (4202)").arg(csp, atr));
            EXPECT_TRUE(d.isVisible());
        }
        // In this dialog okButton copies and cancelButton closes, so closing it counts as
        // Accepted.
        d.findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
        EXPECT_EQ(d.result(), QDialog::Accepted);
    }
    // The maps are shared with other tests in the program, so the entries made here are taken out
    // again.
    vendorSettings->clear();
    configurationSettings->clear();
}
// GoogleTest allows one fixture class per suite name, so this empty class gives the window test a
// suite of its own.
class QueryUnknownWindowTest : public MainWindowFixture
{
};

TEST_F(QueryUnknownWindowTest, TheCardKeyOpensTheDialogAndItsFailureOnlyABox)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    setenv("DUNVALE_HOME", qPrintable(home.path()), 1);
    fake.AddSlot(1, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, "Reader A", "Token A");
    MainWindow& w = open();
    w.show();
    QSignalSpy passes(&w, &MainWindow::tokensRefreshed);
    // After one pass over the slots the token is in the window's list, which the menu command
    // needs before it runs.
    ASSERT_TRUE(passes.wait(60000));
    // Start-up may have shown boxes of its own; from here on the count belongs to the menu
    // command.
    QMessageDialog::clearShownBoxes();

    jc.SetResult("JC_GetCardKey", 0x80002005);
    QMessageDialog::setNextAnswer(QDialog::Accepted);
    w.onMenu_Token_QueryUnknownToken();
    auto boxes = QMessageDialog::shownBoxes();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0].kind, int(QMessageDialog::Error));
    EXPECT_EQ(boxes[0].text, QStringLiteral("The token is not recognised as a Java Card (0x80002005)."));
    // A failed key query ends with the box: the registration dialog is not even created.
    EXPECT_EQ(w.findChild<QueryUnknown*>(), nullptr);

    jc.SetResult("JC_GetCardKey", 0);
    // The 14 bytes appear as 28 lowercase hex digits, small ones with a leading zero: C0 FF EE 19
    // 01 becomes c0ffee1901.
    const unsigned char key[14] = {0xC0, 0xFF, 0xEE, 0x19, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAB};
    jc.SetAnswer("JC_GetCardKey", 0, key, sizeof key);
    QString shown;
    QTimer poll;
    // The menu command returns only when the dialog is closed, so the timer reads the key and
    // cancels from inside that call.
    QObject::connect(&poll, &QTimer::timeout, &w,
                     [&]
                     {
                         QueryUnknown* d = w.findChild<QueryUnknown*>();
                         if (d == nullptr || !d->isVisible())
                             return;
                         poll.stop();
                         shown = d->findChild<QLineEdit*>(QStringLiteral("CPLCToken"))->text();
                         d->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
                     });
    poll.start(5);
    w.onMenu_Token_QueryUnknownToken();
    EXPECT_EQ(shown, QStringLiteral("c0ffee19010203040506070809ab"));
    // The dialog is gone once the command has returned, not merely hidden, so a next call starts
    // with a new one.
    EXPECT_EQ(w.findChild<QueryUnknown*>(), nullptr);
    // Still the one box of the failed attempt: cancelling reports nothing.
    EXPECT_EQ(QMessageDialog::shownBoxes().size(), 1);
    // The folder goes at the end of this test, so the variable must not go on naming it.
    unsetenv("DUNVALE_HOME");
}
} // namespace
