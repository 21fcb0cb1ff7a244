/*
 * Decodes a DER certificate into the member tree and throws unless encoding that tree again gives
 * back exactly the same octets.
 */
#include "schemas/X509Certificate.h"

#ifdef DV_BINSTRING_TEVRA

#include <stdexcept>

X509Certificate::X509Certificate(const asn1_tevra::CBinString& der)
{
    if (!asn1_tevra::DerDecoder()(der, mCertificate))
        throw std::runtime_error("X509Certificate::X509Certificate() : Error decoding certificate");
    if (asn1_tevra::EncodeDer(mCertificate, 0) != der)
        throw std::runtime_error("X509Certificate::X509Certificate() : Error re-encoding certificate");
}

#endif
