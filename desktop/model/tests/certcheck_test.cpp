// zedka-certcheck as a user runs it: make an attribute certificate, check and print it,
// check certificates.
#include "LoopbackServer.h"
#include "OpensslTool.h"
#include "QACertificate.h"

#include <gtest/gtest.h>

namespace
{
struct ToolRun
{
    int exitCode = -1;
    QByteArray out;
};

// `anchors`: the file of the system's trust anchors the tool sees; none when empty.
ToolRun certcheck(const QString& folder, const QStringList& args, const QString& anchors = QString())
{
    QProcess process;
    process.setWorkingDirectory(folder);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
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
    const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    OPENSSL_OK(d, QStringList{"req", "-x509"} + ec +
                      QStringList{"-keyout", "root.key", "-out", "root.pem", "-subj", "/CN=Tool Root",
                                  "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE"});
    OPENSSL_OK(d, QStringList{"req", "-new"} + ec +
                      QStringList{"-keyout", "inter.key", "-out", "inter.csr", "-subj", "/CN=Tool Inter"});
    writeBytes(d + "/ca.ext", "basicConstraints=critical,CA:TRUE\n");
    OPENSSL_OK(d, {"x509", "-req", "-in", "inter.csr", "-CA", "root.pem", "-CAkey", "root.key", "-set_serial",
                   "2", "-days", "30", "-extfile", "ca.ext", "-out", "inter.pem"});
    OPENSSL_OK(d, QStringList{"req", "-new"} + ec +
                      QStringList{"-keyout", "holder.key", "-out", "holder.csr", "-subj", "/CN=Tool Holder"});
    OPENSSL_OK(d, {"x509", "-req", "-in", "holder.csr", "-CA", "inter.pem", "-CAkey", "inter.key",
                   "-set_serial", "5", "-days", "30", "-out", "holder.pem"});

    int requests = 0;
    LoopbackServer server(
        [&](const QByteArray& request)
        {
            ++requests;
            writeBytes(d + "/req.der", request);
            QFile::remove(d + "/resp.der");
            openssl(d, {"ocsp", "-index", "index.txt", "-CA", "inter.pem", "-rsigner", "inter.pem", "-rkey",
                        "inter.key", "-reqin", "req.der", "-respout", "resp.der"});
            return fileBytes(d + "/resp.der");
        });
    ASSERT_NE(server.port, 0);
    ToolRun made = certcheck(d, {"make-ac", "--issuer", "inter.pem", "inter.key", "--holder", "holder.pem",
                                 "--serial", "0x77", "--ocsp", QString::fromLatin1(server.url()), "ac.pem"});
    ASSERT_EQ(made.exitCode, 0);
    ASSERT_TRUE(fileBytes(d + "/ac.pem").startsWith("-----BEGIN ATTRIBUTE CERTIFICATE-----"));
    QACertificate ac;
    ASSERT_EQ(ac.open(d + "/ac.pem"), 0u);
    EXPECT_EQ(ac.getSerialNumber(), QByteArray("\x77"));
    // A year from now by default.
    EXPECT_EQ(ac.getNotBefore().secsTo(ac.getNotAfter()), 365LL * 24 * 3600);
    EXPECT_EQ(ac.getHolder_baseCertificateID(), "02:01:05");

    writeBytes(d + "/index.txt", "V\t301231000000Z\t\t77\tunknown\t/CN=x\n");
    // The root only in the CA files: not an anchor, and no responder is asked.
    EXPECT_EQ(lastLine(certcheck(d, {"ac", "ac.pem", "inter.pem", "root.pem"}).out), "code 0x3011 (12305)");
    EXPECT_EQ(requests, 0);
    // The root an anchor of the system: the responder's good stands for the attribute certificate,
    // but the intermediate names no responder, so its revocation was not asked.
    ToolRun good = certcheck(d, {"ac", "ac.pem", "inter.pem", "root.pem"}, "root.pem");
    EXPECT_EQ(lastLine(good.out), "code 0x3012 (12306)");
    EXPECT_EQ(good.exitCode, 1);
    writeBytes(d + "/index.txt", "R\t301231000000Z\t251201000000Z\t77\tunknown\t/CN=x\n");
    ToolRun revoked = certcheck(d, {"ac", "ac.pem", "inter.pem", "root.pem"}, "root.pem");
    EXPECT_EQ(lastLine(revoked.out), "code 0x300d (12301)");
    EXPECT_EQ(revoked.exitCode, 1);
    EXPECT_EQ(requests, 2);

    ToolRun printed = certcheck(d, {"print-ac", "ac.pem"});
    EXPECT_EQ(printed.exitCode, 0);
    EXPECT_TRUE(printed.out.startsWith("AC Version= v1+1,")) << printed.out.constData();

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
    ToolRun trusted = certcheck(d, {"cert", "root.pem", "root.pem"}, "root.pem");
    EXPECT_EQ(lastLine(trusted.out), "code 0x300c (12300)");
    EXPECT_EQ(trusted.exitCode, 0);
    EXPECT_EQ(lastLine(certcheck(d, {"cert", "holder.pem", "inter.pem", "root.pem"}).out),
              "code 0x3011 (12305)");
    EXPECT_EQ(lastLine(certcheck(d, {"cert", "holder.pem", "inter.pem", "root.pem"}, "root.pem").out),
              "code 0x3012 (12306)");

    for (const QStringList& bad : {QStringList{}, QStringList{"cert"}, QStringList{"print-ac", "missing.pem"},
                                   QStringList{"make-ac", "--serial", "x", "out.pem"}})
    {
        SCOPED_TRACE(qPrintable(bad.join(' ')));
        EXPECT_EQ(certcheck(d, bad).exitCode, 2);
    }
}
