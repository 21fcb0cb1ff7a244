// The authorities the client trusts for the server: what zedka-enrolprobe lists,
// a client without the test authorities refusing the test server, and the test
// authorities vouching for loopback hosts only.
#include "EnrolClientTestSupport.h"
#include "EnrolServerFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QEventLoop>
#include <QProcess>
#include <QResource>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

// The test authorities are a resource unit of their own: taking it away leaves the
// bundle a build without ZEDKA_TRUST_TEST_SERVERS has. Outside any namespace, as
// Qt's resource macros must be.
#if ZEDKA_TRUST_TEST_SERVERS
static void dropTestAuthorities()
{
    // Unregisters the compiled-in files for the whole process, so later look-ups no longer find
    // them. The name is that of the resource collection and must match the one in the build.
    Q_CLEANUP_RESOURCE(zedka_test_cas);
}
static void restoreTestAuthorities()
{
    // Registers the same collection again, so that tests running later in this process find the
    // test authorities as before.
    Q_INIT_RESOURCE(zedka_test_cas);
}
#else
// Without the option there is nothing to take away; the empty pair lets WithoutTestAuthorities
// compile unchanged in both kinds of build.
static void dropTestAuthorities() {}
static void restoreTestAuthorities() {}
#endif

namespace
{
// Used both to extend the expected list and to decide from which folder a listed file must have
// come.
const QStringList testAuthorities = {"management_ca-kreno-dev.pem", "management_ca-kreno-pre.pem",
                                     "management_ca_ulvad-eea-dev.pem", "management_ca_ulvad-icp-dev.pem"};

QStringList productionAuthorities()
{
    // The build passes the names as one comma-separated string. Skipping empty parts matters when
    // there are none: splitting an empty string would otherwise give a list with one empty name.
    return QString::fromLatin1(ZEDKA_PRODUCTION_CAS).split(QLatin1Char(','), Qt::SkipEmptyParts);
}

QSslCertificate certificateFile(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened or holds no PEM certificate gives a null certificate, which the
    // caller has to check.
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
    // Cuts after the first equals sign only, so "subject=C = BR, O = X" becomes "C = BR, O = X"
    // with the later signs kept. A failed or timed-out run gives an empty string before this.
    const QString text = QString::fromUtf8(openssl.readAllStandardOutput()).trimmed();
    return text.mid(text.indexOf(QLatin1Char('=')) + 1);
}

// Takes the test authorities away for the length of a scope. The destructor also runs when a
// failed ASSERT leaves the test early, so the tests after it are not affected. Copying is
// forbidden because each copy would restore them once more.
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
    // The option is a number and not just a defined name, so it can stand in an ordinary condition
    // and both branches are compiled in every build.
    if (ZEDKA_TRUST_TEST_SERVERS)
        expected += testAuthorities;
    // listed below keeps the order in which the probe printed its lines, so the final comparison
    // also demands this sorting, regardless of case, from the probe.
    expected.sort(Qt::CaseInsensitive);
    QStringList listed;
    for (const QString& line : lines)
    {
        const QStringList fields = line.split(QLatin1Char('\t'));
        // A line has four fields separated by tabs: the word CA, the file name, the subject and
        // the SHA-256 fingerprint. The ASSERT protects the index accesses that follow.
        ASSERT_EQ(fields.size(), 4) << line.toStdString();
        EXPECT_EQ(fields[0], QStringLiteral("CA"));
        listed << fields[1];
        const bool test = testAuthorities.contains(fields[1]);
        const QString source = test ? QStringLiteral(ENROLSERVER_CA_DIR "/") + fields[1]
                                    : QStringLiteral(ZEDKA_SERVER_CA_DIR) + QLatin1Char('/') + fields[1];
        // Read from the source folder and not from the bundle, so the probe's output is measured
        // against the file that should have gone into it.
        const QSslCertificate certificate = certificateFile(source);
        ASSERT_FALSE(certificate.isNull()) << source.toStdString();
        EXPECT_EQ(fields[2], opensslSays(source, "-subject")) << line.toStdString();
        EXPECT_EQ(fields[3], opensslSays(source, "-fingerprint")) << line.toStdString();
        // A second computation, by Qt instead of the openssl program. toHex() writes lower case,
        // so "ab:0f" is raised to "AB:0F" to match the form openssl prints.
        EXPECT_EQ(fields[3],
                  QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex(':')).toUpper());
        if (test)
        {
            // The test authorities carry their file name as common name: without the four
            // characters of ".pem", "management_ca-kreno-dev.pem" must appear as CN =
            // management_ca-kreno-dev.
            QString name = fields[1];
            name.chop(4);
            EXPECT_EQ(fields[2], QStringLiteral("C = BR, O = Dunvale Test, CN = ") + name);
        }
    }
    EXPECT_EQ(listed, expected);
}

