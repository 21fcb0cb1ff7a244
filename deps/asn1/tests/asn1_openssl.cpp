// Cross-checks against the openssl command line: structures that openssl writes at test time are
// walked, decoded and written back, and what the encoder writes is compared with what openssl
// generates from the same description.
#include "Asn1Builders.h"
#include "OpenSslShell.h"
#include "TestSchemas.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

namespace
{

using namespace asn1test;
namespace ts = testschema;

// Hex separates the bytes by spaces while openssl prints serial numbers and moduli without them,
// so "01 23" becomes "0123" before the two are compared.
std::string Compact(const CBinString& s)
{
    std::string hex = Hex(s);
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    return hex;
}

// Value after "name=" in openssl's one-line output.
std::string Field(const std::string& output, const std::string& name)
{
    // In "serial=0123\n" the name is found at 0 and the line ends at 11, so 11 - 0 - 6 - 1 = 4
    // characters are taken from position 7. Without a newline the count becomes huge and substr
    // stops at the end of the text. A missing name gives an empty string.
    const size_t at = output.find(name + "=");
    if (at == std::string::npos)
        return std::string();
    const size_t end = output.find('\n', at);
    return output.substr(at + name.size() + 1, end - at - name.size() - 1);
}

// The files are made once for the whole suite and shared through the static sDir; the tests read
// them and add scratch files next to them. An empty sDir means there is no directory, and each
// test is then skipped.
class COPY_SUITE(OpenSsl) : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/asn1-openssl-XXXXXX";
        if (!mkdtemp(pattern))
            return;
        sDir = pattern;
        const std::string d = sDir + "/";
        // This command must run first, because it creates the key.pem that the next two read. The
        // tests rely on the order of the five subject parts, on the subjectAltName and on keyUsage
        // being critical.
        Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d +
              "key.pem -days 30 -outform DER -out " + d +
              "cert.der -subj '/C=BR/ST=Sao Paulo/O=Dunvale Test/CN=Test Cert/emailAddress=test@example.org'"
              " -addext 'subjectAltName=DNS:test.example.org,email:test@example.org'"
              " -addext 'keyUsage=critical,digitalSignature,keyEncipherment'");
        Shell("openssl req -new -key " + d +
              "key.pem -subj '/CN=Request/O=Dunvale Test' -addext "
              "'extendedKeyUsage=clientAuth' -outform DER -out " +
              d + "request.der");
        // The -traditional switch asks for the plain RSAPrivateKey structure that the schema
        // decodes. Newer openssl releases would otherwise wrap the key in PKCS#8.
        Shell("openssl rsa -in " + d + "key.pem -traditional -outform DER -out " + d + "rsakey.der");
    }
    static void TearDownTestSuite()
    {
        // Without a directory there is nothing to remove, and the command is not run with an empty
        // path.
        if (!sDir.empty())
            Shell("rm -rf '" + sDir + "'");
    }
    // Runs before each test and turns a missing or unusable openssl into a skip instead of a row
    // of failures.
    void SetUp() override
    {
        if (sDir.empty() || ReadFile(sDir + "/cert.der").Length() == 0)
            GTEST_SKIP() << "openssl did not produce the test files";
    }
    static std::string Path(const char* name) { return sDir + "/" + name; }
    static std::string sDir;
};

std::string COPY_SUITE(OpenSsl)::sDir;

// One TLV as asn1parse lists it: offset from the start of the file, nesting depth, size of tag and
// length octets, size of the content. The members are filled by position in brace lists, so their
// order must match those lists. The two operators let EXPECT_EQ compare whole vectors and print
// their elements.
struct Node
{
    size_t offset, depth, header, length;
    bool constructed;
    bool operator==(const Node& o) const
    {
        return offset == o.offset && depth == o.depth && header == o.header && length == o.length &&
               constructed == o.constructed;
    }
};

std::ostream& operator<<(std::ostream& os, const Node& n)
{
    return os << n.offset << ":d=" << n.depth << " hl=" << n.header << " l=" << n.length
              << (n.constructed ? " cons" : " prim");
}

