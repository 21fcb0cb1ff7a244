/*
 * Compares the results of the QOpenSSL helpers with expected bytes, text and dates. Most tests
 * build an OpenSSL object by hand or through a fixture, pass it to a helper, compare what comes
 * back and then release the object. The cases go from single values (integers, strings, object
 * identifiers, times) to names, then to whole certificates, keys, PKCS #12 stores and attribute
 * certificates, and end with library set-up and its log report. Null input is part of many tests,
 * where the helper has to return something empty, invalid or null.
 */
#include "LogCapture.h"
#include "OpenSslFixtures.h"
#include "QOpenSSL.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <openssl/objects.h>
#include <openssl/opensslv.h>
#include <openssl/pkcs12.h>

// Own names: this file shares a translation unit with others in unity builds.
namespace qopenssl_test
{

namespace
{
// Takes ints so that values above 0x7f can be written without a cast at each use; char(v) keeps
// the low eight bits, so 0xff becomes one byte. Bytes are appended one by one, so a zero is stored
// like any other value and does not end the array.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

// One expected value serves both the ASN1_INTEGER and the BIGNUM conversion, since the two must
// agree.
struct IntegerCase
{
    long value;
    QByteArray expected;
};

TEST(QOpenSSLNumbers, IntegersAndBignumsAreUnsignedMinimalBigEndian)
{
    // Zero gives no bytes at all, not a single zero byte. -5 loses its sign and gives 5. 255 stays
    // one byte without the leading zero that DER would add, and 0x12345 has an odd number of hex
    // digits, so its first byte is 0x01.
    const IntegerCase cases[] = {{0, QByteArray()},
                                 {-5, bytes({5})},
                                 {256, bytes({1, 0})},
                                 {255, bytes({0xff})},
                                 {0x12345, bytes({1, 0x23, 0x45})}};
    for (const IntegerCase& c : cases)
    {
        ASN1_INTEGER* value = ASN1_INTEGER_new();
        ASN1_INTEGER_set(value, c.value);
        EXPECT_EQ(QOpenSSL::ASNIntegerToBuffer(value), c.expected) << c.value;
        // With a null second argument OpenSSL allocates a new BIGNUM, which belongs to the test
        // and is freed apart from value.
        BIGNUM* bn = ASN1_INTEGER_to_BN(value, nullptr);
        EXPECT_EQ(QOpenSSL::BNToBuffer(bn), c.expected) << c.value;
        BN_free(bn);
        // Just the INTEGER tag is compared here, because the DER content is signed and differs
        // from the magnitude in expected: 255 is encoded as 02 02 00 ff.
        EXPECT_EQ(QOpenSSL::ASNIntegerToASNBuffer(value).left(1), bytes({0x02})) << c.value;
        ASN1_INTEGER_free(value);
    }
    // For the first two helpers null looks the same as the number zero, as both give an empty
    // array.
    EXPECT_TRUE(QOpenSSL::ASNIntegerToBuffer(nullptr).isEmpty());
    EXPECT_TRUE(QOpenSSL::BNToBuffer(nullptr).isEmpty());
    EXPECT_TRUE(QOpenSSL::ASNIntegerToASNBuffer(nullptr).isEmpty());
}

TEST(QOpenSSLNumbers, StringsEncodeAsCompleteDer)
{
    // The helper must return the whole DER element, not just the content: tag 0x04, length 2, then
    // the two characters. The blocks below repeat this with their own tags.
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(octets, reinterpret_cast<const unsigned char*>("ab"), 2);
    EXPECT_EQ(QOpenSSL::ASNOctect_stringToASNBuffer(octets), bytes({0x04, 2, 'a', 'b'}));
    ASN1_OCTET_STRING_free(octets);

    ASN1_UTF8STRING* utf8 = ASN1_UTF8STRING_new();
    // The length counts bytes, not characters: one accented letter takes two bytes in UTF-8, so
    // the DER length is 2 as well.
    ASN1_STRING_set(utf8, "\xc3\xa9", 2);
    EXPECT_EQ(QOpenSSL::ASNUTF8_stringToASNBuffer(utf8), bytes({0x0c, 2, 0xc3, 0xa9}));
    ASN1_UTF8STRING_free(utf8);

    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    ASN1_STRING_set(ia5, "x@y", 3);
    EXPECT_EQ(QOpenSSL::ASNIA5_stringToASNBuffer(ia5), bytes({0x16, 3, 'x', '@', 'y'}));
    ASN1_IA5STRING_free(ia5);

    ASN1_PRINTABLESTRING* printable = ASN1_PRINTABLESTRING_new();
    ASN1_STRING_set(printable, "NL", 2);
    EXPECT_EQ(QOpenSSL::ASNPrintable_stringToASNBuffer(printable), bytes({0x13, 2, 'N', 'L'}));
    ASN1_PRINTABLESTRING_free(printable);

    // The encoded name is checked at its two ends: the outer SEQUENCE tag 0x30 first, and the
    // country as a PrintableString (0x13, length 2) last. The bytes between them are left open.
    NamePtr name = makeName({{"C", "NL"}});
    const QByteArray der = QOpenSSL::X509NameToASNBuffer(name.get());
    ASSERT_FALSE(der.isEmpty());
    EXPECT_EQ(der.at(0), char(0x30));
    EXPECT_TRUE(der.endsWith(bytes({0x13, 2, 'N', 'L'})));
    EXPECT_TRUE(QOpenSSL::X509NameToASNBuffer(nullptr).isEmpty());
}

TEST(QOpenSSLNumbers, ObjectsAreDottedTextCutAt127)
{
    // OBJ_nid2obj hands out an object from OpenSSL's built-in table, so it is not freed here,
    // unlike the one made by OBJ_txt2obj below.
    ASN1_OBJECT* cn = OBJ_nid2obj(NID_commonName);
    EXPECT_EQ(QOpenSSL::ASNOBJECT_stringToASNBuffer(cn), QByteArray("2.5.4.3"));
    QByteArray longOid = "1.2";
    // Each pass adds seven characters to the first three, so the loop ends at 3 + 29 * 7 = 206. A
    // cut at 127 falls inside a number and leaves ".1234" at the end, so the text of a long
    // identifier no longer denotes the same object.
    while (longOid.size() < 200)
        longOid += ".123456";
    ASN1_OBJECT* big = OBJ_txt2obj(longOid.constData(), 1);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(QOpenSSL::ASNOBJECT_stringToASNBuffer(big), longOid.left(127));
    ASN1_OBJECT_free(big);
    EXPECT_TRUE(QOpenSSL::ASNOBJECT_stringToASNBuffer(nullptr).isEmpty());
}

// An invalid expected date means that the text must be refused; gmt is the flag that must be
// reported even then.
struct TimeCase
{
    const char* text;
    int type;
    QDateTime expected;
    bool gmt;
};

TEST(QOpenSSLTimes, UtcAndGeneralizedTimesByLength)
{
    const QDateTime invalid;
    // Two-digit years turn at 50: 49 is 2049 and 50 is 1950. Thirteen characters ending in Z are
    // read with a two-digit year, so "205012312359Z" has month 50 and is invalid. Ten digits lack
    // the seconds, which become 0, and nine are too few. In the fractional row ".5+0100" does not
    // change the result, which stays 10:11:12, and the flag is false because the text does not end
    // in Z.
    const TimeCase cases[] = {
        {"491231235959Z", V_ASN1_UTCTIME, QDateTime(QDate(2049, 12, 31), QTime(23, 59, 59), Qt::UTC), true},
        {"500101000000Z", V_ASN1_UTCTIME, QDateTime(QDate(1950, 1, 1), QTime(0, 0, 0), Qt::UTC), true},
        {"20501231235959Z", V_ASN1_GENERALIZEDTIME,
         QDateTime(QDate(2050, 12, 31), QTime(23, 59, 59), Qt::UTC), true},
        {"20240307101112.5+0100", V_ASN1_GENERALIZEDTIME,
         QDateTime(QDate(2024, 3, 7), QTime(10, 11, 12), Qt::UTC), false},
        {"205012312359Z", V_ASN1_UTCTIME, invalid, true},
        {"4912312359", V_ASN1_UTCTIME, QDateTime(QDate(2049, 12, 31), QTime(23, 59, 0), Qt::UTC), false},
        {"491231235", V_ASN1_UTCTIME, invalid, false},
        {"491331235959Z", V_ASN1_UTCTIME, invalid, true},
        {"49123123x9Z", V_ASN1_UTCTIME, invalid, true},
    };
    for (const TimeCase& c : cases)
    {
        // The text is stored with the type as given and without a format check, so malformed times
        // reach the helper. ASN1_TIME_set_string would refuse them.
        ASN1_TIME* time = ASN1_STRING_type_new(c.type);
        ASN1_STRING_set(time, c.text, -1);
        // Starts as the opposite of the expected value, so a call that leaves the flag untouched
        // fails.
        bool gmt = !c.gmt;
        const QDateTime result = QOpenSSL::ASNGetDateTime(time, &gmt);
        EXPECT_EQ(result.isValid(), c.expected.isValid()) << c.text;
        if (c.expected.isValid())
        {
            EXPECT_EQ(result, c.expected) << c.text;
            // QDateTime compares moments in time, so a local time for the same moment would pass
            // the comparison above; the time spec needs its own check.
            EXPECT_EQ(result.timeSpec(), Qt::UTC) << c.text;
        }
        EXPECT_EQ(gmt, c.gmt) << c.text;
        ASN1_TIME_free(time);
    }
    EXPECT_FALSE(QOpenSSL::ASNGetDateTime(nullptr).isValid());
}

// Builders for GENERAL_NAME values of several kinds. The value put into a name belongs to it
// afterwards, so a test frees the outer name, or the stack holding it, and nothing else.
class QOpenSSLNames : public ::testing::Test
{
  protected:
    // The default length of -1 measures the text up to its zero; an explicit length lets a zero
    // byte into the value, as the "dns with zero" row needs.
    static GENERAL_NAME* stringName(int type, const char* text, int length = -1)
    {
        GENERAL_NAME* name = GENERAL_NAME_new();
        ASN1_IA5STRING* value = ASN1_IA5STRING_new();
        ASN1_STRING_set(value, text, length);
        // The set0 call takes value over without a copy, so freeing value here as well would
        // release it twice.
        GENERAL_NAME_set0_value(name, type, value);
        return name;
    }

