// The credential manager over credentials of the fake family: classification
// of AODF entries, scenarios and the questions asked of them, login through the
// built-in credential manager, and the card lock's authenticator results.
#include <gtest/gtest.h>

#include "CredManBinding.h"
#include "CredentialManager.h"
#include "CredentialTestSupport.h"
#include "P11EI.h"
#include "PcscTestSupport.h"
#include "RegHelpers.h"
#include "Regwrapper.h"
#include "pkcs11.h"

using namespace credtest;

namespace
{
// Each test gets its own manager from AcquireCredMan and a fake card whose status starts with
// three of three tries left. The private registry comes first because a manager takes settings
// when it is acquired, as PinPadReadersCanBeSwitchedOff relies on.
class Manager : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        pcsctest::UsePrivateRegistry();
        ASSERT_TRUE(LoadCredMan(nullptr));
        ASSERT_EQ(AcquireCredMan(&manager), CKR_OK);
        // Set before a credential is built, because the constructor already reads this status into
        // the credential's state.
        auth->status.maxTries = auth->status.triesRemaining = 3;
        auth->status.initialized = 1;
    }
    // The fixture releases its manager here, and a second release of the same manager fails, so a
    // test must not release it itself. The entries are members and die later than this, so
    // credentials never outlive the entries they point to.
    void TearDown() override { EXPECT_EQ(ReleaseCredMan(manager), CKR_OK); }

    // A credential of the fake family, added in registration order.
    template <class Kind> Kind* Add(const char* hex, unsigned long owner, uint64_t id, bool device = false)
    {
        // The credential gets a raw pointer to the entry. The vector holds unique_ptrs, so the
        // entry keeps its address when the vector grows.
        entries.push_back(Entry(hex));
        CredentialDevice d;
        if (device)
        {
            d.device = CIntrusivePtr<CAuthenticationDevice>(new CAuthenticationDevice(nullptr, nullptr));
            // 17 is 16 + 1: the device can take both a finger (16) and a PIN (1), so one setting
            // serves both kinds of credential.
            d.capabilities = 17;
            d.type = 3;
        }
        Kind* c = new Kind(nullptr, auth, d, entries.back().get(), owner, id);
        // The collection takes ownership, and destroys a credential it refuses. The returned
        // pointer is therefore good only while the collection holds the credential. EXPECT is used
        // because ASSERT cannot return from a function with a result.
        EXPECT_TRUE(manager->GetCredentials().AddCredential(c));
        return c;
    }
    // Copies the scenario rows of one owner into plain vectors of credential IDs, so a test can
    // compare them with a literal. Two counts are in play: count is the number of rows,
    // rows[r].count the number of IDs within a row.
    std::vector<std::vector<uint64_t>> Rows(unsigned long owner)
    {
        T_CMI_SCENARIO* rows = nullptr;
        unsigned long count = 0;
        EXPECT_TRUE(manager->GetScenarios(owner, rows, count));
        std::vector<std::vector<uint64_t>> out;
        for (unsigned long r = 0; r < count; ++r)
            out.emplace_back(rows[r].credentialIds, rows[r].credentialIds + rows[r].count);
        return out;
    }

    CPapCredentialManager* manager = nullptr;
    CIntrusivePtr<FakeAuthentication> auth{new FakeAuthentication()};
    // Owns the entries for the length of a test; the credentials just point to them.
    std::vector<std::unique_ptr<CAuthenticationObjectEntry>> entries;
};

using Ids = std::vector<std::vector<uint64_t>>;

