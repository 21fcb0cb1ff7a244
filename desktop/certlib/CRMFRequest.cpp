/*
 * Collects the parts of a certificate request in one message object and encodes it to DER on
 * demand. Each setter fills its own part of the template, so their order does not matter, and
 * calling one again replaces what it set. Names, the key and the extension are built by helpers of
 * the base class; both forms of SetValidity() end in StoreValidity().
 */
#include "CRMFRequest.h"

#include "Asn1.h"

#include <stdexcept>

namespace certlib
{

using namespace asn1_tevra;

namespace
{

// Minimal DER INTEGER content of an unsigned number: leading zero bytes dropped, 00 put back in
// front of a set top bit, 00 for zero.
CBinString MinimalInteger(const std::string& bytes)
{
    // The bytes 00 00 80 are cut to 80, which encodes as 00 80. Empty or all-zero input finds no
    // first byte and becomes a single zero byte.
    const size_t first = bytes.find_first_not_of('\0');
    return IntEncodeAbsoluteValue(first == std::string::npos ? std::string(1, '\0') : bytes.substr(first));
}

} // namespace

CRMFRequest::CRMFRequest(int certReqId)
{
    message.certReq.certReqId.mValue = IntEncodeValue(certReqId);
}

CRMFRequest::~CRMFRequest() = default;

void CRMFRequest::SetValidity(const std::string& notBefore, const std::string& notAfter)
{
    // Both texts are checked before either is stored, so a refused date leaves the validity as it
    // was. 15 is fourteen digits and the Z.
    for (const std::string* text : {&notBefore, &notAfter})
        if (text->size() != 15 || text->back() != 'Z')
            throw std::runtime_error("CRMFRequest::SetValidity() : Invalid date format");
    StoreValidity(CBinString(notBefore), CBinString(notAfter));
}

void CRMFRequest::SetValidity(time_t notBefore, time_t notAfter)
{
    const CBinString before = GeneralizedTimeEncodeValue(notBefore);
    StoreValidity(before, GeneralizedTimeEncodeValue(notAfter));
}

void CRMFRequest::StoreValidity(const CBinString& notBefore, const CBinString& notAfter)
{
    crmf::OptionalValidity& validity = message.certReq.certTemplate.validity;
    validity.notBefore.generalTime.mValue = notBefore;
    validity.notBefore.generalTime.mSelected = true;
    validity.notAfter.generalTime.mValue = notAfter;
    validity.notAfter.generalTime.mSelected = true;
}

void CRMFRequest::SetPublicKey(const std::string& modulus, const std::string& exponent)
{
    SetRSAPublicKeyInfo(message.certReq.certTemplate.publicKey, MinimalInteger(modulus),
                        MinimalInteger(exponent), "CRMFRequest::SetPublicKey() : Encoding error");
    // raVerified is an ASN.1 NULL, so its content is empty and selecting it is what counts. A key
    // that fails to encode throws before this point.
    message.popo.raVerified.mValue = CBinString();
    message.popo.raVerified.mSelected = true;
}

void CRMFRequest::SetSubject(const RequestNameList& items)
{
    RFC2459::Name& subject = message.certReq.certTemplate.subject;
    SetRDNSequence(items, subject.rdnSequence);
    subject.rdnSequence.mSelected = true;
    subject.rdnSequence.mPresent = true;
}

void CRMFRequest::SetSubjectAltName(const RequestNameList& items)
{
    pkcs6::Extension extension;
    FillSubjectAltNameExtension(items, extension, "CRMFRequest::SetSubjectAltName() : ");
    pkcs6::Extensions& extensions = message.certReq.certTemplate.extensions;
    // The list is set to exactly one extension, so a second call replaces the first one's names.
    extensions.SetNumComponents(1);
    *extensions.GetElement(0) = extension;
}

std::string CRMFRequest::GetCertReqMsg()
{
    return EncodeDer(message);
}

} // namespace certlib
