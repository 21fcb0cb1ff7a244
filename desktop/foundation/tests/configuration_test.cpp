/*
 * Runs the configuration loader against a small installation built in a temporary folder, by
 * pointing the global path texts and the application folder into it. A typical case writes the
 * files with installAll(), changes or removes one of them, calls load() and then compares the
 * return code, the detail text and the merged settings. The path texts, the settings maps and the
 * environment are process-wide state, so the fixtures save or reset them around a case. The
 * language cases run in a child process instead, and the last test reads the shipped configuration
 * directly, without the loader.
 */
#include "ChildProcess.h"
#include "Configuration.h"
#include "ResultCodes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <functional>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Makes the parent folders first, so a case can name a deep path in a fresh tree, and truncates,
// so a second call replaces the file. A failed ASSERT here returns from this helper only; the
// calling test records the failure and goes on.
void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// An installation tree, two library folders, a documents folder and a program
// folder, all in one temporary folder; the path texts point into it.
class ConfigurationTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        // TearDown() restores these by index, so the order here (data root, lib, lib64, documents,
        // sysconf) must match the one there.
        saved = QStringList{dataRootPath, libPath, lib64Path, documentsPath, sysconfRootPath};
        dataRootPath = path("share/morvane");
        sysconfRootPath = path("etc/morvane");
        libPath = path("lib/");
        lib64Path = path("lib64/");
        documentsPath = path("Documents/");
        // This folder is named but not created; cases that read files through it make it
        // themselves.
        setApplicationFolderForTesting(path("build/desktop/app/bin"));
        // A value inherited from the calling shell would send the cases to the developer tree.
        qunsetenv("DEBUG_KELMO_DEV");
        QDir().mkpath(path("lib"));
        QDir().mkpath(path("lib64"));
        QDir().mkpath(path("Documents"));
    }

    void TearDown() override
    {
        dataRootPath = saved[0];
        libPath = saved[1];
        lib64Path = saved[2];
        documentsPath = saved[3];
        sysconfRootPath = saved[4];
        setApplicationFolderForTesting(QString());
        qunsetenv("DEBUG_KELMO_DEV");
        freeSettings();
        // Some cases use these maps without calling load(), so the pointers must be valid and the
        // maps empty when the next case begins.
        configurationSettings = new QMap<QString, QString>;
        oidSettings = new QMap<QString, QString>;
        vendorSettings = new QMap<QString, QString>;
    }

  public:
    // Public, unlike the rest of the fixture, because the lambdas in failureCases call it from
    // outside the class.
    QString path(const QString& relative) const { return root.path() + QLatin1Char('/') + relative; }

  protected:
    // Everything a successful start needs; each case takes one piece away.
    void
    installAll(const QByteArray& configuration = "[Product]\nLanguage=en\n[Actions]\nAboutVendorAction=on\n")
    {
        writeFile(path("share/morvane/configuration.ini"), configuration);
        writeFile(path("share/morvane/oids.ini"), "[OIDS]\n2.5.4.3=Common Name\n");
        writeFile(path("share/morvane/vendor/properties.ini"),
                  "[Vendor]\nEmail=\"support@dunvale.invalid\"\n");
        // Empty files are enough for a load to succeed, so these stand for presence and not for
        // usable libraries. They go into lib alone; lib64 stays empty until a case fills it.
        writeFile(path("lib/libdunvalep11.so.3"), "");
        writeFile(path("lib/libdunvalejc.so.3"), "");
    }

    quint32 load()
    {
        // Emptied first, so a comparison sees only the text of this call and not one left by an
        // earlier load.
        detail.clear();
        return loadConfiguration(detail);
    }

    QTemporaryDir root;
    QStringList saved;
    QString detail;
};

