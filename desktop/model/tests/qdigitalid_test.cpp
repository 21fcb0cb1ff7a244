// Digital IDs and private keys over files that openssl makes at test time:
// PKCS#12 in OpenSSL 3's and the legacy form, PEM keys with certificates,
// signing, saving, copies (also through a queued signal).
#include "OpensslTool.h"
#include "QDigitalID.h"
#include "QOpenSSL.h"
#include "QPrivateKey.h"
#include "ResultCodes.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <openssl/provider.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
QString folder;
QString scratch;
QTemporaryDir* scratchDir = nullptr;

QString path(const char* name)
{
    return folder + QLatin1Char('/') + QLatin1String(name);
}

QString scratchPath(const char* name)
{
    return scratch + QLatin1Char('/') + QLatin1String(name);
}

const QString umlaut = QString::fromUtf8("ä");

void makeFiles(const QString& f)
{
    const auto path = [&](const char* name) { return f + QLatin1Char('/') + QLatin1String(name); };
    OPENSSL_OK(f, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                   "-subj", "/CN=ID Root", "-days", "3650"});
    OPENSSL_OK(f, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "sub.key", "-out", "sub.csr", "-subj",
                   "/CN=ID Sub"});
    writeBytes(path("ca.ext"), "basicConstraints=critical,CA:TRUE\n");
    OPENSSL_OK(f, {"x509", "-req", "-in", "sub.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "2",
                   "-days", "3650", "-extfile", "ca.ext", "-out", "sub.pem"});
    OPENSSL_OK(f, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "id.key", "-out", "id.csr", "-subj",
                   "/CN=Holder"});
    OPENSSL_OK(f, {"x509", "-req", "-in", "id.csr", "-CA", "sub.pem", "-CAkey", "sub.key", "-set_serial", "3",
                   "-days", "3650", "-out", "id.pem"});
    writeBytes(path("cas.pem"), fileBytes(path("sub.pem")) + fileBytes(path("ca.pem")));
    const QString pass = QStringLiteral("pass:") + umlaut;
    OPENSSL_OK(f, {"pkcs12", "-export", "-inkey", "id.key", "-in", "id.pem", "-certfile", "cas.pem", "-name",
                   "My ID", "-passout", pass, "-out", "id.p12"});
    OPENSSL_OK(f, {"pkcs12", "-export", "-legacy", "-inkey", "id.key", "-in", "id.pem", "-certfile",
                   "cas.pem", "-passout", pass, "-out", "legacy.p12"});
    OPENSSL_OK(f,
               {"pkcs12", "-export", "-nokeys", "-in", "id.pem", "-passout", "pass:x", "-out", "certs.p12"});
    OPENSSL_OK(f, {"pkey", "-in", "id.key", "-aes256", "-passout", "pass:right", "-out", "id-enc.key"});
    OPENSSL_OK(f, {"pkey", "-in", "id.key", "-aes256", "-passout", "pass:", "-out", "id-empty.key"});
    OPENSSL_OK(f, {"pkey", "-in", "id.key", "-outform", "DER", "-out", "id.der"});
    OPENSSL_OK(f, {"rsa", "-in", "id.key", "-traditional", "-outform", "DER", "-out", "id-rsa.der"});
    OPENSSL_OK(f, {"rsa", "-in", "id.key", "-pubout", "-out", "id.pub"});
    writeBytes(path("bundle.pem"),
               fileBytes(path("id.key")) + fileBytes(path("id.pem")) + fileBytes(path("cas.pem")));
    writeBytes(path("enc.pem"), fileBytes(path("id-enc.key")) + fileBytes(path("id.pem")));
    writeBytes(path("empty-enc.pem"), fileBytes(path("id-empty.key")) + fileBytes(path("id.pem")));
    writeBytes(path("keyonly.pem"), fileBytes(path("id.key")));
    writeBytes(path("rsa.txt"), OPENSSL_OK(f, {"rsa", "-in", "id.key", "-text", "-noout"}));
}

class QDigitalIDTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        QOpenSSL::initialize();
        scratchDir = new QTemporaryDir();
        scratch = scratchDir->path();
        folder = sharedFixtureFolder(QStringLiteral("qdigitalid-1"), makeFiles);
    }
    static void TearDownTestSuite()
    {
        delete scratchDir;
        scratchDir = nullptr;
    }

    static QDigitalID opened(const char* file, const QString& password)
    {
        QDigitalID id;
        EXPECT_EQ(id.open(path(file), password), 0u) << file;
        return id;
    }
};

QStringList caNames(QCertificate certificate)
{
    QStringList names;
    for (QCertificate p = certificate.parent(); !p.isEmpty(); p = p.parent())
        names << p.subjectCommonName();
    return names;
}

struct OpenCase
{
    const char* name;
    const char* file;
    QString password;
    quint32 rv;
    QStringList cas;
};

std::ostream& operator<<(std::ostream& os, const OpenCase& c)
{
    return os << c.name;
}

class QDigitalIDOpen : public QDigitalIDTest, public ::testing::WithParamInterface<OpenCase>
{
};

const QStringList twoCas = {"ID Sub", "ID Root"};

INSTANTIATE_TEST_SUITE_P(
    Files, QDigitalIDOpen,
    ::testing::Values(OpenCase{"Pkcs12", "id.p12", umlaut, 0, twoCas},
                      OpenCase{"LegacyPkcs12", "legacy.p12", umlaut, 0, twoCas},
                      OpenCase{"Pkcs12WrongPassword", "id.p12", "a", ZEDKA_WRONG_PASSWORD, {}},
                      OpenCase{"Pkcs12EmptyPassword", "id.p12", "", ZEDKA_WRONG_PASSWORD, {}},
                      OpenCase{"LegacyWrongPassword", "legacy.p12", "a", ZEDKA_WRONG_PASSWORD, {}},
                      OpenCase{"CertificatesOnly", "certs.p12", "x", ZEDKA_INVALID_FORMAT, {}},
                      OpenCase{"PemKeyCertificateTwoCas", "bundle.pem", "ignored", 0, twoCas},
                      OpenCase{"EncryptedPem", "enc.pem", "right", 0, {}},
                      OpenCase{"EncryptedPemWrongPassword", "enc.pem", "wrong", ZEDKA_INVALID_FORMAT, {}},
                      OpenCase{"EncryptedPemEmptyPassword", "empty-enc.pem", "", 0, {}},
                      OpenCase{"EmptyPasswordPemGivenOne", "empty-enc.pem", "x", ZEDKA_INVALID_FORMAT, {}},
                      OpenCase{"PemKeyWithoutCertificate", "keyonly.pem", "", ZEDKA_INVALID_FORMAT, {}},
                      OpenCase{"CertificateWithoutKey", "id.pem", "", ZEDKA_INVALID_FORMAT, {}},
                      OpenCase{"RsaText", "rsa.txt", "", ZEDKA_INVALID_FORMAT, {}},
                      OpenCase{"MissingFile", "absent.p12", "", ZEDKA_FILE_ACCESS_FAILED, {}},
                      OpenCase{"Directory", ".", "", ZEDKA_FILE_ACCESS_FAILED, {}}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

TEST_P(QDigitalIDOpen, OpensOrLeavesNothing)
{
    const OpenCase& c = GetParam();
    QDigitalID id;
    // What it held before is gone after any open.
    ASSERT_EQ(id.open(path("bundle.pem"), QString()), 0u);
    EXPECT_EQ(id.open(path(c.file), c.password), c.rv);
    QCertificate certificate = id.certificate();
    EXPECT_EQ(certificate.isEmpty(), c.rv != 0);
    EXPECT_EQ(id.privateKey().isEmpty(), c.rv != 0);
    if (c.rv == 0)
    {
        EXPECT_FALSE(id.isEmpty());
        EXPECT_EQ(certificate.subjectCommonName(), "Holder");
        EXPECT_EQ(caNames(certificate), c.cas);
        EXPECT_EQ(id.privateKey().modulus(), certificate.modulus());
        // A copy is parsed anew with the kept password.
        QDigitalID copy(id);
        EXPECT_EQ(copy.certificate().data(), certificate.data());
        EXPECT_EQ(caNames(copy.certificate()), c.cas);
    }
}

TEST_F(QDigitalIDTest, LegacyFileNeedsTheLegacyProvider)
{
    ASSERT_TRUE(OSSL_PROVIDER_available(nullptr, "legacy"));
    // In a child: the provider the program's OpenSSL set-up loaded is let go there.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        while (legacy != nullptr && OSSL_PROVIDER_available(nullptr, "legacy"))
            OSSL_PROVIDER_unload(legacy);
        QDigitalID id;
        const bool legacyRefused = id.open(path("legacy.p12"), umlaut) == ZEDKA_INVALID_FORMAT;
        const bool currentOpens = id.open(path("id.p12"), umlaut) == 0;
        _exit(legacyRefused && currentOpens ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(QDigitalIDTest, EmptyDataAndTextAreNoDigitalId)
{
    QDigitalID id;
    EXPECT_EQ(id.open(QByteArray(), QString()), quint32(ZEDKA_INVALID_FORMAT));
    EXPECT_EQ(id.open(QByteArray("0 leading zero"), QString()), quint32(ZEDKA_INVALID_FORMAT));
    EXPECT_EQ(id.open(QByteArray("plain text"), QString()), quint32(ZEDKA_INVALID_FORMAT));
    EXPECT_TRUE(id.isEmpty());
    QDigitalID copy(id);
    EXPECT_TRUE(copy.isEmpty());
    EXPECT_EQ(id.open(static_cast<PKCS12*>(nullptr), QString()), quint32(ZEDKA_ITEM_MISSING));
}

// The components as `openssl rsa -text` prints them.
QMap<QString, QByteArray> rsaText(const QByteArray& text)
{
    QMap<QString, QByteArray> parts;
    QString current;
    for (const QByteArray& line : text.split('\n'))
    {
        if (line.startsWith(' '))
        {
            parts[current] += QByteArray::fromHex(line.trimmed().replace(':', ""));
            continue;
        }
        const int colon = line.indexOf(':');
        current = QString::fromLatin1(line.left(colon));
        const int hex = line.indexOf("(0x");
        if (hex > 0)
        {
            QByteArray value = line.mid(hex + 3, line.indexOf(')', hex) - hex - 3);
            if (value.size() % 2 != 0)
                value.prepend('0');
            parts[current] = QByteArray::fromHex(value);
        }
    }
    for (QByteArray& value : parts)
        while (value.startsWith('\0'))
            value.remove(0, 1);
    return parts;
}

TEST_F(QDigitalIDTest, KeyComponentsAsOpensslPrintsThem)
{
    QDigitalID id = opened("id.p12", umlaut);
    QPrivateKey key = id.privateKey();
    const QMap<QString, QByteArray> expected = rsaText(fileBytes(path("rsa.txt")));
    ASSERT_EQ(expected.value("modulus").size(), 256);
    EXPECT_EQ(key.modulus(), expected.value("modulus"));
    EXPECT_EQ(key.publicExponent(), expected.value("publicExponent"));
    EXPECT_EQ(key.privateExponent(), expected.value("privateExponent"));
    EXPECT_EQ(key.prime1(), expected.value("prime1"));
    EXPECT_EQ(key.prime2(), expected.value("prime2"));
    EXPECT_EQ(key.privateExponent1(), expected.value("exponent1"));
    EXPECT_EQ(key.privateExponent2(), expected.value("exponent2"));
    EXPECT_EQ(key.coeffecient(), expected.value("coefficient"));
    EXPECT_EQ(key.size(), 2048);
    EXPECT_EQ(id.certificate().PKCS11ID(), QCryptographicHash::hash(key.modulus(), QCryptographicHash::Sha1));
}

TEST_F(QDigitalIDTest, SignatureVerifiesWithOpenssl)
{
    QDigitalID id = opened("id.p12", umlaut);
    const QByteArray data = "data to be signed by the digital ID\n";
    QByteArray signature = "untouched";
    ASSERT_EQ(id.signData(data, &signature), 0u);
    EXPECT_EQ(signature.size(), 256);
    ASSERT_TRUE(writeBytes(scratchPath("data"), data));
    ASSERT_TRUE(writeBytes(scratchPath("sig"), signature));
    const OpensslRun run =
        openssl(scratch, {"dgst", "-sha256", "-verify", path("id.pub"), "-signature", "sig", "data"});
    EXPECT_EQ(run.exitCode, 0) << run.err.constData();
    EXPECT_EQ(run.out.trimmed(), "Verified OK");

    QDigitalID empty;
    QByteArray kept = "kept";
    EXPECT_EQ(empty.signData(data, &kept), quint32(ZEDKA_INVALID_FORMAT));
    EXPECT_EQ(kept, "kept");
    QDigitalID failed;
    EXPECT_EQ(failed.open(path("id.p12"), "wrong"), quint32(ZEDKA_WRONG_PASSWORD));
    EXPECT_EQ(failed.signData(data, &kept), quint32(ZEDKA_INVALID_FORMAT));
}

TEST_F(QDigitalIDTest, AddedCaCertificateIsNotCopied)
{
    QDigitalID id = opened("id.p12", umlaut);
    QCertificate extra;
    ASSERT_EQ(extra.open(path("id.pem")), 0u);
    EXPECT_EQ(id.addCACertificate(extra.getX509()), 0u);
    EXPECT_EQ(caNames(id.certificate()), QStringList({"Holder", "ID Sub", "ID Root"}));
    QDigitalID copy(id);
    EXPECT_EQ(caNames(copy.certificate()), twoCas);
    QDigitalID assigned;
    assigned = id;
    EXPECT_EQ(caNames(assigned.certificate()), twoCas);
    EXPECT_EQ(id.addCACertificate(nullptr), 0u);
    EXPECT_EQ(caNames(id.certificate()).size(), 3);
}

TEST_F(QDigitalIDTest, SelfAssignmentKeepsEverything)
{
    QDigitalID id = opened("bundle.pem", QString());
    QCertificate extra;
    ASSERT_EQ(extra.open(path("id.pem")), 0u);
    id.addCACertificate(extra.getX509());
    QDigitalID& same = id;
    id = same;
    EXPECT_EQ(caNames(id.certificate()).size(), 3);
    QByteArray signature;
    EXPECT_EQ(id.signData("x", &signature), 0u);

    QPrivateKey key = id.privateKey();
    QPrivateKey& sameKey = key;
    key = sameKey;
    EXPECT_EQ(key.size(), 2048);
    QPrivateKey other;
    key = other;
    EXPECT_TRUE(key.isEmpty());
}

TEST_F(QDigitalIDTest, LabelIsTheFirstFriendlyName)
{
    EXPECT_EQ(opened("id.p12", umlaut).label(), "My ID");
    EXPECT_EQ(opened("legacy.p12", umlaut).label(), "");
    EXPECT_EQ(QDigitalID().label(), "");
}

class DigitalIDReceiver : public QObject
{
    Q_OBJECT
  public slots:
    void take(QDigitalID id)
    {
        QByteArray signature;
        const quint32 rv = id.signData("queued", &signature);
        emit taken(id.certificate().subjectCommonName(), rv, QThread::currentThread());
    }
  signals:
    void taken(QString name, quint32 rv, QThread* thread);
};

class DigitalIDSender : public QObject
{
    Q_OBJECT
  signals:
    void ready(QDigitalID id);
};

TEST_F(QDigitalIDTest, CopyTravelsThroughAQueuedSignal)
{
    ASSERT_NE(qRegisterMetaType<QDigitalID>("QDigitalID"), 0);
    QThread worker;
    DigitalIDReceiver receiver;
    receiver.moveToThread(&worker);
    DigitalIDSender sender;
    QObject::connect(&sender, &DigitalIDSender::ready, &receiver, &DigitalIDReceiver::take,
                     Qt::QueuedConnection);
    QSignalSpy spy(&receiver, &DigitalIDReceiver::taken);
    worker.start();
    {
        QDigitalID id = opened("id.p12", umlaut);
        emit sender.ready(id);
        // The original goes at once; the copy in the queue is the receiver's own.
    }
    // The receiver's thread may have answered before the wait begins.
    EXPECT_TRUE(spy.count() > 0 || spy.wait(60000));
    worker.quit();
    worker.wait();
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(), "Holder");
    EXPECT_EQ(spy.at(0).at(1).value<quint32>(), 0u);
    EXPECT_EQ(spy.at(0).at(2).value<QThread*>(), &worker);
}

mode_t modeOf(const QString& file)
{
    struct stat info = {};
    return ::stat(QFile::encodeName(file).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST_F(QDigitalIDTest, SavedPkcs12ReadsWithOpensslAndIsPrivate)
{
    QDigitalID id = opened("bundle.pem", QString());
    EXPECT_EQ(id.save(scratchPath("saved.p12"), umlaut, "Saved"), 0u);
    EXPECT_EQ(modeOf(scratchPath("saved.p12")), mode_t(0600));
    const OpensslRun info = openssl(scratch, {"pkcs12", "-in", "saved.p12", "-passin",
                                              QStringLiteral("pass:") + umlaut, "-nodes", "-info"});
    EXPECT_EQ(info.exitCode, 0) << info.err.constData();
    EXPECT_TRUE(info.err.contains("PBES2, PBKDF2, AES-256-CBC")) << info.err.constData();
    EXPECT_TRUE(info.err.contains("MAC: sha256")) << info.err.constData();
    EXPECT_EQ(info.out.count("BEGIN CERTIFICATE"), 3);
    EXPECT_TRUE(info.out.contains("friendlyName: Saved"));

    QDigitalID back;
    EXPECT_EQ(back.open(scratchPath("saved.p12"), umlaut), 0u);
    EXPECT_EQ(back.label(), "Saved");
    EXPECT_EQ(caNames(back.certificate()), twoCas);
    QByteArray bytes;
    EXPECT_EQ(QDigitalID().save(bytes, "x", "y"), quint32(ZEDKA_DIGITAL_ID_BUFFER_FAILED));
    EXPECT_TRUE(bytes.isEmpty());
}

TEST_F(QDigitalIDTest, SavedKeysReadWithOpensslAndArePrivate)
{
    QPrivateKey key = opened("id.p12", umlaut).privateKey();
    EXPECT_EQ(key.save(scratchPath("enc.pem"), "secret", 32), 0u);
    EXPECT_EQ(key.save(scratchPath("plain.der"), QString(), 16), 0u);
    for (const char* file : {"enc.pem", "plain.der"})
        EXPECT_EQ(modeOf(scratchPath(file)), mode_t(0600)) << file;
    // The same key, as openssl pkey reads it back: its public half.
    const QByteArray expected = OPENSSL_OK(folder, {"pkey", "-in", "id.key", "-pubout"});
    EXPECT_TRUE(expected.startsWith("-----BEGIN PUBLIC KEY-----"));
    EXPECT_EQ(OPENSSL_OK(scratch, {"pkey", "-in", "enc.pem", "-passin", "pass:secret", "-pubout"}), expected);
    EXPECT_EQ(OPENSSL_OK(scratch, {"pkey", "-in", "plain.der", "-inform", "DER", "-pubout"}), expected);
    EXPECT_NE(openssl(scratch, {"pkey", "-in", "enc.pem", "-passin", "pass:wrong", "-pubout"}).exitCode, 0);
    EXPECT_TRUE(fileBytes(scratchPath("enc.pem")).startsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
    const QByteArray structure = OPENSSL_OK(scratch, {"asn1parse", "-in", "enc.pem"});
    EXPECT_TRUE(structure.contains("aes-256-cbc")) << structure.constData();
    EXPECT_TRUE(structure.contains("PBKDF2"));
    // Unencrypted PKCS#8.
    EXPECT_TRUE(
        OPENSSL_OK(scratch, {"asn1parse", "-in", "plain.der", "-inform", "DER"}).contains("rsaEncryption"));

    QByteArray bytes;
    EXPECT_EQ(QPrivateKey().save(bytes, QString(), 16), quint32(ZEDKA_DIGITAL_ID_BUFFER_FAILED));
    EXPECT_EQ(QPrivateKey().save(scratchPath("none.der"), QString(), 16),
              quint32(ZEDKA_DIGITAL_ID_BUFFER_FAILED));
    EXPECT_FALSE(QFile::exists(scratchPath("none.der")));
}

struct KeyCase
{
    const char* name;
    std::function<QByteArray()> data;
    QString password;
    quint32 rv;
};

std::ostream& operator<<(std::ostream& os, const KeyCase& c)
{
    return os << c.name;
}

class QPrivateKeyOpen : public QDigitalIDTest, public ::testing::WithParamInterface<KeyCase>
{
};

INSTANTIATE_TEST_SUITE_P(
    Inputs, QPrivateKeyOpen,
    ::testing::Values(
        KeyCase{"DerPkcs8PasswordIgnored", [] { return fileBytes(path("id.der")); }, "x", 0},
        KeyCase{"DerTraditional", [] { return fileBytes(path("id-rsa.der")); }, "", 0},
        KeyCase{"Pem", [] { return fileBytes(path("id.key")); }, "", 0},
        KeyCase{"EncryptedPem", [] { return fileBytes(path("id-enc.key")); }, "right", 0},
        KeyCase{"EncryptedPemWrong", [] { return fileBytes(path("id-enc.key")); }, "wrong",
                ZEDKA_INVALID_FORMAT},
        KeyCase{"EncryptedPemEmptyPassword", [] { return fileBytes(path("id-empty.key")); }, "", 0},
        KeyCase{"Certificate", [] { return fileBytes(path("id.pem")); }, "", ZEDKA_INVALID_FORMAT},
        KeyCase{"CutDer", [] { return fileBytes(path("id.der")).left(100); }, "", ZEDKA_INVALID_FORMAT},
        KeyCase{"Empty", [] { return QByteArray(); }, "", ZEDKA_NO_PRIVATE_KEY_DATA}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST_P(QPrivateKeyOpen, ReadsTheKeyOrNothing)
{
    const KeyCase& c = GetParam();
    QPrivateKey key;
    ASSERT_EQ(key.open(path("id.key"), QString()), 0u);
    EXPECT_EQ(key.open(c.data(), c.password), c.rv);
    EXPECT_EQ(key.isEmpty(), c.rv != 0);
    EXPECT_EQ(key.size(), c.rv == 0 ? 2048 : 0);
    EXPECT_EQ(key.modulus().size(), c.rv == 0 ? 256 : 0);
}

TEST_F(QDigitalIDTest, PrivateKeyFileAndPointerForms)
{
    QPrivateKey key;
    EXPECT_EQ(key.open(path("absent.key"), QString()), quint32(ZEDKA_FILE_ACCESS_FAILED));
    EXPECT_EQ(key.open(static_cast<EVP_PKEY*>(nullptr)), quint32(ZEDKA_ITEM_MISSING));
    EXPECT_TRUE(key.isEmpty());
    EXPECT_TRUE(key.modulus().isEmpty());
    EXPECT_EQ(key.size(), 0);
    EXPECT_EQ(key.open(path("id-enc.key"), "right"), 0u);
    QPrivateKey copy(key);
    EXPECT_EQ(copy.modulus(), key.modulus());
}

QByteArray probe(const QStringList& args, int* exitCode)
{
    QProcess process;
    process.start(QStringLiteral(ZEDKA_P11PROBE), args);
    process.waitForFinished(60000);
    *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAllStandardOutput();
}

TEST_F(QDigitalIDTest, ProbeReadsFilesWithoutALibrary)
{
    int exitCode = -1;
    const QByteArray sha1 =
        fingerprintBytes(OPENSSL_OK(folder, {"x509", "-in", "id.pem", "-noout", "-fingerprint", "-sha1"}));
    QDigitalID bundle = opened("bundle.pem", QString());
    QCertificate certificate = bundle.certificate();
    QByteArray out = probe({"certfile", path("bundle.pem")}, &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(out, "label=Holder\nissuer=ID Sub\nserial=03\nnotAfter=" +
                       certificate.expirationDate().toString(Qt::ISODate).toUtf8() +
                       "\nkey=RSA (2048 bits)\nku=0x0\neku=0x0\nsha1=" + sha1.toHex() +
                       "\npkcs11id=" + certificate.PKCS11ID().toHex() + "\nca=2\nrv 0x0\n");

    ASSERT_TRUE(writeBytes(scratchPath("data"), "probe data\n"));
    out = probe({"digitalid", path("id.p12"), umlaut, "--sign", scratchPath("data"), scratchPath("sig")},
                &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(out.endsWith("ca=2\nkeybits=2048\nsignature 256 bytes\nrv 0x0\n")) << out.constData();
    const OpensslRun verified =
        openssl(scratch, {"dgst", "-sha256", "-verify", path("id.pub"), "-signature", "sig", "data"});
    EXPECT_EQ(verified.out.trimmed(), "Verified OK");

    EXPECT_EQ(probe({"digitalid", path("id.p12"), "wrong"}, &exitCode), "rv 0x80001016\n");
    EXPECT_EQ(exitCode, 1);
    // The legacy provider comes with the program's OpenSSL set-up.
    EXPECT_TRUE(
        probe({"--lib", "unused", "digitalid", path("legacy.p12"), umlaut}, &exitCode).endsWith("rv 0x0\n"));
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(probe({"certfile", path("absent.pem")}, &exitCode), "rv 0x80001004\n");
    EXPECT_EQ(probe({"digitalid", path("id.p12")}, &exitCode), "");
    EXPECT_EQ(exitCode, 2);
}

// A save whose write fails keeps the file that was there.
TEST_F(QDigitalIDTest, FailedWritesKeepTheOldFile)
{
    QDigitalID id = opened("bundle.pem", QString());
    QPrivateKey key = id.privateKey();
    QCertificate certificate = id.certificate();
    const struct
    {
        const char* name;
        std::function<quint32(const QString&)> save;
    } savers[] = {
        {"digital ID", [&](const QString& file) { return id.save(file, "pw", "n"); }},
        {"key", [&](const QString& file) { return key.save(file, "pw", 32); }},
        {"certificate", [&](const QString& file) { return certificate.save(file, true, 32); }},
    };
    for (const auto& saver : savers)
    {
        const QString file = scratchPath("old.bin");
        ASSERT_TRUE(writeBytes(file, "old contents"));
        // Writes beyond 64 bytes fail (EFBIG) while the limit holds.
        struct rlimit before = {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
        struct rlimit limit = before;
        limit.rlim_cur = 64;
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        const quint32 rv = saver.save(file);
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, oldHandler);
        EXPECT_EQ(rv, quint32(ZEDKA_FILE_ACCESS_FAILED)) << saver.name;
        EXPECT_EQ(fileBytes(file), "old contents") << saver.name;
        EXPECT_EQ(saver.save(scratchPath("no/such/folder/file")), quint32(ZEDKA_FILE_ACCESS_FAILED))
            << saver.name;
        EXPECT_EQ(saver.save(file), 0u) << saver.name;
        EXPECT_NE(fileBytes(file), "old contents") << saver.name;
    }
}
} // namespace

#include "qdigitalid_test.moc"
