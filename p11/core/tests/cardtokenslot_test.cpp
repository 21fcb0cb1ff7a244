// The card token slot over the emulated Java Card v2 applet in process (no
// pcscd): how the card's identity, its TokenInfo and its memory status become
// the token information, and a card reported disconnected.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "AppletStatement.h"
#include "CardTestSupport.h"
#include "CardTokenSlot.h"
#include "CardTokenTestSupport.h"
#include "EmulatedCardTest.h"
#include "HostStatement.h"
#include "P15Application.h"
#include "PcscTestSupport.h"
#include "TransportLink.h"
#include "TransportTestSupport.h"
#include "cardemu/Jc2Applet.h"

// Own names: this file shares a translation unit with others in unity builds.
namespace cardtokenslot_test
{

namespace
{
using CardEmu::Bytes;

// Runs CCardTokenSlot against an emulated card and checks the Cryptoki token and slot information
// it hands out. Token builds a card, with an optional callback to alter it. The fixture then puts
// the card into the emulated reader, lays a CP15Application over its card object and the slot over
// that application. One test repeats this whole cycle for a table of card variants; the other sets
// the delegate's disconnected flag under a slot that is already recognised. The registry and
// emulator must be up before the card goes in, and the slot must be destroyed before the
// application whose raw pointer it was given.
const char* const Reader = "Token Reader 0";

using tokentest::Field;
using tokentest::ToBytes;

// The callback runs once the applet exists but before the card is in a reader, so the slot meets
// the card in its altered state from the first command. An empty function, the default, leaves the
// card as built.
std::shared_ptr<CardEmu::Card>
Token(const CardEmu::Jc2Options& options,
      const std::function<void(CardEmu::Pkcs15::Pkcs15Card&, CardEmu::Jc2Applet&)>& change = {})
{
    std::shared_ptr<CardEmu::Jc2Applet> applet;
    auto card =
        CardEmu::MakeJc2Token(ToBytes(Prynn23Card::GetAppletStatement()),
                              ToBytes(Prynn23Card::GetHostStatement()), options, false, &applet, 1024);
    if (change)
        change(*card, *applet);
    return card;
}

// The TokenInfo of the demo token with another serial number.
void SerialInTokenInfo(CardEmu::Pkcs15::Pkcs15Card& card, const Bytes& serial)
{
    // Held by reference, so the assign below rewrites the card's own file and not a copy of it.
    Bytes& contents = card.Ef(CardEmu::Pkcs15::kTokenInfo).data();
    const Bytes info = CardEmu::Pkcs15::TokenInfo(serial, "Dunvale", "JC2 Demo Token");
    contents.assign(info.begin(), info.end());
}

CardEmu::Jc2Options WithCardInfo(const std::string& hex)
{
    CardEmu::Jc2Options options;
    options.cardInfo = CardEmu::FromHex(hex);
    return options;
}

class CardTokenSlotInProcess : public cardtest::EmulatedCardTest<>
{
  protected:
    CardTokenSlotInProcess() : EmulatedCardTest(Reader) {}

    // Also called by hand from the table test, which needs a fresh emulator for each row.
    void SetUp() override
    {
        pcsctest::UsePrivateRegistry();
        UseEmulator();
        MakeCard();
    }
    // Must leave a state from which SetUp can run again, because the table test calls the two in
    // turn. Both resets do nothing on an empty pointer, as in the first row, where no card has
    // been inserted yet.
    void TearDown() override
    {
        slot.reset();
        application.reset();
        DropEmulator();
    }
    // Needs SetUp before it and no slot left from an earlier call: replacing the application first
    // would leave such a slot with a pointer to a destroyed object.
    void Insert(std::shared_ptr<CardEmu::Card> inserted)
    {
        emulator->Insert(Reader, std::move(inserted));
        application = std::make_unique<CP15Application>(card.get());
        slot = std::make_unique<CCardTokenSlot>(application.get(), true);
    }
    CK_TOKEN_INFO TokenInfo()
    {
        CK_TOKEN_INFO info{};
        // EXPECT and not ASSERT, because ASSERT needs a function returning void. When the call
        // fails, the caller still gets the structure that was zeroed above.
        EXPECT_EQ(slot->GetTokenInfo(&info), CKR_OK);
        return info;
    }