TEST_F(ConfigurationTest, CompleteInstallationLoadsAndComputesTheSystemKeys)
{
    // The values under Actions, Menus and System are deliberately the opposite of, or different
    // from, what is expected below. They show that the loader's computed values replace those in
    // the file: TasksMenu goes from on to off, TrayIcon from off to on, and Direction from rtl to
    // ltr because the language is en.
    installAll("[Product]\nLanguage=en\n[Actions]\nTransferDigitalIDAction=on\n[Menus]\nTasksMenu=on\n"
               "[System]\nTrayIcon=off\nThemeFolder=/elsewhere\nDirection=rtl\nPKC11LibPath=/x\n");
    ASSERT_EQ(load(), 0u) << qPrintable(detail);
    EXPECT_EQ(readSetting("Actions/TransferDigitalIDAction"), "off");
    EXPECT_EQ(readSetting("Menus/TasksMenu"), "off");
    EXPECT_EQ(readSetting("System/TrayIcon"), "on");
    EXPECT_EQ(readSetting("System/PKC11LibPath"), path("lib/libdunvalep11.so.3"));
    EXPECT_EQ(readSetting("System/JAVACARDLibPath"), path("lib/libdunvalejc.so.3"));
    EXPECT_EQ(readSetting("System/Direction"), "ltr");
    EXPECT_EQ(readSetting("System/ThemeFolder"), "://defaulttheme/");
    EXPECT_EQ(readSetting("Product/Language"), "en");
    EXPECT_EQ(oidName("OIDS/2.5.4.3"), "Common Name");
    EXPECT_EQ(vendorProperty("Vendor/Email"), "support@dunvale.invalid");
    EXPECT_EQ(readSetting("No/SuchKey"), QString());
    EXPECT_EQ(readSetting("product/language"), QString()) << "keys are case-sensitive";
}

// The local file in /etc replaces the installed defaults key by key, the installed one alone
// without it, and the shipped local file changes nothing until an administrator edits it; the
// developer tree reads neither.
TEST_F(ConfigurationTest, TheLocalConfigurationWinsOverTheInstalledOne)
{
    QFile shippedLocal(QStringLiteral(ZEDKA_SYSCONF_SOURCE "/configuration.ini"));
    ASSERT_TRUE(shippedLocal.open(QIODevice::ReadOnly));
    // The table below keeps a bare pointer into this array, so the array has to outlive the loop
    // and stay unmodified.
    const QByteArray shipped = shippedLocal.readAll();
    const struct
    {
        const char* name;
        const char* local; // null: no local file
        // True sets the environment switch and puts the installed text into build/data_desk,
        // instead of the share folder.
        bool developer;
        const char* logMode;
        const char* server;
    } cases[] = {
        {"none", nullptr, false, "basic", "https://ra.one.invalid/"},
        {"shipped", shipped.constData(), false, "basic", "https://ra.one.invalid/"},
        {"edited", "[Product]\nLogMode=extensive\n[PREFIXES_TEVRA]\nKRN_CERT=https://ra.local.invalid/\n",
         false, "extensive", "https://ra.local.invalid/"},
        {"developer", "[Product]\nLogMode=extensive\n", true, "basic", "https://ra.one.invalid/"},
    };
    for (const auto& c : cases)
    {
        // Rows share one temporary folder, so the local file of the row before has to go, or
        // "none" would not be a row without one if it were moved.
        QDir(path("etc")).removeRecursively();
        // A null pointer would convert to an empty QByteArray and leave an empty local file, which
        // is not the same case as no file.
        if (c.local != nullptr)
            writeFile(path("etc/morvane/configuration.ini"), c.local);
        const QByteArray installed =
            "[Product]\nLanguage=en\nLogMode=basic\n[PREFIXES_TEVRA]\nKRN_CERT=https://ra.one.invalid/\n";
        if (c.developer)
        {
            qputenv("DEBUG_KELMO_DEV", "1");
            writeFile(path("build/data_desk/configuration.ini"), installed);
            // The developer path climbs out of this folder with "..", and the file system resolves
            // that only through folders that exist.
            QDir().mkpath(path("build/desktop/app/bin"));
            writeFile(path("lib/libdunvalep11.so.3"), "");
            writeFile(path("lib/libdunvalejc.so.3"), "");
        }
        else
        {
            qunsetenv("DEBUG_KELMO_DEV");
            installAll(installed);
        }
        ASSERT_EQ(load(), 0u) << c.name << qPrintable(detail);
        EXPECT_EQ(readSetting("Product/LogMode"), c.logMode) << c.name;
        // In the "edited" row the local file sets LogMode and KRN_CERT but no Language. The first
        // two change to the local values, while Language stays en from the installed file, which
        // shows a merge by key and not a replacement of the whole file.
        EXPECT_EQ(readSetting("PREFIXES_TEVRA/KRN_CERT"), c.server) << c.name;
        EXPECT_EQ(readSetting("Product/Language"), "en") << c.name;
    }
}

