// The reply parsers: order data, certificate chains and the result signals.
#include "EnrolServerFixture.h"
#include "ReplyFixtures.h"
#include "SoapRequestBuilder.h"

#include <QProcess>
#include <QSslCertificate>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace
{
// Checks how a server reply turns into an order, a certificate chain and the signals that report
// it. Two tests run a real exchange with a test server, whose fixture must be serving before its
// address is used; the others hand a canned body and a request type to processed(). Either way the
// result lists the signals in order, each as a name and its arguments joined by bars, beside the
// personal data and the chain. Order items are flattened to text rows, so one comparison covers
// both fields and sequence.
QByteArray b64(const QByteArray& bytes)
{
    return bytes.toBase64();
}

// key|name|title|type|encoding|flags|value, flags as c s d h.
QString described(const DataRequestMessage& item)
{
    QString flags;
    flags += item.isCertificate() ? QStringLiteral("c") : QString();
    flags += item.isSan() ? QStringLiteral("s") : QString();
    flags += item.isDocToSign() ? QStringLiteral("d") : QString();
    flags += item.isHidden() ? QStringLiteral("h") : QString();
    // Seven fields always give six bars, so an empty field keeps its column: an item with just a
    // key and the document flag reads t2|||||d|.
    return QStringList{item.getKey(),      item.getName(), item.getTitle(), item.getType(),
                       item.getEncoding(), flags,          item.getValue()}
        .join(QLatin1Char('|'));
}

// Keeps the order of getItems(), so comparing whole lists also checks the sequence and catches
// dropped or repeated items.
QStringList describedItems(const PersonalData& data)
{
    QStringList result;
    for (const DataRequestMessage& item : data.getItems())
        result << described(item);
    return result;
}

TEST(ReplyParserTest, TheOrderEndToEnd)
{
    EnrolServerFixture server;
    ASSERT_TRUE(server.serve());
    const Exchange result = orderData(server.url(), QStringLiteral("12-3456-7890"));
    ASSERT_TRUE(result.finished);
    ASSERT_EQ(result.lines.size(), 2);
    ASSERT_TRUE(result.lines[0].startsWith(QStringLiteral("dataToSign|")));
    // The signal name and its bar take 11 characters, so mid(11) leaves the Base64 payload. The
    // decoded document is searched for the term's sentence, not compared as a whole.
    EXPECT_TRUE(
        QByteArray::fromBase64(result.lines[0].mid(11).toLatin1()).contains("I agree to the terms of use."));
    EXPECT_EQ(result.lines[1], QStringLiteral("personalDataReceived"));
    EXPECT_EQ(result.personalData.getOrderID(), QStringLiteral("12-3456-7890"));
    const QStringList items = describedItems(result.personalData);
    ASSERT_GE(items.size(), 5);
    EXPECT_EQ(items.first(), QStringLiteral("C|C|Country|C|PrintableString|c|BR"));
    EXPECT_EQ(items.last(),
              QStringLiteral("sanUpn|sanUpn|Login|userPrincipalName|UTF8String|cs|ana@corp.test"));
    EXPECT_TRUE(items.contains(QStringLiteral("DN|DN||DN||ch|CN=Ana Souza:7,O=Test RA,C=BR")));
    EXPECT_TRUE(items.contains(QStringLiteral("certType|certType|Certificate type||||Personal A3")));
    EXPECT_TRUE(items.contains(QStringLiteral("city|city|City|||h|S\u00c3\u00a3o Paulo")));
    EXPECT_TRUE(items.contains(QStringLiteral("term1||Term|||d|I agree to the terms of use.")));
}

// Makes a fresh key and request and sends it for an existing order. The common name links both
// ends: what openssl put into the request must come back in the user's certificate.
TEST(ReplyParserTest, TheCertificateChainEndToEnd)
{
    QTemporaryDir dir;
    QProcess openssl;
    // With -nodes the key file needs no passphrase and -subj supplies the name, so openssl has
    // nothing to prompt for. DER output is binary, which suits the Base64 step below.
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                   dir.filePath(QStringLiteral("k.pem")), QStringLiteral("-subj"),
                   QStringLiteral("/CN=Ana Souza:7"), QStringLiteral("-outform"), QStringLiteral("DER"),
                   QStringLiteral("-out"), dir.filePath(QStringLiteral("req.der"))});
    // Making an RSA key takes a varying time, hence the wide limit. The wait also returns false if
    // openssl could not be started.
    ASSERT_TRUE(openssl.waitForFinished(60000));
    ASSERT_EQ(openssl.exitCode(), 0);
    QFile request(dir.filePath(QStringLiteral("req.der")));
    ASSERT_TRUE(request.open(QIODevice::ReadOnly));

    EnrolServerFixture server;
    ASSERT_TRUE(server.serve());
    const Exchange result =
        exchangeWith(server.url(),
                     SoapRequestBuilder().importPKCS10(request.readAll().toBase64(), "12-3456-7890",
                                                       "demo123", "1", "2", "3"),
                     SoapRequestType::ImportPKCS10, QStringLiteral("12-3456-7890"));
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.lines, QStringList{QStringLiteral("certificateReceived")});
    const CertificateChain& chain = result.certificateChain;
    ASSERT_EQ(chain.getCertsMY_List().size(), 1);
    ASSERT_EQ(chain.getCertsCA_List().size(), 1);
    ASSERT_EQ(chain.getCertsROOT_List().size(), 1);
    // The user's certificate is Base64 over DER, while the two issuers below are Base64 over PEM
    // text. Parsed in the wrong format a certificate is null and its subject list empty.
    const QSslCertificate mine(QByteArray::fromBase64(chain.getCertsMY_List()[0]), QSsl::Der);
    EXPECT_EQ(mine.subjectInfo(QSslCertificate::CommonName), QStringList{QStringLiteral("Ana Souza:7")});
    const QSslCertificate ca(QByteArray::fromBase64(chain.getCertsCA_List()[0]), QSsl::Pem);
    EXPECT_EQ(ca.subjectInfo(QSslCertificate::CommonName),
              QStringList{QStringLiteral("Dunvale Test Issuing CA")});
    const QSslCertificate root(QByteArray::fromBase64(chain.getCertsROOT_List()[0]), QSsl::Pem);
    EXPECT_EQ(root.subjectInfo(QSslCertificate::CommonName),
              QStringList{QStringLiteral("Dunvale Test Root CA")});
}

