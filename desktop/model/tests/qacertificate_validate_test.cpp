// QACertificate::validate against `openssl ocsp -index` answers carried on 127.0.0.1.
#include "AcBuilder.h"
#include "LoopbackServer.h"
#include "OpenSslFixtures.h"
#include "OpensslTool.h"
#include "QACertificate.h"
#include "QOpenSSL.h"
#include "ResultCodes.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

namespace
{
// A root, the attribute authority under it, a holder; the authority answers OCSP itself.
class AcValidateTest : public ::testing::Test
{
  protected:
    // The order matters: the root's server must be running before the authority is issued, because
    // its address goes into that certificate. The files are written last, from the final
    // certificates.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        QOpenSSL::initialize();
        // The root answers for the authority, which names the root's responder; the root is the
        // system's only trust anchor.
        rootServer =
            std::make_unique<LoopbackServer>([&](const QByteArray& body) { return rootAnswer(body); });
        ASSERT_NE(rootServer->port, 0);
        const QByteArray rootUrl = "OCSP;URI:" + rootServer->url();
        // Replaces the authority built by the member initialiser, keeping key, name and serial 2
        // but adding the responder's address. The holder is then issued again under this version.
        inter = makeCertificate("Validate Authority", interKey.get(), root.get(), rootKey.get(), 2, true,
                                {{NID_info_access, rootUrl.constData()}});
        holder =
            makeCertificate("Validate Holder", holderKey.get(), inter.get(), interKey.get(), 0x51, false);
        // The certificate and key files are the input of the openssl command, which signs the
        // answers with them.
        writeBytes(file("root.pem"), pemOf(root.get()));
        writeBytes(file("root.key"), pemText(
                                         [&](BIO* bio) {
                                             PEM_write_bio_PrivateKey(bio, rootKey.get(), nullptr, nullptr, 0,
                                                                      nullptr, nullptr);
                                         }));
        // OpenSSL reads its default trust anchors from these two variables. The directory is not
        // created, so the machine's own certificates stay out of the result.
        qputenv("SSL_CERT_FILE", QFile::encodeName(file("root.pem")));
        qputenv("SSL_CERT_DIR", QFile::encodeName(file("no-anchors")));
        // The rogue authority gets files so it can sign answers, but it is not in the trust file
        // set above.
        writeBytes(file("rogue.pem"), pemOf(rogue.get()));
        writeBytes(file("rogue.key"), pemText(
                                          [&](BIO* bio) {
                                              PEM_write_bio_PrivateKey(bio, rogueKey.get(), nullptr, nullptr,
                                                                       0, nullptr, nullptr);
                                          }));
        writeBytes(file("inter.pem"), pemOf(inter.get()));
        writeBytes(file("inter.key"), pemText(
                                          [&](BIO* bio) {
                                              PEM_write_bio_PrivateKey(bio, interKey.get(), nullptr, nullptr,
                                                                       0, nullptr, nullptr);
                                          }));
    }

    void TearDown() override
    {
        // Stops the server first, since its handler uses members of this fixture and the temporary
        // directory.
        rootServer.reset();
        qunsetenv("SSL_CERT_FILE");
        qunsetenv("SSL_CERT_DIR");
    }

    QString file(const QString& name) const { return dir.filePath(name); }

    // The root's answer about the authority (serial 2): good, or revoked while authorityRevoked.
    QByteArray rootAnswer(const QByteArray& request)
    {
        ++rootRequests;
        // Written anew for each request, so a change of authorityRevoked takes effect at once.
        // "02" is the authority's serial in hexadecimal.
        writeBytes(file("root-index.txt"), authorityRevoked ? revokedLine("02") : validLine("02"));
        writeBytes(file("root-req.der"), request);
        // Without this, a run of the tool that writes nothing would leave the previous answer to
        // be sent again.
        QFile::remove(file("root-resp.der"));
        QProcess process;
        process.start("openssl", {"ocsp", "-index", file("root-index.txt"), "-rsigner", file("root.pem"),
                                  "-rkey", file("root.key"), "-CA", file("root.pem"), "-reqin",
                                  file("root-req.der"), "-respout", file("root-resp.der")});
        process.waitForFinished(30000);
        return fileBytes(file("root-resp.der"));
    }
    static QByteArray validLine(const char* serial)
    {
        // An index line has tab-separated fields: status, expiry, revocation, serial, file name
        // and subject. The revocation field is empty for a valid entry, hence the two tabs in a
        // row.
        return QByteArray("V\t301231000000Z\t\t") + serial + "\tunknown\t/CN=x\n";
    }
    static QByteArray revokedLine(const char* serial)
    {
        // For a revoked entry the third field holds the time and, after a comma, the reason.
        return QByteArray("R\t301231000000Z\t251201000000Z,keyCompromise\t") + serial + "\tunknown\t/CN=x\n";
    }

