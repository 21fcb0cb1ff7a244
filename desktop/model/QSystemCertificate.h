// A certificate as the program lists it: one record of the token certificate
// cache (the certificate, its SHA-1, its label and the token it lives on), or a
// certificate opened from a file (slot 0).
#pragma once

#include "QACertificate.h"
#include "QCertificate.h"
#include "pkcs11.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

class QSystemCertificate
{
  public:
    QSystemCertificate();
    ~QSystemCertificate();
    QSystemCertificate(const QSystemCertificate&) = delete;
    QSystemCertificate& operator=(const QSystemCertificate&) = delete;

    // A new record with a copy of the certificate (chain included) and the same
    // digest, labels, flags and slot; the caller owns it. systemStore stays empty.
    QSystemCertificate* duplicate() const;
    QByteArray getSystemStore() const;
    // Issued to, issued by and expiration date, as the certificate lists show them.
    QStringList listColumns() const;

    QCertificate* certificate = nullptr;
    QByteArray digest;
    QString label;
    QString tokenLabel;
    CK_FLAGS tokenFlags = 0;
    CK_SLOT_ID slotID = 0;
    QByteArray systemStore;
};

// An attribute certificate as the program shows it; never kept in the cache.
class QSystemACertificate
{
  public:
    QSystemACertificate();
    ~QSystemACertificate();
    QSystemACertificate(const QSystemACertificate&) = delete;
    QSystemACertificate& operator=(const QSystemACertificate&) = delete;

    // A deep copy; the caller owns it.
    QSystemACertificate* duplicate() const;

    QCertificate* certificate = nullptr;
    QACertificate* attributeCertificate = nullptr;
    QByteArray digest;
};

// Appends `record` unless `list` holds a record of the same certificate (DER
// equal): then 0x80001005 and the list is unchanged. A record without a
// certificate is always appended.
quint32 addUniqueCertificate(QVector<QSystemCertificate*>& list, QSystemCertificate* record);
