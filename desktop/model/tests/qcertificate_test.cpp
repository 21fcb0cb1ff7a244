// The certificate object over certificates that openssl makes at test time:
// reading DER, PEM and PKCS #7 data and files, writing, the name, key and
// usage getters, the CA stack, and the empty object.
#include "LogCapture.h"
#include "OpenSslFixtures.h"
#include "OpensslTool.h"
#include "QCertificate.h"
#include "QOpenSSL.h"
#include "ResultCodes.h"

#include <QDir>
#include <QTemporaryDir>

#include <openssl/dsa.h>
#include <openssl/pkcs7.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

// Own names: this file shares a translation unit with others in unity builds.
namespace qcertificate_test
{

namespace
{
// Made once per build tree; scratch files go to a folder of this process.
QString folder;
// Set from dir in SetUpTestSuite and valid until TearDownTestSuite deletes it.
QString scratch;

// A name in the shared folder. It works only after SetUpTestSuite has set folder, so tables built
// earlier must call it from inside a function.
QString path(const char* name)
{
    return folder + QLatin1Char('/') + QLatin1String(name);
}

// A name in this run's own folder, for files that a test writes, so that the shared ones stay as
// they were made.
QString scratchPath(const char* name)
{
    return scratch + QLatin1Char('/') + QLatin1String(name);
}

QByteArray qopensslDerOf(X509* certificate)
{
    return QOpenSSL::X509ToBuffer(certificate, QOPENSSL_DER);
}

QString commonNameOf(QCertificate& certificate)
{
    return certificate.subjectCommonName();
}

// The common names of a certificate's CA stack, in order, through parent().
QStringList chainNames(QCertificate certificate)
{
    // Each parent() brings the rest of the stack with it, so the walk goes one step up at a time
    // and ends at the first empty certificate. For chain.pem it gives Test Intermediate, then Test
    // Root.
    QStringList names;
    for (QCertificate p = certificate.parent(); !p.isEmpty(); p = p.parent())
        names << commonNameOf(p);
    return names;
}

// CN, DC and emailAddress come twice to show how the getters treat repeated fields, and two values
// hold non-ASCII letters, which is why the request below passes -utf8.
const char* const fullSubject = "/CN=Alice Example/CN=Second Name/OU=Unit Ü/O=Dünvale Örg/L=Town/ST=State"
                                "/C=BR/postalCode=12345/street=Main Street 1/businessCategory=Finance"
                                "/postalAddress=Box 7/houseIdentifier=H7/telephoneNumber=55 11 5555"
                                "/msUPN=alice@corp.example/DC=corp/DC=example/emailAddress=alice@example.org"
                                "/emailAddress=second@example.org";

// Gives the tests the shared certificates and a scratch folder. The parameterised suites below
// derive from it and use the same static members, which works because the suites run one after
// another, each with its own set-up and tear-down.
class QCertificateTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        QOpenSSL::initialize();
        dir = new QTemporaryDir();
        scratch = dir->path();
        // makeFiles gets the folder as its argument because folder has no value until this call
        // returns.
        folder = sharedFixtureFolder(QStringLiteral("qcertificate-1"), makeFiles);
    }
    static void makeFiles(const QString& f)
    {
        // Hides the outer path() on purpose: that one reads folder, which is not set yet while the
        // files are being made.
        const auto path = [&](const char* name) { return f + QLatin1Char('/') + QLatin1String(name); };
        OPENSSL_OK(f, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                       "-subj", "/CN=Test Root/O=Dunvale Test", "-days", "3650"});
        OPENSSL_OK(f, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "inter.key", "-out", "inter.csr",
                       "-subj", "/CN=Test Intermediate/O=Dunvale Test"});
        // Without CA:TRUE and keyCertSign the intermediate would not be marked as a certificate
        // that may sign others.
        writeBytes(path("ca.ext"), "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n");
        OPENSSL_OK(f, {"x509", "-req", "-in", "inter.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial",
                       "2", "-days", "3650", "-extfile", "ca.ext", "-out", "inter.pem"});
        OPENSSL_OK(f, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr",
                       "-subj", "/CN=Test Leaf/O=Dunvale Test"});
        // Three key usages and two extended ones. They are part of what SerialVersionDatesAndKey
        // counts as extensions, so a line added here changes that count.
        writeBytes(path("leaf.ext"), "keyUsage=critical,digitalSignature,keyEncipherment,decipherOnly\n"
                                     "extendedKeyUsage=clientAuth,emailProtection\n");
        // The serial has five different bytes, so a lost or reversed byte shows up in the serial
        // number test.
        OPENSSL_OK(f, {"x509", "-req", "-in", "leaf.csr", "-CA", "inter.pem", "-CAkey", "inter.key",
                       "-set_serial", "0x0102030405", "-days", "3650", "-extfile", "leaf.ext", "-out",
                       "leaf.pem"});
        // Signed with its own key, so issuer and subject are the same name and one file serves
        // both families of getters.
        OPENSSL_OK(f, {"req", "-x509", "-utf8", "-key", "leaf.key", "-subj", fullSubject, "-days", "3650",
                       "-out", "full.pem"});
        // The order matters: the first certificate becomes the one the object holds, and the
        // others become its CA stack in file order.
        writeBytes(path("chain.pem"),
                   fileBytes(path("leaf.pem")) + fileBytes(path("inter.pem")) + fileBytes(path("ca.pem")));
        // The upper case name is used as it is by the UpperCaseP7bFile case, which needs the
        // ending to be recognised whatever its case. The contents are PEM, the default output
        // form.
        OPENSSL_OK(f, {"crl2pkcs7", "-nocrl", "-certfile", "chain.pem", "-out", "CHAIN.P7B"});
        OPENSSL_OK(
            f, {"crl2pkcs7", "-nocrl", "-certfile", "chain.pem", "-outform", "DER", "-out", "chain.p7b.der"});
        OPENSSL_OK(f, {"x509", "-in", "leaf.pem", "-outform", "DER", "-out", "leaf.der"});
    }
    // Deleting the QTemporaryDir removes the scratch folder with its files. The pointer is cleared
    // because the next suite derived from this fixture sets it again.
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    static QTemporaryDir* dir;

    // Uses EXPECT because an ASSERT cannot stand in a function that returns a value. On failure
    // the test goes on with whatever the object then holds.
    static QCertificate opened(const QString& file)
    {
        QCertificate certificate;
        EXPECT_EQ(certificate.open(file), 0u) << file.toStdString();
        return certificate;
    }
};
QTemporaryDir* QCertificateTest::dir = nullptr;

