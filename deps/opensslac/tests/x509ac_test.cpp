// The attribute-certificate items, getters, builder, verification and printout.
#include "AcBuilder.h"
#include "OpenSslFixtures.h"
#include "x509ac.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <openssl/err.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<unsigned char>;

// Since out starts as null, i2d_X509AC allocates the buffer and the caller frees it with
// OPENSSL_free. A failed encoding gives a length of zero or less, which becomes an empty vector.
Bytes derOf(X509AC* ac)
{
    unsigned char* out = nullptr;
    const int length = i2d_X509AC(ac, &out);
    Bytes bytes(out, out + (length > 0 ? length : 0));
    OPENSSL_free(out);
    return bytes;
}

// The d2i call moves the pointer it is given past what it has read, so it gets a local copy of the
// start address. The result is null when the bytes do not decode.
X509AcPtr decode(const Bytes& der)
{
    const unsigned char* p = der.data();
    return X509AcPtr(d2i_X509AC(nullptr, &p, long(der.size())));
}

// GENERAL_NAME_set0_value takes ownership of the value, which is why the name is released from its
// smart pointer. The caller owns the returned GENERAL_NAME until it is put into a list or
// structure that frees it.
GENERAL_NAME* dirName(const char* cn)
{
    GENERAL_NAME* name = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(name, GEN_DIRNAME, makeName({{"CN", cn}}).release());
    return name;
}

// Fits the kinds whose value is an IA5String: GEN_EMAIL, GEN_DNS and GEN_URI. The length -1 makes
// ASN1_STRING_set measure the text with strlen, and the finished string then belongs to the name.
GENERAL_NAME* textName(int type, const char* text)
{
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* value = ASN1_IA5STRING_new();
    ASN1_STRING_set(value, text, -1);
    GENERAL_NAME_set0_value(name, type, value);
    return name;
}

// A CA, an intermediate under it, a holder certificate; all made once.
struct Pki
{
    // Members are initialised in the order of declaration, so the keys must stay above the
    // certificates, and root above inter above holder: each certificate is signed with what comes
    // before it.
    PKeyPtr rootKey = makeKey(), interKey = makeKey(), holderKey = makeKey(), otherKey = makeKey();
    X509Ptr root = makeCertificate("AC Root", rootKey.get(), nullptr, nullptr, 1, true);
    X509Ptr inter = makeCertificate("AC Issuer", interKey.get(), root.get(), rootKey.get(), 2, true);
    X509Ptr holder = makeCertificate("AC Holder", holderKey.get(), inter.get(), interKey.get(), 5, false);
    // Same subject as inter, another key.
    X509Ptr interTwin = makeCertificate("AC Issuer", otherKey.get(), root.get(), rootKey.get(), 3, true);
};

// Built on the first call and then shared by the tests in this program. A test that changed one of
// these certificates would affect the ones that run after it, so tests that need an altered
// certificate make their own.
Pki& pki()
{
    static Pki instance;
    return instance;
}

// The dates are passed on without a check that from precedes to, which lets a test ask for a
// window that is both not yet open and already closed.
AcSpec specFor(long serial, time_t from, time_t to)
{
    AcSpec spec;
    spec.holder = pki().holder.get();
    spec.issuer = pki().inter.get();
    spec.issuerKey = pki().interKey.get();
    spec.serial = serial;
    spec.notBefore = from;
    spec.notAfter = to;
    return spec;
}

// The window runs from an hour ago to a day ahead, so the validity checks pass whenever the test
// runs. The serial 9 differs from the holder certificate's serial 5, so that mixing up the two
// would show.
X509AcPtr goodAc()
{
    const time_t now = time(nullptr);
    return buildAttributeCertificate(specFor(9, now - 3600, now + 86400));
}
} // namespace

TEST(X509AcItems, BuilderOutputRoundTripsByteForByte)
{
    X509AcPtr ac = goodAc();
    ASSERT_TRUE(ac);
    const Bytes der = derOf(ac.get());
    X509AcPtr back = decode(der);
    ASSERT_TRUE(back);
    EXPECT_EQ(derOf(back.get()), der);
    EXPECT_EQ(X509AC_get_version(back.get()), 2);
    EXPECT_EQ(X509AC_get_serial_long(back.get()), 9);
    EXPECT_EQ(X509_NAME_cmp(X509AC_get_issuer_name(back.get()), X509_get_subject_name(pki().inter.get())), 0);
    X509AC_ISSUER_SERIAL* base = X509AC_get_holder_baseCertID(back.get());
    ASSERT_NE(base, nullptr);
    // This is the serial of the holder's certificate, 5, and not the attribute certificate's own
    // 9.
    EXPECT_EQ(ASN1_INTEGER_get(base->serial), 5);
    X509AcPtr copy(X509AC_dup(back.get()));
    EXPECT_EQ(derOf(copy.get()), der);
}

namespace
{
// Below 128 the length is a single byte. Above that, the first byte is 0x80 plus the number of
// length bytes, which follow with the highest first: 300 gives 82 01 2c. DER wants the shortest
// form, and the loop stops when no higher bits are left.
Bytes derLength(size_t n)
{
    if (n < 0x80)
        return {static_cast<unsigned char>(n)};
    Bytes out;
    for (size_t v = n; v != 0; v >>= 8)
        out.insert(out.begin(), static_cast<unsigned char>(v & 0xff));
    out.insert(out.begin(), static_cast<unsigned char>(0x80 | out.size()));
    return out;
}

// The tag is one byte, so this serves tag numbers up to 30. Nesting works by passing the result of
// one call as the content of another.
Bytes tlv(unsigned char tag, const Bytes& content)
{
    Bytes out{tag};
    const Bytes length = derLength(content.size());
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// A file that cannot be opened reads as empty, so the trouble shows up later, when the assembled
// certificate fails to decode.
Bytes readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    return Bytes(data.begin(), data.end());
}
} // namespace

