// The boxes the certificate viewers show for a chain whose revocation was not asked of every link
// (0x3012: some responders asked, or none) and for one that ends in a certificate only the token
// holds (0x3011), as a user reads them.
#pragma once

#include <QString>

namespace verificationtexts
{
inline QString NotAsked()
{
    return QStringLiteral("The certificate chain verifies up to a trust anchor of the system or of the "
                          "configuration, and every OCSP responder that was asked answered good. A "
                          "certificate of the chain names no OCSP responder, so its revocation was not "
                          "checked and the certificate is not shown as good (0x3012).");
}
inline QString NoneAsked()
{
    return QStringLiteral("The certificate chain verifies up to a trust anchor of the system or of the "
                          "configuration, and no OCSP responder was asked: no certificate of the chain names "
                          "one, so revocation was not checked and the certificate is not shown as good "
                          "(0x3012).");
}
inline QString TokenOnly()
{
    return QStringLiteral("The certificate chain was checked against the trust anchors of the system and "
                          "of the configuration: none of them issues it. The chain ends in a certificate "
                          "that only the token holds, so the certificate is not shown as good (0x3011).");
}
} // namespace verificationtexts
