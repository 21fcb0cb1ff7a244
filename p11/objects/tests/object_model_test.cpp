// The attribute rules of PKCS#11 objects: what may be read, what may be set,
// which templates match, and the key container name.
#include "TestTemplates.h"
#include "Data.h"
#include "Key.h"
#include "Pkcs11Object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Own names: this file shares a translation unit with others in unity builds.
namespace object_model_test
{

namespace
{
using namespace testtemplates;

// The internal way to set attributes, without the rules an application meets: read-only attributes
// can be set and missing types are added. Tests use it to bring an object into its starting state.
void Set(CPkcs11Object& o, std::vector<CK_ATTRIBUTE> t)
{
    ASSERT_EQ(CKR_OK, o.SetAttributeValue(t.data(), t.size(), false, false));
}

// A private key with the given protection and a private exponent to read.
std::unique_ptr<CPkcs11Object> PrivateKey(bool sensitive, bool extractable)
{
    // Only the exponent gets bytes; the primes and the coefficient stay empty. A row that finds
    // them hidden therefore shows that the type decides, not the content.
    auto key = std::make_unique<CRSAPrivateKey>(0);
    Set(*key, {Bool(CKA_SENSITIVE, sensitive), Bool(CKA_EXTRACTABLE, extractable),
               Text(CKA_PRIVATE_EXPONENT, "secret"), Text(CKA_LABEL, "my key")});
    return key;
}

struct ReadCase
{
    const char* name;
    bool sensitive;
    bool extractable;
    CK_ATTRIBUTE_TYPE type;
    CK_RV rv;
};

class SensitiveRead : public ::testing::TestWithParam<ReadCase>
{
};

// Checks the result code and the returned length together: a refused attribute must say
// CK_UNAVAILABLE_INFORMATION, so that a caller who reads only the length does not use the buffer.
TEST_P(SensitiveRead, HidesKeyMaterialOfProtectedKeys)
{
    const ReadCase& c = GetParam();
    auto key = PrivateKey(c.sensitive, c.extractable);
    // Larger than any value the key has here, so that a short buffer cannot be the reason for a
    // refusal.
    char buffer[64];
    CK_ATTRIBUTE a = TemplateEntry(c.type, buffer, sizeof buffer);
    EXPECT_EQ(c.rv, key->GetAttributeValueViaStorage(&a, 1));
    if (c.rv == CKR_OK)
        EXPECT_NE(CK_UNAVAILABLE_INFORMATION, a.ulValueLen);
    else
        EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, a.ulValueLen);
}

// Either property is enough to hide the private parts: a key that is not sensitive but also not
// extractable refuses its exponent too. Public parts and the label stay readable in both cases,
// and a type the object lacks is an error of its own, not a sensitive one.
INSTANTIATE_TEST_SUITE_P(
    Table, SensitiveRead,
    ::testing::Values(
        ReadCase{"PlainKeyGivesExponent", false, true, CKA_PRIVATE_EXPONENT, CKR_OK},
        ReadCase{"SensitiveKeyHidesExponent", true, true, CKA_PRIVATE_EXPONENT, CKR_ATTRIBUTE_SENSITIVE},
        ReadCase{"UnextractableKeyHidesExponent", false, false, CKA_PRIVATE_EXPONENT,
                 CKR_ATTRIBUTE_SENSITIVE},
        ReadCase{"SensitiveKeyHidesPrime", true, true, CKA_PRIME_1, CKR_ATTRIBUTE_SENSITIVE},
        ReadCase{"SensitiveKeyHidesCoefficient", true, true, CKA_COEFFICIENT, CKR_ATTRIBUTE_SENSITIVE},
        ReadCase{"SensitiveKeyShowsModulus", true, false, CKA_MODULUS, CKR_OK},
        ReadCase{"SensitiveKeyShowsLabel", true, false, CKA_LABEL, CKR_OK},
        ReadCase{"MissingTypeIsInvalid", false, true, CKA_VALUE_BITS, CKR_ATTRIBUTE_TYPE_INVALID}),
    CaseName());

// A refused entry does not stop the call. The code reports the refusal, while the label behind it
// is still delivered, so callers must look at each length and not only at the result.
TEST(AttributeRead, SensitiveExponentBesideLabelStillGivesTheLabel)
{
    auto key = PrivateKey(true, true);
    char label[16], exponent[16];
    CK_ATTRIBUTE t[] = {TemplateEntry(CKA_PRIVATE_EXPONENT, exponent, sizeof exponent),
                        TemplateEntry(CKA_LABEL, label, sizeof label)};
    EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, key->GetAttributeValueViaStorage(t, 2));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, t[0].ulValueLen);
    EXPECT_EQ("my key", std::string(label, t[1].ulValueLen));
}

