// The request builder: subject and alternative-name bytes, the public key, the error texts, and
// whole requests that OpenSSL reads back and verifies.
#include "PKCS10Request.h"

#include "Asn1.h"
#include "CertlibTestSupport.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using certlib::CertificateRequest;
using certlib::PKCS10Request;
using certlib::RequestNameEntry;
using certlib::RequestNameList;
using certtest::Entry;
using certtest::ErrorOf;
using certtest::Hex;
using certtest::ToHex;
using namespace asn1_tevra;

TEST(CertificateRequestTest, StringTypeNames)
{
    // The two parsers differ in one name: OCTET STRING is an attribute encoding, number 3, but no
    // string type. Names are matched by exact case, so "utf8string" is refused by both.
    const struct
    {
        const char* name;
        int stringType; // -1: refused
        int encoding;
    } rows[] = {
        {"IA5String", 0, 0},     {"PrintableString", 1, 1}, {"UTF8String", 2, 2},
        {"OCTET STRING", -1, 3}, {"utf8string", -1, -1},    {"", -1, -1},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::string refused = std::string("Unknown string type \"") + row.name + "\"";
        if (row.stringType < 0)
            EXPECT_EQ(refused, ErrorOf([&] { CertificateRequest::ParseStringType(row.name); }));
        else
            EXPECT_EQ(row.stringType, CertificateRequest::ParseStringType(row.name));
        if (row.encoding < 0)
            EXPECT_EQ(refused, ErrorOf([&] { CertificateRequest::ParseAttributeEncoding(row.name); }));
        else
            EXPECT_EQ(row.encoding, CertificateRequest::ParseAttributeEncoding(row.name));
    }
}

// Runs the subject step on its own, without a whole request, so its errors reach the test with the
// builder's own text.
CBinString SubjectDer(const RequestNameList& items)
{
    CertificateRequest builder;
    RFC2459::RDNSequence sequence;
    builder.SetRDNSequence(items, sequence);
    return EncodeDer(sequence);
}

