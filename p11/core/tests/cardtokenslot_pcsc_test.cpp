// The card token slot over the emulated Java Card v2 applet, through pcscd and
// vpcd: how a card becomes a token, its token and slot information, its
// memory figures, and a card taken out and put back.
#include <memory>
#include <string>

#include "AppletStatement.h"
#include "BytesTestSupport.h"
#include "CardTokenSlot.h"
#include "CredentialManager.h"
#include "HostStatement.h"
#include "P15Application.h"
#include "PcscCardTest.h"
#include "cardemu/Jc2Applet.h"

// Own names: this file shares a translation unit with others in unity builds.
namespace cardtokenslot_pcsc_test
{

namespace
{
using bytestest::ToBytes;

std::string Field(const CK_UTF8CHAR* text, size_t n)
{
    std::string s(reinterpret_cast<const char*>(text), n);
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

// The card families are registered by the library's registrars at load.
class CardTokenSlotPcsc : public cardtest::PcscCardTest
{
  protected:
    void TearDown() override
    {
        slot.reset();
        application.reset();
        cardtest::PcscCardTest::TearDown();
    }

    std::shared_ptr<CardEmu::Card> DemoToken()
    {
        return CardEmu::MakeJc2Token(ToBytes(Prynn23Card::GetAppletStatement()),
                                     ToBytes(Prynn23Card::GetHostStatement()), CardEmu::Jc2Options(), false,
                                     nullptr, 1024);
    }
    std::shared_ptr<CardEmu::Card> BlankCard()
    {
        return CardEmu::MakeJc2Card(ToBytes(Prynn23Card::GetAppletStatement()),
                                    ToBytes(Prynn23Card::GetHostStatement()), CardEmu::Jc2Options());
    }
    void MakeSlot()
    {
        application = std::make_unique<CP15Application>(card);
        slot = std::make_unique<CCardTokenSlot>(application.get(), true);
    }
    // The slot sees the card and recognises it within a few seconds.
    bool RecogniseUntil(bool& recognisedAnew)
    {
        for (int i = 0; i < 50; ++i)
        {
            if (slot->IsTokenPresent() && slot->IsTokenRecognized(recognisedAnew))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    CK_TOKEN_INFO TokenInfo()
    {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(slot->GetTokenInfo(&info), CKR_OK);
        return info;
    }

    std::unique_ptr<CP15Application> application;
    std::unique_ptr<CCardTokenSlot> slot;
};

TEST_F(CardTokenSlotPcsc, TheJavaCardV2DemoTokenIsRecognisedWithItsTokenInformation)
{
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, DemoToken()));
    MakeSlot();
    EXPECT_EQ(slot->GetTokenState(), CCardTokenSlot::Absent);
    bool anew = false;
    ASSERT_TRUE(RecogniseUntil(anew));
    EXPECT_TRUE(anew);
    // The token information and the AODF's credentials are read: initialised,
    // and operational at its first use.
    EXPECT_EQ(slot->GetTokenState(), CCardTokenSlot::Initialised);
    EXPECT_TRUE(slot->IsTokenInitialized());
    EXPECT_TRUE(slot->IsTokenOperational());
    EXPECT_EQ(slot->GetTokenState(), CCardTokenSlot::Operational);
    EXPECT_TRUE(slot->IsTokenRecognized(anew));
    EXPECT_FALSE(anew);

    const CK_TOKEN_INFO info = TokenInfo();
    EXPECT_EQ(Field(info.label, sizeof info.label), "JC2 Demo Token");
    EXPECT_EQ(Field(info.manufacturerID, sizeof info.manufacturerID), "Dunvale");
    EXPECT_EQ(Field(info.model, sizeof info.model).size(), 16u);
    EXPECT_EQ(info.flags, static_cast<CK_FLAGS>(CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED |
                                                CKF_USER_PIN_INITIALIZED));
    EXPECT_EQ(info.ulMaxSessionCount, 126u);
    EXPECT_EQ(info.ulMaxRwSessionCount, 126u);
    EXPECT_EQ(info.ulMinPinLen, 4u);
    EXPECT_EQ(info.ulMaxPinLen, 8u);
    // GET DATA 01 02 of the emulated applet: 4000 bytes free.
    EXPECT_EQ(info.ulTotalPublicMemory, 0x7FFFu);
    EXPECT_EQ(info.ulTotalPrivateMemory, 0x7FFFu);
    EXPECT_EQ(info.ulFreePublicMemory, 0x4000u);
    EXPECT_EQ(info.ulFreePrivateMemory, 0x4000u);
    // The TokenInfo serial number is what every later reader of the card's
    // serial number sees.
    CBinString serial;
    ASSERT_EQ(card->GetCapabilities()->GetSerialNumber(serial), 0u);
    EXPECT_EQ(Field(info.serialNumber, sizeof info.serialNumber), std::string(BinToHex(serial).c_str()));
    EXPECT_FALSE(slot->IsLoginRequired());

    CK_SLOT_INFO slotInfo{};
    ASSERT_EQ(slot->GetSlotInfo(&slotInfo), CKR_OK);
    EXPECT_EQ(slotInfo.flags, static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT));
    EXPECT_EQ(Field(slotInfo.slotDescription, sizeof slotInfo.slotDescription), ReaderName(0));
    EXPECT_EQ(Field(slotInfo.manufacturerID, sizeof slotInfo.manufacturerID), ReaderName(0).substr(0, 32));
}

// Every card lock of the slot re-authenticates through the slot's credential
// manager, and only another card token slot takes its credentials' state.
TEST_F(CardTokenSlotPcsc, TheSlotsCredentialManagerAuthenticatesItsLocksAndCopiesToAnotherCardSlot)
{
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, DemoToken()));
    MakeSlot();
    ASSERT_NE(slot->GetCredMan(), nullptr);
    EXPECT_EQ(slot->GetAuthenticator(),
              static_cast<TarskCard::CCredentialAuthenticator*>(slot->GetCredMan()));
    CCardTokenSlot other(application.get(), false);
    ASSERT_NE(other.GetCredMan(), nullptr);
    EXPECT_NE(other.GetCredMan(), slot->GetCredMan());
    EXPECT_TRUE(slot->CopySlotCredentials(&other));
    EXPECT_FALSE(slot->CopySlotCredentials(nullptr));
}

