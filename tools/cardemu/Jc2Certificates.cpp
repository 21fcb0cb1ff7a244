/*
 * Turns certificate files into entries for the token: the option parser reads the file, gets DER
 * out of PEM or takes the bytes as they are, and lets through only a single whole SEQUENCE. Public
 * certificates must also parse as X.509, while attribute certificates get the structural check
 * alone. A refused file leaves the caller's list unchanged.
 */
#include "cardemu/Jc2Certificates.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>

namespace CardEmu
{

namespace
{
constexpr std::uint8_t kIdPrefix = 0xC0;

// One outer SEQUENCE that covers the bytes exactly.
bool WholeSequence(const Bytes& der)
{
    if (der.size() < 2 || der[0] != 0x30)
        return false;
    // A byte under 0x80 is the length itself; otherwise its low bits count the length bytes that
    // follow. 30 82 01 0A has n = 2 and length 266, so the whole must be 4 + 266 = 270 bytes.
    std::size_t length = der[1];
    std::size_t header = 2;
    if (length & 0x80)
    {
        const std::size_t n = length & 0x7F;
        if (n == 0 || n > 3 || der.size() < 2 + n)
            return false;
        length = 0;
        for (std::size_t k = 0; k < n; ++k)
            length = length << 8 | der[2 + k];
        header += n;
    }
    return header + length == der.size();
}

Bytes FromPem(const Bytes& file, const char* label)
{
    BIO* bio = BIO_new_mem_buf(file.data(), static_cast<int>(file.size()));
    unsigned char* data = nullptr;
    long length = 0;
    Bytes der;
    if (bio != nullptr && PEM_bytes_read_bio(&data, &length, nullptr, label, bio, nullptr, nullptr) == 1)
        der.assign(data, data + length);
    OPENSSL_free(data);
    BIO_free(bio);
    return der;
}

std::string Stem(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    // A leading dot is kept: .pem stays .pem, while a.b.pem becomes a.b.
    if (dot != std::string::npos && dot != 0)
        name.erase(dot);
    return name;
}
} // namespace

Bytes CertificateDer(const Bytes& file, bool attribute)
{
    Bytes der = FromPem(file, attribute ? "ATTRIBUTE CERTIFICATE" : PEM_STRING_X509);
    if (der.empty())
        der = file;
    if (!WholeSequence(der))
        return {};
    if (!attribute)
    {
        const unsigned char* p = der.data();
        // d2i_X509 moves p past what it parsed, so p at the end shows that the certificate used up
        // the bytes.
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        const bool whole = x != nullptr && p == der.data() + der.size();
        X509_free(x);
        if (!whole)
            return {};
    }
    return der;
}

bool ParseJc2CertificateOption(int argc, char** argv, int& i, std::vector<Pkcs15::Certificate>& out,
                               std::string& error)
{
    const std::string a = argv[i];
    if (a != "--cert" && a != "--acert")
        return false;
    if (i + 1 >= argc || argv[i + 1][0] == '\0')
    {
        error = a + " needs a file";
        return false;
    }
    const std::string path = argv[++i];
    std::ifstream in(path, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Pkcs15::Certificate c;
    c.attribute = a == "--acert";
    c.der = CertificateDer(file, c.attribute);
    if (!in.good() && !in.eof())
        c.der.clear();
    if (c.der.empty())
    {
        error = "no " + std::string(c.attribute ? "attribute " : "") + "certificate in " + path;
        return false;
    }
    c.label = Stem(path);
    // The number follows out's size, so entries already in it are counted too.
    c.id = {kIdPrefix, static_cast<std::uint8_t>(out.size() + 1)};
    out.push_back(c);
    return true;
}

} // namespace CardEmu
