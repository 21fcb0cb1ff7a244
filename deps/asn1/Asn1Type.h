// The ASN.1 type model: every ASN.1 type is a class and every value a tree of objects of these
// classes. One object is both a schema node (tag, tagging, optionality, bounds) and a value holder
// (its DER content octets). A schema type derives from sequence, set or choice and registers its
// member variables, in the standard's order, with component():
//
//     struct AlgorithmIdentifier : sequence
//     {
//         object_identifier algorithm;
//         any parameters;
//         AlgorithmIdentifier()
//         {
//             component(algorithm, IMPLICIT);
//             component(parameters, IMPLICIT).SetOptional();
//         }
//     };
//
// Tagged members: component(version, IMPLICIT).SetTag(0, EXPLICIT).SetDefault();
#pragma once

#include "DerCodec.h"

#include <iosfwd>
#include <memory>
#include <string>

namespace ASN1_NS
{

enum tagging_kind : int
{
    TAGGING_UNSET = 0,
    IMPLICIT = 1,
    EXPLICIT = 2
};

enum tag_class : int
{
    UNIVERSAL = 0,
    APPLICATION = 1,
    CONTEXT_SPECIFIC = 2,
    PRIVATE = 3
};

enum optionality_kind : unsigned
{
    MANDATORY = 0,
    OPTIONAL = 1,
    DEFAULT = 2 // keeps no default value: treated as a component that may be absent
};

// Upper SIZE bound that stands for MAX (the bound is exclusive).
constexpr int32_t kSizeMax = 2147483647;

// An owned value that may be unassigned, which is different from an assigned empty value.
template <class T> class smart_ref
{
  public:
    smart_ref() = default;
    smart_ref(const T& v) : mPtr(new T(v)) {}
    smart_ref(const smart_ref& other) : mPtr(other.mPtr ? new T(*other.mPtr) : nullptr) {}
    smart_ref& operator=(const smart_ref& other)
    {
        if (this != &other)
            Reset(other.mPtr ? new T(*other.mPtr) : nullptr);
        return *this;
    }
    smart_ref& operator=(const T& v)
    {
        Reset(new T(v));
        return *this;
    }
    ~smart_ref() { delete mPtr; }

    bool IsAssigned() const { return mPtr != nullptr; }
    // The spelling of CMutableRef, which token-library code knows.
    bool IsEmpty() const { return mPtr == nullptr; }
    void Zap() { Reset(nullptr); }
    // No value compares unequal to everything.
    bool operator==(const T& v) const { return mPtr && *mPtr == v; }
    bool operator!=(const T& v) const { return !(*this == v); }
    const T* get() const { return mPtr; }
    T* get() { return mPtr; }

    // Reading an unassigned value is a caller's mistake: the desktop copy throws; the token library
    // reads an empty value (and the writable form assigns one).
    const T& operator*() const
    {
        if (!mPtr)
        {
            Traits::Fail("smart_ref<>::operator->() const : unassigned");
            static const T empty;
            return empty;
        }
        return *mPtr;
    }
    const T* operator->() const { return &**this; }
    T& operator*()
    {
        if (!mPtr)
        {
            Traits::Fail("smart_ref<>::operator->() : unassigned");
            mPtr = new T();
        }
        return *mPtr;
    }
    T* operator->() { return &**this; }

  private:
    void Reset(T* p)
    {
        delete mPtr;
        mPtr = p;
    }
    T* mPtr = nullptr;
};

class visitor;

class primitive
{
  public:
    int32_t mSizeMin = 0;
    int32_t mSizeMax = 0;
    int32_t mValueMin = 0; // value range: informative, nothing checks it
    int32_t mValueMax = 0;
    uint32_t mOptionality = MANDATORY;
    int32_t mTagNumber = -1;
    int32_t mTagClass = UNIVERSAL;
    tagging_kind mTagging = TAGGING_UNSET;
    bool mTemplateParameter = false; // stands for the parameter of an open type: coded like EXPLICIT
    bool mSelected = false;          // the chosen alternative of the enclosing CHOICE
    bool mPresent = false;           // OPTIONAL node found by the decoder, or to be written empty
    smart_ref<CBinString> mValue;

    primitive() = default;
    primitive(const primitive&) = default;
    // Copies value and marks; the schema fields of the target stay. Both nodes must have the same
    // run-time type.
    primitive& operator=(const primitive& other);
    virtual ~primitive() = default;

    virtual int Asn1Type() const { return 0; } // 0 leaf, 1 CHOICE, 2 SEQUENCE / SET
    virtual const char* TypeName() const { return "<primitive>"; }
    virtual bool IsTemplateParameter() const { return mTemplateParameter; }
    virtual unsigned char UniversalTag() const { return 0; }
    virtual void Accept(visitor& v) = 0;
    virtual void Accept(visitor& v) const = 0;
    virtual void PrintDeclaration(std::ostream& os) const;
    virtual void PrintValue(std::ostream& os) const;
    virtual std::string ClassName() const;

