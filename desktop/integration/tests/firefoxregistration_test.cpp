// Module registration in Firefox profiles: pkcs11.txt, profiles.ini and NSS's own
// module database, each in a HOME of its own.
#include "FirefoxInstaller.h"
#include "FirefoxTestFiles.h"
#include "InstallFireFox.h"
#include "Log.h"
#include "Pkcs11Txt.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace
{
int fileMode(const QString& path)
{
    struct stat st = {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// Flattens the parsed sections into one string for the table below. A section with library=x and
// name=n becomes {library=x|name=n}, and a section without entries becomes {}, so empty sections
// stay visible in the comparison.
QString describe(const Pkcs11TxtSections& sections)
{
    QStringList out;
    for (const Pkcs11TxtSection& section : sections)
    {
        QStringList keys;
        for (const auto& entry : section.entries())
            keys << QString::fromLatin1(entry.first + "=" + entry.second);
        out << QLatin1Char('{') + keys.join(QLatin1Char('|')) + QLatin1Char('}');
    }
    return out.join(QString());
}

// The internal module's entry as input for the tests. Its parameters line stands before NSS and
// ends in a blank; both details change when the file is written back, so a rewrite can be told
// from an untouched file.
const QByteArray nssInternal =
    "library=\n"
    "name=NSS Internal PKCS #11 Module\n"
    "parameters=configdir='sql:/p' certPrefix='' keyPrefix='' secmod='secmod.db' "
    "flags= updatedir='' updateCertPrefix='' updateKeyPrefix='' updateid='' "
    "updateTokenDescription='' \n"
    "NSS=Flags=internal,critical trustOrder=75 cipherOrder=100 slotParams=(1={slotFlags=[ECC,"
    "RSA] askpw=any timeout=30})\n"
    "\n";

// The same entry after one read and write: NSS now comes before parameters, because keys are
// sorted without regard to case, and the blank at the end of the parameters value is trimmed away.
const QByteArray nssInternalWritten =
    "library=\n"
    "name=NSS Internal PKCS #11 Module\n"
    "NSS=Flags=internal,critical trustOrder=75 cipherOrder=100 slotParams=(1={slotFlags=[ECC,RSA] askpw=any "
    "timeout=30})\n"
    "parameters=configdir='sql:/p' certPrefix='' keyPrefix='' secmod='secmod.db' flags= updatedir='' "
    "updateCertPrefix='' updateKeyPrefix='' updateid='' updateTokenDescription=''\n"
    "\n";

// The text the installer appends. The empty line at its end closes the section, and the bare file
// name leaves it to the loader's search path to find the library.
const QByteArray ourEntry = "library=libdunvalep11.so\nname=Morvane PKCS #11 Library\n\n";

// One input and what must come of it. A null sections skips the check of the parsed form, and when
// readOk is false neither sections nor written is looked at.
struct TxtCase
{
    const char* name;
    QByteArray input;
    bool readOk;
    const char* sections; // describe() of what was read
    QByteArray written;   // bytes written back (when read)
};

TEST(Pkcs11TxtTest, ReadsAndWritesEveryFormOfTheFile)
{
    // A line is split at its first =, so library=a=b=c keeps a=b=c as its value. An empty line
    // closes a section: in library=x followed by two empty lines the second one closes a section
    // with no entries, shown as {} and written back as a lone newline. A line holding just blanks
    // is not empty and has no =, so the read fails, while a bare CRLF does count as empty. Keys
    // differing in case are one key: the first spelling stays and the last value wins.
    const TxtCase cases[] = {
        {"nss file", nssInternal, true, nullptr, nssInternalWritten},
        {"value with =", "library=a=b=c\n", true, "{library=a=b=c}", "library=a=b=c\n\n"},
        {"blanks and tabs", " library \t= \tx.so  \n", true, "{library=x.so}", "library=x.so\n\n"},
        {"crlf", "library=x\r\nname=n\r\n\r\n", true, "{library=x|name=n}", "library=x\nname=n\n\n"},
        {"empty file", "", true, "", ""},
        {"two empty lines", "library=x\n\n\n", true, "{library=x}{}", "library=x\n\n\n"},
        {"last entry without empty line", "library=x\n\nname=y", true, "{library=x}{name=y}",
         "library=x\n\nname=y\n\n"},
        {"word line", "library=x\nword\n", false, nullptr, {}},
        {"blank-only line", "library=x\n \t\n", false, nullptr, {}},
        {"comment line", "# made by hand\nlibrary=x\n", false, nullptr, {}},
        {"key case merged", "Library=a\nLIBRARY=b\n", true, "{Library=b}", "Library=b\n\n"},
        {"key order", "name=n\nNSS=f\nlibrary=l\nparameters=p\n", true,
         "{library=l|name=n|NSS=f|parameters=p}", "library=l\nname=n\nNSS=f\nparameters=p\n\n"},
    };
    for (const TxtCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("pkcs11.txt");
        writeBytes(path, c.input);
        Pkcs11TxtSections sections;
        // A rejected input ends its case here, since there are no sections to describe or write. A
        // wrong result stops the whole table, because ASSERT returns from the test.
        ASSERT_EQ(ReadPkcs11Txt(QFile::encodeName(path), sections), c.readOk);
        if (!c.readOk)
            continue;
        if (c.sections)
        {
            EXPECT_EQ(describe(sections), QString::fromLatin1(c.sections));
        }
        const QString out = dir.filePath("out.txt");
        // Written under a second name, so the mode checked below is that of a newly made file and
        // not one inherited from the input.
        ASSERT_TRUE(WritePkcs11Txt(QFile::encodeName(out), sections));
        EXPECT_EQ(readBytes(out), c.written);
        EXPECT_EQ(fileMode(out), 0600);
    }
}

TEST(Pkcs11TxtTest, FindIgnoresCaseAndLeavesTheOutputWhenAbsent)
{
    Pkcs11TxtSection section;
    section.Set("library", "a.so");
    // A marker value: if Find cleared or changed its output on a miss, the comparison after it
    // would show that.
    QByteArray value = "untouched";
    EXPECT_FALSE(section.Find("name", value));
    EXPECT_EQ(value, QByteArray("untouched"));
    EXPECT_TRUE(section.Find("LIBRARY", value));
    EXPECT_EQ(value, QByteArray("a.so"));
    // NoCaseLess has to be a strict order to serve for sorted keys. A prefix sorts before the
    // longer word, and ABC against abc is not less, although a plain byte comparison would say it
    // is. That is what makes the two spellings fall together as one key.
    EXPECT_TRUE(NoCaseLess("abc", "ABCD"));
    EXPECT_FALSE(NoCaseLess("ABC", "abc"));
    EXPECT_TRUE(NoCaseLess("NSS", "parameters"));
    // A text made up of nothing but trimmed characters must give an empty result; blanks inside a
    // text, as in x y, stay.
    EXPECT_EQ(TrimString(" \t\r\n", " \t\r\n"), QByteArray());
    EXPECT_EQ(TrimString("\tx y \n", " \t\r\n"), QByteArray("x y"));
}

TEST(Pkcs11TxtTest, AFailedWriteKeepsTheOldBytesAndLeavesNoTemporaryFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("pkcs11.txt");
    writeBytes(path, nssInternal);
    // The temporary name taken by a folder: the new file cannot be made.
    ASSERT_TRUE(QDir(dir.path()).mkdir("pkcs11.txt.zedka-new"));
    Pkcs11TxtSection section;
    section.Set("library", "x");
    // The new bytes go to a neighbouring file with the suffix .zedka-new before the real one is
    // replaced. With that name blocked the write fails early, and the old content is still
    // complete.
    EXPECT_FALSE(WritePkcs11Txt(QFile::encodeName(path), {section}));
    EXPECT_EQ(readBytes(path), nssInternal);
    Pkcs11TxtSections none;
    // A missing file is a failed read, unlike the empty file in the table above, which reads well
    // and gives no sections.
    EXPECT_FALSE(ReadPkcs11Txt(QFile::encodeName(dir.filePath("missing.txt")), none));
    // The write does not create missing parent folders; the check after it makes sure none was
    // left behind by the failed attempt.
    EXPECT_FALSE(WritePkcs11Txt(QFile::encodeName(dir.filePath("no/such/folder/pkcs11.txt")), {section}));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("no/such/folder")));
}

// Each test its own HOME and XDG_CONFIG_HOME, and a log file to read.
class FirefoxTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        qputenv("HOME", QFile::encodeName(home.path()));
        qunsetenv("XDG_CONFIG_HOME");
        logPath = home.filePath("zedka.log");
        // The log lies in the fixture's own home, so log() sees just what the current test wrote,
        // from the most detailed level on.
        ASSERT_EQ(startLogging(LOG_MODE_EXTENSIVE, LOG_TYPE_FILE, LOG_TRACE, logPath), 0u);
    }
    void TearDown() override
    {
        stopLogging();
        // The override belongs to the class and not to one installer object, so without this reset
        // it would outlast the test that set it.
        FirefoxInstaller::setNssLibrariesForTests({});
    }
    QString log() { return QString::fromUtf8(readBytes(logPath)); }
    // Ends in a slash, as xdg() does: the tests append file and folder names directly.
    QString mozilla() const { return home.path() + "/.mozilla/firefox/"; }
    QString xdg() const { return home.path() + "/.config/mozilla/firefox/"; }

    // A profile made by NSS, with its pkcs11.txt.
    void nssProfile(const QString& dir)
    {
        QDir().mkpath(dir);
        QProcess certutil;
        // The sql: prefix selects the database format that keeps its module list in pkcs11.txt.
        // The folder has to exist before certutil can put the files in it.
        certutil.start("certutil", {"-N", "-d", "sql:" + dir, "--empty-password"});
        ASSERT_TRUE(certutil.waitForFinished(60000));
        ASSERT_EQ(certutil.exitCode(), 0) << certutil.readAllStandardError().constData();
        ASSERT_TRUE(QFileInfo::exists(dir + "/pkcs11.txt"));
    }

    // The raw list has one line for each module, which lets the install test compare the first
    // line alone and count modules by their library= text. If modutil fails the result is an empty
    // string, so callers need a check on its content too.
    QString modutilList(const QString& dir)
    {
        QProcess modutil;
        modutil.start("modutil", {"-rawlist", "-dbdir", "sql:" + dir});
        modutil.waitForFinished(60000);
        return QString::fromUtf8(modutil.readAllStandardOutput());
    }

    QTemporaryDir home;
    QString logPath;
};

