// The credential manager over the Java Card v2 demo token's card object,
// through pcscd and vpcd: the credentials of its AODF, a user login right,
// wrong until blocked, the card lock's authenticator results, a PIN change and
// an SO reset recorded in the card's AODF.
#include <memory>

#include "AppletStatement.h"
#include "Authentication.h"
#include "AuthenticationObjectEntry.h"
#include "BytesTestSupport.h"
#include "CredManBinding.h"
#include "DefaultCardCapabilities.h"
#include "CredentialManager.h"
#include "DerCodec.h"
#include "EFDF.h"
#include "HostStatement.h"
#include "P15Application.h"
#include "PcscCardTest.h"
#include "SmartcardLock.h"
#include "EFMultiFactorInfo.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/Jc2Credentials.h"

using CardEmu::Bytes;

namespace
{
using bytestest::ToBytes;

// The length is passed on, so a zero byte inside the value does not end the string.
std::string Str(const CBinString& s)
{
    return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(s)), s.Length());
}

// What the card's AODF now says of one credential, read from the emulated file itself.
struct AodfRecord
{
    // Stays false when no entry has the wanted key reference, which tells a missing entry from one
    // that is there but not initialised.
    bool found = false;
    bool initialized = false;
    // Empty both for a missing entry and for an entry without a date.
    std::string lastChange;
};

