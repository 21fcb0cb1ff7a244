// The CA certificates that issue a user's certificate, one after the other up to a
// root, taken from the set a server sent: in any order, each as often as it came,
// DER or PEM, with what does not read or does not issue left out. Both enrolment
// roads store the chain this finds.
#pragma once

#include "QCertificate.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

class IssuerChain
{
  public:
    // items: Base64 text of one DER certificate or of PEM text with one certificate or more.
    IssuerChain(QCertificate user, const QList<QByteArray>& items);

    // The issuer of the user's certificate first, its root last when the chain is complete.
    const QVector<QCertificate>& certificates() const { return chain; }
    // The chain ends in a self-signed certificate (so does a self-signed user's certificate
    // with no chain at all).
    bool isComplete() const { return complete; }
    // Items that did not read as a certificate.
    int unreadable() const { return unread; }
    // Certificates that read but are not in the chain, each named once.
    QStringList leftOut() const { return others; }
    // The last certificate of the chain (the user's when the chain is empty).
    QCertificate top() const { return chain.isEmpty() ? user : chain.last(); }

    // A CA certificate that issues `below`: marked CA, its name and key identifiers match
    // and its key verifies the signature.
    static bool issues(QCertificate& issuer, QCertificate& below);
    static bool selfSigned(QCertificate& certificate);
    // How a message names a certificate: its common name in quotes, or its whole subject.
    static QString nameOf(QCertificate& certificate);

  private:
    QCertificate user;
    QVector<QCertificate> chain;
    bool complete = false;
    int unread = 0;
    QStringList others;
};
