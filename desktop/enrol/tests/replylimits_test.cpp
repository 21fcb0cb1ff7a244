// Replies past the client's limits: too deep, too wide, too large, unpacking too far,
// too slow; and a request cancelled while it waits. Each ends with its own message,
// and the client keeps no more than its limits.
#include "BoundedReplyBody.h"
#include "CraftedHttpsServer.h"
#include "EnrolServerFixture.h"
#include "ReplyFixtures.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <zlib.h>

namespace replylimits_test
{
// Stands for a reply that is malformed or goes past the parser's limits; one that passes a size
// limit gets the next text instead.
const QString unreadable = QStringLiteral("replyError|The server's answer could not be read.");
const QString tooLarge = QStringLiteral("replyError|The server's answer is too large to be read.");
// Belongs to the deadline for the whole request, as opposed to the timer that measures silence.
const QString tooSlow =
    QStringLiteral("replyError|The server did not finish its answer in time. Please try again later.");

// Opens all the elements first and then closes them: nested(2) is "<n><n></n></n>". The result
// adds exactly depth levels to whatever surrounds it.
QByteArray nested(int depth)
{
    return QByteArray("<n>").repeated(depth) + QByteArray("</n>").repeated(depth);
}

// The bytes compressed as gzip (31), zlib (15) or a bare deflate stream (-15); a null
// plain text stands for that many zero bytes, made a megabyte at a time.
QByteArray compressed(const QByteArray& plain, int windowBits, qint64 zeros = 0)
{
    // Zeroed so that zlib finds null allocator fields, which make it use its own defaults.
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY);
    QByteArray out;
    char chunk[65536];
    // The test is isNull(), not isEmpty(): an empty but non-null array is compressed as zero bytes
    // of input, while a null one selects the run of zeros.
    const QByteArray block = plain.isNull() ? QByteArray(1024 * 1024, '\0') : plain;
    // Input still to be fed. A given plain text goes in whole on the first pass; 64 MB of zeros
    // take 64 passes over the same block.
    qint64 left = plain.isNull() ? zeros : plain.size();
    do
    {
        const qint64 take = qMin<qint64>(left, block.size());
        left -= take;
        // Starting at the front of the block again is right, because the inner loop has used up
        // the previous input and repeated blocks are all zeros.
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.constData()));
        stream.avail_in = uInt(take);
        // Decided after left was reduced, so the last block carries Z_FINISH and zlib writes the
        // end of the stream with it.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        // A full output buffer means that more may be waiting, so deflate is called again until it
        // leaves room. Only then has it taken in the whole block.
        do
        {
            stream.next_out = reinterpret_cast<Bytef*>(chunk);
            stream.avail_out = sizeof chunk;
            deflate(&stream, flush);
            // Appends only the part that was filled: the buffer's size less the room left over.
            out.append(chunk, int(sizeof chunk - stream.avail_out));
        } while (stream.avail_out == 0);
    } while (left > 0);
    deflateEnd(&stream);
    return out;
}

// The process's peak resident size in kB since the last reset; -1 when it cannot be read.
qint64 peakKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // Takes the number out of a line such as "VmHWM:   12345 kB": past the six characters of the
    // label, trimmed, the first word is 12345.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// The address sanitizer keeps freed buffers in quarantine, so the peak says nothing of the reader there.
