/*
 * Prepares what one signer has to sign and later fills a CMS SignerInfo from it. Init, shared by
 * both constructors, digests the content octets of the SignedData and fixes the signed attributes.
 * The caller signs outside and hands the result to SetSignature, which also records the issuer and
 * serial number; both GetSignerInfo forms throw until that has happened. The type number picks one
 * row of a table that supplies the digest function, both algorithm identifiers and the name, so
 * these stay in step.
 */
#include "P7SignerInfo.h"

#include "Asn1.h"
#include "OSSLHash.h"
#include "P7Guard.h"
#include "P7SignedData.h"

#include <openssl/evp.h>

using namespace asn1_tevra;
using P7::Guarded;

namespace
{

const char* const kContentType = "1.2.840.113549.1.9.3";
const char* const kMessageDigest = "1.2.840.113549.1.9.4";
const char* const kSigningTime = "1.2.840.113549.1.9.5";

struct TypeRow
{
    const EVP_MD* (*digest)();
    const char* digestOid;
    const char* signatureOid;
    const char* name;
};

// Indexed directly by SignatureType, so the rows must keep the order of the constants in the
// class: type 2 is the SHA-256 row, type 5 the no-signature row.
const TypeRow kTypes[] = {
    {EVP_sha1, "1.3.14.3.2.26", "1.2.840.113549.1.1.5", "PKCS1_SHA1_RSA"},
    {EVP_sha224, "2.16.840.1.101.3.4.2.4", "1.2.840.113549.1.1.14", "PKCS1_SHA224_RSA"},
    {EVP_sha256, "2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.11", "PKCS1_SHA256_RSA"},
    {EVP_sha384, "2.16.840.1.101.3.4.2.2", "1.2.840.113549.1.1.12", "PKCS1_SHA384_RSA"},
    {EVP_sha512, "2.16.840.1.101.3.4.2.3", "1.2.840.113549.1.1.13", "PKCS1_SHA512_RSA"},
    {EVP_sha1, "1.3.14.3.2.26", "1.3.6.1.5.5.7.6.2", "CMC_SHA1_NOSIGNATURE"},
};

// Negative types count as above the table.
const TypeRow& Row(int type, const char* unknown)
{
    // The cast folds both range checks into one: -1 becomes the largest unsigned value, which is
    // well above the last index, 5.
    if (static_cast<unsigned>(type) >= sizeof kTypes / sizeof kTypes[0])
        throw std::runtime_error(unknown);
    return kTypes[type];
}

void SetAlgorithm(pkcs::AlgorithmIdentifier& algorithm, const char* oid)
{
    static const unsigned char kNull[] = {0x05, 0x00};
    algorithm.algorithm.mValue = StringToOid(oid);
    algorithm.parameters.mValue = CBinString(kNull, sizeof kNull);
}

void SetSingleValue(pkcs6::Attribute& attribute, const char* type, const CBinString& value)
{
    attribute.type.mValue = StringToOid(type);
    attribute.values.SetNumComponents(1);
    attribute.values.GetElement(0)->mValue = value;
}

} // namespace

P7SignerInfo::P7SignerInfo(SignatureType type, P7::P7SignedData& signedData,
                           const pkcs6::Attributes& extraAttributes)
    : type(type), hasSignedAttributes(true)
{
    Init(type, signedData, extraAttributes);
}

P7SignerInfo::P7SignerInfo(SignatureType type, P7::P7SignedData& signedData)
    : type(type), hasSignedAttributes(false)
{
    Init(type, signedData, pkcs6::Attributes());
}

void P7SignerInfo::Init(SignatureType type, P7::P7SignedData& signedData, const pkcs6::Attributes& extra)
{
    Guarded("P7SignerInfo::Init() : ",
            [&]
            {
                std::string digest;
                // The digest is needed for the messageDigest attribute or as the no-signature
                // value. A plain signature without attributes covers the content itself, so no
                // hash is made for it here.
                if (hasSignedAttributes || type == CMC_SHA1_NOSIGNATURE)
                {
                    OSSLHash hash(Row(type, "Invalid signature type").digest(), signedData.contentOctets);
                    digest = hash.Final();
                }
                if (!hasSignedAttributes)
                    signedAttributes.SetNumComponents(0);
                else
                {
                    const size_t extraCount = extra.GetNumComponents();
                    // Slots 0 and 1 belong to contentType and messageDigest, and the extra
                    // attributes follow. One extra attribute gives three components, with the
                    // extra one at index 2.
                    signedAttributes.SetNumComponents(2 + extraCount);
                    const std::string encapsulatedType = signedData.GetEncapsulatedContent().GetContentType();
                    SetSingleValue(*signedAttributes.GetElement(0), kContentType,
                                   CDerString(0x06, StringToOid(encapsulatedType.c_str())));
                    SetSingleValue(*signedAttributes.GetElement(1), kMessageDigest,
                                   CDerString(0x04, CBinString(digest)));
                    for (size_t i = 0; i < extraCount; ++i)
                    {
                        const pkcs6::Attribute& attribute = *extra.GetElement(i);
                        const std::string attributeType = OidToString(
                            attribute.type.mValue.IsAssigned() ? *attribute.type.mValue : CBinString());
                        // These two are already written from the content itself; a second copy
                        // among the extras could contradict them, so it is refused.
                        if (attributeType == kContentType || attributeType == kMessageDigest)
                            throw std::runtime_error("Invalid attribute");
                        *signedAttributes.GetElement(2 + i) = attribute;
                    }
                }
                // The value is ready now, but signatureSet stays false: the signer's issuer and
                // serial number still have to come through SetSignature.
                if (type == CMC_SHA1_NOSIGNATURE)
                    signature = digest;
            });
}

