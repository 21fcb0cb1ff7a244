// The credential manager over the Java Card v2 demo token in a pin-pad reader of the PC/SC test
// double (vpcd has no reader control): a login without a PIN value takes the PIN typed on the
// pad, for the manager's login and for the card lock's re-authentication alike; a cancel on the
// reader (64 01) ends both as cancelled.
#include <memory>

#include "AppletStatement.h"
#include "AuthenticationObjectEntry.h"
#include "BytesTestSupport.h"
#include "CardTestSupport.h"
#include "CredManBinding.h"
#include "CredentialManager.h"
#include "EFDF.h"
#include "HostStatement.h"
#include "P15Application.h"
#include "PinPadTestSupport.h"
#include "SmartcardLock.h"
#include "cardemu/Jc2Applet.h"

namespace
{
using CardEmu::Bytes;
using namespace pinpadtest;

using bytestest::ToBytes;

// The reader offers start and finish commands but no direct verify or modify. PIN entry therefore
// has to run as a conversation: start, ask for the keys pressed, finish, or abort from the host.
const unsigned char ConversationFeatures[] = {FEATURE_VERIFY_PIN_START, FEATURE_VERIFY_PIN_FINISH,
                                              FEATURE_MODIFY_PIN_START, FEATURE_MODIFY_PIN_FINISH,
                                              FEATURE_GET_KEY_PRESSED,  FEATURE_HOST_ABORT};

// Builds the whole chain for one test: an emulated token in a reader double, a smart card object
// over it, the PKCS #15 application and a manager filled from the token's own AODF.
class ManagerOnPinPad : public DoubleReaderTest
{
  protected:
    void SetUp() override
    {
        DoubleReaderTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so the failure has
        // to be checked here before going on.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(LoadCredMan(nullptr));
        token = CardEmu::MakeJc2Token(ToBytes(Prynn23Card::GetAppletStatement()),
                                      ToBytes(Prynn23Card::GetHostStatement()), CardEmu::Jc2Options(), false,
                                      &applet, 1024);
        scard.AddReader(Reader);
        const Bytes atr = token->Atr();
        scard.InsertCard(Reader, atr.data(), atr.size());
        // Commands sent through the pad reach the token by way of Answer. The pad gets a raw
        // pointer, so the token must live as long as the reader is used.
        pad.SetCard(Reader, &Answer, token.get());
        pad.SetFeatures(Reader, ConversationFeatures, sizeof ConversationFeatures);

        card = std::make_unique<Prynn23Card::CPrynn23Smartcard>(&delegate, 0);
        ASSERT_EQ(0u, card->RequestCard(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, true));
        ASSERT_EQ(25, card->GetCapabilities()->GetCardType());
        app = std::make_unique<CP15Application>(card.get());
        {
            // The application is selected under a card lock, which ends with this block, before
            // the directory is loaded.
            TarskCard::CSmartcardLock lock(card.get(), false, true, false, nullptr);
            ASSERT_TRUE(lock.OK());
            ASSERT_EQ(app->SelectApplication(), 0u);
        }
        CEFDF* aodf = app->GetAuthenticationObjectsDF();
        ASSERT_TRUE(app->LoadDirectory(aodf));
        ASSERT_EQ(AcquireCredMan(&manager), CKR_OK);
        manager->SwitchCard(card.get());
        for (unsigned i = 0; i < aodf->NumEntries(); ++i)
        {
            auto* entry = static_cast<CAuthenticationObjectEntry*>(aodf->GetEntryAtIndex(i));
            // An entry that is no SO PIN goes to the user. The result is not checked, because an
            // entry that is no credential is simply refused.
            manager->AddCredential(entry->IsSoPin() ? 0 : 1, entry);
        }
        // Runs after the last entry is added, so that the rows cover them all.
        ASSERT_TRUE(manager->ReloadScenarios());
    }
    // TearDown also runs after a SetUp that stopped early, so the manager may still be null. The
    // order matters: the manager's credentials point to entries of the application's directory,
    // and the application was built on the card.
    void TearDown() override
    {
        if (manager)
        {
            EXPECT_EQ(ReleaseCredMan(manager), CKR_OK);
        }
        app.reset();
        card.reset();
        DoubleReaderTest::TearDown();
    }
    // Hands one command to the token and copies its response. At most room bytes are copied and
    // their number is returned, so a longer response is cut.
    static unsigned long Answer(void* self, const unsigned char* command, unsigned long length,
                                unsigned char* response, unsigned long room)
    {
        const Bytes r = static_cast<CardEmu::Card*>(self)->Transmit(Bytes(command, command + length));
        const unsigned long n = r.size() < room ? r.size() : room;
        std::copy(r.begin(), r.begin() + n, response);
        return n;
    }
    // What the holder does at the pad for the next entry: the PIN typed and the keys pressed.
    void AtThePad(const char* pin, const char* keys)
    {
        pad.SetKeypad(Reader, pin);
        const Bytes k = CardEmu::FromHex(keys);
        pad.SetKeyScript(Reader, k.data(), k.size());
    }
    // Reads the counter from the emulated applet itself, under the token's lock, and so checks the
    // card independently of what the manager remembers.
    int TriesLeft()
    {
        auto lock = token->Lock();
        return applet->TriesLeft(CardEmu::Jc2Applet::kUserPin);
    }

