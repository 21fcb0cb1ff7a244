/*
 * Turns lists of names and RSA keys into the ASN.1 structures that certificate requests are made
 * of. The constructor fills keywords, the table from attribute names to encoded OIDs that
 * SetRDNSequence() searches. The numbers returned by the two Parse methods travel in the list
 * entries and serve as indexes into small tables in SetRDNSequence() and FillSubjectAltName(), so
 * numbers and tables must change together. Bad input is reported by throwing std::runtime_error,
 * which can leave the structure being filled incomplete.
 */
#include "CertificateRequest.h"

#include "Asn1.h"
#include "schemas/RFC4043.h"

#include <cstring>
#include <stdexcept>

namespace certlib
{

using namespace asn1_tevra;

namespace
{

const char* const kRdnPrefix = "CertificateRequest::SetRDNSequence() : ";
const char* const kSanPrefix = "CertificateRequest::FillSubjectAltName() : ";

std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

// Takes the length from the object, so NUL bytes inside the content are kept.
std::string Text(const CBinString& bytes)
{
    return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(bytes)),
                       bytes.Length());
}

// The dotted text must convert and convert back to itself (no leading zeros, no stray characters).
bool RoundTripOid(const std::string& dotted, CBinString& oid)
{
    CBinString back;
    return StringToOid(dotted.c_str(), oid) && OidToString(oid, back) && Text(back) == dotted;
}

CBinString Tlv(unsigned long tag, const CBinString& content)
{
    if (content.Length() > kMaxDerContent)
        throw std::runtime_error("CertificateRequest : Content too long for a DER length");
    return CDerString(tag, content);
}

bool StartsWith(const std::string& text, const char* head)
{
    // compare() cuts the range to the text's length, so a text shorter than head is simply
    // unequal.
    return text.compare(0, std::strlen(head), head) == 0;
}

} // namespace

CertificateRequest::CertificateRequest()
{
    // A table that is already filled is used as it stands.
    if (!keywords.empty())
        return;
    const struct
    {
        const char* keyword;
        const char* oid;
    } rows[] = {
        {"CN", "2.5.4.3"},
        {"commonName", "2.5.4.3"},
        {"L", "2.5.4.7"},
        {"locality", "2.5.4.7"},
        {"ST", "2.5.4.8"},
        {"stateOrProvince", "2.5.4.8"},
        {"O", "2.5.4.10"},
        {"organization", "2.5.4.10"},
        {"OU", "2.5.4.11"},
        {"organizationalUnit", "2.5.4.11"},
        {"C", "2.5.4.6"},
        {"country", "2.5.4.6"},
        {"DC", "0.9.2342.19200300.100.1.25"},
        {"domainComponent", "0.9.2342.19200300.100.1.25"},
        {"UID", "0.9.2342.19200300.100.1.1"},
        {"userid", "0.9.2342.19200300.100.1.1"},
        {"givenName", "2.5.4.42"},
        {"surname", "2.5.4.4"},
        {"pseudonym", "2.5.4.65"},
        {"serialNumber", "2.5.4.5"},
        {"title", "2.5.4.12"},
        {"initials", "2.5.4.43"},
        {"generationQualifier", "2.5.4.44"},
        {"name", "2.5.4.41"},
        {"emailAddress", "1.2.840.113549.1.9.1"},
    };
    for (const auto& row : rows)
        keywords[row.keyword] = StringToOid(row.oid);
}

CertificateRequest::~CertificateRequest() = default;

// The result is the position of the string type in chosen in SetRDNSequence() and in kInnerTags in
// FillSubjectAltName().
int CertificateRequest::ParseStringType(const std::string& name)
{
    if (name == "IA5String")
        return 0;
    if (name == "PrintableString")
        return 1;
    if (name == "UTF8String")
        return 2;
    throw std::runtime_error("Unknown string type " + Quoted(name));
}

