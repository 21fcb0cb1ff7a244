// The client against the enrolment test server: each action, each TLS identity,
// the scheme check and the proxy settings.
#include "EnrolClientTestSupport.h"
#include "EnrolServerFixture.h"
#include "FakeProxy.h"
#include "LogCapture.h"
#include "SoapRequestBuilder.h"

#include <QFile>
#include <QNetworkProxy>
#include <QProcess>
#include <QResource>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace
{
// One row of the action table. ActionRows calls build with a fresh builder to get the request
// body, sends it to the test server with type and orderID, and compares the signals that come back
// with expected. The order number stands both inside the build call and in orderID, so a changed
// row must change both. Each expected line is a signal name followed by its arguments, joined with
// a bar, for example tokenInfoReceived, then true, then an empty message.
struct ActionCase
{
    const char* name;
    SoapRequestType type;
    std::function<QByteArray(SoapRequestBuilder&)> build;
    QString orderID;
    QStringList expected;
};

// Refusals arrive in two ways. ValidateToken, AssociateKeyPair and ValidateSignatureTerm report
// them through their own signal with false and the message, while DefinePasswordAndEmail and
// ImportPKCS10 go through replyError. The text after the code differs as well: code 00023 ends
// with "Wrong password" for AssociateKeyPair but stops at the number for DefinePasswordAndEmail.
const ActionCase actionCases[] = {
    {"ValidateToken",
     SoapRequestType::ValidateToken,
     [](SoapRequestBuilder& b)
     { return b.validateToken("12-3456-7890", "demo123", "0001", "Model", "Maker"); },
     QStringLiteral("12-3456-7890"),
     {QStringLiteral("tokenInfoReceived|true|")}},
    {"ValidateTokenRefused",
     SoapRequestType::ValidateToken,
     [](SoapRequestBuilder& b)
     { return b.validateToken("99-0000-0011", "demo123", "0001", "Model", "Maker"); },
     QStringLiteral("99-0000-0011"),
     {QStringLiteral("tokenInfoReceived|false|The token inserted in reader was not registered to receive the "
                     "certificate.\nError code 00020.")}},
    {"AssociateKeyPair",
     SoapRequestType::AssociateKeyPair,
     [](SoapRequestBuilder& b) { return b.associateKeyPair("12-3456-7890", "demo123", "AQAB"); },
     QStringLiteral("12-3456-7890"),
     {QStringLiteral("replyModulusKey|true|")}},
    {"AssociateKeyPairWrongPassword",
     SoapRequestType::AssociateKeyPair,
     [](SoapRequestBuilder& b) { return b.associateKeyPair("12-3456-7890", "wrong", "AQAB"); },
     QStringLiteral("12-3456-7890"),
     {QStringLiteral(
         "replyModulusKey|false|The personalization password is not correct. Please, contact your RA "
         "for more information.\nError code 00023: Wrong password")}},
    {"DefinePasswordAndEmail",
     SoapRequestType::DefinePasswordAndEmail,
     [](SoapRequestBuilder& b) { return b.definePasswordAndEmail("12-3456-7891", "demo123", "demo123", ""); },
     QStringLiteral("12-3456-7891"),
     {QStringLiteral("definePassAndEmailReceived")}},
    {"DefinePasswordWrongPassword",
     SoapRequestType::DefinePasswordAndEmail,
     [](SoapRequestBuilder& b) { return b.definePasswordAndEmail("12-3456-7891", "wrong", "x", ""); },
     QStringLiteral("12-3456-7891"),
     {QStringLiteral(
         "replyError|The personalization password is not correct. Please, contact your RA for more "
         "information.\nError code 00023.")}},
    {"ValidateSignatureTermBadSignature",
     SoapRequestType::ValidateSignatureTerm,
     [](SoapRequestBuilder& b)
     { return b.validateSignatureTerm("12-3456-7893", "demo123", "not a signature"); },
     QStringLiteral("12-3456-7893"),
     {QStringLiteral(
         "replyValidateTerm|false|The signature does not match with the certificate you are trying "
         "to renew. Please, contact your RA for more information.\nError code 00187: Signature does "
         "not match")}},
    {"ImportPKCS10Invalid",
     SoapRequestType::ImportPKCS10,
     [](SoapRequestBuilder& b)
     { return b.importPKCS10("bm90IGEgcmVxdWVzdA==", "12-3456-7890", "demo123", "1", "2", "3"); },
     QStringLiteral("12-3456-7890"),
     {QStringLiteral("replyError|Error in personalization. Please, contact your RA for more "
                     "information.\nError code 00019.")}},
};

class ActionRows : public testing::TestWithParam<ActionCase>
{
};

// The whole list of signals is compared, so an extra, missing or reordered signal fails as surely
// as a wrong message. The server's log is read only after the exchange has finished, when the
// request must already have been recorded.
TEST_P(ActionRows, GivesItsSignalAndSendsTheHeaders)
{
    EnrolServerFixture server;
    ASSERT_TRUE(server.serve());
    SoapRequestBuilder builder;
    const Exchange result =
        exchangeWith(server.url(), GetParam().build(builder), GetParam().type, GetParam().orderID);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.lines, GetParam().expected);
    const QByteArray log = server.requestLog();
    // This matches one unbroken piece of the server's log, so the three headers must have these
    // exact values and be logged in this order.
    EXPECT_TRUE(log.contains("content-type=text/xml;charset=UTF-8 soapaction=QuandelMLRequestMessage "
                             "accept-encoding=gzip,deflate"))
        << log.toStdString();
}

