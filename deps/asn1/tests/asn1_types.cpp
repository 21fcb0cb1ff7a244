// The type model: schema declaration, components, copies, bit arrays and printing.
#include "Asn1TestSupport.h"
#include "TestSchemas.h"

#include <memory>
#include <sstream>

namespace
{

using namespace asn1test;
namespace ts = testschema;

// Registers 33 members from its constructor, one more than a sequence takes. The first 32 calls
// succeed and the last one, for members[32], is refused while the object is still being built.
struct ThirtyThree : sequence
{
    integer members[33];
    ThirtyThree()
    {
        for (auto& m : members)
            component(m, IMPLICIT);
    }
};

// The limit is checked separately for choice, because its component() reports its own message
// text. The set variant below exists for the same reason.
struct ThirtyThreeChoice : choice
{
    integer members[33];
    ThirtyThreeChoice()
    {
        for (auto& m : members)
            component(m, IMPLICIT);
    }
};

struct ThirtyThreeSet : set
{
    integer members[33];
    ThirtyThreeSet()
    {
        for (auto& m : members)
            component(m, IMPLICIT);
    }
};

// Builds a T inside the refusal check. The pointer is declared outside the lambda so that the
// object can be inspected afterwards. Only the non-desktop copy is expected to finish construction
// after the refusal. There members[31] must be the last registered component, and members[32] must
// have left no trace in the count.
template <class T> void ExpectThirtyThirdRefused(const char* text)
{
    std::unique_ptr<T> node;
    ExpectRefused([&] { node.reset(new T()); }, text);
    if (!kDesktop)
    {
        ASSERT_TRUE(node);
        EXPECT_EQ(32u, node->GetNumComponents());
        EXPECT_EQ(&node->members[31], node->GetComponent(31));
    }
}

TEST(COPY_SUITE(Types), ThirtyThirdComponentIsRefused)
{
    ExpectThirtyThirdRefused<ThirtyThree>("asn1_tevra::sequence::component() : Too many components");
    ExpectThirtyThirdRefused<ThirtyThreeChoice>("asn1_tevra::choice::component() : Too many components");
    ExpectThirtyThirdRefused<ThirtyThreeSet>("asn1_tevra::set::component() : Too many components");
}

TEST(COPY_SUITE(Types), OnlyMembersCanBeComponents)
{
    sequence outer;
    // Ownership goes to the unique_ptr at once, so the integer is freed on the early return of
    // GTEST_SKIP as well.
    integer* below = new integer();
    // A heap object below the composite cannot be moved along when the composite is copied.
    std::unique_ptr<integer> owned(below);
    // The addresses are compared as integers because ordering pointers to unrelated objects is
    // unspecified in C++. The case tested here needs the integer at a lower address than the
    // composite on the stack, so the test is skipped where the heap lies higher.
    auto heapAbove = reinterpret_cast<uintptr_t>(below) > reinterpret_cast<uintptr_t>(&outer);
    if (heapAbove)
        GTEST_SKIP() << "heap above stack on this platform";
    ExpectRefused([&] { outer.component(*below, IMPLICIT); },
                  "asn1_tevra::sequence::component() : Component must be member variable of instance");
    EXPECT_EQ(0u, outer.GetNumComponents());
}

// The tagging passed to component() is a default: it fills a member whose tagging is still unset
// and leaves one that was chosen earlier. A later SetTag() does overwrite it.
TEST(COPY_SUITE(Types), ModuleTaggingFillsOnlyUnsetTagging)
{
    struct S : sequence
    {
        integer a, b, c;
        S()
        {
            // Set before component() runs, so that the IMPLICIT given for b below finds a tagging
            // already in place and must not replace it.
            b.mTagging = EXPLICIT;
            component(a, IMPLICIT);
            component(b, IMPLICIT);
            component(c, EXPLICIT).SetTag(4, IMPLICIT).SetOptional();
        }
    } s;
    EXPECT_EQ(IMPLICIT, s.a.mTagging);
    EXPECT_EQ(EXPLICIT, s.b.mTagging);
    EXPECT_EQ(IMPLICIT, s.c.mTagging);
    EXPECT_EQ(4, s.c.mTagNumber);
    EXPECT_EQ(CONTEXT_SPECIFIC, s.c.mTagClass);
    EXPECT_EQ(unsigned(OPTIONAL), s.c.mOptionality);
    // Tag() prefers the number given by SetTag(), here 4. Member a has none, so it falls back to
    // the universal tag of INTEGER, which is 2.
    EXPECT_EQ(4, s.c.Tag());
    EXPECT_EQ(2, s.a.Tag());
}

TEST(COPY_SUITE(Types), DefaultsOfTheConstructs)
{
    const sequence seq;
    const set st;
    const choice ch;
    const integer leaf;
    EXPECT_EQ(kSizeMax, seq.mSizeMax);
    EXPECT_EQ(kSizeMax, st.mSizeMax);
    // The upper size bound depends on the construct: a choice holds one alternative, a leaf has no
    // components at all, and sequence and set start without a practical limit.
    EXPECT_EQ(1, ch.mSizeMax);
    EXPECT_EQ(0, leaf.mSizeMax);
    // The mark for "no tag" is -1 and not 0, since 0 is a valid context tag: the version field of
    // a certificate uses [0].
    EXPECT_EQ(-1, leaf.mTagNumber);
    EXPECT_FALSE(leaf.mValue.IsAssigned());
    EXPECT_EQ(2, seq.Asn1Type());
    EXPECT_EQ(1, ch.Asn1Type());
    EXPECT_EQ(0, leaf.Asn1Type());
    EXPECT_FALSE(seq.mIsOf);
    // A collection type is told apart from a plain sequence by this flag, which the plain sequence
    // above leaves false.
    EXPECT_TRUE(ts::Extensions().mIsOf);
}

// The nodes are held as pointers to primitive, so both calls are made through the base class and
// must reach the override of the concrete type. ANY and CHOICE report 0 because ASN.1 gives them
// no universal tag of their own.
TEST(COPY_SUITE(Types), UniversalTagsAndTypeNames)
{
    const struct
    {
        std::unique_ptr<primitive> node;
        int tag;
        const char* name;
    } cases[] = {{std::make_unique<any>(), 0, "ANY"},
                 {std::make_unique<boolean>(), 1, "BOOLEAN"},
                 {std::make_unique<integer>(), 2, "INTEGER"},
                 {std::make_unique<bit_string>(), 3, "bit_string"},
                 {std::make_unique<octet_string>(), 4, "octet_string"},
                 {std::make_unique<null>(), 5, "NULL"},
                 {std::make_unique<object_identifier>(), 6, "object_identifier"},
                 {std::make_unique<enumerated>(), 10, "ENUMERATED"},
                 {std::make_unique<utf8string>(), 12, "utf8string"},
                 {std::make_unique<numericstring>(), 18, "numericstring"},
                 {std::make_unique<printablestring>(), 19, "printablestring"},
                 {std::make_unique<t61string>(), 20, "t61string"},
                 {std::make_unique<ia5string>(), 22, "ia5string"},
                 {std::make_unique<utctime>(), 23, "utctime"},
                 {std::make_unique<generalizedtime>(), 24, "generalizedtime"},
                 {std::make_unique<universalstring>(), 28, "universalstring"},
                 {std::make_unique<bmpstring>(), 30, "bmpstring"},
                 {std::make_unique<sequence>(), 16, "SEQUENCE"},
                 {std::make_unique<set>(), 17, "SET"},
                 {std::make_unique<choice>(), 0, "CHOICE"}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.tag, c.node->UniversalTag()) << c.name;
        EXPECT_STREQ(c.name, c.node->TypeName());
    }
}

