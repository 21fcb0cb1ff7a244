// The VuzCard profile (card type 79): recognition by the historical bytes, and
// a detection that answers type 79 while the applet's own type decides what
// the Java Card v2 classes may ask of the card.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "AppletStatement.h"
#include "CardTestSupport.h"
#include "CommandBytesTestSupport.h"
#include "DefaultCommands.h"
#include "EmulatedCardTest.h"
#include "HostStatement.h"
#include "JavaCardCapabilities.h"
#include "JavaCardV2Commands.h"
#include "JavaCardV2KeyFiles.h"
#include "PcscTestSupport.h"
#include "TransportLink.h"
#include "TransportTestSupport.h"
#include "P15CardProfile.h"
#include "VuzCard.h"
#include "cardemu/Jc2Applet.h"

// Own names: this file shares a translation unit with others in unity builds.
namespace vuzcard_test
{

using namespace TarskCard;
using CardEmu::Bytes;
using Prynn23Card::CPrynn23Smartcard;
using transporttest::Hex;
using transporttest::ToBytes;

namespace
{
// Checks that a card is recognised by a marker in its historical bytes, that detection reports
// type 79 while keeping the applet's own type beside it, and that destroying a token's layout
// sends the right commands. The detection fixture lets the emulated applet answer everything. The
// formatting fixture puts a responder in front of a complete token, records each command, and
// answers just the instructions a test has scripted, so a destructive run leaves the emulated
// token as it was.
const char* const Reader = "VuzCard Reader 0";

// Both the length and the position count. In five bytes the marker may start at 1 (xVuz1) or at 0
// (Vuz10), in eight at 4 or at 3. AVuz1x contains the marker but has six bytes, and Vuz1 alone has
// four, so both are rejected.
TEST(VuzCardRecognition, TheMarkerAtItsPlaceInFiveOrEightBytes)
{
    const struct
    {
        const char* historical;
        bool card;
    } rows[] = {
        {"xVuz1", true},     {"Vuz10", true},   {"ABCDVuz1", true}, {"ABCVuz10", true},   {"xVuz2", false},
        {"ABCDVuz2", false}, {"AVuz1x", false}, {"Vuz1", false},    {"ABCDEVuz1", false}, {"", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(CVuzCardCardCapabilitiesFactoryFunction(CBinString(row.historical), nullptr).get() !=
                      nullptr,
                  row.card)
            << row.historical;
    // Its recogniser comes before every other family's.
    ASSERT_GT(CCardCapabilities::Registry().Count(), 0u);
    // Position matters as well as presence, which is why this looks at index 0 instead of
    // searching by type.
    EXPECT_EQ(CCardCapabilities::Registry().FactoryAt(0), CVuzCardCardCapabilitiesFactoryFunction);
    EXPECT_EQ(CCardCommands::Registry().Find(79), CJavaCardV2CommandsFactoryFunction);
    EXPECT_EQ(CRsaPrK::Registry().Find(79), PrKVuzCardFactoryFunction);
    // Find gives null for a type without an entry. RSA private keys have a factory of their own
    // for 79, while CSKey has none.
    EXPECT_EQ(CSKey::Registry().Find(79), nullptr);
}

class VuzCardDetection : public cardtest::EmulatedCardTest<>
{
  protected:
    VuzCardDetection() : EmulatedCardTest(Reader) {}

    // Takes the card through real detection with no responder set, so the options alone decide the
    // answers. They must be complete before the call, because the applet is built from them here.
    void Start(CardEmu::Jc2Options options)
    {
        pcsctest::UsePrivateRegistry();
        static const bool registered =
            cardtest::Registered<CCardCapabilities>(0, CJavaCardCapabilitiesFactoryFunction) &&
            cardtest::Registered<CCardCommands>(0, CDefaultCommandsFactoryFunction);
        ASSERT_TRUE(registered);
        UseEmulator();
        MakeCard();
        std::shared_ptr<CardEmu::Card> emulated = CardEmu::MakeJc2Card(
            ToBytes(Prynn23Card::GetAppletStatement()), ToBytes(Prynn23Card::GetHostStatement()), options);
        const std::string historical = "ABCDVuz1";
        // Eight historical bytes give 3B 08 and then the text; the count has to fit the low four
        // bits of the second byte.
        Bytes atr{0x3B, static_cast<unsigned char>(historical.size())};
        atr.insert(atr.end(), historical.begin(), historical.end());
        emulated->SetAtr(atr);
        emulator->Insert(Reader, emulated);
        ASSERT_EQ(card->RequestCard(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, true), 0u);
    }
    // The card is released first, while the emulated link is still the default one. The link is
    // put back only if a test got as far as installing the emulator.
    void TearDown() override
    {
        card.reset();
        if (emulator)
            CTransportLink::ReplaceDefault(previous);
    }
};

TEST_F(VuzCardDetection, TypeSeventyNineWithTheAppletsAnswers)
{
    CardEmu::Jc2Options options;
    // The DES bit is set, and so is the applet's DES option, to make the later negative check
    // meaningful: the answer is false even though the card offers it.
    options.capabilityBits = {21, 23};
    options.des = true;
    Start(options);
    CIntrusivePtr<CCardCapabilities> capabilities = card->GetCapabilities();
    auto* vuz = dynamic_cast<CVuzCardCardCapabilities*>(capabilities.get());
    ASSERT_NE(vuz, nullptr);
    EXPECT_EQ(capabilities->GetCardType(), 79);
    // The two types must stay apart. 79 selects the factories in the registries, whereas 25
    // decides the capability answers below; overwriting one with the other would break either the
    // lookup or those answers.
    EXPECT_EQ(vuz->GetAppletType(), 25);
    EXPECT_TRUE(capabilities->IsCardRecognized());
    EXPECT_TRUE(capabilities->IsAppletBasedCard());
    // The applet's type 25 drives these.
    EXPECT_TRUE(capabilities->HasKeyUpdateRSACRT());
    EXPECT_TRUE(capabilities->HasOnCardKeyWrap());
    EXPECT_TRUE(capabilities->HasDynamicKeyAllocation());
    EXPECT_TRUE(capabilities->HasDynamicSpaceAllocation());
    EXPECT_TRUE(capabilities->HasOnCardKeyUnwrap());
    EXPECT_TRUE(capabilities->HasLogicalChannels());
    EXPECT_FALSE(capabilities->HasPinExpiration());
    EXPECT_TRUE(capabilities->IsSMOptional());
    // Bit 23 (DES) is not read.
    EXPECT_FALSE(capabilities->HasRawDESSupport());
    EXPECT_NE(dynamic_cast<CJavaCardV2Commands*>(card->GetCommands().get()), nullptr);
    CBinString info;
    ASSERT_EQ(capabilities->GetCardInfo(info), RV_OK);
    EXPECT_EQ(info.Length(), 10u);
}

TEST_F(VuzCardDetection, CardInformationUnderTenBytesIsAbsent)
{
    CardEmu::Jc2Options options;
    // Nine bytes. The card must still be detected as type 79: short card information empties that
    // one value and does not make recognition fail.
    options.cardInfo = CardEmu::FromHex("00 00 19 C1 84 00 00 0D 00");
    Start(options);
    CIntrusivePtr<CCardCapabilities> capabilities = card->GetCapabilities();
    EXPECT_EQ(capabilities->GetCardType(), 79);
    CBinString info;
    capabilities->GetCardInfo(info);
    EXPECT_EQ(info.Length(), 0u);
}
// The demo token as a VuzCard: the card answers, except the instructions a
// test scripts; everything sent is recorded.
class VuzCardFormatting : public cardtest::EmulatedCardTest<>
{
  protected:
    VuzCardFormatting() : EmulatedCardTest(Reader) {}

    // Nothing is scripted yet, so detection is answered by the token itself. Its commands are
    // recorded all the same, which is why tests clear the record before the step they examine. A
    // failed assertion in SetUp keeps the test body from running.
    void SetUp() override
    {
        pcsctest::UsePrivateRegistry();
        UseEmulator();
        auto self = this;
        // The lambda holds a bare pointer to the fixture, so the emulator must be dropped before
        // the fixture is destroyed; TearDown does this.
        emulator->SetResponder(
            [self](const Bytes& apdu) -> std::optional<Bytes>
            {
                // Recorded before the script is consulted, so commands passed on to the token are
                // seen too.
                self->seen.push_back(apdu);
                auto it = self->scripted.find(apdu.size() > 1 ? apdu[1] : 0);
                // An empty result hands the command to the emulated token.
                if (it == self->scripted.end() || it->second.empty())
                    return std::nullopt;
                const Bytes answer = CardEmu::FromHex(it->second.front());
                // The last answer is never removed, so a one-element list answers any number of
                // commands, and a longer one settles on its final entry.
                if (it->second.size() > 1)
                    it->second.pop_front();
                return answer;
            });
        MakeCard();
        auto token = CardEmu::MakeJc2Token(ToBytes(Prynn23Card::GetAppletStatement()),
                                           ToBytes(Prynn23Card::GetHostStatement()), CardEmu::Jc2Options());
        const std::string historical = "ABCDVuz1";
        Bytes atr{0x3B, static_cast<unsigned char>(historical.size())};
        atr.insert(atr.end(), historical.begin(), historical.end());
        token->SetAtr(atr);
        emulator->Insert(Reader, token);
        ASSERT_EQ(card->RequestCard(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, true), 0u);
        ASSERT_EQ(card->GetCapabilities()->GetCardType(), 79);
        writer = CP15LayoutWriter::Create(card.get());
        // Confirms that type 79 leads to its own layout writer; the tests below would otherwise
        // exercise a general one.
        ASSERT_NE(dynamic_cast<CP15LayoutWriterVuzCard*>(writer.get()), nullptr);
    }
    void TearDown() override
    {
        // The writer was created from a plain pointer to the card, so it goes first.
        writer = nullptr;
        DropEmulator();
    }
    std::vector<Bytes> Sent(unsigned char ins) const
    {
        std::vector<Bytes> out;
        for (const Bytes& apdu : seen)
            if (apdu.size() > 1 && apdu[1] == ins)
                out.push_back(apdu);
        return out;
    }

    CIntrusivePtr<CP15LayoutWriter> writer;
    std::vector<Bytes> seen;
    // By INS; the last answer of a list stays for every further command.
    std::map<unsigned char, std::deque<std::string>> scripted;
};

TEST_F(VuzCardFormatting, ARefusedSoPinIsAnsweredAndNothingElseIsSent)
{
    // Status 63C2 means a failed verification with two tries left.
    scripted[0x20] = {"63C2"};
    CP15CardProfile profile;
    KeyRefCollection refs;
    // Starts as true so that the later check proves the call itself cleared it.
    bool rebuild = true;
    seen.clear();
    EXPECT_EQ(writer->DestroyLayout(nullptr, profile, CBinString("87654321"), refs, rebuild),
              RV_PIN_INCORRECT);
    EXPECT_FALSE(rebuild);
    // The whole exchange is the one VERIFY: a wrong SO PIN must stop the work before a PIN is
    // changed or anything is deleted.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0][1], 0x20);
}

TEST_F(VuzCardFormatting, UnderTheSoTheUserPinGoesRandomAndTheObjectsAndKeysGo)
{
    const struct
    {
        const char* name;
        const char* memoryStatus;
        std::vector<unsigned char> deletedKeys;
    } rows[] = {
        {"three key slots", "4000 03 00 02 02 9000", {1, 2}},
        {"one key slot", "4000 01 00 02 02 9000", {}},
        {"none", "4000 00 00 02 02 9000", {}},
    };
    for (const auto& row : rows)
    {
        scripted.clear();
        // These four commands are answered here and never reach the token, so its PINs, keys and
        // files are still there for the next row.
        scripted[0x20] = {"9000"};
        scripted[0x24] = {"9000"};
        scripted[0x39] = {"9000"};
        scripted[0xE4] = {"9000"};
        scripted[0xCA] = {row.memoryStatus};
        // The previous row left DF 4302 selected.
        card->SelectMF();
        // Comes after SelectMF so that neither that selection nor the previous row's commands are
        // counted.
        seen.clear();
        CP15CardProfile profile;
        KeyRefCollection refs;
        bool rebuild = true;
        ASSERT_EQ(writer->DestroyLayout(nullptr, profile, CBinString("87654321"), refs, rebuild), RV_OK)
            << row.name;
        EXPECT_FALSE(rebuild);
        EXPECT_EQ(refs.padLength, 15);
        EXPECT_EQ(refs.soPinRef, 2);
        EXPECT_EQ(refs.userPinRef, 3);

        const std::vector<Bytes> verify = Sent(0x20);
        // Exactly one verification, with P2 02 for the SO PIN and a length of 0F: the eight
        // characters given are filled up to the 15 reported in padLength.
        ASSERT_EQ(verify.size(), 1u) << row.name;
        // On whichever channel the applet is selected: the class byte is not looked at.
        EXPECT_EQ(Bytes(verify[0].begin() + 1, verify[0].begin() + 5), (Bytes{0x20, 0x00, 0x02, 0x0F}));
        const std::vector<Bytes> setPin = Sent(0x24);
        ASSERT_EQ(setPin.size(), 1u) << row.name;
        // Five header bytes and 15 data bytes leave room for the new PIN only, so no old PIN is
        // sent. P2 is 03, the user PIN. The random value fills the full length, with no zero byte
        // in it.
        ASSERT_EQ(setPin[0].size(), 5u + 15u) << row.name;
        EXPECT_EQ(setPin[0][3], 0x03);
        for (size_t i = 5; i < setPin[0].size(); ++i)
            EXPECT_NE(setPin[0][i], 0x00) << row.name;

        std::vector<unsigned char> deleted;
        for (const Bytes& apdu : Sent(0x39))
            deleted.push_back(apdu[3]);
        EXPECT_EQ(deleted, row.deletedKeys) << row.name;
        // The certificate's and the data object's own files.
        EXPECT_GE(Sent(0xE4).size(), 2u) << row.name;
    }
}
} // namespace

} // namespace vuzcard_test