// acinfo written by openssl asn1parse -genconf and signed by openssl dgst: nothing of ours made it.
TEST(X509AcItems, ForeignAttributeCertificateDecodesReencodesAndVerifies)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString key = dir.filePath("key.pem");
    {
        // The inner scope closes the file, and so flushes it, before the openssl command reads the
        // key.
        QFile f(key);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(pemText(
            [&](BIO* bio)
            { PEM_write_bio_PrivateKey(bio, pki().interKey.get(), nullptr, nullptr, 0, nullptr, nullptr); }));
    }
    // The version is written as 1 and must read back as 2. In the issuer, an e-mail name stands
    // before the directory name, so a getter that looked at the first entry alone would miss it.
    // Directory names are tagged EXPLICIT because Name is a CHOICE, which cannot be tagged
    // implicitly. The CN and O entries must equal the subject of pki().inter, since the issuer is
    // found by comparing names.
    const char* conf =
        "asn1=SEQUENCE:acinfo\n"
        "[acinfo]\nversion=INTEGER:1\nholder=SEQUENCE:holder\nissuer=IMPLICIT:0,SEQUENCE:v2form\n"
        "sig=SEQUENCE:alg\nserial=INTEGER:7\nvalidity=SEQUENCE:val\nattrs=SEQUENCE:attrs\n"
        "[holder]\nbase=IMPLICIT:0,SEQUENCE:base\n"
        "[base]\nnames=SEQUENCE:holdernames\nserial=INTEGER:5\n"
        "[holdernames]\ndn=EXPLICIT:4,SEQUENCE:rootdn\n"
        "[v2form]\nnames=SEQUENCE:issuernames\n"
        "[issuernames]\nmail=IMPLICIT:1,IA5STRING:ca@example.org\ndn=EXPLICIT:4,SEQUENCE:interdn\n"
        "[rootdn]\ncn=SET:rootcn\no=SET:org\n"
        "[rootcn]\na=SEQUENCE:rootcnv\n[rootcnv]\nt=OID:commonName\nv=UTF8:AC Root\n"
        "[interdn]\ncn=SET:intercn\no=SET:org\n"
        "[intercn]\na=SEQUENCE:intercnv\n[intercnv]\nt=OID:commonName\nv=UTF8:AC Issuer\n"
        "[org]\na=SEQUENCE:orgv\n[orgv]\nt=OID:organizationName\nv=UTF8:Dunvale Test\n"
        "[alg]\na=OID:ecdsa-with-SHA256\n"
        "[val]\nnb=GENTIME:20200101000000Z\nna=GENTIME:20991231000000Z\n"
        "[attrs]\ngroup=SEQUENCE:group\n"
        "[group]\nt=OID:1.3.6.1.5.5.7.10.4\nv=SET:groupvalues\n"
        "[groupvalues]\nv=SEQUENCE:ietf\n[ietf]\nvalues=SEQUENCE:ietfvalues\n"
        "[ietfvalues]\ns=UTF8:admins\no=OID:1.2.3.4\n";
    {
        QFile f(dir.filePath("acinfo.cnf"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(conf);
    }
    const std::string d = dir.path().toStdString();
    // This needs an openssl program on the path and a shell that knows cd and &&. The chain stops
    // at the first failing command, so the one exit status stands for all three. The signature
    // covers acinfo.der exactly as written, header included.
    const std::string commands = "cd '" + d +
                                 "' && openssl asn1parse -genconf acinfo.cnf -out acinfo.der -noout && "
                                 "openssl dgst -sha256 -sign key.pem -out sig.bin acinfo.der";
    ASSERT_EQ(std::system(commands.c_str()), 0);
    const Bytes info = readFile(dir.filePath("acinfo.der"));
    // A BIT STRING's content begins with the number of unused bits in its last byte. A signature
    // is whole bytes, hence 0.
    Bytes signature{0x00};
    const Bytes sig = readFile(dir.filePath("sig.bin"));
    signature.insert(signature.end(), sig.begin(), sig.end());
    // ecdsa-with-SHA256, no parameters
    const Bytes algorithm = tlv(0x30, {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02});
    // The order is fixed by the outer SEQUENCE: the signed information, the signature algorithm,
    // then the signature bits.
    Bytes body = info;
    body.insert(body.end(), algorithm.begin(), algorithm.end());
    const Bytes bits = tlv(0x03, signature);
    body.insert(body.end(), bits.begin(), bits.end());
    const Bytes der = tlv(0x30, body);

    X509AcPtr ac = decode(der);
    ASSERT_TRUE(ac);
    // Equal bytes matter beyond decoding: the signature was made over the foreign encoding, so
    // re-encoding it differently would break verification.
    EXPECT_EQ(derOf(ac.get()), der);
    EXPECT_EQ(X509AC_get_version(ac.get()), 2);
    EXPECT_EQ(X509AC_get_serial_long(ac.get()), 7);
    // The rfc822Name before it is skipped.
    EXPECT_EQ(X509_NAME_cmp(X509AC_get_issuer_name(ac.get()), X509_get_subject_name(pki().inter.get())), 0);
    EXPECT_EQ(X509AC_get_attr_count(ac.get()), 1);
    // OpenSSL keeps a SEQUENCE value inside an attribute as a string holding its whole encoding,
    // tag and length included, so it can go straight to d2i_IetfAttrSyntax.
    auto* seq =
        static_cast<ASN1_STRING*>(X509AC_attr_get0_data(X509AC_get_attr(ac.get(), 0), 0, V_ASN1_SEQUENCE));
    ASSERT_NE(seq, nullptr);
    // A separate pointer is needed because decoding advances it, while seq->data must keep the
    // start of a buffer that belongs to the attribute.
    const unsigned char* p = seq->data;
    IetfAttrSyntax* ietf = d2i_IetfAttrSyntax(nullptr, &p, seq->length);
    ASSERT_NE(ietf, nullptr);
    EXPECT_EQ(sk_IetfAttrSyntaxV_num(ietf->values), 2);
    // The type is the index of the chosen alternative: 2 for the UTF-8 text "admins", 1 for the
    // object identifier, in the order they were written.
    EXPECT_EQ(sk_IetfAttrSyntaxV_value(ietf->values, 0)->type, 2);
    EXPECT_EQ(sk_IetfAttrSyntaxV_value(ietf->values, 1)->type, 1);
    IetfAttrSyntax_free(ietf);

    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, pki().root.get());
    STACK_OF(X509)* candidates = sk_X509_new_null();
    sk_X509_push(candidates, pki().inter.get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, nullptr, candidates);
    // Verification writes progress lines to standard output. They are captured here to keep the
    // test log quiet, and then dropped; what matters is the return code, where 0 means success.
    testing::internal::CaptureStdout();
    EXPECT_EQ(X509AC_verify(ctx, ac.get()), 0);
    testing::internal::GetCapturedStdout();
    // The context goes first because it refers to the store and the list. sk_X509_free releases
    // just the stack, leaving the certificate in it to the shared Pki.
    X509_STORE_CTX_free(ctx);
    sk_X509_free(candidates);
    X509_STORE_free(store);
}

