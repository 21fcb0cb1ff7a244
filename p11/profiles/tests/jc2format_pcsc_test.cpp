// Formatting through pcscd and vpcd with the Java Card support library: the
// applet as delivered, a Java Card without the applet (the library installs
// it), a formatted token (cleared under the SO PIN, or left alone with a wrong
// one) and a card fresh from the factory (its applet installed anew).
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "AppletStatement.h"
#include "BytesTestSupport.h"
#include "CardStatusJavaCardV2.h"
#include "CardTestSupport.h"
#include "DefaultCommands.h"
#include "HostStatement.h"
#include "JavaCardCapabilities.h"
#include "JavaCardV2Commands.h"
#include "P15Application.h"
#include "P15Generators.h"
#include "P15LayoutWriter.h"
#include "P15LayoutWriterJavaCardV2.h"
#include "PcscCardTest.h"
#include "SmartcardLock.h"
#include "TransportTestSupport.h"
#include "cardemu/Jc2Applet.h"

// Own names: this file shares a translation unit with others in unity builds.
namespace jc2format_pcsc_test
{

using namespace TarskCard;
using CardEmu::Bytes;

namespace
{
// The PIN the demo token already has as its SO PIN and the one the blank cards are given by
// formatting. The tests use 11111111 as the other one.
const char* const SoPin = "87654321";

using bytestest::ToBytes;

// Runs whole formattings through the PC/SC stack. A test calls Start with an emulated card, then
// Format, and must call RequestUntil again before it talks to the card, because Format ends by
// powering it off. Looking at the files needs no such step: FileAt reads the emulated applet
// directly.
class Jc2FormatBench : public cardtest::PcscCardTest
{
  protected:
    void Prepare() override
    {
        // A static local, so the factories are registered once per process however many tests run.
        // Type 0 takes the general capabilities and commands, 25 the command set and the layout
        // writer checked for in Start.
        static const bool registered =
            cardtest::Registered<CCardCapabilities>(0, CJavaCardCapabilitiesFactoryFunction) &&
            cardtest::Registered<CCardCommands>(0, CDefaultCommandsFactoryFunction) &&
            cardtest::Registered<CCardCommands>(25, CJavaCardV2CommandsFactoryFunction) &&
            cardtest::Registered<CP15LayoutWriter>(25, CP15LayoutWriterJavaCardV2FactoryFunction);
        ASSERT_TRUE(registered);
        library = std::make_unique<transporttest::SupportLibrary>(DUNVALEJC_LIBRARY);
        // Checked here so that a library that cannot be loaded shows as such and not as a puzzling
        // failure to install or format later.
        ASSERT_TRUE(library->Loaded());
    }
    void Restore() override { library.reset(); }
    void TearDown() override
    {
        // The application was built on the card pointer of the base class, so it goes before the
        // card is removed and the base cleans up.
        app.reset();
        // False when a test failed before its card was in the reader; there is then nothing to
        // take out.
        if (inserted)
            RemoveCard(0);
        cardtest::PcscCardTest::TearDown();
    }

    // The fatal checks leave this method alone and not the test, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void Start(std::shared_ptr<CardEmu::Card> card0)
    {
        emulated = card0;
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, card0));
        inserted = true;
        ASSERT_EQ(0u, RequestUntil(0));
        ASSERT_EQ(25, card->GetCapabilities()->GetCardType());
        app = std::make_unique<CP15Application>(card);
        // Recognising the card sends commands too. Dropping them makes Count speak of the
        // formatting alone.
        card0->ClearReceivedCommands();
    }
    CardEmu::Jc2Options Options() const { return CardEmu::Jc2Options(); }
    Bytes Statement() const { return ToBytes(Prynn23Card::GetAppletStatement()); }
    Bytes Host() const { return ToBytes(Prynn23Card::GetHostStatement()); }

    CK_RV Format(const char* so, const char* label)
    {
        std::string label32(label);
        // The label of a PKCS #11 token is 32 characters filled with blanks and without a closing
        // zero, and Format is given no length for it.
        label32.resize(32, ' ');
        CK_RV rv = CKR_DEVICE_ERROR;
        {
            // The inner block ends the lock before the card is powered off below; rv is declared
            // outside so that it survives the block.
            CSmartcardLock lock(card, false, true, false, nullptr);
            EXPECT_TRUE(lock.OK());
            rv = app->Format(nullptr, reinterpret_cast<const CK_UTF8CHAR*>(so), std::strlen(so),
                             reinterpret_cast<const CK_UTF8CHAR*>(label32.data()));
        }
        // As the token does after formatting: the card is recognised anew at the next access.
        card->DisconnectAndUnpowerCard();
        return rv;
    }
    // Null when the applet has no such file, so callers test the pointer first or rely on a file
    // known to exist.
    const CardEmu::File* FileAt(std::uint16_t fid) const { return applet->Maker()->Df().Child(fid); }
    bool OdfWritten() const
    {
        const CardEmu::File* odf = FileAt(0x5031);
        const Bytes expected = ToBytes(GenerateODF());
        // The file may be longer than its content, so the size is checked first and then just the
        // leading bytes are compared.
        return odf && odf->data().size() >= expected.size() &&
               Bytes(odf->data().begin(), odf->data().begin() + expected.size()) == expected;
    }
    bool LabelIs(const char* label) const
    {
        const CardEmu::File* info = FileAt(0x5032);
        const std::string text(label);
        // Looks for the text anywhere in TokenInfo without decoding it, so a label must not be a
        // piece of other text in the file.
        return info && std::search(info->data().begin(), info->data().end(), text.begin(), text.end()) !=
                           info->data().end();
    }
    // Counts by the instruction byte whatever the class, so commands with channel or secure
    // messaging bits in the class count as well.
    int Count(unsigned char ins) const
    {
        int n = 0;
        for (const Bytes& apdu : emulated->ReceivedCommands())
            n += apdu.size() > 1 && apdu[1] == ins ? 1 : 0;
        return n;
    }

