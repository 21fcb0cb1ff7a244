// The six envelopes, byte for byte, and their trace lines.
#include "ClientStatement.h"
#include "LogCapture.h"
#include "SoapRequestBuilder.h"

#include <QDomDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace
{
// Builds the expected envelope around the given fields. The statement always comes first inside
// the action element. The fields are inserted as they are, so callers must pass them already
// encoded and escaped.
QByteArray wrapped(const char* action, const QByteArray& fields)
{
    // The first piece has to be a QByteArray, since two plain C strings cannot be joined with a
    // plus sign.
    return QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
                      "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Header/>"
                      "<soapenv:Body><action name=\"") +
           action + "\"><statement>" + kClientStatement + "</statement>" + fields +
           "</action></soapenv:Body></soapenv:Envelope>";
}

// One row of the envelope table: build makes the real envelope and expected holds the one put
// together by wrapped(). Passwords, token details, email and signature are expected in base64, for
// example 0001 as MDAwMQ==, whereas order number, key and PKCS10 request stay plain text and are
// only escaped. The signature row gives its length of 4 explicitly because the data holds a zero
// byte, at which a C string would end.
struct EnvelopeCase
{
    const char* name;
    std::function<QByteArray(SoapRequestBuilder&)> build;
    QByteArray expected;
};

// "pw" is cHc=, "Sérgio" U8Opcmdpbw==.
const EnvelopeCase envelopeCases[] = {
    {"GetRequestData", [](SoapRequestBuilder& b) { return b.getRequestData("12-3456-7890", "pw"); },
     wrapped("GetRequestData", "<reqid>12-3456-7890</reqid><passphrase>cHc=</passphrase>")},
    {"ValidateToken",
     [](SoapRequestBuilder& b) { return b.validateToken("12-3456-7890", "pw", "0001", "Model", "Maker"); },
     wrapped("ValidateToken",
             "<customerid></customerid><orderid></orderid><reqid>12-3456-7890</reqid>"
             "<passphrase>cHc=</passphrase><tokenSerial>MDAwMQ==</tokenSerial>"
             "<tokenModel>TW9kZWw=</tokenModel><tokenManufacturer>TWFrZXI=</tokenManufacturer>")},
    {"AssociateKeyPair",
     [](SoapRequestBuilder& b) { return b.associateKeyPair("1234-5678", "pw", "AQAB+/=="); },
     wrapped("AssociateKeyPair",
             "<reqid>1234-5678</reqid><passphrase>cHc=</passphrase><keypairid>AQAB+/==</keypairid>")},
    {"DefinePasswordAndEmail",
     [](SoapRequestBuilder& b) { return b.definePasswordAndEmail("12-3456-7893", "pw", "new", "a@b.c"); },
     wrapped("DefinePasswordAndEmail", "<reqid>12-3456-7893</reqid><passphrase>cHc=</passphrase>"
                                       "<newpassphrase>bmV3</newpassphrase><email>YUBiLmM=</email>")},
    {"DefinePasswordAndEmailWithoutEmail",
     [](SoapRequestBuilder& b) { return b.definePasswordAndEmail("12-3456-7893", "pw", "new", ""); },
     wrapped("DefinePasswordAndEmail", "<reqid>12-3456-7893</reqid><passphrase>cHc=</passphrase>"
                                       "<newpassphrase>bmV3</newpassphrase><email></email>")},
    {"ValidateSignatureTerm",
     [](SoapRequestBuilder& b)
     { return b.validateSignatureTerm("12-3456-7893", "pw", QByteArray("\x30\x82\x00\xff", 4)); },
     wrapped("ValidateSignatureTerm",
             "<reqid>12-3456-7893</reqid><passphrase>cHc=</passphrase><signature>MIIA/w==</signature>")},
    {"ImportPKCS10ArgumentOrder",
     [](SoapRequestBuilder& b)
     { return b.importPKCS10("MIIBCsr==", "12-3456-7890", "pw", "0001", "Model", "Maker"); },
     wrapped("ImportPKCS10",
             "<reqid>12-3456-7890</reqid><persoPassphrase>cHc=</persoPassphrase>"
             "<pkcs10>MIIBCsr==</pkcs10><tokenSerial>MDAwMQ==</tokenSerial>"
             "<tokenModel>TW9kZWw=</tokenModel><tokenManufacturer>TWFrZXI=</tokenManufacturer>")},
    {"NonAsciiPasswordIsBase64OfUtf8",
     [](SoapRequestBuilder& b) { return b.getRequestData("12-3456-7890", QStringLiteral("S\u00e9rgio")); },
     wrapped("GetRequestData", "<reqid>12-3456-7890</reqid><passphrase>U8Opcmdpbw==</passphrase>")},
    {"MarkupInTextAndBytesIsEscaped",
     [](SoapRequestBuilder& b) { return b.associateKeyPair("a<b&c", "pw", "x>y"); },
     wrapped("AssociateKeyPair",
             "<reqid>a&lt;b&amp;c</reqid><passphrase>cHc=</passphrase><keypairid>x&gt;y</keypairid>")},
};

class EnvelopeRows : public testing::TestWithParam<EnvelopeCase>
{
};

