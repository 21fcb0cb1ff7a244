// The PIN-operation chooser: its decision as a table, and the dialog over the fake
// module and the fake Java Card library (what it shows, checks and returns).
#include "Configuration.h"
#include "FakeJavaCard.h"
#include "LogCapture.h"
#include "ManagerFixture.h"
#include "QJavaCardManager.h"
#include "TokenFixture.h"
#include "token/QManageLoginDialog.h"

#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>

#include <functional>
#include <string>

// Own names: this file shares a translation unit with others in unity builds.
namespace managelogindialog_test
{

namespace
{
// Each dialog below is opened for this slot; slot + 1 serves as a foreign slot in
// OnlyItsOwnSlotsEventClosesIt.
const CK_SLOT_ID slot = 0x1;
// The one answer in these tables that makes the flags decide. The other two used, 0 and
// 0x80002005, are both expected to lead to the token model.
const quint32 notAJavaCard = 0x80002001;

// The offered operations as letters: U unlock, C change PIN, T transport, P PUK.
std::string letters(const PinOperations& o)
{
    // The letters come out in the fixed order U, C, T, P, so an expected string has to be written
    // that way: "UCP" can match, "CUP" cannot.
    std::string s;
    if (o.unlockPIN)
        s += 'U';
    if (o.changePIN)
        s += 'C';
    if (o.transportPIN)
        s += 'T';
    if (o.changePUK)
        s += 'P';
    return s;
}

// A readable token, its user PIN initialised, every key on; the model as filled
// for such a token.
PinOperationFacts readyFacts(quint32 javaCard)
{
    // The common starting point of the decision tests, which alone offers "CP". Fields not set
    // here, such as soRoadOpen, pukUsable and daysPinValid, keep the struct's own defaults, so
    // changing a default changes what many rows mean.
    PinOperationFacts f;
    f.tokenInfoRead = true;
    f.flags = kReadyFlags;
    f.javaCard = javaCard;
    f.filled = true;
    f.initialized = true;
    f.userPinFound = true;
    f.userPinInitialized = true;
    // All three keys start on, so an operation missing from a row's result is due to the facts
    // unless that row itself switches a key off.
    f.changePINOn = f.unlockPINOn = f.changePUKOn = true;
    return f;
}

// One case: readyFacts(javaCard) is altered by change and the decision is compared with offered. A
// row therefore states just its difference from a ready token.
struct DecisionRow
{
    const char* name;
    quint32 javaCard;
    std::function<void(PinOperationFacts&)> change;
    // The expected result as letters() writes it; an empty string means that nothing is offered.
    const char* offered;
};

// Rows differing in one fact are meant to be read against each other. A lock set in the flags
// gives "UP" with notAJavaCard but leaves "CP" with 0, while a lock set in the model does the
// reverse.
const DecisionRow decisionRows[] = {
    // Another card: the flags alone.
    {"FlagsReady", notAJavaCard, [](PinOperationFacts&) {}, "CP"},
    {"FlagsPinLocked", notAJavaCard, [](PinOperationFacts& f) { f.flags |= CKF_USER_PIN_LOCKED; }, "UP"},
    {"FlagsUserTransport", notAJavaCard, [](PinOperationFacts& f) { f.flags |= CKF_USER_PIN_TO_BE_CHANGED; },
     "TP"},
    {"FlagsSoTransport", notAJavaCard, [](PinOperationFacts& f) { f.flags |= CKF_SO_PIN_TO_BE_CHANGED; },
     "TP"},
    {"FlagsTransportWithPukKeyOffLeavesChangePin", notAJavaCard,
     [](PinOperationFacts& f)
     {
         // Compare FlagsUserTransport, which gives "TP": with the PUK key off, the transport
         // choice goes together with Change PUK, and Change PIN comes back in its place.
         f.flags |= CKF_USER_PIN_TO_BE_CHANGED;
         f.changePUKOn = false;
     },
     "C"},
    {"FlagsSoLocked", notAJavaCard, [](PinOperationFacts& f) { f.flags |= CKF_SO_PIN_LOCKED; }, "C"},
    {"ModelSoLockedHidesPukOnAnyCard", notAJavaCard, [](PinOperationFacts& f) { f.soPinLocked = true; }, "C"},
    {"FlagsPinNotInitialised", notAJavaCard,
     [](PinOperationFacts& f) { f.flags &= ~CKF_USER_PIN_INITIALIZED; }, "P"},
    {"FlagsLockedUnlockKeyOff", notAJavaCard,
     [](PinOperationFacts& f)
     {
         // The lock takes Change PIN away and the key takes Unlock PIN away. Change PUK stays,
         // since neither touches it.
         f.flags |= CKF_USER_PIN_LOCKED;
         f.unlockPINOn = false;
     },
     "P"},
    {"FlagsChangeKeyOff", notAJavaCard, [](PinOperationFacts& f) { f.changePINOn = false; }, "P"},
    {"FlagsIgnoreTheModel", notAJavaCard, [](PinOperationFacts& f) { f.userPinLocked = true; }, "CP"},
    // A Java Card: the token model.
    {"JavaReady", 0, [](PinOperationFacts&) {}, "CP"},
    {"JavaModelLockedPukRoute", 0, [](PinOperationFacts& f) { f.userPinLocked = true; }, "UP"},
    {"JavaIgnoresTheLockFlag", 0, [](PinOperationFacts& f) { f.flags |= CKF_USER_PIN_LOCKED; }, "CP"},
    {"JavaLockedBothRoutesClosed", 0,
     [](PinOperationFacts& f)
     {
         // Unlocking needs either a working PUK or a usable authentication key. Here the PUK is
         // locked and no key is set up, and the locked PUK cannot be changed either.
         f.userPinLocked = true;
         f.soPinLocked = true;
     },
     ""},
    {"JavaLockedKeyRoute", 0,
     [](PinOperationFacts& f)
     {
         // An initialised authentication key is a second way to unlock, so U returns although the
         // PUK is locked. P stays away, because the key does not help to change the PUK.
         f.userPinLocked = true;
         f.soPinLocked = true;
         f.authKeyInitialized = true;
     },
     "U"},
    {"JavaLockedKeyLocked", 0,
     [](PinOperationFacts& f)
     {
         // A locked key closes the second way again, so the result falls from "U" back to nothing.
         f.userPinLocked = true;
         f.soPinLocked = true;
         f.authKeyInitialized = true;
         f.authKeyLocked = true;
     },
     ""},
    {"JavaLockedPukUnusable", 0,
     [](PinOperationFacts& f)
     {
         // An unusable PUK closes the unlock route only: P is still offered, whereas soPinLocked
         // would hide both.
         f.userPinLocked = true;
         f.pukUsable = false;
     },
     "P"},
    {"JavaLockedValidZeroDays", 0,
     [](PinOperationFacts& f)
     {
         // Zero days of validity keep Change PIN on offer in spite of the lock: "UCP" where the
         // lock alone gives "UP".
         f.userPinLocked = true;
         f.daysPinValid = 0;
     },
     "UCP"},
    {"JavaLockedToBeChanged", 0,
     [](PinOperationFacts& f)
     {
         // A PIN marked as to be changed has the same effect as zero days of validity: the lock no
         // longer hides Change PIN.
         f.userPinLocked = true;
         f.userPinToBeChanged = true;
     },
     "UCP"},
    {"JavaTransportDoesNotHideChangePin", 0,
     [](PinOperationFacts& f)
     {
         // With a Java Card the transport choice is added beside Change PIN, "CTP"; on another
         // card the same flag replaces it, "TP".
         f.flags |= CKF_USER_PIN_TO_BE_CHANGED;
         f.userPinToBeChanged = true;
     },
     "CTP"},
    {"JavaFingerprintsWithoutPinObjectNoChecks", 0,
     [](PinOperationFacts& f)
     {
         // With fingerprints and no PIN object found, a lock in the model does not lead to Unlock
         // PIN: "P", not the "UP" of JavaModelLockedPukRoute.
         f.fingerprints = true;
         f.userPinFound = false;
         f.userPinLocked = true;
     },
     "P"},
    {"JavaFingerprintsWithoutPinObjectToBeChanged", 0,
     [](PinOperationFacts& f)
     {
         // The PIN object is absent here too, but the PIN is to be changed and not locked, and
         // Change PIN is offered.
         f.fingerprints = true;
         f.userPinFound = false;
         f.userPinToBeChanged = true;
     },
     "CP"},
    {"JavaModelMarkWithPinObjectChecks", 0,
     [](PinOperationFacts& f)
     {
         // Here readyFacts leaves userPinFound true, so modelMark makes no difference and the lock
         // yields the usual "UP".
         f.modelMark = true;
         f.userPinLocked = true;
     },
     "UP"},
    {"JavaNotFilled", 0,
     [](PinOperationFacts& f)
     {
         // A model that was not filled supports neither PIN operation, so the lock set in it does
         // not bring U. Change PUK remains, because the token info was read.
         f.filled = false;
         f.userPinLocked = true;
     },
     "P"},
    {"JavaNotInitialised", 0,
     [](PinOperationFacts& f)
     {
         f.initialized = false;
         f.userPinLocked = true;
     },
     "P"},
    {"JavaPinNotInitialised", 0,
     [](PinOperationFacts& f)
     {
         // Unlike a whole token that is not initialised, a user PIN that is not initialised leaves
         // all three choices, even when locked.
         f.userPinInitialized = false;
         f.userPinLocked = true;
     },
     "UCP"},
    {"AnErrorCountsAsJava", 0x80002005, [](PinOperationFacts& f) { f.userPinLocked = true; }, "UP"},
    // A token that lists its PINs without an SO PIN has no PUK to change or to unlock with.
    {"NoSoPinNoPuk", notAJavaCard, [](PinOperationFacts& f) { f.soPinMissing = true; }, "C"},
    {"JavaNoSoPinNoPuk", 0, [](PinOperationFacts& f) { f.soPinMissing = true; }, "C"},
    {"JavaLockedNoSoPinNoPukRoute", 0,
     [](PinOperationFacts& f)
     {
         // The lock removes C and the missing SO PIN removes both U and P, so nothing is left.
         f.userPinLocked = true;
         f.soPinMissing = true;
     },
     ""},
    {"FlagsLockedNoSoPinNoUnlock", notAJavaCard,
     [](PinOperationFacts& f)
     {
         f.flags |= CKF_USER_PIN_LOCKED;
         f.soPinMissing = true;
     },
     ""},
    {"FlagsLockedNoSoPinKeyRouteUnlocks", notAJavaCard,
     [](PinOperationFacts& f)
     {
         // The authentication key opens the unlock route on a card judged by its flags as well, so
         // U does not depend on a PUK there either.
         f.flags |= CKF_USER_PIN_LOCKED;
         f.soPinMissing = true;
         f.authKeyInitialized = true;
     },
     "U"},
    // Without read-write sessions no security officer logs in: the PUK neither unlocks nor changes.
    {"NoSoRoadNoPuk", notAJavaCard, [](PinOperationFacts& f) { f.soRoadOpen = false; }, "C"},
    {"FlagsLockedNoSoRoadNoUnlock", notAJavaCard,
     [](PinOperationFacts& f)
     {
         // The lock closes Change PIN, and without the security officer's login the PUK can
         // neither unlock nor be changed.
         f.flags |= CKF_USER_PIN_LOCKED;
         f.soRoadOpen = false;
     },
     ""},
    {"JavaLockedNoSoRoadNoUnlock", 0,
     [](PinOperationFacts& f)
     {
         f.userPinLocked = true;
         f.soRoadOpen = false;
     },
     ""},
    {"UnreadableTokenNothing", notAJavaCard, [](PinOperationFacts& f) { f.tokenInfoRead = false; }, ""},
    {"UnreadableTokenNothingOnJava", 0,
     [](PinOperationFacts& f)
     {
         // An unreadable token info outweighs the rest: JavaNotFilled, whose token info was read,
         // still gets "P".
         f.tokenInfoRead = false;
         f.filled = false;
     },
     ""},
};

TEST(PinOperationDecision, Table)
{
    for (const DecisionRow& row : decisionRows)
    {
        // The facts are built anew for each row, so that no change carries over into the next.
        PinOperationFacts facts = readyFacts(row.javaCard);
        row.change(facts);
        EXPECT_EQ(letters(decidePinOperations(facts)), std::string(row.offered)) << row.name;
    }
}

TEST(PinOperationDecision, NothingOfferedSaysWhy)
{
    // The reasons are asked of nothingOfferedReason directly, without running decidePinOperations
    // first. The texts are compared whole, so a change of wording has to be made here too.
    const struct
    {
        const char* name;
        std::function<void(PinOperationFacts&)> change;
        const char* reason;
    } rows[] = {
        {"Unreadable", [](PinOperationFacts& f) { f.tokenInfoRead = false; },
         "The token's state cannot be read, so no PIN operation is offered."},
        {"BlockedNoPuk",
         [](PinOperationFacts& f)
         {
             // A missing PUK and a blocked PUK get different sentences: this one says that the
             // card has none, BothBlocked says that it is blocked.
             f.userPinLocked = true;
             f.soPinMissing = true;
         },
         "The PIN is blocked and this card has no PUK, so the PIN cannot be unblocked here; the card's "
         "issuer "
         "can reset it."},
        {"BlockedByFlagsNoPuk",
         [](PinOperationFacts& f)
         {
             // The flag alone gets the same sentence as the model's lock, even though these facts
             // are a Java Card's, for which the decision itself goes by the model.
             f.flags |= CKF_USER_PIN_LOCKED;
             f.soPinMissing = true;
         },
         "The PIN is blocked and this card has no PUK, so the PIN cannot be unblocked here; the card's "
         "issuer "
         "can reset it."},
        {"BothBlocked",
         [](PinOperationFacts& f)
         {
             f.userPinLocked = true;
             f.soPinLocked = true;
         },
         "The PIN and the PUK are both blocked, so nothing can be changed here; the card's issuer can reset "
         "them."},
        {"BlockedNoSoRoad",
         [](PinOperationFacts& f)
         {
             // The PUK exists but cannot be used here, so the sentence must not claim that the
             // card has none.
             f.userPinLocked = true;
             f.soRoadOpen = false;
         },
         "The PIN is blocked and this token does not let its PUK be used here, so the PIN cannot be "
         "unblocked here; the card's issuer can reset it."},
        {"AllKeysOff", [](PinOperationFacts& f) { f.changePINOn = f.unlockPINOn = f.changePUKOn = false; },
         "The PIN operations are switched off in this installation's configuration."},
    };
    for (const auto& row : rows)
    {
        PinOperationFacts facts = readyFacts(0);
        row.change(facts);
        EXPECT_EQ(nothingOfferedReason(facts), QString::fromUtf8(row.reason)) << row.name;
    }
}

// The dialog over a token of the fake module.
class ManageLoginDialogTest : public ManagerFixture
{
  protected:
    void SetUp() override
    {
        ManagerFixture::SetUp();
        ASSERT_TRUE(jc.ok());
        jc.Reset();
        // The settings are a global map, created once if need be and then shared by the tests, so
        // each test empties it and fills in its own keys.
        if (configurationSettings == nullptr)
            configurationSettings = new QMap<QString, QString>();
        configurationSettings->clear();
        for (const char* key :
             {"Actions/ChangePINAction", "Actions/UnlockPINAction", "Actions/ChangePUKAction"})
            configurationSettings->insert(QString::fromLatin1(key), QStringLiteral("on"));
        window.resize(800, 600);
        window.show();
    }
    void TearDown() override
    {
        // Cleared because the map outlives the fixture and its keys would otherwise reach the next
        // test.
        configurationSettings->clear();
        ManagerFixture::TearDown();
    }
    // Sets up the token as the module will report it; the flags given here are what the dialog's
    // decision gets to see. The reader name "Reader" is also what the table test looks for in the
    // Java Card transcript.
    void token(CK_FLAGS flags, const char* model = "JC2")
    {
        fake.AddSlot(slot, CKF_TOKEN_PRESENT, "Reader", "Fake Token");
        const CK_TOKEN_INFO info = tokenInfo("Fake Token", model, flags);
        fake.SetTokenInfo(slot, &info);
    }
    // Starts the token manager and sets the answer to the Java Card question, which must be in
    // place before a dialog is constructed. Tests that loop finalize the token manager between
    // rounds and call this again.
    void startBoth(long javaCardAnswer)
    {
        start();
        // The Java Card library is initialised once per test; later rounds only change its answer.
        // A failed ASSERT in here leaves this helper but not the calling test.
        if (!javaCardLoaded)
        {
            ASSERT_EQ(javaCard.initialize(jc.path()), 0u);
            javaCardLoaded = true;
        }
        jc.SetResult("JC_IsAJavaCard", javaCardAnswer);
        jc.mark();
    }
    // Gives null when no radio button has that object name.
    QRadioButton* radio(QDialog& d, const char* name) { return d.findChild<QRadioButton*>(name); }
    // The shown radio buttons' texts joined by ", ", in form order.
    QString shown(QDialog& d)
    {
        // A child widget counts as visible only once its dialog is shown, so show() has to come
        // before this call.
        QStringList texts;
        for (QRadioButton* r : d.findChildren<QRadioButton*>())
            if (r->isVisible())
                texts << r->text();
        return texts.join(QStringLiteral(", "));
    }
    QString checked(QDialog& d)
    {
        // Hidden buttons are looked at too, so an empty result means that no button at all is
        // checked, not merely none that can be seen.
        for (QRadioButton* r : d.findChildren<QRadioButton*>())
            if (r->isChecked())
                return r->text();
        return QString();
    }
    // OK's result; -1 when OK left the dialog open.
    int pressOk(QDialog& d)
    {
        // click() does nothing on a disabled button but does reach a hidden one, so this also
        // tests OK where the dialog does not display it.
        d.findChild<QPushButton*>(QStringLiteral("okButton"))->click();
        // The -1 cannot be mistaken for a choice: OK returns 10 for unlock, 11 for change PIN, 12
        // for change PUK and 13 for the transport PIN.
        return d.isVisible() ? -1 : d.result();
    }