    // Any number of octets is accepted, so that an address of a wrong length can be built too.
    static GENERAL_NAME* ipName(const QByteArray& octets)
    {
        GENERAL_NAME* name = GENERAL_NAME_new();
        ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(octets.constData()),
                              octets.size());
        GENERAL_NAME_set0_value(name, GEN_IPADD, value);
        return name;
    }

    static GENERAL_NAME* otherName(const char* oid, ASN1_TYPE* value)
    {
        GENERAL_NAME* name = GENERAL_NAME_new();
        // Both the new object identifier and value belong to name from here on.
        GENERAL_NAME_set0_othername(name, OBJ_txt2obj(oid, 1), value);
        return name;
    }

    // ASN1_TYPE_set takes over a pointer value without copying it. For V_ASN1_BOOLEAN the pointer
    // is not followed: being non-null makes the value true.
    static ASN1_TYPE* typed(int type, void* value)
    {
        ASN1_TYPE* t = ASN1_TYPE_new();
        ASN1_TYPE_set(t, type, value);
        return t;
    }

    static ASN1_TYPE* utf8Value(const char* text)
    {
        ASN1_UTF8STRING* s = ASN1_UTF8STRING_new();
        ASN1_STRING_set(s, text, -1);
        return typed(V_ASN1_UTF8STRING, s);
    }
};

// The test loop frees name, so a row can be used just once.
struct GeneralNameCase
{
    const char* what;
    GENERAL_NAME* name;
    QVector<QString> keys;
    QVector<QString> values;
};

TEST_F(QOpenSSLNames, EachGeneralNameTypeGivesItsPair)
{
    GENERAL_NAME* dir = GENERAL_NAME_new();
    // release() passes the X509_NAME to dir. The entries go in as C, CN but are expected as CN, C,
    // so the result does not follow the order in the name.
    GENERAL_NAME_set0_value(dir, GEN_DIRNAME, makeName({{"C", "NL"}, {"CN", "Ann"}}).release());
    GENERAL_NAME* rid = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(rid, GEN_RID, OBJ_txt2obj("1.2.3.4", 1));
    GENERAL_NAME* x400 = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(x400, GEN_X400, ASN1_STRING_type_new(V_ASN1_SEQUENCE));
    // For most kinds the key is the GENERAL_NAME type number, such as 2 for DNS. A directory name
    // gives the NIDs of its entries instead (13 for CN, 14 for C), and an otherName gives its own
    // object identifier. IPv6 groups are written in decimal, each with a colon before and a space
    // after: 0x2001 is 8193 and 0x0db8 is 3512. Text with a zero byte ends at that byte.
    const GeneralNameCase cases[] = {
        {"email", stringName(GEN_EMAIL, "ann@example.org"), {"1"}, {"ann@example.org"}},
        {"dns", stringName(GEN_DNS, "host.example.org"), {"2"}, {"host.example.org"}},
        {"empty dns", stringName(GEN_DNS, ""), {}, {}},
        {"dns with zero", stringName(GEN_DNS, "ab\0cd", 5), {"2"}, {"ab"}},
        {"x400", x400, {"3"}, {"unsupported"}},
        {"directory", dir, {"13", "14"}, {"Ann", "NL"}},
        {"uri", stringName(GEN_URI, "http://127.0.0.1/ocsp"), {"6"}, {"http://127.0.0.1/ocsp"}},
        {"ipv4", ipName(bytes({192, 168, 0, 1})), {"7"}, {"192.168.0.1"}},
        {"ipv6",
         ipName(bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})),
         {"7"},
         {":0 :0 :0 :0 :0 :0 :0 :1 "}},
        {"ipv6 groups",
         ipName(bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff})),
         {"7"},
         {":8193 :3512 :0 :0 :0 :0 :0 :65535 "}},
        {"five octets", ipName(bytes({1, 2, 3, 4, 5})), {"7"}, {"invalid"}},
        {"registered id", rid, {"8"}, {"1.2.3.4"}},
        {"other utf8",
         otherName("1.3.6.1.4.1.311.20.2.3", utf8Value("ann@upn")),
         {"1.3.6.1.4.1.311.20.2.3"},
         {"ann@upn"}},
        // Crafted values that carry no string: no pair, and no read through the union.
        {"other boolean", otherName("1.2.3.5", typed(V_ASN1_BOOLEAN, reinterpret_cast<void*>(0xff))), {}, {}},
        {"other null", otherName("1.2.3.6", typed(V_ASN1_NULL, nullptr)), {}, {}},
        {"other object", otherName("1.2.3.7", typed(V_ASN1_OBJECT, OBJ_txt2obj("1.2.3.8", 1))), {}, {}},
    };
    for (const GeneralNameCase& c : cases)
    {
        // Both lists start with one element, to show that the helper appends and does not clear
        // them. A name that yields no pair leaves them as they were and still returns 0.
        QVector<QString> keys{"k"};
        QVector<QString> values{"v"};
        EXPECT_EQ(QOpenSSL::get_GeneralName(c.name, keys, values), 0) << c.what;
        EXPECT_EQ(keys, QVector<QString>{"k"} + c.keys) << c.what;
        EXPECT_EQ(values, QVector<QString>{"v"} + c.values) << c.what;
        GENERAL_NAME_free(c.name);
    }
}

