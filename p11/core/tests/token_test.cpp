// The token object store: who sees what in a search, destruction, and the
// sweeps that run at logout, session close and token removal.
#include "TestTemplates.h"
#include "Data.h"
#include "Key.h"
#include "Token.h"
#include "TokenProfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace
{
using namespace testtemplates;

// GetAttributeValueRef fills in pointer and length, so the string is built from both and needs no
// terminating zero in the stored label.
std::string Label(CPkcs11Object& o)
{
    CK_ATTRIBUTE a = TemplateEntry(CKA_LABEL, nullptr, 0);
    o.GetAttributeValueRef(&a, 1);
    return std::string(static_cast<const char*>(a.pValue), a.ulValueLen);
}

// A token whose login state the test sets; objects are plain in-memory ones.
class CTestToken : public CToken
{
  public:
    bool loginRequired = false;
    bool loggedIn = false;
    CK_RV destroyResult = CKR_OK;
    // One entry per LoadTokenObjects call, in call order: the class asked for and whether private
    // objects were wanted. The tests read from it what a search requested of the card.
    std::vector<std::pair<CK_OBJECT_CLASS, bool>> loads;
    // Handles that reached DestroyTokenObject. They are recorded even when destroyResult is an
    // error, so a test can tell that the card was asked apart from what it answered.
    std::vector<CK_OBJECT_HANDLE> destroyedOnCard;

    // Adds no objects, so a search can only find what the test itself put into the token.
    void LoadTokenObjects(CK_OBJECT_CLASS objectClass, bool includePrivate) override
    {
        loads.emplace_back(objectClass, includePrivate);
    }
    bool IsLoginRequired() override { return loginRequired; }
    bool HasTokenLoginTimedOut() override { return false; }
    bool IsTokenLoggedIn() override { return loggedIn; }
    // Makes data objects only. An unknown class is taken as CKO_DATA, while any other class fails
    // and leaves object untouched, which gives the tests a creation that is refused.
    CK_RV NewObject(CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType,
                    const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                    std::unique_ptr<CPkcs11Object>& object) override
    {
        if (objectClass == DV_UNKNOWN_VALUE)
            objectClass = CKO_DATA;
        if (objectClass != CKO_DATA)
            return CKR_TEMPLATE_INCONSISTENT;
        object = std::make_unique<CData>(hSession);
        // The object is already handed over when the template is applied, so a refused template
        // shows in the return code and not as a null object.
        return object->SetAttributeValue(pTemplate, ulCount, false, false);
    }
    // Makes an RSA pair whatever key type is asked for; the type parameter is unnamed because
    // nothing depends on it.
    CK_RV NewKeyPair(CK_SESSION_HANDLE hSession, CK_KEY_TYPE, const CK_ATTRIBUTE* pPublicTemplate,
                     CK_ULONG ulPublicCount, std::unique_ptr<CPkcs11Object>& publicKey,
                     const CK_ATTRIBUTE* pPrivateTemplate, CK_ULONG ulPrivateCount,
                     std::unique_ptr<CPkcs11Object>& privateKey) override
    {
        publicKey = std::make_unique<CRSAPublicKey>(hSession);
        privateKey = std::make_unique<CRSAPrivateKey>(hSession);
        publicKey->SetAttributeValue(pPublicTemplate, ulPublicCount, false, false);
        privateKey->SetAttributeValue(pPrivateTemplate, ulPrivateCount, false, false);
        return CKR_OK;
    }
    CK_RV NewPrivateKey(CK_SESSION_HANDLE hSession, CK_KEY_TYPE, const CK_ATTRIBUTE* pTemplate,
                        CK_ULONG ulCount, std::unique_ptr<CPkcs11Object>& object) override
    {
        object = std::make_unique<CRSAPrivateKey>(hSession);
        return object->SetAttributeValue(pTemplate, ulCount, false, false);
    }
    // Plays the card's part in a deletion. The handle is noted first, then the result chosen by
    // the test is returned.
    CK_RV DestroyTokenObject(CPkcs11Object* object) override
    {
        destroyedOnCard.push_back(object->Handle());
        return destroyResult;
    }

    // The template is applied before AddObject, so the object enters the list complete. The token
    // owns it from then on; the returned pointer is borrowed and dangles once the object is
    // destroyed or swept.
    CPkcs11Object* Add(const char* label, CK_SESSION_HANDLE session, bool token, bool isPrivate)
    {
        auto* object = new CData(session);
        const CK_ATTRIBUTE t[] = {Text(CKA_LABEL, label), Bool(CKA_TOKEN, token),
                                  Bool(CKA_PRIVATE, isPrivate)};
        object->SetAttributeValue(t, 3, false, false);
        AddObject(object);
        return object;
    }

    // Collects the labels straight from the list, past login state and search filters. Being a
    // set, the result shows neither order nor duplicates.
    std::set<std::string> Labels()
    {
        std::set<std::string> labels;
        // The objects form a ring: Next of the last one gives the first again. The end test
        // therefore comes after the first step, since testing before it would stop at once, and an
        // empty list, where FirstObject is null, needs its own check.
        if (CPkcs11Object* o = FirstObject())
            do
            {
                labels.insert(Label(*o));
                o = o->Next();
            } while (o != FirstObject());
        return labels;
    }

    // Runs one search, either as the module itself or as an application, and translates the
    // handles into labels. An empty template sets no condition, so the result is everything the
    // asker may see. Equal labels collapse into one entry.
    std::set<std::string> Found(std::vector<CK_ATTRIBUTE> t, bool internal)
    {
        CK_OBJECT_HANDLE* handles = nullptr;
        CK_ULONG found = 0;
        const CK_RV rv = internal ? QueryObjectsInternal(t.data(), t.size(), &handles, &found)
                                  : QueryObjects(t.data(), t.size(), &handles, &found);
        EXPECT_EQ(CKR_OK, rv);
        std::set<std::string> labels;
        for (CK_ULONG i = 0; i < found; ++i)
            labels.insert(Label(*GetCryptokiObject(handles[i])));
        return labels;
    }

    // Public and private objects, as token and as session objects of sessions 1 and 2.
    void Populate()
    {
        // The labels spell out the flags, so the expected sets below can be read as rules. Token
        // objects get session 0, which is neither 1 nor 2, so closing one of those sessions does
        // not touch them by owner.
        Add("public token", 0, true, false);
        Add("private token", 0, true, true);
        Add("public s1", 1, false, false);
        Add("private s1", 1, false, true);
        Add("public s2", 2, false, false);
        Add("private s2", 2, false, true);
    }
};

// Must match the labels given in Populate. kPublic and kPrivate split this set into two halves of
// three.
const std::set<std::string> kAll = {"public token", "private token", "public s1",
                                    "private s1",   "public s2",     "private s2"};
const std::set<std::string> kPublic = {"public token", "public s1", "public s2"};
const std::set<std::string> kPrivate = {"private token", "private s1", "private s2"};

// One row of the visibility table: the login state of the token, who searches, whether the
// template carries CKA_INCLUDE_PRIVATE, and the labels that must come back.
struct VisibilityCase
{
    const char* name;
    bool required;
    bool loggedIn;
    bool internal;
    bool includePrivate;
    std::set<std::string> expected;
};

class Visibility : public ::testing::TestWithParam<VisibilityCase>
{
};

// Example: InternalIncludePrivate has no login and no requirement, but an internal search with the
// flag. All six objects are found and the recorded load has includePrivate true.
TEST_P(Visibility, DependsOnLoginAndWhoAsks)
{
    const auto& c = GetParam();
    CTestToken token;
    token.Populate();
    token.loginRequired = c.required;
    token.loggedIn = c.loggedIn;
    std::vector<CK_ATTRIBUTE> t;
    // The attribute is left out rather than set to false, so the other rows test a template that
    // does not mention it.
    if (c.includePrivate)
        t.push_back(Bool(CKA_INCLUDE_PRIVATE, true));
    EXPECT_EQ(c.expected, token.Found(t, c.internal));
    // Private objects are only loaded for a search that may show them.
    ASSERT_EQ(1u, token.loads.size());
    // Login alone does not raise the load flag: in LoggedInSeesAll the private objects in the list
    // are found, yet the load is requested with includePrivate false.
    EXPECT_EQ(c.internal && c.includePrivate, token.loads[0].second);
}

// Login shows everything to an application. Without it, an application gets the public half, or
// nothing if login is required. The unusual row is LoginRequiredInternalGetsPrivateOnly: the flag
// lets the private objects through, but the public ones stay hidden by the login requirement, so
// three of the six come back.
INSTANTIATE_TEST_SUITE_P(
    Table, Visibility,
    ::testing::Values(VisibilityCase{"PublicWithoutLogin", false, false, false, false, kPublic},
                      // An application cannot see private objects by asking for them.
                      VisibilityCase{"ApplicationIncludePrivateIgnored", false, false, false, true, kPublic},
                      VisibilityCase{"InternalIncludePrivate", false, false, true, true, kAll},
                      VisibilityCase{"InternalWithoutFlag", false, false, true, false, kPublic},
                      VisibilityCase{"LoginRequiredHidesAll", true, false, false, false, {}},
                      VisibilityCase{"LoginRequiredApplicationFlagIgnored", true, false, false, true, {}},
                      VisibilityCase{"LoginRequiredInternalGetsPrivateOnly", true, false, true, true,
                                     kPrivate},
                      VisibilityCase{"LoggedInSeesAll", true, true, false, false, kAll},
                      VisibilityCase{"LoggedInWithoutRequirement", false, true, false, false, kAll}),
    CaseName());

// The three searches share one token because the certificate type filter is state that outlives a
// search. Their results are ignored; only the filter and the recorded loads matter.
TEST(Search, LoadsTheTemplatesClassAndKeepsTheFirstCertificateType)
{
    CTestToken token;
    const CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
    const CK_CERTIFICATE_TYPE attribute = CKC_X_509_ATTR_CERT, x509 = CKC_X_509;
    token.Found({}, false);
    EXPECT_EQ(DV_UNKNOWN_VALUE, token.GetCertificateTypeFilter());
    token.Found({TemplateEntry(CKA_CLASS, &certificate, sizeof certificate),
                 TemplateEntry(CKA_CERTIFICATE_TYPE, &attribute, sizeof attribute)},
                false);
    // Asks for another certificate type than the search before it. The filter must still hold the
    // attribute certificate type afterwards.
    token.Found({TemplateEntry(CKA_CERTIFICATE_TYPE, &x509, sizeof x509)}, false);
    EXPECT_EQ(CKC_X_509_ATTR_CERT, token.GetCertificateTypeFilter());
    ASSERT_EQ(3u, token.loads.size());
    // A template without CKA_CLASS asks for a load of DV_UNKNOWN_VALUE, not of some default class.
    EXPECT_EQ(DV_UNKNOWN_VALUE, token.loads[0].first);
    EXPECT_EQ(CKO_CERTIFICATE, token.loads[1].first);
}

// The object labelled "other" must not match; a search that ignored its template would return 301
// handles instead of 300.
TEST(Search, ResultsGrowBeyondAnyFixedSizeInListOrder)
{
    CTestToken token;
    std::vector<CK_OBJECT_HANDLE> added;
    for (int i = 0; i < 300; ++i)
        added.push_back(token.Add("many", 0, false, false)->Handle());
    token.Add("other", 0, false, false);
    const CK_ATTRIBUTE t = Text(CKA_LABEL, "many");
    CK_OBJECT_HANDLE* handles = nullptr;
    CK_ULONG found = 0;
    // The query is made directly because Found would collapse 300 equal labels into one. Comparing
    // vectors checks count and order together.
    ASSERT_EQ(CKR_OK, token.QueryObjects(&t, 1, &handles, &found));
    EXPECT_EQ(added, std::vector<CK_OBJECT_HANDLE>(handles, handles + found));
}

TEST(Create, AddsTheObjectAndGivesItsHandle)
{
    CTestToken token;
    const CK_ATTRIBUTE t = Text(CKA_LABEL, "made");
    CK_OBJECT_HANDLE h = 0;
    // Class and key type are both unknown, which NewObject above turns into a data object. The
    // session number 5 must come back as the owner.
    ASSERT_EQ(CKR_OK, token.CreateObject(5, DV_UNKNOWN_VALUE, DV_UNKNOWN_VALUE, &t, 1, &h));
    ASSERT_NE(nullptr, token.GetCryptokiObject(h));
    EXPECT_EQ(5u, token.GetCryptokiObject(h)->GetOwningSession());

    // NewObject refuses this class. The list must still hold just the first object, so a failed
    // creation leaves nothing behind.
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, token.CreateObject(5, CKO_SECRET_KEY, CKK_DES, &t, 1, &h));
    EXPECT_EQ(std::set<std::string>{"made"}, token.Labels());

    CK_OBJECT_HANDLE pub = 0, priv = 0;
    // One template serves both halves, so their labels are equal and the two objects are told
    // apart by handle and class.
    ASSERT_EQ(CKR_OK, token.CreateKeyPair(5, CKK_RSA, &t, 1, &pub, &t, 1, &priv));
    EXPECT_EQ(CKO_PUBLIC_KEY, token.GetCryptokiObject(pub)->GetObjectClass());
    EXPECT_EQ(CKO_PRIVATE_KEY, token.GetCryptokiObject(priv)->GetObjectClass());
}

