// zedka-certcheck as a user runs it: make an attribute certificate, check and print it,
// check certificates.
#include "LoopbackServer.h"
#include "OcspAnswers.h"
#include "OpenSslFixtures.h"
#include "OpensslTool.h"
#include "QACertificate.h"

#include <gtest/gtest.h>

#include <mutex>

namespace
{
// What one run of the tool left behind. Standard error is not captured, so the tests can judge
// only the exit code and the text on standard output.
struct ToolRun
{
    // Stays -1 for a run that crashed, a value that none of the expected codes 0, 1 and 2 can
    // match.
    int exitCode = -1;
    QByteArray out;
};

// `anchors`: the file of the system's trust anchors the tool sees; none when empty.
ToolRun certcheck(const QString& folder, const QStringList& args, const QString& anchors = QString())
{
    // The child gets a copy of this process's environment with two variables replaced. The folder
    // is its working directory, so the tests pass bare file names such as "ac.pem" and the tool's
    // output files land there too.
    QProcess process;
    process.setWorkingDirectory(folder);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // OpenSSL takes its default trust anchors from SSL_CERT_FILE and SSL_CERT_DIR. Both are always
    // set, to paths no test here creates unless `anchors` names a file; otherwise the anchors of
    // the machine running the test could change the result codes.
    environment.insert(QStringLiteral("SSL_CERT_FILE"), anchors.isEmpty()
                                                            ? folder + QStringLiteral("/no-anchors.pem")
                                                            : folder + "/" + anchors);
    environment.insert(QStringLiteral("SSL_CERT_DIR"), folder + QStringLiteral("/no-anchors"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(ZEDKA_CERTCHECK), args);
    process.waitForFinished(60000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput()};
}

// The result code is the last line the tool prints. Trimming first matters: the newline that ends
// the output would otherwise give an empty last element. Empty output gives an empty array.
QByteArray lastLine(const QByteArray& out)
{
    const QList<QByteArray> lines = out.trimmed().split('\n');
    return lines.isEmpty() ? QByteArray() : lines.last();
}
} // namespace

TEST(CertCheck, AttributeCertificateFromAnOpenSslIntermediate)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString d = dir.path();
    // Shared by the three key-making commands below. -nodes leaves the private keys unencrypted,
    // so neither openssl nor the tool has to ask for a pass phrase.
    const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    OPENSSL_OK(d, QStringList{"req", "-x509"} + ec +
                      QStringList{"-keyout", "root.key", "-out", "root.pem", "-subj", "/CN=Tool Root",
                                  "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE"});
    OPENSSL_OK(d, QStringList{"req", "-new"} + ec +
                      QStringList{"-keyout", "inter.key", "-out", "inter.csr", "-subj", "/CN=Tool Inter"});
    // `openssl x509 -req` takes the extensions from this file. Without CA:TRUE the intermediate
    // would not count as a CA, and the chains through it would fail for that reason instead of the
    // one under test.
    writeBytes(d + "/ca.ext", "basicConstraints=critical,CA:TRUE\n");
    OPENSSL_OK(d, {"x509", "-req", "-in", "inter.csr", "-CA", "root.pem", "-CAkey", "root.key", "-set_serial",
                   "2", "-days", "30", "-extfile", "ca.ext", "-out", "inter.pem"});
    OPENSSL_OK(d, QStringList{"req", "-new"} + ec +
                      QStringList{"-keyout", "holder.key", "-out", "holder.csr", "-subj", "/CN=Tool Holder"});
    // Serial 5 comes back below as the holder's "02:01:05". No extension file is given, so this
    // certificate names no OCSP responder, which the last certificate check of this test relies
    // on.
    OPENSSL_OK(d, {"x509", "-req", "-in", "holder.csr", "-CA", "inter.pem", "-CAkey", "inter.key",
                   "-set_serial", "5", "-days", "30", "-out", "holder.pem"});

