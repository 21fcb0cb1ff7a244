// The registration as NSS and Firefox see it: the Java Card v2 demo token through
// pcscd, the module found by its bare name on LD_LIBRARY_PATH.
#include "FirefoxInstaller.h"
#include "ManagerPcscFixture.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace
{
// Checks the registration from outside the installer: a fresh Firefox profile is prepared, the
// installer edits it, and then NSS's own tools and a real Firefox show whether the module can be
// used. SetUp does the preparation in order: card inserted, HOME moved to a temporary folder,
// profile and NSS database made, installer run last. Both tests then start child processes with
// the stored environment, whose LD_LIBRARY_PATH leads to the module's folder, because the
// registration holds no path.
class FirefoxOutside : public CardEmu::Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        ASSERT_TRUE(usePrivateRegistry());
        PcscBenchTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(InsertCard(
            0, CardEmu::MakeJc2Token(CardEmu::FromHex(DUNVALE_APPLET_STATEMENT),
                                     CardEmu::FromHex(DUNVALE_HOST_STATEMENT), CardEmu::Jc2Options())));
        qputenv("HOME", QFile::encodeName(home.path()));
        qunsetenv("XDG_CONFIG_HOME");
        // Copied after HOME was changed, so the children see the temporary home. LD_LIBRARY_PATH
        // goes into this copy and leaves the test process's own environment alone.
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LD_LIBRARY_PATH", QFileInfo(DUNVALE_MODULE_PATH).absolutePath());
        profile = home.path() + "/.config/mozilla/firefox/t.default-esr";
        ASSERT_TRUE(QDir().mkpath(profile));
        QFile ini(home.path() + "/.config/mozilla/firefox/profiles.ini");
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[Profile0]\nName=default-esr\nIsRelative=1\nPath=t.default-esr\n\n[InstallX]\nDefault=t."
                  "default-esr\n");
        ini.close();
        // NSS makes the database before the installer runs, so the installer finds a pkcs11.txt
        // written by NSS itself.
        ASSERT_EQ(run("certutil", {"-N", "-d", "sql:" + profile, "--empty-password"}).second, 0);
        FirefoxInstaller installer;
        ASSERT_TRUE(installer.DoInstallInBrowser("/usr/bin/firefox"));
    }

    std::pair<QByteArray, int> run(const QString& program, const QStringList& args)
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, args);
        if (!process.waitForFinished(60000))
            process.kill();
        // After a kill this second wait lets the process end, so that its output and exit status
        // can be read. A killed process has no normal exit and gives -1, which no caller can
        // mistake for success.
        process.waitForFinished(5000);
        return {process.readAll(), process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1};
    }

    QTemporaryDir home;
    QProcessEnvironment environment;
    QString profile;
};

TEST_F(FirefoxOutside, NssListsTheModuleItsTokenAndItsCertificate)
{
    const auto list = run("modutil", {"-list", "-dbdir", "sql:" + profile});
    EXPECT_EQ(list.second, 0) << list.first.constData();
    EXPECT_TRUE(list.first.contains("Morvane PKCS #11 Library")) << list.first.constData();
    EXPECT_TRUE(list.first.contains("token: JC2 Demo Token")) << list.first.constData();
    const auto certs = run("certutil", {"-L", "-d", "sql:" + profile, "-h", "all"});
    EXPECT_TRUE(certs.first.contains("JC2 Demo Token:Dunvale Test Certificate")) << certs.first.constData();
}

TEST_F(FirefoxOutside, FirefoxLoadsTheModuleAtItsStart)
{
    if (QStandardPaths::findExecutable("firefox-esr").isEmpty())
        GTEST_SKIP() << "no firefox-esr";
    QProcess firefox;
    firefox.setProcessEnvironment(environment);
    firefox.setProcessChannelMode(QProcess::MergedChannels);
    firefox.start("firefox-esr", {"--headless", "--no-remote", "--profile", profile, "about:blank"});
    ASSERT_TRUE(firefox.waitForStarted(30000));
    const QString maps = QStringLiteral("/proc/%1/maps").arg(firefox.processId());
    bool mapped = false;
    // At most 600 rounds of 100 ms, about a minute, and fewer when Firefox ends early. A loaded
    // library shows up by its file path in the process's memory map.
    for (int i = 0; i < 600 && !mapped && firefox.state() == QProcess::Running; ++i)
    {
        QFile file(maps);
        mapped = file.open(QIODevice::ReadOnly) && file.readAll().contains("libdunvalep11");
        if (!mapped)
            QThread::msleep(100);
    }
    firefox.kill();
    firefox.waitForFinished(30000);
    EXPECT_TRUE(mapped) << firefox.readAll().constData();
}
} // namespace