    // What `openssl ocsp` answers to one request, with index.txt holding lines.
    QByteArray answer(const QByteArray& request)
    {
        // Counts the questions about attribute certificates; those about the authority go to
        // rootAnswer and are not included.
        ++requests;
        writeBytes(file("req.der"), request);
        QFile::remove(file("resp.der"));
        QProcess process;
        // The same certificate signs the answer and is passed as -CA, so the tool looks up serials
        // as issued by that authority.
        const QString signer = file(responderName + ".pem"), key = file(responderName + ".key");
        process.start("openssl", {"ocsp", "-index", file("index.txt"), "-rsigner", signer, "-rkey", key,
                                  "-CA", signer, "-reqin", file("req.der"), "-respout", file("resp.der")});
        process.waitForFinished(30000);
        return fileBytes(file("resp.der"));
    }

    void setIndex(const QByteArray& lines) { writeBytes(file("index.txt"), lines); }

    // Without signer and issuer the authority issues the attribute certificate. Passing a
    // different signer alone gives one that names the authority but is signed with another key.
    X509AcPtr makeAc(long serial, time_t from, time_t to, const QByteArray& url, EVP_PKEY* signer = nullptr,
                     X509* issuer = nullptr)
    {
        AcSpec spec;
        spec.holder = holder.get();
        spec.issuer = issuer != nullptr ? issuer : inter.get();
        spec.issuerKey = signer != nullptr ? signer : interKey.get();
        spec.serial = serial;
        spec.notBefore = from;
        spec.notAfter = to;
        // An empty address becomes a null pointer, which leaves the attribute certificate without
        // a responder. Otherwise the pointer refers to the caller's array, which outlives the
        // build call.
        spec.ocspUrl = url.isEmpty() ? nullptr : url.constData();
        return buildAttributeCertificate(spec);
    }

    // Declared first and so destroyed last, after the members that may still use files in it.
    QTemporaryDir dir;
    std::unique_ptr<LoopbackServer> rootServer;
    std::atomic<int> rootRequests{0};
    // Set by the test before a row is validated and read when the root is asked about the
    // authority.
    std::atomic<bool> authorityRevoked{false};
    int requests = 0;
    QString responderName = QStringLiteral("inter"); // whose key signs the answers
    // Keys come before the certificates because the initialisers below use them in declaration
    // order.
    PKeyPtr rootKey = makeKey(), interKey = makeKey(), holderKey = makeKey(), forgerKey = makeKey();
    X509Ptr root = makeCertificate("Validate Root", rootKey.get(), nullptr, nullptr, 1, true);
    X509Ptr inter = makeCertificate("Validate Authority", interKey.get(), root.get(), rootKey.get(), 2, true);
    X509Ptr holder =
        makeCertificate("Validate Holder", holderKey.get(), inter.get(), interKey.get(), 0x51, false);
    PKeyPtr rogueKey = makeKey();
    X509Ptr rogue = makeCertificate("Rogue AA", rogueKey.get(), nullptr, nullptr, 3, true);
};

// Gives the index line for a serial written in hexadecimal: an attribute certificate made with
// 0x11 needs "11" to be found.
QByteArray valid(const char* serial)
{
    return QByteArray("V\t301231000000Z\t\t") + serial + "\tunknown\t/CN=x\n";
}

QByteArray revoked(const char* serial)
{
    return QByteArray("R\t301231000000Z\t251201000000Z,keyCompromise\t") + serial + "\tunknown\t/CN=x\n";
}
} // namespace

