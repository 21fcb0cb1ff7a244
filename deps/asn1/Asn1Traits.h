// The ASN.1 library is compiled twice from these sources: into the token library (type model in
// namespace asn1, DER strings and value codecs at global scope next to CBinString, nothing throws)
// and into the desktop program (everything in namespace asn1_tevra, failures throw runtime errors
// whose texts name class and method, optional trace to the log stream). Everything that differs
// between the two copies is decided here, so the algorithms themselves exist only once.
#pragma once

#include "BinString.h"

#include <cstddef>
#include <cstdint>
#include <string>

#ifdef DV_BINSTRING_TEVRA
#include <stdexcept>
#define ASN1_NS asn1_tevra
#define DER_NS asn1_tevra
#define DER_NS_BEGIN                                                                                         \
    namespace asn1_tevra                                                                                     \
    {
#define DER_NS_END }
#else
#define ASN1_NS asn1
#define DER_NS
#define DER_NS_BEGIN
#define DER_NS_END
#endif

namespace ASN1_NS
{

struct Traits
{
#ifdef DV_BINSTRING_TEVRA
    static constexpr bool kDesktop = true;
#else
    static constexpr bool kDesktop = false;
#endif
    // The desktop copy enforces SIZE bounds while decoding and encoding; the token library's schemas
    // only record them.
    static constexpr bool kCheckSize = kDesktop;
    // mSelected / mPresent are written by the decoder and honoured by the encoder (desktop copy).
    static constexpr bool kMarks = kDesktop;
    // The desktop copy keeps an ANY as its complete TLV and writes it back unchanged; the token
    // library keeps the content octets and writes an ANY like any other tagged leaf.
    static constexpr bool kAnyWholeTlv = kDesktop;
    // Only the desktop copy writes the indented trace of the decoder and encoder.
    static constexpr bool kTrace = kDesktop;
    // The token library's TLV builder accepts identifiers of up to four octets.
    static constexpr bool kWideTags = !kDesktop;

    // A failure that the desktop copy reports with an exception: there it throws and never returns;
    // the token library's copy answers false and the caller turns that into its boolean result.
    static bool Fail(const char* text)
    {
#ifdef DV_BINSTRING_TEVRA
        throw std::runtime_error(text);
#else
        (void)text;
        return false;
#endif
    }
    static bool Fail(const std::string& text)
    {
        return Fail(text.c_str());
    }
};

} // namespace ASN1_NS