// Fills a few leaf values plus one issuer name, and leaves the rest unset. The name matters for
// the copy tests: its elements are added to collections at run time, so a copy must duplicate them
// and not just the direct members. The pointers returned by AddElement() are used for filling
// only; nothing here frees them.
ts::TBSCertificate FilledTbs()
{
    ts::TBSCertificate tbs;
    tbs.version.mValue = Bin("02");
    tbs.serialNumber.mValue = Bin("01 02 03");
    tbs.signature.algorithm.mValue = Bin("2A 86 48");
    ts::RelativeDistinguishedName* rdn = tbs.issuer.rdnSequence.AddElement();
    rdn->AddElement()->value.printableString.mValue = CBinString("Issuer");
    return tbs;
}

// A composite keeps pointers to its own members, so copying it must redirect them to the new
// object. A pointer taken over unchanged would still lead into the source, which is destroyed
// halfway through this test.
TEST(COPY_SUITE(Types), CopyPointsIntoTheCopy)
{
    auto source = std::make_unique<ts::TBSCertificate>(FilledTbs());
    const ts::TBSCertificate copy(*source);
    for (size_t i = 0; i < copy.GetNumComponents(); ++i)
    {
        // A component pointer is right when it falls in the address range of the copy itself, from
        // its first byte up to but not including the byte after its end.
        const auto* p = reinterpret_cast<const char*>(copy.GetComponent(i));
        EXPECT_GE(p, reinterpret_cast<const char*>(&copy));
        EXPECT_LT(p, reinterpret_cast<const char*>(&copy + 1));
    }
    EXPECT_EQ(&copy.version, copy.GetComponent(0));
    EXPECT_EQ(&copy.extensions, copy.GetComponent(9));
    // The same must hold one level down: the nested signature has its own component list, which
    // has to refer to the algorithm inside the copy.
    EXPECT_EQ(&copy.signature.algorithm, copy.signature.GetComponent(0));
    // The encoding is taken while the source still exists. After the reset, reading the copy shows
    // that neither its values nor its collection elements depend on the source.
    const std::string before = EncodeHex(*source);
    source.reset();
    EXPECT_EQ("02", ValueHex(copy.version));
    ASSERT_EQ(1u, copy.issuer.rdnSequence.GetNumComponents());
    const ts::RelativeDistinguishedName* rdn = copy.issuer.rdnSequence.GetElement(0);
    EXPECT_EQ("Issuer", Text(*rdn->GetElement(0)->value.printableString.mValue));
    EXPECT_EQ(before, EncodeHex(copy));
}