// Three entries with two different failures: an unknown type, a good label, then six bytes of
// exponent for a buffer of two. The result is the last failure, CKR_BUFFER_TOO_SMALL, and the
// earlier one shows only in its own entry.
TEST(AttributeRead, EveryEntryIsServedAndTheLastFailureWins)
{
    auto key = PrivateKey(false, true);
    char label[16], exponent[2];
    CK_ATTRIBUTE t[] = {TemplateEntry(0x7777, nullptr, 0), TemplateEntry(CKA_LABEL, label, sizeof label),
                        TemplateEntry(CKA_PRIVATE_EXPONENT, exponent, sizeof exponent)};
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, key->GetAttributeValueViaStorage(t, 3));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, t[0].ulValueLen);
    EXPECT_EQ("my key", std::string(label, t[1].ulValueLen));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, t[2].ulValueLen);
}

// The label has six bytes and no terminator is counted: 6 fits, 5 does not. A null buffer asks for
// the length only.
TEST(AttributeRead, BufferLengthBoundary)
{
    auto key = PrivateKey(false, true);
    char buffer[6];
    CK_ATTRIBUTE query = TemplateEntry(CKA_LABEL, nullptr, 0);
    ASSERT_EQ(CKR_OK, key->GetAttributeValueViaStorage(&query, 1));
    EXPECT_EQ(6u, query.ulValueLen);

    CK_ATTRIBUTE exact = TemplateEntry(CKA_LABEL, buffer, 6);
    EXPECT_EQ(CKR_OK, key->GetAttributeValueViaStorage(&exact, 1));
    EXPECT_EQ("my key", std::string(buffer, exact.ulValueLen));

    CK_ATTRIBUTE shorter = TemplateEntry(CKA_LABEL, buffer, 5);
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, key->GetAttributeValueViaStorage(&shorter, 1));
    // Unlike ProduceOutput, a short buffer does not get the needed length back; the caller has to
    // ask with a null buffer.
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, shorter.ulValueLen);
}

// The template entries hold pointers, not copies, so rows may use only literals or statics, which
// outlive the table.
struct SetCase
{
    const char* name;
    std::function<std::unique_ptr<CPkcs11Object>()> make;
    std::vector<CK_ATTRIBUTE> tmpl;
    CK_RV rv;
};

std::unique_ptr<CPkcs11Object> DataObject()
{
    return std::make_unique<CData>(1);
}

// A plain CPkcs11Object with the certificate class. Value and subject are put in by the internal
// way, as an application could not set the value afterwards.
std::unique_ptr<CPkcs11Object> Certificate()
{
    auto cert = std::make_unique<CPkcs11Object>(1, CKO_CERTIFICATE);
    Set(*cert, {Text(CKA_VALUE, "der"), Text(CKA_SUBJECT, "subject")});
    return cert;
}

std::unique_ptr<CPkcs11Object> Secret()
{
    return std::make_unique<CSecretKey>(1, CKK_GENERIC_SECRET);
}

// CKA_MODIFIABLE is switched off last, by the internal way; from then on application changes are
// refused.
std::unique_ptr<CPkcs11Object> Unmodifiable()
{
    auto data = std::make_unique<CData>(1);
    Set(*data, {Bool(CKA_MODIFIABLE, false)});
    return data;
}

class ApplicationSet : public ::testing::TestWithParam<SetCase>
{
};

