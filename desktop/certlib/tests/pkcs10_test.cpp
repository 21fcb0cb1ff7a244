// The order's items as request entries: which sections go where, default and refused encodings,
// and the order's look-up by item name.
#include "PKCS10.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace
{

// Which flags Item() sets. Ous gives the same flags as Certificate, so only the type string tells
// those items apart. Sans sets the certificate flag as well as the san flag, and NonCertificate
// sets none of the three.
enum Section
{
    Certificate,
    NonCertificate,
    DocToSign,
    Ous,
    Sans
};

// The name becomes "n_" plus the type, so a test that looks items up by name has to set its own
// name afterwards. Leaving out the encoding passes a null QString, which stands for an item that
// states no encoding.
DataRequestMessage Item(Section section, const QString& type, const QString& value,
                        const QString& encoding = {}, bool hidden = false)
{
    DataRequestMessage item;
    item.setName(QStringLiteral("n_") + type);
    item.setType(type);
    item.setValue(value);
    item.setEncoding(encoding);
    item.setHidden(hidden);
    item.setCertificate(section == Certificate || section == Ous || section == Sans);
    item.setSan(section == Sans);
    item.setDocToSign(section == DocToSign);
    return item;
}

std::string Text(const certlib::CBinString& bytes)
{
    // The length is passed along, so a NUL byte inside a value stays in the string instead of
    // ending it.
    return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(bytes)),
                       bytes.Length());
}

// "type=value/code" per entry, joined by "; ".
std::string Describe(const certlib::RequestNameList& entries)
{
    std::string out;
    for (const auto& entry : entries)
        out += (out.empty() ? "" : "; ") + Text(entry.name) + "=" + Text(entry.value) + "/" +
               std::to_string(entry.type);
    return out;
}

// Turns a refusal into "error: ..." text, so one expected string per row covers both outcomes. An
// exception that is not a std::runtime_error passes through and fails the test.
std::string Entries(const std::function<certlib::RequestNameList()>& call)
{
    try
    {
        return Describe(call());
    }
    catch (const std::runtime_error& e)
    {
        return std::string("error: ") + e.what();
    }
}

TEST(PKCS10Test, SubjectAndAlternativeNameEntries)
{
    // The digit after the slash is the string type code: 0 for IA5String, 1 for PrintableString, 2
    // for UTF8String, 3 for OCTET STRING. In "sections sorted out" two items carry the encoding
    // "bogus" and still cause no error, because the encoding of an item that is not taken plays no
    // part.
    const struct
    {
        const char* what;
        QList<DataRequestMessage> items;
        const char* subject;
        const char* altNames;
    } rows[] = {
        {"empty order", {}, "", ""},
        {"sections sorted out",
         {Item(Certificate, "CN", "Jane", "PrintableString"), Item(NonCertificate, "O", "x", "bogus"),
          Item(DocToSign, "L", "y", "bogus"), Item(Ous, "OU", "Sales", "IA5String"),
          Item(Sans, "dNSName", "a.b", "IA5String")},
         "CN=Jane/1; OU=Sales/0",
         "dNSName=a.b/0"},
        {"no encoding: UTF8String for a subject item", {Item(Certificate, "CN", "Jane")}, "CN=Jane/2", ""},
        {"no encoding refused for an alternative name",
         {Item(Sans, "dNSName", "a.b")},
         "",
         "error: Unknown string type \"\""},
        {"DN left out, even with a bad encoding", {Item(Certificate, "DN", "cn=x", "bogus")}, "", ""},
        {"dn in other case is a keyword", {Item(Certificate, "dn", "v")}, "dn=v/2", ""},
        {"letter case of the encoding counts",
         {Item(Certificate, "CN", "J", "utf8string")},
         "error: Unknown string type \"utf8string\"",
         ""},
        {"octet string refused on a subject item",
         {Item(Certificate, "CN", "J", "OCTET STRING")},
         "error: Unknown string type \"OCTET STRING\"",
         ""},
        {"octet string on an alternative name",
         {Item(Sans, "oid:1.2.3", "b", "OCTET STRING")},
         "",
         "oid:1.2.3=b/3"},
        {"hidden item and empty value kept",
         {Item(Certificate, "serialNumber", "", "PrintableString", true),
          Item(Sans, "emailAddress", "", "IA5String", true)},
         "serialNumber=/1",
         "emailAddress=/0"},
        {"UTF-8 values",
         {Item(Certificate, "CN", QString::fromUtf8("Jos\xC3\xA9"), "UTF8String")},
         "CN=Jos\xC3\xA9/2",
         ""},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        PKCS10 pkcs10;
        // Both calls get the same items. A san item must stay out of the subject although its
        // certificate flag is set, and a refusal by one call must not change what the other
        // returns.
        EXPECT_EQ(row.subject, Entries([&] { return pkcs10.MessageToRDN(row.items); }));
        EXPECT_EQ(row.altNames, Entries([&] { return pkcs10.MessageToSAN(row.items); }));
    }
}

TEST(PersonalDataTest, ValueOfTakesTheFirstItemOfThatNameInAnyCase)
{
    DataRequestMessage cn = Item(Certificate, "CN", "first");
    // This name and the next one differ only in letter case, so getting "first" back for "CN",
    // "cn" and "cN" shows that the position in the list decides, not the closer spelling.
    cn.setName(QStringLiteral("CN"));
    DataRequestMessage other = Item(NonCertificate, "CN", "second");
    other.setName(QStringLiteral("cn"));
    DataRequestMessage empty = Item(NonCertificate, "x", "", {}, true);
    empty.setName(QStringLiteral("qobIsRenewal"));
    PersonalData order;
    order.setOrderID(QStringLiteral("R-1"));
    order.setItems({cn, other, empty});

    const struct
    {
        const char* name;
        QString value;
        // Checked apart from the value because Qt compares a null and an empty QString as equal.
        // Null means that no item has the name; an item with an empty value gives a string that is
        // empty but not null.
        bool null;
    } rows[] = {
        {"CN", QStringLiteral("first"), false}, {"cn", QStringLiteral("first"), false},
        {"cN", QStringLiteral("first"), false}, {"QOBISRENEWAL", QString(""), false},
        {"qobKeySize", QString(), true},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        const QString value = order.valueOf(QString::fromLatin1(row.name));
        EXPECT_EQ(row.value, value);
        EXPECT_EQ(row.null, value.isNull());
    }
    EXPECT_EQ(QStringLiteral("R-1"), order.getOrderID());
    EXPECT_EQ(3, order.getItems().size());
    // A missing item reads as the number 0, since a null QString does not convert and toInt() then
    // returns 0.
    EXPECT_EQ(0, order.valueOf(QStringLiteral("qobKeySize")).toInt(nullptr, 10));
}

} // namespace
