/*
 * Pins down what the logger writes, byte for byte, and the codes it returns when it starts. A
 * typical test starts the log on a file in its own temporary folder, writes through LogLine or
 * LogScope objects, lets them go out of scope so that their output is complete, and reads the file
 * back with the time stamps replaced. Tests of standard error redirect that stream to a file
 * instead. The logger is process-wide state, so every fixture that starts it also switches it off
 * afterwards. The last tests check how configuration values map to mode, level and type.
 */
#include "Log.h"
#include "ResultCodes.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

namespace
{
// Matches 23 characters, such as a date, a T and a time with three decimals. The patterns built
// below embed it, and LogFileSizeTest counts on that length.
const QString stampPattern = QStringLiteral("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}");

class LogTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        // stopLogging alone leaves a log to standard error switched on, so the type is set to off
        // as well.
        stopLogging();
        setLogType(LOG_TYPE_OFF);
        setLogLevel(LOG_INFO);
    }

    QString logPath() const { return dir.filePath(QStringLiteral("zedka.log")); }

    void startFile(int level)
    {
        ASSERT_EQ(startLogging(LOG_MODE_EXTENSIVE, LOG_TYPE_FILE, level, logPath()), 0u);
    }

    // A missing file and an empty one both give an empty array; a test that needs the difference
    // checks for the file itself.
    QByteArray fileBytes()
    {
        QFile file(logPath());
        if (!file.open(QIODevice::ReadOnly))
            return QByteArray();
        return file.readAll();
    }

    // What the logging calls wrote to standard error.
    QByteArray captureStderr(const std::function<void()>& body)
    {
        const QString path = dir.filePath(QStringLiteral("stderr.txt"));
        // Empties the buffer first, so that earlier output does not end up in the captured text.
        fflush(stderr);
        const int saved = dup(2);
        FILE* sink = fopen(qPrintable(path), "w");
        // Redirects descriptor 2 itself, which catches output whether or not it passes through the
        // stderr stream.
        dup2(fileno(sink), 2);
        body();
        // Must come before descriptor 2 is restored, or text still buffered would go to the real
        // standard error and be lost here.
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        fclose(sink);
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }

    QTemporaryDir dir;
};

// The line as written, with the time stamp replaced by "<ts>".
QString withoutStamp(const QByteArray& bytes)
{
    // Latin-1 turns each byte into exactly one character, so the file's bytes can be compared one
    // by one: byte E9 reads as U+00E9.
    QString text = QString::fromLatin1(bytes);
    text.replace(QRegularExpression(stampPattern), QStringLiteral("<ts>"));
    return text;
}

struct GoldenLine
{
    const char* name;
    int level;
    // Streams the items into a line the test has already opened, so one test body serves rows with
    // different item types.
    std::function<void(LogLine&)> items;
    const char* expected; // in the file, without the time stamp
};

class LogGoldenTest : public LogTest, public ::testing::WithParamInterface<GoldenLine>
{
};

TEST_P(LogGoldenTest, FileLineMatches)
{
    startFile(LOG_TRACE);
    {
        // The line is complete only when this object is destroyed, hence the inner block before
        // the file is read.
        LogLine line(GetParam().level);
        GetParam().items(line);
    }
    EXPECT_EQ(withoutStamp(fileBytes()), QString::fromUtf8(GetParam().expected));
}