// Removing the head has to move the head and also link the last object to the new one. Labels
// checks the second part, because it walks until it meets FirstObject again.
TEST(Destroy, HeadOfThreeLeavesTheSecondAsHead)
{
    CTestToken token;
    const CK_OBJECT_HANDLE first = token.Add("1", 0, false, false)->Handle();
    CPkcs11Object* second = token.Add("2", 0, false, false);
    token.Add("3", 0, false, false);
    ASSERT_EQ(CKR_OK, token.DestroyObject(first));
    EXPECT_EQ(second, token.FirstObject());
    EXPECT_EQ((std::set<std::string>{"2", "3"}), token.Labels());
    // A destroyed object's handle no longer resolves, so a second attempt is reported as an
    // invalid handle.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, token.DestroyObject(first));
}

// A lone object is its own successor in the ring, so taking it out must leave a null head rather
// than a link to itself.
TEST(Destroy, OnlyObjectEmptiesTheList)
{
    CTestToken token;
    ASSERT_EQ(CKR_OK, token.DestroyObject(token.Add("1", 0, false, false)->Handle()));
    EXPECT_EQ(nullptr, token.FirstObject());
}

// One row of the destruction table. cardResult is what the card would answer, rv what
// DestroyObject must return, and askedTheCard whether the request may reach the card at all.
struct DestroyCase
{
    const char* name;
    // A function rather than an object, since the rows are built before the token of the test that
    // uses them exists.
    std::function<CPkcs11Object*(CTestToken&)> add;
    CK_RV cardResult;
    CK_RV rv;
    bool askedTheCard;
};

