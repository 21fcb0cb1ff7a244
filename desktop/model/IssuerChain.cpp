#include "IssuerChain.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <utility>

namespace
{
const int formatDerOrPem = 16;
} // namespace

bool IssuerChain::issues(QCertificate& issuer, QCertificate& below)
{
    X509* ca = issuer.getX509();
    X509* subject = below.getX509();
    // X509_check_ca gives 3 for a version-1 self-signed root: a CA by the only mark it can carry.
    const bool issued = ca != nullptr && subject != nullptr && X509_check_ca(ca) != 0 &&
                        X509_check_issued(ca, subject) == X509_V_OK &&
                        X509_verify(subject, X509_get0_pubkey(ca)) == 1;
    ERR_clear_error();
    return issued;
}

bool IssuerChain::selfSigned(QCertificate& certificate)
{
    X509* x509 = certificate.getX509();
    const bool self = x509 != nullptr && X509_check_issued(x509, x509) == X509_V_OK &&
                      X509_verify(x509, X509_get0_pubkey(x509)) == 1;
    ERR_clear_error();
    return self;
}

QString IssuerChain::nameOf(QCertificate& certificate)
{
    const QString commonName = certificate.subjectCommonName();
    if (!commonName.isEmpty())
        return QLatin1Char('"') + commonName + QLatin1Char('"');
    char subject[256] = {};
    X509_NAME_oneline(X509_get_subject_name(certificate.getX509()), subject, sizeof subject);
    return QString::fromUtf8(subject);
}

IssuerChain::IssuerChain(QCertificate userCertificate, const QList<QByteArray>& items)
    : user(std::move(userCertificate))
{
    // Each certificate once, in the order it first came.
    QVector<QCertificate> candidates;
    QList<QByteArray> seen{user.data()};
    for (const QByteArray& item : items)
    {
        QCertificate read;
        if (read.open(QByteArray::fromBase64(item), formatDerOrPem) != 0)
        {
            ++unread;
            continue;
        }
        // An element may hold several PEM blocks: the first is the object's certificate, the
        // others its stack.
        QVector<QCertificate> held{read};
        for (QCertificate further = read.parent(); !further.isEmpty(); further = further.parent())
            held << further;
        for (QCertificate& element : held)
        {
            // Each alone, without the stack it was read with.
            QCertificate certificate;
            certificate.open(element.getX509(), nullptr);
            const QByteArray der = certificate.data();
            if (seen.contains(der))
                continue;
            seen << der;
            candidates << certificate;
        }
    }
    QCertificate below = user;
    QList<int> taken;
    complete = selfSigned(below);
    while (!complete)
    {
        // Of several issuers (a cross-certificate beside its root) a root ends the chain here.
        int next = -1;
        for (int i = 0; i < candidates.size(); ++i)
        {
            if (taken.contains(i) || !issues(candidates[i], below))
                continue;
            if (next < 0 || selfSigned(candidates[i]))
                next = i;
            if (selfSigned(candidates[next]))
                break;
        }
        if (next < 0)
            break;
        taken << next;
        chain << candidates[next];
        below = candidates[next];
        complete = selfSigned(below);
    }
    for (int i = 0; i < candidates.size(); ++i)
        if (!taken.contains(i))
            others << nameOf(candidates[i]);
    others.removeDuplicates();
}