    // Counts what reaches the responder, so that the test can tell a status that was asked for
    // from one that was not.
    int requests = 0;
    LoopbackServer server(
        [&](const QByteArray& request)
        {
            // The handler runs openssl's own responder on the request. It reads index.txt anew
            // each time, so rewriting that file between two runs of the tool is enough to turn the
            // same attribute certificate from good to revoked. The intermediate signs the answers
            // itself, as the issuer of the certificate asked about.
            ++requests;
            writeBytes(d + "/req.der", request);
            // Drops the answer to the previous request: if openssl fails now, the old response
            // must not be served as the new one.
            QFile::remove(d + "/resp.der");
            openssl(d, {"ocsp", "-index", "index.txt", "-CA", "inter.pem", "-rsigner", "inter.pem", "-rkey",
                        "inter.key", "-reqin", "req.der", "-respout", "resp.der"});
            return fileBytes(d + "/resp.der");
        });
    ASSERT_NE(server.port, 0);
    // The server has to be listening before this step, because its URL, port included, is written
    // into the attribute certificate.
    ToolRun made = certcheck(d, {"make-ac", "--issuer", "inter.pem", "inter.key", "--holder", "holder.pem",
                                 "--serial", "0x77", "--ocsp", QString::fromLatin1(server.url()), "ac.pem"});
    ASSERT_EQ(made.exitCode, 0);
    ASSERT_TRUE(fileBytes(d + "/ac.pem").startsWith("-----BEGIN ATTRIBUTE CERTIFICATE-----"));
    QACertificate ac;
    ASSERT_EQ(ac.open(d + "/ac.pem"), 0u);
    EXPECT_EQ(ac.getSerialNumber(), QByteArray("\x77"));
    // A year from now by default.
    EXPECT_EQ(ac.getNotBefore().secsTo(ac.getNotAfter()), 365LL * 24 * 3600);
    // The holder is named by its certificate's serial number in DER: tag 02 (INTEGER), length 01,
    // value 05.
    EXPECT_EQ(ac.getHolder_baseCertificateID(), "02:01:05");

    // A line of openssl's CA index, separated by tabs: status, expiry, revocation date, serial in
    // hexadecimal, file name, subject. V is a valid entry and leaves the revocation date empty,
    // hence the two tabs in a row. The 77 must equal the 0x77 given to make-ac.
    writeBytes(d + "/index.txt", "V\t301231000000Z\t\t77\tunknown\t/CN=x\n");
    // The root only in the CA files: not an anchor, and no responder is asked.
    EXPECT_EQ(lastLine(certcheck(d, {"ac", "ac.pem", "inter.pem", "root.pem"}).out), "code 0x3011 (12305)");
    EXPECT_EQ(requests, 0);
    // The root an anchor of the system: the responder's good stands for the attribute certificate,
    // but the intermediate names no responder, so its revocation was not asked.
    ToolRun good = certcheck(d, {"ac", "ac.pem", "inter.pem", "root.pem"}, "root.pem");
    EXPECT_EQ(lastLine(good.out), "code 0x3012 (12306)");
    EXPECT_EQ(good.exitCode, 1);
    // Same serial, now R with a revocation date of 2025-12-01. Nothing else changes between the
    // two runs, so the new code can come only from the responder's answer.
    writeBytes(d + "/index.txt", "R\t301231000000Z\t251201000000Z\t77\tunknown\t/CN=x\n");
    ToolRun revoked = certcheck(d, {"ac", "ac.pem", "inter.pem", "root.pem"}, "root.pem");
    EXPECT_EQ(lastLine(revoked.out), "code 0x300d (12301)");
    EXPECT_EQ(revoked.exitCode, 1);
    // One request for the good run and one for the revoked run. The run without an anchor added
    // none, and neither did the intermediate.
    EXPECT_EQ(requests, 2);

    ToolRun printed = certcheck(d, {"print-ac", "ac.pem"});
    EXPECT_EQ(printed.exitCode, 0);
    EXPECT_TRUE(printed.out.startsWith("AC Version= v1+1,")) << printed.out.constData();