namespace
{
// Encodes the inner information block alone, without the signature algorithm and signature that
// derOf includes.
Bytes encodeInfo(X509AC* ac)
{
    unsigned char* out = nullptr;
    const int length = i2d_X509AC_INFO(ac->info, &out);
    Bytes bytes(out, out + (length > 0 ? length : 0));
    OPENSSL_free(out);
    return bytes;
}
} // namespace

TEST(X509AcItems, GettersOfNullAndEdgeForms)
{
    // For a null certificate the numeric getters answer -1 and the pointer getters answer null, so
    // callers can tell it apart from a count of 0.
    EXPECT_EQ(X509AC_get_version(nullptr), -1);
    EXPECT_EQ(X509AC_get_serial_long(nullptr), -1);
    EXPECT_EQ(X509AC_get_attr_count(nullptr), -1);
    EXPECT_EQ(X509AC_get_serial_number(nullptr), nullptr);
    EXPECT_EQ(X509AC_get_issuer_serial(nullptr), nullptr);
    EXPECT_EQ(X509AC_get_issuer_digest(nullptr), nullptr);
    EXPECT_EQ(X509AC_get_issuer_name(nullptr), nullptr);
    EXPECT_EQ(X509AC_get_attr(nullptr, 0), nullptr);
    EXPECT_EQ(X509AC_attr_get0_type(nullptr, 0), nullptr);

    // The names are raw pointers that the row does not free. Pushing them into the certificate's
    // list hands them over, so a row can be used once.
    struct Row
    {
        const char* name;
        std::vector<GENERAL_NAME*> names;
        bool v2;
        const char* expected; // CN of the issuer name, null for none
    };
    const std::vector<Row> rows = {
        {"v2 email then directory", {textName(GEN_EMAIL, "a@b.c"), dirName("A")}, true, "A"},
        {"v2 URI only", {textName(GEN_URI, "http://ca.example")}, true, nullptr},
        {"v1 directory", {dirName("B")}, false, "B"},
        {"v1 empty", {}, false, nullptr},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        X509AcPtr ac(X509AC_new());
        ASSERT_TRUE(X509AC_set_version(ac.get(), row.v2 ? 2 : 1));
        // In the v2 form the name list has to be created and attached first. In the v1 form the
        // list is already there after X509AC_set_version, so names are pushed straight into it.
        GENERAL_NAMES* list =
            row.v2 ? (ac->info->issuer->d.v2Form->issuer = GENERAL_NAMES_new()) : ac->info->issuer->d.v1Form;
        for (GENERAL_NAME* name : row.names)
            sk_GENERAL_NAME_push(list, name);
        // The URI-only row and the empty row both give null, since the getter needs a directory
        // name. The e-mail row gives "A", found behind an entry of another kind.
        X509_NAME* issuer = X509AC_get_issuer_name(ac.get());
        if (row.expected == nullptr)
            EXPECT_EQ(issuer, nullptr);
        else
        {
            ASSERT_NE(issuer, nullptr);
            EXPECT_EQ(X509_NAME_cmp(issuer, makeName({{"CN", row.expected}}).get()), 0);
        }
        // The base certificate ID belongs to the v2 form alone.
        X509AC_ISSUER_SERIAL* base = X509AC_ISSUER_SERIAL_new();
        // The caller keeps ownership of base whether the call accepts it (v2, returns 1) or
        // refuses it (v1, returns 0), which is why it is freed on both paths.
        EXPECT_EQ(X509AC_set_issuer_baseCertID(ac.get(), base), row.v2 ? 1 : 0);
        X509AC_ISSUER_SERIAL_free(base);
        EXPECT_EQ(X509AC_get_issuer_serial(ac.get()) != nullptr, row.v2);
    }
}

