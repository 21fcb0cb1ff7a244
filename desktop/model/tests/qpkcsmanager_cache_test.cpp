// The token certificate cache over the fake module: records per slot in slot
// order, what each holds, what is left out, the events' effects, look-ups and CA
// chains, and the system certificate forwards.
#include "CacheFixture.h"
#include "ResultCodes.h"
#include "SystemCertificates.h"

#include <cstring>
#include <functional>
#include <memory>
#include <tuple>

namespace
{
using Row = std::tuple<CK_SLOT_ID, QByteArray, QString>;

class Cache : public CacheFixture
{
  protected:
    // Adds the slot with the higher number first, so that slot order and insertion order differ
    // and a test can tell them apart. The cache is still empty afterwards; each test sends its own
    // events.
    void twoTokens()
    {
        fake.AddSlot(0xCD02, CKF_TOKEN_PRESENT, "Reader 1", "Second");
        fake.AddSlot(0xCD01, CKF_TOKEN_PRESENT, "Reader 0", "First");
        addCertificate(0xCD02, certs().root, "root");
        addCertificate(0xCD01, certs().leaf, "leaf");
        addCertificate(0xCD01, certs().inter, "inter");
        start();
    }
};

TEST_F(Cache, RecordsInSlotOrderWhicheverTokenCameFirst)
{
    twoTokens();
    // The higher slot is also cached first. Flag 0x10 acts as an insertion in these tests, 0x20 as
    // a removal and 0x40 as a change.
    EXPECT_EQ(manager.cacheCertificates(0xCD02, 0x10), 0u);
    EXPECT_EQ(manager.cacheCertificates(0xCD01, 0x10), 0u);
    // Slots ascend, while inside a slot the token's own order stays: leaf before inter, as they
    // were added.
    const std::vector<Row> expected = {Row{0xCD01, sha1Of(certs().leaf), "leaf"},
                                       Row{0xCD01, sha1Of(certs().inter), "inter"},
                                       Row{0xCD02, sha1Of(certs().root), "root"}};
    EXPECT_EQ(listed(), expected);
    // Reading a token must close the session it opened.
    EXPECT_EQ(fake.OpenSessions(), 0u);
}

TEST_F(Cache, RecordHoldsTheCertificateAndItsToken)
{
    fake.AddSlot(0x1, CKF_TOKEN_PRESENT, "Reader", "Token One");
    addCertificate(0x1, certs().leaf, "leaf");
    start();
    manager.cacheCertificates(0x1, 0x10);
    // This is the cache's own record, not a copy, so the test does not delete it.
    QSystemCertificate* record = manager.findCertificate(sha1Of(certs().leaf));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->certificate->data(), certs().leaf);
    EXPECT_EQ(record->tokenLabel, "Token One");
    // Together 0x40C, the flags the fake reports for this token.
    EXPECT_EQ(record->tokenFlags,
              CK_FLAGS(CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED));
    EXPECT_EQ(record->slotID, 0x1u);
    // A record from a token belongs to no system store.
    EXPECT_TRUE(record->getSystemStore().isEmpty());
}

