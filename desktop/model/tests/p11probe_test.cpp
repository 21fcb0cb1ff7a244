// zedka-p11probe as a developer runs it, on the fake module (slots from
// FAKEP11_SLOTS, one slot event from FAKEP11_EVENTS, the test key pair under
// iD 45 from FAKEP11_KEYS) and the fixture files: what it prints and its exit code.
#include "FakeModule.h"
#include "FakeKeySignature.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace
{
struct ProbeRow
{
    const char* name;
    const char* library; // "fake", "text", "missing"
    QStringList args;
    const char* output;
    int exitCode;
};

void PrintTo(const ProbeRow& row, std::ostream* os)
{
    *os << row.name;
}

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
     "jcVersion=8\nisJavaCard=1\nisInitialized=1\ncardInfo=4a431902000100000000\ncardKey=c0ffee19\n"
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
    {"EventsUntilFinalized",
     "fake",
     {"events", "--seconds", "1"},
     "ready\nslot 0xcd05 status 0x40\nrun rv 0x190\nrv 0x0\n",
     0},
};

// Runs the probe on `path` with `args`; IN and OUT in them name files in `dir`.
QProcess* runProbe(QProcess& probe, const QString& path, QStringList args, const QTemporaryDir& dir)
{
    args.replaceInStrings(QRegularExpression("^IN$"), dir.filePath("in"));
    args.replaceInStrings(QRegularExpression("^OUT$"), dir.filePath("out"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("FAKEP11_SLOTS", "0x1:present:Fake Token;0x2;0xcd05:present:Other");
    env.insert("FAKEP11_EVENTS", "0xcd05");
    env.insert("FAKEP11_KEYS", "0x1:45:Key 45");
    probe.setProcessEnvironment(env);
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
    QFile in(dir.filePath("in"));
    ASSERT_TRUE(in.open(QIODevice::WriteOnly));
    in.close();
    runProbe(probe, path, row.args, dir);
    ASSERT_TRUE(probe.waitForFinished(30000));
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), row.exitCode) << probe.readAllStandardError().toStdString();
    EXPECT_EQ(probe.readAllStandardOutput().toStdString(), row.output);
}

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
    const QStringList lines = QString::fromUtf8(probe.readAllStandardOutput()).split('\n');
    for (const char* line :
         {"state=2", "slotID=0x1", "label=Fake Token", "model=Fake", "initialized=1", "userPinInitialized=1",
          "loginPossible=1", "minRsaKeySize=1024", "maxRsaKeySize=2048", "fingerprints=0", "rv 0x0"})
        EXPECT_TRUE(lines.contains(QString::fromLatin1(line))) << line;
    EXPECT_TRUE(lines.filter(QRegularExpression("^userPin\\.")).isEmpty());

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
    FakeModule fake;
    ASSERT_TRUE(fake.ok());
    QTemporaryDir dir;
    QFile in(dir.filePath("in"));
    ASSERT_TRUE(in.open(QIODevice::WriteOnly));
    in.write("data to sign\n");
    in.close();
    QProcess probe;
    runProbe(probe, QStringLiteral(FAKEP11_PATH),
             {"sign", "0x1", "1234", "45", "CKM_SHA1_RSA_PKCS", "IN", "OUT"}, dir);
    ASSERT_TRUE(probe.waitForFinished(30000));
    EXPECT_EQ(probe.readAllStandardOutput().toStdString(), "signature 256 bytes\nrv 0x0\n");
    QFile out(dir.filePath("out"));
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_EQ(out.readAll().toHex().toStdString(),
              QByteArray::fromStdString(fakeKeySignature(fake.testKeyPem(), "data to sign\n"))
                  .toHex()
                  .toStdString());
}
} // namespace
