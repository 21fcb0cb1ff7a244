// The six actions over the test orders, as the desktop client will send them.
#include "EnrolServerTestSupport.h"

#include <QTemporaryFile>

namespace
{
// Checks over HTTPS what a started server answers to each action, order and password. Most tests
// walk a table: a row names an order and what is expected of it, post() sends the request, and a
// trace names the row when a check fails. The 12- orders act as ordinary ones that take the
// password below, while the 99- orders lead to prepared refusals, faults, silence or odd data.
// Each test runs its own server; inside a test the order of requests matters where one changes an
// order or where recorded files are counted.
const QString demo = QStringLiteral("demo123");

// One request and the code expected back. The password is plain text, as request() encodes it;
// fields follow it in the envelope with values already encoded; code must equal the whole result
// of codeOf().
struct ActionCase
{
    const char* name;
    QString action;
    QString reqid;
    QString password;
    Fields fields;
    QStringList code; // empty: a success
};

// Covers the replies that carry a code. They come with HTTP status 200 even when they refuse, with
// the client's statement in them and the action named on the reply element, which sets them apart
// from the faults tested further down.
TEST_F(EnrolServerTest, EveryActionAnswersItsCodeForOrderAndPassword)
{
    ASSERT_TRUE(startServer());
    // The three token elements are sent but left empty, and the "token" row still expects a
    // success, so the server must not insist on values.
    const Fields token{{QStringLiteral("tokenSerial"), QString()},
                       {QStringLiteral("tokenModel"), QString()},
                       {QStringLiteral("tokenManufacturer"), QString()}};
    const Fields key{{QStringLiteral("keypairid"), QStringLiteral("AQAB")}};
    // The element is there with no content, which must be refused with 00019, unlike the filled
    // one above.
    const Fields noKey{{QStringLiteral("keypairid"), QString()}};
    // Sent with the right password this gives 00019, with a wrong one 00023, so the password must
    // be checked before the request is read. The signature rows fix the same order with 00187.
    const Fields garbage{{QStringLiteral("pkcs10"), QStringLiteral("bm90IGEgcmVxdWVzdA==")}};
    const Fields signature{{QStringLiteral("signature"), QStringLiteral("bm90IGEgc2lnbmF0dXJl")}};
    const QStringList wrong{QStringLiteral("00023"), QStringLiteral("Wrong password")};
    // No row changes an order: the DefinePasswordAndEmail one has a wrong password and must have
    // no effect. "Demo123" and "demo1234" show that case and full length count. 99-0000-0008 gives
    // its code although the password is "x". 1000023 ends in 00023, so a code cut to five digits
    // would pass for a wrong password. 99-0000-0013 still answers GetRequestData; only its import
    // stays silent.
    const std::vector<ActionCase> cases = {
        {"data", "GetRequestData", "12-3456-7890", demo, {}, {}},
        {"data of the prefix-less form", "GetRequestData", "1234-5678", demo, {}, {}},
        {"data with a wrong password", "GetRequestData", "12-3456-7890", "wrong", {}, wrong},
        {"data of another identifier",
         "GetRequestData",
         "12-0000-0000",
         demo,
         {},
         {"00006", "Order not found"}},
        {"token", "ValidateToken", "12-3456-7891", demo, token, {}},
        {"token with a wrong password", "ValidateToken", "12-3456-7891", "demo1234", token, wrong},
        {"token refused", "ValidateToken", "99-0000-0011", demo, token, {"00020", "Token not registered"}},
        {"key pair", "AssociateKeyPair", "12-3456-7890", demo, key, {}},
        {"no key pair", "AssociateKeyPair", "12-3456-7890", demo, noKey, {"00019", "No key"}},
        {"key pair with a wrong password", "AssociateKeyPair", "12-3456-7890", "Demo123", key, wrong},
        {"key pair refused", "AssociateKeyPair", "99-0000-0012", demo, key, {"00019", "Key pair refused"}},
        {"garbage request", "ImportPKCS10", "12-3456-7890", demo, garbage, {"00019", "Invalid request"}},
        {"request with a wrong password", "ImportPKCS10", "12-3456-7890", "", garbage, wrong},
        {"garbage signature",
         "ValidateSignatureTerm",
         "12-3456-7893",
         demo,
         signature,
         {"00187", "Signature does not match"}},
        {"signature with a wrong password", "ValidateSignatureTerm", "12-3456-7893", "x", signature, wrong},
        {"passphrase with a wrong password",
         "DefinePasswordAndEmail",
         "12-3456-7893",
         "x",
         {{"newpassphrase", QString::fromLatin1(base64("novo123"))}, {"email", QString()}},
         wrong},
        {"unknown code on any password", "AssociateKeyPair", "99-0000-0008", "x", key, {"12345", "Unknown"}},
        {"long code", "GetRequestData", "99-0000-0009", demo, {}, {"1000023", "Long code"}},
        {"data of a broken order", "GetRequestData", "99-0000-0013", demo, {}, {}},
    };
    for (const ActionCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const HttpReply reply = post(server.url(), request(c.action, c.reqid, c.password, c.fields));
        // An assertion and not an expectation, so a server that hangs costs one wait of 60 s
        // instead of one for each row.
        ASSERT_TRUE(reply.finished);
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(hasStatement(reply.body)) << reply.body.constData();
        // If the reply element is absent the lookup ends in a null element with an empty
        // attribute, so the check fails without a crash.
        EXPECT_EQ(parsed(reply.body)
                      .elementsByTagName(QStringLiteral("reply"))
                      .item(0)
                      .toElement()
                      .attribute(QStringLiteral("action")),
                  c.action);
        EXPECT_EQ(codeOf(reply.body), c.code) << reply.body.constData();
        // Both sides say "no certificate section", which may be present only in a successful
        // GetRequestData. For the "data" row both are false, for "token" both are true.
        EXPECT_EQ(texts(reply.body, QStringLiteral("certificate")).isEmpty(),
                  !(c.action == QLatin1String("GetRequestData") && c.code.isEmpty()));
    }

    // An order whose data has no items at all, answered as a success.
    const HttpReply empty =
        post(server.url(), request(QStringLiteral("GetRequestData"), "99-0000-0014", demo));
    ASSERT_TRUE(empty.finished);
    EXPECT_EQ(empty.status, 200);
    EXPECT_TRUE(hasStatement(empty.body)) << empty.body.constData();
    EXPECT_TRUE(codeOf(empty.body).isEmpty()) << empty.body.constData();
    // Sections without items must be left out altogether, not sent as empty elements.
    for (const char* section : {"certificate", "noncertificate", "docToSign", "ous", "sans"})
        EXPECT_TRUE(texts(empty.body, QString::fromLatin1(section)).isEmpty()) << section;
    // Having no data does not free the order from its password check.
    EXPECT_TRUE(texts(post(server.url(), request(QStringLiteral("GetRequestData"), "99-0000-0014", "x")).body,
                      QStringLiteral("code"))
                    .contains(QStringLiteral("00023")));
}

// One element of a reply section, flattened so that a whole item compares as four strings; value
// is the text after Base64 decoding.
struct Item
{
    QString section;
    QString key;
    QString attributes; // name|title|type|encoding|hidden
    QString value;
};

// Reads the reply of one hardware order item by item, so that a lost, added, renamed or moved item
// shows up at its place in the list.
TEST_F(EnrolServerTest, OrderDataComeInTheirSectionsAndOrder)
{
    ASSERT_TRUE(startServer());
    const HttpReply reply =
        post(server.url(), request(QStringLiteral("GetRequestData"), "12-3456-7890", demo));
    ASSERT_EQ(reply.status, 200);
    const QDomDocument document = parsed(reply.body);
    std::vector<Item> items;
    // The sections are fetched by name in this fixed sequence. The order of items inside a section
    // is therefore checked, but not the order of the sections in the reply.
    for (const char* section : {"certificate", "noncertificate", "ous", "sans"})
    {
        const QDomNodeList sections = document.elementsByTagName(QString::fromLatin1(section));
        ASSERT_EQ(sections.size(), 1) << section;
        // Steps from element to element, so white space between them does not count as an item.
        for (QDomElement e = sections.item(0).firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        {
            QStringList attributes;
            // An absent attribute adds an empty string, so the bars keep their places:
            // "DN||DN||true" has a name, a type and the hidden mark, but no title and no encoding.
            for (const char* a : {"name", "title", "type", "encoding", "hidden"})
                attributes << e.attribute(QString::fromLatin1(a));
            items.push_back({QString::fromLatin1(section), e.tagName(), attributes.join('|'),
                             QString::fromUtf8(QByteArray::fromBase64(e.text().toLatin1()))});
        }
    }
    // Comparison is exact, so the "True" of certType is expected with its capital, unlike the
    // "true" of the others. The DN value joins the three items before it in reverse, CN first and
    // C last.
    const std::vector<Item> expected = {
        {"certificate", "C", "C|Country|C|PrintableString|", "BR"},
        {"certificate", "O", "O|Organization|O|PrintableString|", "Test RA"},
        {"certificate", "CN", "CN|Name|CN|UTF8String|", "Ana Souza:7"},
        {"certificate", "DN", "DN||DN||true", "CN=Ana Souza:7,O=Test RA,C=BR"},
        {"noncertificate", "qobProductionstatus", "qobProductionstatus||||true", "2"},
        {"noncertificate", "qobKeystore", "qobKeystore||||true", "HW_KEYSTORE"},
        {"noncertificate", "qobKeySize", "qobKeySize||||true", "2048"},
        {"noncertificate", "qobIsRenewal", "qobIsRenewal||||true", "0"},
        {"noncertificate", "certType", "certType|Certificate type|||True", "Personal A3"},
        {"noncertificate", "email", "email|E-mail|||true", "ana@example.org"},
        {"noncertificate", "city", "city|City|||true", QStringLiteral("São Paulo")},
        {"ous", "OU", "OU|Unit|OU|UTF8String|", "Test Unit"},
        {"sans", "sanEmail", "sanEmail|E-mail|emailAddress|IA5String|", "ana@example.org"},
        {"sans", "sanUpn", "sanUpn|Login|userPrincipalName|UTF8String|", "ana@corp.test"},
    };
    // Must stop the test on a difference, because the loop uses one index for both lists.
    ASSERT_EQ(items.size(), expected.size());
    for (size_t i = 0; i < items.size(); ++i)
    {
        SCOPED_TRACE(expected[i].key.toStdString());
        EXPECT_EQ(items[i].section, expected[i].section);
        EXPECT_EQ(items[i].key, expected[i].key);
        EXPECT_EQ(items[i].attributes, expected[i].attributes);
        EXPECT_EQ(items[i].value, expected[i].value);
    }
    // The decoded text is two elements side by side without a common root, so it is compared as
    // bytes and not parsed as a document. value(0) gives an empty string when docToSign is absent,
    // which fails the comparison cleanly.
    EXPECT_EQ(QByteArray::fromBase64(texts(reply.body, QStringLiteral("docToSign")).value(0).toLatin1()),
              QByteArray("<term1 title=\"Term\">I agree to the terms of use.</term1>"
                         "<term2 title=\"Date\">2025-01-01</term2>"));

    // The software order's certificate type, and no reply section out of place.
    const HttpReply software =
        post(server.url(), request(QStringLiteral("GetRequestData"), "12-3456-7891", demo));
    // The angle brackets make the match cover the element's whole text; a longer Base64 value that
    // merely contains this one does not count.
    EXPECT_TRUE(software.body.contains(">" + base64("Personal A1") + "<"));
    EXPECT_TRUE(software.body.contains(">" + base64("bruno@example.org") + "<"));
    EXPECT_TRUE(texts(reply.body, QStringLiteral("code")).isEmpty());
}

// An answer that belongs to the order alone. For the strings null and empty differ: a null
// faultString means no such element, and a null body means that the body is not compared.
struct RoadCase
{
    const char* reqid;
    int status;
    QByteArray contentType;
    QString faultString; // null: no faultstring element
    QStringList messages;
    bool statement;
    QByteArray body; // checked when not null
};

// Each order is tried with two actions and two passwords, 24 requests for the six rows. The same
// answer each time shows that neither the action nor the password has a say in it.
TEST_F(EnrolServerTest, ErrorRoadsFailEveryActionWithAnyPassword)
{
    ASSERT_TRUE(startServer());
    const QByteArray xml = "text/xml;charset=UTF-8";
    // The fifth row's "" is empty but not null, so its body is compared and must have no bytes;
    // the third row has the same status and type but leaves its body open. Only the first two
    // carry the statement, and only the first has a faultstring next to its messages.
    const std::vector<RoadCase> cases = {
        {"99-0000-0001", 500, xml, "Server busy", {"first", "second", "third"}, true, QByteArray()},
        {"99-0000-0002", 500, xml, QString(), {"Internal error"}, true, QByteArray()},
        {"99-0000-0003", 200, xml, QString(), {}, false, QByteArray()},
        {"99-0000-0004", 503, "text/plain;charset=UTF-8", QString(), {}, false, "Service unavailable"},
        {"99-0000-0005", 200, xml, QString(), {}, false, ""},
        {"99-0000-0006", 404, "text/plain;charset=UTF-8", QString(), {}, false, QByteArray()},
    };
    for (const RoadCase& c : cases)
        for (const QString& action :
             {QStringLiteral("GetRequestData"), QStringLiteral("ValidateSignatureTerm")})
            for (const QString& password : {demo, QStringLiteral("other")})
            {
                SCOPED_TRACE(std::string(c.reqid) + " " + action.toStdString() + " " +
                             password.toStdString());
                const HttpReply reply = post(server.url(), request(action, c.reqid, password));
                ASSERT_TRUE(reply.finished);
                EXPECT_EQ(reply.status, c.status);
                EXPECT_EQ(reply.contentType, c.contentType);
                EXPECT_EQ(hasStatement(reply.body), c.statement) << reply.body.constData();
                const QStringList faultStrings = texts(reply.body, QStringLiteral("faultstring"));
                EXPECT_EQ(faultStrings, c.faultString.isNull() ? QStringList() : QStringList{c.faultString});
                // The prefix belongs to the name here, since parsed() does not resolve namespaces.
                // Comparing lists also fixes the order of the messages.
                EXPECT_EQ(texts(reply.body, QStringLiteral("st:messages")), c.messages);
                // No code may be found in these answers, so a client cannot take them for an
                // ordinary refusal.
                EXPECT_TRUE(codeOf(reply.body).isEmpty());
                if (!c.body.isNull())
                {
                    EXPECT_EQ(reply.body, c.body);
                }
            }
    // A fault keeps the SOAP 1.1 shape.
    const HttpReply busy = post(server.url(), request(QStringLiteral("ValidateToken"), "99-0000-0001", demo));
    // In SOAP 1.1 the children of Fault carry no prefix while Fault itself does, hence the two
    // ways of naming them.
    EXPECT_EQ(texts(busy.body, QStringLiteral("faultcode")), QStringList{QStringLiteral("env:Server")});
    EXPECT_EQ(parsed(busy.body).elementsByTagName(QStringLiteral("env:Fault")).size(), 1);
}

// Uses a bare socket, because post() would sit out its 60 s and could not show that the connection
// is still open. Each case sends a request, waits until the server has logged it, has another
// request answered meanwhile, and then looks at the first connection again.
TEST_F(EnrolServerTest, SilentOrdersHoldTheConnectionWithoutAnAnswer)
{
    ASSERT_TRUE(startServer());
    const std::vector<std::pair<QString, QString>> cases = {{"GetRequestData", "99-0000-0007"},
                                                            {"ImportPKCS10", "99-0000-0013"}};
    // Counts the requests sent so far, to work out the names of the server's record files.
    int number = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.second.toStdString());
        QSslSocket socket;
        QSslConfiguration configuration = socket.sslConfiguration();
        configuration.setCaCertificates(QSslCertificate::fromPath(developmentCa()));
        socket.setSslConfiguration(configuration);
        socket.connectToHostEncrypted(QStringLiteral("localhost"), quint16(server.port()));
        ASSERT_TRUE(socket.waitForEncrypted(30000));
        const Fields fields{{QStringLiteral("pkcs10"), QStringLiteral("AAAA")}};
        socket.write(
            rawPost("Content-Type: text/xml;charset=UTF-8\r\nSOAPAction: QuandelMLRequestMessage\r\n",
                    request(c.first, c.second, demo, fields)));
        // write() only fills a buffer, and no event loop serves this socket, so the bytes must be
        // pushed out here.
        ASSERT_TRUE(socket.waitForBytesWritten(30000));
        ++number;
        // Waiting for the log line makes sure that the silent request was taken before the next
        // one is sent; the file numbers below rely on that order.
        ASSERT_TRUE(
            waitForText(server.logPath(), c.first.toUtf8() + " reqid=" + c.second.toUtf8() + " status=none"));
        // The request was taken and not answered; a later one is.
        const HttpReply next =
            post(server.url(), request(QStringLiteral("ValidateToken"), "12-3456-7890", demo));
        ++number;
        EXPECT_EQ(next.status, 200);
        // Gives the socket a chance to notice late bytes or a close before its state is read.
        // Running out of time is the expected outcome, so the result is not used.
        socket.waitForReadyRead(100);
        EXPECT_EQ(socket.state(), QAbstractSocket::ConnectedState);
        EXPECT_EQ(socket.readAll(), QByteArray());
        // number already counts the later request, so the silent one is number - 1, padded to
        // three digits. The first round ends with 2 and looks for 001-GetRequestData.xml, the
        // second with 4 and looks for 003-ImportPKCS10.xml.
        const QString base =
            server.dir() + QStringLiteral("/requests/%1-").arg(number - 1, 3, 10, QLatin1Char('0'));
        // The request must be recorded even though it gets no answer, and no reply file may appear
        // beside it.
        EXPECT_TRUE(QFile::exists(base + c.first + QStringLiteral(".xml")));
        EXPECT_FALSE(QFile::exists(base + c.first + QStringLiteral("-reply.xml")));
    }
}

