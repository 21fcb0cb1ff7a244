// The token manager's objects over the fake module: typed attribute reads
// (each row of the type table, empty values, sensitive values, values that are
// no CK_ULONG, a value grown between the two reads), searches that end their
// search whatever happens, and the key and certificate look-ups.
#include "LogCapture.h"
#include "ManagerFixture.h"
#include "dunvale_vendor.h"

#include <QTemporaryDir>

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
// The value in the machine's own width and byte order, as the library stores a CK_ULONG attribute.
// Where that is 8 little-endian bytes, 2048 becomes 00 08 and six zeros.
std::string ulongBytes(CK_ULONG value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// Only the pointer is stored, so the string must live until the module has copied the attribute.
// The cast is needed because the structure's value pointer is not const; the bytes are only read
// here.
CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, const std::string& value)
{
    return CK_ATTRIBUTE{type, const_cast<char*>(value.data()), CK_ULONG(value.size())};
}

// A temporary's bytes would be gone before the module copies them.
CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, std::string&& value) = delete;

// A literal's bytes, which outlive the attribute (a std::string made for the call would not).
CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, const char* literal)
{
    // The length ends at the first zero byte, so a value that holds zeros needs a std::string and
    // the overload above.
    return CK_ATTRIBUTE{type, const_cast<char*>(literal), CK_ULONG(std::strlen(literal))};
}

QByteArray sha1(const QByteArray& data)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()), digest);
    return QByteArray(reinterpret_cast<const char*>(digest), sizeof digest);
}

// These are named constants, not values built in place, because attribute() borrows their bytes
// and refuses temporaries.
const std::string kTrue(1, '\1');
const std::string kFalse(1, '\0');
const std::string kCertClass = ulongBytes(CKO_CERTIFICATE);
const std::string kBits = ulongBytes(2048);
// This is 2^32 + 5, so it needs a 64-bit CK_ULONG. Its low 32 bits are the 5 that
// VendorTriesKeepTheLow32Bits expects.
const std::string kHighTries = ulongBytes(0x100000005UL);
// Four bytes, fewer than a 64-bit CK_ULONG has. The explicit length keeps the zeros, which would
// otherwise end the string after one byte.
const std::string kShortUlong("\x01\x00\x00\x00", 4);
const std::string kKeyType = ulongBytes(CKK_RSA);
const std::string kDataClass = ulongBytes(CKO_DATA);
const std::string kPublicKeyClass = ulongBytes(CKO_PUBLIC_KEY);
const std::string kEmpty;
// The last two bytes are one UTF-8 letter outside ASCII. They must come back as bytes, which a
// conversion to text would not give.
const std::string kLabel = "Label \xc3\xa4";

// Both the start value of each read and the expected value of rows that must not write to the
// caller's variant.
const QVariant kUntouched(QStringLiteral("untouched"));

struct TypedRow
{
    const char* name;
    CK_ATTRIBUTE_TYPE type;
    quint32 expected;
    QVariant value;         // what the QVariant holds afterwards
    const char* logLine;    // an ERROR line the read writes, or ""
    // The default lets rows without a fault leave this field out.
    const char* fault = ""; // a call of the second read that fails ("rv" 0x11) or grows ("grow")
};

void PrintTo(const TypedRow& row, std::ostream* os)
{
    *os << row.name;
}