TEST(CertificateRequestTest, SubjectIsOneNamePerItemInOrder)
{
    // Each item becomes a SET of its own with one attribute. For "Jane" the value takes 6 bytes
    // and the identifier 5, so the SEQUENCE holds 11 (0B) and the SET 13 (0D); the C item fills 13
    // bytes in all, and 15 + 13 = 28 (1C). Types 0, 1 and 2 give the string tags 16, 13 and 0C.
    const struct
    {
        const char* what;
        RequestNameList items;
        const char* der;
    } rows[] = {
        {"CN then C",
         {Entry("CN", "Jane", 2), Entry("C", "NL", 1)},
         "30 1C 31 0D 30 0B 06 03 55 04 03 0C 04 4A 61 6E 65 31 0B 30 09 06 03 55 04 06 13 02 4E 4C"},
        {"long keyword, IA5String",
         {Entry("commonName", "a", 0)},
         "30 0C 31 0A 30 08 06 03 55 04 03 16 01 61"},
        {"value cut at NUL",
         {Entry("O", std::string("ab\0cd", 5), 2)},
         "30 0D 31 0B 30 09 06 03 55 04 0A 0C 02 61 62"},
        {"e-mail and domain component",
         {Entry("emailAddress", "x", 0), Entry("DC", "y", 0)},
         "30 25 31 10 30 0E 06 09 2A 86 48 86 F7 0D 01 09 01 16 01 78 "
         "31 11 30 0F 06 0A 09 92 26 89 93 F2 2C 64 01 19 16 01 79"},
        {"empty list", {}, "30 00"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        // The expected text goes through Hex and ToHex too, so both sides have the same spacing
        // and a mismatch prints as readable bytes.
        EXPECT_EQ(ToHex(Hex(row.der)), ToHex(SubjectDer(row.items)));
    }
}

TEST(CertificateRequestTest, SubjectErrors)
{
    // The entries are valid one by one; it is their number that the sequence container refuses,
    // hence the error text of SetNumComponents.
    RequestNameList tooMany;
    for (int i = 0; i < 33; ++i)
        tooMany.push_back(Entry("CN", "x", 2));
    // Keywords are matched by exact case. Type 3 is a valid encoding for an "oid:" alternative
    // name but is refused in a subject, as is a negative number.
    const struct
    {
        const char* what;
        RequestNameList items;
        const char* error;
    } rows[] = {
        {"lower-case keyword",
         {Entry("cn", "x", 2)},
         "CertificateRequest::SetRDNSequence() : Unknown attribute in subject: \"cn\""},
        {"octet string on a subject",
         {Entry("CN", "x", 3)},
         "CertificateRequest::SetRDNSequence() : Unknown string type"},
        {"negative type",
         {Entry("CN", "x", -1)},
         "CertificateRequest::SetRDNSequence() : Unknown string type"},
        {"33 items", tooMany, "asn1_tevra::_sequence_of<>::SetNumComponents() : Too many components"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.error, ErrorOf([&] { SubjectDer(row.items); }));
    }
}

// The counterpart of SubjectDer for alternative names: it encodes the list alone, without the
// extension around it.
CBinString AltNamesDer(const RequestNameList& items)
{
    CertificateRequest builder;
    RFC2459::GeneralNames names;
    builder.FillSubjectAltName(items, names);
    return EncodeDer(names);
}

TEST(CertificateRequestTest, AlternativeNames)
{
    // The identifier 1.3.6.1.4.1.311.20.2.3 of the user principal name; 82 37 is 2 * 128 + 55 =
    // 311. It takes 12 bytes, and with the 5 of the value the other name holds 17 (11).
    const std::string upnType = "06 0A 2B 06 01 04 01 82 37 14 02 03";
    const struct
    {
        const char* what;
        RequestNameEntry item;
        std::string der; // the one GeneralName
    } rows[] = {
        {"DNS name", Entry("dNSName", "a.b", 0), "82 03 61 2E 62"},
        {"e-mail", Entry("emailAddress", "u@x", 2), "81 03 75 40 78"},
        {"IA5 other name", Entry("otherNameIA5String", "abc", 0),
         "A0 0C 06 03 55 05 05 A0 05 16 03 61 62 63"},
        {"UPN", Entry("userPrincipalName", "u", 0), "A0 11 " + upnType + " A0 03 0C 01 75"},
        {"NUL kept whole", Entry("dNSName", std::string("a\0b", 3), 0), "82 03 61 00 62"},
        {"permanent identifier with assigner", Entry("permanentIdentifier:1.2.3", "X", 0),
         "A0 15 06 08 2B 06 01 05 05 07 08 03 A0 09 30 07 0C 01 58 06 02 2A 03"},
        {"permanent identifier, neither part", Entry("permanentIdentifier", "", 0),
         "A0 0E 06 08 2B 06 01 05 05 07 08 03 A0 02 30 00"},
        {"permanent identifier, bare colon", Entry("permanentIdentifier:", "Y", 0),
         "A0 11 06 08 2B 06 01 05 05 07 08 03 A0 05 30 03 0C 01 59"},
        {"oid, octet string", Entry("oid:1.2.3", "\x01\x02", 3), "A0 0A 06 02 2A 03 A0 04 04 02 01 02"},
        {"oid, printable", Entry("oid:1.2.3", "p", 1), "A0 09 06 02 2A 03 A0 03 13 01 70"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        const CBinString one = Hex(row.der);
        // The list is a SEQUENCE around the names. Adding that layer here lets each row give just
        // the bytes of its one name.
        EXPECT_EQ(ToHex(CDerString(0x30, one)), ToHex(AltNamesDer({row.item})));
    }
}

TEST(CertificateRequestTest, AlternativeNameErrors)
{
    RequestNameList tooMany;
    for (int i = 0; i < 33; ++i)
        tooMany.push_back(Entry("dNSName", "x", 0));
    // Errors about a single name carry this prefix; the one about too many names comes from the
    // container and does not.
    const std::string prefix = "CertificateRequest::FillSubjectAltName() : ";
    // "oid:" with nothing behind it counts as an unknown kind, not as a bad identifier. An
    // identifier must be in its canonical form, so the leading zero in 1.02.3 is refused. Encoding
    // 4 lies past the known numbers 0 to 3.
    const struct
    {
        const char* what;
        RequestNameList items;
        std::string error;
    } rows[] = {
        {"unknown kind", {Entry("DNSName", "x", 0)}, prefix + "Unknown attribute type: \"DNSName\""},
        {"bare oid:", {Entry("oid:", "x", 0)}, prefix + "Unknown attribute type: \"oid:\""},
        {"assigner not canonical",
         {Entry("permanentIdentifier:1.02.3", "x", 0)},
         prefix + "Invalid OID \"1.02.3\""},
        {"oid not canonical", {Entry("oid:1.2.x", "x", 0)}, prefix + "Invalid OID \"1.2.x\""},
        {"oid encoding", {Entry("oid:1.2.3", "x", 4)}, prefix + "Unknown attribute ASN1 encoding"},
        {"33 names", tooMany, "asn1_tevra::_sequence_of<>::SetNumComponents() : Too many components"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.error, ErrorOf([&] { AltNamesDer(row.items); }));
    }
}

TEST(PKCS10RequestTest, PublicKeyIntegers)
{
    // C1 has its top bit set and gets a 00 in front, so the INTEGER stays positive; 41 needs none.
    // Both forms of 65537 give the same three bytes, while 00 00 00 03 is passed on with all four
    // of its bytes.
    const struct
    {
        const char* modulus;
        const char* exponent;
        const char* key; // RSAPublicKey inside the BIT STRING
    } rows[] = {
        {"C1 23", "01 00 01", "30 0A 02 03 00 C1 23 02 03 01 00 01"},
        {"C1 23", "00 01 00 01", "30 0A 02 03 00 C1 23 02 03 01 00 01"},
        {"41 23", "00 00 00 03", "30 0A 02 02 41 23 02 04 00 00 00 03"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.modulus + std::string(" / ") + row.exponent);
        PKCS10Request request;
        request.SetPublicKey(Hex(row.modulus), Hex(row.exponent));
        const CBinString key = Hex(row.key);
        // The expected key structure: the RSA algorithm, then a BIT STRING whose first byte 00
        // says that no bits are unused.
        const std::string spki = ToHex(CDerString(0x30, Hex("30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00") +
                                                            CDerString(0x03, Hex("00") + key)));
        const std::string info = ToHex(request.GetCertificationRequestInfo());
        // The info in its fixed order: version 02 01 00, the subject, the key and the attributes.
        // SetSubject was not called, so the subject is the empty sequence 30 00.
        EXPECT_EQ(ToHex(CDerString(0x30, Hex("02 01 00 30 00") + Hex(spki) + Hex("A0 00"))), info);
    }
}

TEST(PKCS10RequestTest, ExtensionRequestReplacedBySecondCall)
{
    PKCS10Request request;
    request.SetPublicKey(Hex("41"), Hex("03"));
    request.SetSubjectAltName({Entry("dNSName", "zz", 0), Entry("dNSName", "yy", 0)});
    request.SetSubjectAltName({Entry("dNSName", "a.b", 0)});
    const std::string info = ToHex(request.GetCertificationRequestInfo());
    // The extension takes 16 bytes (10), the list around it 18 (12). With the 11 bytes of the
    // attribute's identifier and the SET header this makes 31 (1F), and 33 (21) in the attribute
    // set.
    const std::string attributes = "A0 21 30 1F 06 09 2A 86 48 86 F7 0D 01 09 0E 31 12 30 10 30 0E 06 03 55 "
                                   "1D 11 04 07 30 05 82 03 61 2E 62";
    // The attributes are the last part of the info, so comparing the tail is enough. Without this
    // size check a shorter info would make the subtraction wrap around.
    ASSERT_GE(info.size(), attributes.size());
    EXPECT_EQ(attributes, info.substr(info.size() - attributes.size()));
}

TEST(PKCS10RequestTest, ErrorTexts)
{
    const struct
    {
        const char* what;
        // Each row brings its own calls, which lets a case prepare the request before the step
        // that is to fail.
        std::function<void(PKCS10Request&)> call;
        const char* error;
    } rows[] = {
        {"info before the key", [](PKCS10Request& r) { r.GetCertificationRequestInfo(); },
         "PKCS10req::GetCertificationRequestInfo : Encoding error"},
        {"request before the signature",
         [](PKCS10Request& r)
         {
             r.SetPublicKey(Hex("41"), Hex("03"));
             r.GetCertificationRequest();
         },
         "PKCS10req::GetCertificationRequest : Encoding error"},
        {"unknown subject keyword", [](PKCS10Request& r) { r.SetSubject({Entry("Cn", "x", 2)}); },
         "CertificateRequest::SetRDNSequence() : Unknown attribute in subject: \"Cn\""},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        PKCS10Request request;
        EXPECT_EQ(row.error, ErrorOf([&] { row.call(request); }));
    }
}

// An order without alternative names gets a request with an empty attribute set; the last list
// given wins.
TEST(PKCS10RequestTest, AlternativeNameListMayBeEmpty)
{
    const std::string names =
        "A0 21 30 1F 06 09 2A 86 48 86 F7 0D 01 09 0E 31 12 30 10 30 0E 06 03 55 1D 11 04 07 30 "
        "05 82 03 61 2E 62";
    const RequestNameList none;
    const RequestNameList one = {Entry("dNSName", "a.b", 0)};
    const struct
    {
        const char* what;
        // The lists are passed in this order to one request. An empty vector means that
        // SetSubjectAltName is not called at all, which must look the same as a call with an empty
        // list.
        std::vector<RequestNameList> calls;
        std::string attributes;
    } rows[] = {
        {"never called", {}, "A0 00"},
        {"empty", {none}, "A0 00"},
        {"one name", {one}, names},
        {"empty then one", {none, one}, names},
        {"one then empty", {one, none}, "A0 00"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        PKCS10Request request;
        request.SetPublicKey(Hex("41"), Hex("03"));
        for (const RequestNameList& list : row.calls)
            request.SetSubjectAltName(list);
        const std::string info = ToHex(request.GetCertificationRequestInfo());
        ASSERT_GE(info.size(), row.attributes.size());
        // "one then empty" ends in A0 00, so an empty list clears the names given before it.
        EXPECT_EQ(row.attributes, info.substr(info.size() - row.attributes.size()));
    }
}

TEST(PKCS10RequestTest, RequestWithoutNamesVerifiesInOpenssl)
{
    const certtest::TestSigner& s = certtest::SharedSigner();
    PKCS10Request request;
    request.SetSubject({Entry("CN", "Jane", 2), Entry("C", "BR", 2)});
    request.SetSubjectAltName({});
    request.SetPublicKey(CBinString(certtest::KeyNumber(s.key.get(), "n")),
                         CBinString(certtest::KeyNumber(s.key.get(), "e")));
    // No setter that touches the info may run between this line and the final encoding, or the
    // signature would cover other bytes.
    const std::string info = request.GetCertificationRequestInfo();
    // The bytes are 1.2.840.113549.1.1.5, SHA-1 with RSA. They have to agree with the digest used
    // for signing, because the verifier picks its digest from this identifier.
    request.SetSignature(Hex("2A 86 48 86 F7 0D 01 01 05"), CBinString(s.Sign(info, EVP_sha1())));
    QTemporaryDir dir;
    ASSERT_TRUE(certtest::WriteAll(dir.path() + "/req.der", request.GetCertificationRequest()));
    const OpensslRun verified =
        openssl(dir.path(), {"req", "-inform", "DER", "-in", "req.der", "-verify", "-noout"});
    // The tool checks the signature with the key inside the request, so this covers the key's
    // encoding too. Both output streams are searched, so the test does not depend on which one
    // carries the verdict.
    EXPECT_TRUE((verified.out + verified.err).contains("verify OK")) << verified.err.constData();
    const QByteArray parsed = OPENSSL_OK(dir.path(), {"asn1parse", "-inform", "DER", "-in", "req.der"});
    // The empty attribute set A0 00, at depth 2 because it lies in the info and the info in the
    // request.
    EXPECT_TRUE(parsed.contains("d=2  hl=2 l=   0 cons: cont [ 0 ]")) << parsed.constData();
    EXPECT_EQ(QByteArray(), asn1ParseFault(parsed)) << parsed.constData();
}

// Lets unique_ptr release the key through OpenSSL, also when an ASSERT leaves the test early.
struct KeyDeleter
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ReqDeleter
{
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

// A whole request, signed with SHA-1 and RSA in software, as the worker does it.
TEST(PKCS10RequestTest, OpenSslReadsAndVerifiesTheRequest)
{
    // The key is new in each run, so the test compares no fixed bytes and checks the request by
    // decoding and verifying it.
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_RSA_gen(1024));
    ASSERT_TRUE(key);
    PKCS10Request request;
    // Subject items with two different string types, and below three kinds of alternative names,
    // so the decoder meets each of these forms in one request.
    request.SetSubject({Entry("CN", "Jane Doe", 2), Entry("O", "Kelmo", 1), Entry("C", "NL", 1)});
    request.SetSubjectAltName({Entry("dNSName", "jane.example", 0), Entry("emailAddress", "j@example", 0),
                               Entry("userPrincipalName", "jane@corp", 2)});
    request.SetPublicKey(CBinString(certtest::KeyNumber(key.get(), "n")),
                         CBinString(certtest::KeyNumber(key.get(), "e")));
    const CBinString info = request.GetCertificationRequestInfo();

    std::string signature(static_cast<size_t>(EVP_PKEY_get_size(key.get())), '\0');
    // On entry the room in the buffer, on return the bytes used; SetSignature gets that many and
    // not the buffer's full size.
    size_t length = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(1, EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key.get()));
    // The CBinString converts to a pointer to its bytes; its length has to be passed along, since
    // DER may contain zero bytes.
    ASSERT_EQ(1, EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(&signature[0]), &length, info,
                                info.Length()));
    EVP_MD_CTX_free(ctx);
    request.SetSignature(Hex("2A 86 48 86 F7 0D 01 01 05"),
                         CBinString(reinterpret_cast<const unsigned char*>(signature.data()), length));
    const CBinString der = request.GetCertificationRequest();

    // The signed bytes are the first element of the request.
    const std::string whole = ToHex(der);
    // GetCertificationRequest encodes the info anew from the stored fields. Finding the earlier
    // bytes in it shows that the second encoding equals what was signed.
    EXPECT_NE(std::string::npos, whole.find(ToHex(info)));

    const unsigned char* p = der;
    std::unique_ptr<X509_REQ, ReqDeleter> parsed(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.Length())));
    ASSERT_TRUE(parsed);
    // p now points behind the last byte read, so the request has no trailing bytes.
    EXPECT_EQ(static_cast<const unsigned char*>(der) + der.Length(), p);
    EXPECT_EQ(1, X509_REQ_verify(parsed.get(), key.get()));
    char line[256];
    X509_NAME_oneline(X509_REQ_get_subject_name(parsed.get()), line, sizeof line);
    EXPECT_STREQ("/CN=Jane Doe/O=Kelmo/C=NL", line);
    // This call builds a new list that belongs to the test, unlike the subject name above, which
    // stays part of the request; hence the pop_free below.
    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(parsed.get());
    ASSERT_EQ(1, sk_X509_EXTENSION_num(extensions));
    GENERAL_NAMES* names =
        static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(sk_X509_EXTENSION_value(extensions, 0)));
    ASSERT_TRUE(names);
    ASSERT_EQ(3, sk_GENERAL_NAME_num(names));
    // The names come back in the order given. The e-mail address is an rfc822Name, and the
    // principal name, having no form of its own, is an otherName.
    EXPECT_EQ(GEN_DNS, sk_GENERAL_NAME_value(names, 0)->type);
    EXPECT_EQ(GEN_EMAIL, sk_GENERAL_NAME_value(names, 1)->type);
    EXPECT_EQ(GEN_OTHERNAME, sk_GENERAL_NAME_value(names, 2)->type);
    GENERAL_NAMES_free(names);
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);

    // A changed byte in the signed part no longer verifies.
    CBinString tampered = der;
    // SetLength is called with the present length for the writable pointer it returns.
    unsigned char* bytes = tampered.SetLength(tampered.Length());
    // The bytes of "Jane" first occur in the subject, ahead of the key; the lower-case names
    // differ in their first byte. The text before them has three characters per byte, so its size
    // divided by 3 is the offset of the J.
    const std::string where = whole.substr(0, whole.find("4A 61 6E 65"));
    // Flipping the lowest bit turns J (4A) into K (4B). Length and structure stay valid, so the
    // request still decodes and just the signature check can fail.
    bytes[where.size() / 3] ^= 0x01;
    p = tampered;
    std::unique_ptr<X509_REQ, ReqDeleter> changed(
        d2i_X509_REQ(nullptr, &p, static_cast<long>(tampered.Length())));
    ASSERT_TRUE(changed);
    // A mismatch gives 0 and an error may give a negative value; both count as not verified, so
    // the test excludes 1 and does not ask for 0.
    EXPECT_NE(1, X509_REQ_verify(changed.get(), key.get()));
}

} // namespace