// A success that brings nothing: the certificateChain element is there without children, and no
// code is given. The pkcs10 value is only a filler, so this order has to answer before judging the
// request.
TEST_F(EnrolServerTest, EmptyChainOrderAnswersImportWithoutCertificates)
{
    ASSERT_TRUE(startServer());
    const HttpReply reply = post(server.url(), request(QStringLiteral("ImportPKCS10"), "99-0000-0010", demo,
                                                       {{QStringLiteral("pkcs10"), QStringLiteral("AAAA")}}));
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(hasStatement(reply.body));
    const QDomNodeList chains = parsed(reply.body).elementsByTagName(QStringLiteral("certificateChain"));
    ASSERT_EQ(chains.size(), 1);
    EXPECT_FALSE(chains.item(0).hasChildNodes());
    EXPECT_TRUE(codeOf(reply.body).isEmpty());
}

// The software keystore's certificate roads: a chain without the user's certificate,
// and one without any.
TEST_F(EnrolServerTest, SoftwareRoadsAnswerImportWithPartChains)
{
    ASSERT_TRUE(startServer());
    // types lists the type attribute of each certificate in the order of the reply; an empty list
    // means that no certificate comes at all.
    struct Case
    {
        const char* reqid;
        QStringList types;
    };
    const Case cases[] = {{"99-0000-0015", {"caCert", "rootCaCert"}}, {"99-0000-0016", {}}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reqid);
        const QDomDocument data =
            parsed(post(server.url(), request(QStringLiteral("GetRequestData"), c.reqid, demo)).body);
        // Makes sure that the row really is a software keystore order before its import is tried.
        EXPECT_EQ(
            QByteArray::fromBase64(
                data.elementsByTagName(QStringLiteral("qobKeystore")).item(0).toElement().text().toLatin1()),
            QByteArray("SW_KEYSTORE"));
        const HttpReply reply =
            post(server.url(), request(QStringLiteral("ImportPKCS10"), c.reqid, demo,
                                       {{QStringLiteral("pkcs10"), QStringLiteral("AAAA")}}));
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(codeOf(reply.body).isEmpty());
        QStringList types;
        // GetRequestData uses the same element name for a section of its data, so only the import
        // reply is searched here. A certificate without a type would add an empty string and fail
        // the comparison.
        const QDomNodeList certificates = parsed(reply.body).elementsByTagName(QStringLiteral("certificate"));
        for (int i = 0; i < certificates.size(); ++i)
            types << certificates.item(i).toElement().attribute(QStringLiteral("type"));
        EXPECT_EQ(types, c.types);
    }
}