// Fixture that puts an emulated token behind the real card object and fills the credential manager
// from the token's AODF. Tests act through the manager and then check the outcome from the other
// side, in the emulated file (OnCard) or in the applet's own state. Owner 0 stands for the SO and
// owner 1 for the user, while credential ids are a separate numbering: the SO PIN is 1 and the
// user PIN is 2.
class ManagerOnJc2 : public cardtest::PcscCardTest
{
  protected:
    // The families are those the library registers at load.
    // multiFactor: the AE0A contents the card's capabilities hold (a DER security condition).
    void Start(const char* multiFactor = nullptr, bool scenariosBuild = true)
    {
        StartToken(CardEmu::Jc2Credentials(), multiFactor, scenariosBuild);
    }
    // The demo token with more credential kinds; its own AE0A, if any, is read as the card token
    // slot reads it.
    void StartToken(const CardEmu::Jc2Credentials& kinds, const char* multiFactor = nullptr,
                    bool scenariosBuild = true)
    {
        ASSERT_TRUE(LoadCredMan(nullptr));
        // The token is built from options as they are now, so a test has to set them before it
        // calls StartToken. The call also fills applet, through which tests look at the counters
        // and states on the card.
        token = CardEmu::MakeJc2CredentialToken(ToBytes(Prynn23Card::GetAppletStatement()),
                                                ToBytes(Prynn23Card::GetHostStatement()), options, kinds,
                                                false, &applet, 1024);
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, token));
        ASSERT_EQ(0u, RequestUntil(0));
        // Checked ahead of the static_cast to CDefaultCardCapabilities below, which verifies
        // nothing itself.
        ASSERT_EQ(25, card->GetCapabilities()->GetCardType());
        app = std::make_unique<CP15Application>(card);
        auto* capabilities = static_cast<CDefaultCardCapabilities*>(card->GetCapabilities().get());
        {
            // The application is selected and the multi-factor file read under one card lock,
            // which ends with this block. The manager is not acquired yet, so the lock gets a null
            // one.
            TarskCard::CSmartcardLock lock(card, false, true, false, nullptr);
            ASSERT_TRUE(lock.OK());
            ASSERT_EQ(app->SelectApplication(), 0u);
            CEFMultiFactorInfo onCard(card);
            onCard.GetMultiFactorInfo();
            capabilities->SetMultiFactorInfo(onCard.GetInfo());
        }
        ASSERT_TRUE(app->LoadDirectory(static_cast<CEFDF*>(app->GetAuthenticationObjectsDF())));
        ASSERT_EQ(AcquireCredMan(&manager), CKR_OK);
        // The manager is pointed at this card before it is given the card's credentials.
        manager->SwitchCard(card);
        CEFDF* aodf = static_cast<CEFDF*>(app->GetAuthenticationObjectsDF());
        for (unsigned i = 0; i < aodf->NumEntries(); ++i)
        {
            auto* entry = static_cast<CAuthenticationObjectEntry*>(aodf->GetEntryAtIndex(i));
            // The entry is a plain pointer out of app's directory, so app has to live for as long
            // as the manager works with it; TearDown keeps to that order.
            manager->AddCredential(entry->IsSoPin() ? 0 : 1, entry);
        }
        // Replaces what was just read from the card, and has to come before ReloadScenarios, which
        // is expected to succeed or fail according to this value.
        if (multiFactor)
            capabilities->SetMultiFactorInfo(HexToBin(CBinString(multiFactor)));
        ASSERT_EQ(manager->ReloadScenarios(), scenariosBuild);
    }
    std::vector<std::vector<uint64_t>> Rows(unsigned long owner)
    {
        // With a null pointer and a zero count to start from, a call that fails without setting
        // them gives an empty result and not stray rows.
        T_CMI_SCENARIO* rows = nullptr;
        unsigned long count = 0;
        EXPECT_TRUE(manager->GetScenarios(owner, rows, count));
        std::vector<std::vector<uint64_t>> out;
        for (unsigned long r = 0; r < count; ++r)
            out.emplace_back(rows[r].credentialIds, rows[r].credentialIds + rows[r].count);
        return out;
    }
    void TearDown() override
    {
        // Still null when the set-up failed before AcquireCredMan.
        if (manager)
        {
            EXPECT_EQ(ReleaseCredMan(manager), CKR_OK);
        }
        // The application goes after the manager that holds its entries and before the base
        // fixture takes down the card it was made with.
        app.reset();
        cardtest::PcscCardTest::TearDown();
    }
    CK_RV Login(unsigned long owner, const char* pin)
    {
        // The card lock spans just this one call, so steps that follow each other in a test are
        // separate lock rounds. The PIN is measured with strlen and must not be null.
        TarskCard::CSmartcardLock lock(card, false, true, false, manager);
        return manager->Authenticate(card, CBinString("JC2 Demo Token"), owner,
                                     reinterpret_cast<unsigned char*>(const_cast<char*>(pin)),
                                     static_cast<unsigned long>(strlen(pin)));
    }
    // Reads the AODF past the library: the bytes come from the emulated file and are decoded into
    // fresh entries, so nothing the manager or app has in memory can colour the result.
    AodfRecord OnCard(unsigned char keyRef)
    {
        Bytes file;
        {
            // This lock guards the emulator and is not the card lock of the library. It is held
            // for the copy alone; the decoding works on the copy.
            auto lock = token->Lock();
            file = token->Ef(CardEmu::Pkcs15::kAodf).data();
        }
        const CDerIterator elements(CBinString(file.data(), file.size()));
        size_t pos = 0;
        AodfRecord out;
        // A DER element has at least a tag and a length byte, so anything of one byte or less
        // marks the end of the list.
        for (CDerString element = elements.GetNextDer(pos); element.Length() > 1;
             element = elements.GetNextDer(pos))
        {
            CAuthenticationObjectEntry entry(nullptr, CBinString(), nullptr);
            // An element that does not decode is passed over. If two entries had the same key
            // reference, the later one would win.
            if (entry.Decode(element) && static_cast<unsigned char>(entry.GetKeyReference()) == keyRef)
            {
                out.found = true;
                out.initialized = entry.IsInitialized();
                out.lastChange = Str(entry.GetLastChange());
            }
        }
        return out;
    }
    // Uses the library's own time encoding, so that the result can be compared as text with a date
    // from the AODF.
    static std::string Now() { return Str(GeneralizedTimeEncodeValueNow()); }
    // Goes through all the logical channels, so a test need not know on which one the library
    // logged in.
    bool VerifiedOnSomeChannel(std::uint8_t keyRef)
    {
        auto lock = token->Lock();
        for (std::uint8_t channel = 0; channel < CardEmu::Card::kChannels; ++channel)
            if (applet->Verified(channel, keyRef))
                return true;
        return false;
    }
    uint64_t Tries(uint64_t id)
    {
        CPapCredential* c = manager->GetCredential(id);
        // 99 matches no count the tests expect, so a missing credential fails the comparison and
        // does not crash the test.
        return c ? c->TriesRemaining() : 99;
    }

    CardEmu::Jc2Options options;
    std::shared_ptr<CardEmu::Pkcs15::Pkcs15Card> token;
    std::shared_ptr<CardEmu::Jc2Applet> applet;
    std::unique_ptr<CP15Application> app;
    // Obtained from AcquireCredMan and handed back with ReleaseCredMan, never deleted here.
    CPapCredentialManager* manager = nullptr;
};