class DestroyOnCard : public ::testing::TestWithParam<DestroyCase>
{
};

// Each object is marked as stored on the card, so the rows differ by kind. A token object goes if
// the card agrees, a DES2 or DES3 session key for unwrapping goes without asking the card, and
// other session objects are refused.
TEST_P(DestroyOnCard, SessionObjectsOnTheCardAreTheCardsUnwrappingKeyOnly)
{
    const auto& c = GetParam();
    CTestToken token;
    token.destroyResult = c.cardResult;
    CPkcs11Object* object = c.add(token);
    object->SetStoredOnToken(true);
    // The handle is taken first because a successful DestroyObject deletes the object behind the
    // pointer.
    const CK_OBJECT_HANDLE h = object->Handle();
    EXPECT_EQ(c.rv, token.DestroyObject(h));
    // The object must survive exactly when the call fails: after CKR_DEVICE_ERROR from the card,
    // its handle still resolves.
    EXPECT_EQ(c.rv != CKR_OK, token.GetCryptokiObject(h) != nullptr);
    EXPECT_EQ(c.askedTheCard, !token.destroyedOnCard.empty());
}

// CKA_UNWRAP is set in both cases because CSecretKey starts with it true; leaving it alone would
// not give a key without unwrapping.
CPkcs11Object* SessionKey(CTestToken& token, CK_KEY_TYPE type, bool unwrap)
{
    auto* key = new CSecretKey(1, type);
    key->SetAttributeBool(CKA_UNWRAP, unwrap);
    token.AddObject(key);
    return key;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DestroyOnCard,
    ::testing::Values(
        DestroyCase{"TokenObject", [](CTestToken& t) { return t.Add("t", 0, true, false); }, CKR_OK, CKR_OK,
                    true},
        DestroyCase{"TokenObjectCardRefuses", [](CTestToken& t) { return t.Add("t", 0, true, false); },
                    CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, true},
        DestroyCase{"SessionDes3UnwrapKey", [](CTestToken& t) { return SessionKey(t, CKK_DES3, true); },
                    CKR_OK, CKR_OK, false},
        DestroyCase{"SessionDes2UnwrapKey", [](CTestToken& t) { return SessionKey(t, CKK_DES2, true); },
                    CKR_OK, CKR_OK, false},
        DestroyCase{"SessionDes3WithoutUnwrap", [](CTestToken& t) { return SessionKey(t, CKK_DES3, false); },
                    CKR_OK, CKR_OBJECT_HANDLE_INVALID, false},
        DestroyCase{"SessionRsaKey",
                    [](CTestToken& t)
                    {
                        // CPrivateKey gives this key CKA_UNWRAP true by default, so the row shows
                        // that the attribute alone is not enough and the key type counts too.
                        auto* key = new CRSAPrivateKey(1);
                        t.AddObject(key);
                        return key;
                    },
                    CKR_OK, CKR_OBJECT_HANDLE_INVALID, false}),
    CaseName());

