// The demo token's certificate as outside programs see it: pkcs11-tool reads its
// bytes, openssl prints its fingerprint and modulus, zedka-p11probe prints what
// zedka reads; a digital ID's key written by pkcs11-tool signs on the token as
// the digital ID signs.
#include "CertificatePcscFixture.h"

#include <QTemporaryDir>

namespace
{
QByteArray run(const QString& program, const QStringList& args, int* exitCode = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    process.waitForFinished(60000);
    if (exitCode != nullptr)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAll();
}

QByteArray pkcs11Tool(const QStringList& args, int* exitCode = nullptr)
{
    return run(QStringLiteral("pkcs11-tool"), QStringList{"--module", DUNVALE_MODULE_PATH} + args, exitCode);
}

class CertificateOutside : public CertificatePcsc
{
  protected:
    QTemporaryDir scratch;

    QString file(const char* name) { return scratch.path() + QLatin1Char('/') + QLatin1String(name); }
};

TEST_F(CertificateOutside, DigestAndIdAgreeWithOpensslAndTheProbe)
{
    int exitCode = -1;
    const QByteArray log =
        pkcs11Tool({"--read-object", "--type", "cert", "--id", "45", "-o", file("cert.der")}, &exitCode);
    ASSERT_EQ(exitCode, 0) << log.constData();
    QCertificate certificate;
    ASSERT_EQ(certificate.open(fileBytes(file("cert.der")), 16), 0u);
    const QByteArray sha1 = fingerprintBytes(OPENSSL_OK(
        scratch.path(), {"x509", "-inform", "DER", "-in", "cert.der", "-noout", "-fingerprint", "-sha1"}));
    EXPECT_EQ(certificate.digest(1), sha1);
    const QByteArray modulusLine =
        OPENSSL_OK(scratch.path(), {"x509", "-inform", "DER", "-in", "cert.der", "-noout", "-modulus"});
    const QByteArray modulus = QByteArray::fromHex(modulusLine.mid(modulusLine.indexOf('=') + 1).trimmed());
    const QByteArray idLine = OPENSSL_OK(scratch.path(), {"dgst", "-sha1"}, modulus);
    EXPECT_EQ(certificate.PKCS11ID(), QByteArray::fromHex(idLine.mid(idLine.indexOf('=') + 1).trimmed()));

    // The probe as a user runs it, after the manager of this test let go of the token.
    manager.closeSession(session);
    session = 0;
    const QByteArray probe =
        run(QStringLiteral(ZEDKA_P11PROBE),
            {"--lib", DUNVALE_MODULE_PATH, "certs", "0xcd01", "--pin", "1234"}, &exitCode);
    EXPECT_EQ(exitCode, 0) << probe.constData();
    EXPECT_TRUE(probe.contains("\nkey=RSA (2048 bits)\n")) << probe.constData();
    EXPECT_TRUE(probe.contains("\nsha1=" + sha1.toHex() + "\n")) << probe.constData();
    EXPECT_TRUE(probe.contains("\npkcs11id=" + certificate.PKCS11ID().toHex() + "\n")) << probe.constData();
    EXPECT_TRUE(probe.contains("\nprivkey=0x")) << probe.constData();
    EXPECT_FALSE(probe.contains("\nprivkey=0x0\n")) << probe.constData();
    EXPECT_TRUE(probe.endsWith("rv 0x0\n")) << probe.constData();
    // Without a login the private key stays hidden.
    const QByteArray publicOnly =
        run(QStringLiteral(ZEDKA_P11PROBE), {"--lib", DUNVALE_MODULE_PATH, "certs", "0xcd01"}, &exitCode);
    EXPECT_TRUE(publicOnly.contains("\nprivkey=0x0\n")) << publicOnly.constData();
}

// A private key that pkcs11-tool writes onto the card signs as the digital ID it came from.
TEST_F(CertificateOutside, DigitalIdKeyWrittenByPkcs11ToolSignsAsTheDigitalId)
{
    QDigitalID id;
    ASSERT_EQ(id.open(digitalIdFolder + "/id.p12", "s3cret"), 0u);
    const QByteArray pkcs11Id = id.certificate().PKCS11ID().toHex();
    int exitCode = -1;
    const QByteArray written =
        pkcs11Tool({"--login", "--pin", "1234", "--write-object", digitalIdFolder + "/id.der", "--type",
                    "privkey", "--id", pkcs11Id, "--label", "Imported"},
                   &exitCode);
    ASSERT_EQ(exitCode, 0) << written.constData();

    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    QByteArray idBytes = QByteArray::fromHex(pkcs11Id);
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                             {CKA_ID, idBytes.data(), CK_ULONG(idBytes.size())}};
    QVector<CK_OBJECT_HANDLE> keys;
    EXPECT_EQ(manager.findObjects(session, search, 2, &keys), 0u);
    ASSERT_EQ(keys.size(), 1);
    const QByteArray data = "signed on the token with the imported key";
    QByteArray expected;
    ASSERT_EQ(id.signData(data, &expected), 0u);
    const std::string signature =
        manager.sign(session, 0xCD01, keys.first(), data.toStdString(), CKM_SHA256_RSA_PKCS, {});
    EXPECT_EQ(QByteArray::fromStdString(signature), expected);
    pkcs11Tool({"--login", "--pin", "1234", "--delete-object", "--type", "privkey", "--id", pkcs11Id});
}
} // namespace
