// The capabilities of a card: the answers of the default capabilities, the
// Java Card catch-all's overrides, and what its detection makes of the
// capability bits and the card information of the emulated applets (the card
// in process; the transcripts through pcscd are in detection_pcsc_test).
#include <algorithm>
#include <functional>
#include <memory>

#include "CardTestSupport.h"
#include "DetectionTestSupport.h"
#include "EmulatedCardTest.h"
#include "ScriptedCard.h"
#include "Prynn23Smartcard.h"

using namespace detecttest;
using cardtest::TestDelegate;
using Prynn23Card::CPrynn23Smartcard;

namespace
{
// The fixture's constructor and Recognise share this name. The emulated card has to be inserted in
// the same reader that the card object asks.
const char* const Reader = "Emulated Reader 0";

// Capabilities whose detected state a test sets directly.
class Settable : public CJavaCardCapabilities
{
  public:
    // Stores the type, the card information and the result independently of each other, so a test
    // can combine them freely, even a failed result with data present. The serial number is set in
    // either case, which lets a test show that the getters withhold it because of the result and
    // not because it is empty.
    void Set(uint32_t cardType, const Bytes& info, TarskCard::RV result = 0)
    {
        mCardType = cardType;
        mCardInfo = CBinString(info.data(), info.size());
        mSerialNumber = CBinString("\x01\x02\x03\x04\x05\x06\x07\x08");
        mDetectionResult = result;
    }
    // Gives write access to the flags, so that a test can switch one on before ApplyCapabilityBits
    // and see whether the bits leave it or clear it.
    Flags& flags() { return mFlags; }
};

// Ten bytes with the type at index 2 and the caller's byte at index 7. Index 4 is 0x82, which the
// CardInfo test reads back as byte4.
Bytes Info(std::uint8_t type, std::uint8_t byte7)
{
    return Bytes{0x00, 0x00, type, 0x63, 0x82, 0x00, 0x00, byte7, 0x00, 0x00};
}

// A BIT STRING with the named bits set.
CBinString Bits(std::initializer_list<int> set)
{
    // Bit 0 is the highest bit of the first data byte, as in ASN.1. Bit 13 goes to content[1 + 1]
    // as 0x80 >> 5 = 0x04, giving 00 00 04 00. The numbers have to stay below 24, because bit 24
    // would index content[4], one past the end.
    unsigned char content[4] = {0x00, 0x00, 0x00, 0x00}; // unused-bit count, 24 bits
    for (int bit : set)
        content[1 + bit / 8] |= static_cast<unsigned char>(0x80 >> (bit % 8));
    // Tag 03 and length 4, so Bits({0, 3}) comes out as 03 04 00 90 00 00.
    const unsigned char header[] = {0x03, sizeof content};
    return CBinString(header, sizeof header) + CBinString(content, sizeof content);
}

using Query = std::function<bool(CCardCapabilities&)>;
} // namespace