// One row of the sweep table: the unload call to make on a populated token and the labels that
// must remain.
struct SweepCase
{
    const char* name;
    std::function<void(CTestToken&)> sweep;
    std::set<std::string> left;
};

class Sweep : public ::testing::TestWithParam<SweepCase>
{
};

TEST_P(Sweep, LeavesExactlyTheOthers)
{
    // loginRequired stays false, so the internal search below, with CKA_INCLUDE_PRIVATE, can see
    // public and private survivors alike.
    CTestToken token;
    token.Populate();
    GetParam().sweep(token);
    EXPECT_EQ(GetParam().left, token.Labels());
    // The ring is whole: every survivor is still found by its handle.
    for (const std::string& label : token.Labels())
        EXPECT_EQ(1u,
                  token.Found({Text(CKA_LABEL, label.c_str()), Bool(CKA_INCLUDE_PRIVATE, true)}, true).size())
            << label;
}

// Each sweep picks by owner, by privacy or by both. SessionClose takes the two objects of session
// 1, and PrivateTokenObjects takes a single one. Logout takes what the two private sweeps take
// together, leaving kPublic, and Removal leaves nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, Sweep,
    ::testing::Values(SweepCase{"SessionClose",
                                [](CTestToken& t) { t.UnloadSessionObjects(1); },
                                {"public token", "private token", "public s2", "private s2"}},
                      SweepCase{"AllSessionObjects",
                                [](CTestToken& t) { t.UnloadAllSessionObjects(); },
                                {"public token", "private token"}},
                      SweepCase{"AllTokenObjects",
                                [](CTestToken& t) { t.UnloadAllTokenObjects(); },
                                {"public s1", "private s1", "public s2", "private s2"}},
                      SweepCase{"PrivateTokenObjects",
                                [](CTestToken& t) { t.UnloadAllPrivateTokenObjects(); },
                                {"public token", "public s1", "private s1", "public s2", "private s2"}},
                      SweepCase{"PrivateSessionObjects",
                                [](CTestToken& t) { t.UnloadAllPrivateSessionObjects(); },
                                {"public token", "private token", "public s1", "public s2"}},
                      SweepCase{"Logout", [](CTestToken& t) { t.UnloadOnLogout(); }, kPublic},
                      SweepCase{"Removal", [](CTestToken& t) { t.UnloadOnRemoval(); }, {}}),
    CaseName());

