// The attribute-certificate object: reading, writing, getters and the issuer check.
#include "AcBuilder.h"
#include "OpenSslFixtures.h"
#include "QACertificate.h"
#include "QOpenSSL.h"
#include "ResultCodes.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace
{
// The certificates used by the tests in this file. The authority issues the holder's certificate,
// while the third one stands alone, so it can serve as a certificate that did not issue the
// attribute certificate.
struct Pki
{
    // Members are initialised in declaration order and the certificates below call get() on these
    // keys, so the keys must stay declared first.
    PKeyPtr caKey = makeKey(), holderKey = makeKey(), otherKey = makeKey();
    X509Ptr ca = makeCertificate("Attribute Authority", caKey.get(), nullptr, nullptr, 1, true);
    // Serial 5 comes back in HolderLabels as "02:01:05", the DER INTEGER with tag 02, length 01
    // and value 05. Changing it here breaks those expected labels.
    X509Ptr holder = makeCertificate("Holder", holderKey.get(), ca.get(), caKey.get(), 5, false);
    X509Ptr other = makeCertificate("Other", otherKey.get(), nullptr, nullptr, 2, true);
};

// The static is built on the first call and then shared by the tests, so keys and certificates are
// generated once per run. A test must not modify what it gets from here, or later tests would see
// the change.
Pki& pki()
{
    static Pki instance;
    return instance;
}

// Builds a new attribute certificate naming the shared holder and signed by the shared authority.
// ECDSA signatures normally differ from one signing to the next, so a test that compares encodings
// must keep one object and not call this twice.
X509AcPtr makeAc()
{
    AcSpec spec;
    spec.holder = pki().holder.get();
    spec.issuer = pki().ca.get();
    spec.issuerKey = pki().caKey.get();
    // Needs two bytes, so PlainGetters can check the byte order: 0x1234 is expected as 12 then 34.
    spec.serial = 0x1234;
    // Seconds since the epoch. PlainGetters compares against the same two numbers, so they are
    // fixed and not taken from the clock.
    spec.notBefore = 1700000000;
    spec.notAfter = 1900000000;
    return buildAttributeCertificate(spec);
}

QByteArray der(X509AC* ac)
{
    return QOpenSSL::X509ACToBuffer(ac, QOPENSSL_DER);
}

// Encodes the structure as it stands now and reads it back, so changes a test made in memory reach
// the object through the parser. EXPECT is used because the ASSERT macros return without a value
// and cannot be used in a function that returns one; after a failed open the object is still
// handed back.
QACertificate opened(X509AC* ac)
{
    QACertificate object;
    EXPECT_EQ(object.open(der(ac), QOPENSSL_DER), 0u);
    return object;
}
} // namespace