// Asks every question twice, once on an object whose bit is clear and once on one whose bit is
// set. A feature that is on by default, or one tied to the wrong bit, fails one of the two checks.
TEST(CardCapabilities, EachCapabilityBitSwitchesItsFeature)
{
    // Each row ties a bit number to the question it must switch. The feature text appears in the
    // failure message only.
    const struct
    {
        int bit;
        const char* feature;
        // Takes the base class by reference, so the query goes through the interface that callers
        // use and not through Settable.
        Query query;
    } cases[] = {
        {0, "bio card", [](CCardCapabilities& c) { return c.IsBioCard(); }},
        {3, "hybrid matching", [](CCardCapabilities& c) { return c.HasHybrid2MOC(); }},
        {5, "challenge-response", [](CCardCapabilities& c) { return c.HasChallengeResponseAuth(); }},
        {7, "keys up to 1024 bits", [](CCardCapabilities& c) { return c.HasPublicKeySizeMax1024(); }},
        {8, "keys from 1024 bits", [](CCardCapabilities& c) { return c.HasPublicKeySizeMin1024(); }},
        {13, "even INS bytes", [](CCardCapabilities& c) { return c.UseEvenInsBytesExclusively(); }},
        {14, "PIN policy", [](CCardCapabilities& c) { return c.HasPinPolicy(); }},
        {15, "Vasco OTP", [](CCardCapabilities& c) { return c.HasVascoOTP(); }},
        {16, "SHA-2", [](CCardCapabilities& c) { return c.HasSHA2(); }},
        {17, "last digest round", [](CCardCapabilities& c) { return c.HasDigestLastRoundOnCard(); }},
        {18, "read-only", [](CCardCapabilities& c) { return c.CardIsReadOnly(); }},
        {19, "extended signing", [](CCardCapabilities& c) { return c.HasExtendedSigningAPDU(); }},
        {20, "PSS",
         [](CCardCapabilities& c) { return c.CanSignRsaPkcsPss() && c.CanSignSha512RsaPkcsPss(); }},
        {21, "SM optional", [](CCardCapabilities& c) { return c.IsSMOptional(); }},
        {22, "SM mandatory", [](CCardCapabilities& c) { return c.IsSMMandantory(); }},
        {23, "raw DES", [](CCardCapabilities& c) { return c.HasRawDESSupport(); }},
    };
    for (const auto& c : cases)
    {
        // Hybrid matching is answered for bio cards only.
        const bool needsBio = c.bit == 3;
        // Both objects are new in each round, so no flag carries over from the row before. For bit
        // 3 both also get bit 0, which leaves bit 3 as the only difference between them.
        Settable without;
        ASSERT_TRUE(without.ApplyCapabilityBits(needsBio ? Bits({0}) : Bits({})));
        EXPECT_FALSE(c.query(without)) << c.feature;
        Settable with;
        ASSERT_TRUE(with.ApplyCapabilityBits(needsBio ? Bits({0, c.bit}) : Bits({c.bit})));
        EXPECT_TRUE(c.query(with)) << c.feature << " (bit " << c.bit << ")";
    }
}

// Covers the flags that work the other way round from the table above: one that is lost when its
// bit is clear, and one that is lost when its bit is set.
TEST(CardCapabilities, TheBitsThatSwitchAFeatureOff)
{
    // Print-scan matching starts on and needs bit 1 to stay on.
    Settable printScan;
    // Bit 0 is set in both objects, so both are bio cards and only bit 1 can explain the different
    // answers.
    ASSERT_TRUE(printScan.ApplyCapabilityBits(Bits({0, 1})));
    EXPECT_TRUE(printScan.HasPrintScanMOC());
    Settable noPrintScan;
    ASSERT_TRUE(noPrintScan.ApplyCapabilityBits(Bits({0})));
    EXPECT_FALSE(noPrintScan.HasPrintScanMOC());

    Settable channels;
    // The flag is switched on by hand first, because the bits are expected to keep it or clear it.
    // Without this the first check below would have nothing to keep.
    channels.flags().logicalChannels = true;
    ASSERT_TRUE(channels.ApplyCapabilityBits(Bits({5})));
    EXPECT_TRUE(channels.HasLogicalChannels()) << "a clear bit 6 keeps them";
    // Applied to the same object, whose flag the first call left on, so the change to false must
    // come from bit 6.
    ASSERT_TRUE(channels.ApplyCapabilityBits(Bits({6})));
    EXPECT_FALSE(channels.HasLogicalChannels());

    // An answer that is no BIT STRING changes nothing.
    Settable odd;
    odd.flags().logicalChannels = true;
    // Well formed apart from its tag: 04 is an OCTET STRING, and the length 02 matches the two
    // bytes that follow. Only a check of the tag can turn it down.
    const unsigned char octets[] = {0x04, 0x02, 0x02, 0xFF};
    EXPECT_FALSE(odd.ApplyCapabilityBits(CBinString(octets, sizeof octets)));
    EXPECT_TRUE(odd.HasLogicalChannels());
}