TEST(X509AcItems, VersionIsStoredMinusOne)
{
    X509AcPtr ac(X509AC_new());
    // Versions 1 and 2 are accepted and 3 is refused with 0.
    EXPECT_EQ(X509AC_set_version(ac.get(), 3), 0);
    ASSERT_EQ(X509AC_set_version(ac.get(), 2), 1);
    EXPECT_EQ(X509AC_get_version(ac.get()), 2);
    EXPECT_EQ(X509AC_set_version(ac.get(), 1), 1);
    EXPECT_EQ(X509AC_get_version(ac.get()), 1);
    // Setting version 1 also switches the issuer to the v1 alternative, index 0, so the version
    // and the form of the issuer stay in step.
    EXPECT_EQ(ac->info->issuer->type, 0);
    // The builder's certificate went through X509AC_set_version(ac, 2).
    const Bytes info = encodeInfo(goodAc().get());
    // SEQUENCE header, then the version INTEGER 1.
    ASSERT_GE(info.size(), 5u);
    // Skips the tag and the length, whose size varies. With a first length byte below 0x80 the
    // content starts at 2. With 0x81 one more length byte follows, so it starts at 2 + 1 = 3.
    const size_t start = info[1] & 0x80 ? 2 + (info[1] & 0x7f) : 2;
    EXPECT_EQ(Bytes(info.begin() + long(start), info.begin() + long(start) + 3), (Bytes{0x02, 0x01, 0x01}));
}

TEST(X509AcItems, AttributesOfOneTypeAreReplaced)
{
    X509AcPtr ac(X509AC_new());
    // With the list gone altogether, the first add has to create one. The pointer is cleared
    // because the certificate's destructor would otherwise free the list again.
    sk_X509_ATTRIBUTE_free(ac->info->attributes);
    ac->info->attributes = nullptr;
    for (const char* text : {"first", "second"})
    {
        ASN1_UTF8STRING* value = ASN1_UTF8STRING_new();
        ASN1_STRING_set(value, text, -1);
        // Both rounds use the same attribute type, so the second replaces the first and the count
        // stays at 1.
        ASSERT_EQ(X509AC_add_attr_by_NID(ac.get(), NID_id_aca_group, V_ASN1_UTF8STRING, value), 1);
        EXPECT_EQ(X509AC_get_attr_count(ac.get()), 1);
    }
    auto* kept =
        static_cast<ASN1_STRING*>(X509AC_attr_get0_data(X509AC_get_attr(ac.get(), 0), 0, V_ASN1_UTF8STRING));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept->data), size_t(kept->length)), "second");
    // Asking for a value under another type gives null instead of a wrongly typed pointer. The
    // next two checks do the same for an index past the last value and past the last attribute.
    EXPECT_EQ(X509AC_attr_get0_data(X509AC_get_attr(ac.get(), 0), 0, V_ASN1_OCTET_STRING), nullptr);
    EXPECT_EQ(X509AC_attr_get0_type(X509AC_get_attr(ac.get(), 0), 1), nullptr);
    EXPECT_EQ(X509AC_get_attr(ac.get(), 1), nullptr);

    // A different type is added beside the first one. The test still owns role after
    // X509AC_add_attr and frees it itself.
    X509_ATTRIBUTE* role = X509_ATTRIBUTE_create_by_NID(nullptr, NID_role, V_ASN1_UTF8STRING, "x", 1);
    ASSERT_EQ(X509AC_add_attr(ac.get(), role), 1);
    X509_ATTRIBUTE_free(role);
    EXPECT_EQ(X509AC_get_attr_count(ac.get()), 2);
    // This adds a second value to the attribute already in the certificate, so its value count
    // becomes 2.
    EXPECT_EQ(X509AC_attr_set1_data(X509AC_get_attr(ac.get(), 1), MBSTRING_UTF8, "y", 1), 1);
    EXPECT_EQ(X509_ATTRIBUTE_count(X509AC_get_attr(ac.get(), 1)), 2);
}

TEST(X509AcItems, ExtensionPositions)
{
    struct Row
    {
        int position;
        int expectedIndex;
    };
    // Two extensions are in place before the marker. Position -1 and a position past the end, such
    // as 7, both append at index 2; 0, 1 and 2 put the marker at just that index.
    for (const Row& row : std::vector<Row>{{-1, 2}, {7, 2}, {0, 0}, {1, 1}, {2, 2}})
    {
        SCOPED_TRACE(row.position);
        X509AcPtr ac(X509AC_new());
        for (const char* url : {"OCSP;URI:http://a", "OCSP;URI:http://b"})
        {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_info_access, url);
            ASSERT_EQ(X509AC_add_ext(ac.get(), ext, -1), 1);
            X509_EXTENSION_free(ext);
        }
        // The marker has another type than the two before it, so its NID alone tells where it
        // landed.
        X509_EXTENSION* marker = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:marker");
        ASSERT_EQ(X509AC_add_ext(ac.get(), marker, row.position), 1);
        X509_EXTENSION_free(marker);
        ASSERT_EQ(sk_X509_EXTENSION_num(ac->info->extensions), 3);
        X509_EXTENSION* at = sk_X509_EXTENSION_value(ac->info->extensions, row.expectedIndex);
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(at)), NID_subject_alt_name);
    }
    // ERR_get_error returns the oldest queued error, so anything left from earlier calls must be
    // cleared for the check to see the one raised here.
    ERR_clear_error();
    EXPECT_EQ(X509AC_add_ext(nullptr, nullptr, 0), 0);
    EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), ERR_R_PASSED_NULL_PARAMETER);
}

