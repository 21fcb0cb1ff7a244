// The attribute-certificate viewer, its value texts, the synchronisation dialog and the
// main window's attribute-certificate details, over real widgets and the fake module.
#include "AcBuilder.h"
#include "LoopbackServer.h"
#include "NextModal.h"
#include "OcspAnswers.h"
#include "OpenSslFixtures.h"
#include "OpensslTool.h"
#include "PagesFixture.h"
#include "PathView.h"
#include "VerificationTexts.h"
#include "QACertificate.h"
#include "QMessageDialog.h"
#include "QOpenSSL.h"
#include "QSystemCertificate.h"
#include "QWaitDialog.h"
#include "QZedkaBalloonTip.h"
#include "certificates/AttributeCertificateDialog.h"
#include "certificates/QViewAttrCertificateDialog.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>

namespace
{
void addServiceInfo(X509AC* ac, int nid, bool withAuthInfo)
{
    SvceAuthInfo* info = SvceAuthInfo_new();
    // SvceAuthInfo_new already allocates the mandatory service and ident names, so both are freed
    // before new ones take their places; otherwise they would leak.
    GENERAL_NAME_free(info->service);
    GENERAL_NAME_free(info->ident);
    info->service = uriName("http://svc");
    info->ident = uriName("urn:me");
    // authInfo is optional in the structure and stays null unless asked for. The viewer's summary
    // shows the difference: "0, Present" with it and "0" without.
    if (withAuthInfo)
    {
        info->authInfo = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(info->authInfo, reinterpret_cast<const unsigned char*>("pw"), 2);
    }
    X509AC_add_attr_by_NID(ac, nid, V_ASN1_SEQUENCE, encoded(info, ASN1_ITEM_rptr(SvceAuthInfo)));
    SvceAuthInfo_free(info);
}

void addIetf(X509AC* ac, int nid, const char* text)
{
    IetfAttrSyntax* ietf = IetfAttrSyntax_new();
    auto* oid = reinterpret_cast<IetfAttrSyntaxV*>(ASN1_item_new(ASN1_ITEM_rptr(IetfAttrSyntaxV)));
    // IetfAttrSyntaxV is an ASN.1 CHOICE: type selects which member of the union is encoded, so it
    // must agree with the member set next. Here 1 goes with value.oid, and below 2 goes with
    // value.string.
    oid->type = 1;
    oid->value.oid = OBJ_txt2obj("1.2.3.4", 1);
    auto* utf8 = reinterpret_cast<IetfAttrSyntaxV*>(ASN1_item_new(ASN1_ITEM_rptr(IetfAttrSyntaxV)));
    utf8->type = 2;
    utf8->value.string = ASN1_UTF8STRING_new();
    // A length of -1 takes the text up to its terminating zero and copies it, so a caller may pass
    // the buffer of a temporary, as the long group case does.
    ASN1_STRING_set(utf8->value.string, text, -1);
    // The stack takes over both values, and IetfAttrSyntax_free releases them with the rest. The
    // order of the pushes is the order of the rows: the OID first, then the text.
    sk_IetfAttrSyntaxV_push(ietf->values, oid);
    sk_IetfAttrSyntaxV_push(ietf->values, utf8);
    ietf->policyAuthority = GENERAL_NAMES_new();
    sk_GENERAL_NAME_push(ietf->policyAuthority, uriName("http://policy"));
    X509AC_add_attr_by_NID(ac, nid, V_ASN1_SEQUENCE, encoded(ietf, ASN1_ITEM_rptr(IetfAttrSyntax)));
    IetfAttrSyntax_free(ietf);
}

// One role attribute with a value per name; an authority on each when given.
void addRoles(X509AC* ac, std::vector<const char*> names, const char* authority)
{
    // Null until the first name creates the attribute, which is how the loop tells the first value
    // from the later ones. The callers therefore pass at least one name.
    X509_ATTRIBUTE* attribute = nullptr;
    for (const char* name : names)
    {
        RoleSyntax* role = RoleSyntax_new();
        // RoleSyntax_new allocates the mandatory roleName but leaves the optional roleAuthority
        // null, so only the name is freed before being replaced, while the authority list has to
        // be created.
        GENERAL_NAME_free(role->roleName);
        role->roleName = uriName(name);
        if (authority != nullptr)
        {
            role->roleAuthority = GENERAL_NAMES_new();
            sk_GENERAL_NAME_push(role->roleAuthority, uriName(authority));
        }
        // The first role makes the attribute and later ones are added to that same attribute. Two
        // names thus give one attribute with two values, not two attributes, which is what the
        // case with urn:a and urn:b relies on.
        if (attribute == nullptr)
            attribute =
                X509_ATTRIBUTE_create(NID_role, V_ASN1_SEQUENCE, encoded(role, ASN1_ITEM_rptr(RoleSyntax)));
        else
            X509AC_attr_add_RoleSyntax(attribute, role);
        RoleSyntax_free(role);
    }
    X509AC_add_attr(ac, attribute);
    X509_ATTRIBUTE_free(attribute);
}

// A type the library does not know, holding general names.
void addHolderData(X509AC* ac, const std::string& uri)
{
    ASN1_OBJECT* type = OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1);
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    sk_GENERAL_NAME_push(names, uriName(uri.c_str()));
    // With a null pointer i2d allocates the output buffer itself. ASN1_STRING_set then copies the
    // bytes, so the buffer is released with OPENSSL_free as soon as the string holds them.
    unsigned char* der = nullptr;
    const int length = i2d_GENERAL_NAMES(names, &der);
    GENERAL_NAMES_free(names);
    ASN1_STRING* value = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    ASN1_STRING_set(value, der, length);
    OPENSSL_free(der);
    // A length of -1 says that the data is a ready ASN1_STRING rather than raw bytes, and OpenSSL
    // duplicates it together with the type. Both originals therefore remain this function's to
    // free.
    X509_ATTRIBUTE* attribute = X509_ATTRIBUTE_create_by_OBJ(nullptr, type, V_ASN1_SEQUENCE, value, -1);
    X509AC_add_attr(ac, attribute);
    X509_ATTRIBUTE_free(attribute);
    ASN1_STRING_free(value);
    ASN1_OBJECT_free(type);
}

// Adds a non-critical extension. The value must already be the DER of the extension's content,
// since it is only wrapped in the octet string: 0c0132, for example, is a UTF8String holding "2".
void addExtension(X509AC* ac, const char* oid, const QByteArray& value)
{
    ASN1_OBJECT* type = OBJ_txt2obj(oid, 1);
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(value.constData()), value.size());
    // The extension gets copies of the type and the data, which is why all three objects are freed
    // here after it has been added.
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, type, 0, data);
    X509AC_add_ext(ac, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(data);
    ASN1_OBJECT_free(type);
}

// The chain the tests share: a root, a CA below it and an end certificate. Members are initialised
// in the order of their declaration, so the keys must stay above the certificates and each issuer
// above what it signs.
struct Pki
{
    PKeyPtr rootKey = makeKey(), caKey = makeKey(), holderKey = makeKey();
    X509Ptr root = makeCertificate("Road Root", rootKey.get(), nullptr, nullptr, 1, true);
    X509Ptr ca = makeCertificate("Road CA", caKey.get(), root.get(), rootKey.get(), 2, true);
    // Serial 3 is what the Holder row shows as "03", and AcHolderTest gives another certificate
    // the same serial on purpose.
    X509Ptr holder = makeCertificate("Road User", holderKey.get(), ca.get(), caKey.get(), 3, false);
};

// The keys and certificates are made on first use and then kept for the whole test process, so key
// generation is paid for once. Since every test sees the same objects, a test that needs a changed
// certificate makes its own, as AcExpiredIssuerTest does.
Pki& pki()
{
    static Pki instance;
    return instance;
}

