// Certificates and digital IDs as zedka reads them, one name=value line each.
#include "ProbeCertificates.h"

#include "QCertificate.h"
#include "QDigitalID.h"
#include "ResultCodes.h"

#include <QFile>
#include <QVariant>

namespace
{
QString hex(quint64 value)
{
    return QStringLiteral("0x%1").arg(value, 0, 16);
}

// The caller supplies the label because its source differs: a token object has its own label
// attribute, a file only the certificate's subject.
void printCertificate(QCertificate& certificate, const QString& label, QTextStream& out)
{
    out << "label=" << label << "\n";
    out << "issuer=" << certificate.issuerCommonName() << "\n";
    out << "serial=" << certificate.serialNumber().toHex() << "\n";
    out << "notAfter=" << certificate.expirationDate().toString(Qt::ISODate) << "\n";
    out << "key=" << certificate.sizeAndTypePubKey() << "\n";
    out << "ku=" << hex(certificate.keyUsage()) << "\n";
    out << "eku=" << hex(certificate.extendedKeyUsage()) << "\n";
    out << "sha1=" << certificate.digest(1).toHex() << "\n";
    out << "pkcs11id=" << certificate.PKCS11ID().toHex() << "\n";
}

// Counts the issuers above the certificate, not the certificate itself: a leaf under an
// intermediate under a root gives 2. The walk ends when parent() returns an empty certificate.
int caCount(QCertificate& certificate)
{
    int count = 0;
    for (QCertificate p = certificate.parent(); !p.isEmpty(); p = p.parent())
        ++count;
    return count;
}
} // namespace

quint32 probeTokenCertificates(QPKCSManager& manager, CK_SLOT_ID slot, const QString* pin, QTextStream& out)
{
    CK_SESSION_HANDLE session = 0;
    quint32 rv = manager.openSession(slot, &session);
    if (rv != 0)
        return rv;
    // A failed login does not return at once. It skips the search, leaves the object list empty
    // and so falls through to closeSession with the login's result code.
    if (pin != nullptr)
        rv = manager.login(session, CKU_USER, *pin);
    QVector<CK_OBJECT_HANDLE> objects;
    if (rv == 0)
        rv = manager.findObjectsByClass(session, CKO_CERTIFICATE, pin == nullptr, &objects);
    for (CK_OBJECT_HANDLE object : objects)
    {
        QVariant value, label;
        out << "cert " << hex(object) << "\n";
        manager.getAttributeValue(session, object, CKA_LABEL, &label);
        const quint32 read = manager.getAttributeValue(session, object, CKA_VALUE, &value);
        QCertificate certificate;
        // A failed read takes precedence over parsing, so open= shows whichever step failed first.
        // The bad object is skipped and the others are still printed; the function's own result
        // does not change.
        const quint32 opened = read != 0 ? read : certificate.open(value.toByteArray(), 16);
        if (opened != 0)
        {
            out << "open=" << hex(opened) << "\n";
            continue;
        }
        printCertificate(certificate, QString::fromUtf8(label.toByteArray()), out);
        out << "privkey=" << hex(manager.findCertificateKey(session, object)) << "\n";
    }
    // Every path after a successful openSession comes through here, so a new early return above
    // would leak the session.
    manager.closeSession(session);
    return rv;
}

quint32 probeCertificateFile(const QString& fileName, QTextStream& out)
{
    QCertificate certificate;
    const quint32 rv = certificate.open(fileName);
    if (rv == 0)
    {
        printCertificate(certificate, certificate.subjectLabel(), out);
        out << "ca=" << caCount(certificate) << "\n";
    }
    return rv;
}

bool probeDigitalID(const QStringList& args, QTextStream& out, quint32* rv)
{
    // The signing form needs all five arguments: file, password, --sign, input and output. With
    // any count other than two or five the command is refused.
    const bool sign = args.size() == 5 && args.at(2) == "--sign";
    if (args.size() != 2 && !sign)
        return false;
    QDigitalID id;
    *rv = id.open(args.at(0), args.at(1));
    // True only says that the arguments fitted; the failure itself travels in *rv.
    if (*rv != 0)
        return true;
    QCertificate certificate = id.certificate();
    printCertificate(certificate, certificate.subjectLabel(), out);
    out << "ca=" << caCount(certificate) << "\n";
    out << "keybits=" << id.privateKey().size() << "\n";
    if (!sign)
        return true;
    // The certificate lines are already printed by now, so a failed signature still leaves a
    // usable description of the ID.
    QFile in(args.at(3));
    if (!in.open(QIODevice::ReadOnly))
    {
        *rv = ZEDKA_FILE_ACCESS_FAILED;
        return true;
    }
    QByteArray signature;
    *rv = id.signData(in.readAll(), &signature);
    if (*rv != 0)
        return true;
    // A short write counts as a failure too, and the size line appears only after the whole
    // signature was accepted.
    QFile sigFile(args.at(4));
    if (!sigFile.open(QIODevice::WriteOnly) || sigFile.write(signature) != signature.size())
        *rv = ZEDKA_FILE_ACCESS_FAILED;
    else
        out << "signature " << signature.size() << " bytes\n";
    return true;
}
