// The token information model over the fake module: state codes, credential
// reads, flag rules and model tests, and the Java Card applet query.
#include "FakeJavaCard.h"
#include "ManagerFixture.h"
#include "QJavaCardManager.h"
#include "TokenFixture.h"
#include "TokenInformation.h"

#include <functional>
#include <limits>

namespace
{
// AfterRefresh spells this number out in the transcript text it counts, so both have to change
// together.
const CK_SLOT_ID slot = 0x1;

// Tests describe the slot to the fake module, call start() and then let a TokenInformation read it
// through the manager.
class TokenInfoTest : public ManagerFixture
{
  protected:
    void addToken(const CK_TOKEN_INFO& info)
    {
        fake.AddSlot(slot, CKF_TOKEN_PRESENT, "Reader", "Fake Token");
        fake.SetTokenInfo(slot, &info);
    }
    // The search goes on one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    size_t count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

// setUp describes the slot to the fake module before the manager starts; the other fields are what
// the model must show after one Refresh().
struct StateRow
{
    const char* name;
    std::function<void(FakeModule&)> setUp;
    quint32 state;
    const char* label;
    bool loginPossible;
};

void PrintTo(const StateRow& row, std::ostream* os)
{
    *os << row.name;
}

// A free function because the lambdas of the table are built without a fixture and get only the
// fake module.
void token(FakeModule& fake, const std::string& label, const std::string& model, CK_FLAGS flags)
{
    fake.AddSlot(slot, CKF_TOKEN_PRESENT, "Reader", "Fake Token");
    const CK_TOKEN_INFO info = tokenInfo(label, model, flags);
    fake.SetTokenInfo(slot, &info);
}

Credential role(CK_ULONG r)
{
    Credential c;
    c.role = r;
    return c;
}

// Flag and count are set together, as a locked credential with tries left would contradict itself.
Credential locked(CK_ULONG r)
{
    Credential c = role(r);
    c.locked = 1;
    c.triesRemaining = 0;
    return c;
}

// The expected codes are 0 for no token, 1 for a token that cannot be read, 2 for ready, 3 for
// blank, 4 for blocked and 5 when neither token nor slot can be read. Role 1 is the SO PIN, role 2
// the user PIN and role 3 the first fingerprint. The slot calls sit inside lambdas, so nothing
// touches the fake module until a test runs its row.
const StateRow stateRows[] = {
    {"Ready",
     [](FakeModule& f)
     {
         token(f, "Fake Token", "JC2", kReadyFlags);
         role(1).addTo(f, slot);
         role(2).addTo(f, slot);
     },
     2, "Fake Token", true},
    {"NotInitialisedEvenWithItsPinsLocked",
     [](FakeModule& f)
     {
         // The flag for an initialised token is missing, and that decides before the locks do:
         // state 3, although both PINs are locked as in the blocked row.
         token(f, "Fake Token", "JC2", CKF_LOGIN_REQUIRED);
         locked(1).addTo(f, slot);
         locked(2).addTo(f, slot);
     },
     3, "Blank Token", false},
    {"UnknownToken",
     [](FakeModule& f)
     {
         f.AddSlot(slot, CKF_TOKEN_PRESENT, "Reader", "Fake Token");
         // This error code means a blank token, state 3. CKR_DEVICE_ERROR from the same call gives
         // state 1 further down.
         f.RefuseSlotCall("C_GetTokenInfo", slot, CKR_TOKEN_NOT_RECOGNIZED);
     },
     3, "Blank Token", false},
    {"UserPinAndPukLocked",
     [](FakeModule& f)
     {
         token(f, "Fake Token", "JC2", kReadyFlags);
         locked(1).addTo(f, slot);
         locked(2).addTo(f, slot);
     },
     4, "Fake Token", false},
    {"OnlyUserPinLocked",
     [](FakeModule& f)
     {
         // With the SO PIN still usable the token is not blocked, yet no login is possible.
         token(f, "Fake Token", "JC2", kReadyFlags);
         role(1).addTo(f, slot);
         locked(2).addTo(f, slot);
     },
     2, "Fake Token", false},
    {"OnlyUserPinLockedOnAUtilityToken",
     [](FakeModule& f)
     {
         // On a utility token the locked user PIN alone is enough for state 4. It takes both the
         // model pattern and "Utility" in the label.
         token(f, "My Utility Token", "C  01T", kReadyFlags);
         role(1).addTo(f, slot);
         locked(2).addTo(f, slot);
     },
     4, "My Utility Token", false},
    {"OnlyUserPinLockedOnAUtilityModelWithoutTheLabel",
     [](FakeModule& f)
     {
         // Differs from the row above only in the small u: the label is matched with case, so the
         // ordinary rule applies and the state stays 2.
         token(f, "My utility Token", "C  01T", kReadyFlags);
         role(1).addTo(f, slot);
         locked(2).addTo(f, slot);
     },
     2, "My utility Token", false},
    {"TokenFlagsStandInForMissingCredentials",
     [](FakeModule& f)
     { token(f, "Fake Token", "JC2", kReadyFlags | CKF_USER_PIN_LOCKED | CKF_SO_PIN_LOCKED); },
     4, "Fake Token", false},
    {"TokenFlagsIgnoredBesideCredentials",
     [](FakeModule& f)
     {
         // The same token flags as in the row above, but now both credentials can be read and
         // neither is locked, so the flags have no say.
         token(f, "Fake Token", "JC2", kReadyFlags | CKF_USER_PIN_LOCKED | CKF_SO_PIN_LOCKED);
         role(1).addTo(f, slot);
         role(2).addTo(f, slot);
     },
     2, "Fake Token", true},
    {"UsableFingerprintDespiteALockedUserPin",
     [](FakeModule& f)
     {
         token(f, "Fake Token", "JC2", kReadyFlags);
         role(1).addTo(f, slot);
         locked(2).addTo(f, slot);
         // A fingerprint that is not locked keeps login possible although the user PIN is locked.
         Credential finger = role(3);
         finger.kind = 0x10;
         finger.addTo(f, slot);
     },
     2, "Fake Token", true},
    {"LockedFingerprintIsNoWayIn",
     [](FakeModule& f)
     {
         token(f, "Fake Token", "JC2", kReadyFlags);
         locked(2).addTo(f, slot);
         // Here the fingerprint is locked as well, so no way in remains. The SO PIN is not locked,
         // which keeps the state at 2.
         Credential finger = locked(3);
         finger.kind = 0x10;
         finger.addTo(f, slot);
     },
     2, "Fake Token", false},
    {"ExpiredUserPin",
     [](FakeModule& f)
     {
         token(f, "Fake Token", "JC2", kReadyFlags);
         Credential user = role(2);
         // An expired PIN prevents login just as a locked one does, but does not change the state.
         user.expired = 1;
         user.addTo(f, slot);
     },
     2, "Fake Token", false},
    {"TokenPresentButUnreadable",
     [](FakeModule& f)
     {
         f.AddSlot(slot, CKF_TOKEN_PRESENT, "Reader 0", "Fake Token");
         // The slot can still be read, so the label is the reader's name and not the token's.
         f.RefuseSlotCall("C_GetTokenInfo", slot, CKR_DEVICE_ERROR);
     },
     1, "Reader 0", true},
    {"NoToken", [](FakeModule& f) { f.AddSlot(slot, 0, "Reader 0", ""); }, 0, "Reader 0", true},
    {"NeitherTokenNorSlotReadable",
     [](FakeModule& f)
     {
         f.AddSlot(slot, CKF_TOKEN_PRESENT, "Reader 0", "Fake Token");
         f.RefuseSlotCall("C_GetTokenInfo", slot, CKR_DEVICE_ERROR);
         // With the slot refused as well there is not even a reader name: the label is the default
         // one, and the slot number goes back to 0.
         f.RefuseSlotCall("C_GetSlotInfo", slot, CKR_DEVICE_ERROR);
     },
     5, "Blank Token", true},
};

// TokenInfoTest already brings the Test base, so only the parameter interface is added.
class TokenState : public TokenInfoTest, public ::testing::WithParamInterface<StateRow>
{
};

TEST_P(TokenState, AfterRefresh)
{
    const StateRow& row = GetParam();
    row.setUp(fake);
    start();
    TokenInformation info(&manager, nullptr, slot, 0);
    info.Refresh(slot);
    EXPECT_EQ(info.state, row.state);
    EXPECT_EQ(info.label.toStdString(), row.label);
    EXPECT_EQ(info.loginPossible, row.loginPossible);
    // State 5 is the one case in which the model gives up its slot number.
    EXPECT_EQ(info.slotID, row.state == 5 ? 0u : slot);
    // Every session it opened is closed again.
    EXPECT_EQ(fake.OpenSessions(), 0u);
    const std::string calls = fake.transcript();
    // The counted text stops before the result, so refused openings would count too. It also fixes
    // the flags, 0x6 for a serial read-write session: a session opened with other flags would be
    // closed without being counted and break the balance.
    EXPECT_EQ(count(calls, "C_CloseSession("),
              count(calls, "C_OpenSession(slot=0x1, flags=0x6, application=null, notify=null) = "));
    // The maximum stands for a PIN without a known end of validity, and every row expects it, even
    // the one with the expired PIN.
    EXPECT_EQ(info.GetDaysPinStillValid(), std::numeric_limits<qint64>::max());
}

INSTANTIATE_TEST_SUITE_P(Rows, TokenState, ::testing::ValuesIn(stateRows),
                         [](const ::testing::TestParamInfo<StateRow>& info) { return info.param.name; });
} // namespace

namespace
{
TEST_F(TokenInfoTest, ConstructorStateFromTheFlagWord)
{
    startWithOneToken();
    // Bit 0, CKF_TOKEN_PRESENT, decides: 0x401 gives 1 and 0x400 gives 0. In -1 every bit is set,
    // so it has to be told apart before the bit is tested, or it would give 1 instead of 6.
    for (const auto& row : {std::pair<int, quint32>{-1, 6}, {0, 0}, {1, 1}, {0x401, 1}, {0x400, 0}})
    {
        TokenInformation info(&manager, nullptr, 0x7, row.first);
        EXPECT_EQ(info.state, row.second) << row.first;
        EXPECT_EQ(info.slotID, 0x7u);
        EXPECT_EQ(info.label, "Blank Token");
    }
    // The constructor works from its arguments alone; it is Refresh() that asks the module.
    EXPECT_EQ(fake.transcript(), "");
}

TEST_F(TokenInfoTest, FillsTextsNumbersAndTheCredentials)
{
    addToken(tokenInfo("Fake Token", "JC2 model", kReadyFlags | CKF_PROTECTED_AUTHENTICATION_PATH));
    Credential user = role(2);
    user.triesRemaining = 2;
    user.countLow = 1;
    user.protectedPath = 1;
    user.addTo(fake, slot);
    Credential so = role(1);
    // Differs from the user PIN's 3, so that a mix-up of the two records would show.
    so.maxTries = 10;
    // Both attributes are optional: without them the SO PIN is still read, but has no timeout and
    // shows eight zero characters as its last change.
    so.missing = {CKA_CRED_AUTH_TIMEOUT, CKA_CRED_LAST_CHANGE};
    so.addTo(fake, slot);
    Credential key = role(0x80000001);
    key.kind = 0;
    key.addTo(fake, slot);
    start();
    TokenInformation info(&manager, nullptr, slot, 0);
    info.Refresh(slot);
    EXPECT_EQ(info.state, 2u);
    EXPECT_EQ(info.tokenLabel, "Fake Token");
    EXPECT_EQ(info.manufacturerID, "Dunvale test");
    EXPECT_EQ(info.model, "JC2 model");
    EXPECT_EQ(info.serialNumber, "0102030405060708");
    // The numbers from here on come from the fake's token and mechanism records; the RSA sizes are
    // those of a mechanism query that succeeds.
    EXPECT_EQ(info.totalPublicMemory, 32000u);
    EXPECT_EQ(info.freePrivateMemory, 4000u);
    EXPECT_EQ(info.minPinLen, 4u);
    EXPECT_EQ(info.maxPinLen, 8u);
    EXPECT_EQ(info.minRsaKeySize, 1024u);
    EXPECT_EQ(info.maxRsaKeySize, 2048u);
    EXPECT_TRUE(info.filled);
    EXPECT_TRUE(info.protectedAuthenticationPath);
    EXPECT_TRUE(info.userPinProtectedPath);
    EXPECT_TRUE(info.userPinCountLow);
    EXPECT_TRUE(info.userPinHasTimeout);
    EXPECT_TRUE(info.hasUserPinCredential);
    EXPECT_TRUE(info.authKeyInitialized);
    EXPECT_FALSE(info.hasFingerprints);
    // With no fingerprint on the token there is nothing that forbids writing, so the flag is true.
    EXPECT_TRUE(info.fingerprintsWritable);
    ASSERT_NE(info.userPin, nullptr);
    EXPECT_EQ(info.userPin->triesRemaining, 2u);
    EXPECT_EQ(info.userPin->maxTries, 3u);
    EXPECT_EQ(info.userPin->credentialKind, 1u);
    EXPECT_EQ(info.userPin->minPinLen, 4u);
    EXPECT_EQ(info.userPin->maxPinLen, 8u);
    EXPECT_EQ(info.userPin->timeout, 300u);
    // The field is eight characters without a terminator, hence the explicit length.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&info.userPin->lastChange), 8), "20261214");
    ASSERT_NE(info.soPin, nullptr);
    EXPECT_EQ(info.soPin->maxTries, 10u);
    EXPECT_FALSE(info.soPin->hasTimeout);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&info.soPin->lastChange), 8), "00000000");
    ASSERT_NE(info.authKey, nullptr);
    EXPECT_EQ(info.authKey->credentialKind, 0u);
    EXPECT_EQ(info.signerPin, nullptr);
    EXPECT_FALSE(info.hasSignerPin);
}