bool resetPeak()
{
#if defined(__SANITIZE_ADDRESS__)
    // Tells the callers to leave out their memory check, while the rest of the test still runs.
    return false;
#endif
    // On Linux, writing 5 here sets the peak back to the present resident size, so a later reading
    // covers only what happened since.
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

// The reply parsers' limits, fed straight to the client.
struct ParseCase
{
    const char* name;
    QByteArray body;
    // A single line, as each of these replies ends in exactly one message.
    QString expected;
};

// The envelope, its body and the reply are three levels; the statement one element more.
const ParseCase parseCases[] = {
    {"DepthAtTheLimitIsRead", replyBody(nested(kReplyDepthLimit - 3)),
     QStringLiteral("tokenInfoReceived|true|")},
    {"DepthPastTheLimit", replyBody(nested(kReplyDepthLimit - 2)), unreadable},
    {"FortyThousandDeep", replyBody(nested(40000)), unreadable},
    {"ElementsAtTheLimitAreRead", replyBody(QByteArray("<e/>").repeated(kReplyElementLimit - 4)),
     QStringLiteral("tokenInfoReceived|true|")},
    {"ElementsPastTheLimit", replyBody(QByteArray("<e/>").repeated(kReplyElementLimit - 3)), unreadable},
    {"AHundredThousandWide", replyBody(QByteArray("<e>x</e>").repeated(100000)), unreadable},
    {"ADoctypeIsRefused",
     replyBody("<x>&a;</x>").replace("?>", "?><!DOCTYPE env:Envelope [<!ENTITY a \"aaaaaaaaaa\">]>"),
     unreadable},
};

// The table above places rows on both sides of each limit. For depth, the three outer levels plus
// kReplyDepthLimit - 3 nested ones reach the limit exactly, and one more is refused. If the
// reply's frame gains a level or an element, those subtractions must change too.
class ParseRows : public testing::TestWithParam<ParseCase>
{
};

TEST_P(ParseRows, EndInTheirMessage)
{
    // No network error or status is passed, so the parser alone decides the outcome.
    const Processed result = processed(SoapRequestType::ValidateToken, GetParam().body);
    EXPECT_EQ(result.lines, QStringList{GetParam().expected})
        << result.lines.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(ReplyLimitsTest, ParseRows, testing::ValuesIn(parseCases),
                         [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// The term is in base64, so the reply itself stays shallow and is read. Only the decoded term is
// 40000 levels deep, and its refusal must not cost the certificate data.
TEST(ReplyLimitsTest, ADeepTermToSignGivesNoTermsAndNoCrash)
{
    const Processed result = processed(SoapRequestType::GetRequestData,
                                       replyBody("<certificate><CN>QQ==</CN></certificate><docToSign>" +
                                                 nested(40000).toBase64() + "</docToSign>"));
    ASSERT_EQ(result.lines.size(), 2) << result.lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(result.lines[1], QStringLiteral("personalDataReceived"));
    ASSERT_EQ(result.personalData.getItems().size(), 1);
    // "QQ==" is base64 for the single letter A.
    EXPECT_EQ(result.personalData.getItems()[0].getValue(), QStringLiteral("A"));
}

// The body as it arrives, in chunks.
struct BodyCase
{
    const char* name;
    // The name as a server would send it. The rows cover the x-gzip alias and a capital letter,
    // and take both "" and "identity" as unpacked.
    QByteArray encoding;
    QByteArray bytes;
    // Bytes handed over per call; it must be above 0, or the loop in the test would never advance.
    int chunk;
    // Counts bytes as they arrive, before unpacking, while unpackedLimit bounds the text that
    // comes out.
    qint64 receivedLimit;
    qint64 unpackedLimit;
    // What finish() must return. When this and tooLarge are both false, the body is damaged or its
    // encoding unknown, but no limit was passed.
    bool readable;
    bool tooLarge;
    // Compared only in readable rows.
    QByteArray plain;
};

// 27 bytes repeated 50 times, 1350 in all: past the limit of 1000 in one row and within the 4096
// of the others.
const QByteArray sample = QByteArray("<reply>hello, world</reply>").repeated(50);

// Damages the compressed data but leaves the gzip frame alone: it starts behind the ten-byte
// header and stops before the eight-byte trailer. XOR with a value other than zero changes each
// byte it touches. The argument is a copy, so the caller's bytes stay as they were.
QByteArray corrupted(QByteArray bytes)
{
    for (int i = 12; i < bytes.size() - 8; i += 7)
        bytes[i] = char(bytes[i] ^ 0x5a);
    return bytes;
}

// The two gzip rows that are too large hit different limits. The bomb's 64 MB of zeros shrink to
// far less than the 1 MB it may receive, so unpacking stops it; the other one passes its 20
// received bytes first.
const BodyCase bodyCases[] = {
    {"PlainWithinTheLimit", "", sample, 100, 4096, 4096, true, false, sample},
    {"PlainPastTheLimit", "identity", sample, 100, 1000, 4096, false, true, ""},
    {"Gzip", "gzip", compressed(sample, 31), 5, 4096, 4096, true, false, sample},
    {"GzipByteByByte", "x-gzip", compressed(sample, 31), 1, 4096, 4096, true, false, sample},
    {"ZlibDeflate", "deflate", compressed(sample, 15), 64, 4096, 4096, true, false, sample},
    {"BareDeflate", "Deflate", compressed(sample, -15), 64, 4096, 4096, true, false, sample},
    {"GzipBomb", "gzip", compressed(QByteArray(), 31, 64 * 1024 * 1024), 4096, 1024 * 1024, 1024 * 1024,
     false, true, ""},
    {"CompressedPastTheReceivedLimit", "gzip", compressed(sample, 31), 10, 20, 4096, false, true, ""},
    {"CorruptGzip", "gzip", corrupted(compressed(sample, 31)), 64, 4096, 4096, false, false, ""},
    {"TruncatedGzip", "gzip", compressed(sample, 31).left(30), 64, 4096, 4096, false, false, ""},
    {"UnknownEncoding", "br", sample, 64, 4096, 4096, false, false, ""},
    {"EmptyGzip", "gzip", "", 64, 4096, 4096, true, false, ""},
};

class BodyRows : public testing::TestWithParam<BodyCase>
{
};

TEST_P(BodyRows, AreKeptWithinTheirLimits)
{
    const BodyCase& row = GetParam();
    BoundedReplyBody body(row.receivedLimit, row.unpackedLimit);
    body.setEncoding(row.encoding);
    bool refused = false;
    // Stops at the first refusal, as a caller would. EmptyGzip never enters the loop and goes
    // straight to finish().
    for (int at = 0; at < row.bytes.size() && !refused; at += row.chunk)
    {
        refused = !body.append(row.bytes.mid(at, row.chunk));
        // Checked after each chunk, so that an overshoot trimmed later would still be noticed.
        EXPECT_LE(body.body().size(), row.unpackedLimit);
    }
    // append() may refuse only because of size. The corrupt and truncated rows must pass through
    // it and fail in finish().
    EXPECT_EQ(refused, row.tooLarge);
    EXPECT_EQ(body.finish(), row.readable);
    EXPECT_EQ(body.tooLarge(), row.tooLarge);
    if (row.readable)
    {
        EXPECT_EQ(body.body(), row.plain);
    }
    if (row.tooLarge)
    {
        // A body that grew too large gives up what it had collected, so no part of it can be taken
        // for an answer.
        EXPECT_TRUE(body.body().isEmpty());
        // The refused chunk may already be counted: with a limit of 20 and chunks of 10, at most
        // 30 bytes.
        EXPECT_LE(body.received(), row.receivedLimit + row.chunk);
    }
}

INSTANTIATE_TEST_SUITE_P(ReplyLimitsTest, BodyRows, testing::ValuesIn(bodyCases),
                         [](const testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

// A crafted reply from a server on the loopback interface.
class ReplyLimitsWire : public testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(identity.serve()); }

    // Runs even when an ASSERT has ended the test early, so shortened timers never reach the next
    // test.
    void TearDown() override
    {
        NetworkManager::setTransferTimeout(120000);
        NetworkManager::setRequestDeadline(300000);
    }

    // Starts a server with the given reply and runs one token request against it. The pointer
    // handed back through server still belongs to the fixture and is valid until the next call
    // replaces crafted.
    Exchange exchange(CraftedReply reply, CraftedHttpsServer** server = nullptr)
    {
        crafted = std::make_unique<CraftedHttpsServer>(identity.dir(), std::move(reply));
        // An EXPECT, because the ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(crafted->isListening());
        if (server != nullptr)
            *server = crafted.get();
        return exchangeWith(crafted->url(),
                            SoapRequestBuilder().validateToken("12-3456-7890", "demo123", "1", "M", "V"),
                            SoapRequestType::ValidateToken, QStringLiteral("12-3456-7890"));
    }

    // Declared before crafted and so destroyed after it; the crafted server is built from this
    // one's directory.
    EnrolServerFixture identity;
    std::unique_ptr<CraftedHttpsServer> crafted;
};

// extraHead continues the existing head, so it has to begin with its own line break, as in
// "\r\nContent-Encoding: gzip".
CraftedReply fixedReply(const QByteArray& body, const QByteArray& extraHead = QByteArray())
{
    CraftedReply reply;
    reply.head += extraHead;
    reply.length = body.size();
    // Captures a copy of the body, since the server asks for pieces long after this function has
    // returned.
    reply.body = [body](qint64 offset, qint64 size) { return body.mid(int(offset), int(size)); };
    return reply;
}

// The control for the tests below: the same server with an ordinary reply succeeds, so their
// errors come from the limits.
TEST_F(ReplyLimitsWire, AGoodReplyStillPasses)
{
    const Exchange result = exchange(fixedReply(replyBody("")));
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.lines, QStringList{QStringLiteral("tokenInfoReceived|true|")})
        << result.lines.join(QLatin1Char('\n')).toStdString();
}

// The server runs in this process and its memory counts too, so the 200 MB are produced piece by
// piece on request and never held whole.
TEST_F(ReplyLimitsWire, AHugeReplyEndsAtItsLimitWithMemoryBounded)
{
    CraftedReply reply;
    reply.length = 200LL * 1024 * 1024;
    reply.body = [](qint64, qint64 size) { return QByteArray(int(size), 'x'); };
    // The reset has to come before the reading, so that before is the present level and not an
    // older peak.
    const bool measured = resetPeak();
    const qint64 before = peakKb();
    CraftedHttpsServer* server = nullptr;
    const Exchange result = exchange(reply, &server);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.lines, QStringList{tooLarge}) << result.lines.join(QLatin1Char('\n')).toStdString();
    // What was sent is what the client read before it stopped, and what the sockets hold.
    EXPECT_LT(server->sent, 48LL * 1024 * 1024);
    // Skipped where the peak could not be reset or read; peakKb() returns -1 then.
    if (measured && before > 0)
    {
        EXPECT_LT(peakKb() - before, 64 * 1024) << "kB more at the peak";
    }
}

TEST_F(ReplyLimitsWire, AGzipBombEndsAtTheUnpackedLimitWithMemoryBounded)
{
    // Built before the peak is reset, so the cost of compressing is left out of the measurement.
    const QByteArray bomb = compressed(QByteArray(), 31, 200LL * 1024 * 1024);
    // Makes sure the received limit cannot end the exchange, which leaves the unpacked limit as
    // the one under test.
    ASSERT_LT(bomb.size(), NetworkManager::receivedLimit());
    const bool measured = resetPeak();
    const qint64 before = peakKb();
    const Exchange result = exchange(fixedReply(bomb, "\r\nContent-Encoding: gzip"));
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.lines, QStringList{tooLarge}) << result.lines.join(QLatin1Char('\n')).toStdString();
    if (measured && before > 0)
    {
        EXPECT_LT(peakKb() - before, 64 * 1024) << "kB more at the peak";
    }
}

// Repeats the FortyThousandDeep row over a real connection, where the body arrives through the
// network reader.
TEST_F(ReplyLimitsWire, AFortyThousandDeepReplyCannotBeRead)
{
    const Exchange result = exchange(fixedReply(replyBody(nested(40000))));
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.lines, QStringList{unreadable}) << result.lines.join(QLatin1Char('\n')).toStdString();
}