// An attribute certificate of `issuer` for `holder`, valid from an hour ago for a day.
X509AcPtr acBy(X509* holder, X509* issuer, EVP_PKEY* issuerKey, long serial, const char* ocsp = nullptr)
{
    AcSpec spec;
    spec.holder = holder;
    spec.issuer = issuer;
    spec.issuerKey = issuerKey;
    spec.serial = serial;
    spec.notBefore = time(nullptr) - 3600;
    spec.notAfter = time(nullptr) + 86400;
    spec.ocspUrl = ocsp;
    X509AcPtr ac = buildAttributeCertificate(spec);
    // A non-fatal check, because the fatal ones can only be used in functions returning void. A
    // failed build is therefore returned as an empty pointer, and the tests that call this
    // directly assert on the result.
    EXPECT_TRUE(ac);
    return ac;
}

// An attribute certificate of Road CA for Road User with what `extra` adds.
QByteArray acDer(const std::function<void(X509AC*)>& extra = {}, const char* ocsp = nullptr, long serial = 7)
{
    // The default serial of 7 is relied on elsewhere: the viewer is expected to show "07", and the
    // responder's index in the good responder test lists 07.
    X509AcPtr ac = acBy(pki().holder.get(), pki().ca.get(), pki().caKey.get(), serial, ocsp);
    if (extra)
    {
        extra(ac.get());
        // What extra added is covered by the signature, so the certificate is signed again with
        // the CA's key; the signature made while building would no longer match the content.
        X509AC_sign(ac.get(), pki().caKey.get(), EVP_sha256());
    }
    return QOpenSSL::X509ACToBuffer(ac.get(), QOPENSSL_DER);
}

// Wraps the DER in the record type the viewer reads. An empty array leaves the attribute
// certificate unopened, which is how the test of an empty certificate gets its input.
std::unique_ptr<QSystemACertificate> acRecord(const QByteArray& der)
{
    auto record = std::make_unique<QSystemACertificate>();
    if (!der.isEmpty())
    {
        EXPECT_EQ(record->attributeCertificate->open(der, 16), 0u);
    }
    record->digest = record->certificate->digest(1);
    return record;
}

// Gives the first top-level row whose first column equals the name exactly, including a trailing
// colon where there is one. It returns null when there is none, so callers check the row before
// using it.
QTreeWidgetItem* topRow(QTreeWidget* tree, const QString& name)
{
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (tree->topLevelItem(i)->text(0) == name)
            return tree->topLevelItem(i);
    return nullptr;
}

// The rows below `item`, one line each: indentation by depth, the three columns, and
// the value's tool tip after a "#" when it has one.
void flatten(QTreeWidgetItem* item, int depth, QStringList& lines)
{
    // Each row is written before its own children, so the list reads like the expanded tree from
    // top to bottom. A child row Group Name with the value Sales, one level down, becomes "  Group
    // Name|Sales|".
    for (int i = 0; i < item->childCount(); ++i)
    {
        QTreeWidgetItem* child = item->child(i);
        QString line = QString(depth * 2, QLatin1Char(' ')) + child->text(0) + QLatin1Char('|') +
                       child->text(1) + QLatin1Char('|') + child->text(2);
        if (!child->toolTip(1).isEmpty())
            line += QLatin1Char('#') + child->toolTip(1);
        lines << line;
        flatten(child, depth + 1, lines);
    }
}

// A null item gives an empty list, so a missing row shows up as a failed comparison instead of a
// crash.
QStringList below(QTreeWidgetItem* item)
{
    QStringList lines;
    if (item != nullptr)
        flatten(item, 0, lines);
    return lines;
}

// Only the first column of the top-level rows, in display order, so a single comparison covers
// which rows exist and how they are ordered.
QStringList topNames(QTreeWidget* tree)
{
    QStringList names;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        names << tree->topLevelItem(i)->text(0);
    return names;
}

