// Recognition through pcscd and vpcd's virtual reader, as the card saw it: the
// card object connects, the catch-all capabilities are made and examine the
// card. For a plain ISO card and each of the maker's applets, the card type,
// the features, the serial number and every command the card received.
#include <iostream>

#include "DetectionTestSupport.h"
#include "PcscCardTest.h"

using namespace detecttest;

namespace
{
// Each test builds an emulated card and passes it to Recognise, which inserts it in reader 0,
// connects and returns the capabilities object chosen for it. The test then checks two sides of
// the same run: what that object reports, and the ordered list of commands the emulated card
// logged. Prepare registers the catch-all capabilities that the recognition relies on. Tests that
// try several cards share one card object, so each pass removes its card and disconnects before
// the next.
class Recognition : public cardtest::PcscCardTest
{
  protected:
    void Prepare() override
    {
        // A fatal assertion returns from Prepare at once, so nothing is registered when the
        // statement has the wrong length.
        ASSERT_EQ(Prynn23Card::GetAppletStatement().Length(), Prynn23Card::AppletStatementLength);
        RegisterCatchAll();
    }

    // Inserts the card and connects; the capabilities of the recognition, or none.
    CIntrusivePtr<CCardCapabilities> Recognise(const std::shared_ptr<CardEmu::Card>& emulated)
    {
        // Expectations, not assertions: gtest's fatal assertions need a function returning void. A
        // failure here is recorded and the caller's own check for a null result ends the test.
        EXPECT_NO_FATAL_FAILURE(InsertCard(0, emulated));
        EXPECT_EQ(RequestUntil(0), 0u);
        return card->GetCapabilities();
    }
};

// The call's result is not looked at: a card without a serial number shows as the empty string,
// which the tests compare with.
std::string SerialOf(CCardCapabilities& caps)
{
    CBinString serial;
    caps.GetSerialNumber(serial);
    return Hex(serial);
}

std::string InfoOf(CCardCapabilities& caps)
{
    CBinString info;
    caps.GetCardInfo(info);
    return Hex(info);
}

const Apdus basic;
// Under ISO 7816-4 a class byte of 01 addresses logical channel 1, where 00 is the basic channel.
const Apdus channel1{"01"};

// Flags of a recognised applet, by name, for the table below.
struct Features
{
    // Order matters: FeaturesOf and the table rows fill these by position, and as all are bool, a
    // swapped pair would still compile. The row for type 24 reads as PIN policy, key unwrap and
    // 1024-bit keys, nothing else.
    bool logicalChannels, pinPolicy, pinExpiration, keyUnwrap, keySizes1024, sha2, smOptional;
};

Features FeaturesOf(CCardCapabilities& c)
{
    return {c.HasLogicalChannels(),
            c.HasPinPolicy(),
            c.HasPinExpiration(),
            c.HasOnCardKeyUnwrap(),
            c.HasPublicKeySizeMax1024() && c.HasPublicKeySizeMin1024(),
            c.HasSHA2(),
            c.IsSMOptional()};
}

// A field added to Features must be compared here too, or a difference in it passes unnoticed.
bool operator==(const Features& a, const Features& b)
{
    return a.logicalChannels == b.logicalChannels && a.pinPolicy == b.pinPolicy &&
           a.pinExpiration == b.pinExpiration && a.keyUnwrap == b.keyUnwrap &&
           a.keySizes1024 == b.keySizes1024 && a.sha2 == b.sha2 && a.smOptional == b.smOptional;
}

// gtest finds this through the namespace of Features and prints flags by name when a comparison
// fails, instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Features& f)
{
    return os << "channels " << f.logicalChannels << ", PIN policy " << f.pinPolicy << ", expiration "
              << f.pinExpiration << ", unwrap " << f.keyUnwrap << ", 1024 " << f.keySizes1024 << ", SHA-2 "
              << f.sha2 << ", SM optional " << f.smOptional;
}
} // namespace