    // The tag number of a tagged node, else the universal tag.
    int Tag() const { return mTagClass != UNIVERSAL ? mTagNumber : UniversalTag(); }
    bool IsOptionalOrDefault() const { return mOptionality != MANDATORY; }
    bool HasContent() const { return mValue.IsAssigned() && mValue.get()->Length() != 0; }
    // Trace texts: class name, type name and declaration; " : " and the value when there is one.
    std::string NodeLine() const;
    std::string ValueSuffix() const;

    // Schema declaration, chained after component(): a tag (context-specific unless told otherwise)
    // with its tagging, optionality, SIZE and value bounds.
    primitive& SetTag(int number, tagging_kind kind, int cls = CONTEXT_SPECIFIC);
    primitive& SetOptional();
    primitive& SetDefault();
    primitive& SetSize(int32_t min, int32_t max);
    primitive& SetValueRange(int32_t min, int32_t max);
    primitive& SetTemplateParameter();

  protected:
    // False (token library) or an exception (desktop program) when the run-time types differ.
    bool AssignFrom(const primitive& other);
};

class composite : public primitive
{
  public:
    static constexpr size_t kMaxComponents = 32;
    // Members of a plain composite (not owned), heap elements of a SEQUENCE OF / SET OF (owned).
    primitive* mComponents[kMaxComponents] = {};
    size_t mNumComponents = 0;
    // Every TLV of the content must be taken by a component. A structure of OPTIONAL components
    // sets it so that a component whose contents do not decode fails the structure rather than
    // being left out as absent, with its TLV ignored.
    bool mTakesAllContent = false;

    composite() = default;
    // Takes the count only; the derived class points the copy at its own members.
    composite(const composite& other)
        : primitive(other), mNumComponents(other.mNumComponents), mTakesAllContent(other.mTakesAllContent)
    {
    }
    composite& operator=(const composite& other)
    {
        primitive::operator=(other);
        return *this;
    }
    const char* TypeName() const override { return "<composite>"; }
    // Plain composites keep their members; a SEQUENCE OF / SET OF makes or deletes elements.
    // False when the count cannot be held (the desktop copy throws instead).
    virtual bool SetNumComponents(size_t n)
    {
        (void)n;
        return true;
    }
    virtual size_t GetNumComponents() const { return mNumComponents; }
    // Null for an index out of range in the token library; the desktop copy throws.
    primitive* GetComponent(size_t index);
    const primitive* GetComponent(size_t index) const;

  protected:
    primitive& Register(primitive& member, tagging_kind kind, const char* tooMany, const char* notMember);
    // Copy construction: each pointer of other moved by the distance between the two objects.
    void Relocate(const composite& other, const char* notMember);
};

class choice : public composite
{
  public:
    choice();
    choice(const choice& other);
    choice& operator=(const choice& other)
    {
        composite::operator=(other);
        return *this;
    }
    int Asn1Type() const override { return 1; }
    const char* TypeName() const override { return "CHOICE"; }
    void Accept(visitor& v) override;
    void Accept(visitor& v) const override;
    void PrintDeclaration(std::ostream& os) const override;
    // Registers member as the next alternative; kind is the module's default tagging.
    primitive& component(primitive& member, tagging_kind kind);
};

class sequence : public composite
{
  public:
    bool mIsOf = false; // a _sequence_of instance
    static constexpr const char* kTooManyElements =
        "asn1_tevra::_sequence_of<>::SetNumComponents() : Too many components";

    sequence();
    sequence(const sequence& other);
    sequence& operator=(const sequence& other)
    {
        composite::operator=(other);
        return *this;
    }
    int Asn1Type() const override { return 2; }
    const char* TypeName() const override { return "SEQUENCE"; }
    unsigned char UniversalTag() const override { return 16; }
    void Accept(visitor& v) override;
    void Accept(visitor& v) const override;
    void PrintDeclaration(std::ostream& os) const override;
    primitive& component(primitive& member, tagging_kind kind);
};

class set : public composite
{
  public:
    bool mIsOf = false; // a _set_of instance
    static constexpr const char* kTooManyElements =
        "asn1_tevra::_set_of<>::SetNumComponents() - Too many components";