// A loopback TCP port bound by this test and never listened on: connections are refused.
class ClosedPort
{
  public:
    ClosedPort()
    {
        // The address is zeroed, so the port asked for is 0 and the system picks a free one;
        // getsockname then reads which it was. Should any of the calls fail, port stays 0, and the
        // test asserts that it is not.
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    // The socket stays bound for the object's whole life, which keeps the port from being given to
    // another program while the test expects a refusal. The object must therefore outlive the
    // connection attempt.
    ~ClosedPort()
    {
        if (fd >= 0)
            close(fd);
    }
    int port = 0;

  private:
    int fd = -1;
};

// Opens the viewer's dialogs with a known set of OID names. The names live in the global
// oidSettings map, so the fixture saves the map before adding to it and puts it back afterwards;
// otherwise one test's names would reach the next.
class AcViewerTest : public PagesFixture
{
  protected:
    void SetUp() override
    {
        PagesFixture::SetUp();
        if (oidSettings == nullptr)
            oidSettings = new QMap<QString, QString>();
        // The copy has to be taken before the inserts below, or TearDown would restore a map that
        // still holds the test names.
        savedOids = *oidSettings;
        oidSettings->insert(QStringLiteral("OIDS/1.2.3.4"), QStringLiteral("Test Policy"));
        oidSettings->insert(QStringLiteral("Extensions/friendlyName"), QStringLiteral("friendlyName"));
        oidSettings->insert(QStringLiteral("Extensions/1.2.3.4.6"), QStringLiteral("autonomousCert"));
        oidSettings->insert(QStringLiteral("Extensions/1.2.3.4.7"), QStringLiteral("contentVersion"));
        QMessageDialog::clearShownBoxes();
    }
    void TearDown() override
    {
        QMessageDialog::clearShownBoxes();
        *oidSettings = savedOids;
        PagesFixture::TearDown();
    }
    // Finds a widget by its object name. The check is non-fatal and the result is returned even
    // when null, so a renamed widget is first reported by name.
    template <typename T> static T* part(QWidget* dialog, const char* name)
    {
        T* widget = dialog->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    static QTreeWidget* general(QWidget* dialog)
    {
        return part<QTreeWidget>(dialog, "generalInformationTreeWidget");
    }

    QMap<QString, QString> savedOids;
};
} // namespace

// The dialog is made without a token manager and is never shown; the record only serves to
// construct it, as the two text functions are called directly.
TEST_F(AcViewerTest, ValueTextsByKeyAndJoin)
{
    auto record = acRecord(acDer());
    QViewAttrCertificateDialog dialog(nullptr, record.get(), nullptr);
    struct Name
    {
        QString key;
        QString name;
    } names[] = {
        {"0", "Other Name"},
        {"1", "Email"},
        {"2", "DNS"},
        {"3", "X400Name"},
        {"4", "Telehpone"},
        {"5", "Edit Party Name"},
        {"6", "URI"},
        {"7", "IP Address"},
        {"8", ""},
        {"48", "Email"},
        {"864", "Telehpone"},
        {"105", "Serial Number"},
        {"10001", "Print Value"},
        {"10008", "Holder Data"},
        {"10010", "CPF"},
        {"999", "Other"},
        {"abc", "Other Name"},
        {"", "Other Name"},
        {"1.2.3.4", "Test Policy"},
        {"1.2.3.5", ""},
    };
    for (const Name& n : names)
        EXPECT_EQ(dialog.getNameFromValue(n.key), n.name) << n.key.toStdString();

    using Q = QViewAttrCertificateDialog;
    struct Join
    {
        const char* what;
        QVector<QString> keys, values;
        Q::FORMAT format;
        QString plain; // fillpItemValue
        QString oid;   // fillpItemValueOID
    } joins[] = {
        {"names",
         {"13", "17"},
         {"X", "Y"},
         Q::NameAndValue,
         "Common Name=X, Organization=Y",
         "Common Name=X, Organization=Y"},
        {"values only", {"13", "17"}, {"X", "Y"}, Q::ValueOnly, "X, Y", "X, Y"},
        {"empty first key", {"", "17"}, {"X", "Y"}, Q::NameAndValue, "X, Y", "X, Y"},
        {"a key without a name",
         {"8", "13"},
         {"X", "Y"},
         Q::NameAndValue,
         "X, Common Name=Y",
         "X, Common Name=Y"},
        {"a mapped value",
         {"10006"},
         {"1.2.3.4"},
         Q::NameAndValue,
         "Group Name=1.2.3.4",
         "Group Name=Test Policy"},
        {"more keys than values",
         {"13", "17", "14"},
         {"X"},
         Q::NameAndValue,
         "Common Name=X",
         "Common Name=X"},
        {"more values than keys", {"13"}, {"X", "Y"}, Q::NameAndValue, "Common Name=X", "Common Name=X"},
        {"no keys", {}, {"X"}, Q::NameAndValue, "", ""},
    };
    for (Join& j : joins)
    {
        SCOPED_TRACE(j.what);
        // Copies taken before the calls, so that the comparison at the end of the loop can tell
        // whether either function altered the lists it was given.
        const QVector<QString> keys = j.keys, values = j.values;
        EXPECT_EQ(dialog.fillpItemValue(j.keys, j.values, j.format), j.plain);
        EXPECT_EQ(dialog.fillpItemValueOID(j.keys, j.values, j.format), j.oid);
        // The lists are read, not changed.
        EXPECT_EQ(j.keys, keys);
        EXPECT_EQ(j.values, values);
    }
}

// Each case adds one attribute and compares the summary on the "Attributes" row with all rows
// below it. The certificate goes through DER on the way, so the viewer sees a parsed certificate
// rather than the objects the helpers built.
TEST_F(AcViewerTest, AttributeRowsPerType)
{
    const std::string fifty = "http://" + std::string(39, 'x'); // "URI=" + 46 = 50 characters
    // 27 characters, long enough for the Group Name row to carry its text as a tool tip too, while
    // the same row with "Sales" has none. The Group row above it has a tip in both cases.
    const QString longGroup = QStringLiteral("a-group-name-longer-than-25");
    struct Case
    {
        const char* what;
        std::function<void(X509AC*)> add;
        QString summary; // column 1 of "Attributes"
        QStringList rows;
    } cases[] = {
        {"authentication with authInfo",
         [](X509AC* ac) { addServiceInfo(ac, NID_id_aca_authenticationInfo, true); },
         "0, Present",
         {"Authentication|0, Present|", "  10001|URI=urn:me, Service information=, URI=http://svc|",
          "    URI|urn:me|", "    URI|http://svc|", "  10003||"}},
        {"authentication without authInfo",
         [](X509AC* ac) { addServiceInfo(ac, NID_id_aca_authenticationInfo, false); },
         "0",
         {"Authentication|0|", "  10001|URI=urn:me, Service information=, URI=http://svc|", "    URI|urn:me|",
          "    URI|http://svc|"}},
        {"access identity",
         [](X509AC* ac) { addServiceInfo(ac, NID_id_aca_accessIdentity, false); },
         "0",
         {"Identity Access|0|",
          "  10001|Ident information=Present, Service information=Present, URI=http://svc|#Ident "
          "information=Present, Service information=Present, URI=http://svc",
          "    Ident information|Present|", "    Service information|Present|", "    URI|http://svc|"}},
        {"charging identity",
         [](X509AC* ac) { addIetf(ac, NID_id_aca_chargingIdentity, "Sales"); },
         "Present, Test Policy, Sales",
         {"Charging Identity|Present, Test Policy, Sales|#Sales", "  Policy Authority information|Present|",
          "  Group Name|Test Policy|", "  Group Name|Sales|"}},
        {"group with a long name",
         [&](X509AC* ac) { addIetf(ac, NID_id_aca_group, longGroup.toUtf8().constData()); },
         ", Test Policy, " + longGroup,
         {"Group|, Test Policy, " + longGroup + "|#" + longGroup, "  Group Name|Test Policy|",
          "  Group Name|" + longGroup + "|#" + longGroup}},
        {"role with an authority",
         [](X509AC* ac) { addRoles(ac, {"urn:role:admin"}, "http://ra"); },
         "urn:role:admin",
         {"Role|URI=urn:role:admin, URI=http://ra|#URI=urn:role:admin, URI=http://ra",
          "  Role Name|URI=urn:role:admin|", "  Role Authority|URI=http://ra|"}},
        {"roles without an authority",
         [](X509AC* ac) {
             // One attribute with two values gives two Role rows, but the summary names only the
             // last, "urn:b". Without an authority the text of each row ends in the separator, as
             // in "URI=urn:a, ".
             addRoles(ac, {"urn:a", "urn:b"}, nullptr);
         },
         "urn:b",
         {"Role|URI=urn:a, |", "  Role Name|URI=urn:a|", "Role|URI=urn:b, |", "  Role Name|URI=urn:b|"}},
        {"holder data",
         [](X509AC* ac) { addHolderData(ac, "http:x"); },
         "http:x",
         {"Holder Data|URI=http:x|", "  URI|http:x|"}},
        {"a value of exactly 50 characters",
         [&](X509AC* ac) { addHolderData(ac, fifty); },
         QString::fromStdString(fifty),
         {"Holder Data|" + QStringLiteral("URI=") + QString::fromStdString(fifty) + "|",
          "  URI|" + QString::fromStdString(fifty) + "|#" + QString::fromStdString(fifty)}},
        {"a type without a row",
         [](X509AC* ac)
         {
             // An e-mail attribute is known to OpenSSL but has no row of its own in the viewer.
             // The "Attributes" row still appears, with an empty summary and no children, unlike a
             // certificate without attributes, which gets "No Attributes present".
             ASN1_STRING* text = ASN1_IA5STRING_new();
             ASN1_STRING_set(text, "a@b", -1);
             // The attribute takes the string.
             X509AC_add_attr_by_NID(ac, NID_pkcs9_emailAddress, V_ASN1_IA5STRING, text);
         },
         "",
         {}},
    };
    for (Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto record = acRecord(acDer(c.add));
        QViewAttrCertificateDialog dialog(nullptr, record.get(), nullptr);
        // The row is checked with a fatal assertion because it is dereferenced right after;
        // below() alone would accept a null row and report it as having no children.
        QTreeWidgetItem* attributes = topRow(general(&dialog), QStringLiteral("Attributes"));
        ASSERT_NE(attributes, nullptr);
        // Shown whole: the view wraps a long value instead of the program cutting it.
        EXPECT_EQ(attributes->text(1), c.summary);
        // The third column repeats the summary; the viewer hides this column.
        EXPECT_EQ(attributes->text(2), c.summary);
        EXPECT_EQ(below(attributes), c.rows) << below(attributes).join(QLatin1Char('\n')).toStdString();
    }
}

// Follows a certificate without attributes, then one with four extensions, through the rows, the
// buttons and the copy actions. The Verify switch is on throughout, so the button being hidden in
// the first part can only come from the missing OCSP address.
TEST_F(AcViewerTest, TopRowsExtensionsAndCopies)
{
    set("Actions/VerifyAttributeCertificate", "on");
    auto plain = acRecord(acDer());
    {
        QViewAttrCertificateDialog dialog(nullptr, plain.get(), nullptr);
        QTreeWidget* tree = general(&dialog);
        EXPECT_EQ(topNames(tree),
                  (QStringList{"Version:", "Serial Number:", "Holder Information", "Issuer Information",
                               "Valid not before:", "Valid not after:", "No Attributes present"}));
        EXPECT_EQ(tree->topLevelItem(0)->text(1), QStringLiteral("V2"));
        EXPECT_EQ(tree->topLevelItem(0)->text(2), QStringLiteral("V2"));
        EXPECT_EQ(tree->topLevelItem(1)->text(1), QStringLiteral("07"));
        // The holder is given as its base certificate: said to be that, not laid out as a subject.
        QTreeWidgetItem* holder = topRow(tree, QStringLiteral("Holder Information"));
        // No token manager is given here, so there is nowhere to find the holder's own certificate
        // and the text ends with the issuer. AcHolderTest covers the longer text with the subject.
        EXPECT_EQ(holder->text(1),
                  QStringLiteral("Holder's certificate: serial 03, issued by Common Name=Road "
                                 "CA, Organization=Dunvale Test"));
        EXPECT_EQ(below(holder), (QStringList{"Holder's certificate serial|03|",
                                              "Holder's certificate issuer|Common Name=Road CA, "
                                              "Organization=Dunvale Test|#Common Name=Road CA, "
                                              "Organization=Dunvale Test"}));
        QTreeWidgetItem* issuer = topRow(tree, QStringLiteral("Issuer Information"));
        EXPECT_EQ(issuer->text(1), QStringLiteral("Common Name=Road CA, Organization=Dunvale Test"));
        EXPECT_EQ(below(issuer), (QStringList{"Common Name|Road CA|", "Organization|Dunvale Test|"}));
        EXPECT_TRUE(tree->isColumnHidden(2));
        // Neither an OCSP address nor a path: Verify, Save and the path area hidden.
        EXPECT_TRUE(part<QPushButton>(&dialog, "verifyButton")->isHidden());
        EXPECT_TRUE(part<QPushButton>(&dialog, "saveButton")->isHidden());
        EXPECT_TRUE(part<QLabel>(&dialog, "generalInformationLabel")->isHidden());
        EXPECT_TRUE(part<QWidget>(&dialog, "rootCertficatesTreeWidget")->isHidden());
    }
    // Four extensions are added but three rows are expected: the OID 1.2.3.4.8 has no entry in the
    // settings made by SetUp. The rows come in the order in which the extensions were added.
    auto record = acRecord(acDer(
        [](X509AC* ac)
        {
            addExtension(ac, "1.2.840.113549.1.9.20", QByteArray::fromHex("0c044d756c6c")); // "Mull"
            addExtension(ac, "1.2.3.4.6", QByteArray::fromHex("0401ff"));
            addExtension(ac, "1.2.3.4.7", QByteArray::fromHex("0c0132")); // "2"
            addExtension(ac, "1.2.3.4.8", QByteArray::fromHex("3003020101"));
        }));
    QViewAttrCertificateDialog dialog(nullptr, record.get(), nullptr);
    QTreeWidget* tree = general(&dialog);
    QTreeWidgetItem* extensions = topRow(tree, QStringLiteral("Extensions"));
    ASSERT_NE(extensions, nullptr);
    EXPECT_EQ(extensions->text(1),
              QStringLiteral("Friendly Name=Mull, Autonomous Attribute Certificate=Yes, Content Version=2"));
    // The third column is empty for the "Extensions" row although the second is filled. That
    // column is what gets copied, hence the line "[Extensions]: " with nothing after it further
    // down.
    EXPECT_EQ(extensions->text(2), QString());
    EXPECT_EQ(below(extensions),
              (QStringList{"Friendly Name|Mull|Mull", "Autonomous Attribute Certificate|Yes|Yes",
                           "Content Version|2|2"}));
    // The whole summary is longer than 65 characters: its tool tip.
    EXPECT_EQ(extensions->toolTip(1), extensions->text(1));

    // The spy is made before the first copy, since it records only later signals. The two single
    // copies and the copy of everything make three, so index 2 is the message of the last.
    QSignalSpy status(&dialog, &QViewAttrCertificateDialog::updateMainStatus);
    tree->setCurrentItem(tree->topLevelItem(0));
    dialog.contextMenuCopy();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("[Version:]: V2"));
    tree->setCurrentItem(extensions->child(0));
    dialog.contextMenuCopy();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("[Friendly Name]: Mull"));
    dialog.contextMenuCopyAll();
    const QStringList lines = QApplication::clipboard()->text().split(QLatin1Char('\n'));
    EXPECT_EQ(lines.first(), QStringLiteral("[Version:]: V2"));
    EXPECT_TRUE(lines.contains(QStringLiteral("[Extensions]: ")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[No Attributes present]: ")));
    // One more piece than there are top-level rows, so the children of the holder, issuer and
    // extension rows add no lines of their own to the copy.
    EXPECT_EQ(lines.size(), tree->topLevelItemCount() + 1);
    ASSERT_EQ(status.size(), 3);
    EXPECT_EQ(status[2][0].toString(), QStringLiteral("The entire information was copied."));
}

// The button needs both an OCSP address in the certificate and the setting with the exact value
// "on"; "On" with a capital letter and a missing setting both keep it hidden.
TEST_F(AcViewerTest, VerifyShownOnlyWithAnAddressAndTheSwitchOn)
{
    struct Case
    {
        const char* ocsp;
        const char* setting;
        bool shown;
    } cases[] = {
        {nullptr, "on", false},
        {"http://127.0.0.1:1/", "On", false},
        {"http://127.0.0.1:1/", nullptr, false},
        {"http://127.0.0.1:1/", "on", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.ocsp ? c.ocsp : "-") + " " + (c.setting ? c.setting : "-"));
        // The settings outlive one round of the loop, so the key is removed first; otherwise the
        // case without a setting would still see the value of the round before.
        configurationSettings->remove(QStringLiteral("Actions/VerifyAttributeCertificate"));
        if (c.setting != nullptr)
            set("Actions/VerifyAttributeCertificate", QString::fromLatin1(c.setting));
        auto record = acRecord(acDer({}, c.ocsp));
        QViewAttrCertificateDialog dialog(nullptr, record.get(), nullptr);
        // isHidden() is asked rather than isVisible(), because the dialog is never shown and every
        // child of an unshown window counts as not visible, whether or not the dialog hid it.
        EXPECT_EQ(!part<QPushButton>(&dialog, "verifyButton")->isHidden(), c.shown);
    }
}