// `check` may be null: the test calls it only for a row that is found and has one.
struct ReadRow
{
    const char* name;
    std::function<void(Credential&)> change;
    bool found;
    std::function<void(const Credentials&)> check;
};

void PrintTo(const ReadRow& row, std::ostream* os)
{
    *os << row.name;
}

// The main attributes must all be readable and have their exact size, else nothing is found: a try
// count of four bytes is refused where CK_ULONG has eight, and so is a two-byte flag. Length
// limits, timeout and last change may be absent; they then take their defaults and the credential
// still counts as found.
const ReadRow readRows[] = {
    {"AllRead", [](Credential&) {}, true, [](const Credentials& c) { EXPECT_TRUE(c.hasTimeout); }},
    {"MainAttributeSensitive", [](Credential& c) { c.failing = {CKA_CRED_COUNT_LOW}; }, false, nullptr},
    {"MainAttributeMissing", [](Credential& c) { c.missing = {CKA_CRED_TRIES_REMAINING}; }, false, nullptr},
    {"TriesAsFourBytes", [](Credential& c) { c.raw[CKA_CRED_TRIES_REMAINING] = std::string(4, '\3'); }, false,
     nullptr},
    {"FlagAsTwoBytes", [](Credential& c) { c.raw[CKA_CRED_LOCKED] = std::string(2, '\1'); }, false, nullptr},
    {"NoLengthLimits", [](Credential& c) { c.missing = {CKA_CRED_MAX_LEN}; }, true,
     [](const Credentials& c)
     {
         // Only the maximum is missing, yet both limits are 0: they are taken as a pair or not at
         // all.
         EXPECT_EQ(c.minPinLen, 0u);
         EXPECT_EQ(c.maxPinLen, 0u);
     }},
    {"NoTimeout", [](Credential& c) { c.failing = {CKA_CRED_AUTH_TIMEOUT}; }, true,
     [](const Credentials& c)
     {
         EXPECT_FALSE(c.hasTimeout);
         EXPECT_EQ(c.timeout, 0u);
     }},
    {"SevenByteLastChange", [](Credential& c) { c.lastChange = "2026121"; }, true,
     [](const Credentials& c)
     { EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&c.lastChange), 8), "00000000"); }},
    {"EmptyLastChange", [](Credential& c) { c.lastChange.clear(); }, true,
     [](const Credentials& c)
     { EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&c.lastChange), 8), "00000000"); }},
    {"UnreadableLastChange", [](Credential& c) { c.failing = {CKA_CRED_LAST_CHANGE}; }, true,
     [](const Credentials& c)
     { EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&c.lastChange), 8), "00000000"); }},
    {"FlagBytesOtherThanOne",
     [](Credential& c)
     {
         // Flag bytes are kept as they came and not reduced to 1, so code using them has to test
         // for zero or non-zero and never compare with 1.
         c.locked = 0x37;
         c.initialized = 0xFF;
     },
     true,
     [](const Credentials& c)
     {
         EXPECT_EQ(c.locked, 0x37);
         EXPECT_EQ(c.initialized, 0xFF);
     }},
};