// The cases share one manager, so their order counts. The SO PIN gets ID 1, the user PIN ID 2 and
// fingerprints count up from 3, which is why the second one expects 4. A private key entry is
// refused and adds nothing.
TEST_F(Manager, EntriesBecomeCredentialsByKind)
{
    const struct
    {
        const char* name;
        const char* entry;
        unsigned long owner;
        bool added;
        uint64_t id;
        uint64_t authType;
    } cases[] = {
        {"SO PIN", entrytest::kSoPin, 0, true, 1, 0},
        {"user PIN", entrytest::kUserPin, 1, true, 2, 0},
        {"fingerprint", kBiometric, 1, true, 3, 1},
        {"second fingerprint", kBiometric, 1, true, 4, 1},
        {"private key", entrytest::kPrivateKey, 1, false, 0, 0},
    };
    for (const auto& c : cases)
    {
        entries.push_back(Entry(c.entry));
        CAuthenticationObjectEntry* e = entries.back().get();
        EXPECT_EQ(manager->AddCredential(c.owner, e), c.added) << c.name;
        if (!c.added)
            continue;
        // A new credential is appended, so the one just added sits at count - 1.
        CPapCredential* last = manager->GetCredentials().At(manager->GetNumCredentials() - 1);
        EXPECT_EQ(last->GetID(), c.id) << c.name;
        EXPECT_EQ(last->GetAuthenticationObjectType(), c.authType) << c.name;
    }
    EXPECT_FALSE(manager->AddCredential(1, nullptr));
}

// Owner 0 is the security officer and owner 1 the user. The user's PIN is registered before the
// fingerprint, yet the rows come out as {3}, {2}: the kind decides the order before registration
// does.
TEST_F(Manager, ScenariosOneRowPerCredentialFingerprintsFirst)
{
    Add<CPapCredentialPinWithCR>(entrytest::kSoPin, 0, 1);
    Add<CPapCredentialPinWithCR>(entrytest::kUserPin, 1, 2);
    Add<CPapCredentialFingerprint>(kBiometric, 1, 3);
    ASSERT_TRUE(manager->ReloadScenarios());
    EXPECT_EQ(Rows(0), (Ids{{1}}));
    EXPECT_EQ(Rows(1), (Ids{{3}, {2}}));
    T_CMI_SCENARIO* rows = nullptr;
    unsigned long count = 0;
    // Owner 2 has no credential here, and the query reports failure instead of an empty list.
    EXPECT_FALSE(manager->GetScenarios(2, rows, count));
}

// Nine credentials of one owner would need nine rows, one more than fits. Adding them succeeds
// even though they share ID 2, so the refusal comes from building the rows and not from the
// collection.
TEST_F(Manager, NinthRowIsRefused)
{
    for (int i = 0; i < 9; ++i)
        Add<CPapCredentialPinWithCR>(entrytest::kUserPin, 1, 2);
    EXPECT_FALSE(manager->ReloadScenarios());
}

// The user has two rows, a PIN without a device and a fingerprint with one. The test changes the
// card's status step by step and shows which questions need one row to match and which need both.
// The rows are built once; later answers follow the state held by the credentials.
TEST_F(Manager, ScenarioQueriesFollowTheRows)
{
    CPapCredentialPinWithCR* pin = Add<CPapCredentialPinWithCR>(entrytest::kUserPin, 1, 2);
    Add<CPapCredentialFingerprint>(kBiometric, 1, 3, true);
    ASSERT_TRUE(manager->ReloadScenarios());
    EXPECT_TRUE(manager->ScenariosInitialized(1));
    EXPECT_FALSE(manager->ScenariosLocked(1));
    EXPECT_FALSE(manager->ScenariosCountLow(1));
    EXPECT_TRUE(manager->ScenariosBiometricsPresent(1));
    EXPECT_TRUE(manager->ScenariosBiometricsPap(1));
    EXPECT_TRUE(manager->ScenariosPinPresent(1));
    EXPECT_FALSE(manager->ScenariosPinPap(1)) << "the PIN has no device";
    EXPECT_FALSE(manager->ScenariosPinPresent(0));
    EXPECT_FALSE(manager->ScenariosLocked(0)) << "no rows at all";

    // Locked in one of two rows only.
    auth->status.triesRemaining = 0;
    // Just the PIN rereads the card. The fingerprint still holds its three tries from
    // construction, so one row is locked and the other is not: ScenariosLocked stays false while
    // ScenariosCountLow is already true.
    pin->RefreshCredentialInfo();
    EXPECT_TRUE(manager->ScenariosPinLocked(1));
    EXPECT_FALSE(manager->ScenariosLocked(1));
    EXPECT_TRUE(manager->ScenariosCountLow(1));
    // Now both credentials reread the status, so the fingerprint drops to zero tries as well and
    // the owner counts as locked.
    manager->RefreshCredentialInfo();
    EXPECT_TRUE(manager->ScenariosLocked(1)) << "locked in both";
    // Exactly one try is the final try. The lock also lifts in the credentials' state, since a
    // refresh takes over what the card reports.
    auth->status.triesRemaining = 1;
    manager->RefreshCredentialInfo();
    EXPECT_TRUE(manager->ScenariosFinalTry(1));
    EXPECT_FALSE(manager->ScenariosExpired(1));
    auth->status.expired = 1;
    manager->RefreshCredentialInfo();
    EXPECT_TRUE(manager->ScenariosExpired(1));
}

