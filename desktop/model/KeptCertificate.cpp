#include "KeptCertificate.h"

#include "SoftwareKeyFile.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

namespace KeptCertificate
{
namespace
{
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The server sends the end-user certificate as DER and the others as PEM; either is read.
X509Ptr certificateOf(const QByteArray& base64)
{
    const QByteArray bytes = QByteArray::fromBase64(base64);
    BioPtr bio(BIO_new_mem_buf(bytes.constData(), bytes.size()), &BIO_free);
    X509Ptr certificate(nullptr, &X509_free);
    if (bio == nullptr)
        return certificate;
    certificate.reset(!bytes.isEmpty() && bytes.at(0) == 0x30
                          ? d2i_X509_bio(bio.get(), nullptr)
                          : PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    return certificate;
}

QByteArray pemOf(X509* certificate)
{
    BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (bio == nullptr || PEM_write_bio_X509(bio.get(), certificate) != 1)
        return QByteArray();
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, int(length));
}

QByteArray derOf(X509* certificate)
{
    unsigned char* out = nullptr;
    const int length = i2d_X509(certificate, &out);
    if (length <= 0)
        return QByteArray();
    QByteArray der(reinterpret_cast<const char*>(out), length);
    OPENSSL_free(out);
    return der;
}

QByteArray modulusOf(X509* certificate)
{
    BIGNUM* n = nullptr;
    QByteArray bytes;
    if (EVP_PKEY_get_bn_param(X509_get0_pubkey(certificate), OSSL_PKEY_PARAM_RSA_N, &n) == 1)
    {
        bytes.resize(BN_num_bytes(n));
        BN_bn2bin(n, reinterpret_cast<unsigned char*>(bytes.data()));
    }
    BN_free(n);
    ERR_clear_error();
    return bytes;
}
} // namespace

QString pathFor(const QString& orderID)
{
    QString name = orderID;
    name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9-]")), QStringLiteral("_"));
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/zedka/kept-certificates/") + name + QStringLiteral(".pem");
}

QString keep(const QString& orderID, const CertificateChain& chain)
{
    const QList<QByteArray> users = chain.getCertsMY_List();
    if (users.isEmpty())
        return QString();
    X509Ptr user = certificateOf(users.first());
    if (user == nullptr)
        return QString();
    QByteArray pem = pemOf(user.get());
    for (const QByteArray& item : chain.getCertsCA_List() + chain.getCertsROOT_List())
        if (X509Ptr ca = certificateOf(item))
            pem += pemOf(ca.get());
    const QString path = pathFor(orderID);
    const QString folder = QFileInfo(path).absolutePath();
    // The folder is the user's own: nobody else lists what was kept.
    if (!QDir().mkpath(folder) ||
        !QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return QString();
    // Written whole under a new name, then put in the place of what was kept before.
    const QString fresh = path + QStringLiteral(".new");
    QFile::remove(fresh);
    QString reason;
    if (SoftwareKeyFile::writeNew(fresh, pem, &reason) != SoftwareKeyFile::Written::Yes)
        return QString();
    if (std::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(path).constData()) != 0)
    {
        QFile::remove(fresh);
        return QString();
    }
    return path;
}

bool load(const QString& orderID, CertificateChain* chain, QByteArray* modulus)
{
    QFile file(pathFor(orderID));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray pem = file.read(1 << 20);
    BioPtr bio(BIO_new_mem_buf(pem.constData(), pem.size()), &BIO_free);
    if (bio == nullptr)
        return false;
    CertificateChain read;
    bool first = true;
    while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
    {
        X509Ptr certificate(next, &X509_free);
        if (first)
        {
            *modulus = modulusOf(certificate.get());
            read.setCertsMY_List(derOf(certificate.get()).toBase64());
        }
        else
        {
            read.setCertsCA_List(derOf(certificate.get()).toBase64());
        }
        first = false;
    }
    ERR_clear_error();
    if (first || modulus->isEmpty())
        return false;
    *chain = read;
    return true;
}

void forget(const QString& orderID)
{
    QFile::remove(pathFor(orderID));
}
} // namespace KeptCertificate