TEST_F(ManagerOnJc2, TheDemoTokensPinsAreItsCredentials)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NE(manager->GetCredential(1), nullptr);
    ASSERT_NE(manager->GetCredential(2), nullptr);
    EXPECT_EQ(manager->GetCredential(2)->GetKeyReference(), 2);
    EXPECT_TRUE(manager->ScenariosPinPresent(0));
    EXPECT_TRUE(manager->ScenariosPinPresent(1));
    EXPECT_TRUE(manager->ScenariosInitialized(1));
    EXPECT_EQ(Tries(2), 3u);
}

TEST_F(ManagerOnJc2, UserPinRightWrongAndBlocked)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // The rows depend on their order, since the card's counter runs on from one to the next: 3, 2,
    // 1, 0. The count is low from the first wrong PIN on, while the final try is flagged at
    // exactly 1 and no longer at 0. The third wrong PIN already reports locked because it uses up
    // the last try, and after that even the right PIN is refused.
    const struct
    {
        const char* pin;
        CK_RV rv;
        uint64_t tries;
        bool countLow, finalTry, locked, authenticated;
    } steps[] = {
        {"1234", CKR_OK, 3, false, false, false, true},
        {"0000", CKR_PIN_INCORRECT, 2, true, false, false, false},
        {"0000", CKR_PIN_INCORRECT, 1, true, true, false, false},
        {"0000", CKR_PIN_LOCKED, 0, true, false, true, false},
        {"1234", CKR_PIN_LOCKED, 0, true, false, true, false},
    };
    int i = 0;
    for (const auto& s : steps)
    {
        EXPECT_EQ(Login(1, s.pin), s.rv) << "step " << i;
        // 2 is the credential id of the user PIN, whereas the scenario calls below take owner 1.
        EXPECT_EQ(Tries(2), s.tries) << "step " << i;
        EXPECT_EQ(manager->ScenariosCountLow(1), s.countLow) << "step " << i;
        EXPECT_EQ(manager->ScenariosFinalTry(1), s.finalTry) << "step " << i;
        EXPECT_EQ(manager->ScenariosLocked(1), s.locked) << "step " << i;
        EXPECT_EQ(manager->IsAuthenticated(1), s.authenticated) << "step " << i;
        ++i;
    }
    // The counter is also read from the applet, to show that the block is on the card and not just
    // in the manager's view.
    auto lock = token->Lock();
    EXPECT_EQ(applet->TriesLeft(2), 0);
}

