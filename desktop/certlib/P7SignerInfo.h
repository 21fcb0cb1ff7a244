// One signer of a SignedData: the message digest and signed attributes fixed at construction,
// then the signature made outside, then one CMS SignerInfo.
#pragma once

#include "schemas/Pkcs7.h"

#include <ctime>
#include <string>

namespace P7
{
class P7SignedData;
}

class P7SignerInfo
{
  public:
    // Signature types. 0 to 4 are RSA PKCS #1 v1.5 over SHA-1, SHA-224 ... SHA-512; 5 is CMC's
    // no-signature form, whose signature value is the SHA-1 of the content.
    using SignatureType = int;
    static constexpr SignatureType PKCS1_SHA1_RSA = 0;
    static constexpr SignatureType PKCS1_SHA224_RSA = 1;
    static constexpr SignatureType PKCS1_SHA256_RSA = 2;
    static constexpr SignatureType PKCS1_SHA384_RSA = 3;
    static constexpr SignatureType PKCS1_SHA512_RSA = 4;
    static constexpr SignatureType CMC_SHA1_NOSIGNATURE = 5;

    // With signed attributes: contentType, messageDigest, then the extra attributes in their order.
    P7SignerInfo(SignatureType type, P7::P7SignedData& signedData,
                 const asn1_tevra::pkcs6::Attributes& extraAttributes);
    // Without signed attributes: the signature covers the content octets themselves.
    P7SignerInfo(SignatureType type, P7::P7SignedData& signedData);

    // DER of the signed attributes with the SET tag: the bytes to sign.
    std::string GetSignedAttributes() const;
    // The signer's issuer and serial number come from its certificate.
    void SetSignature(const std::string& certificateDer, const std::string& signature);
    void SetSignature(const asn1_tevra::pkcs7::IssuerAndSerialNumber& signerId, const std::string& signature);
    void GetSignerInfo(asn1_tevra::pkcs7::SignerInfo& node) const;
    std::string GetSignerInfo() const;
    // Content octets of the digest algorithm's object identifier.
    std::string GetDigestAlgorithm() const;
    std::string getMechanismName() const;
    bool HasSignedAttributes() const { return hasSignedAttributes; }
    bool HasSignature() const { return signatureSet; }

    // Appends a signingTime attribute: UTCTime for 1950 to 2049, GeneralizedTime outside, so that
    // no date is read back a century off.
    static void SetSigningTime(asn1_tevra::pkcs6::Attributes& attributes, const time_t& when);

  private:
    void Init(SignatureType type, P7::P7SignedData& signedData,
              const asn1_tevra::pkcs6::Attributes& extraAttributes);
    void FillSignerInfo(asn1_tevra::pkcs7::SignerInfo& node) const;

    SignatureType type;
    asn1_tevra::pkcs6::Attributes signedAttributes;
    asn1_tevra::pkcs7::IssuerAndSerialNumber signerId;
    std::string signature;
    bool signatureSet = false;
    bool hasSignedAttributes;
};
