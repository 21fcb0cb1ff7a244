// Recognition through pcscd and vpcd's virtual reader, as the card saw it: the
// card object connects, the catch-all capabilities are made and examine the
// card. For a plain ISO card and each of the maker's applets, the card type,
// the features, the serial number and every command the card received.
#include <chrono>
#include <iostream>
#include <thread>

#include "CardTestSupport.h"
#include "DetectionTestSupport.h"
#include "MultiSmartcardManager.h"
#include "SCardStatic.h"
#include "cardemu/bench/PcscBenchTest.h"

using namespace detecttest;
using Prynn23Card::CPrynn23Smartcard;

namespace
{
class Recognition : public CardEmu::Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        PcscBenchTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        pcsctest::UsePrivateRegistry();
        ASSERT_EQ(Prynn23Card::GetAppletStatement().Length(), Prynn23Card::AppletStatementLength);
        ASSERT_NE(CSCardStatic::Initialize(), nullptr);
        RegisterCatchAll();
        manager = std::make_unique<Prynn23Card::CMultiSmartcardManager>();
        ASSERT_TRUE(manager->Initialize());
        unsigned long count = 0;
        ASSERT_TRUE(manager->GetReaderCount(count));
        for (unsigned long i = 0; i < count && index == ~0UL; ++i)
        {
            if (manager->GetReaderName(i) == CBinString(ReaderName(0).c_str()))
                index = i;
        }
        ASSERT_NE(index, ~0UL) << "the first virtual reader is in the list";
        card = manager->NewSmartcard(index);
        ASSERT_NE(card, nullptr);
    }
    void TearDown() override
    {
        if (manager)
        {
            manager->Finalize();
            manager.reset();
        }
        CSCardStatic::Finalize();
        PcscBenchTest::TearDown();
    }

    // Inserts the card and connects until pcscd and the monitor agree; the
    // capabilities of the recognition, or none.
    CIntrusivePtr<CCardCapabilities> Recognise(const std::shared_ptr<CardEmu::Card>& emulated)
    {
        EXPECT_NO_FATAL_FAILURE(InsertCard(0, emulated));
        TarskCard::RV rv = 0;
        for (int i = 0; i < 50; ++i)
        {
            rv = card->RequestCard(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, true);
            if (rv == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(rv, 0u);
        return card->GetCapabilities();
    }

    std::unique_ptr<Prynn23Card::CMultiSmartcardManager> manager;
    unsigned long index = ~0UL;
    CPrynn23Smartcard* card = nullptr;
};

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
const Apdus channel1{"01"};

// Flags of a recognised applet, by name, for the table below.
struct Features
{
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

bool operator==(const Features& a, const Features& b)
{
    return a.logicalChannels == b.logicalChannels && a.pinPolicy == b.pinPolicy &&
           a.pinExpiration == b.pinExpiration && a.keyUnwrap == b.keyUnwrap &&
           a.keySizes1024 == b.keySizes1024 && a.sha2 == b.sha2 && a.smOptional == b.smOptional;
}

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
    ASSERT_TRUE(caps);
    EXPECT_FALSE(caps->IsCardRecognized());
    EXPECT_EQ(caps->GetCardType(), 0);
    EXPECT_EQ(SerialOf(*caps), "");
    EXPECT_EQ(InfoOf(*caps), "");
    EXPECT_EQ(Received(*emulated),
              (Strings{basic.ConnectionPutData(), basic.SelectOdf(), basic.SelectPkcs15(),
                       Apdus::OlderCardInfo(), Apdus::CardInfo(), Apdus::PinPolicy(), basic.SelectMF()}));
}

TEST_F(Recognition, EachOfTheMakersAppletsIsRecognisedWithItsOwnCommands)
{
    transporttest::SupportLibrary none;
    const struct
    {
        std::uint8_t type;
        const char* info; // after the rewriting
        Features features;
        Strings apdus;
    } cases[] = {
        {23,
         "000017630200000D0000",
         {false, false, false, false, false, false, false},
         {basic.ConnectionPutData(), basic.SelectOdf(), basic.SelectPkcs15(), basic.PutData(),
          basic.SelectApplet(), Apdus::OlderCardInfo(), Apdus::OlderSerial(), Apdus::PinPolicy(),
          basic.SelectMF()}},
        {24,
         "000018630200000D0000",
         {false, true, false, true, true, false, false},
         {basic.ConnectionPutData(), basic.SelectOdf(), Apdus::OlderCardInfo(), Apdus::CardInfo(),
          Apdus::Serial(), Apdus::CapabilityBits(), Apdus::UnwrapProbe()}},
        {25,
         "000019630200000D00C0",
         {true, true, true, true, false, true, true},
         {basic.ConnectionPutData(), basic.SelectOdf(), basic.SelectPkcs15(), basic.PutData(),
          basic.SelectApplet(), Apdus::OlderCardInfo(), Apdus::CardInfo(), Apdus::Serial(),
          Apdus::CapabilityBits(), Apdus::PinPolicy(), basic.SelectMF(), Apdus::OpenChannel(),
          channel1.SelectPkcs15(), channel1.PutData(), channel1.SelectApplet(), channel1.SelectMF()}},
    };
    for (const auto& c : cases)
    {
        auto emulated = CardEmu::MakeMakerAppletCard(Identity(c.type));
        CIntrusivePtr<CCardCapabilities> caps = Recognise(emulated);
        ASSERT_TRUE(caps) << int(c.type);
        EXPECT_TRUE(caps->IsCardRecognized()) << int(c.type);
        EXPECT_EQ(caps->GetCardType(), c.type);
        EXPECT_EQ(SerialOf(*caps), "44564A43000000" + Hex(Bytes{c.type}));
        EXPECT_EQ(InfoOf(*caps), c.info) << int(c.type);
        EXPECT_EQ(FeaturesOf(*caps), c.features) << int(c.type);
        const Strings received = Received(*emulated);
        EXPECT_EQ(received, c.apdus) << int(c.type);
        std::cout << "card type " << int(c.type) << ": " << received.size()
                  << " commands in the recognition\n";
        ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
        card->DisconnectButLeaveCard();
    }
}

TEST_F(Recognition, CapabilityBit6LeavesAType25CardWithoutASecondSelection)
{
    transporttest::SupportLibrary none;
    CardEmu::MakerAppletIdentity identity = Identity(25);
    identity.platform.capabilities = {0x03, 0x02, 0x01, 0x02}; // bit 6
    auto emulated = CardEmu::MakeMakerAppletCard(identity);
    CIntrusivePtr<CCardCapabilities> caps = Recognise(emulated);
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->GetCardType(), 25);
    EXPECT_FALSE(caps->HasLogicalChannels());
    EXPECT_FALSE(card->GetTransport()->HasChannelOpen());
    EXPECT_EQ(Received(*emulated),
              (Strings{basic.ConnectionPutData(), basic.SelectOdf(), basic.SelectPkcs15(), basic.PutData(),
                       basic.SelectApplet(), Apdus::OlderCardInfo(), Apdus::CardInfo(), Apdus::Serial(),
                       Apdus::CapabilityBits(), Apdus::PinPolicy(), basic.SelectMF()}));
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
        ASSERT_EQ(support.Loaded(), library);
        CardEmu::MakerAppletIdentity identity = Identity(25);
        identity.platform.appletInstalled = false;
        auto emulated = CardEmu::MakeMakerAppletCard(identity);
        CIntrusivePtr<CCardCapabilities> caps = Recognise(emulated);
        ASSERT_TRUE(caps);
        Strings expected{basic.ConnectionPutData(), basic.SelectOdf(), basic.SelectPkcs15(),
                         Apdus::OlderCardInfo(),    Apdus::CardInfo(), Apdus::PinPolicy()};
        if (library)
        {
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
        EXPECT_EQ(SerialOf(*caps), "");
        EXPECT_EQ(Received(*emulated), expected) << "library: " << library;
        std::cout << (library ? "with" : "without") << " the support library: " << Received(*emulated).size()
                  << " commands in the recognition\n";
        ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
        card->DisconnectButLeaveCard();
    }
}
