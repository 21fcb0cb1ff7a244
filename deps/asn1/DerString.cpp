/*
 * Reads, walks and builds TLVs on plain bytes. DerHeader is the one reader of length octets: the
 * accessors of CDerString and the walk in StepDer rest on it, so they accept the same lengths.
 * GetNextDer turns a step of that walk into a substring and moves the caller's position. The Slice
 * and SliceValue overloads all end in EvaluateSlice, which narrows one current string along the
 * path. Unreadable input comes back as an empty string, a zero or a false flag.
 */
#include "DerString.h"

#include <cstring>

DER_NS_BEGIN

namespace
{

const unsigned char* BytesOf(const CBinString& s)
{
    return static_cast<const unsigned char*>(s);
}

// Walks one TLV at pos. False when no TLV starts there (fewer than two bytes left, identifier 00,
// rejected length form); otherwise tlvLen is the claimed size, which may run past the end.
bool StepDer(const unsigned char* p, size_t n, size_t pos, size_t& tlvLen)
{
    // The bound on pos comes first because n - pos is unsigned and would wrap. Stopping at
    // identifier 00 keeps zero padding behind the last TLV out of the walk.
    if (pos >= n || n - pos < 2 || p[pos] == 0)
        return false;
    size_t header = 0;
    size_t len = 0;
    if (!DerHeader(p + pos, n - pos, header, len))
        return false;
    tlvLen = header + len;
    return true;
}

// Identifier octet named by a three-character code of the slice language; -1 for "ANY", -2 for a
// code that never matches.
int CodeOctet(const char* code)
{
    // Exactly three characters are compared, so code needs no terminator. SEQ and SET include the
    // constructed bit (0x10 | 0x20 = 0x30), since the whole identifier octet is matched later.
    static const struct
    {
        const char* name;
        int octet;
    } kCodes[] = {{"BOO", 0x01}, {"INT", 0x02}, {"BIT", 0x03}, {"OCT", 0x04}, {"NUL", 0x05}, {"OID", 0x06},
                  {"ENU", 0x0A}, {"UT8", 0x0C}, {"NUM", 0x12}, {"PRI", 0x13}, {"T61", 0x14}, {"IA5", 0x16},
                  {"UTC", 0x17}, {"GTM", 0x18}, {"SEQ", 0x30}, {"SET", 0x31}, {"ANY", -1}};
    for (const auto& c : kCodes)
        if (std::strncmp(code, c.name, 3) == 0)
            return c.octet;
    static const struct
    {
        const char* prefix;
        int base;
    } kTagged[] = {{"AP", 0x40}, {"AC", 0x60}, {"CP", 0x80}, {"CC", 0xA0}, {"PP", 0xC0}, {"PC", 0xE0}};
    // One digit is added to the base: "CC3" gives 0xA0 + 3 = 0xA3. Tag numbers above 9 cannot be
    // named this way.
    for (const auto& t : kTagged)
        if (code[0] == t.prefix[0] && code[1] == t.prefix[1] && code[2] >= '0' && code[2] <= '9')
            return t.base + (code[2] - '0');
    return -2;
}

bool IsSelector(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// On 30 03 02 01 05 the path "!SEQ{!INT" first selects the whole SEQUENCE, '{' leaves 02 01 05,
// and the second run selects that INTEGER. Only a failed run clears ok: a '{' or an index that
// finds nothing gives an empty string with ok true, and an empty path returns the input.
CBinString EvaluateSlice(const CBinString& input, const char* path, size_t pathLen, bool& ok)
{
    CBinString current = input;
    size_t i = 0;
    while (i < pathLen)
    {
        const char c = path[i];
        if (c == '!' || c == '?')
        {
            // One run of steps, matched against consecutive TLVs of the current string.
            const CDerIterator tlvs(current);
            size_t pos = 0;
            // The candidate moves on only after a match, so a TLV that an optional step passes
            // over is offered to the next step.
            CDerString candidate = tlvs.GetNextDer(pos);
            CBinString matched;
            while (i < pathLen && (path[i] == '!' || path[i] == '?'))
            {
                const bool mandatory = path[i] == '!';
                char code[3] = {0, 0, 0};
                // The path may come from a byte string without terminator, so pathLen bounds the
                // read. A code cut short keeps its zeros and matches nothing.
                for (size_t k = 0; k < 3 && i + 1 + k < pathLen; ++k)
                    code[k] = path[i + 1 + k];
                i = (i + 4 < pathLen) ? i + 4 : pathLen;
                // The last step of a run must match even when marked '?', because its TLV is the
                // run's result. "?SEQ?INT" therefore accepts a lone INTEGER but fails on a lone
                // OCTET STRING.
                const bool lastOfRun = i >= pathLen || (path[i] != '!' && path[i] != '?');
                const int octet = CodeOctet(code);
                // The length test is needed for "ANY", which would otherwise match the empty
                // string that marks the end of the run.
                const bool match =
                    candidate.Length() != 0 && octet != -2 && (octet == -1 || octet == candidate.RawTag());
                if (match)
                {
                    matched = candidate;
                    candidate = tlvs.GetNextDer(pos);
                }
                else if (mandatory || lastOfRun)
                {
                    ok = false;
                    return CBinString();
                }
            }
            current = matched;
            continue;
        }
        if (c == '{')
            current = CDerString(current).Val();
        else if (IsSelector(c))
            current = CDerIterator(current).GetDer(c <= '9' ? size_t(c - '0') : size_t(c - 'A' + 10));
        ++i;
    }
    ok = true;
    return current;
}

CBinString WithBrace(const char* path, size_t len)
{
    CBinString p(reinterpret_cast<const unsigned char*>(path), len);
    p += CBinString("{");
    return p;
}

} // namespace

// Takes the identifier as one octet, with the length starting at p[1]. Only the header must fit in
// n; the content may run past it, which callers have to check. The octets 82 01 2C give a content
// length of 0x012C = 300.
bool DerHeader(const unsigned char* p, size_t n, size_t& headerLen, size_t& contentLen)
{
    headerLen = 0;
    contentLen = 0;
    if (n < 2)
        return false;
    const unsigned char first = p[1];
    if (first < 0x80)
    {
        headerLen = 2;
        contentLen = first;
        return true;
    }
    if (first == 0x81 && n >= 3)
    {
        headerLen = 3;
        contentLen = p[2];
        return true;
    }
    if (first == 0x82 && n >= 4)
    {
        headerLen = 4;
        contentLen = (size_t(p[2]) << 8) | p[3];
        return true;
    }
    return false;
}

CDerString::CDerString(unsigned long tag, const CBinString& content)
{
    const size_t n = content.Length();
    unsigned char head[12];
    size_t h = 0;
    // With wide tags the identifier is written high octet first, so 0x7F21 becomes 7F 21.
    // Otherwise just the low 8 bits are kept.
    if (ASN1_NS::Traits::kWideTags && tag > 0xFF)
    {
        const int octets = tag > 0xFFFFFF ? 4 : tag > 0xFFFF ? 3 : 2;
        for (int k = octets - 1; k >= 0; --k)
            head[h++] = static_cast<unsigned char>(tag >> (8 * k));
    }
    else
        head[h++] = static_cast<unsigned char>(tag);
    if (n < 0x80)
        head[h++] = static_cast<unsigned char>(n);
    else if (n <= 0xFF)
    {
        head[h++] = 0x81;
        head[h++] = static_cast<unsigned char>(n);
    }
    else if (n <= kMaxDerContent)
    {
        head[h++] = 0x82;
        head[h++] = static_cast<unsigned char>(n >> 8);
        head[h++] = static_cast<unsigned char>(n);
    }
    else
    {
        // The longer form no reader here takes: the TLV is not consistent, nor is any built around it.
        int octets = 3;
        // The cast to 64 bits keeps the shifts defined where size_t has 32. A content of 0x10000
        // bytes gets 83 01 00 00.
        while (octets < 8 && (uint64_t(n) >> (8 * octets)) != 0)
            ++octets;
        head[h++] = static_cast<unsigned char>(0x80 | octets);
        for (int k = octets - 1; k >= 0; --k)
            head[h++] = static_cast<unsigned char>(uint64_t(n) >> (8 * k));
    }
    CBinString::operator=(CBinString(head, h));
    *this += content;
}

void CDerString::TagOverride(unsigned char cls, unsigned char number)
{
    if (Length() == 0)
        return;
    unsigned char* p = SetLength(Length());
    // The low five bits take the number and bit 0x20 survives: 30 with class 0x80 and number 1
    // becomes A1, while 02 becomes 81. The length octets need no change.
    if (p)
        p[0] = static_cast<unsigned char>((cls & 0xC0) | (p[0] & 0x20) | (number & 0x1F));
}

size_t CDerString::Len() const
{
    size_t header = 0;
    size_t len = 0;
    // Zero means either empty content or a rejected header. DerLen tells them apart, as an
    // accepted header makes it at least 2.
    return DerHeader(Bytes(), Length(), header, len) ? len : 0;
}

CBinString CDerString::Val() const
{
    size_t header = 0;
    size_t len = 0;
    if (!DerHeader(Bytes(), Length(), header, len))
        return CBinString();
    return SubStr(header, len);
}

CDerIterator CDerString::ValIterator() const
{
    return CDerIterator(Val());
}

size_t CDerString::DerLen() const
{
    size_t header = 0;
    size_t len = 0;
    return DerHeader(Bytes(), Length(), header, len) ? header + len : 0;
}

size_t CDerIterator::NumDers() const
{
    const unsigned char* p = BytesOf(*this);
    const size_t n = Length();
    size_t count = 0;
    size_t pos = 0;
    size_t tlvLen = 0;
    while (StepDer(p, n, pos, tlvLen))
    {
        ++count;
        // Comparing with the bytes left, not with pos + tlvLen, ends the count at a truncated last
        // TLV. GetNextDer clamps by the same test, so both see the same number of TLVs.
        if (tlvLen >= n - pos)
            break;
        pos += tlvLen;
    }
    return count;
}

// Walks from the start on each call, so a loop over all TLVs is cheaper with GetNextDer. An index
// past the last TLV gives an empty string.
CDerString CDerIterator::GetDer(size_t i) const
{
    size_t pos = 0;
    CDerString der = GetNextDer(pos);
    for (size_t k = 0; k < i && der.Length(); ++k)
        der = GetNextDer(pos);
    return der;
}

CDerString CDerIterator::GetNextDer(size_t& pos) const
{
    const size_t n = Length();
    size_t tlvLen = 0;
    if (!StepDer(BytesOf(*this), n, pos, tlvLen))
        return CDerString();
    const size_t start = pos;
    // A TLV that claims too much is cut at the end: 30 05 01 claims 7 bytes, yields the 3 present
    // and sets pos to 3, so the next call returns empty. When no TLV starts at pos, pos stays as
    // it was.
    pos = tlvLen >= n - start ? n : start + tlvLen;
    return CDerString(SubStr(start, pos - start));
}

CBinString CDerIterator::Slice(const char* path, bool& ok) const
{
    // A null path counts as an empty one and selects the whole input.
    return EvaluateSlice(*this, path ? path : "", path ? std::strlen(path) : 0, ok);
}

CBinString CDerIterator::Slice(const char* path) const
{
    bool ok = false;
    return Slice(path, ok);
}

CBinString CDerIterator::Slice(const CBinString& path, bool& ok) const
{
    return EvaluateSlice(*this, reinterpret_cast<const char*>(BytesOf(path)), path.Length(), ok);
}

CBinString CDerIterator::Slice(const CBinString& path) const
{
    bool ok = false;
    return Slice(path, ok);
}

CBinString CDerIterator::SliceValue(const char* path, bool& ok) const
{
    // The brace goes onto a copy of the path. A null path becomes "{", the content of the first
    // TLV.
    return Slice(WithBrace(path ? path : "", path ? std::strlen(path) : 0), ok);
}

CBinString CDerIterator::SliceValue(const char* path) const
{
    bool ok = false;
    return SliceValue(path, ok);
}

CBinString CDerIterator::SliceValue(const CBinString& path, bool& ok) const
{
    return Slice(WithBrace(reinterpret_cast<const char*>(BytesOf(path)), path.Length()), ok);
}

CBinString CDerIterator::SliceValue(const CBinString& path) const
{
    bool ok = false;
    return SliceValue(path, ok);
}

DER_NS_END