// Each element pins one rule of the item reader. E has no value and N holds a child instead of
// text, so neither gives a row. The tag fills the first column, the name attribute the second.
TEST(ReplyParserTest, OrderItemsAreFilteredDecodedAndCut)
{
    // The terms are encoded once as a whole, so their children hold plain text. The empty t2 still
    // becomes an item, unlike the empty E of the certificate list.
    const QByteArray terms = b64("<t1 title=\"A\">one</t1><t2></t2>");
    // The explicit length 5 keeps the zero byte inside Z; as a C string the value would end at ab
    // before encoding. L starts with two characters outside the Base64 alphabet, which decoding
    // has to skip.
    const Processed result = processed(
        SoapRequestType::GetRequestData,
        replyBody("<certificate><CN name=\"CN\" type=\"DN\" title=\"Name\">" + b64("Ana") +
                  "</CN><E name=\"e\"></E><N name=\"n\"><x>1</x></N><G name=\"g\">" + b64("S\xc3\xa3o") +
                  "</G><Z name=\"z\">" + b64(QByteArray("ab\0cd", 5)) + "</Z><H hidden=\"True\">" + b64("h") +
                  "</H><I hidden=\"true\">" + b64("i") + "</I><L>!!" + b64("lenient") +
                  "</L></certificate><noncertificate><city>" + b64("S\xc3\xa3o") +
                  "</city></noncertificate><docToSign>" + terms + "</docToSign><ous><OU>" + b64("Unit") +
                  "</OU></ous><sans><san name=\"upn\">" + b64("a@b") + "</san></sans>"));
    ASSERT_EQ(result.lines, (QStringList{QStringLiteral("dataToSign|") + QString::fromLatin1(terms),
                                         QStringLiteral("personalDataReceived")}));
    EXPECT_EQ(
        describedItems(result.personalData),
        (QStringList{QStringLiteral("CN|CN|Name|DN||c|Ana"), QStringLiteral("G|g||||c|S\u00e3o"),
                     QStringLiteral("Z|z||||c|ab"), QStringLiteral("H|||||c|h"), QStringLiteral("I|||||ch|i"),
                     QStringLiteral("L|||||c|lenient"), QStringLiteral("city||||||S\u00c3\u00a3o"),
                     QStringLiteral("t1||A|||d|one"), QStringLiteral("t2|||||d|"),
                     QStringLiteral("OU|||||c|Unit"), QStringLiteral("san|upn||||cs|a@b")}));
}