TEST(X509AcItems, IssuerSerialFromCertificate)
{
    PKeyPtr key = makeKey();
    X509Ptr ca = makeCertificate("CA", key.get(), nullptr, nullptr, 1, true);
    X509Ptr cert = makeCertificate("Leaf", key.get(), ca.get(), key.get(), 5, false);
    // The pair identifies the certificate by who issued it and under which number: the name is the
    // CA's subject, while the serial 5 is the leaf's own.
    X509AC_ISSUER_SERIAL* is = X509AC_ISSUER_SERIAL_from_cert(cert.get());
    ASSERT_NE(is, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(is->issuer), 1);
    GENERAL_NAME* name = sk_GENERAL_NAME_value(is->issuer, 0);
    EXPECT_EQ(name->type, GEN_DIRNAME);
    EXPECT_EQ(X509_NAME_cmp(name->d.directoryName, X509_get_subject_name(ca.get())), 0);
    EXPECT_EQ(ASN1_INTEGER_get(is->serial), 5);
    ASN1_INTEGER* seven = ASN1_INTEGER_new();
    ASN1_INTEGER_set(seven, 7);
    EXPECT_EQ(X509AC_ISSUER_SERIAL_set_serial(is, seven), 1);
    EXPECT_EQ(ASN1_INTEGER_get(is->serial), 7);
    // The caller keeps ownership of the serial it passed in, so it is freed separately from the
    // structure.
    ASN1_INTEGER_free(seven);
    X509AC_ISSUER_SERIAL_free(is);
    EXPECT_EQ(X509AC_ISSUER_SERIAL_from_cert(nullptr), nullptr);
}

// The name is wrapped in an explicit tag because GeneralName is a CHOICE. For the 14-character URI
// the expected start is 30 12 a1 10 86 0e: 14 bytes of text, plus 2 for the URI header, plus 2
// more for the wrapper.
TEST(X509AcItems, RoleNameCarriesAnExplicitTag)
{
    const std::string uri = "urn:role:admin";
    RoleSyntax* role = RoleSyntax_new();
    // RoleSyntax_new already allocates the mandatory roleName, so it is freed before another takes
    // its place.
    GENERAL_NAME_free(role->roleName);
    role->roleName = textName(GEN_URI, uri.c_str());
    unsigned char* out = nullptr;
    const int length = i2d_RoleSyntax(role, &out);
    RoleSyntax_free(role);
    ASSERT_GT(length, 0);
    const Bytes der(out, out + length);
    OPENSSL_free(out);
    // Writing the lengths as single bytes holds while the outer one stays below 128, that is, for
    // a URI of up to 123 characters.
    Bytes expected{0x30, static_cast<unsigned char>(uri.size() + 4),
                   0xa1, static_cast<unsigned char>(uri.size() + 2),
                   0x86, static_cast<unsigned char>(uri.size())};
    expected.insert(expected.end(), uri.begin(), uri.end());
    EXPECT_EQ(der, expected);
    const unsigned char* p = der.data();
    RoleSyntax* back = d2i_RoleSyntax(nullptr, &p, long(der.size()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->roleName->type, GEN_URI);
    RoleSyntax_free(back);
}

// X509AC_verify: each code with the lines it writes.
namespace
{
struct VerifyRun
{
    int code;
    std::string out;
};

// Builds a fresh store and context for one verification. The candidates go in as the context's
// untrusted list, in the order given, and a null trusted certificate leaves the store empty. The
// certificates still belong to the caller: the list is freed without its elements, and the store
// holds its own reference.
VerifyRun runVerify(X509AC* ac, const std::vector<X509*>& candidates, X509* trusted)
{
    X509_STORE* store = X509_STORE_new();
    if (trusted != nullptr)
        X509_STORE_add_cert(store, trusted);
    STACK_OF(X509)* list = sk_X509_new_null();
    for (X509* c : candidates)
        sk_X509_push(list, c);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, nullptr, list);
    testing::internal::CaptureStdout();
    const int code = X509AC_verify(ctx, ac);
    // The lines may still sit in the stdio buffer, so they are flushed before the capture is read.
    fflush(stdout);
    VerifyRun run{code, testing::internal::GetCapturedStdout()};
    X509_STORE_CTX_free(ctx);
    sk_X509_free(list);
    X509_STORE_free(store);
    return run;
}
} // namespace