// Counts the objects that go, through the storage each one owns.
class CountingStorage : public CAttributeStorage
{
  public:
    // Keeps a reference to the caller's counter, which must therefore outlive the object that owns
    // this storage.
    CountingStorage(CPkcs11Object& object, int& gone) : CAttributeStorage(object), m_gone(gone) {}
    // The object holds its storage through a unique_ptr, so this runs once for each object
    // destroyed.
    ~CountingStorage() override { ++m_gone; }
    CK_RV StoreAttributeValue(const CK_ATTRIBUTE*, CK_ULONG) override { return CKR_OK; }
    CK_RV LoadAttributeValue(const CK_ATTRIBUTE*, CK_ULONG) override { return CKR_OK; }

  private:
    int& m_gone;
};

TEST(TokenLifetime, DestroyingTheTokenDestroysEveryObject)
{
    // Declared outside the inner block so that it is still alive when the token's destructor makes
    // the storages count.
    int gone = 0;
    {
        CTestToken token;
        token.Populate();
        auto* bare = new CPkcs11Object(0, CKO_DATA);
        bare->Clear(); // no CKA_TOKEN at all: a session object
        token.AddObject(bare);
        if (CPkcs11Object* o = token.FirstObject())
            do
            {
                // Ownership passes to the object. All objects are in the list by now, so one round
                // of the ring equips each with its own counter.
                o->SetAttributeStorage(std::make_unique<CountingStorage>(*o, gone));
                o = o->Next();
            } while (o != token.FirstObject());
    }
    // Six objects from Populate and the bare one make seven.
    EXPECT_EQ(7, gone);
}

