// The server's TLS identities, its HTTP refusals, its records and its start script.
#include "EnrolServerTestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QTcpSocket>

#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <zlib.h>

// Own names: this file shares a translation unit with others in unity builds.
namespace enrolserver_http_test
{

namespace
{
// The masking test searches every record for this text and for its base64 form, ZGVtbzEyMw==,
// which PasswordTextsAreMaskedInAnyShape has written out in its bodies. A new value here needs
// that literal changed as well.
const QString demo = QStringLiteral("demo123");

// Builds a GetRequestData body with the demo password. The default reqid is one the server answers
// with status 200 and no code, so the tests use it as the request that must succeed; another
// reqid, such as 99-0000-0001, picks another answer.
QByteArray dataRequest(const QString& reqid = QStringLiteral("12-3456-7890"))
{
    return request(QStringLiteral("GetRequestData"), reqid, demo);
}

// One server certificate and how two independent clients must judge it: Qt through its SSL errors,
// and the openssl tool through its numeric code.
struct IdentityCase
{
    const char* identity;
    std::vector<QSslError::SslError> errors; // any one of them; none for a trusted server
    std::vector<int> verifyCodes;            // openssl s_client's "Verify return code"
};

TEST_F(EnrolServerTest, ClientTrustingTheDevelopmentCaSeesEachIdentity)
{
    // A name mismatch is 62 in OpenSSL and an expired certificate is 10. An unknown issuer has
    // several entries because the error depends on how much of the chain the client gets to see:
    // 19 for a self-signed root in the chain, 20 for a missing issuer, 21 for an unverifiable
    // first certificate.
    const std::vector<IdentityCase> cases = {
        {"good", {}, {0}},
        {"wrong-name", {QSslError::HostNameMismatch}, {62}},
        {"expired", {QSslError::CertificateExpired}, {10}},
        {"untrusted",
         {QSslError::UnableToGetLocalIssuerCertificate, QSslError::UnableToVerifyFirstCertificate,
          QSslError::SelfSignedCertificateInChain},
         {19, 20, 21}},
    };
    for (const IdentityCase& c : cases)
    {
        SCOPED_TRACE(c.identity);
        // The identity is fixed by a start option, so each case needs its own server process in
        // place of the fixture's.
        EnrolServerProcess identityServer;
        ASSERT_TRUE(identityServer.start({QStringLiteral("--identity"), QString::fromLatin1(c.identity)}))
            << qPrintable(identityServer.output());
        const HttpReply reply = post(identityServer.url(), dataRequest());
        ASSERT_TRUE(reply.finished);
        if (c.errors.empty())
        {
            EXPECT_TRUE(reply.sslErrors.isEmpty());
            EXPECT_EQ(reply.status, 200);
            EXPECT_TRUE(hasStatement(reply.body));
        }
        else
        {
            EXPECT_EQ(reply.error, QNetworkReply::SslHandshakeFailedError);
            // Qt can report several errors for one handshake, so a single match with the expected
            // set is enough.
            bool seen = false;
            for (const QSslError& error : reply.sslErrors)
                for (QSslError::SslError expected : c.errors)
                    seen = seen || error.error() == expected;
            // value(0) gives a default QSslError when the list is empty, so the message can be
            // built even if no error was reported.
            EXPECT_TRUE(seen) << reply.sslErrors.value(0).errorString().toStdString();
        }

        QProcess client;
        client.start(QStringLiteral("openssl"),
                     {QStringLiteral("s_client"), QStringLiteral("-connect"),
                      QStringLiteral("127.0.0.1:%1").arg(identityServer.port()),
                      QStringLiteral("-servername"), QStringLiteral("localhost"),
                      QStringLiteral("-verify_hostname"), QStringLiteral("localhost"),
                      QStringLiteral("-CAfile"), developmentCa()});
        // End of input makes s_client quit after the handshake. With its input left open it would
        // wait for data to send until the timeout below.
        client.closeWriteChannel();
        ASSERT_TRUE(client.waitForFinished(60000));
        const QRegularExpressionMatch code = QRegularExpression(QStringLiteral("Verify return code: (\\d+)"))
                                                 .match(QString::fromUtf8(client.readAll()));
        ASSERT_TRUE(code.hasMatch());
        // s_client carries on after a failed verification, so the verdict is taken from its
        // printed code and not from its exit status.
        EXPECT_NE(std::find(c.verifyCodes.begin(), c.verifyCodes.end(), code.captured(1).toInt()),
                  c.verifyCodes.end())
            << code.captured(0).toStdString();
        EXPECT_EQ(identityServer.stop(), 0);
    }
}

TEST_F(EnrolServerTest, StartWritesItsFilesForTheOwnerOnly)
{
    ASSERT_TRUE(startServer());
    QFileInfo folder(server.dir());
    // Qt's permission flags use one hex digit for each class: 0x0070 is the group and 0x0007 is
    // everybody else. The owner's bits lie above the mask and are not checked here.
    EXPECT_EQ(folder.permissions() & 0x0077, 0) << "folder open to others";
    for (const char* name : {"server.pem", "server.key", "ca.pem", "renewal.p12", "renewal.pem"})
    {
        SCOPED_TRACE(name);
        // Plain stat gives the Unix mode itself, so one comparison shows both that the owner can
        // read and write and that nobody else can do anything.
        struct stat info = {};
        ASSERT_EQ(
            ::stat(
                QFile::encodeName(server.dir() + QStringLiteral("/") + QString::fromLatin1(name)).constData(),
                &info),
            0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    // ca.pem: the issuing CA, then the root.
    EXPECT_EQ(fileContents(server.dir() + QStringLiteral("/ca.pem")),
              fileContents(QStringLiteral(ENROLSERVER_CA_DIR "/chain-issuing.crt")) +
                  fileContents(QStringLiteral(ENROLSERVER_CA_DIR "/chain-root.crt")));
    const QList<QSslCertificate> tls =
        QSslCertificate::fromPath(server.dir() + QStringLiteral("/server.pem"));
    // server.pem holds the server's own certificate alone; the issuing CA and the root are in
    // ca.pem.
    ASSERT_EQ(tls.size(), 1);
    EXPECT_EQ(tls[0].subjectInfo(QSslCertificate::CommonName), QStringList{QStringLiteral("localhost")});
    EXPECT_TRUE(tls[0].subjectAlternativeNames().contains(QSsl::IpAddressEntry, QStringLiteral("127.0.0.1")));
    // The certificate must already be valid when the server starts. Its lifetime is measured
    // between its own two dates, 2,592,000 seconds, so the result does not depend on when the test
    // runs.
    EXPECT_LT(tls[0].effectiveDate(), QDateTime::currentDateTimeUtc());
    EXPECT_EQ(tls[0].effectiveDate().secsTo(tls[0].expiryDate()), 30 * 24 * 3600);
    // QSslCertificate has no direct accessor for the extended key usage, so the certificate is
    // parsed again with OpenSSL. d2i_X509 moves the pointer it is given, hence the separate
    // cursor, and der must stay alive while it reads.
    const QByteArray der = tls[0].toDer();
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.constData());
    X509* parsedTls = d2i_X509(nullptr, &cursor, der.size());
    ASSERT_NE(parsedTls, nullptr);
    // Equality means server authentication and no other use. A certificate without the extension
    // yields UINT32_MAX and fails too.
    EXPECT_EQ(X509_get_extended_key_usage(parsedTls), uint32_t(XKU_SSL_SERVER));
    X509_free(parsedTls);
    EXPECT_EQ(tls[0].issuerInfo(QSslCertificate::CommonName),
              QStringList{QStringLiteral("management_ca-kreno-dev")});
    // verify returns the errors found, so a non-empty list is the wanted result: Qt's default CA
    // set must not accept this certificate. The text after it is printed only when the check
    // fails.
    EXPECT_FALSE(QSslCertificate::verify(tls, QStringLiteral("localhost")).isEmpty())
        << "trusted by the system";
}

// The request is kept as raw bytes because several cases are malformed HTTP that
// QNetworkAccessManager would not send.
struct RefusalCase
{
    const char* name;
    QByteArray bytes;
    int status;
    QByteArray fault; // faultstring expected, if any
};

TEST_F(EnrolServerTest, RefusedRequestGetsItsStatusAndTheNextIsServed)
{
    ASSERT_TRUE(startServer());
    // Headers the server accepts. Cases built on them get past the header checks and are refused
    // for their size or their body.
    const QByteArray soap = "Content-Type: text/xml;charset=UTF-8\r\nSOAPAction: QuandelMLRequestMessage\r\n";
    const QByteArray body = dataRequest();
    // Refusals at HTTP level have a 4xx status and no fault to check; those about the content have
    // 500 and a fault. Headers and statement are compared exactly: one space before "charset", or
    // one after the client statement, is enough to be refused. The size cases lie just past the
    // limits: 1,048,577 bytes against 1,048,576, and a line of over 9,000 bytes against 8,192.
    const std::vector<RefusalCase> cases = {
        {"no Content-Type", rawPost("SOAPAction: QuandelMLRequestMessage\r\n", body), 400, {}},
        {"other Content-Type",
         rawPost("Content-Type: text/xml; charset=UTF-8\r\nSOAPAction: QuandelMLRequestMessage\r\n", body),
         400,
         {}},
        {"no SOAPAction", rawPost("Content-Type: text/xml;charset=UTF-8\r\n", body), 400, {}},
        {"other SOAPAction",
         rawPost("Content-Type: text/xml;charset=UTF-8\r\nSOAPAction: \"GetRequestData\"\r\n", body),
         400,
         {}},
        {"GET", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, {}},
        {"1 MiB + 1", rawPost(soap, QByteArray(1024 * 1024 + 1, 'x')), 413, {}},
        {"header line over 8 KiB",
         "POST / HTTP/1.1\r\nX-Long: " + QByteArray(9000, 'a') + "\r\n\r\n",
         431,
         {}},
        {"no Content-Length", "POST / HTTP/1.1\r\n" + soap + "\r\n" + body, 411, {}},
        {"garbage request line", "\x16\x03\x01 nothing\r\n\r\n", 400, {}},
        {"garbage body", rawPost(soap, "<<<not xml"), 500, "Malformed request"},
        {"entity declarations", rawPost(soap, "<!DOCTYPE a [<!ENTITY b \"c\">]>" + body), 500,
         "Malformed request"},
        {"no statement",
         rawPost(soap, envelope(QStringLiteral("GetRequestData"), {{QStringLiteral("reqid"), "12-3456-7890"}},
                                QByteArray())),
         500, "Client not approved"},
        {"another statement",
         rawPost(soap, envelope(QStringLiteral("GetRequestData"), {{QStringLiteral("reqid"), "12-3456-7890"}},
                                QByteArray(kClientStatement) + " ")),
         500, "Client not approved"},
        {"unknown action", rawPost(soap, envelope(QStringLiteral("DeleteOrder"), {})), 500, "Unknown action"},
    };
    for (const RefusalCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const QByteArray answer = exchange(server.port(), c.bytes);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 " + QByteArray::number(c.status) + " "))
            << answer.left(200).constData();
        // The body starts after the blank line that ends the headers, four bytes past where its
        // separator begins.
        const QByteArray replyBody = answer.mid(answer.indexOf("\r\n\r\n") + 4);
        if (!c.fault.isEmpty())
        {
            EXPECT_EQ(texts(replyBody, QStringLiteral("faultstring")),
                      QStringList{QString::fromLatin1(c.fault)});
            EXPECT_TRUE(hasStatement(replyBody));
        }
        // The same server has to answer a good request after every refusal, so a bad request that
        // stops or blocks it fails under the name of the case that caused it.
        const HttpReply next = post(server.url(), dataRequest());
        EXPECT_EQ(next.status, 200);
        EXPECT_TRUE(codeOf(next.body).isEmpty());
    }
}

TEST_F(EnrolServerTest, RecordsKeepEveryRequestWithPasswordsMasked)
{
    ASSERT_TRUE(startServer());
    // Set by the second request and then used as the password of the third, so it travels under
    // two different element names and both must be masked.
    const QString newPassword = QStringLiteral("segredo9");
    post(server.url(), dataRequest());
    post(server.url(), request(QStringLiteral("DefinePasswordAndEmail"), "12-3456-7893", demo,
                               {{QStringLiteral("newpassphrase"), QString::fromLatin1(base64(newPassword))},
                                {QStringLiteral("email"), QString()}}));
    // The pkcs10 value decodes to just three zero bytes. That is enough here: the log still
    // expects status 200, and the test needs only the record with its persoPassphrase.
    post(server.url(), request(QStringLiteral("ImportPKCS10"), "12-3456-7893", newPassword,
                               {{QStringLiteral("pkcs10"), QStringLiteral("AAAA")}}));
    // A request without a body or an action still takes a number, 004, and is filed under "none".
    exchange(server.port(), "GET / HTTP/1.1\r\n\r\n");
    post(server.url(), request(QStringLiteral("ValidateToken"), "12-3456-7890", demo),
         {{"Accept-Encoding", "gzip,deflate"}});

    const QStringList files =
        QDir(server.dir() + QStringLiteral("/requests")).entryList(QDir::Files, QDir::Name);
    // In name order "-" sorts before ".", so each reply comes ahead of its request.
    EXPECT_EQ(files, (QStringList{"001-GetRequestData-reply.xml", "001-GetRequestData.xml",
                                  "002-DefinePasswordAndEmail-reply.xml", "002-DefinePasswordAndEmail.xml",
                                  "003-ImportPKCS10-reply.xml", "003-ImportPKCS10.xml", "004-none-reply.xml",
                                  "004-none.xml", "005-ValidateToken-reply.xml", "005-ValidateToken.xml"}));
    // The log, the server's own output and every recorded file are searched together. Passwords
    // travel as base64, so both that form and the plain text must be absent.
    QByteArray everything = fileContents(server.logPath()) + server.output().toUtf8();
    for (const QString& file : files)
        everything += fileContents(server.dir() + QStringLiteral("/requests/") + file);
    for (const QString& secret : {demo, newPassword})
    {
        EXPECT_FALSE(everything.contains(secret.toUtf8())) << secret.toStdString();
        EXPECT_FALSE(everything.contains(base64(secret))) << secret.toStdString();
    }
    const QByteArray defined =
        fileContents(server.dir() + QStringLiteral("/requests/002-DefinePasswordAndEmail.xml"));
    // Only the text between the tags is replaced: the 12 base64 characters become eight asterisks
    // and the elements stay as they were.
    EXPECT_TRUE(defined.contains("<passphrase>********</passphrase><newpassphrase>********</newpassphrase>"));
    EXPECT_TRUE(fileContents(server.dir() + QStringLiteral("/requests/003-ImportPKCS10.xml"))
                    .contains("<persoPassphrase>********</persoPassphrase>"));
    // Replies must still be readable after masking, with the server's statement intact.
    EXPECT_TRUE(
        hasStatement(fileContents(server.dir() + QStringLiteral("/requests/001-GetRequestData-reply.xml"))));

    const QStringList lines =
        QString::fromUtf8(fileContents(server.logPath())).split('\n', Qt::SkipEmptyParts);
    // These are prefixes. Where a line ends in "accept-encoding=", the value is whatever Qt sends
    // by itself and is left open. A header that was not sent is logged as "-".
    const QStringList expected = {
        "GetRequestData reqid=12-3456-7890 status=200 content-type=text/xml;charset=UTF-8 "
        "soapaction=QuandelMLRequestMessage accept-encoding=",
        "DefinePasswordAndEmail reqid=12-3456-7893 status=200 content-type=text/xml;charset=UTF-8 "
        "soapaction=QuandelMLRequestMessage accept-encoding=",
        "ImportPKCS10 reqid=12-3456-7893 status=200 content-type=text/xml;charset=UTF-8 "
        "soapaction=QuandelMLRequestMessage accept-encoding=",
        "- reqid=- status=405 content-type=- soapaction=- accept-encoding=-",
        "ValidateToken reqid=12-3456-7890 status=200 content-type=text/xml;charset=UTF-8 "
        "soapaction=QuandelMLRequestMessage accept-encoding=gzip,deflate",
    };
    // An assertion, because the loop below indexes both lists with the same i.
    ASSERT_EQ(lines.size(), expected.size()) << qPrintable(lines.join('\n'));
    for (int i = 0; i < lines.size(); ++i)
    {
        // The leading number only has to be digits; the rest of the line is compared with its
        // prefix.
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("^(\\d+) (.*)$")).match(lines[i]);
        ASSERT_TRUE(match.hasMatch()) << qPrintable(lines[i]);
        EXPECT_TRUE(match.captured(2).startsWith(expected[i])) << qPrintable(lines[i]);
    }
}

TEST_F(EnrolServerTest, PasswordTextsAreMaskedInAnyShape)
{
    // The server masks what it records; the same rules apply to well-formed and broken bodies.
    struct
    {
        const char* name;
        QByteArray body;
    } const cases[] = {
        {"plain", "<a><passphrase>ZGVtbzEyMw==</passphrase></a>"},
        {"prefixed", "<a><q:persoPassphrase>ZGVtbzEyMw==</q:persoPassphrase></a>"},
        {"with an attribute", "<a><newpassphrase x=\"1\">ZGVtbzEyMw==</newpassphrase></a>"},
        {"unterminated", "<a><passphrase>ZGVtbzEyMw=="},
        {"CDATA", "<a><passphrase><![CDATA[ZGVtbzEyMw==]]></passphrase></a>"},
    };
    ASSERT_TRUE(startServer());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // None of these bodies names an action, so the server files each under "none", numbered in
        // the order of posting.
        post(server.url(), c.body);
    }
    // Numbers start at 1 on a fresh server and are padded to three digits, so the first case is
    // 001-none.xml.
    for (int n = 1; n <= int(std::size(cases)); ++n)
    {
        const QByteArray recorded = fileContents(
            server.dir() + QStringLiteral("/requests/%1-none.xml").arg(n, 3, 10, QLatin1Char('0')));
        // The mask must be present as well as the password absent, otherwise an empty or missing
        // record would pass.
        EXPECT_TRUE(recorded.contains("********")) << recorded.constData();
        EXPECT_FALSE(recorded.contains("ZGVtbzEyMw==")) << recorded.constData();
    }
}

// Unpacks one complete gzip stream. A bad header, a truncated stream or more than 1 MiB of output
// gives an empty array, which then fails the caller's statement check.
QByteArray gunzip(const QByteArray& data)
{
    z_stream stream = {};
    // 15 is the largest window, and adding 16 makes zlib accept the gzip format only, so a bare
    // deflate or zlib stream is rejected.
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return QByteArray();
    QByteArray out(1024 * 1024, Qt::Uninitialized);
    // zlib declares its input pointer non-const by default but does not write through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    // All the input and all the output space are supplied at once, so a single call must reach the
    // end of the stream; anything but Z_STREAM_END counts as failure.
    const int result = inflate(&stream, Z_FINISH);
    out.resize(int(stream.total_out));
    inflateEnd(&stream);
    return result == Z_STREAM_END ? out : QByteArray();
}

TEST_F(EnrolServerTest, GzipOnlyWhenStartedSoAndAsked)
{
    ASSERT_TRUE(startServer({QStringLiteral("--gzip")}));
    // Set by hand, as the desktop client does: Qt then leaves the body packed.
    const HttpReply packed = post(server.url(), dataRequest(), {{"Accept-Encoding", "gzip,deflate"}});
    EXPECT_EQ(packed.contentEncoding, QByteArray("gzip"));
    const QByteArray unpacked = gunzip(packed.body);
    EXPECT_TRUE(hasStatement(unpacked)) << packed.body.left(40).toHex().constData();
    EXPECT_FALSE(texts(unpacked, QStringLiteral("certificate")).isEmpty());

    // "gzip;q=0" means that gzip is not acceptable, so finding the word in the header is not
    // enough to pack the reply. The raw exchange shows the headers exactly as sent.
    const QByteArray plain = exchange(server.port(), rawPost("Content-Type: text/xml;charset=UTF-8\r\n"
                                                             "SOAPAction: QuandelMLRequestMessage\r\n"
                                                             "Accept-Encoding: deflate, gzip;q=0\r\n",
                                                             dataRequest()));
    // Header names are case-insensitive, so the reply is lowered before the search.
    EXPECT_FALSE(plain.toLower().contains("content-encoding"));
    EXPECT_TRUE(hasStatement(plain.mid(plain.indexOf("\r\n\r\n") + 4)));
}

TEST_F(EnrolServerTest, WithoutGzipAskingForItGetsPlainBodies)
{
    ASSERT_TRUE(startServer());
    // The same header that got a packed body under --gzip; without that option it must have no
    // effect.
    const HttpReply reply = post(server.url(), dataRequest(), {{"Accept-Encoding", "gzip,deflate"}});
    EXPECT_TRUE(reply.contentEncoding.isEmpty());
    EXPECT_TRUE(hasStatement(reply.body));
}

TEST_F(EnrolServerTest, FaultStatusTwoHundredAnswersFaultsWithSuccess)
{
    // The option changes the HTTP status of faults and not their content. "Client not approved"
    // comes with 500 in the refusal test and with 200 here.
    ASSERT_TRUE(startServer({QStringLiteral("--fault-status"), QStringLiteral("200")}));
    const HttpReply busy = post(server.url(), dataRequest(QStringLiteral("99-0000-0001")));
    EXPECT_EQ(busy.status, 200);
    // With status 200 Qt reports no error at all, so a client can learn of the fault only from the
    // body.
    EXPECT_EQ(busy.error, QNetworkReply::NoError);
    EXPECT_EQ(texts(busy.body, QStringLiteral("faultstring")), QStringList{QStringLiteral("Server busy")});
    const HttpReply refused =
        post(server.url(), envelope(QStringLiteral("GetRequestData"), {}, QByteArray()));
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(texts(refused.body, QStringLiteral("faultstring")),
              QStringList{QStringLiteral("Client not approved")});
}

TEST_F(EnrolServerTest, BadOptionsStopTheStart)
{
    // One bad value for each option: an unknown identity, a fault status that is not accepted, a
    // port above 65535 and a CA folder that does not exist.
    for (const QStringList& options :
         {QStringList{"--identity", "stolen"}, QStringList{"--fault-status", "404"},
          QStringList{"--port", "70000"}, QStringList{"--ca-dir", "/nonexistent"}})
    {
        SCOPED_TRACE(options.join(' ').toStdString());
        EnrolServerProcess other;
        EXPECT_FALSE(other.start(options));
        // Besides not starting, the process must end with a non-zero exit code, so that a calling
        // script can notice.
        EXPECT_NE(other.stop(), 0);
    }
    // A start with good options must still work, which shows that the failures above came from the
    // options and not from the setup.
    ASSERT_TRUE(startServer());
}

TEST_F(EnrolServerTest, ListensOnLoopbackOnly)
{
    ASSERT_TRUE(startServer());
    // The listening socket in the kernel's table: 127.0.0.1 and our port, nothing else.
    const QString port = QStringLiteral("%1").arg(server.port(), 4, 16, QLatin1Char('0')).toUpper();
    int listening = 0;
    // Both tables are read because an IPv6 listener would appear only in the second one.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
        for (const QString& line : QString::fromLatin1(fileContents(QString::fromLatin1(table))).split('\n'))
        {
            const QStringList fields = line.simplified().split(' ');
            // Field 1 is the local address and field 3 the state, where 0A means listening. The
            // size check skips blank lines, and the heading row drops out on its state column.
            if (fields.size() > 3 && fields[3] == QLatin1String("0A") && fields[1].endsWith(':' + port))
            {
                ++listening;
                EXPECT_EQ(fields[1], QStringLiteral("0100007F:") + port);
            }
        }
    EXPECT_EQ(listening, 1);
    // The same rule tried from outside: no other address of this machine may accept a connection
    // on the port. With loopback addresses only, this loop checks nothing and the table check
    // above stands alone.
    for (const QHostAddress& address : QNetworkInterface::allAddresses())
    {
        if (address.isLoopback())
            continue;
        SCOPED_TRACE(address.toString().toStdString());
        QTcpSocket socket;
        socket.connectToHost(address, quint16(server.port()));
        EXPECT_FALSE(socket.waitForConnected(10000));
    }
}

struct ScriptResult
{
    int code = -1;
    QString out;
};

// Runs the start script to its end on the given folder and returns its exit code and all its text.
// Standard output comes first and standard error after it, not in the order they were written.
ScriptResult script(const QString& dir, const QStringList& arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The default 10 s is for people; a loaded test machine gets more.
    environment.insert(QStringLiteral("ENROLSERVER_UP_TIMEOUT"), QStringLiteral("30"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(ENROLSERVER_SCRIPT), QStringList{QStringLiteral("--dir"), dir} + arguments);
    // With its input closed the script cannot sit waiting for an answer.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000))
        process.kill();
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError())};
}

