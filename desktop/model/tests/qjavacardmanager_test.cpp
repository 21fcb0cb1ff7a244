// The Java Card library binding over the fake library: load results, the
// table's version rules, the decoding of applet information and the answers a
// library cannot have meant.
#include "FakeJavaCard.h"
#include "QJavaCardManager.h"
#include "ResultCodes.h"

#include <gtest/gtest.h>

namespace
{
// The fake writes this name into its transcript, and the expected transcript strings spell it out
// literally, so a new name here means changing those strings too.
const char* const reader = "Virtual PCD 00 00";

// Shared base of the fixtures below. The manager is declared after the fake, so it is destroyed
// first, while the fake still exists.
class JavaCard : public ::testing::Test
{
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a fake
    // that did not load.
    void SetUp() override
    {
        ASSERT_TRUE(fake.ok());
        fake.Reset();
    }
    // Loading is kept out of SetUp so that a test can first choose the version, answers or
    // failures the manager will meet. The mark comes after loading, which is why a test that makes
    // no library call expects an empty transcript.
    void start()
    {
        ASSERT_EQ(manager.initialize(fake.path()), 0u);
        fake.mark();
    }

    FakeJavaCard fake;
    QJavaCardManager manager;
};

struct LoadRow
{
    const char* name;
    const char* path; // "fake" for a fresh copy of the fake
    // Zero does more than name the result: the test also derives from it the expected table,
    // version and mapping.
    quint32 result;
};

// GoogleTest finds this overload through the argument's namespace, so it has to stay beside
// LoadRow. Failures then show the row's name instead of its raw bytes.
void PrintTo(const LoadRow& row, std::ostream* os)
{
    *os << row.name;
}

// A path with no file has its own code. The three files that exist but cannot serve share the
// other one.
const LoadRow loadRows[] = {
    {"Fake", "fake", 0},
    {"MissingFile", "/nonexistent/libdunvalejc.so.3", ZEDKA_COMPONENT_MISSING},
    {"TextFile", FAKEP11_TEXT_PATH, ZEDKA_LIBRARY_NOT_LOADED},
    {"WithoutJcGetFunctionList", FAKEP11_NOENTRY_PATH, ZEDKA_LIBRARY_NOT_LOADED},
    {"NullTable", FAKEJC_NULLTABLE_PATH, ZEDKA_LIBRARY_NOT_LOADED},
};

class Load : public ::testing::TestWithParam<LoadRow>
{
};

// A library that cannot serve is not left mapped; one that can stays, table and all.
TEST_P(Load, ResultAndWhatStaysMapped)
{
    const LoadRow& row = GetParam();
    // Each row gets its own directory, so the path looked up at the end belongs to this row's copy
    // and not to a fake that another test has loaded.
    QTemporaryDir dir;
    const bool fakeRow = QString::fromLatin1(row.path) == "fake";
    const QString source = fakeRow ? QStringLiteral(FAKEJC_PATH) : QString::fromLatin1(row.path);
    // A missing source is passed on uncopied, so the manager itself meets the absent file.
    QString path = QFileInfo::exists(source) ? copyInto(dir, source, "libjc.so") : source;
    ASSERT_FALSE(path.isEmpty());
    {
        // The inner scope destroys the manager before the mapping is checked. The last expectation
        // therefore also shows that a usable library outlives the manager that loaded it.
        QJavaCardManager manager;
        EXPECT_EQ(manager.initialize(path), row.result);
        EXPECT_EQ(manager.hasFunctionList(), row.result == 0);
        // 8 is the version the fake's table carries when no test sets another; 0 is the answer
        // without a table.
        EXPECT_EQ(manager.get_VersionJavaCard(), row.result == 0 ? 8u : 0u);
    }
    EXPECT_EQ(isMapped(path), row.result == 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, Load, ::testing::ValuesIn(loadRows),
                         [](const ::testing::TestParamInfo<LoadRow>& info) { return info.param.name; });

// Without a table nothing is called and nothing is written.
TEST(JavaCardWithoutTable, EveryQueryAnswersNotLoaded)
{
    QJavaCardManager manager;
    // The flags start true, the text filled and the length at 7, so any write by a refused query
    // would show in the checks at the end.
    bool isJavaCard = true, isInitialized = true, enabled = true;
    QString text = "kept";
    quint32 length = 7;
    unsigned char buffer[8] = {};
    EXPECT_EQ(manager.isAJavaCard(reader, &isJavaCard, &isInitialized), ZEDKA_LIBRARY_NOT_LOADED);
    EXPECT_EQ(manager.getCardInfo(reader, nullptr, &length), ZEDKA_LIBRARY_NOT_LOADED);
    EXPECT_EQ(manager.getCardKey(reader, buffer, &length), ZEDKA_LIBRARY_NOT_LOADED);
    EXPECT_EQ(manager.getAppletInfo(reader, 1, buffer, &length), ZEDKA_LIBRARY_NOT_LOADED);
    EXPECT_EQ(manager.getRecyleCount(reader, &text), ZEDKA_LIBRARY_NOT_LOADED);
    EXPECT_EQ(manager.getSecureMessaging(reader, &enabled), ZEDKA_LIBRARY_NOT_LOADED);
    EXPECT_EQ(manager.recycleCard(reader), ZEDKA_LIBRARY_NOT_LOADED);
    EXPECT_TRUE(isJavaCard);
    EXPECT_TRUE(isInitialized);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(length, 7u);
}

struct RecycleRow
{
    const char* name;
    quint32 version;
    quint32 result;
    // Tells a refusal made by the manager from an answer given by the library: when false, the
    // transcript must be empty.
    bool called;
};

void PrintTo(const RecycleRow& row, std::ostream* os)
{
    *os << row.name;
}

// 5 and 6 lie on either side of the boundary, and 8 shows that later versions stay allowed.
const RecycleRow recycleRows[] = {
    {"Version5", 5, ZEDKA_JAVACARD_CANNOT_RECYCLE, false},
    {"Version6", 6, 0, true},
    {"Version8", 8, 0, true},
};

// JavaCard already derives from ::testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second Test base.
class Recycle : public JavaCard, public ::testing::WithParamInterface<RecycleRow>
{
};

TEST_P(Recycle, AsksTheLibraryOnlyFromVersion6)
{
    const RecycleRow& row = GetParam();
    // Set before start so that the table already carries this version when the manager loads it.
    fake.SetVersion(row.version);
    start();
    EXPECT_EQ(manager.recycleCard(reader), row.result);
    EXPECT_EQ(fake.transcript(),
              row.called ? "JC_TerminateCurrentApp(reader=Virtual PCD 00 00) -> 0x0\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Rows, Recycle, ::testing::ValuesIn(recycleRows),
                         [](const ::testing::TestParamInfo<RecycleRow>& info) { return info.param.name; });

TEST_F(JavaCard, RecycleRefusalPassesThrough)
{
    fake.SetResult("JC_TerminateCurrentApp", 0x80002005);
    start();
    EXPECT_EQ(manager.recycleCard(reader), 0x80002005u);
}

struct CounterRow
{
    const char* name;
    // In the order the library returns them: byte 0 is the used count, byte 1 the limit.
    unsigned char used, limit;
    const char* text;
};

void PrintTo(const CounterRow& row, std::ostream* os)
{
    *os << row.name;
}

// For 3 and 10 the text shows 3 and 10 - 1 = 9. Used 9 is the last value that yields text; from 10
// on, where used reaches the limit, the caller's string stays as it was.
const CounterRow counterRows[] = {
    {"ThreeOfTen", 3, 10, "Used 3 / Maximum 9"},
    {"NoneOfTen", 0, 10, "Used 0 / Maximum 9"},
    {"NineOfTen", 9, 10, "Used 9 / Maximum 9"},
    {"LimitReached", 10, 10, "kept"},
    {"PastTheLimit", 12, 10, "kept"},
};

class RecycleCount : public JavaCard, public ::testing::WithParamInterface<CounterRow>
{
};

TEST_P(RecycleCount, UsedAndTheLimitLessOne)
{
    const CounterRow& row = GetParam();
    const unsigned char counter[] = {row.used, row.limit};
    fake.SetAnswer("JC_GetAppletInfo", 1, counter, sizeof counter);
    start();
    QString text = "kept";
    // Success is expected in every row, including those that keep the text, so a caller cannot
    // tell a reached limit from the result alone.
    EXPECT_EQ(manager.getRecyleCount(reader, &text), 0u);
    EXPECT_EQ(text.toStdString(), row.text);
    // A size query first, then the read into a buffer of that size.
    EXPECT_EQ(fake.transcript(),
              "JC_GetAppletInfo(reader=Virtual PCD 00 00, type=1, buffer=null, length=0) -> 0x0\n"
              "JC_GetAppletInfo(reader=Virtual PCD 00 00, type=1, buffer=set, length=2) -> 0x0\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, RecycleCount, ::testing::ValuesIn(counterRows),
                         [](const ::testing::TestParamInfo<CounterRow>& info) { return info.param.name; });

// The two failures use different codes, so each expected result can be matched to the failure set
// just before it.
TEST_F(JavaCard, RecycleCountFailuresPassThroughAndKeepTheText)
{
    start();
    QString text = "kept";
    fake.FailCall("JC_GetAppletInfo", 1, 0x80002004);
    EXPECT_EQ(manager.getRecyleCount(reader, &text), 0x80002004u);
    fake.FailCall("JC_GetAppletInfo", 2, 0x80002005);
    EXPECT_EQ(manager.getRecyleCount(reader, &text), 0x80002005u);
    EXPECT_EQ(text, "kept");
}

struct CapabilityRow
{
    const char* name;
    // The complete encoding the fake hands out: tag, length, count of unused bits, then the bits
    // themselves.
    std::vector<unsigned char> der;
    // Makes the fake report a null address for the encoding, although the bytes are there.
    bool nullAddress;
    long long reportedLength; // -1: the encoding's own
    quint32 result;
    bool enabled; // meaningful for result 0
};

void PrintTo(const CapabilityRow& row, std::ostream* os)
{
    *os << row.name;
}

// Bit 0 is the top bit of the first content byte, so bit 21 is 2 * 8 + 5: the third byte, mask
// 0x80 >> 5 = 0x04. Bit 22 is 0x02 and bit 23 is 0x01. Either of the first two enables; 0xF9 sets
// everything in its byte except them. An 8-bit string ends before bit 21 and reads as zero there.
// LengthOver16 is well formed but takes 2 + 18 = 20 bytes, and LengthShortOfTheEncoding reports 4
// of its 6.
const CapabilityRow capabilityRows[] = {
    {"Bit21", {0x03, 0x04, 0x00, 0x00, 0x00, 0x04}, false, -1, 0, true},
    {"OnlyBit22", {0x03, 0x04, 0x00, 0x00, 0x00, 0x02}, false, -1, 0, true},
    {"NeitherBit", {0x03, 0x04, 0x00, 0xFF, 0xFF, 0xF9}, false, -1, 0, false},
    {"Bit23Alone", {0x03, 0x04, 0x00, 0x00, 0x00, 0x01}, false, -1, 0, false},
    {"ShortStringReadsZeros", {0x03, 0x02, 0x00, 0xFF}, false, -1, 0, false},
    {"UnusedBitsHideBit22", {0x03, 0x04, 0x02, 0x00, 0x00, 0x00}, false, -1, 0, false},
    {"NullAddress", {0x03, 0x04, 0x00, 0x00, 0x00, 0x04}, true, -1, ZEDKA_APPLET_INFO_NOT_AVAILABLE, false},
    {"LengthZero", {0x03, 0x04, 0x00, 0x00, 0x00, 0x04}, false, 0, ZEDKA_APPLET_INFO_NOT_AVAILABLE, false},
    {"LengthOver16",
     {0x03, 0x12, 0x00, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     false,
     -1,
     ZEDKA_APPLET_INFO_NOT_AVAILABLE,
     false},
    {"OctetString", {0x04, 0x04, 0x00, 0x00, 0x00, 0x04}, false, -1, ZEDKA_APPLET_INFO_NOT_AVAILABLE, false},
    {"LengthShortOfTheEncoding",
     {0x03, 0x04, 0x00, 0x00, 0x00, 0x04},
     false,
     4,
     ZEDKA_APPLET_INFO_NOT_AVAILABLE,
     false},
    {"UnusedBitCountOver7", {0x03, 0x02, 0x08, 0x00}, false, -1, ZEDKA_APPLET_INFO_NOT_AVAILABLE, false},
    {"EmptyBitString", {0x03, 0x00}, false, -1, ZEDKA_APPLET_INFO_NOT_AVAILABLE, false},
};

class SecureMessaging : public JavaCard, public ::testing::WithParamInterface<CapabilityRow>
{
};

TEST_P(SecureMessaging, ReadFromBits21And22)
{
    const CapabilityRow& row = GetParam();
    fake.SetAnswer("JC_GetAppletInfo", 2, row.der.data(), row.der.size());
    // The last argument concerns the counter query, and -1 leaves that alone.
    fake.SetAppletInfoFaults(row.nullAddress, row.reportedLength, -1);
    start();
    // Both starting values are needed: on success the flag must follow the row whatever it held,
    // and on refusal it must keep what it held. One starting value could match by chance.
    for (bool before : {false, true})
    {
        bool enabled = before;
        EXPECT_EQ(manager.getSecureMessaging(reader, &enabled), row.result);
        EXPECT_EQ(enabled, row.result == 0 ? row.enabled : before);
    }
    // The library answered 0 even in the refused rows, so those refusals come from the manager's
    // own decoding. The length is 8 whatever the size of the row's encoding.
    EXPECT_NE(fake.transcript().find("type=2, buffer=set, length=8) -> 0x0"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Rows, SecureMessaging, ::testing::ValuesIn(capabilityRows),
                         [](const ::testing::TestParamInfo<CapabilityRow>& info) { return info.param.name; });

TEST_F(JavaCard, SecureMessagingFailurePassesThroughAndKeepsTheFlag)
{
    fake.SetResult("JC_GetAppletInfo", 0x80002004);
    start();
    // Starts true so that clearing the flag on failure would be noticed.
    bool enabled = true;
    EXPECT_EQ(manager.getSecureMessaging(reader, &enabled), 0x80002004u);
    EXPECT_TRUE(enabled);
}

struct CounterFaultRow
{
    const char* name;
    std::vector<unsigned char> counter;
    long long reportedLength;
};

void PrintTo(const CounterFaultRow& row, std::ostream* os)
{
    *os << row.name;
}

// The last two rows hold the bytes 3 and 10, which would otherwise read "Used 3 / Maximum 9", so
// only the reported length can cause the refusal. A counter needs two bytes, and 0x7FFFFFFF is far
// more than any counter takes.
const CounterFaultRow counterFaultRows[] = {
    {"OneByte", {0x03}, -1},
    {"NoBytes", {}, -1},
    {"ReportsOneByte", {0x03, 0x0A}, 1},
    {"ReportsAHugeCounter", {0x03, 0x0A}, 0x7FFFFFFF},
};

class RecycleCountFault : public JavaCard, public ::testing::WithParamInterface<CounterFaultRow>
{
};

TEST_P(RecycleCountFault, IsRefusedAndTheTextKept)
{
    const CounterFaultRow& row = GetParam();
    fake.SetAnswer("JC_GetAppletInfo", 1, row.counter.data(), row.counter.size());
    // No null address and no altered encoding length; only the counter's reported length changes.
    fake.SetAppletInfoFaults(0, -1, row.reportedLength);
    start();
    QString text = "kept";
    EXPECT_EQ(manager.getRecyleCount(reader, &text), ZEDKA_APPLET_INFO_NOT_AVAILABLE);
    EXPECT_EQ(text, "kept");
}

INSTANTIATE_TEST_SUITE_P(Rows, RecycleCountFault, ::testing::ValuesIn(counterFaultRows),
                         [](const ::testing::TestParamInfo<CounterFaultRow>& info)
                         { return info.param.name; });

struct FlagRow
{
    const char* name;
    bool giveJavaCard, giveInitialized;
    // The part of the transcript line that shows the flag values the library received.
    const char* call;
};

void PrintTo(const FlagRow& row, std::ostream* os)
{
    *os << row.name;
}

const FlagRow flagRows[] = {
    {"Both", true, true, "isJavaCard=1, isInitialized=1"},
    {"NoSecondPointer", true, false, "isJavaCard=1, isInitialized=0"},
    {"NoFirstPointer", false, true, "isJavaCard=0, isInitialized=1"},
    {"Neither", false, false, "isJavaCard=0, isInitialized=0"},
};

class IsAJavaCard : public JavaCard, public ::testing::WithParamInterface<FlagRow>
{
};

// The library always gets two flags, 1 where the caller asked; the caller gets back what it left there.
TEST_P(IsAJavaCard, FlagsGoAndComeBack)
{
    const FlagRow& row = GetParam();
    fake.SetJavaCard(1, 0);
    start();
    bool isJavaCard = false, isInitialized = true;
    EXPECT_EQ(manager.isAJavaCard(reader, row.giveJavaCard ? &isJavaCard : nullptr,
                                  row.giveInitialized ? &isInitialized : nullptr),
              0u);
    EXPECT_EQ(isJavaCard, row.giveJavaCard);
    EXPECT_EQ(isInitialized, !row.giveInitialized);
    EXPECT_EQ(fake.transcript(),
              std::string("JC_IsAJavaCard(reader=Virtual PCD 00 00, ") + row.call + ") -> 0x0\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, IsAJavaCard, ::testing::ValuesIn(flagRows),
                         [](const ::testing::TestParamInfo<FlagRow>& info) { return info.param.name; });

TEST_F(JavaCard, NotAJavaCardPassesThrough)
{
    fake.SetResult("JC_IsAJavaCard", 0x80002001);
    start();
    bool isJavaCard = false;
    EXPECT_EQ(manager.isAJavaCard(reader, &isJavaCard, nullptr), 0x80002001u);
}

TEST_F(JavaCard, CardInfoAndKeyForwardTheirBytes)
{
    const unsigned char info[] = {1, 2, 3, 4, 5};
    const unsigned char key[] = {9, 8, 7};
    fake.SetAnswer("JC_GetCardInfo", 0, info, sizeof info);
    fake.SetAnswer("JC_GetCardKey", 0, key, sizeof key);
    start();
    // A null buffer asks for the size only, and the answer comes back through length.
    quint32 length = 0;
    ASSERT_EQ(manager.getCardInfo(reader, nullptr, &length), 0u);
    EXPECT_EQ(length, 5u);
    char infoBuffer[256] = {};
    // Length is the capacity on the way in and the byte count on the way out, so it has to be set
    // again before each read.
    length = sizeof infoBuffer;
    ASSERT_EQ(manager.getCardInfo(reader, infoBuffer, &length), 0u);
    // The expected array is built from a C string and ends at the first zero byte, so the sample
    // bytes must not contain one.
    EXPECT_EQ(QByteArray(infoBuffer, int(length)), QByteArray("\x01\x02\x03\x04\x05"));
    unsigned char keyBuffer[16] = {};
    length = sizeof keyBuffer;
    ASSERT_EQ(manager.getCardKey(reader, keyBuffer, &length), 0u);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(keyBuffer), int(length)), QByteArray("\x09\x08\x07"));
    fake.SetResult("JC_GetCardKey", 0x80002006);
    EXPECT_EQ(manager.getCardKey(reader, keyBuffer, &length), 0x80002006u);
}

// A table older than version 8 has no applet-information entry: nothing past it is read or called.
TEST_F(JavaCard, AppletInformationNeedsVersion8)
{
    // 7 is the last version without the entry.
    fake.SetVersion(7);
    start();
    QString text = "kept";
    bool enabled = true;
    quint32 length = 0;
    EXPECT_EQ(manager.getAppletInfo(reader, 1, nullptr, &length), ZEDKA_APPLET_INFO_NOT_AVAILABLE);
    EXPECT_EQ(manager.getRecyleCount(reader, &text), ZEDKA_APPLET_INFO_NOT_AVAILABLE);
    EXPECT_EQ(manager.getSecureMessaging(reader, &enabled), ZEDKA_APPLET_INFO_NOT_AVAILABLE);
    // Not even a size query may reach the library.
    EXPECT_EQ(fake.transcript(), "");
    EXPECT_EQ(text, "kept");
    EXPECT_TRUE(enabled);
}
} // namespace
