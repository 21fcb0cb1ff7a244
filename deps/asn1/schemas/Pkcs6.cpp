/*
 * Registers the signed body, the signature algorithm and the signature, in encoding order.
 */
#include "schemas/Pkcs6.h"

namespace ASN1_NS
{
namespace pkcs6
{

Certificate::Certificate()
{
    component(tbsCertificate, IMPLICIT);
    component(signatureAlgorithm, IMPLICIT);
    component(signature, IMPLICIT);
}

} // namespace pkcs6
} // namespace ASN1_NS
