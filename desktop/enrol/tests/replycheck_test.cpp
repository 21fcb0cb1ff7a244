// The statement check, the network errors, faults and server codes.
#include "EnrolServerFixture.h"
#include "LogCapture.h"
#include "ReplyFixtures.h"
#include "SoapRequestBuilder.h"

#include <QNetworkReply>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace
{
// An expected line is a name followed by its values, joined with '|'. In "tokenInfoReceived|true|"
// the last value is empty, so the closing bar belongs to the text and must stay.
const QString notValid = QStringLiteral("replyError|The issuer of the response is not valid.");
const QString tryAgain =
    QStringLiteral("replyError|Please try again. If the error persists, contact your RA.");
// Has no "replyError|" in front, unlike the strings around it, because rows also put it after
// "replyModulusKey|false|". The rows append "\nError code ..." themselves.
const QString password =
    QStringLiteral("The personalization password is not correct. Please, contact your RA for "
                   "more information.");

const QString unreadable = QStringLiteral("replyError|The server's answer could not be read.");
const QString unrecognisedReply = QStringLiteral("replyError|Unknown error. Reply isn't recognized.");

// One reply handed to the client without a server: the request type it answers, the body, the
// network error and HTTP status that came with it, and the lines that must result.
struct CheckCase
{
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique in the table.
    const char* name;
    SoapRequestType type;
    QByteArray body;
    // An int, so that a row can write a plain 0 for no error beside the QNetworkReply values.
    int networkError;
    // The complete list in order. An empty list means that the reply must produce no line at all.
    QStringList expected;
    // Stays 0 in rows that leave it out, and that changes the outcome: an empty body with
    // InternalServerError gives the "HTTP 500" text when the status is 500, but the general "try
    // again" text when it is 0.
    int httpStatus = 0;
};

// Built from the strings above, which must stay above it: objects at namespace scope in one source
// file are initialised in the order they are written. Garbage passes its size because its first
// byte is zero and would otherwise end the string. The long codes show that the last five digits
// choose the text while the whole code is printed: 1000023 gets the text of 00023. The cast types
// 0, 5 and 8 show that the statement is checked whatever the type: with a statement they give
// nothing, without one they give the "not valid" message.
const CheckCase checkCases[] = {
    {"StatementMissing", SoapRequestType::ValidateToken, replyBody("", ""), 0, {notValid}},
    {"StatementTwice",
     SoapRequestType::ValidateToken,
     replyBody(statementElement(), statementElement() + statementElement()),
     0,
     {notValid}},
    {"StatementTrailingBlank",
     SoapRequestType::ValidateToken,
     replyBody("", QByteArray("<statement>") + kClientStatement + " </statement>"),
     0,
     {notValid}},
    {"StatementOtherCase",
     SoapRequestType::ValidateToken,
     replyBody("", "<statement>" + QByteArray(kClientStatement).toUpper() + "</statement>"),
     0,
     {notValid}},
    {"StatementPrefixed",
     SoapRequestType::ValidateToken,
     replyBody("", QByteArray("<st:statement xmlns:st=\"urn:x\">") + kClientStatement + "</st:statement>"),
     0,
     {notValid}},
    {"NotXml",
     SoapRequestType::ValidateToken,
     "<reply><statement>" + QByteArray(kClientStatement) + "</statement>",
     0,
     {unreadable}},
    {"Garbage", SoapRequestType::GetRequestData, QByteArray("\x00\xff\x13 binary", 11), 0, {unreadable}},
    {"Truncated",
     SoapRequestType::GetRequestData,
     replyBody("<certificate><CN>QQ==</CN></certificate>").left(150),
     0,
     {unreadable}},
    {"ParsedWithoutStatement",
     SoapRequestType::GetRequestData,
     "<html><body>Welcome</body></html>",
     0,
     {notValid}},
    {"UnknownContentIsParsed",
     SoapRequestType::ValidateToken,
     replyBody(""),
     QNetworkReply::UnknownContentError,
     {QStringLiteral("tokenInfoReceived|true|")}},
    {"FaultWithHttp500IsParsed",
     SoapRequestType::GetRequestData,
     faultBody("Server busy", ""),
     QNetworkReply::InternalServerError,
     {QStringLiteral("replyError|The server is not communicating. Server busy"),
      QStringLiteral("closeWindow")},
     500},
    {"Http500WithAParsedPageWithoutStatement",
     SoapRequestType::GetRequestData,
     "<html><body>Internal error</body></html>",
     QNetworkReply::InternalServerError,
     {QStringLiteral("replyError|The server answered with an error (HTTP 500).")},
     500},
    {"Http503PlainText",
     SoapRequestType::GetRequestData,
     "Service unavailable",
     QNetworkReply::ServiceUnavailableError,
     {QStringLiteral("replyError|The server answered with an error (HTTP 503).")},
     503},
    {"Http403Page",
     SoapRequestType::ImportPKCS10,
     "<html>Forbidden</html>",
     QNetworkReply::ContentAccessDenied,
     {QStringLiteral("replyError|The server answered with an error (HTTP 403).")},
     403},
    {"Http404PageIsOneBox",
     SoapRequestType::GetRequestData,
     "Not found",
     QNetworkReply::ContentNotFoundError,
     {tryAgain},
     404},
    {"EmptyOrderReplyIsNotRecognized", SoapRequestType::GetRequestData, "", 0, {unrecognisedReply}},
    {"FaultWithoutFaultString",
     SoapRequestType::DefinePasswordAndEmail,
     faultBody(QByteArray(), ""),
     QNetworkReply::InternalServerError,
     {tryAgain, QStringLiteral("replyError|Unknown error. Reply isn't recognized.")}},
    {"Http500WithoutBody",
     SoapRequestType::GetRequestData,
     "",
     QNetworkReply::InternalServerError,
     {QStringLiteral("replyError|The server answered with an error (HTTP 500).")},
     500},
    {"InternalServerErrorWithoutStatus",
     SoapRequestType::GetRequestData,
     "",
     QNetworkReply::InternalServerError,
     {tryAgain}},
    {"NotFoundEmpty", SoapRequestType::GetRequestData, "", QNetworkReply::ContentNotFoundError, {tryAgain}},
    {"NotFoundPage",
     SoapRequestType::GetRequestData,
     "Not found",
     QNetworkReply::ContentNotFoundError,
     {tryAgain}},
    {"ProxyAuthentication",
     SoapRequestType::GetRequestData,
     "",
     QNetworkReply::ProxyAuthenticationRequiredError,
     {tryAgain}},
    {"TableErrorAfterRefusedBody",
     SoapRequestType::GetRequestData,
     "<html/>",
     QNetworkReply::RemoteHostClosedError,
     {QStringLiteral("replyError|The server closed the connection before its answer was complete.")}},
    {"Code00023",
     SoapRequestType::GetRequestData,
     replyBody("<code>00023</code><code>Wrong password</code>"),
     0,
     {QStringLiteral("replyError|") + password + QStringLiteral("\nError code 00023.")}},
    {"Code12345",
     SoapRequestType::DefinePasswordAndEmail,
     replyBody("<code>12345</code>"),
     0,
     {QStringLiteral("replyError|Unknown error.\nError code 12345.")}},
    {"LongCodeGetsTheTextOfItsLastFive",
     SoapRequestType::ImportPKCS10,
     replyBody("<code>1000023</code>"),
     0,
     {QStringLiteral("replyError|") + password + QStringLiteral("\nError code 1000023.")}},
    {"ErrorElement00023",
     SoapRequestType::AssociateKeyPair,
     replyBody("<error><code>00023</code><message>see 00023</message></error><code>x</code>"),
     0,
     {QStringLiteral("replyModulusKey|false|") + password + QStringLiteral("\nError code 00023: see 00023")}},
    {"ErrorElement12345",
     SoapRequestType::ValidateSignatureTerm,
     replyBody("<error><code>12345</code><message>Unknown</message></error><code>x</code>"),
     0,
     {QStringLiteral("replyValidateTerm|false|Unknown error.\nError code 12345: Unknown")}},
    {"ErrorElementLongCode",
     SoapRequestType::AssociateKeyPair,
     replyBody("<error><code>1000023</code><message>was 1000023</message></error><code>x</code>"),
     0,
     {QStringLiteral("replyModulusKey|false|") + password +
      QStringLiteral("\nError code 1000023: was 1000023")}},
    {"TypeFiveIsCheckedButNotParsed",
     static_cast<SoapRequestType>(5),
     replyBody("<code>00023</code>"),
     0,
     {}},
    {"TypeZeroIsCheckedButNotParsed", static_cast<SoapRequestType>(0), replyBody(""), 0, {}},
    {"TypeEightIsCheckedButNotParsed", static_cast<SoapRequestType>(8), replyBody("", ""), 0, {notValid}},
};

// Adds nothing to its base; a suite with parameters needs a class of its own, tied to its row
// type.
class CheckRows : public testing::TestWithParam<CheckCase>
{
};

// Runs one row. The error text passed is the same for all rows, also for those whose network error
// is 0, so a difference between rows comes from the other four values.
TEST_P(CheckRows, GiveTheirMessages)
{
    const Processed result = processed(GetParam().type, GetParam().body, GetParam().networkError,
                                       QStringLiteral("Unknown error"), GetParam().httpStatus);
    // Compares whole lists, so a missing, extra or misplaced line fails. The lines received are
    // printed one below the other to make a mismatch readable.
    EXPECT_EQ(result.lines, GetParam().expected) << result.lines.join(QLatin1Char('\n')).toStdString();
}

// The lambda names the tests after their rows, for example
// ReplyCheckTest/CheckRows.GiveTheirMessages/StatementMissing, so a single row can be picked with
// a filter.
INSTANTIATE_TEST_SUITE_P(ReplyCheckTest, CheckRows, testing::ValuesIn(checkCases),
                         [](const testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// Looks at the debug log instead of the emitted lines, so the value returned by processed() is
// dropped.
TEST(ReplyCheckTest, AFaultLogsEachOfItsMessagesOnce)
{
    // Holds the log file and removes it with the directory when the test ends.
    QTemporaryDir dir;
    const QString log = debugLogOf(dir.path() + QStringLiteral("/trace.log"),
                                   [&]
                                   {
                                       processed(SoapRequestType::GetRequestData,
                                                 faultBody("Busy", "<st:messages>first</st:messages>"
                                                                   "<st:messages>second</st:messages>"
                                                                   "<st:messages>third</st:messages>"),
                                                 QNetworkReply::InternalServerError);
                                   });
    // The count is what catches a message logged twice; the three searches below would still
    // succeed then.
    EXPECT_EQ(log.count(QStringLiteral("Error [")), 3) << log.toStdString();
    // Numbering starts at 0 and follows the order of the messages in the fault.
    EXPECT_TRUE(log.contains(QStringLiteral("Error [0] = first")));
    EXPECT_TRUE(log.contains(QStringLiteral("Error [1] = second")));
    EXPECT_TRUE(log.contains(QStringLiteral("Error [2] = third")));
}

// The server's error roads, by order number.
struct RoadCase
{
    // Selects the server's behaviour for the row and, without its dashes, names the test.
    const char* orderID;
    QStringList expected;
};

// Number 99-0000-0007 is left out on purpose: the server stays silent for it, and the time-out and
// deletion tests below use it. These rows overlap with the table above, but here the reply crosses
// a real connection, so the status and network error come from the exchange itself.
const RoadCase roadCases[] = {
    {"99-0000-0001",
     {QStringLiteral("replyError|The server is not communicating. Server busy"),
      QStringLiteral("closeWindow")}},
    {"99-0000-0002", {tryAgain, QStringLiteral("closeWindow")}},
    {"99-0000-0003", {notValid}},
    {"99-0000-0004", {QStringLiteral("replyError|The server answered with an error (HTTP 503).")}},
    {"99-0000-0005", {unrecognisedReply}},
    {"99-0000-0006", {tryAgain}},
    {"99-0000-0008", {QStringLiteral("replyError|Unknown error.\nError code 12345.")}},
    {"99-0000-0009", {QStringLiteral("replyError|") + password + QStringLiteral("\nError code 1000023.")}},
};

class RoadRows : public testing::TestWithParam<RoadCase>
{
};

// Starts a fresh server for the row, so no state carries over from one order number to the next.
// The server must be serving before its url() is used.
TEST_P(RoadRows, EndInTheirMessages)
{
    EnrolServerFixture server;
    ASSERT_TRUE(server.serve());
    const QString orderID = QLatin1String(GetParam().orderID);
    const Exchange result =
        exchangeWith(server.url(), SoapRequestBuilder().getRequestData(orderID, "demo123"),
                     SoapRequestType::GetRequestData, orderID);
    // Checked first, because the lines of an exchange that never finished would only give a
    // misleading mismatch.
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.lines, GetParam().expected) << result.lines.join(QLatin1Char('\n')).toStdString();
}

// Test names may not contain dashes, so 99-0000-0001 becomes 9900000001.
INSTANTIATE_TEST_SUITE_P(
    ReplyCheckTest, RoadRows, testing::ValuesIn(roadCases),
    [](const testing::TestParamInfo<RoadCase>& info)
    { return QString::fromLatin1(info.param.orderID).remove(QLatin1Char('-')).toStdString(); });

// Nothing listens at the address, so the connection fails before any TLS or HTTP takes place.
TEST(ReplyCheckTest, ARefusedConnectionGivesOneMessage)
{
    // Declared outside the block because it must outlive the listener that supplies it.
    quint16 port = 0;
    {
        // Port 0 lets the system pick a free port. The end of the block destroys the listener and
        // closes the port, which leaves a number that refuses connections.
        QTcpServer closed;
        ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
        port = closed.serverPort();
    }
    const Exchange result =
        orderData(QStringLiteral("https://127.0.0.1:%1/").arg(port), QStringLiteral("12-3456-7890"));
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.lines, QStringList{QStringLiteral("replyError|Connection Refused Error")});
}

// The statement and the personal data can be found only in the inflated text, so reaching
// personalDataReceived shows that unpacking comes first.
TEST(ReplyCheckTest, AGzipReplyIsInflatedBeforeTheChecks)
{
    EnrolServerFixture server;
    ASSERT_TRUE(server.serve({QStringLiteral("--gzip")}));
    const Exchange result = orderData(server.url(), QStringLiteral("12-3456-7890"));
    ASSERT_TRUE(result.finished);
    // Stops the test here on a wrong count, since the next line reads the second entry.
    ASSERT_EQ(result.lines.size(), 2) << result.lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(result.lines[1], QStringLiteral("personalDataReceived"));
    EXPECT_EQ(result.personalData.valueOf(QStringLiteral("CN")), QStringLiteral("Ana Souza:7"));
}

// The server accepts this order but does not answer, so only the client's own timer can end the
// exchange.
TEST(ReplyCheckTest, ASilentServerEndsInATimeOut)
{
    EnrolServerFixture server;
    ASSERT_TRUE(server.serve());
    // Half a second keeps the test short. The setting is static and would also apply to later
    // tests.
    NetworkManager::setTransferTimeout(500);
    const Exchange result = orderData(server.url(), QStringLiteral("99-0000-0007"));
    // Put back before the assertions, because a failing ASSERT leaves the function at once and
    // would skip it.
    NetworkManager::setTransferTimeout(120000);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.lines, QStringList{QStringLiteral("replyError|Time out Error")});
}