// The caller's token information is used as given; without it an unreadable one leaves the marks.
TEST_F(Cache, TokenInformationGivenOrUnreadable)
{
    fake.AddSlot(0x1, CKF_TOKEN_PRESENT, "Reader", "Token One");
    addCertificate(0x1, certs().leaf, "leaf");
    start();
    CK_TOKEN_INFO given{};
    // A token label is a fixed-width field padded with spaces and without a closing NUL. The
    // record is expected to hold "Given" with the padding gone.
    std::memset(given.label, ' ', sizeof given.label);
    std::memcpy(given.label, "Given", 5);
    // Unlike the 0x40C the fake would report, so the source of the record's flags is plain.
    given.flags = 0x5;
    manager.cacheCertificates(0x1, 0x40, &given);
    QSystemCertificate* record = manager.findCertificate(sha1Of(certs().leaf));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->tokenLabel, "Given");
    EXPECT_EQ(record->tokenFlags, 0x5u);
    // With the information at hand, the cache must not ask the module for it again.
    EXPECT_EQ(fake.transcript().find("C_GetTokenInfo"), std::string::npos);

    fake.RefuseSlotCall("C_GetTokenInfo", 0x1, CKR_DEVICE_ERROR);
    manager.cacheCertificates(0x1, 0x40);
    // Looked up again because the refresh replaced the slot's records; the earlier pointer must
    // not be used any more.
    record = manager.findCertificate(sha1Of(certs().leaf));
    ASSERT_NE(record, nullptr);
    // The certificate is still cached when the token information fails. An empty label and flags
    // with all 32 bits set stand for "unknown".
    EXPECT_EQ(record->tokenLabel, "");
    EXPECT_EQ(record->tokenFlags, 0xFFFFFFFFu);
}

struct ObjectRow
{
    const char* name;
    // Fills slot 0x1 before the module is started.
    std::function<void(FakeModule&, const TestCertificates&)> add;
    std::vector<QString> labels; // of the records made, in order
};

void PrintTo(const ObjectRow& row, std::ostream* os)
{
    *os << row.name;
}

// Takes the length from the array, so zero bytes inside the DER do not cut it short. The slot is
// the one that CacheObjects adds.
void addCert(FakeModule& fake, const QByteArray& der, const char* label)
{
    fake.AddCertificate(0x1, der.constData(), size_t(der.size()), label);
}

// Several rows put a good certificate after the bad object. This shows that a skipped object does
// not end the reading of the token.
const ObjectRow objectRows[] = {
    {"AttributeCertificateLeftOut",
     [](FakeModule& f, const TestCertificates& c)
     {
         addCert(f, c.attribute, "ac");
         addCert(f, c.leaf, "leaf");
     },
     {"leaf"}},
    {"NoLabel", [](FakeModule& f, const TestCertificates& c) { addCert(f, c.leaf, nullptr); }, {""}},
    {"LabelUpToItsFirstNul",
     [](FakeModule& f, const TestCertificates& c)
     {
         // Four bytes with a NUL in third place; the record keeps only "ab". A label passed as a
         // plain C string could not carry the bytes after the NUL, so the object is built by hand.
         const char label[] = {'a', 'b', 0, 'c'};
         CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
         CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
         CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls},
                             {CKA_TOKEN, &yes, 1},
                             {CKA_PRIVATE, &no, 1},
                             {CKA_VALUE, const_cast<char*>(c.leaf.constData()), CK_ULONG(c.leaf.size())},
                             {CKA_LABEL, const_cast<char*>(label), sizeof label}};
         f.AddObject(0x1, a, 5);
     },
     {"ab"}},
    {"Utf8Label",
     [](FakeModule& f, const TestCertificates& c) { addCert(f, c.leaf, "Certificado Jo\xc3\xa3o"); },
     {QString::fromUtf8("Certificado Jo\xc3\xa3o")}},
    {"UnreadableValueLeftOut",
     [](FakeModule& f, const TestCertificates& c)
     {
         CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
         CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
         // A null value with CK_UNAVAILABLE_INFORMATION as its length is how PKCS#11 reports an
         // attribute that cannot be read. The readable label does not save the object.
         CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls},
                             {CKA_TOKEN, &yes, 1},
                             {CKA_PRIVATE, &no, 1},
                             {CKA_VALUE, nullptr, CK_UNAVAILABLE_INFORMATION},
                             {CKA_LABEL, const_cast<char*>("hidden"), 6}};
         f.AddObject(0x1, a, 5);
         addCert(f, c.root, "root");
     },
     {"root"}},
    {"GarbageValueLeftOut",
     [](FakeModule& f, const TestCertificates& c)
     {
         // The length is given explicitly. Neither this value nor the text after it parses as a
         // certificate, so only inter is expected.
         addCert(f, QByteArray("\x30\x03\x02\x01\x01", 5), "garbage");
         addCert(f, QByteArray("not a certificate"), "text");
         addCert(f, c.inter, "inter");
     },
     {"inter"}},
    {"PemValue", [](FakeModule& f, const TestCertificates& c) { addCert(f, c.rootPem, "pem"); }, {"pem"}},
    {"PrivateCertificateLeftOut",
     [](FakeModule& f, const TestCertificates& c)
     {
         CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
         CK_BBOOL yes = CK_TRUE;
         // The value is the same valid leaf as in other rows; here CKA_PRIVATE is true and no
         // record is expected. No label is given, hence the count of 4 below.
         CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls},
                             {CKA_TOKEN, &yes, 1},
                             {CKA_PRIVATE, &yes, 1},
                             {CKA_VALUE, const_cast<char*>(c.leaf.constData()), CK_ULONG(c.leaf.size())}};
         f.AddObject(0x1, a, 4);
     },
     {}},
};