TEST_F(ManagerOnJc2, MultiFactorRowsFromTheCard)
{
    // Either the user PIN and the SO PIN together, or the user PIN alone.
    ASSERT_NO_FATAL_FAILURE(Start("A20BA106040102040101040102"));
    // Rows and the ids within them keep the order of the condition.
    EXPECT_EQ(Rows(1), (std::vector<std::vector<uint64_t>>{{2, 1}, {2}}));
    // The condition shapes the user's rows alone; the SO still has the single row of its own PIN.
    EXPECT_EQ(Rows(0), (std::vector<std::vector<uint64_t>>{{1}}));
    EXPECT_EQ(manager->KeyReferenceMap()[1], 1);
    EXPECT_EQ(manager->KeyReferenceMap()[2], 2);
    EXPECT_FALSE(manager->IsAuthenticated(1));
    EXPECT_EQ(Login(1, "1234"), CKR_OK);
    EXPECT_TRUE(manager->IsAuthenticated(1)) << "the second row is complete";
    EXPECT_FALSE(manager->ScenariosLocked(1));
}

TEST_F(ManagerOnJc2, UnreadableMultiFactorInformationFailsTheScenarios)
{
    // The value breaks off: its outer length byte 0B announces eleven bytes and two follow. The
    // false argument makes StartToken expect ReloadScenarios to fail.
    ASSERT_NO_FATAL_FAILURE(Start("A20BA106", false));
}

TEST_F(ManagerOnJc2, CardLockAuthenticatorResults)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    TarskCard::CSmartcardLock lock(card, false, true, false, nullptr);
    ASSERT_TRUE(lock.OK());
    // The right PIN comes first and leaves all three tries. Two wrong ones then give 15 with tries
    // left, and the third gives 14 because it takes the last one.
    EXPECT_EQ(manager->AuthenticateCredential(2, 4, "1234"), 0u);
    EXPECT_EQ(manager->AuthenticateCredential(2, 4, "0000"), 15u);
    EXPECT_EQ(manager->AuthenticateCredential(2, 4, "0000"), 15u);
    EXPECT_EQ(manager->AuthenticateCredential(2, 4, "0000"), 14u);
    // There is no credential 9.
    EXPECT_EQ(manager->AuthenticateCredential(9, 4, "1234"), 18u);
    // No pin pad on vpcd and no dialog library here: the PIN cannot be entered without a value.
    EXPECT_EQ(manager->AuthenticateCredential(1, 0, nullptr), 18u);
}

TEST_F(ManagerOnJc2, ChangeThenTheNewPinLogsIn)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(OnCard(2).lastChange, "") << "the demo token's user PIN was never changed";
    // Kept to show later that the change touched one entry of the file and not its neighbour.
    const std::string soLastChange = OnCard(1).lastChange;
    unsigned char oldPin[] = "1234", newPin[] = "5678";
    // Taken before the change, so the recorded date must lie between this and a time read
    // afterwards. The encoded times have a fixed width with the year first, so comparing them as
    // text orders them by time.
    const std::string start = Now();
    {
        TarskCard::CSmartcardLock lock(card, false, true, false, manager);
        EXPECT_EQ(manager->Change(card, CBinString(), 1, oldPin, 4, newPin, 4), CKR_OK);
    }
    const AodfRecord record = OnCard(2);
    EXPECT_TRUE(record.initialized);
    EXPECT_TRUE(start <= record.lastChange && record.lastChange <= Now()) << record.lastChange;
    EXPECT_EQ(OnCard(1).lastChange, soLastChange) << "the SO PIN's entry stays as it was";
    // The old PIN costs a try, 3 to 2, and the login with the new one gives it back, which is why
    // the last check expects 3 again.
    EXPECT_EQ(Login(1, "1234"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(1, "5678"), CKR_OK);
    EXPECT_TRUE(manager->IsAuthenticated(1));
    EXPECT_EQ(Tries(2), 3u);
}

