/*
 * Builds CMS messages, CRMF requests and PKCS #10 requests from command-line arguments and files,
 * and writes the result to the named output file. runRequestCommand matches the command and parses
 * its options before any file is opened. The builders then run inside guarded, which turns their
 * exceptions into a printed line and a result code. CMS signing is split in two: writeCms
 * assembles the message, and a callback from the caller signs the bytes, so the private key stays
 * out of the assembly.
 */
#include "ProbeRequests.h"

#include "CRMFRequest.h"
#include "PKCS10Request.h"
#include "P7SignedData.h"
#include "QCertificate.h"
#include "QDigitalID.h"
#include "ResultCodes.h"

#include <QFile>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace
{
const quint32 kGeneralError = 0x5; // CKR_GENERAL_ERROR: the builder threw

// Lets unique_ptr release OpenSSL keys, so the early returns and exceptions in the builders below
// do not leak them.
struct PKeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// An empty file is a success with empty bytes; false means that the file could not be opened, and
// then the bytes are left alone.
bool readFile(const QString& name, QByteArray* bytes)
{
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    *bytes = file.readAll();
    return true;
}

// Writes what a command made and prints "<what> <bytes> bytes".
quint32 writeResult(const QString& name, const std::string& bytes, const char* what, QTextStream& out)
{
    // Opening for writing truncates an existing file, so a failed write does not leave the old
    // contents behind. Fewer bytes written than asked is treated like a failure to open.
    QFile file(name);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()))
        return ZEDKA_FILE_ACCESS_FAILED;
    out << what << " " << bytes.size() << " bytes\n";
    return 0;
}

// Returns a key parameter as big-endian bytes without leading zeros: the common exponent 65537
// becomes the three bytes 01 00 01. "n" is the modulus and "e" the public exponent. A parameter
// that the key does not have gives an empty string.
std::string keyNumber(const EVP_PKEY* key, const char* name)
{
    // It must start as null: OpenSSL then allocates the number, and this function has to free it.
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1)
        return std::string();
    std::string bytes(size_t(BN_num_bytes(number)), '\0');
    BN_bn2bin(number, reinterpret_cast<unsigned char*>(&bytes[0]));
    BN_free(number);
    return bytes;
}

// The RSA key of a PEM file: a private key, a certificate or a public key, as asked.
PKeyPtr readPemKey(const QString& name, bool privateKey)
{
    QByteArray pem;
    if (!readFile(name, &pem))
        return nullptr;
    // Each attempt gets a new BIO over the same bytes. A failed parse consumes its input, so a
    // shared BIO would leave the second attempt nothing to read.
    auto read = [&](auto reader) -> EVP_PKEY*
    {
        BIO* bio = BIO_new_mem_buf(pem.constData(), pem.size());
        EVP_PKEY* key = reader(bio);
        BIO_free(bio);
        return key;
    };
    EVP_PKEY* key = nullptr;
    if (privateKey)
        key = read([](BIO* bio) { return PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr); });
    else
    {
        key = read(
            [](BIO* bio) -> EVP_PKEY*
            {
                X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
                // X509_get_pubkey hands out a reference of its own, so the key stays valid after
                // the certificate is freed. Freeing a null certificate does nothing.
                EVP_PKEY* inside = certificate ? X509_get_pubkey(certificate) : nullptr;
                X509_free(certificate);
                return inside;
            });
        // Only when the file holds no readable certificate is it tried as a bare public key.
        if (key == nullptr)
            key = read([](BIO* bio) { return PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr); });
    }
    PKeyPtr owned(key);
    // The requests are built from modulus and exponent, which other key types lack, so an EC key
    // ends up as null, just like an unreadable file.
    if (owned && EVP_PKEY_get_base_id(owned.get()) != EVP_PKEY_RSA)
        owned.reset();
    return owned;
}

// KEYWORD=VALUE (or KIND=VALUE) items of a request.
bool parseNameItem(const QString& text, int type, certlib::RequestNameList* items)
{
    // Splits at the first equals sign: "CN=a=b" gives the name CN and the value a=b. "CN=" is
    // accepted with an empty value, while "=x" and text without the sign are refused.
    const int equals = text.indexOf(QLatin1Char('='));
    if (equals <= 0)
        return false;
    certlib::RequestNameEntry entry;
    entry.name = text.left(equals).toUtf8().toStdString();
    entry.value = text.mid(equals + 1).toUtf8().toStdString();
    entry.type = type;
    items->push_back(entry);
    return true;
}

// Options shared by both request kinds. The id and the validity are filled only for CRMF; validity
// is either empty or holds exactly two strings.
struct RequestOptions
{
    certlib::RequestNameList subject;
    certlib::RequestNameList altNames;
    bool hasId = false;
    int id = 0;
    QStringList validity;
};