// The row's name becomes the last part of the test name, so it must be unique in the table and
// hold only letters, digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(ServerConnectionTest, ActionRows, testing::ValuesIn(actionCases),
                         [](const testing::TestParamInfo<ActionCase>& info) { return info.param.name; });

struct IdentityCase
{
    // Serves twice: as it stands it is the test name, and with its underscores turned into hyphens
    // it is the value of the server's --identity option.
    const char* identity;
    const char* description;
};

const IdentityCase identityCases[] = {
    {"wrong_name", "The host name did not match any of the valid hosts for this certificate"},
    {"expired", "The certificate has expired"},
    {"untrusted", ""},
};

class IdentityRows : public testing::TestWithParam<IdentityCase>
{
};

// A bad certificate must give exactly two errors in a fixed order, first the collected SSL errors
// and then the general handshake message, and the request itself must never reach the server.
TEST_P(IdentityRows, IsRefusedWithTheSslErrorsThenTheHandshakeMessage)
{
    EnrolServerFixture server;
    QString identity = QString::fromLatin1(GetParam().identity);
    // GoogleTest does not accept a hyphen in a test name, so the table writes wrong_name and the
    // server is given wrong-name.
    identity.replace(QLatin1Char('_'), QLatin1Char('-'));
    ASSERT_TRUE(server.serve({QStringLiteral("--identity"), identity}));
    const Exchange result = orderData(server.url(), QStringLiteral("12-3456-7890"));
    ASSERT_TRUE(result.finished);
    ASSERT_EQ(result.lines.size(), 2) << result.lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(result.lines[0].startsWith(QStringLiteral("replyError|SSL error.  ")));
    EXPECT_TRUE(result.lines[0].endsWith(QLatin1Char('.')));
    EXPECT_TRUE(result.lines[0].contains(QLatin1String(GetParam().description)));
    EXPECT_EQ(result.lines[1], QStringLiteral("replyError|SSL configurations are wrong!"));
    // The handshake fails before any request data is sent, so the server must have no record of
    // the action.
    EXPECT_FALSE(server.requestLog().contains("GetRequestData"));
}

INSTANTIATE_TEST_SUITE_P(ServerConnectionTest, IdentityRows, testing::ValuesIn(identityCases),
                         [](const testing::TestParamInfo<IdentityCase>& info)
                         { return info.param.identity; });

