/*
 * Checks what QOSManager reports on Linux: product values and card models from a registry text
 * file, installed libraries, the system description and shortcut texts. The registry tests write
 * their file into a temporary home, start logging, call QOSManager and then count the error lines
 * in the log. The home variable, the library paths and the log settings are shared by the whole
 * process, so the fixture saves or resets them around each test.
 */
#include "Configuration.h"
#include "Log.h"
#include "QOSManager.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QShortcut>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
// The shared registry read from a fixture in a temporary DUNVALE_HOME.
class QOSManagerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        const char* old = getenv("DUNVALE_HOME");
        hadHome = old != nullptr;
        // Copied into a string because the pointer from getenv may not survive the setenv below.
        // hadHome is kept apart, since an unset variable is not the same as an empty one.
        savedHome = old ? old : "";
        setenv("DUNVALE_HOME", qPrintable(dir.path()), 1);
        // QFile does not create folders, so this one must exist before writeRegistry() opens its
        // file.
        QDir().mkpath(dir.filePath(".morvane"));
        savedLib = libPath;
        savedLib64 = lib64Path;
    }

    // Also stops logging for tests that end before logText(), so the log is closed before dir
    // removes the folder.
    void TearDown() override
    {
        if (hadHome)
            setenv("DUNVALE_HOME", savedHome.c_str(), 1);
        else
            unsetenv("DUNVALE_HOME");
        libPath = savedLib;
        lib64Path = savedLib64;
        stopLogging();
        setLogType(LOG_TYPE_OFF);
        setLogLevel(LOG_INFO);
    }

    // Replaces the whole registry. The header ends with the 2.0 key, so the lines in product
    // become values of that key, while cards has to bring its own section lines.
    void writeRegistry(const QByteArray& product, const QByteArray& cards = QByteArray())
    {
        QFile file(dir.filePath(".morvane/registry"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software]\n\n[HKEY_LOCAL_MACHINE\\Software\\Dunvale]\n\n"
                   "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane]\n\n"
                   "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0]\n" +
                   product + "\n" + cards);
    }

    void logToFile() { ASSERT_EQ(startLogging(LOG_MODE_EXPERT, LOG_TYPE_FILE, LOG_DEBUG, logPath()), 0u); }

    // Stops logging before reading, so a test calls this once, after the last call whose log lines
    // it wants to count.
    QString logText()
    {
        stopLogging();
        QFile file(logPath());
        file.open(QIODevice::ReadOnly);
        return QString::fromLatin1(file.readAll());
    }

    QString logPath() const { return dir.filePath("zedka.log"); }

    QTemporaryDir dir;
    bool hadHome = false;
    std::string savedHome;
    QString savedLib;
    QString savedLib64;
};

TEST_F(QOSManagerTest, ProductValuesByTypeWithTheirErrorLines)
{
    // Two values have the other type on purpose: ProductName is a number read as a string, and
    // ProductVersion a string read as a number. Each gives an empty result or 0 and one 0x80001003
    // line. ProductBuild is absent and gives the single 0x2 line. The distributor version 0x2a is
    // 42.
    writeRegistry("\"ProductName\"=dword:00000007\n\"ProductVersion\"=\"3.0.0\"\n"
                  "\"ProductDistributorVersion\"=dword:0000002a\n\"ProductDistributor\"=\"Dunvale\"\n");
    logToFile();
    EXPECT_EQ(QOSManager::getStringInRegistry("ProductVersion"), QString("3.0.0"));
    EXPECT_EQ(QOSManager::getStringInRegistry("ProductDistributor"), QString("Dunvale"));
    EXPECT_EQ(QOSManager::getIntegerInRegistry("ProductDistributorVersion"), 42u);
    EXPECT_EQ(QOSManager::getStringInRegistry("ProductBuild"), QString());
    EXPECT_EQ(QOSManager::getStringInRegistry("ProductName"), QString());
    EXPECT_EQ(QOSManager::getIntegerInRegistry("ProductVersion"), 0u);
    const QString text = logText();
    EXPECT_EQ(text.count("Error reading the value from registry:(0x2)"), 1) << qPrintable(text);
    EXPECT_EQ(text.count("Error reading the value from registry:(0x80001003)"), 2) << qPrintable(text);
}

TEST_F(QOSManagerTest, CardModelsKeepEveryRecordWhenAValueIsUnreadable)
{
    // Three cards: Alpha is complete, Long has a Model of 20 bytes that cannot be read, and NoMask
    // lacks its Mask. The failing value stays empty while the rest of the record is kept, which
    // makes two error lines; the one for the absent Mask carries error 2.
    writeRegistry("\"ProductName\"=\"Morvane\"\n",
                  "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\Cards]\n\n"
                  "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\Cards\\Alpha]\n"
                  "\"Model\"=hex:3b,02,14\n\"Mask\"=hex:ff,ff,00\n\n"
                  "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\Cards\\Long]\n"
                  "\"Model\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13\n"
                  "\"Mask\"=hex:ff\n\n"
                  "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\Cards\\NoMask]\n"
                  "\"Model\"=hex:3b,99\n");
    logToFile();
    QList<SmartCardModel> models;
    EXPECT_EQ(QOSManager::enumerateSupportedSmartCards(models), 0u);
    ASSERT_EQ(models.size(), 3);
    EXPECT_EQ(models[0].name, QString("Alpha"));
    EXPECT_EQ(models[0].model, QByteArray("\x3b\x02\x14", 3));
    // The explicit length keeps the final zero byte in the comparison.
    EXPECT_EQ(models[0].mask, QByteArray("\xff\xff\x00", 3));
    EXPECT_EQ(models[1].name, QString("Long"));
    EXPECT_TRUE(models[1].model.isEmpty());
    EXPECT_EQ(models[1].mask, QByteArray("\xff"));
    EXPECT_EQ(models[2].name, QString("NoMask"));
    EXPECT_EQ(models[2].model, QByteArray("\x3b\x99", 2));
    EXPECT_TRUE(models[2].mask.isEmpty());
    const QString text = logText();
    EXPECT_EQ(text.count("Error in QueryValue. Error = "), 2) << qPrintable(text);
    EXPECT_TRUE(text.contains("Error in QueryValue. Error = 2")) << qPrintable(text);

    // Without a Cards key the call still succeeds and the list stays empty.
    writeRegistry("\"ProductName\"=\"Morvane\"\n");
    QList<SmartCardModel> none;
    EXPECT_EQ(QOSManager::enumerateSupportedSmartCards(none), 0u);
    EXPECT_TRUE(none.isEmpty());
}