// Checks which inputs open accepts, first from memory and then by path. PEM text is accepted when
// the format says DER, but refused when the format says PEM.
TEST(QACertificate, OpenFromDataAndFiles)
{
    X509AcPtr ac = makeAc();
    const QByteArray pem = QOpenSSL::X509ACToBuffer(ac.get(), QOPENSSL_PEM);
    // The PEM rows and the files below mean nothing if this encoding failed, so the test stops
    // here in that case.
    ASSERT_TRUE(pem.startsWith("-----BEGIN ATTRIBUTE CERTIFICATE-----"));
    PKeyPtr key = makeKey();
    // A signed revocation list is a DER structure of another type, which separates "not an
    // attribute certificate" from "not DER".
    X509_CRL* crl = X509_CRL_new();
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(pki().ca.get()));
    X509_CRL_sign(crl, pki().caKey.get(), EVP_sha256());
    // A null pointer tells i2d_X509_CRL to allocate the buffer itself, so it has to be released
    // with OPENSSL_free.
    unsigned char* crlDer = nullptr;
    const int crlLength = i2d_X509_CRL(crl, &crlDer);
    // This constructor copies the bytes, which is why the OpenSSL buffer can be freed straight
    // after.
    const QByteArray crlBytes(reinterpret_cast<const char*>(crlDer), crlLength);
    OPENSSL_free(crlDer);
    X509_CRL_free(crl);

    struct Row
    {
        const char* name;
        QByteArray data;
        int format;
        quint32 expected;
    };
    // The cut row keeps 40 bytes of a structure whose outer length promises more, so the parser
    // runs out of input.
    const std::vector<Row> rows = {
        {"DER", der(ac.get()), QOPENSSL_DER, 0},
        {"PEM", pem, QOPENSSL_DER, 0},
        {"PEM with format 32", pem, QOPENSSL_PEM, ZEDKA_INVALID_FORMAT},
        {"empty", QByteArray(), QOPENSSL_DER, ZEDKA_INVALID_FORMAT},
        {"a CRL", crlBytes, QOPENSSL_DER, ZEDKA_INVALID_FORMAT},
        {"a certificate", QOpenSSL::X509ToBuffer(pki().ca.get(), QOPENSSL_DER), QOPENSSL_DER,
         ZEDKA_INVALID_FORMAT},
        {"cut short", der(ac.get()).left(40), QOPENSSL_DER, ZEDKA_INVALID_FORMAT},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        QACertificate object;
        // The object is filled with a good certificate first. Without this, the isEmpty check
        // after a failed open would pass even if open left the old content in place.
        ASSERT_EQ(object.open(der(ac.get()), QOPENSSL_DER), 0u);
        EXPECT_EQ(object.open(row.data, row.format), row.expected);
        // A failed open leaves the object empty.
        EXPECT_EQ(object.isEmpty(), row.expected != 0);
        if (row.expected == 0)
        {
            // The DER and the PEM row are both compared with the DER encoding, so data() does not
            // depend on the form the input had.
            EXPECT_EQ(object.data(), der(ac.get()));
        }
    }

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct FileRow
    {
        const char* fileName;
        quint32 expected;
    };
    // The files get the same good PEM text, so the result depends on the path: the P7B extension
    // is refused whatever the content, and the file in a missing directory cannot be read.
    for (const FileRow& row : std::vector<FileRow>{
             {"ac.pem", 0}, {"ac.P7B", ZEDKA_INVALID_FORMAT}, {"missing/ac.pem", ZEDKA_FILE_ACCESS_FAILED}})
    {
        SCOPED_TRACE(row.fileName);
        const QString path = dir.filePath(row.fileName);
        QFile file(path);
        // Fails for "missing/ac.pem" because QFile does not create directories. The write is then
        // skipped, and the open below meets a path that does not exist.
        if (file.open(QIODevice::WriteOnly))
            file.write(pem);
        file.close();
        QACertificate object;
        EXPECT_EQ(object.open(path), row.expected);
    }
}

TEST(QACertificate, SaveWritesTheCertificateAlone)
{
    X509AcPtr ac = makeAc();
    QACertificate object;
    ASSERT_EQ(object.open(ac.get(), nullptr), 0u);
    // Puts a certificate in the stack so the comparison below can show that save leaves it out of
    // the output.
    object.addCACertificate(pki().ca.get());
    // The existing content shows that save appends to the array and does not replace it.
    QByteArray out("prefix");
    EXPECT_EQ(object.save(out, QOPENSSL_DER), 0u);
    EXPECT_EQ(out, QByteArray("prefix") + der(ac.get()));
    QTemporaryDir dir;
    const QString path = dir.filePath("saved.pem");
    EXPECT_EQ(object.save(path, QOPENSSL_PEM), 0u);
    QACertificate back;
    // No format is passed when reading by path, so this also covers open recognising the PEM text
    // that save wrote.
    ASSERT_EQ(back.open(path), 0u);
    EXPECT_EQ(back.data(), object.data());
    // The argument selects the digest, which shows in the length: 20 bytes for 1 and 16 bytes for
    // 2.
    EXPECT_EQ(back.digest(1).size(), 20);
    EXPECT_EQ(back.digest(2).size(), 16);
    // The parent directories do not exist, and save reports that as a file access failure instead
    // of creating them.
    EXPECT_EQ(object.save(dir.filePath("no/such/dir"), QOPENSSL_DER), quint32(ZEDKA_FILE_ACCESS_FAILED));
}