TEST(TokenProfile, ShowsTheProfileWhateverIsWritten)
{
    // The zero byte ends the scenarios text: of these five bytes only the three before it are
    // shown, so "1+2" is expected below and the x is not.
    const unsigned char scenarios[] = {'1', '+', '2', 0, 'x'};
    CTokenProfile profile(CBinString("Corporate"), CBinString(scenarios, sizeof scenarios));
    const CK_ATTRIBUTE label = Text(CKA_LABEL, "renamed");
    // The write is refused, and the label read back below must still be the one given to the
    // constructor.
    EXPECT_EQ(CKR_FUNCTION_FAILED, profile.SetAttributeValueViaStorage(&label, 1));

    char name[32], text[32];
    // Starts at a value other than the expected 0, so the check below fails if the read never
    // writes to it.
    CK_ULONG number = 99;
    // Each length goes in as the buffer size and comes back as the size of the value: t[0] goes in
    // as 32 and returns as 9 for "Corporate".
    CK_ATTRIBUTE t[] = {TemplateEntry(CKA_LABEL, name, sizeof name),
                        TemplateEntry(CKA_PROFILE_SCENARIOS, text, sizeof text),
                        TemplateEntry(CKA_PROFILE_NUMBER, &number, sizeof number)};
    ASSERT_EQ(CKR_OK, profile.GetAttributeValueViaStorage(t, 3));
    EXPECT_EQ("Corporate", std::string(name, t[0].ulValueLen));
    EXPECT_EQ("1+2", std::string(text, t[1].ulValueLen));
    EXPECT_EQ(0u, number);
    EXPECT_EQ(CKO_TOKEN_PROFILE, profile.GetObjectClass());
}

TEST(TokenInfo, FreshRecord)
{
    CTestToken token;
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, token.GetTokenInfo(&info));
    // The label field is 32 characters, padded with blanks and without a terminating zero: 11
    // characters of text and 21 blanks. The strings are therefore built with explicit lengths.
    EXPECT_EQ(std::string("Blank Token") + std::string(21, ' '),
              std::string(reinterpret_cast<const char*>(info.label), sizeof info.label));
    EXPECT_EQ(std::string(16, ' '), std::string(reinterpret_cast<const char*>(info.serialNumber), 16));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, info.ulFreePrivateMemory);
}
} // namespace
