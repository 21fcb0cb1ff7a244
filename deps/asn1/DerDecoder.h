// The DER decoder: a schema-driven matcher that walks a schema tree in component order, compares
// each node's expected identifier octet with the next TLV and stores the content octets it finds.
#pragma once

#include "Asn1Visitor.h"

namespace ASN1_NS
{

class DerDecoder : public DerCoder
{
  public:
    // Nesting of composites deeper than this fails the decoding (recursive schemas follow the input).
    static constexpr unsigned kMaxNesting = 100;

    DerDecoder() = default;
    // Fills root from the first TLV of der; false when it does not match. The trace is written by
    // the desktop program only. The tree keeps what matching wrote, also after a failure.
    bool operator()(const CBinString& der, primitive& root, bool trace = false);

    ASN1_NODE_TYPES(ASN1_USING_VISITS)
#define ASN1_DECODE_VISIT(Name, type) void Visit##Name(type& node) override;
    ASN1_NODE_TYPES(ASN1_DECODE_VISIT)
#undef ASN1_DECODE_VISIT

  private:
    void PrimitiveMatch(primitive& node);
    void AnyMatch(any& node);
    void ChoiceMatch(choice& node);
    void ConstructedMatch(composite& node);
    // Identifier check of a leaf or composite: leaves in tlv the TLV whose content the node takes.
    bool MatchTags(const primitive& node, CDerString& tlv) const;
    // Fails the whole decoding, past every OPTIONAL component (the desktop copy has thrown already).
    void Abort(const char* text);
    void Trace(const std::string& text) const;
    bool Enter(const char* tooDeep);

    CBinString mCurrent;
    bool mOk = false;
    bool mTrace = false;
    unsigned mLevel = 0;
    bool mFatal = false;
};

#ifdef DV_BINSTRING_TEVRA
// Decodes or throws. Mode 0 quiet, 2 traced, 1 quiet with a traced second attempt after a failure.
void DecodeDer(const CBinString& der, primitive& root, int mode = 0);
#endif

} // namespace ASN1_NS