// Lists a node before its children, the order asn1parse prints. For 30 03 02 01 05 it adds offset
// 0, header 2, length 3, then calls itself with base 2 and depth 1 and adds offset 2, header 2,
// length 1.
void Walk(const CBinString& run, size_t base, size_t depth, std::vector<Node>& out)
{
    const CDerIterator tlvs(run);
    size_t pos = 0;
    for (;;)
    {
        // GetNextDer moves pos past the element, so the start has to be saved before the call. An
        // empty result ends the run.
        const size_t start = pos;
        const CDerString tlv = tlvs.GetNextDer(pos);
        if (tlv.Length() == 0)
            return;
        const size_t header = tlv.DerLen() - tlv.Len();
        // Bit 0x20 of the identifier octet marks a constructed element. Only those are entered;
        // DER packed inside an OCTET STRING or BIT STRING stays one node, as in the plain
        // asn1parse listing.
        const bool constructed = (tlv.RawTag() & 0x20) != 0;
        out.push_back({base + start, depth, header, tlv.Len(), constructed});
        if (constructed)
            Walk(tlv.Val(), base + start + header, depth + 1, out);
    }
}

std::vector<Node> Asn1Parse(const std::string& file)
{
    std::vector<Node> nodes;
    std::istringstream lines(Shell("openssl asn1parse -inform DER -in " + file));
    // Matches lines such as "4:d=1  hl=4 l= 513 cons: SEQUENCE", where the numbers may be padded
    // with spaces. Lines of another form are passed over, so a failed command yields an empty
    // list.
    const std::regex line(R"(^\s*(\d+):d=(\d+)\s+hl=(\d+)\s+l=\s*(\d+)\s+(cons|prim):)");
    std::string text;
    std::smatch m;
    while (std::getline(lines, text))
        if (std::regex_search(text, m, line))
            nodes.push_back(
                {std::stoul(m[1]), std::stoul(m[2]), std::stoul(m[3]), std::stoul(m[4]), m[5] == "cons"});
    return nodes;
}

// Takes the elements apart and builds each one again from its tag and content, innermost first.
// The lengths are computed anew rather than copied, so equal bytes show that the length encoding
// agrees with openssl's at each level.
CBinString Rebuild(const CBinString& run)
{
    CBinString out;
    const CDerIterator tlvs(run);
    size_t pos = 0;
    for (CDerString tlv = tlvs.GetNextDer(pos); tlv.Length(); tlv = tlvs.GetNextDer(pos))
        out += CDerString(tlv.RawTag(), (tlv.RawTag() & 0x20) ? Rebuild(tlv.Val()) : tlv.Val());
    return out;
}

TEST_F(COPY_SUITE(OpenSsl), TlvWalkMatchesAsn1parse)
{
    for (const char* file : {"cert.der", "request.der", "rsakey.der"})
    {
        std::vector<Node> walked;
        const CBinString der = ReadFile(Path(file));
        Walk(der, 0, 0, walked);
        const std::vector<Node> parsed = Asn1Parse(Path(file));
        // Stops two empty lists from passing as equal when openssl printed nothing usable.
        ASSERT_GT(parsed.size(), 5u) << file;
        EXPECT_EQ(parsed, walked) << file;
        EXPECT_EQ(Hex(der), Hex(Rebuild(der))) << file;
    }
}