// Deletes the client through its parent at two moments, while the request waits and after the
// answer was handled, and checks that no further line arrives.
TEST(ReplyCheckTest, AClientDeletedWithItsParentWhilePendingOrAfterwardsSendsNothing)
{
    EnrolServerFixture server;
    ASSERT_TRUE(server.serve());
    // The first pass uses the silent order, the second an order that is answered.
    for (const bool pending : {true, false})
    {
        QStringList lines;
        // Created with new and deleted by hand, so that the test decides the exact moment the
        // client dies.
        auto* owner = new QObject;
        const QString orderID = pending ? QStringLiteral("99-0000-0007") : QStringLiteral("12-3456-7890");
        auto* client = new NetworkManager(SoapRequestBuilder().getRequestData(orderID, "demo123"),
                                          SoapRequestType::GetRequestData, orderID, server.url(), owner);
        recordSignals(client, &lines);
        // Set by the client's destroyed signal, which proves that the parent really took the
        // client with it.
        bool gone = false;
        QObject::connect(client, &QObject::destroyed, [&gone] { gone = true; });
        client->initialize();
        // Both branches wait for a definite state before the deletion. The pending pass waits
        // until the server has logged the order, so the request is really under way; the other
        // waits up to 60 seconds for the access manager to finish.
        if (pending)
            ASSERT_TRUE(waitForLogLine(server.logPath(), orderID));
        else
            ASSERT_TRUE(QSignalSpy(client->accessManager(), &QNetworkAccessManager::finished).wait(60000));
        const int before = lines.size();
        delete owner;
        EXPECT_TRUE(gone);
        // Gives late events the chance to arrive. Deferred deletions need the separate call below,
        // because processEvents() does not carry them out by itself here.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(lines.size(), before);
        // Confirms the starting point: no line while pending, two after an answer. Without it a
        // client that never sent anything would pass the comparison above.
        EXPECT_EQ(before, pending ? 0 : 2);
    }
}
} // namespace