// The same order against the server's default identity succeeds or fails depending on the build.
// Without the bundled test CAs it ends in the same handshake message as the refused identities
// above.
TEST(ServerConnectionTest, TheGoodIdentityIsTrustedOnlyWhenTheBuildBundlesTheTestCas)
{
    EnrolServerFixture server;
    ASSERT_TRUE(server.serve());
    const Exchange result = orderData(server.url(), QStringLiteral("12-3456-7890"));
    ASSERT_TRUE(result.finished);
    // An ordinary if, not a preprocessor one, so both branches are compiled in every build and the
    // macro must be defined with a value. value(1) gives an empty string when there is no second
    // line, which makes the comparison fail instead of reading past the end.
    if (ZEDKA_TRUST_TEST_SERVERS)
        EXPECT_EQ(result.lines.value(1), QStringLiteral("personalDataReceived"));
    else
        EXPECT_EQ(result.lines.value(1), QStringLiteral("replyError|SSL configurations are wrong!"));
}

// The client has to refuse the address by its scheme, with a single error. To prove that nothing
// was sent, a second order with another number goes out over https, and the log may then hold that
// one only.
TEST(ServerConnectionTest, PlainHttpSendsNothing)
{
    EnrolServerFixture server;
    ASSERT_TRUE(server.serve());
    QString url = server.url();
    // Only the scheme changes. Host and port still point at the running server, so a request that
    // slipped through would have somewhere to arrive.
    url.replace(QStringLiteral("https://"), QStringLiteral("http://"));
    const Exchange result = orderData(url, QStringLiteral("12-3456-7890"));
    EXPECT_EQ(result.lines, QStringList{QStringLiteral("replyError|Only https server addresses are accepted: "
                                                       "nothing was sent to the server.")});
    // A request that went out would be in the log by the time a second one has been answered.
    const Exchange second = orderData(server.url(), QStringLiteral("12-3456-7891"));
    ASSERT_TRUE(second.finished);
    const QByteArray log = server.requestLog();
    // The one request counted here is the second order's; the next check makes sure it is not the
    // first order under the same count.
    EXPECT_EQ(log.count("GetRequestData"), 1) << log.toStdString();
    EXPECT_FALSE(log.contains("12-3456-7890"));
}

// The user's proxy settings, one row a case.
struct ProxyCase
{
    const char* name;
    const char* type; // nullptr: the key is missing
    const char* user;
    const char* password;
    FakeProxy::Mode mode;
    // Chooses which half of the test applies: true means the proxy must get the connection and the
    // order must fail, false means the proxy must stay untouched and the order must succeed.
    bool proxied;
    // Bytes the proxy must have received; read only for rows with proxied set.
    QByteArray mustSee;
    QByteArray mustNotSee;
};

// Type 3 selects an HTTP proxy, recognised by its CONNECT request, and type 2 a SOCKS5 proxy,
// recognised by the version byte 5 that opens its greeting. The rows without a type or with type 1
// connect directly. Credentials are sent only as a pair: user and secret are joined as
// user:secret, which encodes to dXNlcjpzZWNyZXQ= in the Proxy-Authorization header, while either
// one alone must produce no such header even when the proxy asks.
const ProxyCase proxyCases[] = {
    {"TypeMissing", nullptr, "", "", FakeProxy::Forbid, false, {}, {}},
    {"TypeEmpty", "", "", "", FakeProxy::Forbid, false, {}, {}},
    {"TypeOne", "1", "", "", FakeProxy::Forbid, false, {}, {}},
    {"Http", "3", "", "", FakeProxy::Forbid, true, "CONNECT localhost:", {}},
    {"Socks5", "2", "", "", FakeProxy::CloseAfterGreeting, true, QByteArray("\x05", 1), "CONNECT"},
    {"UserAlone", "3", "user", "", FakeProxy::AskCredentials, true, "CONNECT", "Proxy-Authorization"},
    {"PasswordAlone", "3", "", "secret", FakeProxy::AskCredentials, true, "CONNECT", "Proxy-Authorization"},
    {"UserAndPassword",
     "3",
     "user",
     "secret",
     FakeProxy::AskCredentials,
     true,
     "Proxy-Authorization: Basic " + QByteArray("user:secret").toBase64(),
     {}},
};