TEST_F(COPY_SUITE(OpenSsl), CertificateDecodesToWhatOpensslReports)
{
    const CBinString der = ReadFile(Path("cert.der"));
    ts::Certificate cert;
    ASSERT_TRUE(Decode(der, cert));
    const ts::TBSCertificate& tbs = cert.tbsCertificate;

    // X.509 counts versions from zero, so the value 02 stands for a v3 certificate, which the
    // requested extensions call for.
    EXPECT_EQ("02", ValueHex(tbs.version));
    const std::string serial =
        Field(Shell("openssl x509 -inform DER -noout -serial -in " + Path("cert.der")), "serial");
    EXPECT_EQ(serial, Compact(UnsignedDecodeValue(*tbs.serialNumber.mValue)));

    CBinString text;
    ASSERT_TRUE(OidToString(*tbs.signature.algorithm.mValue, text));
    EXPECT_EQ("1.2.840.113549.1.1.11", Text(text));

    // Subject: five RDNs, the organisation a UTF8String, the e-mail address an IA5String.
    const ts::RDNSequence& rdns = tbs.subject.rdnSequence;
    // The RDNs keep the order of the -subj argument: C, ST, O, CN, emailAddress. Index 2 is
    // therefore the organisation and index 4 the e-mail address.
    ASSERT_EQ(5u, rdns.GetNumComponents());
    EXPECT_EQ("Dunvale Test", Text(*rdns.GetElement(2)->GetElement(0)->value.utf8String.mValue));
    EXPECT_EQ("test@example.org", Text(*rdns.GetElement(4)->GetElement(0)->value.ia5String.mValue));
    // Only the desktop copy marks the alternative it has decoded; in the token library the
    // assigned value alone tells which one was read.
    EXPECT_EQ(kDesktop, rdns.GetElement(4)->GetElement(0)->value.ia5String.mSelected);

    // notBefore as openssl prints it in the walk of the structure.
    const std::string parsed = Shell("openssl asn1parse -inform DER -in " + Path("cert.der"));
    // The first UTCTIME in the listing is notBefore, as no other time precedes it in a
    // certificate. The label with its padding and colon is 19 characters long, and a UTCTime in
    // the form YYMMDDHHMMSSZ has 13.
    const size_t utc = parsed.find("UTCTIME           :");
    ASSERT_NE(std::string::npos, utc);
    EXPECT_EQ(parsed.substr(utc + 19, 13), Text(*tbs.validity.notBefore.mValue));

    // The public key inside the BIT STRING, against openssl's modulus.
    const CBinString keyBits = *tbs.subjectPublicKeyInfo.subjectPublicKey.mValue;
    ts::RSAPublicKey key;
    // The first octet of a BIT STRING value counts the unused bits. The DER of the key starts
    // after it, so decoding from position 0 would meet that count instead of the SEQUENCE tag.
    ASSERT_TRUE(Decode(keyBits.SubStr(1), key));
    const std::string modulus =
        Field(Shell("openssl x509 -inform DER -noout -modulus -in " + Path("cert.der")), "Modulus");
    // A 2048-bit modulus has its top bit set, so DER puts a 00 in front to keep the INTEGER
    // positive. openssl prints the number without it, and UnsignedDecodeValue has to give the same
    // bytes.
    EXPECT_EQ(modulus, Compact(UnsignedDecodeValue(*key.modulus.mValue)));
    EXPECT_EQ(65537, key.publicExponent.IntValue(0));

    // A set makes the checks independent of the order in which openssl writes the extensions.
    std::set<std::string> extensions;
    bool keyUsageCritical = false;
    for (size_t i = 0; i < tbs.extensions.GetNumComponents(); ++i)
    {
        const ts::Extension& e = *tbs.extensions.GetElement(i);
        ASSERT_TRUE(OidToString(*e.extnID.mValue, text));
        extensions.insert(Text(text));
        // The critical flag is read only for keyUsage, which the command line made critical. DER
        // omits the default FALSE, so on another extension there may be no value to dereference.
        if (Text(text) == "2.5.29.15")
            keyUsageCritical = BoolDecodeValue(*e.critical.mValue, false);
    }
    EXPECT_TRUE(extensions.count("2.5.29.17"));
    EXPECT_TRUE(extensions.count("2.5.29.14"));
    EXPECT_TRUE(keyUsageCritical);
}

