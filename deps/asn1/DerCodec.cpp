/*
 * Translates native values to and from DER content octets: integers, booleans, bit strings, times
 * and object identifiers. Encoders that return a CDerString put the universal identifier octet in
 * front of content built here or handed in, while whole-TLV decoders check that octet first and
 * then work on Val(). Failure is answered with a default, false, an empty string or a call to
 * Traits::Fail. Since Fail may throw or return depending on the build, the code behind each call
 * still leaves a defined result. The functions share no state, so they can be called in any order.
 */
#include "DerCodec.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

using ASN1_NS::Traits;

DER_NS_BEGIN

namespace
{

const unsigned char* BytesOf(const CBinString& s)
{
    return static_cast<const unsigned char*>(s);
}

// Besides the universal tag, a context-specific one (top bits 10) passes, because implicit tagging
// replaces the universal octet: 0x81 & 0xC0 is 0x80, while 0x30 gives 0x00 and is refused. The
// length test comes first so that RawTag() is not asked of an empty string.
bool IsIntegerLike(const CDerString& d, unsigned char universal)
{
    return d.Length() != 0 && (d.RawTag() == universal || (d.RawTag() & 0xC0) == 0x80);
}

// Both failures, a time gmtime_r cannot split and a text strftime cannot fit, come back as an
// empty string, which TimeOrFail takes as its error signal.
CBinString FormatTime(time_t t, const char* format)
{
    struct tm parts;
    if (!gmtime_r(&t, &parts))
        return CBinString();
    char text[64];
    const size_t n = std::strftime(text, sizeof text, format, &parts);
    return n ? CBinString(reinterpret_cast<const unsigned char*>(text), n) : CBinString();
}

CBinString TimeOrFail(time_t t, const char* format, const char* failure)
{
    CBinString text = FormatTime(t, format);
    if (text.Length() == 0)
        Traits::Fail(failure);
    return text;
}

// Groups of seven bits are collected lowest first and then reversed. Only the lowest group lacks
// the 0x80 continuation bit, so it marks the end: 840 is collected as 48, 86 and written as 86 48.
// The first group is stored before the loop so that 0 still yields one octet.
void AppendBase128(CBinString& out, uint64_t v)
{
    // A 64-bit value needs at most ten groups of seven bits.
    unsigned char buf[10];
    size_t n = 0;
    buf[n++] = static_cast<unsigned char>(v & 0x7F);
    for (v >>= 7; v != 0; v >>= 7)
        buf[n++] = static_cast<unsigned char>(0x80 | (v & 0x7F));
    unsigned char ordered[10];
    for (size_t i = 0; i < n; ++i)
        ordered[i] = buf[n - 1 - i];
    out += CBinString(ordered, n);
}

} // namespace

CBinString IntEncodeValue(int v)
{
    const uint32_t u = static_cast<uint32_t>(v);
    unsigned char b[4] = {static_cast<unsigned char>(u >> 24), static_cast<unsigned char>(u >> 16),
                          static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)};
    size_t start = 0;
    // A leading octet goes when it merely repeats the sign bit of the next one. 128 is 00 00 00 80
    // and keeps 00 80, since 80 alone would read as -128; -128 is FF FF FF 80 and shrinks to 80.
    // The bound of 3 keeps one octet for 0 and -1.
    while (start < 3 &&
           ((b[start] == 0x00 && !(b[start + 1] & 0x80)) || (b[start] == 0xFF && (b[start + 1] & 0x80))))
        ++start;
    return CBinString(b + start, 4 - start);
}

CDerString IntEncode(int v)
{
    return CDerString(0x02, IntEncodeValue(v));
}

// The magnitude is unsigned, so a set top bit needs a 00 in front to stay positive: 80 01 becomes
// 00 80 01. Leading zeros already there are kept, and empty input stays empty.
CBinString IntEncodeAbsoluteValue(const CBinString& magnitude)
{
    if (magnitude.Length() && (BytesOf(magnitude)[0] & 0x80))
    {
        const unsigned char zero = 0;
        return CBinString(&zero, 1) + magnitude;
    }
    return magnitude;
}