struct ProfileCase
{
    const char* name;
    const char* mozillaIni; // null: no file there
    const char* xdgIni;
    bool xdgHomeSet;
    bool found;
    const char* expected; // %M the ~/.mozilla folder, %X the XDG folder
};

TEST_F(FirefoxTest, TheProfileInUseIsFoundInEveryKindOfProfilesIni)
{
    // An Install section's Default outranks a profile marked Default=1, so b.default-esr wins over
    // a.default. IsRelative=true does not count as relative, and the path p comes back as it
    // stands. In the backslash case the file holds two backslashes, then one; each turns into a
    // slash, which gives Profiles//a/b. Keys above the first section can describe a profile as
    // well. A profile without Path or IsRelative is refused, and so is a relative path that climbs
    // out with "..".
    const ProfileCase cases[] = {
        {"mozilla only", "[Profile0]\nName=default\nIsRelative=1\nPath=abc.default\n", nullptr, false, true,
         "%Mabc.default"},
        {"xdg only", nullptr, "[Profile0]\nIsRelative=1\nPath=x.default\n", false, true, "%Xx.default"},
        {"both, mozilla first", "[Profile0]\nIsRelative=1\nPath=m\n", "[Profile0]\nIsRelative=1\nPath=x\n",
         false, true, "%Mm"},
        {"xdg home set", nullptr, "[Profile0]\nIsRelative=1\nPath=x\n", true, true, "%Xx"},
        {"install names Profile1",
         "[Profile1]\nName=default-esr\nIsRelative=1\nPath=b.default-esr\n\n[Profile0]\nName="
         "default\nIsRelative=1\n"
         "Path=a.default\nDefault=1\n\n[Install3B6073811A6ABF12]\nDefault=b.default-esr\nLocked=1\n\n"
         "[General]\nStartWithLastProfile=1\nVersion=2\n",
         nullptr, false, true, "%Mb.default-esr"},
        {"install absolute", "[InstallX]\nDefault=/opt/p\n[Profile0]\nIsRelative=1\nPath=a\n", nullptr, false,
         true, "/opt/p"},
        {"isrelative 0", "[Profile0]\nIsRelative=0\nPath=/srv/ff/p\n", nullptr, false, true, "/srv/ff/p"},
        {"isrelative true is absolute", "[Profile0]\nIsRelative=true\nPath=p\n", nullptr, false, true, "p"},
        {"backslashes", "[Profile0]\nIsRelative=1\nPath=Profiles\\\\a\\b\n", nullptr, false, true,
         "%MProfiles//a/b"},
        {"comma", "[Profile0]\r\nIsRelative=1\r\nPath=a,b\r\n", nullptr, false, true, "%Ma,b"},
        {"top-level default profile",
         "Profile=x\nDefault=1\nIsRelative=1\nPath=top\n[Profile0]\nIsRelative=1\nPath=p0\n", nullptr, false,
         true, "%Mtop"},
        {"missing path", "[Profile0]\nIsRelative=1\n", nullptr, false, false, nullptr},
        {"missing isrelative", "[Profile0]\nPath=p\n", nullptr, false, false, nullptr},
        {"escaping the folder", "[Profile0]\nIsRelative=1\nPath=../../etc\n", nullptr, false, false, nullptr},
        {"no profiles.ini", nullptr, nullptr, false, false, nullptr},
    };
    for (const ProfileCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        QTemporaryDir caseHome;
        // Every case moves HOME to a folder of its own, so no ini file from an earlier case can
        // answer for this one.
        qputenv("HOME", QFile::encodeName(caseHome.path()));
        const QString m = caseHome.path() + "/.mozilla/firefox/";
        QString x = caseHome.path() + "/.config/mozilla/firefox/";
        if (c.xdgHomeSet)
        {
            x = caseHome.path() + "/elsewhere/mozilla/firefox/";
            qputenv("XDG_CONFIG_HOME", QFile::encodeName(caseHome.path() + "/elsewhere"));
        }
        else
            qunsetenv("XDG_CONFIG_HOME");
        if (c.mozillaIni)
            writeBytes(m + "profiles.ini", c.mozillaIni);
        if (c.xdgIni)
            writeBytes(x + "profiles.ini", c.xdgIni);
        // A failed search must leave the caller's string alone, which the last branch checks by
        // this marker.
        QString dir = "untouched";
        FirefoxInstaller installer;
        ASSERT_EQ(installer.GetFFConfigDir(dir), c.found);
        if (c.found)
            EXPECT_EQ(dir, QString::fromLatin1(c.expected).replace("%M", m).replace("%X", x));
        else
            EXPECT_EQ(dir, QString("untouched"));
    }
    // Read once after the loop: the log stayed in the fixture's home while HOME moved, so it holds
    // the messages of all cases together.
    const QString text = log();
    EXPECT_TRUE(text.contains("Could not find Firefox Profile path = ")) << text.toStdString();
    EXPECT_TRUE(text.contains("Could not find firefox config path."));
}