// Subject items are UTF8String (2), alternative names take encoding 0.
bool parseRequestOptions(const QStringList& args, bool crmf, RequestOptions* options)
{
    for (int i = 0; i < args.size(); ++i)
    {
        const QString& option = args.at(i);
        // Starts as "a value follows this option" and ends as "this option was understood". An
        // option in last place without its value therefore falls through to the refusal.
        bool ok = i + 1 < args.size();
        if (option == "--subject" && ok)
            ok = parseNameItem(args.at(++i), 2, &options->subject);
        else if (option == "--san" && ok)
            ok = parseNameItem(args.at(++i), 0, &options->altNames);
        else if (crmf && option == "--id" && ok)
        {
            options->id = args.at(++i).toInt(&ok);
            options->hasId = ok;
        }
        else if (crmf && option == "--validity" && i + 2 < args.size())
        {
            // Takes two values at once. For --validity A B --id 7 the index goes from 0 to 2 here,
            // and the loop's own step moves it to --id at 3. The texts are not checked at this
            // point.
            options->validity = args.mid(i + 1, 2);
            i += 2;
        }
        else
            ok = false;
        if (!ok)
            return false;
    }
    // CRMF cannot do without an id, so leaving out --id is a parse failure. PKCS #10 has no such
    // rule.
    return !crmf || options->hasId;
}

// Runs a builder step; its exception becomes "error <text>" and 0x5.
quint32 guarded(QTextStream& out, const std::function<quint32()>& work)
{
    // Builder errors arrive as exceptions, whereas file errors come back as plain result codes
    // from the work itself and pass through unchanged.
    try
    {
        return work();
    }
    catch (const std::exception& e)
    {
        out << "error " << QString::fromStdString(e.what()) << "\n";
        return kGeneralError;
    }
}

quint32 crmfRequest(const QStringList& args, const RequestOptions& options, QTextStream& out)
{
    // The public half is enough because nothing is signed here, so a certificate or a public key
    // file will do.
    const PKeyPtr key = readPemKey(args.at(1), false);
    if (!key)
        return ZEDKA_INVALID_FORMAT;
    return guarded(out,
                   [&]() -> quint32
                   {
                       certlib::CRMFRequest request(options.id);
                       request.SetSubject(options.subject);
                       if (!options.altNames.empty())
                           request.SetSubjectAltName(options.altNames);
                       if (!options.validity.isEmpty())
                           request.SetValidity(options.validity.at(0).toStdString(),
                                               options.validity.at(1).toStdString());
                       request.SetPublicKey(keyNumber(key.get(), "n"), keyNumber(key.get(), "e"));
                       const std::string der = request.GetCertReqMsg();
                       return writeResult(args.at(2), der, "crmf", out);
                   });
}

// The request of the software enrolment: SHA-1 with RSA over the request info.
quint32 pkcs10Request(const QStringList& args, const RequestOptions& options, QTextStream& out)
{
    // The private key is required, since the request carries a signature made with it.
    const PKeyPtr key = readPemKey(args.at(1), true);
    if (!key)
        return ZEDKA_INVALID_FORMAT;
    return guarded(
        out,
        [&]() -> quint32
        {
            using asn1_tevra::CBinString;
            certlib::PKCS10Request request;
            request.SetSubject(options.subject);
            request.SetSubjectAltName(options.altNames);
            request.SetPublicKey(CBinString(keyNumber(key.get(), "n")),
                                 CBinString(keyNumber(key.get(), "e")));
            // Taken only after subject, alternative names and public key are set, because these
            // are the bytes that get signed. A later change to any of them would no longer match
            // the signature.
            const std::string info = request.GetCertificationRequestInfo();
            // The key size is the upper limit for a signature, 256 bytes for a 2048-bit key.
            // EVP_DigestSign reads the length as capacity and stores the real size in it, and the
            // resize below trims to that.
            std::string signature(size_t(EVP_PKEY_get_size(key.get())), '\0');
            size_t length = signature.size();
            EVP_MD_CTX* context = EVP_MD_CTX_new();
            const bool signedOk =
                EVP_DigestSignInit(context, nullptr, EVP_sha1(), nullptr, key.get()) == 1 &&
                EVP_DigestSign(context, reinterpret_cast<unsigned char*>(&signature[0]), &length,
                               reinterpret_cast<const unsigned char*>(info.data()), info.size()) == 1;
            // Freed before the outcome is tested, so that both paths release it.
            EVP_MD_CTX_free(context);
            if (!signedOk)
                return ZEDKA_INVALID_FORMAT;
            signature.resize(length);
            // This identifier has to agree with the digest and key type used for signing above.
            // Changing only one of them would give a request whose signature does not verify.
            static const unsigned char kSha1WithRsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                         0x0D, 0x01, 0x01, 0x05};
            request.SetSignature(CBinString(kSha1WithRsa, sizeof kSha1WithRsa), CBinString(signature));
            const std::string der = request.GetCertificationRequest();
            return writeResult(args.at(2), der, "p10", out);
        });
}