// Sets the template the way an application does. On success every entry must read back byte for
// byte; on refusal the label must be as before.
TEST_P(ApplicationSet, FollowsTheModifiableRules)
{
    const SetCase& c = GetParam();
    auto object = c.make();
    // The label is watched because the mixed row puts an acceptable new label before a refused
    // CKA_TOKEN: applying entries one by one would leave the new label behind.
    const std::string labelBefore = Value(*object, CKA_LABEL);
    EXPECT_EQ(c.rv, object->SetAttributeValueViaStorage(c.tmpl.data(), c.tmpl.size()));
    if (c.rv != CKR_OK)
    {
        EXPECT_EQ(labelBefore, Value(*object, CKA_LABEL)); // all or nothing
        return;
    }
    for (const CK_ATTRIBUTE& a : c.tmpl)
        EXPECT_EQ(std::string(static_cast<const char*>(a.pValue), a.ulValueLen), Value(*object, a.type));
}

// CKA_SENSITIVE may only go to true and CKA_EXTRACTABLE only to false. A new secret key is already
// not sensitive and extractable, so the two refused rows ask for the value it has: the requested
// value is judged, not the change. CKA_VALUE depends on the class: free on a data object, fixed on
// a certificate. A type the object lacks gives CKR_TEMPLATE_INCONSISTENT instead of being added,
// and a length without a pointer is an invalid value.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplicationSet,
    ::testing::Values(
        SetCase{"SensitiveMayBecomeTrue", Secret, {Bool(CKA_SENSITIVE, true)}, CKR_OK},
        SetCase{"SensitiveMayNotBecomeFalse", Secret, {Bool(CKA_SENSITIVE, false)}, CKR_ATTRIBUTE_READ_ONLY},
        SetCase{"ExtractableMayBecomeFalse", Secret, {Bool(CKA_EXTRACTABLE, false)}, CKR_OK},
        SetCase{
            "ExtractableMayNotBecomeTrue", Secret, {Bool(CKA_EXTRACTABLE, true)}, CKR_ATTRIBUTE_READ_ONLY},
        SetCase{"LabelWithTokenIsRefusedWhole",
                DataObject,
                {Text(CKA_LABEL, "new"), Bool(CKA_TOKEN, true)},
                CKR_ATTRIBUTE_READ_ONLY},
        SetCase{"ValueOfDataObject", DataObject, {Text(CKA_VALUE, "payload")}, CKR_OK},
        SetCase{"ValueOfCertificate", Certificate, {Text(CKA_VALUE, "other")}, CKR_ATTRIBUTE_READ_ONLY},
        SetCase{"SubjectOfCertificate", Certificate, {Text(CKA_SUBJECT, "other")}, CKR_OK},
        SetCase{
            "AnythingOnUnmodifiableObject", Unmodifiable, {Text(CKA_LABEL, "new")}, CKR_ATTRIBUTE_READ_ONLY},
        SetCase{"TypeTheObjectLacks", DataObject, {Text(CKA_ISSUER, "issuer")}, CKR_TEMPLATE_INCONSISTENT},
        SetCase{"VendorTypeIsModifiable", Secret, {Bool(CKA_SECRET_KEY_FLAG, true)}, CKR_OK},
        SetCase{"KeyTypeIsReadOnly",
                Secret,
                {TemplateEntry(CKA_KEY_TYPE, "\0\0\0\0\0\0\0\0", 8)},
                CKR_ATTRIBUTE_READ_ONLY},
        SetCase{"LengthWithoutValue",
                DataObject,
                {TemplateEntry(CKA_LABEL, nullptr, 4)},
                CKR_ATTRIBUTE_VALUE_INVALID}),
    CaseName());

// SetObjectClass answers CKR_OK even when it leaves the class alone, as with CKO_DATA here, so a
// caller who needs to know must read the class again.
TEST(InternalSet, ClassOfAnExistingObjectOnlyBecomesAVendorClass)
{
    CPkcs11Object cert(0, CKO_CERTIFICATE);
    EXPECT_EQ(CKR_OK, cert.SetObjectClass(CKO_DATA));
    EXPECT_EQ(CKO_CERTIFICATE, cert.GetObjectClass());
    EXPECT_EQ(CKR_OK, cert.SetObjectClass(CKO_DIGITAL_ID));
    EXPECT_EQ(CKO_DIGITAL_ID, cert.GetObjectClass());
}