    std::unique_ptr<transporttest::SupportLibrary> library;
    std::shared_ptr<CardEmu::Card> emulated;
    std::shared_ptr<CardEmu::Jc2Applet> applet;
    std::unique_ptr<CP15Application> app;
    bool inserted = false;
};

TEST_F(Jc2FormatBench, TheAppletAsDeliveredIsInitialisedAndLaidOut)
{
    ASSERT_NO_FATAL_FAILURE(Start(CardEmu::MakeJc2Card(Statement(), Host(), Options(), &applet)));
    ASSERT_EQ(Format(SoPin, "Fresh"), CKR_OK);
    EXPECT_TRUE(OdfWritten());
    EXPECT_TRUE(LabelIs("Fresh"));
    // Exactly one initialisation: a second would mean that formatting started over on an applet
    // already set up.
    EXPECT_EQ(Count(0xAE), 1);
    EXPECT_TRUE(applet->Personalised());
    // Recognised again, the card says its applet was personalised.
    ASSERT_EQ(0u, RequestUntil(0));
    CBinString info;
    ASSERT_EQ(card->GetCapabilities()->GetCardInfo(info), 0u);
    // The counterpart is the factory-fresh test below, where the same byte must read C0.
    EXPECT_NE(static_cast<const unsigned char*>(info)[9], 0xC0);
}

TEST_F(Jc2FormatBench, ACardWithoutTheAppletGetsItFromTheSupportLibrary)
{
    CardEmu::Jc2Options options;
    options.noApplet = true;
    ASSERT_NO_FATAL_FAILURE(Start(CardEmu::MakeJc2Card(Statement(), Host(), options, &applet)));
    // Proves the starting state, so that the applet found after formatting can have come from
    // nowhere else.
    ASSERT_FALSE(applet->Maker()->Platform()->Profile().appletInstalled);
    ASSERT_EQ(Format(SoPin, "Installed"), CKR_OK);
    EXPECT_TRUE(applet->Maker()->Platform()->Profile().appletInstalled);
    EXPECT_TRUE(OdfWritten());
    EXPECT_TRUE(LabelIs("Installed"));
}

TEST_F(Jc2FormatBench, AFormattedTokenIsClearedUnderTheSoPinAndLeftAloneWithAWrongOne)
{
    ASSERT_NO_FATAL_FAILURE(
        Start(CardEmu::MakeJc2Token(Statement(), Host(), Options(), false, &applet, 1024)));
    ASSERT_TRUE(LabelIs("JC2 Demo Token"));
    EXPECT_EQ(Format("11111111", "Wrong"), CKR_PIN_INCORRECT);
    EXPECT_TRUE(LabelIs("JC2 Demo Token"));
    // No DELETE FILE was sent at all: the wrong PIN has to be noticed before anything is removed,
    // not in the middle of it.
    EXPECT_EQ(Count(0xE4), 0);

    // The refused attempt powered the card off as well, so it must be recognised again before the
    // second one.
    ASSERT_EQ(0u, RequestUntil(0));
    emulated->ClearReceivedCommands();
    ASSERT_EQ(Format(SoPin, "Again"), CKR_OK);
    EXPECT_TRUE(LabelIs("Again"));
    EXPECT_TRUE(OdfWritten());
    // The old key's entry went with the structure.
    EXPECT_EQ(FileAt(0x4400)->data().at(0), 0x00);
}

TEST_F(Jc2FormatBench, ACardFreshFromTheFactoryHasItsAppletInstalledAnewWithoutAPin)
{
    CardEmu::Jc2Options options;
    options.fresh = true;
    ASSERT_NO_FATAL_FAILURE(Start(CardEmu::MakeJc2Token(Statement(), Host(), options, false, &applet, 1024)));
    CBinString info;
    ASSERT_EQ(card->GetCapabilities()->GetCardInfo(info), 0u);
    // Byte 9 is what marks this card as fresh. Without this check the test could pass on the
    // ordinary path of clearing and rebuilding.
    ASSERT_EQ(static_cast<const unsigned char*>(info)[9], 0xC0);
    // A wrong SO PIN does not matter: nothing of the old token is kept.
    ASSERT_EQ(Format("11111111", "Reinstalled"), CKR_OK);
    EXPECT_TRUE(LabelIs("Reinstalled"));
    // The demo token came with a key in slot 0. Its absence shows that the applet was replaced and
    // not just given a new label.
    EXPECT_EQ(applet->PrivateKey(0), nullptr);
    // The new applet took the SO PIN given.
    ASSERT_EQ(0u, RequestUntil(0));
    ASSERT_EQ(0u, card->SelectAID(CP15Application::GetAID(), 0));
    CSmartcardLock lock(card, false, true, false, nullptr);
    // Reference 1 is the SO PIN. That 11111111 verifies, and not the 87654321 of the old token,
    // shows the new applet was set up with the PIN passed to Format.
    EXPECT_EQ(card->VerifyPIN(1, 8, CBinString("11111111"), 0, false), 0u);
}
} // namespace

} // namespace jc2format_pcsc_test
