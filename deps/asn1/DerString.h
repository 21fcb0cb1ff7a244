// DER on the byte level: one TLV (CDerString), a run of TLVs (CDerIterator) and slice paths, which
// pick one TLV out of nested DER without a schema tree.
#pragma once

#include "Asn1Traits.h"

DER_NS_BEGIN

class CDerIterator;

// A TLV is at most this long in its content: the length octets have the short form or the long
// forms 81 n and 82 hi lo, nothing longer.
constexpr size_t kMaxDerContent = 0xFFFF;

// Reads the header of the TLV at p (n bytes available). False for an empty or one-byte string, for
// the indefinite form, for more than two length octets and for length octets that run past n.
bool DerHeader(const unsigned char* p, size_t n, size_t& headerLen, size_t& contentLen);

// A byte string whose bytes start with one TLV; bytes behind that TLV are carried along unread.
class CDerString : public CBinString
{
  public:
    CDerString() = default;
    CDerString(const unsigned char* p, size_t n) : CBinString(p, n) {}
    CDerString(const char* p, size_t n) : CBinString(reinterpret_cast<const unsigned char*>(p), n) {}
    CDerString(const char* text) : CBinString(text) {}
    CDerString(const CBinString& der) : CBinString(der) {}
    // Builds identifier, length octets and content. Content above kMaxDerContent gets the longer
    // length form no reader of this library accepts: such a TLV, and every TLV built around it, has
    // IsValConsistent() false, so a caller that checks its whole result finds the failure wherever it
    // arose (an empty result would drop the part silently).
    CDerString(unsigned long tag, const CBinString& content);

    // Class and number change, the constructed bit stays; a shared buffer is copied first.
    void TagOverride(unsigned char cls, unsigned char number);

    unsigned char RawTag() const { return Length() ? Bytes()[0] : 0; }
    unsigned char Tag() const { return RawTag() & 0x1F; }
    size_t Len() const;
    CBinString Val() const;
    bool IsValComplete() const { return Len() == Val().Length(); }
    CDerIterator ValIterator() const;
    // Size of the whole TLV by its header; 0 for a rejected length form.
    size_t DerLen() const;
    bool IsValConsistent() const { return DerLen() != 0 && DerLen() == Length(); }
    bool IsContextSpecific() const { return Length() && (RawTag() & 0xC0) == 0x80; }

  private:
    const unsigned char* Bytes() const { return static_cast<const unsigned char*>(*this); }
};

// Zero or more TLVs back to back.
class CDerIterator : public CBinString
{
  public:
    CDerIterator() = default;
    CDerIterator(const CBinString& s) : CBinString(s) {}
    CDerIterator& operator=(const CBinString& s)
    {
        CBinString::operator=(s);
        return *this;
    }

    // TLVs counted from the start; the walk ends at an identifier 00, at a rejected length form and
    // at the end. A last TLV that claims more bytes than remain still counts.
    size_t NumDers() const;
    CDerString GetDer(size_t i) const;
    // The TLV that starts at byte pos, moving pos behind it; empty when none starts there.
    CDerString GetNextDer(size_t& pos) const;

    CBinString Slice(const char* path, bool& ok) const;
    CBinString Slice(const char* path) const;
    CBinString Slice(const CBinString& path) const;
    CBinString Slice(const CBinString& path, bool& ok) const;
    // Slice of the path with "{" appended: the content octets of the selected TLV.
    CBinString SliceValue(const char* path, bool& ok) const;
    CBinString SliceValue(const char* path) const;
    CBinString SliceValue(const CBinString& path) const;
    CBinString SliceValue(const CBinString& path, bool& ok) const;
};

DER_NS_END
