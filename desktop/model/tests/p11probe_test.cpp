// zedka-p11probe as a developer runs it, on the fake module (slots from
// FAKEP11_SLOTS, one slot event from FAKEP11_EVENTS, the test key pair under
// iD 45 from FAKEP11_KEYS) and the fixture files: what it prints and its exit code.
#include "FakeModule.h"
#include "FakeKeySignature.h"
#include "OpensslTool.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace
{
// Runs the probe as a child process and compares what it prints and its exit code with fixed
// expectations. A table of command lines goes through runProbe, which supplies the fake module's
// environment and real paths for IN and OUT; the token information and signature tests use the
// same launcher but look at selected lines or at the written file. The request tests start the
// probe directly, without a module, on keys and certificates that openssl makes for each test, and
// then let openssl parse or verify the result.
struct ProbeRow
{
    const char* name;
    // Only text and missing select another path; the test body takes the fake module for anything
    // else.
    const char* library; // "fake", "text", "missing"
    QStringList args;
    // The whole standard output, compared byte for byte, so a row that reaches an operation must
    // include the closing rv line.
    const char* output;
    // 0 goes with rv 0x0, 1 with any other rv, and 2 with a command line the probe turns down, in
    // which case nothing is printed.
    int exitCode;
};

void PrintTo(const ProbeRow& row, std::ostream* os)
{
    *os << row.name;
}

// The expected texts depend on the environment set in runProbe. Slot 0x2 has no token, so
// --present leaves it out and token gives 0xe0. Slot 0xcd05 is the event's slot, so wait returns
// it. The key under iD 45 shows its public object 0x100 without a PIN, and the private 0x101 only
// after login; a new pair then gets 0x102 and 0x103. Each row has a process of its own, so the PIN
// changed by SetUserPin does not reach the KeyPair row, which still logs in with 1234.
const ProbeRow probeRows[] = {
    {"SlotsOneALine", "fake", {"slots"}, "0x1\n0x2\n0xcd05\nrv 0x0\n", 0},
    {"PresentSlotsOnly", "fake", {"slots", "--present"}, "0x1\n0xcd05\nrv 0x0\n", 0},
    {"TokenOfASlot",
     "fake",
     {"token", "0x1"},
     "label Fake Token\nmanufacturer Dunvale test\nmodel Fake\nserial 00001\nflags 0x40c\nrv 0x0\n",
     0},
    {"TokenOfAnEmptySlot", "fake", {"token", "0x2"}, "rv 0xe0\n", 1},
    {"Login", "fake", {"login", "0xcd05", "1234"}, "logged in yes\nrv 0x0\n", 0},
    {"LoginWithAWrongPin", "fake", {"login", "0xcd05", "1111"}, "rv 0xa0\n", 1},
    {"SetUserPin", "fake", {"setpin", "0x1", "user", "1234", "2468"}, "rv 0x0\n", 0},
    {"SetSoPinWithAWrongOldPin", "fake", {"setpin", "0x1", "so", "1234", "2468"}, "rv 0xa0\n", 1},
    {"Info",
     "fake",
     {"info"},
     "cryptoki 2.20\nmanufacturer Dunvale test\nlibrary Fake PKCS#11 module\nversion 1.0\nrv 0x0\n",
     0},
    {"WaitReturnsTheEventsSlot", "fake", {"wait"}, "0xcd05\nrv 0x0\n", 0},
    {"MissingLibrary", "missing", {"slots"}, "rv 0x80001002\n", 1},
    {"TextFile", "text", {"slots"}, "rv 0x80001001\n", 1},
    {"UnknownCommand", "fake", {"tokens"}, "", 2},
    {"SetPinForNobody", "fake", {"setpin", "0x1", "admin", "1", "2"}, "", 2},
    {"PublicObjectsWithoutAPin", "fake", {"objects", "0x1"}, "0x100 class=2 id=45 label=Key 45\nrv 0x0\n", 0},
    {"PrivateObjectsAfterLogin",
     "fake",
     {"objects", "0x1", "--pin", "1234"},
     "0x100 class=2 id=45 label=Key 45\n0x101 class=3 id=45 label=Key 45\nrv 0x0\n",
     0},
    {"ObjectsWithAWrongPin", "fake", {"objects", "0x1", "--pin", "1111"}, "rv 0xa0\n", 1},
    {"ObjectsWithoutASlot", "fake", {"objects"}, "", 2},
    {"Mechanisms",
     "fake",
     {"mechs", "0x1"},
     "0x0 CKM_RSA_PKCS_KEY_PAIR_GEN flags=0x10001 keys=1024..2048\n"
     "0x1 CKM_RSA_PKCS flags=0x2b01 keys=1024..2048\n"
     "0x6 CKM_SHA1_RSA_PKCS flags=0x2801 keys=1024..2048\n"
     "0x220 CKM_SHA_1 flags=0x400 keys=0..0\nrv 0x0\n",
     0},
    {"KeyPair",
     "fake",
     {"keypair", "0x1", "1234", "Key", "ORDER-0001", "1024"},
     "public 0x102 private 0x103\nrv 0x0\n",
     0},
    {"KeyPairWithAWrongPin", "fake", {"keypair", "0x1", "1111", "Key", "ORDER-0001", "1024"}, "rv 0xa0\n", 1},
    {"KeyPairWithoutBits", "fake", {"keypair", "0x1", "1234", "Key", "ORDER-0001", "many"}, "", 2},
    {"SignWithAnUnknownKey",
     "fake",
     {"sign", "0x1", "1234", "46", "CKM_SHA1_RSA_PKCS", "IN", "OUT"},
     "rv 0x80001007\n",
     1},
    {"SignWithoutItsInputFile",
     "fake",
     {"sign", "0x1", "1234", "45", "CKM_SHA1_RSA_PKCS", "/nonexistent/in", "OUT"},
     "rv 0x80001004\n",
     1},
    {"SignWithAnUnknownMechanism", "fake", {"sign", "0x1", "1234", "45", "CKM_NONE", "IN", "OUT"}, "", 2},
    {"JavaCard",
     "fake",
     {"--jc", FAKEJC_PATH, "jc", "0x1"},
     "jcVersion=8\nisJavaCard=1\nisInitialized=1\nappletVersion=\ncardInfo=4a431902000100000000\ncardKey=c0ffee19\n"
     "recycleCount=Used 0 / Maximum 9\nsecureMessaging=1\nrv 0x0\n",
     0},
    {"Recycle", "fake", {"--jc", FAKEJC_PATH, "recycle", "0x1"}, "rv 0x0\n", 0},
    {"RecycleOnAnUnknownSlot", "fake", {"--jc", FAKEJC_PATH, "recycle", "0x7"}, "rv 0x3\n", 1},
    {"JavaCardWithoutItsLibrary", "fake", {"jc", "0x1"}, "", 2},
    {"JavaCardLibraryMissing",
     "fake",
     {"--jc", "/nonexistent/libdunvalejc.so.3", "jc", "0x1"},
     "rv 0x80001002\n",
     1},
    {"JavaCardLibraryWithoutTable",
     "fake",
     {"--jc", FAKEJC_NULLTABLE_PATH, "jc", "0x1"},
     "rv 0x80001001\n",
     1},
    {"CacheWithoutCertificates", "fake", {"cache"}, "rv 0x0\n", 0},
    {"ChainOfAnUnknownCertificate", "fake", {"cache", "--chain", "00112233"}, "rv 0x80001019\n", 1},
    {"CmsWithoutACertificate", "fake", {"cms", "0x1", "1234", "45", "IN", "OUT"}, "rv 0x80001007\n", 1},
    {"CmsWithAWrongPin", "fake", {"cms", "0x1", "1111", "45", "IN", "OUT"}, "rv 0xa0\n", 1},
    {"CmsWithoutItsInputFile",
     "fake",
     {"cms", "0x1", "1234", "45", "/nonexistent/in", "OUT"},
     "rv 0x80001004\n",
     1},
    {"CmsOfATypeNoTokenSigns", "fake", {"cms", "0x1", "1234", "45", "IN", "OUT", "--type", "5"}, "", 2},
    {"CrmfWithoutAnId", "fake", {"crmf", "IN", "OUT"}, "", 2},
    {"CrmfOfAFileWithoutAKey", "fake", {"crmf", "IN", "OUT", "--id", "1"}, "rv 0x80001003\n", 1},
    {"P10OfAFileWithoutAKey", "fake", {"p10", "IN", "OUT"}, "rv 0x80001003\n", 1},
    {"P10WithANameWithoutValue", "fake", {"p10", "IN", "OUT", "--san", "dNSName"}, "", 2},
    {"EventsUntilFinalized",
     "fake",
     {"events", "--seconds", "1"},
     "ready\nslot 0xcd05 status 0x40\nrun rv 0x190\nrv 0x0\n",
     0},
};

// Runs the probe on `path` with `args`; IN and OUT in them name files in `dir`.
QProcess* runProbe(QProcess& probe, const QString& path, QStringList args, const QTemporaryDir& dir)
{
    // The anchors limit the replacement to arguments that are exactly IN or OUT; without them a
    // longer argument containing those letters, such as MAIN, would be changed too. The list is
    // passed by value, so the row in the table keeps its placeholders.
    args.replaceInStrings(QRegularExpression("^IN$"), dir.filePath("in"));
    args.replaceInStrings(QRegularExpression("^OUT$"), dir.filePath("out"));
    // The child starts from the test's own environment, so search paths and similar settings are
    // kept, and only the fake module's variables are added.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Entries are separated by semicolons: 0x1 and 0xcd05 hold tokens with the labels given, while
    // 0x2 is a reader without a token. A change here changes the expected output of many rows.
    env.insert("FAKEP11_SLOTS", "0x1:present:Fake Token;0x2;0xcd05:present:Other");
    env.insert("FAKEP11_EVENTS", "0xcd05");
    env.insert("FAKEP11_KEYS", "0x1:45:Key 45");
    probe.setProcessEnvironment(env);
    // The --lib option comes before the row's arguments, so a row begins with its command or with
    // --jc. start() does not wait for the child: the caller has to keep the QProcess alive and
    // call waitForFinished before reading output or exit code.
    probe.start(QStringLiteral(ZEDKA_P11PROBE), QStringList{"--lib", path} + args);
    return &probe;
}

class Probe : public ::testing::TestWithParam<ProbeRow>
{
};

TEST_P(Probe, PrintsWhatItReadThenTheResult)
{
    const ProbeRow& row = GetParam();
    const QString library = QString::fromLatin1(row.library);
    QString path = QStringLiteral(FAKEP11_PATH);
    if (library == "text")
        path = QStringLiteral(FAKEP11_TEXT_PATH);
    else if (library == "missing")
        path = QStringLiteral("/nonexistent/libdunvalep11.so.3");
    QProcess probe;
    QTemporaryDir dir;
    // An empty but existing input file lets a row with IN get past opening it. That separates the
    // two failures in the table: crmf on the empty file ends with 0x80001003 for the absent key,
    // while a path that does not exist gives 0x80001004.
    QFile in(dir.filePath("in"));
    ASSERT_TRUE(in.open(QIODevice::WriteOnly));
    in.close();
    runProbe(probe, path, row.args, dir);
    ASSERT_TRUE(probe.waitForFinished(30000));
    // The exit code means something only after a normal exit, so a crash is reported separately
    // here.
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    // Standard error is not compared; it only explains a failure.
    EXPECT_EQ(probe.exitCode(), row.exitCode) << probe.readAllStandardError().toStdString();
    EXPECT_EQ(probe.readAllStandardOutput().toStdString(), row.output);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits only. Without this function the rows would be numbered.
INSTANTIATE_TEST_SUITE_P(Rows, Probe, ::testing::ValuesIn(probeRows),
                         [](const ::testing::TestParamInfo<ProbeRow>& info) { return info.param.name; });

// One name=value line per member; the credentials the fake token lacks print nothing.
TEST(ProbeTokenInfo, PrintsTheTokenInformation)
{
    QProcess probe;
    QTemporaryDir dir;
    runProbe(probe, QStringLiteral(FAKEP11_PATH), {"tokeninfo", "0x1"}, dir);
    ASSERT_TRUE(probe.waitForFinished(30000));
    EXPECT_EQ(probe.exitCode(), 0);
    // Splitting into lines makes contains() match whole lines: slotID=0x1 would not be satisfied
    // by slotID=0x10. Lines that are not listed here are allowed.
    const QStringList lines = QString::fromUtf8(probe.readAllStandardOutput()).split('\n');
    for (const char* line :
         {"state=2", "slotID=0x1", "label=Fake Token", "model=Fake", "initialized=1", "userPinInitialized=1",
          "loginPossible=1", "minRsaKeySize=1024", "maxRsaKeySize=2048", "fingerprints=0", "rv 0x0"})
        EXPECT_TRUE(lines.contains(QString::fromLatin1(line))) << line;
    // The escaped dot matters, because userPinInitialized=1 is expected above and must not count
    // as a userPin. member.
    EXPECT_TRUE(lines.filter(QRegularExpression("^userPin\\.")).isEmpty());

    // With no token in slot 0x2 the command still prints its lines: the state is 0, and the label
    // names the reader where slot 0x1 shows the token's label.
    QProcess empty;
    runProbe(empty, QStringLiteral(FAKEP11_PATH), {"tokeninfo", "0x2"}, dir);
    ASSERT_TRUE(empty.waitForFinished(30000));
    const QStringList emptyLines = QString::fromUtf8(empty.readAllStandardOutput()).split('\n');
    EXPECT_TRUE(emptyLines.contains("state=0"));
    EXPECT_TRUE(emptyLines.contains("label=Fake reader 0x2"));
}

// The signature file holds what OpenSSL's SHA1withRSA gives with the same key.
TEST(ProbeSign, WritesTheSignatureFile)
{
    // This instance lives in the test's process and only supplies the test key as PEM. The probe
    // loads the module in its own process, so the comparison holds because both use the same key.
    FakeModule fake;
    ASSERT_TRUE(fake.ok());
    QTemporaryDir dir;
    QFile in(dir.filePath("in"));
    ASSERT_TRUE(in.open(QIODevice::WriteOnly));
    // The line feed is part of the signed data, so the same bytes are given to fakeKeySignature
    // below. Closing the file flushes it before the probe reads it.
    in.write("data to sign\n");
    in.close();
    QProcess probe;
    runProbe(probe, QStringLiteral(FAKEP11_PATH),
             {"sign", "0x1", "1234", "45", "CKM_SHA1_RSA_PKCS", "IN", "OUT"}, dir);
    ASSERT_TRUE(probe.waitForFinished(30000));
    // 256 bytes is the length of a signature by a 2048-bit RSA key, 2048 / 8.
    EXPECT_EQ(probe.readAllStandardOutput().toStdString(), "signature 256 bytes\nrv 0x0\n");
    QFile out(dir.filePath("out"));
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    // PKCS #1 v1.5 signatures have no random part, so the same key and data give the same bytes
    // and can be compared directly. Hex keeps a mismatch readable.
    EXPECT_EQ(out.readAll().toHex().toStdString(),
              QByteArray::fromStdString(fakeKeySignature(fake.testKeyPem(), "data to sign\n"))
                  .toHex()
                  .toStdString());
}

// The file commands of the request library, checked with the openssl program: a key and its
// certificate, a PKCS #12 of both and a text with CR LF and a NUL.
class ProbeRequests : public ::testing::Test
{
  protected:
    // Runs before each test in a fresh directory. The certificate is self-signed, which lets the
    // CMS test name cert.pem as its own trust anchor, and -nodes leaves the key unencrypted so
    // that p10 can read k.pem without a password.
    void SetUp() override
    {
        OPENSSL_OK(dir.path(), {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "k.pem", "-out",
                                "cert.pem", "-days", "30", "-subj", "/CN=Probe Signer"});
        OPENSSL_OK(dir.path(), {"pkcs12", "-export", "-inkey", "k.pem", "-in", "cert.pem", "-out", "id.p12",
                                "-passout", "pass:secret"});
        ASSERT_TRUE(writeBytes(dir.filePath("term.txt"), QByteArray("Term\r\nline\0two\r\n", 16)));
    }

    // The probe's standard output; its exit code in *exitCode.
    QByteArray run(const QStringList& args, int* exitCode)
    {
        // Unlike runProbe, this passes no --lib and no fake module variables, and relative file
        // names resolve in the test's directory.
        QProcess probe;
        probe.setWorkingDirectory(dir.path());
        probe.start(QStringLiteral(ZEDKA_P11PROBE), args);
        // An ASSERT can only stand in a function that returns void, so a timeout is recorded here
        // and the test goes on.
        EXPECT_TRUE(probe.waitForFinished(30000));
        *exitCode = probe.exitCode();
        return probe.readAllStandardOutput();
    }

    QTemporaryDir dir;
};

TEST_F(ProbeRequests, CrmfMessageOfACertificatesKey)
{
    int exitCode = -1;
    // Both --subject options belong to one name, and the two values after --validity are its start
    // and end. The size in the output is left open by the pattern below.
    const QByteArray out =
        run({"crmf", "cert.pem", "req.der", "--id", "7", "--subject", "CN=Jane", "--subject", "C=BR", "--san",
             "dNSName=jane.example", "--validity", "20240101000000Z", "20250101000000Z"},
            &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(QRegularExpression("^crmf \\d+ bytes\nrv 0x0\n$").match(QString::fromUtf8(out)).hasMatch())
        << out.constData();
    const QByteArray parsed = OPENSSL_OK(dir.path(), {"asn1parse", "-inform", "DER", "-in", "req.der"});
    // asn1parse prints integers as hex octets, so --id 7 appears as 07. The country shows up by
    // the name of its attribute type, and both dates stay GENERALIZEDTIME although they lie before
    // 2050.
    for (const char* text : {"INTEGER           :07", "GENERALIZEDTIME   :20240101000000Z",
                             "GENERALIZEDTIME   :20250101000000Z", "UTF8STRING        :Jane", ":countryName",
                             ":X509v3 Subject Alternative Name", "d=1  hl=2 l=   0 prim: cont [ 0 ]"})
        EXPECT_TRUE(parsed.contains(text)) << text << "\n" << parsed.constData();
    EXPECT_EQ(QByteArray(), asn1ParseFault(parsed)) << parsed.constData();
    // The key inside is the certificate's.
    const int at = parsed.indexOf("prim: BIT STRING");
    ASSERT_GE(at, 0);
    // When the match is on the first line lastIndexOf gives -1, and adding 1 still lands on the
    // start of the text.
    const int lineStart = parsed.lastIndexOf('\n', at) + 1;
    // A line of asn1parse starts with the element's offset and a colon, so a line starting with
    // 45:d= would give 45. With that offset -strparse opens the BIT STRING and shows the key
    // inside it.
    const QByteArray offset = parsed.mid(lineStart, parsed.indexOf(':', lineStart) - lineStart).trimmed();
    const QByteArray key = OPENSSL_OK(dir.path(), {"asn1parse", "-inform", "DER", "-in", "req.der",
                                                   "-strparse", QString::fromLatin1(offset)});
    const QByteArray modulus = OPENSSL_OK(dir.path(), {"x509", "-in", "cert.pem", "-noout", "-modulus"});
    // openssl prints Modulus= before the digits, so only the part after the equals sign is used.
    // The colon in front and the line feed behind make the whole number match, not just a piece of
    // it.
    EXPECT_TRUE(key.contains(":" + modulus.mid(modulus.indexOf('=') + 1).trimmed() + "\n"))
        << key.constData();
}

TEST_F(ProbeRequests, Pkcs10WithoutAlternativeNamesVerifies)
{
    int exitCode = -1;
    const QByteArray out =
        run({"p10", "k.pem", "req.der", "--subject", "CN=Jane", "--subject", "C=BR"}, &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(out.startsWith("p10 ") && out.endsWith(" bytes\nrv 0x0\n")) << out.constData();
    // The -verify option checks the request's signature with the public key the request itself
    // carries. Both output streams are searched, so it does not matter which one the verdict is
    // written to.
    const OpensslRun verified =
        openssl(dir.path(), {"req", "-inform", "DER", "-in", "req.der", "-verify", "-noout"});
    EXPECT_TRUE((verified.out + verified.err).contains("verify OK")) << verified.err.constData();
    const QByteArray parsed = OPENSSL_OK(dir.path(), {"asn1parse", "-inform", "DER", "-in", "req.der"});
    // PKCS #10 has an attributes field even when there is nothing to put in it, so without --san
    // an empty [0] of length 0 must still be there.
    EXPECT_TRUE(parsed.contains("d=2  hl=2 l=   0 cons: cont [ 0 ]")) << parsed.constData();
}

TEST_F(ProbeRequests, CmsWithThePkcs12Key)
{
    int exitCode = -1;
    // Here the key comes from the PKCS #12 file, opened with the password set in SetUp, and no
    // token is involved.
    const QByteArray out =
        run({"digitalid", "id.p12", "secret", "--cms", "term.txt", "sw.p7", "--signing-time", "2524608000"},
            &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(out.startsWith("signer type=2 PKCS1_SHA256_RSA\ncms ")) << out.constData();
    // No separate content is passed, so the text must be inside the message. With -binary openssl
    // leaves line ends alone, and -purpose any accepts a certificate that was not issued for mail.
    // The recovered file then has to equal the original, CR LF and NUL included.
    const OpensslRun verified =
        openssl(dir.path(), {"cms", "-verify", "-binary", "-inform", "DER", "-in", "sw.p7", "-CAfile",
                             "cert.pem", "-purpose", "any", "-out", "back.txt"});
    EXPECT_TRUE(verified.err.contains("CMS Verification successful")) << verified.err.constData();
    EXPECT_EQ(fileBytes(dir.filePath("back.txt")), fileBytes(dir.filePath("term.txt")));
    const QByteArray parsed = OPENSSL_OK(dir.path(), {"asn1parse", "-inform", "DER", "-in", "sw.p7"});
    // 2524608000 seconds after 1970 is midnight UTC on 1 January 2050. CMS writes signing times up
    // to 2049 as UTCTime and later ones as GeneralizedTime, so this is the first second that needs
    // the longer form.
    EXPECT_TRUE(parsed.contains("GENERALIZEDTIME   :20500101000000Z")) << parsed.constData();
}

TEST_F(ProbeRequests, BuilderErrorsArePrinted)
{
    // These command lines are well formed, so the probe gets as far as building the request and
    // ends with 1, not with the 2 of a rejected command line. The first date has 10 digits before
    // the Z where the accepted ones have 14. The other two rows show that names are
    // case-sensitive: CN and dNSName work in the tests above, Cn and DNSName do not.
    const struct
    {
        QStringList args;
        const char* output;
    } rows[] = {
        {{"crmf", "cert.pem", "req.der", "--id", "1", "--validity", "2024010100Z", "20250101000000Z"},
         "error CRMFRequest::SetValidity() : Invalid date format\nrv 0x5\n"},
        {{"p10", "k.pem", "req.der", "--subject", "Cn=x"},
         "error CertificateRequest::SetRDNSequence() : Unknown attribute in subject: \"Cn\"\nrv 0x5\n"},
        {{"crmf", "cert.pem", "req.der", "--id", "1", "--san", "DNSName=x"},
         "error CertificateRequest::FillSubjectAltName() : Unknown attribute type: \"DNSName\"\nrv 0x5\n"},
    };
    for (const auto& row : rows)
    {
        int exitCode = -1;
        EXPECT_EQ(run(row.args, &exitCode).toStdString(), row.output);
        EXPECT_EQ(exitCode, 1);
    }
}
} // namespace