TEST_F(ManagerOnJc2, SoResetMarksTheUserPinInitialisedAndDatedInTheAodf)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // The AODF update below needs a login; without one the card refuses the write, as
    // AnAodfUpdateForNoCredentialWritesNothing shows.
    ASSERT_EQ(Login(1, "1234"), CKR_OK);
    {
        // As a card whose user PIN was never set says it.
        TarskCard::CSmartcardLock lock(card, false, true, false, manager);
        ASSERT_EQ(app->GetAuthenticationObjectsDF()->UpdateObject(2, false), CKR_OK);
    }
    ASSERT_TRUE(OnCard(2).found);
    ASSERT_FALSE(OnCard(2).initialized);
    // Three wrong PINs take the counter from 3 to 0. Their results are not looked at one by one,
    // as the locked state is asserted next.
    for (const char* wrong : {"0000", "0000", "0000"})
        Login(1, wrong);
    ASSERT_TRUE(manager->ScenariosLocked(1));

    // The user PIN is blocked by now, so the right to set it again comes from the SO's login.
    ASSERT_EQ(Login(0, "87654321"), CKR_OK);
    unsigned char newPin[] = "4321";
    const std::string start = Now();
    {
        TarskCard::CSmartcardLock lock(card, false, true, false, manager);
        // Owner 1 is the user: the SO is logged in, but the PIN being set is not the SO's own. It
        // also lifts the block, as the login and the full count of tries show below.
        EXPECT_EQ(manager->Enroll(card, CBinString(), 1, newPin, 4), CKR_OK);
    }
    const AodfRecord record = OnCard(2);
    EXPECT_TRUE(record.initialized);
    EXPECT_TRUE(start <= record.lastChange && record.lastChange <= Now()) << record.lastChange;
    EXPECT_EQ(Login(1, "4321"), CKR_OK);
    EXPECT_EQ(Tries(2), 3u);
}

TEST_F(ManagerOnJc2, AnAodfUpdateForNoCredentialWritesNothing)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // A copy of the whole file, so that the last comparison notices any changed byte and not just
    // a changed date.
    Bytes before;
    {
        auto lock = token->Lock();
        before = token->Ef(CardEmu::Pkcs15::kAodf).data();
    }
    TarskCard::CSmartcardLock lock(card, false, true, false, manager);
    // No entry has id 9, so the update ends with an error that differs from the card's refusal
    // below.
    EXPECT_EQ(app->GetAuthenticationObjectsDF()->UpdateObject(9, true), CKR_TOKEN_WRITE_PROTECTED);
    // Nobody logged in: the card refuses the write and the entry keeps what the card holds.
    EXPECT_EQ(app->GetAuthenticationObjectsDF()->UpdateObject(2, true), CKR_USER_NOT_LOGGED_IN);
    // The entry in memory must not run ahead of the card: after the refused write it still has no
    // date.
    EXPECT_EQ(app->GetAuthenticationObjectsDF()->GetCredentialEntry(2)->GetLastChange().Length(), 0u);
    auto cardLock = token->Lock();
    EXPECT_EQ(token->Ef(CardEmu::Pkcs15::kAodf).data(), before);
}

// ---- credential kinds of the emulator's options ----

CardEmu::Jc2Credentials Kinds(void (*set)(CardEmu::Jc2Credentials&))
{
    // Starts from the default kinds and lets the caller switch on the one under test. The
    // parameter is a plain function pointer, so a lambda passed here cannot capture anything.
    CardEmu::Jc2Credentials kinds;
    set(kinds);
    return kinds;
}

