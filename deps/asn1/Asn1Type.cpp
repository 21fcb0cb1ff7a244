/*
 * Implements the ASN.1 object tree: a schema's constructor registers its member variables as
 * components, copies rebuild that list for the new object, and nodes print themselves for the
 * trace. The list holds raw pointers, so copying a composite first takes the count and then either
 * shifts the pointers into the copy or, for a collection, empties the list for the derived class
 * to fill. Accept() hands a node to a visitor under its ASN.1 type. Failures go through
 * Traits::Fail, which throws in the desktop copy, so the returns placed after it serve the token
 * library.
 */
#include "Asn1Visitor.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>
#include <typeinfo>
#include <utility>

namespace ASN1_NS
{

namespace
{

const unsigned char* BytesOf(const CBinString& s)
{
    return static_cast<const unsigned char*>(s);
}

// The format must take one octet and yield at most seven characters, which with the terminator
// fill the buffer. A start at or beyond the end prints nothing.
void PrintHex(std::ostream& os, const CBinString& s, size_t from, const char* format)
{
    char text[8];
    for (size_t i = from; i < s.Length(); ++i)
    {
        std::snprintf(text, sizeof text, format, BytesOf(s)[i]);
        os << text;
    }
}

// Value that the print operations treat as empty when unassigned.
const CBinString& ValueOrEmpty(const primitive& node)
{
    static const CBinString empty;
    return node.mValue.IsAssigned() ? *node.mValue.get() : empty;
}

// Written by length, so zero octets inside the value do not end the output.
void PrintText(std::ostream& os, const CBinString& s)
{
    os.write(reinterpret_cast<const char*>(BytesOf(s)), static_cast<std::streamsize>(s.Length()));
}

// Needs an assigned value, which ValueSuffix() ensures by testing HasContent() first. Quotes
// inside the text are not escaped.
void PrintQuoted(std::ostream& os, const primitive& node)
{
    const CBinString& v = *node.mValue;
    os << '"';
    PrintText(os, v);
    os << '"';
}

// Compares the addresses as integers, because the built-in > on pointers to unrelated objects has
// no specified result.
bool IsAbove(const void* member, const void* owner)
{
    return reinterpret_cast<uintptr_t>(member) > reinterpret_cast<uintptr_t>(owner);
}

} // namespace

primitive& primitive::operator=(const primitive& other)
{
    AssignFrom(other);
    return *this;
}

// The run-time types must match exactly; a derived schema type does not match its base.
// Self-assignment counts as success. On a mismatch the token library leaves the target unchanged,
// and operator= drops the false result.
bool primitive::AssignFrom(const primitive& other)
{
    if (this == &other)
        return true;
    if (typeid(*this) != typeid(other))
        return Traits::Fail("asn1_tevra::primitive::operator=() : component types must match");
    mSelected = other.mSelected;
    mPresent = other.mPresent;
    mValue = other.mValue;
    return true;
}

// Tag number -1 means untagged, so [0] is still printed. An INTEGER with SetTag(0, EXPLICIT) and
// SetOptional() gives " [0] OPTIONAL EXPLICIT"; DEFAULT adds no text.
void primitive::PrintDeclaration(std::ostream& os) const
{
    if (mTagNumber >= 0)
        os << " [" << mTagNumber << "]";
    if (mOptionality == OPTIONAL)
        os << " OPTIONAL";
    if (mTagging == IMPLICIT)
        os << " IMPLICIT";
    else if (mTagging == EXPLICIT)
        os << " EXPLICIT";
}

// Used by the composites, which have no override and so show no value text of their own.
void primitive::PrintValue(std::ostream&) const {}

std::string primitive::ClassName() const
{
    const char* name = typeid(*this).name();
    return name[0] == '*' ? name + 1 : name;
}

std::string primitive::NodeLine() const
{
    std::ostringstream os;
    os << ClassName() << ' ' << TypeName();
    PrintDeclaration(os);
    return os.str();
}

// The HasContent() test also protects the PrintValue() overrides that dereference mValue directly:
// in the desktop copy an unassigned value would throw there.
std::string primitive::ValueSuffix() const
{
    if (!HasContent())
        return std::string();
    std::ostringstream os;
    os << " : ";
    PrintValue(os);
    return os.str();
}

// Replaces the tagging that component() filled in, so the usual chain component(m,
// IMPLICIT).SetTag(0, EXPLICIT) ends up EXPLICIT.
primitive& primitive::SetTag(int number, tagging_kind kind, int cls)
{
    mTagNumber = number;
    mTagClass = cls;
    mTagging = kind;
    return *this;
}

primitive& primitive::SetOptional()
{
    mOptionality = OPTIONAL;
    return *this;
}

primitive& primitive::SetDefault()
{
    mOptionality = DEFAULT;
    return *this;
}

primitive& primitive::SetSize(int32_t min, int32_t max)
{
    mSizeMin = min;
    mSizeMax = max;
    return *this;
}

primitive& primitive::SetValueRange(int32_t min, int32_t max)
{
    mValueMin = min;
    mValueMax = max;
    return *this;
}

primitive& primitive::SetTemplateParameter()
{
    mTemplateParameter = true;
    return *this;
}

primitive* composite::GetComponent(size_t index)
{
    if (index >= mNumComponents)
    {
        Traits::Fail("composite::GetComponent() : Index out of bounds");
        return nullptr;
    }
    return mComponents[index];
}

const primitive* composite::GetComponent(size_t index) const
{
    if (index >= mNumComponents)
    {
        Traits::Fail("composite::GetComponent() const : Index out of bounds");
        return nullptr;
    }
    return mComponents[index];
}

// Appends the member at the next free slot, so the order of the calls is the order of the
// components. The member is returned even when it was refused, which keeps chained calls such as
// SetTag() valid.
primitive& composite::Register(primitive& member, tagging_kind kind, const char* tooMany,
                               const char* notMember)
{
    // The token library registers nothing it could not copy or hold; its schemas stay within both.
    if (mNumComponents >= kMaxComponents)
    {
        Traits::Fail(tooMany);
        return member;
    }
    if (!IsAbove(&member, this))
    {
        Traits::Fail(notMember);
        return member;
    }
    mComponents[mNumComponents++] = &member;
    // A type that chose its tagging in its own constructor keeps it; the module default fills only
    // an unset one.
    if (member.mTagging == TAGGING_UNSET)
        member.mTagging = kind;
    return member;
}

// Keeps each member's offset: with other at 0x1000, its member at 0x1080 and this object at
// 0x2000, the new pointer is 0x2080. Both objects must therefore have the same layout. The members
// of the copy are not constructed yet at this point, so the pointers may be stored but not
// followed.
void composite::Relocate(const composite& other, const char* notMember)
{
    const char* from = reinterpret_cast<const char*>(&other);
    char* to = reinterpret_cast<char*>(this);
    for (size_t i = 0; i < other.mNumComponents; ++i)
    {
        const primitive* p = other.mComponents[i];
        if (!IsAbove(p, &other))
        {
            // The list is emptied before the failure is reported, since the count was already
            // copied and would otherwise cover slots that are null or only partly filled.
            std::memset(mComponents, 0, sizeof mComponents);
            mNumComponents = 0;
            Traits::Fail(notMember);
            return;
        }
        mComponents[i] = reinterpret_cast<primitive*>(to + (reinterpret_cast<const char*>(p) - from));
    }
}

choice::choice()
{
    mSizeMin = 0;
    mSizeMax = 1;
}

choice::choice(const choice& other) : composite(other)
{
    Relocate(other, "asn1_tevra::choice::choice() : Component must be member variable of instance");
}

primitive& choice::component(primitive& member, tagging_kind kind)
{
    return Register(member, kind, "asn1_tevra::choice::component() : Too many components",
                    "asn1_tevra::choice::component() : Component must be member variable of instance");
}

void choice::PrintDeclaration(std::ostream& os) const
{
    os << "(" << mNumComponents << ")";
    primitive::PrintDeclaration(os);
}

sequence::sequence()
{
    mSizeMax = kSizeMax;
}

// The elements of a SEQUENCE OF belong to the source, and sharing their pointers would delete them
// twice. The count goes back to 0 to match the still empty array before collection's copy
// constructor clones the elements. That constructor does not set mIsOf, so it has to be copied
// here.
sequence::sequence(const sequence& other) : composite(other), mIsOf(other.mIsOf)
{
    if (mIsOf)
        mNumComponents = 0; // the _sequence_of copy makes its own elements
    else
        Relocate(other, "asn1_tevra::sequence::sequence() : Component must be member variable of instance");
}

primitive& sequence::component(primitive& member, tagging_kind kind)
{
    return Register(member, kind, "asn1_tevra::sequence::component() : Too many components",
                    "asn1_tevra::sequence::component() : Component must be member variable of instance");
}

void sequence::PrintDeclaration(std::ostream& os) const
{
    os << "(" << mNumComponents << ") SIZE(" << mSizeMin << ".." << mSizeMax << ")";
    primitive::PrintDeclaration(os);
}

set::set()
{
    mSizeMax = kSizeMax;
}

// Follows the same rule as the sequence copy: a SET OF starts empty and gets its own elements from
// collection.
set::set(const set& other) : composite(other), mIsOf(other.mIsOf)
{
    if (mIsOf)
        mNumComponents = 0;
    else
        Relocate(other, "asn1_tevra::set::set() : Component must be member variable of instance");
}

primitive& set::component(primitive& member, tagging_kind kind)
{
    return Register(member, kind, "asn1_tevra::set::component() : Too many components",
                    "asn1_tevra::set::component() : Component must be member variable of instance");
}

void set::PrintDeclaration(std::ostream& os) const
{
    os << "(" << mNumComponents << ") SIZE(" << mSizeMin << ".." << mSizeMax << ")";
    primitive::PrintDeclaration(os);
}

// For collections only, as the components of a plain composite are member variables and must not
// be deleted. Works from the end: with five elements and from = 2 it frees 4, 3 and 2. A count at
// or below from changes nothing.
void detail::DeleteElements(composite& c, size_t from)
{
    while (c.mNumComponents > from)
    {
        --c.mNumComponents;
        delete c.mComponents[c.mNumComponents];
        c.mComponents[c.mNumComponents] = nullptr;
    }
}

// Accept: each class calls the visitor operation of its own type.
#define ASN1_ACCEPT(Name, type)                                                                              \
    void type::Accept(visitor& v)                                                                            \
    {                                                                                                        \
        v.Visit##Name(*this);                                                                                \
    }                                                                                                        \
    void type::Accept(visitor& v) const                                                                      \
    {                                                                                                        \
        v.Visit##Name(*this);                                                                                \
    }
// A named schema type inherits Accept() from its base, so a struct derived from sequence arrives
// at VisitSequence without an override of its own.
ASN1_NODE_TYPES(ASN1_ACCEPT)
#undef ASN1_ACCEPT

void none::PrintValue(std::ostream&) const {}
// Values of this type and the next two are not rendered, so ValueSuffix() returns just " : " for
// them.
void any::PrintValue(std::ostream&) const {}
void universalstring::PrintValue(std::ostream&) const {}
void bmpstring::PrintValue(std::ostream&) const {}

// The first octet is shown in decimal, so the DER encoding of true, FF, prints as 255.
void boolean::PrintValue(std::ostream& os) const
{
    const CBinString& v = *mValue;
    if (v.Length())
        os << unsigned(BytesOf(v)[0]);
}

// Shows the content octets, not a number: 128 is encoded as 00 80 and prints as 0080.
void integer::PrintValue(std::ostream& os) const
{
    PrintHex(os, *mValue, 0, "%.2X");
}

// An unassigned value is decoded as an empty one, so the desktop copy does not throw on the
// dereference.
int integer::IntValue(int def) const
{
    return IntDecodeValue(ValueOrEmpty(*this), def);
}

unsigned integer::UnsignedValue(unsigned def) const
{
    return UnsignedDecodeValue(ValueOrEmpty(*this), def);
}

void enumerated::PrintValue(std::ostream& os) const
{
    PrintHex(os, *mValue, 0, "%.2X");
}

int enumerated::IntValue(int def) const
{
    return IntDecodeValue(ValueOrEmpty(*this), def);
}

// The first content octet counts the unused bits of the last octet and is shown apart: 04 F0
// prints as "(4) F0".
void bit_string::PrintValue(std::ostream& os) const
{
    const CBinString& v = ValueOrEmpty(*this);
    if (v.Length() == 0)
        return;
    os << "(" << unsigned(BytesOf(v)[0]) << ") ";
    PrintHex(os, v, 1, "%.2X");
}

void octet_string::PrintValue(std::ostream& os) const
{
    PrintHex(os, ValueOrEmpty(*this), 0, "%.2X ");
}

void null::PrintValue(std::ostream& os) const
{
    PrintText(os, *mValue);
}

// An identifier that cannot be converted to text prints nothing.
void object_identifier::PrintValue(std::ostream& os) const
{
    CBinString text;
    if (OidToString(ValueOrEmpty(*this), text))
        PrintText(os, text);
}

void utf8string::PrintValue(std::ostream& os) const
{
    PrintQuoted(os, *this);
}

void numericstring::PrintValue(std::ostream& os) const
{
    PrintQuoted(os, *this);
}

void printablestring::PrintValue(std::ostream& os) const
{
    PrintQuoted(os, *this);
}

void t61string::PrintValue(std::ostream& os) const
{
    PrintQuoted(os, *this);
}

void ia5string::PrintValue(std::ostream& os) const
{
    PrintQuoted(os, *this);
}

void utctime::PrintValue(std::ostream& os) const
{
    PrintText(os, *mValue);
}

void generalizedtime::PrintValue(std::ostream& os) const
{
    PrintText(os, *mValue);
}

// The array has one owner, so the copy gets its own; without a source array mBits stays null.
bit_string::bit_string(const bit_string& other) : primitive(other), mNumBits(other.mNumBits)
{
    if (other.mBits && mNumBits > 0)
    {
        mBits.reset(new unsigned char[size_t(mNumBits)]);
        std::memcpy(mBits.get(), other.mBits.get(), size_t(mNumBits));
    }
}

// mNumBits belongs to the schema and is not taken over. When the source has no array the target
// loses its own, so old bits cannot outlive the newly assigned mValue.
bit_string& bit_string::operator=(const bit_string& other)
{
    if (this == &other || !AssignFrom(other))
        return *this;
    mBits.reset();
    if (other.mBits && mNumBits > 0)
    {
        // Same schema type, so the counts agree; bits beyond the source's array read as 0.
        mBits.reset(new unsigned char[size_t(mNumBits)]());
        const int32_t n = other.mNumBits < mNumBits ? other.mNumBits : mNumBits;
        if (n > 0)
            std::memcpy(mBits.get(), other.mBits.get(), size_t(n));
    }
    return *this;
}

// An existing array is kept as it is, so mNumBits must be set before the first call: later index
// checks compare with mNumBits, not with the size allocated.
void bit_string::AllocateBits()
{
    if (!mBits)
        mBits.reset(new unsigned char[mNumBits > 0 ? size_t(mNumBits) : 0]());
}

void bit_string::AssignBit(int i, bool v)
{
    if (!Traits::kDesktop)
        AllocateBits();
    if (i < 0 || !mBits || i >= mNumBits)
    {
        Traits::Fail("bit_string::AssignBit() : index out of bounds");
        return;
    }
    mBits[size_t(i)] = v ? 1 : 0;
}

bool bit_string::IsBitSet(int i) const
{
    if (i < 0 || !mBits || i >= mNumBits)
        return Traits::Fail("bit_string::IsBitSet() : index out of bounds");
    return mBits[size_t(i)] != 0;
}

// Not the plain negation of IsBitSet(): for a bad index the token library answers false from both.
bool bit_string::IsBitClear(int i) const
{
    if (i < 0 || !mBits || i >= mNumBits)
        return Traits::Fail("bit_string::IsBitClear() : index out of bounds");
    return mBits[size_t(i)] == 0;
}

bool bit_string::DecodeBits()
{
    // as_const selects the reading operator*. The writable one would assign an empty value in the
    // token library, and the IsAssigned() test below would then always pass.
    const CBinString& v = *std::as_const(mValue);
    const size_t n = mNumBits > 0 ? size_t(mNumBits) : 0;
    // The previous bits are replaced by zeros before decoding, so they are lost even when the
    // result is false.
    mBits.reset(new unsigned char[n]());
    return mValue.IsAssigned() && BitStringDecodeValue(v, mNumBits, mBits.get());
}

} // namespace ASN1_NS
