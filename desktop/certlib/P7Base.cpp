/*
 * Frames content octets as a DER ContentInfo. The public getters forward to private virtual
 * methods, and the framing helpers ask DoGetContentType for the identifier, so a derived class
 * supplies type and octets and gets matching framing. Both classes here return themselves as the
 * encapsulated content, since they wrap nothing else.
 */
#include "P7Base.h"

#include "DerCodec.h"

#include <stdexcept>

namespace P7
{

using namespace asn1_tevra;

namespace
{
const char* const kIdData = "1.2.840.113549.1.7.1";
}

P7Base::P7Base() = default;
P7Base::~P7Base() = default;

std::string P7Base::GetContent() const
{
    return DoGetContent();
}

std::string P7Base::GetContentInfo() const
{
    return DoGetContentInfo();
}

std::string P7Base::GetContentType() const
{
    return DoGetContentType();
}

P7Base& P7Base::GetEncapsulatedContent()
{
    return DoGetEncapsulatedContent();
}

CBinString P7Base::Tlv(unsigned long tag, const CBinString& content)
{
    if (content.Length() > kMaxDerContent)
        throw std::runtime_error("P7::P7Base::Tlv() : Content too long");
    return CDerString(tag, content);
}

// The lengths nest from the inside out. For type data and content 04 01 41, the identifier takes
// 11 bytes (06 09 and nine octets) and the [0] wrapper 5 (A0 03 04 01 41), so the outer header is
// 30 10.
std::string P7Base::MakeContentInfo(const CBinString& content) const
{
    const CBinString type = Tlv(0x06, StringToOid(DoGetContentType().c_str()));
    return Tlv(0x30, type + Tlv(0xA0, content));
}

std::string P7Base::MakeContentInfo(const std::string& content) const
{
    return MakeContentInfo(CBinString(content));
}

P7Data::P7Data(const std::string& data, bool detached) : data(data), detached(detached) {}
P7Data::~P7Data() = default;

std::string P7Data::DoGetContent() const
{
    return data;
}

std::string P7Data::DoGetContentInfo() const
{
    CBinString body = Tlv(0x06, StringToOid(DoGetContentType().c_str()));
    // Detached drops only the [0] part from the ContentInfo; GetContent still returns the octets,
    // so they can be digested.
    if (!detached)
        body += Tlv(0xA0, Tlv(0x04, CBinString(DoGetContent())));
    return Tlv(0x30, body);
}

std::string P7Data::DoGetContentType() const
{
    return kIdData;
}

P7Base& P7Data::DoGetEncapsulatedContent()
{
    return *this;
}

P7Content::P7Content(const std::string& contentType, const std::string& content)
    : contentType(contentType), content(content)
{
}
P7Content::~P7Content() = default;

std::string P7Content::DoGetContent() const
{
    return content;
}

std::string P7Content::DoGetContentInfo() const
{
    return MakeContentInfo(Tlv(0x04, CBinString(DoGetContent())));
}

std::string P7Content::DoGetContentType() const
{
    return contentType;
}

P7Base& P7Content::DoGetEncapsulatedContent()
{
    return *this;
}

} // namespace P7
