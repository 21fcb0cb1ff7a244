/*
 * Fills one ASN.1 request value through setters and encodes it as DER, either the info part alone
 * or the whole request. The caller sets subject, alternative names and public key, takes the info
 * bytes, signs them elsewhere and hands the result to SetSignature before asking for the whole
 * request. Both getters encode the same stored value, so a setter called after signing changes the
 * info and the signature no longer matches it.
 */
#include "PKCS10Request.h"

#include "Asn1.h"

#include <stdexcept>

namespace certlib
{

using namespace asn1_tevra;

namespace
{

CBinString Bytes(const unsigned char* p, size_t n)
{
    return CBinString(p, n);
}

} // namespace

PKCS10Request::PKCS10Request()
{
    // Version 0 is the value PKCS #10 uses for v1; it encodes as 02 01 00.
    request.certificationRequestInfo.version.mValue = IntEncodeValue(0);
    // The attribute set is always written, empty when no alternative names were set.
    request.certificationRequestInfo.attributes.mPresent = true;
}

PKCS10Request::~PKCS10Request() = default;

void PKCS10Request::SetSubject(const RequestNameList& items)
{
    // The subject is an ASN.1 CHOICE, so its alternative is marked as selected as well as filled.
    request.certificationRequestInfo.subject.rdnSequence.mSelected = true;
    SetRDNSequence(items, request.certificationRequestInfo.subject.rdnSequence);
}

void PKCS10Request::SetSubjectAltName(const RequestNameList& items)
{
    static const std::string prefix = "PKCS10Request::SetSubjectAltName() : ";
    pkcs6::Attributes& attributes = request.certificationRequestInfo.attributes;
    // An order without alternative names still gets a request: no extensionRequest, attributes A0 00.
    if (items.empty())
    {
        // This also drops an extensionRequest left by an earlier call, so the last list given
        // wins.
        attributes.SetNumComponents(0);
        return;
    }
    // The extension is built in a local value first: when a name is refused here, the attributes
    // set before are still untouched.
    pkcs6::Extensions extensions;
    FillSubjectAltNameExtension(items, *extensions.AddElement(), prefix);

    attributes.SetNumComponents(1);
    pkcs6::Attribute& attribute = *attributes.GetElement(0);
    attribute.type.mValue = StringToOid("1.2.840.113549.1.9.14");
    attribute.values.SetNumComponents(1);
    try
    {
        attribute.values.GetElement(0)->mValue = EncodeDer(extensions);
    }
    catch (const std::exception& e)
    {
        throw std::runtime_error(prefix + "Error encoding extensions: " + e.what());
    }
}

void PKCS10Request::SetPublicKey(const CBinString& modulus, const CBinString& exponent)
{
    // Just this padded form is shortened; another exponent goes to the encoder as it came.
    static const unsigned char kF4Padded[] = {0x00, 0x01, 0x00, 0x01};
    CBinString e = exponent;
    // Tokens report 65537 in three or four bytes; both give 02 03 01 00 01.
    if (e == Bytes(kF4Padded, sizeof kF4Padded))
        e = Bytes(kF4Padded + 1, 3);
    SetRSAPublicKeyInfo(request.certificationRequestInfo.subjectPKInfo, IntEncodeAbsoluteValue(modulus),
                        IntEncodeAbsoluteValue(e), "PKCS10req::SetPublicKey : Encoding error");
}

CBinString PKCS10Request::GetCertificationRequestInfo()
{
    try
    {
        return EncodeDer(request.certificationRequestInfo);
    }
    catch (const std::exception&)
    {
        // The encoder's own text is replaced by a fixed one, so a missing key, for example, is
        // reported with this message and no field name.
        throw std::runtime_error("PKCS10req::GetCertificationRequestInfo : Encoding error");
    }
}

void PKCS10Request::SetSignature(const CBinString& algorithm, const CBinString& signature)
{
    // The identifier arrives already encoded, so it is stored directly, without StringToOid.
    request.signatureAlgorithm.algorithm.mValue = algorithm;
    request.signatureAlgorithm.parameters.mValue = NullParameters();
    request.signature.mValue = BitStringEncodeBytes(0, signature);
}

CBinString PKCS10Request::GetCertificationRequest()
{
    try
    {
        return EncodeDer(request);
    }
    catch (const std::exception&)
    {
        throw std::runtime_error("PKCS10req::GetCertificationRequest : Encoding error");
    }
}

} // namespace certlib
