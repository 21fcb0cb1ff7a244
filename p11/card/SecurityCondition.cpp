/*
 * Keeps a condition as a fixed array of ACEs and converts it from and to its two encodings. Both
 * parsers work on a copy and assign it back only when the whole input has been accepted, so a
 * refused encoding leaves no half-added ACEs behind. Every ACE enters through AppendACE, which
 * guards the array bounds; the overload for raw references sets a tighter limit in front of it.
 * The encoders only read the array.
 */
#include "SecurityCondition.h"

#include <cstring>

#include "DerDecoder.h"
#include "DerEncoder.h"
#include "schemas/Pkcs15.h"

namespace
{
const unsigned char CanonicalTag = 0x01;
const unsigned char GroupTag = 0x02;
// Bounds both the alternatives of an or and the elements of an and taken from DER, and sizes the
// buffer in MakeACE.
const uint32_t MaxDecodedElements = 7;

// The byte of an authId of exactly one byte.
bool SingleAuthId(const asn1::pkcs15::SecurityCondition& condition, unsigned char& ref)
{
    // The value is tested for presence first, because its length is read through the pointer.
    if (!condition.authId.mValue.IsAssigned() || condition.authId.mValue.get()->Length() != 1)
        return false;
    ref = (*condition.authId.mValue.get())[0];
    return true;
}

// One ACE from one condition: a single authId, or the single authIds of an and.
bool MakeACE(const asn1::pkcs15::SecurityCondition& condition, CSecurityCondition& into)
{
    unsigned char refs[MaxDecodedElements];
    uint32_t n = 0;
    if (SingleAuthId(condition, refs[0]))
        return into.AddACE(refs, 1);
    const size_t elements = condition.andConditions.GetNumComponents();
    // Needed before the loop: n never passes the number of elements, so refs[n] stays within its 7
    // bytes.
    if (elements > MaxDecodedElements)
        return false;
    for (size_t i = 0; i < elements; ++i)
    {
        const asn1::pkcs15::SecurityCondition* element = condition.andConditions.GetElement(i);
        if (element && SingleAuthId(*element, refs[n]))
            ++n;
    }
    return into.AddACE(refs, n);
}

void SetAuthId(asn1::pkcs15::SecurityCondition& condition, unsigned char ref)
{
    condition.authId.mValue = CBinString(&ref, 1);
}
} // namespace

CSecurityCondition::CSecurityCondition() : mACEs(), mNumACEs(0) {}

CSecurityCondition::CSecurityCondition(unsigned char keyRef) : CSecurityCondition()
{
    // Cannot be refused: the condition is still empty and one reference is within the limit.
    AddACE(keyRef);
}

CSecurityCondition::CSecurityCondition(const CBinString& canonical, const unsigned char table[TableSize],
                                       bool& ok)
    : CSecurityCondition()
{
    // When ok comes back false, the new object is a condition without ACEs.
    ok = AddACE(canonical, table);
}

CSecurityCondition::~CSecurityCondition() = default;

bool CSecurityCondition::AppendACE(const unsigned char* refs, uint32_t n)
{
    if (n > MaxReferences || mNumACEs >= MaxACEs)
        return false;
    ACE& ace = mACEs[mNumACEs];
    std::memset(ace.refs, 0, sizeof ace.refs);
    // For n = 0 refs may be null, which memcpy does not allow even when it copies nothing.
    if (n)
        std::memcpy(ace.refs, refs, n);
    ace.count = n;
    ++mNumACEs;
    return true;
}

bool CSecurityCondition::AddACE(const unsigned char* refs, uint32_t n)
{
    return n < MaxReferences && AppendACE(refs, n);
}

bool CSecurityCondition::AddACE(unsigned char keyRef)
{
    return AddACE(&keyRef, 1);
}

bool CSecurityCondition::AddACE(const CBinString& der)
{
    asn1::pkcs15::SecurityCondition decoded;
    asn1::DerDecoder decoder;
    if (!decoder(der, decoded))
        return false;
    CSecurityCondition result(*this);
    const size_t alternatives = decoded.orConditions.GetNumComponents();
    // An or gives one ACE per alternative, anything else a single ACE: authId 81 or (82 and 83)
    // becomes {81} and {82, 83}.
    if (alternatives != 0)
    {
        if (alternatives > MaxDecodedElements)
            return false;
        for (size_t i = 0; i < alternatives; ++i)
        {
            const asn1::pkcs15::SecurityCondition* element = decoded.orConditions.GetElement(i);
            if (!element || !MakeACE(*element, result))
                return false;
        }
    }
    else if (!MakeACE(decoded, result))
    {
        return false;
    }
    *this = result;
    return true;
}

