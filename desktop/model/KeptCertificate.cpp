/*
 * Turns a certificate chain into one PEM file per order and back. keep, load and forget all find
 * the file through pathFor, so they must be given the same order text. Position carries the
 * meaning: the user's certificate is written first, and load tells it from the others by that
 * alone. Roots are therefore read back into the CA list.
 */
#include "KeptCertificate.h"

#include "QCertificate.h"
#include "SoftwareKeyFile.h"

#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>

namespace KeptCertificate
{
namespace
{
const int formatDer = 16; // what QCertificate::open reads as DER or PEM, by the first byte
const int formatPem = 32;
const QByteArray pemEnd = "-----END CERTIFICATE-----";
} // namespace

QString pathFor(const QString& orderID)
{
    QString name = orderID;
    // An order "A/1.2" becomes "A_1_2", so no slash or dot of the order can lead out of the
    // folder.
    name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9-]")), QStringLiteral("_"));
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/zedka/kept-certificates/") + name + QStringLiteral(".pem");
}

QString keep(const QString& orderID, const CertificateChain& chain)
{
    const QList<QByteArray> users = chain.getCertsMY_List();
    QCertificate user;
    if (users.isEmpty() || user.open(QByteArray::fromBase64(users.first()), formatDer) != 0)
        return QString();
    QByteArray pem;
    user.save(pem, false, formatPem);
    for (const QByteArray& item : chain.getCertsCA_List() + chain.getCertsROOT_List())
    {
        // A CA item that does not read is skipped, while an unreadable user certificate has
        // already ended the call with nothing written.
        QCertificate ca;
        if (ca.open(QByteArray::fromBase64(item), formatDer) == 0)
            ca.save(pem, false, formatPem);
    }
    const QString path = pathFor(orderID);
    // The folder is the user's own: nobody else lists what was kept.
    if (!SoftwareKeyFile::replaceWhole(path, pem))
        return QString();
    return path;
}

bool load(const QString& orderID, CertificateChain* chain, QByteArray* modulus)
{
    QFile file(pathFor(orderID));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Reads at most 1 MiB; a block cut off there has no end marker and is not seen by the loop.
    const QByteArray text = file.read(1 << 20);
    CertificateChain read;
    bool first = true;
    for (int from = 0, end = text.indexOf(pemEnd); end >= 0; from = end, end = text.indexOf(pemEnd, from))
    {
        // Moves end past the marker, so the block includes it and the next search starts behind
        // it.
        end += pemEnd.size();
        QCertificate certificate;
        if (certificate.open(text.mid(from, end - from).trimmed(), formatDer) != 0)
            return false;
        if (first)
        {
            *modulus = certificate.modulus();
            read.setCertsMY_List(certificate.data().toBase64());
        }
        else
        {
            read.setCertsCA_List(certificate.data().toBase64());
        }
        first = false;
    }
    // No block at all, or a first certificate without a modulus, counts as nothing kept; *chain is
    // then untouched.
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