// The rewriting works on the raw bytes, and the rows show its rules by what changes and what
// stays.
TEST(CardCapabilities, TheMakersCardInformationIsRewritten)
{
    // In the first row byte 4 goes from 82 to 02 and the last byte stays 0A. In the second row
    // byte 4 is already 02, and now the last 0A becomes C0. In the third, FF becomes 7F while the
    // trailing AA55 stays. So the first and third rows lose the top bit of byte 4 and nothing
    // else.
    const struct
    {
        const char* from;
        const char* to;
    } cases[] = {
        {"0000196382000000000A", "0000196302000000000A"},
        {"0000196302000000000A", "000019630200000000C0"},
        {"00001763FF0D0000AA55", "000017637F0D0000AA55"},
        {"001963", "001963"}, // not card information: left alone
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hex(CJavaCardCapabilities::RewriteCardInfo(transporttest::Bin(c.from))), c.to) << c.from;
}

// The stored detection result decides what the getters give out. Zero releases the stored data;
// any other value tried here is returned as it is, with an empty output.
TEST(CardCapabilities, CardInformationAndSerialOnlyAfterASuccessfulDetection)
{
    Settable detected;
    detected.Set(25, Info(0x19, 0x00));
    // One buffer serves both objects on purpose. It still holds ten bytes when the failed object
    // is asked for its serial number, so the length of 0 afterwards proves that the getter empties
    // it.
    CBinString out;
    CardInfo info{};
    EXPECT_EQ(detected.GetSerialNumber(out), 0u);
    EXPECT_EQ(Hex(out), "0102030405060708");
    EXPECT_EQ(detected.GetCardInfo(out), 0u);
    EXPECT_EQ(out.Length(), 10u);
    ASSERT_EQ(detected.GetCardInfo(&info), 0u);
    // The structure is filled by position: cardType comes from index 2 of Info and byte4 from
    // index 4.
    EXPECT_EQ(info.cardType, 0x19);
    EXPECT_EQ(info.byte4, 0x82);

    Settable failed;
    // Card information and serial number are present here as well, so the refusals below can only
    // come from the detection result.
    failed.Set(0, Info(0x19, 0x00), TarskCard::RV_FILE_NOT_FOUND);
    EXPECT_EQ(failed.GetSerialNumber(out), TarskCard::RV_FILE_NOT_FOUND);
    EXPECT_EQ(out.Length(), 0u);
    EXPECT_EQ(failed.GetCardInfo(out), TarskCard::RV_FILE_NOT_FOUND);
    EXPECT_EQ(out.Length(), 0u);
    EXPECT_EQ(failed.GetCardInfo(&info), TarskCard::RV_FILE_NOT_FOUND);

    Settable shortInfo;
    // Three bytes reach the type but not the later fields of the structure. Detection counts as
    // successful here, so the error is about the length and is a different code from the one
    // stored on failure.
    shortInfo.Set(25, Bytes{0x00, 0x00, 0x19});
    EXPECT_EQ(shortInfo.GetCardInfo(&info), TarskCard::RV_CARD_ERROR);
}

// Three conditions have to hold together: a fitting type, 0x0D in byte 7 and a detection result of
// 0. Each of the last three rows breaks exactly one of them.
TEST(CardCapabilities, RawCipherNeedsTheMakersChipFeature)
{
    const struct
    {
        std::uint8_t type;
        std::uint8_t byte7;
        // Anything but 0 stands for a failed detection. The last row repeats the accepted pair
        // 0x19 and 0x0D with a result of 2 and must get false.
        TarskCard::RV result;
        bool rawCipher;
    } cases[] = {
        {0x18, 0x0D, 0, true},  {0x19, 0x0D, 0, true},  {0x23, 0x0D, 0, true},
        {0x17, 0x0D, 0, false}, {0x19, 0x04, 0, false}, {0x19, 0x0D, 2, false},
    };
    for (const auto& c : cases)
    {
        Settable caps;
        // The type goes into both the stored card type and the card information, so the two always
        // agree here, as the table does not say which of them the answer reads.
        caps.Set(c.type, Info(c.type, c.byte7), c.result);
        EXPECT_EQ(caps.HasRawCipher(), c.rawCipher) << int(c.type) << " " << int(c.byte7) << " " << c.result;
    }
}