const GoldenLine goldenLines[] = {
    {"CStringsUnquoted", LOG_DEBUG,
     [](LogLine& l)
     {
         l << "Token"
           << "removed";
     },
     "[DEBUG] [ <ts> ] Token removed \n"},
    {"InfoPaddedToFive", LOG_INFO, [](LogLine& l) { l << "x"; }, "[ INFO] [ <ts> ] x \n"},
    {"WarnPaddedToFive", LOG_WARN, [](LogLine& l) { l << "x"; }, "[ WARN] [ <ts> ] x \n"},
    {"TraceName", LOG_TRACE, [](LogLine& l) { l << "x"; }, "[TRACE] [ <ts> ] x \n"},
    {"ErrorName", LOG_ERROR, [](LogLine& l) { l << "x"; }, "[ERROR] [ <ts> ] x \n"},
    {"FatalName", LOG_FATAL, [](LogLine& l) { l << "x"; }, "[FATAL] [ <ts> ] x \n"},
    {"LevelSevenIsInfo", 7, [](LogLine& l) { l << "x"; }, "[ INFO] [ <ts> ] x \n"},
    {"NegativeLevelIsInfo", -1, [](LogLine& l) { l << "x"; }, "[ INFO] [ <ts> ] x \n"},
    {"EmptyQStringIsTwoQuotes", LOG_INFO, [](LogLine& l) { l << QString(); }, "[ INFO] [ <ts> ] \"\" \n"},
    {"QStringEscapes", LOG_INFO,
     [](LogLine& l) { l << QStringLiteral("a\"b\\c\nd\re\tf") + QChar(0x01) + QChar(0x08) + QChar(0x0C); },
     "[ INFO] [ <ts> ] \"a\\\"b\\\\c\\nd\\re\\tf\\u0001\\b\\f\" \n"},
    {"NumbersAndMixedItems", LOG_INFO,
     [](LogLine& l) { l << "slot" << 52481 << QStringLiteral("label") << true; },
     "[ INFO] [ <ts> ] slot 52481 \"label\" true \n"},
    {"PercentInTextStays", LOG_INFO, [](LogLine& l) { l << "100%1 %2 %3"; },
     "[ INFO] [ <ts> ] 100%1 %2 %3 \n"},
    {"BeyondLatin1BecomesQuestionMark", LOG_INFO,
     [](LogLine& l) { l << QStringLiteral("10 \u20AC, \u00E9"); }, "[ INFO] [ <ts> ] \"10 ?, \xC3\xA9\" \n"},
};

INSTANTIATE_TEST_SUITE_P(Lines, LogGoldenTest, ::testing::ValuesIn(goldenLines),
                         [](const ::testing::TestParamInfo<GoldenLine>& info) { return info.param.name; });

TEST_F(LogTest, TimeStampIsLocalTimeWithMilliseconds)
{
    startFile(LOG_TRACE);
    LogLine(LOG_INFO) << "x";
    const QString line = QString::fromLatin1(fileBytes());
    const QRegularExpression shape(QStringLiteral("^\\[ INFO\\] \\[ (%1) \\] x \\n$").arg(stampPattern));
    const auto match = shape.match(line);
    ASSERT_TRUE(match.hasMatch()) << qPrintable(line);
    const QDateTime stamp = QDateTime::fromString(match.captured(1), logTimestampFormat);
    ASSERT_TRUE(stamp.isValid());
    // A stamp in UTC would be off by the zone's offset wherever local time differs from it; a
    // minute leaves room for a slow run.
    EXPECT_LT(qAbs(stamp.secsTo(QDateTime::currentDateTime())), 60);
}

TEST_F(LogTest, StandardErrorGetsAnEmptyLineAfterEachEntry)
{
    const QByteArray written = captureStderr(
        []
        {
            startLogging(LOG_MODE_BASIC, LOG_TYPE_STDERR, LOG_INFO, QString());
            LogLine(LOG_INFO) << "one";
            LogLine(LOG_WARN) << QStringLiteral("two \u00E9");
        });
    // Standard error gets the local 8-bit encoding, while withoutStamp decodes as Latin-1. Sending
    // the expected text the same way keeps both sides equal: under UTF-8 the one letter becomes
    // the two characters C3 and A9.
    const QString local = QString::fromLatin1(QStringLiteral("\"two \u00E9\"").toLocal8Bit());
    EXPECT_EQ(withoutStamp(written),
              QStringLiteral("[ INFO] [ <ts> ] one \n\n[ WARN] [ <ts> ] %1 \n\n").arg(local));
}