TEST(COPY_SUITE(Types), AssignmentCopiesValuesAndElements)
{
    const ts::TBSCertificate source = FilledTbs();
    ts::TBSCertificate target;
    target.serialNumber.mValue = Bin("09");
    // Gives the target three elements where the source has none, so that the assignment has to
    // remove elements as well as add them.
    target.subject.rdnSequence.SetNumComponents(3);
    target = source;
    EXPECT_EQ("01 02 03", ValueHex(target.serialNumber));
    EXPECT_EQ(0u, target.subject.rdnSequence.GetNumComponents());
    ASSERT_EQ(1u, target.issuer.rdnSequence.GetNumComponents());
    // Equal contents at different addresses: the collection elements are duplicated, so source and
    // target can be changed or destroyed independently.
    EXPECT_NE(source.issuer.rdnSequence.GetElement(0), target.issuer.rdnSequence.GetElement(0));
    EXPECT_EQ(EncodeHex(source), EncodeHex(target));
    // Schema fields of the target stay.
    EXPECT_EQ(0, target.version.mTagNumber);
    EXPECT_EQ(EXPLICIT, target.version.mTagging);
}

TEST(COPY_SUITE(Types), AssignmentBetweenDifferentTypesIsRefused)
{
    ts::Version version;
    version.mValue = Bin("01");
    integer plain;
    plain.mValue = Bin("05");
    // The cast picks the assignment of the base class, which compiles for anything derived from
    // integer. The types must therefore be compared at run time, and Version and integer count as
    // different even though one derives from the other. The refused call leaves the old value 01
    // in place.
    ExpectRefused([&] { static_cast<integer&>(version) = plain; },
                  "asn1_tevra::primitive::operator=() : component types must match");
    EXPECT_EQ("01", ValueHex(version));
    integer other;
    other = plain;
    EXPECT_EQ("05", ValueHex(other));
    // An unassigned source is copied as such: the target loses its value 05 and does not keep it.
    other.mValue.Zap();
    plain = other;
    EXPECT_FALSE(plain.mValue.IsAssigned());
}

