// A certificate the server issued for an order that could not be stored on the
// token: kept with its CA certificates in an owner-only file under the user's
// data folder until a later run of the same order stores it.
#pragma once

#include "CertificateChain.h"

#include <QByteArray>
#include <QString>

namespace KeptCertificate
{
// "<data folder>/zedka/kept-certificates/<order>.pem"; characters of the order that
// are not letters, digits or hyphens become "_".
QString pathFor(const QString& orderID);

// Writes the chain's end-user certificate first, then its CA and root certificates, as
// PEM; replaces what was kept for the order. Empty when nothing could be written.
QString keep(const QString& orderID, const CertificateChain& chain);

// The chain kept for the order (the end-user certificate in the end-user list, the
// others in the CA list) and the end-user certificate's RSA modulus; false when none.
bool load(const QString& orderID, CertificateChain* chain, QByteArray* modulus);

void forget(const QString& orderID);
} // namespace KeptCertificate