// How each kind of input reads: result, subject, CA stack in order.
struct OpenCase
{
    const char* name;
    std::function<QByteArray()> data; // empty function: read the file instead
    // A name inside the shared folder, read just when data is empty. The test adds the folder,
    // since it is unknown while the table is built.
    const char* file;
    // Passed along with data only. In these cases 16 reads DER or PEM certificates and 32 reads
    // PKCS #7 in either encoding; file rows put 0 here and it goes unused.
    int format;
    quint32 rv;
    const char* subject;
    QStringList cas;
};

// Lets a failing case print its name instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const OpenCase& c)
{
    return os << c.name;
}

class QCertificateOpen : public QCertificateTest, public ::testing::WithParamInterface<OpenCase>
{
};

// A well-formed PKCS #7 message of type data that carries the text abc and no certificates. It
// checks that a message which parses but holds no certificate is still refused.
QByteArray p7OfTypeData()
{
    PKCS7* p7 = PKCS7_new();
    PKCS7_set_type(p7, NID_pkcs7_data);
    ASN1_OCTET_STRING_set(p7->d.data, reinterpret_cast<const unsigned char*>("abc"), 3);
    unsigned char* out = nullptr;
    // With out null, i2d_PKCS7 allocates the buffer itself, so it has to be released with
    // OPENSSL_free. The QByteArray takes its copy before that.
    const int length = i2d_PKCS7(p7, &out);
    QByteArray bytes(reinterpret_cast<const char*>(out), length);
    OPENSSL_free(out);
    PKCS7_free(p7);
    return bytes;
}

const QStringList chainCas = {"Test Intermediate", "Test Root"};