// Runs the catch-all without a card. The answers therefore come from the card type, the card
// information and the flags alone.
TEST(CardCapabilities, TheCatchAllAnswersByCardType)
{
    // Type 0 is a card that was not recognised, 23 and 24 are version 1 and 25 is version 2. The
    // type 0 row shows which answers belong to the defaults.
    const struct
    {
        uint32_t type;
        bool javaCard, v1, v2;
    } cases[] = {
        {0, false, false, false}, {23, true, true, false}, {24, true, true, false}, {25, true, false, true}};
    for (const auto& c : cases)
    {
        Settable caps;
        // Byte 7 is 0x0D so that raw cipher is available where the type allows it. Type 24 is 0x18
        // and so has raw cipher too, yet its PSS answer must stay false: the version counts as
        // well.
        caps.Set(c.type, Info(static_cast<std::uint8_t>(c.type), 0x0D));
        EXPECT_EQ(caps.GetCardType(), c.type);
        EXPECT_EQ(caps.IsCardRecognized(), c.javaCard) << c.type;
        EXPECT_EQ(caps.IsAppletBased(), c.javaCard) << c.type;
        EXPECT_FALSE(caps.IsAppletBasedCard()) << "the interface's question stays the default's";
        // The one answer in this list that recognition turns off: true for type 0 and false for
        // the Java Card types.
        EXPECT_EQ(caps.CanSignRipemd160Rsa9796Dinsig(), !c.javaCard) << c.type;
        EXPECT_EQ(caps.HasKeyUpdateRSACRT(), c.javaCard) << c.type;
        EXPECT_EQ(caps.IsJavaCardV1(), c.v1) << c.type;
        // The five answers are collected first and compared with one expectation, since they are
        // all reserved for version 2. A failure names the type but not which of the five was
        // wrong.
        for (bool v2Only :
             {caps.HasOnCardKeyWrap(), caps.HasOnCardKeyPairing(), caps.HasDynamicKeyAllocation(),
              caps.HasDynamicSpaceAllocation(), caps.HasAuthenticationObjectsInMF()})
            EXPECT_EQ(v2Only, c.v2) << c.type;
        // PSS: the flag, or raw cipher on a Java Card v2.
        EXPECT_EQ(caps.CanSignRsaPkcsPss(), c.v2) << c.type;
        EXPECT_FALSE(caps.CanSignSha256RsaPkcsPss()) << "only the general question looks at raw cipher";
        // The flag alone is enough, whatever the type. For type 0, 23 and 24 this turns the answer
        // from false to true.
        caps.flags().rsaPkcsPss = true;
        EXPECT_TRUE(caps.CanSignRsaPkcsPss());
        EXPECT_FALSE(caps.HasPublicKeyOperations()) << "no card, no command set to ask";
    }
}

// Detection against the emulated cards, in process.
class Detection : public cardtest::EmulatedCardTest<>
{
  protected:
    Detection() : EmulatedCardTest(Reader) {}

    // The catch-all has to be registered before a card is recognised, since capabilities come from
    // registered recognisers. The emulator is put in place before the card object is made.
    void SetUp() override
    {
        pcsctest::UsePrivateRegistry();
        RegisterCatchAll();
        transporttest::SupportLibrary none;
        UseEmulator();
        MakeCard();
    }
    void TearDown() override { DropEmulator(); }
    // Powers the card, inserts it and connects, which also runs the detection. The result is a
    // reference to an object that the card member holds, so a test that needs it after the card is
    // gone has to take a CIntrusivePtr of its own.
    CCardCapabilities& Recognise(std::shared_ptr<CardEmu::Card> emulated)
    {
        emulated->PowerOn();
        emulator->Insert(Reader, emulated);
        EXPECT_EQ(card->RequestCard(SCARD_PROTOCOL_T1, true), 0u);
        // Stands in when nothing was recognised, so that the caller's expectations fail instead of
        // a null pointer being followed. It is static because a reference to it is returned, and
        // thus shared by all calls; callers must not change it. A test about missing capabilities
        // has to ask the card object itself.
        static Settable none;
        return card->GetCapabilities() ? *card->GetCapabilities() : none;
    }
};