    std::unique_ptr<CP15Application> application;
    std::unique_ptr<CCardTokenSlot> slot;
};
} // namespace

TEST_F(CardTokenSlotInProcess, TokenInformationFromTheCard)
{
    const CK_ULONG unavailable = CK_UNAVAILABLE_INFORMATION;
    // Eight bytes become sixteen hex digits, which exactly fill the 16 characters of the serial
    // number field.
    const Bytes zeros(8, 0x00);
    const struct
    {
        const char* name;
        // A function and not a finished card, so that the card is built after the emulator has
        // been set up again for its row.
        std::function<std::shared_ptr<CardEmu::Card>()> make;
        bool initialized;
        const char* label;
        const char* serial;
        const char* model;
        // One expected figure serves both the public and the private field; the same goes for the
        // total.
        CK_ULONG freeMemory;
        CK_ULONG totalMemory;
    } rows[] = {
        {"the demo token", [] { return Token({}); }, true, "JC2 Demo Token", "4A43320000000001",
         "19C10400000D0000", 0x4000, 0x7FFF},
        {"the applet as delivered: a blank token with the card's serial number",
         []
         {
             return CardEmu::MakeJc2Card(ToBytes(Prynn23Card::GetAppletStatement()),
                                         ToBytes(Prynn23Card::GetHostStatement()), {});
         },
         false, "Blank Token", "44564A4300000019", "19630200000D00C0", unavailable, unavailable},
        {"zero serial number on another model: the zeros",
         [zeros] { return Token({}, [zeros](auto& c, auto&) { SerialInTokenInfo(c, zeros); }); }, true,
         "JC2 Demo Token", "0000000000000000", "19C10400000D0000", 0x4000, 0x7FFF},
        // Without a model no card profile is found: the structure does not load.
        {"card information of 9 bytes: no model, a blank token",
         [] { return Token(WithCardInfo("000019C18400000D00")); }, false, "Blank Token", "4A43320000000001",
         "", 0x4000, 0x7FFF},
        // The profile takes its key count from the memory status: without it, a blank token.
        {"memory status refused: every figure unavailable",
         [] { return Token({}, [](auto&, CardEmu::Jc2Applet& a) { a.SetMemoryStatus({}); }); }, false,
         "Blank Token", "4A43320000000001", "19C10400000D0000", unavailable, unavailable},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The test framework has already run SetUp, so the first pass drops that state, and later
        // passes drop the previous row's card. The last row is cleaned up by the framework's own
        // TearDown.
        TearDown();
        SetUp();
        Insert(row.make());
        // Starts false, so the check after recognition fails if the slot leaves it untouched.
        bool anew = false;
        ASSERT_TRUE(slot->IsTokenPresent());
        ASSERT_TRUE(slot->IsTokenRecognized(anew));
        EXPECT_TRUE(anew);
        const CK_TOKEN_INFO info = TokenInfo();
        EXPECT_EQ((info.flags & CKF_TOKEN_INITIALIZED) != 0, row.initialized);
        // Cryptoki text fields are padded with blanks and have no terminating zero, hence the
        // explicit size.
        EXPECT_EQ(Field(info.label, sizeof info.label), row.label);
        EXPECT_EQ(Field(info.manufacturerID, sizeof info.manufacturerID), "Dunvale");
        EXPECT_EQ(Field(info.serialNumber, sizeof info.serialNumber), row.serial);
        EXPECT_EQ(Field(info.model, sizeof info.model), row.model);
        // The PIN limits and the manufacturer are the same in each row, blank tokens included.
        EXPECT_EQ(info.ulMinPinLen, 4u);
        EXPECT_EQ(info.ulMaxPinLen, 8u);
        EXPECT_EQ(info.ulFreePublicMemory, row.freeMemory);
        EXPECT_EQ(info.ulFreePrivateMemory, row.freeMemory);
        EXPECT_EQ(info.ulTotalPublicMemory, row.totalMemory);
        EXPECT_EQ(info.ulTotalPrivateMemory, row.totalMemory);
    }
}

// A card the card object reports as disconnected since the last look is taken
// back to present by the slot information and recognised anew.
TEST_F(CardTokenSlotInProcess, ADisconnectedCardIsRecognisedAnew)
{
    Insert(Token({}));
    bool anew = false;
    ASSERT_TRUE(slot->IsTokenPresent());
    ASSERT_TRUE(slot->IsTokenRecognized(anew));
    ASSERT_TRUE(anew);
    // Passes when the second call reports no recognition or nothing new; it must not report both
    // as true.
    ASSERT_FALSE(slot->IsTokenRecognized(anew) && anew) << "nothing new without an event";

    // The card stays in the emulated reader; just the report of the card object changes.
    delegate.disconnected = true;
    CK_SLOT_INFO slotInfo{};
    // Has to come before the state and recognition checks, because this call is what brings the
    // slot back to present.
    ASSERT_EQ(slot->GetSlotInfo(&slotInfo), CKR_OK);
    EXPECT_NE(slotInfo.flags & CKF_TOKEN_PRESENT, 0u);
    EXPECT_EQ(slot->GetTokenState(), CCardTokenSlot::Present);
    ASSERT_TRUE(slot->IsTokenRecognized(anew));
    EXPECT_TRUE(anew);
    EXPECT_EQ(Field(TokenInfo().label, 32), "JC2 Demo Token");
}

} // namespace cardtokenslot_test