TEST_F(ManagerOnJc2, FalsePinProvesTheUserAndIsSetAgainByTheSo)
{
    ASSERT_NO_FATAL_FAILURE(StartToken(Kinds([](CardEmu::Jc2Credentials& k) { k.falsePin = "1234"; })));
    CPapCredential* user = manager->GetCredential(CMI_ID_USER_PIN);
    ASSERT_NE(user, nullptr);
    EXPECT_TRUE(user->HasAuthenticationObjectType(CMI_AUTH_KEY)) << "a key stands in for the user PIN";
    // The tries run 3, 2, 3: the wrong value costs one and the next right one restores the count,
    // just as with a real PIN.
    const struct
    {
        const char* pin;
        CK_RV rv;
        uint64_t tries;
    } steps[] = {
        {"1234", CKR_OK, 3},
        {"0000", CKR_PIN_INCORRECT, 2},
        {"1234", CKR_OK, 3},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.pin);
        EXPECT_EQ(Login(1, step.pin), step.rv);
        EXPECT_EQ(manager->IsAuthenticated(1), step.rv == CKR_OK);
        // The credential's data is refreshed before the count is compared, so that the step just
        // made shows in it.
        user->RefreshCredentialInfo();
        EXPECT_EQ(Tries(CMI_ID_USER_PIN), step.tries);
    }
    EXPECT_TRUE(VerifiedOnSomeChannel(2)) << "the card counts the proven key as the user's";

    ASSERT_EQ(Login(0, "87654321"), CKR_OK);
    unsigned char newPin[] = "4321";
    {
        TarskCard::CSmartcardLock lock(card, false, true, false, manager);
        EXPECT_EQ(manager->Enroll(card, CBinString(), 1, newPin, 4), CKR_OK);
    }
    // The old value has to fail first; otherwise a reset that changed nothing would go unnoticed.
    EXPECT_EQ(Login(1, "1234"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(1, "4321"), CKR_OK);
    EXPECT_EQ(OnCard(2).lastChange, "") << "a key keeps no date";
}

TEST_F(ManagerOnJc2, AuthenticationKeyAnswersOneResponsePerChallenge)
{
    ASSERT_NO_FATAL_FAILURE(StartToken(Kinds([](CardEmu::Jc2Credentials& k) { k.authKey = true; })));
    CPapCredential* key = manager->GetCredential(CMI_ID_AUTH_KEY);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->GetKeyReference(), CardEmu::kJc2AuthKeyRef);
    TarskCard::CSmartcardLock lock(card, false, true, false, manager);
    // Makes one response for the key. With fresh set it asks for a new challenge and remembers it;
    // without, it answers the remembered one again. The first step therefore has to be a fresh
    // one.
    auto respond = [&](bool right, bool fresh) -> unsigned long
    {
        CBinString challenge;
        // Static, so that the challenge lasts from one call of the lambda to the next.
        static CBinString last;
        if (fresh)
        {
            EXPECT_EQ(key->GetChallenge(challenge), CKR_OK);
            EXPECT_EQ(challenge.Length(), 8u);
            last = challenge;
        }
        Bytes proof = CardEmu::Jc2Proof(CardEmu::Jc2AuthKey(), ToBytes(last));
        // Flipping one bit keeps the length right, so the card rejects the value and not the form
        // of the response.
        if (!right)
            proof[0] ^= 0x01;
        return key->Authenticate(static_cast<unsigned long>(proof.size()), proof.data());
    };
    // The order matters here too. The repeated response is refused without costing a try, so the
    // count stays at 3; the wrong response takes it to 2 and the next right one back to 3.
    const struct
    {
        const char* name;
        bool right, fresh;
        unsigned long rv;
        uint64_t tries;
    } steps[] = {
        {"the right response", true, true, CKR_OK, 3},
        // The card answers 6985: no challenge is pending.
        {"the same response again", true, false, CKR_DEVICE_ERROR, 3},
        {"a wrong response", false, true, CMI_WRONG_VALUE, 2},
        {"a right one gives the tries back", true, true, CKR_OK, 3},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(respond(step.right, step.fresh), step.rv);
        key->RefreshCredentialInfo();
        EXPECT_EQ(key->TriesRemaining(), step.tries);
    }
}

// A user PIN that must be changed before use: expired, and no longer so once changed.
void ExpectExpiredUntilChanged(CPapCredentialManager* manager, Prynn23Card::CPrynn23Smartcard* card)
{
    CPapCredential* user = manager->GetCredential(CMI_ID_USER_PIN);
    // A fatal check leaves this helper alone, and the calling test carries on after it.
    ASSERT_NE(user, nullptr);
    EXPECT_TRUE(user->IsExpired());
    EXPECT_TRUE(manager->ScenariosExpired(1));
    unsigned char oldPin[] = "1234", newPin[] = "5678";
    {
        TarskCard::CSmartcardLock lock(card, false, true, false, manager);
        EXPECT_EQ(manager->Change(card, CBinString(), 1, oldPin, 4, newPin, 4), CKR_OK);
    }
    // Brings the credential up to date with the card before the expiry is asked for again.
    user->RefreshCredentialInfo();
    EXPECT_FALSE(user->IsExpired());
    EXPECT_FALSE(manager->ScenariosExpired(1));
}