TEST_F(Detection, TheCapabilityBitsOfTheCardSetTheFlags)
{
    // The value set below reads as tag 03, length 4, no unused bits, then C4 00 89. C4 is 1100
    // 0100, which sets bits 0, 1 and 5; 89 is 1000 1001 in the third byte, which sets bits 16, 20
    // and 23.
    CardEmu::MakerAppletIdentity identity = Identity(25);
    // Bio card, print-scan, challenge-response, SHA-2, PSS, raw DES.
    identity.platform.capabilities = {0x03, 0x04, 0x00, 0xC4, 0x00, 0x89};
    CCardCapabilities& caps = Recognise(CardEmu::MakeMakerAppletCard(identity));
    EXPECT_EQ(caps.GetCardType(), 25);
    EXPECT_TRUE(caps.IsBioCard());
    EXPECT_TRUE(caps.HasPrintScanMOC());
    EXPECT_TRUE(caps.HasChallengeResponseAuth());
    EXPECT_TRUE(caps.HasSHA2());
    EXPECT_TRUE(caps.CanSignSha1RsaPkcsPss());
    EXPECT_TRUE(caps.HasRawDESSupport());
    // Bits 15 and 6 are clear in the value above: the first leaves the OTP feature off, the second
    // lets the logical channels stay.
    EXPECT_FALSE(caps.HasVascoOTP());
    EXPECT_TRUE(caps.HasLogicalChannels());
    EXPECT_TRUE(caps.HasPublicKeyOperations()) << "the type-25 command set says so";
}

// The first look at the card and the applet's selection on a logical channel share one
// transaction: nothing between them asks the card.
TEST_F(Detection, RecognitionTakesOneTransaction)
{
    // The capability value below has one unused bit and the data byte 0x02, or 0000 0010, so bit 6
    // is the only one set. That switches logical channels off for a type that otherwise opens one.
    CardEmu::MakerAppletIdentity withoutChannels = Identity(25);
    withoutChannels.platform.capabilities = {0x03, 0x02, 0x01, 0x02}; // bit 6
    const struct
    {
        const char* name;
        CardEmu::MakerAppletIdentity identity;
        // Whether a logical channel must be open after recognition. It keeps the transaction count
        // honest: a row that never opened its channel would also need just one transaction.
        bool channel;
    } cases[] = {
        {"type 25 with a logical channel", Identity(25), true},
        {"type 25 without logical channels", withoutChannels, false},
        {"type 24", Identity(24), false},
    };
    for (const auto& c : cases)
    {
        // A new card object for each row, so that recognition starts from nothing every time.
        card = std::make_unique<CPrynn23Smartcard>(&delegate, 0);
        // The emulator's counters run on across the rows, so the test notes them before
        // recognition and compares the difference.
        const unsigned long begun = emulator->Count("BeginTransaction");
        const unsigned long ended = emulator->Count("EndTransaction");
        CCardCapabilities& caps = Recognise(CardEmu::MakeMakerAppletCard(c.identity));
        EXPECT_TRUE(caps.IsCardRecognized()) << c.name;
        EXPECT_EQ(card->GetTransport()->HasChannelOpen(), c.channel) << c.name;
        EXPECT_EQ(emulator->Count("BeginTransaction") - begun, 1u) << c.name;
        EXPECT_EQ(emulator->Count("EndTransaction") - ended, 1u) << c.name;
        // Done after the counts are compared, so that nothing it does can enter them. The reader
        // is then emptied for the next row, which uses the same name.
        card->DisconnectButLeaveCard();
        emulator->Remove(Reader);
    }
}

// Capabilities are reference counted and may outlive the card object. What was detected stays
// readable, while a question that needs the command set gets false.
TEST_F(Detection, CapabilitiesKeptAfterTheirCardWentAskNoCard)
{
    Recognise(CardEmu::MakeMakerAppletCard(Identity(25)));
    // This second reference is what keeps the object alive when the card is destroyed below.
    CIntrusivePtr<CCardCapabilities> kept = card->GetCapabilities();
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->HasPublicKeyOperations());
    card.reset();
    EXPECT_FALSE(kept->HasPublicKeyOperations()) << "no card, no command set to ask";
    EXPECT_EQ(kept->GetCardType(), 25);
    // One reference is left, the test's own. A higher count would mean that the card or its
    // command set still held on to the capabilities.
    EXPECT_EQ(kept->m_refCount, 1) << "the command set went with the card";
}