TEST_F(QOSManagerTest, UnsupportedOperationsLeaveTheirArgumentsAlone)
{
    // The arguments hold values beforehand, so that a call which clears or fills them before
    // returning its error is noticed.
    QList<SmartCardInfo> cards{SmartCardInfo{"x", "a", "m", "p"}};
    EXPECT_EQ(QOSManager::enumerateSupportedSmartCards(cards), 0x80001006u);
    EXPECT_EQ(cards.size(), 1);
    SmartCardInfo info{"keep", {}, {}, {}};
    EXPECT_EQ(QOSManager::getSmartCardInfo("3b", info), 0x80001006u);
    EXPECT_EQ(info.name, QString("keep"));
    QByteArray id("id");
    EXPECT_EQ(QOSManager::findSystemDigitalID(id), 0x80001006u);
    EXPECT_EQ(id, QByteArray("id"));
}

TEST_F(QOSManagerTest, LibrariesAsLinkPlainFileAndLib64Only)
{
    // The trailing slash is needed because folder and file name are joined by plain concatenation,
    // here and in the expected paths.
    const QString lib = dir.filePath("lib") + "/";
    const QString lib64 = dir.filePath("lib64") + "/";
    QDir().mkpath(lib);
    QDir().mkpath(lib64);
    auto touch = [](const QString& path)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    };
    // Three layouts: a link with an absolute target, a plain file without a link, and a link with
    // a relative target that exists just in lib64. The version comes from the name behind the
    // link, 3.5.0 for libdunvalep11.so.3, and from the file's own name where there is no link,
    // giving 3.
    touch(lib + "libdunvalep11.so.3.5.0");
    ASSERT_TRUE(QFile::link(lib + "libdunvalep11.so.3.5.0", lib + "libdunvalep11.so.3"));
    touch(lib + "libdunvalejc.so.3");
    touch(lib64 + "libdunvaledlg.so.3.1.2");
    ASSERT_TRUE(QFile::link("libdunvaledlg.so.3.1.2", lib64 + "libdunvaledlg.so.3"));
    libPath = lib;
    lib64Path = lib64;

    QVector<LibraryInfo> libraries;
    EXPECT_EQ(QOSManager::enumerateLibrariesInfos(libraries), 0u);
    ASSERT_EQ(libraries.size(), 4);
    struct Expected
    {
        QString path, description, name, version;
        bool found;
    };
    // A library that is not found is still listed, with its lib64 path, its full file name as the
    // name and an empty version.
    const Expected expected[] = {
        {lib + "libdunvalejc.so.3", "Java Card Handling Library", "libdunvalejc.so", "3", true},
        {lib + "libdunvalep11.so.3", "PKCS #11 Cryptoki Library", "libdunvalep11.so", "3.5.0", true},
        {lib64 + "libdunvaledlglib.so.3", "Dialog Library", "libdunvaledlglib.so.3", "", false},
        {lib64 + "libdunvaledlg.so.3", "Common dialogs", "libdunvaledlg.so", "3.1.2", true},
    };
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(libraries[i].path, expected[i].path) << i;
        EXPECT_EQ(libraries[i].description, expected[i].description) << i;
        EXPECT_EQ(libraries[i].name, expected[i].name) << i;
        EXPECT_EQ(libraries[i].version, expected[i].version) << i;
        EXPECT_EQ(libraries[i].found, expected[i].found) << i;
    }
}

TEST_F(QOSManagerTest, SystemDescriptionAndKeySequences)
{
    OSInformation info;
    EXPECT_EQ(QOSManager::getOSInformation(info), 0u);
    EXPECT_EQ(info.name, QString("Linux"));
    // The version text ends in a comma, the kernel version, a space and the processor
    // architecture; what comes before that is left open.
    EXPECT_TRUE(info.version.endsWith(" " + QSysInfo::currentCpuArchitecture())) << qPrintable(info.version);
    EXPECT_TRUE(info.version.contains(", " + QSysInfo::kernelVersion() + " ")) << qPrintable(info.version);
    EXPECT_EQ(info.platform, QGuiApplication::platformName());

    EXPECT_EQ(keySequenceFromText("Alt+T"), QKeySequence(Qt::ALT | Qt::Key_T));
    // Declared before the shortcut, so it is destroyed after it. The other way round the widget,
    // as parent, would delete a shortcut that lives on the stack.
    QWidget widget;
    QShortcut shortcut(QKeySequence(Qt::ALT | Qt::Key_T), &widget);
    EXPECT_EQ(shortcutText(&shortcut), QString("Alt+T"));
    emptyWidgetHook(&widget);
}
} // namespace