TEST_F(FirefoxTest, InstallAppendsAfterEveryEntryAndUninstallDropsOnlyOurs)
{
    const QString inUse = mozilla() + "b.esr";
    const QString other = mozilla() + "a.default";
    // Profile0 carries Default=1, but the Install section names b.esr. The installer must
    // therefore change b.esr and leave a.default alone, and a.default's bytes are compared again
    // at the end.
    writeBytes(mozilla() + "profiles.ini", "[Profile0]\nIsRelative=1\nPath=a.default\nDefault=1\n[Profile1]\n"
                                           "IsRelative=1\nPath=b.esr\n[InstallAB]\nDefault=b.esr\n");
    nssProfile(inUse);
    nssProfile(other);
    const QByteArray otherBefore = readBytes(other + "/pkcs11.txt");
    const QString rawBefore = modutilList(inUse);

    InstallFireFox browser;
    ASSERT_TRUE(browser.InstallInBrowser("/usr/bin/firefox"));
    const QByteArray after = readBytes(inUse + "/pkcs11.txt");
    // The newline put in front proves that our entry starts on a line of its own, and endsWith
    // proves that nothing follows it.
    EXPECT_TRUE(after.endsWith("\n" + ourEntry)) << after.constData();
    EXPECT_EQ(fileMode(inUse + "/pkcs11.txt"), 0600);
    EXPECT_EQ(readBytes(other + "/pkcs11.txt"), otherBefore);
    // NSS reads what we wrote: its internal module as before, and ours.
    const QString raw = modutilList(inUse);
    EXPECT_TRUE(raw.contains("library=\"libdunvalep11.so\" name=\"Morvane PKCS #11 Library\""))
        << raw.toStdString();
    // NSS's internal module reads as before: NSS puts its own parameters in at load.
    const QString internalBefore = rawBefore.section(QLatin1Char(10), 0, 0);
    // Guards the comparison on the next line: two failed listings would both be empty and so
    // equal. Character 10 is the newline, so section 0 is the first line of the listing.
    EXPECT_TRUE(internalBefore.contains("NSS Internal PKCS #11 Module")) << rawBefore.toStdString();
    EXPECT_EQ(raw.section(QLatin1Char(10), 0, 0).toStdString(), internalBefore.toStdString());
    EXPECT_EQ(raw.count("library="), rawBefore.count("library=") + 1);

    // Twice: nothing written.
    ASSERT_TRUE(browser.InstallInBrowser("/usr/bin/firefox"));
    // The same bytes as after the first install: a second entry or a reordered file would both
    // show here.
    EXPECT_EQ(readBytes(inUse + "/pkcs11.txt"), after);

    ASSERT_TRUE(browser.UninstallFromBrowser("/usr/bin/firefox"));
    const QByteArray removed = readBytes(inUse + "/pkcs11.txt");
    EXPECT_FALSE(removed.contains("dunvale"));
    EXPECT_EQ(fileMode(inUse + "/pkcs11.txt"), 0600);
    // Uninstall when absent still rewrites and succeeds.
    ASSERT_TRUE(browser.UninstallFromBrowser("/usr/bin/firefox"));
    // What was read here had been written by the same code, so keys are already sorted and trimmed
    // and another rewrite gives identical bytes.
    EXPECT_EQ(readBytes(inUse + "/pkcs11.txt"), removed);
    EXPECT_EQ(readBytes(other + "/pkcs11.txt"), otherBefore);
    // The temporary file of the safe replacement must be gone after a successful write, not just
    // after a failed one.
    EXPECT_FALSE(QFileInfo::exists(inUse + "/pkcs11.txt.zedka-new"));
}

