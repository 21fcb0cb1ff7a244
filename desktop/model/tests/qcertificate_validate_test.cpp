// QCertificate::validate over certificates issued by `openssl ca`; its database feeds
// `openssl ocsp -index`, whose answers a server of the test carries on 127.0.0.1.
#include "LoopbackServer.h"
#include "OpensslTool.h"
#include "QCertificate.h"
#include "QOpenSSL.h"

#include <QRegularExpression>

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

namespace
{
const char caConfig[] = "[ca]\ndefault_ca=inter\n"
                        "[inter]\ndir=.\ndatabase=index.txt\nserial=serial\nnew_certs_dir=issued\n"
                        "certificate=inter.pem\nprivate_key=inter.key\ndefault_md=sha256\npolicy=anything\n"
                        "unique_subject=no\ncopy_extensions=none\ndefault_days=30\n"
                        "[anything]\ncommonName=supplied\n"
                        "[plain]\nbasicConstraints=CA:FALSE\nauthorityKeyIdentifier=keyid\n"
                        "[ca_issuers]\nbasicConstraints=CA:FALSE\nauthorityKeyIdentifier=keyid\n"
                        "authorityInfoAccess=caIssuers;URI:http://127.0.0.1:1/inter.crt\n"
                        "[ocsp]\nbasicConstraints=CA:FALSE\nauthorityKeyIdentifier=keyid\n"
                        "authorityInfoAccess=@ocsp_urls\n";

class CertValidateTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        QOpenSSL::initialize();
        QDir(dir.path()).mkpath("issued");
        writeBytes(file("index.txt"), "");
        writeBytes(file("serial"), "1000\n");
        // The root's responder answers for the intermediate the intermediate names.
        rootResponder =
            std::make_unique<LoopbackServer>([&](const QByteArray& body) { return rootAnswer(body); });
        ASSERT_NE(rootResponder->port, 0);
        makeCa("root", "X509 Root", QString());
        makeCa("inter", "X509 Inter", "root", rootResponder->url());
        interSerial = caSerial;
        makeCa("twin", "X509 Inter", "root"); // same name, another key
        makeCa("stranger", "X509 Stranger", QString());
        // The root is the system's trust anchor unless a test says otherwise; nothing else is.
        trustOnly(QStringLiteral("root.pem"));
    }
    void TearDown() override
    {
        qunsetenv("SSL_CERT_FILE");
        qunsetenv("SSL_CERT_DIR");
    }
    // The file of the system's trust anchors; a name that is no file trusts nothing.
    void trustOnly(const QString& name)
    {
        qputenv("SSL_CERT_FILE", QFile::encodeName(file(name)));
        qputenv("SSL_CERT_DIR", QFile::encodeName(file(QStringLiteral("no-anchors"))));
    }

    QString file(const QString& name) const { return dir.filePath(name); }

    void makeCa(const QString& name, const QString& cn, const QString& issuer,
                const QByteArray& ocspUrl = QByteArray())
    {
        const QStringList ext{"-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                              "keyUsage=critical,keyCertSign,cRLSign,digitalSignature"};
        if (issuer.isEmpty())
        {
            OPENSSL_OK(dir.path(), QStringList{"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                               "ec_paramgen_curve:P-256", "-nodes", "-keyout", name + ".key",
                                               "-out", name + ".pem", "-subj", "/CN=" + cn, "-days", "30"} +
                                       ext);
            return;
        }
        OPENSSL_OK(dir.path(), QStringList{"req", "-new", "-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:P-256", "-nodes", "-keyout", name + ".key",
                                           "-out", name + ".csr", "-subj", "/CN=" + cn});
        writeBytes(file(name + ".ext"),
                   "basicConstraints=critical,CA:TRUE\n"
                   "keyUsage=critical,keyCertSign,cRLSign,digitalSignature\n"
                   "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n" +
                       (ocspUrl.isEmpty() ? QByteArray() : "authorityInfoAccess=OCSP;URI:" + ocspUrl + "\n"));
        OPENSSL_OK(dir.path(), {"x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey",
                                issuer + ".key", "-set_serial", QString::number(++caSerial), "-days", "30",
                                "-extfile", name + ".ext", "-out", name + ".pem"});
    }

    // A leaf from `openssl ca` with the extension section and, when given, its dates.
    QString issue(const QString& name, const QString& section, const QString& from = QString(),
                  const QString& to = QString())
    {
        OPENSSL_OK(dir.path(),
                   {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name});
        QStringList args{"ca",          "-config", "ca.cnf",      "-batch",      "-notext", "-in",
                         name + ".csr", "-out",    name + ".pem", "-extensions", section};
        if (!from.isEmpty())
            args << "-startdate" << from << "-enddate" << to;
        OPENSSL_OK(dir.path(), args);
        return file(name + ".pem");
    }

    // What `openssl verify -partial_chain` says of a certificate against the stack: 0 or its error.
    int opensslVerdict(const QString& leaf, const QStringList& stack)
    {
        QByteArray bundle;
        for (const QString& ca : stack)
            bundle += fileBytes(file(ca + ".pem"));
        writeBytes(file("bundle.pem"), bundle);
        QStringList args{"verify", "-partial_chain"};
        if (!stack.isEmpty())
            args << "-trusted"
                 << "bundle.pem";
        else
            args << "-no-CAfile"
                 << "-no-CApath"
                 << "-no-CAstore";
        args << leaf;
        const OpensslRun run = openssl(dir.path(), args);
        const QRegularExpressionMatch match =
            QRegularExpression("error (\\d+) at").match(QString::fromLatin1(run.out + run.err));
        return match.hasMatch() ? match.captured(1).toInt() : (run.exitCode == 0 ? 0 : -1);
    }

    QByteArray answer(const QByteArray& request)
    {
        ++requests;
        writeBytes(file("req.der"), request);
        QFile::remove(file("resp.der"));
        openssl(dir.path(), {"ocsp", "-index", "index.txt", "-CA", "inter.pem", "-rsigner", "inter.pem",
                             "-rkey", "inter.key", "-reqin", "req.der", "-respout", "resp.der"});
        return fileBytes(file("resp.der"));
    }

    // The root's answer about the intermediate: good, or revoked while interRevoked.
    QByteArray rootAnswer(const QByteArray& request)
    {
        ++rootRequests;
        const QByteArray serial = QByteArray::number(interSerial, 16).rightJustified(2, '0').toUpper();
        writeBytes(file("root-index.txt"),
                   (interRevoked ? "R\t491231000000Z\t200101000000Z\t" : "V\t491231000000Z\t\t") + serial +
                       "\tunknown\t/CN=X509 Inter\n");
        writeBytes(file("root-req.der"), request);
        QFile::remove(file("root-resp.der"));
        openssl(dir.path(), {"ocsp", "-index", "root-index.txt", "-CA", "root.pem", "-rsigner", "root.pem",
                             "-rkey", "root.key", "-reqin", "root-req.der", "-respout", "root-resp.der"});
        return fileBytes(file("root-resp.der"));
    }

    QTemporaryDir dir;
    std::unique_ptr<LoopbackServer> rootResponder;
    int caSerial = 1;
    int interSerial = 0;
    int requests = 0;
    std::atomic<int> rootRequests{0};
    std::atomic<bool> interRevoked{false};
};