TEST(QACertificate, PlainGetters)
{
    X509AcPtr ac = makeAc();
    QACertificate object = opened(ac.get());
    EXPECT_EQ(object.getVersion(), "V2");
    // The length is given explicitly so the expected value is exactly two bytes, with no sign or
    // padding byte in front.
    EXPECT_EQ(object.getSerialNumber(), QByteArray("\x12\x34", 2));
    EXPECT_EQ(object.getNotBefore(), QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC));
    EXPECT_EQ(object.getNotAfter(), QDateTime::fromSecsSinceEpoch(1900000000, Qt::UTC));
    QVector<QString> keys, values;
    // Fills two parallel vectors, one entry per part of the name, in the order the name holds
    // them.
    object.getIssuer(keys, values);
    EXPECT_EQ(values, (QVector<QString>{"Attribute Authority", "Dunvale Test"}));
    EXPECT_TRUE(object.getSignatureAlgorithm().contains("ecdsa-with-SHA256"));
    // No extensions at all.
    EXPECT_EQ(object.getExtensionsCount(), -1);
    // A missing extension gives an empty result here, not an error code.
    EXPECT_TRUE(object.getFriendlyName().isEmpty());
    EXPECT_TRUE(object.getUrlOCSP().isEmpty());
}

// Calls the getters on an object that was never opened. They must return null, empty or zero
// values without touching the absent certificate, and calls that report a status return
// ZEDKA_ITEM_MISSING.
TEST(QACertificate, EmptyObjectGivesNullValues)
{
    QACertificate object;
    QVector<QString> keys, values;
    EXPECT_TRUE(object.isEmpty());
    EXPECT_TRUE(object.getVersion().isNull());
    EXPECT_TRUE(object.getSerialNumber().isEmpty());
    EXPECT_FALSE(object.getNotBefore().isValid());
    EXPECT_EQ(object.getIssuer(keys, values), 0);
    EXPECT_TRUE(object.getHolder_entityName().isNull());
    EXPECT_TRUE(object.getHolderLabel().isNull());
    EXPECT_EQ(object.getAttributesCount(), 0);
    EXPECT_EQ(object.getAttribute(0), nullptr);
    // -1 means there is no extension list, so callers must not treat the count as an unsigned
    // size. The attribute count above is 0 in the same situation.
    EXPECT_EQ(object.getExtensionsCount(), -1);
    EXPECT_EQ(object.getExtension(keys, values, 0), quint32(ZEDKA_ITEM_MISSING));
    EXPECT_TRUE(keys.isEmpty() && values.isEmpty());
    EXPECT_TRUE(object.data().isEmpty());
    // The cast selects the overload that takes an X509AC pointer; a bare nullptr does not name one
    // type.
    EXPECT_EQ(object.open(static_cast<X509AC*>(nullptr), nullptr), quint32(ZEDKA_ITEM_MISSING));
    EXPECT_EQ(object.validate(), quint32(ZEDKA_ITEM_MISSING));
}