// The tree keeps one branch open at a time. No events are processed between the calls, so the
// closing of the other rows and the change of selection must happen within setExpanded itself.
TEST_F(AcViewerTest, OneOpenBranchAndCollapseClosesChildren)
{
    // One attribute with a nested row and one extension give three separate branches together with
    // the issuer, and a path three levels deep: Attributes, Authentication and the row below it.
    auto record = acRecord(acDer(
        [](X509AC* ac)
        {
            addServiceInfo(ac, NID_id_aca_authenticationInfo, true);
            addExtension(ac, "1.2.3.4.7", QByteArray::fromHex("0c0132"));
        }));
    QViewAttrCertificateDialog dialog(nullptr, record.get(), nullptr);
    QTreeWidget* tree = general(&dialog);
    QTreeWidgetItem* attributes = topRow(tree, QStringLiteral("Attributes"));
    QTreeWidgetItem* issuer = topRow(tree, QStringLiteral("Issuer Information"));
    QTreeWidgetItem* extensions = topRow(tree, QStringLiteral("Extensions"));
    ASSERT_TRUE(attributes && issuer && extensions);
    QTreeWidgetItem* authentication = attributes->child(0);
    QTreeWidgetItem* sub = authentication->child(0);
    issuer->setExpanded(true);
    attributes->setExpanded(true);
    // Opening Attributes has closed the issuer row and moved the selection to the row just opened.
    EXPECT_FALSE(issuer->isExpanded());
    EXPECT_TRUE(attributes->isSelected());
    // Down the same branch, every row on the way stays open.
    authentication->setExpanded(true);
    sub->setExpanded(true);
    EXPECT_TRUE(attributes->isExpanded());
    EXPECT_TRUE(authentication->isExpanded());
    EXPECT_TRUE(sub->isExpanded());
    EXPECT_EQ(tree->selectedItems(), QList<QTreeWidgetItem*>{sub});
    // Another branch closes the whole open one.
    extensions->setExpanded(true);
    EXPECT_FALSE(sub->isExpanded());
    EXPECT_FALSE(authentication->isExpanded());
    EXPECT_FALSE(attributes->isExpanded());
    EXPECT_TRUE(extensions->isExpanded());
    // Collapsing a row closes its open children.
    attributes->setExpanded(true);
    authentication->setExpanded(true);
    attributes->setExpanded(false);
    EXPECT_FALSE(authentication->isExpanded());
}

// Calls the slots that handle a verification reply directly, without any network, and checks that
// each shows exactly one box of the right kind. The flag of completeReply means revoked: true
// gives the error with the text appended, false the information that the certificate is valid.
TEST_F(AcViewerTest, ReplySlotsShowTheirBoxes)
{
    auto record = acRecord(acDer());
    QViewAttrCertificateDialog dialog(nullptr, record.get(), nullptr);
    struct Case
    {
        std::function<void()> call;
        int kind;
        QString text;
    } cases[] = {
        {[&] { dialog.completeReply(true, QStringLiteral("x")); }, QMessageDialog::Error,
         "The certificate is revoked. Quandel error: x"},
        {[&] { dialog.completeReply(false, QString()); }, QMessageDialog::Information,
         "The certificate is valid."},
        {[&] { dialog.replyError(QStringLiteral("Host not found")); }, QMessageDialog::Error,
         "Host not found"},
        {[&] { dialog.networkDestroyed(); }, QMessageDialog::Error, "The key or certificate is invalid."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text.toStdString());
        QMessageDialog::clearShownBoxes();
        // The answer has to be set before the call, because the box is opened and answered inside
        // it and is already listed when the call returns.
        QMessageDialog::setNextAnswer(0);
        c.call();
        ASSERT_EQ(QMessageDialog::shownBoxes().size(), 1);
        EXPECT_EQ(QMessageDialog::shownBoxes()[0].kind, c.kind);
        EXPECT_EQ(QMessageDialog::shownBoxes()[0].text, c.text);
    }
}