TEST_F(ConfigurationTest, DefaultThemeColoursComeFromTheBundle)
{
    installAll();
    ASSERT_EQ(load(), 0u) << qPrintable(detail);
    const QStringList keys = keysWithPrefix("Theme/");
    // Fatal on a wrong count, since the order and value checks that follow rest on the full set of
    // colours.
    ASSERT_EQ(keys.size(), 21);
    EXPECT_LT(keys.indexOf("Theme/ALARM_COLOR_MEDIUM"), keys.indexOf("Theme/ALARM_FONTCOLOR"));
    QStringList sorted = keys;
    sorted.sort();
    EXPECT_EQ(keys, sorted);
    EXPECT_EQ(readSetting("Theme/PRIMARY_COLOR_VERYLIGHT"), "#54a1b1")
        << "the comment is no part of the value";
    EXPECT_EQ(readSetting("Theme/SELECTEDTREEITEM_FONTCOLOR"), "black");
}

// One way to damage a complete installation, with the result expected from the load after it.
struct FailureCase
{
    const char* name;
    std::function<void(ConfigurationTest&)> breakIt;
    quint32 code;
    // A function and not a fixed text, because the expected detail contains the temporary folder,
    // which is known only once the fixture of the running case exists.
    std::function<QString(ConfigurationTest&)> detail;
};

class ConfigurationFailureTest : public ConfigurationTest, public ::testing::WithParamInterface<FailureCase>
{
};

// Starts from an installation that would load, applies the one damage, then loads. Both checks are
// non-fatal, so a wrong code still shows the detail text that came with it.
TEST_P(ConfigurationFailureTest, GivesTheCodeAndTheDetail)
{
    installAll();
    GetParam().breakIt(*this);
    EXPECT_EQ(load(), GetParam().code);
    EXPECT_EQ(detail, GetParam().detail(*this));
}

const FailureCase failureCases[] = {
    {"ConfigurationMissing",
     [](ConfigurationTest& t) { QFile::remove(t.path("share/morvane/configuration.ini")); },
     ZEDKA_CONFIGURATION_MISSING,
     [](ConfigurationTest& t) { return t.path("share/morvane/configuration.ini"); }},
    {"VendorFolderMissingWithAboutVendorOn",
     [](ConfigurationTest& t) { QDir(t.path("share/morvane/vendor")).removeRecursively(); },
     ZEDKA_VENDOR_INFORMATION_MISSING, [](ConfigurationTest& t) { return t.path("share/morvane/vendor/"); }},
    {"TokenLibraryMissing", [](ConfigurationTest& t) { QFile::remove(t.path("lib/libdunvalep11.so.3")); },
     ZEDKA_COMPONENT_MISSING,
     [](ConfigurationTest& t) {
         // The detail names both places searched, lib before lib64, in one sentence. Wording and
         // order are compared exactly.
         return t.path("lib/libdunvalep11.so.3") + " and " + t.path("lib64/libdunvalep11.so.3") +
                " not found.";
     }},
    {"BothLibrariesMissingNamesTheTokenLibrary",
     [](ConfigurationTest& t)
     {
         // With both files gone the detail still speaks of the token library alone, which fixes
         // the order of the checks: token library first, JavaCard library second.
         QFile::remove(t.path("lib/libdunvalep11.so.3"));
         QFile::remove(t.path("lib/libdunvalejc.so.3"));
     },
     ZEDKA_COMPONENT_MISSING,
     [](ConfigurationTest& t) {
         return t.path("lib/libdunvalep11.so.3") + " and " + t.path("lib64/libdunvalep11.so.3") +
                " not found.";
     }},
    {"JavaCardLibraryMissing", [](ConfigurationTest& t) { QFile::remove(t.path("lib/libdunvalejc.so.3")); },
     ZEDKA_COMPONENT_MISSING,
     [](ConfigurationTest& t) {
         return t.path("lib/libdunvalejc.so.3") + " and " + t.path("lib64/libdunvalejc.so.3") + " not found.";
     }},
    {"ExternalThemeMissing",
     [](ConfigurationTest& t)
     {
         // Replaces the configuration from installAll() with one that asks for an external theme
         // whose folder was not made. The relative Theme value is resolved against the data root,
         // as the expected detail shows.
         writeFile(t.path("share/morvane/configuration.ini"),
                   "[Product]\nThemeType=external\nTheme=themes/blue\n");
     },
     ZEDKA_THEME_FOLDER_MISSING, [](ConfigurationTest& t) { return t.path("share/morvane/themes/blue"); }},
};