// Shows that a file given with --orders takes the place of the default orders while the 99- orders
// stay reachable.
TEST_F(EnrolServerTest, OrdersFileReplacesTheTestOrders)
{
    QTemporaryFile orders;
    ASSERT_TRUE(orders.open());
    // Fields are separated by tabs, and the line with "#" must be skipped. The checks below tie
    // the fourth field to the production status, the sixth to the key size and the seventh to the
    // key pair identifier; the second order ends after six, so the last may be left out.
    orders.write("# tests' own orders\n"
                 "12-1111-0001\tFabio Reis\tHW_KEYSTORE\t1\t0\t2048\tAQABkey\n"
                 "12-1111-0003\tGina Melo\tSW_KEYSTORE\t3\t0\t4096\n");
    // Writes the buffered text to disk before the server process reads it. The file itself stays
    // until orders goes out of scope.
    orders.close();
    ASSERT_TRUE(startServer({QStringLiteral("--orders"), orders.fileName()}));

    struct
    {
        const char* reqid;
        const char* status;
        const char* keySize;
        const char* keyPairId; // null: no such item
    } const cases[] = {{"12-1111-0001", "1", "2048", "AQABkey"}, {"12-1111-0003", "3", "4096", nullptr}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.reqid);
        const HttpReply reply = post(server.url(), request(QStringLiteral("GetRequestData"), c.reqid, demo));
        ASSERT_EQ(reply.status, 200);
        const QDomDocument document = parsed(reply.body);
        // Returns the decoded text of the first element with that name, or an empty array when
        // there is none, which is what the row with nullptr is compared with.
        const auto value = [&](const char* name)
        {
            const QDomNodeList nodes = document.elementsByTagName(QString::fromLatin1(name));
            return nodes.isEmpty() ? QByteArray()
                                   : QByteArray::fromBase64(nodes.item(0).toElement().text().toLatin1());
        };
        EXPECT_EQ(value("qobProductionstatus"), QByteArray(c.status));
        EXPECT_EQ(value("qobKeySize"), QByteArray(c.keySize));
        EXPECT_EQ(value("qobKeyPairId"), c.keyPairId ? QByteArray(c.keyPairId) : QByteArray());
    }
    // The password would be right for this default order, so 00006 shows that the order itself is
    // gone and not merely refused.
    EXPECT_EQ(
        codeOf(post(server.url(), request(QStringLiteral("GetRequestData"), "12-3456-7890", demo)).body),
        (QStringList{QStringLiteral("00006"), QStringLiteral("Order not found")}));
    // The error roads stay.
    EXPECT_EQ(post(server.url(), request(QStringLiteral("GetRequestData"), "99-0000-0001", demo)).status,
              500);
}