// Runs validate on one attribute certificate per row and checks both the result code and whether
// its responder was asked. A row that must stop early still has an index entry saying good, so
// asking by mistake would show.
TEST_F(AcValidateTest, OcspThenAttributeCertificateCheck)
{
    LoopbackServer server([&](const QByteArray& body) { return answer(body); });
    ASSERT_NE(server.port, 0);
    const QByteArray url = server.url();
    // The validity periods are relative to the present. Starting 60 seconds earlier and ending an
    // hour later keeps a certificate valid for the whole run.
    const time_t now = time(nullptr);

    struct Row
    {
        const char* name;
        X509AcPtr ac;
        QByteArray index;
        // Borrowed pointers to the fixture's certificates; the rows do not free them.
        std::vector<X509*> caFiles; // as the view dialog hands them: issuer first
        quint32 expected;
        // Concerns the attribute certificate's own responder, not the root's.
        bool asks;
    };
    std::vector<Row> rows;
    // Nothing to ask about the attribute certificate itself: said, not good.
    rows.push_back({"no OCSP address",
                    makeAc(0x10, now - 60, now + 3600, QByteArray()),
                    valid("10"),
                    {inter.get(), root.get()},
                    0x3012,
                    false});
    rows.push_back({"good",
                    makeAc(0x11, now - 60, now + 3600, url),
                    valid("11"),
                    {inter.get(), root.get()},
                    0x300C,
                    true});
    // The root is missing from the stack, yet the result is the same as with it, since the root is
    // found among the system's trust anchors.
    rows.push_back({"authority alone",
                    makeAc(0x11, now - 60, now + 3600, url),
                    valid("11"),
                    {inter.get()},
                    0x300C,
                    true});
    rows.push_back({"revoked",
                    makeAc(0x12, now - 60, now + 3600, url),
                    revoked("12"),
                    {inter.get(), root.get()},
                    0x300D,
                    true});
    // The index lists serial 99 while the certificate has 0x13, so the responder has no entry for
    // it and answers unknown.
    rows.push_back({"unknown to the responder",
                    makeAc(0x13, now - 60, now + 3600, url),
                    valid("99"),
                    {inter.get(), root.get()},
                    0x300E,
                    true});
    // The attribute certificate's own faults come before any responder is asked.
    rows.push_back({"expired but good",
                    makeAc(0x14, now - 7200, now - 60, url),
                    valid("14"),
                    {inter.get(), root.get()},
                    0x906,
                    false});
    // Names the authority as issuer but is signed with an unrelated key, so the signature check
    // fails before a request is sent.
    rows.push_back({"forged",
                    makeAc(0x15, now - 60, now + 3600, url, forgerKey.get()),
                    valid("15"),
                    {inter.get(), root.get()},
                    0x910,
                    false});
    // The issuer is the authority the attribute certificate names, wherever the stack holds it.
    rows.push_back({"stack in the other order",
                    makeAc(0x16, now - 60, now + 3600, url),
                    valid("16"),
                    {root.get(), inter.get()},
                    0x300C,
                    true});
    // A self-signed authority that only the token holds, whose key signs its responder's
    // answers: neither its good nor its signature makes the attribute certificate good.
    rows.push_back({"issuer only the token holds",
                    makeAc(0x18, now - 60, now + 3600, url, rogueKey.get(), rogue.get()),
                    valid("18"),
                    {rogue.get()},
                    0x3011,
                    false});
    // With no certificates to search, the issuer cannot be found and validate ends without a
    // request.
    rows.push_back({"empty stack", makeAc(0x17, now - 60, now + 3600, url), valid("17"), {}, 0x300F, false});
    // The authority itself revoked by the root: the attribute certificate's good is not enough.
    rows.push_back({"authority revoked by its root",
                    makeAc(0x19, now - 60, now + 3600, url),
                    valid("19"),
                    {inter.get(), root.get()},
                    0x300D,
                    true});
    for (Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(row.ac);
        setIndex(row.index);
        // Selected by the row's name, so renaming that row requires the same change here;
        // otherwise the root would answer good and the expected code would not come.
        authorityRevoked = std::string(row.name) == "authority revoked by its root";
        // The size is tested before the first element is read, which keeps the row with the empty
        // stack from indexing into nothing.
        responderName = row.caFiles.size() == 1 && row.caFiles[0] == rogue.get() ? QStringLiteral("rogue")
                                                                                 : QStringLiteral("inter");
        QACertificate object;
        ASSERT_EQ(object.open(row.ac.get(), nullptr), 0u);
        // Certificates are inserted at the front, so the object's stack ends up in the reverse of
        // the order listed in the row.
        for (X509* ca : row.caFiles)
            object.addCACertificate(ca);
        // The counter runs on across rows, so a request is detected by comparing with its value
        // just before validate.
        const int before = requests;
        EXPECT_EQ(object.validate(), row.expected);
        EXPECT_EQ(requests > before, row.asks);
    }
}