// B would show the title T if the reader kept an attribute from one element to the next.
TEST(ReplyParserTest, ATitleDoesNotCarryOverToTheNextItem)
{
    const Processed result =
        processed(SoapRequestType::GetRequestData, replyBody("<certificate><A title=\"T\">" + b64("a") +
                                                             "</A><B>" + b64("b") + "</B></certificate>"));
    ASSERT_EQ(result.personalData.getItems().size(), 2);
    EXPECT_EQ(result.personalData.getItems()[0].getTitle(), QStringLiteral("T"));
    EXPECT_EQ(result.personalData.getItems()[1].getTitle(), QString());
}

// A reply that holds no list is still an order, with no items and an empty document, and both
// signals come. A body of no bytes is another matter: the table below expects replyError for it.
TEST(ReplyParserTest, AReplyWithoutListsGivesAnEmptyOrder)
{
    const Processed result = processed(SoapRequestType::GetRequestData, replyBody(""));
    EXPECT_EQ(result.lines,
              (QStringList{QStringLiteral("dataToSign|"), QStringLiteral("personalDataReceived")}));
    EXPECT_TRUE(result.personalData.getItems().isEmpty());
    EXPECT_EQ(result.personalData.getOrderID(), QStringLiteral("12-3456-7890"));
}

// ENDUSER and rootcacert still find the user and root lists. A type that matches none, such as
// other, is dropped without an error, and CA1 stays before CA2 as in the reply.
TEST(ReplyParserTest, ChainEntriesGoToTheirListsByTypeInAnyCase)
{
    const Processed result =
        processed(SoapRequestType::ImportPKCS10,
                  replyBody("<certificateChain><certificate type=\"ENDUSER\">MY1</certificate><certificate "
                            "type=\"caCert\">CA1</certificate><certificate "
                            "type=\"rootcacert\">ROOT1</certificate><certificate "
                            "type=\"other\">X</certificate><certificate "
                            "type=\"caCert\">CA2</certificate></certificateChain>"));
    EXPECT_EQ(result.lines, QStringList{QStringLiteral("certificateReceived")});
    EXPECT_EQ(result.certificateChain.getCertsMY_List(), QList<QByteArray>{"MY1"});
    EXPECT_EQ(result.certificateChain.getCertsCA_List(), (QList<QByteArray>{"CA1", "CA2"}));
    EXPECT_EQ(result.certificateChain.getCertsROOT_List(), QList<QByteArray>{"ROOT1"});
}

struct ParserCase
{
    // Becomes part of the test's name, so GoogleTest needs it unique and made of letters, digits
    // and underscores.
    const char* name;
    SoapRequestType type;
    QByteArray body;
    QStringList expected;
};

// Has to stand above the table: objects in one source file are initialised from top to bottom, and
// the rows use this text while they are built.
const QString unknownReply = QStringLiteral("Unknown error. Reply isn't recognized.");