TEST_F(CardTokenSlotPcsc, TheAppletAsDeliveredIsABlankToken)
{
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, BlankCard()));
    MakeSlot();
    bool anew = false;
    ASSERT_TRUE(RecogniseUntil(anew));
    EXPECT_EQ(slot->GetTokenState(), CCardTokenSlot::Recognised);
    const CK_TOKEN_INFO info = TokenInfo();
    EXPECT_EQ(Field(info.label, sizeof info.label), "Blank Token");
    EXPECT_EQ(Field(info.manufacturerID, sizeof info.manufacturerID), "Dunvale");
    EXPECT_EQ(info.flags & CKF_TOKEN_INITIALIZED, 0u);
    EXPECT_EQ(info.ulMinPinLen, 4u);
    EXPECT_EQ(info.ulMaxPinLen, 8u);
    CBinString serial;
    ASSERT_EQ(card->GetCapabilities()->GetSerialNumber(serial), 0u);
    EXPECT_EQ(Field(info.serialNumber, sizeof info.serialNumber), std::string(BinToHex(serial).c_str()));
}

TEST_F(CardTokenSlotPcsc, ACardTakenOutAndPutBackIsRecognisedAnew)
{
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, DemoToken()));
    MakeSlot();
    bool anew = false;
    ASSERT_TRUE(RecogniseUntil(anew));
    ASSERT_TRUE(anew);

    ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
    bool present = true;
    for (int i = 0; i < 50 && present; ++i)
    {
        present = slot->IsTokenPresent();
        if (present)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(present);
    EXPECT_EQ(slot->GetTokenState(), CCardTokenSlot::Absent);
    EXPECT_FALSE(slot->IsTokenRecognized(anew));
    CK_SLOT_INFO slotInfo{};
    ASSERT_EQ(slot->GetSlotInfo(&slotInfo), CKR_OK);
    EXPECT_EQ(slotInfo.flags & CKF_TOKEN_PRESENT, 0u);

    ASSERT_NO_FATAL_FAILURE(InsertCard(0, DemoToken()));
    ASSERT_TRUE(RecogniseUntil(anew));
    EXPECT_TRUE(anew);
    EXPECT_EQ(Field(TokenInfo().label, 32), "JC2 Demo Token");
}
} // namespace

} // namespace cardtokenslot_pcsc_test