class CredentialRead : public TokenInfoTest, public ::testing::WithParamInterface<ReadRow>
{
};

TEST_P(CredentialRead, FoundOnlyWhenTheMainAttributesRead)
{
    const ReadRow& row = GetParam();
    startWithOneToken();
    // The object is added after the manager has started; it is found because GetInfo() searches
    // the token at the time of the call.
    Credential c = role(2);
    row.change(c);
    c.addTo(fake, slot);
    Credentials credential(&manager);
    EXPECT_EQ(credential.GetInfo(slot, 2), row.found);
    if (!row.found)
    {
        // Nothing half-read is kept.
        EXPECT_EQ(credential.triesRemaining, 0u);
        // The kind of a record that was not read is 0x10, the same number as for a fingerprint. It
        // means nothing unless GetInfo() returned true.
        EXPECT_EQ(credential.credentialKind, 0x10u);
        EXPECT_FALSE(credential.locked);
    }
    else if (row.check)
    {
        row.check(credential);
    }
    // The session must be closed on the failing paths as well as after a full read.
    EXPECT_EQ(fake.OpenSessions(), 0u);
    Credentials copy = credential;
    EXPECT_EQ(copy.triesRemaining, credential.triesRemaining);
    // A copy points to the same manager and does not own it, so the manager has to outlive the
    // copies too.
    EXPECT_EQ(copy.manager, &manager);
}