// The same CKA_ISSUER that an application may not add to a data object is appended by the internal
// way.
TEST(InternalSet, UncheckedSetAppendsMissingTypes)
{
    CData data(0);
    Set(data, {Text(CKA_ISSUER, "issuer"), Text(CKA_LABEL, "label")});
    EXPECT_EQ("issuer", Value(data, CKA_ISSUER));
    EXPECT_EQ("label", Value(data, CKA_LABEL));
}

// As in SetCase, the entries only point to their values.
struct MatchCase
{
    const char* name;
    std::vector<CK_ATTRIBUTE> tmpl;
    bool matches;
};

// Statics, because the table's entries point to them when the tests run.
const CK_OBJECT_CLASS kData = CKO_DATA;
const CK_OBJECT_CLASS kCertificate = CKO_CERTIFICATE;

class Matching : public ::testing::TestWithParam<MatchCase>
{
};

// The object is a new data object with label and value filled in; everything else, such as
// CKA_TOKEN false and an empty CKA_APPLICATION, is its default.
TEST_P(Matching, ComparesTypeLengthAndBytes)
{
    CData data(0);
    Set(data, {Text(CKA_LABEL, "label"), Text(CKA_VALUE, "payload")});
    EXPECT_EQ(GetParam().matches, data.Matches(GetParam().tmpl.data(), GetParam().tmpl.size()));
}

// Every entry must match in full, so "lab" does not find "label", and an empty template matches
// any object. CKA_INCLUDE_PRIVATE is skipped, not compared. A null pointer with length 0 matches
// an attribute that is present and empty.
INSTANTIATE_TEST_SUITE_P(
    Table, Matching,
    ::testing::Values(
        MatchCase{"EmptyTemplate", {}, true},
        MatchCase{"SameClassAndLabel",
                  {TemplateEntry(CKA_CLASS, &kData, sizeof kData), Text(CKA_LABEL, "label")},
                  true},
        MatchCase{"OtherClass", {TemplateEntry(CKA_CLASS, &kCertificate, sizeof kCertificate)}, false},
        MatchCase{"LabelPrefix", {Text(CKA_LABEL, "lab")}, false},
        MatchCase{"TypeTheObjectLacks", {Text(CKA_SUBJECT, "label")}, false},
        MatchCase{"IncludePrivateIsNoCondition", {Bool(CKA_INCLUDE_PRIVATE, true)}, true},
        MatchCase{"EmptyApplicationMatchesEmpty", {TemplateEntry(CKA_APPLICATION, nullptr, 0)}, true},
        MatchCase{"BoolOfOtherValue", {Bool(CKA_TOKEN, true)}, false}),
    CaseName());

struct ContainerCase
{
    const char* name;
    std::vector<CK_ATTRIBUTE> tmpl;
    const char* expected;
};

class ContainerName : public ::testing::TestWithParam<ContainerCase>
{
};

// The name is never set directly: it is derived when an id or a subject is set, and each row
// starts with a fresh key.
TEST_P(ContainerName, FollowsSubjectAndId)
{
    CRSAPublicKey key(0);
    const auto& c = GetParam();
    ASSERT_EQ(CKR_OK, key.SetAttributeValueViaStorage(c.tmpl.data(), c.tmpl.size()));
    EXPECT_EQ(c.expected, Value(key, CKA_CONTAINER_NAME));
}

// Without a subject the name is the id, as text if printable, otherwise in hex. With a subject it
// is the SHA-1 of subject and id in upper-case hex. The hashed row gives the id first, yet the
// subject leads in the digest, so the order in the template does not matter. An empty subject
// counts as none.
INSTANTIATE_TEST_SUITE_P(
    Table, ContainerName,
    ::testing::Values(
        ContainerCase{"UnprintableIdAsHex", {TemplateEntry(CKA_ID, "\x00\x01\x02", 3)}, "000102"},
        ContainerCase{"PrintableIdAsItself", {Text(CKA_ID, "key-1")}, "key-1"},
        // SHA-1 of "abc", the subject "ab" followed by the id "c".
        ContainerCase{"SubjectAndIdHashed",
                      {Text(CKA_ID, "c"), Text(CKA_SUBJECT, "ab")},
                      "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        ContainerCase{
            "EmptySubjectFallsBackToId", {TemplateEntry(CKA_SUBJECT, nullptr, 0), Text(CKA_ID, "x")}, "x"},
        ContainerCase{"LabelLeavesItEmpty", {Text(CKA_LABEL, "label")}, ""}),
    CaseName());

