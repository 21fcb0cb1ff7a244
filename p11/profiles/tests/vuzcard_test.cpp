// The VuzCard profile (card type 79): recognition by the historical bytes, and
// a detection that answers type 79 while the applet's own type decides what
// the Java Card v2 classes may ask of the card.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AppletStatement.h"
#include "CardTestSupport.h"
#include "CommandBytesTestSupport.h"
#include "DefaultCommands.h"
#include "HostStatement.h"
#include "JavaCardCapabilities.h"
#include "JavaCardV2Commands.h"
#include "JavaCardV2KeyFiles.h"
#include "PcscTestSupport.h"
#include "TransportLink.h"
#include "TransportTestSupport.h"
#include "VuzCard.h"
#include "cardemu/Jc2Applet.h"

using namespace TarskCard;
using CardEmu::Bytes;
using Prynn23Card::CPrynn23Smartcard;

namespace
{
const char* const Reader = "VuzCard Reader 0";

Bytes ToBytes(const CBinString& s)
{
    const unsigned char* p = s;
    return Bytes(p, p + s.Length());
}

TEST(VuzCardRecognition, TheMarkerAtItsPlaceInFiveOrEightBytes)
{
    const struct
    {
        const char* historical;
        bool card;
    } rows[] = {
        {"xVuz1", true},    {"Vuz10", true},     {"ABCDVuz1", true},  {"ABCVuz10", true},
        {"xVuz2", false},   {"ABCDVuz2", false}, {"AVuz1x", false},   {"Vuz1", false},
        {"ABCDEVuz1", false}, {"", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(CVuzCardCardCapabilitiesFactoryFunction(CBinString(row.historical), nullptr).get() != nullptr,
                  row.card)
            << row.historical;
    // Its recogniser comes before every other family's.
    ASSERT_GT(CCardCapabilities::Registry().Count(), 0u);
    EXPECT_EQ(CCardCapabilities::Registry().FactoryAt(0), CVuzCardCardCapabilitiesFactoryFunction);
    EXPECT_EQ(CCardCommands::Registry().Find(79), CJavaCardV2CommandsFactoryFunction);
    EXPECT_EQ(CRsaPrK::Registry().Find(79), PrKJavaCardV2FactoryFunction);
    EXPECT_EQ(CSKey::Registry().Find(79), nullptr);
}

class VuzCardDetection : public ::testing::Test
{
  protected:
    void Start(CardEmu::Jc2Options options)
    {
        pcsctest::UsePrivateRegistry();
        static const bool registered =
            cardtest::Registered<CCardCapabilities>(0, CJavaCardCapabilitiesFactoryFunction) &&
            cardtest::Registered<CCardCommands>(0, CDefaultCommandsFactoryFunction);
        ASSERT_TRUE(registered);
        emulator = std::make_shared<transporttest::EmulatorLink>();
        previous = CTransportLink::ReplaceDefault(emulator);
        card = std::make_unique<CPrynn23Smartcard>(&delegate, 0);
        std::shared_ptr<CardEmu::Card> emulated = CardEmu::MakeJc2Card(
            ToBytes(Prynn23Card::GetAppletStatement()), ToBytes(Prynn23Card::GetHostStatement()), options);
        const std::string historical = "ABCDVuz1";
        Bytes atr{0x3B, static_cast<unsigned char>(historical.size())};
        atr.insert(atr.end(), historical.begin(), historical.end());
        emulated->SetAtr(atr);
        emulator->Insert(Reader, emulated);
        ASSERT_EQ(card->RequestCard(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, true), 0u);
    }
    void TearDown() override
    {
        card.reset();
        if (emulator)
            CTransportLink::ReplaceDefault(previous);
    }

    cardtest::TestDelegate delegate{Reader};
    std::shared_ptr<transporttest::EmulatorLink> emulator;
    std::shared_ptr<CTransportLink> previous;
    std::unique_ptr<CPrynn23Smartcard> card;
};

TEST_F(VuzCardDetection, TypeSeventyNineWithTheAppletsAnswers)
{
    CardEmu::Jc2Options options;
    options.capabilityBits = {21, 23};
    options.des = true;
    Start(options);
    CIntrusivePtr<CCardCapabilities> capabilities = card->GetCapabilities();
    auto* vuz = dynamic_cast<CVuzCardCardCapabilities*>(capabilities.get());
    ASSERT_NE(vuz, nullptr);
    EXPECT_EQ(capabilities->GetCardType(), 79);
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
    options.cardInfo = CardEmu::FromHex("00 00 19 C1 84 00 00 0D 00");
    Start(options);
    CIntrusivePtr<CCardCapabilities> capabilities = card->GetCapabilities();
    EXPECT_EQ(capabilities->GetCardType(), 79);
    CBinString info;
    capabilities->GetCardInfo(info);
    EXPECT_EQ(info.Length(), 0u);
}
} // namespace
