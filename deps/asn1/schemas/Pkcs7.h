// Module pkcs7: signed data (PKCS #7 v1.5 shape, CMS signer identifier) and enveloped data. The
// module registers EXPLICIT; the components PKCS #7 tags IMPLICIT say so.
#pragma once

#include "schemas/Pkcs6.h"

namespace ASN1_NS
{
namespace pkcs7
{

class ContentType : public object_identifier
{
};

class CMSVersion : public integer
{
  public:
    // The range is recorded, not enforced: a decoded version of 9 is not refused for it, so users
    // must check the value.
    CMSVersion() { SetValueRange(0, 5); }
};

// A SET OF, so the order of the algorithms carries no meaning; look one up by its OID, not by its
// position.
class DigestAlgorithmIdentifiers : public _set_of<pkcs::DigestAlgorithmIdentifier, EXPLICIT>
{
};

// Selects a certificate by issuer and serial number together, since a serial is unique only within
// one issuer. Both signers and recipients are identified this way.
class IssuerAndSerialNumber : public sequence
{
  public:
    RFC2459::Name issuer;
    pkcs6::CertificateSerialNumber serialNumber;
    IssuerAndSerialNumber()
    {
        component(issuer, EXPLICIT);
        component(serialNumber, EXPLICIT);
    }
};

class SubjectKeyIdentifier : public octet_string
{
};

// subjectKeyIdentifier keeps the module's EXPLICIT tagging (A0 around an OCTET STRING), unlike the
// IMPLICIT [0] of RFC 5652; nothing in this system selects it.
class SignerIdentifier : public choice
{
  public:
    IssuerAndSerialNumber issuerAndSerialNumber;
    SubjectKeyIdentifier subjectKeyIdentifier;
    SignerIdentifier()
    {
        // Untagged, so a SEQUENCE tag (30) selects this alternative and A0 the next one.
        component(issuerAndSerialNumber, EXPLICIT);
        component(subjectKeyIdentifier, EXPLICIT).SetTag(0, EXPLICIT);
    }
};

class SignatureValue : public octet_string
{
};

// No component in this module has this type: attribute values are open, so a signing time is coded
// on its own and carried as a complete encoding (tag 17 or 18) among an attribute's values.
class SigningTime : public pkcs6::Time
{
};

class SignerInfo : public sequence
{
  public:
    CMSVersion version;
    SignerIdentifier sid;
    pkcs::DigestAlgorithmIdentifier digestAlgorithm;
    pkcs6::Attributes signedAttrs;
    pkcs::SignatureAlgorithmIdentifier signatureAlgorithm;
    SignatureValue signature;
    pkcs6::Attributes unsignedAttrs;
    SignerInfo()
    {
        component(version, EXPLICIT);
        component(sid, EXPLICIT);
        component(digestAlgorithm, EXPLICIT);
        // Encoded with A0 in place of the SET tag 31. The signature is computed over the
        // attributes under tag 31, so bytes taken from a message need that first byte replaced
        // before they are hashed.
        component(signedAttrs, EXPLICIT).SetTag(0, IMPLICIT).SetOptional();
        component(signatureAlgorithm, EXPLICIT);
        component(signature, EXPLICIT);
        // Carried as A1 and not covered by this signer's signature, so attributes can be added
        // here after signing.
        component(unsignedAttrs, EXPLICIT).SetTag(1, IMPLICIT).SetOptional();
    }
};

class SignerInfos : public _set_of<SignerInfo, EXPLICIT>
{
};

// The first tag of each element tells its kind: 30 is an X.509 certificate, A0 a PKCS #6 extended
// certificate.
class ExtendedCertificateAndCertificates : public _set_of<pkcs6::ExtendedCertificateOrCertificate, EXPLICIT>
{
};

class SerialNumber : public integer
{
};

// No entry extensions.
class CRLEntry : public sequence
{
  public:
    SerialNumber userCertificate;
    utctime revocationDate;
    CRLEntry()
    {
        component(userCertificate, EXPLICIT);
        component(revocationDate, EXPLICIT);
    }
};

class CRLEntries : public _sequence_of<CRLEntry, EXPLICIT>
{
};

// RFC 5280 TBSCertList cut down: both dates are UTCTime and nextUpdate is mandatory; there are no
// extensions.
class TBSCertificateRevocationList : public sequence
{
  public:
    pkcs6::Version version;
    pkcs::AlgorithmIdentifier signature;
    RFC2459::Name issuer;
    utctime thisUpdate;
    utctime nextUpdate;
    CRLEntries revokedCertificates;
    TBSCertificateRevocationList()
    {
        // The first tag decides whether it is present: 02 is the version, while 30 is already the
        // signature algorithm.
        component(version, EXPLICIT).SetOptional();
        component(signature, EXPLICIT);
        component(issuer, EXPLICIT);
        component(thisUpdate, EXPLICIT);
        component(nextUpdate, EXPLICIT);
        // An absent list means that the issuer reports no revoked certificates, so it is not an
        // error.
        component(revokedCertificates, EXPLICIT).SetOptional();
    }
};

class CertificateRevocationList : public sequence
{
  public:
    TBSCertificateRevocationList tbsCertList;
    pkcs::SignatureAlgorithmIdentifier signatureAlgorithm;
    bit_string signature;
    CertificateRevocationList()
    {
        // The signature covers the complete encoding of this component, its tag and length
        // included.
        component(tbsCertList, EXPLICIT);
        component(signatureAlgorithm, EXPLICIT);
        component(signature, EXPLICIT);
    }
};

class CertificateRevocationLists : public _set_of<CertificateRevocationList, EXPLICIT>
{
};

// The encapsulated ContentInfo is one complete encoding that the CMS builder writes itself.
class SignedData : public sequence
{
  public:
    pkcs::Version version;
    DigestAlgorithmIdentifiers digestAlgorithms;
    any encapContentInfo;
    ExtendedCertificateAndCertificates certificates;
    CertificateRevocationLists crls;
    SignerInfos signerInfos;
    SignedData()
    {
        component(version, EXPLICIT);
        component(digestAlgorithms, EXPLICIT);
        component(encapContentInfo, EXPLICIT);
        // Certificates, CRLs and signer infos are all SETs. A0 here and A1 below replace the tag
        // 31, so either optional set can be missing without the next one being taken for it.
        component(certificates, EXPLICIT).SetTag(0, IMPLICIT).SetOptional();
        component(crls, EXPLICIT).SetTag(1, IMPLICIT).SetOptional();
        component(signerInfos, EXPLICIT);
    }
};

// Enveloped data of RFC 2315: no originator information, no unprotected attributes.

class KeyEncryptionAlgorithmIdentifier : public pkcs::AlgorithmIdentifier
{
};

class EncryptedKey : public octet_string
{
};

// One recipient's copy of the content key: issuer and serial number select the certificate whose
// private key recovers encryptedKey under keyEncryptionAlgorithm.
class RecipientInfo : public sequence
{
  public:
    pkcs::Version version;
    IssuerAndSerialNumber issuerAndSerialNumber;
    KeyEncryptionAlgorithmIdentifier keyEncryptionAlgorithm;
    EncryptedKey encryptedKey;
    RecipientInfo()
    {
        component(version, EXPLICIT);
        component(issuerAndSerialNumber, EXPLICIT);
        component(keyEncryptionAlgorithm, EXPLICIT);
        component(encryptedKey, EXPLICIT);
    }
};

// Holds one entry for each recipient; a reader looks for the one that matches its own certificate.
class RecipientInfos : public _set_of<RecipientInfo, EXPLICIT>
{
};

class ContentEncryptionAlgorithmIdentifier : public pkcs::AlgorithmIdentifier
{
};

class EncryptedContent : public octet_string
{
};

class EncryptedContentInfo : public sequence
{
  public:
    ContentType contentType;
    ContentEncryptionAlgorithmIdentifier contentEncryptionAlgorithm;
    EncryptedContent encryptedContent;
    EncryptedContentInfo()
    {
        component(contentType, EXPLICIT);
        component(contentEncryptionAlgorithm, EXPLICIT);
        // In primitive form the tag is 80 instead of 04, with no OCTET STRING header inside.
        // Absent content is not the same as empty content, which is 80 00.
        component(encryptedContent, EXPLICIT).SetTag(0, IMPLICIT).SetOptional();
    }
};

// The content is encrypted once, in encryptedContentInfo, and recipientInfos repeats only its key,
// so a further recipient costs one more entry and no second encryption of the content.
class EnvelopedData : public sequence
{
  public:
    pkcs::Version version;
    RecipientInfos recipientInfos;
    EncryptedContentInfo encryptedContentInfo;
    EnvelopedData()
    {
        component(version, EXPLICIT);
        component(recipientInfos, EXPLICIT);
        component(encryptedContentInfo, EXPLICIT);
    }
};

} // namespace pkcs7
} // namespace ASN1_NS