TEST_F(COPY_SUITE(OpenSsl), DecodedTreesWriteTheSameBytes)
{
    const CBinString der = ReadFile(Path("cert.der"));
    ts::Certificate cert;
    ASSERT_TRUE(Decode(der, cert));
    // The names hold no ANY, so both copies write them back unchanged.
    const CBinString issuer = CDerIterator(der).Slice("!SEQ{!SEQ{?CC0!INT!SEQ!SEQ");
    EXPECT_EQ(Hex(issuer), EncodeHex(cert.tbsCertificate.issuer));
    // Here the path goes on over validity, subject, public key and the two optional unique
    // identifiers to the [3] element. The encoder must write that EXPLICIT wrapper too when it is
    // given only the extensions member.
    EXPECT_EQ(Hex(CDerIterator(der).Slice("!SEQ{!SEQ{?CC0!INT!SEQ!ANY!SEQ!ANY!SEQ?CP1?CP2?CC3")),
              EncodeHex(cert.tbsCertificate.extensions));
    // A whole certificate, its algorithm parameters included, only in the desktop copy.
    if (kDesktop)
    {
        EXPECT_EQ(Hex(der), EncodeHex(cert));
        // Writing from a copy shows that the copied tree is complete and has its own working
        // component list.
        const ts::Certificate copy(cert);
        EXPECT_EQ(Hex(der), EncodeHex(copy));
    }

    ts::RSAPrivateKey key;
    const CBinString keyDer = ReadFile(Path("rsakey.der"));
    ASSERT_TRUE(Decode(keyDer, key));
    // The key consists of INTEGERs and holds no ANY, so this round trip is exact in both copies.
    EXPECT_EQ(Hex(keyDer), EncodeHex(key));
    const std::string modulus = Field(Shell("openssl rsa -noout -modulus -in " + Path("key.pem")), "Modulus");
    EXPECT_EQ(modulus, Compact(UnsignedDecodeValue(*key.modulus.mValue)));

    ts::CertificationRequest request;
    const CBinString requestDer = ReadFile(Path("request.der"));
    ASSERT_TRUE(Decode(requestDer, request));
    const ts::Attributes& attributes = request.certificationRequestInfo.attributes;
    ASSERT_EQ(1u, attributes.GetNumComponents());
    CBinString text;
    ASSERT_TRUE(OidToString(*attributes.GetElement(0)->type.mValue, text));
    EXPECT_EQ("1.2.840.113549.1.9.14", Text(text)); // extensionRequest
    ASSERT_EQ(1u, attributes.GetElement(0)->values.GetNumComponents());
    // The requested extensions, kept as an ANY: the whole SEQUENCE or its content.
    const CBinString requested = *attributes.GetElement(0)->values.GetElement(0)->mValue;
    ts::Extensions extensions;
    // The token library keeps only the content of the ANY, so the SEQUENCE header 30 is put back
    // before decoding. The single extension expected is the extendedKeyUsage from the command
    // line.
    ASSERT_TRUE(Decode(kDesktop ? requested : CDerString(0x30, requested), extensions));
    ASSERT_EQ(1u, extensions.GetNumComponents());
    if (kDesktop)
    {
        EXPECT_EQ(Hex(requestDer), EncodeHex(request));
    }
}

TEST_F(COPY_SUITE(OpenSsl), SlicePathsOfTheSchemaSelectTheFields)
{
    const CBinString der = ReadFile(Path("cert.der"));
    ts::Certificate cert;
    ASSERT_TRUE(Decode(der, cert));
    // The pointers lead into cert, whose values stay as decoded. The list may hold only members
    // embedded in the Certificate object itself, because the lookup below works with byte offsets.
    const struct
    {
        const primitive* node;
        const char* name;
    } fields[] = {{&cert.tbsCertificate.serialNumber, "serialNumber"},
                  {&cert.tbsCertificate.signature, "signature"},
                  {&cert.tbsCertificate.validity, "validity"},
                  {&cert.tbsCertificate.subjectPublicKeyInfo, "subjectPublicKeyInfo"},
                  {&cert.tbsCertificate.subjectPublicKeyInfo.subjectPublicKey, "subjectPublicKey"},
                  {&cert.signature, "signature value"}};
    // The compiler overwrites mValue of the nodes it visits with the text of their slice path. It
    // therefore runs on a copy, and cert keeps the values to compare with.
    ts::Certificate paths(cert);
    SliceCompiler compiler;
    paths.Accept(compiler);
    const auto* base = reinterpret_cast<const char*>(&cert);
    for (const auto& f : fields)
    {
        // Both objects have the same type and layout, so a member lies at the same distance from
        // the start of each. That distance in cert, applied to paths, finds the node holding the
        // path for this field.
        const auto* node = reinterpret_cast<const primitive*>(reinterpret_cast<const char*>(&paths) +
                                                              (reinterpret_cast<const char*>(f.node) - base));
        bool ok = false;
        const CBinString tlv = CDerIterator(der).Slice(CBinString(Text(*node->mValue).c_str()), ok);
        EXPECT_TRUE(ok) << f.name << " " << Text(*node->mValue);
        // Slice returns the element with its header while the tree stores the content, hence the
        // Val() before comparing.
        EXPECT_EQ(ValueHex(*f.node), Hex(CDerString(tlv).Val())) << f.name;
    }
}