TEST_F(EnrolServerTest, ScriptUpStatusDownAndAPidFileOfAnotherProgram)
{
    QTemporaryDir temporary;
    // A subfolder that does not exist yet, so the first "status" also covers a missing folder, and
    // "up" has to create it.
    const QString dir = temporary.path() + QStringLiteral("/enrolserver");
    EXPECT_EQ(script(dir, {QStringLiteral("status")}).code, 1);

    const ScriptResult up = script(dir, {QStringLiteral("up"), QStringLiteral("--gzip")});
    ASSERT_EQ(up.code, 0) << qPrintable(up.out);
    // Anchored at both ends, so "up" may print this one line and nothing else. The URL and pid it
    // captures are then compared with the files in the folder.
    const QRegularExpressionMatch started =
        QRegularExpression(QStringLiteral("^enrolserver: (https://localhost:\\d+/) \\(pid (\\d+)\\)\n$"))
            .match(up.out);
    ASSERT_TRUE(started.hasMatch()) << qPrintable(up.out);
    const QString url = started.captured(1);
    EXPECT_EQ(QString::fromUtf8(fileContents(dir + QStringLiteral("/url"))).trimmed(), url);
    EXPECT_EQ(QString::fromUtf8(fileContents(dir + QStringLiteral("/server.pid"))).trimmed(),
              started.captured(2));
    const ScriptResult status = script(dir, {QStringLiteral("status")});
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.out.trimmed(), url);
    EXPECT_EQ(post(url, dataRequest()).status, 200);
    EXPECT_TRUE(
        fileContents(dir + QStringLiteral("/requests.log")).contains("GetRequestData reqid=12-3456-7890"));
    EXPECT_EQ(script(dir, {QStringLiteral("up")}).code, 1) << "a second server in the same folder";

    const QString pid = started.captured(2);
    EXPECT_EQ(script(dir, {QStringLiteral("down")}).code, 0);
    // A pid can be given to a new process after the server ends, so the test also accepts a live
    // pid whose command line does not mention enrolserver.
    EXPECT_FALSE(
        QFileInfo::exists(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline")) &&
        fileContents(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline")).contains("enrolserver"));
    const ScriptResult after = script(dir, {QStringLiteral("status")});
    EXPECT_EQ(after.code, 1);
    EXPECT_EQ(after.out.trimmed(), QStringLiteral("enrolserver: not running"));
    EXPECT_NE(post(url, dataRequest()).status, 200);

    // A pid file that names another program: it is left running.
    QProcess other;
    // A harmless process that outlives the checks unless "down" stops it by mistake.
    other.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(other.waitForStarted());
    QFile pidFile(dir + QStringLiteral("/server.pid"));
    ASSERT_TRUE(pidFile.open(QIODevice::WriteOnly));
    // Replaces what the script left in the folder, so the pid is live but its command line is not
    // the server's. "status" must then report 1, and "down" must succeed without stopping
    // anything.
    pidFile.write(QByteArray::number(other.processId()) + "\n");
    pidFile.close();
    EXPECT_EQ(script(dir, {QStringLiteral("status")}).code, 1);
    EXPECT_EQ(script(dir, {QStringLiteral("down")}).code, 0);
    // Allows 200 ms for a signal to take effect; checking the state at once could miss a process
    // that is just about to end.
    EXPECT_FALSE(other.waitForFinished(200));
    EXPECT_EQ(other.state(), QProcess::Running);
    other.kill();
    other.waitForFinished();
}
} // namespace

} // namespace enrolserver_http_test