TEST_F(AcViewerTest, AnEmptyCertificateGivesOneBoxAndNoDialog)
{
    open().show();
    auto record = acRecord(QByteArray());
    // Set before the dialog is constructed, since the box is shown by the constructor: the list of
    // boxes is checked before exec is ever called.
    QMessageDialog::setNextAnswer(0);
    QViewAttrCertificateDialog dialog(window->tokenManager(), record.get(), window.get());
    ASSERT_EQ(QMessageDialog::shownBoxes().size(), 1);
    EXPECT_EQ(QMessageDialog::shownBoxes()[0].text,
              QStringLiteral("The information cannot be displayed because a problem was found."));
    EXPECT_EQ(general(&dialog)->topLevelItemCount(), 0);
    EXPECT_TRUE(part<QPushButton>(&dialog, "verifyButton")->isHidden());
    // Were it shown, only this timer would end it.
    bool ended = false;
    // The dialog is the timer's context object, so the timer is dropped when the dialog is
    // destroyed and cannot touch it afterwards.
    QTimer::singleShot(30000, &dialog,
                       [&]
                       {
                           ended = true;
                           dialog.reject();
                       });
    // exec returns at once with the rejected result. The flag proves that it was not the timer
    // that ended it, which would give the same result of 0.
    EXPECT_EQ(dialog.exec(), 0);
    EXPECT_FALSE(ended);
    EXPECT_FALSE(dialog.isVisible());
}

// Road Root and Road CA on a token: Road CA issued the attribute certificate.
class AcPathTest : public AcViewerTest
{
  protected:
    void SetUp() override
    {
        AcViewerTest::SetUp();
        addToken(0x1, 0x40D, "JC2 Demo Token");
        // The token gets the two CA certificates but not the holder's, each labelled with its
        // common name. Everything must be on the fake token before openRead(), so that the
        // window's first reading already finds the issuers for the path.
        for (X509* certificate : {pki().root.get(), pki().ca.get()})
        {
            const QByteArray der = QOpenSSL::X509ToBuffer(certificate, QOPENSSL_DER);
            char name[64] = {};
            X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
            fake.AddCertificate(0x1, der.constData(), size_t(der.size()), name);
        }
        openRead().show();
    }
    void TearDown() override
    {
        // Environment variables belong to the whole process, so they are removed here; anchors set
        // by one test would otherwise decide the result of later ones.
        qunsetenv("SSL_CERT_FILE");
        qunsetenv("SSL_CERT_DIR");
        AcViewerTest::TearDown();
    }
    // Road Root as the system's only trust anchor, or (false) no anchor at all.
    void anchorRoadRoot(bool anchored)
    {
        const QString path = anchors.filePath(QStringLiteral("anchors.pem"));
        // Without an anchor the variable still names this file, which no longer exists. OpenSSL
        // then finds no anchor at all, instead of falling back to those installed on the machine,
        // and the result does not depend on where the test runs.
        QFile::remove(path);
        if (anchored)
        {
            EXPECT_TRUE(writeBytes(path, pemOf(pki().root.get())));
        }
        qputenv("SSL_CERT_FILE", QFile::encodeName(path));
        // The folder "none" is never created, so the certificate directory adds no anchors to
        // those of the file.
        qputenv("SSL_CERT_DIR", QFile::encodeName(anchors.filePath(QStringLiteral("none"))));
    }
    // Holds the anchors file and is removed from disk together with the fixture.
    QTemporaryDir anchors;
};

// Two CAs whose long names differ only at their ends, as qualified CAs' names do: the
// attribute certificate's path shows both links in sight under the headers, names whole.
class AcLongPathTest : public AcViewerTest
{
  protected:
    void SetUp() override
    {
        AcViewerTest::SetUp();
        addToken(0x1, 0x40D, "JC2 Demo Token");
        for (X509* certificate : {root.get(), ca.get()})
        {
            const QByteArray der = QOpenSSL::X509ToBuffer(certificate, QOPENSSL_DER);
            char name[96] = {};
            X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
            fake.AddCertificate(0x1, der.constData(), size_t(der.size()), name);
        }
        openRead().show();
    }
    // Made by the fixture's constructor, so they are ready when SetUp puts them on the token. As
    // in Pki, the keys have to come before the certificates, and each issuer before the
    // certificate it signs.
    PKeyPtr rootKey = makeKey(), caKey = makeKey(), holderKey = makeKey();
    X509Ptr root = makeCertificate("Morvane Qualified Certification Authority QES Root", rootKey.get(),
                                   nullptr, nullptr, 11, true);
    X509Ptr ca = makeCertificate("Morvane Qualified Certification Authority QES A3", caKey.get(), root.get(),
                                 rootKey.get(), 12, true);
    X509Ptr holder = makeCertificate("Road User", holderKey.get(), ca.get(), caKey.get(), 13, false);
};

// The attribute certificate is signed by this fixture's own CA rather than the shared one, so the
// path is built from the two certificates with long names. The row count is asserted first,
// because the check of each link needs both.
TEST_F(AcLongPathTest, BothLinksShowWholeUnderTheirHeaders)
{
    X509AcPtr ac = acBy(holder.get(), ca.get(), caKey.get(), 7);
    ASSERT_TRUE(ac);
    auto record = acRecord(QOpenSSL::X509ACToBuffer(ac.get(), QOPENSSL_DER));
    QViewAttrCertificateDialog dialog(window->tokenManager(), record.get(), window.get());
    QTreeWidget* path = part<QTreeWidget>(&dialog, "rootCertficatesTreeWidget");
    ASSERT_EQ(path->topLevelItemCount(), 2);
    pathview::expectEveryLinkShown(&dialog, {QStringLiteral("Issued to"), QStringLiteral("Issued by"),
                                             QStringLiteral("Expiration Date")});
}

// Covers the order of the path, the separate chain in the record, and a double click after the
// token is gone. The rows run from the direct issuer to the root, while the chain in the record
// runs the other way, so the two must not be indexed alike.
TEST_F(AcPathTest, PathRowsRootFirstChainAndDoubleClick)
{
    auto record = acRecord(acDer());
    QViewAttrCertificateDialog dialog(window->tokenManager(), record.get(), window.get());
    EXPECT_FALSE(part<QLabel>(&dialog, "rootCertficatesLabel")->isHidden());
    QTreeWidget* path = part<QTreeWidget>(&dialog, "rootCertficatesTreeWidget");
    ASSERT_EQ(path->topLevelItemCount(), 2);
    EXPECT_EQ(path->columnCount(), 3);
    EXPECT_EQ(path->topLevelItem(0)->text(0), QStringLiteral("Road CA"));
    EXPECT_EQ(path->topLevelItem(0)->text(1), QStringLiteral("Road Root"));
    EXPECT_EQ(path->topLevelItem(1)->text(0), QStringLiteral("Road Root"));
    // Every cell holds its whole text in its tip, as the certificate viewer's path does.
    for (int row = 0; row < path->topLevelItemCount(); ++row)
        for (int column = 0; column < path->columnCount(); ++column)
            EXPECT_TRUE(
                path->topLevelItem(row)->toolTip(column).contains(path->topLevelItem(row)->text(column)))
                << row << "," << column;
    // The chain of the action's record: root first, the direct issuer last.
    STACK_OF(X509)* chain = record->attributeCertificate->getCAStack();
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(sk_X509_num(chain), 2);
    EXPECT_EQ(X509_cmp(sk_X509_value(chain, 0), pki().root.get()), 0);
    EXPECT_EQ(X509_cmp(sk_X509_value(chain, 1), pki().ca.get()), 0);

    // The token leaves: the cache frees its records, the viewer reads its own copies.
    fake.ChangeSlot(0x1, 0);
    QElapsedTimer waited;
    waited.start();
    QVector<QSystemCertificate*> cached;
    // Polls until the manager no longer returns a certificate, for up to a minute. Each call fills
    // the list with objects that the test has to delete, so the previous round's are freed before
    // the list is filled again. Running out of time leaves the list non-empty and fails the
    // assertion below.
    do
    {
        QTest::qWait(20);
        qDeleteAll(cached);
        cached.clear();
        window->tokenManager()->enumerateCertificates(&cached);
    } while (!cached.isEmpty() && waited.elapsed() < 60000);
    ASSERT_TRUE(cached.isEmpty());
    QString shown;
    QWidget* parent = nullptr;
    // Registered before the double click, because the opened dialog is modal and the emit does not
    // return until it has closed. What the checks need is copied out while the dialog is still
    // there.
    onNextModal(
        [&](QDialog* opened)
        {
            parent = opened->parentWidget();
            QTreeWidget* tree =
                opened->findChild<QTreeWidget*>(QStringLiteral("generalInformationTreeWidget"));
            QTreeWidgetItem* owner = topRow(tree, QStringLiteral("Owner Information"));
            shown = owner != nullptr ? owner->text(1) : QString();
        });
    emit path->itemDoubleClicked(path->topLevelItem(0), 0);
    EXPECT_EQ(shown, QStringLiteral("CN=Road CA, O=Dunvale Test"));
    // The opened certificate belongs to the main window, not to the attribute certificate viewer
    // it was opened from.
    EXPECT_EQ(parent, window.get());
}