TEST_F(QOpenSSLNames, GeneralNamesAppendInStackOrder)
{
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    sk_GENERAL_NAME_push(names, stringName(GEN_URI, "http://a/"));
    sk_GENERAL_NAME_push(names, stringName(GEN_EMAIL, "b@c"));
    QVector<QString> keys;
    QVector<QString> values;
    EXPECT_EQ(QOpenSSL::get_GeneralNames(names, keys, values), 0);
    EXPECT_EQ(keys, (QVector<QString>{"6", "1"}));
    EXPECT_EQ(values, (QVector<QString>{"http://a/", "b@c"}));
    // Frees the pushed names along with the stack.
    GENERAL_NAMES_free(names);
}

TEST_F(QOpenSSLNames, NameEntriesByNidAndIdentifier)
{
    // Seven entries give six pairs, because title is not among the reported attributes. Both OU
    // values are kept in their order, and the entry given by its dotted identifier is reported
    // under its NID, 649.
    NamePtr name = makeName({{"CN", "Ann"},
                             {"OU", "One"},
                             {"title", "Dr"},
                             {"OU", "Two"},
                             {"C", "NL"},
                             {"DC", "example"},
                             {"1.3.6.1.4.1.311.20.2.3", "ann@upn"}});
    QVector<QString> keys;
    QVector<QString> values;
    EXPECT_EQ(QOpenSSL::ASNGetStrings(name.get(), keys, values), 0);
    EXPECT_EQ(keys, (QVector<QString>{"13", "18", "18", "14", "391", "649"}));
    EXPECT_EQ(values, (QVector<QString>{"Ann", "One", "Two", "NL", "example", "ann@upn"}));

    // A lookup of one item returns the first match, here "One" of the two units. An absent
    // attribute and text that is no identifier both give an empty string, so a caller cannot tell
    // them apart.
    EXPECT_EQ(QOpenSSL::ASNGetStringItem(name.get(), NID_organizationalUnitName), QString("One"));
    EXPECT_EQ(QOpenSSL::ASNGetStringItem(name.get(), QString("2.5.4.3")), QString("Ann"));
    EXPECT_EQ(QOpenSSL::ASNGetStringItem(name.get(), QString("2.5.4.11")), QString("One"));
    EXPECT_EQ(QOpenSSL::ASNGetStringItem(name.get(), QString("2.5.4.7")), QString());
    EXPECT_EQ(QOpenSSL::ASNGetStringItem(name.get(), QString("not an oid")), QString());
    EXPECT_EQ(QOpenSSL::ASNGetStringItem(name.get(), NID_localityName), QString());
    EXPECT_EQ(QOpenSSL::ASNGetStringItems(name.get(), NID_organizationalUnitName),
              (QVector<QString>{"One", "Two"}));
    EXPECT_EQ(QOpenSSL::ASNGetStringItems(name.get(), QString("2.5.4.11")), (QVector<QString>{"One", "Two"}));
    EXPECT_TRUE(QOpenSSL::ASNGetStringItems(name.get(), QString("x")).isEmpty());
    EXPECT_TRUE(QOpenSSL::ASNGetStringItems(nullptr, NID_commonName).isEmpty());
}

