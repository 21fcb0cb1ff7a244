// Operations on value trees are visitors: a node's Accept calls the operation for its own class,
// and visitors of composites walk the components themselves.
#pragma once

#include "Asn1Type.h"

namespace ASN1_NS
{

// One entry per node class, in the visitor's operation order.
#define ASN1_NODE_TYPES(X)                                                                                   \
    X(None, none)                                                                                            \
    X(Choice, choice)                                                                                        \
    X(Any, any)                                                                                              \
    X(Boolean, boolean)                                                                                      \
    X(Integer, integer)                                                                                      \
    X(Bit_string, bit_string)                                                                                \
    X(Octet_string, octet_string)                                                                            \
    X(Null, null)                                                                                            \
    X(Object_identifier, object_identifier)                                                                  \
    X(Enumerated, enumerated)                                                                                \
    X(Utf8string, utf8string)                                                                                \
    X(Sequence, sequence)                                                                                    \
    X(Set, set)                                                                                              \
    X(Numericstring, numericstring)                                                                          \
    X(Printablestring, printablestring)                                                                      \
    X(T61string, t61string)                                                                                  \
    X(Ia5string, ia5string)                                                                                  \
    X(Utctime, utctime)                                                                                      \
    X(Generalizedtime, generalizedtime)                                                                      \
    X(Universalstring, universalstring)                                                                      \
    X(Bmpstring, bmpstring)

// A visitor overrides either the non-const set (it writes into the tree) or the const set; the
// non-const defaults forward to the const ones, and a const default reports the missing operation.
class visitor
{
  public:
    virtual ~visitor() = default;

#define ASN1_VISIT_MUTABLE(Name, type)                                                                       \
    virtual void Visit##Name(type& node)                                                                     \
    {                                                                                                        \
        Visit##Name(static_cast<const type&>(node));                                                         \
    }
    ASN1_NODE_TYPES(ASN1_VISIT_MUTABLE)
#undef ASN1_VISIT_MUTABLE

#define ASN1_VISIT_CONST(Name, type) virtual void Visit##Name(const type& node);
    ASN1_NODE_TYPES(ASN1_VISIT_CONST)
#undef ASN1_VISIT_CONST
};

namespace detail
{
// One line of the decoder's or encoder's trace, indented three blanks per level (desktop program
// only; the token library writes no trace).
void TraceWrite(unsigned level, const std::string& text);
} // namespace detail

// Brings every Visit overload of the base into a derived visitor that overrides one set only.
#define ASN1_USING_VISITS(Name, type) using visitor::Visit##Name;

// Identifier-octet rules shared by the encoder and the decoder. Tag numbers are 0..30: an
// identifier is always one octet.
class DerCoder : public visitor
{
  public:
    // Identifier octets in front of the node's content: 0 (untagged CHOICE), 1 or 2 (EXPLICIT).
    static int NumTags(const primitive& p);
    static void ComputeTag(const primitive& p, unsigned char& out);
    // Outer tag and universal tag of an EXPLICIT or template-parameter node (never a CHOICE).
    static void ComputeTags(const primitive& p, unsigned char& outer, unsigned char& inner);
};

// Makes every value of a tree unassigned and clears mSelected; elements of collections stay.
class ValueZapper : public visitor
{
  public:
    ASN1_NODE_TYPES(ASN1_USING_VISITS)
#define ASN1_ZAP(Name, type) void Visit##Name(type& node) override;
    ASN1_NODE_TYPES(ASN1_ZAP)
#undef ASN1_ZAP
};

// Stores in every node's mValue the slice path (see CDerIterator::Slice) that selects that node in
// an encoding of the tree.
class SliceCompiler : public visitor
{
  public:
    ASN1_NODE_TYPES(ASN1_USING_VISITS)
#define ASN1_SLICE(Name, type) void Visit##Name(type& node) override;
    ASN1_NODE_TYPES(ASN1_SLICE)
#undef ASN1_SLICE

  private:
    std::string Step(const primitive& node, const char* code) const;
    void Leaf(primitive& node, const char* code);
    void Constructed(composite& node, const char* code);
    std::string mPrefix;
};

} // namespace ASN1_NS