// Follows a login from the manager down to the fake card. The two owners differ on purpose: the
// security officer's PIN has a device, the user's fingerprint has none.
TEST_F(Manager, LoginWithAPinAndThroughTheBuiltInManager)
{
    Add<CPapCredentialPinWithCR>(entrytest::kSoPin, 0, 1, true);
    Add<CPapCredentialFingerprint>(kBiometric, 1, 3);
    ASSERT_TRUE(manager->ReloadScenarios());

    // The user's only row is a fingerprint without a device: the built-in manager cannot enter it.
    EXPECT_EQ(manager->Authenticate(nullptr, CBinString("Token"), 1, nullptr, 0), CKR_ARGUMENTS_BAD);
    // The login failed, but it had already acquired a context and noted the user. Both stay, and
    // Get leads from the context back to this manager.
    EXPECT_NE(manager->GetContext(), 0u);
    EXPECT_EQ(CPapCredentialManager::Get(manager->GetContext()), manager);
    EXPECT_EQ(manager->GetUser(), 1u);
    EXPECT_FALSE(manager->IsAuthenticated(1));

    // The SO PIN has a pin pad: the built-in manager enters it there.
    auth->calls.clear();
    // A null PIN with length 0 asks for entry on the device. The call list was emptied before, so
    // its first item is the first thing this login sent.
    EXPECT_EQ(manager->Authenticate(nullptr, CBinString("Token"), 0, nullptr, 0), CKR_OK);
    EXPECT_TRUE(manager->IsAuthenticated(0));
    EXPECT_EQ(auth->calls.front(), "VerifyPin");
    manager->DropAuthentication(0);
    EXPECT_FALSE(manager->IsAuthenticated(0));

    // 63C1 means a wrong PIN with one try left and becomes CKR_PIN_INCORRECT. 63C0 below has a
    // count of zero, so the same answer family becomes CKR_PIN_LOCKED.
    auth->answers["VerifyPin"] = 0x63C1;
    EXPECT_EQ(manager->Authenticate(nullptr, CBinString("Token"), 0, nullptr, 0), CKR_PIN_INCORRECT);
    auth->answers["VerifyPin"] = 0x63C0;
    EXPECT_EQ(manager->Authenticate(nullptr, CBinString("Token"), 0, nullptr, 0), CKR_PIN_LOCKED);

    // No row exists for owner 2, so there is nothing to log in with.
    EXPECT_EQ(manager->Authenticate(nullptr, CBinString("Token"), 2, nullptr, 0), CKR_FUNCTION_FAILED);
    EXPECT_EQ(manager->Change(nullptr, CBinString(), 1, nullptr, 0, nullptr, 0), CKR_FUNCTION_FAILED)
        << "the user has no PIN";
    EXPECT_EQ(manager->Enroll(nullptr, CBinString(), 3, nullptr, 0), CKR_FUNCTION_FAILED);
    EXPECT_EQ(manager->Enroll(nullptr, CBinString(), 1, nullptr, 0), CKR_ARGUMENTS_BAD)
        << "the built-in manager enrols nothing";
}

