// What the certificate-request and CMS tests share: hexadecimal byte rows, error texts, and one
// RSA-2048 key with its self-signed certificate, made by the openssl program once per build tree.
#pragma once

#include "CertificateRequest.h"
#include "DerString.h"
#include "OpensslTool.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace certtest
{

// "30 0B 06 ..." to raw bytes; blanks are skipped.
inline std::string Bytes(const std::string& hexText)
{
    std::string out;
    for (size_t i = 0; i < hexText.size();)
    {
        if (hexText[i] == ' ')
        {
            ++i;
            continue;
        }
        // Each step takes two digits: for "30 0B" the byte 0x30 at index 0, then the blank, then
        // 0x0B at index 3. Text that is no hexadecimal number makes stoi throw.
        out += static_cast<char>(std::stoi(hexText.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return out;
}

// Upper-case pairs separated by blanks.
inline std::string HexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        // Going through unsigned char keeps the table index within 0 to 15 for bytes from 0x80 up;
        // 0xC1 gives digits[12] and digits[1], "C1".
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        // With no blank before the first byte, byte n starts at character 3 * n. Tests rely on
        // this when they divide a found text position by 3 to get a byte offset.
        if (i)
            out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline asn1_tevra::CBinString Hex(const std::string& hexText)
{
    return asn1_tevra::CBinString(Bytes(hexText));
}

inline std::string ToHex(const asn1_tevra::CBinString& bytes)
{
    return HexOf(bytes);
}

// One DER element with its length computed from the content, so nested calls build a structure
// from the inside out: Tlv(0x30, Bytes("05 00")) is 30 02 05 00.
inline std::string Tlv(unsigned long tag, const std::string& content)
{
    return asn1_tevra::CDerString(tag, asn1_tevra::CBinString(content));
}

// The text of the runtime error the call throws.
inline std::string ErrorOf(const std::function<void()>& call)
{
    // Exceptions of other types pass through and fail the calling test, while a call that throws
    // nothing shows up as a text mismatch.
    try
    {
        call();
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return "(no error)";
}

// The type numbers are 0 IA5String, 1 PrintableString, 2 UTF8String and 3 OCTET STRING. Values may
// hold NUL bytes, because the strings carry their length.
inline certlib::RequestNameEntry Entry(const std::string& name, const std::string& value, int type)
{
    certlib::RequestNameEntry e;
    e.name = asn1_tevra::CBinString(name);
    e.value = asn1_tevra::CBinString(value);
    e.type = type;
    return e;
}

inline std::string ReadAll(const QString& path)
{
    return fileBytes(path).toStdString();
}

inline bool WriteAll(const QString& path, const std::string& bytes)
{
    return writeBytes(path, QByteArray(bytes.data(), int(bytes.size())));
}

// An RSA key's number ("n", "e") as unsigned big-endian bytes.
inline std::string KeyNumber(const EVP_PKEY* key, const char* name)
{
    // A null pointer makes OpenSSL allocate the number, which is why it is freed below. A failed
    // lookup gives an empty string.
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1)
        return std::string();
    // BN_bn2bin writes no sign byte, so a 2048-bit modulus takes 256 bytes with its top bit set; a
    // caller who wants a leading 00 has to add it.
    std::string out(size_t(BN_num_bytes(number)), '\0');
    BN_bn2bin(number, reinterpret_cast<unsigned char*>(&out[0]));
    BN_free(number);
    return out;
}

struct PKeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// key.pem (RSA-2048), cert.pem and cert.der (self-signed over it) in a folder shared by the tests.
struct TestSigner
{
    QString folder;
    PKeyPtr key;
    std::string certificateDer;

    // RSA PKCS #1 v1.5 over the digest.
    std::string Sign(const std::string& data, const EVP_MD* digest) const
    {
        // EVP_PKEY_get_size gives the largest possible signature, 256 bytes for this key.
        // EVP_DigestSign reads length as the room available and sets it to the bytes written.
        std::string signature(size_t(EVP_PKEY_get_size(key.get())), '\0');
        size_t length = signature.size();
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        const bool ok = EVP_DigestSignInit(context, nullptr, digest, nullptr, key.get()) == 1 &&
                        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(&signature[0]), &length,
                                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
        EVP_MD_CTX_free(context);
        // This check does not stop the test; after a failure the caller gets an empty signature.
        EXPECT_TRUE(ok);
        signature.resize(ok ? length : 0);
        return signature;
    }
};

inline const TestSigner& SharedSigner()
{
    // The static makes one signer per test process, loaded on the first call.
    static const TestSigner signer = []
    {
        TestSigner s;
        s.folder = sharedFixtureFolder(
            QStringLiteral("certlib-rsa2048"),
            [](const QString& dir)
            {
                OPENSSL_OK(dir, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem",
                                 "-out", "cert.pem", "-days", "3650", "-subj",
                                 "/CN=Zedka CMS Test/O=Kelmo/C=BR", "-set_serial", "0x00C0FFEE"});
                OPENSSL_OK(dir, {"x509", "-in", "cert.pem", "-outform", "DER", "-out", "cert.der"});
            });
        s.certificateDer = ReadAll(s.folder + "/cert.der");
        FILE* file = fopen(QFile::encodeName(s.folder + "/key.pem").constData(), "r");
        if (file)
        {
            // No passphrase callback is needed because the key was written with -nodes,
            // unencrypted.
            s.key.reset(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
            fclose(file);
        }
        return s;
    }();
    // These checks stand outside the initialiser, so a missing key or certificate is reported in
    // each test that asks for the signer, not just in the first.
    EXPECT_TRUE(signer.key) << "no key in " << signer.folder.toStdString();
    EXPECT_FALSE(signer.certificateDer.empty());
    return signer;
}

} // namespace certtest
