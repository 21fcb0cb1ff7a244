// The card object on a part 10 pin-pad reader of the PC/SC double, with the
// devices' protected-path detector installed: a login made through the pin pad
// is not repeated at each card lock, and neither is the selection, while the
// same card in a plain reader is selected again.
#include "CardTestSupport.h"
#include "PinPadTestSupport.h"

using Prynn23Card::CPrynn23Smartcard;

namespace
{
// Joins the pad double to the emulated card: the opaque pointer is the Card that Connect hands
// over. A response longer than room is cut, and the returned count is that of the bytes copied.
unsigned long Answer(void* card, const unsigned char* command, unsigned long length, unsigned char* response,
                     unsigned long room)
{
    const CardEmu::Bytes r =
        static_cast<CardEmu::Card*>(card)->Transmit(CardEmu::Bytes(command, command + length));
    const unsigned long n = r.size() < room ? r.size() : room;
    std::copy(r.begin(), r.begin() + n, response);
    return n;
}

class PinPadCardLock : public pinpadtest::DoubleReaderTest
{
  protected:
    void TearDown() override
    {
        // The detector is set on the class and not on one card object, so it is taken out here;
        // left in place, it would still act on later tests in the same process.
        Prynn23Card::CPrynn23Smartcard::SetProtectedPathDetector(nullptr);
        DoubleReaderTest::TearDown();
    }
    // A reader with the card in it, connected, recognised and with the demo application selected.
    std::unique_ptr<CPrynn23Smartcard> Connect(const char* reader, cardtest::EmulatedCard& emulated,
                                               cardtest::TestDelegate& delegate)
    {
        scard.AddReader(reader);
        const CardEmu::Bytes atr = emulated.card->Atr();
        scard.InsertCard(reader, atr.data(), atr.size());
        // The pad gets a bare pointer to the emulated card, and the card object below a pointer to
        // the delegate. Both have to outlive the returned card; the tests declare them first, so
        // they are destroyed last.
        pad.SetCard(reader, Answer, emulated.card.get());
        auto card = std::make_unique<CPrynn23Smartcard>(&delegate, 0);
        // EXPECT is used because a fatal ASSERT returns without a value, which this function
        // cannot do.
        EXPECT_EQ(0u, card->RequestCard(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, true));
        const CardEmu::Bytes aid = CardEmu::Demo::Aid();
        EXPECT_EQ(0u, card->SelectAID(CBinString(aid.data(), aid.size()), 0));
        return card;
    }
    static std::vector<std::string> Received(const cardtest::EmulatedCard& emulated)
    {
        std::vector<std::string> out;
        for (const CardEmu::Bytes& b : emulated.card->ReceivedCommands())
            out.push_back(pinpadtest::Hex(b));
        return out;
    }
};
} // namespace

TEST_F(PinPadCardLock, ALockRepeatsNeitherSelectionNorVerification)
{
    cardtest::RegisterTestFamily();
    cardtest::EmulatedCard emulated;
    cardtest::TestDelegate delegate(Reader);
    const unsigned char features[] = {FEATURE_VERIFY_PIN_DIRECT, FEATURE_MODIFY_PIN_DIRECT};
    pad.SetFeatures(Reader, features, sizeof features);
    pad.SetKeypad(Reader, "1234");
    std::unique_ptr<CPrynn23Smartcard> card = Connect(Reader, emulated, delegate);

    const CIntrusivePtr<CPapDevice> device =
        CPapDevice::Create(card->GetTransport(), card->GetCapabilities());
    ASSERT_TRUE(device && dynamic_cast<CPapDevicePin*>(device.get()));
    struct_pin_info info = {4, 8, 0, PIN_KIND_NORMAL, true, 0};
    // 00 20 00 81 is a VERIFY header with reference 81. The eight FF bytes carry no digits; the
    // PIN is what the keypad was set to above.
    ASSERT_TRUE(device->VerifyPin(0x00200081, pinpadtest::Bin("FFFFFFFFFFFFFFFF"), &info)->SUCCESS());

    // Connecting and logging in sent commands of their own, so the record is emptied to leave just
    // what the lock rounds send.
    emulated.card->ClearReceivedCommands();
    // The second round covers a lock that follows an unlock.
    for (int i = 0; i < 2; ++i)
    {
        ASSERT_EQ(0u, card->LockCardAccess(true, false, nullptr));
        ASSERT_EQ(0u, card->UnlockCardAccess(false));
    }
    EXPECT_TRUE(Received(emulated).empty());
    EXPECT_TRUE(emulated.card->IsVerified(cardtest::EmulatedCard::PinRef)) << "the pin pad's login lasts";
}

TEST_F(PinPadCardLock, APlainReaderSelectsAgain)
{
    cardtest::RegisterTestFamily();
    cardtest::EmulatedCard emulated;
    cardtest::TestDelegate delegate("Plain Reader 00 00");
    std::unique_ptr<CPrynn23Smartcard> card = Connect("Plain Reader 00 00", emulated, delegate);
    emulated.card->ClearReceivedCommands();
    ASSERT_EQ(0u, card->LockCardAccess(true, false, nullptr));
    ASSERT_EQ(0u, card->UnlockCardAccess(false));
    // A4 is the SELECT instruction; filtering by it keeps other commands of the lock out of the
    // count.
    EXPECT_EQ(1u, cardtest::WithIns(Received(emulated), "A4").size());
}