TEST(QOpenSSLEncodings, CertificatesAsDerAndPemAndCopiesOutliveTheirSource)
{
    PKeyPtr key = makeKey();
    X509Ptr cert = makeCertificate("Copy Test", key.get(), nullptr, nullptr, 7, true);
    const QByteArray der = QOpenSSL::X509ToBuffer(cert.get(), QOPENSSL_DER);
    ASSERT_FALSE(der.isEmpty());
    EXPECT_EQ(der.at(0), char(0x30));
    EXPECT_TRUE(QOpenSSL::X509ToBuffer(cert.get(), QOPENSSL_PEM).startsWith("-----BEGIN CERTIFICATE-----\n"));
    // A format value of 0 gives PEM too.
    EXPECT_TRUE(QOpenSSL::X509ToBuffer(cert.get(), 0).startsWith("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_TRUE(QOpenSSL::X509ToBuffer(nullptr, QOPENSSL_DER).isEmpty());

    X509Ptr copy(QOpenSSL::copyX509(cert.get()));
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), cert.get());
    // The source is freed before the comparison, so the copy has to stand on its own. The pointer
    // check above rules out a copy that is merely another reference to the same object.
    cert.reset();
    EXPECT_EQ(QOpenSSL::X509ToBuffer(copy.get(), QOPENSSL_DER), der);

    // The encoding is taken now because key is gone by the time the copy is compared.
    // i2d_PrivateKey allocates the buffer when out is null, so the bytes are copied and the buffer
    // goes back through OPENSSL_free.
    const QByteArray keyDer = [&]
    {
        unsigned char* out = nullptr;
        const int n = i2d_PrivateKey(key.get(), &out);
        QByteArray b(reinterpret_cast<char*>(out), n);
        OPENSSL_free(out);
        return b;
    }();
    PKeyPtr keyCopy(QOpenSSL::copyPKey(key.get()));
    ASSERT_TRUE(keyCopy);
    key.reset();
    unsigned char* out = nullptr;
    const int n = i2d_PrivateKey(keyCopy.get(), &out);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(out), n), keyDer);
    OPENSSL_free(out);

    PKCS12* p12 = PKCS12_create("pw", "name", keyCopy.get(), copy.get(), nullptr, 0, 0, 0, 0, 0);
    ASSERT_NE(p12, nullptr);
    PKCS12* p12Copy = QOpenSSL::copyPKCS12(p12);
    ASSERT_NE(p12Copy, nullptr);
    PKCS12_free(p12);
    // The MAC covers the stored contents under the password, so a match after p12 is freed shows
    // that the copy carries both.
    EXPECT_EQ(PKCS12_verify_mac(p12Copy, "pw", -1), 1);
    PKCS12_free(p12Copy);

    EXPECT_EQ(QOpenSSL::copyX509(nullptr), nullptr);
    EXPECT_EQ(QOpenSSL::copyPKey(nullptr), nullptr);
    EXPECT_EQ(QOpenSSL::copyPKCS12(nullptr), nullptr);
    EXPECT_EQ(QOpenSSL::copyX509AC(nullptr), nullptr);
}

