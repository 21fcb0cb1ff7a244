// The card object over the card emulator in process: connection and
// recognition, the card lock with and without a cached PIN, the PIN cache, the
// command front and the card files, each read as the APDUs the card received.
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "CardStatus.h"
#include "CardTestSupport.h"
#include "EmulatedCardTest.h"
#include "HostStatement.h"
#include "PinEncryption.h"
#include "SmartcardFile.h"
#include "SmartcardLock.h"

// Own names: this file shares a translation unit with others in unity builds.
namespace cardobject_test
{

using namespace cardtest;
using Prynn23Card::CPrynn23Smartcard;
using transporttest::Hex;
using Strings = std::vector<std::string>;

namespace
{
// The fixture opens its card on this reader and the tests insert emulated cards into it, so both
// sides have to use this one name.
const char* const Reader = "Emulated Reader 0";

// Sets up one card object over a recorded emulator for each test. Tests insert an EmulatedCard,
// drive the card object and then compare the recorder's APDUs, the emulator's call counts and the
// delegate's counters with what they expect.
class CardObject : public cardtest::EmulatedCardTest<>
{
  protected:
    CardObject() : EmulatedCardTest(Reader) {}

    void SetUp() override
    {
        pcsctest::UsePrivateRegistry();
        RegisterTestFamily();
        UseRecordedEmulator();
        // Comes last: the card object is made when the private registry, the test card family and
        // the recorded emulator are already in place.
        MakeCard();
    }
    void TearDown() override
    {
        // The card object goes first, while the link it talks through is still the emulator's. The
        // default link is put back only afterwards.
        card.reset();
        // The detector is set on the class and not on one card, so a test that installs one would
        // otherwise change the tests after it.
        CPrynn23Smartcard::SetProtectedPathDetector(nullptr);
        CTransportLink::ReplaceDefault(previous);
    }