TEST_F(AcPathTest, VerifyAgainstARefusedResponderGivesTheConnectionText)
{
    set("Actions/VerifyAttributeCertificate", "on");
    // With the root as an anchor the chain check passes and the responder is contacted. Without
    // it, the result would be about the token-only chain and not about the connection.
    anchorRoadRoot(true);
    ClosedPort closed;
    ASSERT_NE(closed.port, 0);
    const QByteArray url = "http://127.0.0.1:" + QByteArray::number(closed.port) + "/";
    auto record = acRecord(acDer({}, url.constData()));
    QViewAttrCertificateDialog dialog(window->tokenManager(), record.get(), window.get());
    auto* verify = part<QPushButton>(&dialog, "verifyButton");
    ASSERT_FALSE(verify->isHidden());
    QMessageDialog::setNextAnswer(0);
    verify->click();
    ASSERT_EQ(QMessageDialog::shownBoxes().size(), 1);
    EXPECT_EQ(
        QMessageDialog::shownBoxes()[0].text,
        QStringLiteral("Failed to verify (0x3002). \nReason: The connection failed.\nVerify the Internet "
                       "connection and firewall/antivirus settings"));
}

// Road Root only on the token: the responder's good is not asked and not good; with Road Root
// an anchor of the system the good answer stands, but Road CA names no responder, and that is
// said.
TEST_F(AcPathTest, VerifyAgainstAGoodResponderSaysWhatWasChecked)
{
    set("Actions/VerifyAttributeCertificate", "on");
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // The files the openssl command needs to answer as Road CA: its certificate, its private key
    // and an index of what it issued.
    const QString ca = folder.filePath(QStringLiteral("ca.pem")),
                  key = folder.filePath(QStringLiteral("ca.key")),
                  index = folder.filePath(QStringLiteral("index.txt"));
    ASSERT_TRUE(writeBytes(ca, pemOf(pki().ca.get())));
    ASSERT_TRUE(writeBytes(key, pemText(
                                    [](BIO* bio) {
                                        PEM_write_bio_PrivateKey(bio, pki().caKey.get(), nullptr, nullptr, 0,
                                                                 nullptr, nullptr);
                                    })));
    // The index is tab-separated: V for valid, the expiry date, an empty revocation date, the
    // serial, the file name and the subject. The serial 07 matches the default of acDer; without
    // this entry the command would answer "unknown" rather than "good".
    ASSERT_TRUE(writeBytes(index, "V\t301231000000Z\t\t07\tunknown\t/CN=x\n"));
    // Road CA answers for the certificates it issued.
    LoopbackServer responder(
        [&](const QByteArray& request)
        {
            const QString in = folder.filePath(QStringLiteral("req.der")),
                          out = folder.filePath(QStringLiteral("resp.der"));
            writeBytes(in, request);
            // The previous answer is removed first, so a failed run of the command gives no answer
            // instead of passing off the old one as new.
            QFile::remove(out);
            QProcess ocsp;
            ocsp.start(QStringLiteral("openssl"), {"ocsp", "-index", index, "-rsigner", ca, "-rkey", key,
                                                   "-CA", ca, "-reqin", in, "-respout", out});
            ocsp.waitForFinished(30000);
            return fileBytes(out);
        });
    ASSERT_NE(responder.port, 0);
    auto record = acRecord(acDer({}, responder.url().constData()));
    QViewAttrCertificateDialog dialog(window->tokenManager(), record.get(), window.get());
    // The same dialog is used for both rounds, so the anchors must be read again at each click:
    // first the box says that only the token holds the end of the chain, then that a link was not
    // asked.
    for (bool anchored : {false, true})
    {
        SCOPED_TRACE(anchored ? "anchored" : "token only");
        anchorRoadRoot(anchored);
        QMessageDialog::clearShownBoxes();
        QMessageDialog::setNextAnswer(0);
        part<QPushButton>(&dialog, "verifyButton")->click();
        ASSERT_EQ(QMessageDialog::shownBoxes().size(), 1);
        // Both results are shown as errors even though the responder would answer "good", because
        // neither chain was checked completely.
        EXPECT_EQ(QMessageDialog::shownBoxes()[0].kind, int(QMessageDialog::Error));
        EXPECT_EQ(QMessageDialog::shownBoxes()[0].text,
                  anchored ? verificationtexts::NotAsked() : verificationtexts::TokenOnly());
    }
}

// Road CA's responder for the attribute certificate, row by row: answers out of their dates and
// what a responder sends instead of an answer, each with its own text; the answer within the
// clock skew stands (Road CA itself names no responder, and that is said).
TEST_F(AcPathTest, VerifyTextsOverAnswerDatesAndResponderFaults)
{
    set("Actions/VerifyAttributeCertificate", "on");
    anchorRoadRoot(true);
    // One reading of the clock serves both the dates in the answers and those in the expected
    // texts. Reading it again for each would let them differ by a second.
    const time_t now = time(nullptr);
    const long day = 86400;
    // Guards kind, thisUpdate and nextUpdate, which the test loop writes and the responder's
    // handler reads.
    std::mutex mutex;
    QByteArray kind;
    time_t thisUpdate = 0, nextUpdate = 0;
    LoopbackServer::Options raw;
    // In raw mode the handler supplies the whole HTTP reply itself, which is needed to send a
    // status of 500 or a body that is no OCSP response.
    raw.raw = true;
    LoopbackServer responder(
        [&](const QByteArray& request)
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (kind == "answer")
                return httpReply(
                    "200 OK", "application/ocsp-response",
                    signedOcspAnswer(request, pki().ca.get(), pki().caKey.get(), thisUpdate, nextUpdate));
            return faultReply(kind.constData());
        },
        raw);
    ASSERT_NE(responder.port, 0);
    // Formats a time as the boxes print it, in UTC, so the expected text does not depend on the
    // time zone of the machine.
    auto utc = [](time_t at)
    {
        return QDateTime::fromSecsSinceEpoch(qint64(at), Qt::UTC)
            .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'"));
    };
    // The first three rows differ only in the dates of a signed answer, the last three in the kind
    // of fault. A thisUpdate 60 seconds ahead is still accepted while one of 86400 seconds is
    // refused, so the tolerated clock skew lies between the two.
    const struct
    {
        const char* name;
        const char* kind;
        time_t thisUpdate, nextUpdate;
        QString text;
    } rows[] = {
        {"nextUpdate three days past", "answer", now - 4 * day, now - 3 * day,
         QStringLiteral(
             "Failed to verify (0x3013). \nReason: The OCSP responder's answer is out of date: it was "
             "made on %1 and was valid until %2")
             .arg(utc(now - 4 * day), utc(now - 3 * day))},
        {"thisUpdate a day ahead", "answer", now + day, now + 2 * day,
         QStringLiteral(
             "Failed to verify (0x3014). \nReason: The OCSP responder's answer is not yet valid: it was "
             "made for %1, later than now")
             .arg(utc(now + day))},
        {"thisUpdate a minute ahead, within the clock skew", "answer", now + 60, now + day,
         verificationtexts::NotAsked()},
        {"HTTP 500", "500", 0, 0,
         QStringLiteral(
             "Failed to verify (0x3015). \nReason: The OCSP responder answered with HTTP status 500 "
             "Internal Server Error instead of an OCSP response")},
        {"an HTML page", "html", 0, 0,
         QStringLiteral(
             "Failed to verify (0x3016). \nReason: The OCSP responder answered with data that is not an "
             "OCSP response")},
        {"tryLater", "tryLater", 0, 0,
         QStringLiteral(
             "Failed to verify (0x3009). \nReason: The OCSP responder is busy and asked to be asked again "
             "later")},
    };
    auto record = acRecord(acDer({}, responder.url().constData()));
    QViewAttrCertificateDialog dialog(window->tokenManager(), record.get(), window.get());
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        {
            // The lock is confined to this block and released before the click. Held any longer,
            // it would make the handler wait for the mutex while the test waits for the handler's
            // reply.
            std::lock_guard<std::mutex> lock(mutex);
            kind = row.kind;
            thisUpdate = row.thisUpdate;
            nextUpdate = row.nextUpdate;
        }
        QMessageDialog::clearShownBoxes();
        QMessageDialog::setNextAnswer(0);
        part<QPushButton>(&dialog, "verifyButton")->click();
        ASSERT_EQ(QMessageDialog::shownBoxes().size(), 1);
        EXPECT_EQ(QMessageDialog::shownBoxes()[0].text, row.text);
    }
}

