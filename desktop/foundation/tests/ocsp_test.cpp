// OCSP checks against responders on 127.0.0.1 started by the test: `openssl ocsp`
// answers the requests (through -reqin/-respout), a small server of ours carries
// them and says what openssl cannot (other statuses, silence).
#include "LogCapture.h"
#include "LoopbackServer.h"
#include "NameLookup.h"
#include "OcspAnswers.h"
#include "OpenSslFixtures.h"
#include "QOpenSSL.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <netdb.h>
#include <unistd.h>

// Own names: this file shares a translation unit with others in unity builds.
namespace ocsp_test
{

namespace
{
// ASSERT_TRUE needs a void function and, on failure, leaves only this helper: the test is marked
// failed, but its caller carries on. The file is flushed and closed when `file` goes out of scope,
// so a process started afterwards reads all the bytes.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A file that is missing or cannot be opened reads as empty, so callers cannot tell it from an
// empty one. openSslAnswer relies on this when openssl wrote no response.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// No cipher and no passphrase are given, so the key is written unencrypted and `openssl ocsp
// -rkey` can load it without prompting.
QByteArray keyPem(EVP_PKEY* key)
{
    return pemText([&](BIO* bio)
                   { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

// A root, an intermediate issuer, a leaf, a delegated responder, a foreign signer and an
// attribute certificate, made once per process.
class OcspTest : public ::testing::Test
{
  protected:
    // The order follows the signatures: an issuer's certificate and key must exist before anything
    // they sign. The PEM files written at the end are what the openssl command line reads; the
    // tests themselves use the objects in memory.
    void SetUp() override
    {
        // A fatal failure here makes googletest skip the test body, so no test runs without its
        // directory.
        ASSERT_TRUE(dir.isValid());
        QOpenSSL::initialize();
        rootKey = makeKey();
        root = makeCertificate("OCSP Root", rootKey.get(), nullptr, nullptr, 1, true);
        interKey = makeKey();
        inter = makeCertificate("OCSP Inter", interKey.get(), root.get(), rootKey.get(), 2, true);
        leafKey = makeKey();
        // The serial ties this certificate to the index files: 0x1001 here is the hexadecimal text
        // "1001" in the lines made by valid() and revoked(). The attribute certificate's 0x3003 is
        // matched by "3003" in the same way.
        leaf = makeCertificate("OCSP Leaf", leafKey.get(), inter.get(), interKey.get(), 0x1001, false);
        responderKey = makeKey();
        // Issued by the same intermediate as the leaf and marked for OCSP signing, which is what
        // lets it answer in the issuer's place.
        responder = makeCertificate("OCSP Responder", responderKey.get(), inter.get(), interKey.get(), 0x2002,
                                    false, {{NID_ext_key_usage, "OCSPSigning"}});
        foreignKey = makeKey();
        // Has no tie to the intermediate, so an answer signed with this key must be refused even
        // though the signature itself is sound.
        foreign = makeCertificate("OCSP Foreign", foreignKey.get(), nullptr, nullptr, 3, true);
        ac = makeAttributeCertificate(leaf.get(), inter.get(), interKey.get(), 0x3003);
        writeFile(file("inter.pem"), pemOf(inter.get()));
        writeFile(file("inter.key"), keyPem(interKey.get()));
        writeFile(file("responder.pem"), pemOf(responder.get()));
        writeFile(file("responder.key"), keyPem(responderKey.get()));
        writeFile(file("foreign.pem"), pemOf(foreign.get()));
        writeFile(file("foreign.key"), keyPem(foreignKey.get()));
        writeFile(file("leaf.pem"), pemOf(leaf.get()));
    }

    // The resolver, the time limit and the log settings are set through calls that belong to no
    // fixture object, so they would carry over into the next test of the process. Tests may change
    // them freely because they are put back here, also after a failed assertion.
    void TearDown() override
    {
        NameLookup::setResolver(nullptr);
        QOpenSSL::setOcspTimeout(10000);
        stopLogging();
        setLogType(LOG_TYPE_OFF);
        setLogLevel(LOG_INFO);
    }

    // Only builds a path inside the temporary directory; nothing is created.
    QString file(const QString& name) const { return dir.filePath(name); }

    // index.txt lines: V (valid) or R with its revocation time and reason, for a serial.
    QString index(const QList<QByteArray>& lines)
    {
        // The counter rises before use, so the files are index1.txt, index2.txt and so on. A test
        // with several cases never overwrites an index that an earlier server was given.
        const QString path = file(QString("index%1.txt").arg(++indexCount));
        writeFile(path, lines.join(""));
        return path;
    }

    // The columns are separated by tabs, and the revocation column must be present though empty:
    // that is why two tabs stand before the serial. The serial is hexadecimal text.
    static QByteArray valid(const QByteArray& serial)
    {
        return "V\t301231000000Z\t\t" + serial + "\tunknown\t/CN=x\n";
    }
    // Time and reason share the revocation column, joined by a comma. With "1001" and
    // "keyCompromise" the column ends in ",keyCompromise" and the next one is "1001".
    static QByteArray revoked(const QByteArray& serial, const QByteArray& reason)
    {
        return "R\t301231000000Z\t251201000000Z," + reason + "\t" + serial + "\tunknown\t/CN=x\n";
    }

    // The answer `openssl ocsp` gives to one request.
    QByteArray openSslAnswer(const QByteArray& request, const QString& indexFile, const QString& signer,
                             bool badSignature)
    {
        // The signer's name picks a pair of files from SetUp: "responder" means responder.pem with
        // responder.key. The `-CA` file stays the intermediate whoever signs, since it is the
        // issuer of the certificates asked about.
        writeFile(file("req.der"), request);
        // Without this, a run of openssl that fails would hand back the response of an earlier
        // request. Now it gives an empty answer.
        QFile::remove(file("resp.der"));
        QStringList arguments{"ocsp",
                              "-index",
                              indexFile,
                              "-rsigner",
                              file(signer + ".pem"),
                              "-rkey",
                              file(signer + ".key"),
                              "-CA",
                              file("inter.pem"),
                              "-reqin",
                              file("req.der"),
                              "-respout",
                              file("resp.der")};
        // `-badsig` makes openssl spoil the signature of an otherwise ordinary response.
        if (badSignature)
            arguments << "-badsig";
        // The outcome of the process is not looked at: if openssl cannot start or writes nothing
        // within 30 seconds, resp.der is absent and the result is empty.
        QProcess process;
        process.start("openssl", arguments);
        process.waitForFinished(30000);
        return readFile(file("resp.der"));
    }

    // Asks the responder at `url` about the leaf, or about the attribute certificate if
    // `attribute` is set, and returns the resulting code. What else the query brought back is
    // copied into the last... members, as the query ends with this call.
    int check(const QByteArray& url, bool attribute = false, const OcspBounds* bounds = nullptr)
    {
        spc_store_config store;
        QOpenSSL::spc_init_x509store(&store);
        spc_ocsp_query query;
        // The query takes a pointer to writable characters, so it gets a copy of its own, which
        // must live until the verification has returned.
        QByteArray text = url;
        query.url = text.data();
        query.cert = leaf.get();
        query.acert = ac.get();
        query.issuer = inter.get();
        query.store = &store;
        query.bounds = bounds;
        // The second argument chooses what is checked: 1 for `cert`, 2 for `acert`. Both are
        // filled in either way, so a mix-up shows as a wrong code, as their serials differ.
        const int code = QOpenSSL::spc_verify_via_ocsp(&query, attribute ? 2 : 1);
        // Frees the two lists but not the certificates or CRLs in them, which these calls do not
        // own.
        sk_X509_free(store.certs);
        sk_X509_CRL_free(store.crls);
        lastFault = query.fault;
        lastThisUpdate = query.thisUpdate;
        lastNextUpdate = query.nextUpdate;
        return code;
    }

    // Overwritten by each call of check(), so they must be read before the next one.
    QString lastFault;
    QDateTime lastThisUpdate, lastNextUpdate;

    QTemporaryDir dir;
    int indexCount = 0;
    PKeyPtr rootKey, interKey, leafKey, responderKey, foreignKey;
    X509Ptr root, inter, leaf, responder, foreign;
    AcPtr ac;
};

// Each case runs the whole way: the check sends its request to the loopback server, the handler
// passes it to openssl with that case's index and signer, and the signed response comes back to be
// verified.
TEST_F(OcspTest, OpenSslResponderAnswersAreReadAndChecked)
{
    struct Case
    {
        const char* what;
        QList<QByteArray> index;
        const char* signer;
        bool badSignature;
        bool attribute;
        int expected;
    };
    // The "unknown" case lists only serial 2002, so openssl finds no entry for the leaf's 1001.
    // The foreign signer and the bad signature share one code: either way the answer cannot be
    // relied on.
    const Case cases[] = {
        {"good", {valid("1001")}, "inter", false, false, 12300},
        {"revoked", {revoked("1001", "keyCompromise")}, "inter", false, false, 12301},
        {"unknown", {valid("2002")}, "inter", false, false, 12302},
        {"delegated responder", {valid("1001")}, "responder", false, false, 12300},
        {"foreign signer", {valid("1001")}, "foreign", false, false, 12289},
        {"bad signature", {valid("1001")}, "inter", true, false, 12289},
        {"attribute certificate", {valid("3003")}, "inter", false, true, 12300},
        {"revoked attribute certificate", {revoked("3003", "superseded")}, "inter", false, true, 12301},
    };
    for (const Case& c : cases)
    {
        const QString indexFile = index(c.index);
        // The handler holds `indexFile` and `c` by reference. Both are declared before the server
        // and so outlive it; keep that order.
        LoopbackServer server([&](const QByteArray& body)
                              { return openSslAnswer(body, indexFile, c.signer, c.badSignature); });
        ASSERT_NE(server.port, 0);
        EXPECT_EQ(check(server.url(), c.attribute), c.expected) << c.what;
    }
}

TEST_F(OcspTest, RevocationReasonIsLoggedAtDebug)
{
    const QString indexFile = index({revoked("1001", "keyCompromise")});
    LoopbackServer server([&](const QByteArray& body)
                          { return openSslAnswer(body, indexFile, "inter", false); });
    // The check runs inside the callback, so that what it logs ends up in the captured text. The
    // double spaces in the expected lines are part of the text compared.
    const QString text = debugLogOf(file("ocsp.log"), [&] { EXPECT_EQ(check(server.url()), 12301); });
    EXPECT_TRUE(text.contains("Certificate revoked. Reason:  keyCompromise")) << qPrintable(text);
    EXPECT_TRUE(text.contains("OCSP URL:  " + server.url())) << qPrintable(text);
}

TEST_F(OcspTest, ResponderStatusesAndAnswersWithoutOurNonce)
{
    // An answer made by openssl for a nonce-less request about the leaf.
    QProcess make;
    // Here openssl acts as the client and only writes its request to a file: no responder is
    // named, so nothing is sent.
    make.start("openssl", {"ocsp", "-issuer", file("inter.pem"), "-cert", file("leaf.pem"), "-no_nonce",
                           "-reqout", file("plain.req")});
    ASSERT_TRUE(make.waitForFinished(30000));
    const QByteArray nonceLess =
        openSslAnswer(readFile(file("plain.req")), index({valid("1001")}), "inter", false);
    // An empty answer would make the "no nonce" case test something else, so the test stops here
    // if openssl produced none.
    ASSERT_FALSE(nonceLess.isEmpty());

    struct Case
    {
        const char* what;
        QByteArray answer;
        int expected;
    };
    // The shortest well-formed response: a DER sequence of three bytes holding one enumerated
    // value, the status, with no answer attached. The value is appended as the last byte, so
    // status(3) ends in 03.
    auto status = [](int value) { return QByteArray("\x30\x03\x0a\x01", 4) + char(value); };
    // Values 4 and 7 have no code of their own and share 12294. The answer without a nonce is
    // correctly signed and still refused, because it cannot be tied to the request just sent.
    const Case cases[] = {
        {"malformedRequest", status(1), 12299},   {"internalError", status(2), 12298},
        {"tryLater", status(3), 12297},           {"status 4", status(4), 12294},
        {"sigRequired", status(5), 12296},        {"unauthorized", status(6), 12295},
        {"status 7", status(7), 12294},           {"no nonce", nonceLess, 12289},
        {"not OCSP", QByteArray("hello"), 12310},
    };
    for (const Case& c : cases)
    {
        LoopbackServer server([&](const QByteArray&) { return c.answer; });
        EXPECT_EQ(check(server.url()), c.expected) << c.what;
    }
}

// An answer counts only while current, within five minutes of clock skew either way, for
// certificates and attribute certificates alike; the dates are handed back for the text.
TEST_F(OcspTest, AnswersOutsideTheirDatesAreNotTaken)
{
    // In seconds, as the offsets below are added to a time_t.
    const long minute = 60, day = 86400;
    struct Case
    {
        const char* what;
        // Offsets from the moment the case runs; negative ones lie in the past.
        long thisFromNow, nextFromNow;
        // If false, the answer carries no nextUpdate and `nextFromNow` goes unused.
        bool withNext;
        bool attribute;
        int expected;
        // Cases that leave this out get a good status, so only the others need to name one.
        int status = V_OCSP_CERTSTATUS_GOOD;
    };
    // The allowance is 300 seconds: a nextUpdate 60 seconds past still gives 12300, while one 600
    // seconds past gives 12307. Dates are weighed before an unknown status but not before a
    // revoked one: the same stale dates give 12307 for unknown and 12301 for revoked.
    const Case cases[] = {
        {"nextUpdate three days past", -4 * day, -3 * day, true, false, 12307},
        // A revocation stands whatever the answer's dates.
        {"revoked, nextUpdate three days past", -4 * day, -3 * day, true, false, 12301,
         V_OCSP_CERTSTATUS_REVOKED},
        {"revoked, thisUpdate a day ahead", day, 2 * day, true, true, 12301, V_OCSP_CERTSTATUS_REVOKED},
        {"unknown, nextUpdate three days past", -4 * day, -3 * day, true, false, 12307,
         V_OCSP_CERTSTATUS_UNKNOWN},
        {"nextUpdate three days past, attribute certificate", -4 * day, -3 * day, true, true, 12307},
        {"thisUpdate a day ahead", day, 2 * day, true, false, 12308},
        {"thisUpdate a day ahead, attribute certificate", day, 2 * day, true, true, 12308},
        {"thisUpdate a minute ahead", minute, day, true, false, 12300},
        {"nextUpdate a minute past", -day, -minute, true, false, 12300},
        {"nextUpdate ten minutes past", -day, -10 * minute, true, false, 12307},
        {"thisUpdate ten minutes ahead", 10 * minute, day, true, true, 12308},
        {"no nextUpdate", -minute, 0, false, false, 12300},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Read once per case, so that the dates the server signs and the dates expected below come
        // from the same second.
        const time_t now = time(nullptr);
        LoopbackServer server(
            [&](const QByteArray& body)
            {
                return signedOcspAnswer(body, inter.get(), interKey.get(), now + c.thisFromNow,
                                        now + c.nextFromNow, c.withNext, c.status);
            });
        ASSERT_NE(server.port, 0);
        // The dates are compared for every case, so they must be handed back when the answer is
        // refused for them as well as when it is taken.
        EXPECT_EQ(check(server.url(), c.attribute), c.expected);
        // The answer's own dates, handed back for the text.
        EXPECT_EQ(lastThisUpdate.toSecsSinceEpoch(), qint64(now + c.thisFromNow));
        // An answer without nextUpdate must leave an invalid date, not some default that would
        // look like a real one.
        EXPECT_EQ(lastNextUpdate.isValid(), c.withNext);
        if (c.withNext)
        {
            EXPECT_EQ(lastNextUpdate.toSecsSinceEpoch(), qint64(now + c.nextFromNow));
        }
    }
}

// What a responder sent in place of an answer is told apart from silence: an HTTP status other
// than 200 with its reason, or data that is not an OCSP response.
TEST_F(OcspTest, WhatArrivedInsteadOfAnAnswer)
{
    QOpenSSL::setOcspTimeout(2000);
    struct Case
    {
        const char* what;
        QByteArray reply;
        bool reset;
        int expected;
        // Filled only for a bad HTTP status; the other codes must leave the fault empty, which is
        // checked too.
        QString fault;
    };
    const Case cases[] = {
        {"HTTP 500", faultReply("500"), false, 12309, QStringLiteral("500 Internal Server Error")},
        {"HTTP 404", httpReply("404 Not Found", "text/html", "<html>gone</html>"), false, 12309,
         QStringLiteral("404 Not Found")},
        {"an HTML page", faultReply("html"), false, 12310, QString()},
        {"random bytes", faultReply("random"), false, 12310, QString()},
        {"an empty body", faultReply("empty"), false, 12310, QString()},
        {"no HTTP at all", QByteArray("garbage without a status line\r\n\r\n"), false, 12310, QString()},
        {"tryLater", faultReply("tryLater"), false, 12297, QString()},
        {"reset after the request", QByteArray("unused"), true, 12304, QString()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        LoopbackServer::Options options;
        // The cases supply whole replies, status line and headers included, so the server must not
        // wrap them in a reply of its own.
        options.raw = true;
        // With a reset the reply is of no account, hence "unused" in that case. It gives 12304,
        // the same code as silence.
        options.resetAfterRequest = c.reset;
        LoopbackServer server([&](const QByteArray&) { return c.reply; }, options);
        ASSERT_NE(server.port, 0);
        EXPECT_EQ(check(server.url()), c.expected);
        EXPECT_EQ(lastFault, c.fault);
    }
}

// A reply that ends badly is named for how it ended, and what of it reaches a text is short and
// printable: a reason phrase of a million characters is not even read whole.
TEST_F(OcspTest, RepliesThatEndBadlyAreNamedAndCutShort)
{
    QOpenSSL::setOcspTimeout(1500);
    // The text is cut after 120 characters, 4 for "503 " and 116 of the phrase, and then three
    // dots are added, which makes 123 in all.
    const QString longReason =
        QStringLiteral("503 ") + QString(116, QLatin1Char('x')) + QStringLiteral("...");
    struct Case
    {
        const char* what;
        QByteArray reply;
        int dribbleMs;
        int expected;
        QString fault;
    };
    // The reason phrase is taken byte by byte, not as UTF-8: e2 becomes U+00E2, 80 is a control
    // character and becomes U+FFFD, and a8 becomes U+00A8. A reply that stops too early gives
    // 12313, whereas one that is too long, in its headers or by its announced length, gives 12310
    // without being waited for.
    const Case cases[] = {
        {"a reason phrase of a million characters", faultReply("hugeReason"), 0, 12309, longReason},
        {"a reason phrase with control characters",
         httpReply("500 Bad\x1b[31m\x07 day\xe2\x80\xa8", "text/plain", "x"), 0, 12309,
         QStringLiteral("500 Bad\ufffd[31m\ufffd day\u00e2\ufffd\u00a8")},
        {"a 200 reply cut short before its Content-Length", faultReply("cut"), 0, 12313, QString()},
        {"headers cut short", QByteArray("HTTP/1.0 200 OK\r\nContent-Le"), 0, 12313, QString()},
        {"a status line cut short", QByteArray("HTT"), 0, 12313, QString()},
        {"headers that never end", "HTTP/1.0 200 OK\r\n" + QByteArray(20000, 'h'), 0, 12310, QString()},
        {"a body larger than any answer", QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 100000000\r\n\r\n0"),
         0, 12310, QString()},
        {"a valid reply a byte at a time", faultReply("tryLater"), 300, 12312, QString()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        LoopbackServer::Options options;
        options.raw = true;
        // At 300 ms a byte, only about five bytes arrive within the limit of 1500 ms. Each byte
        // comes well within the limit, so the case fails if the wait starts afresh whenever data
        // arrives.
        options.dribbleMs = c.dribbleMs;
        LoopbackServer server([&](const QByteArray&) { return c.reply; }, options);
        ASSERT_NE(server.port, 0);
        EXPECT_EQ(check(server.url()), c.expected);
        EXPECT_EQ(lastFault, c.fault);
    }
}

// The whole verification's deadline and the user's Cancel end any wait, whatever the step's own
// limit; a time-out in the middle of an answer stays a time-out.
TEST_F(OcspTest, TheWholeDeadlineAndCancelEndTheWaits)
{
    // Ten minutes for the step, so that only the bounds can end a wait in this test.
    QOpenSSL::setOcspTimeout(600000);
    LoopbackServer silent([](const QByteArray&) { return QByteArray(); });
    LoopbackServer::Options slow;
    slow.dribbleMs = 200;
    // The answer is valid and would be accepted if it were ever complete. It is signed when the
    // request arrives, so its dates are current.
    LoopbackServer dribbling(
        [&](const QByteArray& body) {
            return signedOcspAnswer(body, inter.get(), interKey.get(), time(nullptr) - 60,
                                    time(nullptr) + 86400);
        },
        slow);
    ASSERT_NE(silent.port, 0);
    ASSERT_NE(dribbling.port, 0);
    // Already set before the checks start: the cancelled cases show that a check notices the flag,
    // not how fast it reacts to a change. `going` stays false throughout.
    std::atomic<bool> cancelled{true};
    std::atomic<bool> going{false};
    struct Case
    {
        const char* what;
        QByteArray url;
        int deadlineMs;
        const std::atomic<bool>* flag;
        int expected;
    };
    // At 200 ms a byte, the 3000 ms deadline falls after about 15 bytes, in the middle of the
    // answer, so the code is 12312 and not the 12314 of pure silence. The cancelled cases have a
    // deadline of ten minutes, which leaves the flag alone to end them.
    const Case cases[] = {
        {"silence past the whole deadline", silent.url(), 300, &going, 12314},
        {"an answer still coming at the whole deadline", dribbling.url(), 3000, &going, 12312},
        {"silence, cancelled", silent.url(), 600000, &cancelled, 12315},
        {"an answer still coming, cancelled", dribbling.url(), 600000, &cancelled, 12315},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        OcspBounds bounds;
        // A deadline timer counts from its construction, so it is made here for each case. Made in
        // the table, it would already have been running during the cases before.
        bounds.deadline = QDeadlineTimer(c.deadlineMs);
        bounds.cancelled = c.flag;
        EXPECT_EQ(check(c.url, false, &bounds), c.expected);
    }
}

// The responder's host name is looked up within the same waits as the rest: a name the name
// service does not know, or one it has not answered for when the waits end, is said with the
// name, and the check ends while the lookup still hangs.
TEST_F(OcspTest, HostNamesAreLookedUpWithinTheWaits)
{
    const QString indexFile = index({valid("1001")});
    LoopbackServer server([&](const QByteArray& body)
                          { return openSslAnswer(body, indexFile, "inter", false); });
    ASSERT_NE(server.port, 0);
    const QByteArray port = QByteArray::number(server.port);
    struct Held
    {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        // Lookups now held in the resolver, guarded by `mutex` like `open`.
        int waiting = 0;
    };
    // Shared because the lookups outlast the checks that began them: a thread still inside the
    // resolver needs this state even if the test has ended.
    auto held = std::make_shared<Held>();
    // One name resolves to the loopback address, one hangs until the test opens the gate, and any
    // other is reported as not existing.
    NameLookup::setResolver(
        [held](const QByteArray& host)
        {
            if (host == "responder.example")
                return NameLookup::Result{0, {"127.0.0.1"}};
            if (host != "unanswered.example")
                return NameLookup::Result{EAI_NONAME, {}};
            std::unique_lock<std::mutex> lock(held->mutex);
            ++held->waiting;
            // The one condition variable serves both directions: it tells the test that another
            // lookup is waiting, and later tells the lookups that the gate is open. Notifying a
            // single waiter could wake the wrong one.
            held->opened.notify_all();
            held->opened.wait(lock, [&] { return held->open; });
            --held->waiting;
            return NameLookup::Result{EAI_AGAIN, {}};
        });
    std::atomic<bool> cancelled{true};
    std::atomic<bool> going{false};
    // The limits are set so that one thing alone can end each unanswered case: 300 ms for the
    // step, 300 ms for the deadline, or the flag with both limits at ten minutes. The name is
    // handed back as the fault except after a cancel.
    const struct
    {
        const char* what;
        const char* host;
        int stepMs;
        int deadlineMs; // 0: no bounds
        const std::atomic<bool>* flag;
        int expected;
        const char* fault;
    } cases[] = {
        {"a name the name service resolves", "responder.example", 10000, 0, nullptr, 12300, ""},
        {"a name the name service does not know", "gone.example", 10000, 0, nullptr, 12316, "gone.example"},
        {"no answer within the step's limit", "unanswered.example", 300, 0, nullptr, 12317,
         "unanswered.example"},
        {"no answer within the whole deadline", "unanswered.example", 600000, 300, &going, 12317,
         "unanswered.example"},
        {"no answer, cancelled", "unanswered.example", 600000, 600000, &cancelled, 12315, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        QOpenSSL::setOcspTimeout(c.stepMs);
        OcspBounds bounds;
        bounds.deadline = QDeadlineTimer(c.deadlineMs);
        bounds.cancelled = c.flag;
        // A deadline of 0 would be a timer that has already run out, so such cases pass no bounds
        // at all.
        EXPECT_EQ(check("http://" + QByteArray(c.host) + ":" + port + "/", false,
                        c.deadlineMs != 0 ? &bounds : nullptr),
                  c.expected);
        EXPECT_EQ(lastFault, QString::fromLatin1(c.fault));
    }
    {
        // Every check above ended while the name service still held its questions (the cancelled
        // one's may reach it only now).
        std::unique_lock<std::mutex> lock(held->mutex);
        // Three cases ask for unanswered.example and none of them can leave the resolver before
        // `open` is set, so the count reaches 3 and stays there.
        held->opened.wait_for(lock, std::chrono::seconds(30), [&] { return held->waiting == 3; });
        // Not a fatal assertion: the gate has to be opened below even if the count is wrong, or
        // the held threads would never end.
        EXPECT_EQ(held->waiting, 3);
        held->open = true;
        held->opened.notify_all();
    }
    NameLookup::setResolver(nullptr);
}

// An https responder is asked over TLS, checked against the system's trust anchors: a server
// certificate they do not issue, or a responder that speaks no TLS, is no answer.
TEST_F(OcspTest, HttpsRespondersAreAskedOverTls)
{
    QOpenSSL::setOcspTimeout(3000);
    PKeyPtr serverKey = makeKey();
    // The address stands in the subject alternative name, where TLS clients look for an IP
    // address. The root signs it directly, so the root alone as anchor completes the chain.
    X509Ptr server = makeCertificate("127.0.0.1", serverKey.get(), root.get(), rootKey.get(), 0x4004, false,
                                     {{NID_subject_alt_name, "IP:127.0.0.1"}});
    writeFile(file("anchors.pem"), pemOf(root.get()));
    // An empty anchor file, so that the second case trusts nobody.
    writeFile(file("no-anchors.pem"), QByteArray());
    const QString indexFile = index({valid("1001")});
    LoopbackServer::Options options;
    options.certificatePem = pemOf(server.get());
    options.keyPem = keyPem(serverKey.get());
    LoopbackServer tls([&](const QByteArray& body) { return openSslAnswer(body, indexFile, "inter", false); },
                       options);
    ASSERT_NE(tls.port, 0);
    ASSERT_TRUE(tls.url().startsWith("https://"));
    LoopbackServer plain([&](const QByteArray& body)
                         { return openSslAnswer(body, indexFile, "inter", false); });
    // The port of the server without TLS under an https address: the handshake meets a peer that
    // does not speak it.
    const QByteArray plainAsHttps = "https://127.0.0.1:" + QByteArray::number(plain.port) + "/";
    struct Case
    {
        const char* what;
        QByteArray url;
        const char* anchors;
        int expected;
        QString fault;
    };
    const Case cases[] = {
        {"the system's anchor issues the server's certificate", tls.url(), "anchors.pem", 12300, QString()},
        {"an unknown server certificate", tls.url(), "no-anchors.pem", 12311,
         QStringLiteral("unable to get local issuer certificate")},
        {"a plain responder at an https address", plainAsHttps, "anchors.pem", 12311, QString()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // OpenSSL takes its default anchors from these two variables if they are set. The
        // directory is never created, so anchors installed on the machine cannot influence the
        // result.
        qputenv("SSL_CERT_FILE", QFile::encodeName(file(c.anchors)));
        qputenv("SSL_CERT_DIR", QFile::encodeName(file("no-anchor-dir")));
        EXPECT_EQ(check(c.url), c.expected);
        // The exact text is compared only where a case gives one. For other failures it is enough
        // that some reason was handed back, as the wording is the TLS library's own.
        if (!c.fault.isEmpty())
        {
            EXPECT_EQ(lastFault, c.fault);
        }
        else if (c.expected != 12300)
        {
            EXPECT_FALSE(lastFault.isEmpty());
        }
    }
    // The environment belongs to the process, so later tests would otherwise look for anchors in a
    // directory that is gone.
    qunsetenv("SSL_CERT_FILE");
    qunsetenv("SSL_CERT_DIR");
}

TEST_F(OcspTest, SilenceClosedPortsAndBadUrlsGiveTheirCodes)
{
    QOpenSSL::setOcspTimeout(300);
    {
        LoopbackServer server([](const QByteArray&) { return QByteArray(); });
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(check(server.url()), 12304);
        // Far above the limit of 300 ms, to allow for a slow machine, yet low enough to show that
        // the limit set here was the one used.
        EXPECT_LT(clock.elapsed(), 5000);
    }
    // The server is started only to learn a port that was free a moment ago; once it is destroyed,
    // nothing listens there and the connection is refused.
    int closedPort = 0;
    {
        LoopbackServer server([](const QByteArray&) { return QByteArray(); });
        closedPort = server.port;
    }
    EXPECT_EQ(check("http://127.0.0.1:" + QByteArray::number(closedPort) + "/"), 12290);
    // A port that is no number, an IPv6 bracket left open and a scheme other than http or https
    // all count as bad addresses, with a code distinct from a failed connection.
    EXPECT_EQ(check("http://127.0.0.1:notaport/"), 12292);
    EXPECT_EQ(check("http://[::1/"), 12292);
    EXPECT_EQ(check("ftp://127.0.0.1/"), 12292);
    // An empty address would otherwise become a connection to no host.
    EXPECT_EQ(check(""), 12292);
}

TEST_F(OcspTest, UnusableQueriesGiveTheUnknownCode)
{
    // Gives the query a well-formed address, so that the code cannot come from the URL.
    LoopbackServer server([](const QByteArray&) { return QByteArray(); });
    spc_ocsp_query query;
    QByteArray url = server.url();
    query.url = url.data();
    query.issuer = inter.get();
    query.cert = leaf.get();
    // 3 is neither of the kinds that check() uses, 1 and 2.
    EXPECT_EQ(QOpenSSL::spc_verify_via_ocsp(&query, 3), 12294);
    // A copy, because the issuer is taken out below and the fixture's certificate should stay
    // whole.
    AcPtr nameless(QOpenSSL::copyX509AC(ac.get()));
    X509AC_V2FORM* form = nameless->info->issuer->d.v2Form;
    GENERAL_NAMES_free(form->issuer);
    // The copy's own destructor frees this field again, so it must not keep the freed pointer. It
    // also leaves the certificate without an issuer name to ask about.
    form->issuer = nullptr;
    query.acert = nameless.get();
    EXPECT_EQ(QOpenSSL::spc_verify_via_ocsp(&query, 2), 12294);
}

// Reuses the certificates and the directory of OcspTest to test how the certificate store is put
// together.
class StoreTest : public OcspTest
{
  protected:
    // Redirects descriptor 1 itself, so that anything `body` prints through C stdio is caught. The
    // first flush keeps earlier output out of the file; the second, before the descriptor is put
    // back, gets the buffered text into it.
    QByteArray captureStdout(const std::function<void()>& body)
    {
        const QString path = file("stdout.txt");
        fflush(stdout);
        const int saved = dup(1);
        FILE* sink = fopen(qPrintable(path), "w");
        dup2(fileno(sink), 1);
        body();
        fflush(stdout);
        dup2(saved, 1);
        ::close(saved);
        fclose(sink);
        return readFile(path);
    }

    // An empty CRL, signed by the issuer and valid from now for one day. It revokes nothing, but
    // lets a verification that demands a CRL succeed.
    static QByteArray crlPem(X509* issuer, EVP_PKEY* issuerKey)
    {
        X509_CRL* crl = X509_CRL_new();
        // Versions are stored one lower than they are called, so 1 means a version 2 CRL.
        X509_CRL_set_version(crl, 1);
        X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer));
        ASN1_TIME* now = ASN1_TIME_adj(nullptr, time(nullptr), 0, 0);
        ASN1_TIME* next = ASN1_TIME_adj(nullptr, time(nullptr), 1, 0);
        X509_CRL_set1_lastUpdate(crl, now);
        X509_CRL_set1_nextUpdate(crl, next);
        // Signing comes last, since the signature covers the fields set above.
        X509_CRL_sign(crl, issuerKey, EVP_sha256());
        const QByteArray bytes = pemText([&](BIO* bio) { PEM_write_bio_X509_CRL(bio, crl); });
        // The set1 calls copied the times, so these are still ours to free.
        ASN1_TIME_free(now);
        ASN1_TIME_free(next);
        X509_CRL_free(crl);
        return bytes;
    }
};

TEST_F(StoreTest, FilesCrlsAndExtraCertificatesMakeTheStore)
{
    writeFile(file("root.pem"), pemOf(root.get()));
    // Two CRLs in one file, one for each issuer in the chain: the intermediate's covers the leaf,
    // the root's covers the intermediate.
    writeFile(file("inter.crl"), crlPem(inter.get(), interKey.get()) + crlPem(root.get(), rootKey.get()));
    // The configuration holds plain pointers into these arrays, so they must outlive its use.
    QByteArray caFile = QFile::encodeName(file("root.pem"));
    QByteArray crlFile = QFile::encodeName(file("inter.crl"));

    spc_store_config config;
    QOpenSSL::spc_init_x509store(&config);
    EXPECT_EQ(config.cafile, nullptr);
    EXPECT_EQ(config.flags, 0);
    ASSERT_NE(config.certs, nullptr);
    ASSERT_NE(config.crls, nullptr);
    config.cafile = caFile.data();
    config.crlfile = crlFile.data();
    // Leaves out the default anchors, so that the verification below can succeed only through what
    // this test supplies.
    config.flags = SPC_X509STORE_NO_DEFAULT_CAFILE | SPC_X509STORE_NO_DEFAULT_CAPATH;
    // Pushing takes no reference: the fixture still owns the certificate, and the list must be
    // freed without its elements.
    sk_X509_push(config.certs, inter.get());

    X509_STORE* store = nullptr;
    const QByteArray printed = captureStdout([&] { store = QOpenSSL::spc_create_x509store(&config); });
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(printed, QByteArray("success spc_create_x509store\n"));
    // Both bits of 12 must be set when a CRL file is given; the last store, made without one, must
    // have neither.
    EXPECT_EQ(X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(store)) & 12, 12ul);

    // The leaf checks out against the store: root from the file, the issuer from the list, its CRL.
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    // No extra certificates are passed here, so the intermediate has to be found in the store
    // itself.
    X509_STORE_CTX_init(context, store, leaf.get(), nullptr);
    EXPECT_EQ(X509_verify_cert(context), 1)
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
    // The context refers to the store, so it goes first.
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);

    QByteArray missing = QFile::encodeName(file("missing.crl"));
    config.crlfile = missing.data();
    // The previous store has been freed, so the pointer is stale until this call overwrites it;
    // the null expected next is the function's own result.
    const QByteArray failed = captureStdout([&] { store = QOpenSSL::spc_create_x509store(&config); });
    EXPECT_EQ(store, nullptr);
    EXPECT_EQ(failed, QByteArray("error_exit spc_create_x509store\n"));

    // Without a CRL file the same configuration works again, which shows that the failed attempt
    // left it usable.
    config.crlfile = nullptr;
    const QByteArray plain = captureStdout([&] { store = QOpenSSL::spc_create_x509store(&config); });
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(store)) & 12, 0ul);
    X509_STORE_free(store);

    sk_X509_free(config.certs);
    sk_X509_CRL_free(config.crls);
}
} // namespace

} // namespace ocsp_test