// A machine setting under the manager's key; null removes it.
void SetMachineDword(const char* name, const unsigned* value)
{
    Regwrapper::HKEY key = nullptr;
    Regwrapper::DWORD disposition = 0;
    // A failed ASSERT leaves this helper but not the test that called it; the caller goes on
    // without the setting.
    ASSERT_EQ(Regwrapper::CreateKey(HKEY_LOCAL_MACHINE, "Software\\Dunvale\\Morvane\\2.0",
                                    Regwrapper::REG_ACCESS_ALL, &key, &disposition),
              Regwrapper::ERROR_SUCCESS);
    // The result of the removal is not checked, because the value may not exist: the first case of
    // FingerprintLockedAfterEnrolmentWhenSet removes one that was never set.
    if (value)
        EXPECT_TRUE(RegSetInteger(key, name, *value));
    else
        Regwrapper::DeleteValue(key, name);
    Regwrapper::CloseKey(key);
}

// Compares a manager acquired before the setting with one acquired while it was on. Neither is
// told to reload its scenarios before it is asked.
TEST_F(Manager, PinPadReadersCanBeSwitchedOff)
{
    Add<CPapCredentialPinWithCR>(entrytest::kUserPin, 1, 2, true);
    EXPECT_TRUE(manager->ScenariosPinPap(1));
    const unsigned one = 1;
    SetMachineDword("DisablePinPadReaders", &one);
    CPapCredentialManager* other = nullptr;
    ASSERT_EQ(AcquireCredMan(&other), CKR_OK);
    // The setting is gone again before the second manager is asked anything, so its answer below
    // shows that the value was taken at acquisition.
    SetMachineDword("DisablePinPadReaders", nullptr);
    entries.push_back(Entry(entrytest::kUserPin));
    CredentialDevice d;
    d.device = CIntrusivePtr<CAuthenticationDevice>(new CAuthenticationDevice(nullptr, nullptr));
    // 1 is the capability for PIN entry, so the device itself could take this PIN.
    d.capabilities = 1;
    ASSERT_TRUE(other->GetCredentials().AddCredential(
        new CPapCredentialPinWithCR(nullptr, auth, d, entries.back().get(), 1, 2)));
    // The setting changes the manager's answer about its scenarios. The credential still reports
    // its protected path in the next line, so the two questions are not interchangeable.
    EXPECT_FALSE(other->ScenariosPinPap(1));
    EXPECT_TRUE(other->GetCredential(2)->HasProtectedAuthenticationPath());
    EXPECT_EQ(ReleaseCredMan(other), CKR_OK);
}

// With the setting on, a successful enrolment is followed by DisableChange, but not when the AODF
// refused the record. Enroll returns 0 in each case, because the card has taken the fingerprint by
// then.
TEST_F(Manager, FingerprintLockedAfterEnrolmentWhenSet)
{
    const struct
    {
        const char* name;
        bool set;
        TarskCard::RV refusal;
        std::vector<std::string> calls;
    } cases[] = {
        {"not set", false, 0, {"EnrollFingerprint"}},
        {"set", true, 0, {"EnrollFingerprint", "DisableChange"}},
        {"set, but the AODF cannot record the enrolment",
         true,
         TarskCard::RV_CARD_ERROR,
         {"EnrollFingerprint"}},
    };
    CredentialDevice d;
    d.device = CIntrusivePtr<CAuthenticationDevice>(new CAuthenticationDevice(nullptr, nullptr));
    d.capabilities = 17;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Blank, so that the enrolment always has something to write.
        MemoryAodf card(kBlankBiometric);
        CPapCredentialFingerprint finger(nullptr, auth, d, card.Entry(7), 1, 3);
        card.refusal = c.refusal;
        const unsigned one = 1;
        // This setting is looked up when needed, unlike DisablePinPadReaders: the answer changes
        // from case to case without acquiring a manager again.
        SetMachineDword("LockAfterFingerprintEnrol", c.set ? &one : nullptr);
        EXPECT_EQ(IsLockAfterFingerprintEnrolSet(), c.set);
        auth->calls.clear();
        const unsigned char templ[4] = {1, 2, 3, 4};
        // 21 names a finger by its type bits, hand 0 and finger 0 in the table of MapFingerprint;
        // 4 is the length of the template.
        EXPECT_EQ(finger.Enroll(21, 4, const_cast<unsigned char*>(templ)), 0u);
        EXPECT_EQ(auth->calls, c.calls);
    }
    // The last case leaves the value set, so it is removed here.
    SetMachineDword("LockAfterFingerprintEnrol", nullptr);
}