quint32 digitalIdCms(const QStringList& args, const CmsOptions& options, QTextStream& out)
{
    QDigitalID id;
    // The steps are chained through the result code, so the input is read only once the ID has
    // opened, and the first failure is the one returned.
    quint32 rv = id.open(args.at(1), args.at(2));
    QByteArray content;
    if (rv == 0 && !readFile(args.at(4), &content))
        rv = ZEDKA_FILE_ACCESS_FAILED;
    if (rv != 0)
        return rv;
    const QByteArray certificate = id.certificate().data();
    // The empty signer name makes writeCms print the mechanism name from the builder. The lambda
    // borrows the opened ID, which is fine because writeCms calls it before returning.
    return writeCms(
        content, options, certificate.toStdString(), QString(),
        [&](const std::string& data, std::string* signature)
        {
            QByteArray bytes;
            const quint32 signedRv = id.signData(QByteArray(data.data(), int(data.size())), &bytes);
            *signature = bytes.toStdString();
            return signedRv;
        },
        args.at(5), out);
}
} // namespace

// Options are stored as they are read, so after false the struct may be partly filled and should
// not be used. Options left out keep the defaults of CmsOptions.
bool parseCmsOptions(const QStringList& args, bool allowTypeAndDetached, CmsOptions* options)
{
    for (int i = 0; i < args.size(); ++i)
    {
        // Says whether a value follows. --detached takes none and sets this back to true itself,
        // so it may also stand last.
        bool ok = i + 1 < args.size();
        if (allowTypeAndDetached && args.at(i) == "--type" && ok)
            options->type = args.at(++i).toInt(&ok);
        else if (args.at(i) == "--signing-time" && ok)
        {
            options->signingTime = args.at(++i).toLongLong(&ok);
            options->withSigningTime = true;
        }
        else if (allowTypeAndDetached && args.at(i) == "--detached")
            options->detached = ok = true;
        else
            ok = false;
        if (!ok)
            return false;
    }
    return true;
}

quint32 writeCms(const QByteArray& content, const CmsOptions& options, const std::string& certificateDer,
                 const QString& signerName,
                 const std::function<quint32(const std::string&, std::string*)>& sign,
                 const QString& fileName, QTextStream& out)
{
    return guarded(out,
                   [&]() -> quint32
                   {
                       P7::P7Data data(content.toStdString(), options.detached);
                       P7::P7SignedData signedData(data);
                       asn1_tevra::pkcs6::Attributes extra;
                       // The signing time must be in the attributes before the signer is
                       // constructed from them, as the data to sign is derived from that signer.
                       if (options.withSigningTime)
                           P7SignerInfo::SetSigningTime(extra, time_t(options.signingTime));
                       P7SignerInfo signer(options.type, signedData, extra);
                       // Printed before signing, so the chosen type is visible even when the
                       // signature fails.
                       out << "signer type=" << options.type << " "
                           << (signerName.isEmpty() ? QString::fromStdString(signer.getMechanismName())
                                                    : signerName)
                           << "\n";
                       std::string signature;
                       // A result code other than 0 stops here, before the output file is opened,
                       // so an existing file keeps its contents.
                       const quint32 signedRv = sign(signedData.GetDataToSign(signer), &signature);
                       if (signedRv != 0)
                           return signedRv;
                       signer.SetSignature(certificateDer, signature);
                       signedData.AddSignerInfo(signer);
                       signedData.AddCertificate(certificateDer);
                       const std::string message = signedData.GetContentInfo();
                       return writeResult(fileName, message, "cms", out);
                   });
}

bool runRequestCommand(const QStringList& args, QTextStream& out, quint32* rv)
{
    const QString command = args.value(0);
    CmsOptions cms;
    RequestOptions request;
    // The name is tested before the options, so only the matching command's options are parsed. If
    // they are malformed, no later name matches and the answer is false with *rv untouched.
    // digitalid without --cms is not taken here.
    if (command == "digitalid" && args.size() >= 6 && args.at(3) == "--cms" &&
        parseCmsOptions(args.mid(6), false, &cms))
        *rv = digitalIdCms(args, cms, out);
    else if (command == "crmf" && args.size() >= 3 && parseRequestOptions(args.mid(3), true, &request))
        *rv = crmfRequest(args, request, out);
    else if (command == "p10" && args.size() >= 3 && parseRequestOptions(args.mid(3), false, &request))
        *rv = pkcs10Request(args, request, out);
    else
        return false;
    return true;
}