// Compares the complete bytes, so a change in element order, spacing or encoding fails.
TEST_P(EnvelopeRows, IsTheWholeEnvelope)
{
    SoapRequestBuilder builder;
    const QByteArray envelope = GetParam().build(builder);
    EXPECT_EQ(envelope.toStdString(), GetParam().expected.toStdString());
    // Equality alone would let a line break pass if wrapped() or kClientStatement contained the
    // same one, so both kinds are ruled out separately.
    EXPECT_FALSE(envelope.contains('\n'));
    EXPECT_FALSE(envelope.contains('\r'));
    QDomDocument document;
    // The second argument turns on namespace processing, so the soapenv prefix has to be declared
    // as well.
    EXPECT_TRUE(document.setContent(envelope, true)) << "well-formed";
}

INSTANTIATE_TEST_SUITE_P(SoapEnvelopeTest, EnvelopeRows, testing::ValuesIn(envelopeCases),
                         [](const testing::TestParamInfo<EnvelopeCase>& info) { return info.param.name; });

// The size counts the tags too: 11 characters for the opening one and 12 for the closing one leave
// 83 - 23 = 60 for the statement.
TEST(SoapEnvelopeTest, TheStatementIsSixtyCharactersAndEightyThreeWithItsTags)
{
    SoapRequestBuilder builder;
    const QByteArray envelope = builder.getRequestData("1", "2");
    const QByteArray element = QByteArray("<statement>") + kClientStatement + "</statement>";
    EXPECT_EQ(element.size(), 83);
    // The statement must appear unchanged, so it may not contain characters that the builder would
    // escape.
    EXPECT_TRUE(envelope.contains(element));
}

// One builder may be used for several requests. The second envelope must hold nothing of the
// first, and the first is examined only after the second was built, so a later call may not alter
// it either.
TEST(SoapEnvelopeTest, CallsOnOneBuilderAreIndependent)
{
    SoapRequestBuilder builder;
    const QByteArray first = builder.getRequestData("12-3456-7890", "one");
    const QByteArray second = builder.getRequestData("12-3456-7891", "two");
    // A builder that appended to its earlier output would give two envelopes here.
    EXPECT_EQ(second.count("<soapenv:Envelope"), 1);
    EXPECT_FALSE(second.contains("12-3456-7890"));
    EXPECT_TRUE(first.contains("12-3456-7890"));
    // A new builder must give the same bytes, so the result depends on the arguments alone.
    EXPECT_EQ(first, SoapRequestBuilder().getRequestData("12-3456-7890", "one"));
}

// Runs three builder calls that take passwords while the log is captured, then checks that the
// passwords are missing from the log but still present in the envelope itself.
TEST(SoapEnvelopeTest, TheDebugLinesMaskEveryPassword)
{
    QTemporaryDir dir;
    QByteArray envelope;
    const QString log =
        debugLogOf(dir.path() + QStringLiteral("/trace.log"),
                   [&]
                   {
                       // The builder is created and used inside the callback, so all its trace
                       // lines fall within the capture. The first two envelopes are dropped
                       // because only their log lines matter.
                       SoapRequestBuilder builder;
                       builder.getRequestData("12-3456-7890", "secret1");
                       builder.definePasswordAndEmail("12-3456-7890", "secret1", "secret2", "");
                       envelope = builder.importPKCS10("MII=", "12-3456-7890", "secret3", "1", "2", "3");
                   });
    for (const char* secret : {"secret1", "secret2", "secret3"})
    {
        EXPECT_FALSE(log.contains(QLatin1String(secret)));
        // Envelopes carry passwords in base64, so that form must be absent too; secret1, for
        // instance, would show up as c2VjcmV0MQ==.
        EXPECT_FALSE(log.contains(QString::fromLatin1(QByteArray(secret).toBase64())));
    }
    // Masking may touch only the logged text. If it reached the returned envelope, the server
    // would be sent asterisks.
    EXPECT_TRUE(envelope.contains(QByteArray("secret3").toBase64()));
    // The trace lines use their own wording instead of the action names: GetRequestData appears as
    // 'get user data' here and as 'Request Personal Data' further down.
    EXPECT_TRUE(log.contains(QLatin1String("Build XML 'get user data' to send it to the Quandel.")));
    EXPECT_TRUE(log.contains(QLatin1String("Build XML 'definePasswordAndEmail' to send it to the Quandel.")));
    EXPECT_TRUE(log.contains(QLatin1String("Build XML 'get P10' to send it to the Quandel.")));
    EXPECT_TRUE(log.contains(QLatin1String("Request 'Request Personal Data' = <?xml")));
    // Both passwords are masked separately. The mask has eight asterisks although these passwords
    // have seven characters, so it does not follow their length.
    EXPECT_TRUE(log.contains(
        QLatin1String("<passphrase>********</passphrase><newpassphrase>********</newpassphrase>")));
    EXPECT_TRUE(log.contains(QLatin1String("Request 'Import PKCS10' = <?xml")));
    // Only the password is hidden; the PKCS10 request next to it stays readable in the log.
    EXPECT_TRUE(
        log.contains(QLatin1String("<persoPassphrase>********</persoPassphrase><pkcs10>MII=</pkcs10>")));
}
} // namespace
