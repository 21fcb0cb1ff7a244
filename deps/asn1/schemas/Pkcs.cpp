/*
 * Registers the identifier's OID first, then its parameters, which may be absent.
 */
#include "schemas/Pkcs.h"

namespace ASN1_NS
{
namespace pkcs
{

AlgorithmIdentifier::AlgorithmIdentifier()
{
    component(algorithm, IMPLICIT);
    component(parameters, IMPLICIT).SetOptional();
}

} // namespace pkcs
} // namespace ASN1_NS