    // The two dates are given in the two forms the tool takes: a time written out in UTC, and
    // seconds since 1970. 1924992000 is 365 days after 2030-01-01, that is 2031-01-01.
    ToolRun dated =
        certcheck(d, {"make-ac", "--issuer", "inter.pem", "inter.key", "--holder", "holder.pem", "--serial",
                      "9", "--from", "20300101000000Z", "--to", "1924992000", "later.pem"});
    ASSERT_EQ(dated.exitCode, 0);
    QACertificate later;
    ASSERT_EQ(later.open(d + "/later.pem"), 0u);
    EXPECT_EQ(later.getNotBefore(), QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC));
    EXPECT_EQ(later.getNotAfter(), QDateTime::fromSecsSinceEpoch(1924992000, Qt::UTC));
    // Not yet valid, and no OCSP address: the attribute certificate's own fault is named.
    EXPECT_EQ(lastLine(certcheck(d, {"ac", "later.pem", "inter.pem", "root.pem"}, "root.pem").out),
              "code 0x905 (2309)");

    // Certificates: self-signed alone; its own CA without and with it as a trust anchor of the
    // system; a chain that ends in a root the system does not trust, then in one it does.
    ToolRun alone = certcheck(d, {"cert", "root.pem"});
    EXPECT_EQ(lastLine(alone.out), "code 0x12 (18)");
    EXPECT_EQ(alone.exitCode, 1);
    ToolRun ownCa = certcheck(d, {"cert", "root.pem", "root.pem"});
    EXPECT_EQ(lastLine(ownCa.out), "code 0x3011 (12305)");
    EXPECT_EQ(ownCa.exitCode, 1);
    // Only the trust anchor differs from the run before, and it moves the exit code from 1 to 0.
    // This is the one check in this test that is expected to exit with 0.
    ToolRun trusted = certcheck(d, {"cert", "root.pem", "root.pem"}, "root.pem");
    EXPECT_EQ(lastLine(trusted.out), "code 0x300c (12300)");
    EXPECT_EQ(trusted.exitCode, 0);
    EXPECT_EQ(lastLine(certcheck(d, {"cert", "holder.pem", "inter.pem", "root.pem"}).out),
              "code 0x3011 (12305)");
    EXPECT_EQ(lastLine(certcheck(d, {"cert", "holder.pem", "inter.pem", "root.pem"}, "root.pem").out),
              "code 0x3012 (12306)");

    // Calls that cannot be carried out end with 2, apart from the 1 of a check with a bad outcome:
    // no command, a command without its file, a file that does not exist, a serial that is no
    // number.
    for (const QStringList& bad : {QStringList{}, QStringList{"cert"}, QStringList{"print-ac", "missing.pem"},
                                   QStringList{"make-ac", "--serial", "x", "out.pem"}})
    {
        SCOPED_TRACE(qPrintable(bad.join(' ')));
        EXPECT_EQ(certcheck(d, bad).exitCode, 2);
    }
}