TEST(COPY_SUITE(Types), CollectionsHoldThirtyTwoElements)
{
    ts::Extensions extensions;
    EXPECT_TRUE(extensions.SetNumComponents(32));
    EXPECT_EQ(32u, extensions.GetNumComponents());
    // Index 31 is the last element the limit allows. It already has its tagging, so elements are
    // set up when the collection grows.
    EXPECT_EQ(IMPLICIT, extensions.GetElement(31)->mTagging);
    // Starts as true, so a false afterwards can only have come from the refused call. It is
    // checked only where that call is expected to return.
    bool result = true;
    ExpectRefused([&] { result = extensions.SetNumComponents(33); },
                  "asn1_tevra::_sequence_of<>::SetNumComponents() : Too many components");
    if (!kDesktop)
    {
        EXPECT_FALSE(result);
    }
    EXPECT_EQ(32u, extensions.GetNumComponents());
    ts::Extension* last = nullptr;
    // Adding one element runs into the same limit, and the message names SetNumComponents(), so
    // growth by one is checked there too. The pointer stays null whether or not the call returns.
    ExpectRefused([&] { last = extensions.AddElement(); },
                  "asn1_tevra::_sequence_of<>::SetNumComponents() : Too many components");
    EXPECT_EQ(nullptr, last);
    EXPECT_TRUE(extensions.SetNumComponents(0));
    EXPECT_EQ(0u, extensions.GetNumComponents());

    ts::RelativeDistinguishedName rdn;
    // From an empty collection, a refused request for 40 adds nothing; it is not cut down to 32.
    // The message for sets has a dash where the one for sequences has a colon.
    ExpectRefused([&] { rdn.SetNumComponents(40); },
                  "asn1_tevra::_set_of<>::SetNumComponents() - Too many components");
    EXPECT_EQ(0u, rdn.GetNumComponents());
    // Plain composites keep their members.
    ts::AlgorithmIdentifier algorithm;
    // The call reports success but changes nothing, because the two components are C++ members and
    // cannot be removed.
    EXPECT_TRUE(algorithm.SetNumComponents(0));
    EXPECT_EQ(2u, algorithm.GetNumComponents());
}

TEST(COPY_SUITE(Types), ElementTaggingComesFromTheCollection)
{
    ts::RDNSequence names;
    names.SetNumComponents(2);
    // Elements of RDNSequence are EXPLICIT, whereas those of Extensions in the test above are
    // IMPLICIT, so the value must come from the collection type and not from a common default.
    EXPECT_EQ(EXPLICIT, names.GetElement(1)->mTagging);
    names.SetNumComponents(1);
    EXPECT_EQ(1u, names.GetNumComponents());
}

TEST(COPY_SUITE(Types), GetComponentBounds)
{
    ts::AlgorithmIdentifier algorithm;
    // The const overload has its own message text and is only chosen through a const object, hence
    // the second reference.
    const ts::AlgorithmIdentifier& constAlgorithm = algorithm;
    EXPECT_EQ(&algorithm.parameters, algorithm.GetComponent(1));
    // Index 2 is the first one past the end, as the two components are at 0 and 1. Where the
    // refused call returns, it must give null.
    ExpectRefused([&] { EXPECT_EQ(nullptr, algorithm.GetComponent(2)); },
                  "composite::GetComponent() : Index out of bounds");
    ExpectRefused([&] { EXPECT_EQ(nullptr, constAlgorithm.GetComponent(2)); },
                  "composite::GetComponent() const : Index out of bounds");
}