int CertificateRequest::ParseAttributeEncoding(const std::string& name)
{
    // 3 is valid for "oid:" alternative names alone; SetRDNSequence() refuses anything above 2.
    if (name == "OCTET STRING")
        return 3;
    return ParseStringType(name);
}

void CertificateRequest::SetRDNSequence(const RequestNameList& items, RFC2459::RDNSequence& sequence)
{
    // One RDN per entry, in list order, each holding a single attribute; multi-valued RDNs are not
    // produced.
    sequence.SetNumComponents(items.size());
    size_t i = 0;
    for (const RequestNameEntry& item : items)
    {
        RFC2459::RelativeDistinguishedName& rdn = *sequence.GetElement(i++);
        rdn.SetNumComponents(1);
        RFC2459::AttributeTypeAndDistinguishedValue& atv = *rdn.GetElement(0);
        const auto found = keywords.find(Text(item.name));
        if (found == keywords.end())
            throw std::runtime_error(std::string(kRdnPrefix) +
                                     "Unknown attribute in subject: " + Quoted(Text(item.name)));
        atv.type.mValue = found->second;
        // Subject values end at their first NUL byte.
        const std::string text = Text(item.value).c_str();
        primitive* chosen[] = {&atv.value.ia5String, &atv.value.printableString, &atv.value.utf8String};
        // Has to come before chosen is indexed with the type below.
        if (item.type < 0 || item.type > 2)
            throw std::runtime_error(std::string(kRdnPrefix) + "Unknown string type");
        // The value is a choice, of which one alternative may be selected. Clearing them first
        // removes whatever an element carried from earlier use.
        for (primitive* alternative :
             {static_cast<primitive*>(&atv.value.teletexString),
              static_cast<primitive*>(&atv.value.printableString),
              static_cast<primitive*>(&atv.value.universalString),
              static_cast<primitive*>(&atv.value.utf8String), static_cast<primitive*>(&atv.value.bmpString),
              static_cast<primitive*>(&atv.value.ia5String)})
            alternative->mSelected = false;
        chosen[item.type]->mValue = CBinString(text);
        chosen[item.type]->mSelected = true;
    }
}

void CertificateRequest::FillSubjectAltName(const RequestNameList& items, RFC2459::GeneralNames& names)
{
    // ASN.1 tags in the order of the type numbers: IA5String, PrintableString, UTF8String, OCTET
    // STRING.
    static const unsigned long kInnerTags[] = {22, 19, 12, 4};
    // Names are appended to those already in the list. An entry's type matters for "oid:" entries
    // alone; the other kinds have a fixed encoding.
    for (const RequestNameEntry& item : items)
    {
        const std::string kind = Text(item.name);
        if (kind == "dNSName")
        {
            RFC2459::GeneralName& name = *names.AddElement();
            name.dNSName.mValue = item.value;
            name.dNSName.mSelected = true;
        }
        else if (kind == "emailAddress")
        {
            RFC2459::GeneralName& name = *names.AddElement();
            name.rfc822Name.mValue = item.value;
            name.rfc822Name.mSelected = true;
        }
        else if (kind == "otherNameIA5String" || kind == "userPrincipalName")
        {
            const bool upn = kind == "userPrincipalName";
            RFC2459::GeneralName& name = *names.AddElement();
            name.otherName.type_id.mValue = StringToOid(upn ? "1.3.6.1.4.1.311.20.2.3" : "2.5.5.5");
            // An otherName value sits in an explicit [0] wrapper. For a userPrincipalName "ab" the
            // inner string is 0C 02 61 62 and the whole becomes A0 04 0C 02 61 62.
            name.otherName.value.mValue = Tlv(0xA0, Tlv(upn ? 12 : 22, item.value));
            name.otherName.mSelected = true;
        }
        else if (kind.size() >= 19 && StartsWith(kind, "permanentIdentifier"))
        {
            RFC4043::PermanentIdentifier identifier;
            // The head with its colon is 20 characters long, so "permanentIdentifier:1.2.3" gives
            // the assigner 1.2.3. With nothing after the colon, or no colon, the assigner is left
            // out.
            if (kind.size() > 20 && StartsWith(kind, "permanentIdentifier:"))
            {
                const std::string dotted = kind.substr(20);
                CBinString assigner;
                if (!RoundTripOid(dotted, assigner))
                    throw std::runtime_error(std::string(kSanPrefix) + "Invalid OID " + Quoted(dotted));
                identifier.assigner.mValue = assigner;
            }
            // An empty value leaves the field unset instead of encoding an empty string.
            if (item.value.Length())
                identifier.identifierValue.mValue = item.value;
            RFC2459::GeneralName& name = *names.AddElement();
            name.otherName.type_id.mValue = StringToOid("1.3.6.1.5.5.7.8.3");
            name.otherName.value.mValue = Tlv(0xA0, EncodeDer(identifier));
            name.otherName.mSelected = true;
        }
        else if (kind.size() >= 5 && StartsWith(kind, "oid:"))
        {
            // Skips the 4 characters of "oid:"; the size test above ensures that at least one more
            // follows.
            const std::string dotted = kind.substr(4);
            CBinString typeId;
            if (!RoundTripOid(dotted, typeId))
                throw std::runtime_error(std::string(kSanPrefix) + "Invalid OID " + Quoted(dotted));
            RFC2459::GeneralName& name = *names.AddElement();
            name.otherName.type_id.mValue = typeId;
            name.otherName.mSelected = true;
            if (item.type < 0 || item.type > 3)
                throw std::runtime_error(std::string(kSanPrefix) + "Unknown attribute ASN1 encoding");
            name.otherName.value.mValue = Tlv(0xA0, Tlv(kInnerTags[item.type], item.value));
        }
        else
        {
            throw std::runtime_error(std::string(kSanPrefix) + "Unknown attribute type: " + Quoted(kind));
        }
    }
}

} // namespace certlib

