// What one start of the test server makes in its folder: the TLS certificate of the
// chosen identity, the issuing chain for clients, and the digital ID of a renewal.
#pragma once

#include "Pki.h"

#include <QByteArray>
#include <QString>

namespace enrolserver
{
enum class TlsIdentity
{
    Good,
    WrongName,
    Expired,
    Untrusted,
};

bool parseTlsIdentity(const QString& text, TlsIdentity* identity);

// Writes a file readable by its owner only; false when it could not.
bool writePrivateFile(const QString& path, const QByteArray& bytes);

class ServerIdentity
{
  public:
    // Reads the build's CAs from caDir and writes the start's files into dir.
    bool prepare(const QString& dir, const QString& caDir, TlsIdentity identity, QString* error);

    QByteArray tlsCertificatePem() const { return tlsCertificate; }
    QByteArray tlsKeyPem() const { return tlsKeyText; }
    const KeyedCertificate& issuing() const { return issuingCa; }
    X509* root() const { return rootCa.get(); }

  private:
    KeyedCertificate issuingCa;
    X509Ptr rootCa;
    QByteArray tlsCertificate;
    QByteArray tlsKeyText;
};
} // namespace enrolserver