TEST(COPY_SUITE(Types), BitArray)
{
    bit_string flags;
    flags.mNumBits = 4;
    // Index 1 is within the four declared bits, yet it is refused because no array exists at this
    // point.
    ExpectRefused([&] { flags.AssignBit(1, true); }, "bit_string::AssignBit() : index out of bounds");
    // Without an array the token library makes one; the desktop copy needs AllocateBits first.
    if (kDesktop)
        flags.AllocateBits();
    flags.AssignBit(1, true);
    flags.AssignBit(3, true);
    EXPECT_TRUE(flags.IsBitSet(1));
    EXPECT_FALSE(flags.IsBitSet(0));
    EXPECT_TRUE(flags.IsBitClear(0));
    // With four bits the valid indexes are 0 to 3. The index is signed, so both ends need a check:
    // 4 is one too high and -1 is one too low.
    ExpectRefused([&] { flags.AssignBit(4, true); }, "bit_string::AssignBit() : index out of bounds");
    ExpectRefused([&] { flags.AssignBit(-1, true); }, "bit_string::AssignBit() : index out of bounds");
    // Out of range, both queries answer false, so IsBitSet() and IsBitClear() are not opposites of
    // each other there.
    ExpectRefused([&] { EXPECT_FALSE(flags.IsBitSet(4)); }, "bit_string::IsBitSet() : index out of bounds");
    ExpectRefused([&] { EXPECT_FALSE(flags.IsBitClear(-1)); },
                  "bit_string::IsBitClear() : index out of bounds");

    const bit_string copy(flags);
    EXPECT_TRUE(copy.IsBitSet(3));
    bit_string assigned;
    assigned.mNumBits = 4;
    assigned = flags;
    EXPECT_TRUE(assigned.IsBitSet(1));
    EXPECT_TRUE(assigned.IsBitClear(2));

    // The first octet of a BIT STRING counts the unused bits at the end. 05 leaves 8 - 5 = 3 bits
    // of A0, which is 1010 0000, and bit 0 is the highest one: 1, 0, 1.
    flags.mValue = Bin("05 A0");
    EXPECT_TRUE(flags.DecodeBits());
    EXPECT_TRUE(flags.IsBitSet(0));
    EXPECT_TRUE(flags.IsBitClear(1));
    EXPECT_TRUE(flags.IsBitSet(2));
    // At most seven bits of the last octet can be unused, so 09 is invalid. Bit 0 was set by the
    // previous decoding and now reads as clear, so a failed decoding does not leave the old bits
    // behind.
    flags.mValue = Bin("09 FF");
    EXPECT_FALSE(flags.DecodeBits());
    EXPECT_TRUE(flags.IsBitClear(0));
}

TEST(COPY_SUITE(Types), IntegerValues)
{
    integer i;
    // The argument is a fallback that is returned while no value is assigned.
    EXPECT_EQ(-5, i.IntValue(-5));
    EXPECT_EQ(6u, i.UnsignedValue(6u));
    // The contents are two's complement with the highest byte first: FF7F is 65407, and 65407 -
    // 65536 = -129.
    i.mValue = Bin("FF 7F");
    EXPECT_EQ(-129, i.IntValue(0));
    // Five bytes still fit 32 bits here, because the leading 00 only keeps the number from being
    // read as negative.
    i.mValue = Bin("00 FF FF FF FF");
    EXPECT_EQ(4294967295u, i.UnsignedValue(0));
}

std::string Printed(const primitive& p)
{
    std::ostringstream os;
    p.PrintValue(os);
    return os.str();
}