TEST_F(FirefoxTest, AFullPathEntryCountsAsOurModule)
{
    writeBytes(mozilla() + "profiles.ini", "[Profile0]\nIsRelative=1\nPath=p\n");
    // The entry has a full path and another name, so it can be recognised as ours by nothing but
    // the file name at the end of its library value.
    const QByteArray text = nssInternal + "library=/opt/morvane/lib/libdunvalep11.so\nname=Old\n\n" +
                            "library=other.so\nname=Other\n\n";
    writeBytes(mozilla() + "p/pkcs11.txt", text);
    FirefoxInstaller installer;
    ASSERT_TRUE(installer.DoInstallInBrowser("/usr/bin/firefox"));
    // Equal to the input down to the order of keys. Had the installer written the file, the
    // internal entry would now read as nssInternalWritten.
    EXPECT_EQ(readBytes(mozilla() + "p/pkcs11.txt"), text);
    ASSERT_TRUE(installer.DoUninstallFromBrowser("/usr/bin/firefox"));
    // The removal does rewrite the file, so the internal entry appears in its sorted form, while
    // the foreign module other.so is kept.
    EXPECT_EQ(readBytes(mozilla() + "p/pkcs11.txt"), nssInternalWritten + "library=other.so\nname=Other\n\n");
}

