// The authorities the client trusts for the server: what zedka-enrolprobe lists,
// and a client without the test authorities refusing the test server.
#include "EnrolClientTestSupport.h"
#include "EnrolServerProcess.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QResource>
#include <QSslCertificate>

#include <gtest/gtest.h>

// The test authorities are a resource unit of their own: taking it away leaves the
// bundle a build without ZEDKA_TRUST_TEST_SERVERS has. Outside any namespace, as
// Qt's resource macros must be.
#if ZEDKA_TRUST_TEST_SERVERS
static void dropTestAuthorities()
{
    Q_CLEANUP_RESOURCE(zedka_test_cas);
}
static void restoreTestAuthorities()
{
    Q_INIT_RESOURCE(zedka_test_cas);
}
#else
static void dropTestAuthorities() {}
static void restoreTestAuthorities() {}
#endif

namespace
{
const QStringList testAuthorities = {"management_ca-kreno-dev.pem", "management_ca-kreno-pre.pem",
                                     "management_ca_ulvad-eea-dev.pem", "management_ca_ulvad-icp-dev.pem"};

QStringList productionAuthorities()
{
    return QString::fromLatin1(ZEDKA_PRODUCTION_CAS).split(QLatin1Char(','), Qt::SkipEmptyParts);
}

QSslCertificate certificateFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QSslCertificate(file.readAll(), QSsl::Pem) : QSslCertificate();
}

// What openssl itself prints for a file with one option, after its "name=".
QString opensslSays(const QString& path, const char* option)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("x509"), QStringLiteral("-in"), path, QStringLiteral("-noout"),
                   QLatin1String(option), QStringLiteral("-sha256")});
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
        return QString();
    const QString text = QString::fromUtf8(openssl.readAllStandardOutput()).trimmed();
    return text.mid(text.indexOf(QLatin1Char('=')) + 1);
}

class WithoutTestAuthorities
{
  public:
    WithoutTestAuthorities() { dropTestAuthorities(); }
    ~WithoutTestAuthorities() { restoreTestAuthorities(); }
    WithoutTestAuthorities(const WithoutTestAuthorities&) = delete;
    WithoutTestAuthorities& operator=(const WithoutTestAuthorities&) = delete;
};

TEST(TrustedAuthoritiesTest, TheProbeListsEachBundledAuthorityWithItsSubjectAndFingerprint)
{
    QProcess probe;
    probe.start(QStringLiteral(ENROLPROBE_PROGRAM), {QStringLiteral("cas")});
    ASSERT_TRUE(probe.waitForFinished(60000));
    ASSERT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    const QStringList lines =
        QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);

    // Production entries only from the deployer's folder, test ones only with the option.
    QStringList expected = productionAuthorities();
    if (ZEDKA_TRUST_TEST_SERVERS)
        expected += testAuthorities;
    expected.sort(Qt::CaseInsensitive);
    QStringList listed;
    for (const QString& line : lines)
    {
        const QStringList fields = line.split(QLatin1Char('\t'));
        ASSERT_EQ(fields.size(), 4) << line.toStdString();
        EXPECT_EQ(fields[0], QStringLiteral("CA"));
        listed << fields[1];
        const bool test = testAuthorities.contains(fields[1]);
        const QString source = test ? QStringLiteral(ENROLSERVER_CA_DIR "/") + fields[1]
                                    : QStringLiteral(ZEDKA_SERVER_CA_DIR) + QLatin1Char('/') + fields[1];
        const QSslCertificate certificate = certificateFile(source);
        ASSERT_FALSE(certificate.isNull()) << source.toStdString();
        EXPECT_EQ(fields[2], opensslSays(source, "-subject")) << line.toStdString();
        EXPECT_EQ(fields[3], opensslSays(source, "-fingerprint")) << line.toStdString();
        EXPECT_EQ(fields[3],
                  QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex(':')).toUpper());
        if (test)
        {
            QString name = fields[1];
            name.chop(4);
            EXPECT_EQ(fields[2], QStringLiteral("C = BR, O = Dunvale Test, CN = ") + name);
        }
    }
    EXPECT_EQ(listed, expected);
}

TEST(TrustedAuthoritiesTest, AClientWithoutTheTestAuthoritiesRefusesTheTestServer)
{
    EnrolServerProcess server;
    ASSERT_TRUE(server.start()) << server.output().toStdString();
    WithoutTestAuthorities release;
    QStringList names;
    NetworkManager::trustedAuthorities(&names);
    for (const QString& name : testAuthorities)
        EXPECT_FALSE(names.contains(name)) << name.toStdString();

    const Exchange result = orderData(server.url(), QStringLiteral("12-3456-7890"));
    ASSERT_TRUE(result.finished);
    ASSERT_EQ(result.lines.size(), 2) << result.lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(result.lines[0].startsWith(QStringLiteral("replyError|SSL error.  ")));
    EXPECT_TRUE(result.lines[0].contains(
        QStringLiteral("The issuer certificate of a locally looked up certificate could not be found")))
        << result.lines[0].toStdString();
    EXPECT_EQ(result.lines[1], QStringLiteral("replyError|SSL configurations are wrong!"));
}
} // namespace