// The formats differ by type. INTEGER digits run together, octets have a space after each byte,
// including the last, and a bit string shows its unused-bit count in parentheses before the data.
// Text is quoted but times are not.
TEST(COPY_SUITE(Types), PrintValue)
{
    boolean b;
    b.mValue = Bin("FF");
    integer i;
    i.mValue = Bin("01 AB");
    bit_string bits;
    bits.mValue = Bin("03 A0 FF");
    octet_string octets;
    octets.mValue = Bin("01 02");
    object_identifier oid;
    oid.mValue = Bin("2A 86 48");
    utf8string text;
    text.mValue = CBinString("abc");
    generalizedtime time;
    time.mValue = CBinString("20260101000000Z");
    bmpstring bmp;
    bmp.mValue = Bin("00 41");
    EXPECT_EQ("255", Printed(b));
    EXPECT_EQ("01AB", Printed(i));
    EXPECT_EQ("(3) A0FF", Printed(bits));
    EXPECT_EQ("01 02 ", Printed(octets));
    // The first byte packs two arcs: 2A is 42 = 40 * 1 + 2, giving 1.2. The next two form one arc
    // with seven bits each: 6 * 128 + 72 = 840.
    EXPECT_EQ("1.2.840", Printed(oid));
    EXPECT_EQ("\"abc\"", Printed(text));
    EXPECT_EQ("20260101000000Z", Printed(time));
    EXPECT_EQ("", Printed(bmp));
    // 86 has its top bit set, which announces another byte. The arc is incomplete, so nothing is
    // printed, not even the 1.2 before it.
    oid.mValue = Bin("2A 86");
    EXPECT_EQ("", Printed(oid));
    // An unassigned octet string prints nothing, and so does a boolean whose value is assigned but
    // empty. An unassigned integer or character string is refused instead, because printing it
    // goes through the value reference.
    EXPECT_EQ("", Printed(octet_string()));
    b.mValue = CBinString();
    EXPECT_EQ("", Printed(b));
    ExpectRefused([] { EXPECT_EQ("", Printed(integer())); }, "smart_ref<>::operator->() const : unassigned");
    ExpectRefused([] { EXPECT_EQ("\"\"", Printed(ia5string())); },
                  "smart_ref<>::operator->() const : unassigned");
}

TEST(COPY_SUITE(Types), PrintDeclaration)
{
    struct Holder : sequence
    {
        ts::Extensions extensions;
        Holder() { component(extensions, IMPLICIT).SetTag(3, EXPLICIT).SetOptional(); }
    } holder;
    holder.extensions.SetNumComponents(1);
    std::ostringstream os;
    holder.extensions.PrintDeclaration(os);
    // The parts come in a fixed order: component count, size bounds, tag, optionality, tagging.
    // Those that do not apply are left out, so a leaf such as version below has no count and
    // starts with a space.
    EXPECT_EQ("(1) SIZE(1..2147483647) [3] OPTIONAL EXPLICIT", os.str());
    std::ostringstream time;
    ts::Time().PrintDeclaration(time);
    EXPECT_EQ("(2)", time.str());
    ts::TBSCertificate tbs;
    std::ostringstream version;
    tbs.version.PrintDeclaration(version);
    EXPECT_EQ(" [0] EXPLICIT", version.str());
    // The type name comes out in the form typeid gives under the Itanium C++ ABI, where 7 is the
    // length of the name and E closes a nested one. This expectation therefore depends on the
    // compiler's naming scheme.
    EXPECT_NE(std::string::npos, tbs.version.NodeLine().find("7VersionE INTEGER [0] EXPLICIT"));
}

TEST(COPY_SUITE(Types), ZapperClearsValuesButKeepsElements)
{
    ts::TBSCertificate tbs = FilledTbs();
    // Selection is state of the node beside its value, so it is set by hand here to show that the
    // visitor resets it too.
    tbs.validity.notBefore.utcTime.mSelected = true;
    ValueZapper zapper;
    tbs.Accept(zapper);
    EXPECT_FALSE(tbs.version.mValue.IsAssigned());
    EXPECT_FALSE(tbs.signature.algorithm.mValue.IsAssigned());
    EXPECT_FALSE(tbs.validity.notBefore.utcTime.mSelected);
    // The element must survive, since the next check reaches through it to see that the visitor
    // went down into the collections and cleared the leaf there.
    ASSERT_EQ(1u, tbs.issuer.rdnSequence.GetNumComponents());
    EXPECT_FALSE(
        tbs.issuer.rdnSequence.GetElement(0)->GetElement(0)->value.printableString.mValue.IsAssigned());
}

