/*
 * Holds the visitor fallback, the tag octet arithmetic shared by the DER coders, and two visitors
 * that walk a tree through Accept(). ValueZapper empties the nodes so that the tree can take new
 * values. SliceCompiler writes into each node's mValue a textual path to that node, carrying
 * mPrefix from sibling to sibling, so a compiled tree holds paths in place of content octets.
 */
#include "Asn1Visitor.h"

#ifdef DV_BINSTRING_TEVRA
#include <iostream>
#endif

namespace ASN1_NS
{

// An operation that a visitor does not override ends here: the desktop copy throws with the node's
// class name, the token library passes over the node silently.
#define ASN1_VISIT_DEFAULT(Name, type)                                                                       \
    void visitor::Visit##Name(const type& node)                                                              \
    {                                                                                                        \
        if (Traits::kDesktop)                                                                                \
            Traits::Fail("visitor not implemented for type" + node.ClassName());                             \
    }
ASN1_NODE_TYPES(ASN1_VISIT_DEFAULT)
#undef ASN1_VISIT_DEFAULT

void detail::TraceWrite(unsigned level, const std::string& text)
{
#ifdef DV_BINSTRING_TEVRA
    // Indents by three spaces per level, so level 2 starts at column 6.
    std::clog << std::string(3 * size_t(level), ' ') << text << std::endl;
#else
    (void)level;
    (void)text;
#endif
}

// Counts the identifier octets written before the content. An untagged CHOICE has none, because
// the chosen alternative brings its own. A tagged CHOICE has one even when marked IMPLICIT, since
// a CHOICE has no universal tag to replace. Other nodes have two when EXPLICIT, else one.
int DerCoder::NumTags(const primitive& p)
{
    if (p.mTagClass == UNIVERSAL)
        return p.Asn1Type() == 1 ? 0 : 1;
    if (p.mTagging != EXPLICIT && !p.IsTemplateParameter())
        return 1;
    return p.Asn1Type() == 1 ? 1 : 2;
}

namespace
{

unsigned char ClassBits(const primitive& p)
{
    return static_cast<unsigned char>((p.mTagClass & 3) << 6);
}

} // namespace

// For a node with a single tag. [1] IMPLICIT on an OCTET STRING gives 0x81, an untagged SEQUENCE
// 0x30 and a CHOICE tagged [0] 0xA0. An untagged CHOICE must not come here, as its tag number is
// -1. Numbers must stay below 31 to fit the five low bits.
void DerCoder::ComputeTag(const primitive& p, unsigned char& out)
{
    if (p.Asn1Type() == 1)
    {
        out = static_cast<unsigned char>(ClassBits(p) | 0x20 | p.mTagNumber);
        return;
    }
    const int number = p.mTagClass != UNIVERSAL ? p.mTagNumber : p.UniversalTag();
    out = static_cast<unsigned char>(ClassBits(p) | (p.Asn1Type() == 2 ? 0x20 : 0) | number);
}

// For a node with two tags: [0] EXPLICIT INTEGER gives outer 0xA0 and inner 0x02. The wrapper
// always has the constructed bit 0x20, the inner tag only for SEQUENCE and SET.
void DerCoder::ComputeTags(const primitive& p, unsigned char& outer, unsigned char& inner)
{
    outer = static_cast<unsigned char>(ClassBits(p) | 0x20 | p.mTagNumber);
    inner = static_cast<unsigned char>(p.UniversalTag() | (p.Asn1Type() == 2 ? 0x20 : 0));
}

namespace
{

void ZapNode(primitive& node)
{
    node.mSelected = false;
    node.mValue.Zap();
}

// Recurses through Accept(). Elements of a SEQUENCE OF or SET OF are emptied but stay allocated
// and counted.
void ZapComponents(composite& node, visitor& v)
{
    ZapNode(node);
    for (size_t i = 0; i < node.mNumComponents; ++i)
        node.mComponents[i]->Accept(v);
}

} // namespace

#define ASN1_ZAP(Name, type)                                                                                 \
    void ValueZapper::Visit##Name(type& node)                                                                \
    {                                                                                                        \
        ZapNode(node);                                                                                       \
    }
ASN1_ZAP(None, none)
ASN1_ZAP(Any, any)
ASN1_ZAP(Boolean, boolean)
ASN1_ZAP(Integer, integer)
ASN1_ZAP(Bit_string, bit_string)
ASN1_ZAP(Octet_string, octet_string)
ASN1_ZAP(Null, null)
ASN1_ZAP(Object_identifier, object_identifier)
ASN1_ZAP(Enumerated, enumerated)
ASN1_ZAP(Utf8string, utf8string)
ASN1_ZAP(Numericstring, numericstring)
ASN1_ZAP(Printablestring, printablestring)
ASN1_ZAP(T61string, t61string)
ASN1_ZAP(Ia5string, ia5string)
ASN1_ZAP(Utctime, utctime)
ASN1_ZAP(Generalizedtime, generalizedtime)
ASN1_ZAP(Universalstring, universalstring)
ASN1_ZAP(Bmpstring, bmpstring)
#undef ASN1_ZAP

void ValueZapper::VisitChoice(choice& node)
{
    ZapComponents(node, *this);
}

void ValueZapper::VisitSequence(sequence& node)
{
    ZapComponents(node, *this);
}

void ValueZapper::VisitSet(set& node)
{
    ZapComponents(node, *this);
}

// Builds one path step, "?" for a component that may be absent and "!" otherwise. An untagged
// INTEGER gives "!INT", [0] IMPLICIT "!CP0" and [0] EXPLICIT "!CC0{!INT". The tag digit is
// hexadecimal.
std::string SliceCompiler::Step(const primitive& node, const char* code) const
{
    std::string step = node.IsOptionalOrDefault() ? "?" : "!";
    if (node.mTagClass != APPLICATION && node.mTagClass != CONTEXT_SPECIFIC)
        return step + code;
    const char cls = node.mTagClass == APPLICATION ? 'A' : 'C';
    const char digit = "0123456789ABCDEF"[node.mTagNumber & 0xF];
    if (node.mTagging == EXPLICIT || node.IsTemplateParameter() || node.Asn1Type() == 1)
        return step + cls + 'C' + digit + "{!" + code;
    return step + cls + (node.Asn1Type() == 2 ? 'C' : 'P') + digit;
}

void SliceCompiler::Leaf(primitive& node, const char* code)
{
    const std::string step = Step(node, code);
    const std::string path = mPrefix + step;
    node.mValue = CBinString(path.c_str());
    // The first four characters are the step at this level without what lies inside an explicit
    // tag, which is what the next sibling has to pass. After INTEGER in a SEQUENCE, an OCTET
    // STRING gets "!SEQ{!INT!OCT".
    mPrefix += step.substr(0, 4);
}

void SliceCompiler::Constructed(composite& node, const char* code)
{
    const std::string step = Step(node, code);
    const std::string old = mPrefix;
    node.mValue = CBinString((old + step).c_str());
    const bool isChoice = node.Asn1Type() == 1;
    if (!isChoice)
        mPrefix = old + step + "{";
    for (size_t i = 0; i < node.mNumComponents; ++i)
    {
        // Alternatives of a CHOICE all stand at the CHOICE's own place.
        if (isChoice)
            mPrefix = old + step.substr(0, step.size() - 4);
        node.mComponents[i]->Accept(*this);
    }
    // Drops the inner path, so that the next sibling continues at the level of this node.
    mPrefix = old + step.substr(0, 4);
}

#define ASN1_SLICE(Name, type, code)                                                                         \
    void SliceCompiler::Visit##Name(type& node)                                                              \
    {                                                                                                        \
        Leaf(node, code);                                                                                    \
    }
// Each code must have exactly three letters, because the cuts in Leaf() and Constructed() count on
// a four-character step.
ASN1_SLICE(None, none, "ANY")
ASN1_SLICE(Any, any, "ANY")
ASN1_SLICE(Boolean, boolean, "BOO")
ASN1_SLICE(Integer, integer, "INT")
ASN1_SLICE(Bit_string, bit_string, "BIT")
ASN1_SLICE(Octet_string, octet_string, "OCT")
ASN1_SLICE(Null, null, "NUL")
ASN1_SLICE(Object_identifier, object_identifier, "OID")
ASN1_SLICE(Enumerated, enumerated, "ENU")
ASN1_SLICE(Utf8string, utf8string, "UT8")
ASN1_SLICE(Numericstring, numericstring, "NUM")
ASN1_SLICE(Printablestring, printablestring, "PRI")
ASN1_SLICE(T61string, t61string, "T61")
ASN1_SLICE(Ia5string, ia5string, "IA5")
ASN1_SLICE(Utctime, utctime, "UTC")
ASN1_SLICE(Generalizedtime, generalizedtime, "GTM")
ASN1_SLICE(Universalstring, universalstring, "UNI")
ASN1_SLICE(Bmpstring, bmpstring, "BMP")
#undef ASN1_SLICE

void SliceCompiler::VisitChoice(choice& node)
{
    Constructed(node, "ANY");
}

void SliceCompiler::VisitSequence(sequence& node)
{
    Constructed(node, "SEQ");
}

void SliceCompiler::VisitSet(set& node)
{
    Constructed(node, "SET");
}

} // namespace ASN1_NS