// The request type decides which signal reports a failure: an empty body gives replyError for an
// order, but replyModulusKey|false for a key pair and tokenInfoReceived|false for a token. A fault
// on a term gives two lines, the general error first. For a key pair or a term, a known code puts
// its own sentence before the line with the code and the server's message; the unknown 12345 gets
// Unknown error, and with no message the colon goes too. A key pair reply without a code counts as
// success.
const ParserCase parserCases[] = {
    {"EmptyReplyGetRequestData",
     SoapRequestType::GetRequestData,
     "",
     {QStringLiteral("replyError|") + unknownReply}},
    {"EmptyReplyImportPKCS10",
     SoapRequestType::ImportPKCS10,
     "",
     {QStringLiteral("replyError|") + unknownReply}},
    {"EmptyReplyValidateToken",
     SoapRequestType::ValidateToken,
     "",
     {QStringLiteral("tokenInfoReceived|false|Please contact your RA. Error code 11000002")}},
    {"EmptyReplyAssociateKeyPair",
     SoapRequestType::AssociateKeyPair,
     "",
     {QStringLiteral("replyModulusKey|false|") + unknownReply}},
    {"EmptyReplyDefinePassword",
     SoapRequestType::DefinePasswordAndEmail,
     "",
     {QStringLiteral("replyError|") + unknownReply}},
    {"EmptyReplyValidateTerm",
     SoapRequestType::ValidateSignatureTerm,
     "",
     {QStringLiteral("replyValidateTerm|false|") + unknownReply}},
    {"EmptyChainIsAnError",
     SoapRequestType::ImportPKCS10,
     replyBody("<certificateChain></certificateChain>"),
     {QStringLiteral("replyError|") + unknownReply}},
    {"NoChainIsAnError",
     SoapRequestType::ImportPKCS10,
     replyBody(""),
     {QStringLiteral("replyError|") + unknownReply}},
    {"AssociateKeyPairCodeAndMessage",
     SoapRequestType::AssociateKeyPair,
     replyBody("<error><code>00023</code><message>Wrong password</message></error><code>00023</code>"),
     {QStringLiteral(
         "replyModulusKey|false|The personalization password is not correct. Please, contact your RA "
         "for more information.\nError code 00023: Wrong password")}},
    {"AssociateKeyPairSuccess",
     SoapRequestType::AssociateKeyPair,
     replyBody(""),
     {QStringLiteral("replyModulusKey|true|")}},
    {"DefinePasswordSuccessOnly",
     SoapRequestType::DefinePasswordAndEmail,
     replyBody("<done/>"),
     {QStringLiteral("definePassAndEmailReceived")}},
    {"ValidateTokenCode",
     SoapRequestType::ValidateToken,
     replyBody("<code>00020</code>"),
     {QStringLiteral("tokenInfoReceived|false|The token inserted in reader was not registered to receive the "
                     "certificate.\nError code 00020.")}},
    {"ValidateTermFaultGivesTwoMessages",
     SoapRequestType::ValidateSignatureTerm,
     faultBody("Down", ""),
     {QStringLiteral("replyError|The server is not communicating. Down"),
      QStringLiteral("replyValidateTerm|false|") + unknownReply}},
    {"ValidateTermRenewalCode",
     SoapRequestType::ValidateSignatureTerm,
     replyBody("<error><code>00187</code><message>see 00187</message></error>"),
     {QStringLiteral(
         "replyValidateTerm|false|The signature does not match with the certificate you are trying to "
         "renew. Please, contact your RA for more information.\nError code 00187: see 00187")}},
    // The server's own words after a known code.
    {"ValidateTermKnownCodeWithAMessage",
     SoapRequestType::ValidateSignatureTerm,
     replyBody("<error><code>00187</code><message>Signature does not match</message></error>"),
     {QStringLiteral(
         "replyValidateTerm|false|The signature does not match with the certificate you are trying to "
         "renew. Please, contact your RA for more information.\nError code 00187: Signature does not "
         "match")}},
    {"KeyPairUnknownCodeWithoutMessage",
     SoapRequestType::AssociateKeyPair,
     replyBody("<error><code>12345</code></error>"),
     {QStringLiteral("replyModulusKey|false|Unknown error.\nError code 12345")}},
};

class ParserRows : public testing::TestWithParam<ParserCase>
{
};

TEST_P(ParserRows, EmitTheirSignals)
{
    const Processed result = processed(GetParam().type, GetParam().body);
    EXPECT_EQ(result.lines, GetParam().expected) << result.lines.join(QLatin1Char('\n')).toStdString();
}

// Names each instance after its row instead of its index, so a filter such as *EmptyChainIsAnError
// picks one.
INSTANTIATE_TEST_SUITE_P(ReplyParserTest, ParserRows, testing::ValuesIn(parserCases),
                         [](const testing::TestParamInfo<ParserCase>& info) { return info.param.name; });
} // namespace