// CacheFixture already brings the GoogleTest base class, so only the parameter interface is added;
// TestWithParam would bring a second one.
class CacheObjects : public CacheFixture, public ::testing::WithParamInterface<ObjectRow>
{
};

TEST_P(CacheObjects, WhatBecomesARecord)
{
    const ObjectRow& row = GetParam();
    fake.AddSlot(0x1, CKF_TOKEN_PRESENT, "Reader", "Token");
    row.add(fake, certs());
    start();
    manager.cacheCertificates(0x1, 0x10);
    std::vector<QString> labels;
    // The third element of each tuple is the label.
    for (const Row& r : listed())
        labels.push_back(std::get<2>(r));
    EXPECT_EQ(labels, row.labels);
    // Holds for the rows with unreadable or skipped objects too: the session is closed whatever
    // was found.
    EXPECT_EQ(fake.OpenSessions(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, CacheObjects, ::testing::ValuesIn(objectRows),
                         [](const ::testing::TestParamInfo<ObjectRow>& info) { return info.param.name; });

struct EventRow
{
    const char* name;
    // Runs on the two tokens of twoTokens, with nothing cached yet.
    std::function<void(QPKCSManager&, FakeModule&)> events;
    // Labels of the records left at the end, over both slots and in slot order.
    std::vector<const char*> labels;
};

void PrintTo(const EventRow& row, std::ostream* os)
{
    *os << row.name;
}

const EventRow eventRows[] = {
    {"RemovalOfAnUncachedSlot",
     [](QPKCSManager& m, FakeModule&)
     {
         m.cacheCertificates(0xCD01, 0x10);
         // This slot holds a token but was never cached, so its removal must leave the other
         // slot's records alone.
         m.cacheCertificates(0xCD02, 0x20);
     },
     {"leaf", "inter"}},
    {"RemovalTakesOnlyItsSlot",
     [](QPKCSManager& m, FakeModule&)
     {
         m.cacheCertificates(0xCD01, 0x10);
         m.cacheCertificates(0xCD02, 0x10);
         m.cacheCertificates(0xCD01, 0x20);
     },
     {"root"}},
    {"SecondInsertionReplaces",
     [](QPKCSManager& m, FakeModule&)
     {
         m.cacheCertificates(0xCD01, 0x10);
         // Replacing gives two records; appending would give four.
         m.cacheCertificates(0xCD01, 0x10);
     },
     {"leaf", "inter"}},
    {"ChangeRereads",
     [](QPKCSManager& m, FakeModule& f)
     {
         m.cacheCertificates(0xCD01, 0x10);
         // A certificate with an empty value: the change reads the token again and leaves this
         // object out, so the labels stay the same.
         f.AddCertificate(0xCD01, "x", 0, "empty");
         m.cacheCertificates(0xCD01, 0x40);
     },
     {"leaf", "inter"}},
    {"ChangeWhenOpeningFails",
     [](QPKCSManager& m, FakeModule& f)
     {
         m.cacheCertificates(0xCD01, 0x10);
         m.cacheCertificates(0xCD02, 0x10);
         f.RefuseSlotCall("C_OpenSession", 0xCD01, CKR_DEVICE_ERROR);
         // When the token cannot be read again, its old records go rather than stay stale. The
         // other slot keeps its own.
         m.cacheCertificates(0xCD01, 0x40);
     },
     {"root"}},
    {"InsertionWhenOpeningFails",
     [](QPKCSManager& m, FakeModule& f)
     {
         f.RefuseSlotCall("C_OpenSession", 0xCD01, CKR_DEVICE_ERROR);
         m.cacheCertificates(0xCD01, 0x10);
     },
     {}},
    {"OtherFlagsChangeNothing",
     [](QPKCSManager& m, FakeModule&)
     {
         m.cacheCertificates(0xCD01, 0x10);
         // Neither 0x01 nor 0x02 is an insertion, a removal or a change, so the cached records
         // stay.
         m.cacheCertificates(0xCD01, 0x01);
         m.cacheCertificates(0xCD01, 0x02);
     },
     {"leaf", "inter"}},
};

// Derives from Cache rather than CacheFixture to reach twoTokens.
class CacheEvents : public Cache, public ::testing::WithParamInterface<EventRow>
{
};

TEST_P(CacheEvents, LeaveTheseRecords)
{
    const EventRow& row = GetParam();
    twoTokens();
    row.events(manager, fake);
    std::vector<std::string> labels;
    for (const Row& r : listed())
        labels.push_back(std::get<2>(r).toStdString());
    // Both sides are turned into std::string so that the text is compared and not the char
    // pointers.
    EXPECT_EQ(labels, std::vector<std::string>(row.labels.begin(), row.labels.end()));
    EXPECT_EQ(fake.OpenSessions(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, CacheEvents, ::testing::ValuesIn(eventRows),
                         [](const ::testing::TestParamInfo<EventRow>& info) { return info.param.name; });

TEST_F(Cache, CopiesOutliveTheirRecords)
{
    twoTokens();
    manager.cacheCertificates(0xCD01, 0x10);
    QVector<QSystemCertificate*> copies;
    // Hands out duplicates that belong to the caller, hence the qDeleteAll at the end.
    manager.enumerateCertificates(&copies);
    // Takes the slot's records out of the cache. The checks below still read certificate data
    // through the copies, which works only if each copy has a certificate object of its own.
    manager.cacheCertificates(0xCD01, 0x20);
    EXPECT_EQ(manager.findCertificate(sha1Of(certs().leaf)), nullptr);
    ASSERT_EQ(copies.size(), 2);
    EXPECT_EQ(copies.at(0)->certificate->data(), certs().leaf);
    // Computed anew from the copy's certificate; argument 1 gives the SHA-1 digest.
    EXPECT_EQ(copies.at(0)->certificate->digest(1), sha1Of(certs().leaf));
    EXPECT_EQ(copies.at(1)->label, "inter");
    qDeleteAll(copies);
}

TEST_F(Cache, FindCertificateByItsWholeDigest)
{
    twoTokens();
    manager.cacheCertificates(0xCD01, 0x10);
    const QByteArray digest = sha1Of(certs().inter);
    QSystemCertificate* found = manager.findCertificate(digest);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->label, "inter");
    // A SHA-1 digest has 20 bytes. One byte fewer or one more must not match, so neither a prefix
    // comparison nor one that stops at a NUL would pass.
    EXPECT_EQ(manager.findCertificate(digest.left(19)), nullptr);
    EXPECT_EQ(manager.findCertificate(digest + '\0'), nullptr);
    // The root lies on the token in slot 0xCD02, which was never cached here.
    EXPECT_EQ(manager.findCertificate(sha1Of(certs().root)), nullptr);
}

TEST_F(Cache, AddUniqueCertificateKeepsOneOfEach)
{
    // The list below holds bare pointers to these local objects and must not delete them.
    QSystemCertificate a, b, c, none;
    ASSERT_EQ(a.certificate->open(certs().leaf, 16), 0u);
    ASSERT_EQ(b.certificate->open(certs().leaf, 16), 0u);
    ASSERT_EQ(c.certificate->open(certs().root, 16), 0u);
    // A new record comes with a certificate object; it is deleted before the pointer is cleared so
    // that it does not leak.
    delete none.certificate;
    none.certificate = nullptr;
    QVector<QSystemCertificate*> list;
    EXPECT_EQ(addUniqueCertificate(list, &a), 0u);
    // A different object with the same certificate: the content decides, not the pointer.
    EXPECT_EQ(addUniqueCertificate(list, &b), ZEDKA_ALREADY_PRESENT);
    EXPECT_EQ(addUniqueCertificate(list, &none), 0u);
    // Without a certificate there is nothing to compare, so even the same pointer is accepted
    // twice.
    EXPECT_EQ(addUniqueCertificate(list, &none), 0u);
    EXPECT_EQ(addUniqueCertificate(list, &c), 0u);
    EXPECT_EQ(list, (QVector<QSystemCertificate*>{&a, &none, &none, &c}));
}

// Certificates are named by pointers to members of TestCertificates and looked up with
// certs().*member when the test runs, so the static table needs no loaded certificates.
struct ChainRow
{
    const char* name;
    // Certificates per slot, in the order the token lists them.
    std::vector<std::pair<CK_SLOT_ID, QByteArray TestCertificates::*>> objects;
    QByteArray TestCertificates::*start;
    // The issuers from the nearest upward, without the starting certificate.
    std::vector<QByteArray TestCertificates::*> chain;
};

void PrintTo(const ChainRow& row, std::ostream* os)
{
    *os << row.name;
}

using T = TestCertificates;
// The leaf is issued by inter and inter by root. With inter absent the chain from leaf is empty,
// although root is there. The crossed pair issue each other: from crossA the chain takes crossB
// and must stop before it comes back to its start. An issuer held on two tokens appears once.
const ChainRow chainRows[] = {
    {"IssuersAfterTheirCertificates",
     {{0x1, &T::leaf}, {0x1, &T::inter}, {0x1, &T::root}},
     &T::leaf,
     {&T::inter, &T::root}},
    {"IssuersBeforeTheirCertificates",
     {{0x1, &T::root}, {0x1, &T::inter}, {0x1, &T::leaf}},
     &T::leaf,
     {&T::inter, &T::root}},
    {"OverTwoSlots", {{0x1, &T::root}, {0x2, &T::leaf}, {0x2, &T::inter}}, &T::leaf, {&T::inter, &T::root}},
    {"FromTheMiddle", {{0x1, &T::leaf}, {0x1, &T::inter}, {0x1, &T::root}}, &T::inter, {&T::root}},
    {"SelfSignedRootEndsAtOnce", {{0x1, &T::root}, {0x1, &T::inter}}, &T::root, {}},
    {"MissingLink", {{0x1, &T::leaf}, {0x1, &T::root}}, &T::leaf, {}},
    {"CrossSignedPairEnds", {{0x1, &T::crossA}, {0x1, &T::crossB}}, &T::crossA, {&T::crossB}},
    {"SameCertificateOnTwoTokens",
     {{0x1, &T::leaf}, {0x1, &T::inter}, {0x2, &T::inter}, {0x2, &T::root}},
     &T::leaf,
     {&T::inter, &T::root}},
};

class CacheChains : public CacheFixture, public ::testing::WithParamInterface<ChainRow>
{
};

TEST_P(CacheChains, CollectsTheIssuers)
{
    const ChainRow& row = GetParam();
    fake.AddSlot(0x1, CKF_TOKEN_PRESENT, "Reader 0", "One");
    fake.AddSlot(0x2, CKF_TOKEN_PRESENT, "Reader 1", "Two");
    for (const auto& object : row.objects)
        addCertificate(object.first, certs().*object.second, "c");
    start();
    // Slot 0x2 is cached first, so the order of the events differs from the slot order here as
    // well.
    manager.cacheCertificates(0x2, 0x10);
    manager.cacheCertificates(0x1, 0x10);
    QSystemCertificate* record = manager.findCertificate(sha1Of(certs().*row.start));
    ASSERT_NE(record, nullptr);
    QVector<QSystemCertificate*> chain;
    // Fills the vector with the issuers only; the starting record is not among them.
    manager.findCACertificate(record, chain);
    std::vector<QByteArray> digests;
    for (const QSystemCertificate* link : chain)
        digests.push_back(link->digest);
    std::vector<QByteArray> expected;
    for (auto member : row.chain)
        expected.push_back(sha1Of(certs().*member));
    EXPECT_EQ(digests, expected);
    // The chain holds the cache's own records.
    for (QSystemCertificate* link : chain)
        EXPECT_EQ(link, manager.findCertificate(link->digest));

    // The same through the system store operation.
    QVector<QSystemCertificate*> system;
    // Takes the starting certificate's digest instead of its record. The comparison below is of
    // pointers, so both ways must yield the very same records.
    EXPECT_EQ(SystemCertificates::enumerateSystemCACertificates(sha1Of(certs().*row.start), system, &manager),
              0u);
    EXPECT_EQ(system, chain);
}

INSTANTIATE_TEST_SUITE_P(Rows, CacheChains, ::testing::ValuesIn(chainRows),
                         [](const ::testing::TestParamInfo<ChainRow>& info) { return info.param.name; });

TEST_F(Cache, SystemStoreOperations)
{
    twoTokens();
    manager.cacheCertificates(0xCD01, 0x10);
    manager.cacheCertificates(0xCD02, 0x10);
    QList<QSystemCertificate*> list;
    EXPECT_EQ(SystemCertificates::enumerateSystemCertificates(&list, &manager), 0u);
    ASSERT_EQ(list.size(), 3);
    // The root comes last because its slot number is the higher one.
    EXPECT_EQ(list.at(2)->label, "root");
    // This operation returns copies, unlike the chain look-up, which is why the list is deleted
    // afterwards.
    EXPECT_NE(list.at(2), manager.findCertificate(sha1Of(certs().root)));
    qDeleteAll(list);
    QVector<QSystemCertificate*> chain;
    // The right length for a SHA-1 digest but no cached certificate, so the start itself is
    // missing. That is an error, while a known certificate without issuers gives 0 and an empty
    // chain.
    EXPECT_EQ(SystemCertificates::enumerateSystemCACertificates(QByteArray(20, 'x'), chain, &manager),
              ZEDKA_ITEM_MISSING);
    EXPECT_TRUE(chain.isEmpty());
}

TEST_F(Cache, DuplicateCopiesEverythingButTheStore)
{
    QSystemCertificate record;
    ASSERT_EQ(record.certificate->open(certs().leaf, 16), 0u);
    record.digest = sha1Of(certs().leaf);
    record.label = "label";
    record.tokenLabel = "token";
    record.tokenFlags = 0x40D;
    record.slotID = 0xCD03;
    // Set so that an empty store in the copy proves it was left out on purpose and was not merely
    // empty before.
    record.systemStore = "MY";
    // The caller owns the duplicate; unique_ptr frees it even when a check fails.
    std::unique_ptr<QSystemCertificate> copy(record.duplicate());
    // Two records sharing one certificate object would be tied to each other's lifetime.
    EXPECT_NE(copy->certificate, record.certificate);
    EXPECT_EQ(copy->certificate->data(), certs().leaf);
    EXPECT_EQ(copy->digest, record.digest);
    EXPECT_EQ(copy->label, "label");
    EXPECT_EQ(copy->tokenLabel, "token");
    EXPECT_EQ(copy->tokenFlags, 0x40Du);
    EXPECT_EQ(copy->slotID, 0xCD03u);
    EXPECT_TRUE(copy->getSystemStore().isEmpty());
    EXPECT_EQ(record.getSystemStore(), "MY");
}
} // namespace

namespace
{
struct AcRow
{
    const char* name;
    std::vector<QByteArray TestCertificates::*> cached;
    QByteArray TestCertificates::*sameDigest; // the record's digest, or null for the AC's own
    // When true, the test puts inter into the chain before the call.
    bool chainHoldsIssuer;
    // The whole chain after the call, including what was there before it.
    std::vector<QByteArray TestCertificates::*> chain;
};

void PrintTo(const AcRow& row, std::ostream* os)
{
    *os << row.name;
}

// The attribute certificate is issued by inter. Only that issuer is expected and not root above
// it, unlike the chain of an ordinary certificate. With inter's digest on the record, inter counts
// as the record itself and is passed over, so nothing is found. An issuer that is already in the
// chain is not added again.
const AcRow acRows[] = {
    {"IssuerFound", {&T::leaf, &T::inter, &T::root}, nullptr, false, {&T::inter}},
    {"IssuerFirstInTheCache", {&T::inter, &T::leaf, &T::root}, nullptr, false, {&T::inter}},
    {"NoIssuerCached", {&T::leaf, &T::root}, nullptr, false, {}},
    {"RecordOfTheSameDigestSkipped", {&T::leaf, &T::inter, &T::root}, &T::inter, false, {}},
    {"IssuerAlreadyInTheChain", {&T::inter}, nullptr, true, {&T::inter}},
};

class CacheAcChains : public CacheFixture, public ::testing::WithParamInterface<AcRow>
{
};

TEST_P(CacheAcChains, FirstIssuerOnly)
{
    const AcRow& row = GetParam();
    fake.AddSlot(0x1, CKF_TOKEN_PRESENT, "Reader 0", "One");
    for (auto member : row.cached)
        addCertificate(0x1, certs().*member, "c");
    start();
    manager.cacheCertificates(0x1, 0x10);
    // Built here and never cached: the cache serves only as the place to search for the issuer.
    QSystemACertificate record;
    ASSERT_EQ(record.attributeCertificate->open(certs().attribute, 16), 0u);
    // Borrowing a cached certificate's digest makes that certificate look like the record being
    // searched for.
    record.digest = row.sameDigest != nullptr ? sha1Of(certs().*row.sameDigest) : sha1Of(certs().attribute);
    QVector<QSystemCertificate*> chain;
    if (row.chainHoldsIssuer)
        chain.append(manager.findCertificate(sha1Of(certs().inter)));
    // Appends to the chain it is given, which in one row already holds the issuer.
    manager.findCACertificate(&record, chain);
    std::vector<QByteArray> digests, expected;
    for (const QSystemCertificate* link : chain)
        digests.push_back(link->digest);
    for (auto member : row.chain)
        expected.push_back(sha1Of(certs().*member));
    EXPECT_EQ(digests, expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, CacheAcChains, ::testing::ValuesIn(acRows),
                         [](const ::testing::TestParamInfo<AcRow>& info) { return info.param.name; });

TEST(SystemACertificate, DuplicateIsDeep)
{
    const TestCertificates certs;
    QSystemACertificate record;
    ASSERT_EQ(record.attributeCertificate->open(certs.attribute, 16), 0u);
    // Both certificate members are filled, so the test can check that duplicate copies each of
    // them.
    ASSERT_EQ(record.certificate->open(certs.leaf, 16), 0u);
    record.digest = "d";
    std::unique_ptr<QSystemACertificate> copy(record.duplicate());
    // A separate object in the copy, so the original and the copy can be destroyed independently.
    EXPECT_NE(copy->attributeCertificate, record.attributeCertificate);
    EXPECT_EQ(copy->attributeCertificate->data(), certs.attribute);
    EXPECT_EQ(copy->certificate->data(), certs.leaf);
    EXPECT_EQ(copy->digest, "d");
}
} // namespace