// The lines before the code name what it is about: the certificate of the path, its date, what
// the responder sent or that none was asked.
TEST(CertCheck, NamesTheCertificateAndWhatTheResponderSent)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString d = dir.path();
    // Guards the three variables below: the loop over the rows sets them and the responder's
    // handler reads them.
    std::mutex mutex;
    QByteArray kind;
    time_t thisUpdate = 0, nextUpdate = 0;
    PKeyPtr rootKey = makeKey(), interKey = makeKey(), oldKey = makeKey(), leafKey = makeKey();
    X509Ptr root = makeCertificate("Check Root", rootKey.get(), nullptr, nullptr, 1, true);
    X509Ptr inter = makeCertificate("Check Inter", interKey.get(), root.get(), rootKey.get(), 2, true);
    X509Ptr old = makeCertificate("Check Old Inter", oldKey.get(), root.get(), rootKey.get(), 3, true);
    ASN1_TIME_set(X509_getm_notBefore(old.get()), 1577836800); // 2020-01-01
    ASN1_TIME_set(X509_getm_notAfter(old.get()), 1609459200);  // 2021-01-01
    // The signature covers the validity dates, so it must be made again after they were changed.
    // Otherwise the check could fail on the signature instead of on the expired date.
    X509_sign(old.get(), rootKey.get(), EVP_sha256());
    LoopbackServer::Options raw;
    // The handler supplies the whole HTTP reply, status line included, which lets a row send a 500
    // or a reply cut short.
    raw.raw = true;
    LoopbackServer responder(
        [&](const QByteArray& request)
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (kind == "answer")
                return httpReply(
                    "200 OK", "application/ocsp-response",
                    signedOcspAnswer(request, inter.get(), interKey.get(), thisUpdate, nextUpdate));
            return faultReply(kind.constData());
        },
        raw);
    ASSERT_NE(responder.port, 0);
    // The responder's URL is known only once it listens, so the certificates that carry it are
    // made after the server.
    const QByteArray aia = "OCSP;URI:" + responder.url();
    X509Ptr leaf = makeCertificate("Check Leaf", leafKey.get(), inter.get(), interKey.get(), 4, false,
                                   {{NID_info_access, aia.constData()}});
    // Issued directly by the root and without a responder's address, so its path holds nothing to
    // ask about.
    X509Ptr quiet = makeCertificate("Check Quiet", leafKey.get(), root.get(), rootKey.get(), 5, false);
    // A name with a line break and a right-to-left override in it.
    X509Ptr oddName = makeCertificate("Check\nOdd\xe2\x80\xaeName", leafKey.get(), inter.get(),
                                      interKey.get(), 8, false, {{NID_info_access, aia.constData()}});
    // Valid itself, but its issuer expired in 2021: the tool has to name the issuer, not this
    // certificate.
    X509Ptr underOld = makeCertificate("Check Under Old", leafKey.get(), old.get(), oldKey.get(), 6, false);
    for (const auto& named :
         {std::make_pair("root", root.get()), std::make_pair("inter", inter.get()),
          std::make_pair("old", old.get()), std::make_pair("leaf", leaf.get()),
          std::make_pair("quiet", quiet.get()), std::make_pair("underold", underOld.get()),
          std::make_pair("oddname", oddName.get())})
        ASSERT_TRUE(writeBytes(d + "/" + named.first + ".pem", pemOf(named.second)));
    // Issued by the expired intermediate, with the leaf as its holder.
    AcPtr ac = makeAttributeCertificate(leaf.get(), old.get(), oldKey.get(), 7);
    ASSERT_TRUE(writeBytes(d + "/ac.pem", pemText(
                                              [&](BIO* bio)
                                              {
                                                  PEM_ASN1_write_bio(
                                                      reinterpret_cast<i2d_of_void*>(i2d_X509AC),
                                                      "ATTRIBUTE CERTIFICATE", bio, ac.get(), nullptr,
                                                      nullptr, 0, nullptr, nullptr);
                                              })));

    // Taken once, so the dates the responder signs and the dates in the expected text agree to the
    // second however long the rows take.
    const time_t now = time(nullptr);
    const long day = 86400;
    // Writes a time as the tool prints it: 1609459200 becomes "2021-01-01 00:00:00 UTC".
    auto utc = [](time_t at)
    {
        return QDateTime::fromSecsSinceEpoch(qint64(at), Qt::UTC)
            .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'"))
            .toUtf8();
    };
    const struct
    {
        const char* name;
        QStringList args;
        // "answer" makes a signed OCSP response with the row's two dates; another name picks a
        // faulty reply. It is empty where no request is expected.
        const char* kind;
        time_t thisUpdate, nextUpdate;
        // Text from outside appears here in its cleaned form: the long reason phrase is cut to 120
        // characters, "503 " and 116 x, followed by "...", and the line break and the override in
        // the odd name each become U+FFFD.
        QByteArray lines; // what the tool prints (all of it for a certificate), the code's line last
    } rows[] = {
        {"nextUpdate three days past",
         {"cert", "leaf.pem", "inter.pem", "root.pem"},
         "answer",
         now - 4 * day,
         now - 3 * day,
         "certificate \"Check Leaf\"\nthisUpdate " + utc(now - 4 * day) + "\nnextUpdate " +
             utc(now - 3 * day) + "\ncode 0x3013 (12307)"},
        {"thisUpdate a day ahead",
         {"cert", "leaf.pem", "inter.pem", "root.pem"},
         "answer",
         now + day,
         now + 2 * day,
         "certificate \"Check Leaf\"\nthisUpdate " + utc(now + day) + "\nnextUpdate " + utc(now + 2 * day) +
             "\ncode 0x3014 (12308)"},
        // Good within the skew; the intermediate names no responder.
        {"thisUpdate a minute ahead",
         {"cert", "leaf.pem", "inter.pem", "root.pem"},
         "answer",
         now + 60,
         now + day,
         "responders asked answered good\ncode 0x3012 (12306)"},
        {"HTTP 500",
         {"cert", "leaf.pem", "inter.pem", "root.pem"},
         "500",
         0,
         0,
         "certificate \"Check Leaf\"\nresponder 500 Internal Server Error\ncode 0x3015 (12309)"},
        // Outside text short and printable, the reason phrase read no further than a status line.
        {"a reason phrase of a million characters",
         {"cert", "leaf.pem", "inter.pem", "root.pem"},
         "hugeReason",
         0,
         0,
         "certificate \"Check Leaf\"\nresponder 503 " + QByteArray(116, 'x') + "...\ncode 0x3015 (12309)"},
        {"a name with a line break, a reply cut short",
         {"cert", "oddname.pem", "inter.pem", "root.pem"},
         "cut",
         0,
         0,
         "certificate \"Check\xef\xbf\xbdOdd\xef\xbf\xbdName\"\ncode 0x3019 (12313)"},
        {"an HTML page",
         {"cert", "leaf.pem", "inter.pem", "root.pem"},
         "html",
         0,
         0,
         "certificate \"Check Leaf\"\ncode 0x3016 (12310)"},
        {"tryLater",
         {"cert", "leaf.pem", "inter.pem", "root.pem"},
         "tryLater",
         0,
         0,
         "certificate \"Check Leaf\"\ncode 0x3009 (12297)"},
        {"no responder asked",
         {"cert", "quiet.pem", "root.pem"},
         "",
         0,
         0,
         "no responder asked\ncode 0x3012 (12306)"},
        {"intermediate expired",
         {"cert", "underold.pem", "old.pem", "root.pem"},
         "",
         0,
         0,
         "certificate \"Check Old Inter\"\ndate 2021-01-01 00:00:00 UTC\ncode 0xa (10)"},
        // The same cause for an attribute certificate that CA issued.
        {"attribute certificate whose issuer expired",
         {"ac", "ac.pem", "old.pem", "root.pem"},
         "",
         0,
         0,
         "certificate \"Check Old Inter\"\ndate 2021-01-01 00:00:00 UTC\ncode 0xa (10)"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        {
            // The lock is held only while the row is set. It must be free again before the tool
            // runs, because the handler takes it while certcheck() waits for the tool to end.
            std::lock_guard<std::mutex> lock(mutex);
            kind = row.kind;
            thisUpdate = row.thisUpdate;
            nextUpdate = row.nextUpdate;
        }
        const ToolRun run = certcheck(d, row.args, QStringLiteral("root.pem"));
        // This holds for the row with a good answer too, since its intermediate was not asked
        // about.
        EXPECT_EQ(run.exitCode, 1);
        // The attribute-certificate check prints its own steps first.
        const QList<QByteArray> printed = run.out.trimmed().split('\n');
        // A certificate check must match in full, so one extra line fails the row. For an
        // attribute certificate only the tail is compared: two line breaks in the expected text
        // mean the last three lines.
        const int wanted =
            row.args.first() == QLatin1String("cert") ? printed.size() : row.lines.count('\n') + 1;
        EXPECT_EQ(printed.mid(printed.size() - wanted).join('\n').toStdString(), row.lines.toStdString());
    }
}