// The first argument is the key reference of the credential and not its ID: the SO PIN has ID 1
// but is found under 2. No scenarios are loaded, so this path works on the credentials directly.
TEST_F(Manager, CardLockResults)
{
    Add<CPapCredentialPinWithCR>(entrytest::kSoPin, 0, 1, true);
    const struct
    {
        uint16_t sw;
        // 63C0 has to be the last case. It marks the credential as blocked, and a blocked
        // credential is answered without asking the card.
        TarskCard::RV rv;
    } cases[] = {{0x9000, 0}, {0x63C2, 15}, {0x6401, 19}, {0x6A82, 18}, {0x6403, 13}, {0x63C0, 14}};
    // kSoPin's key reference is 2.
    for (const auto& c : cases)
    {
        auth->answers["VerifyPin"] = c.sw;
        EXPECT_EQ(manager->AuthenticateCredential(2, 0, nullptr), c.rv) << std::hex << c.sw;
    }
    // Blocked: no entry is asked for again, nothing reaches the card.
    auth->calls.clear();
    // The card would accept the PIN now, but the remembered blocked state answers 14 first. Only a
    // refresh from the card could bring the tries back.
    auth->answers["VerifyPin"] = 0x9000;
    EXPECT_EQ(manager->AuthenticateCredential(2, 0, nullptr), 14u);
    EXPECT_TRUE(auth->calls.empty());
    EXPECT_EQ(manager->AuthenticateCredential(9, 0, nullptr), 18u) << "no such credential";
}

// Covers what one manager hands to others: its login state, its PIN length range and the
// authentication objects it creates.
TEST_F(Manager, CopyAndAuthenticationObjects)
{
    Add<CPapCredentialPinWithCR>(entrytest::kSoPin, 0, 1, true);
    Add<CPapCredentialPinWithCR>(entrytest::kUserPin, 1, 2, true);
    ASSERT_TRUE(manager->ReloadScenarios());
    CPapCredentialManager* other = nullptr;
    ASSERT_EQ(AcquireCredMan(&other), CKR_OK);
    EXPECT_EQ(manager->Authenticate(nullptr, CBinString("T"), 1, nullptr, 0), CKR_OK);
    // The copy reports failure because there is no credential to receive the login, but the
    // current user has been handed over all the same.
    EXPECT_FALSE(manager->CopyCredentials(other)) << "the other manager has no credentials";
    EXPECT_EQ(other->GetUser(), 1u);
    EXPECT_EQ(ReleaseCredMan(other), CKR_OK);
    EXPECT_EQ(ReleaseCredMan(other), CKR_FUNCTION_FAILED) << "released already";
    EXPECT_EQ(AcquireCredMan(nullptr), CKR_ARGUMENTS_BAD);

    // The starting values differ from the expected range, so 4 and 8 must have come from the call.
    unsigned long min = 99, max = 0;
    manager->PinCredentialMinMaxRange(min, max);
    EXPECT_EQ(min, 4u);
    EXPECT_EQ(max, 8u);

    // The caller owns the new object. For an owner without an authentication object, such as 2 or
    // -1 below, the result is null.
    std::unique_ptr<CPkcs11Object> object(manager->NewAuthentication(1, false));
    ASSERT_TRUE(object);
    // Classes and attributes with the top bit set lie in the vendor-defined range of PKCS #11.
    EXPECT_EQ(object->GetObjectClass(), 0x80000003u);
    EXPECT_EQ(object->GetAttributeLong(0x8000000F, 0), 2u);
    EXPECT_EQ(manager->NewAuthentication(2, false), nullptr);
    EXPECT_EQ(manager->NewAuthentication(-1, false), nullptr);
}