int IntDecodeValue(const CBinString& c, int def)
{
    const size_t n = c.Length();
    if (n > 4)
    {
        Traits::Fail("asn1_tevra::IntDecodeValue() : integer overflow");
        return def;
    }
    if (n == 0)
        return def;
    const unsigned char* p = BytesOf(c);
    // Starting from all ones extends the sign of a short negative number: the single octet 80 ends
    // as 0xFFFFFF80, which is -128.
    uint32_t v = (p[0] & 0x80) ? 0xFFFFFFFFu : 0;
    for (size_t i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return static_cast<int>(v);
}

int IntDecode(const CDerString& d, int def)
{
    return IsIntegerLike(d, 0x02) ? IntDecodeValue(d.Val(), def) : def;
}

bool IntDecodeOK(const CDerString& d)
{
    return IsIntegerLike(d, 0x02) && d.Val().Length() <= 4;
}

unsigned UnsignedDecodeValue(const CBinString& c, unsigned def)
{
    const size_t n = c.Length();
    if (n == 0)
        return def;
    const unsigned char* p = BytesOf(c);
    // Where kDesktop is false, a set top bit is read as part of the magnitude, so the single octet
    // 80 gives 128.
    if (Traits::kDesktop && (p[0] & 0x80))
    {
        Traits::Fail("asn1_tevra::UnsignedDecodeValue() : negative integer");
        return def;
    }
    // Five octets fit only if the first is the 00 sign octet: 00 FF FF FF FF gives 4294967295.
    if ((n > 4 && p[0] != 0) || n > 5)
    {
        Traits::Fail("asn1_tevra::UnsignedDecodeValue() : integer overflow");
        return def;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

unsigned UnsignedDecode(const CDerString& d, unsigned def)
{
    return IsIntegerLike(d, 0x02) ? UnsignedDecodeValue(d.Val(), def) : def;
}

CBinString UnsignedDecodeValue(const CBinString& c)
{
    // 00 80 becomes 80, but 00 01 and a lone 00 stay as they are.
    if (c.Length() > 1 && BytesOf(c)[0] == 0 && (BytesOf(c)[1] & 0x80))
        return c.SubStr(1, c.Length() - 1);
    return c;
}

CBinString UnsignedDecode(const CDerString& d)
{
    return d.Length() && d.RawTag() == 0x02 ? UnsignedDecodeValue(d.Val()) : CBinString();
}

CBinString BoolEncodeValue(bool b)
{
    const unsigned char v = b ? 0xFF : 0x00;
    return CBinString(&v, 1);
}

CDerString BoolEncode(bool b)
{
    return CDerString(0x01, BoolEncodeValue(b));
}

// Every nonzero first octet counts as true and empty content as false. The default plays no part
// here; BoolDecode uses it for a tag mismatch.
bool BoolDecodeValue(const CBinString& c, bool)
{
    return c.Length() != 0 && BytesOf(c)[0] != 0;
}

bool BoolDecode(const CDerString& d, bool def)
{
    return IsIntegerLike(d, 0x01) ? BoolDecodeValue(d.Val(), def) : def;
}

bool BoolDecodeOK(const CDerString& d)
{
    return IsIntegerLike(d, 0x01) && d.Val().Length() == 1;
}

// Each array element stands for one bit, and trailing zero bits are dropped. With bits 0 and 5
// set, last is 5, so one data byte is written with 7 - 5 = 2 unused bits: 02 84. Without a set
// bit, or with a null array, the result is the single count byte 00.
CBinString BitStringEncodeValue(int n, const unsigned char* bits)
{
    int last = -1;
    for (int i = 0; bits && i < n; ++i)
        if (bits[i])
            last = i;
    const size_t bytes = last < 0 ? 0 : size_t(last) / 8 + 1;
    CBinString out;
    unsigned char* p = out.SetLength(bytes + 1);
    if (!p)
        return CBinString();
    std::memset(p, 0, bytes + 1);
    if (last >= 0)
    {
        p[0] = static_cast<unsigned char>(7 - last % 8);
        for (int i = 0; i <= last; ++i)
            if (bits[i])
                p[1 + i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
    }
    return out;
}

CBinString BitStringEncodeBytes(unsigned char unusedBits, const CBinString& bytes)
{
    if (unusedBits > 7)
        return CBinString();
    return CBinString(&unusedBits, 1) + bytes;
}

bool BitStringDecodeValue(const CBinString& c, int n, unsigned char* bits)
{
    // Without a target array only the count byte is checked.
    if (!bits || n <= 0)
        return c.Length() != 0 && BytesOf(c)[0] <= 7;
    std::memset(bits, 0, size_t(n));
    if (c.Length() == 0 || BytesOf(c)[0] > 7)
        return false;
    const unsigned char* p = BytesOf(c);
    // Signed arithmetic matters: content of just the count byte 03 gives -3, and the loop then
    // copies nothing. For 02 84 the result is 6 usable bits.
    const int64_t used = int64_t(8) * int64_t(c.Length() - 1) - p[0];
    for (int i = 0; i < n && i < used; ++i)
        bits[i] = (p[1 + i / 8] >> (7 - i % 8)) & 1;
    return true;
}

unsigned char BitStringToChar(const CDerString& d, unsigned char def)
{
    const CBinString v = d.Val();
    if (d.RawTag() != 0x03 || v.Length() != 2 || BytesOf(v)[0] > 7)
        return def;
    // The shift clears the unused low bits: 02 87 gives 84.
    return static_cast<unsigned char>(BytesOf(v)[1] & (0xFF << BytesOf(v)[0]));
}

unsigned short BitStringToShort(const CDerString& d, unsigned short def)
{
    const CBinString v = d.Val();
    if (d.RawTag() != 0x03 || v.Length() != 3 || BytesOf(v)[0] > 7)
        return def;
    const unsigned char* p = BytesOf(v);
    // The first data byte becomes the high one: 04 12 3F gives 0x1230.
    return static_cast<unsigned short>(((p[1] << 8) | p[2]) & (0xFFFF << p[0]));
}

CBinString GeneralizedTimeEncodeValue(time_t t)
{
    return TimeOrFail(t, "%Y%m%d%H%M%SZ", "GeneralizedTimeEncodeValue() : conversion error");
}

// The two-digit year drops the century, so 1950 and 2050 both start with 50.
CBinString UTCTimeEncodeValue(time_t t)
{
    return TimeOrFail(t, "%y%m%d%H%M%SZ", "UTCTimeEncodeValue() : conversion error");
}

CBinString GeneralizedTimeEncodeValueNow()
{
    return GeneralizedTimeEncodeValue(std::time(nullptr));
}

CBinString UTCTimeEncodeValueNow()
{
    return UTCTimeEncodeValue(std::time(nullptr));
}

CBinString GeneralizedTimeEncodeValueZero()
{
    return CBinString("00000000000000Z");
}

CBinString UTCTimeEncodeValueZero()
{
    return CBinString("000000000000Z");
}

CDerString GeneralizedTimeEncode(const CBinString& text)
{
    return CDerString(0x18, text);
}

CDerString UTCTimeEncode(const CBinString& text)
{
    return CDerString(0x17, text);
}

// out is written only on success. A single trailing dot is accepted, so "1.2." equals "1.2",
// whereas "1..2" fails because every arc must begin with a digit.
bool StringToOid(const char* text, CBinString& out)
{
    if (!text || !*text || std::strchr(text, '-'))
        return false;
    CBinString result;
    uint64_t first = 0;
    size_t arcs = 0;
    const char* p = text;
    for (;;)
    {
        if (*p < '0' || *p > '9')
            return false;
        uint64_t v = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
        {
            const unsigned d = unsigned(*p - '0');
            // Testing before multiplying keeps v * 10 + d from wrapping around.
            if (v > (UINT64_MAX - d) / 10)
                return false;
            v = v * 10 + d;
        }
        if (v == UINT64_MAX)
            return false;
        if (arcs == 0)
        {
            if (v > 2)
                return false;
            first = v;
        }
        else if (arcs == 1)
        {
            // The first two arcs share one number, 40 * first + second, so the second must stay
            // below 40 under 0 and 1 to be recoverable. Under 2 the limit keeps the sum within 32
            // bits: 80 + 4294967215 = 4294967295. As examples, 1.2 gives 42 and 2.100 gives 180,
            // written as 81 34.
            if ((first < 2 && v >= 40) || (first == 2 && v > 4294967215u))
                return false;
            AppendBase128(result, 40 * first + v);
        }
        else
            AppendBase128(result, v);
        ++arcs;
        if (*p == 0)
            break;
        if (*p != '.')
            return false;
        if (*++p == 0)
            break;
    }
    if (arcs < 2)
        return false;
    out = result;
    return true;
}

bool OidToString(const CBinString& c, CBinString& out)
{
    const size_t n = c.Length();
    const unsigned char* p = BytesOf(c);
    // A continuation bit on the last octet would leave the final arc unfinished. With this test
    // passed, the loop ends right after completing an arc.
    if (n == 0 || (p[n - 1] & 0x80))
        return false;
    CBinString text;
    uint64_t v = 0;
    bool firstArc = true;
    for (size_t i = 0; i < n; ++i)
    {
        // The top seven bits must be clear before the shift, or they would be lost.
        if (v > (UINT64_MAX >> 7))
            return false;
        v = (v << 7) | (p[i] & 0x7F);
        if (p[i] & 0x80)
            continue;
        char arc[48];
        int len;
        // Reverses the packing of the first two arcs: 42 gives 1.2, and from 80 on the first arc
        // is 2, so 180 gives 2.100.
        if (firstArc)
            len = v < 80 ? std::snprintf(arc, sizeof arc, "%" PRIu64 ".%" PRIu64, v / 40, v % 40)
                         : std::snprintf(arc, sizeof arc, "2.%" PRIu64, v - 80);
        else
            len = std::snprintf(arc, sizeof arc, ".%" PRIu64, v);
        text += CBinString(reinterpret_cast<const unsigned char*>(arc), size_t(len));
        firstArc = false;
        v = 0;
    }
    out = text;
    return true;
}

#ifdef DV_BINSTRING_TEVRA
CBinString StringToOid(const char* text)
{
    CBinString out;
    if (!StringToOid(text, out))
        Traits::Fail("asn1_tevra::StringToOid() failed");
    return out;
}

std::string OidToString(const CBinString& c)
{
    CBinString out;
    if (!OidToString(c, out))
        Traits::Fail("asn1_tevra::OidToString() failed");
    return std::string(reinterpret_cast<const char*>(BytesOf(out)), out.Length());
}
#endif

DER_NS_END
