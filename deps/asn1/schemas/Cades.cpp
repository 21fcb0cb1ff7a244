/*
 * The calls fix the encoding order: hash algorithm, hash, then issuerSerial.
 */
#include "schemas/Cades.h"

CADES_NS_BEGIN

ESSCERTIDV2::ESSCERTIDV2()
{
    component(hashAlgorithm, ASN1_NS::IMPLICIT);
    component(certHash, ASN1_NS::IMPLICIT);
    component(issuerSerial, ASN1_NS::IMPLICIT);
}

CADES_NS_END