// The line has spaces where tabs belong, so it cannot be split into fields. The test uses a
// process of its own, since the fixture's server is expected to end with 0 and this one must not.
TEST_F(EnrolServerTest, MalformedOrdersFileStopsTheStart)
{
    QTemporaryFile orders;
    ASSERT_TRUE(orders.open());
    orders.write("12-1111-0001 Fabio Reis HW_KEYSTORE 1 0\n");
    orders.close();
    EnrolServerProcess refused;
    EXPECT_FALSE(refused.start({QStringLiteral("--orders"), orders.fileName()}));
    // 1 is the status main() returns when preparing the files, orders or records fails; a wrong
    // option would give 2.
    EXPECT_EQ(refused.stop(), 1);
    EXPECT_TRUE(refused.output().contains(QStringLiteral("separated by tabs")))
        << qPrintable(refused.output());
}

// Follows one order through two changes of its passphrase. Each step signs in with the passphrase
// set by the one before, so the requests cannot be reordered or run alone.
TEST_F(EnrolServerTest, NewPassphraseReplacesTheOrderPassword)
{
    ASSERT_TRUE(startServer());
    const QString reqid = QStringLiteral("12-3456-7895");
    const HttpReply defined = post(
        server.url(), request(QStringLiteral("DefinePasswordAndEmail"), reqid, demo,
                              {{QStringLiteral("newpassphrase"), QString::fromLatin1(base64("novo1234"))},
                               {QStringLiteral("email"), QString::fromLatin1(base64("carla@new.test"))}}));
    EXPECT_EQ(defined.status, 200);
    EXPECT_TRUE(hasStatement(defined.body));
    EXPECT_TRUE(codeOf(defined.body).isEmpty()) << defined.body.constData();

    // The old password must stop working at once; the new one replaces it and is not accepted
    // beside it.
    EXPECT_EQ(codeOf(post(server.url(), request(QStringLiteral("GetRequestData"), reqid, demo)).body),
              (QStringList{QStringLiteral("00023"), QStringLiteral("Wrong password")}));
    const HttpReply data = post(server.url(), request(QStringLiteral("GetRequestData"), reqid, "novo1234"));
    EXPECT_TRUE(codeOf(data.body).isEmpty());
    // Compared as raw bytes, so the attributes and their order count as well as the address, which
    // must be the one just sent.
    EXPECT_TRUE(data.body.contains("<email name=\"email\" title=\"E-mail\" hidden=\"true\">" +
                                   base64("carla@new.test") + "<"));
    // Other orders keep theirs.
    EXPECT_TRUE(
        codeOf(post(server.url(), request(QStringLiteral("GetRequestData"), "12-3456-7891", demo)).body)
            .isEmpty());

    // An empty e-mail keeps the address; an empty passphrase is refused.
    EXPECT_TRUE(codeOf(post(server.url(), request(QStringLiteral("DefinePasswordAndEmail"), reqid, "novo1234",
                                                  {{QStringLiteral("newpassphrase"),
                                                    QString::fromLatin1(base64("terceira"))},
                                                   {QStringLiteral("email"), QString()}}))
                           .body)
                    .isEmpty());
    // Signing in with the second new passphrase shows that the change was made although the e-mail
    // field was empty, and the address from the first change is still there.
    EXPECT_TRUE(post(server.url(), request(QStringLiteral("GetRequestData"), reqid, "terceira"))
                    .body.contains(">" + base64("carla@new.test") + "<"));
    // The current passphrase is right, so the refusal can only come from the empty new one. Just
    // the code is compared, which leaves the wording of the message free.
    EXPECT_EQ(codeOf(post(server.url(), request(QStringLiteral("DefinePasswordAndEmail"), reqid, "terceira",
                                                {{QStringLiteral("newpassphrase"), QString()},
                                                 {QStringLiteral("email"), QString()}}))
                         .body)
                  .value(0),
              QStringLiteral("00019"));
}
} // namespace