// The token holds Road Root and a CA of it that expired; its attribute certificate gets the cause
// the certificate viewer gives for that chain, naming the expired CA.
class AcExpiredIssuerTest : public AcPathTest
{
  protected:
    void SetUp() override
    {
        // Calls the SetUp of the grandparent and skips that of AcPathTest, which would put Road CA
        // on the token and open the window before the expired CA is there.
        AcViewerTest::SetUp();
        addToken(0x1, 0x40D, "JC2 Demo Token");
        oldCa = makeCertificate("Road Old CA", oldKey.get(), pki().root.get(), pki().rootKey.get(), 9, true);
        ASN1_TIME_set(X509_getm_notBefore(oldCa.get()), 1577836800); // 2020-01-01
        ASN1_TIME_set(X509_getm_notAfter(oldCa.get()), 1609459200);  // 2021-01-01
        // Changing the dates invalidates the signature made by makeCertificate, so the certificate
        // is signed again with the root's key. The expiry is then its only defect, and the
        // expected message is about that alone.
        X509_sign(oldCa.get(), pki().rootKey.get(), EVP_sha256());
        for (X509* certificate : {pki().root.get(), oldCa.get()})
        {
            const QByteArray der = QOpenSSL::X509ToBuffer(certificate, QOPENSSL_DER);
            char name[64] = {};
            X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
            fake.AddCertificate(0x1, der.constData(), size_t(der.size()), name);
        }
        openRead().show();
    }
    PKeyPtr oldKey = makeKey();
    X509Ptr oldCa;
};

// The attribute certificate itself is within its dates; only the CA that signed it has expired.
// The date in the message is that CA's notAfter, 1609459200 seconds, which is 2021-01-01 00:00:00
// UTC.
TEST_F(AcExpiredIssuerTest, AnExpiredIssuerIsNamedWithTheCertificateViewersCause)
{
    set("Actions/VerifyAttributeCertificate", "on");
    anchorRoadRoot(true);
    X509AcPtr ac = acBy(pki().holder.get(), oldCa.get(), oldKey.get(), 11);
    ASSERT_TRUE(ac);
    auto record = acRecord(QOpenSSL::X509ACToBuffer(ac.get(), QOPENSSL_DER));
    QViewAttrCertificateDialog dialog(window->tokenManager(), record.get(), window.get());
    QMessageDialog::clearShownBoxes();
    QMessageDialog::setNextAnswer(0);
    // This certificate names no OCSP responder, so the button is hidden, but click() only requires
    // a button to be enabled. The chain is thus checked even though no responder could be asked.
    part<QPushButton>(&dialog, "verifyButton")->click();
    ASSERT_EQ(QMessageDialog::shownBoxes().size(), 1);
    EXPECT_EQ(
        QMessageDialog::shownBoxes()[0].text,
        QStringLiteral("Failed to verify (0xa). \nReason: Certificate has expired: that is the notAfter date "
                       "is before the current time\nThe certificate \"Road Old CA\" of the path has expired "
                       "on 2021-01-01 00:00:00 UTC."));
}

// Goes through the main window instead of constructing the viewer: two objects are put on the
// token, listed, and opened with a double click. One is a real attribute certificate, the other
// only claims the type.
TEST_F(AcPathTest, AnAttributeCertificateObjectOpensTheViewerAndGarbageNothing)
{
    CK_CERTIFICATE_TYPE type = CKC_X_509_ATTR_CERT;
    const QByteArray der = acDer();
    const QByteArray garbage("not a certificate");
    const char label[] = "ac";
    // Both objects carry the same label, so only the handle tells their rows apart. The label's
    // length leaves out the terminating zero, as PKCS#11 strings are not zero-terminated.
    const CK_OBJECT_HANDLE good =
        addObject(0x1, CKO_CERTIFICATE,
                  {{CKA_CERTIFICATE_TYPE, &type, sizeof type},
                   {CKA_VALUE, const_cast<char*>(der.constData()), CK_ULONG(der.size())},
                   {CKA_LABEL, const_cast<char*>(label), CK_ULONG(sizeof label - 1)}});
    const CK_OBJECT_HANDLE bad =
        addObject(0x1, CKO_CERTIFICATE,
                  {{CKA_CERTIFICATE_TYPE, &type, sizeof type},
                   {CKA_VALUE, const_cast<char*>(garbage.constData()), CK_ULONG(garbage.size())},
                   {CKA_LABEL, const_cast<char*>(label), CK_ULONG(sizeof label - 1)}});
    // The list is made for the selected token, so the selection comes before the menu action.
    window->selectTokenItem(child<QTreeWidget>("tokensTreeWidget")->topLevelItem(0));
    window->onMenu_Token_ListTokenAttrCerts();
    QTreeWidget* objects = child<QTreeWidget>("objectsTreeWidget");
    QTreeWidgetItem* goodItem = nullptr;
    QTreeWidgetItem* badItem = nullptr;
    for (int i = 0; i < objects->topLevelItemCount(); ++i)
    {
        const CK_OBJECT_HANDLE handle = objects->topLevelItem(i)->data(0, Qt::UserRole).toUInt();
        if (handle == good)
            goodItem = objects->topLevelItem(i);
        if (handle == bad)
            badItem = objects->topLevelItem(i);
    }
    ASSERT_NE(goodItem, nullptr);
    ASSERT_NE(badItem, nullptr);
    QString className, serial;
    // Starts at -1, so a viewer that never opened can be told from one that opened with an empty
    // path.
    int pathRows = -1;
    onNextModal(
        [&](QDialog* opened)
        {
            className = QString::fromLatin1(opened->metaObject()->className());
            QTreeWidget* tree =
                opened->findChild<QTreeWidget*>(QStringLiteral("generalInformationTreeWidget"));
            serial = tree->topLevelItem(1)->text(1);
            pathRows = opened->findChild<QTreeWidget*>(QStringLiteral("rootCertficatesTreeWidget"))
                           ->topLevelItemCount();
        });
    // The item is made current as a real double click would do, since emitting the signal alone
    // does not move the current row.
    objects->setCurrentItem(goodItem);
    emit objects->itemDoubleClicked(goodItem, 0);
    EXPECT_EQ(className, QStringLiteral("QViewAttrCertificateDialog"));
    EXPECT_EQ(serial, QStringLiteral("07"));
    EXPECT_EQ(pathRows, 2);
    // A value that does not open: no dialog, no box (a dialog would wait here for ever).
    objects->setCurrentItem(badItem);
    emit objects->itemDoubleClicked(badItem, 0);
    EXPECT_TRUE(QMessageDialog::shownBoxes().isEmpty());
}