TEST(QOpenSSLEncodings, AttributeCertificatesRoundTripWithIssuerAndSerial)
{
    PKeyPtr caKey = makeKey();
    X509Ptr ca = makeCertificate("AC Issuer", caKey.get(), nullptr, nullptr, 1, true);
    PKeyPtr userKey = makeKey();
    X509Ptr user = makeCertificate("AC Holder", userKey.get(), ca.get(), caKey.get(), 2, false);
    AcPtr ac = makeAttributeCertificate(user.get(), ca.get(), caKey.get(), 0x1234);

    const QByteArray der = QOpenSSL::X509ACToBuffer(ac.get(), QOPENSSL_DER);
    ASSERT_FALSE(der.isEmpty());
    EXPECT_EQ(der.at(0), char(0x30));
    const QByteArray pem = QOpenSSL::X509ACToBuffer(ac.get(), QOPENSSL_PEM);
    EXPECT_TRUE(pem.startsWith("-----BEGIN ATTRIBUTE CERTIFICATE-----\n")) << pem.constData();
    EXPECT_TRUE(QOpenSSL::X509ACToBuffer(nullptr, QOPENSSL_PEM).isEmpty());

    // d2i_X509AC moves the pointer past what it has read, so it gets a variable of its own. Ending
    // exactly at the end of der shows that no bytes were left over.
    const unsigned char* in = reinterpret_cast<const unsigned char*>(der.constData());
    AcPtr decoded(d2i_X509AC(nullptr, &in, der.size()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(in, reinterpret_cast<const unsigned char*>(der.constData()) + der.size());
    ASSERT_NE(X509AC_get_issuer_name(decoded.get()), nullptr);
    EXPECT_EQ(X509_NAME_cmp(X509AC_get_issuer_name(decoded.get()), X509_get_subject_name(ca.get())), 0);
    EXPECT_EQ(QOpenSSL::ASNIntegerToBuffer(X509AC_get_serial_number(decoded.get())), bytes({0x12, 0x34}));
    // Checks the CA's signature over the decoded info part, which holds just if decoding kept the
    // signed content intact.
    EXPECT_EQ(ASN1_item_verify(ASN1_ITEM_rptr(X509AC_INFO), decoded->algor, decoded->signature, decoded->info,
                               X509_get0_pubkey(ca.get())),
              1);

    AcPtr copy(QOpenSSL::copyX509AC(ac.get()));
    ASSERT_TRUE(copy);
    ac.reset();
    EXPECT_EQ(QOpenSSL::X509ACToBuffer(copy.get(), QOPENSSL_DER), der);

    // A v1Form issuer without a directoryName has no issuer name.
    X509AC_ISSUER_free(copy->info->issuer);
    copy->info->issuer = X509AC_ISSUER_new();
    // Type 0 selects the v1Form member of the union, so the type and the list must be set
    // together. Both now belong to copy and are released with it.
    copy->info->issuer->type = 0;
    copy->info->issuer->d.v1Form = GENERAL_NAMES_new();
    EXPECT_EQ(X509AC_get_issuer_name(copy.get()), nullptr);
    GENERAL_NAME* dir = GENERAL_NAME_new();
    // The name is duplicated because dir takes ownership while user keeps its subject. Using the
    // holder's name, not the CA's, sets the result apart from the issuer compared earlier.
    GENERAL_NAME_set0_value(dir, GEN_DIRNAME, X509_NAME_dup(X509_get_subject_name(user.get())));
    sk_GENERAL_NAME_push(copy->info->issuer->d.v1Form, dir);
    EXPECT_EQ(X509_NAME_cmp(X509AC_get_issuer_name(copy.get()), X509_get_subject_name(user.get())), 0);
    EXPECT_EQ(X509AC_get_issuer_name(nullptr), nullptr);
    EXPECT_EQ(X509AC_get_serial_number(nullptr), nullptr);

    // Well-formed DER, a SEQUENCE holding the INTEGER 1, but without the fields of an attribute
    // certificate, so it is the structure that must be refused.
    const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    in = junk;
    EXPECT_EQ(d2i_X509AC(nullptr, &in, sizeof junk), nullptr);
}

TEST(QOpenSSLSetUp, InitializeOffersLegacyCiphersAndTheReportNamesTheLibrary)
{
    EXPECT_EQ(QOpenSSL::initialize(), 0);
    EXPECT_EQ(QOpenSSL::finalize(), 0);
    // RC2 comes from OpenSSL's legacy provider, so the fetch succeeds just when that provider is
    // loaded. It runs after finalize(), so the cipher must still be on offer then.
    EVP_CIPHER* rc2 = EVP_CIPHER_fetch(nullptr, "RC2-40-CBC", nullptr);
    EXPECT_NE(rc2, nullptr);
    EVP_CIPHER_free(rc2);

    QTemporaryDir dir;
    const QString text = debugLogOf(dir.filePath("zedka.log"), [] { QOpenSSL::printInformation(); });
    EXPECT_TRUE(text.contains("Print OpenSSL and SSLeay information")) << qPrintable(text);
    EXPECT_TRUE(text.contains(QString("OpenSSL version text:  %1").arg(OPENSSL_VERSION_TEXT)))
        << qPrintable(text);
    EXPECT_TRUE(text.contains(QString("OpenSSL version number:  %1").arg(qulonglong(OPENSSL_VERSION_NUMBER))))
        << qPrintable(text);
    EXPECT_TRUE(text.contains(QString("SSLeay version:  %1").arg(OpenSSL_version(OPENSSL_VERSION))))
        << qPrintable(text);
    // The report has a fixed number of debug lines; adding or dropping one in printInformation()
    // means changing this count.
    EXPECT_EQ(text.count("[DEBUG]"), 11) << qPrintable(text);
}
} // namespace

} // namespace qopenssl_test