quint32 validateWith(const QString& leaf, const QStringList& stack, const QString& folder)
{
    QCertificate certificate;
    EXPECT_EQ(certificate.open(leaf), 0u) << qPrintable(leaf);
    // As the view dialogs hand the path: nearest issuer first.
    for (const QString& name : stack)
    {
        QCertificate ca;
        EXPECT_EQ(ca.open(folder + "/" + name + ".pem"), 0u);
        certificate.addCACertificate(ca);
    }
    return certificate.validate();
}
} // namespace

TEST_F(CertValidateTest, ChainCodesAsOpenSslSaysThenOcsp)
{
    LoopbackServer server([&](const QByteArray& body) { return answer(body); });
    ASSERT_NE(server.port, 0);
    // A port nothing listens on: bound, then closed.
    int closedPort = 0;
    {
        LoopbackServer closed([](const QByteArray&) { return QByteArray(); });
        closedPort = closed.port;
    }
    writeBytes(file("ca.cnf"), QByteArray(caConfig) + "[ocsp_urls]\nOCSP;URI.1=http://127.0.0.1:" +
                                   QByteArray::number(closedPort) + "/\nOCSP;URI.2=" + server.url() + "\n");

    const QString plain = issue("plain", "plain");
    const QString caIssuers = issue("caissuers", "ca_issuers");
    const QString expired = issue("expired", "plain", "20200101000000Z", "20210101000000Z");
    const QString notYet = issue("notyet", "plain", "20400101000000Z", "20410101000000Z");
    const QString good = issue("good", "ocsp");
    const QString revoked = issue("revoked", "ocsp");
    OPENSSL_OK(dir.path(),
               {"ca", "-config", "ca.cnf", "-revoke", "revoked.pem", "-crl_reason", "keyCompromise"});
    const QString unknown = issue("unknown", "ocsp");
    // Gone from the database: the responder does not know it.
    QByteArray index = fileBytes(file("index.txt"));
    index.remove(index.lastIndexOf("V\t"), index.size());
    writeBytes(file("index.txt"), index);
    QByteArray broken = fileBytes(plain);
    {
        // One bit of the signature flipped.
        QByteArray der = QByteArray::fromBase64(
            broken.mid(broken.indexOf('\n') + 1, broken.indexOf("-----END") - broken.indexOf('\n') - 1));
        der[der.size() - 2] = char(der[der.size() - 2] ^ 0x01);
        writeBytes(file("broken.der"), der);
    }
    const QString brokenFile = file("broken.der");

    struct Row
    {
        const char* name;
        QString leaf;
        QStringList stack;
        bool chainOnly; // the code is openssl verify's
        quint32 expected;
        bool asks;
    };
    const std::vector<Row> rows = {
        {"no authorityInfoAccess", plain, {"inter", "root"}, true, 0, false},
        {"caIssuers only", caIssuers, {"inter", "root"}, true, 0, false},
        {"intermediate alone", plain, {"inter"}, true, 0, false},
        {"expired", expired, {"inter", "root"}, true, 10, false},
        {"not yet valid", notYet, {"inter", "root"}, true, 9, false},
        {"missing intermediate", plain, {"root"}, true, 20, false},
        {"broken signature", brokenFile, {"inter", "root"}, true, 7, false},
        {"same-name issuer with another key", plain, {"twin", "root"}, true, 20, false},
        {"an unrelated CA only", plain, {"stranger"}, true, 20, false},
        {"self-signed, no stack", file("stranger.pem"), {}, true, 18, false},
        {"self-signed in its own stack, not an anchor",
         file("stranger.pem"),
         {"stranger"},
         false,
         0x3011,
         false},
        {"OCSP good through the second address", good, {"inter", "root"}, false, 0x300C, true},
        {"OCSP good, the stack in the other order", good, {"root", "inter"}, false, 0x300C, true},
        {"OCSP revoked", revoked, {"inter", "root"}, false, 0x300D, true},
        {"OCSP unknown", unknown, {"inter", "root"}, false, 0x300E, true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        quint32 expected = row.expected;
        if (row.chainOnly)
        {
            const int verdict = row.leaf == brokenFile ? 7 : opensslVerdict(row.leaf, row.stack);
            EXPECT_EQ(verdict, int(row.expected)) << "openssl verify disagrees with the table";
            // A good chain whose certificate names no responder: its revocation was not asked.
            expected = verdict == 0 ? 0x3012 : quint32(verdict);
        }
        const int before = requests;
        EXPECT_EQ(validateWith(row.leaf, row.stack, dir.path()), expected);
        EXPECT_EQ(requests > before, row.asks);
    }
}

// A chain that verifies only up to a certificate the stack holds (one a token holds, such as a
// root an enrolment server put there) is not good: the anchors are the system's.
TEST_F(CertValidateTest, AChainEndingOnlyInTheStackIsNotGood)
{
    LoopbackServer server([&](const QByteArray& body) { return answer(body); });
    ASSERT_NE(server.port, 0);
    writeBytes(file("ca.cnf"), QByteArray(caConfig) + "[ocsp_urls]\nOCSP;URI.1=" + server.url() + "\n");
    const QString plain = issue("plain", "plain");
    const QString good = issue("good", "ocsp");
    const QString expired = issue("expired", "plain", "20200101000000Z", "20210101000000Z");
    trustOnly(QStringLiteral("stranger.pem"));
    const struct
    {
        const char* name;
        QString leaf;
        QStringList stack;
        quint32 expected;
    } rows[] = {
        {"root in the stack", plain, {"inter", "root"}, 0x3011},
        {"intermediate alone", plain, {"inter"}, 0x3011},
        {"a responder's good is not asked", good, {"inter", "root"}, 0x3011},
        {"the chain's own fault still named", expired, {"inter", "root"}, 10},
        {"missing intermediate", plain, {"root"}, 20},
        {"the anchor itself in the stack", file("stranger.pem"), {"stranger"}, 0x300C},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(validateWith(row.leaf, row.stack, dir.path()), row.expected);
    }
    EXPECT_EQ(requests, 0);
    // The same chains with their root an anchor of the system.
    trustOnly(QStringLiteral("root.pem"));
    EXPECT_EQ(validateWith(plain, {"inter", "root"}, dir.path()), 0x3012u);
    EXPECT_EQ(validateWith(plain, {"inter"}, dir.path()), 0x3012u);
    EXPECT_EQ(validateWith(good, {"inter", "root"}, dir.path()), 0x300Cu);
    EXPECT_EQ(requests, 1);
}

// "Good" only when the responder each link of the chain names answered good: the leaf's and
// the intermediate's (the root's responder); a link that names none leaves the revocation
// unasked, and that is said, not good.
TEST_F(CertValidateTest, EveryLinkOfTheChainIsAskedItsOwnResponder)
{
    LoopbackServer server([&](const QByteArray& body) { return answer(body); });
    ASSERT_NE(server.port, 0);
    int closedPort = 0;
    {
        LoopbackServer closed([](const QByteArray&) { return QByteArray(); });
        closedPort = closed.port;
    }
    writeBytes(file("ca.cnf"),
               QByteArray(caConfig) + "[ocsp_urls]\nOCSP;URI.1=" + server.url() +
                   "\n[down]\nbasicConstraints=CA:FALSE\nauthorityInfoAccess=OCSP;URI:http://127.0.0.1:" +
                   QByteArray::number(closedPort) +
                   "/\n[crl_only]\nbasicConstraints=CA:FALSE\n"
                   "crlDistributionPoints=URI:http://127.0.0.1:1/inter.crl\n");
    const QString good = issue("good", "ocsp");
    const QString revoked = issue("revoked", "ocsp");
    OPENSSL_OK(dir.path(),
               {"ca", "-config", "ca.cnf", "-revoke", "revoked.pem", "-crl_reason", "keyCompromise"});
    const QString plain = issue("plain", "plain");
    const QString crlOnly = issue("crlonly", "crl_only");
    const QString down = issue("down", "down");
    // An intermediate that names no responder: the root cannot be asked about it.
    makeCa("silent", "X509 Silent", "root");
    writeBytes(file("silent.cnf"), QByteArray(fileBytes(file("ca.cnf")))
                                       .replace("certificate=inter.pem\nprivate_key=inter.key",
                                                "certificate=silent.pem\nprivate_key=silent.key"));
    OPENSSL_OK(dir.path(), {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                            "-keyout", "under.key", "-out", "under.csr", "-subj", "/CN=under"});
    OPENSSL_OK(dir.path(), {"ca", "-config", "silent.cnf", "-batch", "-notext", "-in", "under.csr", "-out",
                            "under.pem", "-extensions", "plain"});
    const struct
    {
        const char* name;
        QString leaf;
        QStringList stack;
        bool interRevoked;
        quint32 expected;
    } rows[] = {
        {"leaf good, intermediate good", good, {"inter", "root"}, false, 0x300C},
        {"leaf good, intermediate revoked by its root", good, {"inter", "root"}, true, 0x300D},
        {"leaf revoked", revoked, {"inter", "root"}, false, 0x300D},
        {"leaf names no responder", plain, {"inter", "root"}, false, 0x3012},
        {"leaf names no responder, intermediate revoked", plain, {"inter", "root"}, true, 0x300D},
        {"leaf with a CRL distribution point only", crlOnly, {"inter", "root"}, false, 0x3012},
        {"leaf's responder down", down, {"inter", "root"}, false, 0x3002},
        {"intermediate names no responder", file("under.pem"), {"silent", "root"}, false, 0x3012},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        interRevoked = row.interRevoked;
        const int before = rootRequests;
        EXPECT_EQ(validateWith(row.leaf, row.stack, dir.path()), row.expected);
        // The root was asked about the intermediate whenever its own answer could matter.
        if (row.leaf != file("under.pem") && row.expected != 0x3002 && row.leaf != revoked)
        {
            EXPECT_GT(rootRequests.load(), before);
        }
    }
}

TEST_F(CertValidateTest, AddressesAndStandaloneOcsp)
{
    writeBytes(file("ca.cnf"),
               QByteArray(caConfig) +
                   "[ocsp_urls]\nOCSP;URI.1=http://first.invalid/\ncaIssuers;URI.2=http://x/\n"
                   "OCSP;URI.3=http://second.invalid/\n");
    QCertificate certificate;
    ASSERT_EQ(certificate.open(issue("two", "ocsp")), 0u);
    EXPECT_EQ(certificate.getUrlOCSP(), QByteArray("http://second.invalid/"));
    QCertificate none;
    ASSERT_EQ(none.open(issue("none", "plain")), 0u);
    EXPECT_TRUE(none.getUrlOCSP().isEmpty());
    EXPECT_EQ(none.verifyCertificate(), 0x300Fu);
    EXPECT_EQ(QCertificate().validate(), 0x80001019u);
}
