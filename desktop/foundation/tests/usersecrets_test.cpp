// Protected user settings: AES-256-GCM under a key of the user's own in the
// user's data folder, and what happens when that key is gone or another's.
#include "Configuration.h"
#include "LogCapture.h"
#include "UserFolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

namespace
{
// Writes and reads protected settings in folders owned by the fixture, then inspects the traces
// left on disk. The settings file is checked twice: readUserSetting gives the stored form of one
// entry, and settingsText gives the raw bytes, in which the clear text must not appear. keyFile
// tells where a key is expected, so the tests can check for it, remove it or look at its mode.
// Writes report 0 for success, and a failed read shows as an empty string plus a log line.
const QString passwordKey = QStringLiteral("Preferences/Password");
const QString password = QStringLiteral("S3cret-pw9");

class UserSecretsTest : public ::testing::Test
{
  protected:
    // A fatal failure in SetUp keeps googletest from running the test body, so no test writes
    // outside valid folders.
    void SetUp() override { ASSERT_TRUE(folders.isValid()); }
    QString keyFile(const char* base = "data") const { return folders.keyFile(base); }
    QByteArray settingsText() const
    {
        QFile file(userConfigFilePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // The mask keeps the permission bits with setuid, setgid and sticky, so a stray special bit
    // fails the comparison too. A failed stat gives 01, which equals neither of the modes expected
    // here, 0600 and 0700.
    static unsigned modeOf(const QString& path)
    {
        struct stat info = {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 01;
    }

    UserFolders folders;
};

TEST_F(UserSecretsTest, ARoundTripKeepsNoClearTextAndMakesAnOwnerOnlyKey)
{
    ASSERT_EQ(writeUserSecret(passwordKey, password), 0u);
    EXPECT_EQ(readUserSecret(passwordKey), password);
    EXPECT_EQ(readProxyPassword(), password);

    const QString stored = readUserSetting(passwordKey);
    // The prefix is seven characters long, hence mid(7) before decoding. The password has ten
    // characters, so 12 + 10 + 16 = 38 bytes must come out.
    EXPECT_TRUE(stored.startsWith(QLatin1String("aesgcm:")));
    // Nonce, ciphertext (as long as the text) and tag.
    EXPECT_EQ(QByteArray::fromBase64(stored.mid(7).toLatin1()).size(), 12 + password.size() + 16);
    EXPECT_FALSE(settingsText().contains(password.toUtf8()));
    EXPECT_EQ(modeOf(userConfigFilePath()), 0600u);

    EXPECT_EQ(QFileInfo(keyFile()).size(), 32);
    EXPECT_EQ(modeOf(keyFile()), 0600u);
    EXPECT_EQ(modeOf(QFileInfo(keyFile()).absolutePath()), 0700u);
    EXPECT_NE(QFileInfo(keyFile()).absolutePath(), QFileInfo(userConfigFilePath()).absolutePath());

    // A new nonce each time, and the same key for every value.
    ASSERT_EQ(writeUserSecret(passwordKey, password), 0u);
    EXPECT_NE(readUserSetting(passwordKey), stored);
    EXPECT_EQ(readUserSecret(passwordKey), password);
}

TEST_F(UserSecretsTest, WithoutXdgDataHomeTheKeyIsInTheHomeFolder)
{
    qunsetenv("XDG_DATA_HOME");
    ASSERT_EQ(writeUserSecret(passwordKey, password), 0u);
    EXPECT_TRUE(QFile::exists(keyFile("home/.local/share")));
    EXPECT_EQ(modeOf(QFileInfo(keyFile("home/.local/share")).absolutePath()), 0700u);
    EXPECT_EQ(readUserSecret(passwordKey), password);
}

TEST_F(UserSecretsTest, AClearValueOfAnOlderFileReadsAsItStands)
{
    // Stored without the "aesgcm:" prefix, the text must come back unchanged; the later
    // writeUserSecret replaces it with the protected form.
    writeUserSetting(passwordKey, password);
    EXPECT_EQ(readUserSecret(passwordKey), password);
    EXPECT_EQ(readProxyPassword(), password);
    EXPECT_FALSE(QFile::exists(keyFile())) << "reading makes no key";
    ASSERT_EQ(writeUserSecret(passwordKey, password), 0u);
    EXPECT_FALSE(settingsText().contains(password.toUtf8()));
}

TEST_F(UserSecretsTest, AnEmptyValueIsStoredEmptyWithoutAKey)
{
    ASSERT_EQ(writeUserSecret(passwordKey, QString()), 0u);
    // Opened directly because reading alone cannot tell an entry that is present but empty from
    // one that is missing.
    QSettings settings(userConfigFilePath(), QSettings::IniFormat);
    EXPECT_TRUE(settings.contains(passwordKey));
    EXPECT_EQ(readUserSecret(passwordKey), QString());
    EXPECT_FALSE(QFile::exists(keyFile()));
}

// Each row spoils what the value needs; it then reads as empty, with a warning
// that names the setting and not the value.
TEST_F(UserSecretsTest, AValueThatDoesNotDecryptReadsAsEmptyWithAWarning)
{
    // Each spoil runs on a freshly written value. An ASSERT inside one leaves only that lambda,
    // and the checks of the row still run. The cut value decodes to three bytes, fewer than the
    // nonce alone needs.
    const struct
    {
        const char* name;
        std::function<void()> spoil;
    } rows[] = {
        {"the key file is gone", [this] { ASSERT_TRUE(QFile::remove(keyFile())); }},
        {"another account's key",
         [this]
         {
             ASSERT_TRUE(QFile::remove(keyFile()));
             // Writing any secret under the new data folder makes a key there, so this row has a
             // key present, but not the one that sealed the password.
             qputenv("XDG_DATA_HOME", QFile::encodeName(folders.filePath(QStringLiteral("other"))));
             ASSERT_EQ(writeUserSecret(QStringLiteral("Preferences/Other"), QStringLiteral("x")), 0u);
         }},
        {"the value moved under another setting",
         []
         {
             // The same text under the same key is copied from the other entry. Only the setting's
             // name differs, so the read fails only if the name is bound into the sealed value.
             writeUserSetting(passwordKey, QString());
             ASSERT_EQ(writeUserSecret(QStringLiteral("Preferences/Other"), password), 0u);
             writeUserSetting(passwordKey, readUserSetting(QStringLiteral("Preferences/Other")));
         }},
        {"a changed byte",
         []
         {
             QByteArray sealed = QByteArray::fromBase64(readUserSetting(passwordKey).mid(7).toLatin1());
             // Bytes 0 to 11 are the nonce, so index 14 is the third byte of the ciphertext.
             sealed[14] = char(sealed[14] ^ 0x01);
             writeUserSetting(passwordKey,
                              QStringLiteral("aesgcm:") + QString::fromLatin1(sealed.toBase64()));
         }},
        {"a cut value", [] { writeUserSetting(passwordKey, QStringLiteral("aesgcm:AAAA")); }},
    };
    for (const auto& row : rows)
    {
        // An earlier row may have left the variable on the "other" folder. Removing the key as
        // well makes every row start with a new one.
        qputenv("XDG_DATA_HOME", QFile::encodeName(folders.filePath(QStringLiteral("data"))));
        QFile::remove(keyFile());
        ASSERT_EQ(writeUserSecret(passwordKey, password), 0u) << row.name;
        row.spoil();
        // A value that no read returns, so the comparison with empty proves that the call assigned
        // it.
        QString read = QStringLiteral("unread");
        const QString log = debugLogOf(folders.filePath(QStringLiteral("trace.log")),
                                       [&] { read = readUserSecret(passwordKey); });
        EXPECT_EQ(read, QString()) << row.name;
        EXPECT_TRUE(
            log.contains(QStringLiteral("The protected value of Preferences/Password cannot be read")))
            << row.name << ": " << log.toStdString();
        EXPECT_FALSE(log.contains(password)) << row.name;
        const QString stored = readUserSetting(passwordKey).mid(7);
        // The cut value leaves just "AAAA", too short to prove a leak if the log happens to
        // contain it; a full value is 52 characters of base64.
        if (stored.size() > 20)
        {
            EXPECT_FALSE(log.contains(stored)) << row.name;
        }
        QFile::remove(folders.filePath(QStringLiteral("trace.log")));
    }
}

// A key in the settings file's own folder would go wherever a copy of the file goes.
TEST_F(UserSecretsTest, NoKeyIsKeptBesideTheSettingsFile)
{
    QDir().mkpath(folders.filePath(QStringLiteral("data/morvane")));
    // This puts the settings file into the folder meant for the key. The write must then fail and
    // leave neither a key nor a value.
    documentsPath = folders.filePath(QStringLiteral("data/morvane")) + QStringLiteral("/");
    EXPECT_NE(writeUserSecret(passwordKey, password), 0u);
    EXPECT_FALSE(QFile::exists(keyFile()));
    EXPECT_EQ(readUserSetting(passwordKey), QString());
    EXPECT_FALSE(settingsText().contains(password.toUtf8()));
}
} // namespace