TEST(COPY_SUITE(Types), SliceCompilerDerivesThePathOfEveryNode)
{
    ts::Certificate cert;
    // The collection needs an element before the visitor runs, otherwise there would be no node
    // for the path of critical.
    cert.tbsCertificate.extensions.SetNumComponents(1);
    SliceCompiler compiler;
    // The visitor stores the path as text in mValue of the nodes, so afterwards that field holds
    // no encoded contents.
    cert.Accept(compiler);
    const ts::TBSCertificate& tbs = cert.tbsCertificate;
    // A path lists the elements to pass on the way to a node. A brace goes one level down, ? marks
    // an element that may be absent and ! one that must be there. An explicit tag is a level of
    // its own: version is ?CC0{!INT, but later siblings pass it as ?CC0. A choice is passed as
    // !ANY; its alternative takes that same place without a brace, so rdnSequence ends in !SEQ
    // where issuer ends in !ANY.
    const struct
    {
        const primitive* node;
        const char* path;
    } cases[] = {
        {&cert, "!SEQ"},
        {&tbs, "!SEQ{!SEQ"},
        {&tbs.version, "!SEQ{!SEQ{?CC0{!INT"},
        {&tbs.serialNumber, "!SEQ{!SEQ{?CC0!INT"},
        {&tbs.signature, "!SEQ{!SEQ{?CC0!INT!SEQ"},
        {&tbs.signature.parameters, "!SEQ{!SEQ{?CC0!INT!SEQ{!OID?ANY"},
        {&tbs.issuer, "!SEQ{!SEQ{?CC0!INT!SEQ!ANY"},
        {&tbs.issuer.rdnSequence, "!SEQ{!SEQ{?CC0!INT!SEQ!SEQ"},
        {&tbs.validity, "!SEQ{!SEQ{?CC0!INT!SEQ!ANY!SEQ"},
        {&tbs.validity.notAfter.generalTime, "!SEQ{!SEQ{?CC0!INT!SEQ!ANY!SEQ{!ANY!GTM"},
        {&tbs.subject.rdnSequence, "!SEQ{!SEQ{?CC0!INT!SEQ!ANY!SEQ!SEQ"},
        {&tbs.subjectPublicKeyInfo, "!SEQ{!SEQ{?CC0!INT!SEQ!ANY!SEQ!ANY!SEQ"},
        {&tbs.issuerUniqueID, "!SEQ{!SEQ{?CC0!INT!SEQ!ANY!SEQ!ANY!SEQ?CP1"},
        {&tbs.subjectUniqueID, "!SEQ{!SEQ{?CC0!INT!SEQ!ANY!SEQ!ANY!SEQ?CP1?CP2"},
        {&tbs.extensions, "!SEQ{!SEQ{?CC0!INT!SEQ!ANY!SEQ!ANY!SEQ?CP1?CP2?CC3{!SEQ"},
        {&tbs.extensions.GetElement(0)->critical,
         "!SEQ{!SEQ{?CC0!INT!SEQ!ANY!SEQ!ANY!SEQ?CP1?CP2?CC3{!SEQ{!SEQ{!OID?BOO"},
        {&cert.signature, "!SEQ{!SEQ!SEQ!BIT"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.path, Text(*c.node->mValue)) << c.path;
}

TEST(COPY_SUITE(Types), SmartRef)
{
    smart_ref<CBinString> ref;
    EXPECT_FALSE(ref.IsAssigned());
    ref = Bin("01");
    // Copying duplicates the value, so the write through the copy below does not show in ref.
    smart_ref<CBinString> copy(ref);
    *copy = Bin("02");
    EXPECT_EQ("01", Hex(*ref));
    EXPECT_EQ("02", Hex(*copy));
    EXPECT_TRUE(ref == Bin("01"));
    EXPECT_TRUE(copy != Bin("01"));
    ref.Zap();
    EXPECT_FALSE(ref.IsAssigned());
    EXPECT_TRUE(ref.IsEmpty());
    // Unassigned is a state of its own and does not compare equal to an assigned empty string,
    // although IsEmpty() is true for it.
    EXPECT_FALSE(ref == CBinString());
    ExpectRefused([&] { EXPECT_EQ(0u, ref->Length()); }, "smart_ref<>::operator->() : unassigned");
    // The token library makes an empty value for writing.
    EXPECT_EQ(!kDesktop, ref.IsAssigned());
}

} // namespace