INSTANTIATE_TEST_SUITE_P(Rows, CredentialRead, ::testing::ValuesIn(readRows),
                         [](const ::testing::TestParamInfo<ReadRow>& info) { return info.param.name; });

TEST_F(TokenInfoTest, NoCredentialWithoutASessionOrAnObject)
{
    startWithOneToken();
    Credentials credential(&manager);
    // The slot exists and a session opens, but the token has no object for role 2. In the next
    // line the slot itself is unknown, so not even the session opens.
    EXPECT_FALSE(credential.GetInfo(slot, 2));
    EXPECT_FALSE(credential.GetInfo(0x99, 2));
}

TEST_F(TokenInfoTest, FingerprintsUpToTheFirstGap)
{
    addToken(tokenInfo("Fake Token", "JC2", kReadyFlags));
    // Role 4 is left out. Reading goes upwards from role 3 and ends at the first role not found,
    // so roles 5 and 6 are never reached.
    for (CK_ULONG r : {3ul, 5ul, 6ul})
    {
        Credential finger = role(r);
        finger.kind = 0x10;
        // Only role 5 is marked. If it were read after all, fingerprintNotWritable would turn true
        // and the check below would fail.
        finger.notWritable = r == 5 ? 1 : 0;
        finger.addTo(fake, slot);
    }
    start();
    TokenInformation info(&manager, nullptr, slot, 0);
    info.Refresh(slot);
    EXPECT_EQ(info.fingerprints.size(), 1);
    EXPECT_TRUE(info.hasFingerprints);
    EXPECT_FALSE(info.fingerprintNotWritable);
    // Role 4 asked for, role 5 never.
    EXPECT_NE(fake.transcript().find("0x8000000f:0400000000000000"), std::string::npos);
    EXPECT_EQ(fake.transcript().find("0x8000000f:0500000000000000"), std::string::npos);
}