// Checks how the holder label is chosen. An entity name wins, even an unusable one, which then
// gives "Invalid entity name"; without an entity the base certificate ID is used; with neither,
// the label is "User".
TEST(QACertificate, HolderLabels)
{
    struct Row
    {
        const char* name;
        // Edits the holder of a fresh attribute certificate before it is encoded, so a row states
        // how it differs from the default holder.
        std::function<void(X509AC_HOLDER*)> shape;
        QString entityName;
        QString baseCertificateID;
        QByteArray label;
    };
    const std::vector<Row> rows = {
        {"baseCertID with serial 5", [](X509AC_HOLDER*) {}, "", "02:01:05", "02:01:05"},
        {"objectDigestInfo only",
         [](X509AC_HOLDER* h)
         {
             // The pointer must be cleared after the free. Otherwise the encoder would read freed
             // memory, and freeing the attribute certificate would release it a second time.
             X509AC_ISSUER_SERIAL_free(h->baseCertID);
             h->baseCertID = nullptr;
             h->objectDigestInfo = X509AC_OBJECT_DIGESTINFO_new();
             ASN1_ENUMERATED_set(h->objectDigestInfo->type, 0);
             X509_ALGOR_set0(h->objectDigestInfo->algor, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
         },
         "", "", "User"},
        {"entity name",
         [](X509AC_HOLDER* h)
         {
             h->entity = GENERAL_NAMES_new();
             GENERAL_NAME* name = GENERAL_NAME_new();
             // The general name takes ownership of the X509_NAME, hence release(). The push below
             // then hands the general name to the stack, so freeing the attribute certificate
             // frees the whole chain.
             GENERAL_NAME_set0_value(name, GEN_DIRNAME, makeName({{"CN", "Ana"}}).release());
             sk_GENERAL_NAME_push(h->entity, name);
         },
         "Ana", "02:01:05", "Ana"},
        {"entity without a usable name",
         [](X509AC_HOLDER* h)
         {
             h->entity = GENERAL_NAMES_new();
             GENERAL_NAME* name = GENERAL_NAME_new();
             // A name with no entries is valid to encode but offers no text to show.
             GENERAL_NAME_set0_value(name, GEN_DIRNAME, X509_NAME_new());
             sk_GENERAL_NAME_push(h->entity, name);
         },
         "Invalid entity name", "02:01:05", "Invalid entity name"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        X509AcPtr ac = makeAc();
        // The holder changes after signing, so the signature no longer matches. The open is still
        // expected to succeed, which means open does not verify signatures.
        row.shape(ac->info->holder);
        QACertificate object = opened(ac.get());
        EXPECT_EQ(object.getHolder_entityName(), row.entityName);
        EXPECT_EQ(object.getHolder_baseCertificateID(), row.baseCertificateID);
        EXPECT_EQ(object.getHolderLabel(), row.label);
    }
}

TEST(QACertificate, ExtensionsAndFriendlyName)
{
    X509AcPtr ac = makeAc();
    // Appends one extension with the given raw DER value; -1 places it last, so the order of the
    // calls below fixes the indexes. The local objects are freed afterwards, which relies on the
    // certificate holding its own copy.
    auto add = [&](const char* oid, const QByteArray& value)
    {
        // The 1 restricts parsing to dotted numbers, so names are not looked up.
        ASN1_OBJECT* type = OBJ_txt2obj(oid, 1);
        ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(value.constData()), value.size());
        X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, type, 0, data);
        X509AC_add_ext(ac.get(), ext, -1);
        X509_EXTENSION_free(ext);
        ASN1_OCTET_STRING_free(data);
        ASN1_OBJECT_free(type);
    };
    add("1.3.6.1.5.5.7.1.1", QByteArray::fromHex("3016301406082b060105050730018608687474703a2f2f61"));
    add("1.2.840.113549.1.9.20", QByteArray::fromHex("0c054dc3bc6c6c")); // UTF8String "Mül"+"l"
    add("1.2.3.4.5", QByteArray::fromHex("0405616200637a"));             // OCTET STRING "ab\0cz"
    add("2.16.76.2.3.6.4", QByteArray::fromHex("1e0400410042"));         // BMPString "AB"
    QACertificate object = opened(ac.get());
    EXPECT_EQ(object.getExtensionsCount(), 4);
    EXPECT_EQ(object.getUrlOCSP(), QByteArray("http://a"));
    // The first matching extension in order wins.
    EXPECT_EQ(object.getFriendlyName(), QByteArray::fromHex("4dc3bc6c6c"));

    struct Row
    {
        int index;
        quint32 expected;
        QString name;
        QString value;
    };
    // Index 0 exists but gives ZEDKA_ITEM_MISSING because its value is not a plain string. Index 2
    // has no known name, so the dotted number is used, and its text stops at the zero byte: 61 62
    // 00 63 7a becomes "ab". Index 4 is one past the last of the four.
    for (const Row& row : std::vector<Row>{{0, ZEDKA_ITEM_MISSING, "", ""},
                                           {1, 0, "friendlyName", QString::fromUtf8("Müll")},
                                           {2, 0, "1.2.3.4.5", "ab"},
                                           {4, ZEDKA_ITEM_MISSING, "", ""}})
    {
        SCOPED_TRACE(row.index);
        QVector<QString> names, values;
        EXPECT_EQ(object.getExtension(names, values, row.index), row.expected);
        if (row.expected == 0)
        {
            EXPECT_EQ(names, QVector<QString>{row.name});
            EXPECT_EQ(values, QVector<QString>{row.value});
        }
        else
            EXPECT_TRUE(names.isEmpty() && values.isEmpty());
    }
}