TEST_F(FirefoxTest, AFailedWriteIsAFailedInstall)
{
    writeBytes(mozilla() + "profiles.ini", "[Profile0]\nIsRelative=1\nPath=p\n");
    writeBytes(mozilla() + "p/pkcs11.txt", nssInternal);
    // A folder under the temporary name blocks the text road, as in the failed write test above.
    ASSERT_TRUE(QDir().mkpath(mozilla() + "p/pkcs11.txt.zedka-new"));
    // The database road would write through NSS: keep it away.
    FirefoxInstaller::NssLibraries none = FirefoxInstaller::defaultNssLibraries();
    // Without this the installer would go on to NSS after the failed text write and could still
    // succeed, which would hide the failure under test. With both roads closed the install has to
    // report false.
    none.softoken = {"/nonexistent/libsoftokn3.so"};
    FirefoxInstaller::setNssLibrariesForTests(none);
    FirefoxInstaller installer;
    EXPECT_FALSE(installer.DoInstallInBrowser("/usr/bin/firefox"));
    EXPECT_EQ(readBytes(mozilla() + "p/pkcs11.txt"), nssInternal);
}

TEST_F(FirefoxTest, WithoutPkcs11TxtNssKeepsTheModuleDatabase)
{
    writeBytes(xdg() + "profiles.ini", "[Profile0]\nIsRelative=1\nPath=new\n");
    const QString profile = xdg() + "new";
    // The profile folder exists but has no pkcs11.txt, so there is no text to edit and NSS has to
    // create the module list.
    ASSERT_TRUE(QDir().mkpath(profile));
    FirefoxInstaller installer;
    ASSERT_TRUE(installer.DoInstallInBrowser("/usr/bin/firefox")) << log().toStdString();
    Pkcs11TxtSections sections;
    ASSERT_TRUE(ReadPkcs11Txt(QFile::encodeName(profile + "/pkcs11.txt"), sections));
    EXPECT_EQ(fileMode(profile + "/pkcs11.txt"), 0600);
    int ours = 0;
    for (const Pkcs11TxtSection& section : sections)
    {
        QByteArray library;
        QByteArray name;
        // Counts parsed sections instead of searching the text, since NSS writes the file itself
        // and may add further keys to our entry. The library must be the bare name exactly.
        if (section.Find("library", library) && library == "libdunvalep11.so")
        {
            ++ours;
            EXPECT_TRUE(section.Find("name", name));
            EXPECT_EQ(name, QByteArray("Morvane PKCS #11 Library"));
        }
    }
    EXPECT_EQ(ours, 1) << describe(sections).toStdString();

    // A second add through NSS keeps one entry.
    ASSERT_TRUE(installer.SECMODModuleDB(1, "/usr/bin/firefox", "libdunvalep11.so"));
    EXPECT_EQ(readBytes(profile + "/pkcs11.txt").count("libdunvalep11.so"), 1);
    ASSERT_TRUE(installer.SECMODModuleDB(2, "/usr/bin/firefox", "libdunvalep11.so"));
    EXPECT_FALSE(readBytes(profile + "/pkcs11.txt").contains("libdunvalep11.so"));
    // Not there: nothing to delete, success.
    ASSERT_TRUE(installer.SECMODModuleDB(2, "/usr/bin/firefox", "libdunvalep11.so"));
}