// The table fixes the type as well as the value. CKA_KEY_TYPE is a number in the library but comes
// back as its raw bytes, and an attribute of length 0 gives empty bytes even where the type is
// otherwise a bool or a ulong. The log lines differ too: the size query's failure names the
// attribute in hex with the code, while the rows that fail at the second read look for CKA_LABEL
// as '3'.
const TypedRow typedRows[] = {
    {"ClassIsULong", CKA_CLASS, 0, QVariant::fromValue(ulong(CKO_CERTIFICATE)), ""},
    {"ModulusBitsIsULong", CKA_MODULUS_BITS, 0, QVariant::fromValue(ulong(2048)), ""},
    {"VendorTriesKeepTheLow32Bits", CKA_CRED_MAX_TRIES, 0, QVariant::fromValue(ulong(5)), ""},
    {"SignIsBool", CKA_SIGN, 0, QVariant(true), ""},
    {"TokenFalseIsBool", CKA_TOKEN, 0, QVariant(false), ""},
    {"LabelIsBytesNotText", CKA_LABEL, 0, QVariant(QByteArray::fromStdString(kLabel)), ""},
    {"KeyTypeFallsIntoTheByteRow", CKA_KEY_TYPE, 0, QVariant(QByteArray::fromStdString(kKeyType)), ""},
    {"EmptyValueIsEmptyBytes", CKA_VALUE, 0, QVariant(QByteArray()), ""},
    {"EmptyBoolIsEmptyBytes", CKA_SENSITIVE, 0, QVariant(QByteArray()), ""},
    {"EmptyULongIsEmptyBytes", CKA_CRED_TRIES_REMAINING, 0, QVariant(QByteArray()), ""},
    {"UnlistedTypeLeavesTheVariant", CKA_VENDOR_DEFINED + 0x100, 0, kUntouched, ""},
    {"SensitiveFailsAtTheSizeQueryWithBothCodes", CKA_PRIVATE_EXPONENT, CKR_ATTRIBUTE_SENSITIVE, kUntouched,
     "Error looking attribute '0x123'.Error 0x11."},
    {"MissingAttribute", CKA_APPLICATION, CKR_ATTRIBUTE_TYPE_INVALID, kUntouched,
     "Error looking attribute '0x10'.Error 0x12."},
    {"ShortULongIsInvalid", CKA_CERTIFICATE_TYPE, CKR_ATTRIBUTE_VALUE_INVALID, kUntouched,
     "Error looking attribute '0x80'.Error 0x13."},
    {"SecondReadFailing", CKA_LABEL, CKR_ATTRIBUTE_SENSITIVE, kUntouched, "Error looking attribute '3'",
     "rv"},
    {"ValueGrownBetweenTheReads", CKA_LABEL, CKR_BUFFER_TOO_SMALL, kUntouched, "Error looking attribute '3'",
     "grow"},
};

class TypedRead : public ManagerFixture, public ::testing::WithParamInterface<TypedRow>
{
};