bool CSecurityCondition::AddACE(const CBinString& canonical, const unsigned char table[TableSize])
{
    const size_t length = canonical.Length();
    const unsigned char* bytes = canonical;
    // The length test comes first, as the other two read bytes 0 and 1. The second byte counts
    // what follows the two header bytes.
    if (length < 2 || bytes[0] != CanonicalTag || bytes[1] != length - 2)
        return false;
    CSecurityCondition result(*this);
    size_t pos = 2;
    while (pos + 1 < length && bytes[pos] == GroupTag)
    {
        const uint32_t n = bytes[pos + 1];
        // The loop condition ensures pos + 2 <= length, so the unsigned subtraction cannot wrap.
        // The limit on n also protects refs below.
        if (n == 0 || n > MaxReferences || length - (pos + 2) < n)
            return false;
        unsigned char refs[MaxReferences];
        for (uint32_t i = 0; i < n; ++i)
        {
            const unsigned char position = bytes[pos + 2 + i];
            // The table has 13 entries; a position past it names nothing.
            if (position >= TableSize)
                return false;
            refs[i] = table[position];
        }
        // A ninth group has no room: refused like every other ACE beyond eight.
        if (!result.AppendACE(refs, n))
            return false;
        // Steps over tag, count and positions. In 01 07 02 02 00 03 02 01 05, pos goes from 2 to 6
        // to 9, giving {table[0], table[3]} and {table[5]}.
        pos += 2 + n;
    }
    *this = result;
    return true;
}

bool CSecurityCondition::EncodeCanonical(const unsigned char table[TableSize], CBinString& out) const
{
    for (uint32_t a = 0; a < mNumACEs; ++a)
    {
        unsigned char group[2 + MaxReferences] = {GroupTag, 0};
        unsigned char n = 0;
        for (uint32_t r = 0; r < mACEs[a].count; ++r)
        {
            // The lowest matching position is taken when the table holds a reference more than
            // once.
            for (unsigned position = 0; position < TableSize; ++position)
            {
                if (table[position] == mACEs[a].refs[r])
                {
                    group[2 + n++] = static_cast<unsigned char>(position);
                    break;
                }
            }
        }
        group[1] = n;
        out += CBinString(group, 2u + n);
    }
    // Built last, since the length is known only after the groups. With 81 at position 0 and 82 at
    // position 4, the ACE {81, 82} gives 02 02 00 04 and the header 01 04. Starting from an empty
    // out, eight groups of at most 10 bytes make 80, which fits the one length byte.
    const unsigned char header[2] = {CanonicalTag, static_cast<unsigned char>(out.Length() % 256)};
    out = CBinString(header, 2) + out;
    return true;
}

bool CSecurityCondition::EncodeP15SCDER(CBinString& out) const
{
    if (mNumACEs == 0)
        return false;
    asn1::pkcs15::SecurityCondition top;
    for (uint32_t a = 0; a < mNumACEs; ++a)
    {
        const ACE& ace = mACEs[a];
        if (ace.count == 0)
            return false;
        // A lone ACE is written straight into the top element; only several ACEs are wrapped in an
        // or, the same shapes that AddACE tells apart when decoding.
        asn1::pkcs15::SecurityCondition* condition = &top;
        if (mNumACEs > 1)
        {
            condition = top.orConditions.AddElement();
            if (!condition)
                return false;
        }
        // One reference is written as a bare authId, without an and around it.
        if (ace.count == 1)
        {
            SetAuthId(*condition, ace.refs[0]);
            continue;
        }
        for (uint32_t r = 0; r < ace.count; ++r)
        {
            asn1::pkcs15::SecurityCondition* element = condition->andConditions.AddElement();
            if (!element)
                return false;
            SetAuthId(*element, ace.refs[r]);
        }
    }
    asn1::DerEncoder encoder;
    return encoder(top, out);
}

CBinString CSecurityCondition::GetACE(uint32_t ace) const
{
    if (ace >= mNumACEs)
        return CBinString();
    // Takes only the first count bytes, so the zeros that fill the rest of refs are not mistaken
    // for references.
    return CBinString(mACEs[ace].refs, mACEs[ace].count);
}