TEST_F(Recognition, APlainIsoCardIsNotRecognised)
{
    transporttest::SupportLibrary none;
    auto emulated = CardEmu::MakePlainIsoCard();
    CIntrusivePtr<CCardCapabilities> caps = Recognise(emulated);
    // An unrecognised card still gets a capabilities object; it is told apart by IsCardRecognized
    // and card type 0, not by null.
    ASSERT_TRUE(caps);
    EXPECT_FALSE(caps->IsCardRecognized());
    EXPECT_EQ(caps->GetCardType(), 0);
    EXPECT_EQ(SerialOf(*caps), "");
    EXPECT_EQ(InfoOf(*caps), "");
    // Whole lists are compared, so an extra, missing or reordered command fails.
    EXPECT_EQ(Received(*emulated), (Strings{basic.SelectOdf(), basic.SelectPkcs15(), Apdus::OlderCardInfo(),
                                            Apdus::CardInfo(), Apdus::PinPolicy(), basic.SelectMF()}));
}

TEST_F(Recognition, EachOfTheMakersAppletsIsRecognisedWithItsOwnCommands)
{
    transporttest::SupportLibrary none;
    const struct
    {
        // Also the third byte of info, in hex: 23 is 17, 24 is 18, 25 is 19.
        std::uint8_t type;
        const char* info; // after the rewriting
        Features features;
        // Type 24 answers the statement straight after the first selection, so its list has no
        // applet selection and no return to the MF: 7 commands, against 8 for type 23 and 12 for
        // type 25.
        Strings apdus;
    } cases[] = {
        {23,
         "000017630200000D0000",
         {false, false, false, false, false, false, false},
         {basic.SelectOdf(), basic.SelectPkcs15(), basic.PutData(), basic.SelectApplet(),
          Apdus::OlderCardInfo(), Apdus::OlderSerial(), Apdus::PinPolicy(), basic.SelectMF()}},
        {24,
         "000018630200000D0000",
         {false, true, false, true, true, false, false},
         {basic.SelectOdf(), basic.StatementToSelectedApplet(), Apdus::OlderCardInfo(), Apdus::CardInfo(),
          Apdus::Serial(), Apdus::CapabilityBits(), Apdus::UnwrapProbe()}},
        {25,
         "000019630200000D00C0",
         {true, true, true, true, false, true, true},
         {basic.SelectOdf(), basic.SelectPkcs15(), basic.PutData(), basic.SelectApplet(),
          Apdus::OlderCardInfo(), Apdus::CardInfo(), Apdus::Serial(), Apdus::CapabilityBits(),
          Apdus::PinPolicy(), basic.SelectMF(), Apdus::OpenChannel(),
          // The statements are the same on every channel: the applet they named is selected at once.
          channel1.SelectApplet()}},
    };
    for (const auto& c : cases)
    {
        // A new card in each pass starts with an empty log, so Received holds this recognition
        // alone.
        auto emulated = CardEmu::MakeMakerAppletCard(Identity(c.type));
        CIntrusivePtr<CCardCapabilities> caps = Recognise(emulated);
        ASSERT_TRUE(caps) << int(c.type);
        EXPECT_TRUE(caps->IsCardRecognized()) << int(c.type);
        EXPECT_EQ(caps->GetCardType(), c.type);
        // The type is the last byte of the serial: type 23 gives 44564A4300000017.
        EXPECT_EQ(SerialOf(*caps), "44564A43000000" + Hex(Bytes{c.type}));
        EXPECT_EQ(InfoOf(*caps), c.info) << int(c.type);
        EXPECT_EQ(FeaturesOf(*caps), c.features) << int(c.type);
        const Strings received = Received(*emulated);
        EXPECT_EQ(received, c.apdus) << int(c.type);
        std::cout << "card type " << int(c.type) << ": " << received.size()
                  << " commands in the recognition\n";
        // Reader 0 must be empty and the old connection dropped before the next pass inserts its
        // card; if removal fails, the later cases would mean nothing, so the test stops.
        ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
        card->DisconnectButLeaveCard();
    }
}