// Builds six attributes and reads them back as text. The order in which they are added gives the
// indexes 0 to 5 used below, so a new attribute belongs at the end.
TEST(QACertificate, AttributeTexts)
{
    X509AcPtr ac = makeAc();
    // authenticationInfo with two values, the second without authInfo.
    SvceAuthInfo* info = SvceAuthInfo_new();
    // SvceAuthInfo_new allocates these two mandatory fields, so they are freed before being
    // replaced or they would leak.
    GENERAL_NAME_free(info->service);
    GENERAL_NAME_free(info->ident);
    info->service = uriName("http://svc");
    info->ident = uriName("urn:me");
    info->authInfo = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(info->authInfo, reinterpret_cast<const unsigned char*>("pw"), 2);
    X509_ATTRIBUTE* auth = X509_ATTRIBUTE_create(NID_id_aca_authenticationInfo, V_ASN1_SEQUENCE,
                                                 encoded(info, ASN1_ITEM_rptr(SvceAuthInfo)));
    ASN1_OCTET_STRING_free(info->authInfo);
    // Null marks the optional field as absent for the next encoding and keeps SvceAuthInfo_free
    // from freeing it again.
    info->authInfo = nullptr;
    // Longer than the first value: a SET OF is ordered by its encodings.
    GENERAL_NAME_free(info->service);
    // The first value has 24 content bytes (12 for service, 8 for ident, 4 for authInfo) and this
    // one 37 (29 and 8). The length byte after the tag is therefore smaller in the first, which
    // keeps it at value index 0.
    info->service = uriName("http://svc/a-longer-address");
    X509AC_attr_add_SvceAuthInfo(auth, info);
    X509AC_add_attr(ac.get(), auth);
    X509_ATTRIBUTE_free(auth);
    // Reuses info in its present state, so this attribute has the longer address and no authInfo.
    X509AC_add_attr_by_NID(ac.get(), NID_id_aca_accessIdentity, V_ASN1_SEQUENCE,
                           encoded(info, ASN1_ITEM_rptr(SvceAuthInfo)));
    SvceAuthInfo_free(info);

    IetfAttrSyntax* ietf = IetfAttrSyntax_new();
    auto* oid = reinterpret_cast<IetfAttrSyntaxV*>(ASN1_item_new(ASN1_ITEM_rptr(IetfAttrSyntaxV)));
    // type selects the union member and must match the one filled in, because both encoding and
    // freeing go by it: 0 for octets, 1 for oid, 2 for string.
    oid->type = 1;
    oid->value.oid = OBJ_txt2obj("1.2.3.4", 1);
    auto* text = reinterpret_cast<IetfAttrSyntaxV*>(ASN1_item_new(ASN1_ITEM_rptr(IetfAttrSyntaxV)));
    text->type = 2;
    text->value.string = ASN1_UTF8STRING_new();
    ASN1_STRING_set(text->value.string, "M\xc3\xbcller", -1);
    auto* octets = reinterpret_cast<IetfAttrSyntaxV*>(ASN1_item_new(ASN1_ITEM_rptr(IetfAttrSyntaxV)));
    octets->type = 0;
    octets->value.octets = ASN1_OCTET_STRING_new();
    // Four bytes with a zero in the middle; the text expected for them below is "id".
    ASN1_OCTET_STRING_set(octets->value.octets, reinterpret_cast<const unsigned char*>("id\0x"), 4);
    // The stack takes ownership of the three values, so IetfAttrSyntax_free releases them. Their
    // order here is the order of the expected texts.
    sk_IetfAttrSyntaxV_push(ietf->values, oid);
    sk_IetfAttrSyntaxV_push(ietf->values, text);
    sk_IetfAttrSyntaxV_push(ietf->values, octets);
    ietf->policyAuthority = GENERAL_NAMES_new();
    sk_GENERAL_NAME_push(ietf->policyAuthority, uriName("http://policy"));
    X509AC_add_attr_by_NID(ac.get(), NID_id_aca_group, V_ASN1_SEQUENCE,
                           encoded(ietf, ASN1_ITEM_rptr(IetfAttrSyntax)));
    // Same content as the group attribute. The two expected rows differ in one place: the value
    // for "10005" is empty for the group and "Present" for the charging identity.
    X509AC_add_attr_by_NID(ac.get(), NID_id_aca_chargingIdentity, V_ASN1_SEQUENCE,
                           encoded(ietf, ASN1_ITEM_rptr(IetfAttrSyntax)));
    IetfAttrSyntax_free(ietf);

    RoleSyntax* role = RoleSyntax_new();
    GENERAL_NAME_free(role->roleName);
    role->roleName = uriName("urn:role:admin");
    X509AC_add_attr_by_NID(ac.get(), NID_role, V_ASN1_SEQUENCE, encoded(role, ASN1_ITEM_rptr(RoleSyntax)));
    RoleSyntax_free(role);

    // A type the library does not know, holding general names under another tag.
    ASN1_OBJECT* unknownType = OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1);
    ASN1_STRING* holderData = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    // Ten bytes: 31 08 opens a set with eight bytes of content, and 86 06 is a URI general name
    // with the six characters "http:x".
    ASN1_STRING_set(holderData, "\x31\x08\x86\x06http:x", 10);
    // With length -1 the data argument is taken as an ASN1_STRING and copied, so the local string
    // and type can be freed below.
    X509_ATTRIBUTE* unknown =
        X509_ATTRIBUTE_create_by_OBJ(nullptr, unknownType, V_ASN1_SEQUENCE, holderData, -1);
    X509AC_add_attr(ac.get(), unknown);
    X509_ATTRIBUTE_free(unknown);
    ASN1_STRING_free(holderData);
    ASN1_OBJECT_free(unknownType);

    QACertificate object = opened(ac.get());
    ASSERT_EQ(object.getAttributesCount(), 6);
    struct Row
    {
        int index;
        int nid;
        // Two pairs of parallel vectors: item keys with item values, and name keys with name
        // values.
        QVector<QString> itemKeys, itemValues, nameKeys, nameValues;
    };
    // In row 0 the item "10001" carries the value index, 0 and then 1, and "10003" follows the
    // value that has authInfo. Its names list ident, then "10002", then service. The role row is
    // empty because getRole supplies that text.
    const std::vector<Row> rows = {
        {0,
         NID_id_aca_authenticationInfo,
         {"10001", "10003", "10001"},
         {"0", "Present", "1"},
         {"6", "10002", "6", "6", "10002", "6"},
         {"urn:me", "", "http://svc", "urn:me", "", "http://svc/a-longer-address"}},
        {1,
         NID_id_aca_accessIdentity,
         {"10001"},
         {"0"},
         {"10004", "10002", "6"},
         {"Present", "Present", "http://svc/a-longer-address"}},
        {2,
         NID_id_aca_group,
         {"10005", "10006", "10006", "10006"},
         {"", "1.2.3.4", QString::fromUtf8("Müller"), "id"},
         {"6"},
         {"http://policy"}},
        {3,
         NID_id_aca_chargingIdentity,
         {"10005", "10006", "10006", "10006"},
         {"Present", "1.2.3.4", QString::fromUtf8("Müller"), "id"},
         {"6"},
         {"http://policy"}},
        {4, NID_role, {}, {}, {}, {}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.index);
        EXPECT_EQ(object.getAttributeNID(row.index), row.nid);
        // New vectors for each row, since the getters add to what they are given.
        QVector<QString> itemKeys, itemValues, nameKeys, nameValues;
        EXPECT_EQ(object.getAttributes(itemKeys, itemValues, nameKeys, nameValues, row.index, row.nid), 0);
        EXPECT_EQ(itemKeys, row.itemKeys);
        EXPECT_EQ(itemValues, row.itemValues);
        EXPECT_EQ(nameKeys, row.nameKeys);
        EXPECT_EQ(nameValues, row.nameValues);
    }
    EXPECT_EQ(object.getAttributeValueCount(0), 2);

    // The vectors are kept across both getRole calls, so the second call can be seen to add
    // nothing.
    QVector<QString> nameKeys, nameValues, authorityKeys, authorityValues;
    object.getRole(nameKeys, nameValues, authorityKeys, authorityValues, object.getAttribute(4), 0);
    EXPECT_EQ(nameValues, QVector<QString>{"urn:role:admin"});
    EXPECT_TRUE(authorityKeys.isEmpty());
    // Not a RoleSyntax: nothing added.
    object.getRole(nameKeys, nameValues, authorityKeys, authorityValues, object.getAttribute(2), 0);
    EXPECT_EQ(nameValues.size(), 1);

    // A type without a NID in the library is reported as 10008.
    EXPECT_EQ(object.getAttributeNID(5), 10008);
    QVector<QString> keys, values;
    // Taken before the text is read, to show that parsing the unusual tag does not alter the
    // stored certificate.
    const QByteArray before = object.data();
    object.getAttributeValuesText(keys, values, object.getAttribute(5), 0);
    EXPECT_EQ(keys, QVector<QString>{"6"});
    EXPECT_EQ(values, QVector<QString>{"http:x"});
    EXPECT_EQ(object.data(), before);
    // The attribute has one value, so value index 1 is out of range and the vectors keep their
    // single entry.
    object.getAttributeValuesText(keys, values, object.getAttribute(5), 1);
    EXPECT_EQ(keys.size(), 1);
}