TEST_F(TokenInfoTest, SignerPinKeptOnlyWhenItIsAPin)
{
    for (CK_ULONG kind : {0x10ul, 1ul})
    {
        SCOPED_TRACE(kind);
        // Each pass needs a fresh fake and a fresh start, which is why the manager is finalised at
        // the end of the loop.
        fake.Reset();
        addToken(tokenInfo("Fake Token", "JC2", kReadyFlags));
        Credential signer = role(20);
        signer.kind = kind;
        signer.addTo(fake, slot);
        start();
        TokenInformation info(&manager, nullptr, slot, 0);
        info.Refresh(slot);
        EXPECT_TRUE(info.hasSignerPin);
        // hasSignerPin says only that the object exists. The record is kept for kind 1, a PIN, and
        // dropped for 0x10, so code must test the pointer before using it.
        EXPECT_EQ(info.signerPin != nullptr, kind == 1);
        manager.finalize();
    }
}

// A second refresh after a credential went away keeps the earlier record, as read before.
TEST_F(TokenInfoTest, RoleNotFoundKeepsTheEarlierRecord)
{
    addToken(tokenInfo("Fake Token", "JC2", kReadyFlags));
    role(2).addTo(fake, slot);
    start();
    TokenInformation info(&manager, nullptr, slot, 0);
    info.Refresh(slot);
    ASSERT_NE(info.userPin, nullptr);
    const Credentials* first = info.userPin;
    // Refused only now, so that the first Refresh() could read the user PIN.
    fake.RefuseSlotCall("C_OpenSession", slot, CKR_DEVICE_ERROR);
    // Fill() is handed the token information directly, so of all it does the credential read is
    // what fails. The same address below proves that the old record was neither deleted nor
    // replaced.
    info.Fill(slot, tokenInfo("Fake Token", "JC2", kReadyFlags));
    EXPECT_EQ(info.userPin, first);
}

