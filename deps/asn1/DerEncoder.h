// The DER encoder: decides from the tree what is present. An assigned leaf is written, an OPTIONAL
// or DEFAULT leaf without value is left out, a mandatory one fails the encoding; a CHOICE writes the
// one alternative that can be written (or the marked one). The tree is never changed.
#pragma once

#include "Asn1Visitor.h"

namespace ASN1_NS
{

class DerEncoder : public DerCoder
{
  public:
    DerEncoder() = default;
    // On success out receives the encoding; on failure out is left alone. The trace is written by
    // the desktop program only.
    bool operator()(const primitive& root, CBinString& out, bool trace = false);

    ASN1_NODE_TYPES(ASN1_USING_VISITS)
#define ASN1_ENCODE_VISIT(Name, type) void Visit##Name(const type& node) override;
    ASN1_NODE_TYPES(ASN1_ENCODE_VISIT)
#undef ASN1_ENCODE_VISIT

  private:
    // value stands for the node's value (null: unassigned); NULL and BIT STRING pass a stand-in.
    void ProcessPrimitive(const primitive& node, const CBinString* value);
    void ProcessComposite(const composite& node);
    void ProcessChoice(const choice& node);
    // Appends the TLV; content too long for the length forms of this library fails the encoding.
    void AppendTlv(CBinString& out, unsigned char tag, const CBinString& content);
    // Writes the node's identifier(s) around content.
    void Wrap(CBinString& out, const primitive& node, int numTags, const CBinString& content);
    void Trace(const std::string& text) const;

    int mLevel = 0;
    bool mTrace = false;
    CBinString mOutput;
    bool mOk = false;
    // Something below an OPTIONAL composite carries content, so the composite is written.
    bool mContent = false;
    bool mFatal = false;
};

#ifdef DV_BINSTRING_TEVRA
// Encodes or throws. Mode 0 quiet, 2 traced, 1 quiet with a traced second attempt after a failure.
CBinString EncodeDer(const primitive& root, int mode = 0);
#endif

} // namespace ASN1_NS