// The row's name becomes part of the test name, so names have to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Failures, ConfigurationFailureTest, ::testing::ValuesIn(failureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(ConfigurationTest, MissingConfigurationLeavesTheMapsEmpty)
{
    // The OID file is still in place here, so an empty OID map shows that a load without a
    // configuration does not leave OIDs behind. The vendor map is the exception, being filled
    // earlier in the load.
    installAll();
    QFile::remove(path("share/morvane/configuration.ini"));
    ASSERT_EQ(load(), quint32(ZEDKA_CONFIGURATION_MISSING));
    EXPECT_TRUE(configurationSettings->isEmpty());
    EXPECT_TRUE(oidSettings->isEmpty());
    EXPECT_EQ(vendorProperty("Vendor/Email"), "support@dunvale.invalid") << "read before the configuration";
}

TEST_F(ConfigurationTest, AboutVendorTestIsCaseSensitive)
{
    // "On" does not count as "on", so the vendor folder is not required and its absence is no
    // error. With "on" the same missing folder gives ZEDKA_VENDOR_INFORMATION_MISSING in the
    // failure cases.
    installAll("[Actions]\nAboutVendorAction=On\n");
    QDir(path("share/morvane/vendor")).removeRecursively();
    EXPECT_EQ(load(), 0u) << qPrintable(detail);
    EXPECT_TRUE(vendorSettings->isEmpty());
}

TEST_F(ConfigurationTest, TokenLibraryOnlyInTheSecondFolder)
{
    installAll();
    // The token library moves to lib64 while the JavaCard library stays in lib. Both are found, so
    // the folder is looked for per library and not chosen once for the pair.
    QFile::remove(path("lib/libdunvalep11.so.3"));
    writeFile(path("lib64/libdunvalep11.so.3"), "");
    ASSERT_EQ(load(), 0u) << qPrintable(detail);
    EXPECT_EQ(readSetting("System/PKC11LibPath"), path("lib64/libdunvalep11.so.3"));
    EXPECT_EQ(readSetting("System/JAVACARDLibPath"), path("lib/libdunvalejc.so.3"));
}

TEST_F(ConfigurationTest, ExternalThemeAndItsSettingsOverrideEverything)
{
    installAll("[Product]\nThemeType=external\nTheme=themes/blue\nLanguage=ar\n");
    // The theme file lies in the theme's common subfolder and is merged after the computed keys,
    // so its [System] section can replace ThemeFolder. Its one [Theme] key is the whole Theme/ set
    // afterwards, which shows that the bundled default colours are not mixed in.
    writeFile(path("share/morvane/themes/blue/common/theme.ini"),
              "[Theme]\nPRIMARY_FONTCOLOR=navy\n[System]\nThemeFolder=/changed\n");
    ASSERT_EQ(load(), 0u) << qPrintable(detail);
    EXPECT_EQ(readSetting("Theme/PRIMARY_FONTCOLOR"), "navy");
    EXPECT_EQ(readSetting("System/ThemeFolder"), "/changed") << "theme.ini may override computed keys";
    EXPECT_EQ(keysWithPrefix("Theme/"), QStringList{"Theme/PRIMARY_FONTCOLOR"});
    EXPECT_EQ(readSetting("System/Direction"), "rtl");
}

TEST_F(ConfigurationTest, QuotedValuesKeepTheirCommas)
{
    // QSettings reads an unquoted comma as a list separator. "on, off" becomes a list of two, and
    // such a list converted to a single string is empty, whereas the quoted version text keeps its
    // comma.
    installAll("[Product]\nPROD_VERSION=\"3.0, build 7\"\nRebrand=on, off\n");
    ASSERT_EQ(load(), 0u);
    EXPECT_EQ(readSetting("Product/PROD_VERSION"), "3.0, build 7");
    EXPECT_EQ(readSetting("Product/Rebrand"), QString()) << "unquoted, the INI reader makes it a list";
}