// The name is derived anew from what the object already holds: the second call brings only the
// subject "ab", and the digest includes the id "c" stored by the first.
TEST(ContainerName, FollowsLaterSubject)
{
    CRSAPrivateKey key(0);
    const CK_ATTRIBUTE id = Text(CKA_ID, "c");
    ASSERT_EQ(CKR_OK, key.SetAttributeValueViaStorage(&id, 1));
    EXPECT_EQ("c", Value(key, CKA_CONTAINER_NAME));
    const CK_ATTRIBUTE subject = Text(CKA_SUBJECT, "ab");
    ASSERT_EQ(CKR_OK, key.SetAttributeValueViaStorage(&subject, 1));
    EXPECT_EQ("A9993E364706816ABA3E25717850C26C9CD0D89D", Value(key, CKA_CONTAINER_NAME));
}

// An id alone does not create the attribute; the object must have it from its default template, as
// RSA keys do.
TEST(ContainerName, OnlyObjectsThatCarryOne)
{
    CData data(0);
    Set(data, {Text(CKA_ID, "id")});
    EXPECT_FALSE(data.HasAttribute(CKA_CONTAINER_NAME));
}

// Records what the object asks of its back-end.
class RecordingStorage : public CAttributeStorage
{
  public:
    // The log is held by reference and the object owns the storage, so the log must be declared
    // before the object in order to outlive it.
    RecordingStorage(CPkcs11Object& object, std::vector<std::string>& log, CK_RV storeResult)
        : CAttributeStorage(object), m_log(log), m_storeResult(storeResult)
    {
    }
    // Notes only the number of entries and returns the result chosen by the test, so a failing
    // back-end can be played.
    CK_RV StoreAttributeValue(const CK_ATTRIBUTE* t, CK_ULONG n) override
    {
        m_log.push_back("store " + std::to_string(n));
        return m_storeResult;
    }
    CK_RV LoadAttributeValue(const CK_ATTRIBUTE* t, CK_ULONG n) override
    {
        m_log.push_back("load " + std::to_string(n));
        // The back-end knows better: the label is always "fresh".
        const CK_ATTRIBUTE fresh = Text(CKA_LABEL, "fresh");
        // Written straight into the object, not through the storage, so a refresh does not cause a
        // store; the logs below would show one.
        return Object().SetAttributeValue(&fresh, 1, false, true);
    }

  private:
    std::vector<std::string>& m_log;
    CK_RV m_storeResult;
};

// The log tells the order. The read loads first and so returns the back-end's label; the refused
// CKA_TOKEN never reaches the storage; the accepted value is stored, and the back-end's error
// becomes the result; Matches loads again.
TEST(AttributeStorage, ReadsRefreshFirstAndWritesPersistAfterASuccessfulSet)
{
    std::vector<std::string> log;
    CData data(0);
    data.SetAttributeStorage(std::make_unique<RecordingStorage>(data, log, CKR_DEVICE_ERROR));

    char label[16];
    CK_ATTRIBUTE read = TemplateEntry(CKA_LABEL, label, sizeof label);
    ASSERT_EQ(CKR_OK, data.GetAttributeValueViaStorage(&read, 1));
    EXPECT_EQ("fresh", std::string(label, read.ulValueLen));

    const CK_ATTRIBUTE refused = Bool(CKA_TOKEN, true);
    // The rules are checked before the storage is called, which is why the log has no entry for
    // this.
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, data.SetAttributeValueViaStorage(&refused, 1));
    const CK_ATTRIBUTE accepted = Text(CKA_APPLICATION, "app");
    EXPECT_EQ(CKR_DEVICE_ERROR, data.SetAttributeValueViaStorage(&accepted, 1));

    const CK_ATTRIBUTE byLabel = Text(CKA_LABEL, "fresh");
    EXPECT_TRUE(data.Matches(&byLabel, 1));
    EXPECT_EQ((std::vector<std::string>{"load 1", "store 1", "load 1"}), log);
}

