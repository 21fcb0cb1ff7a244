/*
 * Converts dotted object identifiers to content octets at start-up, so that code can compare a
 * decoded value with a constant directly. Each constant comes from one call of the helper. They
 * are dynamically initialised, so a static object of another translation unit must not read them
 * while it is being constructed.
 */
#include "schemas/TokenPkcs6.h"

namespace pkcs6
{

namespace
{

CBinString Oid(const char* text)
{
    CBinString content;
    StringToOid(text, content);
    return content;
}

} // namespace

const CBinString serverAuth = Oid("1.3.6.1.5.5.7.3.1");
const CBinString clientAuth = Oid("1.3.6.1.5.5.7.3.2");
const CBinString codeSigning = Oid("1.3.6.1.5.5.7.3.3");
const CBinString emailProtection = Oid("1.3.6.1.5.5.7.3.4");
const CBinString timeStamping = Oid("1.3.6.1.5.5.7.3.8");
const CBinString oCSPSigning = Oid("1.3.6.1.5.5.7.3.9");
const CBinString smartCardLogon = Oid("1.3.6.1.4.1.311.20.2.2");

const CBinString subjectKeyIdentifier = Oid("2.5.29.14");
const CBinString privateKeyUsage = Oid(id_ce_keyUsage);
const CBinString privateKeyUsagePeriod = Oid("2.5.29.16");
const CBinString subjectAltName = Oid("2.5.29.17");
const CBinString issuerAltName = Oid("2.5.29.18");
const CBinString basicConstraints = Oid("2.5.29.19");
const CBinString cRLNumber = Oid("2.5.29.20");
const CBinString certificatePolicies = Oid("2.5.29.32");
const CBinString authorityKeyIdentifier = Oid("2.5.29.35");
const CBinString extKeyUsage = Oid("2.5.29.37");

const CBinString commonName = Oid(id_at_commonName);
const CBinString countryName = Oid(id_at_countryName);
const CBinString localityName = Oid(id_at_localityName);
const CBinString stateOrProvinceName = Oid(id_at_stateOrProvinceName);
const CBinString organizationName = Oid(id_at_organizationName);
const CBinString organizationalUnitName = Oid(id_at_organizationalUnitName);
const CBinString emailAddress = Oid(id_emailAddress);

} // namespace pkcs6