// The expected text shows how far each run gets before it stops: the validity period, the issuer's
// name, the search among the candidates, the signature, and last the issuer's own chain. Each
// failing row passes the stages before its own, so the output proves the order as well as the
// code.
TEST(X509AcVerify, CodesAndLines)
{
    const time_t now = time(nullptr);
    Pki& p = pki();
    PKeyPtr expiredKey = makeKey();
    X509Ptr expiredIssuer =
        makeCertificate("AC Expired", expiredKey.get(), p.root.get(), p.rootKey.get(), 4, true);
    // The issuer's window is moved to between two hours and one minute ago. It is then signed
    // again, because changing the dates invalidates the earlier signature and the row should fail
    // on the dates alone.
    X509_gmtime_adj(X509_getm_notBefore(expiredIssuer.get()), -7200);
    X509_gmtime_adj(X509_getm_notAfter(expiredIssuer.get()), -60);
    X509_sign(expiredIssuer.get(), p.rootKey.get(), EVP_sha256());
    // The attribute certificate itself is within its dates; it is the issuer that has expired.
    AcSpec fromExpired = specFor(9, now - 3600, now + 86400);
    fromExpired.issuer = expiredIssuer.get();
    fromExpired.issuerKey = expiredKey.get();
    X509AcPtr uriIssuer = goodAc();
    GENERAL_NAMES* names = uriIssuer->info->issuer->d.v2Form->issuer;
    // sk_GENERAL_NAME_set overwrites the slot without freeing what was there, so the old name is
    // freed first. The signature no longer fits the changed name, but the run ends with 0x901
    // before it would be checked.
    GENERAL_NAME_free(sk_GENERAL_NAME_value(names, 0));
    sk_GENERAL_NAME_set(names, 0, textName(GEN_URI, "http://issuer.example"));
    PKeyPtr otherRootKey = makeKey();
    X509Ptr otherRoot = makeCertificate("Other Root", otherRootKey.get(), nullptr, nullptr, 1, true);

    const std::string head = "Attribute certificate validity period is ok \n";
    const std::string inter =
        "Untrusted chain holds 1 certs\ngot issuer name from cert \n"
        "Issuer cert subject: /CN=AC Issuer/O=Dunvale Test \nFound issuer certificate \n";
    // The row owns its attribute certificate, while the candidates and the trusted root are
    // borrowed from objects that live to the end of the test.
    struct Row
    {
        const char* name;
        X509AcPtr ac;
        std::vector<X509*> candidates;
        X509* trusted;
        int code;
        std::string out;
    };
    // Rows are pushed one at a time because they hold a unique_ptr: an initialiser list would have
    // to copy them, which does not compile.
    std::vector<Row> rows;
    rows.push_back(
        {"verified", goodAc(), {p.inter.get()}, p.root.get(), 0, head + inter + "AC signature verified\n"});
    rows.push_back({"issuer by URI only",
                    std::move(uriIssuer),
                    {p.inter.get()},
                    p.root.get(),
                    0x901,
                    head + "Error getting AC issuer name \n"});
    // The window opens tomorrow and closed a minute ago, so both bounds fail. The start is tested
    // first, and 0x905 wins over 0x906.
    rows.push_back({"not yet valid, also expired",
                    buildAttributeCertificate(specFor(9, now + 86400, now - 60)),
                    {p.inter.get()},
                    p.root.get(),
                    0x905,
                    "Attribute certificate not yet valid\n"});
    rows.push_back({"expired",
                    buildAttributeCertificate(specFor(9, now - 86400, now - 60)),
                    {p.inter.get()},
                    p.root.get(),
                    0x906,
                    "Attribute certificate expired \n"});
    rows.push_back({"empty list",
                    goodAc(),
                    {},
                    p.root.get(),
                    0x908,
                    head + "Untrusted chain holds 0 certs\nUnable to find issuer certificate \n"});
    // Candidates are matched by subject, and the first match is used. The twin comes first and has
    // another key, so the signature fails with 0x910 although the right certificate is next in the
    // list.
    rows.push_back({"first of two same-subject candidates has another key",
                    goodAc(),
                    {p.interTwin.get(), p.inter.get()},
                    p.root.get(),
                    0x910,
                    head + "Untrusted chain holds 2 certs\ngot issuer name from cert \n"
                           "Issuer cert subject: /CN=AC Issuer/O=Dunvale Test \nFound issuer certificate \n"
                           "Error verifying AC signature\n"});
    // The signature is good and says so in the output. The failure comes afterwards, since the
    // issuer does not chain up to the root in the store.
    rows.push_back({"untrusted root",
                    goodAc(),
                    {p.inter.get()},
                    otherRoot.get(),
                    0x911,
                    head + inter + "AC signature verified\n"});
    // Gives the same code as an untrusted root, because the issuer's dates are checked as part of
    // its chain, after the signature.
    rows.push_back({"expired issuer",
                    buildAttributeCertificate(fromExpired),
                    {expiredIssuer.get()},
                    p.root.get(),
                    0x911,
                    head + "Untrusted chain holds 1 certs\ngot issuer name from cert \n"
                           "Issuer cert subject: /CN=AC Expired/O=Dunvale Test \nFound issuer certificate \n"
                           "AC signature verified\n"});
    for (Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The builder returns null when one of its steps fails, so this stops before such a result
        // reaches verification.
        ASSERT_TRUE(row.ac);
        const VerifyRun run = runVerify(row.ac.get(), row.candidates, row.trusted);
        EXPECT_EQ(run.code, row.code);
        EXPECT_EQ(run.out, row.out);
    }
}

// X509AC_print
namespace
{

std::string printed(X509AC* ac)
{
    testing::internal::CaptureStdout();
    X509AC_print(ac);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}
} // namespace

