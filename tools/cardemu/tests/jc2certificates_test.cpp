// --cert and --acert: certificates from PEM or DER files, what is refused, and
// the labels and iDs they get.
#include "cardemu/Jc2Certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
using CardEmu::Bytes;

// Makes certificate files in memory and on disk and checks what the emulator accepts from them.
// Der and Pem produce the inputs, and each Row pairs one input with the kind asked for and the
// expected verdict of CertificateDer. The last test walks ParseJc2CertificateOption along an
// argument list, where the index, the certificate list and the error text are shared by successive
// calls. Der makes a new key on every call, so two results differ and a test must keep the one it
// wants to compare.
Bytes Der()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Extra"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // Signing comes last because the signature covers all the fields set above; a later change
    // would invalidate it.
    X509_sign(cert, key, EVP_sha256());
    unsigned char* out = nullptr;
    const int length = i2d_X509(cert, &out);
    // i2d_X509 returns a negative length on failure, which max turns into an empty result.
    Bytes der(out, out + std::max(length, 0));
    OPENSSL_free(out);
    X509_free(cert);
    EVP_PKEY_free(key);
    return der;
}

Bytes Pem(const char* label, const Bytes& der)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio(bio, label, "", der.data(), static_cast<long>(der.size()));
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own buffer, so the bytes are copied before the BIO is
    // freed.
    Bytes pem(data, data + length);
    BIO_free(bio);
    return pem;
}

// An attribute certificate's outer shape is all the emulator looks at.
const Bytes kAttribute{0x30, 0x06, 0x30, 0x00, 0x30, 0x00, 0x03, 0x00};

struct Row
{
    // Also becomes part of the test name, so it must be unique and consist of letters and digits.
    const char* name;
    // A function rather than bytes, so that keys and certificates are made when the test runs and
    // not while static objects are set up.
    std::function<Bytes()> file;
    // The kind the caller asks for, not what the file holds: CertificatePemAsAttribute sets it for
    // an ordinary certificate.
    bool attribute;
    bool accepted;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes, so it must stay in Row's namespace.
void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

const Row rows[] = {
    {"CertificateDer", [] { return Der(); }, false, true},
    {"CertificatePem", [] { return Pem("CERTIFICATE", Der()); }, false, true},
    {"AttributeDer", [] { return kAttribute; }, true, true},
    {"AttributePem", [] { return Pem("ATTRIBUTE CERTIFICATE", kAttribute); }, true, true},
    {"CertificatePemAsAttribute", [] { return Pem("CERTIFICATE", Der()); }, true, false},
    {"AttributeAsCertificate", [] { return kAttribute; }, false, false},
    {"TrailingBytes",
     []
     {
         Bytes b = Der();
         // A single byte after a complete certificate is enough for the whole file to be refused;
         // it is not trimmed.
         b.push_back(0);
         return b;
     },
     false, false},
    {"Empty", [] { return Bytes{}; }, false, false},
    {"Text",
     [] {
         return Bytes{'h', 'e', 'l', 'l', 'o'};
     },
     true, false},
};

class CertificateFile : public ::testing::TestWithParam<Row>
{
};

TEST_P(CertificateFile, GivesTheDerOrNothing)
{
    const Row& row = GetParam();
    const Bytes file = row.file();
    const Bytes der = CardEmu::CertificateDer(file, row.attribute);
    EXPECT_EQ(!der.empty(), row.accepted);
    if (row.accepted)
    {
        // 0x30 is the SEQUENCE tag that opens the DER form, whereas PEM text starts with a dash,
        // 0x2D.
        EXPECT_EQ(der[0], 0x30);
        EXPECT_EQ(der, row.attribute ? kAttribute : (file[0] == 0x30 ? file : der));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CertificateFile, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

TEST(CertificateOptions, LabelsAndIdsInOptionOrder)
{
    char dir[] = "/tmp/jc2certs-XXXXXX";
    // mkdtemp writes the final name over the X characters, so dir has to be a writable array.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string cert = std::string(dir) + "/user.cert.pem";
    const std::string ac = std::string(dir) + "/role.der";
    const Bytes der = Der();
    const Bytes pem = Pem("CERTIFICATE", der);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // parser opens it.
    std::ofstream(cert, std::ios::binary) << std::string(pem.begin(), pem.end());
    std::ofstream(ac, std::ios::binary) << std::string(kAttribute.begin(), kAttribute.end());
    std::string args[] = {
        "cardemu", "--cert", cert, "--acert", ac, "--acert", cert, "--cert", dir + std::string("/none"),
        "--trace", "--cert"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    const int argc = static_cast<int>(argv.size());
    std::vector<CardEmu::Pkcs15::Certificate> out;
    std::string error;
    int i = 1;
    ASSERT_TRUE(CardEmu::ParseJc2CertificateOption(argc, argv.data(), i, out, error));
    // After success the index rests on the file name just taken, so the next option is one
    // further: 1 to 2, then 3 to 4.
    EXPECT_EQ(i, 2);
    ASSERT_TRUE(CardEmu::ParseJc2CertificateOption(argc, argv.data(), ++i, out, error));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].label, "user.cert");
    EXPECT_EQ(out[0].der, der);
    EXPECT_FALSE(out[0].attribute);
    EXPECT_EQ(out[0].id, (Bytes{0xC0, 0x01}));
    EXPECT_EQ(out[1].label, "role");
    EXPECT_TRUE(out[1].attribute);
    // Both kinds share one numbering: the certificate got C0 01 and the attribute certificate C0
    // 02. Labels are the file name without directory and last extension.
    EXPECT_EQ(out[1].id, (Bytes{0xC0, 0x02}));
    // A certificate given as an attribute certificate, a missing file: refused with the reason.
    EXPECT_FALSE(CardEmu::ParseJc2CertificateOption(argc, argv.data(), ++i, out, error));
    EXPECT_NE(error.find("no attribute certificate in"), std::string::npos);
    i = 7;
    EXPECT_FALSE(CardEmu::ParseJc2CertificateOption(argc, argv.data(), i, out, error));
    EXPECT_NE(error.find("/none"), std::string::npos);
    // Not one of these options; the last one without its file.
    error.clear();
    i = 9;
    EXPECT_FALSE(CardEmu::ParseJc2CertificateOption(argc, argv.data(), i, out, error));
    EXPECT_TRUE(error.empty());
    i = 10;
    EXPECT_FALSE(CardEmu::ParseJc2CertificateOption(argc, argv.data(), i, out, error));
    EXPECT_EQ(error, "--cert needs a file");
    // None of the refused calls added an entry.
    EXPECT_EQ(out.size(), 2u);
    // The files go first, because rmdir removes only an empty directory.
    std::remove(cert.c_str());
    std::remove(ac.c_str());
    rmdir(dir);
}
} // namespace
