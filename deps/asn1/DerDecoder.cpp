/*
 * Matches a DER string against a schema tree by letting each node accept the decoder, whose Visit
 * methods lead to a matcher for leaves, ANY, CHOICE or composites. mCurrent carries the input
 * downwards: a parent sets it to the bytes its child must face. mOk carries the outcome back up,
 * where a composite may forgive an OPTIONAL or DEFAULT component and a CHOICE may try its next
 * alternative. mFatal cannot be forgiven and makes every level return at once. DecodeDer wraps
 * this in exceptions and an optional traced retry.
 */
#include "DerDecoder.h"

#ifdef DV_BINSTRING_TEVRA
#include <iostream>
#endif

namespace ASN1_NS
{

namespace
{

// A TLV the decoder can take: a readable header and all content octets present. Data behind the
// TLV is allowed (it is not read).
bool IsWhole(const CDerString& tlv)
{
    const size_t len = tlv.DerLen();
    return len != 0 && len <= tlv.Length();
}

} // namespace

bool DerDecoder::operator()(const CBinString& der, primitive& root, bool trace)
{
    // The whole state is reset because a fatal end leaves mLevel raised and mCurrent somewhere
    // inside the input; this makes the object reusable.
    mTrace = Traits::kTrace && trace;
    mLevel = 0;
    mOk = true;
    mFatal = false;
    mCurrent = der;
    root.Accept(*this);
    return mOk && !mFatal;
}

void DerDecoder::Trace(const std::string& text) const
{
    if (Traits::kTrace && mTrace)
        detail::TraceWrite(mLevel, text);
}

// mOk alone would not stop the decoding, since an enclosing composite sets it back to true for an
// OPTIONAL component. mFatal is tested before that can happen.
void DerDecoder::Abort(const char* text)
{
    Traits::Fail(text);
    mFatal = true;
    mOk = false;
}

// Level 100 is still accepted and level 101 aborts. An ordinary mismatch still reaches the
// caller's --mLevel; fatal returns skip it.
bool DerDecoder::Enter(const char* tooDeep)
{
    if (++mLevel > kMaxNesting)
    {
        Abort(tooDeep);
        return false;
    }
    return true;
}

// With two tags the outer TLV is checked and peeled off, so the last line tests the innermost TLV
// in both cases. For outer A0 and expected 02, the input A0 03 02 01 05 leaves 02 01 05 in tlv,
// and the node takes 05. The length is tested before RawTag() throughout.
bool DerDecoder::MatchTags(const primitive& node, CDerString& tlv) const
{
    tlv = CDerString(mCurrent);
    unsigned char expected = 0;
    if (NumTags(node) == 2)
    {
        unsigned char outer = 0;
        ComputeTags(node, outer, expected);
        if (tlv.Length() == 0 || tlv.RawTag() != outer || !IsWhole(tlv))
            return false;
        tlv = CDerString(tlv.Val());
    }
    else
        ComputeTag(node, expected);
    return tlv.Length() != 0 && tlv.RawTag() == expected && IsWhole(tlv);
}

// On a mismatch the node keeps its earlier value. mOk is only ever cleared here; setting it back
// is up to the parent.
void DerDecoder::PrimitiveMatch(primitive& node)
{
    CDerString tlv;
    if (MatchTags(node, tlv))
        node.mValue = tlv.Val();
    else
        mOk = false;
    if (mTrace)
        Trace(node.NodeLine() + (mOk ? "" : " (-)") + node.ValueSuffix());
}

// kAnyWholeTlv decides what an ANY stores: the complete TLV with its header, or the content octets
// alone. In the second form, input shorter than two octets cannot hold a tag and a length, so the
// value is cleared without failing the match.
void DerDecoder::AnyMatch(any& node)
{
    const CDerString tlv(mCurrent);
    if (Traits::kAnyWholeTlv)
    {
        if (NumTags(node) == 2)
        {
            unsigned char outer = 0;
            unsigned char inner = 0;
            ComputeTags(node, outer, inner);
            if (tlv.Length() == 0 || tlv.RawTag() != outer)
                mOk = false;
        }
        // An ANY matches whatever TLV it faces, also none at all (an assigned empty value).
        if (mOk && tlv.Length() != 0 && !IsWhole(tlv))
            mOk = false;
        // Cutting at DerLen() drops data behind the TLV: 05 00 AA stores 05 00.
        if (mOk)
            node.mValue = tlv.SubStr(0, tlv.DerLen());
    }
    else if (tlv.Length() > 1)
    {
        if (IsWhole(tlv))
            node.mValue = tlv.Val();
        else
            mOk = false;
    }
    else
        node.mValue.Zap();
    if (mTrace)
        Trace(node.NodeLine() + (mOk ? " (+) " : " (-) "));
}

void DerDecoder::ChoiceMatch(choice& node)
{
    if (mTrace)
        Trace(node.NodeLine());
    if (!Enter("DerDecoder::ChoiceMatch() : Nesting too deep"))
        return;
    // A CHOICE has no tag of its own, so one tag here means an explicit wrapper. It is peeled off,
    // and the alternatives face its content.
    if (NumTags(node) == 1)
    {
        unsigned char expected = 0;
        ComputeTag(node, expected);
        const CDerString tlv(mCurrent);
        if (tlv.Length() == 0 || tlv.RawTag() != expected || !IsWhole(tlv))
            mOk = false;
        else
            mCurrent = tlv.Val();
    }
    if (mOk && node.mNumComponents != 0)
    {
        // Matching a nested node overwrites mCurrent, so each alternative gets the saved input
        // again. mOk is also reset, or one failed alternative would spoil the next.
        const CBinString current = mCurrent;
        size_t chosen = node.mNumComponents;
        for (size_t i = 0; i < node.mNumComponents; ++i)
        {
            primitive& alternative = *node.mComponents[i];
            mCurrent = current;
            mOk = true;
            if (mTrace)
                Trace(alternative.ClassName() + " " + alternative.TypeName());
            alternative.Accept(*this);
            // This must come before the next round sets mOk to true, otherwise an aborted decoding
            // would continue.
            if (mFatal)
                return;
            if (Traits::kMarks)
            {
                alternative.mSelected = false;
                alternative.mPresent = false;
            }
            Trace(mOk ? "+++" : "---");
            if (mOk)
            {
                chosen = i;
                break;
            }
        }
        // The first match in schema order wins. The CHOICE takes over that alternative's value,
        // and marks on the later ones are cleared, so no selection from an earlier decoding
        // survives.
        if (chosen < node.mNumComponents)
        {
            node.mValue = node.mComponents[chosen]->mValue;
            if (Traits::kMarks)
                node.mComponents[chosen]->mSelected = true;
            for (size_t i = chosen + 1; i < node.mNumComponents; ++i)
            {
                if (Traits::kMarks)
                    node.mComponents[i]->mSelected = false;
                if (mTrace)
                    Trace(node.mComponents[i]->ClassName() + " " + node.mComponents[i]->TypeName() + " (-)");
            }
        }
        else
            mOk = false;
    }
    --mLevel;
    Trace(mOk ? "+++" : "---");
}

void DerDecoder::ConstructedMatch(composite& node)
{
    if (mTrace)
        Trace(node.NodeLine());
    if (!Enter("DerDecoder::ConstructedMatch() : Nesting too deep"))
        return;
    CDerString tlv;
    if (!MatchTags(node, tlv))
        mOk = false;
    else
    {
        const CBinString content = tlv.Val();
        node.mValue = content;
        const CDerIterator tlvs(content);
        const size_t count = tlvs.NumDers();
        // Elements of an earlier decoding go: every element starts fresh.
        node.SetNumComponents(0);
        if (!node.SetNumComponents(count))
        {
            // The desktop copy has thrown; the token library must not take the collection as empty.
            mFatal = true;
            mOk = false;
            return;
        }
        // mSizeMax is an exclusive bound: with 5, four elements pass and five abort. Going through
        // Abort keeps an enclosing OPTIONAL from treating a wrong size as mere absence.
        if (Traits::kCheckSize)
        {
            if (node.mSizeMin > 0 && count < size_t(node.mSizeMin))
                return Abort(
                    "DerDecoder::ConstructedMatch() : Number of items in sequence or set < minimum size");
            if (node.mSizeMax <= 0 || count >= size_t(node.mSizeMax))
                return Abort(
                    "DerDecoder::ConstructedMatch() : Number of items in sequence or set > maximum size");
        }
        size_t pos = 0;
        CDerString next = tlvs.GetNextDer(pos);
        // next moves on only after a match, so a skipped OPTIONAL component leaves its TLV to the
        // following one. With an OPTIONAL INTEGER before a BOOLEAN, the element 01 01 FF fails the
        // first, mOk is restored, and the BOOLEAN takes the same bytes. Once the elements run out,
        // next is empty and a required leaf fails.
        for (size_t i = 0; i < node.mNumComponents; ++i)
        {
            primitive& component = *node.mComponents[i];
            mCurrent = next;
            component.Accept(*this);
            if (mFatal)
                return;
            if (mOk)
            {
                if (Traits::kMarks && component.mOptionality == OPTIONAL)
                    component.mPresent = true;
                next = tlvs.GetNextDer(pos);
            }
            else
            {
                if (Traits::kMarks)
                    component.mPresent = false;
                if (!component.IsOptionalOrDefault())
                    break;
                mOk = true;
            }
        }
        // Elements left over after the last component count as a mismatch only for nodes that
        // claim the whole content.
        if (mOk && node.mTakesAllContent && next.Length() != 0)
            mOk = false;
    }
    --mLevel;
    Trace(mOk ? "+++" : "---");
}

void DerDecoder::VisitChoice(choice& node)
{
    ChoiceMatch(node);
}

void DerDecoder::VisitSequence(sequence& node)
{
    ConstructedMatch(node);
}

void DerDecoder::VisitSet(set& node)
{
    ConstructedMatch(node);
}

void DerDecoder::VisitAny(any& node)
{
    AnyMatch(node);
}

void DerDecoder::VisitBit_string(bit_string& node)
{
    PrimitiveMatch(node);
    // Expands the content into the node's bit array when it has one. A missing or excessive count
    // byte turns the tag match into a failure. Dereferencing mValue relies on PrimitiveMatch
    // having just assigned it, which mOk tells.
    if (mOk && node.mNumBits != 0 && node.mBits &&
        !BitStringDecodeValue(*node.mValue, node.mNumBits, node.mBits.get()))
        mOk = false;
}

// These types differ only in the expected tag. Their content is stored without being examined, so
// its form has to be checked by the reader, for example with BoolDecodeOK.
#define ASN1_DECODE_LEAF(Name, type)                                                                         \
    void DerDecoder::Visit##Name(type& node)                                                                 \
    {                                                                                                        \
        PrimitiveMatch(node);                                                                                \
    }
ASN1_DECODE_LEAF(None, none)
ASN1_DECODE_LEAF(Boolean, boolean)
ASN1_DECODE_LEAF(Integer, integer)
ASN1_DECODE_LEAF(Octet_string, octet_string)
ASN1_DECODE_LEAF(Null, null)
ASN1_DECODE_LEAF(Object_identifier, object_identifier)
ASN1_DECODE_LEAF(Enumerated, enumerated)
ASN1_DECODE_LEAF(Utf8string, utf8string)
ASN1_DECODE_LEAF(Numericstring, numericstring)
ASN1_DECODE_LEAF(Printablestring, printablestring)
ASN1_DECODE_LEAF(T61string, t61string)
ASN1_DECODE_LEAF(Ia5string, ia5string)
ASN1_DECODE_LEAF(Utctime, utctime)
ASN1_DECODE_LEAF(Generalizedtime, generalizedtime)
ASN1_DECODE_LEAF(Universalstring, universalstring)
ASN1_DECODE_LEAF(Bmpstring, bmpstring)
#undef ASN1_DECODE_LEAF

#ifdef DV_BINSTRING_TEVRA
void DecodeDer(const CBinString& der, primitive& root, int mode)
{
    // Each attempt runs on a fresh DerDecoder. In mode 0 an exception is rethrown with its reason
    // attached; in the other modes the reason is logged and the general error at the end is
    // thrown.
    try
    {
        if (DerDecoder()(der, root, mode == 2))
            return;
    }
    catch (const std::exception& e)
    {
        if (mode == 0)
            throw std::runtime_error(std::string("asn1_tevra::DecodeDer() : Decoding failed: ") + e.what());
        std::clog << "Decoding failed with exception: " << e.what() << std::endl;
    }
    if (mode == 1)
    {
        std::clog << "Decoding failed." << std::endl << "Output of 2nd DER decoding:" << std::endl;
        // The second run serves the trace alone: its result is printed, and the function throws
        // even if it succeeds. It stands outside the try block, so an exception from it reaches
        // the caller as it is.
        const bool ok = DerDecoder()(der, root, true);
        std::clog << (ok ? "2nd decoding succeeded" : "2nd decoding failed") << std::endl;
    }
    throw std::runtime_error("asn1_tevra::DecodeDer() : Decoding failed");
}
#endif

} // namespace ASN1_NS
