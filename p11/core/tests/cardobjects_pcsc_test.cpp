// The card token's objects over the emulated Java Card v2 demo token, through
// pcscd and vpcd: what loads when, what the certificate cache spares the
// card, and the token cache stamp that tells every run of the library when
// the card's digital IDs changed. A "next run" is a new application and slot
// over a registry read again from its file.
#include <memory>
#include <string>

#include "AppletStatement.h"
#include "CardTokenSlot.h"
#include "CertTestHome.h"
#include "HostStatement.h"
#include "P15Application.h"
#include "PcscCardTest.h"
#include "RegHelpers.h"
#include "Regwrapper.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/Pkcs15PinDates.h"

namespace
{
CardEmu::Bytes ToBytes(const CBinString& s)
{
    const unsigned char* p = s;
    return CardEmu::Bytes(p, p + s.Length());
}

std::string Text(const CBinString& s)
{
    return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(s)), s.Length());
}

class CardObjectsPcsc : public cardtest::PcscCardTest
{
  protected:
    // The certificate store follows HOME, the registry too once DUNVALE_HOME is gone.
    void Prepare() override { home = std::make_unique<certtest::CHome>(); }
    void Restore() override
    {
        Regwrapper::Discard();
        home.reset();
    }
    void TearDown() override
    {
        slot.reset();
        application.reset();
        cardtest::PcscCardTest::TearDown();
    }

    void InsertToken()
    {
        token = CardEmu::MakeJc2Token(ToBytes(Prynn23Card::GetAppletStatement()),
                                      ToBytes(Prynn23Card::GetHostStatement()), CardEmu::Jc2Options(), false,
                                      nullptr, 1024);
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, token));
    }
    // A slot as a new run of the library makes it: its own application, the registry read again.
    void NextRun()
    {
        slot.reset();
        application.reset();
        ASSERT_EQ(Regwrapper::ERROR_SUCCESS, Regwrapper::Discard());
        application = std::make_unique<CP15Application>(card);
        slot = std::make_unique<CCardTokenSlot>(application.get(), true);
        bool anew = false;
        bool recognised = false;
        for (int i = 0; i < 50 && !recognised; ++i)
        {
            recognised = slot->IsTokenPresent() && slot->IsTokenRecognized(anew);
            if (!recognised)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(recognised);
        ASSERT_TRUE(slot->IsTokenOperational());
    }
    std::string Serial() { return Text(slot->TokenInfo().serialNumber); }
    CBinString StoredStamp() { return certtest::StoredLastChange<CBinString>(Serial()); }
    size_t ObjectCount()
    {
        size_t n = 0;
        if (CPkcs11Object* first = slot->FirstObject())
        {
            CPkcs11Object* o = first;
            do
            {
                ++n;
                o = o->Next();
            } while (o != first);
        }
        return n;
    }
    void SetSoPinDate(const std::string& text)
    {
        CardEmu::Pkcs15::SetPinLastChange(*token, CardEmu::Jc2Applet::kSoPin, text);
    }

    std::unique_ptr<certtest::CHome> home;
    std::shared_ptr<CardEmu::Pkcs15::Pkcs15Card> token;
    std::unique_ptr<CP15Application> application;
    std::unique_ptr<CCardTokenSlot> slot;
};

TEST_F(CardObjectsPcsc, DigitalIdsResynchroniseOnlyWhenTheCardStampChanged)
{
    ASSERT_NO_FATAL_FAILURE(InsertToken());
    SetSoPinDate("20261201101010Z");
    ASSERT_NO_FATAL_FAILURE(NextRun());
    token->ClearCounts();
    slot->LoadTokenObjects(CKO_DIGITAL_ID, false);
    EXPECT_EQ(CBinString("20261201101010Z"), StoredStamp());
    // The resynchronisation read the private key directory.
    EXPECT_GT(token->CountSelects(0x4400), 0u);
    const size_t objects = ObjectCount();
    token->ClearCounts();
    slot->LoadTokenObjects(CKO_DIGITAL_ID, false);
    EXPECT_EQ(objects, ObjectCount());
    EXPECT_EQ(0u, token->CountSelects(0x4400));

    // The next run finds the stamp it left and leaves the digital IDs alone.
    ASSERT_NO_FATAL_FAILURE(NextRun());
    token->ClearCounts();
    slot->LoadTokenObjects(CKO_DIGITAL_ID, false);
    EXPECT_EQ(0u, token->CountSelects(0x4400));
    EXPECT_EQ(0u, ObjectCount());

    // Another program changed the card: the run after resynchronises.
    SetSoPinDate("20261202111111Z");
    ASSERT_NO_FATAL_FAILURE(NextRun());
    token->ClearCounts();
    slot->LoadTokenObjects(CKO_DIGITAL_ID, false);
    EXPECT_GT(token->CountSelects(0x4400), 0u);
    EXPECT_EQ(CBinString("20261202111111Z"), StoredStamp());
}

TEST_F(CardObjectsPcsc, OnlyTimeTextFromTheCardReachesTheRegistry)
{
    const struct
    {
        const char* onCard;
        const char* stored;
    } cases[] = {{"20261201101010Z", "20261201101010Z"},
                 {"20261201101010.123+0100", "20261201101010.123+0100"},
                 {"2026120110101012345678901", ""},
                 {"2026 12 01", ""},
                 {"2026\\Tokens\\Other", ""},
                 {"", ""}};
    ASSERT_NO_FATAL_FAILURE(InsertToken());
    for (const auto& c : cases)
    {
        SetSoPinDate(c.onCard);
        ASSERT_NO_FATAL_FAILURE(NextRun());
        EXPECT_EQ(CBinString(c.stored), slot->GetCardLastChange()) << c.onCard;
        slot->SetRegLastChange(CBinString("before"));
        slot->LoadTokenObjects(CKO_DIGITAL_ID, false);
        EXPECT_EQ(CBinString(c.stored), StoredStamp()) << c.onCard;
    }
}
} // namespace
