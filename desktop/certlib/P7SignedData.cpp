/*
 * Collects certificates, CRLs and signers around one content object and builds the SignedData tree
 * from them whenever its content is asked for. A signer is made from this object, which lends it
 * the content octets to digest; the bytes from GetDataToSign are then signed, the signature is set
 * on the signer, and only then is the signer added. Additions made after an encoding show up in
 * the next one.
 */
#include "P7SignedData.h"

#include "Asn1.h"
#include "P7Guard.h"

#include <algorithm>

namespace P7
{

using namespace asn1_tevra;

namespace
{
const char* const kIdData = "1.2.840.113549.1.7.1";
const char* const kIdSignedData = "1.2.840.113549.1.7.2";
} // namespace

// Octets, ContentInfo and type are taken once, here, so the digest in a signer and the content
// written out come from the same snapshot. Later changes to the content object do not reach them.
P7SignedData::P7SignedData(P7Base& content)
    : contentOctets(content.GetContent()), contentInfo(content.GetContentInfo()),
      contentType(content.GetContentType()), content(content)
{
}

P7SignedData::~P7SignedData() = default;

void P7SignedData::AddCertificate(const std::string& certificateDer)
{
    // Entries in the list have already passed the decoding below, so a byte-equal newcomer can
    // return without being decoded again.
    if (std::find(certificates.begin(), certificates.end(), certificateDer) != certificates.end())
        return;
    Guarded("P7SignedData::AddCertificate() : ",
            [&]
            {
                // The decoded tree is discarded; the original bytes are what is kept. An exception
                // from the decoder skips the push_back and leaves the list as it was.
                pkcs6::Certificate check;
                DecodeDer(CBinString(certificateDer), check);
                certificates.push_back(certificateDer);
            });
}

void P7SignedData::AddCRL(const std::string& crlDer)
{
    Guarded("P7SignedData::AddCRL() : ",
            [&]
            {
                pkcs7::CertificateRevocationList check;
                // Traced: a list that does not decode shows where on the error log.
                DecodeDer(CBinString(crlDer), check, 2);
                crls.push_back(crlDer);
            });
}

void P7SignedData::AddSignerInfo(const P7SignerInfo& signer)
{
    Guarded("P7SignedData::AddSignerInfo() : ", [&] { signers.push_back(signer); });
}

std::string P7SignedData::GetDataToSign(const P7SignerInfo& signer) const
{
    // With signed attributes the signature covers their encoding, and the content is bound through
    // the messageDigest inside it; without them it covers the content octets directly.
    return Guarded("P7SignedData::GetDataToSign() : ", [&]
                   { return signer.HasSignedAttributes() ? signer.GetSignedAttributes() : contentOctets; });
}

std::string P7SignedData::DoGetContent() const
{
    return Guarded("P7SignedData::DoGetContent() : ",
                   [&]() -> std::string
                   {
                       pkcs7::SignedData tree;
                       // Only content of type data makes version 1.
                       tree.version.mValue = IntEncodeValue(contentType == kIdData ? 1 : 3);
                       // The ContentInfo is already complete DER, so it goes into the tree as a
                       // raw value. A detached content has left its octets out by this point.
                       tree.encapContentInfo.mValue = CBinString(contentInfo);
                       if (!certificates.empty())
                       {
                           // The field is optional: with no certificates it stays absent instead
                           // of being written as an empty set.
                           tree.certificates.mPresent = true;
                           tree.certificates.SetNumComponents(certificates.size());
                           for (size_t i = 0; i < certificates.size(); ++i)
                           {
                               pkcs6::ExtendedCertificateOrCertificate& element =
                                   *tree.certificates.GetElement(i);
                               DecodeDer(CBinString(certificates[i]), element.certificate);
                               // Decoding goes straight into the certificate alternative, past the
                               // choice around it, so the choice has to be marked by hand.
                               element.certificate.mSelected = true;
                           }
                       }
                       if (!crls.empty())
                       {
                           tree.crls.mPresent = true;
                           tree.crls.SetNumComponents(crls.size());
                           for (size_t i = 0; i < crls.size(); ++i)
                               DecodeDer(CBinString(crls[i]), *tree.crls.GetElement(i));
                       }
                       tree.signerInfos.SetNumComponents(signers.size());
                       // Digest algorithms by first use: the order put in is the order written.
                       std::vector<std::string> digests;
                       for (size_t i = 0; i < signers.size(); ++i)
                       {
                           // Throws when the signer has no signature set, so a single unfinished
                           // signer stops the whole encoding.
                           signers[i].GetSignerInfo(*tree.signerInfos.GetElement(i));
                           const std::string digest = signers[i].GetDigestAlgorithm();
                           // Signers sharing a digest give one entry. Types 2, 0 and 5 in that
                           // order yield SHA-256 and then SHA-1, because types 0 and 5 both use
                           // SHA-1.
                           if (std::find(digests.begin(), digests.end(), digest) == digests.end())
                               digests.push_back(digest);
                       }
                       static const unsigned char kNull[] = {0x05, 0x00};
                       tree.digestAlgorithms.SetNumComponents(digests.size());
                       for (size_t i = 0; i < digests.size(); ++i)
                       {
                           pkcs::DigestAlgorithmIdentifier& algorithm = *tree.digestAlgorithms.GetElement(i);
                           algorithm.algorithm.mValue = CBinString(digests[i]);
                           algorithm.parameters.mValue = CBinString(kNull, sizeof kNull);
                       }
                       return EncodeDer(tree);
                   });
}

std::string P7SignedData::DoGetContentInfo() const
{
    return MakeContentInfo(DoGetContent());
}

std::string P7SignedData::DoGetContentType() const
{
    return kIdSignedData;
}

P7Base& P7SignedData::DoGetEncapsulatedContent()
{
    // Returns the wrapped object, not this one: a signer takes its contentType attribute from
    // here, and that must name the type of what is signed.
    return content;
}

} // namespace P7