    // Members are destroyed in reverse order, so standing before javaCard keeps the fake library's
    // object alive until the manager that loaded it is gone.
    FakeJavaCard jc;
    QJavaCardManager javaCard;
    bool javaCardLoaded = false;
    QWidget window;
};

// One case for the real dialog: what the token and the Java Card library report, the PUK key's
// setting, and then the texts shown, the one checked beforehand and the result of OK.
struct DialogRow
{
    const char* name;
    long javaCard;
    CK_FLAGS flags;
    // The PINs and keys listed on the token, from which the model is filled; when empty, none is
    // added to the fake.
    std::vector<Credential> credentials;
    const char* pukKey; // null: absent
    const char* shown;
    const char* checked;
    int ok; // -1: OK does nothing
};

// A blocked PIN as the token lists it: marked locked, with no tries left. It sets nothing in the
// token flags, so a test can let the two disagree.
Credential lockedCredential(CK_ULONG role)
{
    Credential c;
    c.role = role;
    c.locked = 1;
    c.triesRemaining = 0;
    return c;
}

// Only the role is set and the rest keeps its defaults, which the rows use as a credential that is
// not locked. Role 1 serves as the PUK, and 0x80000001 opens the key route.
Credential credential(CK_ULONG role)
{
    Credential c;
    c.role = role;
    return c;
}

TEST_F(ManageLoginDialogTest, ShowsChecksAndReturnsByTheTable)
{
    // In JavaKeyRouteOpen, for example, the user PIN and role 1 are both locked, but the third
    // credential still allows unlocking, so "Unlock PIN" is shown alone and checked, and OK
    // returns 10. Without that credential, JavaBothRoutesClosed shows nothing and OK returns no
    // result.
    const DialogRow rows[] = {
        {"FlagsInitialised",
         long(notAJavaCard),
         kReadyFlags,
         {},
         "on",
         "Change PIN, Change PUK",
         "Change PIN",
         11},
        {"FlagsPinLocked",
         long(notAJavaCard),
         kReadyFlags | CKF_USER_PIN_LOCKED,
         {},
         "on",
         "Unlock PIN, Change PUK",
         "Unlock PIN",
         10},
        {"FlagsTransport",
         long(notAJavaCard),
         kReadyFlags | CKF_USER_PIN_TO_BE_CHANGED,
         {},
         "on",
         "Change Transport PIN, Change PUK",
         "Change Transport PIN",
         13},
        {"PukKeyAbsent", long(notAJavaCard), kReadyFlags, {}, nullptr, "Change PIN", "Change PIN", 11},
        {"PukKeyCapitalised", long(notAJavaCard), kReadyFlags, {}, "On", "Change PIN", "Change PIN", 11},
        {"SoLocked",
         long(notAJavaCard),
         kReadyFlags | CKF_SO_PIN_LOCKED,
         {},
         "on",
         "Change PIN",
         "Change PIN",
         11},
        {"JavaBothRoutesClosed",
         0,
         kReadyFlags | CKF_USER_PIN_LOCKED | CKF_SO_PIN_LOCKED,
         {lockedCredential(CKAID_USER_PIN), lockedCredential(1)},
         "on",
         "",
         "",
         -1},
        {"JavaKeyRouteOpen",
         0,
         kReadyFlags | CKF_USER_PIN_LOCKED | CKF_SO_PIN_LOCKED,
         {lockedCredential(CKAID_USER_PIN), lockedCredential(1), credential(0x80000001)},
         "on",
         "Unlock PIN",
         "Unlock PIN",
         10},
        // The model's lock counts on a Java Card, the flags' on another card.
        {"JavaModelLocked",
         0,
         kReadyFlags,
         {lockedCredential(CKAID_USER_PIN), credential(1)},
         "on",
         "Unlock PIN, Change PUK",
         "Unlock PIN",
         10},
        {"OtherCardModelLocked",
         long(notAJavaCard),
         kReadyFlags,
         {lockedCredential(CKAID_USER_PIN), credential(1)},
         "on",
         "Change PIN, Change PUK",
         "Change PIN",
         11},
        // The user PIN listed, no SO PIN: nothing asks for a PUK the card does not have.
        {"NoSoPinListed",
         long(notAJavaCard),
         kReadyFlags,
         {credential(CKAID_USER_PIN)},
         "on",
         "Change PIN",
         "Change PIN",
         11},
        {"JavaNoSoPinListed",
         0,
         kReadyFlags,
         {credential(CKAID_USER_PIN)},
         "on",
         "Change PIN",
         "Change PIN",
         11},
        {"AnErrorIsAJavaCard",
         0x80002005,
         kReadyFlags,
         {lockedCredential(CKAID_USER_PIN), credential(1)},
         "on",
         "Unlock PIN, Change PUK",
         "Unlock PIN",
         10},
    };
    for (const DialogRow& row : rows)
    {
        // The manager is finalized before the fake is reset, so that it does not keep working on a
        // token that has been taken away from under it.
        manager.finalize();
        fake.Reset();
        token(row.flags);
        for (const Credential& c : row.credentials)
            c.addTo(fake, slot);
        // The map lasts over all rows, so each row sets or removes this key itself; the other two
        // stay "on" from SetUp. The comparison is exact: the row with "On" expects Change PUK to
        // be hidden.
        if (row.pukKey == nullptr)
            configurationSettings->remove(QStringLiteral("Actions/ChangePUKAction"));
        else
            configurationSettings->insert(QStringLiteral("Actions/ChangePUKAction"),
                                          QString::fromLatin1(row.pukKey));
        startBoth(row.javaCard);
        // Constructed after startBoth, when token, credentials, settings and Java Card answer are
        // all in place, and destroyed at the end of the row, before the next one finalizes the
        // manager.
        QManageLoginDialog dialog(&manager, &javaCard, slot, &window);
        dialog.show();
        EXPECT_EQ(shown(dialog), QString::fromLatin1(row.shown)) << row.name;
        EXPECT_EQ(checked(dialog), QString::fromLatin1(row.checked)) << row.name;
        // Pressed last, because a successful OK closes the dialog and its buttons would no longer
        // count as visible.
        EXPECT_EQ(pressOk(dialog), row.ok) << row.name;
        // Shows that the row's Java Card answer was really asked for, and with the name of the
        // slot's reader.
        EXPECT_NE(jc.transcript().find("JC_IsAJavaCard(reader=Reader,"), std::string::npos) << row.name;
    }
}

TEST_F(ManageLoginDialogTest, AJavaCardTestErrorIsLoggedAndTheCardTakenAsAJavaCard)
{
    token(kReadyFlags);
    // Locked in the model only, while kReadyFlags carries no lock: Unlock PIN can then appear only
    // if the card is treated as a Java Card.
    lockedCredential(CKAID_USER_PIN).addTo(fake, slot);
    // The PUK that unlocks it.
    credential(1).addTo(fake, slot);
    startBoth(0x80002005);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString unlock;
    // The dialog lives entirely inside the captured call, so what it logs while being built is
    // included; its shown texts are copied out, as it is gone afterwards.
    const QString log = debugLogOf(dir.filePath(QStringLiteral("log")),
                                   [&]
                                   {
                                       QManageLoginDialog dialog(&manager, &javaCard, slot, &window);
                                       dialog.show();
                                       unlock = shown(dialog);
                                   });
    EXPECT_TRUE(log.contains(QStringLiteral("Function isAJavaCard given an error (0x80002005)")))
        << qPrintable(log);
    EXPECT_TRUE(log.contains(QStringLiteral("Card was recognized as a javacard")));
    EXPECT_TRUE(unlock.startsWith(QStringLiteral("Unlock PIN")));
}

// A blocked PIN on a card that lists no SO PIN: no dialog of empty choices, but the
// reason and a way out.
TEST_F(ManageLoginDialogTest, ABlockedPinWithoutAPukSaysWhyNothingIsOffered)
{
    // Flags and model both say locked here, so either way of judging the card has to reach the
    // same reason.
    for (long answer : {long(notAJavaCard), 0L})
    {
        manager.finalize();
        fake.Reset();
        token(kReadyFlags | CKF_USER_PIN_LOCKED);
        lockedCredential(CKAID_USER_PIN).addTo(fake, slot);
        startBoth(answer);
        QManageLoginDialog dialog(&manager, &javaCard, slot, &window);
        dialog.show();
        EXPECT_EQ(shown(dialog), QString()) << answer;
        auto* reason = dialog.findChild<QLabel*>(QStringLiteral("reasonLabel"));
        ASSERT_NE(reason, nullptr);
        EXPECT_TRUE(reason->isVisible()) << answer;
        EXPECT_EQ(reason->text(),
                  QStringLiteral("The PIN is blocked and this card has no PUK, so the PIN cannot "
                                 "be unblocked here; the card's issuer can reset it."))
            << answer;
        // With nothing to choose there is nothing to confirm: OK is hidden and the cancel button,
        // now labelled Close, is the way out with result 0.
        EXPECT_FALSE(dialog.findChild<QPushButton*>(QStringLiteral("okButton"))->isVisible()) << answer;
        auto* close = dialog.findChild<QPushButton*>(QStringLiteral("cancelButton"));
        EXPECT_EQ(close->text(), QStringLiteral("Close")) << answer;
        close->click();
        EXPECT_FALSE(dialog.isVisible()) << answer;
        EXPECT_EQ(dialog.result(), 0) << answer;
    }
}

TEST_F(ManageLoginDialogTest, AnUnreadableTokenOffersNothingAndOkDoesNothing)
{
    token(kReadyFlags);
    // Set once for both rounds, because this test does not reset the fake between them.
    fake.RefuseSlotCall("C_GetTokenInfo", slot, CKR_DEVICE_ERROR);
    for (long answer : {long(notAJavaCard), 0L})
    {
        startBoth(answer);
        QManageLoginDialog dialog(&manager, &javaCard, slot, &window);
        dialog.show();
        EXPECT_EQ(shown(dialog), QString()) << answer;
        EXPECT_EQ(pressOk(dialog), -1) << answer;
        manager.finalize();
    }
}

TEST_F(ManageLoginDialogTest, OnlyChangePukShownChecksNothingUntilTheUserDoes)
{
    // With Change PIN off, the PUK change is the only choice left. It is not checked beforehand,
    // so OK leaves the dialog open until the user picks it.
    configurationSettings->insert(QStringLiteral("Actions/ChangePINAction"), QStringLiteral("off"));
    token(kReadyFlags);
    startBoth(long(notAJavaCard));
    QManageLoginDialog dialog(&manager, &javaCard, slot, &window);
    dialog.show();
    EXPECT_EQ(shown(dialog), QStringLiteral("Change PUK"));
    EXPECT_EQ(checked(dialog), QString());
    EXPECT_EQ(pressOk(dialog), -1);
    // The same dialog goes on from the refused OK, which shows that the refusal left it usable.
    radio(dialog, "changePUKRadioButton")->click();
    EXPECT_EQ(pressOk(dialog), 12);
}

TEST_F(ManageLoginDialogTest, OnlyItsOwnSlotsEventClosesIt)
{
    token(kReadyFlags);
    startBoth(long(notAJavaCard));
    QManageLoginDialog dialog(&manager, &javaCard, slot, &window);
    dialog.show();
    // A new QDialog already has the result 0, so an odd value is put in first; the 0 at the end
    // then proves that the slot's event set it.
    dialog.setResult(-5);
    // An event of the neighbouring slot must leave the dialog open; the same signal with the
    // dialog's own slot then closes it.
    emit manager.slotsChanged(slot + 1, 0);
    EXPECT_TRUE(dialog.isVisible());
    emit manager.slotsChanged(slot, 0);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), 0);
}
} // namespace

} // namespace managelogindialog_test