// The holder's certificate on a token: the Holder row names its subject too; a certificate
// with the holder's serial from another issuer is not taken for it.
class AcHolderTest : public AcViewerTest
{
  protected:
    void SetUp() override
    {
        AcViewerTest::SetUp();
        addToken(0x1, 0x40D, "JC2 Demo Token");
        // Serial 3 as the holder's, but issued by Road Root.
        PKeyPtr otherKey = makeKey();
        // A decoy: it shares the holder's serial but not its issuer. It is also added to the token
        // before the real holder certificate, so a search by serial alone would come across it
        // first.
        X509Ptr other =
            makeCertificate("Road Other", otherKey.get(), pki().root.get(), pki().rootKey.get(), 3, false);
        for (X509* certificate : {pki().root.get(), pki().ca.get(), other.get(), pki().holder.get()})
        {
            const QByteArray der = QOpenSSL::X509ToBuffer(certificate, QOPENSSL_DER);
            char name[64] = {};
            X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
            fake.AddCertificate(0x1, der.constData(), size_t(der.size()), name);
        }
        openRead().show();
    }
};

// With the holder's certificate on the token the row gains its subject, "Road User", and a first
// child row for it. Had the decoy been picked, the name would be "Road Other".
TEST_F(AcHolderTest, TheHolderRowNamesTheHoldersCertificateAndItsSubject)
{
    auto record = acRecord(acDer());
    QViewAttrCertificateDialog dialog(window->tokenManager(), record.get(), window.get());
    QTreeWidgetItem* holder = topRow(general(&dialog), QStringLiteral("Holder Information"));
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(
        holder->text(1),
        QStringLiteral("Holder's certificate: serial 03, issued by Common Name=Road CA, Organization=Dunvale "
                       "Test; its subject: Common Name=Road User, Organization=Dunvale Test"));
    EXPECT_EQ(below(holder),
              (QStringList{
                  "Holder's subject|Common Name=Road User, Organization=Dunvale Test|#Common Name=Road User, "
                  "Organization=Dunvale Test",
                  "Holder's certificate serial|03|",
                  "Holder's certificate issuer|Common Name=Road CA, Organization=Dunvale Test|#Common "
                  "Name=Road CA, "
                  "Organization=Dunvale Test"}));
}

TEST_F(AcViewerTest, SynchronisationDialogChecksTheHolderNumber)
{
    open().show();
    // Both icons and the label's pixmap are brought to the same pixel format, because QImage
    // compares images of different formats as unequal even when they look alike.
    const QImage correct = QImage(themeFilePath(QStringLiteral("icons/icon_correct.png")))
                               .convertToFormat(QImage::Format_ARGB32);
    const QImage wrong =
        QImage(themeFilePath(QStringLiteral("icons/icon_wrong.png"))).convertToFormat(QImage::Format_ARGB32);
    // The limits that the lengths probe: up to 10 characters the number is accepted, from 11 the
    // warning and the wrong icon appear while OK stays enabled, and only at 81 is OK disabled.
    struct Case
    {
        int length; // -1: one character typed and deleted
        QString balloon;
        bool okEnabled;
    } cases[] = {
        {-1, "The number is empty.", false},
        {1, QString(), true},
        {10, QString(), true},
        {11, "The number is too long.", true},
        {80, "The number is too long.", true},
        {81, "The number is too long.", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.length);
        AttributeCertificateDialog dialog(nullptr, window.get());
        dialog.show();
        auto* edit = part<QLineEdit>(&dialog, "holderText");
        auto* ok = part<QPushButton>(&dialog, "okButton");
        auto* icon = part<QLabel>(&dialog, "reqIdStatus");
        // The starting state, before any typing: the field is empty and already has the wrong
        // icon, yet OK is enabled.
        EXPECT_TRUE(ok->isEnabled());
        EXPECT_EQ(icon->pixmap(Qt::ReturnByValue).toImage().convertToFormat(QImage::Format_ARGB32), wrong);
        edit->setFocus();
        if (c.length < 0)
        {
            // The field starts out empty, so it has to be changed and emptied again for the dialog
            // to react to an empty number.
            QTest::keyClicks(edit, QStringLiteral("1"));
            QTest::keyClick(edit, Qt::Key_Backspace);
        }
        else
            QTest::keyClicks(edit, QString(c.length, QLatin1Char('7')));
        QZedkaBalloonTip* balloon = nullptr;
        // Looks through all child widgets by their C++ type. The assertion after the loop guards
        // the uses of the pointer below.
        for (QWidget* widget : dialog.findChildren<QWidget*>())
            if (auto* tip = dynamic_cast<QZedkaBalloonTip*>(widget))
                balloon = tip;
        ASSERT_NE(balloon, nullptr);
        EXPECT_EQ(balloon->isVisible(), !c.balloon.isEmpty());
        if (!c.balloon.isEmpty())
        {
            EXPECT_EQ(balloon->text(), c.balloon);
        }
        EXPECT_EQ(icon->pixmap(Qt::ReturnByValue).toImage().convertToFormat(QImage::Format_ARGB32),
                  c.balloon.isEmpty() ? correct : wrong);
        EXPECT_EQ(ok->isEnabled(), c.okEnabled);
        // OK changes nothing and leaves the dialog open.
        const QString before = edit->text();
        // The click is made only where OK is enabled, that is for lengths 1 to 80; a disabled
        // button would ignore it.
        if (ok->isEnabled())
            ok->click();
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(edit->text(), before);
    }
}

TEST_F(AcViewerTest, SynchronisationDialogRepliesAndCancel)
{
    open().show();
    {
        AttributeCertificateDialog dialog(nullptr, window.get());
        // A timer of zero fires once exec has started its event loop, so the button is clicked in
        // a running dialog. Clicked before exec, the result would be lost, as exec starts over.
        QTimer::singleShot(0, &dialog, [&] { part<QPushButton>(&dialog, "cancelButton")->click(); });
        EXPECT_EQ(dialog.exec(), 0);
    }
    {
        AttributeCertificateDialog dialog(nullptr, window.get());
        auto* wait = dialog.findChild<QWaitDialog*>();
        ASSERT_NE(wait, nullptr);
        EXPECT_FALSE(wait->isVisible());
        EXPECT_EQ(wait->message(), QStringLiteral("Login..."));
        // The slot is invoked by name through the meta-object system. It ends the dialog with 1,
        // the accepted result, and leaves the wait dialog's text changed from the login to the
        // import message.
        QTimer::singleShot(0, &dialog, [&] { QMetaObject::invokeMethod(&dialog, "completeReply"); });
        EXPECT_EQ(dialog.exec(), 1);
        EXPECT_EQ(wait->message(), QStringLiteral("Importing certificate(s)..."));
    }
    // The two failure slots: one passes on the text it is given, the other has a fixed text. Each
    // shows one error box and ends the dialog with 0, the same result as Cancel.
    struct Case
    {
        const char* slot;
        QString text;
    } cases[] = {{"replyError", "Server busy"}, {"networkDestroyed", "The key or certificate is invalid."}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.slot);
        QMessageDialog::clearShownBoxes();
        AttributeCertificateDialog dialog(nullptr, window.get());
        // Set before the event loop starts, because the timer opens the box from inside exec,
        // where the test can no longer step in.
        QMessageDialog::setNextAnswer(0);
        QTimer::singleShot(0, &dialog,
                           [&]
                           {
                               if (std::string(c.slot) == "replyError")
                                   dialog.replyError(c.text);
                               else
                                   dialog.networkDestroyed();
                           });
        EXPECT_EQ(dialog.exec(), 0);
        ASSERT_EQ(QMessageDialog::shownBoxes().size(), 1);
        EXPECT_EQ(QMessageDialog::shownBoxes()[0].kind, int(QMessageDialog::Error));
        EXPECT_EQ(QMessageDialog::shownBoxes()[0].text, c.text);
    }
}