TEST_F(ManagerOnJc2, ExpiredPinIsExpiredUntilChanged)
{
    // Set ahead of StartToken, which builds the token from these options.
    options.userPinExpired = true;
    ASSERT_NO_FATAL_FAILURE(StartToken(CardEmu::Jc2Credentials()));
    ExpectExpiredUntilChanged(manager, card);
    // The applet is asked as well, since the manager's answer alone would not show what the card
    // has stored.
    auto lock = token->Lock();
    EXPECT_EQ(applet->State(2), 0x01) << "the card's state says changed";
}

TEST_F(ManagerOnJc2, TransportPinIsExpiredUntilChanged)
{
    ASSERT_NO_FATAL_FAILURE(StartToken(Kinds([](CardEmu::Jc2Credentials& k) { k.transportPin = true; })));
    // For this kind of token the all-zero date in the AODF goes with a PIN that still has to be
    // changed.
    ASSERT_EQ(OnCard(2).lastChange, "00000000000000Z");
    ExpectExpiredUntilChanged(manager, card);
    // Fourteen digits and the Z. The transport date has the same length, so the comparison below
    // is needed to show that a new date was written.
    EXPECT_EQ(OnCard(2).lastChange.size(), 15u);
    EXPECT_NE(OnCard(2).lastChange, "00000000000000Z") << "the AODF no longer holds the transport date";
}

TEST_F(ManagerOnJc2, FingerprintEnrolledAfterTheUserLoggedInThenVerified)
{
    ASSERT_NO_FATAL_FAILURE(StartToken(Kinds([](CardEmu::Jc2Credentials& k) { k.fingerprint = true; })));
    CPapCredential* finger = manager->GetCredential(CMI_ID_FIRST_FINGERPRINT);
    ASSERT_NE(finger, nullptr);
    EXPECT_EQ(finger->GetKeyReference(), CardEmu::kJc2FingerprintRef);
    EXPECT_FALSE(finger->IsInitialized());
    // Longer than one enrolment piece and than the first verification piece.
    Bytes templ(300);
    // The values wrap at 256, as in 37 * 7 = 259, stored as 3. Neighbouring bytes differ, so a
    // piece that is lost or sent twice would not match.
    for (size_t i = 0; i < templ.size(); ++i)
        templ[i] = static_cast<uint8_t>(i * 7);
    TarskCard::CSmartcardLock lock(card, false, true, false, manager);
    // The card answers 6982.
    EXPECT_EQ(finger->Enroll(21, static_cast<unsigned long>(templ.size()), templ.data()), CKR_DEVICE_ERROR)
        << "nobody logged in";
    EXPECT_FALSE(OnCard(CardEmu::kJc2FingerprintRef).initialized);
    // Calls the manager directly, as the card lock is already held for the whole test and Login
    // would take another.
    ASSERT_EQ(manager->Authenticate(card, CBinString(), 1,
                                    reinterpret_cast<unsigned char*>(const_cast<char*>("1234")), 4),
              CKR_OK);
    const std::string start = Now();
    // The same call with the same template as before; the login in between is all that has
    // changed.
    EXPECT_EQ(finger->Enroll(21, static_cast<unsigned long>(templ.size()), templ.data()), CKR_OK);
    const AodfRecord record = OnCard(CardEmu::kJc2FingerprintRef);
    EXPECT_TRUE(record.initialized);
    EXPECT_TRUE(start <= record.lastChange && record.lastChange <= Now()) << record.lastChange;
    finger->RefreshCredentialInfo();
    EXPECT_TRUE(finger->IsInitialized());

    EXPECT_EQ(finger->Authenticate(static_cast<unsigned long>(templ.size()), templ.data()), CKR_OK);
    Bytes other = templ;
    // The last byte is altered, so the mismatch is found only if the final piece of the template
    // reaches the card and is compared.
    other[299] ^= 0xFF;
    EXPECT_EQ(finger->Authenticate(static_cast<unsigned long>(other.size()), other.data()), CMI_WRONG_VALUE);
    EXPECT_EQ(finger->TriesRemaining(), 2u);
    unsigned char publicPart[16] = {};
    // Room on the way in and the size on the way out: 16 becomes 8, as the public part is the
    // first eight bytes of the template.
    unsigned long length = sizeof publicPart;
    EXPECT_EQ(finger->GetPublicTemplate(publicPart, &length), CKR_OK);
    EXPECT_EQ(Bytes(publicPart, publicPart + length), Bytes(templ.begin(), templ.begin() + 8));
}

