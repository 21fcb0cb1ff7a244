// zedka-p11probe as a developer runs it, on the fake module (slots from
// FAKEP11_SLOTS, one slot event from FAKEP11_EVENTS) and the fixture files: what it prints and its exit code.
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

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
};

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
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("FAKEP11_SLOTS", "0x1:present:Fake Token;0x2;0xcd05:present:Other");
    env.insert("FAKEP11_EVENTS", "0xcd05");
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(ZEDKA_P11PROBE), QStringList{"--lib", path} + row.args);
    ASSERT_TRUE(probe.waitForFinished(30000));
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), row.exitCode) << probe.readAllStandardError().toStdString();
    EXPECT_EQ(probe.readAllStandardOutput().toStdString(), row.output);
}

INSTANTIATE_TEST_SUITE_P(Rows, Probe, ::testing::ValuesIn(probeRows),
                         [](const ::testing::TestParamInfo<ProbeRow>& info) { return info.param.name; });
} // namespace