TEST_F(Recognition, CapabilityBit6LeavesAType25CardWithoutASecondSelection)
{
    transporttest::SupportLibrary none;
    CardEmu::MakerAppletIdentity identity = Identity(25);
    // As a DER BIT STRING: tag 03, length 2, one unused bit, then 02. Bits count from the top, 80
    // being bit 0, so 02 is bit 6.
    identity.platform.capabilities = {0x03, 0x02, 0x01, 0x02}; // bit 6
    auto emulated = CardEmu::MakeMakerAppletCard(identity);
    CIntrusivePtr<CCardCapabilities> caps = Recognise(emulated);
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->GetCardType(), 25);
    EXPECT_FALSE(caps->HasLogicalChannels());
    EXPECT_FALSE(card->GetTransport()->HasChannelOpen());
    // The type 25 list from the table without its last two commands, the opening of the channel
    // and the selection on it.
    EXPECT_EQ(Received(*emulated),
              (Strings{basic.SelectOdf(), basic.SelectPkcs15(), basic.PutData(), basic.SelectApplet(),
                       Apdus::OlderCardInfo(), Apdus::CardInfo(), Apdus::Serial(), Apdus::CapabilityBits(),
                       Apdus::PinPolicy(), basic.SelectMF()}));
}

TEST_F(Recognition, TheOlderAppletIsNeverAskedForCapabilityBits)
{
    transporttest::SupportLibrary none;
    CardEmu::MakerAppletIdentity identity = Identity(23);
    // It would answer them, and with GET DATA too.
    identity.platform.capabilities = {0x03, 0x03, 0x01, 0x00, 0x02};
    auto emulated = CardEmu::MakeMakerAppletCard(identity);
    CIntrusivePtr<CCardCapabilities> caps = Recognise(emulated);
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->GetCardType(), 23);
    EXPECT_FALSE(caps->HasPinPolicy());
    // Class 00 with instruction CA is GET DATA; matching just these two bytes catches a request
    // for any data object.
    for (const std::string& apdu : Received(*emulated))
        EXPECT_NE(apdu.substr(0, 4), "00CA") << apdu;
}

// A Java Card whose applet is gone answers no GET DATA: only the support
// library's model string can tell what it is.
TEST_F(Recognition, WithoutAnAppletOnlyTheSupportLibraryRecognisesTheCard)
{
    for (bool library : {false, true})
    {
        transporttest::SupportLibrary support(library ? DUNVALEJC_LIBRARY : nullptr);
        // Stops here if the library did not load, so that a missing library is not mistaken for a
        // failed recognition.
        ASSERT_EQ(support.Loaded(), library);
        CardEmu::MakerAppletIdentity identity = Identity(25);
        // The identity stays type 25, yet without the library the result is type 0: the card
        // itself no longer gives its type away.
        identity.platform.appletInstalled = false;
        auto emulated = CardEmu::MakeMakerAppletCard(identity);
        CIntrusivePtr<CCardCapabilities> caps = Recognise(emulated);
        ASSERT_TRUE(caps);
        Strings expected{basic.SelectOdf(), basic.SelectPkcs15(), Apdus::OlderCardInfo(), Apdus::CardInfo(),
                         Apdus::PinPolicy()};
        if (library)
        {
            // Asked last, after the card's own answers have settled nothing: six commands with the
            // library, five without.
            expected.push_back(Apdus::ModelString());
            EXPECT_TRUE(caps->IsCardRecognized());
            EXPECT_EQ(caps->GetCardType(), 25);
            // C2 08 and the model string, rewritten as the maker's card information.
            EXPECT_EQ(InfoOf(*caps), "C20819454D554C4154C0");
            EXPECT_FALSE(caps->HasLogicalChannels()) << "only the card's own answer opens them";
        }
        else
        {
            EXPECT_FALSE(caps->IsCardRecognized());
            EXPECT_EQ(caps->GetCardType(), 0);
            EXPECT_EQ(InfoOf(*caps), "");
        }
        // Empty in both passes: the model string yields a type and card information, but no serial
        // number.
        EXPECT_EQ(SerialOf(*caps), "");
        EXPECT_EQ(Received(*emulated), expected) << "library: " << library;
        std::cout << (library ? "with" : "without") << " the support library: " << Received(*emulated).size()
                  << " commands in the recognition\n";
        ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
        card->DisconnectButLeaveCard();
    }
}