TEST(TrustedAuthoritiesTest, AClientWithoutTheTestAuthoritiesRefusesTheTestServer)
{
    EnrolServerFixture server;
    ASSERT_TRUE(server.serve());
    WithoutTestAuthorities release;
    QStringList names;
    // Asked after the resource was taken away, so the names must reflect what is registered at the
    // moment of the call.
    NetworkManager::trustedAuthorities(&names);
    for (const QString& name : testAuthorities)
        EXPECT_FALSE(names.contains(name)) << name.toStdString();

    // The server itself is the usual one and running; only the client's trust differs, so a
    // refusal can be put down to the missing authorities.
    const Exchange result = orderData(server.url(), QStringLiteral("12-3456-7890"));
    ASSERT_TRUE(result.finished);
    // Exactly two messages are expected: the TLS error with its cause, then the general one. Of
    // the first, only the beginning and the cause are compared.
    ASSERT_EQ(result.lines.size(), 2) << result.lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(result.lines[0].startsWith(QStringLiteral("replyError|SSL error.  ")));
    EXPECT_TRUE(result.lines[0].contains(
        QStringLiteral("The issuer certificate of a locally looked up certificate could not be found")))
        << result.lines[0].toStdString();
    EXPECT_EQ(result.lines[1], QStringLiteral("replyError|SSL configurations are wrong!"));
}
} // namespace

namespace trustedauthorities_test
{
// A server certificate for one name, issued by a test authority with the key the
// build made for it, as anyone holding the build tree could.
struct ServerIdentity
{
    // Null, like the key, when any step of the issuing failed; the test checks both before it
    // starts a server.
    QSslCertificate certificate;
    QSslKey key;
};

bool runOpenssl(const QStringList& arguments, QString* problem)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), arguments);
    // exitCode() means nothing after a crash, so the exit status is checked too. problem is filled
    // only on failure, and stays without text if openssl could not be started at all.
    if (openssl.waitForFinished(60000) && openssl.exitStatus() == QProcess::NormalExit &&
        openssl.exitCode() == 0)
        return true;
    *problem = QString::fromUtf8(openssl.readAllStandardError());
    return false;
}

// Works in three steps inside dir: write the extensions, make a fresh P-256 key with its request,
// and sign that with the test authority. The results are read into memory, so the files are not
// needed after the return.
ServerIdentity issueFromTestAuthority(const QTemporaryDir& dir, const QString& subjectAltName,
                                      QString* problem)
{
    const QString authority = QStringLiteral(ENROLSERVER_CA_DIR "/management_ca-kreno-dev");
    const QString authorityKey = QStringLiteral(ENROLSERVER_CA_DIR "/keys/management_ca-kreno-dev.key");
    const QString key = dir.filePath(QStringLiteral("server.key"));
    const QString request = dir.filePath(QStringLiteral("server.csr"));
    const QString extensions = dir.filePath(QStringLiteral("server.ext"));
    const QString certificate = dir.filePath(QStringLiteral("server.crt"));
    QFile ext(extensions);
    if (!ext.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return ServerIdentity();
    ext.write(("basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=" +
               subjectAltName + "\n")
                  .toUtf8());
    // Closing writes out the buffered text; openssl opens the file by its name as a separate
    // process and could otherwise find it empty.
    ext.close();
    // The || stops after a failed first command, so the second never signs a request that was not
    // made. -nodes leaves the key unencrypted, so it can be loaded below without a passphrase.
    if (!runOpenssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
                     "/O=Dunvale Test/CN=server", "-keyout", key, "-out", request},
                    problem) ||
        !runOpenssl({"x509", "-req", "-in", request, "-CA", authority + ".crt", "-CAkey", authorityKey,
                     "-set_serial", "4242", "-days", "30", "-sha256", "-extfile", extensions, "-out",
                     certificate},
                    problem))
        return ServerIdentity();
    QFile certificateFile(certificate);
    QFile keyFile(key);
    if (!certificateFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
        return ServerIdentity();
    return {QSslCertificate(certificateFile.readAll(), QSsl::Pem), QSslKey(keyFile.readAll(), QSsl::Ec)};
}

// Answers every connection on 127.0.0.1 with the TLS handshake of one identity.
class OneIdentityServer : public QTcpServer
{
  public:
    explicit OneIdentityServer(ServerIdentity identity) : identity(std::move(identity)) {}

  protected:
    // Called by QTcpServer for each new connection. The socket becomes a child of the server and
    // is deleted with it, so nothing has to collect it from the pending connections.
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        // Certificate and key must be in place before startServerEncryption(), which begins the
        // handshake with whatever is set then.
        socket->setLocalCertificate(identity.certificate);
        socket->setPrivateKey(identity.key);
        // The server asks the client for no certificate; what is tested is only the client's
        // judgement of the server.
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->startServerEncryption();
    }

  private:
    ServerIdentity identity;
};