TEST_F(TokenInfoTest, RsaSizesFallBackWhenTheMechanismQueryFails)
{
    addToken(tokenInfo("Fake Token", "JC2", kReadyFlags));
    fake.RefuseSlotCall("C_GetMechanismInfo", slot, CKR_DEVICE_ERROR);
    start();
    TokenInformation info(&manager, nullptr, slot, 0);
    info.Refresh(slot);
    // Fixed values of 768 and 1024 stand in for the failed query, which is not treated as an
    // error: the state is still 2.
    EXPECT_EQ(info.minRsaKeySize, 768u);
    EXPECT_EQ(info.maxRsaKeySize, 1024u);
    EXPECT_EQ(info.state, 2u);
}

// The table fills these flags by position, so their order here must match every row.
struct ModelRow
{
    const char* model; // the raw 16 bytes, blank-padded
    const char* label;
    bool notC0, m04, a, b, m18or19, m19, m33, utility, noUtilityLabel;
};

void PrintTo(const ModelRow& row, std::ostream* os)
{
    *os << row.model;
}

// Matching goes by position in the 16 bytes. C0 counts in the last two, in either case. 04 counts
// at offset 10, but not after 19 or 33, which have flags of their own. In the rows, the utility
// flag is set where pattern A or B is. noUtilityLabel is false only for such a model whose label
// also contains "Utility" with a capital: "C  12U" has the label but no pattern, "xxT11U" has the
// pattern but a small u, and both give true.
const ModelRow modelRows[] = {
    {"JC2", "Token", true, false, false, false, false, false, false, false, true},
    {"              C0", "Token", false, false, false, false, false, false, false, false, true},
    {"              c0", "Token", false, false, false, false, false, false, false, false, true},
    {"              C1", "Token", true, false, false, false, false, false, false, false, true},
    {"12        04", "Token", true, true, false, false, false, false, false, false, true},
    {"19        04", "Token", true, false, false, false, true, true, false, false, true},
    {"33        04", "Token", true, false, false, false, false, false, true, false, true},
    {"18", "Token", true, false, false, false, true, false, false, false, true},
    {"C  01T", "Utility", true, false, true, false, false, false, false, true, false},
    {"CX10U", "Utility", true, false, false, false, false, false, false, false, true},
    {"C  10U", "Utility", true, false, true, false, false, false, false, true, false},
    {"C  12U", "Utility", true, false, false, false, false, false, false, false, true},
    {"xxT00U", "The Utility", true, false, false, true, false, false, false, true, false},
    {"xxT11U", "utility", true, false, false, true, false, false, false, true, true},
    {"xxT01U", "Utility", true, false, false, false, false, false, false, false, true},
};

class ModelRules : public TokenInfoTest, public ::testing::WithParamInterface<ModelRow>
{
};

TEST_P(ModelRules, OverTheRawField)
{
    const ModelRow& row = GetParam();
    startWithOneToken();
    TokenInformation info(&manager, nullptr, slot, 0);
    // Fill() is called without Refresh(), so the row's model goes in directly and the fake's own
    // token does not matter.
    info.Fill(slot, tokenInfo(row.label, row.model, kReadyFlags));
    EXPECT_EQ(info.modelNotC0, row.notC0);
    EXPECT_EQ(info.model04, row.m04);
    EXPECT_EQ(info.modelPatternA, row.a);
    EXPECT_EQ(info.modelPatternB, row.b);
    EXPECT_EQ(info.model18or19, row.m18or19);
    EXPECT_EQ(info.model19, row.m19);
    EXPECT_EQ(info.model33, row.m33);
    EXPECT_EQ(info.utilityModel, row.utility);
    EXPECT_EQ(info.noUtilityLabel, row.noUtilityLabel);
}

// No name generator is given because the models contain blanks, which test names do not allow; the
// rows are numbered instead.
INSTANTIATE_TEST_SUITE_P(Rows, ModelRules, ::testing::ValuesIn(modelRows));

