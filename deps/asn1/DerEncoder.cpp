/*
 * Turns a schema tree into DER by visiting it from the root, each node appending its bytes to
 * mOutput. Composites and choices set the buffer aside, let their children write into an empty
 * one, then wrap the result and append it to what was saved. mOk tells the parent whether a node
 * could be written, and mContent whether something worth keeping was written, which decides if an
 * OPTIONAL node is left out. mFatal ends the whole run. EncodeDer adds exceptions and an optional
 * traced retry.
 */
#include "DerEncoder.h"

#ifdef DV_BINSTRING_TEVRA
#include <iostream>
#endif

namespace ASN1_NS
{

bool DerEncoder::operator()(const primitive& root, CBinString& out, bool trace)
{
    mTrace = Traits::kTrace && trace;
    mOutput.Clear();
    mOk = true;
    mFatal = false;
    mLevel = 0;
    mContent = false;
    root.Accept(*this);
    // The caller's string is touched only on success. An absent OPTIONAL root also counts as
    // success and gives empty output.
    if (mOk && !mFatal)
    {
        out = mOutput;
        return true;
    }
    Trace("DerEncoder::operator() : Encoding failed");
    return false;
}

void DerEncoder::Trace(const std::string& text) const
{
    if (Traits::kTrace && mTrace)
        detail::TraceWrite(unsigned(mLevel), text);
}

void DerEncoder::AppendTlv(CBinString& out, unsigned char tag, const CBinString& content)
{
    if (content.Length() > kMaxDerContent)
    {
        // Leaving the node out would lose data silently, also inside an OPTIONAL composite.
        Traits::Fail("DerEncoder::operator() : Content too long for a DER length");
        mFatal = true;
        mOk = false;
        return;
    }
    out += CDerString(tag, content);
}

// Two tags are built from the inside out, because the outer length must cover the finished inner
// TLV: content 05 with inner 02 and outer A0 gives A0 03 02 01 05. If the inner step fails, the
// outer one still appends a header, but mFatal keeps that buffer from being handed out.
void DerEncoder::Wrap(CBinString& out, const primitive& node, int numTags, const CBinString& content)
{
    if (numTags == 2)
    {
        unsigned char outer = 0;
        unsigned char inner = 0;
        ComputeTags(node, outer, inner);
        CBinString innerTlv;
        AppendTlv(innerTlv, inner, content);
        AppendTlv(out, outer, innerTlv);
        return;
    }
    unsigned char tag = 0;
    ComputeTag(node, tag);
    AppendTlv(out, tag, content);
}

// A null pointer means unassigned, which differs from an empty value: an empty OCTET STRING is
// written as 04 00, an unassigned one not at all. An empty value does not raise mContent unless
// the node is marked present, so it cannot by itself keep an OPTIONAL composite alive.
void DerEncoder::ProcessPrimitive(const primitive& node, const CBinString* value)
{
    if ((Traits::kMarks && node.mPresent) || (value && value->Length() != 0))
        mContent = true;
    if (value)
    {
        Wrap(mOutput, node, NumTags(node), *value);
        if (mTrace)
            Trace(node.NodeLine() + node.ValueSuffix() + (mOk ? " (+)" : " (-)"));
    }
    else if (!node.IsOptionalOrDefault())
    {
        // A required node without a value fails its parent, while an OPTIONAL or DEFAULT one just
        // writes nothing.
        mOk = false;
        if (mTrace)
            Trace(node.NodeLine() + " (-)");
    }
}

void DerEncoder::ProcessComposite(const composite& node)
{
    if (mTrace)
        Trace(node.NodeLine());
    ++mLevel;
    const int numTags = NumTags(node);
    // The children need an empty buffer so that their bytes alone become this node's content. The
    // saved copies also allow a complete rollback if the node is left out.
    const CBinString saved = mOutput;
    const bool savedContent = mContent;
    mOutput.Clear();

    const size_t count = node.mNumComponents;
    // These are the decoder's bounds, with mSizeMax exclusive. Here a violation is an ordinary
    // failure, not a fatal one, so an OPTIONAL or DEFAULT composite is left out.
    const bool sizeOk = !Traits::kCheckSize || ((node.mSizeMin <= 0 || count >= size_t(node.mSizeMin)) &&
                                                node.mSizeMax > 0 && count < size_t(node.mSizeMax));
    // The token library refuses a composite without components under one tag; a CHOICE of
    // collections relies on that to find its one writable alternative.
    if (!Traits::kMarks && numTags == 1 && count == 0)
        mOk = false;
    // Clearing the flag makes it report on this node's own components, not on siblings written
    // before. A composite that is not OPTIONAL lets it accumulate.
    const bool optional = node.mOptionality == OPTIONAL;
    if (optional)
        mContent = false;
    for (size_t i = 0; i < count; ++i)
    {
        if (mOk)
            node.mComponents[i]->Accept(*this);
        else if (mTrace)
            Trace(node.mComponents[i]->NodeLine() + " (-)");
        // Returning without restoring mOutput or mLevel is fine because operator() resets both at
        // the start of a run.
        if (mFatal)
            return;
    }
    // A size failure stands even when an OPTIONAL component below set the flag again.
    if (!sizeOk)
        mOk = false;

    const CBinString inner = mOutput;
    const bool leftOut = Traits::kMarks && optional && !mContent && !node.mPresent;
    // A node is dropped if it has nothing to say, if a component failed, or if it is empty and may
    // be absent. The exception is a doubly tagged node marked present, which keeps its empty
    // shell: a SEQUENCE under A0 becomes A0 02 30 00.
    if (leftOut || !mOk ||
        (inner.Length() == 0 && node.IsOptionalOrDefault() &&
         !(Traits::kMarks && numTags == 2 && node.mPresent)))
    {
        if (leftOut)
            mOk = false;
        mOutput = saved;
        mContent = savedContent;
    }
    else
    {
        mOutput = saved;
        Wrap(mOutput, node, numTags, inner);
        // An explicit wrapper counts as content even when nothing is inside it.
        if (numTags == 2)
            mContent = true;
    }
    // The failure of an OPTIONAL or DEFAULT node ends here: its bytes have been rolled back, and
    // the parent goes on with the next component.
    if (!mOk && node.IsOptionalOrDefault() && !mFatal)
        mOk = true;
    --mLevel;
    Trace(mOk ? "+++" : "---");
}

// Every alternative is encoded on trial, and without marks exactly one must succeed. The tree need
// not say which was chosen, but two alternatives holding values are ambiguous and fail unless a
// mark decides.
void DerEncoder::ProcessChoice(const choice& node)
{
    if (mTrace)
        Trace(node.NodeLine());
    ++mLevel;
    const int numTags = NumTags(node);
    const CBinString saved = mOutput;
    const bool savedContent = mContent;
    mContent = false;

    size_t marked = 0;
    for (size_t i = 0; Traits::kMarks && i < node.mNumComponents; ++i)
        marked += node.mComponents[i]->mSelected ? 1 : 0;
    // More than one mark is a conflict, as is a marked alternative that cannot be encoded.
    bool conflict = marked > 1;
    CBinString selectedOutput;
    CBinString otherOutput;
    size_t successes = 0;
    for (size_t i = 0; i < node.mNumComponents; ++i)
    {
        const primitive& alternative = *node.mComponents[i];
        // Each trial starts from an empty buffer and a true mOk so that alternatives are judged
        // independently.
        mOutput.Clear();
        mOk = true;
        alternative.Accept(*this);
        if (mFatal)
            return;
        const bool isMarked = Traits::kMarks && alternative.mSelected;
        // A marked alternative is kept apart from the rest. Among the unmarked ones a later
        // success overwrites an earlier one, which does no harm because a second success already
        // rules that result out below.
        if (isMarked)
            selectedOutput = mOutput;
        else if (mOk)
            otherOutput = mOutput;
        if (mOk)
            ++successes;
        else if (isMarked)
            conflict = true;
    }
    mOk = successes == 1 && !conflict;
    // An OPTIONAL choice that produced no content and is not marked present is treated as absent.
    if (Traits::kMarks && node.mOptionality == OPTIONAL && !mContent && !node.mPresent)
    {
        otherOutput.Clear();
        mOk = false;
    }
    CBinString result;
    if (selectedOutput.Length() != 0)
    {
        // A marked alternative that wrote something wins over every ambiguity.
        result = selectedOutput;
        mOk = true;
    }
    else
    {
        result = otherOutput;
        if (result.Length() == 0)
            mContent = savedContent;
    }

    mOutput = saved;
    // Without a tag the chosen TLV goes out as it is, since a CHOICE adds no octets of its own.
    // With a tag the TLV becomes the content of an explicit wrapper.
    if (numTags == 0)
    {
        if (mOk)
            mOutput += result;
    }
    else if (!mOk)
        mContent = savedContent;
    else if (result.Length() == 0 && node.IsOptionalOrDefault())
        mContent = savedContent;
    else
        Wrap(mOutput, node, 1, result);
    if (!mOk && node.IsOptionalOrDefault() && !mFatal)
        mOk = true;
    --mLevel;
    Trace(mOk ? "+++" : "---");
}

// Writing nothing leaves mOk true, so inside a CHOICE this node counts as a success with empty
// output.
void DerEncoder::VisitNone(const none&) {}

void DerEncoder::VisitAny(const any& node)
{
    // In this mode the value is content only, so it gets its header like any other leaf.
    if (!Traits::kAnyWholeTlv)
        return ProcessPrimitive(node, node.mValue.get());
    // The value is a complete TLV, an explicit outer tag included; an unassigned ANY writes nothing.
    if (!node.mValue.IsAssigned())
        return;
    const CBinString& value = *node.mValue.get();
    if (value.Length() != 0)
        mContent = true;
    mOutput += value;
    if (mTrace)
        Trace(node.NodeLine() + " (+)");
}

void DerEncoder::VisitNull(const null& node)
{
    // A NULL that is marked present or chosen writes 05 00 even without a value.
    static const CBinString empty;
    const bool standIn = Traits::kMarks && !node.mValue.IsAssigned() && (node.mPresent || node.mSelected);
    ProcessPrimitive(node, standIn ? &empty : node.mValue.get());
}

void DerEncoder::VisitBit_string(const bit_string& node)
{
    // The bit array takes precedence over mValue. Trailing zero bits are dropped on the way, so
    // content 00 80 decoded into the array is written back as 07 80.
    if (node.mNumBits != 0 && node.mBits)
    {
        const CBinString bits = BitStringEncodeValue(node.mNumBits, node.mBits.get());
        return ProcessPrimitive(node, &bits);
    }
    ProcessPrimitive(node, node.mValue.get());
}

void DerEncoder::VisitChoice(const choice& node)
{
    ProcessChoice(node);
}

void DerEncoder::VisitSequence(const sequence& node)
{
    ProcessComposite(node);
    // An element may be an empty string that did not raise the flag, yet a collection with
    // elements must keep an enclosing OPTIONAL composite from being left out. It is set after
    // ProcessComposite, so it affects the ancestors and not this node's own decision.
    if ((node.mIsOf && node.mNumComponents != 0) || (Traits::kMarks && node.mPresent))
        mContent = true;
}

void DerEncoder::VisitSet(const set& node)
{
    ProcessComposite(node);
    if (node.mIsOf && node.mNumComponents != 0)
        mContent = true;
}

// An unassigned value gives a null pointer here, which ProcessPrimitive takes as absent.
#define ASN1_ENCODE_LEAF(Name, type)                                                                         \
    void DerEncoder::Visit##Name(const type& node)                                                           \
    {                                                                                                        \
        ProcessPrimitive(node, node.mValue.get());                                                           \
    }
ASN1_ENCODE_LEAF(Boolean, boolean)
ASN1_ENCODE_LEAF(Integer, integer)
ASN1_ENCODE_LEAF(Octet_string, octet_string)
ASN1_ENCODE_LEAF(Object_identifier, object_identifier)
ASN1_ENCODE_LEAF(Enumerated, enumerated)
ASN1_ENCODE_LEAF(Utf8string, utf8string)
ASN1_ENCODE_LEAF(Numericstring, numericstring)
ASN1_ENCODE_LEAF(Printablestring, printablestring)
ASN1_ENCODE_LEAF(T61string, t61string)
ASN1_ENCODE_LEAF(Ia5string, ia5string)
ASN1_ENCODE_LEAF(Utctime, utctime)
ASN1_ENCODE_LEAF(Generalizedtime, generalizedtime)
ASN1_ENCODE_LEAF(Universalstring, universalstring)
ASN1_ENCODE_LEAF(Bmpstring, bmpstring)
#undef ASN1_ENCODE_LEAF

#ifdef DV_BINSTRING_TEVRA
CBinString EncodeDer(const primitive& root, int mode)
{
    CBinString out;
    // Mode 0 rethrows with the reason attached, mode 1 logs it and repeats the run with a trace,
    // and mode 2 traces the first run.
    try
    {
        if (DerEncoder()(root, out, mode == 2))
            return out;
    }
    catch (const std::exception& e)
    {
        if (mode == 0)
            throw std::runtime_error(std::string("asn1_tevra::EncodeDer() : Encoding failed: ") + e.what());
        std::clog << "Encoding failed with exception: " << e.what() << std::endl;
    }
    if (mode == 1)
    {
        std::clog << "Encoding failed." << std::endl << "Output of 2nd DER encoding:" << std::endl;
        // The repeat only produces the trace: even if it succeeds, out is not returned and the
        // function throws. Being outside the try block, its own exceptions pass straight to the
        // caller.
        const bool ok = DerEncoder()(root, out, true);
        std::clog << (ok ? "2nd encoding succeeded" : "2nd encoding failed") << std::endl;
    }
    throw std::runtime_error("asn1_tevra::EncodeDer() : Encoding failed");
}
#endif

} // namespace ASN1_NS