// A new object points to itself in both directions, so no null check is needed to walk a ring.
// With two members Next and Prev are the same object, and Unlink leaves each one a ring of its own
// again.
TEST(ObjectRing, HandlesGrowAndNewObjectsAreRingsOfOne)
{
    CData first(0), second(0);
    EXPECT_GT(second.Handle(), first.Handle());
    EXPECT_EQ(&first, first.Next());
    first.Append(&second);
    EXPECT_EQ(&second, first.Next());
    EXPECT_EQ(&second, first.Prev());
    second.Unlink();
    EXPECT_EQ(&first, first.Next());
    EXPECT_EQ(&second, second.Next());
}

// A key starts without a reference; setting index and key id together makes it present.
TEST(TokenReference, IndexAndKeyId)
{
    CRSAPrivateKey key(0);
    EXPECT_FALSE(key.HasTokenRef());
    key.SetTokenRef(0x1234, 0x81);
    EXPECT_TRUE(key.HasTokenRef());
    EXPECT_EQ(0x1234u, key.GetTokenRef_Index());
    EXPECT_EQ(0x81, key.GetTokenRef_KID());
}
} // namespace

namespace
{
// Global because the hook is a plain function, which can carry no state of its own.
std::vector<std::string> g_released;

// Copies the bytes during the call, since the memory is about to be returned. The length is kept
// too, so a wiped value can still be recognized by its size.
void RecordRelease(const CK_BYTE* value, CK_ULONG length)
{
    g_released.emplace_back(reinterpret_cast<const char*>(value), length);
}

// The observer is shared by all objects in the program, so it is installed for each test and
// removed afterwards; otherwise objects of later tests would be recorded too.
class ValueWiping : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_released.clear();
        CPkcs11Object::TestHooks::releaseObserver = RecordRelease;
    }
    void TearDown() override { CPkcs11Object::TestHooks::releaseObserver = nullptr; }

    // An empty value counts as all zero, so attributes without bytes do not fail the check.
    static bool AllZero(const std::string& s) { return s.find_first_not_of('\0') == std::string::npos; }
};

// The key lives in an inner block so that its destructor has run before the recorded values are
// checked.
TEST_F(ValueWiping, ReplacedAndDestroyedValuesLeaveNoCopy)
{
    {
        CRSAPrivateKey key(0);
        Set(key, {Text(CKA_PRIVATE_EXPONENT, "first secret")});
        Set(key, {Text(CKA_PRIVATE_EXPONENT, "longer second secret")});
        // Exactly one: replacing the empty default by the first exponent reports nothing, and
        // replacing "first secret" reports its 12 bytes.
        ASSERT_EQ(1u, g_released.size()); // the first exponent, on replacement
        EXPECT_EQ(12u, g_released[0].size());
    }
    // Every value of the key went, each wiped before its memory was returned.
    for (const std::string& value : g_released)
        EXPECT_TRUE(AllZero(value));
    // "longer second secret" has 20 characters, so a run of 20 zeros shows that the value still
    // held at destruction was reported in full and wiped.
    EXPECT_NE(g_released.end(), std::find(g_released.begin(), g_released.end(), std::string(20, '\0')));
}

// A value of equal length reuses its memory. The reference taken before the second set therefore
// shows the new bytes, and nothing is released. With another length the memory would be replaced,
// so such a reference must not be kept across a set.
TEST_F(ValueWiping, SameLengthReplacementOverwritesInPlace)
{
    CSecretKey key(0, CKK_GENERIC_SECRET);
    Set(key, {Text(CKA_VALUE, "0123456789")});
    CK_ATTRIBUTE ref = TemplateEntry(CKA_VALUE, nullptr, 0);
    ASSERT_EQ(CKR_OK, key.GetAttributeValueRef(&ref, 1));
    Set(key, {Text(CKA_VALUE, "abcdefghij")});
    EXPECT_TRUE(g_released.empty());
    EXPECT_EQ("abcdefghij", std::string(static_cast<const char*>(ref.pValue), 10));
}
} // namespace