class ProxyRows : public testing::TestWithParam<ProxyCase>
{
};

// Each row writes its settings, places one order and then looks at both ends, the fake proxy and
// the real server, to see which of them was contacted. The settings must all be written before the
// order is placed.
TEST_P(ProxyRows, DecideWhereTheRequestGoes)
{
    const ProxyCase& row = GetParam();
    UserSettingsFolder settings;
    EnrolServerFixture server;
    ASSERT_TRUE(server.serve());
    FakeProxy proxy(row.mode);
    // Host and port are written for the direct rows too, so that the type alone decides whether
    // the proxy is used.
    writeUserSetting(QStringLiteral("Preferences/HostName"), QStringLiteral("127.0.0.1"));
    writeUserSetting(QStringLiteral("Preferences/Port"), QString::number(proxy.port()));
    // A null type must leave the key out altogether; writing an empty value instead would test a
    // different case.
    if (row.type)
        writeUserSetting(QStringLiteral("Preferences/ProtocolType"), QLatin1String(row.type));
    writeUserSetting(QStringLiteral("Preferences/Username"), QLatin1String(row.user));
    writeUserSetting(QStringLiteral("Preferences/Password"), QLatin1String(row.password));

    QTemporaryDir logDir;
    Exchange result;
    const QString log = debugLogOf(logDir.filePath(QStringLiteral("trace.log")),
                                   [&] { result = orderData(server.url(), QStringLiteral("12-3456-7890")); });
    ASSERT_TRUE(result.finished);
    EXPECT_FALSE(log.contains(QStringLiteral("secret"))) << "the proxy password is never logged";
    EXPECT_FALSE(log.contains(QStringLiteral("ZGVtbzEyMw=="))) << "nor the order's";
    if (!row.proxied)
    {
        // A direct row must leave the proxy without a single byte and still complete its order,
        // which needs a build that trusts the test CAs.
        EXPECT_TRUE(proxy.received.isEmpty());
        EXPECT_EQ(result.lines.value(1), QStringLiteral("personalDataReceived"));
        return;
    }
    // The proxied rows never get through to the server, so a request in its log would mean that
    // the client went around the proxy.
    EXPECT_FALSE(server.requestLog().contains("GetRequestData"));
    ASSERT_FALSE(result.lines.isEmpty());
    // Only the last signal is checked, and only by its prefix, because the error text depends on
    // how the proxy broke off.
    EXPECT_TRUE(result.lines.last().startsWith(QStringLiteral("replyError|")));
    EXPECT_TRUE(proxy.received.contains(row.mustSee)) << proxy.received.toStdString();
    // Rows that forbid nothing must skip this check: a search for an empty byte array always
    // succeeds, so EXPECT_FALSE would fail.
    if (!row.mustNotSee.isEmpty())
    {
        EXPECT_FALSE(proxy.received.contains(row.mustNotSee)) << proxy.received.toStdString();
    }
    EXPECT_FALSE(proxy.received.contains("c2VjcmV0")) << "no password without its user";
}

INSTANTIATE_TEST_SUITE_P(ServerConnectionTest, ProxyRows, testing::ValuesIn(proxyCases),
                         [](const testing::TestParamInfo<ProxyCase>& info) { return info.param.name; });