namespace certlib
{

CBinString CertificateRequest::NullParameters()
{
    // The complete DER encoding of NULL, tag and zero length, which RSA algorithm identifiers
    // carry as their parameters.
    static const unsigned char kNull[] = {0x05, 0x00};
    return CBinString(kNull, sizeof kNull);
}

void CertificateRequest::SetRSAPublicKeyInfo(pkcs6::SubjectPublicKeyInfo& info, const CBinString& modulus,
                                             const CBinString& exponent, const char* encodingError)
{
    pkcs6::RSAPublicKey key;
    key.modulus.mValue = modulus;
    key.publicExponent.mValue = exponent;
    CBinString keyDer;
    // The encoder's own message is replaced by the caller's text, so the error names the request
    // method that was called. info is untouched at this point.
    try
    {
        keyDer = EncodeDer(key);
    }
    catch (const std::exception&)
    {
        throw std::runtime_error(encodingError);
    }
    info.algorithm.algorithm.mValue = StringToOid("1.2.840.113549.1.1.1");
    info.algorithm.parameters.mValue = NullParameters();
    // A BIT STRING holding the encoded key; 0 is the number of unused bits, as the key is made of
    // whole bytes.
    info.subjectPublicKey.mValue = BitStringEncodeBytes(0, keyDer);
}

void CertificateRequest::FillSubjectAltNameExtension(const RequestNameList& items,
                                                     pkcs6::Extension& extension, const std::string& prefix)
{
    // A local list, so names collected before a bad entry throws are dropped and the extension
    // stays unchanged.
    RFC2459::GeneralNames names;
    FillSubjectAltName(items, names);
    extension.extnID.mValue = StringToOid("2.5.29.17");
    // Covers the encoding step alone. Errors about single entries come from FillSubjectAltName()
    // and keep its prefix instead of this one.
    try
    {
        extension.extnValue.mValue = EncodeDer(names);
    }
    catch (const std::exception& e)
    {
        throw std::runtime_error(prefix + "Error encoding subjectAltName extension: " + e.what());
    }
}

} // namespace certlib