// A value the back-end refuses to keep is not kept in memory either, the
// container name that follows it included.
TEST(AttributeStorage, ARefusedStoreLeavesTheOldValues)
{
    std::vector<std::string> log;
    CRSAPublicKey key(0);
    Set(key, {Text(CKA_ID, "old"), Text(CKA_LABEL, "before")});
    // Derived from the id although it was set the internal way; this is the value the failed
    // change has to bring back.
    ASSERT_EQ("old", Value(key, CKA_CONTAINER_NAME));
    key.SetAttributeStorage(std::make_unique<RecordingStorage>(key, log, CKR_DEVICE_ERROR));

    // With this id and subject the container name would become a digest, so an incomplete return
    // to the old state would be seen there.
    const std::vector<CK_ATTRIBUTE> change = {Text(CKA_ID, "new"), Text(CKA_SUBJECT, "ab"),
                                              Text(CKA_LABEL, "after")};
    EXPECT_EQ(CKR_DEVICE_ERROR, key.SetAttributeValueViaStorage(change.data(), change.size()));
    EXPECT_EQ("old", Value(key, CKA_ID));
    // Empty, not kAbsent: the attribute was there before the change and has to be there after it.
    EXPECT_EQ("", Value(key, CKA_SUBJECT));
    EXPECT_EQ("before", Value(key, CKA_LABEL));
    EXPECT_EQ("old", Value(key, CKA_CONTAINER_NAME));
    // One store for the whole template, counting only the three entries passed in. There is no
    // load, because Value reads the object directly and not through its storage.
    EXPECT_EQ(std::vector<std::string>{"store 3"}, log);
}

// A credential's response is handed to the back-end alone and never kept.
TEST(AttributeStorage, WriteOnlyValuesReachOnlyTheStorage)
{
    std::vector<std::string> log;
    CPkcs11Object credential(0, CKO_AUTHENTICATION_OBJECT);
    // Adds the response as an empty attribute, so the object has the type and can refuse it as
    // write-only instead of missing.
    Set(credential, {TemplateEntry(CKA_CRED_RESPONSE, nullptr, 0), Text(CKA_LABEL, "PIN")});
    const CK_ATTRIBUTE response = Text(CKA_CRED_RESPONSE, "1234");
    // Nothing could check it yet.
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, credential.SubmitWriteOnlyValue(response));
    credential.SetAttributeStorage(std::make_unique<RecordingStorage>(credential, log, CKR_OK));

    const CK_ATTRIBUTE withLabel[] = {response, Text(CKA_LABEL, "x")};
    // The normal way refuses a response both beside another attribute and alone. Only
    // SubmitWriteOnlyValue takes it, one value at a time.
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, credential.SetAttributeValueViaStorage(withLabel, 2));
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, credential.SetAttributeValueViaStorage(&response, 1));
    EXPECT_EQ(CKR_OK, credential.SubmitWriteOnlyValue(response));
    // After a successful submit the attribute is still empty: the response went to the storage and
    // not into the object.
    EXPECT_EQ("", Value(credential, CKA_CRED_RESPONSE));
    EXPECT_EQ("PIN", Value(credential, CKA_LABEL));
    // The special way is closed to ordinary attributes, so it cannot be used to get round the
    // rules for setting them.
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, credential.SubmitWriteOnlyValue(Text(CKA_LABEL, "y")));

    char buffer[8];
    CK_ATTRIBUTE read = TemplateEntry(CKA_CRED_RESPONSE, buffer, sizeof buffer);
    EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, credential.GetAttributeValueViaStorage(&read, 1));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, read.ulValueLen);
    // One store, from the accepted submit, and one load, from the refused read: reading refreshes
    // before sensitivity is checked, while refused writes never reach the back-end.
    EXPECT_EQ((std::vector<std::string>{"store 1", "load 1"}), log);
}

} // namespace object_model_test