// Looks at the proxy object the client has set up and does not wait for any exchange. Type 3 is
// needed so that an HTTP proxy is configured at all; the text "abc" must then give port 0 while
// type and host are kept.
TEST(ServerConnectionTest, APortThatIsNoNumberGivesPortZero)
{
    UserSettingsFolder settings;
    writeUserSetting(QStringLiteral("Preferences/HostName"), QStringLiteral("127.0.0.1"));
    writeUserSetting(QStringLiteral("Preferences/Port"), QStringLiteral("abc"));
    writeUserSetting(QStringLiteral("Preferences/ProtocolType"), QStringLiteral("3"));
    QObject owner;
    auto* client = new NetworkManager("<x/>", static_cast<SoapRequestType>(5), QStringLiteral("1"),
                                      QStringLiteral("https://127.0.0.1:1/"), &owner);
    // The proxy is read after this call, since the settings are expected to have taken effect by
    // then.
    client->initialize();
    EXPECT_EQ(client->accessManager()->proxy().type(), QNetworkProxy::HttpProxy);
    EXPECT_EQ(client->accessManager()->proxy().hostName(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(client->accessManager()->proxy().port(), 0);
}
} // namespace

namespace
{
// Two bad files beside the bundle's CAs: both are skipped, the others still trusted.
TEST(ServerConnectionTest, BadFilesInTheCaFolderAreSkipped)
{
    QTemporaryDir dir;
    // Opening for writing is enough to create the file, and the temporary QFile closes it at the
    // end of the statement.
    QFile(dir.filePath(QStringLiteral("empty"))).open(QIODevice::WriteOnly);
    {
        // The inner block closes the file, and so flushes it to disk, before rcc reads it. The
        // same holds for the qrc file below.
        QFile junk(dir.filePath(QStringLiteral("junk")));
        ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
        junk.write("not a certificate\n");
    }
    {
        QFile qrc(dir.filePath(QStringLiteral("extra.qrc")));
        ASSERT_TRUE(qrc.open(QIODevice::WriteOnly));
        // The aliases place the two files as .pem entries in the resource folder for CA
        // certificates, whatever they are called on disk.
        qrc.write("<RCC><qresource prefix=\"/ca_certificates/ca_certificates\"><file "
                  "alias=\"0-empty.pem\">empty</file>"
                  "<file alias=\"1-junk.pem\">junk</file></qresource></RCC>");
    }
    QProcess rcc;
    // The qrc file, its entries and the output are all given as relative names, so rcc has to run
    // in the temporary folder.
    rcc.setWorkingDirectory(dir.path());
    rcc.start(QStringLiteral(QT_RCC_PROGRAM), {QStringLiteral("--binary"), QStringLiteral("extra.qrc"),
                                               QStringLiteral("-o"), QStringLiteral("extra.rcc")});
    // Waits up to 60 seconds; the result is also false when rcc could not be started.
    ASSERT_TRUE(rcc.waitForFinished(60000));
    ASSERT_EQ(rcc.exitCode(), 0) << rcc.readAllStandardError().toStdString();
    const QString bundle = dir.filePath(QStringLiteral("extra.rcc"));
    // Must come before the order is placed, so that the extra files are in the folder when the
    // client loads its CAs.
    ASSERT_TRUE(QResource::registerResource(bundle));

    EnrolServerFixture server;
    ASSERT_TRUE(server.serve());
    Exchange result;
    const QString log = debugLogOf(dir.filePath(QStringLiteral("trace.log")),
                                   [&] { result = orderData(server.url(), QStringLiteral("12-3456-7890")); });
    // Done before the next assertion, because a failed ASSERT leaves the test at once and would
    // keep the bad files registered for later tests. It also releases the bundle before the
    // temporary folder is deleted.
    QResource::unregisterResource(bundle);
    ASSERT_TRUE(result.finished);
    // One message for each bad file, the empty one and the junk one.
    EXPECT_EQ(log.count(QStringLiteral("Certificate is NULL.")), 2) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("/0-empty.pem is correct.")));
    // The order succeeds only if the good CAs were still loaded after the bad files, so this too
    // needs a build that trusts the test servers.
    EXPECT_EQ(result.lines.value(1), QStringLiteral("personalDataReceived"));
}
} // namespace