// Writes an ASN1_generate_nconf description and returns the DER openssl makes of it.
CBinString Generate(const std::string& dir, const std::string& config)
{
    const std::string file = dir + "/gen.cnf";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // openssl opens the file.
    std::ofstream(file) << config;
    Shell("openssl asn1parse -genconf " + file + " -noout -out " + dir + "/gen.der");
    return ReadFile(dir + "/gen.der");
}

// Mirrors the description in EncoderMatchesOpensslGenerate line by line. A member added, moved or
// retagged here needs the same change there, since whole encodings are compared.
struct Everything : sequence
{
    struct Inner : sequence
    {
        integer a;
        Inner() { component(a, IMPLICIT); }
    };
    struct Numbers : _set_of<integer, IMPLICIT>
    {
    };
    integer version;
    integer serial;
    boolean flag;
    null nothing;
    object_identifier oid;
    utf8string name;
    octet_string octets;
    bit_string bits;
    utctime when;
    generalizedtime later;
    Numbers numbers;
    integer negative;
    ia5string mail;
    printablestring printable;
    Inner tagged;
    enumerated kind;
    Everything()
    {
        component(version, IMPLICIT).SetTag(0, EXPLICIT);
        component(serial, IMPLICIT);
        component(flag, IMPLICIT);
        component(nothing, IMPLICIT);
        component(oid, IMPLICIT);
        component(name, IMPLICIT);
        component(octets, IMPLICIT).SetTag(1, IMPLICIT);
        component(bits, IMPLICIT);
        component(when, IMPLICIT);
        component(later, IMPLICIT);
        component(numbers, IMPLICIT);
        component(negative, IMPLICIT);
        // An IMPLICIT tag replaces the string's own: application class, primitive, number 5 gives
        // 45. The private EXPLICIT tag 6 on the next member wraps its string and is constructed,
        // which gives E6.
        component(mail, IMPLICIT).SetTag(5, IMPLICIT, APPLICATION);
        component(printable, IMPLICIT).SetTag(6, EXPLICIT, PRIVATE);
        component(tagged, IMPLICIT).SetTag(2, IMPLICIT);
        component(kind, IMPLICIT);
        // The bit array is set up in the constructor, so each instance can use AssignBit at once,
        // and a decoded one can answer IsBitSet.
        bits.mNumBits = 8;
        bits.AllocateBits();
    }
};