TEST(X509AcPrint, EveryAttributeKindUpToTheSignature)
{
    X509AcPtr ac(X509AC_new());
    ASSERT_EQ(X509AC_set_version(ac.get(), 2), 1);
    NamePtr issuer = makeName({{"CN", "Printer CA"}});
    ASSERT_EQ(X509AC_set_issuer_name(ac.get(), issuer.get()), 1);
    // This setter takes over the name, hence release(). The issuer name, by contrast, is passed to
    // two setters and stays owned by its smart pointer.
    ASSERT_EQ(X509AC_set_holder_entity_name(ac.get(), makeName({{"CN", "Holder"}}).release()), 1);
    ASSERT_EQ(X509AC_set_holder_issuer_name(ac.get(), issuer.get()), 1);
    // A two-byte serial shows the byte-by-byte printout: 0x0102 appears as "01:02:".
    ASN1_INTEGER_set(ac->info->holder->baseCertID->serial, 0x0102);
    ASN1_INTEGER_set(ac->info->serial, 3);
    // Fixed dates, unlike the relative ones in goodAc, keep the expected text the same on every
    // run.
    ASN1_GENERALIZEDTIME_set_string(ac->info->validity->notBefore, "20250101000000Z");
    ASN1_GENERALIZEDTIME_set_string(ac->info->validity->notAfter, "20260101000000Z");

    SvceAuthInfo* auth = SvceAuthInfo_new();
    // SvceAuthInfo_new allocates these two mandatory names, so they are freed before being
    // replaced.
    GENERAL_NAME_free(auth->service);
    GENERAL_NAME_free(auth->ident);
    auth->service = textName(GEN_URI, "http://svc");
    auth->ident = textName(GEN_EMAIL, "me@svc");
    auth->authInfo = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(auth->authInfo, reinterpret_cast<const unsigned char*>("\x01\xab"), 2);
    // The attribute holds an encoded snapshot, so auth can be changed and used again for the next
    // attribute without touching this one.
    X509AC_add_attr_by_NID(ac.get(), NID_id_aca_authenticationInfo, V_ASN1_SEQUENCE,
                           encoded(auth, ASN1_ITEM_rptr(SvceAuthInfo)));
    ASN1_OCTET_STRING_free(auth->authInfo);
    // With the pointer cleared, the optional field is left out of the second encoding, which is
    // the form the printout expects for an access identity.
    auth->authInfo = nullptr;
    X509AC_add_attr_by_NID(ac.get(), NID_id_aca_accessIdentity, V_ASN1_SEQUENCE,
                           encoded(auth, ASN1_ITEM_rptr(SvceAuthInfo)));
    SvceAuthInfo_free(auth);

    IetfAttrSyntax* ietf = IetfAttrSyntax_new();
    ietf->policyAuthority = GENERAL_NAMES_new();
    sk_GENERAL_NAME_push(ietf->policyAuthority, textName(GEN_DNS, "policy.example"));
    // The type and the union member must agree, since encoding, printing and freeing all follow
    // the type: 0 goes with octets, 1 with oid and 2 with string.
    auto* octets = reinterpret_cast<IetfAttrSyntaxV*>(ASN1_item_new(ASN1_ITEM_rptr(IetfAttrSyntaxV)));
    octets->type = 0;
    octets->value.octets = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(octets->value.octets, reinterpret_cast<const unsigned char*>("\x0a\x0b"), 2);
    auto* oid = reinterpret_cast<IetfAttrSyntaxV*>(ASN1_item_new(ASN1_ITEM_rptr(IetfAttrSyntaxV)));
    oid->type = 1;
    // The last argument 1 allows dotted numbers only, not names. 1.2.3 encodes as 2a 03, because
    // the first two numbers share a byte: 1 * 40 + 2 = 42.
    oid->value.oid = OBJ_txt2obj("1.2.3", 1);
    auto* utf8 = reinterpret_cast<IetfAttrSyntaxV*>(ASN1_item_new(ASN1_ITEM_rptr(IetfAttrSyntaxV)));
    utf8->type = 2;
    utf8->value.string = ASN1_UTF8STRING_new();
    // The %s must come out as written, which shows that the text is printed as data and not used
    // as a format string.
    ASN1_STRING_set(utf8->value.string, "staff %s", -1);
    // The list takes over the three values, and IetfAttrSyntax_free later releases them with it.
    // The push order is the order in which they are printed.
    sk_IetfAttrSyntaxV_push(ietf->values, octets);
    sk_IetfAttrSyntaxV_push(ietf->values, oid);
    sk_IetfAttrSyntaxV_push(ietf->values, utf8);
    X509AC_add_attr_by_NID(ac.get(), NID_id_aca_group, V_ASN1_SEQUENCE,
                           encoded(ietf, ASN1_ITEM_rptr(IetfAttrSyntax)));
    GENERAL_NAMES_free(ietf->policyAuthority);
    // Reused without the optional authority, so that the second attribute covers the "Not present"
    // branch.
    ietf->policyAuthority = nullptr;
    X509AC_add_attr_by_NID(ac.get(), NID_id_aca_chargingIdentity, V_ASN1_SEQUENCE,
                           encoded(ietf, ASN1_ITEM_rptr(IetfAttrSyntax)));
    IetfAttrSyntax_free(ietf);

    RoleSyntax* role = RoleSyntax_new();
    GENERAL_NAME_free(role->roleName);
    // A DNS name is a valid GeneralName but not a URI, which brings out the error text for the
    // first value. The second value below has a URI and an authority, and prints without it.
    role->roleName = textName(GEN_DNS, "admin.example");
    X509_ATTRIBUTE* roles =
        X509_ATTRIBUTE_create(NID_role, V_ASN1_SEQUENCE, encoded(role, ASN1_ITEM_rptr(RoleSyntax)));
    GENERAL_NAME_free(role->roleName);
    role->roleName = textName(GEN_URI, "urn:admin");
    role->roleAuthority = GENERAL_NAMES_new();
    sk_GENERAL_NAME_push(role->roleAuthority, dirName("Roles"));
    // Adds to the attribute created above, which then carries two values and prints "Values: 2".
    X509AC_attr_add_RoleSyntax(roles, role);
    RoleSyntax_free(role);
    X509AC_add_attr(ac.get(), roles);
    X509_ATTRIBUTE_free(roles);
    // A value that is no RoleSyntax, and a type the printout does not know.
    ASN1_STRING* junk = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    // These bytes are well-formed DER, a SEQUENCE holding the INTEGER 1, so the failure comes from
    // RoleSyntax decoding and not from broken lengths.
    ASN1_STRING_set(junk, "\x30\x03\x02\x01\x01", 5);
    // NID_id_aca_role is a different type from the NID_role used above, so this becomes an
    // attribute of its own and does not replace the roles.
    X509AC_add_attr_by_NID(ac.get(), NID_id_aca_role, V_ASN1_SEQUENCE, junk);
    ASN1_UTF8STRING* plain = ASN1_UTF8STRING_new();
    ASN1_STRING_set(plain, "x", 1);
    // For a type it does not know, the printout gives the heading "First attribute field holds:"
    // and no value after it.
    X509AC_add_attr_by_NID(ac.get(), NID_commonName, V_ASN1_UTF8STRING, plain);

    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_info_access, "OCSP;URI:http://o");
    X509AC_add_ext(ac.get(), ext, -1);
    X509_EXTENSION_free(ext);
    PKeyPtr key = makeKey();
    ASSERT_GT(X509AC_sign(ac.get(), key.get(), EVP_sha256()), 0);

    const std::string out = printed(ac.get());
    // The text stops at the signature heading. What follows depends on a key made in this run, so
    // it cannot be compared literally.
    const std::string expected =
        "AC Version= v1+1, \nIssuer Information\n------------------\n\nIssuer Name (v2Form->issuer)\n"
        "AC Issuer: /CN=Printer CA \nHolder Information\n------------------\n\nAC Holder: /CN=Holder \n"
        "Holder BaseCertID:\n\n\t->name(GNs):DirName: /CN=Printer CA\n\t->serial(INT):01:02:"
        "\n\t->issuerUniqueID(INT):NULL\n"
        "\nValidity\n--------\n\nValid not before: 20250101000000Z\nValid not after: 20260101000000Z\n"
        "Attribute information\n---------------------\nNumber of attributes: 7 \n\n"
        "\tAttribute Number: 1\n\t--------------------\n"
        "\tAttribute NID: 354 , Name: id-aca-authenticationInfo \n"
        "\tService Authentication Information\n\tAttribute syntax SvceAuthInfo\n"
        "\tConsumed by the target application not the AC verifier\n\tMultiple values allowed : "
        "yes\n\tValues: 1\n"
        "\t\tPrinting value: 0\n\t\t------------------\n"
        "\t\tIdent information : Present\n\t\temail:me@svc\n"
        "\t\tService information : Present\n\t\tURI:http://svc\n"
        "\t\tAuth Info : Present\n\t\t0x01:0xab:"
        "\tAttribute Number: 2\n\t--------------------\n"
        "\tAttribute NID: 355 , Name: id-aca-accessIdentity \n"
        "\tAccess Identity\n\tAttribute syntax SvceAuthInfo without AuthInfo\n"
        "\tConsumed by the AC verifier to authorise\n\tMultiple values allowed : yes\n\tValues: 1\n"
        "\t\tPrinting value: 0\n\t\t------------------\n"
        "\t\tIdent information : Present\n\t\temail:me@svc\n"
        "\t\tService information : Present\n\t\tURI:http://svc\n"
        "\t\tAuth Info : Not present... it should be not present!\n"
        "\tAttribute Number: 3\n\t--------------------\n"
        "\tAttribute NID: 357 , Name: id-aca-group \n"
        "\tGroup Memberships\n\tAttribute syntax IetfAttrSyntax\n\tConsumed by the AC verifier to authorise\n"
        "\tMultiple values allowed : no\n\tValues: 1\n"
        "\t\tPrinting value: 0\n\t\t------------------\n"
        "\t\tPolicy Authority information : Present\n\t\tDNS:policy.example\n"
        "\t\tType of info :  \nV_ASN1_OCTET_STRING\n\t\t0a 0b \nV_ASN1_OBJECT\n\t\t0x2a0x03"
        "\nV_ASN1_UTF8STRING\n\t\tstaff %s"
        "\tAttribute Number: 4\n\t--------------------\n"
        "\tAttribute NID: 356 , Name: id-aca-chargingIdentity \n"
        "\tCharging Identity\n\tAttribute syntax IetfAttrSyntax\n\tConsumed by the AC verifier to authorise\n"
        "\tMultiple values allowed : no\n\tValues: 1\n"
        "\t\tPrinting value: 0\n\t\t------------------\n"
        "\t\tPolicy Authority information : Not present\n"
        "\t\tType of info :  \nV_ASN1_OCTET_STRING\n\t\t0a 0b \nV_ASN1_OBJECT\n\t\t0x2a0x03"
        "\nV_ASN1_UTF8STRING\n\t\tstaff %s"
        "\tAttribute Number: 5\n\t--------------------\n"
        "\tAttribute NID: 400 , Name: role \n"
        "\tRole\n\tAttribute syntax RoleSyntax\n\tConsumed by the AC verifier\n"
        "\tMultiple values allowed : yes\n\tValues: 2\n"
        "\t\tPrinting value: 0\n\t\t------------------\n"
        "\t\troleAuthority [Optional] : Not present\n"
        "\t\troleName [MUST|URN]:  DNS:admin.example**** ERROR **** Not an URI [RFC3281]\n\n"
        "\t\tPrinting value: 1\n\t\t------------------\n"
        "\t\troleAuthority [Optional] : Present\n\t\tDirName: /CN=Roles\n"
        "\t\troleName [MUST|URN]:  URI:urn:admin\n"
        "\tAttribute Number: 6\n\t--------------------\n"
        "\tAttribute NID: 358 , Name: id-aca-role \n"
        "\tRole\n\tAttribute syntax RoleSyntax\n\tConsumed by the AC verifier\n"
        "\tMultiple values allowed : yes\n\tValues: 1\n"
        "\t\tPrinting value: 0\n\t\t------------------\n"
        "\t\t**** ERROR **** Not possible to parse attr\n "
        "\tAttribute Number: 7\n\t--------------------\n"
        "\tAttribute NID: 13 , Name: commonName \n"
        "First attribute field holds: \n"
        "\nExtensions:\n------------\nNumber of extensions present : 1\n"
        "\tNID: 177, Authority Information Access\n\tCritical: No\n"
        "\tData:30:16:30:14:06:08:2b:06:01:05:05:07:30:01:86:08:68:74:74:70:3a:2f:2f:6f:\n"
        "\nSignature:\n";
    // Output that broke off early stops here, before the long texts are compared.
    ASSERT_GE(out.size(), expected.size());
    EXPECT_EQ(out.substr(0, expected.size()), expected);
    // The algorithm's name does not vary from run to run, so it can still be looked for in the
    // remaining part.
    EXPECT_NE(out.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
}

// A null pointer gives a single message. A certificate straight from X509AC_new, with no
// attributes, extensions or signature, must still print through to the extension count.
TEST(X509AcPrint, NullAndBareCertificate)
{
    EXPECT_EQ(printed(nullptr), "The attribute certificate is NULL");
    X509AcPtr ac(X509AC_new());
    const std::string out = printed(ac.get());
    EXPECT_NE(out.find("No attributes present \n"), std::string::npos);
    EXPECT_NE(out.find("Number of extensions present : 0\n"), std::string::npos);
}