struct Handshake
{
    // Stays false unless the encrypted signal comes, so an error and a timeout both count as no
    // handshake.
    bool encrypted = false;
    QString errors;
};

// A handshake with the server on 127.0.0.1 as the client makes it for host.
Handshake handshakeAs(quint16 port, const QString& host)
{
    Handshake result;
    QSslSocket client;
    client.setSslConfiguration(NetworkManager::sslConfigurationFor(host));
    QEventLoop loop;
    // The wait ends in one of three ways: success here, a socket error, or the 60-second timer.
    QObject::connect(&client, &QSslSocket::encrypted, &loop,
                     [&]
                     {
                         result.encrypted = true;
                         loop.quit();
                     });
    // Only collects the texts and does not call ignoreSslErrors(), so the socket gives up the
    // handshake after this and its errorOccurred signal ends the loop.
    QObject::connect(&client, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), &loop,
                     [&](const QList<QSslError>& errors)
                     {
                         for (const QSslError& error : errors)
                             result.errors += error.errorString() + QStringLiteral(". ");
                     });
    QObject::connect(&client, &QAbstractSocket::errorOccurred, &loop, [&] { loop.quit(); });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    // The connection goes to the loopback address in every case, while host is the name the
    // certificate is checked against. So a production name can be tried without any name look-up.
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port, host);
    loop.exec();
    return result;
}
} // namespace trustedauthorities_test

namespace
{
using namespace trustedauthorities_test;

TEST(TrustedAuthoritiesTest, TestAuthoritiesVouchForLoopbackHostsOnly)
{
    // Each row pairs a host with a certificate that names exactly this host.
    // "localhost.ra.kreno.invalid" is there because a mere comparison of the beginning would take
    // it for loopback.
    const struct
    {
        const char* host;
        const char* subjectAltName;
        bool test;
    } rows[] = {
        {"ra.kreno.invalid", "DNS:ra.kreno.invalid", false}, // the configuration's production hosts
        {"ra.ulvad.invalid", "DNS:ra.ulvad.invalid", false},
        {"localhost.ra.kreno.invalid", "DNS:localhost.ra.kreno.invalid", false},
        {"localhost", "DNS:localhost", true}, // where the test servers run
        {"127.0.0.1", "IP:127.0.0.1", true},
        {"::1", "IP:::1", true},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.host);
        const QString host = QString::fromLatin1(row.host);
        EXPECT_EQ(NetworkManager::isTestServerHost(host), row.test);
        QTemporaryDir dir;
        QString problem;
        const ServerIdentity identity =
            issueFromTestAuthority(dir, QString::fromLatin1(row.subjectAltName), &problem);
        ASSERT_FALSE(identity.certificate.isNull() || identity.key.isNull()) << problem.toStdString();
        OneIdentityServer server(identity);
        // Without a port number the system picks a free one, which serverPort() then tells the
        // client.
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));

        const Handshake handshake = handshakeAs(server.serverPort(), host);
        // Both conditions are needed: in a build without the test authorities the loopback rows
        // must be refused as well.
        const bool trusted = row.test && ZEDKA_TRUST_TEST_SERVERS;
        EXPECT_EQ(handshake.encrypted, trusted) << handshake.errors.toStdString();
        if (!trusted)
        {
            // The certificate fits the host's name, so the refusal has to come from the unknown
            // issuer; any other error would mean the row failed for a different reason.
            EXPECT_TRUE(handshake.errors.contains(QStringLiteral(
                "The issuer certificate of a locally looked up certificate could not be found")))
                << handshake.errors.toStdString();
        }
    }
}

TEST(TrustedAuthoritiesTest, OnlyLoopbackNamesAreTestServerHosts)
{
    // The borders of the rule: case does not matter and all tried 127.x addresses count, but a
    // trailing dot, a loopback name or address as mere beginning, the neighbour ::2 and an empty
    // host do not.
    const struct
    {
        const char* host;
        bool test;
    } rows[] = {{"localhost", true},
                {"LocalHost", true},
                {"127.0.0.1", true},
                {"127.8.9.10", true},
                {"::1", true},
                {"localhost.", false},
                {"localhost.evil", false},
                {"127.0.0.1.evil", false},
                {"10.0.0.1", false},
                {"::2", false},
                {"", false},
                {"ra.kreno.invalid", false}};
    for (const auto& row : rows)
        EXPECT_EQ(NetworkManager::isTestServerHost(QString::fromLatin1(row.host)), row.test) << row.host;
}
} // namespace