TEST_F(COPY_SUITE(OpenSsl), EncoderMatchesOpensslGenerate)
{
    const CBinString expected = Generate(sDir, "asn1=SEQUENCE:top\n"
                                               "[top]\n"
                                               "version=EXPLICIT:0,INTEGER:2\n"
                                               "serial=INTEGER:0x0123\n"
                                               "flag=BOOLEAN:TRUE\n"
                                               "nothing=NULL\n"
                                               "oid=OID:1.2.840.113549.1.1.11\n"
                                               "name=UTF8:Dunvale\n"
                                               "octets=IMPLICIT:1,FORMAT:HEX,OCTETSTRING:DEADBEEF\n"
                                               "bits=FORMAT:BITLIST,BITSTRING:1,4,7\n"
                                               "when=UTCTIME:260101000000Z\n"
                                               "later=GENTIME:20360101000000Z\n"
                                               "numbers=SET:numbers\n"
                                               "negative=INTEGER:-129\n"
                                               "mail=IMPLICIT:5A,IA5:a@b.c\n"
                                               "printable=EXPLICIT:6P,PRINTABLE:Test\n"
                                               "tagged=IMPLICIT:2,SEQUENCE:inner\n"
                                               "kind=ENUMERATED:3\n"
                                               "[numbers]\n"
                                               "n1=INTEGER:1\n"
                                               "n2=INTEGER:300\n"
                                               "[inner]\n"
                                               "a=INTEGER:5\n");
    // An empty result means that openssl rejected the description; going on would only report a
    // confusing difference.
    ASSERT_GT(expected.Length(), 0u);
    Everything e;
    e.version.mValue = IntEncodeValue(2);
    e.serial.mValue = IntEncodeValue(0x123);
    e.flag.mValue = BoolEncodeValue(true);
    // The NULL is mandatory here and needs an assigned value, even though that value is empty.
    e.nothing.mValue = CBinString();
    CBinString oid;
    ASSERT_TRUE(StringToOid("1.2.840.113549.1.1.11", oid));
    e.oid.mValue = oid;
    e.name.mValue = CBinString("Dunvale");
    e.octets.mValue = Bin("DE AD BE EF");
    // Bits 1, 4 and 7 of one byte are 0100 1001, so the content is 00 49, the same as BITLIST
    // 1,4,7.
    e.bits.AssignBit(1, true);
    e.bits.AssignBit(4, true);
    e.bits.AssignBit(7, true);
    e.when.mValue = CBinString("260101000000Z");
    e.later.mValue = CBinString("20360101000000Z");
    // DER orders the elements of a SET OF by their encodings. 02 01 01 sorts before 02 02 01 2C,
    // so adding 1 before 300 already gives that order and the comparison does not depend on
    // sorting.
    e.numbers.AddElement()->mValue = IntEncodeValue(1);
    e.numbers.AddElement()->mValue = IntEncodeValue(300);
    // -129 is just outside the range of one signed byte and needs two, FF 7F.
    e.negative.mValue = IntEncodeValue(-129);
    e.mail.mValue = CBinString("a@b.c");
    e.printable.mValue = CBinString("Test");
    e.tagged.a.mValue = IntEncodeValue(5);
    e.kind.mValue = IntEncodeValue(3);
    EXPECT_EQ(Hex(expected), EncodeHex(e));

    Everything back;
    // Reads openssl's bytes, not the encoder's own, so an error shared by encoder and decoder
    // cannot cancel out.
    ASSERT_TRUE(Decode(expected, back));
    EXPECT_EQ("01 23", ValueHex(back.serial));
    EXPECT_EQ("a@b.c", Text(*back.mail.mValue));
    EXPECT_EQ(300, back.numbers.GetElement(1)->IntValue(0));
    EXPECT_TRUE(back.bits.IsBitSet(4));
    EXPECT_TRUE(back.bits.IsBitClear(5));
    EXPECT_EQ(3, back.kind.IntValue(0));
}

TEST_F(COPY_SUITE(OpenSsl), PrimitiveValuesMatchOpensslGenerate)
{
    // The values sit at the edges of the encodings. 128 needs a leading 00 to stay positive. OID
    // 2.999 joins its first two arcs to 2 * 40 + 999 = 1079, which takes two octets, 88 37. The
    // smallest int is written as -2147483647 - 1 because the literal 2147483648 does not fit an
    // int.
    const struct
    {
        const char* genstr;
        CBinString mine;
    } cases[] = {
        {"OID:1.2.840.113549", Oid("1.2.840.113549")},
        {"OID:2.999.1", Oid("2.999.1")},
        {"OID:1.3.6.1.4.1.311.20.2.2", Oid("1.3.6.1.4.1.311.20.2.2")},
        {"INTEGER:-129", IntEncode(-129)},
        {"INTEGER:128", IntEncode(128)},
        {"INTEGER:-2147483648", IntEncode(-2147483647 - 1)},
        {"INTEGER:0", IntEncode(0)},
        {"BOOLEAN:FALSE", BoolEncode(false)},
        {"UTCTIME:700101000000Z", UTCTimeEncode(UTCTimeEncodeValue(0))},
        {"GENTIME:20261213214800Z", GeneralizedTimeEncode(GeneralizedTimeEncodeValue(1797198480))},
    };
    for (const auto& c : cases)
    {
        // The one scratch file is overwritten for each case, so it has to be read back before the
        // next command runs.
        const std::string file = sDir + "/prim.der";
        Shell(std::string("openssl asn1parse -genstr '") + c.genstr + "' -noout -out " + file);
        EXPECT_EQ(Hex(ReadFile(file)), Hex(c.mine)) << c.genstr;
    }
}

} // namespace