std::string P7SignerInfo::GetSignedAttributes() const
{
    return Guarded("P7SignerInfo::GetSignedAttributes() : ",
                   [&]() -> std::string { return EncodeDer(signedAttributes); });
}

void P7SignerInfo::SetSignature(const std::string& certificateDer, const std::string& value)
{
    Guarded("P7SignerInfo::SetSignature() : ",
            [&]
            {
                // The no-signature form can be completed only through the overload that takes an
                // issuer and serial number, as it has no certificate to read them from.
                if (type == CMC_SHA1_NOSIGNATURE)
                    throw std::runtime_error("Invalid signature type, cannot be CMC_SHA1_NOSIGNATURE");
                pkcs6::Certificate certificate;
                DecodeDer(CBinString(certificateDer), certificate);
                pkcs7::IssuerAndSerialNumber id;
                // Only issuer and serial number are taken from the certificate. The members change
                // after decoding has succeeded, so a certificate that fails to decode leaves the
                // signer as it was.
                id.issuer = certificate.tbsCertificate.issuer;
                id.serialNumber = certificate.tbsCertificate.serialNumber;
                signerId = id;
                signature = value;
                signatureSet = true;
            });
}

void P7SignerInfo::SetSignature(const pkcs7::IssuerAndSerialNumber& id, const std::string& value)
{
    Guarded("P7SignerInfo::SetSignature() : ",
            [&]
            {
                // Called only for its range check; the row itself is not used.
                Row(type, "Unknown signature type");
                signerId = id;
                // The no-signature form keeps the digest made at construction.
                if (type != CMC_SHA1_NOSIGNATURE)
                    signature = value;
                signatureSet = true;
            });
}

void P7SignerInfo::FillSignerInfo(pkcs7::SignerInfo& node) const
{
    const TypeRow& row = Row(type, "Unknown signature type");
    // Version 1 is the CMS number that goes with naming the signer by issuer and serial number,
    // the choice selected just below.
    node.version.mValue = IntEncodeValue(1);
    node.sid.issuerAndSerialNumber = signerId;
    node.sid.issuerAndSerialNumber.mSelected = true;
    // Signed attributes are an optional field: an empty set must be left out, not written empty. A
    // signer built with attributes has at least two, so the count tells the two kinds apart.
    if (signedAttributes.GetNumComponents() != 0)
        node.signedAttrs = signedAttributes;
    SetAlgorithm(node.digestAlgorithm, row.digestOid);
    SetAlgorithm(node.signatureAlgorithm, row.signatureOid);
    node.signature.mValue = CBinString(signature);
}

void P7SignerInfo::GetSignerInfo(pkcs7::SignerInfo& node) const
{
    Guarded("P7SignerInfo::GetSignerInfo() : ",
            [&]
            {
                if (!signatureSet)
                    throw std::runtime_error("No signature set");
                FillSignerInfo(node);
            });
}

std::string P7SignerInfo::GetSignerInfo() const
{
    static const char* const prefix = "P7SignerInfo::GetSignerInfo() : ";
    // Checked outside Guarded, so the text is the prefix followed directly by "No signature set".
    // The overload that fills a node checks inside and gets "Exception: " between the two.
    if (!signatureSet)
        throw std::runtime_error(std::string(prefix) + "No signature set");
    return Guarded(prefix,
                   [&]() -> std::string
                   {
                       pkcs7::SignerInfo node;
                       FillSignerInfo(node);
                       return EncodeDer(node);
                   });
}

std::string P7SignerInfo::GetDigestAlgorithm() const
{
    // Returns the encoded identifier, not the dotted text, because P7SignedData compares these
    // strings and writes them unchanged into its digest algorithm list.
    return StringToOid(Row(type, "Unknown signature type").digestOid);
}

std::string P7SignerInfo::getMechanismName() const
{
    return Guarded("P7SignerInfo::getMechanismName() : ",
                   [&]() -> std::string { return Row(type, "Unknown signature type").name; });
}

// Call this on the extra attributes before passing them to the constructor, since the signed
// attributes are fixed there.
void P7SignerInfo::SetSigningTime(pkcs6::Attributes& attributes, const time_t& when)
{
    Guarded("P7SignerInfo::SetSigningTime() : ",
            [&]
            {
                pkcs7::SigningTime time;
                struct tm utc = {};
                // tm_year counts from 1900, so 50 is 1950 and 149 is 2049, the span a two-digit
                // year can express. If gmtime_r fails, the test is false and GeneralizedTime is
                // chosen.
                const bool twoDigitYear =
                    gmtime_r(&when, &utc) != nullptr && utc.tm_year >= 50 && utc.tm_year < 150;
                if (twoDigitYear)
                {
                    time.utcTime.mValue = UTCTimeEncodeValue(when);
                    time.utcTime.mSelected = true;
                }
                else
                {
                    time.generalTime.mValue = GeneralizedTimeEncodeValue(when);
                    time.generalTime.mSelected = true;
                }
                const CBinString value = EncodeDer(time);
                // The element is added only after the time has been encoded, so a failure above
                // leaves no half-filled attribute in the list.
                SetSingleValue(*attributes.AddElement(), kSigningTime, value);
            });
}
