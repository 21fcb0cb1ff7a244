// One X.509 certificate, decoded, whose bytes are exactly what the encoder writes back: data after
// the certificate or after the last field of a SEQUENCE, long length forms and unsorted sets are all
// refused by the comparison, so the TBSCertificate written from the tree is the one that was signed.
// Desktop program only: it throws, and it compares through EncodeDer.
#pragma once

#ifdef DV_BINSTRING_TEVRA

#include "schemas/Pkcs6.h"

class X509Certificate
{
  public:
    // Throws "X509Certificate::X509Certificate() : Error decoding certificate" or "... : Error
    // re-encoding certificate"; exceptions of the decoder and encoder (size limits, too many
    // elements) pass through unchanged.
    explicit X509Certificate(const asn1_tevra::CBinString& der);

    // References into the tree, valid while this object lives.
    const asn1_tevra::pkcs6::Certificate& GetCertificate() const { return mCertificate; }
    const asn1_tevra::RFC2459::Name& GetSubject() const { return mCertificate.tbsCertificate.subject; }
    const asn1_tevra::RFC2459::Name& GetIssuer() const { return mCertificate.tbsCertificate.issuer; }
    const asn1_tevra::pkcs6::CertificateSerialNumber& GetSerialNumber() const
    {
        return mCertificate.tbsCertificate.serialNumber;
    }
    const asn1_tevra::pkcs6::SubjectPublicKeyInfo& GetSubjectPublicKeyInfo() const
    {
        return mCertificate.tbsCertificate.subjectPublicKeyInfo;
    }

  private:
    asn1_tevra::pkcs6::Certificate mCertificate;
};

#endif