TEST_F(LogTest, FileLinesFollowEachOtherAndAppendToEarlierContent)
{
    {
        // The inner block closes this handle, and so flushes the line, before the logger opens the
        // same file.
        QFile file(logPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("earlier line\n");
    }
    startFile(LOG_INFO);
    LogLine(LOG_INFO) << "a";
    LogLine(LOG_INFO) << "b";
    EXPECT_EQ(withoutStamp(fileBytes()),
              QStringLiteral("earlier line\n[ INFO] [ <ts> ] a \n[ INFO] [ <ts> ] b \n"));
}

struct ScopeCase
{
    const char* name;
    int threshold;
    // Whether the test assigns scope.result before the scope ends, which suppresses the Leave
    // line.
    bool recordsResult;
    const char* expected;
};

class LogScopeTest : public LogTest, public ::testing::WithParamInterface<ScopeCase>
{
};

TEST_P(LogScopeTest, WritesEnterAndLeaveAsTheThresholdAndResultSay)
{
    startFile(GetParam().threshold);
    {
        // Enter is written on construction and Leave on destruction, so the block must end before
        // the file is read.
        LogScope scope(2, "importCertificate", "QPKCSManager");
        if (GetParam().recordsResult)
            scope.result = int(ZEDKA_ALREADY_PRESENT);
    }
    EXPECT_EQ(withoutStamp(fileBytes()), QString::fromLatin1(GetParam().expected));
}

const ScopeCase scopeCases[] = {
    {"TraceWithoutResult", LOG_TRACE, false,
     "[TRACE] [ <ts> ] \"Enter QPKCSManager::importCertificate\" \n"
     "[TRACE] [ <ts> ] \"Leave QPKCSManager::importCertificate\" \n"},
    {"TraceWithResult", LOG_TRACE, true, "[TRACE] [ <ts> ] \"Enter QPKCSManager::importCertificate\" \n"},
    {"DebugWritesNone", LOG_DEBUG, false, ""},
    {"BasicWritesNone", LOG_INFO, false, ""},
};

INSTANTIATE_TEST_SUITE_P(Scopes, LogScopeTest, ::testing::ValuesIn(scopeCases),
                         [](const ::testing::TestParamInfo<ScopeCase>& info) { return info.param.name; });

TEST_F(LogTest, ResultZeroAlsoSuppressesLeave)
{
    startFile(LOG_TRACE);
    {
        LogScope scope(1, "run", "Features");
        // Zero is a recorded result like any other, so an unset result cannot be represented by 0.
        scope.result = 0;
    }
    EXPECT_EQ(withoutStamp(fileBytes()), QStringLiteral("[TRACE] [ <ts> ] \"Enter Features::run\" \n"));
}

TEST_F(LogTest, ScopeOpenedBeforeTheLogStartsWritesNothing)
{
    {
        // The scope decides at construction whether it takes part. The log is off at that point,
        // so className stays null and no Leave appears without its Enter, although the log is
        // running when the scope ends.
        LogScope scope(1, "early", "Main");
        startFile(LOG_TRACE);
        EXPECT_TRUE(scope.className.isNull());
    }
    EXPECT_TRUE(fileBytes().isEmpty());
}

TEST_F(LogTest, LinesAreDroppedWhileTheLogIsOff)
{
    startLogging(LOG_MODE_BASIC, LOG_TYPE_OFF, LOG_TRACE, logPath());
    // A fatal line passes the trace threshold, so only the log type can be what drops it. The path
    // was given, yet no file may appear.
    LogLine(LOG_FATAL) << "dropped";
    EXPECT_FALSE(QFile::exists(logPath()));
}

TEST_F(LogTest, StopLoggingClosesTheFileAndSwitchesOff)
{
    startFile(LOG_INFO);
    LogLine(LOG_INFO) << "kept";
    stopLogging();
    EXPECT_EQ(logType(), int(LOG_TYPE_OFF));
    LogLine(LOG_INFO) << "after";
    EXPECT_EQ(withoutStamp(fileBytes()), QStringLiteral("[ INFO] [ <ts> ] kept \n"));
}

TEST_F(LogTest, StopLoggingLeavesStandardErrorOn)
{
    const QByteArray written = captureStderr(
        []
        {
            startLogging(LOG_MODE_BASIC, LOG_TYPE_STDERR, LOG_INFO, QString());
            // Only a file log is switched off by this call; the line after it must still reach
            // standard error.
            stopLogging();
            LogLine(LOG_INFO) << "still";
        });
    EXPECT_EQ(logType(), int(LOG_TYPE_STDERR));
    EXPECT_EQ(withoutStamp(written), QStringLiteral("[ INFO] [ <ts> ] still \n\n"));
}

struct SizeCase
{
    const char* name;
    qint64 size;
    quint32 code;
};

class LogFileSizeTest : public LogTest, public ::testing::WithParamInterface<SizeCase>
{
};

TEST_P(LogFileSizeTest, LimitIsNinetyNineMillionNineHundredNinetyNineThousandNineHundredNinetyNineBytes)
{
    {
        QFile file(logPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(GetParam().size)); // sparse
    }
    EXPECT_EQ(startLogging(LOG_MODE_BASIC, LOG_TYPE_FILE, LOG_INFO, logPath()), GetParam().code);
    // After a refused start this line goes nowhere and the size must stay as it was. After a
    // successful one it is appended even though it takes the file past the limit, which is tested
    // only when the log starts.
    LogLine(LOG_ERROR) << "x";
    // The added line is 39 bytes: 10 for the level and opening bracket, 23 for the time stamp and
    // 6 for the closing bracket, the x, the blanks and the line feed.
    const qint64 grown = GetParam().code == 0 ? qint64(QByteArray("[ERROR] [ ").size() + 23 + 6) : 0;
    EXPECT_EQ(QFileInfo(logPath()).size(), GetParam().size + grown);
}

const SizeCase sizeCases[] = {
    {"JustBelowLimitOpens", 99999999, 0},
    {"AtOneHundredMillionRefused", 100000000, ZEDKA_LOG_FILE_TOO_BIG},
};

INSTANTIATE_TEST_SUITE_P(Sizes, LogFileSizeTest, ::testing::ValuesIn(sizeCases),
                         [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

TEST_F(LogTest, UnopenableFileGivesFileAccessCode)
{
    // The folders "no/such" do not exist and opening a file does not create them, so the open
    // fails.
    EXPECT_EQ(startLogging(LOG_MODE_BASIC, LOG_TYPE_FILE, LOG_INFO,
                           dir.filePath(QStringLiteral("no/such/zedka.log"))),
              quint32(ZEDKA_FILE_ACCESS_FAILED));
    LogLine(LOG_ERROR) << "nowhere";
    // Nothing of the failed attempt stays: start-up tries the next folder, or goes on without a log.
    EXPECT_EQ(logType(), int(LOG_TYPE_OFF));
}

TEST_F(LogTest, TwoThreadsNeverMixALine)
{
    startFile(LOG_INFO);
    const int count = 2000;
    // Makes a thread that is not yet started and that the caller must delete. It captures only the
    // pointer to the text, so the byte arrays below must outlive both threads; the waits ensure
    // that.
    auto writer = [count](const char* text)
    {
        return QThread::create(
            [count, text]
            {
                for (int i = 0; i < count; ++i)
                    LogLine(LOG_INFO) << text << i;
            });
    };
    const QByteArray a(300, 'a');
    const QByteArray b(300, 'b');
    QThread* first = writer(a.constData());
    QThread* second = writer(b.constData());
    first->start();
    second->start();
    first->wait();
    second->wait();
    delete first;
    delete second;
    const QList<QByteArray> lines = fileBytes().split('\n');
    // 2 * 2000 lines each end in a line feed, and split() adds one empty piece after the last,
    // giving 4001. The loop below leaves that piece out.
    ASSERT_EQ(lines.size(), 2 * count + 1) << fileBytes().left(2000).constData();
    // Accepts a run of 300 equal letters only, so a line holding parts from both threads fails.
    const QRegularExpression whole(
        QStringLiteral("^\\[ INFO\\] \\[ %1 \\] (a{300}|b{300}) \\d+ $").arg(stampPattern));
    for (int i = 0; i < 2 * count; ++i)
        ASSERT_TRUE(whole.match(QString::fromLatin1(lines[i])).hasMatch()) << lines[i].constData();
}

struct SettingCase
{
    const char* value;
    int mode;
    int level;
    int type;
};

class LogSettingTest : public ::testing::TestWithParam<SettingCase>
{
};

TEST_P(LogSettingTest, MapsConfigurationValues)
{
    const QString value = QString::fromLatin1(GetParam().value);
    EXPECT_EQ(logModeFromSetting(value), GetParam().mode);
    // The level follows from the mode, not from the text: "extensive" gives mode 4 and that gives
    // level 0.
    EXPECT_EQ(logLevelFromMode(logModeFromSetting(value)), GetParam().level);
    EXPECT_EQ(logTypeFromSetting(value), GetParam().type);
}

// Matching is case-sensitive, so "File" is unknown and, like "debug" and the empty value, gets the
// defaults 1, 2 and 2. "file" and "off" change only the type and keep the default mode.
INSTANTIATE_TEST_SUITE_P(Values, LogSettingTest,
                         ::testing::Values(SettingCase{"extensive", 4, 0, 2}, SettingCase{"expert", 2, 1, 2},
                                           SettingCase{"basic", 1, 2, 2}, SettingCase{"file", 1, 2, 1},
                                           SettingCase{"off", 1, 2, 0}, SettingCase{"debug", 1, 2, 2},
                                           SettingCase{"File", 1, 2, 2}, SettingCase{"", 1, 2, 2}),
                         [](const ::testing::TestParamInfo<SettingCase>& info) {
                             // A googletest parameter name may not be empty, so the empty value
                             // needs a name of its own.
                             return *info.param.value ? std::string(info.param.value) : std::string("empty");
                         });
} // namespace