TEST_F(ReplyLimitsWire, ATricklingServerEndsAtTheDeadline)
{
    // A byte every 50 ms keeps the silence timer from ever ending the request.
    NetworkManager::setTransferTimeout(20000);
    // Much shorter than the silence timer, so only the deadline can end the request. TearDown
    // restores both.
    NetworkManager::setRequestDeadline(1500);
    // Repeated a hundred times so that, at one byte every 50 ms, the answer would last far beyond
    // 1.5 seconds.
    CraftedReply reply = fixedReply(replyBody("").repeated(100));
    reply.trickle = 50;
    CraftedHttpsServer* server = nullptr;
    const Exchange result = exchange(reply, &server);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.lines, QStringList{tooSlow}) << result.lines.join(QLatin1Char('\n')).toStdString();
    // Together with the next line this shows that the request was cut off in the middle of the
    // answer, not before it began or after it was complete.
    EXPECT_GT(server->sent, 0);
    EXPECT_LT(server->sent, reply.length);
}

TEST_F(ReplyLimitsWire, ACancelEndsAPendingRequest)
{
    CraftedReply reply;
    reply.silent = true;
    crafted = std::make_unique<CraftedHttpsServer>(identity.dir(), reply);
    // Both spies must exist before initialize(), which emits started before it returns.
    QSignalSpy started(ServerRequests::instance(), &ServerRequests::started);
    QSignalSpy ended(ServerRequests::instance(), &ServerRequests::ended);
    QObject owner;
    QStringList lines;
    auto* client = new NetworkManager(
        SoapRequestBuilder().validateToken("12-3456-7890", "demo123", "1", "M", "V"),
        SoapRequestType::ValidateToken, QStringLiteral("12-3456-7890"), crafted->url(), &owner);
    recordSignals(client, &lines);
    client->initialize();
    ASSERT_EQ(started.size(), 1);
    EXPECT_EQ(started[0][0].value<NetworkManager*>(), client);
    EXPECT_TRUE(client->isPending());
    // Waits until the request has reached the server, so the cancel meets a request that is truly
    // waiting for its answer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return crafted->requested; }, 60000));
    EXPECT_TRUE(lines.isEmpty());
    // Takes effect at once: the checks below run without returning to the event loop, so the
    // message and the ended signal must come from within this call.
    client->cancel();
    EXPECT_FALSE(client->isPending());
    EXPECT_EQ(lines, QStringList{QStringLiteral("replyError|Operation Canceled Error")});
    ASSERT_EQ(ended.size(), 1);
    EXPECT_EQ(ended[0][0].value<NetworkManager*>(), client);
    // A second cancel must do nothing, or the user would get the same message twice.
    client->cancel();
    EXPECT_EQ(lines.size(), 1) << "a finished request is not cancelled again";
}
} // namespace replylimits_test
