// Key pairs a run began to generate on a token and has not yet tied to their
// certificate. Each is made under an ID of its own, recorded here before the card is
// asked, so that what a pulled card keeps of it can be found and removed later.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace PendingKeyPairs
{
struct Pending
{
    QByteArray id; // the CKA_ID the pair was generated under
    QString order;
};

// A new ID, as long as the SHA-1 ID the pair takes with its certificate.
QByteArray newId();

// "<data folder>/zedka/pending-key-pairs": one line a pair, the ID in hexadecimal, the
// token's serial number in hexadecimal and the order.
QString path();

// Adds the pair to the record; false when the record could not be written.
bool remember(const QByteArray& serial, const QString& order, const QByteArray& id);

// Whether any pair is recorded, for any token.
bool any();

// The pairs recorded for the token with this serial number.
QList<Pending> of(const QByteArray& serial);

void forget(const QByteArray& id);
} // namespace PendingKeyPairs