TEST_F(ConfigurationTest, GeneralSectionKeysHaveNoPrefix)
{
    // QSettings gives no section prefix to keys that stand before the first section or under
    // [General], so both are found by their bare names.
    installAll("TopLevel=1\n[General]\nAlso=2\n");
    ASSERT_EQ(load(), 0u);
    EXPECT_EQ(readSetting("TopLevel"), "1");
    EXPECT_EQ(readSetting("Also"), "2");
}

TEST_F(ConfigurationTest, ThemeFilePaths)
{
    // The two keys that theme paths are built from are set by hand; no load is needed.
    configurationSettings->insert("System/ThemeFolder", "://defaulttheme/");
    configurationSettings->insert("System/Direction", "rtl");
    // Paths under "common/" are shared by both text directions and get no direction folder; others
    // get "rtl" or "ltr" inserted. The doubled slash comes from a ThemeFolder that already ends in
    // one, and the exists() checks below show that the resources are still found.
    EXPECT_EQ(themeFilePath("common/DroidSans.ttf"), "://defaulttheme//common/DroidSans.ttf");
    EXPECT_EQ(themeFilePath("icons/icon_certificate_token.png"),
              "://defaulttheme//rtl/icons/icon_certificate_token.png");
    // The "common/" test is case-sensitive, so this one is treated as a path that depends on
    // direction.
    EXPECT_EQ(themeFilePath("Common/x.png"), "://defaulttheme//rtl/Common/x.png");
    EXPECT_TRUE(QFile::exists(themeFilePath("icons/icon_certificate_token.png")));
    EXPECT_TRUE(QFile::exists(themeFilePath("common/DroidSans.ttf")));
}

struct DeveloperSwitchCase
{
    const char* name;
    const char* value; // nullptr: unset
    bool developer;
};

class DeveloperSwitchTest : public ConfigurationTest,
                            public ::testing::WithParamInterface<DeveloperSwitchCase>
{
};

