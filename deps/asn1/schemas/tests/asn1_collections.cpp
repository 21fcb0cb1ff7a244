// Collections of the schema modules: the 32-element limit with its texts, and the deep-copying
// assignment of GeneralNames.
#include "SchemaTestSupport.h"

#include <functional>

namespace
{

using namespace asn1test;

// Compared word for word, including the colon in one text and the dash in the other.
const char* kSequenceOfFull = "asn1_tevra::_sequence_of<>::SetNumComponents() : Too many components";
const char* kSetOfFull = "asn1_tevra::_set_of<>::SetNumComponents() - Too many components";

TEST(COPY_SUITE(SchemaCollections), ThirtyTwoElementsAtMost)
{
    pkcs7::SignedData signedData;
    pkcs7::TBSCertificateRevocationList list;
    pkcs6::Attribute attribute;
    RFC2459::SubjectAltName names;
    crmf::CertReqMsg message;
    // The rows hold references to the objects above, so one loop can drive members of different
    // classes through composite.
    const struct
    {
        const char* name;
        composite& collection;
        const char* text;
    } cases[] = {
        {"certificates", signedData.certificates, kSetOfFull},
        {"signers", signedData.signerInfos, kSetOfFull},
        {"digest algorithms", signedData.digestAlgorithms, kSetOfFull},
        {"revocation lists", signedData.crls, kSetOfFull},
        {"revocation entries", list.revokedCertificates, kSequenceOfFull},
        {"attribute values", attribute.values, kSetOfFull},
        {"subject alternative names", names, kSequenceOfFull},
        {"registration items", message.regInfo, kSequenceOfFull},
    };
    for (const auto& c : cases)
    {
        EXPECT_TRUE(c.collection.SetNumComponents(32)) << c.name;
        // 33 is one over the limit, and the refused call must leave the 32 elements in place.
        ExpectRefused([&] { EXPECT_FALSE(c.collection.SetNumComponents(33)) << c.name; }, c.text);
        EXPECT_EQ(32u, c.collection.GetNumComponents()) << c.name;
    }
}

TEST(COPY_SUITE(SchemaCollections), SubjectAlternativeNameOfThirtyTwoNamesIsWritten)
{
    RFC2459::SubjectAltName names;
    CBinString expected;
    for (int i = 0; i < 32; ++i)
    {
        RFC2459::GeneralName& name = *names.AddElement();
        CBinString dns;
        dns.sprintf("host%d.example.org", i);
        name.dNSName.mValue = dns;
        name.dNSName.mSelected = true;
        expected += T(0x82, dns);
    }
    // Ten names of 17 characters and 22 of 18 make 10 * 19 + 22 * 20 = 630 octets with their
    // two-octet headers, so the SEQUENCE length needs the long form, 82 02 76.
    EXPECT_EQ(Hex(T(0x30, expected)), EncodeHex(names));
    // AddElement meets the same limit and text as SetNumComponents; the list must then still
    // encode as before.
    ExpectRefused([&] { EXPECT_EQ(nullptr, names.AddElement()); }, kSequenceOfFull);
    EXPECT_EQ(Hex(T(0x30, expected)), EncodeHex(names));
}

// One name of each kind the system fills: an e-mail address, a directory name, a DNS name.
void FillNames(RFC2459::GeneralNames& names, const char* tag)
{
    // Starting from zero elements lets the function refill a list that is already in use, as the
    // deep-copy test does.
    names.SetNumComponents(0);
    RFC2459::GeneralName& mail = *names.AddElement();
    mail.rfc822Name.mValue = CBinString(tag);
    mail.rfc822Name.mSelected = true;
    // Decoded on its own: as a member the name carries the [4] of its alternative.
    RFC2459::Name name;
    Decode(NameDer(tag), name);
    RFC2459::GeneralName& directory = *names.AddElement();
    directory.directoryName = name;
    directory.directoryName.mSelected = true;
    RFC2459::GeneralName& dns = *names.AddElement();
    dns.dNSName.mValue = CBinString(tag);
    dns.dNSName.mSelected = true;
}

TEST(COPY_SUITE(SchemaCollections), GeneralNamesAssignmentMakesDeepCopies)
{
    RFC2459::GeneralNames source;
    FillNames(source, "source");
    RFC2459::GeneralNames target;
    // Five filled elements beforehand: the assignment has to shrink the list to three and leave
    // none of the addresses behind.
    target.SetNumComponents(5);
    for (size_t i = 0; i < 5; ++i)
        target.GetElement(i)->iPAddress.mValue = Bin("7F 00 00 01");

    target = source;
    ASSERT_EQ(3u, target.GetNumComponents());
    const std::string copied = EncodeHex(source);
    EXPECT_EQ(Hex(T(0x30, Cat({T(0x81, CBinString("source")), T(0xA4, NameDer("source")),
                               T(0x82, CBinString("source"))}))),
              copied);
    EXPECT_EQ(copied, EncodeHex(target));
    EXPECT_NE(source.GetElement(1), target.GetElement(1));
    // The copy's components are its own members, down to the attribute values of the name.
    const RFC2459::GeneralName& name = *target.GetElement(1);
    // Components are reached through pointers, and a copy that kept the source's pointers would
    // encode the source. Index 3 is the position among the components, not the tag, which is [4].
    EXPECT_EQ(&name.directoryName, name.GetComponent(3));
    EXPECT_TRUE(name.directoryName.mSelected);

    FillNames(source, "changed");
    source.GetElement(1)
        ->directoryName.rdnSequence.GetElement(0)
        ->GetElement(0)
        ->value.printableString.mValue = CBinString("other");
    EXPECT_EQ(copied, EncodeHex(target));
    // Shows that the edits did reach source, without which the check above would prove nothing.
    EXPECT_NE(copied, EncodeHex(source));

    RFC2459::GeneralNames& self = target;
    // Assignment to itself must not clear the elements before copying them.
    target = self;
    EXPECT_EQ(copied, EncodeHex(target));
}

} // namespace