// With an empty capability answer the detection still succeeds, and the answers come from the
// defaults and from separate questions to the card.
TEST_F(Detection, ACardWithoutCapabilityBitsKeepsTheDefaults)
{
    CardEmu::MakerAppletIdentity identity = Identity(24);
    identity.platform.capabilities.clear();
    CCardCapabilities& caps = Recognise(CardEmu::MakeMakerAppletCard(identity));
    CBinString serial;
    EXPECT_EQ(caps.GetSerialNumber(serial), 0u) << "a missing answer is no failure";
    EXPECT_EQ(Hex(serial), "44564A4300000018");
    EXPECT_TRUE(caps.HasPinPolicy()) << "asked with 80 54 instead";
    EXPECT_TRUE(caps.HasOnCardKeyUnwrap());
    // The two limits do not exclude each other: one allows keys up to 1024 bits and the other keys
    // from 1024 bits, and here both are on.
    EXPECT_TRUE(caps.HasPublicKeySizeMax1024() && caps.HasPublicKeySizeMin1024());
    EXPECT_FALSE(caps.HasPublicKeyOperations()) << "the default command set offers no applet capability";
}

// Without capability bits, key unwrapping is settled by a probe command. Any status word but 6D00
// counts as yet another way of knowing the instruction, while no status word at all counts as no.
TEST_F(Detection, OnlyTheCardsAnswerToTheUnwrapProbeCounts)
{
    const struct
    {
        const char* what;
        // The whole response in hex. The empty string gives a response of no bytes, which is not
        // the same as having no responder.
        const char* answer;
        bool unwrap;
    } cases[] = {
        {"instruction not supported", "6D00", false},
        {"any other status word", "6A86", true},
        // The status word left from the command before (9000) is not the probe's.
        {"no status bytes", "", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        CardEmu::MakerAppletIdentity identity = Identity(24);
        identity.platform.capabilities.clear();
        const Bytes answer = CardEmu::FromHex(c.answer);
        // Answers the probe alone. The empty optional leaves the other commands to the emulated
        // applet, so the rest of the detection runs normally. The answer is captured by value
        // because the responder stays installed after this round's local variable is gone.
        emulator->SetResponder(
            [answer](const Bytes& apdu) -> std::optional<Bytes>
            {
                if (Hex(apdu) == Apdus::UnwrapProbe())
                    return answer;
                return std::nullopt;
            });
        card = std::make_unique<CPrynn23Smartcard>(&delegate, 0);
        CCardCapabilities& caps = Recognise(CardEmu::MakeMakerAppletCard(identity));
        EXPECT_EQ(caps.GetCardType(), 24);
        EXPECT_EQ(caps.HasOnCardKeyUnwrap(), c.unwrap);
        // The probe must touch the unwrap answer only; the key sizes keep their defaults in all
        // three rows.
        EXPECT_TRUE(caps.HasPublicKeySizeMax1024() && caps.HasPublicKeySizeMin1024());
    }
    // Takes the last row's responder away, which would otherwise go on answering the probe.
    emulator->SetResponder(nullptr);
}

TEST_F(Detection, AFingerprintChipMakesABioCard)
{
    CardEmu::MakerAppletIdentity identity = Identity(23);
    // The same position as byte 7 in Info above. The bio feature is read from the card information
    // here, not from bit 0.
    identity.platform.cardInfo[7] = 0x04;
    CCardCapabilities& caps = Recognise(CardEmu::MakeMakerAppletCard(identity));
    EXPECT_EQ(caps.GetCardType(), 23);
    EXPECT_TRUE(caps.IsBioCard());
    EXPECT_TRUE(caps.HasPrintScanMOC()) << "the older applet sends no capability bits";
}

TEST_F(Detection, ARefusedHostStatementLeavesTheCardWithoutCapabilities)
{
    CardEmu::MakerAppletIdentity identity = Identity(25);
    // One flipped bit makes the emulated applet expect another statement than the one the host
    // sends, so it refuses it.
    identity.hostStatement.back() ^= 0x01;
    // Filled in by the factory call below, to give the test the applet's own count of refused
    // statements.
    std::shared_ptr<CardEmu::MakerApplet> applet;
    auto emulated = CardEmu::MakeMakerAppletCard(identity, &applet);
    emulated->PowerOn();
    emulator->Insert(Reader, emulated);
    EXPECT_EQ(card->RequestCard(SCARD_PROTOCOL_T1, true), 0u);
    EXPECT_FALSE(card->GetCapabilities());
    EXPECT_EQ(applet->RefusedStatements(), 1u);
    EXPECT_EQ(Received(*emulated).back(), Apdus().PutData()) << "nothing follows the refusal";
}

// The card's applet statement is compared with the configured value, or with the built-in one if
// the setting is absent or has the wrong length. The host sends its own statement only after a
// match.
TEST_F(Detection, TheAppletStatementIsAMachineSetting)
{
    const Bytes builtIn = ToBytes(Prynn23Card::GetAppletStatement());
    ASSERT_EQ(builtIn.size(), Prynn23Card::AppletStatementLength);
    // 77 bytes is a length the setting accepts; the malformed value is one byte short, with the
    // same filling, so only the length can make the difference.
    const Bytes configured(77, 0x3C);
    const Bytes malformed(76, 0x3C);
    const struct
    {
        const char* name;
        // A null pointer removes the setting, which is not the same as writing an empty one.
        const Bytes* setting;
        const Bytes& cardSays;
        bool answered; // the host statement follows
    } cases[] = {
        {"configured", &configured, configured, true},
        {"configured, the card says the built-in one", &configured, builtIn, false},
        {"the wrong length", &malformed, builtIn, true},
        {"absent", nullptr, builtIn, true},
    };
    for (const auto& c : cases)
    {
        // Written before the card object is made and recognition begins, so that the whole
        // exchange sees the row's value.
        ASSERT_NO_FATAL_FAILURE(cardtest::SetStatementSetting(Prynn23Card::AppletStatementValue, c.setting));
        CardEmu::MakerAppletIdentity identity = Identity(25);
        identity.appletStatement = c.cardSays;
        auto emulated = CardEmu::MakeMakerAppletCard(identity);
        card = std::make_unique<CPrynn23Smartcard>(&delegate, 0);
        Recognise(emulated);
        const Strings received = Received(*emulated);
        // The host statement travels in PUT DATA, so its presence among the received commands
        // shows whether the applet statement was accepted.
        EXPECT_EQ(std::count(received.begin(), received.end(), Apdus().PutData()), c.answered ? 1 : 0)
            << c.name;
    }
    // The setting lives outside the fixture's objects, so it is removed to give later tests the
    // built-in value.
    ASSERT_NO_FATAL_FAILURE(cardtest::SetStatementSetting(Prynn23Card::AppletStatementValue, nullptr));
}

// The mirror of the test above: here the applet judges what the host sends. A setting of the wrong
// length is passed over in favour of the built-in statement.
TEST_F(Detection, TheHostStatementIsAMachineSetting)
{
    const Bytes builtIn = ToBytes(Prynn23Card::GetHostStatement());
    ASSERT_EQ(builtIn.size(), Prynn23Card::HostStatementLength);
    const Bytes configured(60, 0x5A);
    const Bytes malformed(59, 0x5A);
    const struct
    {
        const char* name;
        const Bytes* setting;
        // What the host must send in this row. The emulated applet is given the same bytes to
        // expect, so an acceptance proves which statement was chosen.
        const Bytes& sent;
    } cases[] = {
        {"configured", &configured, configured},
        {"the wrong length", &malformed, builtIn},
        {"absent", nullptr, builtIn},
    };
    for (const auto& c : cases)
    {
        ASSERT_NO_FATAL_FAILURE(cardtest::SetStatementSetting(Prynn23Card::HostStatementValue, c.setting));
        CardEmu::MakerAppletIdentity identity = Identity(25);
        identity.hostStatement = c.sent;
        std::shared_ptr<CardEmu::MakerApplet> applet;
        auto emulated = CardEmu::MakeMakerAppletCard(identity, &applet);
        card = std::make_unique<CPrynn23Smartcard>(&delegate, 0);
        EXPECT_TRUE(Recognise(emulated).IsCardRecognized()) << c.name;
        EXPECT_EQ(applet->RefusedStatements(), 0u) << c.name;
        EXPECT_EQ(applet->AcceptedStatements(), 1u) << c.name << ": once, on the basic channel";
        const Strings received = Received(*emulated);
        // Looks for the complete command, built from the expected bytes, and wants it exactly
        // once. Sending it again on the logical channel would make the count 2.
        EXPECT_EQ(std::count(received.begin(), received.end(), "00DA0100" + Lc(c.sent) + "00"), 1) << c.name;
    }
    // Leaves no configured statement behind for the tests that follow.
    ASSERT_NO_FATAL_FAILURE(cardtest::SetStatementSetting(Prynn23Card::HostStatementValue, nullptr));
}

// What the statement exchange named is the same on every channel of the card: later selections of
// the application go to it at once, until the card refuses it or another connection begins.
TEST(StatementExchange, WhatTheExchangeNamedIsSelectedAtOnceUntilTheCardRefusesIt)
{
    cardtest::ScriptedCard card;
    ASSERT_TRUE(card.Connected());
    CTransportAPDU& transport = *card.Transport();
    const CBinString pkcs15 = Prynn23Card::Pkcs15ApplicationId();
    const std::string appletStatement = Hex(ToBytes(Prynn23Card::GetAppletStatement()));
    // Eight bytes, which is where the length 08 in the select command below comes from.
    const std::string named = "F044554E564A4301";
    const Apdus apdus;
    const std::string selectNamed = "00A4040008" + named + "00";
    // Every call uses the same transport. What the exchange named is remembered between calls, so
    // a new transport each time would hide the behaviour under test.
    const auto exchange = [&] { return Prynn23Card::SelectWithStatementExchange(transport, pkcs15); };

    // One answer for each of the two expected commands: the selection returns the applet
    // statement, and PUT DATA returns the identifier to select next.
    card.Script({appletStatement + "9000", named + "9000"});
    Prynn23Card::StatementSelection first = exchange();
    EXPECT_EQ(first.rv, 0u);
    EXPECT_TRUE(first.hostStatementSent);
    EXPECT_EQ(Hex(ToBytes(first.nextAid)), named);
    EXPECT_EQ(card.Sent(), (Strings{apdus.SelectPkcs15(), apdus.PutData()}));

    card.ClearSent();
    // Here 6F00 is response data, an empty template with length 0, and 9000 is the status word.
    // One answer is enough, because the remembered application is selected directly.
    card.Script({"6F00 9000"});
    const Prynn23Card::StatementSelection again = exchange();
    EXPECT_EQ(again.rv, 0u);
    EXPECT_FALSE(again.hostStatementSent);
    EXPECT_EQ(again.nextAid.Length(), 0u) << "nothing more to select";
    EXPECT_EQ(card.Sent(), (Strings{selectNamed}));

    card.ClearSent();
    // The refused direct selection uses up the first answer and the full exchange the other two,
    // so three commands are expected.
    card.Script({"6A82", appletStatement + "9000", named + "9000"});
    EXPECT_EQ(exchange().rv, 0u);
    EXPECT_EQ(card.Sent(), (Strings{selectNamed, apdus.SelectPkcs15(), apdus.PutData()}))
        << "a refusal runs the whole exchange again";

    // Connecting again on the same transport drops the remembered name. The script therefore has
    // two answers again, and the direct selection must not be among the commands.
    ASSERT_EQ(transport.Connect(SCARD_PROTOCOL_T1), 0u);
    card.ClearSent();
    card.Script({appletStatement + "9000", named + "9000"});
    EXPECT_EQ(exchange().rv, 0u);
    EXPECT_EQ(card.Sent(), (Strings{apdus.SelectPkcs15(), apdus.PutData()})) << "a new connection asks again";
}