    set();
    set(const set& other);
    set& operator=(const set& other)
    {
        composite::operator=(other);
        return *this;
    }
    int Asn1Type() const override { return 2; }
    const char* TypeName() const override { return "SET"; }
    unsigned char UniversalTag() const override { return 17; }
    void Accept(visitor& v) override;
    void Accept(visitor& v) const override;
    void PrintDeclaration(std::ostream& os) const override;
    primitive& component(primitive& member, tagging_kind kind);
};

namespace detail
{

void DeleteElements(composite& c, size_t from);

template <class T> bool ResizeElements(composite& c, size_t n, int kind, const char* tooMany)
{
    if (n > composite::kMaxComponents)
        return Traits::Fail(tooMany);
    while (c.mNumComponents < n)
    {
        T* element = new T();
        if (element->mTagging == TAGGING_UNSET)
            element->mTagging = static_cast<tagging_kind>(kind);
        c.mComponents[c.mNumComponents++] = element;
    }
    DeleteElements(c, n);
    return true;
}

template <class T> void CopyElements(composite& c, const composite& other)
{
    DeleteElements(c, 0);
    for (size_t i = 0; i < other.mNumComponents; ++i)
    {
        c.mComponents[i] = new T(*static_cast<const T*>(other.mComponents[i]));
        c.mNumComponents = i + 1;
    }
}

} // namespace detail

namespace detail
{

// SEQUENCE OF / SET OF T over Base (sequence or set). Elements live on the heap, at most 32, and
// are written in their order (a SET OF is not sorted); K is the tagging each new element gets.
template <class Base, class T, int K> class collection : public Base
{
  public:
    collection() { this->mIsOf = true; }
    collection(const collection& other) : Base(other) { CopyElements<T>(*this, other); }
    collection& operator=(const collection& other)
    {
        if (this != &other && this->AssignFrom(other))
            CopyElements<T>(*this, other);
        return *this;
    }
    ~collection() override { DeleteElements(*this, 0); }

    bool SetNumComponents(size_t n) override
    {
        return ResizeElements<T>(*this, n, K, Base::kTooManyElements);
    }
    T* GetElement(size_t i) { return static_cast<T*>(this->GetComponent(i)); }
    const T* GetElement(size_t i) const { return static_cast<const T*>(this->GetComponent(i)); }
    // Appends one element; null when the collection is full (the desktop copy throws).
    T* AddElement()
    {
        return SetNumComponents(this->mNumComponents + 1) ? GetElement(this->mNumComponents - 1) : nullptr;
    }
};

} // namespace detail

template <class T, int K> class _sequence_of : public detail::collection<sequence, T, K>
{
};

template <class T, int K> class _set_of : public detail::collection<set, T, K>
{
};

// Leaf classes. A named leaf type of a schema derives from one of these.
#define ASN1_LEAF_BODY(universalTag, typeName)                                                               \
    unsigned char UniversalTag() const override                                                              \
    {                                                                                                        \
        return universalTag;                                                                                 \
    }                                                                                                        \
    const char* TypeName() const override                                                                    \
    {                                                                                                        \
        return typeName;                                                                                     \
    }                                                                                                        \
    void Accept(visitor& v) override;                                                                        \
    void Accept(visitor& v) const override;                                                                  \
    void PrintValue(std::ostream& os) const override;

class none : public primitive
{
  public:
    ASN1_LEAF_BODY(0, "NONE")
};

// Holds a complete TLV in the desktop program, the content octets in the token library.
class any : public primitive
{
  public:
    ASN1_LEAF_BODY(0, "ANY")
};

class boolean : public primitive
{
  public:
    ASN1_LEAF_BODY(1, "BOOLEAN")
};

class integer : public primitive
{
  public:
    ASN1_LEAF_BODY(2, "INTEGER")
    int IntValue(int def) const;
    unsigned UnsignedValue(unsigned def) const;
};

class bit_string : public primitive
{
  public:
    // One byte (0 or 1) per bit, bit 0 first. When present and mNumBits is not 0 the coder works
    // through this array instead of mValue.
    std::unique_ptr<unsigned char[]> mBits;
    int32_t mNumBits = 0;

    bit_string() = default;
    bit_string(const bit_string& other);
    bit_string& operator=(const bit_string& other);
    ASN1_LEAF_BODY(3, "bit_string")

    void AllocateBits();
    // Out of range: the desktop copy throws; the token library ignores the call (AssignBit makes
    // the array first when it is missing) and answers false.
    void AssignBit(int i, bool v);
    bool IsBitSet(int i) const;
    bool IsBitClear(int i) const;
    // mBits from mValue; false when the value is unassigned or not a BIT STRING content.
    bool DecodeBits();
};

class octet_string : public primitive
{
  public:
    ASN1_LEAF_BODY(4, "octet_string")
};

class null : public primitive
{
  public:
    ASN1_LEAF_BODY(5, "NULL")
};

class object_identifier : public primitive
{
  public:
    ASN1_LEAF_BODY(6, "object_identifier")
};

class enumerated : public primitive
{
  public:
    ASN1_LEAF_BODY(10, "ENUMERATED")
    int IntValue(int def) const;
};

class utf8string : public primitive
{
  public:
    ASN1_LEAF_BODY(12, "utf8string")
};

class numericstring : public primitive
{
  public:
    ASN1_LEAF_BODY(18, "numericstring")
};

class printablestring : public primitive
{
  public:
    ASN1_LEAF_BODY(19, "printablestring")
};

class t61string : public primitive
{
  public:
    ASN1_LEAF_BODY(20, "t61string")
};

class ia5string : public primitive
{
  public:
    ASN1_LEAF_BODY(22, "ia5string")
};

class utctime : public primitive
{
  public:
    ASN1_LEAF_BODY(23, "utctime")
};

class generalizedtime : public primitive
{
  public:
    ASN1_LEAF_BODY(24, "generalizedtime")
};

class universalstring : public primitive
{
  public:
    ASN1_LEAF_BODY(28, "universalstring")
};

class bmpstring : public primitive
{
  public:
    ASN1_LEAF_BODY(30, "bmpstring")
};

#undef ASN1_LEAF_BODY

} // namespace ASN1_NS