    cardtest::TestDelegate delegate{Reader};
    std::shared_ptr<CardEmu::Pkcs15::Pkcs15Card> token;
    std::shared_ptr<CardEmu::Jc2Applet> applet;
    std::unique_ptr<Prynn23Card::CPrynn23Smartcard> card;
    std::unique_ptr<CP15Application> app;
    CPapCredentialManager* manager = nullptr;
};

// Each case enters the PIN twice, once for the manager's login and once for the card lock, and the
// cases share one card. The wrong PIN therefore costs two tries, 3 - 2 = 1. The cancel costs none,
// and the right PIN restores 3. Another wrong case in between would block the card.
TEST_F(ManagerOnPinPad, LoginOnThePadAndCancelOnTheReader)
{
    DialogStandIn dialog(DUNVALE_DLG_V12);
    EXPECT_TRUE(manager->ScenariosPinPap(1)) << "the user's PIN is entered on the reader";
    const struct
    {
        const char* name;
        const char* pin;
        const char* keys;
        CK_RV login;          // the manager's login without a PIN value
        unsigned long relock; // the card lock's re-authentication of the user PIN
        int tries;            // left on the card afterwards
    } cases[] = {
        {"the right PIN", "1234", "2B2B2B2B0D", CKR_OK, 0, 3},
        {"a wrong PIN", "9999", "2B2B2B2B0D", CKR_PIN_INCORRECT, 15, 1},
        {"cancel on the reader", "1234", "2B2B1B", CKR_FUNCTION_CANCELED, 19, 1},
        {"the right PIN gives the tries back", "1234", "2B2B2B2B0D", CKR_OK, 0, 3},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TarskCard::CSmartcardLock lock(card.get(), false, true, false, nullptr);
        ASSERT_TRUE(lock.OK());
        AtThePad(c.pin, c.keys);
        EXPECT_EQ(manager->Authenticate(card.get(), CBinString("JC2 Demo Token"), 1, nullptr, 0), c.login);
        EXPECT_EQ(manager->IsAuthenticated(1), c.login == CKR_OK);
        // The second authentication is a new entry on the pad, so the holder's actions are set up
        // again.
        AtThePad(c.pin, c.keys);
        EXPECT_EQ(manager->AuthenticateCredential(CMI_ID_USER_PIN, 0, nullptr), c.relock);
        EXPECT_EQ(TriesLeft(), c.tries);
    }
}
} // namespace
