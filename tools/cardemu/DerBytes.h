// Just enough DER to write card images and to find the fields of a certificate in them.
#pragma once

#include "cardemu/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace CardEmu::Der
{

Bytes Tlv(std::uint8_t tag, const Bytes& content);
// The elements one after another.
Bytes Cat(std::initializer_list<Bytes> parts);
Bytes Sequence(std::initializer_list<Bytes> parts);
// Minimal two's complement.
Bytes Integer(std::int64_t value);
// An unsigned magnitude (big-endian) as a positive INTEGER.
Bytes UnsignedInteger(const Bytes& magnitude);
Bytes OctetString(const Bytes& content);
Bytes Utf8String(const std::string& text);
Bytes BitString(std::uint8_t unusedBits, const Bytes& bits);
// The same element under another identifier byte (an IMPLICIT tag).
Bytes Retag(const Bytes& element, std::uint8_t tag);

struct Element
{
    std::uint8_t tag = 0;
    Bytes content;
    Bytes whole;
};

// The element at `at`, or nothing when it does not fit in `der` (definite short and long forms only).
std::optional<Element> Read(const Bytes& der, std::size_t at = 0);
// The elements inside a constructed element's content; stops at the first that does not parse.
std::vector<Element> Children(const Bytes& content);

// Fields of an X.509 certificate, each the whole DER element.
struct CertificateFields
{
    Bytes serialNumber;
    Bytes issuer;
    Bytes subject;
};
// Nothing when `certificate` is not shaped like one.
std::optional<CertificateFields> ReadCertificate(const Bytes& certificate);

} // namespace CardEmu::Der