TEST_F(FirefoxTest, ACommentLineSendsTheInstallThroughNssWhichKeepsIt)
{
    writeBytes(mozilla() + "profiles.ini", "[Profile0]\nIsRelative=1\nPath=p\n");
    const QString profile = mozilla() + "p";
    nssProfile(profile);
    // A line without = makes the text reader give up, as the comment line case in the table shows.
    // Reading and rewriting it as text would lose the line, so the installer leaves the file to
    // NSS.
    const QByteArray text = "# kept by hand\n" + readBytes(profile + "/pkcs11.txt");
    writeBytes(profile + "/pkcs11.txt", text);
    FirefoxInstaller installer;
    ASSERT_TRUE(installer.DoInstallInBrowser("/usr/bin/firefox")) << log().toStdString();
    const QByteArray after = readBytes(profile + "/pkcs11.txt");
    EXPECT_TRUE(after.contains("# kept by hand")) << after.constData();
    EXPECT_TRUE(after.contains("libdunvalep11.so"));
    // Both roads leave the module in the file, so the log line is what proves that this install
    // went through the database.
    EXPECT_TRUE(log().contains("Morvane Module was installed in Firefox (secmod.db)"));
    ASSERT_TRUE(installer.DoUninstallFromBrowser("/usr/bin/firefox"));
    const QByteArray removed = readBytes(profile + "/pkcs11.txt");
    EXPECT_TRUE(removed.contains("# kept by hand"));
    EXPECT_FALSE(removed.contains("libdunvalep11.so"));
}