// The callbacks get a context number instead of a pointer, so each has to find the manager first.
// The test passes unknown contexts, unknown credentials and null pointers, then one call that
// succeeds.
TEST_F(Manager, CallbacksRefuseBadInput)
{
    Add<CPapCredentialPinWithCR>(entrytest::kUserPin, 1, 2, true);
    ASSERT_TRUE(manager->ReloadScenarios());
    // No login has run in this test, so the context has to be acquired explicitly before it can be
    // passed to the callbacks.
    ASSERT_EQ(manager->AcquireContext(), CKR_OK);
    const unsigned long context = manager->GetContext();
    T_CMI_CREDENTIAL info{};
    EXPECT_EQ(P11EI_GetCredentialInfo(context, 2, &info), CKR_OK);
    EXPECT_EQ(info.credentialId, 2u);
    // The field carries the function's address as an integer. It is filled because this PIN has a
    // device that can take it; without one it would be 0.
    EXPECT_EQ(info.authenticateCallback, reinterpret_cast<uint64_t>(&P11EI_AUTHENTICATE_CALLBACK));
    EXPECT_EQ(P11EI_GetCredentialInfo(context, 2, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(P11EI_GetCredentialInfo(context + 1000, 2, &info), CKR_FUNCTION_FAILED);
    EXPECT_EQ(P11EI_GetCredentialInfo(context, 7, &info), CKR_FUNCTION_FAILED);
    // The data block names credential 2 and a length of 4 but has no bytes behind it, so it is
    // refused before anything is read.
    EXPECT_EQ(P11EI_AuthenticateCredential(context, T_CMI_CREDENTIAL_DATA{2, 4, nullptr}), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(P11EI_WriteCredential(context, 0, T_CMI_CREDENTIAL_DATA{2, 4, nullptr}), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(P11EI_GetPublicTemplate(context, 2, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    unsigned long length = 0;
    EXPECT_EQ(P11EI_GetPublicTemplate(context, 2, nullptr, &length), CKR_FUNCTION_FAILED) << "a PIN has none";
    long handle = 0;
    EXPECT_EQ(P11EI_GetSCardHandle(context, 2, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(P11EI_GetSCardHandle(context, 2, &handle), CKR_FUNCTION_FAILED) << "no card";
    // The callback carries no PIN, so the entry happens on the device. Success logs in the
    // credential's owner, user 1, which the manager then reports.
    EXPECT_EQ(P11EI_AUTHENTICATE_CALLBACK(context, 2), CKR_OK);
    EXPECT_TRUE(manager->IsAuthenticated(1));
    EXPECT_EQ(P11EI_AUTHENTICATE_CALLBACK(context, 5), CKR_FUNCTION_FAILED);
    EXPECT_EQ(P11EI_ENROL_CALLBACK(context + 1000, 2, 0), CKR_FUNCTION_FAILED);

    // The built-in manager's contexts count up and are answered only for the library's own callbacks.
    unsigned long a = 0, b = 0;
    EXPECT_EQ(InternalCredentialManager::functions.AcquireContext(
                  1, const_cast<T_CMI_P11EI_FUNCTION_LIST*>(&CMICallbackTable), &a),
              CKR_OK);
    // A missing callback table fails the call, yet a number has been used up and is written to b:
    // the second context is one more than the first.
    EXPECT_EQ(InternalCredentialManager::functions.AcquireContext(1, nullptr, &b), CKR_FUNCTION_FAILED);
    EXPECT_EQ(b, a + 1);
}
} // namespace