TEST_P(TypedRead, GivesTheTableTypeOrTheError)
{
    const TypedRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(startWithOneToken());
    // CKA_APPLICATION is left out on purpose, as the MissingAttribute row reads it.
    // CKA_PRIVATE_EXPONENT has no bytes and the length CK_UNAVAILABLE_INFORMATION, and reading it
    // is expected to give CKR_ATTRIBUTE_SENSITIVE.
    const CK_ATTRIBUTE attributes[] = {
        attribute(CKA_CLASS, kCertClass),
        attribute(CKA_TOKEN, kFalse),
        attribute(CKA_MODULUS_BITS, kBits),
        attribute(CKA_CRED_MAX_TRIES, kHighTries),
        attribute(CKA_CERTIFICATE_TYPE, kShortUlong),
        attribute(CKA_SIGN, kTrue),
        attribute(CKA_LABEL, kLabel),
        attribute(CKA_KEY_TYPE, kKeyType),
        attribute(CKA_VALUE, kEmpty),
        attribute(CKA_SENSITIVE, kEmpty),
        attribute(CKA_CRED_TRIES_REMAINING, kEmpty),
        attribute(CKA_VENDOR_DEFINED + 0x100, kLabel),
        CK_ATTRIBUTE{CKA_PRIVATE_EXPONENT, nullptr, CK_UNAVAILABLE_INFORMATION}};
    const CK_OBJECT_HANDLE object = fake.AddObject(0x1, attributes, sizeof attributes / sizeof attributes[0]);
    const CK_SESSION_HANDLE s = session(0x1, false);
    // Call 1 is the size query and call 2 reads the value. With "grow" the 8-byte label reports 9
    // bytes at the second read, more than the buffer made after the first, and
    // CKR_BUFFER_TOO_SMALL must come back although the library said CKR_OK.
    if (std::string(row.fault) == "rv")
        fake.FailCall("C_GetAttributeValue", 2, CKR_ATTRIBUTE_SENSITIVE, 0);
    else if (std::string(row.fault) == "grow")
        fake.FailCall("C_GetAttributeValue", 2, CKR_OK, 1);
    QVariant value = kUntouched;
    // No row expects this value, so it cannot pass for a result of the read.
    quint32 rv = 0xFFFFFFFF;
    QTemporaryDir dir;
    const QString log = debugLogOf(dir.filePath("log.txt"),
                                   [&] { rv = manager.getAttributeValue(s, object, row.type, &value); });
    EXPECT_EQ(rv, row.expected);
    // QVariant's own comparison can call values of different types equal, such as two integer
    // types, so the type is checked on its own.
    EXPECT_EQ(value.userType(), row.value.userType());
    EXPECT_EQ(value, row.value);
    if (*row.logLine)
    {
        EXPECT_TRUE(log.contains(QLatin1String(row.logLine))) << log.toStdString();
    }
    else
    {
        EXPECT_FALSE(log.contains(QLatin1String("ERROR"))) << log.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, TypedRead, ::testing::ValuesIn(typedRows),
                         [](const ::testing::TestParamInfo<TypedRow>& info) { return info.param.name; });

using Search = ManagerFixture;

// One handle a call; a failed step still ends the search; a failed start is 1 and ends nothing.
TEST_F(Search, AsksOneHandleAtATimeAndAlwaysEndsAStartedSearch)
{
    ASSERT_NO_FATAL_FAILURE(startWithOneToken());
    const CK_ATTRIBUTE data[] = {attribute(CKA_CLASS, kDataClass), attribute(CKA_TOKEN, kTrue),
                                 attribute(CKA_PRIVATE, kFalse)};
    const CK_OBJECT_HANDLE first = fake.AddObject(0x1, data, 3);
    const CK_OBJECT_HANDLE second = fake.AddObject(0x1, data, 3);
    const CK_SESSION_HANDLE s = session(0x1, false);

    // The vector starts with a handle in it to show that a search appends and does not clear: 0x77
    // stays in front of the two found.
    QVector<CK_OBJECT_HANDLE> objects{0x77};
    fake.mark();
    EXPECT_EQ(manager.findObjectsByClass(s, CKO_DATA, true, &objects), 0u);
    EXPECT_EQ(objects, (QVector<CK_OBJECT_HANDLE>{0x77, first, second}));
    // Two objects take three C_FindObjects calls, as only a count of 0 ends the loop. The true
    // passed above is what adds 0x2:00, CKA_PRIVATE false, to the template; the next search passes
    // false and has no such entry.
    EXPECT_EQ(fake.transcript(),
              "C_FindObjectsInit(session=0x1, template=[0x1:01 0x0:0000000000000000 0x2:00]) -> 0x0\n"
              "C_FindObjects(session=0x1, max=1) => 1 -> 0x0\n"
              "C_FindObjects(session=0x1, max=1) => 1 -> 0x0\n"
              "C_FindObjects(session=0x1, max=1) => 0 -> 0x0\n"
              "C_FindObjectsFinal(session=0x1) -> 0x0\n");

    objects.clear();
    // The count begins anew with this call: C_FindObjects already ran three times above, yet the
    // fault hits the second call of the search below.
    fake.FailCall("C_FindObjects", 2, CKR_DEVICE_ERROR, 0);
    fake.mark();
    EXPECT_EQ(manager.findObjectsByClass(s, CKO_DATA, false, &objects), quint32(CKR_DEVICE_ERROR));
    // The handle found before the failure stays in the list, so a caller has to look at the result
    // code before using the handles.
    EXPECT_EQ(objects, (QVector<CK_OBJECT_HANDLE>{first}));
    EXPECT_EQ(fake.transcript(),
              "C_FindObjectsInit(session=0x1, template=[0x1:01 0x0:0000000000000000]) -> 0x0\n"
              "C_FindObjects(session=0x1, max=1) => 1 -> 0x0\n"
              "C_FindObjects(session=0x1, max=1) -> 0x30\n"
              "C_FindObjectsFinal(session=0x1) -> 0x0\n");

    fake.SetResult("C_FindObjectsInit", CKR_OPERATION_ACTIVE);
    fake.mark();
    // The library's own code is not passed on here: a search that could not start gives 1. It must
    // not be ended either, as there is none of its own to end.
    EXPECT_EQ(manager.findObjectsByClass(s, CKO_DATA, false, &objects), 1u);
    EXPECT_EQ(fake.transcript().find("C_FindObjectsFinal"), std::string::npos);
}

TEST_F(Search, PrivateObjectsOnlyAfterLogin)
{
    ASSERT_NO_FATAL_FAILURE(startWithOneToken());
    const CK_OBJECT_HANDLE privateKey = fake.AddKeyPair(0x1, "\x45", 1, "Key");
    CK_SESSION_HANDLE s = session(0x1, false);
    QVector<CK_OBJECT_HANDLE> objects;
    EXPECT_EQ(manager.findObjectsByAccess(s, false, &objects), 0u);
    // AddKeyPair returns the private key's handle, and the public key has the one just below it.
    EXPECT_EQ(objects, (QVector<CK_OBJECT_HANDLE>{privateKey - 1}));
    ASSERT_EQ(manager.login(s, CKU_USER, "1234"), 0u);
    objects.clear();
    EXPECT_EQ(manager.findObjectsByAccess(s, false, &objects), 0u);
    EXPECT_EQ(objects, (QVector<CK_OBJECT_HANDLE>{privateKey - 1, privateKey}));
    objects.clear();
    // With true the private key stays out even after the login, so the flag narrows the search
    // whatever the session may see.
    EXPECT_EQ(manager.findObjectsByAccess(s, true, &objects), 0u);
    EXPECT_EQ(objects, (QVector<CK_OBJECT_HANDLE>{privateKey - 1}));
}

class LookUp : public ManagerFixture
{
  protected:
    // The test key pair under iD 45 and its certificate, with a subject on both.
    void SetUp() override
    {
        // The base set-up comes first because the token and the objects below are built on what it
        // prepares.
        ManagerFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(startWithOneToken());
        privateKey = fake.AddKeyPair(0x1, "\x45", 1, "Key 45");
        const CK_ATTRIBUTE cert[] = {attribute(CKA_CLASS, kCertClass),  attribute(CKA_TOKEN, kTrue),
                                     attribute(CKA_PRIVATE, kFalse),    attribute(CKA_ID, "\x45"),
                                     attribute(CKA_SUBJECT, "subject"), attribute(CKA_VALUE, certValue)};
        certificate = fake.AddObject(0x1, cert, 6);
        // It shares iD 45 with the first certificate and differs in subject, so the iD alone
        // cannot tell them apart. It is added second, which makes the other one the first match.
        const CK_ATTRIBUTE otherCert[] = {attribute(CKA_CLASS, kCertClass), attribute(CKA_ID, "\x45"),
                                          attribute(CKA_SUBJECT, "other"), attribute(CKA_VALUE, "other")};
        otherCertificate = fake.AddObject(0x1, otherCert, 4);
    }
    // Read from the public key, which a session without login can see. The check is an EXPECT
    // because GoogleTest's ASSERT macros cannot be used in a function that returns a value.
    QByteArray modulusBase64(CK_SESSION_HANDLE s)
    {
        QVariant modulus;
        EXPECT_EQ(manager.getAttributeValue(s, privateKey - 1, CKA_MODULUS, &modulus), 0u);
        return modulus.toByteArray().toBase64();
    }

    // A member and not a local of SetUp, as the tests compare against the same bytes and their
    // digest later.
    const std::string certValue = "certificate bytes";
    CK_OBJECT_HANDLE privateKey = 0;
    CK_OBJECT_HANDLE certificate = 0;
    CK_OBJECT_HANDLE otherCertificate = 0;
};

TEST_F(LookUp, CertificateByDigestOfItsValue)
{
    const CK_SESSION_HANDLE s = session(0x1, false);
    const QByteArray digest = sha1(QByteArray::fromStdString(certValue));
    CK_OBJECT_HANDLE found = 0x77;
    EXPECT_EQ(manager.findCertificate(digest, s, &found, CKO_CERTIFICATE), 0u);
    EXPECT_EQ(found, certificate);
    // Reset to a handle that was never given out: the failed look-up has to write 0 over it, not
    // merely leave it alone.
    found = 0x77;
    EXPECT_EQ(manager.findCertificate(digest.left(19), s, &found, CKO_CERTIFICATE), 1u) << "a 19-byte digest";
    EXPECT_EQ(found, 0u);
    fake.SetResult("C_FindObjectsInit", CKR_DEVICE_ERROR);
    QTemporaryDir dir;
    quint32 rv = 0;
    const QString log = debugLogOf(dir.filePath("log.txt"),
                                   [&] { rv = manager.findCertificate(digest, s, &found, CKO_CERTIFICATE); });
    // A search that cannot start and a digest that matches nothing both return 1; the library's
    // code, 0x30, appears only in the log.
    EXPECT_EQ(rv, 1u);
    EXPECT_TRUE(log.contains("Error trying to find certificate (0x30)")) << log.toStdString();
}

TEST_F(LookUp, KeyToCertificateByIdAndSubjectBothWays)
{
    const CK_SESSION_HANDLE s = session(0x1, true);
    // The test key pair carries no subject attribute at all: the look-up fails.
    EXPECT_EQ(manager.findKeyCerificate(s, privateKey), 0u);
    const CK_ATTRIBUTE withSubject[] = {attribute(CKA_CLASS, kPublicKeyClass), attribute(CKA_ID, "\x45"),
                                        attribute(CKA_SUBJECT, "other")};
    // The first certificate has iD 45 as well, so getting the second one shows that the subject
    // takes part in the search.
    EXPECT_EQ(manager.findKeyCerificate(s, fake.AddObject(0x1, withSubject, 3)), otherCertificate);
    // An empty subject: class and iD alone, so the first certificate with iD 45.
    const CK_ATTRIBUTE emptySubject[] = {attribute(CKA_CLASS, kPublicKeyClass), attribute(CKA_ID, "\x45"),
                                         attribute(CKA_SUBJECT, kEmpty)};
    fake.mark();
    EXPECT_EQ(manager.findKeyCerificate(s, fake.AddObject(0x1, emptySubject, 3)), certificate);
    // The closing "])" right after the iD is part of the check: it proves that no empty subject
    // entry follows, which would have to match as a value of its own.
    EXPECT_NE(fake.transcript().find("template=[0x0:0100000000000000 0x102:45])"), std::string::npos)
        << fake.transcript();
    // The way back finds the private key although it has no subject to compare with the
    // certificate's, and although public keys with iD 45 are on the token too.
    EXPECT_EQ(manager.findCertificateKey(s, certificate), privateKey);
}

TEST_F(LookUp, CertificateToKeyNeedsTheLogin)
{
    const CK_SESSION_HANDLE s = session(0x1, false);
    QTemporaryDir dir;
    CK_OBJECT_HANDLE found = 0x77;
    const QString log =
        debugLogOf(dir.filePath("log.txt"), [&] { found = manager.findCertificateKey(s, certificate); });
    EXPECT_EQ(found, 0u);
    // The search itself works and finds nothing, because the private key is hidden without a
    // login. The result is therefore handle 0 and not an error code.
    EXPECT_TRUE(log.contains("Attributes found 0.")) << log.toStdString();
}

TEST_F(LookUp, KeysByModulusOneOrNone)
{
    CK_SESSION_HANDLE s = session(0x1, false);
    const QByteArray modulus = modulusBase64(s);
    // Stops here if the modulus could not be read, as the look-ups below would then be asked for
    // an empty one.
    ASSERT_FALSE(modulus.isEmpty());
    EXPECT_EQ(manager.getPublicKey(s, modulus), privateKey - 1);
    EXPECT_EQ(manager.getPrivateKey(s, modulus), 0u) << "private keys stay hidden without a login";
    ASSERT_EQ(manager.login(s, CKU_USER, "1234"), 0u);
    EXPECT_EQ(manager.getPrivateKey(s, modulus), privateKey);
    EXPECT_EQ(manager.getPublicKey(s, QByteArray("AAEC")), 0u);

    // A second key pair with the same modulus: neither look-up picks one.
    fake.AddKeyPair(0x1, "\x46", 1, "Key 46");
    QTemporaryDir dir;
    CK_OBJECT_HANDLE found = 0x77;
    const QString log =
        debugLogOf(dir.filePath("log.txt"), [&] { found = manager.getPublicKey(s, modulus); });
    // The two pairs differ in iD and label, but those play no part here. With two matches the
    // answer is 0, the same as for none, and only the log tells the cases apart.
    EXPECT_EQ(found, 0u);
    EXPECT_TRUE(log.contains("Found more than one matching public key object on the token."))
        << log.toStdString();
    EXPECT_EQ(manager.getPrivateKey(s, modulus), 0u);
}

TEST_F(LookUp, FirstObjectAttributeAndObjectHandle)
{
    const CK_SESSION_HANDLE s = session(0x1, false);
    std::string certClass = kCertClass;
    CK_ATTRIBUTE search[] = {attribute(CKA_CLASS, certClass)};
    QVariant value;
    EXPECT_EQ(manager.getAttributeForFirstObject(s, search, 1, CKA_VALUE, &value), 0u);
    // Both certificates match the class; the value is that of the one added first.
    EXPECT_EQ(value.toByteArray(), QByteArray::fromStdString(certValue));
    std::string none = ulongBytes(CKO_DOMAIN_PARAMETERS);
    CK_ATTRIBUTE nothing[] = {attribute(CKA_CLASS, none)};
    // No object of this class exists, and that has a code of its own, unlike the 1 of the other
    // look-ups.
    EXPECT_EQ(manager.getAttributeForFirstObject(s, nothing, 1, CKA_VALUE, &value), 0x80001007u);
    // It asks for one handle of all objects: one comes back and the session stays.
    CK_OBJECT_HANDLE object = 0;
    EXPECT_EQ(manager.getObjectHandle(s, search, &object), 0u);
    // Which object comes back is left open, since the class in the template does not narrow the
    // search; the test asks only for a handle that is not 0.
    EXPECT_NE(object, 0u);
    EXPECT_EQ(manager.sessionExist(s), 0u);
    // None: the session is closed.
    fake.SetResult("C_FindObjects", CKR_DEVICE_ERROR);
    EXPECT_EQ(manager.getObjectHandle(s, search, &object), 1u);
    // sessionExist returns 0 for a session that exists and 1 for one that does not. After a failed
    // getObjectHandle the caller's handle s is therefore no longer usable.
    EXPECT_EQ(manager.sessionExist(s), 1u);
}
} // namespace