// The contents are given as functions because GoogleTest builds this table before any
// SetUpTestSuite runs, when folder is still empty. Each function reads its file once the test
// itself starts.
INSTANTIATE_TEST_SUITE_P(
    Inputs, QCertificateOpen,
    ::testing::Values(
        OpenCase{"PemThreeCertificates", nullptr, "chain.pem", 0, 0, "Test Leaf", chainCas},
        OpenCase{"PemDataThree", [] { return fileBytes(path("chain.pem")); }, nullptr, 16, 0, "Test Leaf",
                 chainCas},
        OpenCase{"DerWithTrailingBytes",
                 [] { return fileBytes(path("leaf.der")) + "\x30\x03junk"; },
                 nullptr,
                 16,
                 0,
                 "Test Leaf",
                 {}},
        OpenCase{"DerConcatenated",
                 []
                 {
                     // Saving with the CA certificates in format 16 writes the DER blocks one
                     // after another, and opening that must give back the leaf and both CA
                     // certificates.
                     QCertificate c;
                     c.open(path("chain.pem"));
                     QByteArray out;
                     c.save(out, true, 16);
                     return out;
                 },
                 nullptr, 16, 0, "Test Leaf", chainCas},
        OpenCase{"UpperCaseP7bFile", nullptr, "CHAIN.P7B", 0, 0, "Test Leaf", chainCas},
        OpenCase{"P7bDer", [] { return fileBytes(path("chain.p7b.der")); }, nullptr, 32, 0, "Test Leaf",
                 chainCas},
        OpenCase{"P7bPem", [] { return fileBytes(path("CHAIN.P7B")); }, nullptr, 32, 0, "Test Leaf",
                 chainCas},
        OpenCase{"P7bReadAsCertificate",
                 [] { return fileBytes(path("CHAIN.P7B")); },
                 nullptr,
                 16,
                 ZEDKA_INVALID_FORMAT,
                 "",
                 {}},
        OpenCase{"P7OfTypeData", p7OfTypeData, nullptr, 32, ZEDKA_INVALID_FORMAT, "", {}},
        OpenCase{"Empty", [] { return QByteArray(); }, nullptr, 16, ZEDKA_INVALID_FORMAT, "", {}},
        OpenCase{"TextStartingWithZero",
                 [] { return QByteArray("0 is no certificate"); },
                 nullptr,
                 16,
                 ZEDKA_INVALID_FORMAT,
                 "",
                 {}},
        OpenCase{"CutDer",
                 [] { return fileBytes(path("leaf.der")).left(300); },
                 nullptr,
                 16,
                 ZEDKA_INVALID_FORMAT,
                 "",
                 {}},
        OpenCase{"PlainText", [] { return QByteArray("hello"); }, nullptr, 16, ZEDKA_INVALID_FORMAT, "", {}},
        OpenCase{"EncryptedPemHeader",
                 []
                 {
                     // Both the BEGIN and the END line end this way, so the header lines go in
                     // after each. Those after BEGIN declare the body encrypted while it is still
                     // plain Base64, and the input has to be refused.
                     QByteArray pem = fileBytes(path("leaf.pem"));
                     return pem.replace("-----\n", "-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,"
                                                   "00112233445566778899AABBCCDDEEFF\n\n");
                 },
                 nullptr,
                 16,
                 ZEDKA_INVALID_FORMAT,
                 "",
                 {}},
        OpenCase{"MissingFile", nullptr, "absent.pem", 0, ZEDKA_FILE_ACCESS_FAILED, "", {}},
        OpenCase{"Directory", nullptr, ".", 0, ZEDKA_FILE_ACCESS_FAILED, "", {}}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

TEST_P(QCertificateOpen, ReadsWhatTheInputHolds)
{
    const OpenCase& c = GetParam();
    QCertificate certificate;
    // Something held before must be gone after any open.
    ASSERT_EQ(certificate.open(path("ca.pem")), 0u);
    // An empty std::function counts as false, so a row without data goes through the overload that
    // takes a file name.
    const quint32 rv = c.data ? certificate.open(c.data(), c.format) : certificate.open(path(c.file));
    EXPECT_EQ(rv, c.rv);
    // Success and content go together: the object is empty exactly when open reports an error.
    // Together with the CA certificate opened first, this shows that a failed open drops the old
    // content too.
    EXPECT_EQ(certificate.isEmpty(), c.rv != 0);
    EXPECT_EQ(certificate.subjectCommonName(), QString::fromUtf8(c.subject));
    EXPECT_EQ(chainNames(certificate), c.cas);
}

// Reading must fail for lack of permission, not for lack of a file. Root passes such permission
// checks, so under root the same check runs in a child process with lesser rights.
TEST_F(QCertificateTest, UnreadableFileGivesFileError)
{
    const QString file = scratchPath("unreadable.pem");
    ASSERT_TRUE(QFile::copy(path("leaf.pem"), file));
    // An empty permission set takes reading away from everyone, the owner included.
    ASSERT_TRUE(QFile::setPermissions(file, QFileDevice::Permissions()));
    if (geteuid() != 0)
    {
        QCertificate certificate;
        EXPECT_EQ(certificate.open(file), quint32(ZEDKA_FILE_ACCESS_FAILED));
        return;
    }
    // Root reads anything: the check runs in a child that is not root.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The group has to change first: once the user ID is no longer root, the process may not
        // have the right to change its group.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        QCertificate certificate;
        // Leaves with _exit so that the child does not run the parent's exit handlers or go on
        // with the remaining tests. The code carries the result: 0 for the expected error, 1 for
        // another result, 3 if the rights could not be changed.
        _exit(certificate.open(file) == ZEDKA_FILE_ACCESS_FAILED ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WIFEXITED comes first because a child killed by a signal has no exit code to read.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Three certificates in the file mean one leaf and two CA certificates, so the stack is announced
// once and the insertion twice. A second attempt in another format would show up in these counts.
TEST_F(QCertificateTest, PemChainLogsTheStackOnceAndEachCaCertificate)
{
    const QString log = debugLogOf(scratchPath("open.log"),
                                   [&]
                                   {
                                       QCertificate certificate;
                                       EXPECT_EQ(certificate.open(path("chain.pem")), 0u);
                                   });
    EXPECT_EQ(log.count("Certificate format: PEM."), 1) << log.toStdString();
    EXPECT_EQ(log.count("Construct CA certificate stack."), 1);
    EXPECT_EQ(log.count("It was inserted CA certificate."), 2);
}

// The name alone decides how the file is read. The ending p7b counts anywhere in the name and in
// any case, but not at position 0: .p7b is read as a certificate, and .p7b.pem fails because its
// contents are PKCS #7.
TEST_F(QCertificateTest, FileNamesChoosePkcs7OnlyAfterTheFirstCharacter)
{
    const QByteArray p7 = fileBytes(path("CHAIN.P7B"));
    const QByteArray pem = fileBytes(path("leaf.pem"));
    // The test is about the name as given: relative to the scratch folder.
    const QString before = QDir::currentPath();
    // An absolute path would put the folder in front of the name, so .p7b would no longer start at
    // position 0.
    ASSERT_TRUE(QDir::setCurrent(scratch));
    const struct
    {
        const char* name;
        QByteArray contents;
        quint32 rv;
    } cases[] = {
        {"a.p7b.cer", p7, 0}, {"b.P7b", p7, 0}, {".p7b", pem, 0}, {".p7b.pem", p7, ZEDKA_INVALID_FORMAT}};
    for (const auto& c : cases)
    {
        ASSERT_TRUE(writeBytes(scratchPath(c.name), c.contents));
        QCertificate certificate;
        EXPECT_EQ(certificate.open(QString::fromLatin1(c.name)), c.rv) << c.name;
    }
    // The current folder belongs to the whole process, and later tests would otherwise run in the
    // scratch folder.
    QDir::setCurrent(before);
}

TEST_F(QCertificateTest, SaveWritesDerOrPemAndReadsBack)
{
    QCertificate chain = opened(path("chain.pem"));
    QByteArray der, pem, alone;
    EXPECT_EQ(chain.save(der, true, 16), 0u);
    EXPECT_EQ(chain.save(pem, true, 32), 0u);
    // With false the CA certificates are left out, and only the leaf is written.
    chain.save(alone, false, 32);
    // The result matches the file byte for byte, so the order of the stack and the PEM line breaks
    // both survive reading and writing.
    EXPECT_EQ(pem, fileBytes(path("chain.pem")));
    EXPECT_EQ(alone, fileBytes(path("leaf.pem")));
    EXPECT_TRUE(der.startsWith(fileBytes(path("leaf.der"))));
    // data() gives the DER bytes of the certificate alone, whatever its CA stack holds.
    EXPECT_EQ(chain.data(), fileBytes(path("leaf.der")));

    EXPECT_EQ(chain.save(scratchPath("saved.der"), true, 16), 0u);
    QCertificate back = opened(scratchPath("saved.der"));
    EXPECT_EQ(back.data(), chain.data());
    EXPECT_EQ(chainNames(back), chainCas);
    EXPECT_EQ(chain.save(scratchPath("no/such/folder/x.der"), false, 16), quint32(ZEDKA_FILE_ACCESS_FAILED));
}

TEST_F(QCertificateTest, DigestsAgreeWithOpenssl)
{
    QCertificate leaf = opened(path("leaf.pem"));
    const QByteArray sha1 =
        fingerprintBytes(OPENSSL_OK(folder, {"x509", "-in", "leaf.pem", "-noout", "-fingerprint", "-sha1"}));
    const QByteArray md5 =
        fingerprintBytes(OPENSSL_OK(folder, {"x509", "-in", "leaf.pem", "-noout", "-fingerprint", "-md5"}));
    // Guards the comparison below: if the openssl output were not understood and gave an empty
    // value, an empty digest would match it.
    EXPECT_EQ(sha1.size(), 20);
    // Type 1 selects SHA-1 and type 2 MD5; 0 gives MD5 as well.
    EXPECT_EQ(leaf.digest(1), sha1);
    EXPECT_EQ(leaf.digest(2), md5);
    EXPECT_EQ(leaf.digest(0), md5);
}

// Issuer and subject are the same name here, so any difference between the two columns comes from
// the getters. One exists: issuerCommonName gives just the first CN, while subjectCommonName joins
// both with a slash.
TEST_F(QCertificateTest, EveryNameGetterOnOneFullSubject)
{
    QCertificate full = opened(path("full.pem"));
    const struct
    {
        const char* getter;
        QString issuer;
        QString subject;
    } rows[] = {
        {"CommonName", full.issuerCommonName(), full.subjectCommonName()},
        {"OrganizationUnit", full.issuerOrganizationUnit(), full.subjectOrganizationUnit()},
        {"Organization", full.issuerOrganization(), full.subjectOrganization()},
        {"Locality", full.issuerLocality(), full.subjectLocality()},
        {"StateorProvince", full.issuerStateorProvince(), full.subjectStateorProvince()},
        {"Country", full.issuerCountry(), full.subjectCountry()},
        {"PostalCode", full.issuerPostalCode(), full.subjectPostalCode()},
        {"StreetAddress", full.issuerStreetAddress(), full.subjectStreetAddress()},
        {"BusinessCategory", full.issuerBusinessCategory(), full.subjectBusinessCategory()},
        {"PostalAddress", full.issuerPostalAddress(), full.subjectPostalAddress()},
        {"HouseIdentifier", full.issuerHouseIdentifier(), full.subjectHouseIdentifier()},
        {"TelephoneNumber", full.issuerTelephoneNumber(), full.subjectTelephoneNumber()},
        {"UPN", full.issuerUPN(), full.subjectUPN()},
        {"DomainComponent", full.issuerDomainComponent(), full.subjectDomainComponent()},
    };
    // Rows match the table above by index, issuer first and subject second. The loop takes its
    // length from rows, so a getter added there needs its line here at the same place.
    const char* const expected[][2] = {
        {"Alice Example", "Alice Example / Second Name"},
        {"Unit Ü", "Unit Ü"},
        {"Dünvale Örg", "Dünvale Örg"},
        {"Town", "Town"},
        {"State", "State"},
        {"BR", "BR"},
        {"12345", "12345"},
        {"Main Street 1", "Main Street 1"},
        {"Finance", "Finance"},
        {"Box 7", "Box 7"},
        {"H7", "H7"},
        {"55 11 5555", "55 11 5555"},
        {"alice@corp.example", "alice@corp.example"},
        {"corp / example", "corp / example"},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i)
    {
        EXPECT_EQ(rows[i].issuer, QString::fromUtf8(expected[i][0])) << "issuer" << rows[i].getter;
        EXPECT_EQ(rows[i].subject, QString::fromUtf8(expected[i][1])) << "subject" << rows[i].getter;
    }
    EXPECT_EQ(full.subjectEmails(), QVector<QString>({"alice@example.org", "second@example.org"}));
    EXPECT_EQ(full.subjectLabel(), "Alice Example / Second Name");

    QVector<int> types;
    QVector<QString> values;
    EXPECT_EQ(full.subject(types, values), 0);
    // The order is that of the getter, not of the name: the e-mail addresses are written last in
    // the subject but come before the telephone number, and the UPN closes the list. Of the 18
    // fields 13 are reported; postal code, street, business category, postal address and house
    // identifier are not.
    EXPECT_EQ(types,
              QVector<int>({NID_commonName, NID_commonName, NID_organizationalUnitName, NID_organizationName,
                            NID_localityName, NID_stateOrProvinceName, NID_countryName,
                            NID_pkcs9_emailAddress, NID_pkcs9_emailAddress, NID_telephoneNumber,
                            NID_domainComponent, NID_domainComponent, NID_ms_upn}));
    EXPECT_EQ(values.first(), "Alice Example");
    EXPECT_EQ(values.last(), "alice@corp.example");
    // Appended to what the caller holds.
    full.issuer(types, values);
    // 13 subject entries plus 13 issuer entries. Callers who want one name only have to pass empty
    // vectors.
    EXPECT_EQ(types.size(), 26);
    EXPECT_EQ(values.size(), 26);
}

TEST_F(QCertificateTest, MissingNameFieldsAndLabelFallBack)
{
    QCertificate leaf = opened(path("leaf.pem"));
    // A missing UPN is a null string, which is stricter than empty. The domain component is only
    // checked for being empty.
    EXPECT_TRUE(leaf.subjectUPN().isNull());
    EXPECT_TRUE(leaf.issuerDomainComponent().isEmpty());
    EXPECT_TRUE(leaf.subjectEmails().isEmpty());

    PKeyPtr key = makeKey();
    X509Ptr mailOnly = makeCertificate("x", key.get(), nullptr, nullptr, 1, false);
    // There is no CN, so the label has to fall back to the e-mail address. With neither, as in the
    // second name below, the label is empty rather than some other field.
    NamePtr name = makeName({{"O", "Org"}, {"emailAddress", "only@example.org"}});
    X509_set_subject_name(mailOnly.get(), name.get());
    QCertificate c;
    // The object takes its own copy, so the X509 can get another name afterwards and be opened
    // again for the next check.
    ASSERT_EQ(c.open(mailOnly.get(), nullptr), 0u);
    EXPECT_EQ(c.subjectLabel(), "only@example.org");
    NamePtr nothing = makeName({{"O", "Org"}});
    X509_set_subject_name(mailOnly.get(), nothing.get());
    ASSERT_EQ(c.open(mailOnly.get(), nullptr), 0u);
    EXPECT_TRUE(c.subjectLabel().isEmpty());
}

TEST_F(QCertificateTest, SerialVersionDatesAndKey)
{
    QCertificate leaf = opened(path("leaf.pem"));
    EXPECT_EQ(leaf.serialNumber(), QByteArray::fromHex("0102030405"));
    // The whole DER integer: tag 02, length 05, then the five bytes. serialNumber() gives only
    // those last five.
    EXPECT_EQ(leaf.serialNumberData(), QByteArray::fromHex("02050102030405"));
    EXPECT_EQ(leaf.version(), "V3");
    EXPECT_EQ(leaf.sizeAndTypePubKey(), "RSA (2048 bits)");
    // keyUsage, extendedKeyUsage and the two key identifiers openssl adds.
    EXPECT_EQ(leaf.getExtensionsNumber(), 4);
    // Compares encoded names: the issuer in the leaf must be, byte for byte, the subject of the
    // certificate that signed it. The temporary certificate lives until the end of this statement,
    // so its X509 pointer stays valid for the call.
    EXPECT_EQ(leaf.issuerData(),
              QOpenSSL::X509NameToASNBuffer(X509_get_subject_name(opened(path("inter.pem")).getX509())));

    // The modulus and exponent as openssl prints them.
    const QByteArray modulusLine = OPENSSL_OK(folder, {"x509", "-in", "leaf.pem", "-noout", "-modulus"});
    // openssl prints Modulus= followed by hex digits, so everything after the equals sign is the
    // value.
    EXPECT_EQ(leaf.modulus(), QByteArray::fromHex(modulusLine.mid(modulusLine.indexOf('=') + 1).trimmed()));
    EXPECT_EQ(leaf.modulus().size(), 256);
    EXPECT_EQ(leaf.publicExponent(), QByteArray::fromHex("010001"));
    // Skips the 8 characters of Modulus= and hashes the raw bytes, not the hex text. The expected
    // ID is thus the SHA-1 of the modulus as openssl computes it.
    const QByteArray idLine =
        OPENSSL_OK(folder, {"dgst", "-sha1"}, QByteArray::fromHex(modulusLine.mid(8).trimmed()));
    EXPECT_EQ(leaf.PKCS11ID(), QByteArray::fromHex(idLine.mid(idLine.indexOf('=') + 1).trimmed()));

    // The dates written in the certificate, in UTC.
    const QByteArray dates =
        OPENSSL_OK(folder, {"x509", "-in", "leaf.pem", "-noout", "-enddate", "-dateopt", "iso_8601"});
    const QString end = QString::fromLatin1(dates.mid(dates.indexOf('=') + 1).trimmed());
    EXPECT_EQ(leaf.expirationDate(), QDateTime::fromString(end, "yyyy-MM-dd HH:mm:ssZ")) << end.toStdString();
    // Checked on its own because two QDateTime values are equal when they mean the same moment,
    // even in different time zones.
    EXPECT_EQ(leaf.expirationDate().timeSpec(), Qt::UTC);
    EXPECT_LT(leaf.issuingDate(), QDateTime::currentDateTimeUtc());
}

// DER integers are signed, so 0xFF needs a zero byte in front and becomes 02 02 00 ff, while 0x7F
// fits in one byte. Zero has an empty magnitude but still takes one byte in DER, 02 01 00.
TEST_F(QCertificateTest, SerialZeroAndLeadingZeroByte)
{
    PKeyPtr key = makeKey();
    const struct
    {
        long serial;
        const char* magnitude;
        const char* der;
    } cases[] = {{0xFF, "ff", "020200ff"}, {0, "", "020100"}, {0x7F, "7f", "02017f"}};
    for (const auto& c : cases)
    {
        X509Ptr x = makeCertificate("s", key.get(), nullptr, nullptr, c.serial, false);
        QCertificate certificate;
        ASSERT_EQ(certificate.open(x.get(), nullptr), 0u);
        EXPECT_EQ(certificate.serialNumber().toHex(), QByteArray(c.magnitude)) << c.serial;
        EXPECT_EQ(certificate.serialNumberData().toHex(), QByteArray(c.der)) << c.serial;
    }
}

// The count is the difference between two dates, not seconds divided by 86400, and it goes below
// zero once the certificate has expired: one day in the past gives -1.
TEST_F(QCertificateTest, DaysToExpireCountsCalendarDays)
{
    PKeyPtr key = makeKey();
    const struct
    {
        long seconds;
        qint64 days;
    } cases[] = {{5L * 86400, 5}, {-86400, -1}, {40L * 86400, 40}};
    for (const auto& c : cases)
    {
        X509Ptr x = makeCertificate("d", key.get(), nullptr, nullptr, 1, false);
        const QDateTime when = QDateTime::currentDateTime().addSecs(c.seconds);
        // Sets the end date to the current time plus the offset, the same moment that was worked
        // out for the expected date just above.
        X509_gmtime_adj(X509_getm_notAfter(x.get()), c.seconds);
        QCertificate certificate;
        ASSERT_EQ(certificate.open(x.get(), nullptr), 0u);
        EXPECT_EQ(certificate.daysToExpire(), QDate::currentDate().daysTo(when.date())) << c.seconds;
        EXPECT_EQ(certificate.daysToExpire(), c.days) << c.seconds;
    }
}

struct UsageCase
{
    const char* name;
    // Says which extension value belongs to, key usage or extended key usage. It is not looked at
    // when value is null.
    int nid;
    const char* value;
    quint32 keyUsage;
    quint32 extendedKeyUsage;
};

class QCertificateUsage : public QCertificateTest, public ::testing::WithParamInterface<UsageCase>
{
};

INSTANTIATE_TEST_SUITE_P(
    Bits, QCertificateUsage,
    ::testing::Values(UsageCase{"None", NID_undef, nullptr, 0, 0},
                      UsageCase{"digitalSignature", NID_key_usage, "digitalSignature", 0x001, 0},
                      UsageCase{"nonRepudiation", NID_key_usage, "nonRepudiation", 0x002, 0},
                      UsageCase{"keyEncipherment", NID_key_usage, "keyEncipherment", 0x004, 0},
                      UsageCase{"dataEncipherment", NID_key_usage, "dataEncipherment", 0x008, 0},
                      UsageCase{"keyAgreement", NID_key_usage, "keyAgreement", 0x010, 0},
                      UsageCase{"keyCertSign", NID_key_usage, "keyCertSign", 0x020, 0},
                      UsageCase{"cRLSign", NID_key_usage, "cRLSign", 0x040, 0},
                      UsageCase{"encipherOnly", NID_key_usage, "keyAgreement,encipherOnly", 0x090, 0},
                      UsageCase{"decipherOnly", NID_key_usage, "keyAgreement,decipherOnly", 0x110, 0},
                      UsageCase{"SignEncipherDecipherOnly", NID_key_usage,
                                "digitalSignature,keyEncipherment,decipherOnly", 0x105, 0},
                      UsageCase{"ClientAndEmail", NID_ext_key_usage, "clientAuth,emailProtection", 0, 0x1400},
                      UsageCase{"AnyPurposeAlone", NID_ext_key_usage, "anyExtendedKeyUsage", 0, 0},
                      UsageCase{"EveryPurpose", NID_ext_key_usage,
                                "serverAuth,clientAuth,codeSigning,emailProtection,1.3.6.1.5.5.7.3.5,"
                                "1.3.6.1.5.5.7.3.6,1.3.6.1.5.5.7.3.7,timeStamping,OCSPSigning,1.2.3.4",
                                0, 0x3FE00}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

TEST_P(QCertificateUsage, BitsFollowTheExtension)
{
    const UsageCase& c = GetParam();
    PKeyPtr key = makeKey();
    std::vector<std::pair<int, const char*>> extensions;
    // The None row adds nothing, which leaves the certificate without either usage extension.
    if (c.value != nullptr)
        extensions.push_back({c.nid, c.value});
    X509Ptr x = makeCertificate("u", key.get(), nullptr, nullptr, 1, false, extensions);
    QCertificate certificate;
    ASSERT_EQ(certificate.open(x.get(), nullptr), 0u);
    EXPECT_EQ(certificate.keyUsage(), c.keyUsage);
    EXPECT_EQ(certificate.extendedKeyUsage(), c.extendedKeyUsage);
}

// Built by hand because a new X509 starts at version 1 and nothing here raises it. Signing comes
// last, since it covers all the fields set before and also fills in the signature algorithm that
// the DER form needs.
TEST_F(QCertificateTest, VersionOneWithoutExtensions)
{
    PKeyPtr key = makeKey();
    X509Ptr x(X509_new());
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
    NamePtr name = makeName({{"CN", "Old"}});
    X509_set_subject_name(x.get(), name.get());
    X509_set_issuer_name(x.get(), name.get());
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
    X509_set_pubkey(x.get(), key.get());
    X509_sign(x.get(), key.get(), EVP_sha256());
    QCertificate certificate;
    ASSERT_EQ(certificate.open(qopensslDerOf(x.get()), 16), 0u);
    EXPECT_EQ(certificate.version(), "V1");
    // -1 stands for no extension list at all, so code that loops up to this number has to expect a
    // negative value.
    EXPECT_EQ(certificate.getExtensionsNumber(), -1);
    EXPECT_EQ(certificate.keyUsage(), 0u);
    EXPECT_EQ(certificate.extendedKeyUsage(), 0u);
    EXPECT_EQ(certificate.sizeAndTypePubKey(), "ECDSA (256 bits)");
    EXPECT_TRUE(certificate.modulus().isEmpty());
    EXPECT_TRUE(certificate.publicExponent().isEmpty());
    // This is the SHA-1 of no bytes: an elliptic curve key has no modulus, so the hash runs over
    // empty input. Every certificate without an RSA modulus would share this ID.
    EXPECT_EQ(certificate.PKCS11ID().toHex(), QByteArray("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
}

TEST_F(QCertificateTest, DsaKeyUnderDsaWithSha1IsNamedByItsIdentifier)
{
    // DSA keys come in two steps: first the domain parameters, then a key made from them. The
    // second context is created from params, which is why they are freed only after the key
    // exists.
    EVP_PKEY_CTX* paramContext = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY* params = nullptr;
    ASSERT_EQ(EVP_PKEY_paramgen_init(paramContext), 1);
    EVP_PKEY_CTX_set_dsa_paramgen_bits(paramContext, 1024);
    ASSERT_EQ(EVP_PKEY_paramgen(paramContext, &params), 1);
    EVP_PKEY_CTX* keyContext = EVP_PKEY_CTX_new(params, nullptr);
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_keygen_init(keyContext);
    ASSERT_EQ(EVP_PKEY_keygen(keyContext, &raw), 1);
    // From here on the smart pointer owns the key, so raw is not freed by hand.
    PKeyPtr key(raw);
    EVP_PKEY_CTX_free(keyContext);
    EVP_PKEY_free(params);
    EVP_PKEY_CTX_free(paramContext);

    X509Ptr x = makeCertificate("dsa", key.get(), nullptr, nullptr, 1, false);
    QByteArray der = qopensslDerOf(x.get());
    QCertificate plain;
    ASSERT_EQ(plain.open(der, 16), 0u);
    EXPECT_EQ(plain.sizeAndTypePubKey(), "DSA (1024 bits)");
    // The key's algorithm written as dsaWithSHA1 (1.2.840.10040.4.3) instead of dsa (.4.1).
    const QByteArray dsa = QByteArray::fromHex("06072a8648ce380401");
    // The identifier must occur just once, or the replacement would also change another place. Old
    // and new are both 9 bytes long, so the DER lengths around them stay right.
    ASSERT_EQ(der.count(dsa), 1);
    der.replace(dsa, QByteArray::fromHex("06072a8648ce380403"));
    QCertificate old;
    ASSERT_EQ(old.open(der, 16), 0u);
    EXPECT_EQ(old.sizeAndTypePubKey(), "DSA-SHA1 (1024 bits)");
}

TEST_F(QCertificateTest, CaStackAndParents)
{
    QCertificate leaf = opened(path("leaf.pem"));
    QCertificate inter = opened(path("inter.pem"));
    QCertificate root = opened(path("ca.pem"));
    EXPECT_TRUE(leaf.parent().isEmpty());
    // The root goes in first and the intermediate second, yet they read back as intermediate, then
    // root: the certificate added last is the nearest parent.
    EXPECT_EQ(leaf.addCACertificate(root), 0u);
    EXPECT_EQ(leaf.addCACertificate(inter), 0u);
    EXPECT_EQ(chainNames(leaf), chainCas);
    QCertificate parent = leaf.parent();
    EXPECT_EQ(parent.subjectCommonName(), "Test Intermediate");
    // The parent carries the rest of the stack above it, without itself and without the leaf.
    EXPECT_EQ(chainNames(parent), QStringList{"Test Root"});
    // Copies: the sources can go.
    inter.destroy();
    root.destroy();
    EXPECT_EQ(chainNames(leaf), chainCas);

    // The answer does not follow who issued whom. The intermediate issued the leaf and gives
    // false, and so does the root for the intermediate; the leaf gives true for the root, for an
    // empty object and for itself.
    EXPECT_FALSE(leaf.isCACertificate(opened(path("inter.pem"))));
    EXPECT_TRUE(leaf.isCACertificate(opened(path("ca.pem"))));
    EXPECT_FALSE(parent.isCACertificate(opened(path("ca.pem"))));
    EXPECT_TRUE(leaf.isCACertificate(QCertificate()));
    EXPECT_TRUE(leaf.isCACertificate(leaf));
}

TEST_F(QCertificateTest, OpenFromPointersCopiesAndRejectsNull)
{
    QCertificate chain = opened(path("chain.pem"));
    QCertificate copy;
    EXPECT_EQ(copy.open(chain.getX509(), nullptr), 0u);
    // A different pointer with equal bytes shows a real copy, so each object can release its own
    // certificate.
    EXPECT_NE(copy.getX509(), chain.getX509());
    EXPECT_EQ(copy.data(), chain.data());
    // A null certificate is an error, but the former content is dropped all the same. A null
    // stack, as in the first call, is allowed and means no CA certificates.
    EXPECT_EQ(copy.open(nullptr, nullptr), quint32(ZEDKA_ITEM_MISSING));
    EXPECT_TRUE(copy.isEmpty());
}

TEST_F(QCertificateTest, CopiesAndSelfAssignmentKeepTheContent)
{
    QCertificate chain = opened(path("chain.pem"));
    const QByteArray der = chain.data();
    QCertificate copied(chain);
    QCertificate assigned;
    assigned = chain;
    chain = chain;
    EXPECT_EQ(chain.data(), der);
    EXPECT_EQ(chainNames(chain), chainCas);
    // Its own certificate and stack handed back in: copied before they are let go.
    EXPECT_EQ(chain.open(chain.getX509(), nullptr), 0u);
    EXPECT_EQ(chain.data(), der);
    // The stack passed in was null, so the reopened certificate has lost its former parents.
    EXPECT_TRUE(chain.parent().isEmpty());
    // The certificate may be added to its own stack. The walk still ends, because the entry is a
    // copy without a stack of its own.
    chain.addCACertificate(chain);
    EXPECT_EQ(chainNames(chain), QStringList{"Test Leaf"});
    // Both copies were taken before the original was reopened and changed. They still hold the
    // full chain, so copies share no state that a later change can reach.
    for (QCertificate* c : {&copied, &assigned})
    {
        EXPECT_EQ(c->data(), der);
        EXPECT_EQ(chainNames(*c), chainCas);
    }
    assigned = QCertificate();
    EXPECT_TRUE(assigned.isEmpty());
}

// Getters may be called on an empty object without a check: they answer with empty values, zeros
// or a fixed text instead of failing.
TEST_F(QCertificateTest, EmptyObjectAnswersEmptyValues)
{
    QCertificate empty;
    QByteArray out;
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.getX509(), nullptr);
    // Saving nothing counts as success, so a caller who must have a certificate has to test
    // isEmpty() or the size of the output.
    EXPECT_EQ(empty.save(out, true, 16), 0u);
    EXPECT_TRUE(out.isEmpty());
    EXPECT_TRUE(empty.data().isEmpty());
    EXPECT_TRUE(empty.serialNumber().isEmpty());
    EXPECT_TRUE(empty.serialNumberData().isEmpty());
    EXPECT_TRUE(empty.issuerData().isEmpty());
    EXPECT_TRUE(empty.subjectCommonName().isEmpty());
    EXPECT_TRUE(empty.issuerUPN().isEmpty());
    EXPECT_TRUE(empty.subjectEmails().isEmpty());
    EXPECT_TRUE(empty.subjectLabel().isEmpty());
    EXPECT_FALSE(empty.expirationDate().isValid());
    // 0 is also what a certificate that ends today would give; expirationDate().isValid() tells
    // the two apart.
    EXPECT_EQ(empty.daysToExpire(), 0);
    EXPECT_TRUE(empty.version().isEmpty());
    EXPECT_TRUE(empty.modulus().isEmpty());
    EXPECT_TRUE(empty.publicExponent().isEmpty());
    // Empty here, unlike the hash of no bytes that a certificate without an RSA key gives.
    EXPECT_TRUE(empty.PKCS11ID().isEmpty());
    EXPECT_TRUE(empty.digest(1).isEmpty());
    EXPECT_TRUE(empty.digest(2).isEmpty());
    EXPECT_EQ(empty.sizeAndTypePubKey(), "Undefined (0 bits)");
    EXPECT_EQ(empty.keyUsage(), 0u);
    EXPECT_EQ(empty.extendedKeyUsage(), 0u);
    EXPECT_EQ(empty.getExtensionsNumber(), -1);
    EXPECT_TRUE(empty.parent().isEmpty());
    EXPECT_TRUE(empty.isCACertificate(opened(path("ca.pem"))));
    QVector<int> types;
    QVector<QString> values;
    // The return value is 0 here as it is for a full subject, so only the vectors show whether
    // anything was found.
    EXPECT_EQ(empty.subject(types, values), 0);
    EXPECT_TRUE(types.isEmpty());
}
} // namespace

} // namespace qcertificate_test