TEST(QACertificate, IssuerCheckAndCaStackCopies)
{
    X509AcPtr ac = makeAc();
    QACertificate object = opened(ac.get());
    // False means the certificate is the issuer of the attribute certificate. True means it is
    // not, and a null pointer counts as not, so callers must read the result that way round.
    EXPECT_FALSE(object.isCACertificate(pki().ca.get()));
    EXPECT_TRUE(object.isCACertificate(pki().other.get()));
    EXPECT_TRUE(object.isCACertificate(static_cast<X509*>(nullptr)));

    {
        // Key and certificate are destroyed at the end of this block. The stack must hold its own
        // copy or reference, which reading the subject name further down depends on.
        PKeyPtr key = makeKey();
        X509Ptr transient = makeCertificate("Transient", key.get(), nullptr, nullptr, 9, true);
        object.addCACertificate(transient.get());
        object.addCACertificate(pki().ca.get());
    }
    ASSERT_EQ(sk_X509_num(object.getCAStack()), 2);
    // Inserted at the front.
    EXPECT_EQ(X509_cmp(sk_X509_value(object.getCAStack(), 0), pki().ca.get()), 0);
    EXPECT_NE(X509_get_subject_name(sk_X509_value(object.getCAStack(), 1)), nullptr);

    QACertificate copy(object);
    EXPECT_EQ(copy.data(), object.data());
    EXPECT_EQ(sk_X509_num(copy.getCAStack()), 2);
    QACertificate& same = copy;
    // same refers to copy, so this is a self-assignment. An operator that released its content
    // before copying would lose both certificate and stack here.
    copy = same;
    EXPECT_EQ(copy.data(), object.data());
    EXPECT_EQ(sk_X509_num(copy.getCAStack()), 2);
    // The arguments belong to the object being opened, so open has to secure them before it drops
    // its old content.
    copy.open(copy.getX509AC(), copy.getCAStack());
    EXPECT_EQ(copy.data(), object.data());
    EXPECT_EQ(sk_X509_num(copy.getCAStack()), 2);
    // Assigning an empty object must clear the target and not leave its old certificate behind.
    copy = QACertificate();
    EXPECT_TRUE(copy.isEmpty());
}