TEST_F(ManagerOnJc2, TwoMultiFactorRowsReadFromTheCard)
{
    ASSERT_NO_FATAL_FAILURE(StartToken(Kinds([](CardEmu::Jc2Credentials& k) { k.multiFactor = true; })));
    // The same rows as in MultiFactorRowsFromTheCard, but here no value is passed to StartToken,
    // so they come from what it read off the token.
    EXPECT_EQ(Rows(1), (std::vector<std::vector<uint64_t>>{{2, 1}, {2}}));
    EXPECT_EQ(Login(1, "1234"), CKR_OK);
    EXPECT_TRUE(manager->IsAuthenticated(1)) << "the row of the user PIN alone is complete";
}

TEST_F(ManagerOnJc2, PinPolicyAttributesReadFromTheCard)
{
    ASSERT_NO_FATAL_FAILURE(StartToken(Kinds([](CardEmu::Jc2Credentials& k) { k.pinPolicy = true; })));
    CPapCredential* user = manager->GetCredential(CMI_ID_USER_PIN);
    ASSERT_NE(user, nullptr);
    ASSERT_TRUE(user->HasPinPolicy());
    T_CMI_CREDENTIAL info{};
    user->GetCredentialInfo(&info);
    CAuthentication object(0, info.credentialId, info.typeBits, info.maxTries, info.minLength,
                           info.maxLength);
    // Attribute reads on the object now go through this storage, which is given the user PIN's
    // credential to answer from.
    object.SetAttributeStorage(std::make_unique<CCredentialAttributeStorage>(object, user, true, manager));
    // The first two cases belong together: the list has ten characters and its length is given as
    // the single byte 0A. The last case expects an error, so its empty value is not compared.
    const struct
    {
        const char* name;
        CK_ATTRIBUTE_TYPE type;
        CK_RV rv;
        std::string value;
    } cases[] = {
        {"the character list, at the length the card gives", 0x80000029, CKR_OK, "0123456789"},
        {"the list's length", 0x8000002A, CKR_OK, "\x0A"},
        {"a one-byte parameter", 0x80000020, CKR_OK, "\x03"},
        {"a parameter the card does not hold", 0x80000021, CKR_DEVICE_ERROR, ""},
    };
    TarskCard::CSmartcardLock lock(card, false, true, false, manager);
    ASSERT_TRUE(lock.OK());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        char value[32] = {};
        // The length goes in as the size of the buffer and comes back as that of the value, so the
        // comparison below takes exactly that many bytes and needs no closing zero.
        CK_ATTRIBUTE a = {c.type, value, sizeof value};
        EXPECT_EQ(object.GetAttributeValueViaStorage(&a, 1), c.rv);
        if (c.rv == CKR_OK)
        {
            EXPECT_EQ(std::string(value, a.ulValueLen), c.value);
        }
    }
}
} // namespace