TEST_P(DeveloperSwitchTest, OnlyExactlyOneSelectsTheDeveloperTree)
{
    // SetUp() has already removed the variable, so the row with a null value needs no step of its
    // own. An empty value is a separate row, because the variable is then set.
    if (GetParam().value)
        qputenv("DEBUG_KELMO_DEV", GetParam().value);
    // The three ".." steps lead from bin over app and desktop up to build, so this names
    // build/data_desk. The functions return the text unresolved, and it is compared in that form.
    const QString dev = path("build/desktop/app/bin") + "/../../../data_desk/";
    if (GetParam().developer)
    {
        EXPECT_EQ(logDirectory(), dev + "log/");
        EXPECT_EQ(userConfigFilePath(), dev + "zedkaconf.ini");
        EXPECT_EQ(dataDirectory(), dev);
        EXPECT_EQ(oidsFilePath(), dev + "oids.ini");
        EXPECT_EQ(configurationFilePath(), dev + "configuration.ini");
        EXPECT_EQ(vendorDirectory(), dev + "vendor/");
    }
    else
    {
        EXPECT_EQ(logDirectory(), path("Documents/"));
        // documentsPath ends in a slash and another is added, so the doubled slash belongs to the
        // exact text expected.
        EXPECT_EQ(userConfigFilePath(), path("Documents/") + "/zedkaconf.ini");
        EXPECT_EQ(dataDirectory(), path("share/morvane/"));
        EXPECT_EQ(oidsFilePath(), path("share/morvane/oids.ini"));
        EXPECT_EQ(configurationFilePath(), path("share/morvane/configuration.ini"));
        EXPECT_EQ(vendorDirectory(), path("share/morvane/vendor/"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, DeveloperSwitchTest,
    ::testing::Values(DeveloperSwitchCase{"One", "1", true}, DeveloperSwitchCase{"OneBlank", "1 ", false},
                      DeveloperSwitchCase{"True", "true", false}, DeveloperSwitchCase{"Empty", "", false},
                      DeveloperSwitchCase{"Unset", nullptr, false}),
    [](const ::testing::TestParamInfo<DeveloperSwitchCase>& info) { return info.param.name; });

TEST_F(ConfigurationTest, DeveloperTreeLoadsFromBesideTheProgram)
{
    qputenv("DEBUG_KELMO_DEV", "1");
    // Neither an OID file nor a vendor folder is written here, and the load still succeeds: the
    // configuration does not turn AboutVendorAction on. The two libraries are still looked for in
    // libPath, not in the developer tree.
    writeFile(path("build/data_desk/configuration.ini"), "[Product]\nLogFile=dev.txt\n");
    writeFile(path("lib/libdunvalep11.so.3"), "");
    writeFile(path("lib/libdunvalejc.so.3"), "");
    QDir().mkpath(path("build/desktop/app/bin"));
    ASSERT_EQ(load(), 0u) << qPrintable(detail);
    EXPECT_EQ(readSetting("Product/LogFile"), "dev.txt");
}

TEST_F(ConfigurationTest, UserSettingsFileIsOwnerOnly)
{
    const QString file = userConfigFilePath();
    EXPECT_EQ(readUserSetting("Preferences/HostName"), QString());
    EXPECT_FALSE(QFile::exists(file)) << "reading makes no file";

    // The comma checks that a written value is read back as one string and not as a list.
    EXPECT_EQ(writeUserSetting("Preferences/Password", "s3cret, with comma"), 0u);
    ASSERT_TRUE(QFile::exists(file));
    struct stat info = {};
    ASSERT_EQ(stat(QFile::encodeName(file).constData(), &info), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner, nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(readUserSetting("Preferences/Password"), "s3cret, with comma");
    EXPECT_EQ(readUserSetting("Preferences/HostName"), QString());

    // Widens the file behind the program's back. The next write has to bring it back to 0600 and
    // keep the Password entry while adding Port.
    ASSERT_EQ(chmod(QFile::encodeName(file).constData(), 0644), 0);
    EXPECT_EQ(writeUserSetting("Preferences/Port", "3128"), 0u);
    ASSERT_EQ(stat(QFile::encodeName(file).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "a wider file from before is narrowed";
    EXPECT_EQ(readUserSetting("Preferences/Password"), "s3cret, with comma");
    EXPECT_EQ(readUserSetting("Preferences/Port"), "3128");
}

TEST_F(ConfigurationTest, UserSettingsFolderIsMadeWhenMissing)
{
    // SetUp() made Documents but not this folder, so the write has to create it before it can
    // store anything.
    documentsPath = path("NewDocuments/");
    EXPECT_EQ(writeUserSetting("System/IgnoredCertificates", "$0A:FF$01:02"), 0u);
    EXPECT_EQ(readUserSetting("System/IgnoredCertificates"), "$0A:FF$01:02");
}

// HOME unset or empty (a service, `env -i`) gives the account's home from the password
// database; a HOME that is set is left as it stands, and so are the folders taken from it.
struct HomeCase
{
    const char* name;
    const char* home; // null: unset
    bool account;     // the account's home expected
};

// GoogleTest finds this overload by the type's namespace. Without it, a failing row would be
// printed as the raw bytes of the struct, which hold pointers and say nothing about the row.
void PrintTo(const HomeCase& row, std::ostream* os)
{
    *os << row.name;
}

// Adds to the base fixture the state that a changed HOME touches: two environment variables and
// the default dialog folder.
class HomeTest : public ConfigurationTest, public ::testing::WithParamInterface<HomeCase>
{
  protected:
    void SetUp() override
    {
        ConfigurationTest::SetUp();
        savedHome = qgetenv("HOME");
        // qgetenv() gives an empty array both for an unset and for an empty variable. The flag
        // keeps the two apart, so that TearDown() restores the one that was there.
        hadHome = qEnvironmentVariableIsSet("HOME");
        savedDialogFolder = defaultFileDialogFolder;
        savedConfig = qgetenv("XDG_CONFIG_HOME");
        hadConfig = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        // No user-dirs.dirs of the machine's user moves the Documents folder elsewhere.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(path("config")));
    }
    void TearDown() override
    {
        if (hadHome)
            qputenv("HOME", savedHome);
        else
            qunsetenv("HOME");
        if (hadConfig)
            qputenv("XDG_CONFIG_HOME", savedConfig);
        else
            qunsetenv("XDG_CONFIG_HOME");
        defaultFileDialogFolder = savedDialogFolder;
        // Called last, as the reverse of SetUp(); it also puts back documentsPath, which the
        // tested call may have changed.
        ConfigurationTest::TearDown();
    }

    QByteArray savedHome;
    bool hadHome = false;
    QString savedDialogFolder;
    QByteArray savedConfig;
    bool hadConfig = false;
};

TEST_P(HomeTest, TheLogAndSettingsFollowTheAccountsHome)
{
    const HomeCase& row = GetParam();
    const struct passwd* account = getpwuid(geteuid());
    ASSERT_NE(account, nullptr);
    // Copied out at once, because getpwuid() returns static storage that a later call in the
    // process may overwrite.
    const QString accountHome = QFile::decodeName(account->pw_dir);
    if (row.home)
        qputenv("HOME", row.home);
    else
        qunsetenv("HOME");
    const QString before = documentsPath;

    useAccountHomeWhenUnset();

    if (!row.account)
    {
        // The row's HOME does not exist on disk and is still kept, so a value that is set counts
        // even if it is unusable as a folder.
        EXPECT_EQ(qgetenv("HOME"), QByteArray(row.home));
        EXPECT_EQ(documentsPath, before);
        return;
    }
    EXPECT_EQ(QFile::decodeName(qgetenv("HOME")), accountHome);
    EXPECT_EQ(logDirectory(), accountHome + "/Documents/");
    EXPECT_EQ(userConfigFilePath(), accountHome + "/Documents//zedkaconf.ini");
    EXPECT_EQ(defaultFileDialogFolder, accountHome + "/Desktop");
}

INSTANTIATE_TEST_SUITE_P(Rows, HomeTest,
                         ::testing::Values(HomeCase{"unset", nullptr, true}, HomeCase{"empty", "", true},
                                           HomeCase{"set", "/nonexistent/elsewhere", false}),
                         [](const ::testing::TestParamInfo<HomeCase>& info) { return info.param.name; });

// The system locale and the Language setting go in; the language and text direction that the load
// must arrive at come out.
struct LocaleCase
{
    const char* locale;
    const char* configured;
    const char* language;
    const char* direction;
};

class LanguageTest : public ConfigurationTest, public ::testing::WithParamInterface<LocaleCase>
{
};

// The system locale is fixed once per process: each case runs in a child with its own.
TEST_P(LanguageTest, LocalFollowsTheSystemLocale)
{
    // The parent writes the installation, and the child gets its data root and library folder as
    // arguments, since path globals changed here do not reach another process.
    installAll(QByteArray("[Product]\nLanguage=") + GetParam().configured + "\n");
    QProcessEnvironment env = childEnvironment(false);
    // LC_ALL takes precedence over LANG. Setting both leaves no other locale from the parent's
    // environment to decide the outcome.
    env.insert("LC_ALL", GetParam().locale);
    env.insert("LANG", GetParam().locale);
    const ChildResult result =
        runChild(QStringLiteral(ZEDKA_APPOBJECT_CHILD), {"language", dataRootPath, libPath}, env);
    EXPECT_EQ(result.exitCode, 0) << qPrintable(result.err);
    // The line break at the end of the pattern makes the direction match up to the end of the
    // line, and code=0 requires the load itself to have succeeded.
    EXPECT_TRUE(result.err.contains(
        QStringLiteral("code=0 language=%1 direction=%2\n").arg(GetParam().language, GetParam().direction)))
        << qPrintable(result.err);
}

// With "local" the system locale decides: nl stays nl, both Portuguese locales give br, and de,
// which has no language of its own here, falls back to en. An explicit setting wins over the
// locale and is taken as written, so "pt" stays pt and is not turned into br.
INSTANTIATE_TEST_SUITE_P(Locales, LanguageTest,
                         ::testing::Values(LocaleCase{"nl_NL.UTF-8", "local", "nl", "ltr"},
                                           LocaleCase{"de_DE.UTF-8", "local", "en", "ltr"},
                                           LocaleCase{"pt_BR.UTF-8", "local", "br", "ltr"},
                                           LocaleCase{"pt_PT.UTF-8", "local", "br", "ltr"},
                                           LocaleCase{"ar_EG.UTF-8", "local", "ar", "rtl"},
                                           LocaleCase{"nl_NL.UTF-8", "pt", "pt", "ltr"},
                                           LocaleCase{"de_DE.UTF-8", "ar", "ar", "rtl"}),
                         [](const ::testing::TestParamInfo<LocaleCase>& info)
                         {
                             // Test names may not hold dots or dashes, so everything except
                             // letters and underscores is removed: "local" with "nl_NL.UTF-8"
                             // becomes local_nl_NLUTF. The configured value comes first and keeps
                             // rows with the same locale apart.
                             return QString("%1_%2")
                                 .arg(info.param.configured, info.param.locale)
                                 .remove(QRegExp("[^A-Za-z_]"))
                                 .toStdString();
                         });

// The shipped configuration names every key that the program reads.
TEST(ShippedConfiguration, HoldsEveryKey)
{
    // Read with QSettings directly, because a load computes some System keys itself and would hide
    // that they are absent from the file.
    QSettings shipped(QStringLiteral(ZEDKA_DATA_SOURCE "/configuration.ini"), QSettings::IniFormat);
    const QStringList keys = shipped.allKeys();
    // The file may hold more keys than these. A key that the program starts to read has to be
    // added both here and to the shipped file.
    const QStringList expected = {"Product/LogFile",
                                  "Product/LogMode",
                                  "Product/LogType",
                                  "Product/Language",
                                  "Product/ThemeType",
                                  "Product/Theme",
                                  "Product/PROD_VERSION",
                                  "Product/Rebrand",
                                  "Menus/TokenMenu",
                                  "Menus/DigitalIDsMenu",
                                  "Menus/SelfEnrollMenu",
                                  "Menus/RenewalMenu",
                                  "Menus/PreferencesMenu",
                                  "Menus/TasksMenu",
                                  "Menus/HelpMenu",
                                  "Actions/AboutVendorAction",
                                  "Actions/ChangePINAction",
                                  "Actions/ChangePINTimeoutAction",
                                  "Actions/ChangePUKAction",
                                  "Actions/CheckExpirationAction",
                                  "Actions/ConfigureFirefoxAction",
                                  "Actions/DeleteDigitalIDAction",
                                  "Actions/DeleteObjectAction",
                                  "Actions/DumpTokenContentsAction",
                                  "Actions/EditLabelAction",
                                  "Actions/ImportAttributesCertificateAction",
                                  "Actions/ImportCertificateAction",
                                  "Actions/ImportDigitalIDAction",
                                  "Actions/InitializeTokenAction",
                                  "Actions/ListTokenAttrCertsAction",
                                  "Actions/ListTokenObjectsAction",
                                  "Actions/ManagePINPUKAction",
                                  "Actions/ProxyConfigurationAction",
                                  "Actions/QueryUnknownTokenAction",
                                  "Actions/RecycleTokenAction",
                                  "Actions/SaveObjectAction",
                                  "Actions/ShowCertificateDetailsAction",
                                  "Actions/ShowDigitalIDDetailsAction",
                                  "Actions/ShowPrivateObjectsAction",
                                  "Actions/ShowTokenInformationAction",
                                  "Actions/TransferDigitalIDAction",
                                  "Actions/UnlockPINAction",
                                  "Actions/VerifyAttributeCertificate",
                                  "Actions/VerifyCertificate",
                                  "Actions/VersionInfoAction",
                                  "Actions/WipeTokenAction",
                                  "System/TrayIcon",
                                  "System/PKC11LibPath",
                                  "System/JAVACARDLibPath",
                                  "System/Direction",
                                  "System/ThemeFolder"};
    for (const QString& key : expected)
        EXPECT_TRUE(keys.contains(key)) << qPrintable(key);
    int servers = 0;
    for (const QString& key : keys)
    {
        if (key.startsWith("PREFIXES_TEVRA/"))
        {
            ++servers;
            // Both endings are needed: a name ending in "_ACERT" does not end in "_CERT", as an A
            // stands before its last four letters.
            EXPECT_TRUE(key.endsWith("_CERT") || key.endsWith("_ACERT")) << qPrintable(key);
            EXPECT_TRUE(shipped.value(key).toString().startsWith("https://")) << qPrintable(key);
        }
        // Applies to every key in the file, not just the servers. A value with an unquoted comma
        // has a list type here and would be read as empty by the program.
        EXPECT_EQ(shipped.value(key).type(), QVariant::String) << "unquoted comma in " << qPrintable(key);
    }
    // Without this, a file with no server entries would pass, as the checks in the loop would not
    // run.
    EXPECT_GT(servers, 0);
}
} // namespace
