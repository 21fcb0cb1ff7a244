/*
 * Writes DER elements and reads them back. The typed writers prepare content bytes and hand them
 * to Tlv, which adds tag and length, so nested structures are built from the inside out. On the
 * reading side Read checks and copies one element, Children repeats it over a content, and
 * ReadCertificate walks down two levels that way to pick out fields by position.
 */
#include "cardemu/DerBytes.h"

namespace CardEmu::Der
{

Bytes Tlv(std::uint8_t tag, const Bytes& content)
{
    Bytes out{tag};
    const std::size_t n = content.size();
    if (n < 0x80)
    {
        out.push_back(static_cast<std::uint8_t>(n));
    }
    else
    {
        Bytes length;
        // Inserting at the front puts the length in big-endian order without leading zeros: 300
        // bytes give 01 2C, and the element starts tag, 82, 01, 2C.
        for (std::size_t v = n; v != 0; v >>= 8)
            length.insert(length.begin(), static_cast<std::uint8_t>(v & 0xFF));
        out.push_back(static_cast<std::uint8_t>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Sequence(std::initializer_list<Bytes> parts)
{
    return Tlv(0x30, Cat(parts));
}

Bytes Integer(std::int64_t value)
{
    Bytes content;
    // Starts from all eight bytes, most significant first; the trimming below then leaves 00 80
    // for 128 and a single FF for -1.
    for (int shift = 56; shift >= 0; shift -= 8)
        content.push_back(static_cast<std::uint8_t>((static_cast<std::uint64_t>(value) >> shift) & 0xFF));
    // Drop leading bytes that only repeat the sign.
    while (content.size() > 1 && ((content[0] == 0x00 && (content[1] & 0x80) == 0) ||
                                  (content[0] == 0xFF && (content[1] & 0x80) != 0)))
        content.erase(content.begin());
    return Tlv(0x02, content);
}

Bytes UnsignedInteger(const Bytes& magnitude)
{
    Bytes content = magnitude;
    // A zero stays when the next byte has its top bit set, since without it the number would read
    // as negative. So 00 00 7F shrinks to 7F, while 00 80 is kept.
    while (content.size() > 1 && content[0] == 0x00 && (content[1] & 0x80) == 0)
        content.erase(content.begin());
    // Empty input becomes the number 0, and a magnitude of 80 becomes 00 80.
    if (content.empty() || (content[0] & 0x80) != 0)
        content.insert(content.begin(), 0x00);
    return Tlv(0x02, content);
}

Bytes OctetString(const Bytes& content)
{
    return Tlv(0x04, content);
}

Bytes Utf8String(const std::string& text)
{
    return Tlv(0x0C, Bytes(text.begin(), text.end()));
}

Bytes BitString(std::uint8_t unusedBits, const Bytes& bits)
{
    Bytes content{unusedBits};
    content.insert(content.end(), bits.begin(), bits.end());
    return Tlv(0x03, content);
}

Bytes Retag(const Bytes& element, std::uint8_t tag)
{
    Bytes out = element;
    // Replaces one byte and leaves length and content alone, so it suits single-byte tags; an
    // empty element stays empty.
    if (!out.empty())
        out[0] = tag;
    return out;
}

std::optional<Element> Read(const Bytes& der, std::size_t at)
{
    if (at + 2 > der.size())
        return std::nullopt;
    std::size_t pos = at + 1;
    std::size_t length = der[pos++];
    // 80 is the indefinite form, which DER does not allow; above 84 the length would take more
    // than four bytes.
    if (length == 0x80 || length > 0x84)
        return std::nullopt;
    if (length > 0x80)
    {
        const std::size_t count = length & 0x7F;
        if (pos + count > der.size())
            return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < count; ++i)
            length = length << 8 | der[pos++];
    }
    // pos is at most der.size() here, so the subtraction cannot wrap, whereas adding a large
    // length to pos might.
    if (length > der.size() - pos)
        return std::nullopt;
    Element e;
    e.tag = der[at];
    e.content.assign(der.begin() + static_cast<std::ptrdiff_t>(pos),
                     der.begin() + static_cast<std::ptrdiff_t>(pos + length));
    e.whole.assign(der.begin() + static_cast<std::ptrdiff_t>(at),
                   der.begin() + static_cast<std::ptrdiff_t>(pos + length));
    return e;
}

std::vector<Element> Children(const Bytes& content)
{
    std::vector<Element> out;
    for (std::size_t at = 0; at < content.size();)
    {
        auto e = Read(content, at);
        if (!e)
            break;
        // An element is at least two bytes long, so the loop advances each time and ends.
        at += e->whole.size();
        out.push_back(std::move(*e));
    }
    return out;
}

std::optional<CertificateFields> ReadCertificate(const Bytes& certificate)
{
    auto outer = Read(certificate);
    if (!outer || outer->tag != 0x30)
        return std::nullopt;
    auto parts = Children(outer->content);
    if (parts.empty() || parts[0].tag != 0x30)
        return std::nullopt;
    auto tbs = Children(parts[0].content);
    // TBSCertificate: [0] version (optional), serialNumber, signature, issuer, validity, subject, ...
    std::size_t i = !tbs.empty() && tbs[0].tag == 0xA0 ? 1 : 0;
    // Counted from the serial number at i, the issuer is at i + 2 and the subject at i + 4. With a
    // version present i is 1, so they are elements 1, 3 and 5 and at least six are needed.
    if (tbs.size() < i + 5 || tbs[i].tag != 0x02 || tbs[i + 2].tag != 0x30 || tbs[i + 4].tag != 0x30)
        return std::nullopt;
    return CertificateFields{tbs[i].whole, tbs[i + 2].whole, tbs[i + 4].whole};
}

} // namespace CardEmu::Der