    void Insert(EmulatedCard& emulated) { emulator->Insert(Reader, emulated.card); }
    // Connected and recognised, with the demo application selected; the transcript starts afterwards.
    void Connect(EmulatedCard& emulated)
    {
        Insert(emulated);
        ASSERT_EQ(card->RequestCard(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, true), 0u);
        ASSERT_EQ(card->SelectAID(Aid(), 0), 0u);
        // The APDUs of connecting and selecting are dropped, so a test's expected transcript
        // starts with its own first command.
        recorder->Clear();
    }
    static CBinString Aid()
    {
        const Bytes aid = CardEmu::Demo::Aid();
        return CBinString(aid.data(), aid.size());
    }
    // The SELECT by application identifier as the card receives it: a header of 00 A4 04 0C, one
    // length byte, then the identifier. The lock sends the same command, so most transcripts below
    // contain it.
    std::string SelectAidCommand() const
    {
        return "00A4040C" + HexOf(Bytes{uint8_t(Aid().Length())}) + Hex(Aid());
    }
    // The VERIFY header names PIN reference 81 and eight data bytes, which hold the PIN filled up
    // to the padded length. For "1234" these are 31 32 33 34 and four padding bytes.
    std::string VerifyCommand(const char* pin) const
    {
        return "0020008108" + HexOf(EmulatedCard::Padded(pin));
    }
    Strings Commands() const { return recorder->Commands(); }
    // Verifies under the emulated card's reference and padding. The cache flag decides whether a
    // successful PIN is kept for later locks.
    TarskCard::RV Verify(const char* pin, bool cache)
    {
        return card->VerifyPIN(EmulatedCard::PinRef, EmulatedCard::PadLength, CBinString(pin),
                               EmulatedCard::PadByte, cache);
    }
};

// Keeps one reader name for each notification, so the size of the list is the number of
// invalidations and its content shows which reader they were for.
struct CountingListener : TarskCard::CSmartcardListener
{
    std::vector<std::string> readers;
    void Invalidate(const CBinString& reader) override
    {
        readers.emplace_back(reinterpret_cast<const char*>(static_cast<const unsigned char*>(reader)),
                             reader.Length());
    }
};

TEST_F(CardObject, RequestCardConnectsRecognisesAndThenHasNothingToDo)
{
    CountingListener listener;
    card->AddListener(&listener);

    EXPECT_EQ(card->RequestCard(SCARD_PROTOCOL_T1, true), TarskCard::RV_NO_CARD) << "an empty reader";
    // An empty reader costs one status question and nothing else: no APDU, and no notification, as
    // there was no earlier card whose data could be outdated.
    EXPECT_EQ(emulator->Count("GetStatusChange"), 1u);
    EXPECT_TRUE(Commands().empty());
    EXPECT_TRUE(listener.readers.empty());

    EmulatedCard emulated;
    Insert(emulated);
    EXPECT_EQ(card->RequestCard(SCARD_PROTOCOL_T1, true), 0u);
    EXPECT_TRUE(Commands().empty()) << "no application is selected yet to take the host statement";
    EXPECT_EQ(listener.readers, (Strings{Reader})) << "a new connection invalidates what was read before";
    ASSERT_TRUE(card->GetCapabilities());
    ASSERT_TRUE(card->GetCommands());
    EXPECT_EQ(card->GetCommands()->GetCardType(), 0);
    // Recognition ran once for the new connection. The second request below must not run it again.
    EXPECT_EQ(static_cast<CTestCapabilities*>(card->GetCapabilities().get())->detectCalls, 1);

    recorder->Clear();
    EXPECT_EQ(card->RequestCard(SCARD_PROTOCOL_T1, true), TarskCard::RV_ALREADY_CONNECTED);
    EXPECT_TRUE(Commands().empty()) << "a card that answers its status is left alone";
    EXPECT_EQ(listener.readers.size(), 1u);
    // The listener lives on this test's stack while the card object lives until TearDown, so it
    // has to be taken off before the test returns.
    card->RemoveListener(&listener);
}

TEST_F(CardObject, RequestCardReconnectsACardWhoseHandleWentStale)
{
    EmulatedCard emulated;
    Connect(emulated);
    ASSERT_EQ(Verify("1234", true), 0u);
    CountingListener listener;
    card->AddListener(&listener);
    // Keeps the old capabilities alive. If they were freed, the new object could be allocated at
    // the same address and the comparison of pointers below would prove nothing.
    const CIntrusivePtr<CCardCapabilities> before = card->GetCapabilities();

    // Makes the status question fail as it does for a handle that is no longer valid. The fault is
    // lifted after the request, so that the last request finds a healthy connection again.
    emulator->SetFault("Status", SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(card->RequestCard(SCARD_PROTOCOL_T1, true), 0u);
    emulator->SetFault("Status", SCARD_S_SUCCESS);
    EXPECT_EQ(listener.readers.size(), 1u);
    EXPECT_FALSE(card->IsPINCached()) << "a new connection forgets the PIN";
    ASSERT_TRUE(card->GetCapabilities());
    EXPECT_NE(card->GetCapabilities().get(), before.get()) << "the card reconnected is recognised again";
    EXPECT_EQ(static_cast<CTestCapabilities*>(card->GetCapabilities().get())->detectCalls, 1);
    EXPECT_EQ(card->RequestCard(SCARD_PROTOCOL_T1, true), TarskCard::RV_ALREADY_CONNECTED);
    card->RemoveListener(&listener);
}

TEST_F(CardObject, ACardReportedGoneIsDisconnectedAndConnectedAgain)
{
    EmulatedCard emulated;
    Connect(emulated);
    ASSERT_EQ(Verify("1234", true), 0u);
    CountingListener listener;
    card->AddListener(&listener);

    // Here the delegate reports the loss, whereas in the test above the status call found it. The
    // result has to be the same: one notification, no cached PIN and a new connection.
    delegate.disconnected = true;
    EXPECT_EQ(card->RequestCard(SCARD_PROTOCOL_T1, true), 0u);
    EXPECT_EQ(listener.readers.size(), 1u) << "told once, though both the report and the connection count";
    EXPECT_FALSE(card->IsPINCached());
    EXPECT_EQ(emulator->Count("DisconnectLeave"), 1u);
    card->RemoveListener(&listener);
}

TEST_F(CardObject, RecognitionWithoutACommandSetForTheDetectedTypeKeepsTheOneItHas)
{
    // Type 77 has capabilities but no command set of its own, so the card object keeps the set of
    // type 0 that it started with. Type 99 has both, and the plain card stays at type 0 for both.
    const struct
    {
        const char* historical;
        unsigned char capabilitiesType;
        unsigned char commandsType;
    } cases[] = {{DetectsType77, 77, 0}, {DetectsType99, 99, 99}, {"DunvaleEmu", 0, 0}};
    for (const auto& c : cases)
    {
        EmulatedCard emulated(c.historical);
        emulator->Insert(Reader, emulated.card);
        // A new card object for each card, so that the type recognised in the previous round
        // cannot carry over.
        card = std::make_unique<CPrynn23Smartcard>(&delegate, 0);
        ASSERT_EQ(card->RequestCard(SCARD_PROTOCOL_T1, true), 0u) << c.historical;
        ASSERT_TRUE(card->GetCapabilities()) << c.historical;
        ASSERT_TRUE(card->GetCommands()) << c.historical;
        EXPECT_EQ(card->GetCapabilities()->GetCardType(), c.capabilitiesType) << c.historical;
        EXPECT_EQ(card->GetCommands()->GetCardType(), c.commandsType) << c.historical;
        EXPECT_EQ(card->SelectMF(), 0u) << c.historical << ": commands still reach the card";
    }
}

// The reader monitor's knowledge of the card spares the question to pcscd; without it pcscd tells.
TEST_F(CardObject, TheCardTheMonitorKnowsIsConnectedWithoutAskingPcscd)
{
    // The inserted card is of type 99 while the monitor will claim type 77. Because the two
    // disagree, the recognised type shows which source was believed.
    EmulatedCard emulated(DetectsType99);
    emulator->Insert(Reader, emulated.card);
    const CardEmu::Bytes type77 = CardEmu::MakeAtr(Text(DetectsType77), true);
    delegate.monitorAtr = CBinString(type77.data(), type77.size());
    ASSERT_EQ(card->RequestCard(SCARD_PROTOCOL_T1, true), 0u);
    EXPECT_EQ(emulator->Count("GetStatusChange"), 0u);
    ASSERT_TRUE(card->GetCapabilities());
    EXPECT_EQ(card->GetCapabilities()->GetCardType(), 77) << "recognised by the monitor's ATR";

    delegate.monitorAtr = CBinString();
    // A new object is needed here, since the old one is already connected and would have no reason
    // to look at the ATR again.
    card = std::make_unique<CPrynn23Smartcard>(&delegate, 0);
    ASSERT_EQ(card->RequestCard(SCARD_PROTOCOL_T1, true), 0u);
    EXPECT_EQ(emulator->Count("GetStatusChange"), 1u);
    ASSERT_TRUE(card->GetCapabilities());
    EXPECT_EQ(card->GetCapabilities()->GetCardType(), 99) << "recognised by the ATR pcscd gave";
}

// A status object of card type 99 that tells which card it was made for.
class CType99Status : public CCardStatus
{
  public:
    using CCardStatus::CCardStatus;
    // The factory that is registered for type 99. CCardStatus::Create calls it with the card,
    // which the test then finds again through GetCard.
    static CIntrusivePtr<CCardStatus> Make(CPrynn23Smartcard* card)
    {
        return CIntrusivePtr<CCardStatus>(new CType99Status(card));
    }
    bool GetKeyRange(unsigned long& minBits, unsigned long& maxBits) override
    {
        minBits = 1024;
        maxBits = 2048;
        return true;
    }
    bool GetMemoryStatus(unsigned long&, unsigned long&, unsigned long&, unsigned long&) override
    {
        return false;
    }
    bool GetNumRsaKeys(unsigned long&) override { return false; }
    bool GetCurrentProfileInformation(CP15CardProfile&, unsigned char[13]) override { return false; }
};

TEST_F(CardObject, PerCardObjectsFollowTheRecognisedCardType)
{
    // A static local, so the registration is done once for the process even if the test is
    // repeated.
    static const bool registered = CCardStatus::Register(99, CType99Status::Make);
    ASSERT_TRUE(registered);
    EXPECT_FALSE(CCardStatus::Create(card.get())) << "not recognised yet";
    const struct
    {
        const char* historical;
        // Type 77 is recognised but has no status factory, and neither has type 0, so Create gives
        // an empty pointer for both instead of an object of another type.
        bool made;
    } cases[] = {{DetectsType99, true}, {DetectsType77, false}, {"DunvaleEmu", false}};
    for (const auto& c : cases)
    {
        EmulatedCard emulated(c.historical);
        emulator->Insert(Reader, emulated.card);
        card = std::make_unique<CPrynn23Smartcard>(&delegate, 0);
        ASSERT_EQ(card->RequestCard(SCARD_PROTOCOL_T1, true), 0u) << c.historical;
        CIntrusivePtr<CCardStatus> status = CCardStatus::Create(card.get());
        EXPECT_EQ(bool(status), c.made) << c.historical;
        EXPECT_TRUE(!status || status->GetCard() == card.get()) << c.historical;
    }
}

TEST_F(CardObject, ACardNoFamilyTakesIsConnectedButHasNoCapabilities)
{
    // Two ways to end without capabilities: no family accepts the card, or its detection fails.
    // The connection itself succeeds in both cases, so callers cannot take a successful
    // RequestCard as a sign that capabilities exist.
    const char* cases[] = {NotRecognised, FailsDetection};
    for (const char* historical : cases)
    {
        EmulatedCard emulated(historical);
        emulator->Insert(Reader, emulated.card);
        card = std::make_unique<CPrynn23Smartcard>(&delegate, 0);
        EXPECT_EQ(card->RequestCard(SCARD_PROTOCOL_T1, true), 0u) << historical;
        EXPECT_FALSE(card->GetCapabilities()) << historical;
        CBinString out;
        // Operations that depend on the capabilities must check for their absence and refuse, by
        // an error code here and by false for SignRaw.
        EXPECT_EQ(card->DESEncrypt(1, CBinString("12345678"), out, true, nullptr),
                  Prynn23Card::RV_NOT_SUPPORTED);
        EXPECT_FALSE(card->SignRaw(1, CBinString("x"), out)) << historical;
    }
}

TEST_F(CardObject, LockAndUnlockWithoutACachedPinOnlySelectTheApplet)
{
    EmulatedCard emulated;
    Connect(emulated);
    // The card is logged in, but the PIN is not kept. The lock below therefore has nothing to
    // verify again, and unlocking has no login of its own to end.
    ASSERT_EQ(Verify("1234", false), 0u);
    recorder->Clear();

    ASSERT_EQ(card->LockCardAccess(true, false, nullptr), 0u);
    EXPECT_TRUE(card->IsCardAccessLocked());
    ASSERT_EQ(card->UnlockCardAccess(false), 0u);
    EXPECT_FALSE(card->IsCardAccessLocked());
    EXPECT_EQ(Commands(), (Strings{SelectAidCommand()})) << "SELECT at lock, nothing at unlock";
}

TEST_F(CardObject, ACachedPinIsVerifiedAgainAtEveryLockAndDroppedByUnlocking)
{
    EmulatedCard emulated;
    Connect(emulated);
    ASSERT_EQ(card->LockCardAccess(true, false, nullptr), 0u);
    ASSERT_EQ(Verify("1234", true), 0u);
    EXPECT_TRUE(emulated.card->IsVerified(EmulatedCard::PinRef));
    ASSERT_EQ(card->UnlockCardAccess(false), 0u);
    EXPECT_FALSE(emulated.card->IsVerified(EmulatedCard::PinRef)) << "re-selection ends the verified state";

    ASSERT_EQ(card->LockCardAccess(true, false, nullptr), 0u);
    EXPECT_TRUE(emulated.card->IsVerified(EmulatedCard::PinRef));
    ASSERT_EQ(card->UnlockCardAccess(true), 0u);
    EXPECT_EQ(delegate.modifications, 1);
    // In order: SELECT by the first lock, the VERIFY the test asked for, SELECT by the unlock to
    // end the login, then SELECT and VERIFY by the second lock and SELECT by its unlock. The first
    // lock sends no VERIFY because no PIN was cached yet.
    EXPECT_EQ(Commands(), (Strings{SelectAidCommand(), VerifyCommand("1234"), SelectAidCommand(),
                                   SelectAidCommand(), VerifyCommand("1234"), SelectAidCommand()}));

    recorder->Clear();
    // The second argument skips the PIN although one is cached. Unlocking still selects the applet
    // again.
    ASSERT_EQ(card->LockCardAccess(true, true, nullptr), 0u);
    ASSERT_EQ(card->UnlockCardAccess(false), 0u);
    EXPECT_EQ(Commands(), (Strings{SelectAidCommand(), SelectAidCommand()})) << "skip: no VERIFY";
}

TEST_F(CardObject, ALockInsideAHeldLockTalksToNoCard)
{
    EmulatedCard emulated;
    Connect(emulated);
    ASSERT_EQ(Verify("1234", true), 0u);
    recorder->Clear();

    ASSERT_EQ(card->LockCardAccess(true, false, nullptr), 0u);
    EXPECT_EQ(Commands(), (Strings{SelectAidCommand(), VerifyCommand("1234")}));
    for (int depth = 0; depth < 2; ++depth)
    {
        // Goes out of scope at the end of each round, so locking and unlocking are both covered,
        // two levels deep and twice over. The second argument marks the card as modified.
        TarskCard::CSmartcardLock inner(card.get(), true, true, false, nullptr);
        ASSERT_TRUE(inner.OK());
        TarskCard::CSmartcardLock innermost(card.get(), true, true, false, nullptr);
        ASSERT_TRUE(innermost.OK());
    }
    EXPECT_EQ(Commands().size(), 2u) << "neither the inner locks nor their unlocks send anything";
    EXPECT_TRUE(emulated.card->IsVerified(EmulatedCard::PinRef)) << "the outer login holds";
    EXPECT_TRUE(card->IsCardAccessLocked());
    EXPECT_EQ(delegate.modifications, 0) << "posted when the outermost lock ends";

    ASSERT_EQ(card->UnlockCardAccess(false), 0u);
    EXPECT_FALSE(card->IsCardAccessLocked());
    EXPECT_FALSE(emulated.card->IsVerified(EmulatedCard::PinRef));
    EXPECT_EQ(Commands(), (Strings{SelectAidCommand(), VerifyCommand("1234"), SelectAidCommand()}));
    // The outermost unlock passes false itself, so the event can come only from the four inner
    // locks. They are remembered and merged into one.
    EXPECT_EQ(delegate.modifications, 1) << "one event for what the inner locks changed";

    // The next outer lock talks to the card again.
    recorder->Clear();
    ASSERT_EQ(card->LockCardAccess(true, false, nullptr), 0u);
    ASSERT_EQ(card->UnlockCardAccess(false), 0u);
    EXPECT_EQ(Commands(), (Strings{SelectAidCommand(), VerifyCommand("1234"), SelectAidCommand()}));
    // Still 1: the remembered modification was used up by the earlier unlock and is not posted
    // again.
    EXPECT_EQ(delegate.modifications, 1);
}

TEST_F(CardObject, AnEmptyPinIsNeitherSentNorCachedAfterALogin)
{
    EmulatedCard emulated(SpeaksIso);
    Connect(emulated);
    ASSERT_EQ(card->GetCommands()->GetCardType(), 98) << "the default command set";
    ASSERT_EQ(card->LockCardAccess(true, false, nullptr), 0u);
    // Leaves a good PIN in the cache and the card logged in, so the calls below have something to
    // lose.
    ASSERT_EQ(Verify("1234", true), 0u);
    recorder->Clear();
    // Sent without data, VERIFY would ask for the state, which the login makes 9000.
    EXPECT_EQ(card->VerifyPIN(EmulatedCard::PinRef, 0, CBinString(), EmulatedCard::PadByte, true),
              TarskCard::RV_NOTHING_TO_SEND);
    EXPECT_EQ(card->ChangePIN(EmulatedCard::PinRef, 0, CBinString(), 0, CBinString(), 0, true, false),
              TarskCard::RV_NOTHING_TO_SEND);
    EXPECT_EQ(card->SetPIN(EmulatedCard::PinRef, 0, CBinString("87654321"), 0, EmulatedCard::PinRef,
                           CBinString("1234"), 0, true),
              TarskCard::RV_NOTHING_TO_SEND);
    EXPECT_TRUE(Commands().empty());
    // The refused calls send nothing, yet the PIN cached by the login is gone. The next lock thus
    // has none to verify.
    EXPECT_FALSE(card->IsPINCached());
    ASSERT_EQ(card->UnlockCardAccess(false), 0u);

    recorder->Clear();
    ASSERT_EQ(card->LockCardAccess(true, false, nullptr), 0u) << "nothing false was kept for the next lock";
    ASSERT_EQ(card->UnlockCardAccess(false), 0u);
    // Filters the transcript by instruction byte: 20 is VERIFY.
    EXPECT_TRUE(WithIns(Commands(), "20").empty());
}

TEST_F(CardObject, CountsOfWhatThreadsShareAcrossTheCardMutexStayRight)
{
    EmulatedCard emulated;
    Connect(emulated);
    // These four pointers hold the objects for the whole test, so no count can fall to zero while
    // the threads run. They are also part of the numbers taken as the starting point.
    const CIntrusivePtr<CTransportAPDU> transport = card->GetTransport();
    const CIntrusivePtr<CTransportRetVal> result = transport->GetLastResult();
    const CIntrusivePtr<CCardCapabilities> capabilities = card->GetCapabilities();
    const CIntrusivePtr<CCardCommands> commands = card->GetCommands();
    ASSERT_TRUE(capabilities && commands);
    const int32_t before[] = {transport->m_refCount, result->m_refCount, capabilities->m_refCount,
                              commands->m_refCount};
    // Copies made and let go in several threads at once, as threads on either side of the mutex do.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&]
            {
                // All start together, so that the copies overlap.
                ++ready;
                // Each thread waits until all four have arrived. Without this the first could
                // finish its copies before the last has started, and little would overlap.
                while (ready < 4)
                    std::this_thread::yield();
                std::vector<CIntrusivePtr<CTransportAPDU>> a;
                std::vector<CIntrusivePtr<CTransportRetVal>> b;
                std::vector<CIntrusivePtr<CCardCapabilities>> c;
                std::vector<CIntrusivePtr<CCardCommands>> d;
                for (int round = 0; round < 1000; ++round)
                {
                    // 500 copies in 1000 rounds by 4 threads make at least two million increments,
                    // and as many decrements, for each object. A count that is not atomic would
                    // lose some of them and end at another number.
                    for (int i = 0; i < 500; ++i)
                    {
                        a.push_back(transport);
                        b.push_back(result);
                        c.push_back(capabilities);
                        d.push_back(commands);
                    }
                    a.clear();
                    b.clear();
                    c.clear();
                    d.clear();
                }
            });
    // The counts may be compared only after all threads have ended and their copies are released.
    for (std::thread& t : threads)
        t.join();
    const int32_t after[] = {transport->m_refCount, result->m_refCount, capabilities->m_refCount,
                             commands->m_refCount};
    EXPECT_EQ(std::vector<int32_t>(after, after + 4), std::vector<int32_t>(before, before + 4));
}

TEST_F(CardObject, SelectingAnAppletForgetsTheCachedPin)
{
    EmulatedCard emulated;
    Connect(emulated);
    ASSERT_EQ(Verify("1234", true), 0u);
    // An explicit selection drops the cached PIN. The SELECT that a lock sends for itself does
    // not, or no lock could verify the PIN afterwards.
    ASSERT_EQ(card->SelectAID(Aid(), 0), 0u);
    EXPECT_FALSE(card->IsPINCached());
    recorder->Clear();
    ASSERT_EQ(card->LockCardAccess(true, false, nullptr), 0u);
    ASSERT_EQ(card->UnlockCardAccess(false), 0u);
    EXPECT_TRUE(WithIns(Commands(), "20").empty());
}

TEST_F(CardObject, AStaleCachedPinCostsOneTryAndIsDroppedAtOnce)
{
    EmulatedCard emulated;
    Connect(emulated);
    ASSERT_EQ(Verify("1234", true), 0u);
    // Another application changes the PIN.
    emulated.pins.SetPin(EmulatedCard::PinRef, EmulatedCard::Padded("9999"));
    recorder->Clear();

    EXPECT_EQ(card->LockCardAccess(true, false, nullptr), TarskCard::RV_PIN_INCORRECT);
    EXPECT_FALSE(card->IsCardAccessLocked()) << "the lock is released at once";
    EXPECT_FALSE(card->IsPINCached());
    // One of the three tries is spent. If the PIN stayed in the cache, every further lock would
    // spend another and soon block the PIN, which is why it is dropped at the first failure.
    EXPECT_EQ(emulated.pins.TriesLeft(EmulatedCard::PinRef), 2);

    for (int i = 0; i < 3; ++i)
    {
        ASSERT_EQ(card->LockCardAccess(true, false, nullptr), 0u);
        ASSERT_EQ(card->UnlockCardAccess(false), 0u);
    }
    EXPECT_EQ(WithIns(Commands(), "20"), (Strings{VerifyCommand("1234")})) << "one VERIFY, not one per lock";
    EXPECT_EQ(emulated.pins.TriesLeft(EmulatedCard::PinRef), 2);
}

TEST_F(CardObject, TheAuthenticatorVerifiesTheCachedPinAndLosesItWhenItFails)
{
    EmulatedCard emulated;
    Connect(emulated);
    ASSERT_EQ(Verify("1234", true), 0u);
    recorder->Clear();

    // Stands in for the lock's own VERIFY: it records the reference and the decrypted PIN it is
    // given and returns whatever answer the test has set.
    RecordingAuthenticator authenticator;
    ASSERT_EQ(card->LockCardAccess(true, false, &authenticator), 0u);
    ASSERT_EQ(card->UnlockCardAccess(false), 0u);
    EXPECT_EQ(authenticator.calls, 1);
    EXPECT_EQ(authenticator.keyRef, EmulatedCard::PinRef);
    EXPECT_EQ(authenticator.pin, "1234");
    EXPECT_TRUE(WithIns(Commands(), "20").empty()) << "the authenticator, not the card object, verifies";

    // From here the authenticator refuses. The lock must hand on its error, let go of the card and
    // forget the PIN, so the next lock succeeds without asking it.
    authenticator.answer = TarskCard::RV_PIN_INCORRECT;
    EXPECT_EQ(card->LockCardAccess(true, false, &authenticator), TarskCard::RV_PIN_INCORRECT);
    EXPECT_FALSE(card->IsCardAccessLocked());
    EXPECT_FALSE(card->IsPINCached());
    ASSERT_EQ(card->LockCardAccess(true, false, &authenticator), 0u);
    ASSERT_EQ(card->UnlockCardAccess(false), 0u);
    EXPECT_EQ(authenticator.calls, 2) << "a PIN that failed is not offered again";
}

TEST_F(CardObject, ALoginWhosePinMayHaveChangedSendsNoPinAndFailsTheLock)
{
    EmulatedCard emulated;
    Connect(emulated);
    // On a plain reader the lock would verify the cached PIN; with a pin pad (as on a channel of its
    // own) the card keeps the verified state, which the lock ends by selecting the applet again.
    for (const bool pinPad : {false, true})
    {
        SCOPED_TRACE(pinPad ? "pin pad" : "plain reader");
        ASSERT_EQ(Verify("1234", true), 0u);
        if (pinPad)
            CPrynn23Smartcard::SetProtectedPathDetector(
                [](const CIntrusivePtr<CTransportAPDU>&, const CIntrusivePtr<CCardCapabilities>&)
                { return true; });
        recorder->Clear();

        RecordingAuthenticator authenticator;
        // The authenticator now says that its login can no longer be relied on, which a lock has
        // to ask before it offers the cached PIN.
        authenticator.holds = false;
        ASSERT_EQ(card->LockCardAccess(true, true, &authenticator), 0u);
        ASSERT_EQ(card->UnlockCardAccess(false), 0u);
        EXPECT_EQ(authenticator.checks, 0) << "a lock that skips the PIN relies on no login";
        // Logs in again, so that both a cached PIN and a verified state are there when the lock is
        // refused.
        ASSERT_EQ(Verify("1234", true), 0u);
        recorder->Clear();

        EXPECT_EQ(card->LockCardAccess(true, false, &authenticator), TarskCard::RV_PIN_CHANGED);
        EXPECT_EQ(authenticator.checks, 1);
        EXPECT_FALSE(card->IsCardAccessLocked());
        EXPECT_FALSE(card->IsPINCached());
        EXPECT_EQ(authenticator.calls, 0);
        EXPECT_TRUE(WithIns(Commands(), "20").empty()) << "no PIN goes to the card";
        // Still three tries: a PIN that may be outdated was not tried out on the card.
        EXPECT_EQ(emulated.pins.TriesLeft(EmulatedCard::PinRef), 3);
        ASSERT_FALSE(Commands().empty());
        // With a pin pad a lock normally sends no SELECT. The refused one must send it all the
        // same, because the login would otherwise stay valid on the card.
        EXPECT_EQ(Commands().back(), SelectAidCommand()) << "the card forgets the verified state";

        authenticator.holds = true;
        ASSERT_EQ(card->LockCardAccess(true, false, &authenticator), 0u);
        ASSERT_EQ(card->UnlockCardAccess(false), 0u);
        // The login holds again, but the refused lock has already emptied the cache, so there is
        // no PIN to hand over.
        EXPECT_EQ(authenticator.calls, 0) << "the PIN is not offered again";
    }
}

TEST_F(CardObject, APinPadReaderRepeatsNeitherSelectionNorVerification)
{
    EmulatedCard emulated;
    Connect(emulated);
    ASSERT_EQ(Verify("1234", true), 0u);
    // Installed after the login. From then on the reader counts as one with a pin pad, where
    // verifying again would mean asking the user, so the lock leaves the card's verified state as
    // it is.
    CPrynn23Smartcard::SetProtectedPathDetector(
        [](const CIntrusivePtr<CTransportAPDU>&, const CIntrusivePtr<CCardCapabilities>&) { return true; });
    recorder->Clear();
    for (int i = 0; i < 2; ++i)
    {
        ASSERT_EQ(card->LockCardAccess(true, false, nullptr), 0u);
        ASSERT_EQ(card->UnlockCardAccess(false), 0u);
    }
    EXPECT_TRUE(Commands().empty());
    EXPECT_TRUE(card->IsPINCached()) << "kept for a reader without a pin pad";
}

TEST_F(CardObject, TheCacheHoldsThePinOnlyEncryptedAndNeverTheSameWay)
{
    EmulatedCard emulated;
    Connect(emulated);
    // Three different lengths, since the stored size depends on the PIN: 12 + 4 + 16 = 32 bytes
    // for the first, 36 for the second and 34 for the third.
    const char* pins[] = {"1234", "12345678", "987654"};
    for (const char* pin : pins)
    {
        ASSERT_TRUE(card->CachePIN(EmulatedCard::PinRef, EmulatedCard::PadLength, CBinString(pin),
                                   EmulatedCard::PadByte));
        const CBinString first = card->GetEncryptedPIN();
        ASSERT_TRUE(card->CachePIN(EmulatedCard::PinRef, EmulatedCard::PadLength, CBinString(pin),
                                   EmulatedCard::PadByte));
        const CBinString second = card->GetEncryptedPIN();

        const std::string stored = Hex(first);
        EXPECT_EQ(first.Length(), 12 + std::strlen(pin) + 16) << pin << ": nonce, ciphertext, tag";
        EXPECT_EQ(stored.find(HexOf(pin)), std::string::npos) << pin;
        // The same PIN with the same reference and padding gives another result each time, so two
        // equal cache entries cannot be recognised as the same PIN.
        EXPECT_NE(first, second) << pin << ": a fresh nonce each time";
    }
}

TEST_F(CardObject, TheCacheIsBoundToItsPinReferenceAndPadding)
{
    EmulatedCard emulated;
    Connect(emulated);
    ASSERT_EQ(Verify("1234", true), 0u);
    // The cache is bound to the PIN reference and its padding: another
    // reference's cache entry, or a changed byte, does not decrypt.
    CBinString blob = card->GetEncryptedPIN();
    ASSERT_TRUE(card->CachePIN(0x82, EmulatedCard::PadLength, CBinString("1234"), EmulatedCard::PadByte));
    const CBinString other = card->GetEncryptedPIN();
    EXPECT_NE(blob, other);
    CBinString pin;
    // The first argument repeats what the entry was bound to: reference 81, padded length 08,
    // padding byte FF. The other entry holds the same PIN but was made for reference 82, so
    // decryption fails and the output stays empty.
    EXPECT_FALSE(Prynn23Card::DecryptPIN(CBinString("\x81\x08\xFF"), other, pin));
    EXPECT_TRUE(pin.IsEmpty());
    EXPECT_TRUE(Prynn23Card::DecryptPIN(CBinString("\x81\x08\xFF"), blob, pin));
    EXPECT_EQ(pin, CBinString("1234"));
    CBinString tampered(static_cast<const unsigned char*>(blob), blob.Length());
    // The 12-byte nonce takes offsets 0 to 11 and the four encrypted digits 12 to 15, so this
    // flips a bit in the third digit. The tag at the end then no longer fits.
    tampered.SetLength(tampered.Length())[14] ^= 1;
    EXPECT_FALSE(Prynn23Card::DecryptPIN(CBinString("\x81\x08\xFF"), tampered, pin));
}

TEST_F(CardObject, PinCommandsCacheOnlyWhatSucceeded)
{
    EmulatedCard emulated;
    Connect(emulated);
    const struct
    {
        const char* name;
        // Run in the loop and not while the table is built. The order of the rows matters: each
        // starts from the PIN and the cache the previous one left, and the fourth turns "1234"
        // into "5678".
        std::function<TarskCard::RV()> run;
        TarskCard::RV rv;
        bool cached;
    } cases[] = {
        {"wrong PIN", [&] { return Verify("0000", true); }, TarskCard::RV_PIN_INCORRECT, false},
        {"verified, not to be kept", [&] { return Verify("1234", false); }, 0, false},
        {"verified and kept", [&] { return Verify("1234", true); }, 0, true},
        {"changed and kept",
         [&]
         {
             return card->ChangePIN(EmulatedCard::PinRef, EmulatedCard::PadLength, CBinString("1234"),
                                    EmulatedCard::PadByte, CBinString("5678"), EmulatedCard::PadByte, true,
                                    false);
         },
         0, true},
        {"a failed change forgets",
         [&]
         {
             // Gives a wrong old PIN. The card keeps "5678", but the cached copy is dropped, as
             // the card object holds on to a PIN only after a success.
             return card->ChangePIN(EmulatedCard::PinRef, EmulatedCard::PadLength, CBinString("1111"),
                                    EmulatedCard::PadByte, CBinString("2222"), EmulatedCard::PadByte, true,
                                    false);
         },
         TarskCard::RV_PIN_INCORRECT, false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.run(), c.rv) << c.name;
        EXPECT_EQ(card->IsPINCached(), c.cached) << c.name;
    }
    // Succeeds only if "5678" is still the card's PIN, and so also proves that the failed change
    // altered nothing. It puts "1234" back and caches it.
    ASSERT_EQ(card->ChangePIN(EmulatedCard::PinRef, EmulatedCard::PadLength, CBinString("5678"),
                              EmulatedCard::PadByte, CBinString("1234"), EmulatedCard::PadByte, true, false),
              0u);
    recorder->Clear();
    ASSERT_EQ(card->LockCardAccess(true, false, nullptr), 0u);
    EXPECT_EQ(WithIns(Commands(), "20"), (Strings{VerifyCommand("1234")}))
        << "the new PIN is the one verified";
    card->UnlockCardAccess(false);
}

TEST_F(CardObject, DesWithACardKeyNeedsRawDesOnTheCard)
{
    const struct
    {
        const char* historical;
        TarskCard::RV rv;
        // What the output holds afterwards: a refusal must leave the caller's buffer as it was.
        const char* out;
    } cases[] = {{"DunvaleEmu", Prynn23Card::RV_NOT_SUPPORTED, "untouched"}, {HasRawDES, 0, "87654321"}};
    for (const auto& c : cases)
    {
        EmulatedCard emulated(c.historical);
        emulator->Insert(Reader, emulated.card);
        card = std::make_unique<CPrynn23Smartcard>(&delegate, 0);
        ASSERT_EQ(card->RequestCard(SCARD_PROTOCOL_T1, true), 0u);
        // Both directions go through the same check of the capabilities, so encryption and
        // decryption are expected to give the same result.
        for (bool encrypt : {true, false})
        {
            CBinString out("untouched");
            const TarskCard::RV rv = encrypt
                                         ? card->DESEncrypt(1, CBinString("12345678"), out, true, nullptr)
                                         : card->DESDecrypt(1, CBinString("12345678"), out, true, nullptr);
            EXPECT_EQ(rv, c.rv) << c.historical;
            EXPECT_EQ(out, CBinString(c.out)) << c.historical;
        }
    }
}

TEST_F(CardObject, SelectingAPathStopsAtTheFirstFailureAndReturnsToTheMaster)
{
    EmulatedCard emulated;
    Connect(emulated);
    // Selecting 4100 already fails, so neither 9999 nor 4102 is sent. The second command selects
    // the master file 3F00, which leaves the card in a known place.
    const uint16_t throughMissing[] = {0x4100, 0x9999, 0x4102};
    // CurrentDF is a marker and not a file identifier: it is skipped, and 4102 is looked up in the
    // application that is already selected.
    const uint16_t currentDf[] = {TarskCard::BlockPath::CurrentDF, 0x4102};
    const struct
    {
        const char* name;
        TarskCard::BlockPath path;
        TarskCard::RV rv;
        Strings commands;
    } cases[] = {
        {"no file ids", TarskCard::BlockPath(), TarskCard::RV_FILE_NOT_FOUND, {}},
        {"a missing file",
         TarskCard::BlockPath(throughMissing, 3, 0, 0, 0),
         TarskCard::RV_FILE_NOT_FOUND,
         {"00A40200024100", "00A4000C023F00"}},
        {"the current DF is not selected",
         TarskCard::BlockPath(currentDf, 2, 0, 0, 0),
         0,
         {"00A40200024102"}},
    };
    for (const auto& c : cases)
    {
        // Each case starts in the application again, because a failed path leaves the card at the
        // master file.
        ASSERT_EQ(card->SelectAID(Aid(), 0), 0u);
        recorder->Clear();
        unsigned long size = 0;
        EXPECT_EQ(card->SelectEF(c.path, size), c.rv) << c.name;
        Strings sent = Commands();
        // Fourteen hex digits are seven bytes: the four of the header, the length and the two of
        // the file identifier. Anything after them, such as an expected length, is left out of the
        // comparison.
        for (std::string& s : sent)
            s = s.substr(0, 14);
        EXPECT_EQ(sent, c.commands) << c.name;
    }
}

// A file read in 128-byte blocks, as the directory files are.
class BlockFile : public TarskCard::CSmartcardFile
{
  public:
    BlockFile(TarskCard::CSmartcard* card, unsigned short fid) : CSmartcardFile(card, fid, 0)
    {
        // Set in the constructor, so it is in force before the first ReadBinary splits up the
        // file.
        mBlockSize = 128;
    }
};

TEST_F(CardObject, CardFilesAreReadInBlocksOnceAndOnlyChangedBytesWritten)
{
    EmulatedCard emulated;
    Connect(emulated);
    BlockFile large(card.get(), CardEmu::Demo::kLargeEf);
    CBinString data;
    ASSERT_TRUE(large.ReadBinary(data));
    ASSERT_EQ(data.Length(), 300u);
    EXPECT_EQ(static_cast<const unsigned char*>(data)[299], 299 % 256);
    // 300 bytes in blocks of 128 make 128 + 128 + 44, read at offsets 0000, 0080 and 0100 with
    // lengths 80, 80 and 2C.
    EXPECT_EQ(WithIns(Commands(), "B0"), (Strings{"00B0000080", "00B0008080", "00B001002C"}));
    recorder->Clear();
    ASSERT_TRUE(large.ReadBinary(data));
    EXPECT_TRUE(WithIns(Commands(), "B0").empty()) << "read once";

    TarskCard::CSmartcardFile scratch(card.get(), CardEmu::Demo::kScratchEf, 0);
    ASSERT_TRUE(scratch.ReadBinary(data));
    // Built from the raw bytes, so the edits below go into a buffer of its own and can be compared
    // with what the file object read.
    CBinString changed(static_cast<const unsigned char*>(data), data.Length());
    changed.SetLength(32)[10] = 0xAB;
    changed.SetLength(32)[12] = 0xCD;
    recorder->Clear();
    // Starts at a value other than success, so the check below shows that UpdateBinary really sets
    // it.
    TarskCard::RV rv = 99;
    ASSERT_TRUE(scratch.UpdateBinary(changed, rv, 0));
    EXPECT_EQ(rv, 0u);
    // Bytes 10 and 12 differ, so one command writes the span from the first to the last change:
    // offset 000A, length 03, data AB 00 CD. The unchanged byte 11 goes along in between.
    EXPECT_EQ(WithIns(Commands(), "D6"), (Strings{"00D6000A03AB00CD"}));
    const CardEmu::File* file = emulated.card->Fs().Find({CardEmu::Demo::kAppDf, CardEmu::Demo::kScratchEf});
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->data()[12], 0xCD);
}

TEST_F(CardObject, AFailedTransactionStartReportsTheCardAndHoldsNoLock)
{
    EmulatedCard emulated;
    Connect(emulated);
    // The transaction fails after the connection was made, so the lock has to undo whatever it had
    // already taken and tell the delegate about the card.
    emulator->SetFault("BeginTransaction", SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(card->LockCardAccess(false, false, nullptr), TarskCard::RV_PCSC_ERROR);
    EXPECT_FALSE(card->IsCardAccessLocked());
    EXPECT_EQ(delegate.forcedDisconnects, 1);
    EXPECT_TRUE(card->IsCardHandleStale(false));
    // The stale check starts a transaction as well and reports its failure in the same way, which
    // makes this the second forced disconnect.
    EXPECT_EQ(delegate.forcedDisconnects, 2);
    emulator->SetFault("BeginTransaction", SCARD_S_SUCCESS);
    EXPECT_FALSE(card->IsCardHandleStale(false));

    // Nothing of the failed lock is held: another thread takes the card at once.
    std::thread other(
        [&]
        {
            // Has to run in another thread. The lock nests within the thread that holds it, so
            // this test's own thread could lock again even if something were still held.
            EXPECT_EQ(card->LockCardAccess(true, false, nullptr), 0u);
            EXPECT_EQ(card->UnlockCardAccess(false), 0u);
        });
    other.join();
}

TEST_F(CardObject, TheCardLockKeepsOtherThreadsOfTheProcessOut)
{
    EmulatedCard emulated;
    Connect(emulated);
    ASSERT_EQ(card->LockCardAccess(true, false, nullptr), 0u);

    std::atomic<bool> otherLocked{false};
    std::thread other(
        [&]
        {
            // The constructor waits here until the main thread unlocks, so the flag below is set
            // only once this thread has the card.
            TarskCard::CSmartcardLock lock(card.get(), false, true, false, nullptr);
            otherLocked = lock.OK();
            CBinString challenge;
            card->GetChallenge(challenge);
        });
    // Gives the other thread time to reach the lock. If it is slow to start, the flag is still
    // false, so a busy machine cannot make the check below fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(otherLocked) << "the second thread waits for the first";
    // Still ours: the lock nests within the thread that holds it.
    {
        // Its destructor gives up one level only. The check after the block shows that the outer
        // lock still keeps the other thread waiting.
        TarskCard::CSmartcardLock nested(card.get(), false, true, true, nullptr);
        EXPECT_TRUE(nested.OK());
    }
    EXPECT_FALSE(otherLocked);
    // Must come before the join, or both threads would wait for each other for ever.
    ASSERT_EQ(card->UnlockCardAccess(false), 0u);
    other.join();
    EXPECT_TRUE(otherLocked);

    // An unlock without a lock releases nothing it does not hold.
    card->UnlockCardAccess(false);
    std::thread third(
        [&]
        {
            EXPECT_EQ(card->LockCardAccess(true, false, nullptr), 0u);
            card->UnlockCardAccess(false);
        });
    third.join();
}
} // namespace

} // namespace cardobject_test