TEST_F(TokenInfoTest, ClearDropsEverything)
{
    addToken(tokenInfo("Fake Token", "JC2", kReadyFlags));
    role(2).addTo(fake, slot);
    Credential finger = role(3);
    finger.kind = 0x10;
    finger.addTo(fake, slot);
    start();
    TokenInformation info(&manager, nullptr, slot, 0);
    info.Refresh(slot);
    // Makes sure there is a record to drop, as the checks after Clear() would otherwise prove
    // nothing.
    ASSERT_NE(info.userPin, nullptr);
    info.Clear();
    EXPECT_EQ(info.userPin, nullptr);
    EXPECT_TRUE(info.fingerprints.isEmpty());
    // Clear() goes back to the defaults, not to zeros: state 5 as for an unreadable slot, and both
    // loginRequired and noUtilityLabel true.
    EXPECT_EQ(info.state, 5u);
    EXPECT_EQ(info.label, "Blank Token");
    EXPECT_TRUE(info.loginRequired);
    EXPECT_TRUE(info.noUtilityLabel);
    EXPECT_FALSE(info.filled);
}

// Adds a fake Java Card library beside the fake module. Each keeps its own transcript, so a test
// can tell which of the two was called.
class AppletInfo : public TokenInfoTest
{
  protected:
    void SetUp() override
    {
        TokenInfoTest::SetUp();
        ASSERT_TRUE(jc.ok());
        jc.Reset();
    }
    FakeJavaCard jc;
    QJavaCardManager javaCard;
};

TEST_F(AppletInfo, AsksTheLibraryWithTheReaderName)
{
    fake.AddSlot(slot, CKF_TOKEN_PRESENT, "Virtual PCD 00 00", "Fake Token");
    start();
    ASSERT_EQ(javaCard.initialize(jc.path()), 0u);
    // The transcript is compared from here on, which leaves out the calls made while the library
    // was being loaded.
    jc.mark();
    TokenInformation info(&manager, &javaCard, slot, 0);
    unsigned char counter[2] = {};
    quint32 length = sizeof counter;
    EXPECT_EQ(info.GetAppletInfo(slot, 1, counter, &length), 0u);
    // `length` went in as the capacity of the buffer and comes back as the number of bytes
    // written.
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(counter[1], 10);
    EXPECT_EQ(jc.transcript(),
              "JC_GetAppletInfo(reader=Virtual PCD 00 00, type=1, buffer=set, length=2) -> 0x0\n");
}

TEST_F(AppletInfo, NotAvailableWithoutACall)
{
    fake.AddSlot(slot, CKF_TOKEN_PRESENT, "Virtual PCD 00 00", "Fake Token");
    // Version 7 is too old for the applet query, which is answered with version 8 in the test
    // above.
    jc.SetVersion(7);
    start();
    ASSERT_EQ(javaCard.initialize(jc.path()), 0u);
    jc.mark();
    unsigned char buffer[8] = {};
    quint32 length = sizeof buffer;
    TokenInformation info(&manager, &javaCard, slot, 0);
    EXPECT_EQ(info.GetAppletInfo(slot, 1, buffer, &length), ZEDKA_APPLET_INFO_NOT_AVAILABLE);
    jc.SetVersion(8);
    // Type 3 is refused where type 1 is answered.
    EXPECT_EQ(info.GetAppletInfo(slot, 3, buffer, &length), ZEDKA_APPLET_INFO_NOT_AVAILABLE);
    // Checked before the next case, which does ask the module. Version and type are thus judged
    // before the reader name is looked up.
    EXPECT_EQ(fake.transcript(), "");
    // Without slot information there is no reader name to pass on, so the query ends before it
    // reaches the Java Card library.
    fake.RefuseSlotCall("C_GetSlotInfo", slot, CKR_DEVICE_ERROR);
    EXPECT_EQ(info.GetAppletInfo(slot, 1, buffer, &length), ZEDKA_APPLET_INFO_NOT_AVAILABLE);
    EXPECT_EQ(jc.transcript(), "");
    // A model without a Java Card manager is allowed; the query then gives the same code instead
    // of using the null pointer.
    TokenInformation noJavaCard(&manager, nullptr, slot, 0);
    EXPECT_EQ(noJavaCard.GetAppletInfo(slot, 1, buffer, &length), ZEDKA_APPLET_INFO_NOT_AVAILABLE);
}
} // namespace