TEST_F(FirefoxTest, TheDatabaseRoadRefusesWhatWouldNotFitAndReportsAMissingSoftoken)
{
    // 260 characters, in folders short enough for the file system.
    const QString longName = QString(90, 'p') + '/' + QString(90, 'q') + '/' + QString(78, 'r');
    writeBytes(mozilla() + "profiles.ini", "[Profile0]\nIsRelative=1\nPath=" + longName.toLatin1() + "\n");
    ASSERT_TRUE(QDir().mkpath(mozilla() + longName));
    FirefoxInstaller installer;
    EXPECT_FALSE(installer.DoInstallInBrowser("/usr/bin/firefox"));
    // The refusal has to come before NSS is started, or a new module list would already lie in the
    // folder.
    EXPECT_FALSE(QFileInfo::exists(mozilla() + longName + "/pkcs11.txt"));
    EXPECT_TRUE(log().contains("too long")) << log().toStdString();

    writeBytes(mozilla() + "profiles.ini", "[Profile0]\nIsRelative=1\nPath=short\n");
    ASSERT_TRUE(QDir().mkpath(mozilla() + "short"));
    FirefoxInstaller::NssLibraries missing = FirefoxInstaller::defaultNssLibraries();
    // One candidate is a full path and one a bare name, so both ways of opening a library are
    // tried and fail.
    missing.softoken = {"/nonexistent/libsoftokn3.so", "libnosuchsoftokn3.so"};
    FirefoxInstaller::setNssLibrariesForTests(missing);
    EXPECT_FALSE(installer.DoInstallInBrowser("/usr/bin/firefox"));
    EXPECT_FALSE(installer.DoUninstallFromBrowser("/usr/bin/firefox"));
    // Two candidates are tried by the install and two again by the uninstall, one message for
    // each, which makes 4.
    EXPECT_EQ(log().count("Error open lib = "), 4);
    EXPECT_FALSE(QFileInfo::exists(mozilla() + "short/pkcs11.txt"));
}

TEST_F(FirefoxTest, AQuoteInTheProfileFolderReachesNssEscaped)
{
    writeBytes(mozilla() + "profiles.ini", "[Profile0]\nIsRelative=1\nPath=a\"b\\\\c\n");
    // Backslashes turn into slashes; the quote stays and must be escaped for NSS.
    const QString profile = mozilla() + "a\"b//c";
    ASSERT_TRUE(QDir().mkpath(profile));
    FirefoxInstaller installer;
    ASSERT_TRUE(installer.DoInstallInBrowser("/usr/bin/firefox")) << log().toStdString();
    EXPECT_TRUE(readBytes(profile + "/pkcs11.txt").contains("libdunvalep11.so"));
}

TEST_F(FirefoxTest, BrowsersAreFoundByTheirFile)
{
    QMap<QString, QString> browsers;
    InstallFireFox::setBrowserPathForTests(home.filePath("no-firefox"));
    // Made once and used for both paths: the override set later still takes effect, because the
    // path is looked up when FindBrowsers runs.
    InstallFireFox finder;
    EXPECT_FALSE(finder.FindBrowsers(browsers));
    EXPECT_TRUE(browsers.isEmpty());
    writeBytes(home.filePath("firefox"), "#!/bin/sh\n");
    InstallFireFox::setBrowserPathForTests(home.filePath("firefox"));
    EXPECT_TRUE(finder.FindBrowsers(browsers));
    EXPECT_EQ(browsers.value("Firefox"), home.filePath("firefox"));
    // TearDown of this fixture does not reset the browser path, so the test has to do it before it
    // ends.
    InstallFireFox::setBrowserPathForTests(QString());
    EXPECT_TRUE(log().contains("not and exist.")) << log().toStdString();
}
} // namespace
